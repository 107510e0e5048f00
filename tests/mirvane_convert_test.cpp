// mirvane's conversions held against independent peers: plain JPEG outputs
// decode in djpeg close to the source, hybrid outputs have the container layout
// (header, blockMap, a complete JPEG marker sequence, a GIF stream Pillow
// accepts), interlaced and plain sources give the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::padGif;
using testutil::pictureClass;
using testutil::Picture;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

uint32_t moto16(const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] << 8 | b[at + 1]); }
uint32_t moto32(const Bytes& b, size_t at) { return moto16(b, at) << 16 | moto16(b, at + 2); }

// The blockMap mirvane must write for a picture of palette indices: a full
// 16 x 8 block with fewer than 5 distinct indices is flat; a block cut by an
// edge follows the last full block (busy when there was none).
Bytes expectedBlockMap(const Picture& indices, bool& anyFlat) {
    size_t rows = (indices.height - 1) / 8 + 1, columns = (indices.width - 1) / 128 + 1;
    Bytes map(rows * columns, 0);
    int distinct = 255;
    anyFlat = false;
    for (int top = 0; top < indices.height; top += 8) {
        for (int left = 0; left < indices.width; left += 16) {
            int w = std::min(16, indices.width - left), h = std::min(8, indices.height - top);
            if (w == 16 && h == 8) {
                std::set<uint8_t> seen;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        seen.insert(indices.pixels[static_cast<size_t>(top + y) * indices.width + left + x]);
                distinct = static_cast<int>(seen.size());
            }
            if (distinct < 5) {
                anyFlat = true;
                map[static_cast<size_t>(left >> 7) * rows + (top >> 3)] |= static_cast<uint8_t>(1 << ((left >> 4) & 7));
            }
        }
    }
    return map;
}

// The marker codes of a JPEG stream from SOI up to and including SOS.
std::vector<int> headerMarkers(const Bytes& b, size_t at, size_t& sosEnd) {
    std::vector<int> codes;
    if (b.size() < at + 2 || b[at] != 0xFF || b[at + 1] != 0xD8) return codes;
    codes.push_back(0xD8);
    at += 2;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        int code = b[at + 1];
        codes.push_back(code);
        at += 2 + moto16(b, at + 2);
        if (code == 0xDA) break;
    }
    sosEnd = at;
    return codes;
}

// Entries of the colour table in force for the first image of a GIF: the local
// table when the image has one, else the global one.
uint32_t gifTableSize(const Bytes& gif) {
    uint32_t size = (gif[10] & 0x80) ? 2u << (gif[10] & 7) : 0;
    size_t at = 13 + ((gif[10] & 0x80) ? 3 * size : 0);
    while (at < gif.size() && gif[at] == 0x21) {
        at += 2;
        while (at < gif.size() && gif[at] != 0) at += gif[at] + 1u;
        at++;
    }
    if (at + 9 < gif.size() && gif[at] == 0x2C && (gif[at + 9] & 0x80)) size = 2u << (gif[at + 9] & 7);
    return size;
}

class MirvaneConvert : public ::testing::Test {
  protected:
    static ScratchDir* set;  // the generated GIF set with reference pixels
    static std::vector<std::string> names;

    static void SetUpTestSuite() {
        set = new ScratchDir;
        RunResult made = testutil::makeGifSet(set->path, "--ppm");
        ASSERT_EQ(made.status, 0) << made.err;
        names = testutil::gifNamesIn(set->path);
    }
    static void TearDownTestSuite() {
        delete set;
        set = nullptr;
    }

    ScratchDir dir;
    RunResult mirvane(const std::string& arguments, const std::string& input = "") {
        return testutil::run(quote(testutil::programPath("mirvane")) + " " + arguments, dir.path, input);
    }
};
ScratchDir* MirvaneConvert::set = nullptr;
std::vector<std::string> MirvaneConvert::names;

