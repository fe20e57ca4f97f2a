#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string stringOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lowercase hexadecimal, two digits a byte, no separator.
std::string hexString(ByteView bytes);

// Reads hexadecimal text of either case; nullopt on odd length or a non-hex character.
std::optional<Bytes> bytesFromHex(std::string_view hex);

}  // namespace velto
