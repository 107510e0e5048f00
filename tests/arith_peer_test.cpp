// Arithmetic-coded JPEG against libjpeg-turbo. Arithmetic and Huffman coding of
// the same quantized coefficients must give the same pixels, so:
// - a picture our encoder writes with coding type 2 decodes in djpeg exactly as
//   the same picture written with coding type 0;
// - a picture cjpeg writes with -arithmetic decodes in our decoder exactly as the
//   same picture from cjpeg with Huffman coding, and dexolan makes the same GIF
//   of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/encode/arithenc.h"
#include "jpeg/encode/jpegenc.h"
#include "support/testutil.h"

using testutil::Picture;
using testutil::quote;

namespace {

bool haveOracles() { return testutil::haveCommand("cjpeg") && testutil::haveCommand("djpeg"); }

// Palette-index picture for the encoder: smooth areas, edges and noise.
struct IndexPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

IndexPicture makeIndices(int width, int height, int colours)
{
    IndexPicture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    uint32_t seed = 99;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245 + 12345;
            int smooth = static_cast<int>(colours / 2 + colours / 2.5 * std::sin(x * 0.13) * std::cos(y * 0.09));
            int value = ((x / 9 + y / 6) % 5 == 0) ? static_cast<int>((seed >> 16) % colours) : smooth;
            p.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(value, 0, colours - 1));
        }
    return p;
}

std::vector<uint8_t> makePalette(bool grey)
{
    std::vector<uint8_t> palette(768);
    for (int i = 0; i < 256; ++i) {
        if (grey) {
            palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<uint8_t>(i);
        } else {
            palette[3 * i] = static_cast<uint8_t>(i);
            palette[3 * i + 1] = static_cast<uint8_t>((i * 7) % 256);
            palette[3 * i + 2] = static_cast<uint8_t>(255 - i / 2 - (i % 3) * 40);
        }
    }
    return palette;
}

struct Sampling {
    int16_t hCb, vCb, hCr, vCr;
};

// Writes a picture through the encoder interface; `beforePixels` runs after the
// header (the coder is started) and before the first block.
bool encodeOurs(const std::string& path, const IndexPicture& picture, const std::vector<uint8_t>& palette,
                int16_t quality, Sampling sampling, int16_t codingType, void (*beforePixels)() = nullptr)
{
    clearError();
    setJPEgOutOpts(quality, sampling.hCb, sampling.vCb, sampling.hCr, sampling.vCr, codingType);
    int16_t rows = writeJPEgHeader(static_cast<uint16_t>(picture.width), static_cast<uint16_t>(picture.height), 256,
                                   path.c_str(), palette.data(), 0, 0, 0);
    if (error == 0 && beforePixels)
        beforePixels();
    for (int top = 0; error == 0 && top < picture.height; top += rows)
        outputJPEG(picture.width, std::min<int>(rows, picture.height - top), static_cast<size_t>(picture.width),
                   picture.pixels.data() + static_cast<size_t>(top) * picture.width);
    finishJPEgWrite();
    bool ok = error == 0;
    EXPECT_TRUE(ok) << errorText;
    clearError();
    return ok;
}

Picture djpeg(const std::string& jpeg, const std::string& pnm)
{
    auto result = testutil::run("djpeg -pnm -outfile " + quote(pnm) + " " + quote(jpeg));
    EXPECT_EQ(result.status, 0) << result.err;
    Picture picture;
    EXPECT_TRUE(testutil::readPnm(pnm, picture)) << pnm;
    return picture;
}

// Decodes a whole file in bands of readHeight rows, as dexolan does.
Picture decodeOurs(const std::string& path)
{
    clearError();
    Picture p;
    uint16_t width = 0, height = 0;
    int16_t colours = 0, dx = 0, dy = 0, du = 0;
    uint8_t palette[768];
    uint16_t band = readJPEgHeader(path.c_str(), nullptr, &width, &height, &colours, palette, &dx, &dy, &du);
    if (band != 0 && error == 0) {
        p.width = width;
        p.height = height;
        p.channels = colours > 0 ? 1 : 3;
        p.pixels.assign(static_cast<size_t>(width) * height * p.channels, 0);
        for (int row = 0; row < height && error == 0; row += band)
            inputJPEG(width, static_cast<int16_t>(std::min<int>(band, height - row)), width,
                      p.pixels.data() + static_cast<size_t>(row) * width * p.channels);
    }
    finishJPEgRead();
    EXPECT_EQ(error, 0) << errorText;
    clearError();
    return p;
}

