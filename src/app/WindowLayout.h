#pragma once
#include <string>

namespace reflash {

// Geometry of the service window at 96 dpi, shared by both toolkits' windows.
struct ControlLayout {
    int left, top, width, height;
};

namespace layout {
constexpr ControlLayout kWindow{392, 273, 383, 185};
constexpr ControlLayout kMemo1{8, 8, 233, 129};
constexpr ControlLayout kBtReflashQuill{256, 42, 105, 25};
constexpr ControlLayout kBtRaz{256, 109, 89, 25};
constexpr ControlLayout kUpDown1{321, 40, 24, 32};
constexpr ControlLayout kEdit1{256, 40, 65, 32};
constexpr int kDesignDpi = 96;
constexpr int kWindowFontPixels = 11;
constexpr int kEdit1FontPixels = 19;
constexpr const char* kFontName = "MS Sans Serif";
constexpr int kUpDownMin = 0;
constexpr int kUpDownMax = 10;
constexpr int kUpDownStart = 3;
constexpr const char* kStoredCaption = "Test";
constexpr const char* kBtRazCaption = "Raz ";
constexpr const char* kBtReflashQuillCaption = "Start Kivra";
} // namespace layout

// The caption that the window gets for a brand code.
std::string CaptionForBrand(int brandCode);

} // namespace reflash
