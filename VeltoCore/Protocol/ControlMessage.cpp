/*
 * Turns control messages into JSON bytes and back. Going out, encoded calls toJSON, which visits
 * the held alternative for its body and takes the type string from a table indexed by the variant.
 * Coming in, decode parses the bytes with a fixed set of member names, and fromJSON picks the
 * alternative by the type string. The pairing nonces and the proof are length-checked in both
 * directions, so a wrong size fails on encoding as well as on decoding.
 */
#include "VeltoCore/Protocol/ControlMessage.h"

#include <algorithm>
#include <array>

#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/PeerText.h"

namespace velto {

namespace {

// In the order of the variant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<ControlMessage::Value>> kindNames = {
    "pairingNonce",    "hostPairingNonce",      "pairingProof",      "pairingResult",
    "tier",            "displayReadiness",      "selectDisplay",     "capabilities",
    "emergencyStop",   "desktopLayout",         "desktopLayoutAccepted", "desktopInputReady",
    "privacyCurtainRequest", "privacyCurtainState",
};

// Shared by both directions so that they word the failure alike: 31 bytes gives "expected 32
// bytes, got 31".
std::string lengthProblem(std::size_t actual) {
    return "expected " + std::to_string(ControlMessage::pairingFieldBytes) + " bytes, got " + std::to_string(actual);
}

// Constructing a message does not check the length, so this is where a wrong-sized outgoing nonce
// or proof surfaces, empty data included.
JSON dataBody(const Bytes& data) {
    if (data.size() != ControlMessage::pairingFieldBytes) throw EncodingError(lengthProblem(data.size()), {"body"});
    return JSON{{"data", base64Encode(data)}};
}

// A wrong length is reported against "body", not "data", matching the path in dataBody. The last
// return relies on fail not coming back.
Bytes readDataBody(const JSONObjectReader& top) {
    auto data = top.object("body").bytes("data");
    if (data.size() != ControlMessage::pairingFieldBytes) top.fail("body", lengthProblem(data.size()));
    return data;
}

}  // namespace

// The variant index is the lookup key, so names and alternatives must be reordered together. A
// name left off the end of the table would still compile and give an empty string here.
std::string_view ControlMessage::kind() const { return kindNames[value_.index()]; }

JSON ControlMessage::toJSON() const {
    // std::visit needs an overload for each alternative, so a new kind without one fails to
    // compile.
    struct Body {
        JSON operator()(const PairingNonce& m) const { return dataBody(m.data); }
        JSON operator()(const HostPairingNonce& m) const { return dataBody(m.data); }
        JSON operator()(const PairingProof& m) const { return dataBody(m.data); }
        JSON operator()(const PairingResult& m) const { return m.result.toJSON(); }
        // The velto:: prefix is needed because the member toJSON hides the free function in this
        // scope.
        JSON operator()(const Tier& m) const { return JSON{{"tier", velto::toJSON(m.tier)}}; }
        JSON operator()(const DisplayReadiness& m) const { return m.readiness.toJSON(); }
        JSON operator()(const SelectDisplay& m) const { return JSON{{"displayID", m.displayID}}; }
        JSON operator()(const Capabilities& m) const { return m.capabilities.toJSON(); }
        JSON operator()(const EmergencyStop&) const { return JSON::object(); }
        JSON operator()(const DesktopLayout& m) const { return m.layout.toJSON(); }
        JSON operator()(const DesktopLayoutAccepted& m) const { return JSON{{"sessionID", m.sessionID.uuidString()}}; }
        JSON operator()(const DesktopInputReady& m) const { return JSON{{"sessionID", m.sessionID.uuidString()}}; }
        JSON operator()(const PrivacyCurtainRequest& m) const { return JSON{{"enabled", m.enabled}}; }
        JSON operator()(const PrivacyCurtainState& m) const { return JSON{{"state", velto::toJSON(m.state)}}; }
    };
    return JSON{{"type", std::string(kind())}, {"body", std::visit(Body{}, value_)}};
}

ControlMessage ControlMessage::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader top(value, codingPath);
    auto type = top.string("type");
    // emergencyStop never reads its body; it may be missing or hold anything.
    if (type == "emergencyStop") return EmergencyStop{};
    if (type == "pairingNonce") return PairingNonce{readDataBody(top)};
    if (type == "hostPairingNonce") return HostPairingNonce{readDataBody(top)};
    if (type == "pairingProof") return PairingProof{readDataBody(top)};
    // Payloads with a reader of their own get the whole body, and the path extended by "body" so
    // that nested failures carry their full location.
    if (type == "pairingResult") {
        return PairingResult{velto::PairingResult::fromJSON(top.value("body"), top.pathTo("body"))};
    }
    if (type == "displayReadiness") {
        return DisplayReadiness{velto::DisplayReadiness::fromJSON(top.value("body"), top.pathTo("body"))};
    }
    if (type == "capabilities") {
        return Capabilities{SessionCapabilities::fromJSON(top.value("body"), top.pathTo("body"))};
    }
    if (type == "desktopLayout") {
        return DesktopLayout{velto::DesktopLayout::fromJSON(top.value("body"), top.pathTo("body"))};
    }
    // This check precedes reading the body, so an unknown type is reported as such even when the
    // body is missing or not an object.
    if (std::find(kindNames.begin(), kindNames.end(), type) == kindNames.end()) {
        top.fail("type", "Unknown control message type \"" + peerTextExcerpt(type) + "\".");
    }
    auto body = top.object("body");
    if (type == "tier") return Tier{authorizationTierFromJSON(body.value("tier"), body.pathTo("tier"))};
    if (type == "selectDisplay") return SelectDisplay{body.uint32("displayID")};
    if (type == "desktopLayoutAccepted") return DesktopLayoutAccepted{body.uuid("sessionID")};
    if (type == "desktopInputReady") return DesktopInputReady{body.uuid("sessionID")};
    if (type == "privacyCurtainRequest") return PrivacyCurtainRequest{body.boolean("enabled")};
    // By elimination only privacyCurtainState is left here. A kind added to kindNames without a
    // branch above would be read as this one.
    return PrivacyCurtainState{privacyCurtainStateFromJSON(body.value("state"), body.pathTo("state"))};
}

Bytes ControlMessage::encoded() const { return writeJSONBytes(toJSON(), JSONStyle::sortedKeysEscapedSlash); }

ControlMessage ControlMessage::decode(ByteView data) {
    // Built once, on the first call. The first list holds the names fromJSON reads itself, so a
    // member newly read there belongs in it; the payload readers supply their own sets.
    static const JSONMemberNames names{
        {"type", "body", "data", "tier", "displayID", "sessionID", "enabled", "state"},
        {&velto::PairingResult::memberNames(), &velto::DisplayReadiness::memberNames(),
         &SessionCapabilities::memberNames(), &velto::DesktopLayout::memberNames()}};
    return fromJSON(parseJSON(data, &names));
}

}  // namespace velto
