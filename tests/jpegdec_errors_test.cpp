// The stream reader and the Huffman decoder on hand-made and damaged streams:
// every refusal has its message, damaged data never crashes or hangs, and the
// header details (DNL, JFIF densities, parameter text) reach the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, std::initializer_list<int> bytes) {
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
}

// A small gray baseline stream (one component, sampling 1 x 1, quantization
// all 1). Huffman tables: DC "0" -> size 0, "10" -> size 4; AC "0" -> end of
// block, "10" -> 16 zeros, "110" -> run 0 size 1.
struct Tiny {
    int width = 8, height = 8;
    int sampling = 0x11;
    int quantSelector = 0;
    int precision = 8;
    int frameCode = 0xC0;
    bool frame = true;
    int scanSelectors = 0x00;
    Bytes extraSegments;  // before the frame header
    Bytes data{0xA9};     // one block: DC +10, end of block
};

Bytes build(const Tiny& t) {
    Bytes out;
    out.reserve(1024 + t.extraSegments.size() + t.data.size());
    append(out, {0xFF, 0xD8});
    out.insert(out.end(), t.extraSegments.begin(), t.extraSegments.end());
    append(out, {0xFF, 0xDB, 0x00, 0x43, 0x00});
    for (int i = 0; i < 64; i++) out.push_back(1);
    if (t.frame)
        append(out, {0xFF, t.frameCode, 0x00, 0x0B, t.precision, t.height >> 8, t.height & 255, t.width >> 8,
                     t.width & 255, 0x01, 0x01, t.sampling, t.quantSelector});
    append(out, {0xFF, 0xC4, 0x00, 0x15, 0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04});
    append(out, {0xFF, 0xC4, 0x00, 0x16, 0x10, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xF0, 0x01});
    append(out, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, t.scanSelectors, 0x00, 0x3F, 0x00});
    out.insert(out.end(), t.data.begin(), t.data.end());
    append(out, {0xFF, 0xD9});
    return out;
}

// Offset of the SOS marker.
size_t findScan(const Bytes& bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i++)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) return i;
    return bytes.size();
}

struct Result {
    uint16_t readHeight = 0;
    uint16_t width = 0, height = 0;
    int16_t densityX = 0, densityY = 0, densityUnit = 0;
    std::string message;
    std::vector<uint8_t> pixels;
};

// Reads the stream from a file and decodes it in bands, stopping after the
// band in which a failure was recorded (as dexolan does). The picture buffer
// starts filled with `fill`.
Result decode(const Bytes& bytes, uint8_t fill = 0) {
    static const testutil::ScratchDir dir;
    testutil::writeFile(dir.file("x.jpg"), bytes);
    clearError();
    Result r;
    int16_t colours = 0;
    uint8_t palette[768];
    r.readHeight = readJPEgHeader(dir.file("x.jpg").c_str(), nullptr, &r.width, &r.height, &colours, palette,
                                  &r.densityX, &r.densityY, &r.densityUnit);
    if (r.readHeight != 0 && error == 0) {
        const size_t bytesPerPixel = colours > 0 ? 1 : 3;
        r.pixels.assign(static_cast<size_t>(r.width) * r.height * bytesPerPixel, fill);
        for (int row = 0; row < r.height && error == 0; row += r.readHeight)
            inputJPEG(r.width, static_cast<int16_t>(std::min<int>(r.readHeight, r.height - row)), r.width,
                      r.pixels.data() + row * r.width * bytesPerPixel);
    }
    finishJPEgRead();
    r.message = errorText;
    clearError();
    return r;
}

TEST(HandMadeStream, DecodesItsOneBlock) {
    const Result r = decode(build(Tiny{}));
    ASSERT_EQ(r.message, "");
    EXPECT_EQ(r.readHeight, 8);
    // F(0, 0) = 10: (1280 + 512) >> 10 = 1, plus the level shift.
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(64, 129));
}

