/*
 * Translates key codes and text into X keysyms. Physical keys are looked up by binary search in a
 * sorted table, while text is computed scalar by scalar from its Unicode value, so the two routes
 * share nothing but the convention that 0 means no keysym. The functions keep no state and can be
 * called in any order.
 */
#include "VeltoHost/Input/InputKeyTable.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velto::host::x11 {

namespace {

// Sorted by virtual key code.
constexpr std::array<std::pair<std::uint16_t, Keysym>, 119> virtualKeys{{
    {0x00, XK_a},          {0x01, XK_s},           {0x02, XK_d},         {0x03, XK_f},
    {0x04, XK_h},          {0x05, XK_g},           {0x06, XK_z},         {0x07, XK_x},
    {0x08, XK_c},          {0x09, XK_v},           {0x0A, XK_section},   {0x0B, XK_b},
    {0x0C, XK_q},          {0x0D, XK_w},           {0x0E, XK_e},         {0x0F, XK_r},
    {0x10, XK_y},          {0x11, XK_t},           {0x12, XK_1},         {0x13, XK_2},
    {0x14, XK_3},          {0x15, XK_4},           {0x16, XK_6},         {0x17, XK_5},
    {0x18, XK_equal},      {0x19, XK_9},           {0x1A, XK_7},         {0x1B, XK_minus},
    {0x1C, XK_8},          {0x1D, XK_0},           {0x1E, XK_bracketright}, {0x1F, XK_o},
    {0x20, XK_u},          {0x21, XK_bracketleft}, {0x22, XK_i},         {0x23, XK_p},
    {0x24, XK_Return},     {0x25, XK_l},           {0x26, XK_j},         {0x27, XK_apostrophe},
    {0x28, XK_k},          {0x29, XK_semicolon},   {0x2A, XK_backslash}, {0x2B, XK_comma},
    {0x2C, XK_slash},      {0x2D, XK_n},           {0x2E, XK_m},         {0x2F, XK_period},
    {0x30, XK_Tab},        {0x31, XK_space},       {0x32, XK_grave},     {0x33, XK_BackSpace},
    {0x34, XK_KP_Enter},   {0x35, XK_Escape},      {0x36, XK_Super_R},   {0x37, XK_Super_L},
    {0x38, XK_Shift_L},    {0x39, XK_Caps_Lock},   {0x3A, XK_Alt_L},     {0x3B, XK_Control_L},
    {0x3C, XK_Shift_R},    {0x3D, XK_Alt_R},       {0x3E, XK_Control_R}, {0x40, XK_F17},
    {0x41, XK_KP_Decimal}, {0x43, XK_KP_Multiply}, {0x45, XK_KP_Add},    {0x47, XK_Num_Lock},
    {0x48, 0x1008FF13},    {0x49, 0x1008FF11},     {0x4A, 0x1008FF12},   {0x4B, XK_KP_Divide},
    {0x4C, XK_KP_Enter},   {0x4E, XK_KP_Subtract}, {0x4F, XK_F18},       {0x50, XK_F19},
    {0x51, XK_KP_Equal},   {0x52, XK_KP_0},        {0x53, XK_KP_1},      {0x54, XK_KP_2},
    {0x55, XK_KP_3},       {0x56, XK_KP_4},        {0x57, XK_KP_5},      {0x58, XK_KP_6},
    {0x59, XK_KP_7},       {0x5A, XK_F20},         {0x5B, XK_KP_8},      {0x5C, XK_KP_9},
    {0x5D, XK_yen},        {0x5E, XK_underscore},  {0x5F, XK_KP_Separator}, {0x60, XK_F5},
    {0x61, XK_F6},         {0x62, XK_F7},          {0x63, XK_F3},        {0x64, XK_F8},
    {0x65, XK_F9},         {0x66, XK_Eisu_toggle}, {0x67, XK_F11},       {0x68, XK_Kana_Lock},
    {0x69, XK_F13},        {0x6A, XK_F16},         {0x6B, XK_F14},       {0x6D, XK_F10},
    {0x6F, XK_F12},        {0x71, XK_F15},         {0x72, XK_Help},      {0x73, XK_Home},
    {0x74, XK_Prior},      {0x75, XK_Delete},      {0x76, XK_F4},        {0x77, XK_End},
    {0x78, XK_F2},         {0x79, XK_Next},        {0x7A, XK_F1},        {0x7B, XK_Left},
    {0x7C, XK_Right},      {0x7D, XK_Down},        {0x7E, XK_Up},
}};

// keysymForVirtualKey() searches by halves and would miss entries in an unsorted table. The check
// also catches an array size larger than the list, since the zero pairs filling the end would
// break the order.
static_assert(std::is_sorted(virtualKeys.begin(), virtualKeys.end()));

}  // namespace

// lower_bound finds the first entry not below the code, which may belong to another key: 0x3F is
// not in the table, so the search stops at 0x40 and the equality test turns that into 0. Codes
// past 0x7E reach the end.
Keysym keysymForVirtualKey(std::uint16_t virtualKeyCode) {
    auto found = std::lower_bound(virtualKeys.begin(), virtualKeys.end(), virtualKeyCode,
                                  [](const auto& entry, std::uint16_t code) { return entry.first < code; });
    return found != virtualKeys.end() && found->first == virtualKeyCode ? found->second : 0;
}

Keysym keysymForText(char32_t scalar) {
    // These three must be handled before the control-character test below, which would reject
    // them.
    switch (scalar) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    default: break;
    }
    if (scalar < 0x20 || scalar == 0x7F || (scalar >= 0x80 && scalar < 0xA0)) return 0;
    // Surrogate halves and values past the end of Unicode are not scalars and have no keysym.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    // Latin-1 keysyms are the code points themselves; the rest of Unicode sits above 0x1000000.
    if (scalar <= 0xFF) return scalar;
    // For example, U+00E9 returned above as 0xE9, while U+20AC becomes 0x010020AC here.
    return 0x01000000 | scalar;
}

std::vector<Keysym> keysymsForText(const std::u16string& text) {
    std::vector<Keysym> keysyms;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t scalar = text[i];
        // Joins a surrogate pair into one scalar and steps over its second half: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600. The bounds test keeps a high surrogate at the very
        // end from reading past the text; it stays as it is and keysymForText() gives 0 for it.
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < text.size()) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (auto keysym = keysymForText(scalar)) keysyms.push_back(keysym);
    }
    return keysyms;
}

bool isModifierKeysym(Keysym keysym) {
    // X numbers the modifier keysyms from Shift_L to Hyper_R consecutively, so a range covers
    // them; the others lie outside it and are named one by one. Num Lock counts as a modifier here
    // too.
    return (keysym >= XK_Shift_L && keysym <= XK_Hyper_R) || keysym == XK_ISO_Level3_Shift ||
           keysym == XK_Mode_switch || keysym == XK_Num_Lock;
}

}  // namespace velto::host::x11
