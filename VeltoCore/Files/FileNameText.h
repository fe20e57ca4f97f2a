#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Text rules of file names: whole characters (extended grapheme clusters) and canonical order.
namespace fileNameText {

bool isValidUTF8(std::string_view text);

// Byte offsets where each character of the UTF-8 text begins, followed by the text's size.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// Whether the first whole character is a full stop: ".a" is hidden, "." with a combining mark
// is not.
bool beginsWithFullStop(std::string_view text);

// The text cut to at most `maxBytes` by removing whole characters from its end.
std::string truncatedToBytes(std::string_view text, std::size_t maxBytes);

// The canonical composition (NFC) of valid UTF-8; other text comes back unchanged.
std::string canonical(std::string_view text);

// The listing order of two names: their NFC forms by Unicode scalar values, then, for
// canonically equivalent names, their raw bytes. `aKey`/`bKey` are the names' canonical forms.
int compareNames(std::string_view aKey, std::string_view a, std::string_view bKey, std::string_view b);

}  // namespace fileNameText

}  // namespace velto
