/*
 * Converts BGRA pictures to 4:2:0 in fixed-point integers, two rows at a time. One driver checks
 * the buffers and walks the row pairs; where vectors may be used, the AVX2 routine does the
 * columns up to a multiple of 16, and the portable routine finishes the pair from there. A lone
 * last row is left wholly to the portable routine. Both routines must round alike, so a change to
 * the formula in one has to be made in the other.
 */
#include "VeltoTransport/Media/ScreenColour.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velto::transport {
namespace {

// BT.709 in limited range, 14 fractional bits; each chroma row sums to 0.
constexpr int yR = 2992, yG = 10064, yB = 1016;
// Because the weights cancel out, a grey pixel gives exactly 128 in both U and V.
constexpr int uR = -1649, uG = -5547, uB = 7196;
constexpr int vR = 7196, vG = -6536, vB = -660;
constexpr int shift = 14;

inline std::uint8_t luma(const std::uint8_t* p) {
    // Adds the black level of 16 and one half for rounding before the shift. White: 14072 * 255 +
    // 262144 + 8192 = 3858696, which shifted right by 14 is 235.
    return static_cast<std::uint8_t>((yR * p[2] + yG * p[1] + yB * p[0] + (16 << shift) + (1 << (shift - 1))) >> shift);
}

// Chroma of the sums of `count` pixels (1, 2 or 4): the mean first, then the matrix.
inline void chroma(int r, int g, int b, int count, std::uint8_t& u, std::uint8_t& v) {
    // Dividing by `count` is folded into the final shift, so the value is rounded only once. Four
    // pure blue pixels sum to b = 1020: 7196 * 1020 + (128 << 16) + 32768 = 15761296, and shifted
    // right by 16 that is 240.
    const int scale = shift + (count == 4 ? 2 : count == 2 ? 1 : 0);
    const int round = 1 << (scale - 1);
    u = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + (128 << scale) + round) >> scale);
    v = static_cast<std::uint8_t>((vR * r + vG * g + vB * b + (128 << scale) + round) >> scale);
}

// One pair of rows (or the last, lone row) from column `from` on, one pixel at a time.
void convertRowsPortable(const std::uint8_t* top, const std::uint8_t* bottom, int rows, std::uint8_t* yTop,
                         std::uint8_t* yBottom, std::uint8_t* uRow, std::uint8_t* vRow, int step, int from,
                         int width) {
    for (int x = from; x < width; ++x) {
        yTop[x] = luma(top + 4 * x);
        // For a lone row the caller passes the same pointers for top and bottom, so this writes
        // the same byte again.
        yBottom[x] = luma(bottom + 4 * x);
    }
    // Counts only the full 2 x 2 blocks. At width 5 the loop covers columns 0 to 3 and leaves
    // column 4 to the edge loop; a lone row has no full block and goes there whole.
    const int pairs = rows == 2 ? width / 2 : 0;
    for (int i = from / 2; i < pairs; ++i) {
        const std::uint8_t* a = top + 8 * i;
        const std::uint8_t* c = bottom + 8 * i;
        std::uint8_t u = 0, v = 0;
        chroma(a[2] + a[6] + c[2] + c[6], a[1] + a[5] + c[1] + c[5], a[0] + a[4] + c[0] + c[4], 4, u, v);
        uRow[i * step] = u;
        vRow[i * step] = v;
    }
    // Blocks at an odd edge hold fewer pixels.
    for (int x = std::max(2 * pairs, from); x < width; x += 2) {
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
        // Rows and columns are each 1 or 2 here, so the count is 1, 2 or 4, the only values
        // `chroma` has a shift for.
        chroma(r, g, b, rows * columns, u, v);
        uRow[(x / 2) * step] = u;
        vRow[(x / 2) * step] = v;
    }
}

