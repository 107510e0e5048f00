// The names and patterns on the command line of both programs, which find their
// files through the one batch loop (cli/batch.cpp): a directory part carries
// over to the output, hidden files and directories are passed over, a plain
// name means that file when it exists as typed and every case of it when not,
// a pattern matches every case, and a source that would be its own output is
// skipped untouched. One table of cases, each run through one of the programs
// on pictures of its own kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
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

// One run of a program in the case's directory and what it must leave.
struct ProgramRun {
    std::string arguments;
    // Each file converted, in the order of the progress lines: source and
    // output ("" for an output not looked at).
    std::vector<std::pair<std::string, std::string>> converted;
    std::vector<std::string> messages;  // on standard error
    const char* out;                    // standard output; nullptr: not looked at
    std::vector<std::string> made;      // files there after the run
    std::vector<std::string> notMade;   // files not there after the run
    std::vector<std::string> unchanged; // files with the bytes they had before the run
};

struct PatternCase {
    const char* name;
    const char* program;
    std::vector<std::pair<std::string, std::string>> files;  // fixture, name in the case's directory
    std::vector<std::string> directories;
    std::vector<ProgramRun> runs;
};

// Shown by GoogleTest for the case of a failing test.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

// Fixtures: generated GIFs, JPEG files made by cjpeg from one of them, and a
// hybrid file made by mirvane (big.JPG).
const PatternCase patternCases[] = {
    {"MirvaneDirectoryPartCarriesOverToTheOutput",
     "mirvane",
     {{"p100x37_256c_photo.gif", "pics/one.b.gif"},
      {"p16x8_256c_photo.gif", "pics/two.gif"},
      {"p16x8_256c_photo.gif", "pics/.hidden.gif"}},
     {"pics/sub.gif"},
     {{"-a 'pics/*.GIF'",
       {{"pics/one.b.gif", "pics/one.JPG"}, {"pics/two.gif", "pics/two.JPG"}},
       {},
       nullptr,
       {"pics/one.JPG", "pics/two.JPG"},
       {"pics/.hidden.JPG", "one.JPG"},
       {}}}},
    {"DexolanDirectoryPartCarriesOverToTheOutput",
     "dexolan",
     {{"colour.jpg", "in/one.photo.jpg"}, {"big.JPG", "in/two.jpg"}, {"colour.jpg", "in/.hidden.jpg"}},
     {"in/sub.jpg"},
     {{"-a 'in/*.JPG'",
       {{"in/one.photo.jpg", "in/one.GIF"}, {"in/two.jpg", "in/two.GIF"}},
       {},
       nullptr,
       {"in/one.GIF", "in/two.GIF"},
       {"in/.hidden.GIF", "one.GIF"},
       {}}}},
    // A plain name means that file; other cases of it are found only when it
    // does not exist as typed.
    {"MirvaneExactNameIsConvertedAloneBesideOtherCaseNames",
     "mirvane",
     {{"p100x37_256c_photo.gif", "big.gif"}, {"p16x8_256c_photo.gif", "BIG.gif"}, {"p16x8_256c_photo.gif", "sunset.gif"}},
     {},
     {{"-a BIG.gif SUNSET.GIF", {{"BIG.gif", "BIG.JPG"}, {"sunset.gif", ""}}, {}, nullptr, {}, {"big.JPG"}, {}},
      // No file of that exact name: every case of it.
      {"-a Big.gif", {{"BIG.gif", ""}, {"big.gif", ""}}, {}, nullptr, {"big.JPG"}, {}, {}}}},
    {"DexolanExactNameIsConvertedAloneBesideOtherCaseNames",
     "dexolan",
     {{"colour.jpg", "photo.jpg"}, {"grey.jpg", "PHOTO.jpg"}, {"big.JPG", "hybrid.zel"}},
     {},
     {{"-a PHOTO.jpg HYBRID.ZEL",
       {{"PHOTO.jpg", "PHOTO.GIF"}, {"hybrid.zel", ""}},
       {},
       nullptr,
       {},
       {"photo.GIF"},
       {}},
      // Patterns still match every case.
      {"-a '*.JPG'", {{"PHOTO.jpg", ""}, {"photo.jpg", ""}}, {}, nullptr, {"photo.GIF"}, {}, {}}}},
    {"MirvaneSourceThatWouldBeItsOwnOutputIsSkipped",
     "mirvane",
     {{"p100x37_256c_photo.gif", "photo.JPG"}},
     {},
     {{"-a -k photo.jpg", {}, {"   photo.JPG -- skipped: "}, "No files found\n", {}, {}, {"photo.JPG"}}}},
    {"DexolanSourceThatWouldBeItsOwnOutputIsSkipped",
     "dexolan",
     {{"p100x37_256c_photo.gif", "x.GIF"}},
     {},
     {{"-a -k x.gif", {}, {"       x.GIF -- skipped: "}, "", {}, {}, {"x.GIF"}}}},
};

