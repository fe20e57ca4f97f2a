/*
 * Covers the messages exchanged while a connection is set up: hello, helloAck, offer, answer, ice
 * and bye, each an object with a type and a body. Small builders produce valid JSON bodies, and
 * the tests change one field at a time to reach a limit or break a rule. Decoding enforces types,
 * byte limits and capability rules and reports failures as DecodingError. Encoding checks the
 * capabilities but not the byte limits. How strictly capabilities are treated depends on the
 * protocol version in the same body.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Support/Base64.h"

namespace velto {
namespace {

// The identifier must be 32 lower-case hex digits; the same digits in upper case are among the
// malformed messages below.
const DeviceID clientID = *DeviceID::make("0123456789abcdef0123456789abcdef");

// Builds a hello that decodes as it stands, so a test that changes one field knows which change
// caused a failure. The key has 65 bytes, the upper limit, and the commitment has 32, the only
// length accepted.
JSON helloBody(std::int64_t version = 2) {
    JSON body{{"deviceID", clientID.rawValue()},
              {"name", "Phone"},
              {"publicKey", base64Encode(Bytes(65, 4))},
              {"protocolVersion", version},
              {"nonceCommitment", base64Encode(Bytes(32, 7))},
              {"pinnedHost", false}};
    // Version 2 requires capabilities and version 1 goes without them, so the default body stays
    // decodable for either version.
    if (version == 2) body["capabilities"] = SessionCapabilities::standard.toJSON();
    return body;
}

// Starts from the hello and swaps the members that differ: the hello's commitment and pinnedHost
// go out, the paired flag and the host's commitment come in. A new member in helloBody therefore
// lands here too unless it is erased.
JSON helloAckBody() {
    JSON body = helloBody();
    body.erase("nonceCommitment");
    body.erase("pinnedHost");
    body["paired"] = true;
    body["hostNonceCommitment"] = base64Encode(Bytes(32, 9));
    return body;
}

JSON message(const char* type, JSON body) { return JSON{{"type", type}, {"body", std::move(body)}}; }

SignalingMessage decode(const JSON& json) { return SignalingMessage::decode(bytesOf(json.dump())); }

// Makes text whose byte count exceeds its character count, so a limit that counted characters
// would be noticed. For 513 bytes it gives 256 two-byte letters and one ASCII byte, which is 257
// characters.
std::string multiByte(std::size_t bytes) {
    // "é" is two bytes; pad with one ASCII byte when odd.
    std::string text;
    while (text.size() + 2 <= bytes) text += "\xC3\xA9";
    if (text.size() < bytes) text += "a";
    return text;
}

TEST(SignalingMessage, EncodesSortedWithUnescapedSlashes) {
    EXPECT_EQ(stringOf(SignalingMessage::bye("timeout").encoded()), R"({"body":{"reason":"timeout"},"type":"bye"})");
    // The candidate contains a slash, which must stay unescaped here, unlike in input events. With
    // no sdpMid set, its key is left out altogether instead of being written as null.
    ICECandidate candidate{"candidate:1 1 UDP 1 10.0.0.1/24 9 typ host", 0, std::nullopt};
    EXPECT_EQ(stringOf(SignalingMessage::ice(candidate).encoded()),
              R"({"body":{"sdp":"candidate:1 1 UDP 1 10.0.0.1/24 9 typ host","sdpMLineIndex":0},"type":"ice"})");
    candidate.sdpMid = "0";
    EXPECT_EQ(SignalingMessage::decode(SignalingMessage::ice(candidate).encoded()), SignalingMessage::ice(candidate));
}

TEST(SignalingMessage, EveryCaseRoundTripsAndCasesStayApart) {
    Hello hello(clientID, "Phone/1", Bytes(65, 4), 2, Bytes(32, 7), true);
    HelloAck ack(clientID, "Desk", Bytes(65, 5), false, 2, Bytes(32, 8));
    SignedSDP sdp("v=0\r\n", "AA:BB", Bytes(65, 4), Bytes{0x30, 1});
    // Offer and answer carry the same SDP on purpose: the inequality check below can hold for that
    // pair only if the message kind takes part in the comparison.
    std::vector<SignalingMessage> messages = {
        SignalingMessage::hello(hello), SignalingMessage::helloAck(ack), SignalingMessage::offer(sdp),
        SignalingMessage::answer(sdp), SignalingMessage::ice({"candidate:x", 3, "audio"}),
        SignalingMessage::bye("done")};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(SignalingMessage::decode(messages[i].encoded()), messages[i]) << toString(messages[i].kind());
        for (std::size_t j = 0; j < messages.size(); ++j) {
            if (i != j) {
                EXPECT_NE(messages[i], messages[j]);
            }
        }
    }
    // Index 2 is the offer, so this line depends on the order of the list above. Reading the
    // payload back shows that the inner SDP survives, not just the comparison of whole messages.
    EXPECT_EQ(SignalingMessage::decode(messages[2].encoded()).get<SignalingMessage::Offer>()->sdp, sdp);
}

TEST(SignalingMessage, CapabilitiesFollowTheProtocolVersion) {
    // With no capabilities argument the constructor picks them from the version: the standard
    // preset for 2, everything off for 1.
    Hello v2(clientID, "n", {}, 2, Bytes(32, 0), false);
    EXPECT_EQ(v2.capabilities, SessionCapabilities::standard);
    Hello v1(clientID, "n", {}, 1, Bytes(32, 0), false);
    EXPECT_EQ(v1.capabilities, SessionCapabilities::legacyUnsupported);
    // Even when capabilities are passed in explicitly, a version 1 message leaves them out of its
    // body.
    HelloAck ack1(clientID, "n", {}, false, 1, Bytes(32, 0), SessionCapabilities::standard);
    EXPECT_FALSE(SignalingMessage::helloAck(ack1).toJSON()["body"].contains("capabilities"));
    Hello v1WithCapabilities(clientID, "n", {}, 1, Bytes(32, 0), false, SessionCapabilities::standard);
    EXPECT_FALSE(SignalingMessage::hello(v1WithCapabilities).toJSON()["body"].contains("capabilities"));

    // Version 1 tolerates missing or broken capabilities; version 2 does not.
    JSON broken = helloBody(1);
    // This object lacks the required members and its one size is far above the ceiling, yet a
    // version 1 hello ignores it and falls back to everything off.
    broken["capabilities"] = {{"maxFileChunkBytes", 999999}};
    for (const JSON& body : {helloBody(1), broken}) {
        EXPECT_EQ(decode(message("hello", body)).get<Hello>()->capabilities, SessionCapabilities::legacyUnsupported);
    }
    JSON v2Missing = helloBody(2);
    v2Missing.erase("capabilities");
    EXPECT_THROW(decode(message("hello", v2Missing)), DecodingError);
}

TEST(SignalingMessage, CapabilitiesThatDecodeButFailValidation) {
    // Every key present and of the right type, in a combination that validation refuses.
    const JSON valid{{"desktopCanvasVersion", 1}, {"highResolutionCanvas", false},
                     {"privacyCurtain", false},   {"audio", true},
                     {"clipboard", true},         {"fileTransfer", true},
                     {"displaySwitching", true},  {"maxFileChunkBytes", 45000},
                     {"maxClipboardBytes", 45000}};
    struct Case {
        JSON changes;
        const char* problem;
    };
    // Each change breaks a single rule of the valid set above. In the last one null stands for an
    // absent canvas version, which leaves the curtain without the version 1 it needs.
    const std::vector<Case> cases = {
        {{{"maxFileChunkBytes", 48001}}, "maxFileChunkBytes 48001 outside 0...48000"},
        {{{"maxClipboardBytes", 0}}, "maxClipboardBytes is 0 while its feature is enabled"},
        {{{"fileTransfer", false}}, "maxFileChunkBytes is 45000 while its feature is disabled"},
        {{{"desktopCanvasVersion", 0}}, "desktopCanvasVersion outside 1...255"},
        {{{"desktopCanvasVersion", 2}, {"highResolutionCanvas", true}},
         "highResolutionCanvas requires canvas v1"},
        {{{"desktopCanvasVersion", nullptr}, {"privacyCurtain", true}}, "privacyCurtain requires canvas v1"},
    };
    // The unchanged set must decode first; otherwise the failures below could come from the base
    // values and prove nothing about the changes.
    EXPECT_NO_THROW(decode(message("hello", [&] {
        JSON body = helloBody(2);
        body["capabilities"] = valid;
        return body;
    }())));
    for (const auto& c : cases) {
        JSON capabilities = valid;
        // update overwrites only the keys listed in the change and keeps the rest of the copy, so
        // each round starts from the valid set.
        capabilities.update(c.changes);
        auto body = [&](JSON body, std::int64_t version) {
            body["protocolVersion"] = version;
            body["capabilities"] = capabilities;
            return body;
        };
        // Version 2: the message fails with the validation problem.
        for (const JSON& json :
             {message("hello", body(helloBody(), 2)), message("helloAck", body(helloAckBody(), 2))}) {
            try {
                decode(json);
                ADD_FAILURE() << c.problem << ": decoded";
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << c.problem;
                // The validation text must arrive unaltered, so the reason for a failed handshake
                // stays readable at the message level.
                EXPECT_EQ(error.description(), c.problem);
            }
        }
        // Any other version: the hello still decodes, with every feature off.
        EXPECT_EQ(decode(message("hello", body(helloBody(), 1))).get<Hello>()->capabilities,
                  SessionCapabilities::legacyUnsupported)
            << c.problem;
    }
}

TEST(SignalingMessage, LimitsAreInclusiveAndCountBytes) {
    // The body is taken by value, so each call returns a changed copy and the shared ice object
    // stays as it was for the next row.
    auto withField = [](JSON body, const char* key, JSON value) {
        body[key] = std::move(value);
        return body;
    };
    JSON ice{{"sdp", "candidate:1"}, {"sdpMLineIndex", 0}};
    // These values sit exactly on their limits, which shows the limits to be inclusive. An empty
    // key is accepted as well, and unknown members are ignored both in the body and beside it.
    std::vector<std::pair<const char*, JSON>> accepted = {
        {"512-byte name", message("hello", withField(helloBody(), "name", multiByte(512)))},
        {"65-byte key", message("hello", withField(helloBody(), "publicKey", base64Encode(Bytes(65, 1))))},
        {"empty key", message("helloAck", withField(helloAckBody(), "publicKey", ""))},
        {"2048-byte candidate", message("ice", withField(ice, "sdp", std::string(2048, 'c')))},
        {"64-byte sdpMid", message("ice", withField(ice, "sdpMid", std::string(64, 'm')))},
        {"null sdpMid", message("ice", withField(ice, "sdpMid", nullptr))},
        {"256-byte reason", message("bye", {{"reason", multiByte(256)}})},
        {"unknown keys", withField(message("bye", {{"reason", "x"}, {"extra", 1}}), "extra", true)},
    };
    for (const auto& [name, json] : accepted) EXPECT_NO_THROW(decode(json)) << name;
    // Index 5 is the row with the null sdpMid, so a row inserted before it would shift this check.
    // Null must read the same as absent.
    EXPECT_EQ(decode(accepted[5].second).get<ICECandidate>()->sdpMid, std::nullopt);

    // Both fields are over their limits, so the error tells which one is examined first; the ice
    // variant below does the same for sdp and sdpMid.
    JSON bothTooLong = withField(withField(helloBody(), "name", std::string(513, 'n')), "publicKey",
                                 base64Encode(Bytes(66, 1)));
    JSON iceBothTooLong = withField(withField(ice, "sdp", std::string(2049, 'c')), "sdpMid", std::string(65, 'm'));
    struct Refused {
        const char* name;
        JSON json;
        std::vector<std::string> path;
        const char* text;
    };
    // The commitment is tested at 31 and 33 bytes because its length is exact and not a maximum.
    // The path points at the offending field, except for bye, where it stops at the body.
    std::vector<Refused> refused = {
        {"513-byte name of fewer characters", message("hello", withField(helloBody(), "name", multiByte(513))),
         {"body", "name"}, "name exceeds 512 bytes"},
        {"name checked before key", message("hello", bothTooLong), {"body", "name"}, "name exceeds 512 bytes"},
        {"66-byte key", message("helloAck", withField(helloAckBody(), "publicKey", base64Encode(Bytes(66, 1)))),
         {"body", "publicKey"}, "public key exceeds 65 bytes"},
        {"31-byte commitment", message("hello", withField(helloBody(), "nonceCommitment", base64Encode(Bytes(31, 1)))),
         {"body", "nonceCommitment"}, "commitment must be 32 bytes"},
        {"33-byte host commitment",
         message("helloAck", withField(helloAckBody(), "hostNonceCommitment", base64Encode(Bytes(33, 1)))),
         {"body", "hostNonceCommitment"}, "commitment must be 32 bytes"},
        {"candidate checked before sdpMid", message("ice", iceBothTooLong), {"body", "sdp"},
         "candidate exceeds 2048 bytes"},
        {"65-byte sdpMid", message("ice", withField(ice, "sdpMid", std::string(65, 'm'))), {"body", "sdpMid"},
         "sdpMid exceeds 64 bytes"},
        {"257-byte reason", message("bye", {{"reason", multiByte(257)}}), {"body"}, "bye reason exceeds 256 bytes"},
    };
    for (const auto& c : refused) {
        try {
            decode(c.json);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << c.name;
            EXPECT_EQ(error.codingPath(), c.path) << c.name;
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
    }
    // Writing checks no byte limit.
    EXPECT_NO_THROW(SignalingMessage::bye(std::string(257, 'r')).encoded());
}

TEST(SignalingMessage, MalformedMessagesFailToDecode) {
    auto withField = [](JSON body, const char* key, JSON value) {
        body[key] = std::move(value);
        return body;
    };
    // These fail on structure, type or format instead of length. The index 2147483648 is 2^31, one
    // more than a signed 32-bit integer can hold. Broken capabilities are fatal here because the
    // default body is version 2.
    std::vector<std::pair<const char*, std::string>> cases = {
        {"unknown kind", message("ping", JSON::object()).dump()},
        {"missing body", JSON{{"type", "bye"}}.dump()},
        {"upper-case device id",
         message("hello", withField(helloBody(), "deviceID", "0123456789ABCDEF0123456789ABCDEF")).dump()},
        {"bad Base64", message("hello", withField(helloBody(), "publicKey", "not base64")).dump()},
        {"string version", message("hello", withField(helloBody(), "protocolVersion", "2")).dump()},
        {"null name", message("hello", withField(helloBody(), "name", nullptr)).dump()},
        {"index beyond 32 bits", message("ice", {{"sdp", "c"}, {"sdpMLineIndex", 2147483648LL}}).dump()},
        {"not JSON", "{"},
        {"invalid capabilities on version 2",
         message("hello", withField(helloBody(), "capabilities", {{"maxFileChunkBytes", 999999}})).dump()},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_THROW(SignalingMessage::decode(bytesOf(text)), DecodingError) << name;
    }
}

TEST(SignalingMessage, InvalidCapabilitiesRefuseToEncode) {
    SessionCapabilities invalid = SessionCapabilities::standard;
    // One above the ceiling is enough to be invalid. The assertion after it makes sure of that,
    // since the encoding check would otherwise test nothing.
    invalid.maxFileChunkBytes = SessionCapabilities::maxFileChunkBytesCeiling + 1;
    ASSERT_TRUE(invalid.validationProblem());
    // Version 2 is needed here: a version 1 hello writes no capabilities, so the invalid value
    // would never reach the output.
    Hello hello(clientID, "n", {}, 2, Bytes(32, 0), false, invalid);
    EXPECT_THROW(SignalingMessage::hello(hello).encoded(), EncodingError);
}

TEST(SignalingMessage, ProtocolVersions) {
    EXPECT_EQ(veltoProtocolVersion, 2);
    // Version 1 can still be decoded, as the tests above show, but it is not in the supported set.
    EXPECT_EQ(supportedProtocolVersions(), std::set<std::int64_t>{2});
}

}  // namespace
}  // namespace velto
