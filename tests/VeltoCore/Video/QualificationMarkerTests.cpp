/*
 * Checks a marker that carries a 32-bit nonce as a grid of on and off cells, read back from one
 * luma value per cell. The tests turn cells into luma with paint, read the nonce again, pin the
 * cell layout, and then damage a good grid in one way at a time to show that the reader gives no
 * value.
 */
#include "VeltoCore/Video/QualificationMarker.h"

#include <vector>

#include <gtest/gtest.h>

using namespace velto;

namespace {

// Gives one luma byte per cell in cell order, the form the reader takes.
std::vector<std::uint8_t> paint(std::uint32_t nonce, std::uint8_t on, std::uint8_t off) {
    std::vector<std::uint8_t> luma;
    for (bool cell : QualificationMarker::cells(nonce)) luma.push_back(cell ? on : off);
    return luma;
}

}  // namespace

TEST(QualificationMarker, Crc16CheckValue) { EXPECT_EQ(crc16CCITTFalse(bytesOf("123456789")), 0x29B1); }

TEST(QualificationMarker, RoundTripsThroughPaintAndRead) {
    // The last pair is the tightest that still reads: 181 is on and 59 is off, while 180 and 60
    // are refused further down.
    const std::pair<std::uint8_t, std::uint8_t> levels[] = {{255, 0}, {235, 16}, {181, 59}};
    for (std::uint32_t nonce : {0u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u}) {
        for (auto [on, off] : levels) {
            EXPECT_EQ(QualificationMarker::nonce(paint(nonce, on, off)), nonce) << nonce << " " << int(on) << "/" << int(off);
        }
    }
}

TEST(QualificationMarker, LayoutOfCells) {
    const auto cells = QualificationMarker::cells(0);
    // "Q" = 0x51 = 0101 0001
    const bool q[8] = {false, true, false, true, false, false, false, true};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(cells[i], q[i]);
        // Cells 64 to 127 repeat the first 64 inverted, so cell 64 + i must differ from cell i.
        EXPECT_EQ(cells[64 + i], !q[i]);
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(cells[128 + i], i % 2 == 0);
}

TEST(QualificationMarker, UnreadableGrids) {
    const auto good = paint(0xCAFEF00D, 255, 0);
    auto with = [&](auto change) {
        auto luma = good;
        change(luma);
        return luma;
    };
    // Flipping k together with k + 64 keeps the complement intact, so the refusal must come from
    // the tag or the CRC.
    auto flip = [](std::vector<std::uint8_t>& luma, std::size_t k) { luma[k] = luma[k] >= 181 ? 0 : 255; };
    const std::vector<std::vector<std::uint8_t>> bad = {
        with([](auto& l) { l[77] = 120; }),
        with([](auto& l) { l[0] = 60; }),
        with([](auto& l) { l[0] = 180; }),
        with([](auto& l) { l.resize(143); }),
        with([](auto& l) { l.push_back(0); }),
        with([](auto& l) { l[0] = 255; l[64] = 255; }),               // a cell equal to its complement
        with([&](auto& l) { flip(l, 128); }),                         // tail starts with off
        with([&](auto& l) { flip(l, 0); flip(l, 64); }),              // wrong tag, complement kept
        with([&](auto& l) { flip(l, 63); flip(l, 127); }),            // wrong CRC, complement kept
        with([&](auto& l) { flip(l, 20); flip(l, 84); }),             // nonce bit changed under the CRC
        {},
    };
    EXPECT_TRUE(QualificationMarker::nonce(good).has_value());
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(QualificationMarker::nonce(bad[i]), std::nullopt) << i;
}
