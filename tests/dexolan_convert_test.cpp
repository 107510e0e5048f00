// dexolan's conversions held against independent peers: every GIF it writes
// reads back in Pillow; a grayscale JPEG gives the gray levels as indices of a
// gray ramp; colour JPEG files come out close to djpeg's pixels; the round trip
// mirvane -> dexolan over the GIF set comes back close to the sources; damaged
// hybrid files are refused with a message; the two-thread pass raises a
// failure of either of the helper's steps after the dots of its own band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/failure.h"
#include "common/progress.h"
#include "dexolan/dexolan.h"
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

void putMoto16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void putMoto32(Bytes& b, uint32_t v) {
    putMoto16(b, v >> 16);
    putMoto16(b, v & 0xFFFF);
}

// A hybrid container around two given streams.
Bytes hybridFile(uint16_t width, uint16_t height, const Bytes& map, const Bytes& jpeg, const Bytes& gif,
                 int32_t jpegOffsetChange = 0) {
    Bytes out = {'z', 'e', 'l', '1'};
    putMoto16(out, 0);
    putMoto16(out, width);
    putMoto16(out, height);
    putMoto16(out, 256);
    uint32_t jpegOffset = static_cast<uint32_t>(32 + map.size());
    putMoto32(out, jpegOffset + static_cast<uint32_t>(jpegOffsetChange));
    putMoto32(out, static_cast<uint32_t>(jpegOffset + jpeg.size()));
    for (int i = 0; i < 3; i++) putMoto32(out, 0);
    out.insert(out.end(), map.begin(), map.end());
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    out.insert(out.end(), gif.begin(), gif.end());
    return out;
}

class DexolanConvert : public ::testing::Test {
  protected:
    static ScratchDir* set;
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
    RunResult program(const std::string& name, const std::string& arguments) {
        return testutil::run(quote(testutil::programPath(name)) + " " + arguments, dir.path);
    }
    // Reads GIF files back with Pillow: pixels, indices and palette beside each.
    void readBack(const std::vector<std::string>& gifs) {
        std::string command =
            std::string(testutil::python) + " " + quote(testutil::sourcePath("tests/fixtures/gif_pixels.py"));
        for (const std::string& g : gifs) {
            command += ' ';
            command += quote(g);
        }
        RunResult r = testutil::run(command);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};
ScratchDir* DexolanConvert::set = nullptr;
std::vector<std::string> DexolanConvert::names;

TEST_F(DexolanConvert, GreyJpegGivesTheGrayLevelsAsIndices) {
    std::vector<std::string> gifs;
    const char* const sources[] = {"p1x1_256c_il", "p17x9_200c_photo", "p129x20_256c_grey", "p640x480_256c_photo"};
    for (const char* source : sources) {
        std::string base = dir.file(source);
        RunResult c = testutil::run("cjpeg -grayscale -quality 75 -outfile " + quote(base + ".jpg") + " " +
                                    quote(set->file(std::string(source) + ".ppm")) + " && djpeg -dct int -nosmooth " +
                                    "-pnm -outfile " + quote(base + ".pgm") + " " + quote(base + ".jpg"));
        ASSERT_EQ(c.status, 0) << c.err;
        gifs.push_back(base + ".GIF");
    }
    RunResult r = program("dexolan", "-a '*.jpg'");
    ASSERT_EQ(r.status, 0) << r.err;
    readBack(gifs);
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        std::string base = dir.file(source);
        Bytes palette = readFile(base + ".GIF.pal");
        ASSERT_EQ(palette.size(), 768u);
        for (int i = 0; i < 256; i++) {
            ASSERT_EQ(palette[3 * i], i);
            ASSERT_EQ(palette[3 * i + 1], i);
            ASSERT_EQ(palette[3 * i + 2], i);
        }
        Picture indices, levels;
        ASSERT_TRUE(testutil::readPnm(base + ".GIF.pgm", indices));
        ASSERT_TRUE(testutil::readPnm(base + ".pgm", levels));
        ASSERT_EQ(indices.pixels.size(), levels.pixels.size());
        int worst = 0;
        double sum = 0;
        for (size_t i = 0; i < levels.pixels.size(); i++) {
            int d = std::abs(int(indices.pixels[i]) - int(levels.pixels[i]));
            worst = std::max(worst, d);
            sum += d;
        }
        EXPECT_LE(worst, 4);
        EXPECT_LT(sum / static_cast<double>(levels.pixels.size()), 1.0);
    }
}

