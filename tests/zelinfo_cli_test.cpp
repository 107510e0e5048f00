// zelinfo's command line and its answer to damaged and forged files: a message on
// standard error naming the file, exit status 1, the other files still
// described, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::fileExists;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using testutil::writeFile;

const char* const tryHelp = "Try 'zelinfo --help' for more information.\n";

// One hybrid file from mirvane, one JPEG and one GIF, made once per program.
class ZelinfoCli : public ::testing::Test {
  protected:
    // Made once for the whole suite and deleted in TearDownTestSuite(). The tests use only the
    // bytes kept in the vectors below and write their own copies into dir.
    static ScratchDir* fixtures;
    static std::vector<uint8_t> hybrid, jpeg, gif;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        // The --ppm option supplies the picture that cjpeg reads below, since it is given a PPM
        // and not the GIF.
        RunResult made = testutil::makeGifSet(fixtures->path, "--ppm --only p129x20_16c_mixed_il,p100x37_256c_photo");
        ASSERT_EQ(made.status, 0) << made.err;
        // A padded source, so that mirvane keeps the hybrid file it made.
        std::vector<uint8_t> source = readFile(fixtures->file("p129x20_16c_mixed_il.gif"));
        writeFile(fixtures->file("p129x20_16c_mixed_il.gif"), testutil::padGif(source, 100000));
        // Because of the &&, status 0 means that both mirvane and cjpeg succeeded.
        RunResult packed = testutil::run(quote(testutil::programPath("mirvane")) +
                                             " -a p129x20_16c_mixed_il.gif && cjpeg -outfile photo.jpg "
                                             "p100x37_256c_photo.ppm",
                                         fixtures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
        hybrid = readFile(fixtures->file("p129x20_16c_mixed_il.JPG"));
        jpeg = readFile(fixtures->file("photo.jpg"));
        gif = readFile(fixtures->file("p100x37_256c_photo.gif"));
        // Stops the suite's setup if the output is not a hybrid file; the tests patch header
        // fields at fixed offsets and would otherwise damage something else.
        ASSERT_EQ(std::string(hybrid.begin(), hybrid.begin() + 4), "zel1");
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    // GoogleTest builds a new fixture object for each test, so each starts with an empty
    // directory. zelinfo() runs inside it, which is why the messages show the bare names given as
    // arguments.
    ScratchDir dir;

    RunResult zelinfo(const std::string& arguments) {
        return testutil::run(quote(testutil::programPath("zelinfo")) + " " + arguments, dir.path);
    }
};
ScratchDir* ZelinfoCli::fixtures = nullptr;
std::vector<uint8_t> ZelinfoCli::hybrid, ZelinfoCli::jpeg, ZelinfoCli::gif;

// Reads four bytes, highest first: 0, 0, 0, 38 gives 38. The first byte is widened before the
// shift because a value of 128 or more would reach the sign bit of an int.
uint32_t longAt(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
void putLong(std::vector<uint8_t>& b, size_t at, uint32_t value) {
    // The shifts run 24, 16, 8, 0, so the value 5 is stored as 0, 0, 0, 5, the order longAt()
    // reads.
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
// The size must not exceed b.size(), as the end iterator is not checked.
std::vector<uint8_t> cut(const std::vector<uint8_t>& b, size_t size) { return {b.begin(), b.begin() + size}; }

TEST_F(ZelinfoCli, HelpAndUsageErrors) {
    // No x.zel exists in the directory, so the empty standard error in the third case shows that
    // --help wins over an operand that could not be read.
    for (const char* help : {"-h", "--help", "x.zel --help"}) {
        RunResult r = zelinfo(help);
        EXPECT_EQ(r.status, 0) << help;
        // rfind() with position 0 can match only at the start, so this is a prefix test; the rest
        // of the help text is left open.
        EXPECT_EQ(r.out.rfind("Usage: zelinfo [-m MAP.gif] FILE...\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    struct Case {
        const char* arguments;
        std::string message;
    };
    const Case cases[] = {
        {"", "zelinfo: missing file operand\n"},
        {"-x a", "zelinfo: invalid option -- 'x'\n"},
        {"--bogus a", "zelinfo: unrecognized option '--bogus'\n"},
        {"--help=yes a", "zelinfo: unrecognized option '--help=yes'\n"},
        {"a -m", "zelinfo: option requires an argument -- 'm'\n"},
        {"a --map", "zelinfo: option '--map' requires an argument\n"},
        {"-m map.gif a b", "zelinfo: -m takes exactly one FILE\n"},
        {"--map= a", "zelinfo: -m needs a file name\n"},
    };
    for (const Case& c : cases) {
        RunResult r = zelinfo(c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments;
        EXPECT_EQ(r.out, "") << c.arguments;
        // The whole output is compared. The operands a and b do not exist either, so a complaint
        // about a missing file beside the usage error would fail here.
        EXPECT_EQ(r.err, c.message + tryHelp) << c.arguments;
    }
}

TEST_F(ZelinfoCli, OptionsAnywhereAndDoubleDash) {
    writeFile(dir.file("-odd.zel"), hybrid);
    writeFile(dir.file("a.zel"), hybrid);
    RunResult r = zelinfo("a.zel --map=m1.gif");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileExists(dir.file("m1.gif")));
    // Here the option's value is attached to -m, giving the name m2.gif, and the double dash makes
    // -odd.zel an operand although it starts with a dash.
    r = zelinfo("-mm2.gif -- -odd.zel");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("-odd.zel: hybrid 129x20, 16 colours, ", 0), 0u) << r.out;
    // Both inputs hold the same bytes, so neither the input's name nor the way the option is
    // written may change the map.
    EXPECT_EQ(readFile(dir.file("m1.gif")), readFile(dir.file("m2.gif")));
}

// The map goes only to a new file beside a hybrid input; the input is never
// overwritten, and a map that cannot be written is reported and not left behind.
TEST_F(ZelinfoCli, MapRefusals) {
    writeFile(dir.file("a.zel"), hybrid);
    writeFile(dir.file("photo.jpg"), jpeg);

    RunResult r = zelinfo("-m map.gif photo.jpg");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelinfo: photo.jpg: not a hybrid file, so it has no block map\n");
    EXPECT_FALSE(fileExists(dir.file("map.gif")));

    // The two names differ as text but lead to the same file, so comparing the strings alone would
    // not catch this.
    r = zelinfo("-m ./a.zel a.zel");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelinfo: a.zel: the block map would replace the file itself\n");
    EXPECT_EQ(readFile(dir.file("a.zel")), hybrid);

    r = zelinfo("-m missing/map.gif a.zel");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("a.zel: hybrid 129x20, ", 0), 0u) << r.out;  // the file itself was read
    EXPECT_EQ(r.err.rfind("zelinfo: a.zel: ", 0), 0u) << r.err;
    EXPECT_FALSE(fileExists(dir.file("missing")));
}

// Damaged and forged files, each alone and then all in one run between two good
// files: one message line each on standard error, no line on standard output.
TEST_F(ZelinfoCli, DamagedFilesGetAMessageAndStatusOne) {
    // That is 38 bytes: 32 of header and 6 of map. The assertion below ties this to the fixture,
    // whose JPEG stream starts right after the map; the cuts that follow depend on it.
    const size_t mapEnd = 32 + 3 * 2;  // 129 x 20: 3 rows, 2 column groups
    const uint32_t jpegOffset = longAt(hybrid, 12), gifOffset = longAt(hybrid, 16);
    ASSERT_EQ(jpegOffset, mapEnd);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;  // expected start of the message after "zelinfo: NAME: "
    };
    std::vector<Case> cases;
    cases.push_back({"header.zel", cut(hybrid, 20), "Hybrid file header.zel is cut short in its header"});
    // At 37 bytes the map lacks its last byte, and the JPEG offset of 38 lies past the end.
    cases.push_back({"map.zel", cut(hybrid, mapEnd - 1), "Hybrid file map.zel has stream offsets outside the file"});
    // The file ends exactly where the GIF stream should start: an offset equal to the file size
    // already counts as outside.
    cases.push_back({"nogif.zel", cut(hybrid, gifOffset), "Hybrid file nogif.zel has stream offsets outside"});
    // Eight bytes of the GIF stream remain, so the offsets pass, but the stream ends within its
    // 13-byte header.
    cases.push_back({"gifhead.zel", cut(hybrid, gifOffset + 8), "Error reading Gif file"});
    // Each forgery starts again from the intact file, so that only one field is wrong and the
    // message can be traced to it.
    std::vector<uint8_t> forged = hybrid;
    forged[7] = 130;  // width 130: neither stream agrees
    cases.push_back({"width.zel", forged, "Hybrid file width.zel has a GIF stream of another size"});
    forged = hybrid;
    forged[8] = forged[9] = 0;
    cases.push_back({"height.zel", forged, "Picture has no pixels"});
    forged = hybrid;
    // So close to 2^32 that a 32-bit sum would wrap: adding 32 gives 16, which would look like an
    // offset inside the file.
    putLong(forged, 12, 0xFFFFFFF0u);
    cases.push_back({"offset.zel", forged, "Hybrid file offset.zel has stream offsets outside the file"});
    forged = hybrid;
    // Offset 5 is within the file but inside the hybrid header, ahead of the JPEG stream, so a
    // check against the file size alone would accept it.
    putLong(forged, 16, 5);
    cases.push_back({"early.zel", forged, "Hybrid file early.zel has stream offsets outside the file"});
    forged = hybrid;
    putLong(forged, 16, jpegOffset);  // the GIF stream said to be where the JPEG stream is
    cases.push_back({"swap.zel", forged, "Error reading Gif file"});
    forged = hybrid;
    forged[jpegOffset + 1] = 0xD9;  // EOI where the JPEG stream's SOI is
    cases.push_back({"jpegsoi.zel", forged, "unexpected EOF"});

    cases.push_back({"soi.jpg", cut(jpeg, 3), "JPEG file is cut short before its frame header"});
    cases.push_back({"segment.jpg", cut(jpeg, 30), "JPEG file is cut short before its frame header"});
    cases.push_back({"eoi.jpg", {0xFF, 0xD8, 0xFF, 0xD9}, "JPEG file ends before any frame header"});
    cases.push_back({"sos.jpg", {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0}, "JPEG file has a scan before"});
    // A segment length counts its own two bytes, so 1 is impossible.
    cases.push_back({"length.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0, 0}, "JPEG file is damaged (segment length"});
    cases.push_back({"nomarker.jpg", {0xFF, 0xD8, 0xFF, 0xFE, 0, 2, 0x12, 0x34}, "JPEG file is damaged (no marker"});
    // The length of 11 fits one component (8 + 3 x 1), but the component count is 0.
    cases.push_back({"frame.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
                     "JPEG frame header is damaged (length and components"});
    // The length and the count agree here, so the check gets as far as the factors: 0x51 asks for
    // 5 horizontally, where JPEG allows 1 to 4.
    cases.push_back({"sampling.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x51, 0},
                     "JPEG frame header is damaged (sampling factor"});
    cases.push_back({"short.gif", cut(gif, 10), "Error reading Gif file"});
    // 13 header bytes and 256 colours of three bytes: the cut falls after the colour table, before
    // any image.
    cases.push_back({"noimage.gif", cut(gif, 13 + 768), "Error reading Gif file"});

    for (const Case& c : cases) writeFile(dir.file(c.name), c.bytes);
    mkdir(dir.file("folder.zel").c_str(), 0755);
    ASSERT_EQ(mkfifo(dir.file("pipe.zel").c_str(), 0600), 0);  // never opened: it would block
    writeFile(dir.file("good.zel"), hybrid);

    // The good file stands first and last, so its second line proves that zelinfo went on after
    // all the bad ones.
    std::string all = "good.zel";
    for (const Case& c : cases) {
        RunResult r = zelinfo(c.name);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        std::string prefix = std::string("zelinfo: ") + c.name + ": " + c.message;
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        all += std::string(" ") + c.name;
    }
    all += " missing.zel folder.zel pipe.zel good.zel";
    RunResult r = zelinfo(all);
    EXPECT_EQ(r.status, 1);
    std::string good = "good.zel: hybrid 129x20, 16 colours, ";
    EXPECT_EQ(r.out.rfind(good, 0), 0u) << r.out;
    // The leading newline keeps the first line from matching, so this finds the description of the
    // last operand.
    EXPECT_NE(r.out.find("\n" + good), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    // One line for each of the 20 cases, and three for the missing file, the folder and the pipe:
    // 23.
    EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), cases.size() + 3) << r.err;
    EXPECT_NE(r.err.find("zelinfo: missing.zel: No such file or directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zelinfo: folder.zel: Is a directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zelinfo: pipe.zel: not an ordinary file\n"), std::string::npos) << r.err;
}

// Every prefix of a hybrid file and of a JPEG file: a message or a line, never
// a crash or a hang.
TEST_F(ZelinfoCli, EveryCutOfAFileEndsCleanly) {
    for (const std::vector<uint8_t>* whole : {&hybrid, &jpeg}) {
        std::string arguments;
        // Keeps the number of larger cuts below about a hundred: a file of 10000 bytes gets a step
        // of 104. The first 64 sizes are taken one by one, which covers every cut within the
        // hybrid header and its map.
        size_t step = whole->size() / 97 + 1;
        int files = 0;
        for (size_t size = 0; size < whole->size(); size += (size < 64 ? 1 : step)) {
            std::string name = "cut" + std::to_string(size);
            writeFile(dir.file(name), cut(*whole, size));
            arguments += " " + name;
            files++;
        }
        RunResult r = zelinfo(arguments);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        size_t lines = std::count(r.out.begin(), r.out.end(), '\n') + std::count(r.err.begin(), r.err.end(), '\n');
        // Output and error lines are counted together because a cut may still be describable. Each
        // file must account for one line, so a run that stopped halfway would come up short.
        EXPECT_EQ(lines, static_cast<size_t>(files)) << r.out << r.err;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) std::filesystem::remove(entry);
    }
}

}  // namespace
