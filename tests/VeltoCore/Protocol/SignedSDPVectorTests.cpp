/*
 * Checks SignedSDP against recorded JSON vectors, so the fingerprint, the signed bytes and
 * signature verification all stay tied to values fixed outside this code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "VeltoCore/Crypto/CryptoLabels.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoCore/Support/Base64.h"

namespace velto {
namespace {

TEST(SignedSDPVectors, MatchTheWireAlgorithm) {
    std::ifstream file(std::string(VELTO_TEST_DATA_DIR) + "/vectors/signed-sdp.json");
    std::stringstream text;
    text << file.rdbuf();
    JSON vectors = parseJSON(text.str());
    EXPECT_EQ(vectors["domainLabel"], std::string(cryptolabels::signedSDPDomain));
    SoftwareDeviceSigner signer(*bytesFromHex(vectors["privateKey"].get<std::string>()));
    // An assertion, because with an empty case list the loop would pass without checking anything.
    ASSERT_GE(vectors["cases"].size(), 2u);
    for (const JSON& c : vectors["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::string sdp = c["sdp"];
        Bytes publicKey = *base64Decode(c["publicKey"].get<std::string>());
        EXPECT_EQ(signer.publicKey(), publicKey);
        EXPECT_EQ(SignedSDP::fingerprint(sdp), c["fingerprint"].get<std::string>());
        // Built from the recorded fingerprint, not the computed one, so a wrong fingerprint does
        // not also show up here as a wrong payload.
        EXPECT_EQ(SignedSDP::signingPayload(c["fingerprint"].get<std::string>(), sdp),
                  *bytesFromHex(c["signedBytes"].get<std::string>()));

        // The recorded signature, made outside this code, verifies here.
        SignedSDP recorded(sdp, c["fingerprint"], publicKey, *base64Decode(c["signature"].get<std::string>()));
        EXPECT_TRUE(recorded.verify(publicKey));
        // And what this code signs verifies with the same key.
        SignedSDP fresh(sdp, signer);
        // The two signatures are not compared byte for byte, so the test does not depend on
        // signing being deterministic.
        EXPECT_EQ(fresh.fingerprint(), recorded.fingerprint());
        EXPECT_TRUE(fresh.verify(publicKey));
    }
}

}  // namespace
}  // namespace velto
