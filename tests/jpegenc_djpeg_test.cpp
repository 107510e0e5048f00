// Whole streams held against libjpeg-turbo's djpeg: pictures of palette indices
// (grey and colour palettes, photo-like and flat, sizes on and off the minimum
// coded unit) are encoded from full-width bands and from 16x8 blocks, must give
// the same bytes both ways, and must decode without a warning to pixels close to
// the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/encode/jpegenc.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Source {
    int width = 0, height = 0;
    int colourCount = 256;
    Bytes palette = Bytes(256 * 3, 0);
    Bytes indices;  // width x height
};

enum class Kind { greyPhoto, colourPhoto, colourFlat, sixteenColours };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::greyPhoto: return "grey photo";
    case Kind::colourPhoto: return "colour photo";
    case Kind::colourFlat: return "colour flat";
    case Kind::sixteenColours: return "16-colour";
    }
    return "";
}

// Photo-like: smooth gradients and a little noise, mapped to a 6x7x6 colour cube
// (or 256 greys). Flat: a few large areas of 4 colours with hard edges.
Source makeSource(Kind kind, int width, int height) {
    Source s;
    s.width = width;
    s.height = height;
    s.indices.resize(static_cast<size_t>(width) * height);
    std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
    std::uniform_int_distribution<int> noise(-6, 6);
    if (kind == Kind::greyPhoto) {
        for (int i = 0; i < 256; i++) s.palette[3 * i] = s.palette[3 * i + 1] = s.palette[3 * i + 2] = static_cast<uint8_t>(i);
    } else if (kind == Kind::colourPhoto) {
        s.colourCount = 252;
        for (int i = 0; i < 252; i++) {
            s.palette[3 * i] = static_cast<uint8_t>(i / 42 * 51);
            s.palette[3 * i + 1] = static_cast<uint8_t>(i / 6 % 7 * 42);
            s.palette[3 * i + 2] = static_cast<uint8_t>(i % 6 * 51);
        }
    } else {
        s.colourCount = kind == Kind::colourFlat ? 4 : 16;
        const uint8_t colours[16][3] = {{200, 30, 40},  {20, 160, 60},  {240, 240, 230}, {30, 40, 120},
                                        {0, 0, 0},      {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                        {0, 255, 0},    {0, 0, 255},     {255, 255, 0},   {0, 255, 255},
                                        {255, 0, 255},  {90, 60, 30},    {60, 90, 200},   {180, 200, 90}};
        for (int i = 0; i < s.colourCount; i++)
            for (int k = 0; k < 3; k++) s.palette[3 * i + k] = colours[i][k];
    }
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const double fx = width > 1 ? double(x) / (width - 1) : 0.5;
            const double fy = height > 1 ? double(y) / (height - 1) : 0.5;
            const double wave = 0.5 + 0.5 * std::sin(fx * 9.0 + fy * 4.0);
            uint8_t index = 0;
            switch (kind) {
            case Kind::greyPhoto:
                index = static_cast<uint8_t>(std::clamp(int(40 + 150 * fx * wave + 60 * fy) + noise(random), 0, 255));
                break;
            case Kind::colourPhoto: {
                int r = std::clamp(int(5.99 * fx * wave), 0, 5);
                int g = std::clamp(int(6.99 * (0.3 + 0.7 * fy) * (1 - 0.4 * wave)), 0, 6);
                int b = std::clamp(int(5.99 * (1 - fx) * fy + noise(random) / 12.0), 0, 5);
                index = static_cast<uint8_t>(r * 42 + g * 6 + b);
                break;
            }
            case Kind::colourFlat:
                index = static_cast<uint8_t>((x * 3 / std::max(width, 1) + (y * 2 / std::max(height, 1)) * 2) % 4);
                break;
            case Kind::sixteenColours:
                index = static_cast<uint8_t>((x / 5 + y / 3) % 16);
                break;
            }
            s.indices[static_cast<size_t>(y) * width + x] = index;
        }
    }
    return s;
}

// The tables of the last encode, for cjpeg -qtables (natural order).
uint16_t lastTables[2][64];

