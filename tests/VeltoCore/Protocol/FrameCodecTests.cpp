/*
 * Tests the framing that turns payloads into a byte stream and back. A frame is a four-byte
 * big-endian length followed by that many bytes, with an upper limit on the length.
 * FrameCodec::encode builds single frames, and FrameDecoder keeps unfinished input between calls
 * to append and returns the payloads completed by each call. An oversized length puts the decoder
 * into a failed state that later calls do not leave.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/FrameCodec.h"

namespace velto {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Feeds `stream` in pieces of `size` bytes and collects every payload.
std::vector<Bytes> feed(FrameDecoder& decoder, const Bytes& stream, std::size_t size) {
    // The decoder is passed in by the caller, so its remaining state can be inspected afterwards.
    // The last piece is cut to what is left of the stream, and payloads are kept in the order of
    // arrival.
    std::vector<Bytes> out;
    for (std::size_t offset = 0; offset < stream.size(); offset += size) {
        auto piece = ByteView(stream).subspan(offset, std::min(size, stream.size() - offset));
        for (auto& payload : decoder.append(piece)) out.push_back(std::move(payload));
    }
    return out;
}

// Expects append to throw with the announced length. It can be called repeatedly on one decoder to
// show that the failure lasts.
void expectTooLarge(FrameDecoder& decoder, ByteView chunk, std::int64_t length) {
    try {
        decoder.append(chunk);
        ADD_FAILURE() << "accepted a header announcing " << length;
    } catch (const FrameError& error) {
        EXPECT_EQ(error, FrameError::payloadTooLarge(length));
        EXPECT_EQ(error.errorCase(), FrameError::Case::payloadTooLarge);
    }
}

TEST(FrameCodecEncode, WritesABigEndianLengthBeforeThePayload) {
    EXPECT_EQ(FrameCodec::encode({}), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(FrameCodec::encode(bytesOf("hello")), concat({{0, 0, 0, 5}, bytesOf("hello")}));

    Bytes largest(FrameCodec::maxPayloadLength, 0xAB);
    Bytes frame = FrameCodec::encode(largest);
    ASSERT_EQ(frame.size(), largest.size() + 4);
    // The limit of 1,048,576 is 0x00100000, so the header bytes are 00 10 00 00. A payload of
    // exactly this size is still allowed.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_TRUE(std::equal(largest.begin(), largest.end(), frame.begin() + 4));
}

TEST(FrameCodecEncode, RefusesAPayloadOverTheLimit) {
    Bytes oversized(FrameCodec::maxPayloadLength + 1);
    try {
        FrameCodec::encode(oversized);
        FAIL() << "framed an oversized payload";
    } catch (const FrameError& error) {
        EXPECT_EQ(error, FrameError::payloadTooLarge(1'048'577));
        EXPECT_STREQ(error.what(), "frame payload of 1048577 bytes is over the limit of 1048576 bytes");
    }
}

TEST(FrameDecoderAppend, RestoresPayloadsHoweverTheStreamIsSplit) {
    // The empty payload in the middle and the one at the end check that a zero length completes a
    // frame without waiting for more bytes.
    const std::vector<Bytes> payloads = {bytesOf("{\"type\":\"bye\"}"), {}, Bytes(3000, 0x5A), bytesOf("x"), {}};
    Bytes stream;
    for (const auto& payload : payloads) stream = concat({stream, FrameCodec::encode(payload)});

    // Pieces of one to three bytes cut through the header, 1500 cuts through the long payload, and
    // the full size delivers all five frames in one call.
    for (std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5), std::size_t(7),
                             std::size_t(1500), stream.size()}) {
        FrameDecoder decoder;
        EXPECT_EQ(feed(decoder, stream, size), payloads) << "chunks of " << size;
        // After the last frame neither bytes nor an announced length may remain, or the next frame
        // would be read from the wrong position.
        EXPECT_TRUE(decoder.pending().empty());
        EXPECT_FALSE(decoder.payloadLength());
    }
}

TEST(FrameDecoderAppend, ReturnsNothingUntilAFrameIsComplete) {
    FrameDecoder decoder;
    Bytes frame = FrameCodec::encode(bytesOf("abc"));
    EXPECT_TRUE(decoder.append({}).empty());
    EXPECT_TRUE(decoder.append(ByteView(frame).first(2)).empty());
    EXPECT_EQ(decoder.pending(), (Bytes{0, 0}));
    EXPECT_FALSE(decoder.payloadLength());

    // These three bytes are the second half of the header and the letter "a". Once the header is
    // complete it leaves the pending buffer, and its value moves to payloadLength.
    EXPECT_TRUE(decoder.append(ByteView(frame).subspan(2, 3)).empty());
    EXPECT_EQ(decoder.payloadLength(), 3);
    EXPECT_EQ(decoder.pending(), bytesOf("a"));

    // The rest of the frame plus a header announcing an empty payload, which completes at once.
    auto out = decoder.append(concat({bytesOf("bc"), {0, 0, 0, 0}}));
    EXPECT_EQ(out, (std::vector<Bytes>{bytesOf("abc"), {}}));
    EXPECT_FALSE(decoder.payloadLength());
}

TEST(FrameDecoderAppend, AcceptsTheLargestPayload) {
    FrameDecoder decoder;
    Bytes payload(FrameCodec::maxPayloadLength, 0x01);
    // The frame has 1,048,580 bytes, so sixteen full pieces and a last one of four bytes are fed.
    auto out = feed(decoder, FrameCodec::encode(payload), 65536);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], payload);
}

TEST(FrameDecoderAppend, FailsForOversizedHeadersAndKeepsFailing) {
    struct Case {
        Bytes header;
        std::int64_t length;
    };
    // The first header is 0x00100001, one over the limit. The second has every bit set and must be
    // read as unsigned, 4,294,967,295 and not -1.
    const Case cases[] = {
        {{0x00, 0x10, 0x00, 0x01}, 1'048'577},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4'294'967'295},
    };
    for (const auto& c : cases) {
        // Whole, and split so the header is assembled across calls.
        FrameDecoder whole;
        expectTooLarge(whole, c.header, c.length);
        // Further input, even an empty chunk, repeats the first error with the same length. The
        // pending bytes stay at the bad header, so nothing piles up after the failure.
        expectTooLarge(whole, bytesOf("more"), c.length);
        expectTooLarge(whole, {}, c.length);
        EXPECT_EQ(whole.pending(), c.header);

        FrameDecoder split;
        EXPECT_TRUE(split.append(ByteView(c.header).first(1)).empty());
        expectTooLarge(split, ByteView(c.header).subspan(1), c.length);
        expectTooLarge(split, bytesOf("more"), c.length);
    }
}

TEST(FrameDecoderAppend, DropsCompletedPayloadsOfAFailingChunk) {
    FrameDecoder decoder;
    // The frame with "ok" is complete, but append throws while handling the same chunk and so
    // returns nothing. A caller must not count on payloads that arrived together with a bad
    // header.
    expectTooLarge(decoder, concat({FrameCodec::encode(bytesOf("ok")), {0x00, 0x10, 0x00, 0x01}}), 1'048'577);
}

}  // namespace
}  // namespace velto
