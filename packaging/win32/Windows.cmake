# The Windows release: what it installs, and its NSIS installer, MSI and portable zip.
# Included by packaging/CMakeLists.txt after the common CPack settings; paths are relative to
# packaging/.
# The programs in bin\ (the folder the installer offers to put on PATH), the texts beside it.
install(FILES ${REFLASH_USER_GUIDE} DESTINATION . RENAME README.txt)
install(FILES ${REFLASH_LICENSE_FILE} DESTINATION . RENAME LICENSE.txt)
# The licences of what the programs hold from others (linked statically, compiled in), whose
# notices go with every copy; CR LF, as the other texts.
configure_file(win32/THIRD-PARTY-NOTICES.txt ${CMAKE_CURRENT_BINARY_DIR}/users/THIRD-PARTY-NOTICES.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/users/THIRD-PARTY-NOTICES.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/src/cli/reflash-cli.schema.json DESTINATION .)

# External: the MSI (Msi.cmake, with wixl), from the files CPack stages.
set(CPACK_GENERATOR NSIS ZIP External)
set(CPACK_SYSTEM_NAME win64)
# One key, without the version: an upgrade replaces the entry of the version before it.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "${REFLASH_PRODUCT_NAME}")
# The Start-menu shortcut: bin\reflash.exe, named Reflash; it shows the program's own icon.
set(CPACK_PACKAGE_EXECUTABLES reflash "${REFLASH_PRODUCT_NAME}")
set(CPACK_NSIS_PACKAGE_NAME "${REFLASH_PRODUCT_NAME}")
set(CPACK_NSIS_DISPLAY_NAME "${REFLASH_PRODUCT_NAME}")
set(CPACK_NSIS_CONTACT "${REFLASH_PACKAGE_CONTACT}")
# The installed-programs entry's links (Support and About in Settings).
set(CPACK_NSIS_URL_INFO_ABOUT "${REFLASH_HOMEPAGE}")
set(CPACK_NSIS_HELP_LINK "${REFLASH_HOMEPAGE}")
# A 64-bit installer (it also runs on a 64-bit-only wine) that installs into the 64-bit
# Program Files. One argument to makensis: CPack splits its command line at unescaped spaces.
set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS "-XTarget\\ amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# The icon reflash_icons makes (cmake/Icons.cmake sets its variables only in the folder that
# includes it first, src/app/win32).
if(NOT REFLASH_ICON_ICO)
  set(REFLASH_ICON_ICO ${CMAKE_BINARY_DIR}/icons/reflash.ico)
endif()
set(CPACK_NSIS_MUI_ICON ${REFLASH_ICON_ICO})
set(CPACK_NSIS_MUI_UNIICON ${REFLASH_ICON_ICO})
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\reflash.exe")
# The options page's box "Create Reflash Desktop Icon" makes a desktop shortcut like the
# Start-menu one (/DESKTOP=1 asks for it in a silent install).
set(CPACK_CREATE_DESKTOP_LINKS reflash)
# The options page offers to put bin\ (reflash-cli.exe) on PATH; a silent install does so with
# /PATH=1, or when the installed version had it.
set(CPACK_NSIS_MODIFY_PATH ON)
# Installing over an installed version removes it first (silently under /S): no second
# entry, no leftovers.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# FileFunc: GetSize, GetParameters, GetOptions. makensis has the uninstaller it writes into the
# setup signed first, as the programs and the setup are (see the signing below); a failure
# stops the packing. (The template gives the uninstaller its own version strings before.)
set(CPACK_NSIS_DEFINES "!include \"FileFunc.nsh\"
!uninstfinalize '\"${CMAKE_COMMAND}\" -D \"FILE=%1\" -D \"CPACK_REFLASH_PRODUCT_NAME=${REFLASH_PRODUCT_NAME}\" -P \"${CMAKE_CURRENT_SOURCE_DIR}/win32/SignFile.cmake\"' = 0")
find_program(REFLASH_PYTHON3 python3 REQUIRED)
set(CPACK_REFLASH_PYTHON3 "${REFLASH_PYTHON3}")
set(CPACK_REFLASH_WIN32_DIR "${CMAKE_CURRENT_SOURCE_DIR}/win32")
# The size shown in the installed-programs list, in KiB.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
IntFmt $0 "0x%08X" $0
WriteRegDWORD SHCTX "Software\Microsoft\Windows\CurrentVersion\Uninstall\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "EstimatedSize" "$0"
]=])
string(REPLACE "@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}"
       CPACK_NSIS_EXTRA_INSTALL_COMMANDS "${CPACK_NSIS_EXTRA_INSTALL_COMMANDS}")
