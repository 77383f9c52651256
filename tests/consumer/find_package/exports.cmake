# Fails unless LIBRARY's dynamic symbol table defines exactly the names in EXPECTED.
# Run as cmake -DNM=... -DLIBRARY=... -DEXPECTED=a;b -P exports.cmake.
execute_process(COMMAND "${NM}" -D --defined-only --format=just-symbols "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
list(SORT EXPECTED)
if(NOT symbols STREQUAL EXPECTED)
  message(FATAL_ERROR "${LIBRARY} exports ${symbols}; expected ${EXPECTED}")
endif()
message(STATUS "exports: ${symbols}")
