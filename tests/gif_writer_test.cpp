// GIF writer: files read back in Pillow and giflib with the same pixels (random
// pixels forcing table clears, flat pictures, block feeding, colour counts),
// the code stream held byte for byte against a plain encoder, the header
// layout, sub-block framing, and reported write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "gif/gif.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

struct WriterTest : ::testing::Test {
    ScratchDir dir;
    void SetUp() override { clearError(); }
    void TearDown() override { clearError(); }

    // Palette with distinct colours so that RGB comparisons pin down indices.
    static void makePalette(uint8_t* table, int count) {
        for (int i = 0; i < count; ++i) {
            table[3 * i] = static_cast<uint8_t>(i);
            table[3 * i + 1] = static_cast<uint8_t>(255 - i);
            table[3 * i + 2] = static_cast<uint8_t>((i * 37) & 0xFF);
        }
    }

    std::string write(const std::string& name, int width, int height, int colours, const std::vector<uint8_t>& pixels,
                      int bandRows = 8) {
        uint8_t table[768];
        makePalette(table, 256);
        std::string path = dir.file(name);
        EXPECT_TRUE(writeGifHeader(width, height, colours, path.c_str(), table, 0, 0, 0));
        for (int y = 0; y < height; y += bandRows) {
            int rows = std::min(bandRows, height - y);
            outputGif(width, rows, width, &pixels[size_t(y) * width]);
        }
        finishGifWrite();
        EXPECT_EQ(error, 0) << errorText;
        return path;
    }

    // The RGB picture that pixels and the writer's palette stand for.
    static Picture expected(int width, int height, int colours, const std::vector<uint8_t>& pixels) {
        uint8_t table[768];
        makePalette(table, 256);
        int bits = 1;
        while ((1 << bits) < colours && bits < 8) ++bits;
        for (int i = colours; i < (1 << bits); ++i) table[3 * i] = table[3 * i + 1] = table[3 * i + 2] = 0;
        Picture p;
        p.width = width;
        p.height = height;
        p.channels = 3;
        for (uint8_t index : pixels) p.pixels.insert(p.pixels.end(), &table[3 * index], &table[3 * index + 3]);
        return p;
    }

    void expectPillowReads(const std::string& gif, const Picture& want) {
        std::string ppm = gif + ".ppm";
        RunResult r = run(quote(python) + " -c " +
                          quote("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
                                "assert im.info.get('version') == b'GIF87a'\nim.convert('RGB').save(sys.argv[2])") +
                          " " + quote(gif) + " " + quote(ppm));
        ASSERT_EQ(r.status, 0) << r.err;
        Picture got;
        ASSERT_TRUE(readPnm(ppm, got));
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.pixels == want.pixels) << "Pillow reads other pixels from " << gif;
    }

    void expectGiflibReads(const std::string& gif, const Picture& want) {
        if (!haveCommand("gif2rgb")) GTEST_SKIP() << "giflib tools missing";
        std::string rgb = gif + ".rgb";
        RunResult r = run("gif2rgb -1 -o " + quote(rgb) + " " + quote(gif));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(rgb) == want.pixels) << "giflib reads other pixels from " << gif;
    }

    // Our own reader, in bands.
    static std::vector<uint8_t> readBack(const std::string& path) {
        uint16_t w = 0, h = 0;
        int16_t count = 0, dx, dy, du, il;
        uint8_t table[768];
        readGifHeader(path.c_str(), nullptr, &w, &h, &count, table, &dx, &dy, &du, &il);
        std::vector<uint8_t> pixels(size_t(w) * h);
        for (size_t y = 0; y < h && !error; y += 8)
            inputGif(w, static_cast<uint16_t>(std::min<size_t>(8, h - y)), w, &pixels[y * w]);
        finishGifRead(1);
        return pixels;
    }
};

