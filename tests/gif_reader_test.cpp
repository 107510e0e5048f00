// GIF reader: the generated GIF set decoded in rows, bands and 16 x 8 blocks
// against Pillow's pixels; sub-blocks across chunk boundaries; a stream shared
// with other reads; row bookkeeping; long strings; corrupt and truncated data;
// the number of images of a file, also against Pillow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.h"
#include "gif/gif.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

// One row of manifest.csv as SetUpTestSuite reads it. The size and interlacing here are what the
// reader's header results are held against.
struct Entry {
    std::string name;
    int width = 0, height = 0, colours = 0;
    bool interlaced = false;
};

// Cuts at every comma and knows no quoting. An empty field in the middle is kept, so "a,,b" gives
// three fields, but one after a final comma is not: "a,b," gives two.
std::vector<std::string> splitCsv(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

// The places readGifHeader writes its results to. The starting densities of 7 and interlaced of -1
// match no value the tests expect, so a field the reader left unwritten fails its check.
struct Header {
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0;
    // Room for 256 colours of three bytes, so the colour of index i begins at 3 * i.
    uint8_t table[768] = {};
    int16_t densityX = 7, densityY = 7, densityUnit = 7;
    int16_t interlaced = -1;
};

// With a file given, reading starts at its current position and the path may be empty, as the
// shared-stream test does. Success is judged by the global error, so the caller must have cleared
// it: an error left from earlier makes a good file look refused.
bool openGif(const std::string& path, Header& h, FILE* file = nullptr) {
    readGifHeader(path.c_str(), file, &h.width, &h.height, &h.colourCount, h.table, &h.densityX, &h.densityY,
                  &h.densityUnit, &h.interlaced);
    return error == 0;
}

// Rows of the picture in the order the stream stores them.
std::vector<int> streamRowOrder(int height, bool interlaced) {
    std::vector<int> order;
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    // The four GIF interlace passes. For height 10 they give 0 8, then 4, then 2 6, then 1 3 5 7
    // 9. A pass that starts below the picture adds nothing, so height 3 gives 0, 2, 1.
    const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
        for (int y = starts[p]; y < height; y += steps[p]) order.push_back(y);
    return order;
}

// The shape of the area asked of inputGif in one call. The pixels in stream order must come out
// the same whichever is used.
enum class Cut { rows, bands, blocks };

// Decodes the whole image in the given way; returns the pixels in stream order
// (indices) and, for row reading, also places rows by the returned row number.
std::vector<uint8_t> decode(const std::string& path, Cut cut, Header& h, std::vector<uint8_t>* placed = nullptr) {
    std::vector<uint8_t> stream;
    // A refused header gives an empty result, and the read is still ended so that the next one
    // starts afresh. The reason stays in error and errorText for the caller.
    if (!openGif(path, h)) {
        finishGifRead(1);
        return stream;
    }
    const size_t w = h.width, height = h.height;
    stream.resize(w * height);
    if (placed) placed->assign(w * height, 0);
    if (cut == Cut::rows) {
        std::vector<uint8_t> row(w);
        // An error ends the loop, and the rows not reached keep the zeros from resize. Callers
        // therefore check error as well as the pixels.
        for (size_t y = 0; y < height && !error; ++y) {
            uint16_t at = inputGif(h.width, 1, h.width, row.data());
            std::memcpy(&stream[y * w], row.data(), w);
            // The return value is a row number while rows last, but can also be an end code such
            // as 257. The bound keeps a value past the picture from being used as an offset into
            // placed.
            if (placed && at < height) std::memcpy(&(*placed)[at * w], row.data(), w);
        }
    } else if (cut == Cut::bands) {
        for (size_t y = 0; y < height && !error; y += 8) {
            // The last band holds what is left: a height of 20 is read as 8, 8 and 4 rows.
            size_t rows = std::min<size_t>(8, height - y);
            inputGif(h.width, static_cast<uint16_t>(rows), h.width, &stream[y * w]);
        }
    } else {
        // 16 x 8 blocks: the stream's pixels are taken 16 x rows at a time.
        std::vector<uint8_t> block(16 * 8, 0xEE);
        size_t taken = 0;
        const size_t total = w * height;
        while (taken < total && !error) {
            // Blocks ignore the picture's rows and simply take the next pixels of the stream. For
            // 17 x 9, 153 pixels, that is a block of 128, then one row of 16, then the rest of 9
            // in the branch below.
            size_t rows = std::min<size_t>(8, (total - taken) / 16);
            if (rows == 0) {
                size_t rest = total - taken;
                inputGif(static_cast<uint16_t>(rest), 1, 16, block.data());
                std::memcpy(&stream[taken], block.data(), rest);
                taken += rest;
                continue;
            }
            // Width and stride are both 16, so the block has no gaps and its 16 * rows bytes can
            // be copied as one run.
            inputGif(16, static_cast<uint16_t>(rows), 16, block.data());
            std::memcpy(&stream[taken], block.data(), 16 * rows);
            taken += 16 * rows;
        }
    }
    finishGifRead(1);
    return stream;
}

// Makes the picture set once for the whole suite, as it takes an external program, and shares it
// through the static members. Tests must leave the generated files as they are, since later ones
// read them again.
class GifSetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ScratchDir();
        RunResult r = makeGifSet(dir->path, "--ppm");
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream csv(dir->file("manifest.csv"));
        std::string line;
        // The first line is dropped before the rows are parsed. The number columns below go
        // through std::stoi, which throws on text that does not start with a number.
        std::getline(csv, line);
        while (std::getline(csv, line)) {
            auto f = splitCsv(line);
            Entry e;
            // Columns are taken by position, with 1 and 5 skipped, so a change in the manifest's
            // column order has to be followed here.
            e.name = f[0];
            e.width = std::stoi(f[2]);
            e.height = std::stoi(f[3]);
            e.colours = std::stoi(f[4]);
            e.interlaced = f[6] == "1";
            entries.push_back(e);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // The error state is global. Clearing it on both sides of a test keeps one failure from making
    // openGif report false in the next.
    void SetUp() override { clearError(); }
    void TearDown() override { clearError(); }

    static ScratchDir* dir;
    static std::vector<Entry> entries;
};
ScratchDir* GifSetTest::dir = nullptr;
std::vector<Entry> GifSetTest::entries;

// Row reading is checked against Pillow first. The picture it gives is then put into stream order
// and serves as the reference for bands and blocks, so those two checks rest on the first.
TEST_F(GifSetTest, MatchesPillowInRowsBandsAndBlocks) {
    // Without this an empty or short manifest would let the loop below pass having compared little
    // or nothing.
    ASSERT_GE(entries.size(), 20u);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        Picture reference;
        ASSERT_TRUE(readPnm(dir->file(e.name + ".ppm"), reference));
        const std::string gif = dir->file(e.name + ".gif");

        Header h;
        std::vector<uint8_t> placed;
        std::vector<uint8_t> byRows = decode(gif, Cut::rows, h, &placed);
        ASSERT_EQ(error, 0) << errorText;
        EXPECT_EQ(h.width, e.width);
        EXPECT_EQ(h.height, e.height);
        EXPECT_EQ(h.interlaced, e.interlaced ? 1 : 0);
        ASSERT_EQ(reference.width, e.width);
        ASSERT_EQ(reference.height, e.height);

        // Rows placed by the returned row numbers give Pillow's picture.
        size_t mismatches = 0;
        // Colours are compared, not indices, because the reference holds RGB and says nothing of
        // the table's order. Counting the differences gives one failure for a picture instead of
        // one for each pixel.
        for (size_t i = 0; i < placed.size(); ++i) {
            // Keeps the lookup within the part of the table the file defines. An index past it
            // stops the test here, before a meaningless colour is compared.
            ASSERT_LT(placed[i], h.colourCount);
            const uint8_t* rgb = &h.table[3 * placed[i]];
            if (std::memcmp(rgb, &reference.pixels[3 * i], 3) != 0) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);

        // The stream order of rows as the interlace stores them.
        std::vector<int> order = streamRowOrder(e.height, e.interlaced);
        // Row k of the stream must be picture row order[k]. The order comes from the manifest's
        // flag and not from the reader, so a wrong row number from inputGif shows as a difference
        // from byRows.
        std::vector<uint8_t> expectedStream(byRows.size());
        for (size_t k = 0; k < order.size(); ++k)
            std::memcpy(&expectedStream[k * e.width], &placed[order[k] * size_t(e.width)], e.width);
        EXPECT_EQ(byRows, expectedStream);

        Header hb;
        EXPECT_EQ(decode(gif, Cut::bands, hb), expectedStream);
        EXPECT_EQ(error, 0) << errorText;
        Header hk;
        EXPECT_EQ(decode(gif, Cut::blocks, hk), expectedStream);
        EXPECT_EQ(error, 0) << errorText;
    }
}

