// dexolan's command line as a user meets it: banner, usage, options,
// identification of inputs, questions, progress lines and the failure protocol.
// The names and patterns both programs share are tested over both in
// batch_patterns_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::fileExists;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using testutil::writeText;

const char* const usageText =
    "usage:  dexolan [-a] [-k] <filename>\n"
    "\n"
    "    -a to run automatically (replacing files if the exist)\n"
    "    -k to kill source files after they are converted\n"
    "\n"
    "    <filename> may include wildcards and may be repeated\n"
    "\n"
    "Examples:\n"
    "\n"
    "    dexolan *.jpg         --converts all jpeg files to gif files\n"
    "    dexolan -k *.jpg      --does the same, deletes the jpeg files\n"
    "    dexolan -k -a *.jpg   --does the same, overwrites any existing files\n"
    "    dexolan sunset.jpg mouse.jpg   --converts sunset.jpg to sunset.gif\n"
    "                                     and mouse.jpg to mouse.gif\n"
    "\n";

// A few JPEG files made by cjpeg, a GIF from the test set, and a hybrid file
// made by mirvane, all made once for the whole program.
class DexolanCli : public ::testing::Test {
  protected:
    static ScratchDir* fixtures;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        RunResult made = testutil::makeGifSet(
            fixtures->path, "--ppm --only p100x37_256c_photo,p640x480_256c_mixed_il,p129x20_16c_mixed_il");
        ASSERT_EQ(made.status, 0) << made.err;
        RunResult jpegs = testutil::run(
            "cjpeg -quality 80 -outfile colour.jpg p100x37_256c_photo.ppm && "
            "cjpeg -grayscale -outfile grey.jpg p100x37_256c_photo.ppm && "
            "cjpeg -progressive -outfile progressive.jpg p100x37_256c_photo.ppm && "
            "cp p640x480_256c_mixed_il.gif big.gif && " +
                quote(testutil::programPath("mirvane")) + " -a big.gif",
            fixtures->path);
        ASSERT_EQ(jpegs.status, 0) << jpegs.err;
        std::vector<uint8_t> hybrid = readFile(fixtures->file("big.JPG"));
        ASSERT_GT(hybrid.size(), 4u);
        ASSERT_EQ(std::string(hybrid.begin(), hybrid.begin() + 4), "zel1");
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    ScratchDir dir;

    void add(const std::string& fixture, const std::string& name) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        std::filesystem::copy_file(fixtures->file(fixture), dir.file(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    RunResult dexolan(const std::string& arguments, const std::string& input = "") {
        return testutil::run(quote(testutil::programPath("dexolan")) + " " + arguments, dir.path, input);
    }
};
ScratchDir* DexolanCli::fixtures = nullptr;

// Per-file lines that finished: input, output, number of dots.
struct Line {
    std::string input, output;
    size_t dots;
};
std::vector<Line> successLines(const std::string& err) {
    std::vector<Line> lines;
    std::regex line(R"((?:^|\n) *(\S+) -> +(\S+?)(\.*)(?=\n))");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        lines.push_back({(*it)[1], (*it)[2], static_cast<size_t>((*it)[3].length())});
    return lines;
}

TEST_F(DexolanCli, NoArgumentsShowsBannerAndUsage) {
    RunResult r = dexolan("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usageText);
    EXPECT_EQ(r.err.rfind("Dexolan (v1.5)", 0), 0u) << r.err;

    add("colour.jpg", "a.jpg");
    RunResult help = dexolan("a.jpg -h");  // -h after a pattern: usage, nothing converted
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageText);
    EXPECT_FALSE(fileExists(dir.file("a.GIF")));

    RunResult optionsOnly = dexolan("-a -K");
    EXPECT_EQ(optionsOnly.status, 0);
    EXPECT_EQ(optionsOnly.out, "No files found\n");
}

TEST_F(DexolanCli, IllegalOptionStopsBeforeAnyFile) {
    add("colour.jpg", "a.jpg");
    const std::pair<const char*, const char*> cases[] = {{"-x a.jpg", "x"}, {"a.jpg -Quiet", "Quiet"}, {"-", ""}};
    for (const auto& [arguments, shown] : cases) {
        RunResult r = dexolan(arguments);
        EXPECT_EQ(r.status, 255) << arguments;
        EXPECT_EQ(r.out, std::string("Error,  illegal option: ") + shown + "\n") << arguments;
        EXPECT_FALSE(fileExists(dir.file("a.GIF"))) << arguments;
    }
}

TEST_F(DexolanCli, ConvertsEveryKindWithFullProgressLines) {
    add("colour.jpg", "c.jpg");
    add("grey.jpg", "g.JPG");
    add("big.JPG", "h.jpg");  // a hybrid file
    add("p100x37_256c_photo.gif", "p.gif89");
    writeText(dir.file("A.JPG"), "plain text, not a picture\n");
    RunResult r = dexolan("-a '*.jpg' '*.gif?\?' 'nothing*.jpg'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("       A.JPG -- skipped: Not a JPEG File\n"), std::string::npos) << r.err;
    std::vector<Line> lines = successLines(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    const char* const inputs[] = {"c.jpg", "g.JPG", "h.jpg", "p.gif89"};
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].input, inputs[i]);
        EXPECT_EQ(lines[i].output, std::string(inputs[i]).substr(0, 1) + ".GIF");
        EXPECT_EQ(lines[i].dots, 25u) << inputs[i];
        EXPECT_TRUE(fileExists(dir.file(lines[i].output)));
    }
    // A GIF input is copied byte for byte.
    EXPECT_EQ(readFile(dir.file("p.GIF")), readFile(dir.file("p.gif89")));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("tmp", 0), 0u) << entry.path();
}

