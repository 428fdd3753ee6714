# The Linux release: what it installs, and its two Debian packages.
# Included by packaging/CMakeLists.txt after the common CPack settings; paths are relative to
# packaging/.
#
#   reflash-cli  reflash-cli alone, for scripts and headless machines (no Qt); also the udev rule
#                and the JSON Schema of reflash-cli's documents.
#   reflash      the window, its desktop entry and icons. It depends on reflash-cli of the same
#                version: both programs need the udev rule, which can then ship once, in
#                reflash-cli, without a third package for it; and the window's users get the
#                command line too, as on Windows, where the installer brings both programs.
#
# Each package is a CPack component (cli, window); the programs' own install rules are in
# packaging/CMakeLists.txt. The package build's compiler and linker flags are Debian's
# (dpkg-buildflags): tools/package.sh passes them when it configures the linux-package preset.
if(NOT TARGET reflash-cli)
  message(FATAL_ERROR "the Debian packages need reflash-cli: the reflash package depends on it")
endif()

set(doc_cli share/doc/reflash-cli)
set(doc_window share/doc/reflash)

# reflash-cli's package.
install(FILES linux/99-reflash-ftdi.rules DESTINATION lib/udev/rules.d COMPONENT cli)
install(FILES ${PROJECT_SOURCE_DIR}/src/cli/reflash-cli.schema.json DESTINATION ${doc_cli}
        COMPONENT cli)
install(FILES linux/lintian-overrides/reflash-cli DESTINATION share/lintian/overrides
        COMPONENT cli)

# The window's package.
install(FILES linux/reflash.desktop DESTINATION share/applications COMPONENT window)
foreach(size IN LISTS REFLASH_ICON_SIZES)
  install(FILES ${REFLASH_ICON_DIR}/reflash-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME reflash.png
          COMPONENT window)
endforeach()
install(FILES ${REFLASH_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT window)
install(FILES linux/lintian-overrides/reflash DESTINATION share/lintian/overrides
        COMPONENT window)

# Each package's documents in its own /usr/share/doc/<package>/: the user guide (both programs
# are in it, and each package can be installed without the other's documents: reflash-cli
# alone), the copyright file and the changelog. The licence needs no file of its own there: the
# copyright file names it, and its text is in /usr/share/common-licenses/Apache-2.0.
# Manual pages and changelogs are compressed as Debian wants them (gzip -9n: no time stamp).
# The changelog's date is the commit's (cmake/Reproducible.cmake), not the configure's.
reflash_source_timestamp(changelog_date "%a, %d %b %Y %H:%M:%S +0000")
set(compressed)
# The third-party parts of each package's copyright file (linux/copyright.d/).
set(cli_third_party cli11 nlohmann-json libftdi1 libusb gcc-runtime)
set(window_third_party qt libftdi1 libusb gcc-runtime)
set(cli_copyright_comment "reflash-cli, the command-line tool for the plates of reflash.")
set(window_copyright_comment "reflash, the service window for the plates.")
foreach(component IN ITEMS cli window)
  if(component STREQUAL "cli")
    set(package reflash-cli)
  else()
    set(package reflash)
  endif()
  set(doc ${doc_${component}})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${package})
  install(FILES ${REFLASH_USER_GUIDE} DESTINATION ${doc} RENAME README.txt COMPONENT ${component})

  # The copyright file: the package's own paragraph, then its third-party components'.
  set(package_comment "${${component}_copyright_comment}")
  configure_file(linux/copyright.in ${out}/copyright.head @ONLY)
  file(READ ${out}/copyright.head copyright)
  foreach(part IN LISTS ${component}_third_party)
    set(part ${CMAKE_CURRENT_SOURCE_DIR}/linux/copyright.d/${part})
    file(READ ${part} text)
    string(APPEND copyright "\n${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
  endforeach()
  # Written only when it changes.
  file(WRITE ${out}/copyright.new "${copyright}")
  configure_file(${out}/copyright.new ${out}/copyright COPYONLY)

  configure_file(linux/changelog.in ${out}/changelog @ONLY)
  add_custom_command(OUTPUT ${out}/changelog.gz
    COMMAND gzip -9nkf changelog
    DEPENDS ${out}/changelog
    WORKING_DIRECTORY ${out}
    VERBATIM)
  list(APPEND compressed ${out}/changelog.gz)
  install(FILES ${out}/copyright ${out}/changelog.gz DESTINATION ${doc} COMPONENT ${component})

  # The manual page: its version from project(), the user guide at its installed path.
  set(REFLASH_USER_GUIDE_INSTALLED /usr/${doc}/README.txt)
  configure_file(linux/${package}.1.in ${out}/${package}.1 @ONLY)
  add_custom_command(OUTPUT ${out}/${package}.1.gz
    COMMAND gzip -9nkf ${package}.1
    DEPENDS ${out}/${package}.1
    WORKING_DIRECTORY ${out}
    VERBATIM)
  list(APPEND compressed ${out}/${package}.1.gz)
  install(FILES ${out}/${package}.1.gz DESTINATION share/man/man1 COMPONENT ${component})
endforeach()
add_custom_target(reflash_compressed_docs ALL DEPENDS ${compressed})
add_dependencies(reflash_release reflash_compressed_docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package per component, named below; the files of no component are in neither.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli window)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME reflash-cli)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME reflash)
# reflash depends on reflash-cli of its own version ("reflash-cli (= <version>)", made by CPack
# from the version it packs).
set(CPACK_COMPONENT_WINDOW_DEPENDS cli)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REFLASH_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${REFLASH_HOMEPAGE}")
# Each package's synopsis is the first line of its description, not the common summary (which
# CPack would put before both).
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
string(TOLOWER "${REFLASH_SUMMARY}" summary)
set(CPACK_DEBIAN_CLI_DESCRIPTION "${summary} (command line)
reflash-cli resets a cell of the EEPROM of foot-pressure measuring plates,
lists the plates and reads their EEPROM, from scripts and on machines without
a desktop. The plates are reached through their USB serial bridge, with the
chip maker's D2XX library (libftd2xx.so) when it is installed, else with
libftdi1.
.
The package also brings the udev rule that gives the plugdev group access to
the plates' bridges, and the JSON Schema of reflash-cli's documents.")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "${summary} (window)
A technician plugs one plate into the workstation, opens the tool's window and
resets a cell of the plate's EEPROM with the \"Raz \" button. The plates are
reached as with reflash-cli, which this package depends on.
.
The package brings the window (reflash), its desktop entry and icon.")
# Dependencies from the binaries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# reflash-cli's maintainer scripts reload the udev rules; with the modes Debian wants for them.
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/linux/postinst
                                           ${CMAKE_CURRENT_SOURCE_DIR}/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs without their .comment section (compiler versions), as dh_strip leaves them;
# CPack has already stripped them (CPACK_STRIP_FILES).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/linux/RemoveComments.cmake)
set(CPACK_REFLASH_OBJCOPY ${CMAKE_OBJCOPY})
