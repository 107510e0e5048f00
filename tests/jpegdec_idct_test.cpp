// Inverse DCT and colour conversion: the fixed arithmetic of the decoder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/quantize.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"
#include "support/testutil.h"

namespace {

using Block = std::array<int16_t, 64>;

// Coefficients are given as (index, value) pairs with index 8 * v + u, so 18 is F(2, 2); those not
// listed are 0. The result holds signed samples, before the level shift of 128.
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

// A lone F(0, 0) gives (128 * dc + 512) >> 10 everywhere, limited to -128 ... 127. For 100 that is
// 13312 >> 10 = 13; for -100 it is -12288 >> 10 = -12, so halves round upward and the two results
// are not mirror images.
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
    // The weight in column 0 is 128 * sqrt2 * cos(pi / 8), rounded to 167: (50 * 167 + 512) >> 10
    // = 8. In column 3 it is -167, and -7838 >> 10 gives -8.
    for (int y = 0; y < 8; y++) EXPECT_EQ(row(b, y), (Row{8, 3, -3, -8, -8, -3, 3, 8})) << y;

    // F(2, 2) = 40.
    b = transform({{18, 40}});
    const Row outer{9, 4, -4, -9, -9, -4, 4, 9};
    const Row inner{4, 1, -1, -4, -4, -1, 1, 4};
    const Row innerNegated{-4, -1, 1, 4, 4, 1, -1, -4};
    const Row outerNegated{-9, -4, 4, 9, 9, 4, -4, -9};
    // A vertical frequency of 2 is even, so rows y and 7 - y are equal. The top left sample has
    // the weight 128 + 91 = 219: (40 * 219 + 512) >> 10 = 9.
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
    // Index 9 is F(1, 1), odd in both directions, so turning the block by 180 degrees leaves it
    // unchanged: row 7 is row 0 reversed.
    Block b = transform({{0, -100}, {9, 30}});
    const Row top{-5, -6, -8, -11, -14, -17, -19, -20};
    EXPECT_EQ(row(b, 0), top);
    EXPECT_EQ(row(b, 7), (Row{-20, -19, -17, -14, -11, -8, -6, -5}));

    // The limit applies to the finished sum, not to its parts. Column 0 reaches 160 and is cut to
    // 127, while column 2 comes to (130560 - 13800 + 512) >> 10 = 114 and is kept.
    b = transform({{0, 1020}, {2, 200}});
    for (int y = 0; y < 8; y++) EXPECT_EQ(row(b, y), (Row{127, 127, 114, 95, 95, 114, 127, 127})) << y;
}

// A plain reference of the transform's arithmetic, written out per output
// sample from the definition of its weights, with none of the fast path's
// sharing: P with its integer weights, Q's integer terms, and Q's
// sqrt2-scaled terms summed into one partial sum per output that is scaled
// once by (sum * 181 + 128) >> 8. All sums wrap in 32 bits.
constexpr double kPi = 3.14159265358979323846;

// Gives 128 * cos(m * pi / 16) as a rounded integer for any m, from a table of the first quarter
// turn. The cosine is even and has period 32 here, so m is folded to 0 ... 16, and the second
// quarter is the first one negated: m = 20 folds to 12 and gives -c[4] = -91.
int cos7(int m) {
    static const int c[9] = {128, 126, 118, 106, 91, 71, 49, 25, 0};
    m = m < 0 ? -m : m;
    m %= 32;
    if (m > 16) m = 32 - m;
    return m <= 8 ? c[m] : -c[16 - m];
}

int quarterSign(int k) {  // sign of cos((2k+1) pi/4)
    return (k % 4 == 0 || k % 4 == 3) ? 1 : -1;
}