TEST_F(WriterTest, PillowGiflibAndOurReaderReadTheSamePixels) {
    struct Case {
        const char* name;
        int width, height, colours;
        int kind;  // 0 random, 1 flat regions, 2 gradient
    };
    const Case cases[] = {
        {"random256", 300, 200, 256, 0}, {"random2", 257, 33, 2, 0},   {"random3", 64, 64, 3, 0},
        {"random16", 129, 77, 16, 0},    {"random200", 97, 61, 200, 0}, {"flat16", 640, 480, 16, 1},
        {"flat2", 1000, 30, 2, 1},       {"gradient", 640, 100, 256, 2}, {"one", 1, 1, 2, 0},
        {"single", 17, 9, 1, 1},         {"widest", 65535, 3, 16, 2},    {"tallest", 1, 65535, 4, 2},
    };
    std::mt19937 rng(42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels(size_t(c.width) * c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                unsigned v = c.kind == 0 ? rng() : c.kind == 1 ? (x / 50 + y / 40) * 5 : (x + y + rng() % 4);
                pixels[size_t(y) * c.width + x] = static_cast<uint8_t>(v % c.colours);
            }
        std::string gif = write(std::string(c.name) + ".gif", c.width, c.height, c.colours, pixels);
        Picture want = expected(c.width, c.height, c.colours, pixels);
        expectPillowReads(gif, want);
        expectGiflibReads(gif, want);
        EXPECT_EQ(readBack(gif), pixels);
        EXPECT_EQ(error, 0) << errorText;
    }
}

TEST_F(WriterTest, BandsBlocksAndOneCallGiveTheSameFile) {
    std::mt19937 rng(3);
    const int w = 130, h = 45;
    std::vector<uint8_t> pixels(w * h);
    for (auto& p : pixels) p = static_cast<uint8_t>(rng() % 7 < 5 ? 1 : rng() % 64);
    std::string whole = write("whole.gif", w, h, 64, pixels, h);
    std::string bands = write("bands.gif", w, h, 64, pixels, 8);
    std::string rows = write("rows.gif", w, h, 64, pixels, 1);
    EXPECT_EQ(readFile(whole), readFile(bands));
    EXPECT_EQ(readFile(whole), readFile(rows));

    // Feeding 16 x 8 blocks with pitch 16 gives the stream of the blocks' pixels
    // in block order, which our reader hands back in the same blocks.
    uint8_t table[768];
    makePalette(table, 256);
    std::string blocks = dir.file("blocks.gif");
    ASSERT_TRUE(writeGifHeader(w, h, 64, blocks.c_str(), table, 0, 0, 0));
    std::vector<uint8_t> stream;
    for (int top = 0; top < h; top += 8)
        for (int left = 0; left < w; left += 16) {
            int bw = std::min(16, w - left), bh = std::min(8, h - top);
            uint8_t block[16 * 8];
            for (int r = 0; r < bh; ++r)
                for (int c = 0; c < bw; ++c) {
                    block[r * 16 + c] = pixels[size_t(top + r) * w + left + c];
                    stream.push_back(block[r * 16 + c]);
                }
            outputGif(static_cast<uint16_t>(bw), static_cast<uint16_t>(bh), 16, block);
        }
    finishGifWrite();
    ASSERT_EQ(error, 0);
    EXPECT_EQ(readBack(blocks), stream);
}