// The entropy-coded data of a file with one scan: from the end of the SOS segment
// to the end-of-image marker.
std::vector<uint8_t> scanData(const std::vector<uint8_t>& file)
{
    for (size_t i = 2; i + 3 < file.size();) {
        if (file[i] != 0xFF)
            return {};
        size_t length = static_cast<size_t>(file[i + 2]) << 8 | file[i + 3];
        if (file[i + 1] == 0xDA) {
            size_t start = i + 2 + length;
            if (file.size() < start + 2)
                return {};
            return std::vector<uint8_t>(file.begin() + static_cast<long>(start), file.end() - 2);
        }
        i += 2 + length;
    }
    return {};
}

bool hasMarker(const std::vector<uint8_t>& file, uint8_t code)
{
    for (size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == code)
            return true;
    return false;
}

struct EncoderCase {
    const char* name;
    bool grey;
    int width, height;
    Sampling sampling;
    int16_t quality;
};

const EncoderCase encoderCases[] = {
    {"grey64x48", true, 64, 48, {0, 0, 0, 0}, 55},
    {"grey37x21", true, 37, 21, {0, 0, 0, 0}, 55},
    {"grey1x1", true, 1, 1, {0, 0, 0, 0}, 55},
    {"colour48x16", false, 48, 16, {2, 1, 2, 1}, 55},
    {"colour37x21", false, 37, 21, {2, 1, 2, 1}, 55},
    {"colour420_45x33", false, 45, 33, {2, 2, 2, 2}, 30},
    {"colour444_23x9", false, 23, 9, {1, 1, 1, 1}, 100},
    {"colourFine300x200", false, 300, 200, {2, 1, 2, 1}, 400},
    {"colourCoarse61x47", false, 61, 47, {2, 2, 2, 2}, 1},
};

class ArithEncoderPeer : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(ArithEncoderPeer, DjpegGivesTheHuffmanPixels)
{
    if (!haveOracles())
        GTEST_SKIP() << "no cjpeg/djpeg";
    const EncoderCase& c = GetParam();
    testutil::ScratchDir dir;
    IndexPicture picture = makeIndices(c.width, c.height, 256);
    std::vector<uint8_t> palette = makePalette(c.grey);
    ASSERT_TRUE(encodeOurs(dir.file("huff.jpg"), picture, palette, c.quality, c.sampling, codingHuffman));
    ASSERT_TRUE(encodeOurs(dir.file("arith.jpg"), picture, palette, c.quality, c.sampling, codingArithmetic));

    std::vector<uint8_t> file = testutil::readFile(dir.file("arith.jpg"));
    EXPECT_TRUE(hasMarker(file, 0xC9));
    EXPECT_FALSE(hasMarker(file, 0xC4));
    std::vector<uint8_t> data = scanData(file);
    ASSERT_FALSE(data.empty());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == 0xFF) {
            ASSERT_TRUE(i + 1 < data.size() && data[i + 1] == 0x00) << "unstuffed 0xFF at " << i;
        }
    }

    Picture huffman = djpeg(dir.file("huff.jpg"), dir.file("huff.pnm"));
    Picture arithmetic = djpeg(dir.file("arith.jpg"), dir.file("arith.pnm"));
    ASSERT_EQ(arithmetic.width, c.width);
    ASSERT_EQ(arithmetic.height, c.height);
    EXPECT_EQ(arithmetic.channels, c.grey ? 1 : 3);
    EXPECT_TRUE(arithmetic.pixels == huffman.pixels);
    // And our own decoder reads it back to the same pixels as the Huffman file.
    EXPECT_TRUE(decodeOurs(dir.file("arith.jpg")).pixels == decodeOurs(dir.file("huff.jpg")).pixels);
}

