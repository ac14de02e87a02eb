/*
 * Checks colorFromHex on strings of each length it reads and on ones it does not, comparing all
 * four float channels of the result.
 */
#include "app/Window.h"

#include <gtest/gtest.h>

namespace pp::app {
namespace {

TEST(ColorFromHex, LayoutsByLength) {
    struct Case {
        const char* text;
        GdkRGBA expected;
    };
    // Three, four, six or eight hex digits are read after an optional # or 0x, so #ff000080 gives
    // alpha 128/255 and f00f gives opaque red. Five digits or an empty string give opaque black.
    const Case cases[] = {
        {"#fff", {1, 1, 1, 1}},   {"0x000000", {0, 0, 0, 1}}, {"#ff000080", {1, 0, 0, 128.0f / 255}},
        {"#12345", {0, 0, 0, 1}}, {"f00f", {1, 0, 0, 1}},     {"#00ff00", {0, 1, 0, 1}},
        {"#zzz", {0, 0, 0, 1}},  // no digits: 0, three characters
        {"", {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        const GdkRGBA color = colorFromHex(c.text);
        EXPECT_FLOAT_EQ(color.red, c.expected.red) << c.text;
        EXPECT_FLOAT_EQ(color.green, c.expected.green) << c.text;
        EXPECT_FLOAT_EQ(color.blue, c.expected.blue) << c.text;
        EXPECT_FLOAT_EQ(color.alpha, c.expected.alpha) << c.text;
    }
}

}  // namespace
}  // namespace pp::app
