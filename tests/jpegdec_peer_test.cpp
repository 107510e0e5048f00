// The decoder against libjpeg-turbo: JPEG files written by cjpeg from generated
// pictures must decode in ours to within 4 levels per channel of
// `djpeg -nosmooth -dct int` (sample replication, integer DCT), with a mean
// absolute difference under 1; decoding in two halves (coefficients, then pixels)
// gives the same pixels as in one. Red, green and blue components (cjpeg -rgb)
// are told from YCbCr ones by their JFIF and Adobe markers and identifiers as
// libjpeg tells them, over a table of edited markers, each decoded as djpeg
// decodes it. Also: the block-by-block reading of the hybrid file on a shared,
// repositioned stream gives the same pixels as bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"
#include "support/testutil.h"

using testutil::Picture;

namespace {

// A picture with smooth gradients, saturated colours, sharp edges and noise,
// so that every coefficient range, the clamps and the chroma edges are used.
Picture makePicture(int width, int height, bool gray) {
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = gray ? 1 : 3;
    p.pixels.resize(static_cast<size_t>(width) * height * p.channels);
    uint32_t seed = 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245 + 12345;
            const int noise = static_cast<int>((seed >> 16) % 21) - 10;
            const bool edge = ((x / 7) + (y / 5)) % 4 == 0;
            int rgb[3] = {x * 255 / std::max(1, width - 1), y * 255 / std::max(1, height - 1),
                          static_cast<int>(128 + 120 * std::sin(x * 0.3 + y * 0.2))};
            if (edge) rgb[0] = 255 - rgb[0], rgb[2] = (x * y) % 256;
            for (int c = 0; c < p.channels; c++) {
                const int v = std::clamp(rgb[c] + noise, 0, 255);
                p.pixels[(static_cast<size_t>(y) * width + x) * p.channels + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

struct Decoded {
    bool ok = false;
    std::string message;
    uint16_t readHeight = 0;
    bool rgbCoded = false;  // the decoder took the components for red, green and blue
    Picture picture;
};

// Decodes a file the way dexolan does: full-width bands of readHeight rows, with
// inputJPEG or (halves) with its two halves, coefficients first, then pixels.
Decoded decodeBands(const std::string& path, bool halves = false) {
    clearError();
    Decoded out;
    uint16_t width = 0, height = 0;
    int16_t colours = 0, dx = 0, dy = 0, du = 0;
    uint8_t palette[768];
    out.readHeight = readJPEgHeader(path.c_str(), nullptr, &width, &height, &colours, palette, &dx, &dy, &du);
    out.rgbCoded = jpegRgbCoded();
    if (out.readHeight != 0 && error == 0) {
        Picture& p = out.picture;
        p.width = width;
        p.height = height;
        p.channels = colours > 0 ? 1 : 3;
        p.pixels.assign(static_cast<size_t>(width) * height * p.channels, 0);
        for (int row = 0; row < height && error == 0; row += out.readHeight) {
            const int rows = std::min<int>(out.readHeight, height - row);
            uint8_t* band = p.pixels.data() + static_cast<size_t>(row) * width * p.channels;
            if (halves) {
                std::vector<int16_t> coefficients(jpegCoefficientCount(width, static_cast<int16_t>(rows)));
                inputJPEGCoefficients(width, static_cast<int16_t>(rows), coefficients.data());
                reconstructJPEG(width, static_cast<int16_t>(rows), coefficients.data(), width, band);
            } else {
                inputJPEG(width, static_cast<int16_t>(rows), width, band);
            }
        }
    }
    finishJPEgRead();
    out.ok = error == 0;
    out.message = errorText;
    clearError();
    return out;
}

struct Difference {
    int maximum = 0;
    double mean = 0;
};

Difference compare(const Picture& a, const Picture& b) {
    Difference d;
    double total = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        const int diff = std::abs(a.pixels[i] - b.pixels[i]);
        d.maximum = std::max(d.maximum, diff);
        total += diff;
    }
    d.mean = a.pixels.empty() ? 0 : total / a.pixels.size();
    return d;
}

struct PeerCase {
    const char* name;
    int width, height;
    bool gray;
    const char* cjpegOptions;
    int readHeight;
};

const PeerCase peerCases[] = {
    {"420", 67, 45, false, "-sample 2x2", 16},
    {"422", 67, 45, false, "-sample 2x1", 8},
    {"444", 67, 45, false, "-sample 1x1", 8},
    {"411", 67, 45, false, "-sample 4x1", 8},
    {"1x2", 67, 45, false, "-sample 1x2", 16},
    {"mixed", 67, 45, false, "-sample 2x2,2x1,1x2", 16},
    {"gray", 67, 45, true, "-grayscale", 8},
    {"gray2x2", 67, 45, true, "-grayscale -sample 2x2", 8},
    {"restartRows", 67, 45, false, "-sample 2x2 -restart 1", 16},
    {"restartBlocks", 67, 45, false, "-sample 2x1 -restart 3B", 8},
    {"restartGray", 67, 45, true, "-grayscale -restart 1B", 8},
    {"quality10", 67, 45, false, "-sample 2x2 -quality 10", 16},
    {"quality100", 67, 45, false, "-sample 1x1 -quality 100", 8},
    {"quality1", 67, 45, false, "-sample 2x2 -quality 1", 16},  // SOF1, 16-bit quantization tables
    {"optimized", 67, 45, false, "-sample 2x2 -optimize", 16},
    {"arith420", 67, 45, false, "-sample 2x2 -arithmetic", 16},
    {"arith444Restart", 67, 45, false, "-sample 1x1 -arithmetic -restart 2B", 8},
    {"arithGray", 67, 45, true, "-grayscale -arithmetic", 8},
    {"size1x1", 1, 1, false, "-sample 2x2", 16},
    {"size7x9", 7, 9, false, "-sample 2x2", 16},
    {"size17x33", 17, 33, false, "-sample 2x1", 8},
    {"size1001x3", 1001, 3, false, "-sample 2x2", 16},
    {"gray1x1", 1, 1, true, "-grayscale", 8},
    {"gray1001x3", 1001, 3, true, "-grayscale -quality 100", 8},
    // Red, green and blue components without a colour transform (an Adobe marker
    // with transform 0, identifiers 'R', 'G', 'B'), subsampled as cjpeg allows.
    {"rgb444", 67, 45, false, "-rgb -sample 1x1", 8},
    {"rgb422", 67, 45, false, "-rgb -sample 2x1", 8},
    {"rgb420", 67, 45, false, "-rgb -sample 2x2", 16},
    {"rgbMixed", 67, 45, false, "-rgb -sample 1x1,2x1,1x2", 16},
    {"rgbRestart", 67, 45, false, "-rgb -sample 2x1 -restart 3B", 8},
    {"rgbArith444", 67, 45, false, "-rgb -sample 1x1 -arithmetic", 8},
    {"rgbArith422", 67, 45, false, "-rgb -sample 2x1 -arithmetic", 8},
    {"rgbArith420", 67, 45, false, "-rgb -sample 2x2 -arithmetic -restart 2B", 16},
    {"rgbSize17x33", 17, 33, false, "-rgb -sample 2x2", 16},
};

class PeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerTest, MatchesDjpegWithinFourLevels) {
    const PeerCase& c = GetParam();
    if (!testutil::haveCommand("cjpeg") || !testutil::haveCommand("djpeg")) GTEST_SKIP() << "no cjpeg/djpeg";
    testutil::ScratchDir dir;
    const std::string source = dir.file(c.gray ? "in.pgm" : "in.ppm");
    testutil::writePnm(source, makePicture(c.width, c.height, c.gray));
    const std::string jpeg = dir.file("x.jpg");
    auto made = testutil::run(std::string("cjpeg -dct int ") + c.cjpegOptions + " -outfile " +
                              testutil::quote(jpeg) + " " + testutil::quote(source));
    ASSERT_EQ(made.status, 0) << made.err;
    auto reference = testutil::run("djpeg -nosmooth -dct int -pnm -outfile " + testutil::quote(dir.file("ref.pnm")) +
                                   " " + testutil::quote(jpeg));
    ASSERT_EQ(reference.status, 0) << reference.err;
    Picture expected;
    ASSERT_TRUE(testutil::readPnm(dir.file("ref.pnm"), expected));

    Decoded ours = decodeBands(jpeg);
    ASSERT_TRUE(ours.ok) << ours.message;
    EXPECT_EQ(ours.readHeight, c.readHeight);
    ASSERT_EQ(ours.picture.width, expected.width);
    ASSERT_EQ(ours.picture.height, expected.height);
    ASSERT_EQ(ours.picture.channels, expected.channels);
    const Difference d = compare(ours.picture, expected);
    std::printf("[ figures  ] %-14s max %d, mean %.3f\n", c.name, d.maximum, d.mean);
    EXPECT_LE(d.maximum, 4);
    EXPECT_LT(d.mean, 1.0);

    // The two halves that dexolan may run on two threads give the same pixels.
    Decoded halves = decodeBands(jpeg, true);
    ASSERT_TRUE(halves.ok) << halves.message;
    EXPECT_EQ(halves.picture.pixels, ours.picture.pixels);
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, PeerTest, ::testing::ValuesIn(peerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the components are: YCbCr, or red, green and blue ----

using Bytes = std::vector<uint8_t>;

Bytes segment(int code, const Bytes& body) {
    Bytes out = {0xFF, static_cast<uint8_t>(code), static_cast<uint8_t>((body.size() + 2) >> 8),
                 static_cast<uint8_t>(body.size() + 2)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes text(const char* bytes, size_t size) { return Bytes(bytes, bytes + size); }

// An Adobe APP14 segment as cjpeg writes it (12 bytes: "Adobe", version 100,
// two flag words, the transform), or cut to its first size bytes; or the same
// bytes in another segment.
Bytes adobe(int transform, size_t size = 12, int code = 0xEE) {
    Bytes body = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, static_cast<uint8_t>(transform)};
    body.resize(size);
    return segment(code, body);
}

// A JFIF APP0 segment (14 bytes: identifier, version 1.1, no units, density 1:1,
// no thumbnail), or cut to its first size bytes; after another identifier when
// one is given.
Bytes jfif(size_t size = 14, const char* before = "") {
    Bytes body = text("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
    body.resize(size);
    Bytes first = text(before, std::strlen(before));
    if (!first.empty()) first.push_back(0);
    first.insert(first.end(), body.begin(), body.end());
    return segment(0xE0, first);
}

struct JpegParts {
    Bytes beforeFrame;  // the segments after SOI, up to the frame header
    Bytes frame;        // the frame header segment
    Bytes tables;       // what follows it up to the scan
    Bytes scan;         // the scan header, the coded data and the rest of the file
};

// Splits a file written by cjpeg at its frame header and scan, dropping its APP0
// and APP14 segments, so that a case puts in exactly the markers it is about.
JpegParts splitJpeg(const Bytes& file) {
    JpegParts parts;
    Bytes* into = &parts.beforeFrame;
    size_t pos = 2;
    while (pos + 4 <= file.size()) {
        const int code = file[pos + 1];
        if (code == 0xDA) {
            parts.scan.assign(file.begin() + pos, file.end());
            break;
        }
        const size_t length = 2 + (file[pos + 2] << 8 | file[pos + 3]);
        Bytes piece(file.begin() + pos, file.begin() + pos + length);
        if (code == 0xC0 || code == 0xC9) {
            parts.frame = piece;
            into = &parts.tables;
        } else if (code != 0xE0 && code != 0xEE) {
            into->insert(into->end(), piece.begin(), piece.end());
        }
        pos += length;
    }
    return parts;
}

struct MarkerCase {
    const char* name;
    std::vector<Bytes> ahead;        // segments before the frame header
    std::vector<Bytes> behindFrame;  // segments between the frame header and the scan
    const char* ids;                 // the identifiers of the three components
    bool rgb;                        // what libjpeg makes of it
};

Bytes joinJpeg(const JpegParts& parts, const MarkerCase& c) {
    Bytes frame = parts.frame, scan = parts.scan;
    for (int i = 0; i < 3; i++) {
        frame[10 + 3 * i] = static_cast<uint8_t>(c.ids[i]);
        scan[5 + 2 * i] = static_cast<uint8_t>(c.ids[i]);
    }
    Bytes out = {0xFF, 0xD8};
    for (const Bytes& s : c.ahead) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), parts.beforeFrame.begin(), parts.beforeFrame.end());
    out.insert(out.end(), frame.begin(), frame.end());
    out.insert(out.end(), parts.tables.begin(), parts.tables.end());
    for (const Bytes& s : c.behindFrame) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), scan.begin(), scan.end());
    return out;
}

const MarkerCase markerCases[] = {
    {"asCjpegWritesIt", {adobe(0)}, {}, "RGB", true},
    {"rgbIdentifiersAlone", {}, {}, "RGB", true},
    {"numberedIdentifiersAlone", {}, {}, "\1\2\3", false},
    {"lowerCaseIdentifiers", {}, {}, "rgb", false},
    {"otherIdentifiers", {}, {}, "\0\1\2", false},
    {"adobeTransform0Numbered", {adobe(0)}, {}, "\1\2\3", true},
    {"adobeTransform1", {adobe(1)}, {}, "RGB", false},
    {"adobeTransform2", {adobe(2)}, {}, "RGB", false},
    {"jfifBeforeAdobe", {jfif(), adobe(0)}, {}, "RGB", false},
    {"jfifAfterAdobe", {adobe(0), jfif()}, {}, "RGB", false},
    {"jfifAndRgbIdentifiers", {jfif()}, {}, "RGB", false},
    // Segments too short to be the markers, or not first in their segment, or
    // in another application segment: not counted.
    {"adobeOf11Bytes", {adobe(0, 11)}, {}, "\1\2\3", false},
    {"adobeOf11BytesRgbIdentifiers", {adobe(0, 11)}, {}, "RGB", true},
    {"jfifOf13Bytes", {jfif(13)}, {}, "RGB", true},
    {"jfifAfterAnotherIdentifier", {jfif(14, "Exif")}, {}, "RGB", true},
    {"adobeInApp13", {adobe(0, 12, 0xED)}, {}, "\1\2\3", false},
    // Markers between the frame header and the scan count as well; of two
    // Adobe markers the last one decides.
    {"adobeBehindFrame", {}, {adobe(0)}, "\1\2\3", true},
    {"jfifBehindFrame", {}, {jfif()}, "RGB", false},
    {"adobe0ThenAdobe1", {adobe(0), adobe(1)}, {}, "\1\2\3", false},
    {"adobe1ThenAdobe0", {adobe(1)}, {adobe(0)}, "\1\2\3", true},
};

// Every case decoded by us and by djpeg: the same decision shows in the pixels
// (taking the components the other way gives colours far apart), and the
// decoder reports the decision the table expects.
TEST(ColourSpace, DecidedFromMarkersAndIdentifiersAsDjpegDecides) {
    if (!testutil::haveCommand("cjpeg") || !testutil::haveCommand("djpeg")) GTEST_SKIP() << "no cjpeg/djpeg";
    for (const char* coding : {"-sample 2x1", "-sample 2x2 -arithmetic"}) {
        testutil::ScratchDir dir;
        testutil::writePnm(dir.file("in.ppm"), makePicture(45, 29, false));
        const std::string source = dir.file("x.jpg");
        ASSERT_EQ(testutil::run(std::string("cjpeg -rgb -dct int ") + coding + " -outfile " +
                                testutil::quote(source) + " " + testutil::quote(dir.file("in.ppm")))
                      .status,
                  0);
        const JpegParts parts = splitJpeg(testutil::readFile(source));
        ASSERT_FALSE(parts.frame.empty());
        ASSERT_FALSE(parts.scan.empty());
        for (const MarkerCase& c : markerCases) {
            SCOPED_TRACE(std::string(coding) + ": " + c.name);
            const std::string jpeg = dir.file(std::string(c.name) + ".jpg");
            testutil::writeFile(jpeg, joinJpeg(parts, c));
            const std::string ppm = dir.file(std::string(c.name) + ".ppm");
            auto reference = testutil::run("djpeg -nosmooth -dct int -ppm -outfile " + testutil::quote(ppm) + " " +
                                           testutil::quote(jpeg));
            // Status 2: a warning (an unknown Adobe transform), the picture written.
            ASSERT_TRUE(reference.status == 0 || reference.status == 2) << reference.err;
            Picture expected;
            ASSERT_TRUE(testutil::readPnm(ppm, expected));
            const Decoded ours = decodeBands(jpeg);
            ASSERT_TRUE(ours.ok) << ours.message;
            EXPECT_EQ(ours.rgbCoded, c.rgb);
            ASSERT_EQ(ours.picture.pixels.size(), expected.pixels.size());
            const Difference d = compare(ours.picture, expected);
            EXPECT_LE(d.maximum, 4);
            EXPECT_LT(d.mean, 1.0);
        }
    }
}

// The hybrid reader shares one stream with the GIF reader: it decodes one
// block of at most 16 x 8 pixels per call, saving the position after each call
// and seeking back to it before the next, while the stream is read elsewhere
// in between. The pixels must be those of a plain band-by-band decoding.
TEST(BlockReading, RepositionedStreamGivesTheBandPixels) {
    if (!testutil::haveCommand("cjpeg")) GTEST_SKIP() << "no cjpeg";
    for (const char* sampling : {"-sample 2x1", "-sample 2x1 -restart 1B"}) {
        testutil::ScratchDir dir;
        const int width = 37, height = 21;
        testutil::writePnm(dir.file("in.ppm"), makePicture(width, height, false));
        const std::string jpeg = dir.file("x.jpg");
        ASSERT_EQ(testutil::run(std::string("cjpeg ") + sampling + " -outfile " + testutil::quote(jpeg) + " " +
                                testutil::quote(dir.file("in.ppm")))
                      .status,
                  0);
        const Decoded bands = decodeBands(jpeg);
        ASSERT_TRUE(bands.ok) << bands.message;

        // Some other bytes ahead of the stream, as in the hybrid container.
        std::vector<uint8_t> bytes(100, 0x5A);
        const std::vector<uint8_t> stream = testutil::readFile(jpeg);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        testutil::writeFile(dir.file("hybrid.bin"), bytes);
        FILE* file = std::fopen(dir.file("hybrid.bin").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 100, SEEK_SET);
        clearError();
        uint16_t w = 0, h = 0;
        int16_t colours = 0, dx, dy, du;
        uint8_t palette[768];
        ASSERT_EQ(readJPEgHeader("", file, &w, &h, &colours, palette, &dx, &dy, &du), 8);
        long position = std::ftell(file);
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
        for (int row = 0; row < height; row += 8) {
            for (int x = 0; x < width; x += 16) {
                uint8_t block[16 * 8 * 3];
                const int bw = std::min(16, width - x), bh = std::min(8, height - row);
                std::fseek(file, position, SEEK_SET);
                inputJPEG(static_cast<uint16_t>(bw), static_cast<int16_t>(bh), 16, block);
                position = std::ftell(file);
                std::fseek(file, 3, SEEK_SET);  // the GIF reader's turn
                for (int i = 0; i < 50; i++) std::fgetc(file);
                for (int j = 0; j < bh; j++)
                    std::copy_n(block + j * 16 * 3, bw * 3, pixels.data() + ((row + j) * width + x) * 3);
            }
        }
        EXPECT_EQ(error, 0) << errorText;
        finishJPEgRead();  // closes the shared stream
        EXPECT_TRUE(pixels == bands.picture.pixels) << sampling;
        clearError();
    }
}

// Restart markers are found in the data: without its DRI segment the stream
// decodes to the same pixels.
TEST(RestartMarkers, NeedNoRestartInterval) {
    if (!testutil::haveCommand("cjpeg")) GTEST_SKIP() << "no cjpeg";
    testutil::ScratchDir dir;
    testutil::writePnm(dir.file("in.ppm"), makePicture(50, 30, false));
    const std::string jpeg = dir.file("x.jpg");
    ASSERT_EQ(testutil::run("cjpeg -sample 2x2 -restart 2B -outfile " + testutil::quote(jpeg) + " " +
                            testutil::quote(dir.file("in.ppm")))
                  .status,
              0);
    const Decoded withInterval = decodeBands(jpeg);
    ASSERT_TRUE(withInterval.ok) << withInterval.message;

    std::vector<uint8_t> bytes = testutil::readFile(jpeg);
    size_t dri = 0;
    while (dri + 1 < bytes.size() && !(bytes[dri] == 0xFF && bytes[dri + 1] == 0xDD)) dri++;
    ASSERT_LT(dri + 6, bytes.size());
    bytes.erase(bytes.begin() + dri, bytes.begin() + dri + 6);
    testutil::writeFile(dir.file("nodri.jpg"), bytes);
    const Decoded without = decodeBands(dir.file("nodri.jpg"));
    ASSERT_TRUE(without.ok) << without.message;
    EXPECT_TRUE(without.picture.pixels == withInterval.picture.pixels);
}

}  // namespace