TEST_F(DexolanConvert, ColourJpegComesOutCloseToDjpeg) {
    struct Case {
        const char* source;
        const char* options;
    };
    const Case cases[] = {
        {"p640x480_256c_photo", "-sample 2x2"}, {"p100x37_256c_photo", "-sample 2x1 -restart 1B"},
        {"p17x9_200c_photo", "-sample 1x1"},    {"p1x1_256c_il", ""},
        {"p640x480_200c_mixed", "-quality 95"},
        // Red, green and blue components, no colour transform: at every sampling
        // cjpeg -rgb writes, Huffman and arithmetic-coded.
        {"p640x480_256c_photo_il", "-rgb -sample 1x1"},
        {"p640x480_256c_mixed_il", "-rgb -sample 2x1 -arithmetic"},
        {"p300x20_200c_photo", "-rgb -sample 2x2"},
        {"p300x20_256c_mixed", "-rgb -sample 2x2 -arithmetic"},
        {"p100x37_200c_grey_il", "-rgb -sample 2x1"},
    };
    std::vector<std::string> gifs;
    for (const Case& c : cases) {
        std::string base = dir.file(c.source);
        RunResult made = testutil::run("cjpeg " + std::string(c.options) + " -outfile " + quote(base + ".jpg") + " " +
                                       quote(set->file(std::string(c.source) + ".ppm")) +
                                       " && djpeg -dct int -nosmooth -pnm -outfile " + quote(base + ".ppm") + " " +
                                       quote(base + ".jpg") + " && djpeg -dct int -nosmooth -gif -colors 256 " +
                                       "-outfile " + quote(base + ".peer.gif") + " " + quote(base + ".jpg"));
        ASSERT_EQ(made.status, 0) << made.err;
        gifs.push_back(base + ".GIF");
        gifs.push_back(base + ".peer.gif");
    }
    RunResult r = program("dexolan", "-a '*.jpg'");
    ASSERT_EQ(r.status, 0) << r.err;
    readBack(gifs);
    // The peer is libjpeg-turbo's own two-pass quantizer with Floyd-Steinberg
    // dithering; ours (median cut on a 5-bit histogram) may trail it a little.
    // This only says how close the pictures are; that they are exactly the ones
    // the colour reduction's rules give is held in dexolan_colourmodel_test.
    for (const Case& c : cases) {
        Picture got, peer, expected;
        std::string base = dir.file(c.source);
        ASSERT_TRUE(testutil::readPnm(base + ".GIF.ppm", got));
        ASSERT_TRUE(testutil::readPnm(base + ".peer.gif.ppm", peer));
        ASSERT_TRUE(testutil::readPnm(base + ".ppm", expected));
        double ours = testutil::psnr(got, expected), theirs = testutil::psnr(peer, expected);
        std::cout << "[ PSNR     ] colour JPEG " << c.source << " " << c.options << ": " << ours
                  << " dB (djpeg -colors 256: " << theirs << " dB)\n";
        EXPECT_GT(ours, std::min(theirs - 4.0, 30.0)) << c.source;
    }
}

