#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Identity/DeviceSigner.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

class SignedSDPError : public std::runtime_error {
public:
    enum class Case { missingFingerprint };

    static SignedSDPError missingFingerprint() { return SignedSDPError(Case::missingFingerprint); }
    Case errorCase() const { return case_; }
    friend bool operator==(const SignedSDPError& a, const SignedSDPError& b) { return a.case_ == b.case_; }

private:
    explicit SignedSDPError(Case errorCase) : std::runtime_error("missingFingerprint"), case_(errorCase) {}
    Case case_;
};

// An offer or answer with its DTLS certificate fingerprint, signed by the sender's device key.
// Signed bytes: the domain label, the fingerprint text, then SHA-256 of the SDP text. The key
// itself is bound by the signature check and by pinning.
class SignedSDP {
public:
    // Builds and signs; throws SignedSDPError when the description has no usable SHA-256
    // fingerprint (the signer is then not asked), or the signer's own error.
    SignedSDP(std::string sdp, const DeviceSigner& signer);
    // Memberwise; checks nothing.
    SignedSDP(std::string sdp, std::string fingerprint, Bytes publicKey, Bytes signature)
        : sdp_(std::move(sdp)),
          fingerprint_(std::move(fingerprint)),
          publicKey_(std::move(publicKey)),
          signature_(std::move(signature)) {}

    // The single SHA-256 fingerprint of a description, upper case; nullopt when there is none,
    // when two lines disagree, or when any fingerprint line is malformed or names another hash.
    static std::optional<std::string> fingerprint(std::string_view sdp);

    // The exact bytes that are signed and checked.
    static Bytes signingPayload(std::string_view fingerprint, std::string_view sdp);

    // Intact description and a signature that verifies under the carried key; never throws.
    bool verify() const;
    // The same, after demanding that the carried key equal `pinnedKey` byte for byte.
    bool verify(ByteView pinnedKey) const;

    const std::string& sdp() const { return sdp_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const Bytes& publicKey() const { return publicKey_; }
    const Bytes& signature() const { return signature_; }
    void setSdp(std::string sdp) { sdp_ = std::move(sdp); }
    void setFingerprint(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }
    void setPublicKey(Bytes publicKey) { publicKey_ = std::move(publicKey); }
    void setSignature(Bytes signature) { signature_ = std::move(signature); }

    // {"fingerprint", "publicKey", "sdp", "signature"}; no sizes are checked either way.
    JSON toJSON() const;
    static SignedSDP fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const SignedSDP&, const SignedSDP&) = default;

private:
    std::string sdp_;
    std::string fingerprint_;
    Bytes publicKey_;
    Bytes signature_;
};

}  // namespace velto
