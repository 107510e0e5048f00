// libzel through its C interface, as a program that links the shared library
// sees it, held against the programs and independent readers:
//   - zel_pack and zel_unpack give mirvane's and dexolan's bytes over the
//     generated picture set, for every option;
//   - zel_decode's picture of a hybrid file: flat blocks the source GIF's pixels,
//     busy blocks libjpeg-turbo's decode of the file's JPEG stream; of GIF and
//     JPEG files, Pillow's and djpeg's pixels; zel_decode_rows and the formats
//     and strides alike; zel_probe as zelinfo describes the file;
//   - damaged, forged and cut-short files: an error code and the programs' own
//     message, never a crash; arguments checked;
//   - a library's manners: only zel_ symbols exported, SONAME libzel.so.1,
//     nothing printed, no file left, no descriptor, signal disposition, mask or
//     current directory changed, messages kept per thread, a callback that stops
//     and one that calls back.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hybridpeer.h"
#include "support/testutil.h"
#include "zel.h"

using testutil::Picture;
using testutil::quote;
using testutil::RunResult;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

namespace {

// What one call of zel_pack or zel_unpack gave. Bytes are filled only on ZEL_OK with a buffer, the
// message only otherwise, so a test can print the message on any failed status. The kind stays
// ZEL_OTHER after unpack, which has no kind to report.
struct Result {
    int status = -1;
    std::string message;
    Bytes bytes;
    zel_kind kind = ZEL_OTHER;
};

// The library's buffer is copied into the Result and released here, so a caller has nothing to
// free. The out pointer starts as null, which zel_free accepts, so the same path serves a failed
// call.
Result pack(const Bytes& gif, int quality, bool jpegOnly) {
    Result r;
    void* out = nullptr;
    size_t size = 0;
    r.status = zel_pack(gif.data(), gif.size(), quality, jpegOnly ? 1 : 0, &out, &size, &r.kind);
    if (r.status == ZEL_OK && out != nullptr)
        r.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
    else
        r.message = zel_message();
    // The message has been read by now, with no other library call between it and the one that
    // failed.
    zel_free(out);
    return r;
}

// Works as pack does, with the same ownership: the bytes are copied out and the library's buffer
// is freed on either outcome.
Result unpack(const Bytes& data) {
    Result r;
    void* out = nullptr;
    size_t size = 0;
    r.status = zel_unpack(data.data(), data.size(), &out, &size);
    if (r.status == ZEL_OK && out != nullptr)
        r.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
    else
        r.message = zel_message();
    zel_free(out);
    return r;
}

// What decode gives back: the status and message of whichever call failed, zel_probe or
// zel_decode, and the picture. After a failed probe the picture holds no pixels; after a failed
// zel_decode it has its size, but the pixels are not to be relied on.
struct Decoded {
    int status = -1;
    std::string message;
    Picture picture;
};

// Probes first, because the caller must provide the pixels and only the probe tells how many. The
// format's enum value serves as the number of bytes per pixel, so 300 x 20 in ZEL_RGB8 takes 300 *
// 20 * 3 = 18000 bytes.
Decoded decode(const Bytes& data, zel_format format = ZEL_RGB8) {
    Decoded d;
    zel_info info;
    d.status = zel_probe(data.data(), data.size(), &info);
    if (d.status == ZEL_OK) {
        d.picture.width = static_cast<int>(info.width);
        d.picture.height = static_cast<int>(info.height);
        d.picture.channels = format;
        d.picture.pixels.assign(static_cast<size_t>(info.width) * info.height * format, 0);
        // Stride 0 asks for rows packed without gaps, which is how the buffer was sized and how
        // the reference pictures lie in memory.
        d.status = zel_decode(data.data(), data.size(), format, d.picture.pixels.data(), 0);
    }
    if (d.status != ZEL_OK) d.message = zel_message();
    return d;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The sizes are compared first because the unsigned subtraction would wrap for a text shorter than
// the tail. An empty tail matches any text, so callers check separately that a message is not
// empty.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Quoted because the result is pasted into a command line, where a blank in the path would split
// it.
std::string programPath(const std::string& name) { return quote(testutil::programPath(name)); }

// The set is built once for the whole suite, as making and packing it is costly next to one test,
// and the tests only take files from it. What they write goes to dir, fresh for each test, or to
// folders they create themselves, so no test depends on the order of the others.
class ZelLibrary : public ::testing::Test {
  protected:
    // The generated set with Pillow's pixels beside each picture; each picture
    // also padded (name_pad.gif), so that mirvane keeps what it makes of it.
    static ScratchDir* set;
    static std::vector<std::string> sources;  // file names of the GIFs, padded and not

    static void SetUpTestSuite() {
        set = new ScratchDir;
        // The ASSERTs here end only this function; the .JPG files and the source list that the
        // tests use exist only if it ran to its end.
        RunResult made = testutil::makeGifSet(set->path, "--ppm");
        ASSERT_EQ(made.status, 0) << made.err;
        // The names are listed before the first padded copy is written, so no copy is padded
        // again. Later calls of gifNamesIn do see the copies, which is why some tests skip names
        // with _pad.
        for (const std::string& name : testutil::gifNamesIn(set->path)) {
            const Bytes gif = testutil::readFile(set->file(name + ".gif"));
            testutil::writeFile(set->file(name + "_pad.gif"), testutil::padGif(gif, 300000));
            sources.push_back(name + ".gif");
            sources.push_back(name + "_pad.gif");
        }
        // The pattern is quoted, so mirvane gets it unexpanded. Run without further options, it
        // leaves a <base>.JPG for each GIF, and these files are the input of most tests below.
        RunResult packed = testutil::run(programPath("mirvane") + " -a '*.gif'", set->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    // The source list is cleared as well as the folder, since a repeated run of the suite appends
    // to it again and would otherwise name each file twice.
    static void TearDownTestSuite() {
        delete set;
        set = nullptr;
        sources.clear();
    }
    // Cuts at the first dot, so "p17x9_200c_photo_pad.gif" gives "p17x9_200c_photo_pad". The names
    // in use must hold no dot before the extension.
    static std::string base(const std::string& file) { return file.substr(0, file.find('.')); }
    ScratchDir dir;
};
ScratchDir* ZelLibrary::set = nullptr;
std::vector<std::string> ZelLibrary::sources;

// ---- The programs' bytes ----

TEST_F(ZelLibrary, PackGivesMirvanesFileForEveryOption) {
    // One setting in both its forms: the program's command line and the arguments zel_pack gets
    // for the same result.
    struct Option {
        const char* arguments;
        int quality;
        bool jpegOnly;
    };
    // The first two rows tie mirvane's default to quality 55. The value after -q is handed to the
    // library as it stands, 200 too, so both sides must treat an outlying quality alike.
    const Option options[] = {{"", 55, false},    {"-j", 55, true},      {"-q30", 30, false},
                              {"-q90 -j", 90, true}, {"-q200", 200, false}, {"-q3", 3, false}};
    // Counts the results by kind, with the enum value as index, so the values must stay below 4.
    int kinds[4] = {};
    for (const Option& option : options) {
        // A new folder for each option, because the outputs have the same names whatever the
        // option and a stale one could pass for this run's.
        ScratchDir run;
        for (const std::string& source : sources)
            std::filesystem::copy_file(set->file(source), run.file(source));
        RunResult program = testutil::run(programPath("mirvane") + " -a " + option.arguments + " '*.gif'", run.path);
        ASSERT_EQ(program.status, 0) << program.err;
        for (const std::string& source : sources) {
            // The output is called .JPG even where mirvane kept a GIF, so the expected kind has to
            // come from the first bytes and not from the name.
            const Bytes expected = testutil::readFile(run.file(base(source) + ".JPG"));
            const Result ours = pack(testutil::readFile(set->file(source)), option.quality, option.jpegOnly);
            ASSERT_EQ(ours.status, ZEL_OK) << source << " " << option.arguments << ": " << ours.message;
            EXPECT_TRUE(ours.bytes == expected) << source << " " << option.arguments << ": " << ours.bytes.size()
                                                << " bytes, mirvane's " << expected.size();
            // A hybrid file starts with "zel1" and a JPEG stream with 0xFF; anything else is taken
            // as a GIF kept as it was. The length tests come first so that a very short output is
            // not read past its end.
            const zel_kind kind = expected.size() >= 4 && std::memcmp(expected.data(), "zel1", 4) == 0 ? ZEL_HYBRID
                                  : expected.size() >= 3 && expected[0] == 0xFF                     ? ZEL_JPEG
                                                                                                     : ZEL_GIF;
            EXPECT_EQ(ours.kind, kind) << source << " " << option.arguments;
            kinds[ours.kind]++;
        }
    }
    // These floors keep the comparisons above from passing on a picture set that no longer leads
    // to all three kinds.
    EXPECT_GT(kinds[ZEL_HYBRID], 20);
    EXPECT_GT(kinds[ZEL_JPEG], 20);
    EXPECT_GT(kinds[ZEL_GIF], 5) << "sources kept as they were";
}

TEST_F(ZelLibrary, UnpackGivesDexolansFileForEveryKind) {
    // mirvane's outputs (hybrid, plain JPEG, GIF copies), JPEG files of other
    // codings from cjpeg, and the GIF set itself, each kind in a folder of its own.
    ScratchDir packed, coded, gifs;
    for (const std::string& source : sources)
        std::filesystem::copy_file(set->file(base(source) + ".JPG"), packed.file(base(source) + ".JPG"));
    // The codings and the picture names below are walked in step, the third coding with the third
    // name, so both lists must keep the same length.
    const char* const codings[] = {"-sample 2x2", "-sample 1x1", "-grayscale", "-sample 2x1 -arithmetic",
                                   "-sample 2x2 -restart 3"};
    int coding = 0;
    for (const char* name : {"p640x480_256c_photo", "p300x20_200c_photo", "p17x9_200c_photo", "p100x37_256c_photo",
                             "p129x20_256c_grey"}) {
        // cjpeg reads the PPM files that were made beside the GIFs, so these JPEG streams come
        // from another encoder than mirvane.
        RunResult made = testutil::run("cjpeg -quality 70 " + std::string(codings[coding]) + " -outfile " +
                                       quote(coded.file(std::string(name) + ".jpg")) + " " +
                                       quote(set->file(std::string(name) + ".ppm")));
        ASSERT_EQ(made.status, 0) << made.err;
        coding++;
    }
    // The padded copies are left out here; they take part through their packed files in the first
    // folder.
    for (const std::string& name : testutil::gifNamesIn(set->path))
        if (name.find("_pad") == std::string::npos)
            std::filesystem::copy_file(set->file(name + ".gif"), gifs.file(name + ".gif"));
    int compared = 0;
    for (const ScratchDir* folder : {&packed, &coded, &gifs}) {
        // The inputs are listed before dexolan runs, because it writes its .GIF files into the
        // same folder and they would be taken for inputs as well. In the last folder x.gif and
        // x.GIF lie side by side, which needs a file system that tells case apart.
        std::vector<std::string> inputs;
        for (const auto& entry : std::filesystem::directory_iterator(folder->path))
            inputs.push_back(entry.path().filename().string());
        RunResult program = testutil::run(programPath("dexolan") + " -a '*'", folder->path);
        ASSERT_EQ(program.status, 0) << program.err;
        for (const std::string& input : inputs) {
            const Bytes expected = testutil::readFile(folder->file(base(input) + ".GIF"));
            // Stops on an empty expected file, which would make the comparison below meaningless.
            ASSERT_FALSE(expected.empty()) << input;
            const Result ours = unpack(testutil::readFile(folder->file(input)));
            ASSERT_EQ(ours.status, ZEL_OK) << input << ": " << ours.message;
            EXPECT_TRUE(ours.bytes == expected) << input;
            compared++;
        }
    }
    // Keeps the test from passing with hardly a file compared, should the folders come out nearly
    // empty.
    EXPECT_GT(compared, 80);
}

// ---- The true-colour picture ----

TEST_F(ZelLibrary, HybridDecodesToSourceFlatBlocksAndDjpegsBusyBlocks) {
    // Both are counted to show at the end that the set really held hybrid files, and some whose
    // right or bottom blocks are cut by the picture's edge.
    int hybrids = 0, unaligned = 0;
    for (const std::string& source : sources) {
        // Only the padded sources are used, since for the others mirvane may have kept the GIF.
        if (source.find("_pad") == std::string::npos) continue;
        const Bytes file = testutil::readFile(set->file(base(source) + ".JPG"));
        zel_info info;
        ASSERT_EQ(zel_probe(file.data(), file.size(), &info), ZEL_OK) << source << ": " << zel_message();
        if (info.kind != ZEL_HYBRID) continue;
        hybrids++;
        Picture picture;
        // The reference is the picture of the unpadded GIF: "x_pad.gif" is looked up as "x.ppm".
        // This relies on padding changing the file and not its pixels.
        ASSERT_TRUE(testutil::readPnm(set->file(replaced(source, "_pad.gif", ".ppm")), picture)) << source;
        // Blocks are 16 pixels wide and 8 high, so any other size leaves partial blocks: at 300 x
        // 20 the last column is 12 pixels wide and the last row of blocks 4 high.
        if (picture.width % 16 != 0 || picture.height % 8 != 0) unaligned++;
        const Decoded ours = decode(file);
        ASSERT_EQ(ours.status, ZEL_OK) << source << ": " << ours.message;
        const testutil::HybridPeerComparison peers = testutil::compareWithPeers(file, picture, ours.picture, dir.path);
        ASSERT_EQ(peers.failure, "") << source;
        // Flat blocks are stored without loss and must match exactly. Busy blocks went through
        // JPEG, where two correct decoders may round differently, so single samples may be off by
        // up to 4 while the mean has to stay under 1.
        EXPECT_EQ(peers.flatSamplesWrong, 0u) << source;
        EXPECT_LE(peers.busyMaximum, 4) << source;
        EXPECT_LT(peers.busyMean, 1.0) << source;

        // The probe as zelinfo describes the file.
        RunResult described = testutil::run(programPath("zelinfo") + " " + quote(set->file(base(source) + ".JPG")));
        char expected[200];
        // The text begins with the colon after the file name and ends with a comma, so each number
        // is matched whole, not as part of a longer one.
        std::snprintf(expected, sizeof expected, ": hybrid %ux%u, %u colours, %u flat blocks, %u busy blocks,",
                      info.width, info.height, info.colours, info.flat_blocks, info.busy_blocks);
        EXPECT_NE(described.out.find(expected), std::string::npos) << described.out << " against " << expected;
    }
    EXPECT_GE(hybrids, 8);
    EXPECT_GE(unaligned, 3);
}

TEST_F(ZelLibrary, GifAndJpegFilesDecodeAsPillowAndDjpegReadThem) {
    for (const std::string& name : testutil::gifNamesIn(set->path)) {
        if (name.find("_pad") != std::string::npos) continue;
        Picture expected;
        ASSERT_TRUE(testutil::readPnm(set->file(name + ".ppm"), expected));
        const Bytes gif = testutil::readFile(set->file(name + ".gif"));
        const Decoded ours = decode(gif);
        ASSERT_EQ(ours.status, ZEL_OK) << name << ": " << ours.message;
        EXPECT_TRUE(ours.picture.pixels == expected.pixels) << name;
        zel_info info;
        ASSERT_EQ(zel_probe(gif.data(), gif.size(), &info), ZEL_OK);
        EXPECT_EQ(info.kind, ZEL_GIF);
        EXPECT_EQ(info.images, 1u);
        // The block counts mean something for hybrid files only; both are unsigned, so a sum of 0
        // shows that neither was set.
        EXPECT_EQ(info.flat_blocks + info.busy_blocks, 0u);
    }
    // Covers subsampled colour, a single component and arithmetic coding, each made by cjpeg and
    // read back by djpeg as the peer.
    for (const char* options : {"-sample 2x2", "-grayscale", "-sample 1x1 -arithmetic"}) {
        RunResult made = testutil::run("cjpeg -quality 85 " + std::string(options) + " -outfile " +
                                       quote(dir.file("x.jpg")) + " " + quote(set->file("p300x20_200c_photo.ppm")) +
                                       " && djpeg -dct int -nosmooth -pnm -outfile " + quote(dir.file("x.pnm")) + " " +
                                       quote(dir.file("x.jpg")));
        ASSERT_EQ(made.status, 0) << made.err;
        Picture peer;
        ASSERT_TRUE(testutil::readPnm(dir.file("x.pnm"), peer));
        const Bytes jpeg = testutil::readFile(dir.file("x.jpg"));
        const Decoded ours = decode(jpeg);
        ASSERT_EQ(ours.status, ZEL_OK) << options << ": " << ours.message;
        // djpeg writes a grey file with one sample per pixel, while ZEL_RGB8 has three. Samples 3,
        // 4 and 5 of ours are therefore all held against sample 3 / 3 = 1 of the peer.
        int maximum = 0;
        for (size_t i = 0; i < ours.picture.pixels.size(); i++)
            maximum = std::max(maximum, std::abs(ours.picture.pixels[i] -
                                                 (peer.channels == 1 ? peer.pixels[i / 3] : peer.pixels[i])));
        EXPECT_LE(maximum, 4) << options;
        zel_info info;
        ASSERT_EQ(zel_probe(jpeg.data(), jpeg.size(), &info), ZEL_OK);
        EXPECT_EQ(info.kind, ZEL_JPEG);
        // A grey JPEG is reported with 256 colours and a colour one with 0, so 0 does not mean a
        // failed probe.
        EXPECT_EQ(info.colours, peer.channels == 1 ? 256u : 0u) << options;
    }
}

// What collectBand gathers, passed through the library as the user pointer. With stopAfter at -1
// the callback lets the decode run on, as the count of bands cannot equal it. A reentered value of
// -2 means that the call from inside has not been tried; a caller who sets another value leaves
// that call out.
struct Bands {
    std::vector<uint32_t> tops, heights;
    Bytes pixels;
    uint32_t width = 0;
    int stopAfter = -1;
    int reentered = -2;
};

// Copies each row without the bytes between rows, so the pixels end up as one close-packed picture
// whatever stride the library uses. It takes 4 bytes per pixel and so suits bands in ZEL_RGBA8.
int collectBand(void* user, uint32_t y, uint32_t rows, uint32_t width, const unsigned char* pixels, size_t stride) {
    auto* bands = static_cast<Bands*>(user);
    bands->tops.push_back(y);
    bands->heights.push_back(rows);
    bands->width = width;
    for (uint32_t r = 0; r < rows; r++)
        bands->pixels.insert(bands->pixels.end(), pixels + r * stride, pixels + r * stride + width * 4);
    if (bands->reentered == -2) {
        zel_info info;
        // Empty data outside a callback gives ZEL_EKIND, so ZEL_EBUSY here shows that the library
        // looks for a running call before it looks at the data.
        bands->reentered = zel_probe(pixels, 0, &info);
    }
    // Any other value than 0 stops the decode. The band is recorded before this test, so stopAfter
    // = 2 leaves two bands and not one.
    return static_cast<int>(bands->tops.size()) == bands->stopAfter ? 1 : 0;
}

TEST_F(ZelLibrary, RowsFormatsAndStridesGiveThePictureAlike) {
    // Sizes with a cut last band, a large picture and an interlaced source, so that bands, edges
    // and row order are all put to the test.
    for (const char* name : {"p300x20_256c_mixed", "p640x480_200c_mixed", "p129x20_16c_mixed_il"}) {
        const Bytes file = testutil::readFile(set->file(std::string(name) + "_pad.JPG"));
        const Decoded rgb = decode(file);
        ASSERT_EQ(rgb.status, ZEL_OK) << name << ": " << rgb.message;
        const uint32_t width = static_cast<uint32_t>(rgb.picture.width), height = static_cast<uint32_t>(rgb.picture.height);

        Bands bands;
        ASSERT_EQ(zel_decode_rows(file.data(), file.size(), ZEL_RGBA8, collectBand, &bands), ZEL_OK) << zel_message();
        EXPECT_EQ(bands.reentered, ZEL_EBUSY) << "a call from inside the callback";
        EXPECT_EQ(bands.width, width);
        // Bands come from top to bottom, 8 rows each but for the last: a height of 20 gives tops
        // 0, 8 and 16 with heights 8, 8 and 4.
        for (size_t b = 0; b < bands.tops.size(); b++) {
            EXPECT_EQ(bands.tops[b], 8 * b) << name;
            EXPECT_EQ(bands.heights[b], std::min<uint32_t>(8, height - 8 * static_cast<uint32_t>(b))) << name;
        }
        // Has to be an ASSERT, since the loop below indexes both pictures by this size.
        ASSERT_EQ(bands.pixels.size(), static_cast<size_t>(width) * height * 4);
        bool same = true;
        for (size_t i = 0; i < static_cast<size_t>(width) * height; i++)
            same = same && std::memcmp(&bands.pixels[i * 4], &rgb.picture.pixels[i * 3], 3) == 0 &&
                   bands.pixels[i * 4 + 3] == 255;
        EXPECT_TRUE(same) << name << ": RGBA bands unlike the RGB picture";

        // Rows further apart than they are wide: the gaps keep their bytes.
        const size_t stride = width * 3 + 13;
        // The filler shows up any write between the rows. The buffer holds a full stride for the
        // last row too, so the gap behind it is also checked.
        Bytes spaced(stride * height, 0xA5);
        ASSERT_EQ(zel_decode(file.data(), file.size(), ZEL_RGB8, spaced.data(), stride), ZEL_OK);
        size_t wrongRows = 0, touchedGaps = 0;
        for (uint32_t y = 0; y < height; y++) {
            wrongRows += std::memcmp(&spaced[y * stride], &rgb.picture.pixels[y * width * 3], width * 3) != 0;
            for (size_t g = width * 3; g < stride; g++) touchedGaps += spaced[y * stride + g] != 0xA5;
        }
        EXPECT_EQ(wrongRows, 0u) << name;
        EXPECT_EQ(touchedGaps, 0u) << name;

        // This run tests only the stop: reentered is set to 0 so that the callback makes no call
        // of its own. With 20 rows there are three bands, so stopping at the second leaves one
        // undelivered and ZEL_ESTOPPED is due.
        Bands stopped;
        stopped.stopAfter = 2;
        stopped.reentered = 0;
        EXPECT_EQ(zel_decode_rows(file.data(), file.size(), ZEL_RGBA8, collectBand, &stopped),
                  height > 16 ? ZEL_ESTOPPED : ZEL_OK)
            << name;
        EXPECT_EQ(stopped.tops.size(), std::min<size_t>(2, (height + 7) / 8)) << name;
    }
}

// ---- Bad input ----

// Damaged and forged copies of packed files: zel_unpack and zel_decode fail
// with the message dexolan prints for the same file, the file named <input>.
TEST_F(ZelLibrary, DamagedFilesFailWithTheProgramsMessage) {
    const Bytes hybrid = testutil::readFile(set->file("p300x20_256c_mixed_pad.JPG"));
    const Bytes jpeg = testutil::readFile(set->file("p640x480_256c_photo_pad.JPG"));
    // The edits below use offsets of the hybrid layout and of a JPEG stream, so the test ends here
    // if mirvane made something else of these pictures.
    ASSERT_EQ(std::memcmp(hybrid.data(), "zel1", 4), 0);
    ASSERT_EQ(jpeg[0], 0xFF);
    Bytes far = hybrid, wider = hybrid, spoilt = jpeg, tall = hybrid;
    far[15] = 3;  // the JPEG stream inside the block map
    // Bytes 6 and 7 hold the width, high byte first: 300 is 0x012C, and the new low byte 0x3C
    // makes it 316. That is 20 blocks a row instead of 19, which still fit the same 3 map bytes,
    // so the map keeps its size and the fault shows only against the streams.
    wider[7] = static_cast<uint8_t>(wider[7] + 16);
    for (size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; i++) spoilt[i] = 0xFF;
    // The JPEG stream's frame says 2 x 2 sampling for its first component: units
    // 16 rows tall, which the blocks cannot be cut from.
    const uint32_t jpegAt = static_cast<uint32_t>(hybrid[12]) << 24 | hybrid[13] << 16 | hybrid[14] << 8 | hybrid[15];
    // Walks the JPEG segments from behind the two-byte start marker. A segment's length counts its
    // own two bytes but not the marker, hence the step of 2 plus the length. In a baseline frame
    // header (0xC0) the first component's sampling factors lie 11 bytes after the marker's start,
    // and 0x22 means 2 across and 2 down.
    for (size_t at = jpegAt + 2; at + 12 < tall.size(); at += 2 + (tall[at + 2] << 8 | tall[at + 3]))
        if (tall[at + 1] == 0xC0) {
            tall[at + 11] = 0x22;
            break;
        }
    struct Case {
        const char* what;
        Bytes bytes;
        int status;
    };
    // The cuts are placed by the layout: 20 bytes end inside the 32-byte header, and 36 end inside
    // the map, which for 300 x 20 takes 3 rows of 3 bytes and so reaches to 41.
    const Case cases[] = {
        {"header cut", Bytes(hybrid.begin(), hybrid.begin() + 20), ZEL_EDATA},
        {"map cut", Bytes(hybrid.begin(), hybrid.begin() + 36), ZEL_EDATA},
        {"offset in the map", far, ZEL_EDATA},
        {"header wider than the streams", wider, ZEL_EDATA},
        {"streams cut", Bytes(hybrid.begin(), hybrid.begin() + hybrid.size() * 2 / 3), ZEL_EDATA},
        {"tall units", tall, ZEL_EDATA},
        {"JPEG cut", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 3), ZEL_EDATA},
        {"JPEG spoilt", spoilt, ZEL_EDATA},
        {"no picture at all", Bytes{'h', 'e', 'l', 'l', 'o'}, ZEL_EKIND},
    };
    for (const Case& c : cases) {
        testutil::writeFile(dir.file("in.JPG"), c.bytes);
        // The library has no file name and says <input> instead, so the program's output is
        // brought to the same wording before the two are compared.
        const std::string err =
            replaced(testutil::run(programPath("dexolan") + " -a in.JPG", dir.path).err, "in.JPG", "<input>");
        const Result unpacked = unpack(c.bytes);
        EXPECT_EQ(unpacked.status, c.status) << c.what << ": " << unpacked.message;
        // Needed because endsWith accepts an empty message, which the next check would then let
        // pass.
        EXPECT_FALSE(unpacked.message.empty()) << c.what;
        EXPECT_TRUE(endsWith(err, unpacked.message + "\n")) << c.what << ": \"" << unpacked.message
                                                            << "\", dexolan says \"" << err << "\"";
        const Decoded decoded = decode(c.bytes);
        EXPECT_EQ(decoded.status, c.status) << c.what << ": " << decoded.message;
        // For plain JPEG files only the status of zel_decode is compared, not its wording. The
        // search from position 0 is a test for the beginning "JPEG"; data that is no picture is
        // left out by its status.
        if (c.status == ZEL_EDATA && std::string(c.what).rfind("JPEG", 0) != 0) {
            EXPECT_TRUE(endsWith(err, decoded.message + "\n")) << c.what << ": \"" << decoded.message
                                                               << "\", dexolan says \"" << err << "\"";
        }
    }
}

// A JPEG file whose DNL segment before the scan gives another height than its
// frame header: the decoder delivers the DNL's rows, the caller's pixels were
// sized by zel_probe's. Taller or shorter, the decode is refused with a message
// and writes nothing past the pixels (the sanitizer build watches the buffer).
TEST_F(ZelLibrary, ScanOfAnotherSizeThanTheHeaderIsRefused) {
    const Bytes jpeg = testutil::readFile(set->file("p640x480_256c_photo_pad.JPG"));
    ASSERT_EQ(jpeg[0], 0xFF);
    // Steps from segment to segment up to the start of the scan (0xDA), the place where the new
    // segment goes in. The walk cannot go further, as the coded data behind that marker has no
    // lengths to step by.
    size_t scan = 2;
    while (scan + 4 < jpeg.size() && jpeg[scan + 1] != 0xDA) scan += 2 + (jpeg[scan + 2] << 8 | jpeg[scan + 3]);
    ASSERT_LT(scan + 4, jpeg.size());
    // One height below the header's 480 and one far above it, so both too few and too many rows
    // are tried.
    for (const uint16_t rows : {uint16_t{8}, uint16_t{4000}}) {
        SCOPED_TRACE(rows);
        Bytes withDnl(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan));
        // A DNL segment is its marker, a length of 4 and the number of lines, high byte first:
        // 4000 goes in as 0x0F 0xA0.
        const uint8_t dnl[] = {0xFF, 0xDC, 0x00, 0x04, static_cast<uint8_t>(rows >> 8), static_cast<uint8_t>(rows)};
        withDnl.insert(withDnl.end(), dnl, dnl + sizeof dnl);
        withDnl.insert(withDnl.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan), jpeg.end());
        zel_info info;
        ASSERT_EQ(zel_probe(withDnl.data(), withDnl.size(), &info), ZEL_OK);
        // The probe goes by the frame header and still says 480, so the buffer below is sized for
        // a height that the decoder will not deliver.
        EXPECT_EQ(info.height, 480u);
        std::vector<unsigned char> pixels(static_cast<size_t>(info.width) * info.height * 3);
        EXPECT_EQ(zel_decode(withDnl.data(), withDnl.size(), ZEL_RGB8, pixels.data(), 0), ZEL_EDATA);
        EXPECT_NE(std::string(zel_message()).find("decodes to 640x" + std::to_string(rows)), std::string::npos)
            << zel_message();
        Bands collected;
        EXPECT_EQ(zel_decode_rows(withDnl.data(), withDnl.size(), ZEL_RGB8, collectBand, &collected), ZEL_EDATA);
        // The refusal has to come before the first band, or a caller would have been handed rows
        // of a picture that then fails.
        EXPECT_TRUE(collected.tops.empty());
    }
}

// Damaged GIFs and a GIF of two images: zel_pack and zel_decode fail with
// mirvane's message; only a GIF of one image is packed.
TEST_F(ZelLibrary, BadGifsFailWithMirvanesMessage) {
    const Bytes gif = testutil::readFile(set->file("p640x480_200c_mixed.gif"));
    Bytes spoilt = gif;
    // Changes every seventh byte from 400 to 40 bytes before the end, so the fault lies in the
    // image data while the end of the file stays whole. The mask is not zero, so each byte touched
    // does change. The GIF must be longer than 400 bytes, or the start index would wrap.
    for (size_t i = gif.size() - 400; i < gif.size() - 40; i += 7) spoilt[i] ^= 0x5A;
    // The two pictures are filled with different values because Pillow drops a frame that equals
    // the one before it, which would leave a GIF of one image.
    RunResult two = testutil::run(std::string(testutil::python) +
                                  " -c \"from PIL import Image; a = Image.new('P', (20, 10), 1); b = Image.new('P', "
                                  "(20, 10), 2); a.save('two.gif', save_all=True, append_images=[b], duration=100)\"",
                                  dir.path);
    ASSERT_EQ(two.status, 0) << two.err;
    struct Case {
        const char* what;
        Bytes bytes;
        int packStatus, decodeStatus;
    };
    // The last two rows differ in their statuses: they are sound files that zel_pack does not take
    // as input but zel_decode can show.
    const Case cases[] = {
        {"cut", Bytes(gif.begin(), gif.begin() + gif.size() * 3 / 5), ZEL_EDATA, ZEL_EDATA},
        {"spoilt", spoilt, ZEL_EDATA, ZEL_EDATA},
        {"two images", testutil::readFile(dir.file("two.gif")), ZEL_EKIND, ZEL_OK},
        {"a JPEG", testutil::readFile(set->file("p640x480_256c_photo_pad.JPG")), ZEL_EKIND, ZEL_OK},
    };
    for (const Case& c : cases) {
        testutil::writeFile(dir.file("in.gif"), c.bytes);
        const std::string err =
            replaced(testutil::run(programPath("mirvane") + " -a in.gif", dir.path).err, "in.gif", "<input>");
        const Result packed = pack(c.bytes, 55, false);
        EXPECT_EQ(packed.status, c.packStatus) << c.what << ": " << packed.message;
        // An empty message would be found in any output, so the search below would prove nothing
        // without this check.
        ASSERT_FALSE(packed.message.empty()) << c.what;
        EXPECT_NE(err.find(packed.message), std::string::npos) << c.what << ": \"" << packed.message
                                                               << "\", mirvane says \"" << err << "\"";
        const Decoded decoded = decode(c.bytes);
        EXPECT_EQ(decoded.status, c.decodeStatus) << c.what << ": " << decoded.message;
        if (c.decodeStatus != ZEL_OK) {
            EXPECT_NE(err.find(decoded.message), std::string::npos) << c.what << ": " << decoded.message;
        }
    }
    zel_info info;
    const Bytes twoImages = testutil::readFile(dir.file("two.gif"));
    ASSERT_EQ(zel_probe(twoImages.data(), twoImages.size(), &info), ZEL_OK);
    EXPECT_EQ(info.images, 2u);
}

// A small hybrid file cut at every length, and forged with a huge size: every
// call ends with a code (and, failing, a message), and none reads past the end
// (the sanitizer build holds each cut in a buffer of exactly its length).
TEST_F(ZelLibrary, EveryCutOfAFileEndsCleanly) {
    const Bytes whole = testutil::readFile(set->file("p129x20_16c_mixed_il_pad.JPG"));
    ASSERT_EQ(std::memcmp(whole.data(), "zel1", 4), 0);
    // The 32-byte header and the block map: 129 pixels make nine blocks of 16, whose bits need 2
    // bytes, and 20 rows make three rows of blocks. A shorter cut lacks part of the map, so the
    // probe must refuse it; from here on it may go either way.
    const size_t mapEnd = 32 + 3 * 2;
    int decodedAnyway = 0;
    for (size_t length = 0; length < whole.size(); length++) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
        zel_info info;
        const int probed = zel_probe(cut.data(), cut.size(), &info);
        if (length < mapEnd) {
            EXPECT_NE(probed, ZEL_OK) << length;
        }
        if (probed != ZEL_OK) {
            EXPECT_STRNE(zel_message(), "") << length;
        }
        // Sized for the whole picture, whatever the probe said. A cut does not alter the width and
        // height in the header, so a decode that gets that far needs no more than this.
        Bytes pixels(129 * 20 * 3);
        // An empty vector may have a null data pointer, so the decode is left out for length 0.
        // The message checked below is then the one left by the failed probe.
        const int decoded = cut.empty() ? ZEL_EKIND : zel_decode(cut.data(), cut.size(), ZEL_RGB8, pixels.data(), 0);
        if (decoded == ZEL_OK) {
            decodedAnyway++;
        } else {
            EXPECT_STRNE(zel_message(), "") << length;
        }
        // ZEL_EINVAL is for wrong arguments; a damaged file must be told apart from a mistake of
        // the caller.
        EXPECT_NE(decoded, ZEL_EINVAL) << length;
    }
    // Only the GIF stream's last bytes (its end code's sub-block, terminator,
    // trailer) can go without the picture noticing.
    EXPECT_LT(decodedAnyway, 8);