#if defined(__x86_64__)
// The target attribute lets these helpers use AVX2 even when the unit is built for plain x86-64;
// being forced inline, they need a caller with the same target.
#define VELTO_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Pixels unpacked to 16 bits are B, G, R, A.
VELTO_AVX2 __m256i coefficients(int b, int g, int r) {
    // The fourth weight is 0, which drops alpha from the sums.
    return _mm256_setr_epi16(static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                             static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                             static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                             static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0);
}

// Eight pixels' luma as 32-bit values, in order across the two 128-bit lanes.
VELTO_AVX2 __m256i luma8(__m256i pixels) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i coefY = coefficients(yB, yG, yR);
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), coefY);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), coefY);
    const __m256i offset = _mm256_set1_epi32((16 << shift) + (1 << (shift - 1)));
    // Each multiply-add leaves two sums per pixel, B with G and R with nothing, and the horizontal
    // add joins them. `lo` holds pixels 0, 1, 4, 5 and `hi` holds 2, 3, 6, 7, so joining them lane
    // by lane already gives the order 0 to 7.
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), offset), shift);
}

// Sixteen pixels' luma bytes.
VELTO_AVX2 __m128i luma16(__m256i first, __m256i second) {
    __m256i words = _mm256_packs_epi32(luma8(first), luma8(second));
    // Packing works within each lane and leaves pixels 0-3, 8-11, 4-7, 12-15; swapping the middle
    // quarters restores the order. The byte pack below needs the same swap.
    words = _mm256_permute4x64_epi64(words, _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm256_castsi256_si128(bytes);
}

// The four 2 x 2 blocks of eight columns of two rows: U0 U1 U2 U3 V0 V1 V2 V3 as 32-bit values.
VELTO_AVX2 __m256i chroma8(__m256i upper, __m256i lower) {
    const __m256i zero = _mm256_setzero_si256();
    // The rows are added in 16 bits: a column sum is at most 510 and a block sum at most 1020, far
    // from overflow.
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(upper, zero), _mm256_unpacklo_epi8(lower, zero));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(upper, zero), _mm256_unpackhi_epi8(lower, zero));
    // Lane by lane: blocks 0 and 1, then 2 and 3.
    const __m256i blocks = _mm256_unpacklo_epi64(_mm256_add_epi16(lo, _mm256_srli_si256(lo, 8)),
                                                 _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8)));
    // Gives U0 U1 V0 V1 in the low lane and U2 U3 V2 V3 in the high one; the permutation at the
    // end gathers the U values before the V values.
    const __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(blocks, coefficients(uB, uG, uR)),
                                         _mm256_madd_epi16(blocks, coefficients(vB, vG, vR)));
    // Has to equal the portable offset and rounding for a count of 4, or the two paths would
    // differ.
    const __m256i offset = _mm256_set1_epi32((128 << (shift + 2)) + (1 << (shift + 1)));
    return _mm256_permutevar8x32_epi32(_mm256_srai_epi32(_mm256_add_epi32(uv, offset), shift + 2),
                                       _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// The same integer arithmetic as the portable rows, 16 pixels of two rows at a time: the
// products fit pmaddwd's 16-bit inputs and 32-bit sums, so the results are bit-identical.
// Returns the columns done, a multiple of 16.
__attribute__((target("avx2"))) int convertRowPairAVX2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                       std::uint8_t* yTop, std::uint8_t* yBottom,
                                                       std::uint8_t* uRow, std::uint8_t* vRow, bool interleaved,
                                                       int width) {
    int x = 0;
    // Takes only whole groups of 16, so nothing beyond `width` is read or written: at width 1000
    // it stops at 992 and leaves 8 columns to the portable code.
    for (; x + 16 <= width; x += 16) {
        const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * x));
        const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * x + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * x));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * x + 32));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yTop + x), luma16(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yBottom + x), luma16(b0, b1));

        // U0-3 V0-3 and U4-7 V4-7, then U0-7 in the low lane and V0-7 in the high one.
        const __m256i words = _mm256_packs_epi32(chroma8(t0, b0), chroma8(t1, b1));
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const __m128i u = _mm256_castsi256_si128(bytes);
        const __m128i v = _mm256_extracti128_si256(bytes, 1);
        if (interleaved) {
            // Eight UV pairs fill 16 bytes, so the offset is `x` itself and `vRow` is not used;
            // separate planes take 8 bytes each at `x / 2`.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(uRow + x), _mm_unpacklo_epi8(u, v));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(uRow + x / 2), u);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(vRow + x / 2), v);
        }
    }
    return x;
}
#undef VELTO_AVX2