TEST_F(DexolanConvert, RoundTripOverTheGifSet) {
    ASSERT_FALSE(names.empty());
    std::filesystem::create_directories(dir.file("back"));
    for (const std::string& name : names)
        testutil::writeFile(dir.file(name + ".gif"), padGif(readFile(set->file(name + ".gif")), 400000));
    RunResult packed = program("mirvane", "-a '*.gif'");
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::map<std::string, std::string> kindOf;
    std::vector<std::string> gifs;
    for (const std::string& name : names) {
        Bytes out = readFile(dir.file(name + ".JPG"));
        ASSERT_GT(out.size(), 4u) << name;
        kindOf[name] = out[0] == 'z' ? "hybrid" : "jpeg";
        std::filesystem::rename(dir.file(name + ".JPG"), dir.file("back/" + name + ".JPG"));
        gifs.push_back(dir.file("back/" + name + ".GIF"));
    }
    RunResult unpacked = testutil::run(quote(testutil::programPath("dexolan")) + " -a '*.JPG'", dir.file("back"));
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    readBack(gifs);

    std::map<std::string, double> worst;
    for (const std::string& name : names) {
        Picture got, reference;
        ASSERT_TRUE(testutil::readPnm(dir.file("back/" + name + ".GIF.ppm"), got)) << name;
        ASSERT_TRUE(testutil::readPnm(set->file(name + ".ppm"), reference)) << name;
        ASSERT_EQ(got.width, reference.width) << name;
        ASSERT_EQ(got.height, reference.height) << name;
        double p = testutil::psnr(got, reference);
        std::string key = kindOf[name] + "/" + pictureClass(name);
        worst[key] = worst.count(key) ? std::min(worst[key], p) : p;
        if (kindOf[name] == "hybrid" && pictureClass(name) == "flat") {
            EXPECT_TRUE(std::isinf(p)) << name << ": an all-flat picture comes back exactly, got " << p << " dB";
        }
    }
    // The edge cases must be among the hybrids: partial blocks on the right and bottom.
    EXPECT_EQ(kindOf["p129x20_16c_mixed_il"], "hybrid");
    EXPECT_EQ(kindOf["p300x20_256c_mixed"], "hybrid");
    EXPECT_EQ(kindOf["p100x37_16c_flat_89a"], "hybrid");
    for (const auto& [key, p] : worst) {
        std::cout << "[ PSNR     ] round trip " << key << ": worst " << p << " dB\n";
        EXPECT_GT(p, 18.0) << key;
    }
}

