/*
 * Checks the two lookups that yield an X11 keysym, one from a virtual key code and one from a text
 * scalar, where 0 means there is no keysym.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <vector>

#include "VeltoHost/Input/InputKeyTable.h"

namespace velto::host::x11 {
namespace {

TEST(InputKeyTable, VirtualKeyCodesNameTheKeysOfTheirPositions) {
    struct Row {
        std::uint16_t code;
        Keysym keysym;
    };
    // The last three codes have no entry; 0xFFFF also shows that a code far past the table is
    // handled.
    for (const Row& row : {Row{0x00, XK_a}, Row{0x06, XK_z}, Row{0x12, XK_1}, Row{0x1D, XK_0}, Row{0x24, XK_Return},
                           Row{0x30, XK_Tab}, Row{0x31, XK_space}, Row{0x33, XK_BackSpace}, Row{0x35, XK_Escape},
                           Row{0x37, XK_Super_L}, Row{0x38, XK_Shift_L}, Row{0x3A, XK_Alt_L}, Row{0x3B, XK_Control_L},
                           Row{0x3C, XK_Shift_R}, Row{0x4C, XK_KP_Enter}, Row{0x52, XK_KP_0}, Row{0x60, XK_F5},
                           Row{0x75, XK_Delete}, Row{0x7A, XK_F1}, Row{0x7B, XK_Left}, Row{0x7E, XK_Up},
                           Row{0x3F, 0}, Row{0x7F, 0}, Row{0xFFFF, 0}}) {
        EXPECT_EQ(keysymForVirtualKey(row.code), row.keysym) << row.code;
    }
}

TEST(InputKeyTable, TextScalarsBecomeTheirKeysyms) {
    struct Row {
        char32_t scalar;
        Keysym keysym;
    };
    // Printable Latin-1 scalars are their own keysyms, and others are 0x1000000 plus the scalar,
    // so U+2713 gives 0x1002713. Both line endings become Return, while other control characters
    // and a lone surrogate give 0.
    for (const Row& row : {Row{U'a', 'a'}, Row{U'~', '~'}, Row{U' ', XK_space}, Row{U'é', 0xE9}, Row{U'\u00A0', 0xA0},
                           Row{U'✓', 0x1002713}, Row{U'€', 0x10020AC}, Row{U'\U0001F600', 0x101F600},
                           Row{U'\n', XK_Return}, Row{U'\r', XK_Return}, Row{U'\t', XK_Tab}, Row{0x1B, 0},
                           Row{0x7F, 0}, Row{0x85, 0}, Row{0xD800, 0}}) {
        // The cast makes a failure print the scalar as a number.
        EXPECT_EQ(keysymForText(row.scalar), row.keysym) << std::uint32_t(row.scalar);
    }
}

}  // namespace
}  // namespace velto::host::x11
