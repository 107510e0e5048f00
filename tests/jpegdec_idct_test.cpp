// Inverse DCT and colour conversion: the fixed arithmetic of the decoder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/common.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"
#include "support/testutil.h"

namespace {

using Block = std::array<int16_t, 64>;

Block transform(std::initializer_list<std::pair<int, int16_t>> coefficients) {
    Block b{};
    for (const auto& [index, value] : coefficients) b[index] = value;
    idct(b.data());
    return b;
}

std::array<int16_t, 8> row(const Block& b, int y) {
    std::array<int16_t, 8> r;
    for (int x = 0; x < 8; x++) r[x] = b[8 * y + x];
    return r;
}

using Row = std::array<int16_t, 8>;

TEST(Idct, FlatBlocks) {
    const struct {
        int16_t dc;
        int16_t sample;
    } cases[] = {{8, 1}, {100, 13}, {-100, -12}, {1016, 127}, {2000, 127}, {-2000, -128}, {0, 0}};
    for (const auto& c : cases) {
        const Block b = transform({{0, c.dc}});
        for (int i = 0; i < 64; i++) ASSERT_EQ(b[i], c.sample) << "F(0,0) = " << c.dc << " at " << i;
    }
}

TEST(Idct, SingleFrequencies) {
    // F(0, 2) = 50: every row is the same cosine.
    Block b = transform({{2, 50}});
    for (int y = 0; y < 8; y++) EXPECT_EQ(row(b, y), (Row{8, 3, -3, -8, -8, -3, 3, 8})) << y;

    // F(2, 2) = 40.
    b = transform({{18, 40}});
    const Row outer{9, 4, -4, -9, -9, -4, 4, 9};
    const Row inner{4, 1, -1, -4, -4, -1, 1, 4};
    const Row innerNegated{-4, -1, 1, 4, 4, 1, -1, -4};
    const Row outerNegated{-9, -4, 4, 9, 9, 4, -4, -9};
    EXPECT_EQ(row(b, 0), outer);
    EXPECT_EQ(row(b, 7), outer);
    EXPECT_EQ(row(b, 1), inner);
    EXPECT_EQ(row(b, 6), inner);
    EXPECT_EQ(row(b, 2), innerNegated);
    EXPECT_EQ(row(b, 5), innerNegated);
    EXPECT_EQ(row(b, 3), outerNegated);
    EXPECT_EQ(row(b, 4), outerNegated);
}

TEST(Idct, MixedAndClampedBlocks) {
    Block b = transform({{0, -100}, {9, 30}});
    const Row top{-5, -6, -8, -11, -14, -17, -19, -20};
    EXPECT_EQ(row(b, 0), top);
    EXPECT_EQ(row(b, 7), (Row{-20, -19, -17, -14, -11, -8, -6, -5}));

    b = transform({{0, 1020}, {2, 200}});
    for (int y = 0; y < 8; y++) EXPECT_EQ(row(b, y), (Row{127, 127, 114, 95, 95, 114, 127, 127})) << y;
}

// Against the exact transform in floating point: random coefficient blocks of
// 8-bit sample data (all 64 frequencies, the odd ones included) stay within 1
// of the exactly rounded samples, and most are exact.
TEST(Idct, CloseToTheExactTransform) {
    const double pi = 3.14159265358979323846;
    uint32_t seed = 1;
    int exact = 0, total = 0;
    for (int trial = 0; trial < 2000; trial++) {
        // A random block of samples, forward-transformed exactly, rounded.
        double samples[64];
        for (double& s : samples) {
            seed = seed * 1103515245 + 12345;
            s = static_cast<int>((seed >> 16) % 256) - 128;
        }
        Block coefficients{};
        for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++) {
                double sum = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        sum += samples[8 * y + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
                const double cu = u ? 1 : 1 / std::sqrt(2.0), cv = v ? 1 : 1 / std::sqrt(2.0);
                coefficients[8 * v + u] = static_cast<int16_t>(std::lround(sum * cu * cv / 4));
            }
        Block b = coefficients;
        idct(b.data());
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                double sum = 0;
                for (int v = 0; v < 8; v++)
                    for (int u = 0; u < 8; u++) {
                        const double cu = u ? 1 : 1 / std::sqrt(2.0), cv = v ? 1 : 1 / std::sqrt(2.0);
                        sum += cu * cv * coefficients[8 * v + u] * std::cos((2 * x + 1) * u * pi / 16) *
                               std::cos((2 * y + 1) * v * pi / 16);
                    }
                const long expected = std::lround(std::fmin(127, std::fmax(-128, sum / 4)));
                ASSERT_LE(std::labs(b[8 * y + x] - expected), 1) << "trial " << trial;
                exact += b[8 * y + x] == expected;
                total++;
            }
    }
    std::printf("[ figures  ] %.1f%% of the samples exact\n", 100.0 * exact / total);
    EXPECT_GT(exact, total * 80 / 100);
}

// The conversion tables of an open colour picture (any colour JPEG will do).
TEST(ColourConversion, Examples) {
    if (!testutil::haveCommand("cjpeg")) GTEST_SKIP() << "no cjpeg";
    testutil::ScratchDir dir;
    testutil::Picture p;
    p.width = p.height = 8;
    p.channels = 3;
    p.pixels.assign(8 * 8 * 3, 100);
    testutil::writePnm(dir.file("in.ppm"), p);
    ASSERT_EQ(testutil::run("cjpeg -outfile " + testutil::quote(dir.file("x.jpg")) + " " +
                            testutil::quote(dir.file("in.ppm")))
                  .status,
              0);
    clearError();
    uint16_t w, h;
    int16_t colours, dx, dy, du;
    uint8_t palette[768];
    ASSERT_NE(readJPEgHeader(dir.file("x.jpg").c_str(), nullptr, &w, &h, &colours, palette, &dx, &dy, &du), 0);
    ASSERT_EQ(colours, 0);
    uint8_t rgb[3];
    convertPixel(128, 128, 128, rgb);
    EXPECT_EQ(rgb[0], 128);
    EXPECT_EQ(rgb[1], 128);
    EXPECT_EQ(rgb[2], 128);
    convertPixel(0, 128, 255, rgb);  // Y = 0, Cb = 128, Cr = 255
    EXPECT_EQ(rgb[0], 178);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 0);
    // Arithmetic shift without rounding: 100 + (-1 * 359 >> 8) = 100 - 2.
    convertPixel(100, 128, 127, rgb);
    EXPECT_EQ(rgb[0], 98);
    EXPECT_EQ(rgb[1], 100);  // (25600 + 183) >> 8
    convertPixel(255, 255, 255, rgb);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[2], 255);
    finishJPEgRead();
    EXPECT_EQ(error, 0);
}

}  // namespace
