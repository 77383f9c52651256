# nlohmann-json for the WebAssembly build: Debian's headers through a folder that holds them alone
# (a link in the build folder), so that no -I/usr/include reaches Emscripten's compiler.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(ryk_json_include ${CMAKE_BINARY_DIR}/nlohmann-json-include)
  file(MAKE_DIRECTORY ${ryk_json_include})
  file(CREATE_LINK /usr/include/nlohmann ${ryk_json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ryk_json_include})
endif()
