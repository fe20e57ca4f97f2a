/*
 * Judges one sample of encoder statistics against the capture size and puts the result into words.
 * evaluate() gathers codec, encoder and size faults in that order, so one verdict can carry
 * several, and the status line joins their texts. Without faults the verdict is healthy, or names
 * the other codec when the peer offers no H.264.
 */
#include "VeltoCore/Video/VideoPathCheck.h"

#include "VeltoCore/Support/Overloaded.h"

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// With a capture width of 1920, 1919 and 1921 pass and 1918 does not.
bool withinTolerance(std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= VideoPathCheck::sizeTolerance; }

}  // namespace

std::string VideoPathFault::text() const {
    // The visit needs a case for each alternative, so a new kind of fault does not compile until
    // it has a text here.
    return std::visit(
        Overloaded{
            [](const NotH264& f) { return "codec " + f.mime + ", not H.264"; },
            [](const SoftwareEncoder& f) {
                return "software encoder " + (f.implementation.empty() ? std::string("(unnamed)") : f.implementation);
            },
            [](const Downscaled& f) { return "downscaled to " + sizeText(f.encodedWidth, f.encodedHeight); },
            [](const UnexpectedSize& f) { return "unexpected adaptive size " + sizeText(f.encodedWidth, f.encodedHeight); },
            [](const SizeUnavailable&) { return std::string("encoded size unavailable"); },
        },
        value_);
}

std::string VideoPathVerdict::statusLine() const {
    if (isPending()) return "Video: starting";
    if (const auto* other = std::get_if<OtherCodec>(&value_)) return "Video: " + other->codec + ", the device offers no H.264";
    if (const auto* healthy = std::get_if<Healthy>(&value_)) {
        if (healthy->hardware) return "Video: H.264 hardware";
        if (healthy->encoderImplementation.empty()) return "Video: H.264 software";
        return "Video: H.264 software (" + healthy->encoderImplementation + ")";
    }
    std::string line = "Video: FAULT ";
    // The other three alternatives have returned above, so the pointer is not null here.
    const auto& faults = asFaulted()->faults;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        if (i > 0) line += ", ";
        line += faults[i].text();
    }
    return line;
}

VideoPathVerdict VideoPathCheck::evaluate(const std::optional<VideoPathSample>& sample, std::int64_t captureWidth,
                                          std::int64_t captureHeight, VideoPathSizePolicy sizePolicy,
                                          const std::optional<std::string>& hardwareEncoderName) {
    // Before the first encoded frame nothing is judged, so fields still unset do not count as
    // faults.
    if (!sample || sample->framesEncoded < 1) return VideoPathVerdict::pending();
    std::vector<VideoPathFault> faults;
    const bool h264 = sample->codecMime == "video/H264";
    // The host puts H.264 first in every offer that lists it: another codec then is a fault.
    const bool otherByChoice = !h264 && !sample->peerOffersH264;
    if (!h264 && !otherByChoice) faults.push_back(VideoPathFault::notH264(sample->codecMime));
    // The expected name may sit anywhere in the reported one. An empty report cannot contain a
    // nonempty name and counts as software. A wrong codec can gain this fault as well.
    if (!otherByChoice && hardwareEncoderName &&
        sample->encoderImplementation.find(*hardwareEncoderName) == std::string::npos) {
        faults.push_back(VideoPathFault::softwareEncoder(sample->encoderImplementation));
    }
    const auto w = sample->frameWidth;
    const auto h = sample->frameHeight;
    // Comes before both size policies, since an unknown size would otherwise be reported as a
    // wrong one.
    if (w <= 0 || h <= 0 || captureWidth <= 0 || captureHeight <= 0) {
        faults.push_back(VideoPathFault::sizeUnavailable());
    } else if (sizePolicy == VideoPathSizePolicy::captureSize) {
        if (!withinTolerance(w, captureWidth) || !withinTolerance(h, captureHeight)) {
            faults.push_back(VideoPathFault::downscaled(w, h));
        }
    } else if (!allowsUniformDownscale(w, h, captureWidth, captureHeight)) {
        faults.push_back(VideoPathFault::unexpectedSize(w, h));
    }
    // A size fault outranks the codec choice: VP8 at a wrong size is reported as faulted.
    // Otherwise "video/VP8" is shortened to "VP8".
    if (faults.empty() && otherByChoice) {
        const auto slash = sample->codecMime.find('/');
        return VideoPathVerdict::otherCodec(slash == std::string::npos ? sample->codecMime
                                                                       : sample->codecMime.substr(slash + 1));
    }
    // A hardware name that did not match has already left a fault, so its mere presence means
    // hardware here.
    if (faults.empty()) return VideoPathVerdict::healthy(hardwareEncoderName.has_value(), sample->encoderImplementation);
    return VideoPathVerdict::faulted(std::move(faults));
}

bool VideoPathCheck::allowsUniformDownscale(std::int64_t encodedWidth, std::int64_t encodedHeight,
                                            std::int64_t captureWidth, std::int64_t captureHeight) {
    // Also keeps the divisions below from dividing by zero.
    if (encodedWidth <= 0 || encodedHeight <= 0 || captureWidth <= 0 || captureHeight <= 0) return false;
    if (encodedWidth > captureWidth + sizeTolerance || encodedHeight > captureHeight + sizeTolerance) return false;
    const double ew = static_cast<double>(encodedWidth), eh = static_cast<double>(encodedHeight);
    const double cw = static_cast<double>(captureWidth), ch = static_cast<double>(captureHeight);
    const double sx = ew / cw, sy = eh / ch;
    // The smaller scale serves as the common factor. From 1920x1080, 1280x720 gives 2/3 on both
    // sides and passes; 1280x800 should be 720 high at that factor, is 80 off and fails.
    const double common = std::min(sx, sy);
    const double tolerance = static_cast<double>(sizeTolerance);
    if (std::abs(ew - cw * common) > tolerance || std::abs(eh - ch * common) > tolerance) return false;
    // On small captures one pixel is a large share: 100x100 to 50x51 passes the pixel test, but
    // 0.50 and 0.51 differ by about 2 percent and are refused.
    if (std::abs(sx - sy) / std::max(sx, sy) > 0.01) return false;
    return true;
}

}  // namespace velto
