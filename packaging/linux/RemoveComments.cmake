# Run by cpack once the packages' files are installed in its staging directory, before it packs
# them: removes the .comment section (the compiler's version strings) from the programs, as
# Debian's dh_strip does. CPACK_REFLASH_OBJCOPY is the build's objcopy (linux/Debian.cmake).
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*")
if(NOT programs)
  message(FATAL_ERROR "no program under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_REFLASH_OBJCOPY} --remove-section=.comment ${program}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${program} failed")
  endif()
endforeach()