TEST_F(GifSetTest, HeaderDetails) {
    Header h;
    ASSERT_TRUE(openGif(dir->file("p100x37_16c_flat_89a.gif"), h));
    finishGifRead(1);
    // 89a with aspect byte 49: -72, -((72 * 49 + 1112) >> 6) = -72, 0.
    EXPECT_EQ(h.densityX, -72);
    // The GIF aspect ratio is (byte + 15) / 64, and 1112 is 72 * 15 plus 32 for rounding. Here
    // 3528 + 1112 = 4640, and 4640 >> 6 is 72, the same as across, since 49 + 15 = 64 means square
    // pixels.
    EXPECT_EQ(h.densityY, -((72 * 49 + 1112) >> 6));
    EXPECT_EQ(h.densityUnit, 0);
    EXPECT_EQ(h.colourCount, 16);  // the local table's size

    Header h87;
    ASSERT_TRUE(openGif(dir->file("p129x20_2c_flat.gif"), h87));
    finishGifRead(1);
    // The zeros must come from the reader, as Header starts both densities at 7.
    EXPECT_EQ(h87.densityX, 0);
    EXPECT_EQ(h87.densityY, 0);
    EXPECT_EQ(h87.colourCount, 2);
}

// Reading past the picture is no error: inputGif returns the end code and leaves the buffer alone,
// and does so again on a further call.
TEST_F(GifSetTest, EndCodeAfterTheLastPixel) {
    Header h;
    ASSERT_TRUE(openGif(dir->file("p17x9_200c_photo.gif"), h));
    std::vector<uint8_t> all(17 * 9);
    inputGif(17, 9, 17, all.data());
    // The fill of 0xAB makes any write to the buffer visible in the comparison below.
    std::vector<uint8_t> more(17, 0xAB);
    EXPECT_EQ(inputGif(17, 1, 17, more.data()), 257);  // end code of an 8-bit code size
    EXPECT_EQ(inputGif(17, 1, 17, more.data()), 257);
    EXPECT_EQ(more, std::vector<uint8_t>(17, 0xAB));
    EXPECT_EQ(error, 0);
    finishGifRead(1);
}

