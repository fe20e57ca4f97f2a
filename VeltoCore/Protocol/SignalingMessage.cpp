/*
 * Converts signalling messages to and from JSON, each as an object with a "type" name and a "body"
 * whose shape depends on the type. Decoding parses the bytes against a list of known names,
 * resolves the type, then hands the body and its path to the matching reader, so that errors name
 * the exact place. Readers enforce size limits as they go; writers do not check them. The protocol
 * version inside a hello or helloAck decides whether capabilities are written and how strictly
 * they are read.
 */
#include "VeltoCore/Protocol/SignalingMessage.h"

#include <array>

#include "VeltoCore/Support/Base64.h"

namespace velto {

namespace {

// Indexed by the value of SignalingMessage::Kind, so the order must match that enum.
constexpr std::array<const char*, 6> signalingKindNames = {"hello",  "helloAck", "offer",
                                                           "answer", "ice",      "bye"};

// Used when a constructor is given no capabilities: version 2 gets the standard set, which is
// audio only, and any other version gets everything off.
SessionCapabilities defaultCapabilities(std::int64_t protocolVersion) {
    return protocolVersion == 2 ? SessionCapabilities::standard : SessionCapabilities::legacyUnsupported;
}

// The limit itself is allowed; one byte more fails at the given key.
void checkLimit(const JSONObjectReader& reader, std::string_view key, std::size_t size, std::size_t limit,
                const char* what) {
    if (size > limit) reader.fail(key, std::string(what) + " exceeds " + std::to_string(limit) + " bytes");
}

std::string readName(const JSONObjectReader& body) {
    std::string name = body.string("name");
    // Limits count UTF-8 bytes, not characters, so a name in a non-Latin script reaches the limit
    // with fewer letters.
    checkLimit(body, "name", utf8ByteCount(name), SignalingMessage::maxNameBytes, "name");
    return name;
}

Bytes readPublicKey(const JSONObjectReader& body) {
    Bytes key = body.bytes("publicKey");
    checkLimit(body, "publicKey", key.size(), SignalingMessage::maxPublicKeyBytes, "public key");
    return key;
}

Bytes readCommitment(const JSONObjectReader& body, std::string_view key) {
    Bytes commitment = body.bytes(key);
    // The size must match exactly; both shorter and longer values are refused.
    if (commitment.size() != 32) body.fail(key, "commitment must be 32 bytes");
    return commitment;
}

// Version 2 demands valid capabilities; older versions fall back to all-off on anything amiss.
SessionCapabilities readCapabilities(const JSONObjectReader& body, std::int64_t protocolVersion) {
    if (protocolVersion == 2) {
        // The path is extended by the member's name, so an error inside the nested object points
        // there and not at the whole body.
        return SessionCapabilities::fromJSON(body.value("capabilities"), body.pathTo("capabilities"));
    }
    const JSON* value = body.optionalValue("capabilities");
    if (!value) return SessionCapabilities::legacyUnsupported;
    // Only decoding errors are absorbed; anything else still reaches the caller. A version 1 hello
    // whose clipboard size exceeds its ceiling is therefore accepted with everything off, while
    // the same object under version 2 is refused.
    try {
        return SessionCapabilities::fromJSON(*value, body.pathTo("capabilities"));
    } catch (const DecodingError&) {
        return SessionCapabilities::legacyUnsupported;
    }
}

void writeCapabilities(JSON& body, const SessionCapabilities& capabilities, std::int64_t protocolVersion) {
    // For other versions the set is dropped without notice, so a version 1 hello built with audio
    // on reads back with it off. Under version 2 an invalid set throws EncodingError.
    if (protocolVersion == 2) body["capabilities"] = capabilities.toJSON();
}

}  // namespace

const std::set<std::int64_t>& supportedProtocolVersions() {
    // The readers below do not consult this set: a hello with another version number still
    // decodes, and whoever receives it has to compare the version.
    static const std::set<std::int64_t> versions{2};
    return versions;
}

const char* toString(SignalingMessage::Kind kind) {
    return signalingKindNames[static_cast<std::size_t>(kind)];
}

// Exact match against the same table that toString uses, so the two are inverses. An unknown name
// gives nothing, and fromJSON turns that into an error.
std::optional<SignalingMessage::Kind> signalingKindFromString(std::string_view text) {
    for (std::size_t i = 0; i < signalingKindNames.size(); ++i) {
        if (text == signalingKindNames[i]) return static_cast<SignalingMessage::Kind>(i);
    }
    return std::nullopt;
}

// In the initialiser list the names in parentheses are the parameters, not the members. That is
// why protocolVersion can be used to choose the default capabilities.
Hello::Hello(DeviceID deviceID, std::string name, Bytes publicKey, std::int64_t protocolVersion,
             Bytes nonceCommitment, bool pinnedHost, std::optional<SessionCapabilities> capabilities)
    : deviceID(std::move(deviceID)),
      name(std::move(name)),
      publicKey(std::move(publicKey)),
      protocolVersion(protocolVersion),
      nonceCommitment(std::move(nonceCommitment)),
      pinnedHost(pinnedHost),
      capabilities(capabilities.value_or(defaultCapabilities(protocolVersion))) {}

// Binary members are written as base64 text.
JSON Hello::toJSON() const {
    JSON body{{"deviceID", deviceID.toJSON()},
              {"name", name},
              {"publicKey", base64Encode(publicKey)},
              {"protocolVersion", protocolVersion},
              {"nonceCommitment", base64Encode(nonceCommitment)},
              {"pinnedHost", pinnedHost}};
    writeCapabilities(body, capabilities, protocolVersion);
    return body;
}

// Members are read in a fixed order, and the first bad one ends the decode with its own error.
Hello Hello::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader body(value, codingPath);
    DeviceID deviceID = DeviceID::fromJSON(body.value("deviceID"), body.pathTo("deviceID"));
    std::string name = readName(body);
    Bytes publicKey = readPublicKey(body);
    // Has to be read before the capabilities, because the version selects how they are treated.
    std::int64_t protocolVersion = body.int64("protocolVersion");
    Bytes nonceCommitment = readCommitment(body, "nonceCommitment");
    bool pinnedHost = body.boolean("pinnedHost");
    SessionCapabilities capabilities = readCapabilities(body, protocolVersion);
    // Capabilities are passed explicitly, so the constructor's default does not apply to a decoded
    // hello.
    return Hello(std::move(deviceID), std::move(name), std::move(publicKey), protocolVersion,
                 std::move(nonceCommitment), pinnedHost, capabilities);
}

