// Huffman encoder: bit patterns of chosen blocks, byte stuffing, padding, and the
// per-length form of the standard tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"

namespace {

// Component 0 is coded with the luminance tables and component 1 with the chrominance ones; each
// component has its own DC prediction.
struct Coded {
    int16_t component;
    std::vector<int16_t> block;  // natural order, 64 entries
};

// Codes the blocks after initHuffEncode, pads, and returns the bytes written.
std::vector<uint8_t> encode(const std::vector<Coded>& blocks) {
    FILE* stream = std::tmpfile();
    // Starts every stream with zero DC predictions and no bits left over from the previous one;
    // the expected patterns depend on both.
    initHuffEncode();
    for (const Coded& c : blocks) huffEncode(c.component, c.block.data(), stream);
    // Must come before the size is taken, as up to 7 bits may still be waiting to be written.
    padCode(stream);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(stream)));
    // The C library requires a repositioning call between writing and reading the same stream.
    std::rewind(stream);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
    std::fclose(stream);
    return bytes;
}

// Packs a string of '0' and '1', pads with 1-bits and stuffs 0x00 after 0xFF.
std::vector<uint8_t> pack(std::string bits) {
    while (bits.size() % 8) bits += '1';
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < bits.size(); i += 8) {
        // Eight digits are read as binary, first digit highest, so "00101011" becomes 0x2B.
        uint8_t byte = static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2));
        bytes.push_back(byte);
        if (byte == 0xFF) bytes.push_back(0);
    }
    return bytes;
}

// Indices are in natural order, so 8 is the first entry of the second row and comes at zig-zag
// position 2.
std::vector<int16_t> blockWith(std::initializer_list<std::pair<int, int16_t>> entries) {
    std::vector<int16_t> block(64, 0);
    for (auto [index, value] : entries) block[index] = value;
    return block;
}

struct HuffmanTest : ::testing::Test {
    void SetUp() override { clearError(); }
    void TearDown() override { clearError(); }
};

// Negative values are sent as value + 2^size - 1: -3 has size 2 and gives 00, while +3 gives 11.
// For coefficient 63 there are 62 zeros to skip, 3 * 16 + 14, hence three ZRL codes and a run of
// 14.
TEST_F(HuffmanTest, BitPatternsOfChosenBlocks) {
    const auto zero = blockWith({});
    const struct {
        const char* what;
        std::vector<Coded> blocks;
        std::string bits;
    } cases[] = {
        {"zero block: DC size 0, end of block", {{0, zero}}, "00" "1010"},
        {"same block again costs the same", {{0, zero}, {0, zero}}, "001010" "001010"},
        {"chrominance tables", {{1, zero}}, "00" "00"},
        {"DC -3 then +3 (back to 0)", {{0, blockWith({{0, -3}})}, {0, zero}}, "011" "00" "1010" "011" "11" "1010"},
        {"only coefficient 63: three ZRL, then run 14 size 1, no end of block",
         {{0, blockWith({{63, 1}})}},
         "00" "11111111001" "11111111001" "11111111001" "1111111111101011" "1"},
        {"AC -1 and +2 at zig-zag 1 and 2, then end of block",
         {{0, blockWith({{1, -1}, {8, 2}})}},
         "00" "00" "0" "01" "10" "1010"},
        {"predictions are kept per component",
         {{0, blockWith({{0, 5}})}, {1, blockWith({{0, 5}})}, {0, blockWith({{0, 5}})}},
         "100" "101" "1010" "110" "101" "00" "00" "1010"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.blocks), pack(c.bits)) << c.what;
    // Checks a literal byte without the help of pack: 001010 padded with 11 is 0x2B.
    EXPECT_EQ(encode({{0, zero}}), std::vector<uint8_t>{0x2B});
    EXPECT_EQ(error, 0);
}

