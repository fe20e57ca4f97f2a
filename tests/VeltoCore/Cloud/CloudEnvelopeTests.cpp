#include <gtest/gtest.h>

#include "VeltoCore/Cloud/CloudEnvelope.h"

namespace velto {
namespace {

using Direction = CloudEnvelope::Direction;

const DeviceID peer = *DeviceID::make("0123456789abcdef0123456789abcdef");
const DeviceID other = *DeviceID::make("fedcba9876543210fedcba9876543210");
const std::string session = "6f1c2f8e-3b9a-4c1e-9d2a-0b7e5c4d3a21";
const std::string upperSession = "6F1C2F8E-3B9A-4C1E-9D2A-0B7E5C4D3A21";

std::string text(const CloudEnvelope& envelope) { return envelope.jsonString(); }

CloudEnvelope decode(const std::string& json) { return CloudEnvelope::decode(bytesOf(json)); }

std::string decodeFailure(const std::string& json, std::optional<Direction> direction = std::nullopt) {
    try {
        if (direction) {
            CloudEnvelope::decode(bytesOf(json), *direction);
        } else {
            CloudEnvelope::decode(bytesOf(json));
        }
    } catch (const DecodingError& error) {
        return error.what();
    }
    return "(decoded)";
}

std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(CloudEnvelope, EncodesEachKindWithSortedKeys) {
    const auto bye = SignalingMessage::bye("done/now");
    struct Case {
        CloudEnvelope envelope;
        std::string json;
    };
    const Case cases[] = {
        {CloudEnvelope::open(upperSession, peer, std::nullopt),
         R"({"session":")" + session + R"(","to":")" + peer.rawValue() + R"(","type":"open"})"},
        {CloudEnvelope::signal(upperSession, peer, std::nullopt, bye),
         R"({"payload":{"body":{"reason":"done/now"},"type":"bye"},"session":")" + session + R"(","to":")" +
             peer.rawValue() + R"(","type":"signal"})"},
        {CloudEnvelope::signal(session, std::nullopt, peer, bye),
         R"({"from":")" + peer.rawValue() + R"(","payload":{"body":{"reason":"done/now"},"type":"bye"},"session":")" +
             session + R"(","type":"signal"})"},
        {CloudEnvelope::close(session, "  peer\tgone\n now "),
         R"({"reason":"peer gone now","session":")" + session + R"(","type":"close"})"},
        {CloudEnvelope::close(session, " \t\n\x01\u200b"), R"({"reason":"closed","session":")" + session + R"(","type":"close"})"},
        {CloudEnvelope::status(""), R"({"line":"idle","type":"status"})"},
        {CloudEnvelope::presence({PresenceEntry{peer, "Desk", true, "idle", std::nullopt}}),
         R"({"hosts":[{"deviceID":")" + peer.rawValue() +
             R"(","lastSeenAt":null,"name":"Desk","online":true,"status":"idle"}],"type":"presence"})"},
        {CloudEnvelope::error(std::nullopt, "forbidden"), R"({"code":"forbidden","session":null,"type":"error"})"},
        {CloudEnvelope::error(upperSession, "unavailable"),
         R"({"code":"unavailable","session":")" + session + R"(","type":"error"})"},
        {CloudEnvelope::ping(), R"({"type":"ping"})"},
        {CloudEnvelope::pong(), R"({"type":"pong"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.envelope), c.json);
        EXPECT_EQ(stringOf(c.envelope.encoded()), c.json);
    }
    // The heartbeat's fixed text is what the encoder would write.
    EXPECT_EQ(text(CloudEnvelope::ping()), "{\"type\":\"ping\"}");
}

TEST(CloudEnvelope, RoutedEnvelopesNeedExactlyOneOfToAndFrom) {
    for (const auto& envelope : {CloudEnvelope::open(session, peer, other), CloudEnvelope::open(session, std::nullopt, std::nullopt),
                                 CloudEnvelope::signal(session, peer, other, SignalingMessage::bye("x"))}) {
        try {
            envelope.encoded();
            FAIL() << envelope;
        } catch (const EncodingError& error) {
            EXPECT_STREQ(error.what(), "envelope requires exactly one of to or from");
        }
    }
    const std::string both = R"({"type":"open","session":")" + session + R"(","to":")" + peer.rawValue() +
                             R"(","from":")" + other.rawValue() + R"("})";
    const std::string neither = R"({"type":"open","session":")" + session + R"("})";
    EXPECT_EQ(decodeFailure(both), "envelope requires exactly one of to or from");
    EXPECT_EQ(decodeFailure(neither), "envelope requires exactly one of to or from");
}

