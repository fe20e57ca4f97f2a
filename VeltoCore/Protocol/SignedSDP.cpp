/*
 * Extracts the SHA-256 fingerprint from an SDP text and signs or checks a payload built from that
 * fingerprint and the text. Signing and verifying both run fingerprint() and then
 * signingPayload(), so a change to either function changes which signatures verify. An object read
 * from JSON or built memberwise is unchecked until verify() is called on it. Lines are first
 * picked out as raw UTF-8 bytes, and ICU sees only the candidates.
 */
#include "VeltoCore/Protocol/SignedSDP.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "VeltoCore/Crypto/CryptoLabels.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Identity/DeviceSignature.h"
#include "VeltoCore/Support/Base64.h"

namespace velto {

namespace {

// Runs of separators yield no empty pieces. The pieces come from tempSubStringBetween, which
// aliases characters instead of copying them, so use them only while the source buffer lives.
std::vector<icu::UnicodeString> splitWhere(const icu::UnicodeString& text, bool (*isSeparator)(UChar32)) {
    std::vector<icu::UnicodeString> pieces;
    int32_t start = 0;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (isSeparator(text.char32At(i))) {
            if (i > start) pieces.push_back(text.tempSubStringBetween(start, i));
            start = text.moveIndex32(i, 1);
        }
    }
    if (text.length() > start) pieces.push_back(text.tempSubStringBetween(start));
    return pieces;
}

bool isWhitespace(UChar32 c) { return u_isUWhiteSpace(c); }

// The root locale keeps the case mapping the same whatever the user's language is.
icu::UnicodeString lowercased(icu::UnicodeString text) { return text.toLower(icu::Locale::getRoot()); }

// The value of one fingerprint line, or nullopt when the line spoils the description.
std::optional<std::string> fingerprintValue(const icu::UnicodeString& line, int32_t prefixLength) {
    // Exactly a hash name and a value must follow the prefix. "a=fingerprint:sha-256 ab:cd" loses
    // its 14-character prefix, splits into "sha-256" and "ab:cd", and yields "AB:CD".
    auto pieces = splitWhere(line.tempSubString(prefixLength), isWhitespace);
    if (pieces.size() != 2) return std::nullopt;
    if (lowercased(pieces[0]) != icu::UnicodeString(u"sha-256")) return std::nullopt;
    std::string value;
    pieces[1].toUpper(icu::Locale::getRoot()).toUTF8String(value);
    return value;
}

// Where the line that begins at `start` ends, and where the next one begins (CR LF needs no
// special case: empty lines are skipped anyway). Breaks are the Unicode line breaks: LF, VT, FF, CR, NEL (C2
// 85), LS (E2 80 A8) and PS (E2 80 A9).
std::pair<std::size_t, std::size_t> nextLineBreak(std::string_view text, std::size_t start) {
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x0a && c <= 0x0d) return {i, i + 1};
        // The bounds test comes before the read of the following byte, so a sequence cut off at
        // the end of the text counts as ordinary bytes.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            return {i, i + 2};
        if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            return {i, i + 3};
        }
    }
    // With no break left, both positions are the text size, which ends the loop in fingerprint().
    return {text.size(), text.size()};
}

// Only `text` is folded, so `lowerPrefix` must already be lower case or nothing will match.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> SignedSDP::fingerprint(std::string_view sdp) {
    // Unicode lower-casing maps no other character onto the prefix's ASCII letters, so only a line
    // that starts with the prefix in ASCII, in any case, can be a fingerprint line. Only those
    // lines go through ICU: an offer may be a megabyte of other lines.
    constexpr std::string_view asciiPrefix = "a=fingerprint:";
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto [end, next] = nextLineBreak(sdp, start);
        std::string_view line = sdp.substr(start, end - start);
        // Advance before any `continue`, or a line that is skipped would be read again forever.
        start = next;
        if (!startsWithIgnoringASCIICase(line, asciiPrefix)) continue;
        auto text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
        auto value = fingerprintValue(text, static_cast<int32_t>(asciiPrefix.size()));
        if (!value) return std::nullopt;
        // Repeated lines are accepted when their upper-cased values agree, so "ab:cd" and "AB:CD"
        // count as the same fingerprint.
        if (found && *found != *value) return std::nullopt;
        found = std::move(value);
    }
    return found;
}

Bytes SignedSDP::signingPayload(std::string_view fingerprint, std::string_view sdp) {
    // Hashing the text keeps the payload short however long the description is, while any changed
    // byte still changes the payload.
    Bytes digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size()));
    Bytes payload;
    payload.reserve(cryptolabels::signedSDPDomain.size() + fingerprint.size() + digest.size());
    for (ByteView part : {ByteView(reinterpret_cast<const std::uint8_t*>(cryptolabels::signedSDPDomain.data()),
                                   cryptolabels::signedSDPDomain.size()),
                          ByteView(reinterpret_cast<const std::uint8_t*>(fingerprint.data()), fingerprint.size()),
                          ByteView(digest)}) {
        payload.insert(payload.end(), part.begin(), part.end());
    }
    return payload;
}

SignedSDP::SignedSDP(std::string sdp, const DeviceSigner& signer) : sdp_(std::move(sdp)) {
    // The parameter has been moved from by now, so everything below reads the member `sdp_`.
    auto found = fingerprint(sdp_);
    if (!found) throw SignedSDPError::missingFingerprint();
    fingerprint_ = std::move(*found);
    publicKey_ = signer.publicKey();
    // The payload needs `fingerprint_` in its final upper-case form, because verify() rebuilds it
    // from the same members.
    signature_ = signer.signature(signingPayload(fingerprint_, sdp_));
}

bool SignedSDP::verify() const {
    auto found = fingerprint(sdp_);
    // The fingerprint is derived again from the text, so a stored value in lower case fails here
    // even if it names the same digest.
    if (!found || *found != fingerprint_) return false;
    return DeviceSignature::isValid(signature_, signingPayload(fingerprint_, sdp_), publicKey_);
}

bool SignedSDP::verify(ByteView pinnedKey) const {
    // The key is compared first, so a signature under some other key is rejected without being
    // checked.
    if (!std::ranges::equal(publicKey_, pinnedKey)) return false;
    return verify();
}

JSON SignedSDP::toJSON() const {
    return JSON{{"fingerprint", fingerprint_},
                {"publicKey", base64Encode(publicKey_)},
                {"sdp", sdp_},
                {"signature", base64Encode(signature_)}};
}

SignedSDP SignedSDP::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    std::string sdp = reader.string("sdp");
    std::string fingerprint = reader.string("fingerprint");
    Bytes publicKey = reader.bytes("publicKey");
    Bytes signature = reader.bytes("signature");
    // The fingerprint is kept as received and not derived from the text; verify() is where the two
    // are compared.
    return SignedSDP(std::move(sdp), std::move(fingerprint), std::move(publicKey), std::move(signature));
}

}  // namespace velto
