# CPACK_POST_BUILD_SCRIPTS: signs the setup and the MSI CPack made (Authenticode.cmake); the zip
# carries no signature of its own, only its signed programs.
include(${CMAKE_CURRENT_LIST_DIR}/Authenticode.cmake)
set(installers ${CPACK_PACKAGE_FILES})
list(FILTER installers INCLUDE REGEX "\\.(exe|msi)$")
reflash_sign(${installers})
