# Makes reflash-<version>-win64.msi from the files CPack staged: run by cpack's External
# generator (CPACK_EXTERNAL_PACKAGE_SCRIPT) with the variables of CPackConfig.cmake.
# wixl-heat lists the staged files as components, wixl builds the package from them and from
# the product's source configured by Windows.cmake (CPACK_REFLASH_MSI_SOURCE).
foreach(tool wixl wixl-heat)
  string(MAKE_C_IDENTIFIER "${tool}" var)
  find_program(REFLASH_${var} ${tool})
  if(NOT REFLASH_${var})
    message(FATAL_ERROR "${tool} (package wixl) builds the MSI: run tools/bootstrap.sh")
  endif()
endforeach()

# Windows Installer compares major.minor.build; the packages replace every version below the
# next one.
if(NOT CPACK_PACKAGE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "Msi.cmake: the version ${CPACK_PACKAGE_VERSION} is not major.minor.patch")
endif()
math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
set(upgrade_below "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}")

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/msi")
set(msi "${CPACK_TOPLEVEL_DIRECTORY}/reflash-${CPACK_PACKAGE_VERSION}-win64.msi")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
if(NOT staged)
  message(FATAL_ERROR "Msi.cmake: nothing staged in ${stage}")
endif()
list(SORT staged)
list(JOIN staged "\n" staged_lines)
file(WRITE "${work}/files.txt" "${staged_lines}\n")

execute_process(
  COMMAND "${REFLASH_wixl_heat}" --prefix "${stage}/" --directory-ref INSTALLDIR
          --component-group ReleaseFiles --var var.StageDir --win64
  INPUT_FILE "${work}/files.txt" OUTPUT_FILE "${work}/files.wxs" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl-heat failed (${rc})")
endif()

# wixl takes the files' paths relative to the folder it runs in.
file(COPY "${CPACK_REFLASH_MSI_ICON}" DESTINATION "${work}")
get_filename_component(icon_name "${CPACK_REFLASH_MSI_ICON}" NAME)
file(RELATIVE_PATH stage_relative "${work}" "${stage}")
execute_process(
  COMMAND "${REFLASH_wixl}" -a x64 -D "Version=${CPACK_PACKAGE_VERSION}"
          -D "UpgradeBelow=${upgrade_below}"
          -D "StageDir=${stage_relative}" -D "IconFile=${icon_name}" -D Win64=yes -o "${msi}"
          "${CPACK_REFLASH_MSI_SOURCE}" "${work}/files.wxs"
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed (${rc})")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
