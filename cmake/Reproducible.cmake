# One moment and one commit for everything a build stamps, so that two builds of a commit from
# two folders make the same bytes:
#   REFLASH_SOURCE_DATE_EPOCH  seconds since 1970 (UTC): the environment's SOURCE_DATE_EPOCH if
#                              set, else the commit's time, else (no git checkout, e.g. an
#                              unpacked git archive, which gives every file the commit's time)
#                              the modification time of the top CMakeLists.txt
#   REFLASH_SOURCE_COMMIT      the commit's full hash, or "unknown" outside a git checkout
#   REFLASH_SOURCE_YEAR        the year of REFLASH_SOURCE_DATE_EPOCH (the copyright's)
#   REFLASH_SOURCE_DATE        its day, YYYY-MM-DD (the manual pages')
# They are worked out again at every configure (tools/package.sh configures at every run) and
# reach cpack as CPACK_REFLASH_SOURCE_DATE_EPOCH and CPACK_REFLASH_SOURCE_COMMIT
# (packaging/CMakeLists.txt).
find_package(Git QUIET)
set(REFLASH_SOURCE_COMMIT unknown)
set(commit_epoch "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%H%n%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE git_rc
                  OUTPUT_VARIABLE git_out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_rc EQUAL 0 AND git_out MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(REFLASH_SOURCE_COMMIT ${CMAKE_MATCH_1})
    set(commit_epoch ${CMAKE_MATCH_2})
  endif()
endif()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a count of seconds")
  endif()
  set(REFLASH_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
elseif(commit_epoch)
  set(REFLASH_SOURCE_DATE_EPOCH ${commit_epoch})
else()
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt REFLASH_SOURCE_DATE_EPOCH "%s" UTC)
endif()

# reflash_source_timestamp(<variable> <format>): REFLASH_SOURCE_DATE_EPOCH formatted as
# string(TIMESTAMP) does, in UTC. string(TIMESTAMP) takes its moment from SOURCE_DATE_EPOCH,
# which stays set for the rest of the configure: no other stamp of it takes the clock's time.
function(reflash_source_timestamp variable format)
  set(ENV{SOURCE_DATE_EPOCH} ${REFLASH_SOURCE_DATE_EPOCH})
  string(TIMESTAMP text "${format}" UTC)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
reflash_source_timestamp(REFLASH_SOURCE_YEAR "%Y")
reflash_source_timestamp(REFLASH_SOURCE_DATE "%Y-%m-%d")

# The release's programs hold no path of the folders they were built in (assertion texts, debug
# information): the sources and the tree are named relative to their tops. Debug builds keep the
# full paths, for the debugger.
set(release_c_cxx "$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>")
add_compile_options("$<${release_c_cxx}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
                    "$<${release_c_cxx}:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
unset(release_c_cxx)

# PE files: no link time in the header (the time stamp is 0), as binutils' ELF linker does.
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