TEST(CloudEnvelope, DecodesWhatTheServerSends) {
    const std::string from = R"(","from":")" + peer.rawValue() + R"("})";
    struct Case {
        std::string json;
        CloudEnvelope expected;
    };
    const Case cases[] = {
        {R"({"type":"open","session":")" + upperSession + from, CloudEnvelope::open(session, std::nullopt, peer)},
        {R"({"type":"signal","extra":[1,2],"payload":{"type":"bye","body":{"reason":"x"}},"session":")" + session + from,
         CloudEnvelope::signal(session, std::nullopt, peer, SignalingMessage::bye("x"))},
        {R"({"type":"close","session":")" + session + R"(","reason":""})", CloudEnvelope::close(session, "closed")},
        {R"({"type":"close","session":")" + session + R"(","reason":" a \n\n b "})", CloudEnvelope::close(session, "a b")},
        {R"({"type":"error","code":"peer_gone"})", CloudEnvelope::error(std::nullopt, "peer_gone")},
        {R"({"type":"error","session":null,"code":"peer_gone"})", CloudEnvelope::error(std::nullopt, "peer_gone")},
        {R"({"type":"error","session":")" + upperSession + R"(","code":"x"})", CloudEnvelope::error(session, "x")},
        {R"({"type":"pong","session":"not even a uuid"})", CloudEnvelope::pong()},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.json), c.expected) << c.json;
    // An error read back without a session is written with "session": null.
    EXPECT_EQ(text(decode(R"({"type":"error","code":"x"})")), R"({"code":"x","session":null,"type":"error"})");
}

TEST(CloudEnvelope, RefusesBadEnvelopes) {
    const std::string from = R"(","from":")" + peer.rawValue() + R"("})";
    struct Case {
        std::string json;
        std::optional<std::string> description;  // the exact text where the envelope gives one
    };
    const Case cases[] = {
        {R"({"type":"open","session":"abc)" + from, "session must be a UUID"},
        {R"({"type":"open","session":"{)" + session + "}" + from, "session must be a UUID"},
        {R"({"type":"close","session":")" + session + R"("})", std::nullopt},
        {R"({"type":"close","reason":"x"})", std::nullopt},
        {R"({"type":"status"})", std::nullopt},
        {R"({"type":"hello"})", std::nullopt},
        {R"({"session":")" + session + R"("})", std::nullopt},
        {R"({"type":"open","session":")" + session + R"(","from":"0123456789ABCDEF0123456789ABCDEF"})", std::nullopt},
        {R"({"type":"signal","session":")" + session + from, std::nullopt},
        {R"({"type":"signal","payload":{"type":"bye","body":{}},"session":")" + session + from, std::nullopt},
        {R"({"type":"presence","hosts":{}})", std::nullopt},
        {R"({"type":"presence","hosts":[{"deviceID":")" + peer.rawValue() + R"(","name":"a","online":true}]})",
         std::nullopt},
        {R"({"type":"error","session":3,"code":"x"})", std::nullopt},
        {R"({"type":"error"})", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto failure = decodeFailure(c.json);
        EXPECT_NE(failure, "(decoded)") << c.json;
        if (c.description) {
            EXPECT_EQ(failure, *c.description) << c.json;
        }
    }
}

TEST(CloudEnvelope, SizeLimitIsCheckedBeforeParsing) {
    auto padded = [](std::size_t size) {
        std::string json = R"({"type":"ping","pad":")";
        json += std::string(size - json.size() - 2, 'x');
        return json + "\"}";
    };
    EXPECT_EQ(decode(padded(65536)), CloudEnvelope::ping());
    EXPECT_EQ(decodeFailure(padded(65537)), "CloudEnvelope exceeds maxBytes (65536)");
    // Not JSON at all, yet the size alone refuses it.
    EXPECT_EQ(decodeFailure(std::string(65537, '[')), "CloudEnvelope exceeds maxBytes (65536)");
}

