#pragma once

#include <cstdint>

namespace velto::host::mutter {

// The evdev key code (linux/input-event-codes.h) of the key at a client virtual key code (the
// positions of a US keyboard), or 0 for a code that names no key here.
std::uint32_t evdevKeycodeForVirtualKey(std::uint16_t virtualKeyCode);

}  // namespace velto::host::mutter
