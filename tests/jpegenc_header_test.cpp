// Stream header and trailer: the exact bytes of every segment for grey and
// colour palettes, qualities and densities, and the failures of the header call.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/encode/encoder.h"
#include "jpeg/encode/jpegenc.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The marker is the byte after 0xFF. The length field counts its own two bytes, so the tests add 2
// to body.size() when they compare with it.
struct Segment {
    uint8_t marker;
    Bytes body;  // after the length field
};

// Splits a stream without coded data into its segments (SOI and EOI excluded).
std::vector<Segment> segments(const Bytes& file) {
    // Hops from marker to marker by the length fields. This works only without coded data:
    // entropy-coded bytes after the scan header have no length field, and the walk would stop or
    // go astray there.
    std::vector<Segment> out;
    EXPECT_GE(file.size(), 4u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    size_t at = 2;
    // Four bytes must remain for a marker and its length; the end-of-image marker has no length
    // field and ends the walk.
    while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xD9) {
        size_t length = static_cast<size_t>(file[at + 2] << 8 | file[at + 3]);
        // A segment that claims more bytes than the file holds is dropped, so the caller sees too
        // few segments and its size check fails.
        if (at + 2 + length > file.size()) break;
        out.push_back({file[at + 1], Bytes(file.begin() + static_cast<long>(at) + 4,
                                           file.begin() + static_cast<long>(at + 2 + length))});
        // The length is counted from just after the marker, so the next marker lies 2 + length
        // further on.
        at += 2 + length;
    }
    return out;
}

Bytes palette(bool grey) {
    // Grey entries have three equal components. Colour entries differ, for example entry 100 is
    // (100, 155, 50). The header call gets the same colour count of 256 either way, so the
    // palette's contents alone make the stream a grey or a colour one.
    Bytes p(256 * 3, 0);
    for (int i = 0; i < 256; i++) {
        p[3 * i] = static_cast<uint8_t>(i);
        p[3 * i + 1] = static_cast<uint8_t>(grey ? i : 255 - i);
        p[3 * i + 2] = static_cast<uint8_t>(grey ? i : i / 2);
    }
    return p;
}

// TearDown finishes any stream a test left open, and only then clears the error, because finishing
// can itself report a failure that would otherwise leak into the next test.
struct HeaderTest : ::testing::Test {
    testutil::ScratchDir dir;
    void SetUp() override { clearError(); }
    void TearDown() override {
        finishJPEgWrite();
        clearError();
    }
    // Writes header and trailer only; returns the file.
    Bytes write(int16_t quality, bool grey, int16_t densityX = 0, int16_t densityY = 0, bool arithmetic = false,
                int16_t* rowsPerMcu = nullptr) {
        setJPEgOutOpts(quality, 2, 1, 2, 1, 0);
        // Set after setJPEgOutOpts, so that call cannot overwrite it, and before writeJPEgHeader,
        // whose segments depend on it.
        if (arithmetic) jpegOutOptions.codingType = codingArithmetic;  // as the arithmetic coder will select it
        Bytes p = palette(grey);
        int16_t rows = writeJPEgHeader(300, 20, 256, dir.file("out.jpg").c_str(), p.data(), densityX, densityY, 0);
        if (rowsPerMcu) *rowsPerMcu = rows;
        EXPECT_EQ(error, 0) << errorText;
        // The end-of-image marker is written here, so the file can be read back only after this
        // call.
        finishJPEgWrite();
        EXPECT_EQ(error, 0) << errorText;
        return testutil::readFile(dir.file("out.jpg"));
    }
};

TEST_F(HeaderTest, SegmentSequenceAndLengths) {
    const struct {
        bool grey;
        // Each length is 2 plus its contents. DQT has 65 bytes per table: 67 or 132. SOF has 6
        // bytes and 3 per component: 11 or 17. DHT has 29 bytes per DC table and 179 per AC table:
        // 210 for one pair, 418 for two. SOS has 4 bytes and 2 per component: 8 or 12.
        std::vector<size_t> lengths;  // DQT, SOF, DHT, SOS (length fields)
        // Sample precision, height 20, width 300 as 1 * 256 + 44, component count, then id,
        // sampling factors and quantization table of each component. 0x21 means two luminance
        // blocks across and one down.
        Bytes frame;
        // Component count, then each id with its DC table in the high and its AC table in the low
        // four bits; 0, 63, 0 selects the whole coefficient range in one sequential scan.
        Bytes scan;
    } cases[] = {
        {true, {67, 11, 210, 8}, {8, 0, 20, 1, 44, 1, 1, 0x11, 0}, {1, 1, 0x00, 0, 63, 0}},
        {false, {132, 17, 418, 12}, {8, 0, 20, 1, 44, 3, 1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1},
         {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}},
    };
    for (const auto& c : cases) {
        int16_t rowsPerMcu = 0;
        Bytes file = write(55, c.grey, 0, 0, false, &rowsPerMcu);
        EXPECT_EQ(rowsPerMcu, 8);
        // Grey has one 8x8 block per coded unit; colour has two luminance blocks side by side,
        // which doubles the width but leaves 8 rows per unit.
        EXPECT_EQ(jpegOut.mcuWidth, c.grey ? 8 : 16);
        auto s = segments(file);
        ASSERT_EQ(s.size(), 6u);
        const uint8_t markers[] = {0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xDA};
        for (int i = 0; i < 6; i++) EXPECT_EQ(s[i].marker, markers[i]) << "segment " << i;
        EXPECT_EQ(s[2].body.size() + 2, c.lengths[0]);
        EXPECT_EQ(s[3].body.size() + 2, c.lengths[1]);
        EXPECT_EQ(s[4].body.size() + 2, c.lengths[2]);
        EXPECT_EQ(s[5].body.size() + 2, c.lengths[3]);
        EXPECT_EQ(s[3].body, c.frame);
        EXPECT_EQ(s[5].body, c.scan);
        // No coded data: the scan header is followed by the end of image.
        ASSERT_GE(file.size(), 2u);
        EXPECT_EQ(file[file.size() - 2], 0xFF);
        EXPECT_EQ(file[file.size() - 1], 0xD9);
    }
}

