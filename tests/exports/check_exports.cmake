# The shared library exports exactly the names of the module definition file, undecorated.
# Run as: cmake -DLIBRARY=... -DDEF_FILE=... -DNM=... -P check_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/def_names.cmake)
kirvo_def_names(${DEF_FILE} expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(actual "")
foreach(line IN LISTS nm_lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
        list(APPEND actual ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT actual)

if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "exported: ${actual}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${actual}")