TEST_F(GifSetTest, StreamSharedWithOtherReads) {
    // The GIF stream sits after other bytes in an open file, and between calls
    // the file is moved elsewhere and back, as the hybrid reader does.
    std::vector<uint8_t> gif = readFile(dir->file("p640x480_256c_photo_il.gif"));
    // The 777 filler bytes put the GIF at an offset, so a reader that went back to the start of
    // the file would meet 0x5A instead of its data.
    std::vector<uint8_t> file(777 + gif.size(), 0x5A);
    std::copy(gif.begin(), gif.end(), file.begin() + 777);
    writeFile(dir->file("shared.bin"), file);

    Header hr;
    std::vector<uint8_t> expected = decode(dir->file("p640x480_256c_photo_il.gif"), Cut::blocks, hr);

    FILE* f = std::fopen(dir->file("shared.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 777, SEEK_SET);
    Header h;
    ASSERT_TRUE(openGif("", h, f));
    // The reader's own place in the file. It has to be saved after each call that may read and
    // restored before the next, or inputGif would go on from wherever the other read stopped.
    long position = std::ftell(f);
    std::vector<uint8_t> got;
    std::vector<uint8_t> block(16 * 8);
    // The picture has 640 * 480 = 307200 pixels, exactly 2400 blocks of 128, so no shorter block
    // is needed at the end.
    for (size_t taken = 0; taken < expected.size(); taken += 128) {
        std::fseek(f, 3, SEEK_SET);
        ASSERT_EQ(std::getc(f), 0x5A);
        std::fseek(f, position, SEEK_SET);
        inputGif(16, 8, 16, block.data());
        position = std::ftell(f);
        got.insert(got.end(), block.begin(), block.end());
    }
    EXPECT_EQ(error, 0) << errorText;
    // The argument 0 leaves the file open for its owner, which the fclose below depends on.
    finishGifRead(0);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(std::fclose(f), 0);  // still open: the reader did not close it
}

// ---- streams built by hand ----

// LSB-first code packer.
struct Codes {
    std::vector<uint8_t> bytes;
    // Bits not yet written, the oldest lowest, with count saying how many. After each put fewer
    // than 8 remain, so a code of 12 bits fits with them into 32.
    uint32_t bits = 0;
    int count = 0;
    // The codes 4, 1, 0, 5 at 3 bits show the packing. The first two make 4 | 1 << 3 = 12, the
    // third fills the byte 0x0C with one bit left over, and 5 << 1 = 10 stays for finish to write
    // as 0x0A.
    void put(unsigned code, int size) {
        bits |= code << count;
        count += size;
        while (count >= 8) {
            bytes.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    }
    // Writes the last partial byte with zeros above the codes. It is the last call on a packer.
    // Codes that end on a byte boundary add nothing.
    std::vector<uint8_t> finish() {
        if (count > 0) bytes.push_back(static_cast<uint8_t>(bits));
        count = 0;
        return bytes;
    }
};

// A GIF with a 2^bits global table and the given data sub-blocks (payload cut in
// blocks of blockSize), code size byte m, optional interlace flag.
std::vector<uint8_t> makeGif(int width, int height, int bits, int m, const std::vector<uint8_t>& payload,
                             bool interlaced = false, const std::vector<size_t>& sizes = {}) {
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '7', 'a'};
    auto word = [&](int v) {
        g.push_back(v & 0xFF);
        g.push_back((v >> 8) & 0xFF);
    };
    word(width);
    word(height);
    // The top bit announces a global table and the low three bits hold its size less one. With
    // bits 1 this is 0xF0 and the table takes 6 bytes, which the fixed offsets in the tests rely
    // on.
    g.push_back(static_cast<uint8_t>(0xF0 | (bits - 1)));
    g.push_back(0);
    g.push_back(0);
    for (int i = 0; i < (1 << bits); ++i) {
        g.push_back(static_cast<uint8_t>(i));
        g.push_back(static_cast<uint8_t>(i * 3));
        g.push_back(static_cast<uint8_t>(255 - i));
    }
    g.push_back(0x2C);
    word(0);
    word(0);
    word(width);
    word(height);
    // No local table is announced, so the code size byte follows the descriptor directly.
    g.push_back(interlaced ? 0x40 : 0);
    g.push_back(static_cast<uint8_t>(m));
    size_t at = 0, k = 0;
    while (at < payload.size()) {
        // The sizes are used in turn and the last one repeats: {14, 255} cuts 14 bytes, then 255
        // until the end. Each must be from 1 to 255, because the length is one byte and a 0 would
        // end the data and never advance the loop.
        size_t n = sizes.empty() ? 255 : sizes[std::min(k, sizes.size() - 1)];
        n = std::min(n, payload.size() - at);
        ++k;
        g.push_back(static_cast<uint8_t>(n));
        g.insert(g.end(), payload.begin() + at, payload.begin() + at + n);
        at += n;
    }
    g.push_back(0);
    g.push_back(0x3B);
    return g;
}

// The LZW payload of a GIF file as our writer or any encoder produced it.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& gif, int& m) {
    // Signature and screen descriptor take 13 bytes, then comes the global table if flagged. There
    // are no bounds checks, so this is for complete files with an image in them.
    size_t p = 13;
    if (gif[10] & 0x80) p += 3u << ((gif[10] & 7) + 1);
    while (gif[p] != 0x2C) {
        // Steps over the introducer and label of an extension, then over its sub-blocks up to the
        // zero length that ends them.
        p += 2;
        while (gif[p]) p += gif[p] + 1;
        ++p;
    }
    uint8_t flags = gif[p + 9];
    p += 10;
    if (flags & 0x80) p += 3u << ((flags & 7) + 1);
    m = gif[p++];
    std::vector<uint8_t> payload;
    // Joins the data of the first image without its length bytes. Together with m this is what
    // makeGif takes, so the same codes can be cut again into other sub-blocks.
    while (gif[p]) {
        payload.insert(payload.end(), gif.begin() + p + 1, gif.begin() + p + 1 + gif[p]);
        p += gif[p] + 1;
    }
    return payload;
}

// Gives each test a directory of its own. TearDown ends the read as well, because a failed ASSERT
// can leave a test while a file is still open in the reader.
struct ReaderTest : ::testing::Test {
    ScratchDir dir;
    void SetUp() override { clearError(); }
    void TearDown() override {
        finishGifRead(1);
        clearError();
    }
    // Writes to the same t.gif unless a name is given, so a second call replaces the first file.
    std::string put(const std::vector<uint8_t>& bytes, const std::string& name = "t.gif") {
        writeFile(dir.file(name), bytes);
        return dir.file(name);
    }
    // Reads everything as bands of 8 rows; returns the pixels.
    std::vector<uint8_t> readAll(const std::string& path, Header& h) {
        std::vector<uint8_t> pixels;
        // A refused header returns no pixels, whereas an error in the data returns a full-sized
        // picture with zeros where nothing was decoded.
        if (!openGif(path, h)) {
            finishGifRead(1);
            return pixels;
        }
        pixels.assign(size_t(h.width) * h.height, 0);
        for (size_t y = 0; y < h.height && !error; y += 8)
            inputGif(h.width, static_cast<uint16_t>(std::min<size_t>(8, h.height - y)), h.width,
                     &pixels[y * h.width]);
        finishGifRead(1);
        return pixels;
    }
};

TEST_F(ReaderTest, SubBlocksAcrossChunkBoundaries) {
    // 300 x 300 random pixels give about 90 kB of codes. The first sub-block's
    // size moves every later length byte: with 14 a length byte is the last byte
    // of the first 10000-byte chunk, with 15 the first byte of the second. Blocks
    // of 1 byte make a chunk mostly length bytes.
    std::mt19937 rng(5);
    // The seed is fixed, so every run has the same pixels and the same layouts of length bytes.
    std::vector<uint8_t> pixels(300 * 300);
    for (auto& p : pixels) p = static_cast<uint8_t>(rng());
    uint8_t table[768] = {};
    ASSERT_TRUE(writeGifHeader(300, 300, 256, dir.file("w.gif").c_str(), table, 0, 0, 0));
    outputGif(300, 300, 300, pixels.data());
    finishGifWrite();
    int m = 0;
    std::vector<uint8_t> payload = payloadOf(readFile(dir.file("w.gif")), m);
    // Counting from the first length byte, 14 puts the later ones at 15, 271 and so on, and 15 +
    // 39 * 256 = 9999. A first size of 15 moves that one to 10000 and 13 moves it to 9998, so the
    // boundary is tried on both sides.
    const std::vector<std::vector<size_t>> layouts = {{14, 255}, {15, 255}, {13, 255}, {1}, {254, 7, 255}, {255}};
    for (const auto& sizes : layouts) {
        SCOPED_TRACE(sizes.front());
        Header h;
        EXPECT_EQ(readAll(put(makeGif(300, 300, 8, m, payload, false, sizes)), h), pixels);
        EXPECT_EQ(error, 0) << errorText;
        // openGif reads the global error, so without this one failing layout would make the
        // layouts after it fail too.
        clearError();
    }
}

TEST_F(ReaderTest, LongStringsAndStringsAcrossAreas) {
    // One colour over 2000 x 1000 pixels: strings grow past 4000 pixels, far
    // more than a 16 x 8 block, so strings are cut and continued.
    std::vector<uint8_t> row(2000, 3);
    uint8_t table[768] = {};
    ASSERT_TRUE(writeGifHeader(2000, 1000, 4, dir.file("solid.gif").c_str(), table, 0, 0, 0));
    // Written a row at a time and read back in 16 x 8 blocks. The 2000000 pixels are exactly 15625
    // blocks, so the short last block is not used here.
    for (int y = 0; y < 1000; ++y) outputGif(2000, 1, 2000, row.data());
    finishGifWrite();
    Header h;
    std::vector<uint8_t> pixels = decode(dir.file("solid.gif"), Cut::blocks, h);
    EXPECT_EQ(error, 0) << errorText;
    EXPECT_EQ(pixels, std::vector<uint8_t>(2000 * 1000, 3));
}

TEST_F(ReaderTest, InterlacedRowNumbers) {
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}}, {3, {0, 2, 1}}, {1, {0}}, {2, {0, 1}}, {5, {0, 4, 2, 1, 3}}};
    for (const auto& [height, rows] : cases) {
        SCOPED_TRACE(height);
        // Clear, then one pixel code per 1-pixel row, the code width growing
        // as the decoder's table fills.
        Codes d;
        // With code size 2, clear is 4, end is 5 and the first free code is 6, and codes start at
        // 3 bits.
        int size = 3, next = 6;
        d.put(4, size);
        for (int i = 0; i < height; ++i) {
            d.put(1, size);
            // The first code after a clear adds no table entry and each later one adds one. Pixels
            // 0 to 2 thus go out at 3 bits; the third brings next to 8, and from the fourth on
            // codes have 4 bits.
            if (i > 0 && next < 4096) {
                ++next;
                if (next == (1 << size) && size < 12) ++size;
            }
        }
        d.put(5, size);
        Header h;
        std::string path = put(makeGif(1, height, 1, 2, d.finish(), true));
        ASSERT_TRUE(openGif(path, h));
        uint8_t pixel = 9;
        // With a width of 1 each call reads one row, so the returned values are the interlace
        // order itself.
        for (int expected : rows) {
            EXPECT_EQ(inputGif(1, 1, 1, &pixel), expected);
            EXPECT_EQ(pixel, 1);
        }
        EXPECT_EQ(inputGif(1, 1, 1, &pixel), 5);  // end code
        finishGifRead(1);
    }
}

