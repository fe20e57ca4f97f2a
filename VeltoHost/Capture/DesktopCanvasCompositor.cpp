/*
 * Paints the newest frame of each display into one pooled I420 buffer. compose() checks that every
 * display of the layout has a frame in latest, takes a buffer, blackens it if it is new, then
 * calls draw() once per display. draw() converts the frame to I420 where needed and scales each
 * plane into the display's rectangle. A slot becomes free when the last copy of its buffer goes,
 * on whatever thread that happens; latest and scratch_ have no lock.
 */
#include "VeltoHost/Capture/DesktopCanvasCompositor.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "VeltoHost/Capture/DesktopLayoutBuilder.h"
#include "VeltoHost/SessionError.h"
#include "VeltoTransport/Media/ScreenColour.h"

namespace velto::host {

using transport::PixelBuffer;

namespace {

// Limited-range black, the range the encoder is told the canvas has.
constexpr int blackY = 16;
constexpr int blackChroma = 128;

// The row offset is widened before the multiplication, so a large y times stride cannot overflow
// an int.
std::uint8_t* at(const PixelBuffer::Plane& plane, int x, int y) {
    return plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride + x;
}

}  // namespace

// The lock guards the slot list; inUse is atomic because a released buffer clears it without
// taking the lock.
struct DesktopCanvasCompositor::Pool {
    struct Slot {
        PixelBuffer buffer;
        std::atomic<bool> inUse = false;
    };

    std::int32_t width = 0;
    std::int32_t height = 0;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Slot>> slots;

    // A free buffer, a new one while fewer than the threshold exist, else none. `isNew` tells
    // whether it was just made (its contents unset).
    std::optional<PixelBuffer> take(bool& isNew) {
        isNew = false;
        std::lock_guard guard(lock);
        std::shared_ptr<Slot> slot;
        for (const auto& candidate : slots) {
            // exchange claims the slot and tells in the same step whether it was already taken, so
            // a release on another thread cannot slip in between.
            if (!candidate->inUse.exchange(true)) {
                slot = candidate;
                break;
            }
        }
        if (!slot) {
            if (slots.size() >= allocationThreshold) return std::nullopt;
            slot = std::make_shared<Slot>();
            slot->buffer = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
            slot->inUse = true;
            slots.push_back(slot);
            isNew = true;
        }
        // The deleter below holds the slot, so the pixel memory outlives the pool when a frame is
        // still held after the compositor is gone.
        const auto& b = slot->buffer;
        // The slot comes back to the pool when the last copy of this buffer is gone.
        std::shared_ptr<void> storage(b.plane(0).data, [slot](void*) { slot->inUse.store(false); });
        return PixelBuffer::wrap(PixelBuffer::Format::i420, width, height, {b.plane(0), b.plane(1), b.plane(2)},
                                 std::move(storage));
    }

