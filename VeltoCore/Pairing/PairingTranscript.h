#pragma once

#include <optional>
#include <string>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// What the pairing code binds: both description fingerprints, both device keys, both nonces.
// Made only when each nonce matches the commitment its side sent in hello or helloAck.
class PairingTranscript {
public:
    static std::optional<PairingTranscript> make(std::string offerFingerprint, std::string answerFingerprint,
                                                 Bytes clientKey, Bytes hostKey, Bytes clientNonce,
                                                 ByteView clientNonceCommitment, Bytes hostNonce,
                                                 ByteView hostNonceCommitment);

    const std::string& offerFingerprint() const { return offerFingerprint_; }
    const std::string& answerFingerprint() const { return answerFingerprint_; }
    const Bytes& clientKey() const { return clientKey_; }
    const Bytes& hostKey() const { return hostKey_; }
    const Bytes& clientNonce() const { return clientNonce_; }
    const Bytes& hostNonce() const { return hostNonce_; }

    std::string code() const;
    Bytes proof() const;
    bool isValid(ByteView proof) const;

    friend bool operator==(const PairingTranscript&, const PairingTranscript&) = default;

private:
    PairingTranscript() = default;

    std::string offerFingerprint_;
    std::string answerFingerprint_;
    Bytes clientKey_;
    Bytes hostKey_;
    Bytes clientNonce_;
    Bytes hostNonce_;
};

}  // namespace velto