TEST_F(ReaderTest, TableFullWithoutClearKeepsDecodingSafely) {
    // 5000 codes of pixel 0 after one clear: the table fills to 4095 and the
    // stream goes on at 12 bits without a clear code.
    Codes c;
    // The same count of the decoder's table as in the interlace test. It must stay in step, or the
    // codes would be read at the wrong width.
    int size = 3, next = 6;
    c.put(4, size);
    const int count = 5000;
    for (int i = 0; i < count; ++i) {
        // The second code is 6 before the decoder has entered it. The decoder has to build it from
        // the previous string, 0, and that string's first pixel, giving two zeros.
        c.put(i == 0 ? 0 : 6, size);  // pixel 0, then code 6 (two pixels 0) again and again
        // From 6 to 4096 takes 4090 codes, so the last 909 are read with the table full. The width
        // stays at 12, the most GIF allows.
        if (i > 0 && next < 4096) {
            ++next;
            if (next == (1 << size) && size < 12) ++size;
        }
    }
    c.put(5, size);
    Header h;
    // One pixel for the first code and two for each of the 4999 others: 9999 rows of width 1.
    std::string path = put(makeGif(1, 1 + 2 * (count - 1), 1, 2, c.finish()));
    std::vector<uint8_t> pixels = readAll(path, h);
    EXPECT_EQ(error, 0) << errorText;
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
}