TEST_F(HeaderTest, App0AndMakerComment) {
    Bytes file = write(55, false);
    const Bytes app0 = {0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_GT(file.size(), 20u);
    // Offset 4 skips the start-of-image marker and the APP0 marker, so the comparison begins with
    // the length field 0x0010.
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 20), app0);
    EXPECT_EQ(file[2], 0xFF);
    EXPECT_EQ(file[3], 0xE0);

    auto s = segments(file);
    ASSERT_GE(s.size(), 2u);
    // The text has 56 characters and is stored without a terminating zero; the length field adds
    // its own 2.
    EXPECT_EQ(s[1].body.size() + 2, 58u);
    const std::string maker = "Magik #:3e4f\nTobrelle, Inc. Chromaric v1.5  (JPEG-9-R6)\n";
    EXPECT_EQ(std::string(s[1].body.begin(), s[1].body.end()), maker);

    // Dots per inch when the X density is positive, else the negated aspect ratio.
    s = segments(write(55, false, 72, 96));
    // Offset 7 skips the five identifier bytes and the two version bytes, leaving the unit byte,
    // two big-endian densities and an empty thumbnail size.
    EXPECT_EQ(Bytes(s[0].body.begin() + 7, s[0].body.end()), (Bytes{1, 0, 72, 0, 96, 0, 0}));
    s = segments(write(55, false, -3, -4));
    EXPECT_EQ(Bytes(s[0].body.begin() + 7, s[0].body.end()), (Bytes{0, 0, 3, 0, 4, 0, 0}));
}

// The expected entries equal the standard entry * 16 / quality, rounded and capped at 255. Quality
// 16 therefore gives the standard tables themselves. At 55 the first luminance entry is 16 * 16 /
// 55 = 4.65, so 5; at 1 it is 256, capped to 255, while its neighbour 11 becomes 176.
TEST_F(HeaderTest, QuantizationTablesInZigzagOrder) {
    // The first row of each table (natural indices 0..7) sits at these zig-zag positions.
    const int firstRowPositions[8] = {0, 1, 5, 6, 14, 15, 27, 28};
    const struct {
        int16_t quality;
        int luminance[8], chrominance[8];
    } cases[] = {
        {55, {5, 3, 3, 5, 7, 12, 15, 18}, {5, 5, 7, 14, 29, 29, 29, 29}},
        {16, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99}},
        {30, {9, 6, 5, 9, 13, 21, 27, 33}, {9, 10, 13, 25, 53, 53, 53, 53}},
        {100, {3, 2, 2, 3, 4, 6, 8, 10}, {3, 3, 4, 8, 16, 16, 16, 16}},
        {1, {255, 176, 160, 255, 255, 255, 255, 255}, {255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        auto s = segments(write(c.quality, false));
        ASSERT_GE(s.size(), 3u);
        const Bytes& dqt = s[2].body;
        // Two tables of one id byte and 64 entries each: the ids sit at 0 and 65, the entries
        // start at 1 and 66.
        ASSERT_EQ(dqt.size(), 130u);
        EXPECT_EQ(dqt[0], 0x00);
        EXPECT_EQ(dqt[65], 0x01);
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(dqt[1 + firstRowPositions[i]], c.luminance[i]) << "quality " << c.quality << " entry " << i;
            EXPECT_EQ(dqt[66 + firstRowPositions[i]], c.chrominance[i]) << "quality " << c.quality << " entry " << i;
        }
        if (c.quality == 16) {
            // Last entries of the standard tables: natural 63 is zig-zag 63; natural 56
            // (72 in the luminance table) is zig-zag 35.
            EXPECT_EQ(dqt[1 + 63], 99);
            EXPECT_EQ(dqt[1 + 35], 72);
            EXPECT_EQ(dqt[66 + 2], 18);
        }
    }
    auto s = segments(write(16, true));
    ASSERT_EQ(s[2].body.size(), 65u);
    // Natural index 1 holds 11, so a table written with rows and columns exchanged would show 11
    // here. A grey stream carries this luminance table alone, hence the 65 bytes above.
    EXPECT_EQ(s[2].body[1 + 2], 12);  // natural 8 is zig-zag 2
}