TEST_F(DexolanCli, QuestionsAnsweredFromStandardInput) {
    add("colour.jpg", "a.jpg");
    add("grey.jpg", "b.jpg");
    writeText(dir.file("a.GIF"), "old a");
    writeText(dir.file("b.GIF"), "old b");

    // Keys other than y, n and q are ignored; the question goes to standard output.
    RunResult r = dexolan("a.jpg b.jpg", "xN?y");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "File a.GIF already exists;  overwrite? (y/n):n\n"
              "File b.GIF already exists;  overwrite? (y/n):y\n");
    EXPECT_EQ(readFile(dir.file("a.GIF")).size(), 5u);
    EXPECT_GT(readFile(dir.file("b.GIF")).size(), 100u);

    // End of input answers no.
    RunResult eof = dexolan("a.jpg", "");
    EXPECT_EQ(eof.status, 0);
    EXPECT_EQ(eof.out, "File a.GIF already exists;  overwrite? (y/n):n\n");
    EXPECT_EQ(readFile(dir.file("a.GIF")).size(), 5u);

    // q ends the run at once: no "No files found", later files untouched.
    RunResult quit = dexolan("a.jpg b.jpg", "q");
    EXPECT_EQ(quit.status, 0);
    EXPECT_EQ(quit.out, "File a.GIF already exists;  overwrite? (y/n):");
    EXPECT_EQ(readFile(dir.file("a.GIF")).size(), 5u);

    // The same file matched by two patterns is converted twice, and asked about
    // the second time.
    std::filesystem::remove(dir.file("a.GIF"));
    RunResult twice = dexolan("a.jpg A.JPG", "y");
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.out, "File a.GIF already exists;  overwrite? (y/n):y\n");
    EXPECT_EQ(successLines(twice.err).size(), 2u) << twice.err;
}

TEST_F(DexolanCli, KillDeletesSourcesOnlyAfterSuccess) {
    add("colour.jpg", "a.jpg");
    add("big.JPG", "h.jpg");
    // A JPEG cut short inside its tables: the decoder fails on it.
    std::vector<uint8_t> cut = readFile(fixtures->file("colour.jpg"));
    cut.resize(300);
    testutil::writeFile(dir.file("z.jpg"), cut);
    RunResult r = dexolan("-k -a a.jpg h.jpg z.jpg");
    EXPECT_FALSE(fileExists(dir.file("a.jpg")));
    EXPECT_FALSE(fileExists(dir.file("h.jpg")));
    EXPECT_TRUE(fileExists(dir.file("a.GIF")));
    EXPECT_TRUE(fileExists(dir.file("h.GIF")));
    EXPECT_TRUE(fileExists(dir.file("z.jpg")));
    EXPECT_FALSE(fileExists(dir.file("z.GIF")));
    EXPECT_EQ(r.status, 255) << r.err;  // a cut stream is a fatal read failure
}

