/*
 * Checks the pairing code, nonce commitments, transcript bytes and proof against a file of
 * vectors, and then property by property. ShortAuthString supplies the separate steps, while
 * PairingTranscript::make combines them and gives a result only when both nonces match their
 * commitments. The property tests start from one Fields value, change a single input and compare
 * the outcome with the unchanged one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "VeltoCore/Crypto/CryptoLabels.h"
#include "VeltoCore/Pairing/PairingTranscript.h"
#include "VeltoCore/Pairing/ShortAuthString.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {
namespace {

JSON readVectors(const char* name) {
    std::ifstream file(std::string(VELTO_TEST_DATA_DIR) + "/vectors/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return parseJSON(text.str());
}

// Both helpers dereference the decoder's result directly, so they are meant for well-formed
// strings from the vector file.
Bytes hex(const JSON& value) { return *bytesFromHex(value.get<std::string>()); }
Bytes b64(const JSON& value) { return *base64Decode(value.get<std::string>()); }

// A valid set of inputs for one pairing. The two keys and the two nonces have different fill
// bytes, so swapping a pair alters the input. Both methods compute from the current members on
// each call, so a test can edit a field and call again.
struct Fields {
    std::string offer = "AA:01", answer = "BB:02";
    Bytes clientKey = Bytes(65, 0x04), hostKey = Bytes(65, 0x05);
    Bytes clientNonce = Bytes(32, 0x11), hostNonce = Bytes(32, 0x22);
    std::string code() const { return ShortAuthString::code(offer, answer, clientKey, hostKey, clientNonce, hostNonce); }
    Bytes transcript() const {
        return ShortAuthString::transcriptBytes(offer, answer, clientKey, hostKey, clientNonce, hostNonce);
    }
};

TEST(PairingVectors, MatchTheWireAlgorithm) {
    JSON vectors = readVectors("pairing.json");
    EXPECT_EQ(vectors["codeInfoLabel"], std::string(cryptolabels::pairingCodeInfo));
    EXPECT_EQ(vectors["proofLabel"], std::string(cryptolabels::pairingProof));
    // Without a minimum count, an empty list would let the loop below pass without checking
    // anything.
    ASSERT_GE(vectors["cases"].size(), 3u);
    for (const JSON& c : vectors["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        Bytes clientKey = b64(c["clientKey"]), hostKey = b64(c["hostKey"]);
        Bytes clientNonce = hex(c["clientNonce"]), hostNonce = hex(c["hostNonce"]);
        std::string offer = c["offerFingerprint"], answer = c["answerFingerprint"];
        // Commitments and transcript are compared before the code and proof, so a mismatch in an
        // early step is reported at that step and not only in the final values.
        EXPECT_EQ(ShortAuthString::commitment(clientNonce), hex(c["clientNonceCommitment"]));
        EXPECT_EQ(ShortAuthString::commitment(hostNonce), hex(c["hostNonceCommitment"]));
        EXPECT_EQ(ShortAuthString::transcriptBytes(offer, answer, clientKey, hostKey, clientNonce, hostNonce),
                  hex(c["transcript"]));
        auto transcript = PairingTranscript::make(offer, answer, clientKey, hostKey, clientNonce,
                                                  hex(c["clientNonceCommitment"]), hostNonce,
                                                  hex(c["hostNonceCommitment"]));
        // The transcript is dereferenced from here on, so an empty result has to end the test.
        ASSERT_TRUE(transcript);
        EXPECT_EQ(transcript->code(), c["code"].get<std::string>());
        EXPECT_EQ(transcript->proof(), hex(c["proof"]));
        EXPECT_TRUE(transcript->isValid(hex(c["proof"])));
        EXPECT_TRUE(ShortAuthString::isValid(hex(c["proof"]), c["code"].get<std::string>(), clientKey, hostKey));
    }
}

TEST(ShortAuthString, NoncesAreFreshAndCommitmentsExact) {
    Bytes nonce = ShortAuthString::makeNonce();
    EXPECT_EQ(nonce.size(), ShortAuthString::nonceLength);
    EXPECT_NE(ShortAuthString::makeNonce(), nonce);
    Bytes commitment = ShortAuthString::commitment(nonce);
    EXPECT_EQ(commitment.size(), ShortAuthString::commitmentLength);
    EXPECT_TRUE(ShortAuthString::nonceMatches(nonce, commitment));

    // Lengths next to the required 32, plus empty. Each commitment is computed from the very nonce
    // it is checked with and still has 32 bytes, so the refusal can only come from the nonce's
    // length.
    for (std::size_t length : {0u, 31u, 33u}) {
        Bytes odd(length, 0x5a);
        Bytes oddCommitment = ShortAuthString::commitment(odd);
        EXPECT_EQ(oddCommitment.size(), 32u);
        EXPECT_FALSE(ShortAuthString::nonceMatches(odd, oddCommitment)) << length;
    }
    Bytes otherNonce = nonce;
    // Flipping the lowest bit keeps the length right, so this refusal depends on the content.
    otherNonce[0] ^= 1;
    EXPECT_FALSE(ShortAuthString::nonceMatches(otherNonce, commitment));
    // A correct 31-byte prefix is not enough; the whole commitment has to be present.
    EXPECT_FALSE(ShortAuthString::nonceMatches(nonce, ByteView(commitment).first(31)));
}

TEST(ShortAuthString, EveryFieldAndBorderChangesTheTranscript) {
    Fields base;
    std::vector<std::pair<const char*, Fields>> variants;
    // Each change works on a fresh copy of base, so variants do not build on one another.
    auto add = [&](const char* name, auto change) {
        Fields f = base;
        change(f);
        variants.emplace_back(name, f);
    };
    add("offer byte", [](Fields& f) { f.offer[0] = 'B'; });
    add("answer byte", [](Fields& f) { f.answer[4] = '3'; });
    add("client key byte", [](Fields& f) { f.clientKey[64] ^= 1; });
    add("host key byte", [](Fields& f) { f.hostKey[0] ^= 1; });
    add("client nonce byte", [](Fields& f) { f.clientNonce[31] ^= 1; });
    add("host nonce byte", [](Fields& f) { f.hostNonce[0] ^= 1; });
    // Offer "AA:01" and answer "BB:02" become "AA:0" and "1BB:02". Joined without any border, both
    // pairs read "AA:01BB:02", so the transcript must also encode where one field ends.
    add("byte moved across the fingerprint border", [](Fields& f) {
        f.answer = f.offer.back() + f.answer;
        f.offer.pop_back();
    });
    add("byte moved across the nonce border", [](Fields& f) {
        // The client nonce shrinks to 31 bytes and the host nonce grows to 33 while their
        // concatenation stays the same. The byte has to be copied before pop_back removes it.
        f.hostNonce.insert(f.hostNonce.begin(), f.clientNonce.back());
        f.clientNonce.pop_back();
    });
    // Every new transcript is compared with all earlier ones, so the eight variants must differ
    // from each other as well as from the base.
    std::vector<Bytes> seen{base.transcript()};
    for (const auto& [name, fields] : variants) {
        Bytes transcript = fields.transcript();
        EXPECT_EQ(std::find(seen.begin(), seen.end(), transcript), seen.end()) << name;
        seen.push_back(transcript);
    }
    // With eight variants a chance collision of six digits is negligible.
    for (const auto& [name, fields] : variants) EXPECT_NE(fields.code(), base.code()) << name;
}

TEST(ShortAuthString, CodesAreAlwaysSixDigits) {
    Fields f;
    // The loop index stays below 200, so it fits in the byte and gives a different nonce each
    // time. The size check would catch dropped leading zeros: a value of 42 has to appear as
    // 000042.
    for (int i = 0; i < 200; ++i) {
        f.clientNonce[0] = static_cast<std::uint8_t>(i);
        std::string code = f.code();
        ASSERT_EQ(code.size(), 6u);
        EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
    }
}

TEST(ShortAuthString, ProofIsBoundToCodeAndKeyOrder) {
    Fields f;
    std::string code = f.code();
    Bytes proof = ShortAuthString::proof(code, f.clientKey, f.hostKey);
    EXPECT_EQ(proof.size(), 32u);
    EXPECT_TRUE(ShortAuthString::isValid(proof, code, f.clientKey, f.hostKey));

    std::string otherCode = code;
    // Raises the last digit by one and wraps 9 to 0, so 123456 becomes 123457 and 123459 becomes
    // 123450. The result is still six digits, so the refusal comes from the value and not the
    // format.
    otherCode[5] = otherCode[5] == '9' ? '0' : static_cast<char>(otherCode[5] + 1);
    EXPECT_FALSE(ShortAuthString::isValid(proof, otherCode, f.clientKey, f.hostKey));
    // The same two keys in swapped roles must not verify, so the order of client and host is part
    // of the proof.
    EXPECT_FALSE(ShortAuthString::isValid(proof, code, f.hostKey, f.clientKey));
    // A truncated proof and, on the next line, an empty one are refused even though no byte
    // present is wrong.
    EXPECT_FALSE(ShortAuthString::isValid(ByteView(proof).first(31), code, f.clientKey, f.hostKey));
    EXPECT_FALSE(ShortAuthString::isValid({}, code, f.clientKey, f.hostKey));
}

TEST(PairingTranscript, NeedsBothCommitmentsToMatch) {
    Fields f;
    Bytes clientCommitment = ShortAuthString::commitment(f.clientNonce);
    Bytes hostCommitment = ShortAuthString::commitment(f.hostNonce);
    // Everything except the two commitments stays fixed, so an empty result can be traced to them.
    auto make = [&](ByteView clientC, ByteView hostC) {
        return PairingTranscript::make(f.offer, f.answer, f.clientKey, f.hostKey, f.clientNonce, clientC,
                                       f.hostNonce, hostC);
    };
    auto transcript = make(clientCommitment, hostCommitment);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->code(), f.code());
    EXPECT_TRUE(transcript->isValid(transcript->proof()));
    EXPECT_EQ(transcript, make(clientCommitment, hostCommitment));
    EXPECT_FALSE(make(clientCommitment, clientCommitment));  // host nonce does not match
    EXPECT_FALSE(make(hostCommitment, hostCommitment));      // client nonce does not match
}

}  // namespace
}  // namespace velto
