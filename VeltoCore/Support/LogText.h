#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// A peer's text as it may enter a log line or an error text: control characters (C0, DEL,
// C1) and ill-formed UTF-8 removed, then cut short at a character boundary.
std::string loggablePeerText(std::string_view text, std::size_t maxBytes = 128);

}  // namespace velto
