// Kernel variants chosen at run time: every variant this processor can run gives
// exactly the integers of the scalar path (fdct then quantize, block by block) on
// random, extreme and flat blocks, with ordinary and extreme tables; every
// variant of a unit's filling gives the portable one's blocks; and every
// variant of the zig-zag reordering gives the portable one's order and mask.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/quantize.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"

namespace {

// Eight blocks of samples -128..127 and eight tables 1..255.
struct Case {
    int16_t blocks[8][64];
    int16_t tables[8][64];
};

// The reference: one block at a time through the single-block transform and quantize.
void referenceOf(Case& c) {
    for (int b = 0; b < 8; b++) {
        fdct(c.blocks[b]);
        quantize(c.tables[b], c.blocks[b]);
    }
}

void runVariant(const FdctKernel& variant, Case& c) {
    int16_t* blocks[8];
    const int16_t* tables[8];
    for (int b = 0; b < 8; b++) {
        blocks[b] = c.blocks[b];
        tables[b] = c.tables[b];
    }
    variant.transform(blocks, tables);
}

std::vector<Case> makeCases() {
    std::mt19937 random(8);
    std::uniform_int_distribution<int> sample(-128, 127), table(1, 255), coin(0, 1);
    std::vector<Case> cases;
    for (int trial = 0; trial < 400; trial++) {
        Case c;
        const int kind = trial % 5;
        for (int b = 0; b < 8; b++) {
            for (int i = 0; i < 64; i++) {
                switch (kind) {
                case 0: c.blocks[b][i] = static_cast<int16_t>(sample(random)); break;           // random
                case 1: c.blocks[b][i] = coin(random) ? 127 : -128; break;                      // extremes
                case 2: c.blocks[b][i] = static_cast<int16_t>(b % 2 ? 127 : -128); break;       // flat extremes
                case 3: c.blocks[b][i] = static_cast<int16_t>(((i / 8 + i % 8 + b) % 2) ? -128 : 127); break;
                default: c.blocks[b][i] = static_cast<int16_t>(sample(random) / 16); break;     // near flat
                }
                // Tables: 1 everywhere (no rounding), random, 255 (all to 0 or +-1), even/odd mixes.
                switch ((trial / 5 + b) % 4) {
                case 0: c.tables[b][i] = 1; break;
                case 1: c.tables[b][i] = static_cast<int16_t>(table(random)); break;
                case 2: c.tables[b][i] = 255; break;
                default: c.tables[b][i] = static_cast<int16_t>(2 + (i % 7)); break;
                }
            }
        }
        cases.push_back(c);
    }
    return cases;
}

// The x86-64 variants are listed after the scalar one, which every processor
// runs, and the variant in use is one of those this processor supports.
TEST(Kernels, ScalarIsAlwaysSupportedAndTheChosenVariantIsSupported) {
    ASSERT_GE(fdctKernelCount, 1);
    EXPECT_STREQ(fdctKernels[0].name, "scalar");
    EXPECT_TRUE(fdctKernels[0].supported());
    std::vector<std::string> names;
    bool inUseSupported = false;
    for (int k = 0; k < fdctKernelCount; k++) {
        names.push_back(fdctKernels[k].name);
        inUseSupported |= names.back() == fdctKernelName() && fdctKernels[k].supported();
    }
    EXPECT_TRUE(inUseSupported) << fdctKernelName();
#if defined(__x86_64__)
    EXPECT_EQ(names, (std::vector<std::string>{"scalar", "avx2", "avx512"}));
#endif
}

TEST(Kernels, EveryVariantGivesTheScalarIntegers) {
    const std::vector<Case> cases = makeCases();
    for (int k = 0; k < fdctKernelCount; k++) {
        const FdctKernel& variant = fdctKernels[k];
        if (!variant.supported()) {
            std::printf("variant %s: not supported here, not tested\n", variant.name);
            continue;
        }
        for (size_t n = 0; n < cases.size(); n++) {
            Case expected = cases[n], got = cases[n];
            referenceOf(expected);
            runVariant(variant, got);
            for (int b = 0; b < 8; b++)
                ASSERT_EQ(0, std::memcmp(expected.blocks[b], got.blocks[b], sizeof got.blocks[b]))
                    << "variant " << variant.name << " case " << n << " block " << b;
        }
    }
}

// Units of 16 x 8 palette pixels through random colour tables and tables of
// extremes (-128 and 127 side by side, so that a pair's sum is odd and negative
// and the halving's rounding shows), every index present, rows at the unit's own
// width and farther apart: every variant fills the portable one's four blocks.
TEST(Kernels, EveryUnitFillVariantGivesThePortableBlocks) {
    std::mt19937 random(128);
    std::uniform_int_distribution<int> value(-128, 127), index(0, 255);
    ASSERT_STREQ(unitFillKernels[0].name, "portable");
    for (int k = 0; k < unitFillKernelCount; k++) {
        const UnitFillKernel& kernel = unitFillKernels[k];
        if (!kernel.supported()) {
            std::printf("unit fill variant %s: not supported here, not tested\n", kernel.name);
            continue;
        }
        for (int trial = 0; trial < 600; trial++) {
            int8_t y[256], cb[256], cr[256];
            for (int i = 0; i < 256; i++) {
                const bool extreme = trial % 3 == 0;
                y[i] = static_cast<int8_t>(extreme ? (i % 2 ? 127 : -128) : value(random));
                cb[i] = static_cast<int8_t>(extreme ? (i % 3 ? -128 : 127) : value(random));
                cr[i] = static_cast<int8_t>(extreme ? (i % 5 ? 127 : -128) : value(random));
            }
            const ColourTables tables{y, cb, cr};
            const size_t stride = trial % 2 ? 16 : 16 + static_cast<size_t>(trial % 7);
            std::vector<uint8_t> pixels(stride * 8);
            for (size_t i = 0; i < pixels.size(); i++)
                pixels[i] = static_cast<uint8_t>(trial % 4 == 1 ? (i * 2 + static_cast<size_t>(trial)) % 256 : index(random));
            int16_t expected[4][64], got[4][64];
            std::memset(got, 0x55, sizeof got);
            unitFillKernels[0].fill(pixels.data(), stride, tables, expected);
            kernel.fill(pixels.data(), stride, tables, got);
            ASSERT_EQ(0, std::memcmp(expected, got, sizeof got)) << kernel.name << " trial " << trial;
        }
    }
}

// Quantized blocks as the coder meets them: mostly zeros with a few values, every
// value non-zero, all zero, the extremes of int16_t, single coefficients at each
// position (the mask's every bit, alone).
TEST(Kernels, EveryZigzagVariantGivesThePortableOrderAndMask) {
    std::mt19937 random(64);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-3, 3), percent(0, 99);
    std::vector<std::vector<int16_t>> blocks;
    for (int trial = 0; trial < 2000; trial++) {
        std::vector<int16_t> block(64, 0);
        for (int i = 0; i < 64; i++) {
            switch (trial % 4) {
            case 0: block[i] = static_cast<int16_t>(percent(random) < 20 ? small(random) : 0); break;
            case 1: block[i] = static_cast<int16_t>(any(random)); break;
            case 2: block[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767); break;
            default: break;
            }
        }
        blocks.push_back(block);
    }
    for (int i = 0; i < 64; i++) {
        std::vector<int16_t> single(64, 0);
        single[i] = static_cast<int16_t>(i % 2 ? -1 : 1);
        blocks.push_back(single);
    }
    ASSERT_STREQ(zigzagKernels[0].name, "portable");
    for (int k = 0; k < zigzagKernelCount; k++) {
        const ZigzagKernel& kernel = zigzagKernels[k];
        if (!kernel.supported()) {
            std::printf("zig-zag variant %s: not supported here, not tested\n", kernel.name);
            continue;
        }
        for (size_t n = 0; n < blocks.size(); n++) {
            int16_t expected[64], got[64];
            const uint64_t expectedMask = zigzagKernels[0].gather(blocks[n].data(), expected);
            const uint64_t gotMask = kernel.gather(blocks[n].data(), got);
            ASSERT_EQ(expectedMask, gotMask) << kernel.name << " block " << n;
            ASSERT_EQ(0, std::memcmp(expected, got, sizeof got)) << kernel.name << " block " << n;
        }
    }
    // The portable order is the zig-zag order itself.
    int16_t natural[64], zigzag[64];
    for (int i = 0; i < 64; i++) natural[i] = static_cast<int16_t>(i);
    zigzagKernels[0].gather(natural, zigzag);
    EXPECT_EQ(zigzag[2], 8);
    EXPECT_EQ(zigzag[3], 16);
    EXPECT_EQ(zigzag[63], 63);
}

