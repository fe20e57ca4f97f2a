#pragma once

#include <cstdint>

namespace velto::host {

// A rectangle of a picture, in its pixels.
struct PictureRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // The part that lies inside a picture of `pictureWidth` x `pictureHeight`.
    PictureRect clipped(std::int32_t pictureWidth, std::int32_t pictureHeight) const;
    // Whether `other` lies wholly inside this one.
    bool contains(const PictureRect& other) const;
    friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

}  // namespace velto::host