HelloAck::HelloAck(DeviceID deviceID, std::string name, Bytes publicKey, bool paired, std::int64_t protocolVersion,
                   Bytes hostNonceCommitment, std::optional<SessionCapabilities> capabilities)
    : deviceID(std::move(deviceID)),
      name(std::move(name)),
      publicKey(std::move(publicKey)),
      paired(paired),
      protocolVersion(protocolVersion),
      hostNonceCommitment(std::move(hostNonceCommitment)),
      capabilities(capabilities.value_or(defaultCapabilities(protocolVersion))) {}

JSON HelloAck::toJSON() const {
    JSON body{{"deviceID", deviceID.toJSON()},
              {"name", name},
              {"publicKey", base64Encode(publicKey)},
              {"paired", paired},
              {"protocolVersion", protocolVersion},
              {"hostNonceCommitment", base64Encode(hostNonceCommitment)}};
    writeCapabilities(body, capabilities, protocolVersion);
    return body;
}

// Same order and limits as the hello reader, but with paired in place of pinnedHost and the host's
// own commitment member.
HelloAck HelloAck::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader body(value, codingPath);
    DeviceID deviceID = DeviceID::fromJSON(body.value("deviceID"), body.pathTo("deviceID"));
    std::string name = readName(body);
    Bytes publicKey = readPublicKey(body);
    bool paired = body.boolean("paired");
    std::int64_t protocolVersion = body.int64("protocolVersion");
    Bytes hostNonceCommitment = readCommitment(body, "hostNonceCommitment");
    SessionCapabilities capabilities = readCapabilities(body, protocolVersion);
    return HelloAck(std::move(deviceID), std::move(name), std::move(publicKey), paired, protocolVersion,
                    std::move(hostNonceCommitment), capabilities);
}

