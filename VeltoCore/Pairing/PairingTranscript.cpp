/*
 * Gathers the values of one pairing exchange and passes them in a fixed order to ShortAuthString.
 * Nothing derived is stored: the code is computed again from the six fields at each call, and both
 * making and checking a proof start from that code, so the three cannot disagree.
 */
#include "VeltoCore/Pairing/PairingTranscript.h"

#include "VeltoCore/Pairing/ShortAuthString.h"

namespace velto {

std::optional<PairingTranscript> PairingTranscript::make(std::string offerFingerprint, std::string answerFingerprint,
                                                         Bytes clientKey, Bytes hostKey, Bytes clientNonce,
                                                         ByteView clientNonceCommitment, Bytes hostNonce,
                                                         ByteView hostNonceCommitment) {
    // Both nonces are checked before any argument is moved from. Either mismatch gives the same
    // empty result, so the caller cannot tell which side failed. The commitments themselves are
    // not kept.
    if (!ShortAuthString::nonceMatches(clientNonce, clientNonceCommitment) ||
        !ShortAuthString::nonceMatches(hostNonce, hostNonceCommitment)) {
        return std::nullopt;
    }
    PairingTranscript transcript;
    transcript.offerFingerprint_ = std::move(offerFingerprint);
    transcript.answerFingerprint_ = std::move(answerFingerprint);
    transcript.clientKey_ = std::move(clientKey);
    transcript.hostKey_ = std::move(hostKey);
    transcript.clientNonce_ = std::move(clientNonce);
    transcript.hostNonce_ = std::move(hostNonce);
    return transcript;
}

std::string PairingTranscript::code() const {
    return ShortAuthString::code(offerFingerprint_, answerFingerprint_, clientKey_, hostKey_, clientNonce_,
                                 hostNonce_);
}

Bytes PairingTranscript::proof() const { return ShortAuthString::proof(code(), clientKey_, hostKey_); }

bool PairingTranscript::isValid(ByteView proof) const {
    return ShortAuthString::isValid(proof, code(), clientKey_, hostKey_);
}

}  // namespace velto