TEST_F(WriterTest, HeaderLayout) {
    uint8_t table[768];
    // 2 colours: a 2-entry table, code size byte 2, clear code 4 in the first 3 bits.
    makePalette(table, 256);
    std::vector<uint8_t> pixels = {0, 1, 1, 0};
    std::string two = write("two.gif", 2, 2, 2, pixels);
    std::vector<uint8_t> g = readFile(two);
    ASSERT_GE(g.size(), 13u + 6 + 10 + 3);
    EXPECT_EQ(std::string(g.begin(), g.begin() + 6), "GIF87a");
    EXPECT_EQ(g[6], 2);
    EXPECT_EQ(g[8], 2);
    EXPECT_EQ(g[10], 0xF0);
    EXPECT_EQ(g[12], 0);
    EXPECT_EQ(g[13 + 6], 0x2C);
    EXPECT_EQ(g[13 + 6 + 9], 0);
    EXPECT_EQ(g[13 + 6 + 10], 2);      // code size byte
    EXPECT_EQ(g[13 + 6 + 12] & 7, 4);  // clear code, 3 bits
    EXPECT_EQ(g.back(), 0x3B);

    // 1 colour: two entries, the second black.
    makePalette(table, 256);
    table[0] = table[1] = table[2] = 200;
    ASSERT_TRUE(writeGifHeader(1, 1, 1, dir.file("one.gif").c_str(), table, 0, 0, 0));
    uint8_t zero = 0;
    outputGif(1, 1, 1, &zero);
    finishGifWrite();
    g = readFile(dir.file("one.gif"));
    EXPECT_EQ(g[10], 0xF0);
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + 13, g.begin() + 19), (std::vector<uint8_t>{200, 200, 200, 0, 0, 0}));
    EXPECT_EQ(g[11], 1);  // background: the black entry
    EXPECT_EQ(g[13 + 6 + 10], 2);

    // 200 colours: 256 entries, 200..255 black (also in the caller's table), the
    // background the first black one when no earlier entry is black.
    makePalette(table, 256);
    table[0] = 1;  // entry 0 is (0, 255, 0) otherwise; nothing before 200 is black
    ASSERT_TRUE(writeGifHeader(4, 1, 200, dir.file("c200.gif").c_str(), table, 0, 0, 0));
    finishGifWrite();
    g = readFile(dir.file("c200.gif"));
    EXPECT_EQ(g[10], 0xF7);
    EXPECT_EQ(g[11], 200);
    for (int i = 200; i < 256; ++i) {
        EXPECT_EQ(table[3 * i] | table[3 * i + 1] | table[3 * i + 2], 0);
        EXPECT_EQ(g[13 + 3 * i] | g[14 + 3 * i] | g[15 + 3 * i], 0);
    }
    EXPECT_EQ(g[13 + 768 + 10], 8);
    EXPECT_EQ(error, 0);
}

// Walks the sub-blocks of a file written here; returns the payload size and
// checks that every block but the last is full and that 0, ';' end the file.
size_t checkFraming(const std::vector<uint8_t>& g, bool& lastFull) {
    size_t p = 13 + (3u << ((g[10] & 7) + 1)) + 10 + 1;
    size_t total = 0;
    lastFull = false;
    while (g.at(p) != 0) {
        size_t n = g[p];
        EXPECT_TRUE(n == 255 || g.at(p + n + 1) == 0) << "short sub-block before the last";
        lastFull = n == 255;
        total += n;
        p += n + 1;
    }
    EXPECT_EQ(p + 2, g.size());
    EXPECT_EQ(g.at(p + 1), 0x3B);
    return total;
}

TEST_F(WriterTest, DataOfAMultipleOf255BytesEndsWithFullBlocks) {
    std::mt19937 rng(7);
    bool found = false;
    for (int width = 1; width < 2000 && !found; ++width) {
        std::vector<uint8_t> pixels(size_t(width) * 4);
        for (auto& p : pixels) p = static_cast<uint8_t>(rng());
        std::string gif = write("m255.gif", width, 4, 256, pixels, 4);
        bool lastFull = false;
        size_t total = checkFraming(readFile(gif), lastFull);
        if (total % 255 != 0) continue;
        found = true;
        EXPECT_TRUE(lastFull);
        expectPillowReads(gif, expected(width, 4, 256, pixels));
        EXPECT_EQ(readBack(gif), pixels);
    }
    EXPECT_TRUE(found);
}

