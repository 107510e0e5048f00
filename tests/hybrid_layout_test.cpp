// The hybrid file's layout: the block map's addressing held against the layout as
// laid out in bytes (column of groups after column, a byte a block row, a bit a
// block), the header's checks on forged headers with their messages, and the
// bytes a file is assembled into.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"
#include "hybrid/hybrid.h"
#include "support/testutil.h"

namespace {

// A block is 16 pixels wide and 8 high, and a map byte covers eight blocks side by side, so the
// expected counts are height / 8 and width / 128, both rounded up.
struct MapSizeCase {
    uint16_t width, height;
    size_t rows, columns;
};

TEST(HybridLayout, MapHasAByteForEveryBlockRowAndGroupOfEightBlocks) {
    // The sizes sit on both sides of a boundary: 128 pixels fit one column, 129 need a second.
    // 65535 shows that the rounding up is not cut to 16 bits, where 65535 + 7 would wrap to 6 and
    // give 0 rows.
    const MapSizeCase cases[] = {
        {1, 1, 1, 1},      {16, 8, 1, 1},     {128, 8, 1, 1},   {129, 9, 2, 2},
        {256, 16, 2, 2},   {257, 17, 3, 3},   {611, 203, 26, 5}, {65535, 65535, 8192, 512},
    };
    for (const MapSizeCase& c : cases) {
        EXPECT_EQ(blockMapRows(c.height), c.rows) << c.height;
        EXPECT_EQ(blockMapColumns(c.width), c.columns) << c.width;
    }
    EXPECT_EQ(blockMapRows(0), 0u);
    EXPECT_EQ(blockMapColumns(0), 0u);
}

// Blocks of a 300 x 20 picture (3 block rows, 3 columns of groups) and the byte
// and bit the layout gives each, written out by hand from the diagram.
TEST(HybridLayout, BlockAddressesFollowTheDiagram) {
    struct Case {
        uint32_t x, y;
        size_t byte;
        uint8_t mask;
    };
    const size_t rows = 3;
    // The byte is (x / 128) * rows + y / 8 and the bit is (x / 16) % 8. For (240, 16) that is 1 *
    // 3 + 2 = 5 and block 15, so bit 7, mask 0x80.
    const Case cases[] = {
        {0, 0, 0, 0x01},   {16, 0, 0, 0x02},   {112, 0, 0, 0x80},  {0, 8, 1, 0x01},   {0, 16, 2, 0x01},
        {128, 0, 3, 0x01}, {144, 8, 4, 0x02},  {240, 16, 5, 0x80}, {256, 0, 6, 0x01}, {288, 16, 8, 0x04},
        // Any pixel of a block addresses it, not only its top-left one.
        {15, 7, 0, 0x01},  {131, 13, 4, 0x01},
    };
    for (const Case& c : cases) {
        const BlockMapPlace place = blockMapPlace(rows, c.x, c.y);
        EXPECT_EQ(place.byte, c.byte) << c.x << "," << c.y;
        EXPECT_EQ(place.mask, c.mask) << c.x << "," << c.y;
    }
    // Marking sets that bit alone, and only a marked block reads back as flat.
    std::vector<uint8_t> map(rows * blockMapColumns(300), 0);
    markBlockFlat(map.data(), rows, 144, 8);
    // Comparing the whole map, not just byte 4, also catches a stray bit set elsewhere. (144, 8)
    // is block 9 of block row 1: byte 1 * 3 + 1, bit 1.
    std::vector<uint8_t> expected(map.size(), 0);
    expected[4] = 0x02;
    EXPECT_EQ(map, expected);
    // Steps of one block visit all 19 x 3 blocks once, including the partly filled ones at the
    // right and bottom edges.
    for (uint32_t y = 0; y < 20; y += 8)
        for (uint32_t x = 0; x < 300; x += 16) EXPECT_EQ(blockIsFlat(map.data(), rows, x, y), x == 144 && y == 8);
}

// Builds a header with no checks of its own, so that tests can forge bad fields. Bytes not set
// here stay 0, and the assembly test expects the same of a written file.
std::vector<uint8_t> header(uint16_t width, uint16_t height, int32_t jpegOffset, int32_t gifOffset) {
    std::vector<uint8_t> bytes(hybridHeaderSize, 0);
    std::memcpy(bytes.data(), "zel1", 4);
    // Stores the high byte first and drops anything above 16 bits, which is why the low half of an
    // offset needs no mask.
    const auto word = [&](int at, uint32_t value) {
        bytes[at] = static_cast<uint8_t>(value >> 8);
        bytes[at + 1] = static_cast<uint8_t>(value);
    };
    word(6, width);
    word(8, height);
    word(10, 77);
    // The cast to unsigned comes before the shift, so a negative offset splits cleanly: -5 becomes
    // the words 0xFFFF and 0xFFFB.
    word(12, static_cast<uint32_t>(jpegOffset) >> 16);
    word(14, static_cast<uint32_t>(jpegOffset));
    word(16, static_cast<uint32_t>(gifOffset) >> 16);
    word(18, static_cast<uint32_t>(gifOffset));
    return bytes;
}

struct ParseOutcome {
    bool ok;
    int severity;
    std::string message;
};

// The file size is passed apart from the bytes, so a case can claim a size its buffer does not
// have. The error state is global: it is cleared before the call, copied into the outcome, then
// cleared again so that no case sees the one before.
ParseOutcome parse(const std::vector<uint8_t>& bytes, int64_t fileSize, HybridHeader& parsed) {
    clearError();
    const bool ok = parseHybridHeader(bytes.data(), fileSize, "x.JPG", parsed);
    ParseOutcome outcome{ok, error, errorText};
    clearError();
    return outcome;
}

TEST(HybridLayout, ForgedHeadersAreRefusedWithTheirMessages) {
    // A 300 x 20 picture: its map ends at 32 + 9 = 41.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int64_t fileSize;
        int severity;
        const char* message;
    };
    const char* outside = "Hybrid file x.JPG has stream offsets outside the file\n";
    // The bad offsets miss by as little as possible: 40 is the map's last byte, and 100 is the
    // first position past a file of 100 bytes. An empty picture has severity 2, the other refusals
    // 1.
    const Case cases[] = {
        {"no header", header(300, 20, 41, 60), 31, 1, "Hybrid file x.JPG is cut short in its header\n"},
        {"no width", header(0, 20, 41, 60), 100, 2, "Picture has no pixels (width or height is 0)\n"},
        {"no height", header(300, 0, 41, 60), 100, 2, "Picture has no pixels (width or height is 0)\n"},
        {"JPEG stream in the map", header(300, 20, 40, 60), 100, 1, outside},
        {"GIF stream in the map", header(300, 20, 41, 40), 100, 1, outside},
        {"JPEG stream past the end", header(300, 20, 100, 60), 100, 1, outside},
        {"GIF stream past the end", header(300, 20, 41, 100), 100, 1, outside},
        {"negative offset", header(300, 20, -5, 60), 100, 1, outside},
    };
    for (const Case& c : cases) {
        HybridHeader parsed;
        const ParseOutcome outcome = parse(c.bytes, c.fileSize, parsed);
        EXPECT_FALSE(outcome.ok) << c.what;
        EXPECT_EQ(outcome.severity, c.severity) << c.what;
        EXPECT_EQ(outcome.message, c.message) << c.what;
    }