TEST(HandMadeStream, RefusalsHaveTheirMessages) {
    struct Case {
        const char* what;
        Tiny stream;
        const char* message;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, const char* message, auto change) {
        Tiny t;
        change(t);
        cases.push_back({what, t, message});
    };
    add("progressive", "unsupported JPEG SOF type\n", [](Tiny& t) { t.frameCode = 0xC2; });
    add("lossless", "unsupported JPEG SOF type\n", [](Tiny& t) { t.frameCode = 0xC3; });
    add("12-bit", "unsupported data precision\n", [](Tiny& t) { t.precision = 12; });
    add("sampling 0", "invalid JPEG sampling factor 0\n", [](Tiny& t) { t.sampling = 0x10; });
    add("sampling 5", "jpeg: can't handle an MDU larger than 32x32\n", [](Tiny& t) { t.sampling = 0x51; });
    add("no frame", "JPEG scan before any frame header\n", [](Tiny& t) { t.frame = false; });
    add("quant table 2", "JPEG scan uses an undefined quantization table\n", [](Tiny& t) { t.quantSelector = 2; });
    add("quant table 4", "unsupported quantization table specified\n", [](Tiny& t) { t.quantSelector = 4; });
    add("huffman table 1", "JPEG scan uses an undefined Huffman table\n", [](Tiny& t) { t.scanSelectors = 0x01; });
    add("huffman table 4", "unsupported huffman tables specified in SOS\n", [](Tiny& t) { t.scanSelectors = 0x40; });
    add("width 0", "JPEG picture has a width or height of 0\n", [](Tiny& t) { t.width = 0; });
    add("height 0", "JPEG picture has a width or height of 0\n", [](Tiny& t) { t.height = 0; });
    add("marker 00", "unknown marker code 00\n", [](Tiny& t) { t.extraSegments = {0xFF, 0x00}; });
    add("stray byte", "expected marker prefix, got 12\n", [](Tiny& t) { t.extraSegments = {0x12}; });
    add("hierarchical", "hierarchical progression not supported\n",
        [](Tiny& t) { t.extraSegments = {0xFF, 0xDE, 0x00, 0x02}; });
    add("RST", "unexpected RST\n", [](Tiny& t) { t.extraSegments = {0xFF, 0xD3}; });
    add("bad DRI", "illegal DRI\n", [](Tiny& t) { t.extraSegments = {0xFF, 0xDD, 0x00, 0x05, 0, 1, 0}; });
    add("run past 63", "corrupt JPEG data: zero run past the end of a block\n",
        [](Tiny& t) { t.data = {0x55, 0xB7}; });  // DC 0, 3 x 16 zeros, a 1, then 16 zeros
    add("fill bytes in data", "unexpected marker code ff found\noffset: 0 in JPEG file\n",
        [](Tiny& t) { t.data = {0xFF, 0xFF}; });
    add("marker in value bits", "unexpected marker code d0 found while reading data\noffset: 0 in JPEG file\n",
        [](Tiny& t) {
            t.width = 32;  // four blocks: three empty ones, then a DC size 4 with no bits
            t.data = {0x02, 0xFF, 0xD0};
        });
    add("early EOI", "EOI marker encountered prematurely at offset 0 in JPEG file\n",
        [](Tiny& t) { t.height = 16; });
    for (const Case& c : cases) {
        Bytes bytes = build(c.stream);
        std::string expected = c.message;
        // Messages with the offset just past the data's marker.
        const size_t offsetAt = expected.find("offset");
        if (offsetAt != std::string::npos) {
            size_t marker = findScan(bytes) + 10;
            while (!(bytes[marker] == 0xFF && bytes[marker + 1] != 0)) marker++;
            const size_t number = expected.find('0', offsetAt);
            expected.replace(number, 1, std::to_string(marker + 2));
        }
        EXPECT_EQ(decode(bytes).message, expected) << c.what;
    }
}

