/*
 * Turns bytes into padded Base64 text and back. Each direction packs a group into the low 24 bits
 * of an integer, earliest item highest, then slices it into 6-bit or 8-bit pieces. The decoder's
 * lookup table is derived from the encoder's alphabet at compile time, so the two cannot disagree.
 */
#include "VeltoCore/Support/Base64.h"

#include <array>

namespace velto {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries left at -1 mark bytes outside the alphabet, '=' included; stopping at 64 skips the
// terminating NUL.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto reverse = makeReverse();
}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        text.push_back(alphabet[n >> 18 & 63]);
        text.push_back(alphabet[n >> 12 & 63]);
        text.push_back(alphabet[n >> 6 & 63]);
        text.push_back(alphabet[n & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the spare low four bits being zero: 0x4D gives "TQ==".
    if (rest == 1) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        text.push_back(alphabet[n >> 18 & 63]);
        text.push_back(alphabet[n >> 12 & 63]);
        text.append("==");
    } else if (rest == 2) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        text.push_back(alphabet[n >> 18 & 63]);
        text.push_back(alphabet[n >> 12 & 63]);
        text.push_back(alphabet[n >> 6 & 63]);
        text.push_back('=');
    }
    return text;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // The length check leaves at least four characters here, so size() - 2 stays in range.
    if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t dataChars = (last ? 4 - padding : 4);
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            if (j < dataChars) {
                std::int8_t value = reverse[static_cast<unsigned char>(text[i + j])];
                // A '=' ahead of the counted padding also ends here, as in "A=B=".
                if (value < 0) return std::nullopt;
                n = n << 6 | std::uint32_t(value);
            } else {
                n <<= 6;
            }
        }
        bytes.push_back(std::uint8_t(n >> 16));
        if (dataChars >= 3) bytes.push_back(std::uint8_t(n >> 8));
        if (dataChars == 4) bytes.push_back(std::uint8_t(n));
        // Leftover bits under the padding must be zero, or two texts would give one value.
        if (dataChars == 2 && (n & 0xffff) != 0) return std::nullopt;
        // For example, "TWF=" leaves 0x40 and is refused, while "TWE=" passes.
        if (dataChars == 3 && (n & 0xff) != 0) return std::nullopt;
    }
    return bytes;
}

}  // namespace velto
