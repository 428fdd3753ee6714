// umockdev's library is preloaded ahead of AddressSanitizer's runtime, which by default refuses
// to start unless it comes first. It works all the same: the check is switched off for these
// test programs (the environment's ASAN_OPTIONS still win). Without AddressSanitizer this is an
// unused function.
extern "C" const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
