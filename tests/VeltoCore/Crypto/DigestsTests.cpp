/*
 * Checks the hashing, HMAC, key derivation and random helpers, along with the fixed label texts.
 * Known answers pin the one-shot functions, which then serve as the reference for the running
 * SHA-256. The failure tests make sure that a wrong code or a failing random source is reported.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Crypto/CryptoError.h"
#include "VeltoCore/Crypto/CryptoLabels.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Crypto/SecureRandom.h"

namespace velto {
namespace {

// Dereferences the parsed result without a check, so it takes only valid hexadecimal literals.
Bytes hex(std::string_view text) { return *bytesFromHex(text); }

TEST(Digests, MatchPublishedVectors) {
    EXPECT_EQ(hexString(sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexString(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231, case 2.
    EXPECT_EQ(hexString(hmacSHA256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 5869, cases 1 and 3 (the second without salt and info).
    Bytes ikm(22, 0x0b);
    // The 42 requested bytes are more than one 32-byte HMAC block, so the second block is needed
    // and is cut to 10 bytes.
    EXPECT_EQ(hexString(hkdfSHA256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hexString(hkdfSHA256(ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Digests, RunningSHA256MatchesOneShotAtEveryStep) {
    Bytes data(100003);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    SHA256 running;
    EXPECT_EQ(running.finalized(), sha256({}));
    std::size_t fed = 0;
    // Uneven pieces, with a look at the digest so far after each: finishing never disturbs the state.
    for (std::size_t chunk : {0u, 1u, 63u, 64u, 65u, 48000u, 51810u}) {
        running.update(ByteView(data).subspan(fed, chunk));
        fed += chunk;
        EXPECT_EQ(running.finalized(), sha256(ByteView(data).first(fed))) << fed;
    }
    ASSERT_EQ(fed, data.size());
    // A copy carries its own state: feeding it must leave the original's digest alone, and moving
    // it must keep what was fed.
    SHA256 copy = running;
    copy.update(bytesOf("x"));
    EXPECT_EQ(running.finalized(), sha256(data));
    Bytes extended = data;
    extended.push_back('x');
    EXPECT_EQ(copy.finalized(), sha256(extended));
    SHA256 moved = std::move(copy);
    EXPECT_EQ(moved.finalized(), sha256(extended));
}

TEST(Digests, HMACCheckRefusesAnyOtherCode) {
    Bytes key = bytesOf("key"), message = bytesOf("message");
    Bytes mac = hmacSHA256(key, message);
    EXPECT_TRUE(isValidHMACSHA256(mac, key, message));
    Bytes flipped = mac;
    // Changes only the last byte, so a comparison that stopped early would be noticed. The other
    // bad codes have the wrong length, including none at all.
    flipped[31] ^= 1;
    Bytes shortened(mac.begin(), mac.end() - 1);
    Bytes longer = mac;
    longer.push_back(0);
    for (const Bytes& bad : {flipped, shortened, longer, Bytes{}}) EXPECT_FALSE(isValidHMACSHA256(bad, key, message));
    EXPECT_FALSE(isValidHMACSHA256(mac, bytesOf("other"), message));
}

TEST(SecureRandom, FailsWhenTheSourceFails) {
    EXPECT_EQ(secureRandomBytes(32).size(), 32u);
    // Two equal draws of 32 random bytes are too unlikely to make this test flaky in practice.
    EXPECT_NE(secureRandomBytes(32), secureRandomBytes(32));
    try {
        // This source returns 0 without touching the buffer. The call must throw, since returning
        // the bytes would pass off unfilled memory as random.
        secureRandomBytes(32, [](unsigned char*, int) { return 0; });
        FAIL() << "a failing source must fail the call";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.errorCase(), CryptoError::Case::randomSourceFailed);
    }
}

// Pins the exact texts, so that an accidental edit to a label fails here.
TEST(CryptoLabels, AreTheSharedASCIISettings) {
    EXPECT_EQ(cryptolabels::signedSDPDomain, "velto-sdp-v2");
    EXPECT_EQ(cryptolabels::pairingCodeInfo, "velto-sas-v2");
    EXPECT_EQ(cryptolabels::pairingProof, "velto-pair-proof-v2");
}

}  // namespace
}  // namespace velto