# The uninstaller removes the publisher's key too once the program's key under it has gone
# (the template leaves it); this runs after that removal.
set(CPACK_NSIS_DELETE_ICONS_EXTRA
    "  DeleteRegKey /ifempty SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"")

# CMake's NSIS template and options page, changed for this installer (packaging/win32/): the
# setup's version information, the folder and choices kept across a reinstall, the /PATH= and
# /DESKTOP= switches, a downgrade refused, InstallLocation and QuietUninstallString, the options
# page naming the product.
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_SOURCE_DIR}/win32)
set(CPACK_REFLASH_COPYRIGHT "${REFLASH_COPYRIGHT}")
# The finish page: the release does not contain the chip maker's driver.
set(CPACK_REFLASH_FINISH_TEXT "${REFLASH_PRODUCT_NAME} is installed.$\\r$\\n$\\r$\\n\
It talks to the plates through the D2XX driver of the chip maker, FTDI (it provides FTD2XX.DLL). \
That driver is not part of this installer: install it separately, from FTDI, before you connect a plate.\
$\\r$\\n$\\r$\\nClick Finish to close Setup.")

# The MSI: per machine, into Program Files\Reflash, with the same files. The upgrade code names
# the product to Windows Installer across all its versions: it never changes.
set(REFLASH_MSI_UPGRADE_CODE 81603C72-3FE8-4530-A9CE-F463CE4C649B)
# The MSI's own components (not files) keep their GUIDs from one version to the next.
foreach(component StartMenuShortcut DesktopShortcut PathEntry InstallFolder)
  string(TOUPPER "${component}" upper)
  string(UUID REFLASH_MSI_${upper}_GUID NAMESPACE ${REFLASH_MSI_UPGRADE_CODE} NAME ${component}
         TYPE SHA1 UPPER)
endforeach()
# The installed-programs entry's contact and links, as the setup's; escaped for the XML source.
foreach(var REFLASH_PACKAGE_CONTACT REFLASH_HOMEPAGE)
  string(REPLACE "&" "&amp;" value "${${var}}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  string(REPLACE "\"" "&quot;" ${var}_XML "${value}")
endforeach()
configure_file(win32/reflash.wxs.in ${CMAKE_CURRENT_BINARY_DIR}/reflash.wxs @ONLY)
# The NSIS setup refuses to install over the MSI's installation: it looks the upgrade code up
# where Windows Installer registers it, packed (each group of the GUID reversed, the last two
# byte by byte).
string(REGEX MATCH "^(........)-(....)-(....)-(....)-(............)$" _ "${REFLASH_MSI_UPGRADE_CODE}")
set(packed "")
foreach(group 1 2 3)
  string(LENGTH "${CMAKE_MATCH_${group}}" length)
  math(EXPR last "${length} - 1")
  foreach(i RANGE ${last} 0 -1)
    string(SUBSTRING "${CMAKE_MATCH_${group}}" ${i} 1 digit)
    string(APPEND packed "${digit}")
  endforeach()
endforeach()
string(REGEX REPLACE "(.)(.)" "\\2\\1" bytes "${CMAKE_MATCH_4}${CMAKE_MATCH_5}")
set(CPACK_REFLASH_MSI_UPGRADE_CODE_PACKED "${packed}${bytes}")
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/win32/Msi.cmake)
set(CPACK_REFLASH_MSI_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/reflash.wxs)
# The namespace of the product and package codes Msi.cmake derives.
set(CPACK_REFLASH_MSI_UPGRADE_CODE ${REFLASH_MSI_UPGRADE_CODE})
set(CPACK_REFLASH_MSI_ICON ${REFLASH_ICON_ICO})

# Signing (win32/Authenticode.cmake), when cpack's environment gives a certificate: the staged
# programs before each generator packs them, then the setup and the MSI.
set(CPACK_REFLASH_PRODUCT_NAME "${REFLASH_PRODUCT_NAME}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/win32/SignPrograms.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/win32/SignPackages.cmake)
