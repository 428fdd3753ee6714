# CPACK_PRE_BUILD_SCRIPTS: signs the programs CPack staged (bin\*.exe) before each generator
# packs them, so that the setup, the zip and the MSI hold signed programs (Authenticode.cmake).
# For the setup also the NSIS plugins it packs (and its uninstaller with them), which the setup
# extracts and loads on the target: the template takes them from nsis-plugins/ beside it, copies
# of makensis's own, signed there.
include(${CMAKE_CURRENT_LIST_DIR}/Authenticode.cmake)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/*.exe")
reflash_sign(${programs})

if(CPACK_GENERATOR STREQUAL "NSIS")
  execute_process(COMMAND makensis -HDRINFO OUTPUT_VARIABLE info ERROR_VARIABLE info)
  if(NOT info MATCHES "NSISDIR=([^,\n]+)")
    message(FATAL_ERROR "makensis -HDRINFO names no NSISDIR")
  endif()
  set(plugins_dir "${CPACK_TOPLEVEL_DIRECTORY}/nsis-plugins")
  file(REMOVE_RECURSE "${plugins_dir}")
  file(GLOB plugins "${CMAKE_MATCH_1}/Plugins/amd64-unicode/*.dll")
  if(NOT plugins)
    message(FATAL_ERROR "no NSIS plugins in ${CMAKE_MATCH_1}/Plugins/amd64-unicode")
  endif()
  file(COPY ${plugins} DESTINATION "${plugins_dir}")
  file(GLOB plugins "${plugins_dir}/*.dll")
  reflash_sign(${plugins})
endif()
