# What wixl cannot write into the MSI, added with msibuild's SQL once wixl has built it (called
# by Msi.cmake; REFLASH_msiinfo and REFLASH_msibuild name the tools):
#   - the conditions of the components for the public properties ADDTOPATH and DESKTOP;
#   - the Environment table: bin appended to the system PATH, taken out again on removal;
#   - SecureCustomProperties: the properties the installer's client hands to its service;
#   - File.Version of every program from its version resource, so that Windows Installer
#     compares versions rather than the hashes (and no MsiFileHash rows for them);
#   - short|long names for every file and folder whose name is not 8.3;
#   - the package code, from the package's bytes (reflash_msi_package_code).

# Components installed only when their property asks for them.
set(reflash_msi_component_conditions
    "PathEntry=ADDTOPATH = 1"
    "DesktopShortcut=DESKTOP = 1")
set(reflash_msi_secure_properties
    INSTALLDIR ADDTOPATH DESKTOP SETUPVERSION SETUPUNINSTALL PREVIOUSINSTALLDIR PREVIOUSADDTOPATH
    PREVIOUSDESKTOP)

# Characters no name holds, for what a CMake list cannot carry: the separator of the fields
# in a row, and the semicolons and square brackets (an unbalanced one joins list items) of the
# tables' texts and of the queries.
string(ASCII 31 reflash_msi_unit)
string(ASCII 30 reflash_msi_semicolon)
string(ASCII 28 reflash_msi_open)
string(ASCII 29 reflash_msi_close)

