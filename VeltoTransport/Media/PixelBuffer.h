#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velto::transport {

// A captured or composed picture in memory: NV12 (Y plane, interleaved UV plane), I420 (Y, U,
// V planes) or BGRA (one plane, bytes B, G, R, A). The storage is shared, so a buffer can be
// handed to the encoder without copying its pixels while capture goes on with the next one.
class PixelBuffer {
public:
    enum class Format { nv12, i420, bgra };

    struct Plane {
        std::uint8_t* data = nullptr;
        std::int32_t stride = 0;  // bytes per row
    };

    PixelBuffer() = default;

    // A buffer of its own memory, rows packed, contents unset.
    static PixelBuffer allocate(Format format, std::int32_t width, std::int32_t height);
    // Memory that `storage` keeps alive; planes past the format's count are ignored.
    static PixelBuffer wrap(Format format, std::int32_t width, std::int32_t height, std::array<Plane, 3> planes,
                            std::shared_ptr<void> storage);

    static std::size_t planeCount(Format format);

    Format format() const { return format_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    const Plane& plane(std::size_t index) const { return planes_.at(index); }
    const std::shared_ptr<void>& storage() const { return storage_; }

    // Whether every plane of the format is there, with rows long enough for the width and
    // (for the 4:2:0 formats) sides that are at least 2 pixels.
    bool isReadable() const;

private:
    Format format_ = Format::i420;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::array<Plane, 3> planes_{};
    std::shared_ptr<void> storage_;
};

}  // namespace velto::transport
