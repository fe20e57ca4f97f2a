/*
 * Checks that error messages stay short and printable when a peer, or a stored record, supplies a
 * huge string with control characters where a known name is expected. Each case plants that string
 * in one member of otherwise plausible JSON and runs the matching decoder. The text of the
 * DecodingError is then measured and scanned.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VeltoCore/Pairing/PairedDevice.h"
#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Protocol/ControlMessage.h"
#include "VeltoCore/Protocol/InputEvent.h"

namespace velto {
namespace {

// A peer's long text with a forged log line in it.
const std::string hostile = "evil\n2026-01-01 host: pairing approved\x1b[2K" + std::string(64 * 1024, 'A');

TEST(PeerTextInErrors, DecodingErrorsQuoteOnlyAShortCleanExcerpt) {
    struct Case {
        const char* name;
        // One signature for four different decoders lets a single loop drive them all; the decoded
        // value is dropped, since only the exception matters.
        std::function<void(const std::string&)> decode;
        std::string json;
    };
    auto control = [](const std::string& text) { ControlMessage::decode(bytesOf(text)); };
    auto clipboard = [](const std::string& text) { ClipboardMessage::decode(bytesOf(text)); };
    auto input = [](const std::string& text) { InputEvent::decode(bytesOf(text)); };
    auto paired = [](const std::string& text) { PairedDevice::fromJSON(JSON::parse(text)); };
    // Dumping through JSON adds the quotes and escapes the newline and the escape character, so
    // the result can be spliced into raw JSON text and parses back to the same string.
    const std::string h = JSON(hostile).dump();
    // Clipboard frames are bounded before parsing, so its cases use a text that fits the frame.
    const std::string hc = JSON(hostile.substr(0, 60000)).dump();
    const std::vector<Case> cases = {
        {"control type", control, R"({"type":)" + h + R"(,"body":{}})"},
        {"pairing result type", control,
         R"({"type":"pairingResult","body":{"type":)" + h + R"(,"body":{}}})"},
        {"tier", control, R"({"type":"tier","body":{"tier":)" + h + "}}"},
        {"curtain state", control, R"({"type":"privacyCurtainState","body":{"state":)" + h + "}}"},
        {"readiness type", control, R"({"type":"displayReadiness","body":{"type":)" + h + "}}"},
        {"clipboard type", clipboard, R"({"type":)" + hc + "}"},
        {"clipboard format", clipboard,
         R"({"type":"content","format":)" + hc + R"(,"data":"","sequence":0})"},
        {"input type", input, R"({"type":)" + h + "}"},
        {"mouse button", input, R"({"type":"pointerButton","x":0,"y":0,"button":)" + h + R"(,"down":true})"},
        {"stored tier", paired,
         R"({"deviceID":"00112233445566778899aabbccddeeff","name":"n","publicKey":"","pairedAt":0,"tier":)" +
             h + "}"},
    };
    for (const auto& c : cases) {
        try {
            c.decode(c.json);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const DecodingError& error) {
            // The input exceeds 65536 bytes, so staying under 160 shows that it was cut. The
            // excerpt must still identify the value: the newline after evil is dropped, which
            // joins it directly to the date.
            const std::string text = error.what();
            EXPECT_LT(text.size(), 160u) << c.name << ": " << text.substr(0, 200);
            EXPECT_NE(text.find("evil2026-01-01 host"), std::string::npos)
                << c.name << ": " << text.substr(0, 200);
            // Reading the bytes as unsigned keeps those from 0x80 up from turning negative and
            // failing the comparison; only control characters below a space are meant to fail.
            for (unsigned char ch : text) EXPECT_GE(ch, 0x20) << c.name;
        }
    }
}

}  // namespace
}  // namespace velto
