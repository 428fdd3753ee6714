#include "app/TfmReflash.h"
#include "app/globales.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace reflash {
namespace {

TEST(CaptionTest, EachBrandCodeHasItsCaptionAndAnyOtherTheNeutralOne) {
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

// A view that only keeps what the window was told.
class FakeView : public ReflashView {
public:
    void SetCaption(const std::string& text) override { caption = text; }
    void SetControlVisible(Control control, bool visible) override { shown[control] = visible; }
    bool IsControlVisible(Control control) const override {
        const auto it = shown.find(control);
        return it != shown.end() && it->second;
    }
    void ClearMemo() override {}
    void AddMemoLine(const std::string&) override {}
    int UpDownPosition() const override { return 3; }
    void SetRazEnabled(bool) override {}

    std::string caption = "Test";
    // The stored layout: btRaz hidden, the others shown.
    std::map<Control, bool> shown{{Control::Memo1, true},
                                  {Control::btReflashQuill, true},
                                  {Control::btRaz, false},
                                  {Control::UpDown1, true},
                                  {Control::Edit1, true}};
};

TEST(CaptionTest, TheWindowAlwaysOpensAsZelvantWithTheResetControlsShown) {
    globales::Start("reflash");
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