TEST_F(ReaderTest, RefusedStreams) {
    const std::string readError = "Error reading Gif file\n";
    const std::string cutShort = "Internal error while processing Gif file\n";
    auto codes = [](std::initializer_list<std::pair<unsigned, int>> list) {
        Codes c;
        for (auto [code, size] : list) c.put(code, size);
        return c.finish();
    };
    std::vector<uint8_t> good = makeGif(2, 1, 1, 2, codes({{4, 3}, {1, 3}, {0, 3}, {5, 3}}));
    // The level is the value error must have after the read, next to the exact text.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string text;
        int level;
    };
    {
        // The unchanged file is read first, so a refusal in the cases below comes from the one
        // change made to it.
        Header h;
        EXPECT_EQ(readAll(put(good), h), (std::vector<uint8_t>{1, 0}));
        ASSERT_EQ(error, 0) << errorText;
    }
    std::vector<Case> cases;
    auto with = [&](size_t at, uint8_t value) {
        auto g = good;
        g[at] = value;
        return g;
    };
    // Signature and screen take 13 bytes, the two-colour table 6 and the image descriptor 10,
    // which puts the code size byte at 29.
    const size_t codeSizeAt = 13 + 6 + 10;
    cases.push_back({"code size 0", with(codeSizeAt, 0), readError, 1});
    cases.push_back({"code size 1", with(codeSizeAt, 1), readError, 1});
    cases.push_back({"code size 9", with(codeSizeAt, 9), readError, 1});
    cases.push_back({"code size 12", with(codeSizeAt, 12), readError, 1});
    cases.push_back({"version 90a", with(4, '0'), readError, 1});
    cases.push_back({"lower-case signature", with(0, 'g'), readError, 1});
    // After clear and pixel 1 the next free code is 6. A stream may use that one at once, but 7
    // has no meaning yet.
    cases.push_back({"code beyond the table", makeGif(2, 1, 1, 2, codes({{4, 3}, {1, 3}, {7, 3}, {5, 3}})), readError, 1});
    // After a clear there is no previous string from which code 6 could be built, so the same code
    // that is allowed later is refused here.
    cases.push_back({"string code right after clear", makeGif(2, 1, 1, 2, codes({{4, 3}, {6, 3}, {5, 3}})), readError, 1});
    cases.push_back({"no end code, data ends", makeGif(4, 1, 1, 2, codes({{4, 3}, {1, 3}})), cutShort, 1});
    cases.push_back({"no data at all", makeGif(2, 1, 1, 2, {}), cutShort, 1});
    {
        auto g = good;
        g[6] = g[7] = 0;  // screen size is ignored
        // The width follows the 0x2C byte and the two words of the position, at bytes 5 and 6 of
        // the descriptor.
        g[13 + 6 + 5] = 0;
        g[13 + 6 + 6] = 0;  // image width 0
        cases.push_back({"width 0", g, "Input Gif file has an image of width or height 0\n", 2});
    }
    {
        // Keeps the screen and its table and goes on with a comment, a graphic control and the
        // trailer, so the walk to the first image reaches the end without one.
        std::vector<uint8_t> g(good.begin(), good.begin() + 13 + 6);
        const uint8_t comment[] = {0x21, 0xFE, 3, 'a', 'b', 'c', 0, 0x21, 0xF9, 4, 0, 0, 0, 0, 0, 0x3B};
        g.insert(g.end(), std::begin(comment), std::end(comment));
        cases.push_back({"only extensions", g, "Input Gif file contains no image data\n", 2});
    }
    cases.push_back({"missing file", {}, readError, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearError();
        std::string path = std::string(c.what) == "missing file" ? dir.file("none.gif") : put(c.bytes);
        Header h;
        readAll(path, h);
        // readAll has ended the read already. Ending it again must leave the error and its text as
        // they were.
        finishGifRead(1);
        EXPECT_EQ(error, c.level);
        EXPECT_EQ(errorText, c.text);
    }
}

