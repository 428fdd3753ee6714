/*
 * Checks which window caption CaptionForBrand gives for a brand code, and that creating the form
 * over a fake view sets the global brand code, caption and visible controls.
 */
#include "app/TfmReflash.h"
#include "app/WindowLayout.h"
#include "app/globales.h"
#include "support/FakeView.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace reflash {
namespace {

TEST(CaptionTest, EachBrandCodeHasItsCaptionAndAnyOtherTheNeutralOne) {
    // Codes are compared as whole ints: 35 + 256 is 291, whose low byte is 35, so a lookup
    // narrowed to one byte would wrongly give the Zelvant caption.
    const struct {
        int brandCode;
        const char* caption;
    } cases[] = {
        {35, "Zelvant TEST"},  {'A', "Quenta TEST"},  {40, "Brevalo TEST"}, {76, "Fendrix TEST"},
        {',', "KRV TEST"},     {-1, "... TEST"},      {0, "... TEST"},      {'a', "... TEST"},
        {'l', "... TEST"},     {36, "... TEST"},      {34, "... TEST"},     {35 + 256, "... TEST"},
        {INT_MIN, "... TEST"}, {INT_MAX, "... TEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("brand code " + std::to_string(c.brandCode));
        EXPECT_EQ(CaptionForBrand(c.brandCode), c.caption);
    }
}

TEST(CaptionTest, TheWindowAlwaysOpensAsZelvantWithTheResetControlsShown) {
    globales::Start("reflash");
    // The form must start from -1, or the 35 below would not show that FormCreate set it.
    ASSERT_EQ(globales::BrandCode, -1);
    FakeView view;
    TfmReflash form(view);
    form.FormCreate();
    EXPECT_EQ(globales::BrandCode, 35);
    EXPECT_EQ(view.caption, "Zelvant TEST");
    using C = ReflashView::Control;
    EXPECT_FALSE(view.IsControlVisible(C::btReflashQuill));
    EXPECT_TRUE(view.IsControlVisible(C::btRaz));
    EXPECT_TRUE(view.IsControlVisible(C::Edit1));
    EXPECT_TRUE(view.IsControlVisible(C::UpDown1));
    globales::Stop();
}

} // namespace
} // namespace reflash
