#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// A local-network frame that breaks the size limit.
class FrameError : public std::runtime_error {
public:
    enum class Case { payloadTooLarge };

    static FrameError payloadTooLarge(std::int64_t length) { return FrameError(Case::payloadTooLarge, length); }

    Case errorCase() const { return case_; }
    // The announced or offered payload length.
    std::int64_t length() const { return length_; }

    friend bool operator==(const FrameError& a, const FrameError& b) {
        return a.case_ == b.case_ && a.length_ == b.length_;
    }

private:
    FrameError(Case errorCase, std::int64_t length);

    Case case_;
    std::int64_t length_;
};

// One signalling message per frame: a 4-byte big-endian payload length, then the payload.
class FrameCodec {
public:
    static constexpr std::size_t maxPayloadLength = std::size_t(1) << 20;
    static constexpr std::size_t headerLength = 4;

    // Throws FrameError::payloadTooLarge for a payload over maxPayloadLength; nothing is framed.
    static Bytes encode(ByteView payload);

    FrameCodec() = delete;
};

// Cuts a received byte stream back into payloads, however it was split into chunks.
// One per connection, used from its owner's executor only.
class FrameDecoder {
public:
    FrameDecoder() = default;

    // Returns every payload that this chunk completes, in arrival order. A header announcing
    // more than maxPayloadLength throws FrameError and drops the payloads of this call; the
    // header stays pending, so every later call fails the same way.
    std::vector<Bytes> append(ByteView chunk);

    const Bytes& pending() const { return pending_; }
    // Absent while a header is being read.
    std::optional<std::int64_t> payloadLength() const { return payloadLength_; }

private:
    Bytes pending_;
    std::optional<std::int64_t> payloadLength_;
};

}  // namespace velto
