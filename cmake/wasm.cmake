# Building for WebAssembly with Debian's Emscripten (3.1.6): its platform file, exceptions compiled in
# (a bad model then throws its message instead of aborting), and the header-only dependencies each
# from an include folder of its own, never /usr/include, whose C library headers are not Emscripten's.
# Used by scripts/build-web.sh; GoogleTest, for the tests, must be built with this file too.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
set(CMAKE_CXX_FLAGS_INIT "-fexceptions")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fexceptions")
set(Eigen3_DIR /usr/share/eigen3/cmake CACHE PATH "Eigen's CMake package")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/wasm CACHE PATH "nlohmann-json through an include folder of its own")
# Emscripten's linker runs its JavaScript optimiser under the machine's node, which finds Debian's
# acorn only through NODE_PATH.
set(CMAKE_CXX_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
