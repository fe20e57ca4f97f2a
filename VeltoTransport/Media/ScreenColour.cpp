#include "VeltoTransport/Media/ScreenColour.h"

#include <cstdint>

namespace velto::transport {
namespace {

// BT.709 in limited range, 14 fractional bits; each chroma row sums to 0.
constexpr int yR = 2992, yG = 10064, yB = 1016;
constexpr int uR = -1649, uG = -5547, uB = 7196;
constexpr int vR = 7196, vG = -6536, vB = -660;
constexpr int shift = 14;

inline std::uint8_t luma(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((yR * p[2] + yG * p[1] + yB * p[0] + (16 << shift) + (1 << (shift - 1))) >> shift);
}

// Chroma of the sums of `count` pixels (1, 2 or 4): the mean first, then the matrix.
inline void chroma(int r, int g, int b, int count, std::uint8_t& u, std::uint8_t& v) {
    const int scale = shift + (count == 4 ? 2 : count == 2 ? 1 : 0);
    const int round = 1 << (scale - 1);
    u = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + (128 << scale) + round) >> scale);
    v = static_cast<std::uint8_t>((vR * r + vG * g + vB * b + (128 << scale) + round) >> scale);
}

}  // namespace

BT709Sample bt709FromRGB(int red, int green, int blue) {
    const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(blue), static_cast<std::uint8_t>(green),
                                   static_cast<std::uint8_t>(red), 255};
    std::uint8_t u = 0, v = 0;
    chroma(red, green, blue, 1, u, v);
    return {luma(pixel), u, v};
}

bool convertBGRAToBT709(const PixelBuffer& bgra, PixelBuffer& yuv) {
    using F = PixelBuffer::Format;
    if (bgra.format() != F::bgra || yuv.format() == F::bgra || bgra.width() != yuv.width() ||
        bgra.height() != yuv.height() || !bgra.isReadable() || !yuv.isReadable()) {
        return false;
    }
    const int width = bgra.width();
    const int height = bgra.height();
    const bool nv12 = yuv.format() == F::nv12;
    const auto& in = bgra.plane(0);
    const auto& yPlane = yuv.plane(0);
    for (int row = 0; row < height; row += 2) {
        const int rows = row + 1 < height ? 2 : 1;
        const std::uint8_t* top = in.data + static_cast<std::ptrdiff_t>(row) * in.stride;
        const std::uint8_t* bottom = top + (rows == 2 ? in.stride : 0);
        std::uint8_t* yTop = yPlane.data + static_cast<std::ptrdiff_t>(row) * yPlane.stride;
        std::uint8_t* yBottom = yTop + (rows == 2 ? yPlane.stride : 0);
        for (int x = 0; x < width; ++x) {
            yTop[x] = luma(top + 4 * x);
            yBottom[x] = luma(bottom + 4 * x);
        }
        const int chromaRow = row / 2;
        std::uint8_t* uRow = yuv.plane(1).data + static_cast<std::ptrdiff_t>(chromaRow) * yuv.plane(1).stride;
        std::uint8_t* vRow = nv12 ? uRow + 1 : yuv.plane(2).data + static_cast<std::ptrdiff_t>(chromaRow) * yuv.plane(2).stride;
        const int step = nv12 ? 2 : 1;
        const int pairs = rows == 2 ? width / 2 : 0;
        for (int i = 0; i < pairs; ++i) {
            const std::uint8_t* a = top + 8 * i;
            const std::uint8_t* c = bottom + 8 * i;
            std::uint8_t u = 0, v = 0;
            chroma(a[2] + a[6] + c[2] + c[6], a[1] + a[5] + c[1] + c[5], a[0] + a[4] + c[0] + c[4], 4, u, v);
            uRow[i * step] = u;
            vRow[i * step] = v;
        }
        // Blocks at an odd edge hold fewer pixels.
        for (int x = 2 * pairs; x < width; x += 2) {
            const int columns = x + 1 < width ? 2 : 1;
            int r = 0, g = 0, b = 0;
            for (int dy = 0; dy < rows; ++dy) {
                const std::uint8_t* p = (dy == 0 ? top : bottom) + 4 * x;
                for (int dx = 0; dx < columns; ++dx) {
                    b += p[4 * dx];
                    g += p[4 * dx + 1];
                    r += p[4 * dx + 2];
                }
            }
            std::uint8_t u = 0, v = 0;
            chroma(r, g, b, rows * columns, u, v);
            uRow[(x / 2) * step] = u;
            vRow[(x / 2) * step] = v;
        }
    }
    return true;
}

}  // namespace velto::transport
