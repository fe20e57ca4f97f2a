/*
 * Turns a nonce into on/off cells and reads it back from luma samples. Both directions share the
 * payload layout, the tail pattern and the CRC, so a change to one of these alters what is painted
 * and what is accepted together. Reading yields a nonce only after the checks pass in turn: sample
 * count, luma levels, complement, tail, tag and CRC.
 */
#include "VeltoCore/Video/QualificationMarker.h"

namespace velto {

namespace {

constexpr std::size_t payloadBits = 64;
constexpr std::size_t tailStart = 2 * payloadBits;
constexpr std::uint8_t tag[2] = {0x51, 0x4B};  // "QK"

std::array<std::uint8_t, 8> payload(std::uint32_t nonce) {
    std::array<std::uint8_t, 8> bytes = {tag[0],
                                         tag[1],
                                         static_cast<std::uint8_t>(nonce >> 24),
                                         static_cast<std::uint8_t>(nonce >> 16),
                                         static_cast<std::uint8_t>(nonce >> 8),
                                         static_cast<std::uint8_t>(nonce),
                                         0,
                                         0};
    const auto crc = crc16CCITTFalse(ByteView(bytes.data(), 6));
    bytes[6] = static_cast<std::uint8_t>(crc >> 8);
    bytes[7] = static_cast<std::uint8_t>(crc);
    return bytes;
}

bool tailCellOn(std::size_t i) { return i % 2 == 0; }

}  // namespace

std::uint16_t crc16CCITTFalse(ByteView bytes) {
    std::uint16_t crc = 0xFFFF;
    for (auto byte : bytes) {
        // The byte enters at the top of the register, and the eight shifts below push it out,
        // highest bit first.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::array<bool, QualificationMarker::cellCount> QualificationMarker::cells(std::uint32_t nonce) {
    const auto bytes = payload(nonce);
    std::array<bool, cellCount> cells{};
    for (std::size_t j = 0; j < payloadBits; ++j) {
        // For j = 10 this takes byte 1, 0x4B, shifted right by 5: the bit is 0, so cell 10 is off
        // and cell 74 on.
        const bool on = (bytes[j / 8] >> (7 - j % 8)) & 1;
        cells[j] = on;
        cells[payloadBits + j] = !on;
    }
    for (std::size_t i = 0; tailStart + i < cellCount; ++i) cells[tailStart + i] = tailCellOn(i);
    return cells;
}

std::optional<std::uint32_t> QualificationMarker::nonce(std::span<const std::uint8_t> luma) {
    if (luma.size() != cellCount) return std::nullopt;
    std::array<bool, cellCount> on{};
    for (std::size_t k = 0; k < cellCount; ++k) {
        // One sample from 60 to 180 rejects the whole grid rather than being rounded to a side.
        if (luma[k] > offLuma && luma[k] < onLuma) return std::nullopt;
        on[k] = luma[k] >= onLuma;
    }
    // A uniformly dark or bright picture already fails here at j = 0.
    for (std::size_t j = 0; j < payloadBits; ++j) {
        if (on[j] == on[payloadBits + j]) return std::nullopt;
    }
    // An inverted picture passes the complement test but fails here, because its first tail cell
    // is off.
    for (std::size_t i = 0; tailStart + i < cellCount; ++i) {
        if (on[tailStart + i] != tailCellOn(i)) return std::nullopt;
    }
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t j = 0; j < payloadBits; ++j) {
        if (on[j]) bytes[j / 8] |= static_cast<std::uint8_t>(1u << (7 - j % 8));
    }
    if (bytes[0] != tag[0] || bytes[1] != tag[1]) return std::nullopt;
    const auto crc = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    if (crc16CCITTFalse(ByteView(bytes.data(), 6)) != crc) return std::nullopt;
    return (std::uint32_t{bytes[2]} << 24) | (std::uint32_t{bytes[3]} << 16) | (std::uint32_t{bytes[4]} << 8) |
           std::uint32_t{bytes[5]};
}

}  // namespace velto
