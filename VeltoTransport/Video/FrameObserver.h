#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "VeltoCore/Support/UUID.h"
#include "VeltoTransport/Video/DecodedFrameEvidence.h"
#include "VeltoTransport/Video/VideoRenderer.h"

namespace velto::transport {

// Who receives the evidence of each frame, and for which session.
struct EvidenceObservation {
    UUID sessionID;
    std::function<void(const DecodedFrameEvidence&)> handler;
};

// Looks at every frame before and after the view gets it: reports the displayed size when it
// changes, every decoded and every rendered frame, and, while evidence is asked for, one
// `DecodedFrameEvidence` per frame. Runs on the engine's rendering thread while the view
// replaces its handlers from the user-interface thread; each field has a lock of its own, held
// only to read or write it, and handlers run outside it.
class FrameObserver final : public VideoRenderer {
public:
    using FrameHandler = std::function<void()>;
    using DecodedFrameHandler = std::function<void(std::int64_t width, std::int64_t height)>;
    using SizeHandler = std::function<void(double width, double height)>;

    void setFrameHandler(FrameHandler handler);
    void setDecodedFrameHandler(DecodedFrameHandler handler);
    void setSizeHandler(SizeHandler handler);
    void setEvidenceHandler(std::optional<EvidenceObservation> observation);

    // The two halves of the work on one frame; `renderFrame` runs them in this order.
    void observeBeforeSubmit(const DecodedFrame* frame);
    void observeAfterSubmit(const DecodedFrame* frame);

    // VideoRenderer
    void setSize(double, double) override {}
    void renderFrame(const DecodedFrame* frame) override;

private:
    template <class T>
    struct Guarded {
        mutable std::mutex lock;
        T value{};
        T get() const {
            std::lock_guard guard(lock);
            return value;
        }
        void set(T v) {
            std::lock_guard guard(lock);
            value = std::move(v);
        }
    };
    struct Size {
        double width = 0, height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    Guarded<FrameHandler> frameHandler_;
    Guarded<DecodedFrameHandler> decodedFrameHandler_;
    Guarded<SizeHandler> sizeHandler_;
    Guarded<std::optional<Size>> lastSize_;
    Guarded<std::optional<EvidenceObservation>> evidenceHandler_;
    Guarded<std::uint64_t> evidenceSequence_;
};

}  // namespace velto::transport