TEST(HandMadeStream, HeaderDetailsReachTheCaller) {
    // Bytes before SOI are passed over; a DNL segment gives the height.
    Tiny t;
    t.height = 0;
    Bytes bytes = build(t);
    const Bytes dnl{0xFF, 0xDC, 0x00, 0x04, 0x00, 0x08};
    bytes.insert(bytes.begin() + findScan(bytes), dnl.begin(), dnl.end());
    bytes.insert(bytes.begin(), {0x00, 0x12, 0xFF});
    Result r = decode(bytes);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.height, 8);

    // JFIF in dots per centimetre.
    t = Tiny{};
    t.extraSegments = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 2, 0, 100, 0, 100, 0, 0};
    r = decode(build(t));
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.densityX, 254);
    EXPECT_EQ(r.densityY, 254);

    // The parameter text of a comment segment.
    const std::string text = "Magik #:3e50\nDPI: 300 x 200\nGamma: 2.20\nColourspace: Y\n";
    t = Tiny{};
    t.extraSegments = {0xFF, 0xFE, 0x00, static_cast<uint8_t>(text.size() + 2)};
    t.extraSegments.insert(t.extraSegments.end(), text.begin(), text.end());
    r = decode(build(t));
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.densityX, 300);
    EXPECT_EQ(r.densityY, 200);
    EXPECT_EQ(r.densityUnit, 220);

    // A second DHT segment for the same slot replaces the first: with the
    // first one's codes the data would not decode.
    t = Tiny{};
    t.extraSegments = {0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    r = decode(build(t));
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(64, 129));

    // A long APP0 identifier is passed over.
    t = Tiny{};
    t.extraSegments = {0xFF, 0xE0, 0x01, 0x02};
    t.extraSegments.insert(t.extraSegments.end(), 256, 'A');
    r = decode(build(t));
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(64, 129));
}

// A file that ends right after a bad header field reports that field, not
// the end of the file: each field is checked as soon as it is read.
TEST(HandMadeStream, TruncatedRightAfterABadField) {
    const Bytes whole = build(Tiny{});
    const size_t scan = findScan(whole);
    const Bytes beforeFrame(whole.begin(), whole.begin() + 2 + 4 + 64 + 1);  // SOI and the DQT
    const Bytes beforeScan(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(scan));
    auto with = [](Bytes head, std::initializer_list<int> tail) {
        append(head, tail);
        return head;
    };
    const struct {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"precision 12", with(beforeFrame, {0xFF, 0xC0, 0x00, 0x0B, 0x0C}), "unsupported data precision\n"},
        {"sampling H = 5", with(beforeFrame, {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 8, 0, 8, 1, 0x01, 0x51}),
         "jpeg: can't handle an MDU larger than 32x32\n"},
        {"unknown component", with(beforeScan, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x07}),
         "unsupported component spec in SOS (unexpected component identifier)\n"},
        {"Ss = 1", with(beforeScan, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01}),
         "illegal start of spectral selection\n"},
        {"Se = 62", with(beforeScan, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3E}),
         "illegal end of spectral selection\n"},
        {"Ah/Al = 1", with(beforeScan, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x01}),
         "illegal sa bit position\n"},
        {"quant table 4", with(beforeFrame, {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 8, 0, 8, 1, 0x01, 0x11, 0x04}),
         "unsupported quantization table specified\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes).message, c.message) << c.what;
}

TEST(HandMadeStream, NoStartOfImage) { EXPECT_EQ(decode(Bytes{1, 2, 3, 0xFF, 0x00}).message, "unexpected EOF\n"); }

TEST(HandMadeStream, MissingFile) {
    clearError();
    uint16_t w, h;
    int16_t colours, dx, dy, du;
    uint8_t palette[768];
    EXPECT_EQ(readJPEgHeader("/nonexistent/x.jpg", nullptr, &w, &h, &colours, palette, &dx, &dy, &du), 0);
    EXPECT_STREQ(errorText, "Can't open /nonexistent/x.jpg \n");
    finishJPEgRead();
    clearError();
}