# The rows of a table in the list `out`, the fields of each joined by the unit separator; its
# semicolons and square brackets stand in as above until the query runs.
function(reflash_msi_rows msi table out)
  execute_process(COMMAND "${REFLASH_msiinfo}" export "${msi}" ${table} OUTPUT_VARIABLE text
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msiinfo export ${table} failed (${rc})")
  endif()
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE ";" "${reflash_msi_semicolon}" text "${text}")
  string(REPLACE "[" "${reflash_msi_open}" text "${text}")
  string(REPLACE "]" "${reflash_msi_close}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(SUBLIST lines 3 -1 lines) # the columns, their types, the table's keys
  set(rows "")
  foreach(line IN LISTS lines)
    if(NOT line STREQUAL "")
      string(REPLACE "\t" "${reflash_msi_unit}" line "${line}")
      list(APPEND rows "${line}")
    endif()
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()
macro(reflash_msi_fields row)
  string(REPLACE "${reflash_msi_unit}" ";" fields "${row}")
endmacro()

# The file version (major.minor.build.revision) in a program's version resource: the fixed
# part, VS_FIXEDFILEINFO, after its signature 0xFEEF04BD and its structure version 1.0.
function(reflash_msi_pe_version program out)
  file(READ "${program}" hex HEX)
  string(FIND "${hex}" "bd04effe00000100" at)
  math(EXPR odd "${at} % 2")
  if(at LESS 0 OR odd)
    message(FATAL_ERROR "MsiTables.cmake: ${program} has no version resource")
  endif()
  math(EXPR at "${at} + 16")
  string(SUBSTRING "${hex}" ${at} 16 words) # dwFileVersionMS, dwFileVersionLS, little-endian
  set(parts "")
  foreach(word_at 0 8)
    foreach(half_at 4 0) # the high 16 bits first
      math(EXPR at "${word_at} + ${half_at}")
      string(SUBSTRING "${words}" ${at} 4 half)
      string(SUBSTRING "${half}" 2 2 high)
      string(SUBSTRING "${half}" 0 2 low)
      math(EXPR part "0x${high}${low}")
      list(APPEND parts ${part})
    endforeach()
  endforeach()
  list(JOIN parts "." version)
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# The characters of an 8.3 name besides letters and digits.
set(reflash_msi_short_chars [=[_$~!#%&'(){}@^-]=])
# Whether a name is 8.3 as it stands: at most one dot, up to 8 characters before it and 3 after.
function(reflash_msi_is_short name out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT name MATCHES "^[A-Za-z0-9${reflash_msi_short_chars}]+(\\.[A-Za-z0-9${reflash_msi_short_chars}]+)?$")
    return()
  endif()
  string(FIND "${name}" "." dot)
  if(dot LESS 0)
    string(LENGTH "${name}" base_length)
    set(ext_length 0)
  else()
    set(base_length ${dot})
    string(LENGTH "${name}" length)
    math(EXPR ext_length "${length} - ${dot} - 1")
  endif()
  if(base_length LESS_EQUAL 8 AND ext_length LESS_EQUAL 3)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()
# A short name for a long one, as Windows makes them: the first characters of the name (those
# allowed), ~n, and the first three of the extension; n the first that no name in `taken` (the
# folder's names, in capitals) has.
function(reflash_msi_short_name name taken out)
  string(FIND "${name}" "." dot REVERSE)
  if(dot LESS 0)
    set(base "${name}")
    set(ext "")
  else()
    string(SUBSTRING "${name}" 0 ${dot} base)
    math(EXPR dot "${dot} + 1")
    string(SUBSTRING "${name}" ${dot} -1 ext)
  endif()
  string(TOUPPER "${base}" base)
  string(TOUPPER "${ext}" ext)
  string(REGEX REPLACE "[^A-Z0-9${reflash_msi_short_chars}]" "" base "${base}")
  string(REGEX REPLACE "[^A-Z0-9${reflash_msi_short_chars}]" "" ext "${ext}")
  string(SUBSTRING "${ext}" 0 3 ext)
  if(NOT ext STREQUAL "")
    set(ext ".${ext}")
  endif()
  foreach(n RANGE 1 99999)
    string(LENGTH "~${n}" tail_length)
    math(EXPR keep "8 - ${tail_length}")
    string(SUBSTRING "${base}" 0 ${keep} start)
    set(candidate "${start}~${n}${ext}")
    list(FIND taken "${candidate}" at)
    if(at LESS 0)
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "MsiTables.cmake: no short name for ${name}")
endfunction()

# A query for msibuild, in the list `queries`.
macro(reflash_msi_query query)
  string(REPLACE ";" "${reflash_msi_semicolon}" query_ "${query}")
  string(REPLACE "[" "${reflash_msi_open}" query_ "${query_}")
  string(REPLACE "]" "${reflash_msi_close}" query_ "${query_}")
  list(APPEND queries "${query_}")
endmacro()

function(reflash_msi_complete_tables msi stage work)
  set(queries "")
  foreach(entry IN LISTS reflash_msi_component_conditions)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} component)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${entry}" ${eq} -1 condition)
    reflash_msi_query("UPDATE `Component` SET `Condition` = '${condition}' WHERE `Component` = '${component}'")
  endforeach()

  # bin at the end of the system PATH ([~]; appends), the part taken out again on removal
  # (-), set whether the variable is there or not (=).
  reflash_msi_query("CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
  reflash_msi_query("INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PathEntry', '=-*PATH', '[~];[INSTALLDIR]bin', 'PathEntry')")

  reflash_msi_rows("${msi}" Property properties)
  set(secure "")
  foreach(row IN LISTS properties)
    reflash_msi_fields("${row}")
    list(GET fields 0 name)
    if(name STREQUAL "SecureCustomProperties")
      list(GET fields 1 secure)
    endif()
  endforeach()
  list(JOIN reflash_msi_secure_properties ";" more)
  if(secure STREQUAL "")
    reflash_msi_query("INSERT INTO `Property` (`Property`, `Value`) VALUES ('SecureCustomProperties', '${more}')")
  else()
    reflash_msi_query("UPDATE `Property` SET `Value` = '${secure};${more}' WHERE `Property` = 'SecureCustomProperties'")
  endif()

  # The staged file of each File row (Msi.cmake names them fil<MD5 of the path>).
  file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
  foreach(path IN LISTS staged)
    file(RELATIVE_PATH relative "${stage}" "${path}")
    string(MD5 hash "${relative}")
    string(TOUPPER "${hash}" hash)
    set(staged_fil${hash} "${path}")
  endforeach()

  # Every name of the package in its folder: files (folder: their component's) and folders
  # (folder: their parent).
  reflash_msi_rows("${msi}" Component components)
  foreach(row IN LISTS components)
    reflash_msi_fields("${row}")
    list(GET fields 0 component)
    list(GET fields 2 folder)
    set(folder_of_${component} ${folder})
  endforeach()
  reflash_msi_rows("${msi}" File files)
  reflash_msi_rows("${msi}" Directory directories)
  set(names "") # table${reflash_msi_unit}key${reflash_msi_unit}folder${reflash_msi_unit}name
  foreach(row IN LISTS files)
    reflash_msi_fields("${row}")
    list(GET fields 0 file)
    list(GET fields 1 component)
    list(GET fields 2 name)
    list(APPEND names "File${reflash_msi_unit}${file}${reflash_msi_unit}${folder_of_${component}}${reflash_msi_unit}${name}")

    if(name MATCHES "\\.([eE][xX][eE]|[dD][lL][lL])$")
      if(NOT DEFINED staged_${file})
        message(FATAL_ERROR "MsiTables.cmake: no staged file for ${file} (${name})")
      endif()
      reflash_msi_pe_version("${staged_${file}}" version)
      reflash_msi_query("UPDATE `File` SET `Version` = '${version}' WHERE `File` = '${file}'")
      reflash_msi_query("DELETE FROM `MsiFileHash` WHERE `File_` = '${file}'")
    endif()
  endforeach()
  foreach(row IN LISTS directories)
    reflash_msi_fields("${row}")
    list(GET fields 0 directory)
    list(GET fields 1 parent)
    list(GET fields 2 name)
    # The root (SourceDir), the system folders ("."), and names already in pairs stay.
    if(NOT parent STREQUAL "" AND NOT name MATCHES "^\\.$|[:|]")
      list(APPEND names "Directory${reflash_msi_unit}${directory}${reflash_msi_unit}${parent}${reflash_msi_unit}${name}")
    endif()
  endforeach()

  # The 8.3 names first, then a short name for each long one that no other name of its folder
  # has.
  foreach(entry IN LISTS names)
    reflash_msi_fields("${entry}")
    list(GET fields 2 folder)
    list(GET fields 3 name)
    reflash_msi_is_short("${name}" short)
    if(short)
      string(TOUPPER "${name}" upper)
      list(APPEND taken_${folder} "${upper}")
    endif()
  endforeach()
  foreach(entry IN LISTS names)
    reflash_msi_fields("${entry}")
    list(GET fields 0 table)
    list(GET fields 1 key)
    list(GET fields 2 folder)
    list(GET fields 3 name)
    reflash_msi_is_short("${name}" short)
    if(short)
      continue()
    endif()
    if(name MATCHES "'")
      message(FATAL_ERROR "MsiTables.cmake: a quote in the name ${name}")
    endif()
    reflash_msi_short_name("${name}" "${taken_${folder}}" short_name)
    list(APPEND taken_${folder} "${short_name}")
    if(table STREQUAL "File")
      reflash_msi_query("UPDATE `File` SET `FileName` = '${short_name}|${name}' WHERE `File` = '${key}'")
    else()
      reflash_msi_query("UPDATE `Directory` SET `DefaultDir` = '${short_name}|${name}' WHERE `Directory` = '${key}'")
    endif()
  endforeach()

  # One query a run: msibuild takes several, but a list cannot hand over their semicolons.
  file(WRITE "${work}/tables.sql" "")
  foreach(query IN LISTS queries)
    string(REPLACE "${reflash_msi_semicolon}" ";" query "${query}")
    string(REPLACE "${reflash_msi_open}" "[" query "${query}")
    string(REPLACE "${reflash_msi_close}" "]" query "${query}")
    file(APPEND "${work}/tables.sql" "${query}\n")
    execute_process(COMMAND "${REFLASH_msibuild}" "${msi}" -q "${query}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "msibuild failed (${rc}) on: ${query}")
    endif()
  endforeach()
endfunction()

# The package code (the summary's revision number) names the package's bytes, as Windows
# Installer takes it: it caches a package by it, and two packages of one product code but other
# contents (programs signed or not, another contact, changes not yet committed) must not share
# one. wixl draws it at random: it is set to zeros, the package hashed, and the hash's UUID (in
# the upgrade code's namespace) set in its place. msibuild -s rewrites the subject, author and
# template too: they are handed back as wixl wrote them.
function(reflash_msi_package_code msi namespace)
  execute_process(COMMAND "${REFLASH_msiinfo}" suminfo "${msi}" OUTPUT_VARIABLE summary
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msiinfo suminfo failed (${rc})")
  endif()
  foreach(field Subject Author Template)
    if(NOT summary MATCHES "(^|\n)${field}: ([^\n]*)")
      message(FATAL_ERROR "MsiTables.cmake: the summary has no ${field}")
    endif()
    set(${field} "${CMAKE_MATCH_2}")
  endforeach()
  foreach(step zeros hash)
    if(step STREQUAL "zeros")
      set(code "{00000000-0000-0000-0000-000000000000}")
    else()
      file(SHA256 "${msi}" hash)
      string(UUID code NAMESPACE ${namespace} NAME "package ${hash}" TYPE SHA1 UPPER)
      set(code "{${code}}")
    endif()
    execute_process(COMMAND "${REFLASH_msibuild}" "${msi}" -s "${Subject}" "${Author}" "${Template}"
                            "${code}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "msibuild -s failed (${rc})")
    endif()
  endforeach()
  execute_process(COMMAND "${REFLASH_msiinfo}" suminfo "${msi}" OUTPUT_VARIABLE written)
  string(REGEX REPLACE "\\(UUID\\): {[-0-9A-F]+}" "(UUID): ${code}" expected "${summary}")
  if(NOT written STREQUAL expected)
    message(FATAL_ERROR "MsiTables.cmake: the summary is not wixl's with the package code ${code}:\n${written}")
  endif()
endfunction()
