#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// Standard alphabet with "=" padding and no line breaks.
std::string base64Encode(ByteView bytes);

// Strict: the length must be a multiple of 4, only alphabet characters with at most two
// trailing "=", and the bits that padding leaves over must be zero (one text per value).
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace velto
