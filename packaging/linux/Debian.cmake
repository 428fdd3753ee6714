# The Linux release: what it installs, and its Debian package.
# Included by packaging/CMakeLists.txt after the common CPack settings; paths are relative to
# packaging/.
install(FILES linux/99-reflash-ftdi.rules DESTINATION lib/udev/rules.d)
install(FILES linux/reflash.desktop DESTINATION share/applications)
foreach(size IN LISTS REFLASH_ICON_SIZES)
  install(FILES ${REFLASH_ICON_DIR}/reflash-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME reflash.png)
endforeach()
install(FILES ${REFLASH_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no time stamp).
set(man_pages reflash.1)
# reflash-cli's page, with reflash-cli.
if(TARGET reflash-cli AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/linux/reflash-cli.1)
  list(APPEND man_pages reflash-cli.1)
endif()
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(linux/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog @ONLY)
configure_file(linux/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright @ONLY)
set(compressed)
foreach(page IN LISTS man_pages)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/linux/${page} man/${page}
    COMMAND gzip -9nf man/${page}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/${page}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  list(APPEND compressed ${out})
  install(FILES ${out} DESTINATION share/man/man1)
endforeach()
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nkf doc/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(reflash_compressed_docs ALL DEPENDS ${compressed} ${changelog_gz})
add_dependencies(reflash_release reflash_compressed_docs)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright ${changelog_gz}
              ${PROJECT_SOURCE_DIR}/src/cli/reflash-cli.schema.json
        DESTINATION share/doc/reflash)
install(FILES linux/lintian-overrides DESTINATION share/lintian/overrides RENAME reflash)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME reflash)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REFLASH_PACKAGE_CONTACT}")
# The extended description; CPack puts the summary before it.
set(cli_text "")
if(REFLASH_PACKAGE_HAS_CLI)
  set(cli_text ", the command-line\ntool for scripts (reflash-cli)")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A technician plugs one plate into the workstation, opens the tool's window
and resets a cell of the plate's EEPROM with the \"Raz \" button. The plates
are reached through their USB serial bridge, with the chip maker's D2XX
library (libftd2xx.so) when it is installed, else with libftdi1.
.
The package brings the window (reflash)${cli_text}, a udev rule that gives the
plugdev group access to the plates' bridges, a desktop entry and manual pages.")
# Dependencies from the binaries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts reload the udev rules; with the modes Debian wants for them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/linux/postinst
                                       ${CMAKE_CURRENT_SOURCE_DIR}/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
