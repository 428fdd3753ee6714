# What the program says about itself in its version resource, its installer and its packages.
# The version is the one of project(): it is written nowhere else.
# The build's moment and commit (REFLASH_SOURCE_DATE_EPOCH, its year): the copyright's year is
# the commit's, not the build's.
include(${CMAKE_CURRENT_LIST_DIR}/Reproducible.cmake)
set(REFLASH_PRODUCT_NAME "Reflash")
set(REFLASH_VENDOR "Zelvant")
set(REFLASH_SUMMARY "Service tool for foot-pressure measuring plates")
set(REFLASH_COPYRIGHT "Copyright (C) ${REFLASH_SOURCE_YEAR} ${REFLASH_VENDOR}")