// Computes the upper four rows and gets the lower four from the same sums. Turning the position by
// 180 degrees flips the sign of the terms with u + v odd and leaves the others alone, so p
// collects the even terms, q the odd ones, and the two samples are p + q and p - q.
Block referenceIdct(const Block& f) {
    Block out{};
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 8; x++) {
            // The sums are unsigned because extreme blocks overflow 32 bits, which would be
            // undefined for signed integers. r holds the odd terms that still need the factor 1 /
            // sqrt2.
            uint32_t p = 0, q = 0, r = 0;
            for (int v = 0; v < 8; v++) {
                for (int u = 0; u < 8; u++) {
                    const int32_t coefficient = f[8 * v + u];
                    // The angles are in units of pi / 16, the unit cos7 takes.
                    const int a = (2 * x + 1) * u, b = (2 * y + 1) * v;
                    if ((u + v) % 2 == 0) {
                        // Weights are 1024 times those of the exact transform, which the final
                        // shift by 10 takes out. With both frequencies non-zero, the product of
                        // two cosines becomes a sum: 256 * cos(a) * cos(b) = 128 * (cos(a - b) +
                        // cos(a + b)), so no product of rounded constants is needed.
                        int w;
                        if (u == 0 && v == 0) w = 128;
                        else if (u == 0) w = std::lround(128 * std::sqrt(2.0) * std::cos(b * kPi / 16));
                        else if (v == 0) w = std::lround(128 * std::sqrt(2.0) * std::cos(a * kPi / 16));
                        else w = cos7(a - b) + cos7(a + b);
                        p += static_cast<uint32_t>(coefficient * w);
                    } else if (v == 0 || v == 4) {
                        // A vertical frequency of 4 has a cosine of plus or minus 1 / sqrt2 in
                        // every row, which is the weight of frequency 0 apart from the sign. Sigma
                        // carries that sign, and one formula serves both.
                        const int sigma = v == 0 ? 1 : quarterSign(y);
                        // Both branches stand for 128 * sqrt2 * cos(a) but round differently: here
                        // as the sum of two integer cosines, below as 2 * cos7(a), scaled later
                        // through r. The choice by column is part of the arithmetic under test, so
                        // swapping them would change samples.
                        if (x == 1 || x == 2 || x == 5 || x == 6)
                            q += static_cast<uint32_t>(coefficient * sigma * (cos7(a - 4) + cos7(a + 4)));
                        else
                            r += static_cast<uint32_t>(coefficient * 2 * sigma * cos7(a));
                    } else if (u == 0 || u == 4) {
                        const int sigma = u == 0 ? 1 : quarterSign(x);
                        // The same split with the roles of x and y exchanged. Only rows 0 to 3 are
                        // computed, so rows 5 and 6 need no mention.
                        if (y == 1 || y == 2)
                            q += static_cast<uint32_t>(coefficient * sigma * (cos7(b - 4) + cos7(b + 4)));
                        else
                            r += static_cast<uint32_t>(coefficient * 2 * sigma * cos7(b));
                    } else {
                        // What is left has both frequencies non-zero, one odd and the other 2 or
                        // 6. Moving each angle by 4 either way multiplies the weight by sqrt2,
                        // which the scaling of r takes back.
                        r += static_cast<uint32_t>(
                            coefficient * (cos7(a - b - 4) + cos7(a - b + 4) + cos7(a + b - 4) + cos7(a + b + 4)));
                    }
                }
            }
            // 181 / 256 approximates 1 / sqrt2. The scaling is done once on the whole of r, since
            // rounding term by term would give other results. The product wraps as unsigned and is
            // then read as signed, so that the shift keeps the sign.
            q += static_cast<uint32_t>(static_cast<int32_t>(r * 181u + 128u) >> 8);
            const auto clamp = [](uint32_t sum) {
                const int s = static_cast<int32_t>(sum + 512u) >> 10;
                return static_cast<int16_t>(s < -128 ? -128 : (s > 127 ? 127 : s));
            };
            out[8 * y + x] = clamp(p + q);
            out[8 * (7 - y) + 7 - x] = clamp(p - q);
        }
    }
    return out;
}

// A fixed seed gives the same blocks on every run, so a failing trial can be repeated. The lowest
// 8 bits of the state are dropped because the low bits of such a generator repeat after short
// periods.
struct Lcg {
    uint32_t state;
    int next(int low, int high) {  // uniform in low ... high
        state = state * 1103515245 + 12345;
        return low + static_cast<int>((state >> 8) % static_cast<uint32_t>(high - low + 1));
    }
};