TEST_F(HuffmanTest, EveryFFIsStuffedIncludingThePaddedByte) {
    // This block codes to 65 bits ending in 1: the padded last byte is 0xFF and
    // must be stuffed too.
    auto bytes = encode({{0, blockWith({{0, -50}, {63, 33}})}});
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != 0xFF) continue;
        ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == 0) << "at " << i;
    }
    EXPECT_EQ(bytes.back(), 0x00);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);

    std::mt19937 random(3);
    // The limit of 1023 keeps AC values within size 10, the largest the AC tables code. The
    // difference of two DC values can reach 2046, which is size 11 and still in the DC tables.
    std::uniform_int_distribution<int> value(-1023, 1023), position(0, 63);
    std::vector<Coded> blocks;
    for (int b = 0; b < 300; b++) {
        std::vector<int16_t> block(64, 0);
        for (int n = 0; n < 12; n++) block[position(random)] = static_cast<int16_t>(value(random));
        blocks.push_back({static_cast<int16_t>(b % 3), block});
    }
    bytes = encode(blocks);
    size_t stuffed = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != 0xFF) continue;
        ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == 0) << "at " << i;
        stuffed++;
    }
    // Guards against an empty success: had no 0xFF occurred, the loop above would have checked
    // nothing.
    EXPECT_GT(stuffed, 0u);
    EXPECT_EQ(error, 0);
}

TEST_F(HuffmanTest, PaddingFillsWithOnes) {
    // With no bits waiting, padCode must write nothing, not a byte of ones.
    EXPECT_EQ(encode({}), std::vector<uint8_t>{});
    // DC size 1 (010) then the bit 1, end of block 1010: 8 bits exactly, no pad byte.
    EXPECT_EQ(encode({{0, blockWith({{0, 1}})}}), pack("010" "1" "1010"));
    // Y zero block then Cb block with DC 1: 11 bits, the last three 100 padded to 0x9F.
    EXPECT_EQ(encode({{0, blockWith({})}, {1, blockWith({{0, 1}})}}), (std::vector<uint8_t>{0x29, 0x9F}));
}

TEST_F(HuffmanTest, TableSegmentFormOfTheStandardTables) {
    const struct {
        const HuffCode* table;
        int16_t symbols;
        std::vector<int> counts;
        std::vector<int> firstSymbols;  // the first symbols in code order
    } cases[] = {
        {defaultYDChuff, 12, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {defaultChDChuff, 12, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {defaultYAChuff, 256, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
         {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07}},
        {defaultChAChuff, 256, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
         {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71}},
    };
    for (const auto& c : cases) {
        // The records must start zeroed, because convertTable releases the lists it finds in them.
        HuffLengthRecord perLength[huffLengthRecords] = {};
        convertTable(c.symbols, perLength, c.table);
        convertTable(c.symbols, perLength, c.table);  // a second use releases the first lists
        std::vector<int> counts, symbols;
        // Walking the lengths upwards and appending each list gives the symbols in code order, the
        // order a table segment stores them in.
        for (int length = 1; length <= 16; length++) {
            counts.push_back(perLength[length].count);
            for (int i = 0; i < perLength[length].count; i++) symbols.push_back(perLength[length].symbols[i]);
            if (perLength[length].count == 0) {
                // 0xFFFF marks a length without codes.
                EXPECT_EQ(perLength[length].smallest, 0xFFFF);
            } else {
                // Codes of one length are consecutive, so the range from smallest to largest holds
                // exactly count codes.
                EXPECT_EQ(perLength[length].largest - perLength[length].smallest + 1, perLength[length].count);
            }
        }
        // The 256-entry AC tables have 94 unused entries of length 0; they must not be collected
        // as codes.
        EXPECT_EQ(perLength[0].count, 0);
        EXPECT_EQ(counts, c.counts);
        // Cuts the 162 AC symbols to the 16 listed; the DC lists have 12 and are compared whole.
        symbols.resize(c.firstSymbols.size());
        EXPECT_EQ(symbols, c.firstSymbols);
        releaseTable(perLength);
    }
    EXPECT_EQ(defaultYDChuff[11].code, 0x1FE);
    EXPECT_EQ(defaultYDChuff[11].length, 9);
    // 0xF0 is the ZRL symbol, a run of 16 zeros; 0x7F9 in 11 bits is the 11111111001 of the
    // pattern test.
    EXPECT_EQ(defaultYAChuff[0xF0].code, 0x7F9);
    EXPECT_EQ(defaultYAChuff[0xF0].length, 11);
    EXPECT_EQ(defaultYAChuff[0x0B].length, 0);  // no symbol of size 11
}

}  // namespace
