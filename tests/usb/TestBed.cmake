# The emulated bridge chips and their umockdev test bed, for the USB tests and the benchmarks.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0 glib-2.0 gobject-2.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)

add_library(reflash_usb_testbed STATIC ${CMAKE_CURRENT_LIST_DIR}/EmulatedBridgeChip.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/UsbTestBed.cpp)
target_include_directories(reflash_usb_testbed PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(reflash_usb_testbed PUBLIC reflash_virtual PkgConfig::UMOCKDEV)
