#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// The six-digit pairing code, the nonce commitments and the proof keyed by the code.
struct ShortAuthString {
    static constexpr std::size_t nonceLength = 32;
    static constexpr std::size_t commitmentLength = 32;

    // 32 bytes from the system's secure random source. Throws CryptoError(randomSourceFailed)
    // when the source fails: a predictable nonce would weaken pairing, so there is no fallback.
    static Bytes makeNonce();

    // SHA-256 of the nonce; the nonce's length is not checked.
    static Bytes commitment(ByteView nonce);

    // A 32-byte nonce whose SHA-256 equals `commitment`.
    static bool nonceMatches(ByteView nonce, ByteView commitment);

    // The six fields, each as a 4-byte big-endian length followed by its bytes.
    static Bytes transcriptBytes(std::string_view offerFingerprint, std::string_view answerFingerprint,
                                 ByteView clientKey, ByteView hostKey, ByteView clientNonce, ByteView hostNonce);

    // HKDF-SHA256 of the transcript to 4 bytes, big-endian, modulo 1,000,000, six digits.
    static std::string code(std::string_view offerFingerprint, std::string_view answerFingerprint,
                            ByteView clientKey, ByteView hostKey, ByteView clientNonce, ByteView hostNonce);

    // HMAC-SHA256 under SHA-256(code) of the proof label and the two length-prefixed keys.
    static Bytes proof(std::string_view code, ByteView clientKey, ByteView hostKey);

    // Constant-time check; false for a proof of any other length.
    static bool isValid(ByteView proof, std::string_view code, ByteView clientKey, ByteView hostKey);
};

}  // namespace velto
