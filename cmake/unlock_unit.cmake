# kirvo-unlock.service, which runs kirvo unlock at boot, goes where torbixd.service goes:
# systemd's own folder under the prefix /usr, else the prefix's lib/systemd/system, and
# names kirvo by the prefix installed to.
install(CODE "
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
        set(kirvo_cli_path \"${CMAKE_INSTALL_BINDIR}/kirvo\")
    else()
        set(kirvo_cli_path \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kirvo\")
    endif()
    set(kirvo_unit_dir \"${KIRVO_SYSTEMD_UNIT_DIR}\")
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR kirvo_unit_dir STREQUAL \"\")
        set(kirvo_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    string(MD5 kirvo_unit_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(kirvo_unit \"${PROJECT_BINARY_DIR}/packaging/\${kirvo_unit_key}/kirvo-unlock.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/kirvo-unlock.service.in\" \"\${kirvo_unit}\"
        @ONLY)
    file(INSTALL \"\${kirvo_unit}\" DESTINATION \"\${kirvo_unit_dir}\")
")
