# Renders one scdoc page with the date of its source, so that every build of the same
# tree gives the same page: SOURCE_DATE_EPOCH when set, else the last commit that changed
# the page, else FALLBACK_EPOCH (a tree without its history).
#   cmake -DSCDOC=... -DINPUT=page.scd -DOUTPUT=page -DFALLBACK_EPOCH=N -P build_page.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(epoch "")
    find_program(git git)
    if(git)
        get_filename_component(dir "${INPUT}" DIRECTORY)
        execute_process(COMMAND ${git} -C "${dir}" log -1 --format=%ct -- "${INPUT}"
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        set(epoch "${FALLBACK_EPOCH}")
    endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
execute_process(COMMAND ${SCDOC} INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
