// zelinfo's lines for every kind of file, held against independent readings:
// Pillow for the size, components and sampling of JPEG files and for GIF files,
// the block map that mirvane wrote for hybrid files, and Pillow again reading
// back the block map picture of -m. Red, green and blue components (cjpeg -rgb)
// are named, told from YCbCr ones as djpeg tells them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"
#include "support/testutil.h"

namespace {

using testutil::fileExists;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;

// Pictures of every class and shape that matters to the block map: partial
// blocks at the right and bottom, more than one 128-pixel column group, all
// blocks flat, a grey JPEG stream, pictures so small that the source is kept.
const char* const gifSet =
    "p100x37_256c_photo,p100x37_16c_flat_89a,p129x20_16c_mixed_il,p300x20_256c_mixed,p640x480_16c_grey_mixed,"
    "p16x8_256c_photo,p17x9_200c_photo,p3x3_2c_il";

// JPEG files made by cjpeg from one picture, the kind zelinfo names and what it
// adds at the end of the line.
struct JpegCase {
    const char* file;
    const char* options;
    const char* kind;
    const char* after = "";
};
const char* const rgbNamed = ", colour space RGB";
const JpegCase jpegCases[] = {
    {"baseline.jpg", "", "baseline"},
    {"grey.jpg", "-grayscale", "baseline"},
    {"s2x1.jpg", "-sample 2x1", "baseline"},
    {"s1x2.jpg", "-sample 1x2,1x1,1x1", "baseline"},
    {"extended.jpg", "-quality 1", "extended"},  // 16-bit tables: SOF1
    {"progressive.jpg", "-progressive", "progressive"},
    {"arithmetic.jpg", "-arithmetic", "arithmetic"},
    {"progarith.jpg", "-progressive -arithmetic", "progressive arithmetic"},
    {"rgb.jpg", "-rgb", "baseline", rgbNamed},
    {"rgb2x1.jpg", "-rgb -sample 2x1", "baseline", rgbNamed},
    {"rgb2x2.jpg", "-rgb -sample 2x2", "baseline", rgbNamed},
    {"rgbarith.jpg", "-rgb -sample 2x1 -arithmetic", "arithmetic", rgbNamed},
    {"rgbprog.jpg", "-rgb -sample 2x2 -progressive", "progressive", rgbNamed},
};

class ZelinfoDescribe : public ::testing::Test {
  protected:
    static ScratchDir* fixtures;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        RunResult made = testutil::makeGifSet(fixtures->path, std::string("--ppm --only ") + gifSet);
        ASSERT_EQ(made.status, 0) << made.err;
        // Padded sources, so that mirvane keeps what it made; the smallest picture
        // unpadded, so that its source is kept instead.
        std::filesystem::create_directories(fixtures->file("packed"));
        for (const std::string& name : testutil::gifNamesIn(fixtures->path)) {
            std::vector<uint8_t> source = readFile(fixtures->file(name + ".gif"));
            if (name != "p3x3_2c_il") source = testutil::padGif(source, 300000);
            testutil::writeFile(fixtures->file("packed/" + name + ".gif"), source);
        }
        std::string commands = "cd packed && " + quote(testutil::programPath("mirvane")) + " -a '*.gif' && cd ..";
        for (const JpegCase& c : jpegCases)
            commands += std::string(" && cjpeg ") + c.options + " -outfile " + c.file + " p100x37_256c_photo.ppm";
        RunResult packed = testutil::run(commands, fixtures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    ScratchDir dir;

    RunResult zelinfo(const std::string& arguments, const std::string& cwd) {
        return testutil::run(quote(testutil::programPath("zelinfo")) + " " + arguments, cwd);
    }
};
ScratchDir* ZelinfoDescribe::fixtures = nullptr;

// What Pillow reads from a JPEG or GIF file, as the words of zelinfo's line:
// "JPEG WxH, N components, sampling HxV ..." or "GIF8?a WxH, N colours", with
// ", N images" after a GIF of several ("animation of N images" when delays or
// a loop pace them).
std::map<std::string, std::string> pillowLines(const std::string& dir, const std::vector<std::string>& files) {
    std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "for name in sys.argv[1:]:\n"
        "    im = Image.open(name)\n"
        "    w, h = im.size\n"
        "    if im.format == 'JPEG':\n"
        "        n = len(im.layer)\n"
        "        s = ' '.join('%dx%d' % (l[1], l[2]) for l in im.layer)\n"
        "        print('%s|JPEG %dx%d, %d component%s, sampling %s' % (name, w, h, n, '' if n == 1 else 's', s))\n"
        "    else:\n"
        "        colours = len(im.getpalette()) // 3\n"
        "        line = '%s %dx%d, %d colours' % (im.info['version'].decode(), w, h, colours)\n"
        "        n = getattr(im, 'n_frames', 1)\n"
        "        if n > 1:\n"
        "            paced = 'loop' in im.info\n"
        "            for i in range(n):\n"
        "                im.seek(i)\n"
        "                paced = paced or im.info.get('duration', 0) > 0\n"
        "            line += ', %s%d images' % ('animation of ' if paced else '', n)\n"
        "        print('%s|%s' % (name, line))\n";
    std::string command = quote(testutil::python) + " -c " + quote(script);
    for (const std::string& f : files) command.append(" ").append(quote(f));
    RunResult r = testutil::run(command, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t bar = line.find('|');
        if (bar != std::string::npos) lines[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return lines;
}

// zelinfo's output, one entry per "NAME: TEXT" line.
std::map<std::string, std::string> infoLines(const std::string& out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
}

// A hybrid file read here byte by byte, as its layout is documented.
struct Hybrid {
    unsigned width = 0, height = 0, colours = 0;
    size_t jpegOffset = 0, gifOffset = 0, size = 0, rows = 0, columns = 0;
    std::vector<uint8_t> bytes;
    bool gifBlock(unsigned x, unsigned y) const {
        return (bytes[32 + (x >> 7) * rows + (y >> 3)] >> ((x >> 4) & 7)) & 1;
    }
};
unsigned word(const std::vector<uint8_t>& b, size_t at) { return b[at] << 8 | b[at + 1]; }
Hybrid parseHybrid(const std::string& path) {
    Hybrid h;
    h.bytes = readFile(path);
    const std::vector<uint8_t>& b = h.bytes;
    h.width = word(b, 6);
    h.height = word(b, 8);
    h.colours = word(b, 10);
    h.jpegOffset = static_cast<size_t>(word(b, 12)) << 16 | word(b, 14);
    h.gifOffset = static_cast<size_t>(word(b, 16)) << 16 | word(b, 18);
    h.size = b.size();
    h.rows = (h.height - 1) / 8 + 1;
    h.columns = (h.width - 1) / 128 + 1;
    return h;
}

std::string expectedHybridLine(const Hybrid& h) {
    unsigned flat = 0, busy = 0;
    for (unsigned y = 0; y < h.height; y += 8)
        for (unsigned x = 0; x < h.width; x += 16) (h.gifBlock(x, y) ? flat : busy)++;
    std::ostringstream line;
    line << "hybrid " << h.width << "x" << h.height << ", " << h.colours << " colours, " << flat << " flat blocks, "
         << busy << " busy blocks, JPEG stream " << h.gifOffset - h.jpegOffset << " bytes, GIF stream "
         << h.size - h.gifOffset << " bytes";
    return line.str();
}

TEST_F(ZelinfoDescribe, JpegFilesNameTheirCodingSizeAndSampling) {
    std::vector<std::string> files;
    for (const JpegCase& c : jpegCases) files.push_back(c.file);
    std::map<std::string, std::string> peer = pillowLines(fixtures->path, files);
    std::string arguments;
    for (const std::string& f : files) arguments += " " + f;
    RunResult r = zelinfo(arguments, fixtures->path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::string> lines = infoLines(r.out);
    for (const JpegCase& c : jpegCases) {
        // Pillow's "JPEG WxH, ..." with the kind after "JPEG".
        const std::string& seen = peer[c.file];
        ASSERT_EQ(seen.rfind("JPEG ", 0), 0u) << c.file;
        EXPECT_EQ(lines[c.file], "JPEG " + std::string(c.kind) + " " + seen.substr(5) + c.after) << c.file;
    }
    EXPECT_EQ(lines["grey.jpg"], "JPEG baseline 100x37, 1 component, sampling 1x1");
    EXPECT_EQ(lines["s2x1.jpg"], "JPEG baseline 100x37, 3 components, sampling 2x1 1x1 1x1");
    EXPECT_EQ(lines["rgb2x2.jpg"], "JPEG baseline 100x37, 3 components, sampling 2x2 1x1 1x1, colour space RGB");
}

// The markers that tell red, green and blue components from YCbCr ones, edited
// into cjpeg -rgb's file (an Adobe marker with transform 0 before the frame,
// identifiers 'R', 'G', 'B'): each edit named as djpeg decodes it, and as the
// decoder takes it wherever it can open the file (the decoder's own tests hold
// it against djpeg's pixels). Whatever the walk to the scan meets after the
// frame header leaves the line as it is otherwise.
TEST_F(ZelinfoDescribe, RgbComponentsAreToldAsDjpegTellsThem) {
    using Bytes = std::vector<uint8_t>;
    const Bytes rgb = readFile(fixtures->file("rgb.jpg"));
    auto find = [](const Bytes& b, uint8_t code) {
        for (size_t i = 2; i + 1 < b.size(); i++)
            if (b[i] == 0xFF && b[i + 1] == code) return i;
        return size_t(0);
    };
    const size_t adobeAt = find(rgb, 0xEE), sofAt = find(rgb, 0xC0), sosAt = find(rgb, 0xDA);
    ASSERT_EQ(adobeAt, 2u);  // right after SOI, 14 bytes with its marker
    ASSERT_NE(sofAt, 0u);
    ASSERT_NE(sosAt, 0u);
    const Bytes adobeSegment(rgb.begin() + 2, rgb.begin() + 18);
    const Bytes jfifSegment = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    auto withIds = [&](Bytes b, const char* ids) {
        const size_t sof = find(b, 0xC0), sos = find(b, 0xDA);
        for (int i = 0; i < 3; i++) {
            b[sof + 10 + 3 * i] = static_cast<uint8_t>(ids[i]);
            b[sos + 5 + 2 * i] = static_cast<uint8_t>(ids[i]);
        }
        return b;
    };
    auto without = [&](const Bytes& b, size_t at, size_t size) {
        Bytes out(b.begin(), b.begin() + at);
        out.insert(out.end(), b.begin() + at + size, b.end());
        return out;
    };
    auto inserted = [&](const Bytes& b, size_t at, const Bytes& segment) {
        Bytes out(b.begin(), b.begin() + at);
        out.insert(out.end(), segment.begin(), segment.end());
        out.insert(out.end(), b.begin() + at, b.end());
        return out;
    };
    auto cut = [](const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + size); };
    const Bytes bare = without(rgb, adobeAt, adobeSegment.size());  // no APP0, no APP14
    const size_t bareSos = sosAt - adobeSegment.size();
    Bytes transform1 = rgb;
    transform1[adobeAt + 15] = 1;
    // Segments too short for the markers, and a JFIF identifier after another
    // one in its segment: not counted.
    const Bytes shortAdobe = {0xFF, 0xEE, 0, 13, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0};
    const Bytes shortJfif = {0xFF, 0xE0, 0, 15, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0};
    const Bytes laterJfif = {0xFF, 0xE0, 0, 21, 'E', 'x', 'i', 'f', 0, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    struct Case {
        const char* file;
        Bytes bytes;
        bool rgb;
    };
    const Case cases[] = {
        {"asWritten.jpg", rgb, true},
        {"idsAlone.jpg", bare, true},
        {"numberedIds.jpg", withIds(bare, "\1\2\3"), false},
        {"adobeNumberedIds.jpg", withIds(rgb, "\1\2\3"), true},
        {"adobeTransform1.jpg", transform1, false},
        {"jfifFirst.jpg", inserted(rgb, 2, jfifSegment), false},
        {"adobeBehindFrame.jpg", withIds(inserted(bare, bareSos, adobeSegment), "\1\2\3"), true},
        {"jfifBehindFrame.jpg", inserted(rgb, sosAt, jfifSegment), false},
        {"shortAdobe.jpg", withIds(inserted(bare, 2, shortAdobe), "\1\2\3"), false},
        {"shortAdobeRgbIds.jpg", inserted(bare, 2, shortAdobe), true},
        {"shortJfif.jpg", inserted(bare, 2, shortJfif), true},
        {"laterJfif.jpg", inserted(bare, 2, laterJfif), true},
        // Cut short after the frame header, or a damaged segment behind it: the
        // walk to the scan ends there and the markers seen so far decide.
        {"cutAfterFrame.jpg", cut(rgb, sofAt + 19), true},
        {"cutInAdobeBehindFrame.jpg", cut(withIds(inserted(bare, bareSos, adobeSegment), "\1\2\3"), bareSos + 9),
         false},
        {"damagedBehindFrame.jpg", inserted(rgb, sosAt, Bytes{0xFF, 0xE1, 0, 1}), true},
        {"numberedCutAfterFrame.jpg", cut(withIds(bare, "\1\2\3"), sofAt - adobeSegment.size() + 19), false},
    };
    std::string arguments;
    for (const Case& c : cases) {
        testutil::writeFile(dir.file(c.file), c.bytes);
        arguments += std::string(" ") + c.file;
    }
    RunResult r = zelinfo(arguments, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::string> lines = infoLines(r.out);
    int opened = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(lines[c.file], std::string("JPEG baseline 100x37, 3 components, sampling 1x1 1x1 1x1") +
                                     (c.rgb ? rgbNamed : ""))
            << c.file;
        clearError();
        uint16_t width, height;
        int16_t colours, dx, dy, du;
        uint8_t palette[768];
        if (readJPEgHeader(dir.file(c.file).c_str(), nullptr, &width, &height, &colours, palette, &dx, &dy, &du)) {
            opened++;
            EXPECT_EQ(jpegRgbCoded(), c.rgb) << c.file;
        }
        finishJPEgRead();
        clearError();
    }
    EXPECT_GE(opened, 12);
}

// Every frame marker, a hierarchical stream and 12-bit samples, forged into a
// baseline file: the kinds that no encoder at hand writes.
TEST_F(ZelinfoDescribe, ForgedFramesNameEveryKind) {
    std::vector<uint8_t> baseline = readFile(fixtures->file("baseline.jpg"));
    size_t sof = 0;
    for (size_t i = 2; i + 1 < baseline.size(); i++)
        if (baseline[i] == 0xFF && baseline[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_NE(sof, 0u);
    struct Case {
        uint8_t marker;
        const char* kind;
    };
    const Case cases[] = {
        {0xC0, "baseline"},
        {0xC1, "extended"},
        {0xC2, "progressive"},
        {0xC3, "lossless"},
        {0xC5, "hierarchical"},
        {0xC6, "hierarchical progressive"},
        {0xC7, "hierarchical lossless"},
        {0xC9, "arithmetic"},
        {0xCA, "progressive arithmetic"},
        {0xCB, "lossless arithmetic"},
        {0xCD, "hierarchical arithmetic"},
        {0xCE, "hierarchical progressive arithmetic"},
        {0xCF, "hierarchical lossless arithmetic"},
    };
    const std::string rest = " 100x37, 3 components, sampling 2x2 1x1 1x1";
    for (const Case& c : cases) {
        std::vector<uint8_t> forged = baseline;
        forged[sof + 1] = c.marker;
        testutil::writeFile(dir.file("f.jpg"), forged);
        RunResult r = zelinfo("f.jpg", dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "f.jpg: JPEG " + std::string(c.kind) + rest + "\n") << std::hex << int(c.marker);
    }

    // A DHP segment (a frame header of its own) right after SOI.
    std::vector<uint8_t> dhp = baseline;
    const uint8_t segment[] = {0xFF, 0xDE, 0x00, 0x0B, 8, 0, 37, 0, 100, 1, 1, 0x11, 0};
    dhp.insert(dhp.begin() + 2, std::begin(segment), std::end(segment));
    testutil::writeFile(dir.file("dhp.jpg"), dhp);
    // 12-bit samples.
    std::vector<uint8_t> twelve = baseline;
    twelve[sof + 1] = 0xC1;
    twelve[sof + 4] = 12;
    testutil::writeFile(dir.file("twelve.jpg"), twelve);
    RunResult r = zelinfo("dhp.jpg twelve.jpg", dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dhp.jpg: JPEG hierarchical" + rest + "\ntwelve.jpg: JPEG extended" + rest +
                         ", 12-bit samples\n");
}

// Every file mirvane wrote: hybrid files against the block map and offsets in
// them, plain JPEG files and kept GIF sources against Pillow.
TEST_F(ZelinfoDescribe, MirvaneOutputsAgreeWithTheirBlockMaps) {
    std::string packed = fixtures->file("packed");
    std::vector<std::string> outputs;
    for (const auto& entry : std::filesystem::directory_iterator(packed))
        if (entry.path().extension() == ".JPG") outputs.push_back(entry.path().filename().string());
    std::sort(outputs.begin(), outputs.end());
    ASSERT_EQ(outputs.size(), 8u);

    std::string arguments;
    for (const std::string& f : outputs) arguments += " " + f;
    RunResult r = zelinfo(arguments, packed);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> lines = infoLines(r.out);
    std::vector<std::string> others;  // what Pillow can read: all but the hybrid files
    for (const std::string& f : outputs)
        if (readFile(packed + "/" + f)[0] != 'z') others.push_back(f);
    std::map<std::string, std::string> peer = pillowLines(packed, others);

    int hybrids = 0, jpegs = 0, gifs = 0;
    for (const std::string& f : outputs) {
        std::vector<uint8_t> head = readFile(packed + "/" + f);
        head.resize(4);
        if (std::string(head.begin(), head.end()) == "zel1") {
            hybrids++;
            EXPECT_EQ(lines[f], expectedHybridLine(parseHybrid(packed + "/" + f))) << f;
        } else if (head[0] == 0xFF) {
            jpegs++;
            EXPECT_EQ(lines[f], "JPEG baseline " + peer[f].substr(5)) << f;
        } else {
            gifs++;
            bool interlaced = f.find("_il.") != std::string::npos;
            EXPECT_EQ(lines[f], peer[f] + (interlaced ? ", interlaced" : "")) << f;
        }
    }
    // The set holds every kind of output.
    EXPECT_GE(hybrids, 4);
    EXPECT_GE(jpegs, 1);
    EXPECT_GE(gifs, 1);
    // All blocks flat: a hybrid file without busy blocks.
    EXPECT_NE(lines["p100x37_16c_flat_89a.JPG"].find(", 0 busy blocks,"), std::string::npos)
        << lines["p100x37_16c_flat_89a.JPG"];
}

TEST_F(ZelinfoDescribe, GifSourcesAndOtherFiles) {
    // GIF files of several images, from Pillow: an animation, and two images
    // without delays.
    RunResult made = testutil::run(std::string(testutil::python) + " -c " + quote(R"(
from PIL import Image
f = []
for i in range(9):
    im = Image.new('P', (30, 20), 0)
    im.putpalette([(j * 53) % 256 for j in range(768)])
    for x in range(30):
        im.putpixel((x, i), (x + i) % 16 + 1)
    f.append(im)
f[0].save('anim.gif', save_all=True, append_images=f[1:], duration=[40 + i for i in range(9)], loop=0)
f[0].save('pair.gif', save_all=True, append_images=f[1:2])
)"),
                                   fixtures->path);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> gifs = {"p100x37_16c_flat_89a.gif", "p129x20_16c_mixed_il.gif", "p17x9_200c_photo.gif",
                                     "p3x3_2c_il.gif", "anim.gif", "pair.gif"};
    std::map<std::string, std::string> peer = pillowLines(fixtures->path, gifs);
    testutil::writeText(fixtures->file("notes.txt"), "GI");
    testutil::writeText(fixtures->file("empty"), "");
    testutil::writeText(fixtures->file("zel"), "zel");
    std::string arguments = "notes.txt empty zel";
    for (const std::string& f : gifs) arguments += " " + f;
    RunResult r = zelinfo(arguments, fixtures->path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> lines = infoLines(r.out);
    for (const std::string& f : gifs)
        EXPECT_EQ(lines[f], peer[f] + (f.find("_il.") != std::string::npos ? ", interlaced" : "")) << f;
    EXPECT_EQ(lines["p17x9_200c_photo.gif"], "GIF87a 17x9, 256 colours");
    EXPECT_EQ(lines["anim.gif"], "GIF89a 30x20, 32 colours, animation of 9 images");
    EXPECT_EQ(lines["pair.gif"].substr(lines["pair.gif"].find(", ", 12)), ", 32 colours, 2 images");
    for (const char* f : {"notes.txt", "empty", "zel"}) EXPECT_EQ(lines[f], "not a picture") << f;
}

// -m: the block map as a picture, read back with Pillow: one pixel per block,
// index 1 (white) for a GIF block, 0 (black) for a JPEG block.
TEST_F(ZelinfoDescribe, BlockMapPictureMatchesTheMap) {
    for (const char* name : {"p300x20_256c_mixed", "p129x20_16c_mixed_il", "p640x480_16c_grey_mixed",
                             "p100x37_16c_flat_89a"}) {
        std::string hybridPath = fixtures->file(std::string("packed/") + name + ".JPG");
        Hybrid h = parseHybrid(hybridPath);
        ASSERT_EQ(std::string(h.bytes.begin(), h.bytes.begin() + 4), "zel1") << name;
        RunResult r = zelinfo("-m " + quote(dir.file("map.gif")) + " " + quote(hybridPath), dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, hybridPath + ": " + expectedHybridLine(h) + "\n");

        RunResult read = testutil::run(
            quote(testutil::python) + " -c " +
            quote("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                  "print(im.mode, im.size[0], im.size[1], im.getpalette()[:6])\n"
                  "print(''.join(str(p) for p in im.getdata()))\n") +
            " " + quote(dir.file("map.gif")));
        ASSERT_EQ(read.status, 0) << read.err;
        std::string expected;
        for (unsigned y = 0; y < h.height; y += 8)
            for (unsigned x = 0; x < h.width; x += 16) expected += h.gifBlock(x, y) ? '1' : '0';
        std::ostringstream head;
        head << "P " << (h.width + 15) / 16 << " " << (h.height + 7) / 8 << " [0, 0, 0, 255, 255, 255]\n";
        EXPECT_EQ(read.out, head.str() + expected + "\n") << name;
    }
}

}  // namespace
