# Run by cpack before each generator packs, after every other script of CPACK_PRE_BUILD_SCRIPTS
# (packaging/CMakeLists.txt): every staged file and folder takes the commit's time
# (CPACK_REFLASH_SOURCE_DATE_EPOCH, cmake/Reproducible.cmake). The install step keeps the times of
# the checkout and the build, and the setup, the MSI and the zip store them.
if(NOT CPACK_REFLASH_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$" OR NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "StagedFileTimes.cmake: no time (${CPACK_REFLASH_SOURCE_DATE_EPOCH}) "
                      "or no staged folder (${CPACK_TEMPORARY_DIRECTORY})")
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec
                        touch -h -d "@${CPACK_REFLASH_SOURCE_DATE_EPOCH}" {} +
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "StagedFileTimes.cmake: the staged files' times could not be set")
endif()