TEST_F(WriterTest, RandomPixelsForceTableClears) {
    // Random bytes fill the table to 4095 within a few thousand pixels: a clear
    // code at 12 bits follows and the width starts again at 9 bits. Count the
    // clear codes by decoding the code stream here.
    std::mt19937 rng(9);
    const int w = 500, h = 100;
    std::vector<uint8_t> pixels(w * h);
    for (auto& p : pixels) p = static_cast<uint8_t>(rng());
    std::string gif = write("clears.gif", w, h, 256, pixels);
    std::vector<uint8_t> g = readFile(gif);
    bool lastFull;
    checkFraming(g, lastFull);
    std::vector<uint8_t> data;
    for (size_t p = 13 + 768 + 11; g[p]; p += g[p] + 1) data.insert(data.end(), g.begin() + p + 1, g.begin() + p + 1 + g[p]);
    size_t bit = 0;
    int size = 9, next = 258, clears = 0, codes = 0;
    bool afterClear = false;
    for (;;) {
        ASSERT_LE((bit + size + 7) / 8, data.size());
        unsigned code = 0;
        for (int i = 0; i < size; ++i, ++bit) code |= ((data[bit / 8] >> (bit % 8)) & 1u) << i;
        if (code == 256) {
            if (codes > 0) {
                EXPECT_EQ(size, 12);
                EXPECT_EQ(next, 4096);
            }
            ++clears;
            size = 9;
            next = 258;
            afterClear = true;
            continue;
        }
        if (code == 257) break;
        ++codes;
        if (!afterClear) {
            ASSERT_LE(code, unsigned(next));
            if (next < 4096 && ++next == (1 << size) && size < 12) ++size;
        }
        afterClear = false;
    }
    EXPECT_GE(clears, 10);
    expectPillowReads(gif, expected(w, h, 256, pixels));
}

// The LZW data (before framing) of a plain encoder: strings in a std::map, a
// clear code first, each code at the width in force, the width growing just
// before code 2^width is defined, and a clear code at 12 bits in place of the
// definition of code 4096.
std::vector<uint8_t> plainLzw(const std::vector<uint8_t>& pixels, int minimumCodeSize) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int held = 0;
    auto put = [&](unsigned code, int size) {
        acc |= uint64_t(code) << held;
        for (held += size; held >= 8; held -= 8, acc >>= 8) out.push_back(uint8_t(acc));
    };
    const unsigned clear = 1u << minimumCodeSize;
    int size = minimumCodeSize + 1;
    unsigned next = clear + 2;
    std::map<std::pair<unsigned, unsigned>, unsigned> strings;
    put(clear, size);
    unsigned current = pixels[0];
    for (size_t i = 1; i < pixels.size(); ++i) {
        const unsigned k = pixels[i];
        auto found = strings.find({current, k});
        if (found != strings.end()) {
            current = found->second;
            continue;
        }
        put(current, size);
        if (next == (1u << size)) {
            if (size == 12) {
                put(clear, 12);
                strings.clear();
                size = minimumCodeSize + 1;
                next = clear + 2;
                current = k;
                continue;
            }
            ++size;
        }
        strings[{current, k}] = next++;
        current = k;
    }
    put(current, size);
    put(clear + 1, size);
    if (held > 0) out.push_back(uint8_t(acc));
    return out;
}

