#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// How many characters of a peer's text an error text or a log line carries.
inline constexpr std::size_t peerTextExcerptCharacters = 40;

// A peer's text made fit for an error text or a log line: control characters, line and
// paragraph separators and bidirectional overrides are removed (they could forge or reorder
// log lines), invalid UTF-8 becomes U+FFFD, and the text is cut after `maxCharacters`
// characters with "…" marking the cut. Only the text's start is read, however long it is.
std::string peerTextExcerpt(std::string_view text, std::size_t maxCharacters = peerTextExcerptCharacters);

}  // namespace velto
