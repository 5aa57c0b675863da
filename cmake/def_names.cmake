# The exported names of a module definition file: the indented lines under EXPORTS.
# Used by the build (the Linux version script) and by the tests that check the binaries.
function(kirvo_def_names def_file out_var)
    file(STRINGS ${def_file} lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*$")
    set(names "")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" name)
        list(APPEND names ${name})
    endforeach()
    list(SORT names)
    set(${out_var} ${names} PARENT_SCOPE)
endfunction()
