# The application icon, made at build time from its source packaging/icons/reflash.svg:
# reflash.ico for the Windows program's resource and the installer, and the PNG sizes of the
# Linux icon theme, all in ${CMAKE_BINARY_DIR}/icons. Target: reflash_icons.
include_guard(GLOBAL)

find_program(REFLASH_RSVG_CONVERT rsvg-convert)
if(NOT REFLASH_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (package librsvg2-bin) makes the application icon: run tools/bootstrap.sh")
endif()

set(REFLASH_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/icons/reflash.svg)
set(REFLASH_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(REFLASH_ICON_SIZES 16 24 32 48 64 128 256)

set(icon_pngs)
foreach(size IN LISTS REFLASH_ICON_SIZES)
  set(png ${REFLASH_ICON_DIR}/reflash-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${REFLASH_ICON_DIR}
    COMMAND ${REFLASH_RSVG_CONVERT} --width ${size} --height ${size} --format png
            --output ${png} ${REFLASH_ICON_SVG}
    DEPENDS ${REFLASH_ICON_SVG}
    VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()
set(REFLASH_ICON_PNGS ${icon_pngs})

set(icon_outputs ${icon_pngs})
if(WIN32)
  find_program(REFLASH_ICOTOOL icotool)
  if(NOT REFLASH_ICOTOOL)
    message(FATAL_ERROR "icotool (package icoutils) makes the Windows icon: run tools/bootstrap.sh")
  endif()
  # The sizes Windows shows, the largest one stored as PNG as Windows expects it.
  set(REFLASH_ICON_ICO ${REFLASH_ICON_DIR}/reflash.ico)
  add_custom_command(OUTPUT ${REFLASH_ICON_ICO}
    COMMAND ${REFLASH_ICOTOOL} --create --output=${REFLASH_ICON_ICO}
            ${REFLASH_ICON_DIR}/reflash-16.png ${REFLASH_ICON_DIR}/reflash-24.png
            ${REFLASH_ICON_DIR}/reflash-32.png ${REFLASH_ICON_DIR}/reflash-48.png
            ${REFLASH_ICON_DIR}/reflash-64.png --raw=${REFLASH_ICON_DIR}/reflash-256.png
    DEPENDS ${icon_pngs}
    VERBATIM)
  list(APPEND icon_outputs ${REFLASH_ICON_ICO})
endif()

add_custom_target(reflash_icons ALL DEPENDS ${icon_outputs})