TEST_F(MirvaneConvert, OutputsHoldTheirFormatAndDecodeCloseToTheSource) {
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names)
        testutil::writeFile(dir.file(name + ".gif"), padGif(readFile(set->file(name + ".gif")), 400000));
    RunResult r = mirvane("-a '*.gif'");
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, std::vector<double>> psnrByClass, peerByClass;
    std::vector<std::string> gifStreams;
    int hybrids = 0, jpegs = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Picture indices, reference;
        ASSERT_TRUE(testutil::readPnm(set->file(name + ".pgm"), indices));
        ASSERT_TRUE(testutil::readPnm(set->file(name + ".ppm"), reference));
        bool anyFlat = false;
        Bytes expectedMap = expectedBlockMap(indices, anyFlat);
        Bytes out = readFile(dir.file(name + ".JPG"));
        ASSERT_GT(out.size(), 32u);

        size_t jpegStart = 0;
        if (anyFlat) {
            // Hybrid container.
            hybrids++;
            ASSERT_EQ(std::string(out.begin(), out.begin() + 4), "zel1");
            EXPECT_EQ(moto16(out, 4), 0u);
            EXPECT_EQ(moto16(out, 6), static_cast<uint32_t>(indices.width));
            EXPECT_EQ(moto16(out, 8), static_cast<uint32_t>(indices.height));
            EXPECT_EQ(moto16(out, 10), gifTableSize(readFile(set->file(name + ".gif"))));
            EXPECT_EQ(moto32(out, 20) | moto32(out, 24) | moto32(out, 28), 0u);
            uint32_t jpegOffset = moto32(out, 12), gifOffset = moto32(out, 16);
            ASSERT_EQ(jpegOffset, 32 + expectedMap.size());
            EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + jpegOffset), expectedMap);
            ASSERT_LT(gifOffset, out.size());
            EXPECT_EQ(out[gifOffset - 2], 0xFF);
            EXPECT_EQ(out[gifOffset - 1], 0xD9);
            EXPECT_EQ(std::string(out.begin() + gifOffset, out.begin() + gifOffset + 6), "GIF87a");
            EXPECT_EQ(out.back(), 0x3B);
            std::string stream = dir.file(name + ".stream.gif");
            testutil::writeFile(stream, Bytes(out.begin() + gifOffset, out.end()));
            gifStreams.push_back(stream + " " + std::to_string(indices.width) + "x" + std::to_string(indices.height));
            jpegStart = jpegOffset;
        } else {
            jpegs++;
        }

        size_t sosEnd = 0;
        std::vector<int> markers = headerMarkers(out, jpegStart, sosEnd);
        EXPECT_EQ(markers, (std::vector<int>{0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xDA}));
        if (anyFlat || markers.size() != 7) continue;

        // Plain JPEG: djpeg decodes it without a word, close to the source.
        std::string decoded = dir.file(name + ".pnm");
        RunResult d = testutil::run("djpeg -pnm -outfile " + quote(decoded) + " " + quote(dir.file(name + ".JPG")));
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.err, "");
        Picture got;
        ASSERT_TRUE(testutil::readPnm(decoded, got));
        if (got.channels == 1) {  // a grey palette gives a one-component stream
            Picture grey = reference;
            grey.channels = 1;
            grey.pixels.clear();
            for (size_t i = 0; i < reference.pixels.size(); i += 3) grey.pixels.push_back(reference.pixels[i]);
            reference = grey;
        }
        ASSERT_EQ(got.width, reference.width);
        ASSERT_EQ(got.height, reference.height);
        // The peer: libjpeg-turbo with the same tables scale (quality 55 here is
        // 16/55 of the standard tables, cjpeg's quality 85 is 30 %) and sampling.
        std::string peerFile = dir.file(name + ".peer.pnm");
        RunResult peer = testutil::run(std::string("cjpeg -quality 85 ") +
                                       (got.channels == 1 ? "-grayscale" : "-sample 2x1") + " " +
                                       quote(set->file(name + ".ppm")) + " | djpeg -pnm -outfile " + quote(peerFile));
        ASSERT_EQ(peer.status, 0) << peer.err;
        Picture peerPicture;
        ASSERT_TRUE(testutil::readPnm(peerFile, peerPicture));
        double ours = testutil::psnr(got, reference), theirs = testutil::psnr(peerPicture, reference);
        // Tiny pictures differ in the last rounding of a few pixels; both are close.
        EXPECT_TRUE(ours > theirs - 0.5 || ours > 30.0) << ours << " dB, libjpeg-turbo " << theirs << " dB";
        std::string cls = pictureClass(name) + (got.channels == 1 ? "/grey" : "/colour");
        psnrByClass[cls].push_back(ours);
        peerByClass[cls].push_back(theirs);
    }
    EXPECT_GT(hybrids, 5);
    EXPECT_GT(jpegs, 5);

    // Every GIF stream header is one that Pillow accepts, with the picture's size.
    std::string script =
        "import sys\nfrom PIL import Image\nfor a in sys.argv[1:]:\n"
        "    path, size = a.rsplit(' ', 1)\n"
        "    im = Image.open(path)\n"
        "    assert im.format == 'GIF' and '%dx%d' % im.size == size, a\n";
    testutil::writeText(dir.file("check.py"), script);
    std::string command = std::string(testutil::python) + " " + quote(dir.file("check.py"));
    for (const std::string& s : gifStreams) {
        command += ' ';
        command += quote(s);
    }
    RunResult check = testutil::run(command);
    EXPECT_EQ(check.status, 0) << check.err;

    for (const auto& [cls, values] : psnrByClass) {
        double worst = *std::min_element(values.begin(), values.end());
        double peerWorst = *std::min_element(peerByClass[cls].begin(), peerByClass[cls].end());
        std::cout << "[ PSNR     ] plain JPEG " << cls << ": worst " << worst << " dB over " << values.size()
                  << " pictures (libjpeg-turbo: " << peerWorst << " dB)\n";
        EXPECT_GT(worst, 18.0) << cls;
    }
}

