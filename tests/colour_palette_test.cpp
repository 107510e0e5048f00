// Colour histogram and median-cut palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "colour/colour.h"
#include "common/failure.h"

namespace {

struct Rgb {
    uint8_t r, g, b;
};

int cellOf(const Rgb& c) { return (c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3); }
int expand(int level) { return level * 255 / 31; }

// Runs the whole palette stage over pixels, counted in bands of `band` rows of `width`.
std::vector<Rgb> medianCut(const std::vector<Rgb>& pixels, uint16_t width, int band = 8) {
    startHistogram();
    const int height = int(pixels.size() / width);
    for (int row = 0; row < height; row += band) {
        const int rows = std::min(band, height - row);
        addToHistogram(width, rows, &pixels[size_t(row) * width].r);
    }
    heckbertQuantize();
    uint8_t table[256 * 3];
    int16_t count = 0;
    getHeckbertPalette(table, count);
    std::vector<Rgb> palette(count);
    for (int i = 0; i < count; ++i) palette[i] = {table[3 * i], table[3 * i + 1], table[3 * i + 2]};
    return palette;
}

struct PaletteTest : ::testing::Test {
    void SetUp() override {
        clearError();
        ASSERT_EQ(allocHistogram(), 1);
    }
    void TearDown() override {
        freeBackwardTable();
        clearError();
    }
};

TEST_F(PaletteTest, OneColourGivesOneEntry) {
    const std::vector<Rgb> pixels(7 * 5, Rgb{200, 13, 77});
    const auto palette = medianCut(pixels, 7);
    ASSERT_EQ(palette.size(), 1u);
    EXPECT_EQ(palette[0].r, expand(200 >> 3));
    EXPECT_EQ(palette[0].g, expand(13 >> 3));
    EXPECT_EQ(palette[0].b, expand(77 >> 3));
    EXPECT_EQ(backwardTable[cellOf(pixels[0])], 0);
    EXPECT_EQ(error, 0);
}

// Up to 256 occupied cells: one box per cell, the palette is exactly those cells'
// levels expanded (level 1 -> 8, 2 -> 16, 31 -> 255), and each cell maps to its colour.
TEST_F(PaletteTest, FewColoursComeOutExactly) {
    std::mt19937 random(7);
    for (int distinct : {2, 9, 100, 256}) {
        std::set<int> cells = {1 << 10 | 2 << 5 | 31};  // levels 1, 2, 31
        while (int(cells.size()) < distinct) cells.insert(int(random() % 32768));
        std::vector<Rgb> pixels;
        for (int cell : cells) {
            const int copies = 1 + int(random() % 50);
            for (int k = 0; k < copies; ++k)  // anywhere inside the cell
                pixels.push_back({uint8_t((cell >> 10) << 3 | random() % 8), uint8_t((cell >> 5 & 31) << 3 | random() % 8),
                                  uint8_t((cell & 31) << 3 | random() % 8)});
        }
        std::shuffle(pixels.begin(), pixels.end(), random);
        while (pixels.size() % 61 != 0) pixels.push_back(pixels[0]);
        const auto palette = medianCut(pixels, 61);
        ASSERT_EQ(int(palette.size()), distinct);

        std::set<int> expected, got;
        for (int cell : cells) expected.insert(expand(cell >> 10) << 16 | expand(cell >> 5 & 31) << 8 | expand(cell & 31));
        for (const Rgb& c : palette) got.insert(c.r << 16 | c.g << 8 | c.b);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(got.count(8 << 16 | 16 << 8 | 255));
        for (int i = 0; i < distinct; ++i) EXPECT_EQ(backwardTable[cellOf(palette[i])], i);
    }
}

// Most pixels first, then the darkest colour at 0 and, from 8 colours, the brightest at 7.
TEST_F(PaletteTest, PaletteOrder) {
    for (int n : {10, 5}) {
        // Colour k has level (k, 20 - k, 3) except: the most frequent (k = 0) is white
        // and the least frequent is black.
        std::vector<Rgb> colours;
        for (int k = 0; k < n; ++k) colours.push_back({uint8_t(k * 8 + 8), uint8_t(160 - 8 * k), 24});
        colours[0] = {255, 255, 255};
        colours[n - 1] = {0, 0, 0};
        std::vector<Rgb> pixels;
        for (int k = 0; k < n; ++k) pixels.insert(pixels.end(), size_t(100 - 5 * k), colours[k]);
        const auto palette = medianCut(pixels, uint16_t(pixels.size()));
        ASSERT_EQ(int(palette.size()), n);

        std::vector<Rgb> expected = colours;  // already by falling count
        std::swap(expected[0], expected[n - 1]);
        if (n >= 8) std::swap(expected[7], expected[n - 1]);  // white went to n - 1
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(palette[i].r, expand(expected[i].r >> 3)) << "n " << n << " index " << i;
            EXPECT_EQ(palette[i].g, expand(expected[i].g >> 3)) << "n " << n << " index " << i;
            EXPECT_EQ(palette[i].b, expand(expected[i].b >> 3)) << "n " << n << " index " << i;
        }
    }
}

TEST_F(PaletteTest, CounterStopsAt65535) {
    std::vector<Rgb> pixels(70000, Rgb{40, 40, 40});
    pixels.resize(70000 + 1000, Rgb{250, 0, 0});
    const auto palette = medianCut(pixels, 1000);
    EXPECT_EQ(histogram[cellOf(pixels[0])], 65535);
    EXPECT_EQ(histogram[cellOf(pixels.back())], 1000);
    ASSERT_EQ(palette.size(), 2u);
    EXPECT_EQ(palette[0].r, expand(40 >> 3));  // darkest first
}

// Many colours: 256 distinct entries on cell representatives; each box's mean lies in
// the box, so the cell of each palette colour maps to it; the counting does not depend
// on the band height, nor on a picture converted before.
TEST_F(PaletteTest, ManyColours) {
    std::mt19937 random(11);
    std::vector<Rgb> pixels(320 * 200);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const int x = int(i % 320), y = int(i / 320);
        pixels[i] = {uint8_t(x * 255 / 319), uint8_t(y * 255 / 199), uint8_t((x + y + random() % 64) % 256)};
    }
    const auto palette = medianCut(pixels, 320, 8);
    ASSERT_EQ(palette.size(), 256u);
    std::set<int> distinct;
    for (int i = 0; i < 256; ++i) {
        const Rgb& c = palette[i];
        distinct.insert(c.r << 16 | c.g << 8 | c.b);
        EXPECT_EQ(c.r, expand(c.r >> 3));
        EXPECT_EQ(backwardTable[cellOf(c)], i);
    }
    EXPECT_EQ(distinct.size(), 256u);

    const std::vector<Rgb> other(50 * 50, Rgb{1, 2, 3});
    medianCut(other, 50);
    const auto again = medianCut(pixels, 320, 1);
    ASSERT_EQ(again.size(), palette.size());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), palette.begin(),
                           [](const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }));
}

}  // namespace
