# CPACK_PRE_BUILD_SCRIPTS: signs the programs CPack staged (bin\*.exe) before each generator
# packs them, so that the setup, the zip and the MSI hold signed programs (Authenticode.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Authenticode.cmake)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/*.exe")
reflash_sign(${programs})
