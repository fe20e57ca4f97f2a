#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The scalars of a UTF-8 text; ill-formed input reads as U+FFFD.
std::vector<char32_t> unicodeScalars(std::string_view text);

// The first `maxCount` extended grapheme clusters of the scalars, each as its scalars. Only as
// much of the text as those clusters need is walked.
std::vector<std::vector<char32_t>> graphemeClusters(const std::vector<char32_t>& scalars,
                                                    std::size_t maxCount = std::numeric_limits<std::size_t>::max());

// The text with A to Z turned into a to z and every other byte kept.
std::string asciiLowercased(std::string text);

// UTF-8 of valid scalars (what unicodeScalars gives).
std::string utf8String(const std::vector<char32_t>& scalars);

// The Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t scalar);
// General categories Cc and Cf.
bool isControlOrFormat(char32_t scalar);
// General categories Mn and Me.
bool isNonspacingOrEnclosingMark(char32_t scalar);
// A space separator (Zs) or a horizontal tab: what trimming at the ends removes.
bool isHorizontalSpace(char32_t scalar);

}  // namespace velto
