#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto {

// One sample of the sender's outbound video statistics.
struct VideoPathSample {
    std::string codecMime;              // e.g. "video/H264"; empty when unknown
    std::string encoderImplementation;  // as the stack reports it; empty when unknown
    std::int64_t frameWidth = 0;        // 0 when unknown
    std::int64_t frameHeight = 0;       // 0 when unknown
    std::int64_t framesEncoded = 0;
    // Whether the client's offer listed H.264 at all; without it the host sends another codec
    // by its own choice.
    bool peerOffersH264 = true;

    friend bool operator==(const VideoPathSample&, const VideoPathSample&) = default;
};

class VideoPathFault {
public:
    struct NotH264 {
        std::string mime;
        friend bool operator==(const NotH264&, const NotH264&) = default;
    };
    struct SoftwareEncoder {
        std::string implementation;
        friend bool operator==(const SoftwareEncoder&, const SoftwareEncoder&) = default;
    };
    struct Downscaled {
        std::int64_t encodedWidth, encodedHeight;
        friend bool operator==(const Downscaled&, const Downscaled&) = default;
    };
    struct UnexpectedSize {
        std::int64_t encodedWidth, encodedHeight;
        friend bool operator==(const UnexpectedSize&, const UnexpectedSize&) = default;
    };
    struct SizeUnavailable {
        friend bool operator==(const SizeUnavailable&, const SizeUnavailable&) = default;
    };
    using Value = std::variant<NotH264, SoftwareEncoder, Downscaled, UnexpectedSize, SizeUnavailable>;

    static VideoPathFault notH264(std::string mime) { return VideoPathFault(NotH264{std::move(mime)}); }
    static VideoPathFault softwareEncoder(std::string implementation) {
        return VideoPathFault(SoftwareEncoder{std::move(implementation)});
    }
    static VideoPathFault downscaled(std::int64_t encodedWidth, std::int64_t encodedHeight) {
        return VideoPathFault(Downscaled{encodedWidth, encodedHeight});
    }
    static VideoPathFault unexpectedSize(std::int64_t encodedWidth, std::int64_t encodedHeight) {
        return VideoPathFault(UnexpectedSize{encodedWidth, encodedHeight});
    }
    static VideoPathFault sizeUnavailable() { return VideoPathFault(SizeUnavailable{}); }

    const Value& value() const { return value_; }
    // The fault's part of the status line.
    std::string text() const;

    friend bool operator==(const VideoPathFault&, const VideoPathFault&) = default;

private:
    explicit VideoPathFault(Value value) : value_(std::move(value)) {}
    Value value_;
};

class VideoPathVerdict {
public:
    // Never empty; in the order found.
    struct Faulted {
        std::vector<VideoPathFault> faults;
        friend bool operator==(const Faulted&, const Faulted&) = default;
    };
    struct Pending {
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    // The encoder in use: the hardware one, or software under its own name (empty when the
    // stack gave none).
    struct Healthy {
        bool hardware = false;
        std::string encoderImplementation;
        friend bool operator==(const Healthy&, const Healthy&) = default;
    };
    // Another codec than H.264, chosen because the client offers no H.264 (codec name, e.g.
    // "VP8"); H.264's checks do not apply to it.
    struct OtherCodec {
        std::string codec;
        friend bool operator==(const OtherCodec&, const OtherCodec&) = default;
    };
    using Value = std::variant<Faulted, Pending, Healthy, OtherCodec>;

    static VideoPathVerdict otherCodec(std::string codec) { return VideoPathVerdict(OtherCodec{std::move(codec)}); }
    static VideoPathVerdict faulted(std::vector<VideoPathFault> faults) { return VideoPathVerdict(Faulted{std::move(faults)}); }
    static VideoPathVerdict pending() { return VideoPathVerdict(Pending{}); }
    static VideoPathVerdict healthy(bool hardware = false, std::string encoderImplementation = {}) {
        return VideoPathVerdict(Healthy{hardware, std::move(encoderImplementation)});
    }

    const Value& value() const { return value_; }
    const Faulted* asFaulted() const { return std::get_if<Faulted>(&value_); }
    bool isPending() const { return std::holds_alternative<Pending>(value_); }
    bool isHealthy() const { return std::holds_alternative<Healthy>(value_); }

    // One line for the menu's diagnostics and the log. A healthy stream names its encoder:
    // "Video: H.264 hardware", or "Video: H.264 software (x264)"; another codec by choice says
    // why: "Video: VP8, the device offers no H.264".
    std::string statusLine() const;

    friend bool operator==(const VideoPathVerdict&, const VideoPathVerdict&) = default;

private:
    explicit VideoPathVerdict(Value value) : value_(std::move(value)) {}
    Value value_;
};

enum class VideoPathSizePolicy {
    captureSize,       // the encoder must keep the capture size
    uniformDownscale,  // the encoder may scale down, by one factor for both sides
};

// Judges whether the screen video leaves the host as H.264 from the hardware encoder at the
// size capture delivers; a client that offers no H.264 gets another codec, which is no fault,
// and only its size is judged. Pure; no clock, no state.
struct VideoPathCheck {
    static constexpr std::int64_t sizeTolerance = 1;  // pixels

    // `hardwareEncoderName` is the implementation name of this machine's hardware H.264
    // encoder, or none when it has no such encoder. A machine without one streams with the
    // software encoder and that is not a fault.
    static VideoPathVerdict evaluate(const std::optional<VideoPathSample>& sample, std::int64_t captureWidth,
                                     std::int64_t captureHeight, VideoPathSizePolicy sizePolicy,
                                     const std::optional<std::string>& hardwareEncoderName);

    static bool allowsUniformDownscale(std::int64_t encodedWidth, std::int64_t encodedHeight, std::int64_t captureWidth,
                                       std::int64_t captureHeight);
};

}  // namespace velto