TEST_F(MirvaneConvert, FormatExamplesOfTheBlockMap) {
    struct Case {
        const char* picture;
        uint32_t jpegOffset;
        Bytes map;
    };
    const Case cases[] = {
        // 16 x 8: one block, one byte.
        {"p16x8_2c_flat", 33, {0x01}},
        // 129 wide: two column groups; the block at x = 128 is bit 0 of the second half.
        {"p129x20_2c_flat", 38, {0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01}},
        // 300 x 20: 3 rows x 3 columns; x = 256, 272, 288 are bits 0 to 2 of the last group.
        {"p300x20_16c_flat_il", 41, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x07, 0x07}},
        // Width 100: seven blocks per group, bit 7 never set.
        {"p100x37_16c_flat_89a", 37, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F}},
    };
    for (const Case& c : cases)
        testutil::writeFile(dir.file(std::string(c.picture) + ".gif"),
                            padGif(readFile(set->file(std::string(c.picture) + ".gif")), 100000));
    RunResult r = mirvane("-a '*.gif'");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        Bytes out = readFile(dir.file(std::string(c.picture) + ".JPG"));
        ASSERT_GT(out.size(), c.jpegOffset);
        EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "zel1");
        EXPECT_EQ(moto32(out, 12), c.jpegOffset);
        EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + c.jpegOffset), c.map);
    }

    // The example block at x = 160, y = 16 of a 300 x 20 picture: bit 2 of byte 5.
    Picture indices;
    ASSERT_TRUE(testutil::readPnm(set->file("p300x20_256c_mixed.pgm"), indices));
    bool anyFlat = false;
    Bytes map = expectedBlockMap(indices, anyFlat);
    ASSERT_EQ(map.size(), 9u);
    indices.pixels.assign(indices.pixels.size(), 3);  // all one colour: every block flat
    map = expectedBlockMap(indices, anyFlat);
    EXPECT_TRUE(map[5] & 0x04);
}

TEST_F(MirvaneConvert, InterlacedSourceGivesTheSameBytesAsThePlainOne) {
    ScratchDir pairs;
    RunResult made = testutil::run(std::string(testutil::python) + " " +
                                   quote(testutil::sourcePath("tests/fixtures/make_interlace_pairs.py")) + " " +
                                   quote(pairs.path));
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> bases;
    for (const auto& entry : std::filesystem::directory_iterator(pairs.path)) {
        std::string file = entry.path().filename().string();
        testutil::writeFile(dir.file(file), padGif(readFile(entry.path().string()), 200000));
        if (file.size() > 7 && file.substr(file.size() - 7) == "_il.gif") bases.push_back(file.substr(0, file.size() - 7));
    }
    ASSERT_EQ(bases.size(), 4u);
    RunResult r = mirvane("-a '*.gif'");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& base : bases) {
        Bytes interlaced = readFile(dir.file(base + "_il.JPG")), plain = readFile(dir.file(base + "_plain.JPG"));
        ASSERT_GT(plain.size(), 100u) << base;
        EXPECT_LT(plain.size(), 200000u) << base << ": the conversion was replaced by its source";
        EXPECT_TRUE(interlaced == plain) << base;
    }
}

TEST_F(MirvaneConvert, ForceJpegAndQuantizationTablesFromInput) {
    testutil::writeFile(dir.file("m.gif"), padGif(readFile(set->file("p640x480_200c_mixed.gif")), 400000));
    RunResult forced = mirvane("-a -j m.gif");
    ASSERT_EQ(forced.status, 0) << forced.err;
    Bytes out = readFile(dir.file("m.JPG"));
    ASSERT_GT(out.size(), 2u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);

    // -q0: 64 luminance and 64 chrominance values on standard input.
    std::string values;
    for (int i = 0; i < 128; i++) values += std::to_string(i < 64 ? 7 : 300) + (i % 16 == 15 ? "\n" : " ");
    RunResult own = mirvane("-a -j -q0 m.gif", values);
    ASSERT_EQ(own.status, 0) << own.err;
    out = readFile(dir.file("m.JPG"));
    size_t sosEnd = 0;
    ASSERT_EQ(headerMarkers(out, 0, sosEnd).size(), 7u);
    size_t dqt = 0;
    while (dqt + 1 < out.size() && !(out[dqt] == 0xFF && out[dqt + 1] == 0xDB)) dqt++;
    ASSERT_EQ(moto16(out, dqt + 2), 132u);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(out[dqt + 5 + i], 7) << i;
        EXPECT_EQ(out[dqt + 70 + i], 255) << i;
    }

    // Too few values: a fatal failure, nothing left behind.
    RunResult few = mirvane("-a -q0 m.gif", "1 2 3");
    EXPECT_EQ(few.status, 255);
    EXPECT_NE(few.err.find("\nerror reading JPEG quantization coefficients\n"), std::string::npos) << few.err;
    EXPECT_FALSE(testutil::fileExists(dir.file("m.JPG")));
}

}  // namespace

