// Forward DCT: exact values for simple blocks, symmetry, agreement with the
// transform computed in floating point, and the same results for blocks done
// side by side as one at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "jpeg/encode/encoder.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"

namespace {

// F(u, v) = 1/4 C(u) C(v) sum f(x, y) cos((2x+1)u pi/16) cos((2y+1)v pi/16).
void exactTransform(const int16_t* samples, double* out) {
    // Evaluates the double sum directly, 64 products for each of the 64 coefficients, so it shares
    // no shortcut with fdct and can serve as its reference. x and u run down the rows, matching
    // the row-major layout of samples and out.
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; u++) {
        for (int v = 0; v < 8; v++) {
            double sum = 0;
            for (int x = 0; x < 8; x++)
                for (int y = 0; y < 8; y++)
                    sum += samples[8 * x + y] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
            double cu = u == 0 ? 1 / std::sqrt(2.0) : 1.0;
            double cv = v == 0 ? 1 / std::sqrt(2.0) : 1.0;
            // A block of -128 throughout gives 0.25 * 0.5 * -8192 = -1024, and the clamp turns it
            // into -1023, the limit the flat-block test expects from fdct. Without it the
            // comparisons would count that limiting as error.
            out[8 * u + v] = std::clamp(0.25 * cu * cv * sum, -1023.0, 1023.0);
        }
    }
}

// The expected DC is 64 * sample / 8, so 50 gives 400; of these cases only -128 meets the limit.
TEST(Fdct, FlatBlocksGiveOnlyDc) {
    const struct {
        int16_t sample;
        int16_t dc;
    } cases[] = {{127, 1016}, {0, 0}, {-1, -8}, {50, 400}, {-128, -1023}};
    for (const auto& c : cases) {
        int16_t block[64];
        for (int16_t& s : block) s = c.sample;
        fdct(block);
        EXPECT_EQ(block[0], c.dc) << "sample " << c.sample;
        for (int i = 1; i < 64; i++) EXPECT_EQ(block[i], 0) << "sample " << c.sample << " index " << i;
    }
}

TEST(Fdct, CheckerboardOfExtremes) {
    int16_t block[64];
    for (int i = 0; i < 64; i++) block[i] = ((i / 8 + i % 8) % 2) ? -128 : 127;
    double exact[64];
    // The reference comes first because fdct overwrites the block with its coefficients.
    exactTransform(block, exact);
    fdct(block);
    // 32 samples of 127 and 32 of -128 sum to -32, and the DC weight of 1/8 makes that -4.
    EXPECT_EQ(block[0], -4);
    for (int i = 0; i < 64; i++) EXPECT_LE(std::fabs(block[i] - exact[i]), 2.0) << "index " << i;
}

// Index 63 - i lies opposite i through the block's centre. Turning a block that way multiplies
// coefficient (u, v) by (-1)^(u+v), so equal pairs cancel where u + v is odd and opposite pairs
// where it is even. The zeros must be exact, with no tolerance.
TEST(Fdct, ReflectionSymmetryKeepsParity) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> sample(-128, 127);
    for (int trial = 0; trial < 50; trial++) {
        int16_t symmetric[64], antisymmetric[64];
        for (int i = 0; i < 32; i++) {
            int16_t a = static_cast<int16_t>(sample(random));
            // Halving keeps b in -64..63, so its negation is still in the sample range; an
            // undivided -128 would negate to 128.
            int16_t b = static_cast<int16_t>(sample(random) / 2);
            symmetric[i] = symmetric[63 - i] = a;
            antisymmetric[i] = b;
            antisymmetric[63 - i] = static_cast<int16_t>(-b);
        }
        fdct(symmetric);
        fdct(antisymmetric);
        for (int u = 0; u < 8; u++) {
            for (int v = 0; v < 8; v++) {
                if ((u + v) % 2) EXPECT_EQ(symmetric[8 * u + v], 0) << u << "," << v;
                else EXPECT_EQ(antisymmetric[8 * u + v], 0) << u << "," << v;
            }
        }
    }
}

// Uniform random blocks, smooth blocks and blocks of the extreme samples only.
TEST(Fdct, CloseToExactTransform) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> sample(-128, 127);
    int exactlyRounded = 0, total = 0;
    double worstOrdinary = 0, worstExtreme = 0;
    for (int trial = 0; trial < 3000; trial++) {
        int16_t block[64];
        const int kind = trial % 3;
        const int base = sample(random);
        for (int i = 0; i < 64; i++) {
            // The smooth kind adds a ramp of +3 per row and -2 per column and noise of -8..7 to
            // base, which can leave the sample range at either end, hence the clamp below.
            int value = kind == 0 ? sample(random)
                      : kind == 1 ? base + 3 * (i / 8) - 2 * (i % 8) + sample(random) / 16
                                  : (sample(random) < 0 ? -128 : 127);
            block[i] = static_cast<int16_t>(std::clamp(value, -128, 127));
        }
        double exact[64];
        exactTransform(block, exact);
        fdct(block);
        for (int i = 0; i < 64; i++) {
            double difference = std::fabs(block[i] - exact[i]);
            (kind == 2 ? worstExtreme : worstOrdinary) = std::max(kind == 2 ? worstExtreme : worstOrdinary, difference);
            // Adds 1 when fdct hits the nearest integer, halves rounding up. Of the 3000 * 64 =
            // 192000 coefficients, 144000 must do so.
            exactlyRounded += block[i] == std::floor(exact[i] + 0.5);
            total++;
        }
    }
    EXPECT_LE(worstOrdinary, 2.0);
    EXPECT_LE(worstExtreme, 2.5);
    EXPECT_GE(exactlyRounded, total * 3 / 4);
}

// Blocks go through the transform four at a time, one per lane: every lane, and
// a last group of fewer than four, must give what the block gets on its own.
TEST(Fdct, BlocksSideBySideMatchOneAtATime) {
    std::mt19937 random(17);
    std::uniform_int_distribution<int> sample(-128, 127);
    // Counts up to 9 cover each possible remainder after groups of four; 9 itself runs as 4 + 4 +
    // 1.
    for (int count = 1; count <= 9; count++) {
        int16_t blocks[9][64], alone[9][64];
        int16_t* pointers[9];
        for (int b = 0; b < count; b++) {
            // Extreme and ordinary blocks alternate, so neighbouring lanes carry different data,
            // and the parity of count swaps the roles between rounds.
            const bool extreme = (b + count) % 2 == 0;
            for (int i = 0; i < 64; i++) {
                const int value = sample(random);
                blocks[b][i] = static_cast<int16_t>(extreme ? (value < 0 ? -128 : 127) : value);
                alone[b][i] = blocks[b][i];
            }
            pointers[b] = blocks[b];
            fdct(alone[b]);
        }
        fdctBlocks(pointers, count);
        for (int b = 0; b < count; b++)
            for (int i = 0; i < 64; i++)
                ASSERT_EQ(blocks[b][i], alone[b][i]) << "count " << count << " block " << b << " index " << i;
    }
}

}  // namespace
