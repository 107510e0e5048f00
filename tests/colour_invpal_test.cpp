// Inverse palette: every cube cell maps to a nearest palette colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "common/failure.h"

namespace {

uint32_t distance(int cell, const uint8_t* colour) {
    const int dr = (cell >> 10) * 255 / 31 - colour[0];
    const int dg = (cell >> 5 & 31) * 255 / 31 - colour[1];
    const int db = (cell & 31) * 255 / 31 - colour[2];
    return uint32_t(900 * dr * dr + 3481 * dg * dg + 121 * db * db);
}

// Checks that every entry is a valid index at the smallest distance.
void expectNearest(const std::vector<uint8_t>& palette, const std::string& what) {
    const int n = int(palette.size() / 3);
    int wrong = 0;
    for (int cell = 0; cell < 32768; ++cell) {
        uint32_t best = UINT32_MAX;
        for (int i = 0; i < n; ++i) best = std::min(best, distance(cell, &palette[3 * i]));
        const int entry = backwardTable[cell];
        if (entry >= n || distance(cell, &palette[3 * entry]) != best) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << what;
}

std::vector<uint8_t> tableCopy() { return std::vector<uint8_t>(backwardTable, backwardTable + 32768); }

// Palettes of several kinds: one colour, the cube's corners (exactly on cells),
// random ones of many sizes, clustered greens and repeated colours.
std::vector<std::vector<uint8_t>> testPalettes() {
    std::vector<std::vector<uint8_t>> palettes;
    palettes.push_back({90, 200, 10});
    palettes.push_back({0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 255, 0, 255});
    std::mt19937 random(3);
    for (int n : {2, 7, 16, 100, 255, 256}) {
        std::vector<uint8_t> p(3 * n);
        for (auto& v : p) v = uint8_t(random());
        palettes.push_back(p);
    }
    std::vector<uint8_t> clustered(3 * 256);
    for (int i = 0; i < 256; ++i) {
        clustered[3 * i] = uint8_t(random());
        clustered[3 * i + 1] = uint8_t(120 + random() % 4);
        clustered[3 * i + 2] = uint8_t(i);
    }
    palettes.push_back(clustered);
    std::vector<uint8_t> repeated;
    for (int i = 0; i < 64; ++i) {
        const uint8_t c[3] = {uint8_t(random()), uint8_t(random()), uint8_t(random())};
        for (int k = 0; k < 4; ++k) repeated.insert(repeated.end(), c, c + 3);
    }
    palettes.push_back(repeated);
    return palettes;
}

struct InversePaletteTest : ::testing::Test {
    void SetUp() override { clearError(); }
    void TearDown() override {
        freeBackwardTable();
        freeHistogram();
        clearError();
    }
};

// Starting from an all-zero table (a hybrid file's palette), with and without the
// term tables: both exact, and identical to each other.
TEST_F(InversePaletteTest, NearestColourFastAndSlowIdentical) {
    int number = 0;
    for (const auto& palette : testPalettes()) {
        const auto n = int16_t(palette.size() / 3);
        const std::string what = "palette " + std::to_string(number++) + " of " + std::to_string(n);
        allocBackwardTable();
        testing::internal::CaptureStderr();
        makeBackwardTable(n, palette.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "........");
        expectNearest(palette, what);
        const auto fast = tableCopy();

        allocBackwardTable();
        testing::internal::CaptureStderr();
        makeBackwardTableMode(n, palette.data(), false);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(tableCopy() == fast) << what;
        if (n == 1) {
            EXPECT_EQ(std::count(fast.begin(), fast.end(), 0), 32768);
        }
    }
    EXPECT_EQ(error, 0);
}

// A median-cut palette refined from its box entries, against the same palette from
// a zero table: both exact, and equal except where a cell lies at equal distance
// from two colours.
TEST_F(InversePaletteTest, MedianCutTableRefined) {
    ASSERT_EQ(allocHistogram(), 1);
    std::mt19937 random(5);
    std::vector<uint8_t> pixels(3 * 256 * 64);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        const int x = int(i / 3 % 256), y = int(i / 3 / 256);
        pixels[i] = uint8_t(x), pixels[i + 1] = uint8_t(y * 4 + random() % 8), pixels[i + 2] = uint8_t(255 - x / 2);
    }
    startHistogram();
    addToHistogram(256, 64, pixels.data());
    heckbertQuantize();
    std::vector<uint8_t> palette(256 * 3);
    int16_t n = 0;
    getHeckbertPalette(palette.data(), n);
    palette.resize(3 * size_t(n));
    ASSERT_GT(n, 200);

    testing::internal::CaptureStderr();
    makeBackwardTable(n, palette.data());
    const auto refined = tableCopy();
    expectNearest(palette, "refined");
    allocBackwardTable();
    makeBackwardTable(n, palette.data());
    testing::internal::GetCapturedStderr();
    int differing = 0;
    for (int cell = 0; cell < 32768; ++cell) {
        if (refined[cell] == backwardTable[cell]) continue;
        ++differing;
        EXPECT_EQ(distance(cell, &palette[3 * refined[cell]]), distance(cell, &palette[3 * backwardTable[cell]]));
    }
    EXPECT_LT(differing, 32768 / 10);
}

}  // namespace