// Encodes in 8-row full-width bands, or block by block (16x8, stride 16, in band order).
bool encode(const Source& s, const std::string& path, bool blocks, int16_t quality = 55) {
    clearError();
    setJPEgOutOpts(quality, 2, 1, 2, 1, 0);
    std::copy(jpegOutOptions.lumQuant, jpegOutOptions.lumQuant + 64, lastTables[0]);
    std::copy(jpegOutOptions.chromQuant, jpegOutOptions.chromQuant + 64, lastTables[1]);
    int16_t rowsPerMcu = writeJPEgHeader(static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height),
                                         static_cast<int16_t>(s.colourCount), path.c_str(), s.palette.data(), 0, 0, 0);
    EXPECT_EQ(rowsPerMcu, 8);
    uint8_t block[16 * 8];
    for (int top = 0; top < s.height && error == 0; top += 8) {
        const int rows = std::min(8, s.height - top);
        const uint8_t* band = s.indices.data() + static_cast<size_t>(top) * s.width;
        if (!blocks) {
            outputJPEG(s.width, rows, static_cast<size_t>(s.width), band);
            continue;
        }
        for (int left = 0; left < s.width; left += 16) {
            const int columns = std::min(16, s.width - left);
            for (int r = 0; r < rows; r++)
                for (int c = 0; c < columns; c++) block[r * 16 + c] = band[static_cast<size_t>(r) * s.width + left + c];
            outputJPEG(columns, rows, 16, block);
        }
    }
    finishJPEgWrite();
    EXPECT_EQ(error, 0) << errorText;
    return error == 0;
}

testutil::Picture expand(const Source& s, bool grey) {
    testutil::Picture p;
    p.width = s.width;
    p.height = s.height;
    p.channels = grey ? 1 : 3;
    for (uint8_t index : s.indices)
        for (int k = 0; k < p.channels; k++) p.pixels.push_back(s.palette[3 * index + k]);
    return p;
}

// Decodes with djpeg; fails the test on any message on its standard error.
bool decode(const std::string& jpeg, const std::string& pnm, testutil::Picture& picture) {
    auto result = testutil::run("djpeg -pnm -outfile " + testutil::quote(pnm) + " " + testutil::quote(jpeg));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "") << jpeg;
    return result.status == 0 && testutil::readPnm(pnm, picture);
}

// The same picture through cjpeg with our quantization tables and sampling, as a
// yardstick for the error that quantization and subsampling alone cause.
std::optional<double> cjpegPsnr(const testutil::Picture& source, const testutil::ScratchDir& dir) {
    std::string tables;
    for (const auto& table : lastTables) {
        for (int i = 0; i < 64; i++) tables += std::to_string(table[i]) + (i % 8 == 7 ? "\n" : " ");
    }
    testutil::writeText(dir.file("tables.txt"), tables);
    testutil::writePnm(dir.file("source.pnm"), source);
    const std::string options = source.channels == 1 ? "-grayscale" : "-sample 2x1,1x1,1x1";
    auto result = testutil::run("cjpeg -quality 50 -qtables " + testutil::quote(dir.file("tables.txt")) +
                                " -qslots 0,1,1 " + options + " -outfile " + testutil::quote(dir.file("peer.jpg")) + " " +
                                testutil::quote(dir.file("source.pnm")));
    EXPECT_EQ(result.status, 0) << result.err;
    if (result.status != 0) return std::nullopt;
    testutil::Picture decoded;
    auto decodeResult = testutil::run("djpeg -pnm -outfile " + testutil::quote(dir.file("peer.pnm")) + " " +
                                      testutil::quote(dir.file("peer.jpg")));
    if (decodeResult.status != 0 || !testutil::readPnm(dir.file("peer.pnm"), decoded)) return std::nullopt;
    if (decoded.width != source.width || decoded.height != source.height || decoded.channels != source.channels)
        return std::nullopt;
    return testutil::psnr(decoded, source);
}

struct DjpegTest : ::testing::Test {
    testutil::ScratchDir dir;
    void SetUp() override {
        if (!testutil::haveCommand("djpeg")) GTEST_SKIP() << "djpeg not installed";
    }
    void TearDown() override { clearError(); }
};