    // A header claiming 65535 x 65535 over the same small streams.
    Bytes huge = whole;
    // Bytes 6 to 9 are width and height. At 65535 each the map would need 4096 blocks / 8 = 512
    // bytes for each of 8192 rows, 4 MiB in all, far more than this file holds.
    huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
    zel_info info;
    const int probed = zel_probe(huge.data(), huge.size(), &info);
    EXPECT_EQ(probed, ZEL_EDATA) << "the streams lie inside the block map now: " << zel_message();
    void* gif = nullptr;
    size_t size = 0;
    EXPECT_EQ(zel_unpack(huge.data(), huge.size(), &gif, &size), ZEL_EDATA);
    // On failure the out pointer is null, so a caller has nothing to release.
    EXPECT_EQ(gif, nullptr);
}

TEST_F(ZelLibrary, ArgumentsAreChecked) {
    const Bytes file = testutil::readFile(set->file("p300x20_256c_mixed_pad.JPG"));
    const Bytes gif = testutil::readFile(set->file("p300x20_256c_mixed.gif"));
    unsigned char pixels[300 * 20 * 4];
    void* out = nullptr;
    size_t size = 0;
    zel_info info;
    const auto noRows = [](void*, uint32_t, uint32_t, uint32_t, const unsigned char*, size_t) { return 0; };
    struct Case {
        const char* what;
        int status, expected;
    };
    // All the calls are made, in this order, while the array is filled. By the time the loop runs,
    // zel_message speaks of the last failure only, so the loop checks statuses and not messages.
    const Case cases[] = {
        {"probe without info", zel_probe(file.data(), file.size(), nullptr), ZEL_EINVAL},
        {"probe of null data", zel_probe(nullptr, 10, &info), ZEL_EINVAL},
        {"probe of nothing", zel_probe(nullptr, 0, &info), ZEL_EKIND},
        {"decode without pixels", zel_decode(file.data(), file.size(), ZEL_RGB8, nullptr, 0), ZEL_EINVAL},
        {"decode to format 5", zel_decode(file.data(), file.size(), static_cast<zel_format>(5), pixels, 0), ZEL_EINVAL},
        {"decode with a short stride", zel_decode(file.data(), file.size(), ZEL_RGBA8, pixels, 300 * 3), ZEL_EINVAL},
        {"rows without a callback", zel_decode_rows(file.data(), file.size(), ZEL_RGB8, nullptr, nullptr), ZEL_EINVAL},
        {"rows of nothing", zel_decode_rows(file.data(), 3, ZEL_RGB8, noRows, nullptr), ZEL_EKIND},
        {"unpack without out", zel_unpack(file.data(), file.size(), nullptr, &size), ZEL_EINVAL},
        {"pack at quality 0", zel_pack(gif.data(), gif.size(), 0, 0, &out, &size, nullptr), ZEL_EINVAL},
        {"pack of a hybrid", zel_pack(file.data(), file.size(), 55, 0, &out, &size, nullptr), ZEL_EKIND},
        {"size in format 2", zel_decoded_size(file.data(), file.size(), static_cast<zel_format>(2), &size), ZEL_EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.what;
        // Makes sure that each status met here has a text of its own in zel_strerror.
        EXPECT_NE(std::string(zel_strerror(c.status)), "unknown status") << c.what;
    }
    EXPECT_EQ(out, nullptr);
    // Repeated from the table so that the message is read right after the call it belongs to.
    EXPECT_EQ(zel_pack(file.data(), file.size(), 55, 0, &out, &size, nullptr), ZEL_EKIND);
    EXPECT_STREQ(zel_message(), "Not a GIF File");
    EXPECT_EQ(zel_decoded_size(file.data(), file.size(), ZEL_RGBA8, &size), ZEL_OK);
    EXPECT_EQ(size, 300u * 20 * 4);
    EXPECT_STREQ(zel_version(), "1.5");
    zel_free(nullptr);
}

// ---- A library's manners ----

std::string libraryPath() {
    // Asks the dynamic linker which file holds zel_version, so the checks run on the library this
    // process has really loaded and not on another copy. An empty result, or the path of the test
    // program itself, fails the caller's search for libzel.so.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&zel_version), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

TEST_F(ZelLibrary, ExportsItsInterfaceOnlyUnderItsSoname) {
    const std::string path = libraryPath();
    ASSERT_NE(path.find("libzel.so"), std::string::npos) << path;
    RunResult symbols = testutil::run("nm -D --defined-only " + quote(path));
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    std::vector<std::string> exported;
    std::istringstream lines(symbols.out);
    for (std::string line; std::getline(lines, line);) {
        // The name is the last field of a line of nm. It may carry its version, as in
        // zel_pack@@ZEL_1, which is cut off below before the names are compared.
        const std::string name = line.substr(line.rfind(' ') + 1);
        if (name == "ZEL_1") continue;  // the version node
        EXPECT_EQ(name.rfind("zel_", 0), 0u) << "exported: " << name;
        exported.push_back(name.substr(0, name.find('@')));
    }
    std::sort(exported.begin(), exported.end());
    // The list is exact and sorted, so a function added to the interface or taken from it needs a
    // change here.
    EXPECT_EQ(exported, (std::vector<std::string>{"zel_decode", "zel_decode_rows", "zel_decoded_size", "zel_free",
                                                  "zel_message", "zel_pack", "zel_probe", "zel_strerror",
                                                  "zel_unpack", "zel_version"}));
    RunResult dynamic = testutil::run("objdump -p " + quote(path));
    EXPECT_NE(dynamic.out.find("SONAME               libzel.so.1\n"), std::string::npos) << dynamic.out;
}

// Descriptors open in this process, by number.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    // The listing opens a descriptor of its own, which shows up in the result. It takes the lowest
    // free number each time, so two lists are equal when nothing was left open in between.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(entry.path().filename()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

// On Linux sa_handler shares its storage with sa_sigaction, so handlers of either form are
// compared; the flags tell which form it is.
bool sameAction(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

TEST_F(ZelLibrary, LeavesTheProcessAsItFoundIt) {
    ScratchDir temporaries, work;
    const std::string interlaced = set->file("p640x480_256c_mixed_il.gif");  // decoded through a temporary file
    const Bytes inputs[] = {testutil::readFile(interlaced), testutil::readFile(set->file("p640x480_200c_mixed_pad.JPG")),
                            testutil::readFile(set->file("p640x480_256c_photo_pad.JPG")),
                            Bytes{'z', 'e', 'l', '1', 0, 0, 1}};
    const char* savedTmpdir = std::getenv("TMPDIR");
    // Copied because setenv may make the pointer from getenv invalid. Afterwards that pointer is
    // only tested for null, to know whether the variable was set at all.
    const std::string savedTmp = savedTmpdir != nullptr ? savedTmpdir : "";
    setenv("TMPDIR", temporaries.path.c_str(), 1);
    char savedCwd[4096];
    ASSERT_NE(getcwd(savedCwd, sizeof savedCwd), nullptr);
    // An empty folder as current directory, so that any file left there stands out. The inputs
    // have been read before this.
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    struct sigaction before[4], after[4];
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    // With a null new action sigaction only reports the present one, and pthread_sigmask below
    // likewise only reads the mask.
    for (int i = 0; i < 4; i++) sigaction(signals[i], nullptr, &before[i]);
    sigset_t maskBefore, maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    // Taken before the standard streams are duplicated and compared with a list taken after the
    // duplicates are closed, so the test's own descriptors are in neither.
    const std::vector<int> fdsBefore = openDescriptors();

    // Standard output and error caught in files while the library works.
    std::fflush(stdout);
    // Text still buffered from before would otherwise end up in the file and be taken for output
    // of the library.
    std::fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    const int caught = open(dir.file("caught").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(caught, 1);
    dup2(caught, 2);
    // Failures are counted rather than checked on the spot, since a failing EXPECT would print
    // into the captured output.
    int failures = 0;
    for (const Bytes& input : inputs) {
        failures += decode(input).status != ZEL_OK;
        failures += unpack(input).status != ZEL_OK;
        failures += pack(input, 55, false).status != ZEL_OK;
    }
    // Flushed before the streams are put back, so that anything the library left in the stdio
    // buffers lands in the file and is noticed.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(caught);

    const std::vector<int> fdsAfter = openDescriptors();
    for (int i = 0; i < 4; i++) sigaction(signals[i], nullptr, &after[i]);
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    // Directory and TMPDIR are put back before the checks, so a failed check does not leave later
    // tests in a changed process.
    ASSERT_EQ(chdir(savedCwd), 0);
    if (savedTmpdir != nullptr) setenv("TMPDIR", savedTmp.c_str(), 1);
    else unsetenv("TMPDIR");

    // Five are due: three calls on the forged file, and zel_pack on the hybrid and on the JPEG.
    // This shows that the error paths ran too and were held to the same manners.
    EXPECT_GT(failures, 3) << "the forged file and the packing of hybrid and JPEG files fail";
    EXPECT_TRUE(testutil::readFile(dir.file("caught")).empty()) << "the library printed something";
    EXPECT_EQ(fdsAfter, fdsBefore) << "descriptors left open";
    EXPECT_TRUE(std::filesystem::is_empty(temporaries.path)) << "a file left in $TMPDIR";
    EXPECT_TRUE(std::filesystem::is_empty(work.path)) << "a file left in the current directory";
    for (int i = 0; i < 4; i++) EXPECT_TRUE(sameAction(before[i], after[i])) << "signal " << signals[i];
    for (int s = 1; s < 32; s++) EXPECT_EQ(sigismember(&maskBefore, s), sigismember(&maskAfter, s)) << "signal " << s;
}

TEST_F(ZelLibrary, MessagesBelongToTheThreadThatFailed) {
    // Ten bytes give the signature and a size of 9 x 9 but end well before the 32 bytes of the
    // header.
    const Bytes bad = {'z', 'e', 'l', '1', 0, 0, 0, 9, 0, 9};
    zel_info info;
    ASSERT_EQ(zel_probe(bad.data(), bad.size(), &info), ZEL_EDATA);
    EXPECT_STREQ(zel_message(), "Hybrid file <input> is cut short in its header");
    std::string other;
    // The thread reads its message before any call of its own, then fails on purpose. If the
    // storage were shared, the first read would show the main thread's message, and the failure
    // would overwrite it. The join comes before the checks, so the two threads do not use other
    // and info at once.
    std::thread([&] {
        other = zel_message();
        const Bytes text = {'a', 'b', 'c'};
        zel_probe(text.data(), text.size(), &info);
    }).join();
    EXPECT_EQ(other, "") << "a fresh thread has no failure";
    EXPECT_STREQ(zel_message(), "Hybrid file <input> is cut short in its header") << "another thread's failure";
}

}  // namespace