JSON ICECandidate::toJSON() const {
    JSON body{{"sdp", sdp}, {"sdpMLineIndex", sdpMLineIndex}};
    // Left out when absent, which the reader gives back as an absent value. An empty string is
    // still written, so the two stay distinct.
    if (sdpMid) body["sdpMid"] = *sdpMid;
    return body;
}

ICECandidate ICECandidate::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader body(value, codingPath);
    ICECandidate candidate;
    candidate.sdp = body.string("sdp");
    // Checked right after reading, before the remaining members are looked at.
    checkLimit(body, "sdp", utf8ByteCount(candidate.sdp), maxSDPBytes, "candidate");
    candidate.sdpMid = body.optionalString("sdpMid");
    if (candidate.sdpMid) checkLimit(body, "sdpMid", utf8ByteCount(*candidate.sdpMid), maxSDPMidBytes, "sdpMid");
    candidate.sdpMLineIndex = body.int32("sdpMLineIndex");
    return candidate;
}

JSON SignalingMessage::toJSON() const {
    JSON body = std::visit(
        [](const auto& payload) -> JSON {
            using T = std::decay_t<decltype(payload)>;
            // Offer and Answer wrap the same signed SDP and have the same body; the type name
            // alone tells them apart, so it must come from kind().
            if constexpr (std::is_same_v<T, Offer> || std::is_same_v<T, Answer>) {
                return payload.sdp.toJSON();
            } else if constexpr (std::is_same_v<T, Bye>) {
                // The reason is the sole member, so the object is built here and its reader sits
                // in the switch of fromJSON.
                return JSON{{"reason", payload.reason}};
            } else {
                // Hello, helloAck and ice payloads write themselves. A new payload type needs its
                // own toJSON or a branch here.
                return payload.toJSON();
            }
        },
        value_);
    return JSON{{"type", toString(kind())}, {"body", std::move(body)}};
}

SignalingMessage SignalingMessage::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader message(value, codingPath);
    std::string type = message.string("type");
    auto kind = signalingKindFromString(type);
    // Checked before the body is touched, so an unknown type is reported even if the body is
    // missing or malformed.
    if (!kind) message.fail("type", "Unknown signalling message type.");
    const JSON& body = message.value("body");
    auto bodyPath = message.pathTo("body");
    switch (*kind) {
        // The static factories pair each payload with its kind. Offer and answer share a reader,
        // so the factory called here decides which one results.
        case Kind::hello: return hello(Hello::fromJSON(body, bodyPath));
        case Kind::helloAck: return helloAck(HelloAck::fromJSON(body, bodyPath));
        case Kind::offer: return offer(SignedSDP::fromJSON(body, bodyPath));
        case Kind::answer: return answer(SignedSDP::fromJSON(body, bodyPath));
        case Kind::ice: return ice(ICECandidate::fromJSON(body, bodyPath));
        case Kind::bye: {
            std::string reason = JSONObjectReader(body, bodyPath).string("reason");
            // An over-long reason is reported at the message's "body", not at "reason" inside it.
            checkLimit(message, "body", utf8ByteCount(reason), maxReasonBytes, "bye reason");
            return bye(std::move(reason));
        }
    }
    // The cases above all return, so this is reached only by a kind that has none. It also ends
    // the function without a return value.
    message.fail("type", "Unknown signalling message type.");
}

Bytes SignalingMessage::encoded() const { return writeJSONBytes(toJSON(), JSONStyle::sortedKeys); }

const JSONMemberNames& SignalingMessage::memberNames() {
    // Covers the members of each kind in one flat list, nested objects included. A member newly
    // read by one of the body readers has to be added here.
    static const JSONMemberNames names{
        {"type", "body", "deviceID", "name", "publicKey", "protocolVersion", "nonceCommitment", "pinnedHost",
         "capabilities", "paired", "hostNonceCommitment", "sdp", "fingerprint", "signature", "sdpMLineIndex",
         "sdpMid", "reason"},
        {&SessionCapabilities::memberNames()},
        // No signalling message holds a list; a hello, the largest, holds about 20 values.
        256};
    return names;
}

// Names are checked against the list during parsing, before the type is known, so the list cannot
// depend on the kind of message.
SignalingMessage SignalingMessage::decode(ByteView data) { return fromJSON(parseJSON(data, &memberNames())); }

}  // namespace velto
