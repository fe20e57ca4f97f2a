#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velto::host::x11 {

// X keysym numbers; 0 is NoSymbol.
using Keysym = std::uint32_t;

// The keysym of the key at a client virtual key code (the positions of a US keyboard), or 0
// for a code that names no key here.
Keysym keysymForVirtualKey(std::uint16_t virtualKeyCode);

// The keysym that types one Unicode scalar as text; line breaks type Return and tabs Tab.
// Other control characters give 0 and are not typed.
Keysym keysymForText(char32_t scalar);

// The keysyms that type a UTF-16 text, one per scalar; scalars without one are left out.
std::vector<Keysym> keysymsForText(const std::u16string& text);

// Shift, Control, Alt, Super, Meta, Hyper, Caps Lock and the level-3 shift keys.
bool isModifierKeysym(Keysym keysym);

}  // namespace velto::host::x11
