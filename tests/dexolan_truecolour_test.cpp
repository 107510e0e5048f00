// The true-colour picture of a file (decodeTrueColour) against independent
// readers. Hybrid files packed by mirvane from the generated GIF set (sizes that
// are and are not multiples of the 16 x 8 block, grey and colour palettes, all-flat
// pictures): every flat block equals the source GIF's pixels as Pillow reads them,
// exactly, and every busy block equals libjpeg-turbo's decode of the file's own
// JPEG stream, taken out of the container and given a frame of one row of units,
// one unit a busy block in scan order, to within 4 levels of `djpeg -nosmooth -dct
// int` with a mean under 1 (as the decoder's peer tests hold it). JPEG files to the
// same measure, GIF files (interlaced ones too) exactly as Pillow reads them; a
// damaged or forged hybrid file fails with dexolan's own message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/threads.h"
#include "dexolan/dexolan.h"
#include "hybrid/hybrid.h"
#include "support/hybridpeer.h"
#include "support/testutil.h"

using testutil::Picture;
using testutil::quote;
using testutil::RunResult;
using testutil::ScratchDir;

namespace {

struct Decoded {
    bool ok = false;
    int severity = 0;
    std::string message;
    PictureKind kind = PictureKind::other;
    Picture picture;
    uint32_t bands = 0;
    bool inOrder = true;
};

// With twoStreams a hybrid file's streams are read each through a file of its
// own, on two threads; otherwise through one file on this thread only.
Decoded decodeFile(const std::string& path, const std::string& name, bool twoStreams = true) {
    Decoded out;
    clearError();
    FILE* file = std::fopen(path.c_str(), "rb");
    FILE* again = twoStreams ? std::fopen(path.c_str(), "rb") : nullptr;
    if (file == nullptr || (twoStreams && again == nullptr)) {
        out.message = "cannot open " + path;
        return out;
    }
    helperThreadsWanted = twoStreams;
    uint32_t nextRow = 0;
    const auto start = [&](PictureKind kind, uint16_t width, uint16_t height) {
        out.kind = kind;
        out.picture.width = width;
        out.picture.height = height;
        out.picture.channels = 3;
        out.picture.pixels.assign(static_cast<size_t>(width) * height * 3, 0);
        return true;
    };
    const auto band = [&](uint32_t top, uint16_t rows, const uint8_t* rgb, size_t stride) {
        out.inOrder = out.inOrder && top == nextRow;
        nextRow = top + rows;
        out.bands++;
        const size_t rowBytes = static_cast<size_t>(out.picture.width) * 3;
        for (uint16_t r = 0; r < rows; r++)
            std::memcpy(out.picture.pixels.data() + (top + r) * rowBytes, rgb + r * stride, rowBytes);
        return true;
    };
    out.ok = decodeTrueColour(file, again, name.c_str(), start, band) == 1;
    helperThreadsWanted = true;
    out.severity = error;
    out.message = errorText;
    clearError();
    out.inOrder = out.inOrder && (!out.ok || nextRow == static_cast<uint32_t>(out.picture.height));
    return out;
}

struct Tolerance {
    int maximum = 0;
    double total = 0;
    size_t samples = 0;
    void add(int a, int b) {
        maximum = std::max(maximum, std::abs(a - b));
        total += std::abs(a - b);
        samples++;
    }
    double mean() const { return samples == 0 ? 0 : total / samples; }
};

class DexolanTrueColour : public ::testing::Test {
  protected:
    static ScratchDir* set;
    static std::vector<std::string> names;

