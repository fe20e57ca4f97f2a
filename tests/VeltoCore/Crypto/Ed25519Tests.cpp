/*
 * Checks Ed25519 signature verification against a published key and signature. One valid
 * combination is accepted, and each refusal then changes a single input, so a failure points to
 * the input that was not checked.
 */
#include "VeltoCore/Crypto/Ed25519.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// Must be given valid hexadecimal, as the parsed result is dereferenced unchecked.
Bytes hexBytes(std::string_view text) {
    return *bytesFromHex(text);
}

// The first test of RFC 8032, section 7.1: the empty message.
const Bytes publicKey = hexBytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes signature = hexBytes(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe24"
    "655141438e7a100b");

TEST(Ed25519Test, AcceptsOnlyTheSignatureOfTheSignedMessageByItsKey) {
    EXPECT_TRUE(isValidEd25519Signature(publicKey, signature, Bytes{}));

    auto otherMessage = Bytes{0x72};
    EXPECT_FALSE(isValidEd25519Signature(publicKey, signature, otherMessage));
    // Works on a copy, because the constants are shared by the remaining checks.
    auto flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(isValidEd25519Signature(publicKey, flipped, Bytes{}));
    auto otherKey = publicKey;
    otherKey[0] ^= 0x01;
    EXPECT_FALSE(isValidEd25519Signature(otherKey, signature, Bytes{}));
    // A key of 31 bytes or a signature of 63 bytes gives false; it must neither throw nor read
    // past the end.
    EXPECT_FALSE(isValidEd25519Signature(Bytes(publicKey.begin(), publicKey.end() - 1), signature, Bytes{}));
    EXPECT_FALSE(isValidEd25519Signature(publicKey, Bytes(signature.begin(), signature.end() - 1), Bytes{}));
}

}  // namespace
}  // namespace velto
