/*
 * Puts a length header in front of outgoing payloads and cuts a received byte stream back into
 * payloads. Between calls the decoder keeps the bytes of an unfinished header or payload, plus the
 * announced length, whose presence tells which of the two is being read. Each full pass of its
 * loop finishes one header or one payload and switches to the other. Chunks must be appended in
 * arrival order, because a split item resumes where the last call stopped.
 */
#include "VeltoCore/Protocol/FrameCodec.h"

#include <algorithm>
#include <string>

namespace velto {

namespace {

std::int64_t readLength(const std::uint8_t* header) {
    // Each byte is widened before the shift, so a first byte of 0x80 or more cannot turn the
    // length negative. Bytes 00 01 00 02 give 65538.
    return (std::int64_t(header[0]) << 24) | (std::int64_t(header[1]) << 16) | (std::int64_t(header[2]) << 8) |
           std::int64_t(header[3]);
}

}  // namespace

FrameError::FrameError(Case errorCase, std::int64_t length)
    : std::runtime_error("frame payload of " + std::to_string(length) + " bytes is over the limit of " +
                         std::to_string(FrameCodec::maxPayloadLength) + " bytes"),
      case_(errorCase),
      length_(length) {}

Bytes FrameCodec::encode(ByteView payload) {
    // Refused here as well as by the caller: a frame the peer must reject is never sent.
    if (payload.size() > maxPayloadLength) throw FrameError::payloadTooLarge(std::int64_t(payload.size()));
    auto length = std::uint32_t(payload.size());
    Bytes frame;
    frame.reserve(payload.size() + headerLength);
    frame.push_back(std::uint8_t(length >> 24));
    frame.push_back(std::uint8_t(length >> 16));
    frame.push_back(std::uint8_t(length >> 8));
    frame.push_back(std::uint8_t(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<Bytes> FrameDecoder::append(ByteView chunk) {
    std::vector<Bytes> payloads;
    const std::uint8_t* next = chunk.data();
    const std::uint8_t* end = chunk.data() + chunk.size();
    for (;;) {
        auto available = std::size_t(end - next);
        std::size_t wanted = payloadLength_ ? std::size_t(*payloadLength_) : FrameCodec::headerLength;
        // An announced length of 0 makes this 0, so the empty payload is delivered even if the
        // chunk ends with its header.
        std::size_t missing = wanted - pending_.size();

        // Whole headers and payloads inside the chunk skip the pending buffer.
        if (pending_.empty() && available >= missing) {
            if (payloadLength_) {
                payloads.emplace_back(next, next + missing);
                payloadLength_.reset();
            } else {
                std::int64_t length = readLength(next);
                if (length > std::int64_t(FrameCodec::maxPayloadLength)) {
                    // Keeping the refused header with no length set makes the next call find
                    // nothing missing, read it again and throw again.
                    pending_.assign(next, next + missing);
                    throw FrameError::payloadTooLarge(length);
                }
                payloadLength_ = length;
            }
            next += missing;
            continue;
        }

        std::size_t take = std::min(missing, available);
        // Memory for a split payload is reserved once its first byte arrives, not on the header
        // alone.
        if (payloadLength_ && pending_.empty() && take > 0) pending_.reserve(wanted);
        pending_.insert(pending_.end(), next, next + take);
        next += take;
        if (take < missing) return payloads;

        if (payloadLength_) {
            payloads.push_back(std::move(pending_));
            payloadLength_.reset();
        } else {
            std::int64_t length = readLength(pending_.data());
            if (length > std::int64_t(FrameCodec::maxPayloadLength)) throw FrameError::payloadTooLarge(length);
            payloadLength_ = length;
        }
        // Drops the header bytes, or resets the moved-from buffer; the direct path above depends
        // on an empty buffer.
        pending_.clear();
    }
}

}  // namespace velto