// The standard Huffman tables in table-segment form.
const Bytes k3 = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const Bytes k4 = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The first 16 bytes count the codes of lengths 1 to 16 and add up to 162, the number of symbols
// that follow. In a symbol the high four bits are a run of zeros and the low four the size of the
// value after it.
const Bytes k5 = {
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
// Same layout and the same 162 symbols as the luminance AC table, but in another order, since the
// order within the list decides which symbol gets which code.
const Bytes k6 = {
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// Prefixes the byte that names the table: the high four bits are 0 for DC and 1 for AC, the low
// four the table number, so 0x11 is the chrominance AC table.
Bytes tableEntry(uint8_t classAndId, const Bytes& table) {
    Bytes out(table.size() + 1);
    out[0] = classAndId;
    std::copy(table.begin(), table.end(), out.begin() + 1);
    return out;
}

TEST_F(HeaderTest, HuffmanTableSegmentHoldsTheStandardTables) {
    Bytes colour, grey;
    // Both DC tables come before both AC tables. A decoder would accept another order, but the
    // test fixes the bytes: 29 + 29 + 179 + 179 = 416.
    for (const Bytes& part : {tableEntry(0x00, k3), tableEntry(0x01, k4), tableEntry(0x10, k5), tableEntry(0x11, k6)})
        for (uint8_t b : part) colour.push_back(b);
    for (const Bytes& part : {tableEntry(0x00, k3), tableEntry(0x10, k5)})
        for (uint8_t b : part) grey.push_back(b);

    auto s = segments(write(55, false));
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(s[4].body, colour);
    s = segments(write(55, true));
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(s[4].body, grey);
}

TEST_F(HeaderTest, ArithmeticCodingVariant) {
    auto s = segments(write(55, false, 0, 0, true));
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(Bytes(s[0].body.begin(), s[0].body.begin() + 5), (Bytes{'z', 'e', 'l', '0', 0}));
    // The frame marker itself announces arithmetic coding; Huffman streams here carry 0xC0.
    EXPECT_EQ(s[3].marker, 0xC9);
    EXPECT_EQ(s[4].marker, 0xDA);  // no Huffman tables
    // The third component selects table 2 for DC and AC, where the Huffman variant shares table 1
    // between both chrominance components.
    EXPECT_EQ(s[4].body, (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x22, 0, 63, 0}));
}

TEST_F(HeaderTest, Failures) {
    setJPEgOutOpts(55, 2, 1, 2, 1, 0);
    Bytes p = palette(false);
    const std::string name = dir.file("missing/out.jpg");
    // The directory "missing" was not created, so opening fails. The call then returns 0 rows,
    // which differs from the 1 returned below when an error was already pending.
    EXPECT_EQ(writeJPEgHeader(16, 8, 256, name.c_str(), p.data(), 0, 0, 0), 0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(std::string(errorText), "Can't open " + name + " for writing\n");
    finishJPEgWrite();  // nothing open: only releases

    // With a failure pending the header call does nothing and returns 1.
    setJPEgOutOpts(55, 2, 1, 2, 1, 0);
    // The error of the first call is left uncleared on purpose; the absent file shows that the
    // call returned before opening anything.
    EXPECT_EQ(writeJPEgHeader(16, 8, 256, dir.file("b.jpg").c_str(), p.data(), 0, 0, 0), 1);
    EXPECT_FALSE(testutil::fileExists(dir.file("b.jpg")));
    finishJPEgWrite();

    // A full disk is a failure, not a truncated file called a success.
    if (testutil::fileExists("/dev/full")) {
        // Without this the pending error would make the header call return 1 and never reach the
        // device.
        clearError();
        setJPEgOutOpts(55, 2, 1, 2, 1, 0);
        // Opening the device succeeds and the header call still reports 8 rows. Buffered output
        // may not reach the device until the stream is finished, so the error is checked only
        // after finishJPEgWrite.
        EXPECT_EQ(writeJPEgHeader(16, 8, 256, "/dev/full", p.data(), 0, 0, 0), 8);
        Bytes pixels(16 * 8, 7);
        outputJPEG(16, 8, 16, pixels.data());
        finishJPEgWrite();
        EXPECT_EQ(error, 1);
        EXPECT_STREQ(errorText, "error writing JPEG file (disk full?)\n");
    }
}

}  // namespace
