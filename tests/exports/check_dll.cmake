# KIRVO.dll exports exactly the names of the module definition file, undecorated, and
# imports from Windows system DLLs only: the C++ runtime is inside.
# Run as: cmake -DLIBRARY=... -DDEF_FILE=... -DOBJDUMP=... -P check_dll.cmake
cmake_minimum_required(VERSION 3.25)
set(system_dlls KERNEL32.dll msvcrt.dll)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/def_names.cmake)
kirvo_def_names(${DEF_FILE} expected)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
    OUTPUT_VARIABLE dump RESULT_VARIABLE dump_result)
if(NOT dump_result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" dump_lines "${dump}")

# Export names follow the "[Ordinal/Name Pointer] Table" heading as "[   0] Name".
set(exports "")
set(imports "")
set(in_names FALSE)
foreach(line IN LISTS dump_lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(in_names TRUE)
    elseif(in_names AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
        list(APPEND exports ${CMAKE_MATCH_1})
    elseif(in_names)
        set(in_names FALSE)
    endif()
    if(line MATCHES "^[ \t]+DLL Name: (.+)$")
        list(APPEND imports ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT exports)

if(NOT exports STREQUAL expected)
    message(FATAL_ERROR "exported: ${exports}\nexpected: ${expected}")
endif()
if(NOT imports)
    message(FATAL_ERROR "no import table found in ${LIBRARY}")
endif()
foreach(dll IN LISTS imports)
    if(NOT dll IN_LIST system_dlls)
        message(FATAL_ERROR "imports ${dll}; only ${system_dlls} may be imported")
    endif()
endforeach()
message(STATUS "exports: ${exports}\nimports: ${imports}")
