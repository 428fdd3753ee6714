# Makes reflash-<version>-win64.msi from the files CPack staged: run by cpack's External
# generator (CPACK_EXTERNAL_PACKAGE_SCRIPT) with the variables of CPackConfig.cmake.
# The staged files become components of a fragment written here, wixl builds the package from
# it and from the product's source configured by Windows.cmake (CPACK_REFLASH_MSI_SOURCE), and
# msibuild then adds what wixl cannot write and sets the package code (MsiTables.cmake).
foreach(tool wixl msiinfo msibuild faketime)
  string(MAKE_C_IDENTIFIER "${tool}" var)
  find_program(REFLASH_${var} ${tool})
  if(NOT REFLASH_${var})
    message(FATAL_ERROR "${tool} (packages wixl, msitools, faketime) builds the MSI: run tools/bootstrap.sh")
  endif()
endforeach()

# Windows Installer compares major.minor.build; the packages replace every version below the
# next one.
if(NOT CPACK_PACKAGE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "Msi.cmake: the version ${CPACK_PACKAGE_VERSION} is not major.minor.patch")
endif()
math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
set(upgrade_below "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}")

# The product code names what was built: the version and the commit (outside a git checkout the
# version alone). A rebuild of a commit is the same product (and the same bytes); another
# version, or the same version built from another commit, is another product, which the Upgrade
# table replaces.
if(NOT CPACK_REFLASH_MSI_UPGRADE_CODE) # string(UUID) checks its form
  message(FATAL_ERROR "Msi.cmake: no upgrade code (${CPACK_REFLASH_MSI_UPGRADE_CODE})")
endif()
set(build_name "${CPACK_PACKAGE_VERSION}")
if(CPACK_REFLASH_SOURCE_COMMIT MATCHES "^[0-9a-f]+$")
  string(APPEND build_name " ${CPACK_REFLASH_SOURCE_COMMIT}")
endif()
string(UUID product_code NAMESPACE ${CPACK_REFLASH_MSI_UPGRADE_CODE} NAME "${build_name}" TYPE SHA1
       UPPER)
# wixl writes the summary's created and last-saved times from the clock: it runs with the clock
# stopped at the commit's time (faketime; the files' own times left alone, NO_FAKE_STAT).
if(NOT CPACK_REFLASH_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Msi.cmake: no time (${CPACK_REFLASH_SOURCE_DATE_EPOCH})")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_REFLASH_SOURCE_DATE_EPOCH})
string(TIMESTAMP msi_time "%Y-%m-%d %H:%M:%S" UTC)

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

# The fragment: one component a file (its key path), in a Directory a folder. The files at the
# top go into INSTALLDIR itself: wixl-heat gives them "." folders, each a second Directory row
# for INSTALLDIR.
function(xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(folder_id folder out)
  if(folder STREQUAL "")
    set(${out} INSTALLDIR PARENT_SCOPE)
  else()
    string(MD5 hash "${folder}")
    string(TOUPPER "dir${hash}" id)
    set(${out} ${id} PARENT_SCOPE)
  endif()
endfunction()
set(folders "")
set(components "")
set(group "")
foreach(path IN LISTS staged)
  file(RELATIVE_PATH relative "${stage}" "${path}")
  get_filename_component(folder "${relative}" DIRECTORY)
  while(NOT folder STREQUAL "")
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
  get_filename_component(folder "${relative}" DIRECTORY)
  folder_id("${folder}" folder_id)
  string(MD5 hash "${relative}")
  string(TOUPPER "${hash}" hash)
  xml_escape("${relative}" source)
  string(APPEND components "    <DirectoryRef Id=\"${folder_id}\">
      <Component Id=\"cmp${hash}\" Guid=\"*\" Win64=\"yes\">
        <File Id=\"fil${hash}\" KeyPath=\"yes\" Source=\"$(var.StageDir)/${source}\"/>
      </Component>
    </DirectoryRef>
")
  string(APPEND group "      <ComponentRef Id=\"cmp${hash}\"/>\n")
endforeach()
# Each folder after its parent (sorted), so that wixl knows the parent it refers to.
list(REMOVE_DUPLICATES folders)
list(SORT folders)
set(directories "")
foreach(folder IN LISTS folders)
  get_filename_component(parent "${folder}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  folder_id("${folder}" id)
  folder_id("${parent}" parent_id)
  xml_escape("${name}" name)
  string(APPEND directories "    <DirectoryRef Id=\"${parent_id}\"><Directory Id=\"${id}\" Name=\"${name}\"/></DirectoryRef>\n")
endforeach()
file(WRITE "${work}/files.wxs" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Fragment>
${directories}${components}    <ComponentGroup Id=\"ReleaseFiles\">
${group}    </ComponentGroup>
  </Fragment>
</Wix>
")

# wixl takes the files' paths relative to the folder it runs in.
file(COPY "${CPACK_REFLASH_MSI_ICON}" DESTINATION "${work}")
get_filename_component(icon_name "${CPACK_REFLASH_MSI_ICON}" NAME)
file(RELATIVE_PATH stage_relative "${work}" "${stage}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC NO_FAKE_STAT=1
          "${REFLASH_faketime}" -f "${msi_time}"
          "${REFLASH_wixl}" -a x64 -D "Version=${CPACK_PACKAGE_VERSION}"
          -D "ProductCode=${product_code}" -D "UpgradeBelow=${upgrade_below}"
          -D "StageDir=${stage_relative}" -D "IconFile=${icon_name}" -D Win64=yes -o "${msi}"
          "${CPACK_REFLASH_MSI_SOURCE}" "${work}/files.wxs"
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed (${rc})")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/MsiTables.cmake)
reflash_msi_complete_tables("${msi}" "${stage}" "${work}")
reflash_msi_package_code("${msi}" "${CPACK_REFLASH_MSI_UPGRADE_CODE}")
set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
