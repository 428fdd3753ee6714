# Read by cpack for each generator after CPackConfig.cmake: the package file names, made from
# the version being packed (the project's, or one given with cpack -D CPACK_PACKAGE_VERSION=...).
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "reflash-${CPACK_PACKAGE_VERSION}-win64-setup")
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "reflash-${CPACK_PACKAGE_VERSION}-win64")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # <package>_<version>_amd64.deb for each package (reflash, reflash-cli).
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()

# cpack packs with the commit's time (cmake/Reproducible.cmake) also when it runs without
# tools/package.sh: CPack's archives (the .debs, the zip) take their entries' times from
# SOURCE_DATE_EPOCH, as do the tools cpack runs that read it.
if(CPACK_REFLASH_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_REFLASH_SOURCE_DATE_EPOCH})
endif()
