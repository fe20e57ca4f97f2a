/*
 * Fixes the rules for the set of features two peers offer each other: its JSON form, which
 * combinations are valid, and how two offers are reduced to a common one. Validation runs on both
 * reading and writing, so an invalid value is stopped in either direction, with the problem text
 * as the error message. Intersecting is the exception: it accepts invalid offers and must still
 * produce a valid result.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/SessionCapabilities.h"

namespace velto {
namespace {

using Caps = SessionCapabilities;

// Sorted keys make the text predictable enough to compare with a literal. toJSON validates first,
// so this throws EncodingError for an invalid value.
std::string written(const Caps& caps) { return writeJSON(caps.toJSON(), JSONStyle::sortedKeys); }

Caps decoded(std::string_view text) { return Caps::fromJSON(parseJSON(text)); }

TEST(SessionCapabilitiesPresets, AreValidAndWriteWithoutCanvasOrCurtain) {
    EXPECT_EQ(Caps::legacyUnsupported, Caps::v1Baseline);
    EXPECT_NE(Caps::standard, Caps::legacyUnsupported);
    EXPECT_TRUE(Caps::standard.audio);
    for (const Caps* preset : {&Caps::legacyUnsupported, &Caps::v1Baseline, &Caps::standard}) {
        EXPECT_EQ(preset->validationProblem(), std::nullopt);
    }
    // An unset canvas version and a false curtain leave no key behind, whereas
    // highResolutionCanvas is written even when it is false. The same holds for the standard
    // preset below, which differs only in audio.
    EXPECT_EQ(written(Caps::legacyUnsupported),
              R"({"audio":false,"clipboard":false,"displaySwitching":false,"fileTransfer":false,)"
              R"("highResolutionCanvas":false,"maxClipboardBytes":0,"maxFileChunkBytes":0})");
    EXPECT_EQ(written(Caps::standard),
              R"({"audio":true,"clipboard":false,"displaySwitching":false,"fileTransfer":false,)"
              R"("highResolutionCanvas":false,"maxClipboardBytes":0,"maxFileChunkBytes":0})");
}

TEST(SessionCapabilitiesJSON, WritesEveryFieldOfAFullValueAndReadsItBack) {
    const Caps& host = Caps::hostCapabilityOffer;
    EXPECT_EQ(host.validationProblem(), std::nullopt);
    const char* golden =
        R"({"audio":true,"clipboard":true,"desktopCanvasVersion":1,"displaySwitching":true,"fileTransfer":true,)"
        R"("highResolutionCanvas":true,"maxClipboardBytes":45000,"maxFileChunkBytes":45000,"privacyCurtain":true})";
    // Comparing with fixed text as well as reading it back matters, because a key renamed in both
    // directions would still survive a plain round trip.
    EXPECT_EQ(written(host), golden);
    EXPECT_EQ(decoded(golden), host);
}

TEST(SessionCapabilitiesJSON, ReadsOptionalFlagsAsFalseAndIgnoresUnknownKeys) {
    // The base holds just the six required members, so what each extra adds is the only variation.
    // An absent optional member, an explicit null and a false curtain all lead to the standard
    // preset.
    const char* base = R"("audio":true,"clipboard":false,"fileTransfer":false,"displaySwitching":false,)"
                       R"("maxFileChunkBytes":0,"maxClipboardBytes":0)";
    for (std::string extra : {"", R"(,"privacyCurtain":false)", R"(,"privacyCurtain":null,"highResolutionCanvas":null)",
                              R"(,"desktopCanvasVersion":null,"future":{"x":1})"}) {
        Caps caps = decoded("{" + std::string(base) + extra + "}");
        EXPECT_EQ(caps, Caps::standard) << extra;
    }
}

TEST(SessionCapabilitiesJSON, RefusesMissingMembersAndInvalidValues) {
    try {
        // Only audio is left out, and the error must name that key, so a peer's incomplete offer
        // can be told apart from one with bad values.
        decoded(R"({"clipboard":false,"fileTransfer":false,"displaySwitching":false,)"
                R"("maxFileChunkBytes":0,"maxClipboardBytes":0})");
        FAIL() << "decoded without audio";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.key(), "audio");
    }
    try {
        // This value breaks two rules: high resolution without a canvas version, and a clipboard
        // enabled with 0 bytes. Only the canvas problem is reported. All validation failures seen
        // here arrive as dataCorrupted, and key() is maxFileChunkBytes even though the text is
        // about the canvas.
        decoded(R"({"audio":false,"clipboard":true,"fileTransfer":false,"displaySwitching":false,)"
                R"("maxFileChunkBytes":0,"maxClipboardBytes":0,"highResolutionCanvas":true})");
        FAIL() << "decoded an invalid value";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.key(), "maxFileChunkBytes");
        EXPECT_STREQ(error.what(), "highResolutionCanvas requires canvas v1");
    }
}

TEST(SessionCapabilitiesJSON, RefusesToWriteAnInvalidValue) {
    Caps caps(false, true, false, false, 0, 0);
    try {
        caps.toJSON();
        FAIL() << "wrote an invalid value";
    } catch (const EncodingError& error) {
        EXPECT_STREQ(error.what(), "maxClipboardBytes is 0 while its feature is enabled");
    }
}

// Only one problem is returned, so the order of the checks is part of the contract. Canvas rules
// come before sizes, as the first row shows with its chunk size of -5, and the chunk size comes
// before the clipboard size, as the last row shows. Within a size the range is checked before the
// feature switch: -1 with file transfer off is reported as out of range. High resolution and the
// curtain need version 1 exactly, while any version from 1 to 255 is valid without them.
TEST(SessionCapabilitiesValidation, ReportsTheFirstProblem) {
    struct Case {
        Caps caps;
        std::optional<std::string> problem;
    };
    // (audio, clipboard, fileTransfer, displaySwitching, chunk, clipboardBytes, canvas, highRes, curtain)
    const Case cases[] = {
        {Caps(false, false, false, false, -5, 1, std::nullopt, true), "highResolutionCanvas requires canvas v1"},
        {Caps(false, false, false, false, 0, 0, 2, true), "highResolutionCanvas requires canvas v1"},
        {Caps(false, false, false, false, 0, 0, 2, false, true), "privacyCurtain requires canvas v1"},
        {Caps(false, false, false, false, 0, 0, std::nullopt, false, true), "privacyCurtain requires canvas v1"},
        {Caps(false, false, false, false, 0, 0, 2), std::nullopt},
        {Caps(false, false, false, false, 0, 0, 255), std::nullopt},
        {Caps(false, false, false, false, 0, 0, 1, true, true), std::nullopt},
        {Caps(false, false, false, false, 0, 0, 0), "desktopCanvasVersion outside 1...255"},
        {Caps(false, false, false, false, 0, 0, 256), "desktopCanvasVersion outside 1...255"},
        {Caps(false, false, true, false, 48000, 0), std::nullopt},
        {Caps(false, false, true, false, 48001, 0), "maxFileChunkBytes 48001 outside 0...48000"},
        {Caps(false, false, true, false, 0, 0), "maxFileChunkBytes is 0 while its feature is enabled"},
        {Caps(false, false, true, false, -1, 0), "maxFileChunkBytes -1 outside 0...48000"},
        {Caps(false, false, false, false, -1, 0), "maxFileChunkBytes -1 outside 0...48000"},
        {Caps(false, false, false, false, 10, 0), "maxFileChunkBytes is 10 while its feature is disabled"},
        {Caps(false, false, false, false, 0, 100), "maxClipboardBytes is 100 while its feature is disabled"},
        {Caps(false, true, false, false, 0, 45001), "maxClipboardBytes 45001 outside 0...45000"},
        {Caps(false, true, false, false, 0, 0), "maxClipboardBytes is 0 while its feature is enabled"},
        {Caps(false, true, false, false, 0, 45000), std::nullopt},
        {Caps(false, false, true, false, 60000, 100), "maxFileChunkBytes 60000 outside 0...48000"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].caps.validationProblem(), cases[i].problem) << "case " << i;
    }
}

// A feature survives only if both sides have it, and its size is the smaller of the two after each
// is held between 0 and the ceiling. For chunk sizes 60000 and 50000 that gives 48000. For -7 and
// 100 it gives 0, which also turns file transfer off, since an enabled feature with size 0 would
// be invalid; the clipboard in that row keeps min(30, 20) = 20.
TEST(SessionCapabilitiesIntersection, IsSymmetricAndAlwaysValid) {
    struct Case {
        Caps a;
        Caps b;
        Caps expected;
    };
    const Case cases[] = {
        // Client speaks canvas 1 with curtain and high resolution; the host has no high resolution.
        {Caps(true, true, true, true, 48000, 45000, 1, true, true), Caps(true, true, true, true, 45000, 45000, 1, false, true),
         Caps(true, true, true, true, 45000, 45000, 1, false, true)},
        // Equal versions other than 1 agree on no canvas at all.
        {Caps(false, false, false, false, 0, 0, 2), Caps(false, false, false, false, 0, 0, 2), Caps()},
        {Caps(false, false, false, false, 0, 0, 1, true, true), Caps(), Caps()},
        {Caps(false, false, true, false, 0, 0), Caps(false, false, true, false, 48000, 0), Caps()},
        // Out-of-range sizes from a peer are capped, negative ones count as 0.
        {Caps(false, true, true, false, 60000, 50000), Caps(false, true, true, false, 50000, 90000),
         Caps(false, true, true, false, 48000, 45000)},
        {Caps(false, true, true, false, -7, 30), Caps(false, true, true, false, 100, 20),
         Caps(false, true, false, false, 0, 20)},
        {Caps(false, true, false, false, 0, 100), Caps(false, true, false, false, 0, 100), Caps(false, true, false, false, 0, 100)},
        {Caps(true, false, false, true, 0, 0), Caps(true, false, false, false, 0, 0), Caps(true, false, false, false, 0, 0)},
        {Caps::standard, Caps::standard, Caps::standard},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        Caps ab = c.a.intersect(c.b);
        EXPECT_EQ(ab, c.expected) << "case " << i;
        // Swapping the operands must change nothing, so that two peers computing the result from
        // their own side reach the same agreement.
        EXPECT_EQ(c.b.intersect(c.a), ab) << "case " << i;
        // Several inputs are invalid themselves, but the result has to pass validation because
        // toJSON would otherwise throw on it.
        EXPECT_EQ(ab.validationProblem(), std::nullopt) << "case " << i;
    }
}

}  // namespace
}  // namespace velto
