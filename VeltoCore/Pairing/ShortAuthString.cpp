/*
 * Derives the short pairing code and its proof from the values exchanged while pairing. The fields
 * are packed into one unambiguous byte string, which is stretched to four bytes and reduced to six
 * digits; the proof then uses a hash of those digits as its key. Both sides must supply the same
 * values in the same order and roles, or their codes and proofs will differ.
 */
#include "VeltoCore/Pairing/ShortAuthString.h"

#include <algorithm>
#include <cstdio>

#include "VeltoCore/Crypto/CryptoLabels.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Crypto/SecureRandom.h"

namespace velto {

namespace {

// Only a view: the text must outlive it.
ByteView bytesView(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The length prefix keeps field borders distinct: without it, "ab" then "c" would pack to the same
// bytes as "a" then "bc". A 32-byte field is preceded by 00 00 00 20.
void appendLengthPrefixed(Bytes& out, ByteView field) {
    auto n = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), field.begin(), field.end());
}

// Shared by proof and isValid, so both cover the same message. The client key comes first;
// swapping the keys changes the proof.
Bytes proofMessage(ByteView clientKey, ByteView hostKey) {
    ByteView label = bytesView(cryptolabels::pairingProof);
    Bytes message(label.begin(), label.end());
    appendLengthPrefixed(message, clientKey);
    appendLengthPrefixed(message, hostKey);
    return message;
}

}  // namespace

Bytes ShortAuthString::makeNonce() { return secureRandomBytes(nonceLength); }

Bytes ShortAuthString::commitment(ByteView nonce) { return sha256(nonce); }

bool ShortAuthString::nonceMatches(ByteView nonce, ByteView commitment) {
    if (nonce.size() != nonceLength) return false;
    // A commitment of any length other than the digest's compares unequal, so it needs no length
    // check of its own.
    return std::ranges::equal(sha256(nonce), commitment);
}

Bytes ShortAuthString::transcriptBytes(std::string_view offerFingerprint, std::string_view answerFingerprint,
                                       ByteView clientKey, ByteView hostKey, ByteView clientNonce,
                                       ByteView hostNonce) {
    Bytes out;
    for (ByteView field : {bytesView(offerFingerprint), bytesView(answerFingerprint), clientKey, hostKey,
                           clientNonce, hostNonce}) {
        appendLengthPrefixed(out, field);
    }
    return out;
}

std::string ShortAuthString::code(std::string_view offerFingerprint, std::string_view answerFingerprint,
                                  ByteView clientKey, ByteView hostKey, ByteView clientNonce, ByteView hostNonce) {
    Bytes transcript =
        transcriptBytes(offerFingerprint, answerFingerprint, clientKey, hostKey, clientNonce, hostNonce);
    Bytes derived = hkdfSHA256(transcript, {}, bytesView(cryptolabels::pairingCodeInfo), 4);
    // Derived bytes 00 0F 42 47 give 1,000,007, which leaves 7 after the modulo and prints as
    // "000007". The zero padding keeps the code at six characters, which matters because the proof
    // hashes the text and not the number.
    std::uint32_t value = std::uint32_t(derived[0]) << 24 | std::uint32_t(derived[1]) << 16 |
                          std::uint32_t(derived[2]) << 8 | std::uint32_t(derived[3]);
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000u));
    return text;
}

Bytes ShortAuthString::proof(std::string_view code, ByteView clientKey, ByteView hostKey) {
    return hmacSHA256(sha256(bytesView(code)), proofMessage(clientKey, hostKey));
}

bool ShortAuthString::isValid(ByteView proof, std::string_view code, ByteView clientKey, ByteView hostKey) {
    return isValidHMACSHA256(proof, sha256(bytesView(code)), proofMessage(clientKey, hostKey));
}

}  // namespace velto