// The bytes one coder variant writes for a series of blocks (components in
// turn, so that the three DC predictions are all used), padded at the end.
std::vector<uint8_t> codedBytes(const HuffCoderKernel& kernel, const std::vector<std::vector<int16_t>>& blocks) {
    FILE* stream = std::tmpfile();
    initHuffEncode();
    for (size_t n = 0; n < blocks.size(); n++) {
        int16_t zigzag[64];
        const uint64_t nonZero = zigzagKernels[0].gather(blocks[n].data(), zigzag);
        kernel.code(static_cast<int16_t>(n % 3), zigzag, nonZero, stream);
    }
    padCode(stream);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(stream)));
    std::rewind(stream);
    EXPECT_EQ(bytes.size(), std::fread(bytes.data(), 1, bytes.size(), stream));
    std::fclose(stream);
    return bytes;
}

// Every coder variant writes the portable coder's bytes: sparse and dense
// blocks, the extremes the transform can give (+-1023, DC steps of 2046), long
// runs of zeros (sixteen and more), single coefficients at every position, and
// enough blocks that the byte buffer is flushed and 0xFF bytes are stuffed.
TEST(Kernels, EveryHuffmanCoderVariantWritesThePortableBytes) {
    std::mt19937 random(16);
    std::uniform_int_distribution<int> any(-1023, 1023), small(-5, 5), percent(0, 99);
    std::vector<std::vector<int16_t>> blocks;
    for (int trial = 0; trial < 6000; trial++) {
        std::vector<int16_t> block(64, 0);
        for (int i = 0; i < 64; i++) {
            switch (trial % 5) {
            case 0: block[i] = static_cast<int16_t>(percent(random) < 25 ? small(random) : 0); break;
            case 1: block[i] = static_cast<int16_t>(any(random)); break;
            case 2: block[i] = static_cast<int16_t>(i % 2 ? -1023 : 1023); break;
            case 3: block[i] = static_cast<int16_t>(i == 0 || percent(random) < 4 ? any(random) : 0); break;
            default: break;
            }
        }
        blocks.push_back(block);
    }
    for (int i = 0; i < 64; i++) {
        std::vector<int16_t> single(64, 0);
        single[i] = static_cast<int16_t>(i % 2 ? -1023 : 1);
        blocks.push_back(single);
    }
    ASSERT_STREQ(huffCoderKernels[0].name, "portable");
    const std::vector<uint8_t> expected = codedBytes(huffCoderKernels[0], blocks);
    ASSERT_GT(expected.size(), 100000u);
    for (int k = 1; k < huffCoderKernelCount; k++) {
        const HuffCoderKernel& kernel = huffCoderKernels[k];
        if (!kernel.supported()) {
            std::printf("Huffman coder variant %s: not supported here, not tested\n", kernel.name);
            continue;
        }
        EXPECT_TRUE(codedBytes(kernel, blocks) == expected) << kernel.name;
    }
    EXPECT_EQ(error, 0);
}