// The fast path (idct, and idctToSamples with the dequantization folded in)
// against the reference on random, small, extreme and hostile blocks.
TEST(Idct, EqualsTheReference) {
    const struct {
        const char* kind;
        int low, high;    // coefficient range
        int density;      // percent of non-zero coefficients
        int quantHigh;    // quantization entries 1 ... quantHigh
    } cases[] = {
        {"random", -1024, 1023, 100, 1},     {"sparse", -1024, 1023, 15, 1},
        {"small", -5, 5, 100, 1},            {"extreme", -32768, 32767, 100, 1},
        {"hostile DQT", -2047, 2047, 60, 65535},
    };
    // One generator runs through all the cases, so changing the trials or draws of one case
    // changes the blocks of those after it.
    Lcg random{7};
    for (const auto& c : cases) {
        for (int trial = 0; trial < 3000; trial++) {
            Block coefficients{};
            int16_t quant[64];
            for (int i = 0; i < 64; i++) {
                if (random.next(0, 99) < c.density) coefficients[i] = static_cast<int16_t>(random.next(c.low, c.high));
                // Entries above 32767 do not fit int16_t and are stored as the same 16 bits, so
                // 65535 is held as -1.
                quant[i] = static_cast<int16_t>(static_cast<uint16_t>(random.next(1, c.quantHigh)));
            }
            if (std::string(c.kind) == "extreme" && trial < 64) {  // every coefficient at a bound
                for (int i = 0; i < 64; i++) coefficients[i] = ((i + trial) % 3) ? 32767 : -32768;
            }
            Block transformed = coefficients;
            idct(transformed.data());
            ASSERT_EQ(transformed, referenceIdct(coefficients)) << c.kind << " trial " << trial;

            // The reference takes coefficients that are already dequantized, whereas idctToSamples
            // multiplies by itself. Both must agree even where a product does not fit the 16 bits
            // of a coefficient.
            Block dequantized = coefficients;
            deQuantize(quant, dequantized.data());
            const Block expected = referenceIdct(dequantized);
            uint8_t samples[64];
            idctToSamples(coefficients.data(), quant, samples, 8);
            // idctToSamples delivers unsigned samples with the level shift included, hence the
            // 128.
            for (int i = 0; i < 64; i++) ASSERT_EQ(samples[i], expected[i] + 128) << c.kind << " trial " << trial << " at " << i;
        }
    }
}

// Every build of the kernel the processor runs against the portable one and the
// reference, on random, sparse, extreme and hostile blocks, with and without
// the dequantization overflowing, into rows of several strides.
TEST(Idct, EveryKernelVariantGivesTheSameSamples) {
    ASSERT_GE(idctKernelCount, 1);
    // The comparison below takes entry 0 as the expected result, so the portable kernel has to
    // stay first in the table.
    ASSERT_STREQ(idctKernels[0].name, "portable");
    bool inUseFound = false;
    // The kernel in use must be one of the table's entries, or the loop below would not cover the
    // one that is reported as running.
    for (int k = 0; k < idctKernelCount; k++) inUseFound |= std::string(idctKernels[k].name) == idctKernelName();
    EXPECT_TRUE(inUseFound) << idctKernelName();
    const struct {
        const char* kind;
        int low, high, density, quantHigh;
    } cases[] = {
        {"random", -1024, 1023, 100, 1}, {"sparse", -1024, 1023, 10, 255}, {"small", -3, 3, 50, 16},
        {"extreme", -32768, 32767, 100, 1}, {"hostile DQT", -32768, 32767, 70, 65535},
    };
    for (int k = 0; k < idctKernelCount; k++) {
        const IdctKernel& kernel = idctKernels[k];
        // This has to be asked before toSamples is called, since a kernel may use instructions the
        // processor does not have.
        if (!kernel.supported()) {
            std::printf("kernel %s: not run (the processor lacks it)\n", kernel.name);
            continue;
        }
        // Restarting the generator here gives every kernel the same blocks.
        Lcg random{11};
        for (const auto& c : cases) {
            for (int trial = 0; trial < 2000; trial++) {
                Block coefficients{};
                int16_t quant[64];
                for (int i = 0; i < 64; i++) {
                    if (random.next(0, 99) < c.density)
                        coefficients[i] = static_cast<int16_t>(random.next(c.low, c.high));
                    quant[i] = static_cast<int16_t>(static_cast<uint16_t>(random.next(1, c.quantHigh)));
                }
                // Trials 0 to 7 fill the block with bounds in a shifting pattern. Trials 8 to 15
                // set a single -32768 that moves down the diagonal: index 0, then 9, and so on to
                // 63.
                if (trial < 16) {  // all at the bounds, or a single extreme coefficient
                    for (int i = 0; i < 64; i++)
                        coefficients[i] = trial < 8 ? (((i + trial) % 3) ? 32767 : -32768)
                                                    : (i == 8 * (trial - 8) + trial % 8 ? -32768 : 0);
                }
                // The stride runs through 8, 16 and 24, and the buffers are sized for the largest.
                const size_t stride = 8 + 8 * size_t(trial % 3);
                uint8_t expected[8 * 24], samples[8 * 24];
                // Both buffers start with the same filler and are compared whole, so a kernel that
                // writes into the gap between rows, where the portable one does not, is caught
                // too.
                std::memset(expected, 0x5A, sizeof expected);
                std::memset(samples, 0x5A, sizeof samples);
                idctKernels[0].toSamples(coefficients.data(), quant, expected, stride);
                kernel.toSamples(coefficients.data(), quant, samples, stride);
                ASSERT_EQ(0, std::memcmp(expected, samples, sizeof samples))
                    << kernel.name << " " << c.kind << " trial " << trial;
                // The reference goes through 64 coefficients for each pair of samples, so only
                // every tenth block is held against it.
                if (trial % 10 == 0) {
                    Block dequantized = coefficients;
                    deQuantize(quant, dequantized.data());
                    const Block reference = referenceIdct(dequantized);
                    for (int i = 0; i < 64; i++)
                        ASSERT_EQ(samples[(i / 8) * stride + i % 8], reference[i] + 128)
                            << kernel.name << " " << c.kind << " trial " << trial << " at " << i;
                }
            }
        }
    }
}