TEST_F(DjpegTest, PicturesDecodeCloseToTheSource) {
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {15, 7}, {16, 8}, {17, 9}, {100, 37}, {640, 480}};
    const struct {
        Kind kind;
        double minimumPsnr;
    } kinds[] = {{Kind::greyPhoto, 35}, {Kind::colourPhoto, 23}, {Kind::colourFlat, 21}, {Kind::sixteenColours, 16}};
    for (const auto& size : sizes) {
        for (const auto& k : kinds) {
            const std::string what = std::string(kindName(k.kind)) + " " + std::to_string(size.width) + "x" +
                                     std::to_string(size.height);
            Source source = makeSource(k.kind, size.width, size.height);
            const std::string fromBands = dir.file("bands.jpg"), fromBlocks = dir.file("blocks.jpg");
            ASSERT_TRUE(encode(source, fromBands, false)) << what;
            ASSERT_TRUE(encode(source, fromBlocks, true)) << what;
            EXPECT_EQ(testutil::readFile(fromBands), testutil::readFile(fromBlocks)) << what;

            testutil::Picture decoded;
            ASSERT_TRUE(decode(fromBlocks, dir.file("out.pnm"), decoded)) << what;
            const bool grey = k.kind == Kind::greyPhoto;
            testutil::Picture expected = expand(source, grey);
            ASSERT_EQ(decoded.width, expected.width) << what;
            ASSERT_EQ(decoded.height, expected.height) << what;
            ASSERT_EQ(decoded.channels, expected.channels) << what;
            const double psnr = testutil::psnr(decoded, expected);
            // The peer comparison needs cjpeg (scripts/install-deps.sh installs it):
            // without it, or when it fails, there is nothing to compare with.
            ASSERT_TRUE(testutil::haveCommand("cjpeg")) << "cjpeg is needed for the comparison with the peer";
            const std::optional<double> peerPsnr = cjpegPsnr(expected, dir);
            ASSERT_TRUE(peerPsnr.has_value()) << what << ": cjpeg or djpeg failed on the peer's file";
            const double peer = *peerPsnr;
            std::printf("PSNR %-22s ours %6.2f dB, cjpeg with the same tables %6.2f dB, %zu bytes\n", what.c_str(),
                        psnr, peer, testutil::readFile(fromBlocks).size());
            EXPECT_GE(psnr, k.minimumPsnr) << what;
            // Within 1 dB of the peer; above 40 dB the colour conversion's own
            // rounding dominates and the comparison says nothing more.
            EXPECT_GE(psnr, std::min(peer - 1.0, 40.0)) << what;
        }
    }
}

// One flat colour: every block holds only its DC term; the decoded colour is the
// palette colour up to the rounding of the conversions.
TEST_F(DjpegTest, FlatColoursKeepTheirColour) {
    const uint8_t colours[][3] = {{255, 0, 0}, {0, 0, 255}, {12, 200, 90}, {250, 250, 240}, {0, 0, 8}, {128, 64, 250}};
    for (const auto& colour : colours) {
        Source s;
        s.width = 40;
        s.height = 20;
        s.colourCount = 2;
        s.palette[3] = colour[0];
        s.palette[4] = colour[1];
        s.palette[5] = colour[2];
        s.indices.assign(40 * 20, 1);
        ASSERT_TRUE(encode(s, dir.file("flat.jpg"), true, 100));
        testutil::Picture decoded;
        ASSERT_TRUE(decode(dir.file("flat.jpg"), dir.file("flat.ppm"), decoded));
        ASSERT_EQ(decoded.channels, 3);
        for (size_t i = 0; i < decoded.pixels.size(); i++)
            EXPECT_NEAR(decoded.pixels[i], colour[i % 3], 4) << "colour " << int(colour[0]) << "," << int(colour[1]) << ","
                                                             << int(colour[2]);
    }
}

// Without a palette (colour count 0) the pixels are R, G, B triples; the stream is
// a colour one and decodes like the same picture given through a palette.
TEST_F(DjpegTest, RgbPixelsWithoutPalette) {
    Source source = makeSource(Kind::colourPhoto, 37, 21);
    testutil::Picture rgb = expand(source, false);
    clearError();
    setJPEgOutOpts(55, 2, 1, 2, 1, 0);
    ASSERT_EQ(writeJPEgHeader(37, 21, 0, dir.file("rgb.jpg").c_str(), source.palette.data(), 0, 0, 0), 8);
    for (int top = 0; top < 21; top += 8)
        outputJPEG(37, std::min(8, 21 - top), 37 * 3, rgb.pixels.data() + static_cast<size_t>(top) * 37 * 3);
    finishJPEgWrite();
    ASSERT_EQ(error, 0) << errorText;
    ASSERT_TRUE(encode(source, dir.file("palette.jpg"), false));
    EXPECT_EQ(testutil::readFile(dir.file("rgb.jpg")), testutil::readFile(dir.file("palette.jpg")));
    testutil::Picture decoded;
    ASSERT_TRUE(decode(dir.file("rgb.jpg"), dir.file("rgb.ppm"), decoded));
    EXPECT_GE(testutil::psnr(decoded, rgb), 25.0);
}

// Qualities from coarse to fine: all decode; finer quantization gives a closer picture.
TEST_F(DjpegTest, QualityOrdersTheError) {
    Source source = makeSource(Kind::colourPhoto, 96, 64);
    double previous = 0;
    for (int16_t quality : {1, 16, 55, 100, 1000}) {
        ASSERT_TRUE(encode(source, dir.file("q.jpg"), false, quality));
        testutil::Picture decoded;
        ASSERT_TRUE(decode(dir.file("q.jpg"), dir.file("q.ppm"), decoded));
        const double psnr = testutil::psnr(decoded, expand(source, false));
        std::printf("PSNR colour photo 96x64 quality %4d: %6.2f dB\n", quality, psnr);
        EXPECT_GT(psnr, previous) << "quality " << quality;
        previous = psnr;
    }
}

}  // namespace