TEST_F(ReaderTest, TruncatedAndDamagedFilesEndInReaderMessages) {
    const std::string gifPath = dir.file("src.gif");
    std::mt19937 rng(11);
    std::vector<uint8_t> pixels(120 * 50);
    // The mask keeps the values below 64, the number of colours given to the writer. Runs with a
    // little noise mix short and longer strings.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i / 7 + rng() % 3) & 63);
    uint8_t table[768] = {};
    ASSERT_TRUE(writeGifHeader(120, 50, 64, gifPath.c_str(), table, 0, 0, 0));
    outputGif(120, 50, 120, pixels.data());
    finishGifWrite();
    const std::vector<uint8_t> whole = readFile(gifPath);
    const std::vector<std::string> allowed = {"Error reading Gif file\n", "Internal error while processing Gif file\n"};

    // Starts with an empty file and goes byte by byte through the first 240 lengths, where the
    // header lies, then in steps of 13. The two longest lengths are left out, so at least three
    // bytes are missing from each file.
    for (size_t length = 0; length < whole.size() - 2; length += (length < 240 ? 1 : 13)) {
        SCOPED_TRACE(length);
        clearError();
        Header h;
        readAll(put(std::vector<uint8_t>(whole.begin(), whole.begin() + length)), h);
        ASSERT_NE(error, 0);
        EXPECT_TRUE(errorText == allowed[0] || errorText == allowed[1]) << errorText;
    }
    // Damaged bytes in the code data: any outcome but a crash or a foreign message.
    for (int trial = 0; trial < 300; ++trial) {
        clearError();
        auto damaged = whole;
        // Positions run from 800 to the third last byte, so the header and the last two bytes stay
        // whole. The file must be longer than 802 bytes for the remainder to be valid.
        for (int k = 0; k < 3; ++k) damaged[800 + rng() % (damaged.size() - 802)] = static_cast<uint8_t>(rng());
        Header h;
        readAll(put(damaged), h);
        // Changed codes can still form a readable stream, so no error is accepted too, and the
        // message is checked just when there is one.
        if (error) {
            EXPECT_TRUE(errorText == allowed[0] || errorText == allowed[1]) << errorText;
        }
    }
}