// The fixtures, made once for the whole program.
class BatchPatterns : public ::testing::TestWithParam<PatternCase> {
  protected:
    static ScratchDir* fixtures;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        RunResult made = testutil::makeGifSet(fixtures->path,
                                              "--ppm --only p100x37_256c_photo,p16x8_256c_photo,p640x480_256c_mixed_il");
        ASSERT_EQ(made.status, 0) << made.err;
        RunResult others = testutil::run(
            "cjpeg -quality 80 -outfile colour.jpg p100x37_256c_photo.ppm && "
            "cjpeg -grayscale -outfile grey.jpg p100x37_256c_photo.ppm && "
            "cp p640x480_256c_mixed_il.gif big.gif && " +
                quote(testutil::programPath("mirvane")) + " -a big.gif",
            fixtures->path);
        ASSERT_EQ(others.status, 0) << others.err;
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
};
ScratchDir* BatchPatterns::fixtures = nullptr;

// The files a run converted, from its progress lines: source and output
// (dexolan's lines end in their dots, mirvane's in the share saved).
std::vector<std::pair<std::string, std::string>> convertedFiles(const std::string& err) {
    const std::regex progressLine(R"( *(\S+) -> +(\S+?)\.*(?: \( ?-?\d+%\))?)");
    std::vector<std::pair<std::string, std::string>> files;
    std::smatch m;
    size_t start = 0;
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = err.substr(start, end - start);
        if (std::regex_match(line, m, progressLine)) files.emplace_back(m[1], m[2]);
    }
    return files;
}

TEST_P(BatchPatterns, FindsTheFilesMeant) {
    const PatternCase& c = GetParam();
    for (const auto& [fixture, name] : c.files) add(fixture, name);
    for (const std::string& directory : c.directories) std::filesystem::create_directories(dir.file(directory));
    for (const ProgramRun& run : c.runs) {
        SCOPED_TRACE(std::string(c.program) + " " + run.arguments);
        std::map<std::string, std::vector<uint8_t>> before;
        for (const std::string& name : run.unchanged) before[name] = readFile(dir.file(name));

        RunResult r = testutil::run(quote(testutil::programPath(c.program)) + " " + run.arguments, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto converted = convertedFiles(r.err);
        ASSERT_EQ(converted.size(), run.converted.size()) << r.err;
        for (size_t i = 0; i < converted.size(); i++) {
            EXPECT_EQ(converted[i].first, run.converted[i].first) << r.err;
            if (!run.converted[i].second.empty()) {
                EXPECT_EQ(converted[i].second, run.converted[i].second) << r.err;
            }
        }
        for (const std::string& message : run.messages) EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        if (run.out) {
            EXPECT_EQ(r.out, run.out);
        }
        for (const std::string& name : run.made) EXPECT_TRUE(fileExists(dir.file(name))) << name;
        for (const std::string& name : run.notMade) EXPECT_FALSE(fileExists(dir.file(name))) << name;
        for (const std::string& name : run.unchanged) EXPECT_EQ(readFile(dir.file(name)), before[name]) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, BatchPatterns, ::testing::ValuesIn(patternCases),
                         [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

}  // namespace
