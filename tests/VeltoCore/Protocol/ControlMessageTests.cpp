/*
 * Pins the JSON form of ControlMessage in both directions. The golden test encodes one message of
 * every listed kind, compares the exact text and decodes it again, so a change in key order,
 * escaping or field names shows up as a failure. The other tests cover what the golden text
 * cannot: the 32-byte rule for pairing fields, input that is accepted although it is not what the
 * encoder would write, and input that must end in a DecodingError. The helpers at the top supply
 * the shared session identifier, a nonce and a small valid layout.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/ControlMessage.h"
#include "VeltoCore/Support/Base64.h"

namespace velto {
namespace {

// This value and sessionText hold the same identifier, so they have to be changed together. The
// result of fromString is dereferenced during static initialisation, which means the literal must
// be a well-formed UUID.
const UUID session = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const std::string sessionText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

ControlMessage decodeText(std::string_view text) { return ControlMessage::decode(bytesOf(text)); }

// 32 bytes whose Base64 holds a slash, so the escaping shows.
Bytes nonce() {
    // Six one-bits in a row encode as a slash, so a run of 0xFF gives a run of slashes. The
    // leading 0x01 makes the start differ from the rest: 01 FF FF becomes "Af//", which would
    // reveal bytes written in the wrong order.
    Bytes bytes(32, 0xFF);
    bytes[0] = 0x01;
    return bytes;
}

// Has to pass layout validation, because toJSON throws for an invalid layout. The frame is even in
// both directions, and the single display fills both the desktop and the stream.
DesktopLayout layout() {
    DesktopLayout l;
    l.sessionID = session;
    l.frameWidth = 2;
    l.frameHeight = 2;
    l.desktopBounds = {0, 0, 2, 2};
    l.displays = {{5, {0, 0, 2, 2}, {0, 0, 2, 2}, 2, 2, true}};
    return l;
}

TEST(ControlMessage, WritesGoldenJSONWithSortedKeysAndEscapedSlashes) {
    const std::string nonceText = base64Encode(nonce());
    // 32 bytes make ten groups of three and two bytes left over, so eleven groups of four
    // characters come out, 44 with the padding. The assertion stops the test before a wrong Base64
    // text can spoil the expected strings below.
    ASSERT_EQ(nonceText.size(), 44u);
    std::string escaped;
    // Puts a backslash before every slash, as the encoder does. The other Base64 characters, plus
    // and equals included, stand unescaped in JSON.
    for (char c : nonceText) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    // Seven arguments give eight JSON keys: highResolutionCanvas is not passed and is expected as
    // false. The distinct values 45000, 0 and 1 tell the three numeric fields apart in the golden
    // text.
    SessionCapabilities capabilities(true, true, false, false, 0, 45000, 1);
    struct Case {
        ControlMessage message;
        std::string json;
    };
    // Keys are sorted at every depth, so "body" comes before "type". A pairingResult carries a
    // second body and type pair inside the outer body, while displayReadiness has just a type
    // there. An emergencyStop has no fields but still writes an empty body object. The display
    // identifier 4294967295 is the largest 32-bit value and must not turn negative.
    std::vector<Case> cases = {
        {ControlMessage::PairingNonce{nonce()}, R"({"body":{"data":")" + escaped + R"("},"type":"pairingNonce"})"},
        {ControlMessage::HostPairingNonce{nonce()}, R"({"body":{"data":")" + escaped + R"("},"type":"hostPairingNonce"})"},
        {ControlMessage::PairingProof{nonce()}, R"({"body":{"data":")" + escaped + R"("},"type":"pairingProof"})"},
        {ControlMessage::PairingResult{PairingResult::rejected(2)},
         R"({"body":{"body":{"attemptsLeft":2},"type":"rejected"},"type":"pairingResult"})"},
        {ControlMessage::PairingResult{PairingResult::accepted(AuthorizationTier::desktopOnly)},
         R"({"body":{"body":{"tier":"desktopOnly"},"type":"accepted"},"type":"pairingResult"})"},
        {ControlMessage::Tier{AuthorizationTier::viewOnly}, R"({"body":{"tier":"viewOnly"},"type":"tier"})"},
        {ControlMessage::DisplayReadiness{DisplayReadiness::locked()}, R"({"body":{"type":"locked"},"type":"displayReadiness"})"},
        {ControlMessage::SelectDisplay{4294967295u}, R"({"body":{"displayID":4294967295},"type":"selectDisplay"})"},
        {ControlMessage::Capabilities{capabilities},
         R"({"body":{"audio":true,"clipboard":true,"desktopCanvasVersion":1,"displaySwitching":false,)"
         R"("fileTransfer":false,"highResolutionCanvas":false,"maxClipboardBytes":45000,"maxFileChunkBytes":0},)"
         R"("type":"capabilities"})"},
        {ControlMessage::EmergencyStop{}, R"({"body":{},"type":"emergencyStop"})"},
        {ControlMessage::DesktopLayout{layout()},
         R"({"body":{"desktopBounds":{"height":2,"width":2,"x":0,"y":0},"displays":[{"displayID":5,)"
         R"("globalBounds":{"height":2,"width":2,"x":0,"y":0},"isMain":true,"nativePixelHeight":2,)"
         R"("nativePixelWidth":2,"streamRect":{"height":2,"width":2,"x":0,"y":0}}],"frameHeight":2,)"
         R"("frameWidth":2,"sessionID":")" + sessionText + R"("},"type":"desktopLayout"})"},
        {ControlMessage::DesktopLayoutAccepted{session},
         R"({"body":{"sessionID":")" + sessionText + R"("},"type":"desktopLayoutAccepted"})"},
        {ControlMessage::DesktopInputReady{session},
         R"({"body":{"sessionID":")" + sessionText + R"("},"type":"desktopInputReady"})"},
        {ControlMessage::PrivacyCurtainRequest{true}, R"({"body":{"enabled":true},"type":"privacyCurtainRequest"})"},
        {ControlMessage::PrivacyCurtainState{PrivacyCurtainState::ended},
         R"({"body":{"state":"ended"},"type":"privacyCurtainState"})"},
    };
    for (const auto& c : cases) {
        // The text comparison fixes the outgoing form, and the second check proves that decoding
        // loses nothing. Both are needed, since an encoder and decoder that share a mistake would
        // still agree with each other.
        EXPECT_EQ(stringOf(c.message.encoded()), c.json);
        EXPECT_EQ(ControlMessage::decode(c.message.encoded()), c.message) << c.json;
    }
}

TEST(ControlMessage, PairingFieldsHoldExactly32Bytes) {
    for (std::size_t size : {31u, 33u, 0u}) {
        // Building a message with a wrong size is allowed; the length is checked when encoded()
        // runs. That is why the construction stands outside the try block.
        for (auto message : {ControlMessage(ControlMessage::PairingNonce{Bytes(size)}),
                             ControlMessage(ControlMessage::HostPairingNonce{Bytes(size)}),
                             ControlMessage(ControlMessage::PairingProof{Bytes(size)})}) {
            try {
                message.encoded();
                ADD_FAILURE() << "wrote " << size << " bytes";
            } catch (const EncodingError& e) {
                EXPECT_EQ(e.description(), "expected 32 bytes, got " + std::to_string(size));
            }
        }
    }
    // Writes the JSON by hand, because encoded() refuses the wrong sizes this test needs. The type
    // comes before the body here, so reading must not depend on the sorted order.
    auto proofOf = [](std::size_t size) {
        return R"({"type":"pairingProof","body":{"data":")" + base64Encode(Bytes(size, 7)) + R"("}})";
    };
    // The correct length goes first, which shows that the failures below come from the size and
    // not from the handwritten text.
    EXPECT_EQ(decodeText(proofOf(32)), ControlMessage(ControlMessage::PairingProof{Bytes(32, 7)}));
    for (std::size_t size : {31u, 33u}) {
        try {
            decodeText(proofOf(size));
            ADD_FAILURE() << "read " << size << " bytes";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
            // The coding path ends at "body" and does not name the "data" key inside it. Code that
            // reports errors by path sees this shorter form.
            EXPECT_EQ(e.codingPath(), std::vector<std::string>{"body"});
            EXPECT_EQ(e.description(), "expected 32 bytes, got " + std::to_string(size));
        }
    }
}

// Reading accepts more than writing produces: a missing or unsuitable body for a message without
// fields, unknown keys at both levels, and a lowercase UUID.
TEST(ControlMessage, ReadsLeniently) {
    EXPECT_EQ(decodeText(R"({"type":"emergencyStop"})"), ControlMessage(ControlMessage::EmergencyStop{}));
    EXPECT_EQ(decodeText(R"({"type":"emergencyStop","body":7})"), ControlMessage(ControlMessage::EmergencyStop{}));
    EXPECT_EQ(decodeText(R"({"type":"selectDisplay","extra":[1],"body":{"displayID":4294967295,"x":1}})"),
              ControlMessage(ControlMessage::SelectDisplay{4294967295u}));
    auto accepted = decodeText(R"({"type":"desktopLayoutAccepted","body":{"sessionID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}})");
    EXPECT_EQ(accepted, ControlMessage(ControlMessage::DesktopLayoutAccepted{session}));
    // The identifier was read in lowercase and is written in uppercase. Decoding followed by
    // encoding therefore normalises the text and need not return the same bytes.
    EXPECT_NE(stringOf(accepted.encoded()).find(sessionText), std::string::npos);
    EXPECT_EQ(decodeText(R"({"type":"privacyCurtainState","body":{"state":"ended"}})"),
              ControlMessage(ControlMessage::PrivacyCurtainState{PrivacyCurtainState::ended}));
    EXPECT_EQ(ControlMessage(ControlMessage::EmergencyStop{}), ControlMessage(ControlMessage::EmergencyStop{}));
    EXPECT_NE(ControlMessage(ControlMessage::DesktopInputReady{session}),
              ControlMessage(ControlMessage::DesktopInputReady{UUID::random()}));
    // Both messages hold the same session, so the kind of message has to take part in the
    // comparison.
    EXPECT_NE(ControlMessage(ControlMessage::DesktopInputReady{session}),
              ControlMessage(ControlMessage::DesktopLayoutAccepted{session}));
}

TEST(ControlMessage, RefusesMalformedMessages) {
    // The layout is serialised while it is valid and spoiled afterwards, because toJSON would
    // throw on an odd frame width. The decoder then meets a width of 3 and has to run the
    // validation itself.
    auto invalidLayout = layout().toJSON();
    invalidLayout["frameWidth"] = 3;
    // The two numeric display identifiers lie one step outside the 32-bit range, at -1 and
    // 4294967296. Message and state names are case-sensitive, a number does not pass for a
    // boolean, and a capabilities body with a single key is incomplete. The last two entries are
    // an array in place of an object and text that is not complete JSON.
    for (const std::string& bad : {
             std::string(R"({"type":"selectDisplay","body":{"displayID":-1}})"),
             std::string(R"({"type":"selectDisplay","body":{"displayID":4294967296}})"),
             std::string(R"({"type":"selectdisplay","body":{"displayID":1}})"),
             std::string(R"({"type":"unknown","body":{}})"),
             std::string(R"({"body":{}})"),
             std::string(R"({"type":"tier"})"),
             std::string(R"({"type":"tier","body":{"tier":"admin"}})"),
             std::string(R"({"type":"privacyCurtainRequest","body":{"enabled":1}})"),
             std::string(R"({"type":"privacyCurtainState","body":{"state":"Off"}})"),
             std::string(R"({"type":"desktopInputReady","body":{"sessionID":"nope"}})"),
             std::string(R"({"type":"pairingNonce","body":{"data":"not base64"}})"),
             std::string(R"({"type":"pairingResult","body":{"type":"maybe","body":{}}})"),
             std::string(R"({"type":"capabilities","body":{"audio":true}})"),
             std::string(R"({"type":"displayReadiness","body":{"type":"ready"}})"),
             R"({"type":"desktopLayout","body":)" + invalidLayout.dump() + "}",
             std::string("[1,2]"),
             std::string("{"),
         }) {
        // JSON syntax errors must also arrive as DecodingError, so a caller needs one catch clause
        // for everything that can go wrong in decode.
        EXPECT_THROW(decodeText(bad), DecodingError) << bad;
    }
}

}  // namespace
}  // namespace velto
