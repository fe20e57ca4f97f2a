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

// Line breaks as Unicode counts them; CR LF needs no special case since empty lines are dropped.
bool isNewline(UChar32 c) {
    return c == 0x0a || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x85 || c == 0x2028 || c == 0x2029;
}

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

icu::UnicodeString lowercased(icu::UnicodeString text) { return text.toLower(icu::Locale::getRoot()); }

// The value of one fingerprint line, or nullopt when the line spoils the description.
std::optional<std::string> fingerprintValue(const icu::UnicodeString& line, int32_t prefixLength) {
    auto pieces = splitWhere(line.tempSubString(prefixLength), isWhitespace);
    if (pieces.size() != 2) return std::nullopt;
    if (lowercased(pieces[0]) != icu::UnicodeString(u"sha-256")) return std::nullopt;
    std::string value;
    pieces[1].toUpper(icu::Locale::getRoot()).toUTF8String(value);
    return value;
}

}  // namespace

std::optional<std::string> SignedSDP::fingerprint(std::string_view sdp) {
    static const icu::UnicodeString prefix(u"a=fingerprint:");
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(sdp.data(), static_cast<int32_t>(sdp.size())));
    std::optional<std::string> found;
    for (const auto& line : splitWhere(text, isNewline)) {
        if (!lowercased(line).startsWith(prefix)) continue;
        auto value = fingerprintValue(line, prefix.length());
        if (!value) return std::nullopt;
        if (found && *found != *value) return std::nullopt;
        found = std::move(value);
    }
    return found;
}

Bytes SignedSDP::signingPayload(std::string_view fingerprint, std::string_view sdp) {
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
    auto found = fingerprint(sdp_);
    if (!found) throw SignedSDPError::missingFingerprint();
    fingerprint_ = std::move(*found);
    publicKey_ = signer.publicKey();
    signature_ = signer.signature(signingPayload(fingerprint_, sdp_));
}

bool SignedSDP::verify() const {
    auto found = fingerprint(sdp_);
    if (!found || *found != fingerprint_) return false;
    return DeviceSignature::isValid(signature_, signingPayload(fingerprint_, sdp_), publicKey_);
}

bool SignedSDP::verify(ByteView pinnedKey) const {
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
    return SignedSDP(std::move(sdp), std::move(fingerprint), std::move(publicKey), std::move(signature));
}

}  // namespace velto