namespace {

// A GIF whose header declares width x height but whose data holds a few pixels
// only, ending with the end code: a clear code, pixels 0 and 1, the end code.
Bytes forgedGif(uint16_t width, uint16_t height, bool interlaced = false) {
    Bytes gif = {'G', 'I', 'F', '8', '7', 'a'};
    auto word = [&](uint16_t v) {
        gif.push_back(static_cast<uint8_t>(v & 0xFF));
        gif.push_back(static_cast<uint8_t>(v >> 8));
    };
    word(width);
    word(height);
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x2C});
    word(0);
    word(0);
    word(width);
    word(height);
    gif.insert(gif.end(), {static_cast<uint8_t>(interlaced ? 0x40 : 0), 2, 2, 0x4C, 0x01, 0, ';'});
    return gif;
}

// Progress dots after the output name on a file's line.
size_t dotsAfter(const std::string& err, const std::string& outputName) {
    size_t at = err.find(outputName);
    if (at == std::string::npos) return 0;
    at += outputName.size();
    size_t dots = 0;
    while (at + dots < err.size() && err[at + dots] == '.') dots++;
    return dots;
}

}  // namespace

// An output bound to outgrow its source ends as the source itself: a header that
// claims far more pixels than its data holds (65535 x 65535 in a few dozen bytes)
// gives the copy with the full progress line, whatever the options. No file may
// grow past 8 MB meanwhile: an interlaced picture's rows past the end of its data
// are not spooled out one by one.
TEST_F(MirvaneConvert, ForgedSizeGivesTheSourceWithTheFullProgressLine) {
    const struct {
        uint16_t width, height;
        bool interlaced;
        const char* options;
    } cases[] = {{65535, 65535, false, "-a"}, {65535, 65535, false, "-a -j -q30"}, {3000, 2000, false, "-a"},
                 {17, 65535, false, "-a -q999"},  {65535, 65535, true, "-a"},         {65535, 65535, true, "-a -j"},
                 {17, 65535, true, "-a -q999"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.interlaced ? " interlaced " : " ") +
                     c.options);
        const Bytes source = forgedGif(c.width, c.height, c.interlaced);
        testutil::writeFile(dir.file("forged.gif"), source);
        RunResult r = testutil::run("trap '' XFSZ; ulimit -f 8192; " + quote(testutil::programPath("mirvane")) + " " +
                                        c.options + " forged.gif",
                                    dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.file("forged.JPG")), source);
        EXPECT_NE(r.err.find("forged.gif ->   forged.JPG......................... ( 0%)\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Total savings=0k  ( 0%)"), std::string::npos) << r.err;
    }
}

// Data that fails further on fails the same way whether or not the output has
// outgrown the source by then: the finest quality outgrows this cut-short photo
// early, the coarsest never does, and both end with the same dots and message.
TEST_F(MirvaneConvert, DataFailingLaterFailsAlikeWhenTheOutputOutgrewTheSource) {
    const Bytes whole = readFile(set->file("p640x480_256c_photo.gif"));
    ASSERT_FALSE(whole.empty());
    for (size_t cut : {whole.size() * 3 / 5, whole.size() - 20}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        testutil::writeFile(dir.file("cut.gif"), Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        RunResult fine = mirvane("-a -q999 cut.gif");
        RunResult coarse = mirvane("-a -q1 cut.gif");
        EXPECT_EQ(fine.status, 255);
        EXPECT_EQ(coarse.status, 255);
        const std::string tail = "\nInternal error while processing Gif file\n";
        ASSERT_GE(fine.err.size(), tail.size());
        EXPECT_EQ(fine.err.substr(fine.err.size() - tail.size()), tail) << fine.err;
        EXPECT_EQ(fine.err.substr(fine.err.find("cut.gif")), coarse.err.substr(coarse.err.find("cut.gif")));
        EXPECT_GT(dotsAfter(fine.err, "cut.JPG"), 0u);
        EXPECT_LE(dotsAfter(fine.err, "cut.JPG"), 25u);
        EXPECT_FALSE(testutil::fileExists(dir.file("cut.JPG")));
    }
}
