/*
 * Tests the binding of a session description to a device key. The SHA-256 fingerprint is taken
 * from the SDP text and brought to upper case, then signed together with a hash of the whole text.
 * Verification has to fail as soon as the text, the stored fingerprint, the signature or the key
 * no longer fits the others. Signing therefore depends on extraction: without a single clear
 * fingerprint nothing is signed.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Crypto/CryptoLabels.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Protocol/SignedSDP.h"

namespace velto {
namespace {

constexpr const char* lowerFingerprint =
    "4a:ad:b9:b1:3f:82:18:3b:54:02:12:df:3e:5d:49:6b:19:e5:7c:ab:3e:4d:f6:d0:87:12:9c:b7:b8:7e:4e:9d";
constexpr const char* upperFingerprint =
    "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3E:4D:F6:D0:87:12:9C:B7:B8:7E:4E:9D";
// Differs from the other two only in its first byte, which is 00 instead of 4A, so a comparison
// has to cover the full value from the start.
constexpr const char* otherFingerprint =
    "00:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3E:4D:F6:D0:87:12:9C:B7:B8:7E:4E:9D";

// The fingerprint lines are inserted as given and must bring their own line ends; eol applies only
// to the fixed lines around them. An empty string yields an SDP without a fingerprint.
std::string sdpWith(const std::string& fingerprintLines, const char* eol = "\n") {
    return std::string("v=0") + eol + "o=- 1 2 IN IP4 127.0.0.1" + eol + "s=-" + eol + fingerprintLines +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" + eol;
}

TEST(SignedSDPFingerprint, FollowsTheLineRules) {
    std::string lower(lowerFingerprint), upper(upperFingerprint), other(otherFingerprint);
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases = {
        {"one line, lower-case value", sdpWith("a=fingerprint:sha-256 " + lower + "\n"), upper},
        {"mixed case, two spaces", sdpWith("A=Fingerprint:SHA-256  " + lower + "\n"), upper},
        {"tab separator", sdpWith("a=fingerprint:sha-256\t" + lower + "\n"), upper},
        {"CR LF lines", sdpWith("a=fingerprint:sha-256 " + lower + "\r\n", "\r\n"), upper},
        {"Unicode line separator", "v=0\xE2\x80\xA8" "a=fingerprint:sha-256 " + lower + "\xC2\x85s=-", upper},
        {"same value twice in both cases",
         sdpWith("a=fingerprint:sha-256 " + lower + "\na=fingerprint:sha-256 " + upper + "\n"), upper},
        {"no fingerprint line", sdpWith(""), std::nullopt},
        {"two different values",
         sdpWith("a=fingerprint:sha-256 " + lower + "\na=fingerprint:sha-256 " + other + "\n"), std::nullopt},
        {"sha-1 line beside a sha-256 line",
         sdpWith("a=fingerprint:sha-256 " + lower + "\na=fingerprint:sha-1 AA:BB\n"), std::nullopt},
        {"trailing third piece", sdpWith("a=fingerprint:sha-256 " + lower + " extra\n"), std::nullopt},
        {"algorithm without value", sdpWith("a=fingerprint:sha-256\n"), std::nullopt},
        {"value only", sdpWith("a=fingerprint:" + lower + "\n"), std::nullopt},
        {"prefix not at line start", sdpWith("x a=fingerprint:sha-256 " + lower + "\n"), std::nullopt},
        {"paragraph separator and vertical tab",
         "v=0\xE2\x80\xA9"
         "a=fingerprint:sha-256 " +
             lower + "\x0Bs=-",
         upper},
        {"non-ASCII text beside the line",
         sdpWith("s=\xC3\xA9t\xC3\xA9\na=fingerprint:sha-256 " + lower + "\ni=\xE2\x80\x94\n"), upper},
        {"Unicode white space inside the line", sdpWith("a=fingerprint:sha-256\xE2\x80\x83" + lower + "\n"),
         upper},
        {"non-ASCII letter in the prefix", sdpWith("a=f\xC4\xB0ngerprint:sha-256 " + lower + "\n"),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SignedSDP::fingerprint(c.sdp), c.expected) << c.name;
}

TEST(SignedSDP, SignsAndVerifies) {
    SoftwareDeviceSigner signer;
    std::string sdp = sdpWith("a=fingerprint:sha-256 " + std::string(lowerFingerprint) + "\n");
    SignedSDP signedSDP(sdp, signer);
    EXPECT_EQ(signedSDP.sdp(), sdp);
    EXPECT_EQ(signedSDP.fingerprint(), upperFingerprint);
    EXPECT_EQ(signedSDP.publicKey(), signer.publicKey());
    EXPECT_TRUE(signedSDP.verify());
    // Passing a key also demands that the carried key be that one, so a signature that is valid
    // for its own key fails against another device's key or an empty one.
    EXPECT_TRUE(signedSDP.verify(signer.publicKey()));
    EXPECT_FALSE(signedSDP.verify(SoftwareDeviceSigner().publicKey()));
    EXPECT_FALSE(signedSDP.verify(Bytes{}));

    Bytes payload = SignedSDP::signingPayload(signedSDP.fingerprint(), sdp);
    // The payload is a 12-byte domain label, the fingerprint as 95 characters (64 hex digits and
    // 31 colons) and a 32-byte hash. This must be an assertion, since the slices below would run
    // out of range on a shorter payload.
    ASSERT_EQ(payload.size(), 12u + 95u + 32u);
    EXPECT_EQ(stringOf(ByteView(payload).first(12)), cryptolabels::signedSDPDomain);
    EXPECT_EQ(Bytes(payload.end() - 32, payload.end()), sha256(bytesOf(sdp)));

    // Works on a copy, so each row starts from the intact signed value and carries exactly one
    // alteration.
    auto tampered = [&](auto change) {
        SignedSDP copy = signedSDP;
        change(copy);
        return copy;
    };
    std::string changedSDP = sdp;
    // Turns v=0 into v10 and leaves the fingerprint line alone, so the failure must come from the
    // hash of the text.
    changedSDP[1] = '1';
    std::vector<std::pair<const char*, SignedSDP>> broken = {
        {"one character of the SDP", tampered([&](SignedSDP& s) { s.setSdp(changedSDP); })},
        {"stored fingerprint in lower case", tampered([](SignedSDP& s) { s.setFingerprint(lowerFingerprint); })},
        {"stored fingerprint replaced", tampered([](SignedSDP& s) { s.setFingerprint(otherFingerprint); })},
        {"fingerprint replaced in both places", tampered([&](SignedSDP& s) {
             // Text and stored fingerprint agree with each other here, which leaves the signature
             // as the only thing that can expose the change.
             s.setSdp(sdpWith("a=fingerprint:sha-256 " + std::string(otherFingerprint) + "\n"));
             s.setFingerprint(otherFingerprint);
         })},
        {"signature cut", tampered([](SignedSDP& s) {
             Bytes sig = s.signature();
             sig.pop_back();
             s.setSignature(sig);
         })},
        {"carried key swapped", tampered([](SignedSDP& s) { s.setPublicKey(SoftwareDeviceSigner().publicKey()); })},
    };
    for (const auto& [name, value] : broken) {
        EXPECT_FALSE(value.verify()) << name;
        // Naming the value's own carried key as the expected one must not rescue it; the key match
        // comes on top of the signature check and does not replace it.
        EXPECT_FALSE(value.verify(value.publicKey())) << name;
    }
}

TEST(SignedSDP, MissingFingerprintFailsWithoutAskingTheSigner) {
    struct CountingSigner final : DeviceSigner {
        SoftwareDeviceSigner inner;
        // Mutable because signature is const in the interface, yet has to count its calls.
        mutable int calls = 0;
        const Bytes& publicKey() const override { return inner.publicKey(); }
        Bytes signature(ByteView message) const override {
            ++calls;
            return inner.signature(message);
        }
    } signer;
    try {
        SignedSDP(sdpWith(""), signer);
        FAIL() << "expected missingFingerprint";
    } catch (const SignedSDPError& error) {
        EXPECT_EQ(error, SignedSDPError::missingFingerprint());
    }
    // The fingerprint is looked up before the signer is used, so a failed attempt costs no signing
    // operation.
    EXPECT_EQ(signer.calls, 0);
    // This constructor takes the parts as they are and does not throw on a missing fingerprint; it
    // is verify that turns such a value down.
    SignedSDP unsignedSDP(sdpWith(""), "", signer.publicKey(), {});
    EXPECT_FALSE(unsignedSDP.verify());
}

TEST(SignedSDP, JSONRoundTripRequiresAllFourKeys) {
    SignedSDP value("v=0\r\na=x/y\r\n", upperFingerprint, Bytes{4, 1, 2}, Bytes{0x30, 0});
    JSON json = value.toJSON();
    // The byte fields are Base64: 04 01 02 becomes BAEC and 30 00 becomes MAA=. The slash in the
    // SDP stays unescaped, and the line ends are written as \r\n escapes.
    EXPECT_EQ(writeJSON(json, JSONStyle::sortedKeys),
              std::string(R"({"fingerprint":")") + upperFingerprint +
                  R"(","publicKey":"BAEC","sdp":"v=0\r\na=x/y\r\n","signature":"MAA="})");
    // An additional member must not disturb reading, whereas each of the four known ones is
    // required, as the loop shows by erasing one at a time from a fresh copy.
    json["unknown"] = 1;
    EXPECT_EQ(SignedSDP::fromJSON(json), value);
    for (const char* key : {"sdp", "fingerprint", "publicKey", "signature"}) {
        JSON missing = value.toJSON();
        missing.erase(key);
        EXPECT_THROW(SignedSDP::fromJSON(missing), DecodingError) << key;
    }
}

}  // namespace
}  // namespace velto
