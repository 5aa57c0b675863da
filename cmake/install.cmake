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
install(TARGETS kirvo_cli torbixd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

# Relative to the .pc file itself, so the package works wherever the prefix is put.
file(RELATIVE_PATH kirvo_pc_to_prefix
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/packaging/kirvo.pc.in
    ${PROJECT_BINARY_DIR}/packaging/kirvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kirvo.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The unit names torbixd by the prefix it is installed to (cmake --install --prefix may
# differ from the configured one), so it is made when it is installed.
install(CODE "
    set(kirvo_torbixd_path \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/torbixd\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
        set(kirvo_torbixd_path \"${CMAKE_INSTALL_BINDIR}/torbixd\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/torbixd.service.in\"
        \"${PROJECT_BINARY_DIR}/packaging/torbixd.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/packaging/torbixd.service
    DESTINATION lib/systemd/system)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/kirvo.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kirvo)