    std::size_t inUse() const {
        std::lock_guard guard(lock);
        std::size_t count = 0;
        for (const auto& slot : slots) count += slot->inUse.load() ? 1 : 0;
        return count;
    }
};

DesktopCanvasCompositor::DesktopCanvasCompositor(DesktopLayout layout)
    : layout_(std::move(layout)), pool_(std::make_shared<Pool>()) {
    if (layout_.validationProblem()) throw SessionError("desktop_compositor");
    pool_->width = static_cast<std::int32_t>(layout_.frameWidth);
    pool_->height = static_cast<std::int32_t>(layout_.frameHeight);
}

DesktopCanvasCompositor::~DesktopCanvasCompositor() = default;

std::size_t DesktopCanvasCompositor::buffersInUse() const { return pool_->inUse(); }

std::optional<PixelBuffer> DesktopCanvasCompositor::compose() {
    // An entry for a display outside the layout also stops composing: two displays in the layout
    // and three entries in latest give none.
    if (latest.size() != layout_.displays.size()) return std::nullopt;
    for (const auto& display : layout_.displays) {
        if (!latest.contains(display.displayID)) return std::nullopt;
    }
    bool isNew = false;
    auto canvas = pool_->take(isNew);
    if (!canvas) return std::nullopt;

    // Every compose draws the same display rectangles of the one layout over a pooled buffer,
    // so what lies outside them stays black from the buffer's first use.
    if (isNew) {
        libyuv::I420Rect(canvas->plane(0).data, canvas->plane(0).stride, canvas->plane(1).data,
                         canvas->plane(1).stride, canvas->plane(2).data, canvas->plane(2).stride, 0, 0, canvas->width(),
                         canvas->height(), blackY, blackChroma, blackChroma);
    }
    for (const auto& display : layout_.displays) {
        // Giving up midway drops the canvas and so frees its slot. What was already drawn lies
        // inside display rectangles, which the next successful compose paints over.
        if (!draw(latest.at(display.displayID), display.streamRect, *canvas)) return std::nullopt;
    }
    return canvas;
}

bool DesktopCanvasCompositor::draw(const PixelBuffer& frame, const DesktopRect& streamRect, const PixelBuffer& canvas) {
    if (!frame.isReadable()) return false;
    const PixelBuffer* source = &frame;
    if (frame.format() != PixelBuffer::Format::i420) {
        // The displays share scratch_, each conversion overwriting the last; draw() has scaled it
        // into the canvas before it returns.
        if (scratch_.width() != frame.width() || scratch_.height() != frame.height()) {
            scratch_ = PixelBuffer::allocate(PixelBuffer::Format::i420, frame.width(), frame.height());
        }
        if (frame.format() == PixelBuffer::Format::bgra) {
            if (!transport::convertBGRAToBT709(frame, scratch_)) return false;
        } else if (libyuv::NV12ToI420(frame.plane(0).data, frame.plane(0).stride, frame.plane(1).data,
                                      frame.plane(1).stride, scratch_.plane(0).data, scratch_.plane(0).stride,
                                      scratch_.plane(1).data, scratch_.plane(1).stride, scratch_.plane(2).data,
                                      scratch_.plane(2).stride, frame.width(), frame.height()) != 0) {
            return false;
        }
        source = &scratch_;
    }

    // Whole-pixel edges by the layout's one rounding rule; chroma edges by the same rule at
    // half resolution, so neighbours share their chroma edge as well.
    const auto rect = canvasPixelRect(streamRect);
    const int x0 = static_cast<int>(rect.x), y0 = static_cast<int>(rect.y);
    const int x1 = static_cast<int>(rect.maxX()), y1 = static_cast<int>(rect.maxY());
    // The scaling below writes straight through pointers, so the rectangle must be non-empty and
    // inside the canvas before the first write.
    if (x0 < 0 || y0 < 0 || x1 > canvas.width() || y1 > canvas.height() || x1 <= x0 || y1 <= y0) return false;
    libyuv::ScalePlane(source->plane(0).data, source->plane(0).stride, source->width(), source->height(),
                       at(canvas.plane(0), x0, y0), canvas.plane(0).stride, x1 - x0, y1 - y0, libyuv::kFilterBilinear);

    // An edge at x = 101 gives 50.5 and so chroma column 51, both as the far edge of one display
    // and as the near edge of the next.
    const int cx0 = static_cast<int>(canvasPixelEdge(x0 / 2.0)), cy0 = static_cast<int>(canvasPixelEdge(y0 / 2.0));
    const int cx1 = static_cast<int>(canvasPixelEdge(x1 / 2.0)), cy1 = static_cast<int>(canvasPixelEdge(y1 / 2.0));
    // A display one pixel wide may get no chroma column: edges 1 and 2 become 0.5 and 1, which
    // both round to 1. Its luma is already drawn, so this counts as success.
    if (cx1 <= cx0 || cy1 <= cy0) return true;
    // Odd sizes round up: a frame 5 pixels wide has 3 chroma columns.
    const int sourceChromaWidth = (source->width() + 1) / 2;
    const int sourceChromaHeight = (source->height() + 1) / 2;
    for (std::size_t plane = 1; plane <= 2; ++plane) {
        libyuv::ScalePlane(source->plane(plane).data, source->plane(plane).stride, sourceChromaWidth,
                           sourceChromaHeight, at(canvas.plane(plane), cx0, cy0), canvas.plane(plane).stride,
                           cx1 - cx0, cy1 - cy0, libyuv::kFilterBilinear);
    }
    return true;
}

}  // namespace velto::host