    // The generated set with Pillow's pixels beside each picture, padded so that
    // mirvane keeps what it makes, and packed.
    static void SetUpTestSuite() {
        set = new ScratchDir;
        RunResult made = testutil::makeGifSet(set->path, "--ppm");
        ASSERT_EQ(made.status, 0) << made.err;
        names = testutil::gifNamesIn(set->path);
        for (const std::string& name : names) {
            const std::vector<uint8_t> gif = testutil::readFile(set->file(name + ".gif"));
            testutil::writeFile(set->file(name + ".src.gif"), testutil::padGif(gif, 400000));
        }
        RunResult packed = testutil::run(quote(testutil::programPath("mirvane")) + " -a '*.src.gif'", set->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    static void TearDownTestSuite() {
        delete set;
        set = nullptr;
    }
    ScratchDir dir;
};
ScratchDir* DexolanTrueColour::set = nullptr;
std::vector<std::string> DexolanTrueColour::names;

TEST_F(DexolanTrueColour, HybridFlatBlocksAreTheSourcePixelsAndBusyBlocksTheJpegStreams) {
    int hybrids = 0, unaligned = 0, withBoth = 0;
    for (const std::string& name : names) {
        const std::string packedPath = set->file(name + ".JPG");
        const std::vector<uint8_t> packed = testutil::readFile(packedPath);
        if (!startsAsHybrid(packed.data(), packed.size())) continue;
        hybrids++;
        Picture source;
        ASSERT_TRUE(testutil::readPnm(set->file(name + ".ppm"), source)) << name;
        const Decoded ours = decodeFile(packedPath, name + ".JPG");
        ASSERT_TRUE(ours.ok) << name << ": " << ours.message;
        EXPECT_TRUE(decodeFile(packedPath, name + ".JPG", false).picture.pixels == ours.picture.pixels)
            << name << ": one thread and two differ";
        EXPECT_EQ(ours.kind, PictureKind::hybrid);
        EXPECT_TRUE(ours.inOrder) << name;
        EXPECT_EQ(ours.bands, (static_cast<uint32_t>(source.height) + 7) / 8) << name;
        ASSERT_EQ(ours.picture.width, source.width) << name;
        ASSERT_EQ(ours.picture.height, source.height) << name;
        if (source.width % 16 != 0 || source.height % 8 != 0) unaligned++;
        const testutil::HybridPeerComparison peers = testutil::compareWithPeers(packed, source, ours.picture, dir.path);
        ASSERT_EQ(peers.failure, "") << name;
        if (peers.busyBlocks > 0 && peers.flatBlocks > 0) withBoth++;
        EXPECT_EQ(peers.flatSamplesWrong, 0u) << name << ": flat-block samples unlike the source";
        EXPECT_LE(peers.busyMaximum, 4) << name;
        EXPECT_LT(peers.busyMean, 1.0) << name;
    }
    EXPECT_GE(hybrids, 8);
    EXPECT_GE(unaligned, 3) << "sizes off the block grid";
    EXPECT_GE(withBoth, 4) << "hybrids with both kinds of block";
}

TEST_F(DexolanTrueColour, GifFilesAreTheirFirstImageAsPillowReadsIt) {
    for (const std::string& name : names) {
        Picture source;
        ASSERT_TRUE(testutil::readPnm(set->file(name + ".ppm"), source)) << name;
        const Decoded ours = decodeFile(set->file(name + ".gif"), name + ".gif");
        ASSERT_TRUE(ours.ok) << name << ": " << ours.message;
        EXPECT_EQ(ours.kind, PictureKind::gif);
        EXPECT_TRUE(ours.inOrder) << name;
        EXPECT_EQ(ours.picture.width, source.width) << name;
        EXPECT_EQ(ours.picture.height, source.height) << name;
        EXPECT_TRUE(ours.picture.pixels == source.pixels) << name;
    }
}

TEST_F(DexolanTrueColour, JpegFilesAreTheDecodersPixelsAsLibjpegGivesThem) {
    struct Case {
        const char* source;
        const char* options;
    };
    const Case cases[] = {
        {"p300x20_200c_photo", "-sample 2x2"}, {"p300x20_200c_photo", "-sample 1x1"},
        {"p17x9_200c_photo", "-sample 2x1"},   {"p129x20_256c_grey", "-grayscale"},
        {"p640x480_256c_photo", "-sample 2x2 -arithmetic"},
    };
    for (const Case& c : cases) {
        const std::string base = dir.file(c.source);
        RunResult made = testutil::run("cjpeg -quality 80 " + std::string(c.options) + " -outfile " +
                                       quote(base + ".jpg") + " " + quote(set->file(std::string(c.source) + ".ppm")) +
                                       " && djpeg -dct int -nosmooth -pnm -outfile " + quote(base + ".pnm") + " " +
                                       quote(base + ".jpg"));
        ASSERT_EQ(made.status, 0) << made.err;
        Picture peer;
        ASSERT_TRUE(testutil::readPnm(base + ".pnm", peer));
        const Decoded ours = decodeFile(base + ".jpg", "x.jpg");
        ASSERT_TRUE(ours.ok) << c.source << " " << c.options << ": " << ours.message;
        EXPECT_TRUE(decodeFile(base + ".jpg", "x.jpg", false).picture.pixels == ours.picture.pixels)
            << c.source << " " << c.options << ": one thread and two differ";
        EXPECT_EQ(ours.kind, PictureKind::jpeg);
        EXPECT_TRUE(ours.inOrder);
        ASSERT_EQ(ours.picture.width, peer.width);
        ASSERT_EQ(ours.picture.height, peer.height);
        Tolerance all;
        for (size_t i = 0; i < ours.picture.pixels.size(); i++)
            all.add(ours.picture.pixels[i], peer.channels == 1 ? peer.pixels[i / 3] : peer.pixels[i]);
        EXPECT_LE(all.maximum, 4) << c.source << " " << c.options;
        EXPECT_LT(all.mean(), 1.0) << c.source << " " << c.options;
    }
}

// Damaged and forged copies of one packed file: the message dexolan gives for
// the same file, and a band never delivered past the failure.
TEST_F(DexolanTrueColour, DamagedHybridFilesFailWithDexolansMessage) {
    const std::vector<uint8_t> good = testutil::readFile(set->file("p300x20_256c_mixed.JPG"));
    ASSERT_TRUE(startsAsHybrid(good.data(), good.size()));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> far = good, wider = good, cutData(good.begin(), good.begin() + good.size() * 3 / 4);
    far[12] = 0x7F;
    wider[7] = static_cast<uint8_t>(wider[7] + 1);
    const Case cases[] = {
        {"head.zel", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
        {"map.zel", std::vector<uint8_t>(good.begin(), good.begin() + 36)},
        {"far.zel", far},
        {"wider.zel", wider},
        {"data.zel", cutData},
    };
    for (const Case& c : cases) {
        testutil::writeFile(dir.file(c.name), c.bytes);
        RunResult program = testutil::run(quote(testutil::programPath("dexolan")) + " -a " + c.name, dir.path);
        const Decoded ours = decodeFile(dir.file(c.name), c.name);
        const Decoded oneThread = decodeFile(dir.file(c.name), c.name, false);
        EXPECT_EQ(oneThread.message, ours.message) << c.name << ": one thread and two fail apart";
        EXPECT_TRUE(oneThread.picture.pixels == ours.picture.pixels) << c.name << ": the bands before the damage";
        EXPECT_FALSE(ours.ok) << c.name;
        EXPECT_NE(ours.severity, 0) << c.name;
        ASSERT_FALSE(ours.message.empty()) << c.name;
        // dexolan prints the message after the file's progress line.
        const std::string err = program.err;
        EXPECT_TRUE(err.size() >= ours.message.size() &&
                    err.compare(err.size() - ours.message.size(), ours.message.size(), ours.message) == 0)
            << c.name << ": ours \"" << ours.message << "\", dexolan's \"" << err << "\"";
    }
    const Decoded none = decodeFile(set->file("manifest.json"), "manifest.json");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.severity, 2);
    EXPECT_EQ(none.message, "Not a JPEG File\n");
}

}  // namespace
