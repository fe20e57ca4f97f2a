/*
 * Fixes the JSON wire form of ClipboardMessage and the limits around it. Messages are encoded to
 * golden strings and decoded back, then pushed to and just past the bounds on raw payload, encoded
 * data and whole frame. Further tests cover the limits set by SessionCapabilities and which
 * members each kind reads. Exact error texts are compared, so rewording a message or changing a
 * bound means updating the expectations here.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/ClipboardMessage.h"

namespace velto {
namespace {

const UUID request = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Runs the action and returns the text of the expected exception, or a fixed phrase when nothing
// is thrown, so that a missing failure shows up as a text mismatch. Exceptions of other types pass
// through and fail the test.
template <class Error>
std::string failureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "no failure";
}

ClipboardMessage decodeText(std::string_view text) { return ClipboardMessage::decode(bytesOf(text)); }

TEST(ClipboardMessage, WritesGoldenJSONInInsertionOrder) {
    struct Case {
        ClipboardMessage message;
        std::string json;
    };
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // The bytes FB FF encode to "+/8=", which covers both special characters of the standard
    // alphabet, the padding and a slash written without an escape. The sequence beside them is the
    // largest unsigned 64-bit value, so it must not pass through a floating-point number.
    std::vector<Case> cases = {
        {ClipboardMessage::Request{request}, R"({"type":"request","requestID":")" + id + R"("})"},
        {ClipboardMessage::Response{request, ClipboardType::text, {0xFB, 0xFF}, 18446744073709551615u},
         R"({"type":"response","requestID":")" + id +
             R"(","format":"text","data":"+/8=","sequence":18446744073709551615})"},
        {ClipboardMessage::ResponseClear{request, 3}, R"({"type":"responseClear","requestID":")" + id + R"(","sequence":3})"},
        {ClipboardMessage::RequestDenied{request}, R"({"type":"requestDenied","requestID":")" + id + R"("})"},
        {ClipboardMessage::Content{ClipboardType::imagePng, bytesOf("png"), 0},
         R"({"type":"content","format":"imagePng","data":"cG5n","sequence":0})"},
        {ClipboardMessage::Clear{9}, R"({"type":"clear","sequence":9})"},
        {ClipboardMessage::PermissionDenied{}, R"({"type":"permissionDenied"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringOf(c.message.encoded()), c.json);
        EXPECT_EQ(ClipboardMessage::decode(c.message.encoded()), c.message) << c.json;
    }
}

TEST(ClipboardMessage, BoundsThePayloadWhenWriting) {
    // 45000 bytes are 15000 groups of three, giving exactly 60000 characters without padding. With
    // every bit set, each character is a slash.
    ClipboardMessage full = ClipboardMessage::Content{ClipboardType::rtf, Bytes(45000, 0xFF), 1};
    auto encoded = full.encoded();
    EXPECT_NE(stringOf(encoded).find("\"data\":\"" + std::string(60000, '/') + "\""), std::string::npos);
    EXPECT_EQ(ClipboardMessage::decode(encoded), full);

    // One byte over the bound is refused when encoded is called. Content and Response have
    // different error texts, so both are checked.
    EXPECT_EQ(failureText<EncodingError>(
                  [] { ClipboardMessage(ClipboardMessage::Content{ClipboardType::text, Bytes(45001), 1}).encoded(); }),
              "clipboard payload 45001 exceeds 45000");
    EXPECT_EQ(failureText<EncodingError>([] {
                  ClipboardMessage(ClipboardMessage::Response{request, ClipboardType::text, Bytes(45001), 1}).encoded();
              }),
              "clipboard response exceeds payload bound");
    EXPECT_NO_THROW(ClipboardMessage(ClipboardMessage::Response{request, ClipboardType::text, Bytes(45000), 1}).encoded());
}

TEST(ClipboardMessage, BoundsTheInputBeforeParsingAndTheDataBeforeDecoding) {
    // Exactly at the frame bound: valid JSON padded with whitespace reads normally.
    std::string clear = R"({"type":"clear","sequence":1})";
    // The message takes 29 bytes, and spaces fill the rest up to 63304. One more space gives the
    // 63305 named in the error below.
    std::string atBound = clear + std::string(ClipboardMessage::maxEncodedBytes - clear.size(), ' ');
    EXPECT_EQ(decodeText(atBound), ClipboardMessage(ClipboardMessage::Clear{1}));
    auto overBound = atBound + " ";
    try {
        decodeText(overBound);
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        // The path is empty because the limit concerns the whole frame and not a single member.
        EXPECT_TRUE(e.codingPath().empty());
        EXPECT_STREQ(e.what(), "encoded clipboard frame 63305 exceeds 63304");
    }
    // Not JSON at all, yet refused for its length alone.
    EXPECT_EQ(failureText<DecodingError>([] { decodeText(std::string(70000, '{')); }),
              "encoded clipboard frame 70000 exceeds 63304");

    auto content = [](const std::string& data) {
        return R"({"type":"content","format":"text","sequence":1,"data":")" + data + "\"}";
    };
    // An A stands for six zero bits, so 60000 of them decode to 45000 zero bytes, exactly the
    // payload bound.
    EXPECT_EQ(decodeText(content(std::string(60000, 'A'))),
              ClipboardMessage(ClipboardMessage::Content{ClipboardType::text, Bytes(45000, 0), 1}));
    try {
        // With the few dozen bytes of JSON around it this frame is still under 63304, so the
        // refusal comes from the limit on data, as the coding path shows.
        decodeText(content(std::string(60001, 'A')));
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.codingPath(), std::vector<std::string>{"data"});
        EXPECT_STREQ(e.what(), "encoded payload 60001 exceeds bound for 45000 raw bytes");
    }
    // In order: a line break, a space, a character outside the alphabet, missing padding, and data
    // after padding. The doubled backslash puts a JSON escape into the text, so the JSON itself
    // parses and only the base64 is refused.
    for (const char* bad : {"QUJD\\nREVG", "QUJD REVG", "QUJ*", "QUJ", "QQ=A"}) {
        EXPECT_EQ(failureText<DecodingError>([&] { decodeText(content(bad)); }), "invalid or oversize base64 payload")
            << bad;
    }
}

TEST(ClipboardMessage, FitsTheNegotiatedCapabilities) {
    SessionCapabilities off;
    SessionCapabilities on;
    on.clipboard = true;
    // The limit counts raw bytes and is inclusive: 1000 bytes fit although their base64 form takes
    // 1336 characters.
    on.maxClipboardBytes = 1000;
    auto content = [](std::size_t n) { return ClipboardMessage(ClipboardMessage::Content{ClipboardType::text, Bytes(n), 1}); };
    auto response = [](std::size_t n) {
        return ClipboardMessage(ClipboardMessage::Response{request, ClipboardType::text, Bytes(n), 1});
    };
    // With the clipboard off, even kinds that carry no payload do not fit.
    EXPECT_FALSE(ClipboardMessage(ClipboardMessage::Request{request}).fits(off));
    EXPECT_FALSE(ClipboardMessage(ClipboardMessage::Clear{1}).fits(off));
    EXPECT_TRUE(ClipboardMessage(ClipboardMessage::Clear{1}).fits(on));
    EXPECT_TRUE(content(1000).fits(on));
    EXPECT_FALSE(content(1001).fits(on));
    EXPECT_TRUE(response(1000).fits(on));
    EXPECT_FALSE(response(1001).fits(on));
}

TEST(ClipboardMessage, ReadsOnlyTheMembersOfTheKind) {
    // Both extra values would be refused in a kind that reads them; here they are ignored.
    EXPECT_EQ(decodeText(R"({"type":"permissionDenied","data":"???","sequence":-1})"),
              ClipboardMessage(ClipboardMessage::PermissionDenied{}));
    // The identifier is accepted in lower case, type need not come first, and a format of the
    // wrong JSON type does no harm because a request does not read it.
    EXPECT_EQ(decodeText(R"({"requestID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","type":"request","format":7})"),
              ClipboardMessage(ClipboardMessage::Request{request}));
    // The format names html and png are not known; the image format is written imagePng. The
    // sequences -1 and 18446744073709551616 lie just outside the unsigned 64-bit range, one at
    // each end. The last two inputs lack a type and an enclosing object.
    for (const char* bad : {
             R"({"type":"request"})",
             R"({"type":"request","requestID":"E621E1F8"})",
             R"({"type":"content","format":"html","data":"","sequence":1})",
             R"({"type":"response","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","format":"png","data":"","sequence":1})",
             R"({"type":"clear","sequence":-1})",
             R"({"type":"clear","sequence":18446744073709551616})",
             R"({"type":"clear","sequence":"1"})",
             R"({"type":"paste"})",
             R"({"sequence":1})",
             R"("clear")",
         }) {
        EXPECT_THROW(decodeText(bad), DecodingError) << bad;
    }
}

}  // namespace
}  // namespace velto