INSTANTIATE_TEST_SUITE_P(Ours, ArithEncoderPeer, ::testing::ValuesIn(encoderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture for cjpeg: gradients, saturated edges and noise; with `flatRight`
// the right half is one flat colour, so that every row of MCUs ends in blocks
// that cost almost no bits.
Picture makePicture(int width, int height, bool gray, bool flatRight = false)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = gray ? 1 : 3;
    p.pixels.resize(static_cast<size_t>(width) * height * p.channels);
    uint32_t seed = 4321;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245 + 12345;
            int noise = static_cast<int>((seed >> 16) % 31) - 15;
            bool edge = ((x / 5) + (y / 7)) % 3 == 0;
            int rgb[3] = {x * 255 / std::max(1, width - 1), y * 255 / std::max(1, height - 1),
                          static_cast<int>(128 + 120 * std::sin(x * 0.2 + y * 0.3))};
            if (edge)
                rgb[1] = 255 - rgb[1];
            if (flatRight && x >= width / 2)
                rgb[0] = rgb[1] = rgb[2] = noise = 90;
            for (int ch = 0; ch < p.channels; ++ch)
                p.pixels[(static_cast<size_t>(y) * width + x) * p.channels + ch] =
                    static_cast<uint8_t>(std::clamp(rgb[ch] + noise, 0, 255));
        }
    return p;
}

struct DecoderCase {
    const char* name;
    int width, height;
    bool gray;
    const char* options;
    bool flatRight = false;
};

const DecoderCase decoderCases[] = {
    {"s420", 67, 45, false, "-sample 2x2"},
    {"s422", 67, 45, false, "-sample 2x1"},
    {"s444", 67, 45, false, "-sample 1x1"},
    {"gray", 67, 45, true, "-grayscale"},
    {"s420restartRow", 67, 45, false, "-sample 2x2 -restart 1"},
    {"s422restart3B", 67, 45, false, "-sample 2x1 -restart 3B"},
    {"s444restart1B", 67, 45, false, "-sample 1x1 -restart 1B"},
    {"grayRestart5B", 67, 45, true, "-grayscale -restart 5B"},
    {"s420fine", 203, 151, false, "-sample 2x2 -quality 98"},
    {"s420restartFine", 203, 151, false, "-sample 2x2 -quality 98 -restart 2B"},
    {"s422coarse", 1001, 3, false, "-sample 2x1 -quality 5 -restart 7B"},
    {"gray1x1", 1, 1, true, "-grayscale"},
    // The coder's last bytes before each marker are zeros, which cjpeg leaves out:
    // the decoder meets the marker while MCUs of the interval are still to come.
    {"s420restartFlatEnds", 256, 64, false, "-sample 2x2 -restart 1", true},
    {"grayRestartFlatEnds", 256, 64, true, "-grayscale -restart 1", true},
};

