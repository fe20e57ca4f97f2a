#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Protocol/SessionCapabilities.h"
#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// The signalling version this build speaks and sends.
inline constexpr std::int64_t veltoProtocolVersion = 2;
// Versions accepted from a peer.
const std::set<std::int64_t>& supportedProtocolVersions();

// The client's opening message. Limits are checked only when decoding.
struct Hello {
    DeviceID deviceID;
    std::string name;
    Bytes publicKey;
    std::int64_t protocolVersion;
    Bytes nonceCommitment;
    bool pinnedHost;
    SessionCapabilities capabilities;

    // Omitted capabilities are `standard` for version 2 and `legacyUnsupported` otherwise.
    Hello(DeviceID deviceID, std::string name, Bytes publicKey, std::int64_t protocolVersion, Bytes nonceCommitment,
          bool pinnedHost, std::optional<SessionCapabilities> capabilities = std::nullopt);

    JSON toJSON() const;
    static Hello fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const Hello&, const Hello&) = default;
};

// The host's reply to a hello.
struct HelloAck {
    DeviceID deviceID;
    std::string name;
    Bytes publicKey;
    bool paired;
    std::int64_t protocolVersion;
    Bytes hostNonceCommitment;
    SessionCapabilities capabilities;

    HelloAck(DeviceID deviceID, std::string name, Bytes publicKey, bool paired, std::int64_t protocolVersion,
             Bytes hostNonceCommitment, std::optional<SessionCapabilities> capabilities = std::nullopt);

    JSON toJSON() const;
    static HelloAck fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// One trickled ICE candidate.
struct ICECandidate {
    static constexpr std::size_t maxSDPBytes = 2048;
    static constexpr std::size_t maxSDPMidBytes = 64;

    std::string sdp;
    std::int32_t sdpMLineIndex = 0;
    std::optional<std::string> sdpMid;

    JSON toJSON() const;
    static ICECandidate fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const ICECandidate&, const ICECandidate&) = default;
};

// The handshake vocabulary: {"type": kind, "body": payload}, written with sorted keys and "/"
// left unescaped. Two messages are equal only when they are the same case with equal payloads.
class SignalingMessage {
public:
    static constexpr std::size_t maxNameBytes = 512;
    static constexpr std::size_t maxPublicKeyBytes = 65;
    static constexpr std::size_t maxReasonBytes = 256;

    enum class Kind { hello, helloAck, offer, answer, ice, bye };

    struct Offer {
        SignedSDP sdp;
        friend bool operator==(const Offer&, const Offer&) = default;
    };
    struct Answer {
        SignedSDP sdp;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    struct Bye {
        std::string reason;
        friend bool operator==(const Bye&, const Bye&) = default;
    };
    using Value = std::variant<Hello, HelloAck, Offer, Answer, ICECandidate, Bye>;

    static SignalingMessage hello(Hello body) { return SignalingMessage(std::move(body)); }
    static SignalingMessage helloAck(HelloAck body) { return SignalingMessage(std::move(body)); }
    static SignalingMessage offer(SignedSDP sdp) { return SignalingMessage(Offer{std::move(sdp)}); }
    static SignalingMessage answer(SignedSDP sdp) { return SignalingMessage(Answer{std::move(sdp)}); }
    static SignalingMessage ice(ICECandidate candidate) { return SignalingMessage(std::move(candidate)); }
    static SignalingMessage bye(std::string reason) { return SignalingMessage(Bye{std::move(reason)}); }

    explicit SignalingMessage(Value value) : value_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const { return value_; }
    // The payload when this is that case, else nullptr.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }

    // Throws EncodingError only for invalid capabilities.
    Bytes encoded() const;
    // Throws DecodingError.
    static SignalingMessage decode(ByteView data);

    JSON toJSON() const;
    static SignalingMessage fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    // The members its readers use, for families that carry a message inside their own.
    static const JSONMemberNames& memberNames();

    friend bool operator==(const SignalingMessage&, const SignalingMessage&) = default;

private:
    Value value_;
};

const char* toString(SignalingMessage::Kind kind);
std::optional<SignalingMessage::Kind> signalingKindFromString(std::string_view text);

}  // namespace velto