bool hasAVX2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

bool sizesMatch(const PixelBuffer& bgra, const PixelBuffer& yuv) {
    using F = PixelBuffer::Format;
    // A BGRA picture one pixel wide or high is readable by itself but is refused here, because a
    // 4:2:0 buffer of that size is not.
    return bgra.format() == F::bgra && yuv.format() != F::bgra && bgra.width() == yuv.width() &&
           bgra.height() == yuv.height() && bgra.isReadable() && yuv.isReadable();
}

bool convert(const PixelBuffer& bgra, PixelBuffer& yuv, bool vectors) {
    if (!sizesMatch(bgra, yuv)) return false;
    const int width = bgra.width();
    const int height = bgra.height();
    const bool nv12 = yuv.format() == PixelBuffer::Format::nv12;
    const auto& in = bgra.plane(0);
    const auto& yPlane = yuv.plane(0);
    for (int row = 0; row < height; row += 2) {
        const int rows = row + 1 < height ? 2 : 1;
        const std::uint8_t* top = in.data + static_cast<std::ptrdiff_t>(row) * in.stride;
        // With an odd height the last row stands in for its missing partner, on the input and the
        // output side alike, so no row past the end is touched.
        const std::uint8_t* bottom = top + (rows == 2 ? in.stride : 0);
        std::uint8_t* yTop = yPlane.data + static_cast<std::ptrdiff_t>(row) * yPlane.stride;
        std::uint8_t* yBottom = yTop + (rows == 2 ? yPlane.stride : 0);
        const int chromaRow = row / 2;
        std::uint8_t* uRow = yuv.plane(1).data + static_cast<std::ptrdiff_t>(chromaRow) * yuv.plane(1).stride;
        // For NV12, V starts one byte after U, and the step of 2 passed below makes the two
        // interleave.
        std::uint8_t* vRow = nv12 ? uRow + 1 : yuv.plane(2).data + static_cast<std::ptrdiff_t>(chromaRow) * yuv.plane(2).stride;
        int done = 0;
#if defined(__x86_64__)
        if (vectors && rows == 2) done = convertRowPairAVX2(top, bottom, yTop, yBottom, uRow, vRow, nv12, width);
#else
        (void)vectors;
#endif
        convertRowsPortable(top, bottom, rows, yTop, yBottom, uRow, vRow, nv12 ? 2 : 1, done, width);
    }
    return true;
}

}  // namespace

// Expects components from 0 to 255, since luma takes them as bytes while chroma uses the integers
// as given. Pure red (255, 0, 0) gives Y 63, U 102, V 240.
BT709Sample bt709FromRGB(int red, int green, int blue) {
    const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(blue), static_cast<std::uint8_t>(green),
                                   static_cast<std::uint8_t>(red), 255};
    std::uint8_t u = 0, v = 0;
    chroma(red, green, blue, 1, u, v);
    return {luma(pixel), u, v};
}

bool convertBGRAToBT709(const PixelBuffer& bgra, PixelBuffer& yuv) {
#if defined(__x86_64__)
    return convert(bgra, yuv, hasAVX2());
#else
    return convert(bgra, yuv, false);
#endif
}

bool convertBGRAToBT709Portable(const PixelBuffer& bgra, PixelBuffer& yuv) { return convert(bgra, yuv, false); }

}  // namespace velto::transport