TEST_F(DexolanConvert, HybridFilesFromOtherWritersAndDamagedOnes) {
    // A hybrid whose blockMap is all zero takes every block from its JPEG stream:
    // with 16 x 8 units (2x1 sampling) or grey 8 x 8 units, the blocks' order is
    // the stream's own unit order, so the picture is the JPEG picture.
    const std::string source = "p300x20_256c_mixed";
    Bytes gif = readFile(set->file(source + ".gif"));
    std::string ppm = quote(set->file(source + ".ppm"));
    RunResult made = testutil::run(
        "cjpeg -sample 2x1 -outfile wide.jpg " + ppm + " && cjpeg -grayscale -outfile grey.jpg " + ppm +
            " && cjpeg -sample 2x2 -outfile tall.jpg " + ppm +
            " && djpeg -dct int -nosmooth -pnm -outfile wide.ppm wide.jpg && djpeg -dct int -nosmooth -pnm"
            " -outfile grey.pgm grey.jpg",
        dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    Bytes zeroMap(9, 0);
    testutil::writeFile(dir.file("a.zel"), hybridFile(300, 20, zeroMap, readFile(dir.file("wide.jpg")), gif));
    testutil::writeFile(dir.file("b.zel"), hybridFile(300, 20, zeroMap, readFile(dir.file("grey.jpg")), gif));
    RunResult r = program("dexolan", "-a a.zel b.zel");
    ASSERT_EQ(r.status, 0) << r.err;
    readBack({dir.file("a.GIF"), dir.file("b.GIF")});
    Picture a, wide;
    ASSERT_TRUE(testutil::readPnm(dir.file("a.GIF.ppm"), a));
    ASSERT_TRUE(testutil::readPnm(dir.file("wide.ppm"), wide));
    EXPECT_GT(testutil::psnr(a, wide), 22.0);  // dithered to the GIF stream's palette
    Picture b, grey;
    ASSERT_TRUE(testutil::readPnm(dir.file("b.GIF.ppm"), b));
    ASSERT_TRUE(testutil::readPnm(dir.file("grey.pgm"), grey));
    Picture greyRgb = grey;
    greyRgb.channels = 3;
    greyRgb.pixels.clear();
    for (uint8_t v : grey.pixels) greyRgb.pixels.insert(greyRgb.pixels.end(), 3, v);
    EXPECT_GT(testutil::psnr(b, greyRgb), 15.0);  // gray levels dithered to a colour palette

    // Damaged or unsupported ones: a fatal failure with a message, nothing written.
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    Bytes good = hybridFile(300, 20, zeroMap, readFile(dir.file("wide.jpg")), gif);
    Bytes cutMap(good.begin(), good.begin() + 36);
    Bytes farOffset = good;
    farOffset[12] = 0x7F;
    Bytes taller = good;
    taller[9] = 21;
    const Case cases[] = {
        {"tall.zel", hybridFile(300, 20, zeroMap, readFile(dir.file("tall.jpg")), gif),
         // found in the output pass: after the inverse palette's 8 dots
         "tall.zel ->     tall.GIF........\nCan't handle this type of JPEG file (readHeight is not 8)\n"},
        {"cut.zel", cutMap, "outside the file"},
        {"far.zel", farOffset, "outside the file"},
        {"taller.zel", taller, "another size"},
        {"inside.zel", hybridFile(300, 20, zeroMap, readFile(dir.file("wide.jpg")), gif, -4), "outside the file"},
    };
    for (const Case& c : cases) {
        testutil::writeFile(dir.file(c.name), c.file);
        RunResult bad = program("dexolan", std::string("-a ") + c.name);
        EXPECT_EQ(bad.status, 255) << c.name;
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << c.name << ": " << bad.err;
        EXPECT_FALSE(testutil::fileExists(dir.file(std::string(c.name).substr(0, std::string(c.name).find('.')) + ".GIF")))
            << c.name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("tmp", 0), 0u) << entry.path();
}

// The two-thread pass driven directly: ten bands, a failure raised by the
// helper's read or work step on one band (the last one included). The pass must
// end with that failure raised here after exactly the dots of that band, with
// the bands before it finished and none after, as the loop on one thread does:
// not a band late, and not lost.
// Standard error while work runs, caught in a file (the progress dots).
std::string standardErrorOf(const std::function<void()>& work) {
    ScratchDir dir;
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    FILE* caught = std::fopen(dir.file("err").c_str(), "wb");
    if (caught == nullptr) return "(no file)";
    dup2(fileno(caught), STDERR_FILENO);
    work();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(caught);
    const std::vector<uint8_t> bytes = readFile(dir.file("err"));
    return std::string(bytes.begin(), bytes.end());
}

TEST(DexolanConvertTwoThreads, HelperFailuresArriveWithTheirBand) {
    struct Case {
        const char* what;
        bool inWork;  // the work step fails, else the read step
        uint32_t band;
        int16_t level;
    };
    const Case cases[] = {
        {"work, band 4, fatal", true, 4, 1}, {"work, last band, skip", true, 9, 2}, {"work, first band", true, 0, 1},
        {"read, band 4", false, 4, 2},       {"read, last band", false, 9, 1},
    };
    readHeight = 8;
    const uint16_t height = 10 * 8 - 3;  // the last band is shorter
    const int32_t step = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The dots of the loop on one thread up to and including the failing band.
        const std::string expectedDots = standardErrorOf([&] {
            resetProgress();
            startProgress(step);
            for (uint32_t band = 0; band <= c.band; band++) advanceProgress(readHeight, progressDots);
        });
        ASSERT_FALSE(expectedDots.empty());
        clearError();
        std::vector<uint32_t> finished;
        uint32_t readCount = 0;
        const auto read = [&](uint16_t, uint8_t* slot) {
            const uint32_t band = readCount++;
            slot[0] = static_cast<uint8_t>(band);
            if (!c.inWork && band == c.band) c.level == 1 ? panic("read failed\n") : warning("read failed\n");
        };
        const auto work = [&](uint16_t, uint8_t* slot) {
            if (c.inWork && slot[0] == c.band) c.level == 1 ? panic("work failed\n") : warning("work failed\n");
            slot[1] = static_cast<uint8_t>(slot[0] + 100);
        };
        const auto finish = [&](uint16_t, uint8_t* slot) {
            EXPECT_EQ(slot[1], slot[0] + 100);
            finished.push_back(slot[0]);
        };
        bool ok = true, ran = false;
        const std::string dots = standardErrorOf([&] {
            resetProgress();
            startProgress(step);
            ran = runOnTwoThreads(height, 16, progressDots, read, work, finish, ok);
        });
        ASSERT_TRUE(ran);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.level);
        EXPECT_STREQ(errorText, c.inWork ? "work failed\n" : "read failed\n");
        std::vector<uint32_t> before;
        for (uint32_t band = 0; band < c.band; band++) before.push_back(band);
        EXPECT_EQ(finished, before);
        EXPECT_EQ(dots, expectedDots);
    }
    clearError();
}

}  // namespace
