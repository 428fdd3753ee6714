/*
 * Turns a brand code into the window's caption text.
 */
#include "app/WindowLayout.h"

namespace reflash {

std::string CaptionForBrand(int brandCode) {
    switch (brandCode) {
    case '#': return "Zelvant TEST";
    case 'A': return "Quenta TEST";
    case '(': return "Brevalo TEST";
    case 'L': return "Fendrix TEST";
    case ',': return "KRV TEST";
    // Takes every unlisted code, including -1, the start-up value of BrandCode.
    default: return "... TEST";
    }
}

} // namespace reflash
