// Encoder options: coding type, sampling factors from subsampling periods,
// quality-scaled quantization tables and tables read from standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/encode/jpegenc.h"
#include "support/testutil.h"

namespace {

// Each test calls the encoder's option setter and reads back the global jpegOutOptions and error.
// The error state is cleared on both sides, so a test that ends with a refused setting cannot make
// the next one fail.
struct OptionsTest : ::testing::Test {
    void SetUp() override { clearError(); }
    // The write is finished before the error is cleared, so that anything reported by finishing is
    // dropped too.
    void TearDown() override {
        finishJPEgWrite();
        clearError();
    }
};

// The first eight entries are the table's top row, since the tables are stored row by row.
std::vector<int> firstRow(const uint16_t* table) { return std::vector<int>(table, table + 8); }

// The expected rows follow standard value * 16 / quality, rounded to nearest and held to at most
// 255. At quality 30, 16 gives 8.53, so 9, and 61 gives 32.53, so 33; at quality 1, 11 gives 176
// but 16 gives 256, stored as 255.
TEST_F(OptionsTest, QualityScalesTheStandardTables) {
    const struct {
        int16_t quality;
        std::vector<int> luminance, chrominance;
    } cases[] = {
        {55, {5, 3, 3, 5, 7, 12, 15, 18}, {5, 5, 7, 14, 29, 29, 29, 29}},
        {16, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99}},
        {30, {9, 6, 5, 9, 13, 21, 27, 33}, {9, 10, 13, 25, 53, 53, 53, 53}},
        {100, {3, 2, 2, 3, 4, 6, 8, 10}, {3, 3, 4, 8, 16, 16, 16, 16}},
        {1, {255, 176, 160, 255, 255, 255, 255, 255}, {255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        setJPEgOutOpts(c.quality, 2, 1, 2, 1, 0);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(firstRow(jpegOutOptions.lumQuant), c.luminance) << "quality " << c.quality;
        EXPECT_EQ(firstRow(jpegOutOptions.chromQuant), c.chrominance) << "quality " << c.quality;
    }
    // The rows above compare eight entries per table; this covers all 64. The smallest standard
    // chrominance value, 17, already scales to 272, so the whole table saturates.
    setJPEgOutOpts(1, 2, 1, 2, 1, 0);
    for (int i = 0; i < 64; i++) EXPECT_EQ(jpegOutOptions.chromQuant[i], 255);
}

TEST_F(OptionsTest, QualitySixteenIsTheStandardTablesAndFiftyFiveStaysInRange) {
    const int k1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    setJPEgOutOpts(16, 0, 0, 0, 0, 0);
    for (int i = 0; i < 64; i++) EXPECT_EQ(jpegOutOptions.lumQuant[i], k1[i]) << i;
    // Row 2, column 2 also checks the layout: in zig-zag order entry 18 would be 99, not 56.
    EXPECT_EQ(jpegOutOptions.chromQuant[8 * 2 + 2], 56);
    EXPECT_EQ(jpegOutOptions.chromQuant[63], 99);

    // The bounds are the scaled extremes of the standard tables: luminance 10 and 121 become 3 and
    // 35, chrominance 17 and 99 become 5 and 29.
    setJPEgOutOpts(55, 2, 1, 2, 1, 0);
    for (int i = 0; i < 64; i++) {
        EXPECT_GE(jpegOutOptions.lumQuant[i], 3);
        EXPECT_LE(jpegOutOptions.lumQuant[i], 35);
        EXPECT_GE(jpegOutOptions.chromQuant[i], 5);
        EXPECT_LE(jpegOutOptions.chromQuant[i], 29);
    }
}

// Periods come as horizontal, vertical for the first component, then the same for the third; the
// second has period 1. A factor is the least common multiple in that direction divided by the
// component's own period: 4 and 2 give 4/4, 4/1, 4/2, stored in the order 4, 1, 2 by h[1] = 1.
TEST_F(OptionsTest, SamplingFactorsFromSubsamplingPeriods) {
    const struct {
        int16_t periods[4];
        int16_t h[3], v[3];
    } cases[] = {
        {{2, 1, 2, 1}, {2, 1, 1}, {1, 1, 1}},
        {{0, 0, 0, 0}, {2, 1, 1}, {1, 1, 1}},
        {{2, 2, 2, 2}, {2, 1, 1}, {2, 1, 1}},
        {{1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {{4, 1, 2, 1}, {4, 1, 2}, {1, 1, 1}},
        {{1, 3, 1, 1}, {1, 1, 1}, {3, 1, 3}},
    };
    for (const auto& c : cases) {
        clearError();
        setJPEgOutOpts(55, c.periods[0], c.periods[1], c.periods[2], c.periods[3], 0);
        EXPECT_EQ(error, 0);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(jpegOutOptions.hSamp[k], c.h[k]) << "periods " << c.periods[0] << c.periods[1] << " component " << k;
            EXPECT_EQ(jpegOutOptions.vSamp[k], c.v[k]) << "periods " << c.periods[0] << c.periods[1] << " component " << k;
        }
    }
}

// Four zeros select the defaults, but a single zero is refused. Periods 3 and 2 fail because their
// common multiple is 6, and 5 fails with the same message rather than the range one.
TEST_F(OptionsTest, RefusedSettings) {
    const struct {
        int16_t periods[4];
        int16_t codingType;
        const char* message;
    } cases[] = {
        {{3, 1, 2, 1}, 0, "least common multiple of subsampling values must be <=4\n"},
        {{5, 1, 5, 1}, 0, "least common multiple of subsampling values must be <=4\n"},
        {{2, 0, 2, 1}, 0, "subsampling values must be positive and <=4\n"},
        {{2, 1, -2, 1}, 0, "subsampling values must be positive and <=4\n"},
        {{2, 1, 2, 1}, 1, "optimum Huffman table generation not implemented\n"},
        {{2, 1, 2, 1}, 3, "unknown JPEG compression type\n"},
        {{2, 1, 2, 1}, -1, "unknown JPEG compression type\n"},
    };
    for (const auto& c : cases) {
        clearError();
        setJPEgOutOpts(55, c.periods[0], c.periods[1], c.periods[2], c.periods[3], c.codingType);
        EXPECT_EQ(error, 1);
        EXPECT_STREQ(errorText, c.message);
    }
    // A failed sampling change leaves the earlier factors.
    clearError();
    setJPEgOutOpts(55, 2, 2, 2, 2, 0);
    // The vertical factor is the telling one: the refused periods would have given 1 there.
    setJPEgOutOpts(55, 3, 1, 2, 1, 0);
    EXPECT_EQ(jpegOutOptions.hSamp[0], 2);
    EXPECT_EQ(jpegOutOptions.vSamp[0], 2);
}

// Quality 0 reads 64 luminance then 64 chrominance values from standard input.
struct StandardInputTest : OptionsTest {
    testutil::ScratchDir dir;
    // Reopening replaces stdin for the whole process, so a test has to feed its text before a
    // quality 0 call. A failed assertion here leaves only this helper, not the calling test.
    void feed(const std::string& text) {
        testutil::writeText(dir.file("stdin"), text);
        ASSERT_NE(std::freopen(dir.file("stdin").c_str(), "r", stdin), nullptr);
    }
};

TEST_F(StandardInputTest, TablesReadFromStandardInput) {
    std::string text;
    // Apart from the first three, each value equals its position, so a shifted or swapped table
    // shows up: chrominance must start at 64 and end at 127.
    for (int i = 0; i < 128; i++) text += std::to_string(i == 0 ? 0 : i == 1 ? -7 : i == 2 ? 300 : i) + (i % 8 == 7 ? "\n" : " ");
    feed(text);
    setJPEgOutOpts(0, 2, 1, 2, 1, 0);
    ASSERT_EQ(error, 0) << errorText;
    EXPECT_EQ(jpegOutOptions.lumQuant[0], 1);    // 0 -> 1
    EXPECT_EQ(jpegOutOptions.lumQuant[1], 1);    // -7 -> 1
    EXPECT_EQ(jpegOutOptions.lumQuant[2], 255);  // 300 -> 255
    EXPECT_EQ(jpegOutOptions.lumQuant[63], 63);
    EXPECT_EQ(jpegOutOptions.chromQuant[0], 64);
    EXPECT_EQ(jpegOutOptions.chromQuant[63], 127);
}

// A hundred values fill the luminance table and run out 36 entries into chrominance.
TEST_F(StandardInputTest, ShortInputFails) {
    std::string text;
    for (int i = 0; i < 100; i++) text += "12 ";
    feed(text);
    setJPEgOutOpts(0, 2, 1, 2, 1, 0);
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "error reading JPEG quantization coefficients\n");

    // Both halves expect the same message, so the first one is cleared before the second call.
    clearError();
    // Here reading stops at a word that is not a number, with input still left.
    feed("5 6 x 7");
    setJPEgOutOpts(0, 2, 1, 2, 1, 0);
    EXPECT_STREQ(errorText, "error reading JPEG quantization coefficients\n");
}

}  // namespace
