# Signs one file (Authenticode.cmake), for makensis's !uninstfinalize: the uninstaller the setup
# writes is signed before it goes into the setup.
#   cmake -D FILE=<file> -P SignFile.cmake
include(${CMAKE_CURRENT_LIST_DIR}/Authenticode.cmake)
reflash_sign("${FILE}")