TEST(CloudEnvelope, DirectionRules) {
    const auto bye = SignalingMessage::bye("x");
    struct Case {
        CloudEnvelope envelope;
        bool toServer;
        bool toDevice;
    };
    const Case cases[] = {
        {CloudEnvelope::open(session, peer, std::nullopt), true, false},
        {CloudEnvelope::open(session, std::nullopt, peer), false, true},
        {CloudEnvelope::open(session, peer, other), false, false},
        {CloudEnvelope::signal(session, peer, std::nullopt, bye), true, false},
        {CloudEnvelope::signal(session, std::nullopt, peer, bye), false, true},
        {CloudEnvelope::close(session, "x"), true, true},
        {CloudEnvelope::status("x"), true, false},
        {CloudEnvelope::presence({}), false, true},
        {CloudEnvelope::error(std::nullopt, "x"), false, true},
        {CloudEnvelope::ping(), true, false},
        {CloudEnvelope::pong(), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.envelope.isValid(Direction::deviceToServer), c.toServer) << c.envelope;
        EXPECT_EQ(c.envelope.isValid(Direction::serverToDevice), c.toDevice) << c.envelope;
    }
    const std::string openTo = R"({"type":"open","session":")" + session + R"(","to":")" + peer.rawValue() + R"("})";
    EXPECT_EQ(decode(openTo), CloudEnvelope::open(session, peer, std::nullopt));
    EXPECT_EQ(decodeFailure(openTo, Direction::serverToDevice), "CloudEnvelope not valid in direction serverToDevice");
    EXPECT_EQ(decodeFailure(R"({"type":"pong"})", Direction::deviceToServer),
              "CloudEnvelope not valid in direction deviceToServer");
    EXPECT_EQ(decodeFailure(R"({"type":"status","line":"x"})", Direction::serverToDevice),
              "CloudEnvelope not valid in direction serverToDevice");
}

TEST(CloudEnvelope, TextCleaning) {
    const std::string acute = "\u0301";
    const std::string spacingMarks = repeated("\u0903", 10);  // spacing combining marks (Mc) are kept
    struct Case {
        const char* name;
        std::string input;
        std::size_t maxCharacters, maxScalars;
        std::string expected;
    };
    const Case cases[] = {
        {"white space runs", "  a \t\n b\u2003\u2003c  ", 64, 256, "a b c"},
        {"only white space and controls", " \t\x01\x7f\u200b\u2028", 64, 256, "closed"},
        {"controls and format characters dropped", "a\x01" "b\u200ec\u2067d\xc2\x85", 64, 256, "abcd"},
        {"format characters keep a pending space", "a \u200b b", 64, 256, "a b"},
        {"300 letters keep 64", std::string(300, 'r'), 64, 256, std::string(64, 'r')},
        {"more than two marks on one character", repeated("e" + repeated(acute, 5), 100), 80, 320,
         repeated("e" + acute + acute, 80)},
        {"scalars limit drops the whole character", repeated("a" + spacingMarks, 30), 64, 256,
         repeated("a" + spacingMarks, 23)},
        {"invalid UTF-8 becomes replacement characters", "a\xff" "b", 64, 256, "a\uFFFDb"},
        {"empty", "", 64, 256, "closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudEnvelope::sanitizedText(c.input, c.maxCharacters, c.maxScalars, "closed"), c.expected) << c.name;
    }
    // The same cleaning on the way in: a received status line and error code.
    const auto line = decode(R"({"type":"status","line":")" + std::string(100, 'x') + R"("})");
    EXPECT_EQ(line, CloudEnvelope::status(std::string(80, 'x')));
    const auto code = decode(R"({"type":"error","code":"bad\u0000\u202e code )" + std::string(100, 'c') + R"("})");
    EXPECT_EQ(code.get<CloudEnvelope::Error>()->code, "bad code " + std::string(55, 'c'));
    EXPECT_EQ(decode(R"({"type":"error","code":" "})").get<CloudEnvelope::Error>()->code, "error");
}

TEST(CloudEnvelope, PresenceDatesKeepTheirFractionWhenReadAndLoseItWhenWritten) {
    const std::string json = R"({"type":"presence","hosts":[{"deviceID":")" + peer.rawValue() +
                             R"(","name":"Desk","online":false,"status":"idle","lastSeenAt":1700000000.5},)" +
                             R"({"deviceID":")" + other.rawValue() + R"(","name":"Laptop","online":true,"status":"x"}]})";
    const auto envelope = decode(json);
    const auto* presence = envelope.get<CloudEnvelope::Presence>();
    ASSERT_TRUE(presence);
    ASSERT_EQ(presence->hosts.size(), 2u);
    using namespace std::chrono;
    EXPECT_EQ(presence->hosts[0].lastSeenAt, SystemTime(seconds(1700000000) + milliseconds(500)));
    EXPECT_FALSE(presence->hosts[1].lastSeenAt);
    EXPECT_EQ(text(envelope), R"({"hosts":[{"deviceID":")" + peer.rawValue() +
                                  R"(","lastSeenAt":1700000000,"name":"Desk","online":false,"status":"idle"},)" +
                                  R"({"deviceID":")" + other.rawValue() +
                                  R"(","lastSeenAt":null,"name":"Laptop","online":true,"status":"x"}],"type":"presence"})");
}

}  // namespace
}  // namespace velto