TEST_F(DexolanCli, ProgressiveJpegIsFatalAndLaterFilesStayUnconverted) {
    add("colour.jpg", "a.jpg");
    add("progressive.jpg", "b.jpg");
    add("colour.jpg", "c.jpg");
    writeText(dir.file("b.GIF"), "an older output");
    RunResult r = dexolan("-a '*.jpg'");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(fileExists(dir.file("a.GIF")));
    EXPECT_FALSE(fileExists(dir.file("b.GIF")));
    EXPECT_FALSE(fileExists(dir.file("c.GIF")));
    EXPECT_NE(r.err.find("       b.jpg ->        b.GIF\nunsupported JPEG SOF type\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("tmp", 0), 0u) << entry.path();
}

TEST_F(DexolanCli, UnwritableOutputIsFatalAndNamesTheFile) {
    add("colour.jpg", "a.jpg");
    add("p100x37_256c_photo.gif", "b.gif89");
    std::filesystem::create_directories(dir.file("a.GIF/inside"));
    std::filesystem::create_directories(dir.file("b.GIF/inside"));
    RunResult jpeg = dexolan("-a a.jpg");
    EXPECT_EQ(jpeg.status, 255);
    EXPECT_NE(jpeg.err.find("\nCan't open a.GIF for writing\n"), std::string::npos) << jpeg.err;
    RunResult gif = dexolan("-a b.gif89");
    EXPECT_EQ(gif.status, 255);
    EXPECT_NE(gif.err.find("\nCan't open b.GIF for writing\n"), std::string::npos) << gif.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("tmp", 0), 0u) << entry.path();
}

// A colour JPEG is decoded and spooled on two threads, then dithered and coded
// on two threads, and a grayscale one decoded and coded on two: a failure on
// either side must still end the conversion with its message right after the
// dots of the band that failed, and remove the partial output and the
// temporary file.
TEST_F(DexolanCli, FailuresInEitherPassOfAColourJpegEndItCleanly) {
    RunResult made = testutil::run("cjpeg -quality 90 -sample 2x2 -outfile " + quote(dir.file("whole.jpg")) + " " +
                                       quote(fixtures->file("p640x480_256c_mixed_il.ppm")),
                                   dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<uint8_t> whole = readFile(dir.file("whole.jpg"));
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
    testutil::writeFile(dir.file("a.jpg"), cut);
    std::filesystem::rename(dir.file("whole.jpg"), dir.file("b.jpg"));

    // The decoder fails halfway through the first pass (some of its 8 dots).
    RunResult r = dexolan("-a a.jpg");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\n {7}a\.jpg -> {8}a\.GIF\.{1,7}\nunexpected EOF in JPEG file\n$)")))
        << r.err;
    EXPECT_FALSE(fileExists(dir.file("a.GIF")));
    RunResult b = dexolan("-a b.jpg");
    EXPECT_EQ(b.status, 0);
    EXPECT_NE(b.err.find("       b.jpg ->        b.GIF.........................\n"), std::string::npos) << b.err;

    // A grayscale JPEG is decoded on a helper thread beside the coding: cut
    // halfway, it fails after some of its dots too.
    made = testutil::run("cjpeg -quality 90 -grayscale -outfile " + quote(dir.file("grey.jpg")) + " " +
                             quote(fixtures->file("p640x480_256c_mixed_il.ppm")),
                         dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<uint8_t> grey = readFile(dir.file("grey.jpg"));
    grey.resize(grey.size() / 2);
    testutil::writeFile(dir.file("g.jpg"), grey);
    std::filesystem::remove(dir.file("grey.jpg"));
    RunResult g = dexolan("-a g.jpg");
    EXPECT_EQ(g.status, 255);
    EXPECT_TRUE(std::regex_search(g.err, std::regex(R"(\n {7}g\.jpg -> {8}g\.GIF\.{1,15}\nunexpected EOF[^\n]*\n$)")))
        << g.err;
    EXPECT_FALSE(fileExists(dir.file("g.GIF")));

    // The GIF writer fails in the second pass (a full disk), once its first
    // buffers go out: after the 8 dots of the palette search and a few more.
    std::filesystem::remove(dir.file("b.GIF"));
    std::filesystem::create_symlink("/dev/full", dir.file("b.GIF"));
    // One at a time: a batch's worker writes a private copy first, and the
    // failure would come only when it is moved into place.
    RunResult full = testutil::run("DEXOLAN_JOBS=1 " + quote(testutil::programPath("dexolan")) + " -a b.jpg", dir.path);
    EXPECT_EQ(full.status, 255);
    EXPECT_TRUE(std::regex_search(
        full.err, std::regex(R"(\n {7}b\.jpg -> {8}b\.GIF\.{9,24}\nError writing Gif file \(disk may be full\)\n$)")))
        << full.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("tmp", 0), 0u) << entry.path();
}

}  // namespace
