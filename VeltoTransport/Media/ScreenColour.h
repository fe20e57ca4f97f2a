#pragma once

#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::transport {

// The screen's one colour description: BT.709 primaries, transfer and matrix, limited (studio)
// range. The encoder writes it into the stream's VUI and every frame carries it, so a receiver
// neither guesses nor mixes matrices. Capture that converts to NV12 or I420 itself must use
// these conversions (or the same matrix).
//
// BGRA (bytes B, G, R, A) into a 4:2:0 buffer of the same size; each chroma sample is the mean
// of its 2 x 2 block (of the pixels present, at an odd edge). Returns false, writing nothing,
// when the sizes or formats do not match or a buffer is not readable.
// Uses the processor's vector instructions where it has them (AVX2), with the same integer
// arithmetic as the portable path, so both give the same bytes.
bool convertBGRAToBT709(const PixelBuffer& bgra, PixelBuffer& yuv);
// The same conversion one pixel at a time on any processor.
bool convertBGRAToBT709Portable(const PixelBuffer& bgra, PixelBuffer& yuv);

// One BGRA colour as BT.709 limited-range Y, Cb, Cr, rounded.
struct BT709Sample {
    int y = 0, u = 0, v = 0;
};
BT709Sample bt709FromRGB(int red, int green, int blue);

}  // namespace velto::transport
