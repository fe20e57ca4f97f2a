#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// A 12 x 12 on/off test pattern that carries a 32-bit nonce through the video path: the host
// paints it, the receiving side reads the nonce back from 144 luma samples. Cell k lies in
// column k mod 12 and row k div 12 from the top left.
//
// Cells 0-63: the payload "QK", nonce (big-endian), CRC-16 of those 6 bytes (big-endian), most
// significant bit first; cells 64-127: their complement; cells 128-143: on, off, on, ...
struct QualificationMarker {
    static constexpr std::size_t gridSide = 12;
    static constexpr std::size_t cellCount = gridSide * gridSide;
    // Luma at or above this reads as on, at or below `offLuma` as off; between is unreadable.
    static constexpr std::uint8_t onLuma = 181;
    static constexpr std::uint8_t offLuma = 59;

    static std::array<bool, cellCount> cells(std::uint32_t nonce);
    // The nonce of a marker in `luma` (cell order), or none when there is no readable marker.
    static std::optional<std::uint32_t> nonce(std::span<const std::uint8_t> luma);
};

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16CCITTFalse(ByteView bytes);

}  // namespace velto
