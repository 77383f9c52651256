# Each instruction-set level's object file defines its table and no visible code: no inline function
# or template instance compiled with that level's flags can then be picked by the linker for a caller
# of a lower level. (Visible data that instrumented builds add is harmless and allowed.)
# Run as cmake -DNM=... -DOBJECTS=a.o;b.o;... -P kernel_objects.cmake.
foreach(object IN LISTS OBJECTS)
  get_filename_component(name "${object}" NAME)
  if(NOT name MATCHES "^(baseline|avx2|avx512)\\.cpp\\.o$")
    continue()
  endif()
  set(level ${CMAKE_MATCH_1})
  execute_process(COMMAND "${NM}" -C --defined-only --extern-only "${object}" OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  if(NOT symbols MATCHES " [A-Za-z] ryk::kernels::${level}::table\n")
    message(FATAL_ERROR "${name} does not define ryk::kernels::${level}::table:\n${symbols}")
  endif()
  if(symbols MATCHES "[^\n]* [TWiu] [^\n]*")
    message(FATAL_ERROR "${name} defines visible code: ${CMAKE_MATCH_0}")
  endif()
  message(STATUS "${name}: its table and no visible code")
endforeach()