class ArithDecoderPeer : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(ArithDecoderPeer, CjpegArithmeticGivesTheHuffmanPixels)
{
    if (!haveOracles())
        GTEST_SKIP() << "no cjpeg/djpeg";
    const DecoderCase& c = GetParam();
    testutil::ScratchDir dir;
    const std::string source = dir.file(c.gray ? "in.pgm" : "in.ppm");
    testutil::writePnm(source, makePicture(c.width, c.height, c.gray, c.flatRight));
    for (const char* coding : {"", "-arithmetic "}) {
        auto made = testutil::run(std::string("cjpeg ") + coding + c.options + " -outfile " +
                                  quote(dir.file(*coding ? "arith.jpg" : "huff.jpg")) + " " + quote(source));
        ASSERT_EQ(made.status, 0) << made.err;
    }
    ASSERT_TRUE(hasMarker(testutil::readFile(dir.file("arith.jpg")), 0xC9));
    Picture huffman = decodeOurs(dir.file("huff.jpg"));
    Picture arithmetic = decodeOurs(dir.file("arith.jpg"));
    ASSERT_EQ(arithmetic.width, c.width);
    ASSERT_EQ(arithmetic.height, c.height);
    ASSERT_EQ(arithmetic.channels, c.gray ? 1 : 3);
    EXPECT_TRUE(arithmetic.pixels == huffman.pixels);
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, ArithDecoderPeer, ::testing::ValuesIn(decoderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream whose conditioning differs from the defaults carries a DAC segment; the
// decoder must take each component's values from the table its scan header names.
TEST(ArithDecoderPeer, DacSegmentSetsTheConditioning)
{
    if (!haveOracles())
        GTEST_SKIP() << "no cjpeg/djpeg";
    testutil::ScratchDir dir;
    IndexPicture picture = makeIndices(75, 41, 256);
    std::vector<uint8_t> palette = makePalette(false);
    const Sampling sampling = {2, 2, 2, 2};
    ASSERT_TRUE(encodeOurs(dir.file("huff.jpg"), picture, palette, 90, sampling, codingHuffman));
    // Our encoder writes one set of conditioning values for all three components.
    ASSERT_TRUE(encodeOurs(dir.file("arith.jpg"), picture, palette, 90, sampling, codingArithmetic,
                           [] { setArithConditioning(1, 4, 3); }));

    std::vector<uint8_t> file = testutil::readFile(dir.file("arith.jpg"));
    size_t sos = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) {
            sos = i;
            break;
        }
    ASSERT_GT(sos, 0u);
    // DC tables 0, 1, 2: U = 4, L = 1; AC tables 0, 1, 2: Kx = 3; one more table
    // (DC 5) that no component uses.
    const std::vector<uint8_t> dac = {0xFF, 0xCC, 0x00, 0x10, 0x00, 0x41, 0x01, 0x41, 0x02, 0x41,
                                      0x10, 3,    0x11, 3,    0x12, 3,    0x05, 0x00};
    std::vector<uint8_t> withDac(file.begin(), file.begin() + static_cast<long>(sos));
    withDac.insert(withDac.end(), dac.begin(), dac.end());
    withDac.insert(withDac.end(), file.begin() + static_cast<long>(sos), file.end());
    testutil::writeFile(dir.file("dac.jpg"), withDac);

    Picture expected = decodeOurs(dir.file("huff.jpg"));
    EXPECT_TRUE(decodeOurs(dir.file("dac.jpg")).pixels == expected.pixels);
    EXPECT_TRUE(djpeg(dir.file("dac.jpg"), dir.file("dac.pnm")).pixels ==
                djpeg(dir.file("huff.jpg"), dir.file("huff.pnm")).pixels);
    // Without the segment the defaults apply and the pixels come out wrong.
    EXPECT_FALSE(decodeOurs(dir.file("arith.jpg")).pixels == expected.pixels);
}

}  // namespace

namespace {

// The whole route through dexolan: the GIF made from a cjpeg -arithmetic file is
// byte for byte the one made from the Huffman-coded file of the same picture.
TEST(ArithDexolan, ArithmeticAndHuffmanFilesGiveTheSameGif)
{
    if (!haveOracles())
        GTEST_SKIP() << "no cjpeg/djpeg";
    testutil::ScratchDir dir;
    testutil::writePnm(dir.file("in.ppm"), makePicture(150, 101, false, true));
    for (const char* coding : {"", "-arithmetic "}) {
        auto made = testutil::run(std::string("cjpeg ") + coding + "-sample 2x2 -restart 1 -outfile " +
                                  quote(dir.file(*coding ? "ARITH.JPG" : "HUFF.JPG")) + " " + quote(dir.file("in.ppm")));
        ASSERT_EQ(made.status, 0) << made.err;
    }
    auto converted = testutil::run(quote(testutil::programPath("dexolan")) + " -a ARITH.JPG HUFF.JPG", dir.path);
    ASSERT_EQ(converted.status, 0) << converted.err;
    std::vector<uint8_t> fromArithmetic = testutil::readFile(dir.file("ARITH.GIF"));
    ASSERT_FALSE(fromArithmetic.empty());
    EXPECT_TRUE(fromArithmetic == testutil::readFile(dir.file("HUFF.GIF")));
}

}  // namespace