    HybridHeader parsed;
    // Both offsets are at their limits: 41 is the first byte after the map and 99 the last byte of
    // the file.
    const ParseOutcome outcome = parse(header(300, 20, 41, 99), 100, parsed);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(parsed.width, 300);
    EXPECT_EQ(parsed.height, 20);
    EXPECT_EQ(parsed.colourCount, 77);
    EXPECT_EQ(parsed.jpegOffset, 41);
    EXPECT_EQ(parsed.gifOffset, 99);
    EXPECT_EQ(parsed.fileSize, 100);
    // The map's size is not stored in the header; it follows from 20 / 8 and 300 / 128, rounded
    // up.
    EXPECT_EQ(parsed.mapRows, 3u);
    EXPECT_EQ(parsed.mapColumns, 3u);
}

TEST(HybridLayout, MagicIsTheFirstFourBytes) {
    EXPECT_TRUE(startsAsHybrid("zel1", 4));
    EXPECT_TRUE(startsAsHybrid("zel1xyz", 7));
    EXPECT_FALSE(startsAsHybrid("zel", 3));
    EXPECT_FALSE(startsAsHybrid("zel0", 4));
    EXPECT_FALSE(startsAsHybrid("GIF89a", 6));
}

// The file as assembled: header fields, the map at 32, the two streams in order
// and their offsets patched in; the parser takes it back.
TEST(HybridLayout, AssembledFileHoldsHeaderMapAndBothStreams) {
    testutil::ScratchDir dir;
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    const std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '7', 'a', 9, 9, ';'};
    testutil::writeFile(dir.file("jpeg"), jpeg);
    testutil::writeFile(dir.file("gif"), gif);
    std::vector<uint8_t> map(blockMapRows(20) * blockMapColumns(300), 0);
    markBlockFlat(map.data(), blockMapRows(20), 144, 8);
    markBlockFlat(map.data(), blockMapRows(20), 0, 0);

    clearError();
    FILE* out = std::fopen(dir.file("x.JPG").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(writeHybridFile(out, 300, 20, 200, map.data(), dir.file("jpeg").c_str(), dir.file("gif").c_str()));
    // Closing flushes the buffered bytes, so it must come before the file is read back.
    std::fclose(out);
    EXPECT_EQ(error, 0) << errorText;

    // The map's 9 bytes end at 41 and the 7 bytes of JPEG data end at 48, where the GIF stream
    // starts. The helper's fixed colour count of 77 is then replaced by the 200 passed to the
    // writer.
    std::vector<uint8_t> expected = header(300, 20, 41, 48);
    expected[10] = 0, expected[11] = 200;
    expected.insert(expected.end(), map.begin(), map.end());
    expected.insert(expected.end(), jpeg.begin(), jpeg.end());
    expected.insert(expected.end(), gif.begin(), gif.end());
    const std::vector<uint8_t> file = testutil::readFile(dir.file("x.JPG"));
    EXPECT_EQ(file, expected);

    HybridHeader parsed;
    const ParseOutcome outcome = parse(file, static_cast<int64_t>(file.size()), parsed);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(parsed.jpegOffset, 41);
    EXPECT_EQ(parsed.gifOffset, 48);
}

// The JPEG stream exists, so the failure comes from the second stream. The output file is still
// the caller's to close after a failed assembly.
TEST(HybridLayout, AMissingStreamFileFailsTheAssemblyWithItsName) {
    testutil::ScratchDir dir;
    testutil::writeFile(dir.file("jpeg"), {0xFF, 0xD8, 0xFF, 0xD9});
    std::vector<uint8_t> map(1, 1);
    clearError();
    FILE* out = std::fopen(dir.file("x.JPG").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string missing = dir.file("none");
    EXPECT_FALSE(writeHybridFile(out, 16, 8, 2, map.data(), dir.file("jpeg").c_str(), missing.c_str()));
    std::fclose(out);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(std::string(errorText), "Can't open " + missing + " for reading\n");
    clearError();
}

}  // namespace