TEST_F(ReaderTest, FinishIsSafeWithoutARead) {
    finishGifRead(1);
    finishGifRead(0);
    uint8_t pixel = 0;
    EXPECT_EQ(inputGif(1, 1, 1, &pixel), 0);
    EXPECT_EQ(error, 0);
}

TEST(GifSignature, Cases) {
    ScratchDir dir;
    // GIF89a gives 89, another version after GIF gives 1, and the rest give 0. Five bytes are too
    // few even when they begin correctly, and lower case does not count.
    const std::vector<std::pair<std::string, int>> cases = {
        {"GIF89a..", 89}, {"GIF87a..", 1}, {"GIF90z", 1}, {"GIF89", 0}, {"gif89a", 0}, {"JFIF..", 0}};
    for (const auto& [bytes, expected] : cases) {
        writeText(dir.file("x"), bytes);
        EXPECT_EQ(checkGif(dir.file("x").c_str()), expected) << bytes;
    }
    EXPECT_EQ(checkGif(dir.file("missing").c_str()), 0);
    EXPECT_EQ(error, 0);
}

// ---- counting the images of a file ----

// An image block of a 2 x 1 picture (code size 2) whose data is cut in
// sub-blocks of the given sizes.
std::vector<uint8_t> imageBlock(const std::vector<uint8_t>& payload, uint8_t codeSize = 2) {
    // The descriptor has no local table, and no trailer is added, so blocks can be put one after
    // another. Sub-blocks hold 255 bytes but for the last: 300000 bytes make 1176 full ones and
    // one of 120.
    std::vector<uint8_t> b = {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0x00, codeSize};
    for (size_t at = 0; at < payload.size(); at += 255) {
        size_t n = std::min<size_t>(255, payload.size() - at);
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), payload.begin() + at, payload.begin() + at + n);
    }
    b.push_back(0);
    return b;
}

// Extensions that pace an animation, and one that does not.
const std::vector<uint8_t> delayOf10 = {0x21, 0xF9, 4, 0, 10, 0, 0, 0};
// A graphic control with a flag set but both delay bytes 0. In delayOf10 the low delay byte is 10,
// and that difference alone decides whether two images count as an animation.
const std::vector<uint8_t> noDelay = {0x21, 0xF9, 4, 1, 0, 0, 0, 0};
const std::vector<uint8_t> looping = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                      3, 1, 0, 0, 0};
const std::vector<uint8_t> comment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0};

