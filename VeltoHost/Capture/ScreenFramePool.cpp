/*
 * Hands out I420 frames over reusable buffers and tracks, per kept buffer, which areas of the
 * picture changed since that buffer was last leased. Changes are added to the slots through
 * markChanged() or markAllChanged(), and take() moves a slot's list into the lease and starts it
 * afresh. Changes of a new picture must therefore be marked before take() is called for it, or the
 * lease will not list them. The slots and their lists belong to the pool's one thread; the held
 * flag is what other threads touch.
 */
#include "VeltoHost/Capture/ScreenFramePool.h"

#include <algorithm>
#include <atomic>

namespace velto::host {

using transport::PixelBuffer;

namespace {

// Past this many separate stale areas a buffer keeps their bounding box instead.
constexpr std::size_t maxStaleAreas = 32;

// Needs at least one area, since it starts from front(). Areas {0,0,2,2} and {10,4,2,2} give
// corners (0,0) and (12,6), so the box is {0,0,12,6}.
PictureRect boundingBox(const std::vector<PictureRect>& areas) {
    std::int32_t x0 = areas.front().x, y0 = areas.front().y;
    std::int32_t x1 = x0 + areas.front().width, y1 = y0 + areas.front().height;
    for (const auto& area : areas) {
        x0 = std::min(x0, area.x);
        y0 = std::min(y0, area.y);
        x1 = std::max(x1, area.x + area.width);
        y1 = std::max(y1, area.y + area.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

struct ScreenFramePool::Slot {
    PixelBuffer buffer;
    // Set while a frame of this buffer is out; cleared, on whatever thread, when its last copy goes.
    std::atomic<bool> held = false;
    std::vector<PictureRect> stale;
    // True at first because a new buffer holds no picture yet; while it is true, stale stays
    // empty.
    bool whole = true;
    std::uint64_t filled = 0;

    void add(const PictureRect& area) {
        if (whole) return;
        for (const auto& kept : stale) {
            if (kept.contains(area)) return;
        }
        // Dropping the areas the new one covers keeps the list free of rectangles that would be
        // converted twice.
        std::erase_if(stale, [&](const PictureRect& kept) { return area.contains(kept); });
        stale.push_back(area);
        // The 33rd area folds the list into one box, which may cover unchanged pixels but never
        // misses a changed one.
        if (stale.size() > maxStaleAreas) stale = {boundingBox(stale)};
    }
};

ScreenFramePool::ScreenFramePool(std::int32_t width, std::int32_t height, std::size_t keptBuffers)
    : width_(width), height_(height), keptBuffers_(keptBuffers) {}

ScreenFramePool::~ScreenFramePool() = default;

void ScreenFramePool::markChanged(const std::vector<PictureRect>& areas) {
    for (const auto& area : areas) {
        const auto inside = area.clipped(width_, height_);
        if (inside.isEmpty()) continue;
        for (const auto& slot : slots_) slot->add(inside);
    }
}

void ScreenFramePool::markAllChanged() {
    for (const auto& slot : slots_) {
        slot->whole = true;
        slot->stale.clear();
    }
}

ScreenFramePool::Lease ScreenFramePool::take() {
    std::shared_ptr<Slot> slot;
    for (const auto& candidate : slots_) {
        if (candidate->held.load(std::memory_order_acquire)) continue;
        // The highest fill number marks the latest lease, whose buffer has had the least time to
        // collect changes.
        if (!slot || candidate->filled > slot->filled) slot = candidate;
    }
    if (!slot) {
        auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, width_, height_);
        // This frame gets no slot, so its memory goes with its last copy and it must be filled
        // whole.
        if (slots_.size() >= keptBuffers_) return {std::move(frame), {}, true};
        slot = std::make_shared<Slot>();
        slot->buffer = std::move(frame);
        slots_.push_back(slot);
    }
    slot->held.store(true, std::memory_order_relaxed);
    Lease lease{{}, std::move(slot->stale), slot->whole};
    slot->stale.clear();
    slot->whole = false;
    slot->filled = ++fills_;
    const auto& b = slot->buffer;
    // The buffer comes back to the pool when the last copy of this frame is gone; the release
    // orders every reader's use of the pixels before the next fill.
    std::shared_ptr<void> storage(b.plane(0).data,
                                  [slot](void*) { slot->held.store(false, std::memory_order_release); });
    lease.frame = PixelBuffer::wrap(PixelBuffer::Format::i420, width_, height_, {b.plane(0), b.plane(1), b.plane(2)},
                                    std::move(storage));
    return lease;
}

std::size_t ScreenFramePool::bufferCount() const { return slots_.size(); }

std::size_t ScreenFramePool::buffersInUse() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) {
        return slot->held.load(std::memory_order_acquire);
    }));
}

}  // namespace velto::host