// A coefficient the standard tables have no code for (more than 10 bits in an
// AC position, a DC step of more than 11 bits) is reported, and every variant
// writes what the portable coder writes around it: the blocks before it, the
// rest of its block, the blocks after it.
TEST(Kernels, EveryHuffmanCoderVariantReportsAnUncodableCoefficientAsThePortableOne) {
    std::mt19937 random(20);
    std::uniform_int_distribution<int> any(-1023, 1023), percent(0, 99);
    const int16_t oversized[] = {1024, -1024, 2047, -4096, 32767, -32768};
    std::vector<std::vector<int16_t>> blocks;
    for (int trial = 0; trial < 600; trial++) {
        std::vector<int16_t> block(64, 0);
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(percent(random) < 30 ? any(random) : 0);
        if (trial % 50 == 7) block[1 + trial % 63] = oversized[(trial / 50) % 6];
        if (trial == 400) block[0] = 32767;  // a DC step of 12 or more bits
        blocks.push_back(block);
    }
    // The bytes a variant writes for the blocks, and whether it reported the fault.
    auto coded = [&blocks](const HuffCoderKernel& kernel) {
        clearError();
        const std::vector<uint8_t> bytes = codedBytes(kernel, blocks);
        EXPECT_NE(error, 0) << kernel.name;
        EXPECT_STREQ(errorText, "attempted to write illegal huffman code (software bug!)\n") << kernel.name;
        clearError();
        return bytes;
    };
    const std::vector<uint8_t> expected = coded(huffCoderKernels[0]);
    for (int k = 1; k < huffCoderKernelCount; k++) {
        if (!huffCoderKernels[k].supported()) continue;
        EXPECT_TRUE(coded(huffCoderKernels[k]) == expected) << huffCoderKernels[k].name;
    }
}

}  // namespace
