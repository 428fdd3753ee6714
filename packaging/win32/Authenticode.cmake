# Authenticode signing of the Windows release with osslsigncode, for the CPack scripts beside
# this file. It signs only when a certificate is given, in the environment of cpack (tools/
# package.sh sets it from its options):
#   REFLASH_SIGN_CERT           the code-signing certificate, with its chain (PEM or DER)
#   REFLASH_SIGN_KEY            its private key (PEM or DER)
#   REFLASH_SIGN_PASS_FILE      a file holding the key's password, when the key has one
#   REFLASH_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping server (optional; signatures then
#                               stay valid after the certificate expires)
# osslsigncode reads the password from its file: it is on no command line and in no log.
include_guard(GLOBAL)

# True when a certificate is given; stops with a message when the key or a file is missing.
function(reflash_signing_enabled out)
  if("$ENV{REFLASH_SIGN_CERT}" STREQUAL "")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  if("$ENV{REFLASH_SIGN_KEY}" STREQUAL "")
    message(FATAL_ERROR "REFLASH_SIGN_CERT is set but REFLASH_SIGN_KEY, its key, is not")
  endif()
  foreach(var REFLASH_SIGN_CERT REFLASH_SIGN_KEY REFLASH_SIGN_PASS_FILE)
    if(NOT "$ENV{${var}}" STREQUAL "" AND NOT EXISTS "$ENV{${var}}")
      message(FATAL_ERROR "${var}: no file $ENV{${var}}")
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Signs each file in place (an .exe, a .dll or an .msi) when a certificate is given.
function(reflash_sign)
  reflash_signing_enabled(enabled)
  if(NOT enabled)
    return()
  endif()
  find_program(REFLASH_OSSLSIGNCODE osslsigncode)
  if(NOT REFLASH_OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode signs the Windows release: run tools/bootstrap.sh")
  endif()
  set(options -certs "$ENV{REFLASH_SIGN_CERT}" -key "$ENV{REFLASH_SIGN_KEY}" -h sha256
              -n "${CPACK_REFLASH_PRODUCT_NAME}")
  if(NOT "$ENV{REFLASH_SIGN_PASS_FILE}" STREQUAL "")
    list(APPEND options -readpass "$ENV{REFLASH_SIGN_PASS_FILE}")
  endif()
  if(NOT "$ENV{REFLASH_SIGN_TIMESTAMP_URL}" STREQUAL "")
    list(APPEND options -ts "$ENV{REFLASH_SIGN_TIMESTAMP_URL}")
  endif()
  foreach(file IN LISTS ARGN)
    get_filename_component(name "${file}" NAME)
    execute_process(COMMAND "${REFLASH_OSSLSIGNCODE}" sign ${options} -in "${file}"
                            -out "${file}.signed"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT rc EQUAL 0)
      file(REMOVE "${file}.signed")
      message(FATAL_ERROR "osslsigncode could not sign ${name}:\n${output}")
    endif()
    file(RENAME "${file}.signed" "${file}")
    message(STATUS "signed ${name}")
  endforeach()
endfunction()
