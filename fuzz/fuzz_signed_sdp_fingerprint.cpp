// The fingerprint reader looks at candidate lines only; it must agree with the plain rule run
// over every line of the whole text in ICU, whatever the bytes.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "VeltoCore/Protocol/SignedSDP.h"

namespace {

// Splits at line breaks when `lines` is set, otherwise at Unicode white space, and drops empty
// pieces, so CR LF acts as one break. The pieces may share the text's buffer, so the text must
// outlive them.
std::vector<icu::UnicodeString> pieces(const icu::UnicodeString& text, bool lines) {
    std::vector<icu::UnicodeString> out;
    int32_t start = 0;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        bool separator = lines ? (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029
                               : u_isUWhiteSpace(c);
        if (!separator) continue;
        if (i > start) out.push_back(text.tempSubStringBetween(start, i));
        start = text.moveIndex32(i, 1);
    }
    if (text.length() > start) out.push_back(text.tempSubStringBetween(start));
    return out;
}

// Gives nullopt when no line has the prefix, when a line with it is malformed, or when two such
// lines disagree.
std::optional<std::string> reference(const std::string& sdp) {
    const icu::UnicodeString prefix(u"a=fingerprint:");
    auto text = icu::UnicodeString::fromUTF8(sdp);
    std::optional<std::string> found;
    for (auto line : pieces(text, true)) {
        // The copy is lowercased to match the prefix in either case; the value is still cut from
        // the untouched line.
        icu::UnicodeString lower = line;
        if (!lower.toLower(icu::Locale::getRoot()).startsWith(prefix)) continue;
        auto parts = pieces(line.tempSubString(prefix.length()), false);
        if (parts.size() != 2) return std::nullopt;
        if (parts[0].toLower(icu::Locale::getRoot()) != icu::UnicodeString(u"sha-256")) return std::nullopt;
        std::string value;
        parts[1].toUpper(icu::Locale::getRoot()).toUTF8String(value);
        // Both values are uppercase by now, so ab:cd on one line and AB:CD on another count as
        // equal.
        if (found && *found != value) return std::nullopt;
        found = value;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string sdp(reinterpret_cast<const char*>(data), size);
    VELTO_FUZZ_CHECK(velto::SignedSDP::fingerprint(sdp) == reference(sdp));
    return 0;
}