// A coefficient whose weight is sqrt2-scaled, in a grey picture quantized by
// 8 everywhere: F(0, 0) = -11136 and F(0, 1) = 8000 cancel in column 0 with
// the 7-bit constants (the exact transform would give -5 there).
TEST(Idct, ScaledTermUsesTheSevenBitConstants) {
    int16_t quant[64];
    for (int16_t& q : quant) q = 8;
    Block quantized{};
    quantized[0] = -1392;
    quantized[1] = 1000;
    uint8_t samples[64];
    idctToSamples(quantized.data(), quant, samples, 8);
    // In column 0 the odd term is 8000 * 2 * 126 = 2016000, scaled to 1425375, and the even one is
    // -11136 * 128 = -1425408. The sum of -33 rounds to 0, which is 128 after the level shift.
    for (int y = 0; y < 8; y++) EXPECT_EQ(samples[8 * y], 128) << "row " << y;
}

// Against the exact transform in floating point, on coefficient blocks made
// from random samples by the exact forward transform (rounded): every sample
// is within 1 of the exactly rounded one, and the share of exact samples and
// the mean squared error are those the 7-bit constants allow.
TEST(Idct, AccuracyAgainstTheExactTransform) {
    const double pi = 3.14159265358979323846;
    const struct {
        const char* data;
        int low, high;
        // No sample may be off by more than 1, so the mean squared error equals the share of
        // inexact samples. The two limits of a row therefore say the same thing and should be
        // changed together.
        double minimumExact, maximumMse;
    } cases[] = {{"8-bit", -128, 127, 0.80, 0.20}, {"small", -5, 5, 0.99, 0.01}};
    for (const auto& c : cases) {
        Lcg random{1};
        int exact = 0, total = 0;
        double squaredError = 0;
        for (int trial = 0; trial < 2000; trial++) {
            double samples[64];
            for (double& s : samples) s = random.next(c.low, c.high);
            Block coefficients{};
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    double sum = 0;
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++)
                            sum += samples[8 * y + x] * std::cos((2 * x + 1) * u * pi / 16) *
                                   std::cos((2 * y + 1) * v * pi / 16);
                    const double cu = u ? 1 : 1 / std::sqrt(2.0), cv = v ? 1 : 1 / std::sqrt(2.0);
                    // With this scaling F(0, 0) is eight times the mean sample: a block of 100s
                    // gives 800. Samples from -128 up thus stay well inside 16 bits.
                    coefficients[8 * v + u] = static_cast<int16_t>(std::lround(sum * cu * cv / 4));
                }
            Block b = coefficients;
            idct(b.data());
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // The exact inverse starts from the rounded coefficients, not from the
                    // original samples, so the error measured is that of idct alone.
                    double sum = 0;
                    for (int v = 0; v < 8; v++)
                        for (int u = 0; u < 8; u++) {
                            const double cu = u ? 1 : 1 / std::sqrt(2.0), cv = v ? 1 : 1 / std::sqrt(2.0);
                            sum += cu * cv * coefficients[8 * v + u] * std::cos((2 * x + 1) * u * pi / 16) *
                                   std::cos((2 * y + 1) * v * pi / 16);
                        }
                    // Rounded coefficients can push the exact result slightly outside the sample
                    // range, so it is limited just as idct limits its own.
                    const long expected = std::lround(std::fmin(127, std::fmax(-128, sum / 4)));
                    const long difference = b[8 * y + x] - expected;
                    ASSERT_LE(std::labs(difference), 1) << c.data << " trial " << trial;
                    exact += difference == 0;
                    squaredError += static_cast<double>(difference * difference);
                    total++;
                }
        }
        const double exactShare = static_cast<double>(exact) / total, mse = squaredError / total;
        std::printf("[ figures  ] %s data: %.1f%% of the samples exact, mean squared error %.3f\n", c.data,
                    100 * exactShare, mse);
        EXPECT_GE(exactShare, c.minimumExact) << c.data;
        EXPECT_LE(mse, c.maximumMse) << c.data;
    }
}

