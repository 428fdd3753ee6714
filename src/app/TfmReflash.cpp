#include "app/TfmReflash.h"

#include "app/globales.h"

namespace reflash {

std::string CaptionForBrand(int brandCode) {
    switch (brandCode) {
    case '#': return "Zelvant TEST";
    case 'A': return "Quenta TEST";
    case '(': return "Brevalo TEST";
    case 'L': return "Fendrix TEST";
    case ',': return "KRV TEST";
    default: return "... TEST";
    }
}

void TfmReflash::FormCreate() {
    using C = ReflashView::Control;
    view_.SetControlVisible(C::btReflashQuill, false);
    view_.SetControlVisible(C::btRaz, true);
    const bool razShown = view_.IsControlVisible(C::btRaz);
    view_.SetControlVisible(C::Edit1, razShown);
    view_.SetControlVisible(C::UpDown1, razShown);
    globales::BrandCode = '#';
    view_.SetCaption(CaptionForBrand(globales::BrandCode));
}

} // namespace reflash