Bytes cjpegFile(const testutil::ScratchDir& dir, const std::string& options, int width, int height) {
    testutil::Picture p;
    p.width = width;
    p.height = height;
    p.channels = 3;
    p.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < p.pixels.size(); i++) p.pixels[i] = static_cast<uint8_t>((i * 37) ^ (i / 97));
    testutil::writePnm(dir.file("in.ppm"), p);
    const auto made = testutil::run("cjpeg " + options + " -outfile " + testutil::quote(dir.file("x.jpg")) + " " +
                                    testutil::quote(dir.file("in.ppm")));
    EXPECT_EQ(made.status, 0) << made.err;
    return testutil::readFile(dir.file("x.jpg"));
}

TEST(RealStreams, ProgressiveAndOddSamplingAreRefused) {
    if (!testutil::haveCommand("cjpeg")) GTEST_SKIP() << "no cjpeg";
    testutil::ScratchDir dir;
    EXPECT_EQ(decode(cjpegFile(dir, "-progressive", 40, 24)).message, "unsupported JPEG SOF type\n");
    // Horizontal factors 3, 2, 1: the 2 does not divide the 3.
    Bytes bytes = cjpegFile(dir, "-sample 1x1", 40, 24);
    size_t frame = 0;
    while (!(bytes[frame] == 0xFF && bytes[frame + 1] == 0xC0)) frame++;
    bytes[frame + 11] = 0x31;
    bytes[frame + 14] = 0x21;
    EXPECT_EQ(decode(bytes).message, "unsupported JPEG sampling factors (not divisors of the largest)\n");
}

// Every truncation of a real file fails with a message (the data is needed up
// to its last byte), and none crashes.
TEST(RealStreams, TruncatedFilesFail) {
    if (!testutil::haveCommand("cjpeg")) GTEST_SKIP() << "no cjpeg";
    testutil::ScratchDir dir;
    for (const char* options : {"-sample 2x2", "-sample 2x1 -restart 1B -grayscale"}) {
        const Bytes whole = cjpegFile(dir, options, 35, 19);
        for (size_t size = 0; size + 2 < whole.size(); size++) {
            const Result r = decode(Bytes(whole.begin(), whole.begin() + size));
            EXPECT_NE(r.message, "") << options << " cut at " << size;
        }
    }
}

// Damaged data: bytes changed anywhere in the file never crash the decoder
// (run under the sanitizers) and always leave a complete picture or a message.
// A complete picture has a size and every one of its pixels written: decoded
// into a buffer of zeros and into one of 0xFF bytes, it comes out the same. A
// message is a whole line. Both outcomes occur among the damaged files.
TEST(RealStreams, DamagedFilesNeverCrash) {
    if (!testutil::haveCommand("cjpeg")) GTEST_SKIP() << "no cjpeg";
    testutil::ScratchDir dir;
    const Bytes whole = cjpegFile(dir, "-sample 2x2 -restart 2B", 48, 32);
    uint32_t seed = 99;
    int pictures = 0, messages = 0;
    for (int trial = 0; trial < 400; trial++) {
        Bytes bytes = whole;
        for (int k = 0; k < 1 + trial % 4; k++) {
            seed = seed * 1103515245 + 12345;
            const size_t at = (seed >> 8) % bytes.size();
            seed = seed * 1103515245 + 12345;
            bytes[at] = static_cast<uint8_t>(seed >> 16);
        }
        const Result zeros = decode(bytes, 0x00), ones = decode(bytes, 0xFF);
        EXPECT_EQ(zeros.message, ones.message) << "trial " << trial;
        if (!zeros.message.empty()) {
            messages++;
            EXPECT_EQ(zeros.message.back(), '\n') << "trial " << trial << ": " << zeros.message;
            continue;
        }
        pictures++;
        EXPECT_NE(zeros.readHeight, 0) << "trial " << trial << ": neither a picture nor a message";
        EXPECT_GT(zeros.width, 0) << "trial " << trial;
        EXPECT_GT(zeros.height, 0) << "trial " << trial;
        EXPECT_FALSE(zeros.pixels.empty()) << "trial " << trial << ": neither a picture nor a message";
        EXPECT_TRUE(zeros.pixels == ones.pixels) << "trial " << trial << ": pixels left unwritten without a message";
    }
    EXPECT_GT(pictures, 0);
    EXPECT_GT(messages, 0);
}

}  // namespace
