/*
 * Describes pictures of one to three planes and allocates memory for them. Allocation and the
 * readability check take their row lengths from the same helper, so a newly allocated buffer has
 * exactly the strides the check asks for. Allocation ends in the same wrapping step that outside
 * memory goes through.
 */
#include "VeltoTransport/Media/PixelBuffer.h"

#include <new>

namespace velto::transport {
namespace {

// Rounds up, so the last column or row of an odd side still has its chroma sample: 5 gives 3.
std::int32_t half(std::int32_t side) { return (side + 1) / 2; }

// Bytes of one row of each plane.
std::array<std::int32_t, 3> rowBytes(PixelBuffer::Format format, std::int32_t width) {
    switch (format) {
    // One U and V pair for every two columns: a width of 5 needs 6 bytes here, one more than its Y
    // row.
    case PixelBuffer::Format::nv12: return {width, 2 * half(width), 0};
    case PixelBuffer::Format::i420: return {width, half(width), half(width)};
    case PixelBuffer::Format::bgra: return {4 * width, 0, 0};
    }
    return {0, 0, 0};
}

std::array<std::int32_t, 3> planeRows(PixelBuffer::Format format, std::int32_t height) {
    switch (format) {
    case PixelBuffer::Format::nv12: return {height, half(height), 0};
    case PixelBuffer::Format::i420: return {height, half(height), half(height)};
    case PixelBuffer::Format::bgra: return {height, 0, 0};
    }
    return {0, 0, 0};
}

}  // namespace

std::size_t PixelBuffer::planeCount(Format format) {
    switch (format) {
    case Format::nv12: return 2;
    case Format::i420: return 3;
    case Format::bgra: return 1;
    }
    return 0;
}

PixelBuffer PixelBuffer::allocate(Format format, std::int32_t width, std::int32_t height) {
    const auto strides = rowBytes(format, width);
    const auto rows = planeRows(format, height);
    std::size_t total = 0;
    for (std::size_t p = 0; p < planeCount(format); ++p) {
        // An NV12 picture of 5 x 3 takes 5 * 3 for Y and 6 * 2 for UV, 27 bytes in all.
        total += static_cast<std::size_t>(strides[p]) * static_cast<std::size_t>(rows[p]);
    }
    std::shared_ptr<std::uint8_t[]> memory(new std::uint8_t[total == 0 ? 1 : total]);
    std::array<Plane, 3> planes{};
    std::size_t offset = 0;
    for (std::size_t p = 0; p < planeCount(format); ++p) {
        planes[p] = Plane{memory.get() + offset, strides[p]};
        offset += static_cast<std::size_t>(strides[p]) * static_cast<std::size_t>(rows[p]);
    }
    // The aliasing constructor shares the array's ownership, so the memory is freed with the last
    // copy of the buffer.
    return wrap(format, width, height, planes, std::shared_ptr<void>(memory, memory.get()));
}

PixelBuffer PixelBuffer::wrap(Format format, std::int32_t width, std::int32_t height, std::array<Plane, 3> planes,
                              std::shared_ptr<void> storage) {
    PixelBuffer buffer;
    buffer.format_ = format;
    buffer.width_ = width;
    buffer.height_ = height;
    for (std::size_t p = 0; p < planeCount(format); ++p) buffer.planes_[p] = planes[p];
    buffer.storage_ = std::move(storage);
    return buffer;
}

bool PixelBuffer::isReadable() const {
    const std::int32_t minimumSide = format_ == Format::bgra ? 1 : 2;
    // A default-constructed buffer is 0 x 0 and fails here, before its null planes are looked at.
    if (width_ < minimumSide || height_ < minimumSide) return false;
    const auto needed = rowBytes(format_, width_);
    for (std::size_t p = 0; p < planeCount(format_); ++p) {
        if (!planes_[p].data || planes_[p].stride < needed[p]) return false;
    }
    return true;
}

}  // namespace velto::transport