TEST_F(WriterTest, CodeStreamIsThatOfAPlainEncoder) {
    // Code sizes 2 to 8; strays above the colour table (masked by the writer);
    // noise that fills the table again and again; long runs of one colour that
    // cross the full table and the width changes inside a run; runs broken by
    // noise; fed in one call, in bands, and row by row from a wider pitch.
    enum Kind { noise, runs, runsAndNoise, texture };
    struct Case {
        const char* name;
        int width, height, colours;
        Kind kind;
    };
    const Case cases[] = {
        {"noise2", 300, 40, 2, noise},         {"noise3", 200, 50, 3, noise},     {"noise5", 150, 60, 5, noise},
        {"noise16", 300, 100, 16, noise},      {"noise17", 100, 70, 17, noise},   {"noise128", 200, 120, 128, noise},
        {"noise256", 400, 150, 256, noise},    {"runs2", 1000, 300, 2, runs},     {"runs64", 1000, 200, 64, runs},
        {"runs256", 1000, 400, 256, runs},     {"mixed4", 700, 300, 4, runsAndNoise},
        {"mixed200", 1000, 400, 200, runsAndNoise}, {"texture256", 640, 300, 256, texture},
        {"texture8", 640, 200, 8, texture},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int bits = 1;
        while ((1 << bits) < c.colours) ++bits;
        const size_t count = size_t(c.width) * c.height;
        std::vector<uint8_t> pixels(count);
        unsigned colour = 0;
        size_t left = 0;
        for (size_t i = 0; i < count; ++i) {
            if (c.kind == noise) {
                pixels[i] = uint8_t(rng());  // strays included: the writer masks them
                continue;
            }
            if (c.kind == texture) {
                pixels[i] = uint8_t((i % c.width / 7 + i / c.width / 5 + rng() % 3) % c.colours);
                continue;
            }
            if (left == 0) {
                left = 1 + rng() % (c.kind == runs ? 40000 : 3000);
                colour = rng() % c.colours;
            }
            --left;
            const bool noisy = c.kind == runsAndNoise && (i / 20000) % 2 == 0;
            pixels[i] = uint8_t(noisy ? rng() % c.colours : colour);
        }
        std::vector<uint8_t> masked(pixels);
        for (auto& p : masked) p &= uint8_t((1 << bits) - 1);
        const std::vector<uint8_t> want = plainLzw(masked, std::max(bits, 2));

        for (int feed = 0; feed < 3; ++feed) {
            SCOPED_TRACE(feed);
            uint8_t table[768];
            makePalette(table, 256);
            std::string gif = dir.file("plain.gif");
            ASSERT_TRUE(writeGifHeader(c.width, c.height, c.colours, gif.c_str(), table, 0, 0, 0));
            if (feed == 0) {
                outputGif(c.width, c.height, c.width, pixels.data());
            } else if (feed == 1) {
                for (int y = 0; y < c.height; y += 8)
                    outputGif(c.width, std::min(8, c.height - y), c.width, &pixels[size_t(y) * c.width]);
            } else {
                const int pitch = c.width + 5;
                std::vector<uint8_t> padded(size_t(pitch) * 3, 0xFF);
                for (int y = 0; y < c.height; y += 3) {
                    int rows = std::min(3, c.height - y);
                    for (int r = 0; r < rows; ++r)
                        std::copy_n(&pixels[size_t(y + r) * c.width], c.width, &padded[size_t(r) * pitch]);
                    outputGif(c.width, rows, pitch, padded.data());
                }
            }
            finishGifWrite();
            ASSERT_EQ(error, 0) << errorText;
            std::vector<uint8_t> g = readFile(gif);
            bool lastFull;
            checkFraming(g, lastFull);
            std::vector<uint8_t> data;
            for (size_t p = 13 + (3u << bits) + 11; g.at(p); p += g[p] + 1)
                data.insert(data.end(), g.begin() + p + 1, g.begin() + p + 1 + g[p]);
            ASSERT_EQ(data.size(), want.size());
            EXPECT_TRUE(data == want) << "the code stream differs from the plain encoder's";
        }
    }
}

TEST_F(WriterTest, FailuresAreReported) {
    uint8_t table[768] = {};
    ASSERT_EQ(writeGifHeader(4, 4, 2, dir.file("no/such/dir/x.gif").c_str(), table, 0, 0, 0), 0);
    EXPECT_EQ(error, 1);
    EXPECT_NE(std::string(errorText).find("no/such/dir/x.gif"), std::string::npos) << errorText;
    finishGifWrite();  // harmless after a failed header

    clearError();
    if (!fileExists("/dev/full")) GTEST_SKIP();
    ASSERT_TRUE(writeGifHeader(400, 400, 256, "/dev/full", table, 0, 0, 0));
    std::mt19937 rng(1);
    std::vector<uint8_t> pixels(400 * 400);
    for (auto& p : pixels) p = static_cast<uint8_t>(rng());
    outputGif(400, 400, 400, pixels.data());
    finishGifWrite();
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "Error writing Gif file (disk may be full)\n");

    // A small picture that stays in the stdio buffer fails at the close.
    clearError();
    ASSERT_TRUE(writeGifHeader(4, 4, 2, "/dev/full", table, 0, 0, 0));
    outputGif(4, 4, 4, pixels.data());
    finishGifWrite();
    EXPECT_EQ(error, 1);
}

}  // namespace
