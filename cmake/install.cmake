# The installed package: the static library, its public headers, a CMake package (ryk::ryk), a
# pkg-config file, and the programs when they are built.
include(CMakePackageConfigHelpers)

set(ryk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ryk)

install(TARGETS ryk EXPORT rykTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ryk ${PROJECT_BINARY_DIR}/include/ryk
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT rykTargets NAMESPACE ryk:: DESTINATION ${ryk_cmake_dir})
if(RYK_BUILD_PROGRAMS)
  install(TARGETS render render-slim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET ryk-tool)
    install(TARGETS ryk-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

# The example model and cabinet, to try the programs and the plug-in with.
install(FILES ${PROJECT_SOURCE_DIR}/examples/example.ryk ${PROJECT_SOURCE_DIR}/examples/example_cabinet.wav
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ryk/examples)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rykConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/rykConfig.cmake INSTALL_DESTINATION ${ryk_cmake_dir})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rykConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rykConfig.cmake ${PROJECT_BINARY_DIR}/rykConfigVersion.cmake
        DESTINATION ${ryk_cmake_dir})

# Relocatable: the prefix is found from where the file lies, so an install with --prefix (or a moved
# tree) still points at its own library and headers.
set(ryk_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ryk_pc_up ${CMAKE_INSTALL_PREFIX}/${ryk_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ryk_pc_up "${ryk_pc_up}")
foreach(kind libdir includedir)
  string(TOUPPER ${kind} upper)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${upper}}")
    set(ryk_pc_${kind} "${CMAKE_INSTALL_${upper}}")
  else()
    set(ryk_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${upper}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ryk.pc.in ${PROJECT_BINARY_DIR}/ryk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ryk.pc DESTINATION ${ryk_pc_dir})