// The conversion tables of an open colour picture (any colour JPEG will do), and
// the builds of the row conversion against them.
TEST(ColourConversion, Examples) {
    // convertPixel works from tables that belong to an open colour picture, so a small JPEG is
    // made and its header read first. The picture stays open until the last conversion is done.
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
    // Red is 127 * 359 >> 8 = 178. Green would fall below 0 and is held there.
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

    // Every build of the 4:2:0 / 4:2:2 row conversion the processor runs gives the
    // tables' pixels: every pair of chroma values, each with luminance at both
    // bounds, random, and just inside the bounds (where the clamping starts).
    ASSERT_GE(pairRowKernelCount, 1);
    ASSERT_STREQ(pairRowKernels[0].name, "portable");
    bool inUseFound = false;
    for (int k = 0; k < pairRowKernelCount; k++) inUseFound |= std::string(pairRowKernels[k].name) == pairRowKernelName();
    EXPECT_TRUE(inUseFound) << pairRowKernelName();
    Lcg random{5};
    for (int k = 0; k < pairRowKernelCount; k++) {
        const PairRowKernel& kernel = pairRowKernels[k];
        if (!kernel.supported()) {
            std::printf("kernel %s: not run (the processor lacks it)\n", kernel.name);
            continue;
        }
        for (int lumaKind = 0; lumaKind < 3; lumaKind++) {
            for (int cb = 0; cb < 256; cb++) {
                // A row holds eight neighbouring Cr values, so steps of 8 cover all 256 of them
                // for each Cb.
                for (int cr = 0; cr < 256; cr += 8) {
                    uint8_t y[16], cbRow[8], crRow[8], out[48], expected[48];
                    for (int i = 0; i < 8; i++) cbRow[i] = uint8_t(cb), crRow[i] = uint8_t(cr + i);
                    for (int i = 0; i < 16; i++) {
                        // Drawn for all luminance kinds, though only the last uses it: that kind
                        // alternates between 0 ... 3 and 252 ... 255.
                        const int edge = random.next(0, 3);
                        y[i] = uint8_t(lumaKind == 0 ? (i % 2 ? 255 : 0)
                                       : lumaKind == 1 ? random.next(0, 255)
                                                       : (i % 2 ? 255 - edge : edge));
                        // Two neighbouring pixels share one chroma pair, hence i / 2: 16 luminance
                        // and 8 chroma pairs make 48 bytes of RGB.
                        convertPixel(y[i], cbRow[i / 2], crRow[i / 2], expected + 3 * i);
                    }
                    kernel.convertRow(y, cbRow, crRow, out);
                    ASSERT_EQ(0, std::memcmp(out, expected, sizeof out))
                        << kernel.name << " Cb " << cb << " Cr " << cr << " luminance kind " << lumaKind;
                }
            }
        }
    }
    finishJPEgRead();
    EXPECT_EQ(error, 0);
}

}  // namespace
