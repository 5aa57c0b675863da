# Installs the build into a scratch prefix, then configures, builds and runs the hosts
# in outside_host against it, with no path into the source or build tree.
file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/kirvo.h bin/kirvo sbin/torbixd lib/systemd/system/torbixd.service
        etc/default/torbixd share/man/man3/AddEncryptionKey.3)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

set(flags "")
if(SANITIZE)
    # The installed library expects the sanitizer runtimes of its host.
    set(flags "-fsanitize=address,undefined")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
# kirvo.pc names the prefix installed to, whole: no path relative to the .pc file, which
# pkg-config could not tell from the system's own folders.
execute_process(COMMAND pkg-config --variable=libdir kirvo OUTPUT_VARIABLE libdir
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT libdir STREQUAL "${prefix}/lib")
    message(FATAL_ERROR "kirvo.pc gives libdir ${libdir}, not ${prefix}/lib")
endif()
run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${SCRATCH}/host -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${SCRATCH}/host)

set(ENV{KIRVO_DEVICE_DIR} ${SCRATCH}/no-devices)
run(${SCRATCH}/host/host_cmake)
run(${SCRATCH}/host/host_pkgconfig)
run(${prefix}/bin/kirvo --help)
# The installed demo finds torbixd in ../sbin. Under the sanitizers dlopen() does not see
# kirvo's run path: the library is named.
set(library "")
if(SANITIZE)
    set(library "--library=${prefix}/lib/libkirvo.so.1")
endif()
run(${prefix}/bin/kirvo ${library} demo)
