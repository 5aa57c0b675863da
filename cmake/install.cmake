# What `cmake --install` puts in place: the library and its header, a CMake package
# (find_package(kirvo), target kirvo::kirvo) and a pkg-config file for hosts; the kirvo
# host with its bash completion, torbixd with its systemd unit, and the manual pages
# (docs/man).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS kirvo EXPORT kirvoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kirvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(kirvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kirvo)
install(EXPORT kirvoTargets NAMESPACE kirvo:: DESTINATION ${kirvo_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/kirvoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/kirvoConfig.cmake
    INSTALL_DESTINATION ${kirvo_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/kirvoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/kirvoConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/kirvoConfigVersion.cmake
    DESTINATION ${kirvo_cmake_dir})

# The prefix as installed to, written out whole (cmake --install --prefix may differ from
# the configured one): pkg-config then knows the system's own folders and leaves their
# -I and -L out. The folders below it keep ${prefix}, for pkg-config --define-prefix.
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(kirvo_pc_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(kirvo_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
set(kirvo_prefix "@kirvo_prefix@")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kirvo.pc.in
    ${PROJECT_BINARY_DIR}/packaging/kirvo.pc.in @ONLY)

# torbixd is a daemon for the administrator: sbin, and its page in section 8.
install(TARGETS kirvo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS torbixd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# systemd looks for units in its own folder alone. Under the prefix /usr the unit goes
# there; any other prefix keeps it under itself, and the install says so.
find_package(PkgConfig REQUIRED)
pkg_get_variable(KIRVO_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)

# The unit and /etc/default/torbixd, which the unit reads, name torbixd and each other by
# the prefix installed to (cmake --install --prefix may differ from the configured one), so
# both paths are worked out when they are installed; so is kirvo.pc's prefix.
install(CODE "
    set(kirvo_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    function(kirvo_installed_path variable dir)
        if(IS_ABSOLUTE \"\${dir}\")
            set(\${variable} \"\${dir}\" PARENT_SCOPE)
        else()
            set(\${variable} \"\${kirvo_prefix}/\${dir}\" PARENT_SCOPE)
        endif()
    endfunction()
    kirvo_installed_path(kirvo_torbixd_dir \"${CMAKE_INSTALL_SBINDIR}\")
    set(kirvo_torbixd_path \"\${kirvo_torbixd_dir}/torbixd\")
    if(kirvo_prefix STREQUAL \"/usr\" AND NOT IS_ABSOLUTE \"${CMAKE_INSTALL_SYSCONFDIR}\")
        set(kirvo_sysconf_dir /etc)
    else()
        kirvo_installed_path(kirvo_sysconf_dir \"${CMAKE_INSTALL_SYSCONFDIR}\")
    endif()
    set(kirvo_torbixd_defaults \"\${kirvo_sysconf_dir}/default/torbixd\")
    set(kirvo_unit_dir \"${KIRVO_SYSTEMD_UNIT_DIR}\")
    if(NOT kirvo_prefix STREQUAL \"/usr\" OR kirvo_unit_dir STREQUAL \"\")
        set(kirvo_unit_dir \"\${kirvo_prefix}/lib/systemd/system\")
        message(NOTICE \"torbixd.service goes to \${kirvo_unit_dir}, where systemd does not \"
            \"look for units: link it into /etc/systemd/system to use it\")
    endif()

    # One unit made for each destination: installs to several prefixes may run at once.
    string(MD5 kirvo_unit_key \"\$ENV{DESTDIR}\${kirvo_prefix}\")
    set(kirvo_unit \"${PROJECT_BINARY_DIR}/packaging/\${kirvo_unit_key}/torbixd.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/torbixd.service.in\" \"\${kirvo_unit}\" @ONLY)
    file(INSTALL \"\${kirvo_unit}\" DESTINATION \"\${kirvo_unit_dir}\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/torbixd.default\"
        DESTINATION \"\${kirvo_sysconf_dir}/default\" RENAME torbixd)

    kirvo_installed_path(kirvo_pkgconfig_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    set(kirvo_pc \"${PROJECT_BINARY_DIR}/packaging/\${kirvo_unit_key}/kirvo.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/packaging/kirvo.pc.in\" \"\${kirvo_pc}\" @ONLY)
    file(INSTALL \"\${kirvo_pc}\" DESTINATION \"\${kirvo_pkgconfig_dir}\")
")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/kirvo.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kirvo)
include(${PROJECT_SOURCE_DIR}/cmake/unlock_unit.cmake)