TEST(GifImageCount, HandMadeStreams) {
    ScratchDir dir;
    Codes c;
    for (auto [code, size] : {std::pair{4u, 3}, {1u, 3}, {0u, 3}, {5u, 3}}) c.put(code, size);
    const std::vector<uint8_t> codes = c.finish();
    std::vector<uint8_t> head = makeGif(2, 1, 1, 2, codes);
    head.resize(13 + 6);  // signature, screen and its colour table
    const std::vector<uint8_t> image = imageBlock(codes);
    // A long image: its sub-blocks run across the walk's buffers.
    const std::vector<uint8_t> longImage = imageBlock(std::vector<uint8_t>(300000, 0x55));
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> parts;  // after the head
        int64_t count;
        bool animation;
    };
    const std::vector<uint8_t> trailer = {0x3B};
    // The first image counts even when its data is cut, a later one if it is complete with a
    // possible code size. Damage ends the walk and keeps the count so far; a missing trailer costs
    // nothing. An animation needs more than one image and either a delay or the looping extension.
    const std::vector<Case> cases = {
        {"one image", {image, trailer}, 1, false},
        {"one image, extensions after it", {image, comment, noDelay, trailer}, 1, false},
        {"one image with a delay", {delayOf10, image, trailer}, 1, false},
        {"two images", {image, image, trailer}, 2, false},
        {"three images, delays", {delayOf10, image, delayOf10, image, delayOf10, image, trailer}, 3, true},
        {"two images, a looping extension", {looping, image, image, trailer}, 2, true},
        {"two images, graphic control without delay", {noDelay, image, noDelay, image, trailer}, 2, false},
        {"no trailer after two images", {image, image}, 2, false},
        {"long images across buffers", {longImage, comment, longImage, trailer}, 2, false},
        {"second image cut in its data", {image, std::vector<uint8_t>(image.begin(), image.end() - 2)}, 1, false},
        {"second image cut in its descriptor", {image, std::vector<uint8_t>(image.begin(), image.begin() + 5)}, 1,
         false},
        {"second image with an impossible code size", {image, imageBlock(codes, 0), trailer}, 1, false},
        {"damage after the first image", {image, {0x00}, image, trailer}, 1, false},
        {"first image cut short", {std::vector<uint8_t>(image.begin(), image.end() - 3)}, 1, false},
        {"before the first image any block is an extension", {{0x99, 0x01, 1, 7, 0}, image, image, trailer}, 2,
         false},
        {"only extensions", {comment, trailer}, 0, false},
        {"screen only", {}, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> bytes = head;
        for (const auto& part : k.parts) bytes.insert(bytes.end(), part.begin(), part.end());
        writeFile(dir.file("t.gif"), bytes);
        GifImages found = countGifImages(dir.file("t.gif").c_str());
        EXPECT_EQ(found.count, k.count);
        EXPECT_EQ(found.animation, k.animation);
    }
    // The signature is whole but the screen descriptor stops after one byte, so there is nothing
    // to count.
    writeText(dir.file("short.gif"), "GIF89a\x01");
    EXPECT_EQ(countGifImages(dir.file("short.gif").c_str()).count, 0);
    EXPECT_EQ(countGifImages(dir.file("missing.gif").c_str()).count, 0);
    // A short or missing file is answered with 0 images and leaves the global error unset.
    EXPECT_EQ(error, 0);
}

// Files that Pillow writes: the count held against Pillow's own.
TEST(GifImageCount, AgreesWithPillow) {
    ScratchDir dir;
    // The script runs in the scratch directory and saves its files there. Neighbouring frames have
    // different fill colours, because Pillow merges equal frames and the count would shrink. It
    // prints a name and a frame count on each line.
    RunResult made = run(std::string(python) + " -c " + quote(R"(
from PIL import Image
def frames(n, size):
    out = []
    for i in range(n):
        im = Image.new('P', size, i % 4)
        im.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255] + [0] * 756)
        im.putpixel((i % size[0], 0), (i + 1) % 4)
        out.append(im)
    return out
f = frames(7, (40, 30))
f[0].save('anim.gif', save_all=True, append_images=f[1:], duration=80, loop=0)
f[0].save('twice.gif', save_all=True, append_images=f[1:2])
f[0].save('still.gif')
Image.new('RGB', (300, 200), (9, 99, 199)).save('photo.gif')
for name in ('anim.gif', 'twice.gif', 'still.gif', 'photo.gif'):
    print(name, getattr(Image.open(name), 'n_frames', 1))
)"),
                         dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    std::istringstream lines(made.out);
    int files = 0;
    // Reads pairs split at white space, so the file names must not contain any.
    for (std::string name; lines >> name;) {
        int64_t frames = 0;
        lines >> frames;
        SCOPED_TRACE(name);
        GifImages found = countGifImages(dir.file(name).c_str());
        EXPECT_EQ(found.count, frames);
        // Only anim.gif is saved with a duration and a loop. twice.gif has two images but neither
        // of these, so it must not be taken for an animation.
        EXPECT_EQ(found.animation, name == "anim.gif");
        files++;
    }
    // Guards against output that was empty or cut short, with which the loop would pass without
    // comparing all the files.
    EXPECT_EQ(files, 4);
}

}  // namespace
