# Installed files and the Debian package (CPack's DEB generator).
# Build the package with scripts/package.sh.

install(TARGETS pellucam RUNTIME DESTINATION bin)

set(PELLUCAM_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${PELLUCAM_PACKAGING}/pellucam.desktop DESTINATION share/applications)
# Autostart entries are read from /etc/xdg whatever the prefix.
install(FILES ${PELLUCAM_PACKAGING}/pellucam-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME pellucam.desktop)
install(DIRECTORY ${PELLUCAM_PACKAGING}/icons/hicolor DESTINATION share/icons)
install(FILES ${PELLUCAM_PACKAGING}/pellucam.service DESTINATION lib/systemd/user)

# Debian wants its manual page and changelog compressed, reproducibly (no name, no time stamp).
set(PELLUCAM_GZ_DIR ${CMAKE_BINARY_DIR}/packaging)
find_program(GZIP gzip REQUIRED)
foreach(pair "pellucam.1;pellucam.1.gz" "changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${PELLUCAM_GZ_DIR}/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLUCAM_GZ_DIR}
    COMMAND ${GZIP} -9n -c ${PELLUCAM_PACKAGING}/${source} > ${PELLUCAM_GZ_DIR}/${target}
    DEPENDS ${PELLUCAM_PACKAGING}/${source} VERBATIM)
  list(APPEND PELLUCAM_GZ_FILES ${PELLUCAM_GZ_DIR}/${target})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${PELLUCAM_GZ_FILES})
install(FILES ${PELLUCAM_GZ_DIR}/pellucam.1.gz DESTINATION share/man/man1)
install(FILES ${PELLUCAM_GZ_DIR}/changelog.gz ${PELLUCAM_PACKAGING}/copyright DESTINATION share/doc/pellucam)

# A program started from the build tree finds its icon here (the item's IconThemePath).
add_custom_target(build_tree_icons ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PELLUCAM_PACKAGING}/icons/hicolor ${CMAKE_BINARY_DIR}/icons/hicolor
  COMMAND ${CMAKE_COMMAND} -E copy ${PELLUCAM_PACKAGING}/icons/build-tree-index.theme
          ${CMAKE_BINARY_DIR}/icons/hicolor/index.theme)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellucam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Pellucam developers")
set(CPACK_PACKAGE_CONTACT "Pellucam maintainers <maintainers@users.noreply.c-seed-3553d6b5.example>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network cameras in the web browser through a local stream service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Pellucam runs a local HTTP service on port 7788 that turns network cameras
into Motion-JPEG streams a plain web browser can show: RTSP cameras through
ffmpeg, and HTTP still-picture cameras polled 30 times a second (Basic and
Digest logins). Its viewer page keeps a grid of cameras in the browser.
.
On the desktop it shows a tray item with Quit (StatusNotifierItem hosts and
X11 system trays) and starts at login; a systemd user unit runs it headless.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, hicolor-icon-theme")
# Files under /etc belong to the administrator once installed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PELLUCAM_PACKAGING}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
