# What the program says about itself in its version resource, its installer and its packages.
# The version is the one of project(): it is written nowhere else.
set(REFLASH_PRODUCT_NAME "Reflash")
set(REFLASH_VENDOR "Zelvant")
set(REFLASH_SUMMARY "Service tool for foot-pressure measuring plates")
set(REFLASH_COPYRIGHT "Copyright (C) 2026 ${REFLASH_VENDOR}")
