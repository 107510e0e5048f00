// A batch converted on several workers shows and leaves exactly what a
// one-at-a-time run does: the same standard output and standard error byte for
// byte, the same exit status, the same files (names, bytes, links) and no
// temporary file anywhere. Every scene runs with MIRVANE_JOBS / DEXOLAN_JOBS
// set to 1 (the sequential loop), to 3 (more workers than this machine has
// cores, so that files finish out of order) and unset (one per core).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::fileExists;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using testutil::writeText;

// Everything in a directory tree: regular files by their bytes, links by their
// target.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::vector<uint8_t> bytes = readFile(entry.path().string());
            files[name] = std::string(bytes.begin(), bytes.end());
        } else {
            files[name] = "(directory)";
        }
    }
    return files;
}

// Names only, for a readable failure message.
std::string listing(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const auto& [name, bytes] : files) text += name + " (" + std::to_string(bytes.size()) + ")\n";
    return text;
}

struct Outcome {
    RunResult run;
    std::map<std::string, std::string> files;  // the working directory afterwards
    std::map<std::string, std::string> temp;   // $TMP afterwards
};

// Pictures made once: the generated GIF set, JPEG files by cjpeg, a hybrid file
// and a few broken files.
class BatchWorkers : public ::testing::Test {
  protected:
    static ScratchDir* fixtures;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        RunResult made = testutil::makeGifSet(
            fixtures->path,
            "--ppm --only p16x8_256c_photo,p100x37_256c_photo,p100x37_16c_flat_89a,p129x20_16c_mixed_il,"
            "p1x1_2c,p640x480_200c_mixed,p640x480_256c_mixed_il,p300x20_200c_photo");
        ASSERT_EQ(made.status, 0) << made.err;
        RunResult jpegs = testutil::run(
            "cjpeg -quality 80 -outfile colour.jpg p640x480_200c_mixed.ppm && "
            "cjpeg -quality 70 -outfile small.jpg p100x37_256c_photo.ppm && "
            "cjpeg -grayscale -outfile grey.jpg p300x20_200c_photo.ppm && "
            "cjpeg -progressive -outfile progressive.jpg p100x37_256c_photo.ppm && "
            "cp p640x480_256c_mixed_il.gif hybrid.gif && " +
                quote(testutil::programPath("mirvane")) + " -a hybrid.gif",
            fixtures->path);
        ASSERT_EQ(jpegs.status, 0) << jpegs.err;
        ASSERT_EQ(readFile(fixtures->file("hybrid.JPG"))[0], 'z');
        // A GIF cut off in the middle of its image: a fatal read failure.
        std::vector<uint8_t> whole = readFile(fixtures->file("p640x480_200c_mixed.gif"));
        whole.resize(whole.size() / 2);
        testutil::writeFile(fixtures->file("cut.gif"), whole);
        // A GIF without image data: skipped with a warning.
        writeText(fixtures->file("empty.gif"), std::string("GIF87a\x02\x00\x02\x00\x00\x00\x00;", 14));
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    // Copies a fixture into a scene directory under a new name.
    static void put(const std::string& dir, const std::string& fixture, const std::string& name) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        fs::copy_file(fixtures->file(fixture), dir + "/" + name, fs::copy_options::overwrite_existing);
    }

    // Builds the scene in a fresh directory and runs the program there with the
    // given worker setting ("" leaves the variable unset) and further variables
    // (environment: NAME=value words for env).
    static Outcome runScene(const std::function<void(const std::string&)>& scene, const std::string& program,
                            const std::string& arguments, const std::string& jobs,
                            const std::string& environment = "") {
        ScratchDir dir, temp;
        scene(dir.path);
        std::string variable = program == "mirvane" ? "MIRVANE_JOBS" : "DEXOLAN_JOBS";
        std::string setting = jobs.empty() ? "-u " + variable : variable + "=" + jobs;
        Outcome outcome;
        outcome.run = testutil::run("env " + setting + " " + environment + " TMP=" + quote(temp.path) + " " +
                                        quote(testutil::programPath(program)) + " " + arguments,
                                    dir.path);
        outcome.files = snapshot(dir.path);
        outcome.temp = snapshot(temp.path);
        return outcome;
    }

    // Runs the scene sequentially and on several workers; everything must agree.
    // Returns the sequential outcome for further checks.
    static Outcome expectSameAsSequential(const std::function<void(const std::string&)>& scene,
                                          const std::string& program, const std::string& arguments,
                                          const std::string& environment = "") {
        Outcome sequential = runScene(scene, program, arguments, "1", environment);
        EXPECT_TRUE(sequential.temp.empty()) << listing(sequential.temp);
        for (const std::string jobs : {"3", ""}) {
            SCOPED_TRACE(program + " " + arguments + " with " + (jobs.empty() ? "the default" : jobs) + " workers");
            Outcome parallel = runScene(scene, program, arguments, jobs, environment);
            EXPECT_EQ(parallel.run.status, sequential.run.status);
            EXPECT_EQ(parallel.run.out, sequential.run.out);
            EXPECT_EQ(parallel.run.err, sequential.run.err);
            EXPECT_TRUE(parallel.files == sequential.files)
                << "parallel:\n" << listing(parallel.files) << "sequential:\n" << listing(sequential.files);
            EXPECT_TRUE(parallel.temp.empty()) << listing(parallel.temp);
        }
        return sequential;
    }
};
ScratchDir* BatchWorkers::fixtures = nullptr;

// Finished per-file lines: source, output and dots, in the order shown.
struct Line {
    std::string source, output;
    size_t dots;
};
std::vector<Line> finishedLines(const std::string& err) {
    std::vector<Line> lines;
    std::regex line(R"((?:^|\n) *(\S+) -> +(\S+?)(\.+)(?: \( ?-?\d+%\))?(?=\n))");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        lines.push_back({(*it)[1], (*it)[2], static_cast<size_t>((*it)[3].length())});
    return lines;
}

TEST_F(BatchWorkers, MirvaneSkipsInTheMiddleAndLinesInOrder) {
    auto scene = [](const std::string& dir) {
        put(dir, "p640x480_200c_mixed.gif", "a1.gif");
        put(dir, "p100x37_256c_photo.gif", "a2.gif");
        put(dir, "p129x20_16c_mixed_il.gif", "a3.gif");
        put(dir, "empty.gif", "b1.gif");  // skipped by the conversion
        writeText(dir + "/b2.gif", "not a picture");  // skipped before it
        put(dir, "p100x37_16c_flat_89a.gif", "c1.gif");
        put(dir, "p640x480_256c_mixed_il.gif", "c2.gif");
        put(dir, "p1x1_2c.gif", "c3.gif");  // copied back: the source is smaller
        put(dir, "p16x8_256c_photo.gif", "c4.gif");
        writeText(dir + "/c2.JPG", "an older output");
        writeText(dir + "/b1.JPG", "an older output of a skipped file");
    };
    Outcome run = expectSameAsSequential(scene, "mirvane", "-a '*.gif'");
    ASSERT_EQ(run.run.status, 0) << run.run.err;
    std::vector<Line> lines = finishedLines(run.run.err);
    std::vector<std::string> expected = {"a1.gif", "a2.gif", "a3.gif", "c1.gif", "c2.gif", "c3.gif", "c4.gif"};
    ASSERT_EQ(lines.size(), expected.size()) << run.run.err;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].source, expected[i]);
        EXPECT_EQ(lines[i].dots, 25u) << lines[i].source;
    }
    EXPECT_NE(run.run.err.find("a3.JPG......................... ( "), std::string::npos) << run.run.err;
    EXPECT_NE(run.run.err.find("\n      b1.gif -- skipped: Input Gif file contains no image data\n      b2.gif -- "
                               "skipped: Not a GIF File\n"),
              std::string::npos)
        << run.run.err;
    EXPECT_EQ(run.files.count("b1.JPG"), 0u);
    EXPECT_NE(run.run.err.find("\nTotal savings="), std::string::npos);
}

TEST_F(BatchWorkers, MirvaneFatalInTheMiddleLeavesNoLaterOutput) {
    auto scene = [](const std::string& dir) {
        put(dir, "p640x480_200c_mixed.gif", "a.gif");
        put(dir, "p100x37_256c_photo.gif", "b.gif");
        put(dir, "cut.gif", "c.gif");
        put(dir, "p16x8_256c_photo.gif", "d.gif");
        put(dir, "p640x480_256c_mixed_il.gif", "e.gif");
        writeText(dir + "/c.JPG", "an older output");
        writeText(dir + "/e.JPG", "a later older output");
    };
    Outcome run = expectSameAsSequential(scene, "mirvane", "-a -k '*.gif'");
    EXPECT_EQ(run.run.status, 255);
    EXPECT_EQ(run.files.count("a.gif") + run.files.count("b.gif"), 0u);  // -k after their outputs
    EXPECT_EQ(run.files.count("a.JPG") + run.files.count("b.JPG"), 2u);
    EXPECT_EQ(run.files.count("c.JPG"), 0u);
    EXPECT_EQ(run.files.count("d.JPG"), 0u);
    EXPECT_EQ(run.files["e.JPG"], "a later older output");
    EXPECT_EQ(run.files.count("c.gif") + run.files.count("d.gif") + run.files.count("e.gif"), 3u);
    EXPECT_NE(run.run.err.find("c.gif ->        c.JPG"), std::string::npos) << run.run.err;
    EXPECT_EQ(run.run.err.find("d.gif"), std::string::npos) << run.run.err;
}

// Names that a later argument or a later file could see change under the files
// still in progress: the run must wait for them, as the sequential run does.
struct OrderCase {
    const char* what;
    const char* program;
    const char* arguments;
    std::vector<std::pair<const char*, const char*>> files;  // fixture, name
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.program << " " << c.arguments << ": " << c.what; }

class BatchWorkersOrder : public BatchWorkers, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(BatchWorkersOrder, SameAsSequential) {
    const OrderCase& c = GetParam();
    auto scene = [&c](const std::string& dir) {
        for (const auto& [fixture, name] : c.files) put(dir, fixture, name);
    };
    Outcome run = expectSameAsSequential(scene, c.program, c.arguments);
    EXPECT_FALSE(run.run.err.empty());
}

const OrderCase orderCases[] = {
    {"a later pattern matches the outputs of earlier files", "mirvane", "-a '*.gif' '*.jpg'",
     {{"p640x480_200c_mixed.gif", "a.gif"}, {"p1x1_2c.gif", "b.gif"}, {"p100x37_256c_photo.gif", "c.gif"}}},
    {"a source given again after -k deleted it", "mirvane", "-a -k a.gif b.gif a.gif c.gif",
     {{"p100x37_256c_photo.gif", "a.gif"}, {"p640x480_200c_mixed.gif", "b.gif"}, {"p16x8_256c_photo.gif", "c.gif"}}},
    {"two sources with one output name", "mirvane", "-a 'b*'",
     {{"p640x480_200c_mixed.gif", "b.gif"}, {"p100x37_256c_photo.gif", "b.x.gif"}, {"p16x8_256c_photo.gif", "bz.gif"}}},
    {"the output of one file is the source of the next", "dexolan", "-a a.jpg a.GIF b.jpg",
     {{"colour.jpg", "a.jpg"}, {"small.jpg", "b.jpg"}}},
    {"a pattern matches the output of the one file before it", "dexolan", "-a a.jpg '*.GIF' b.jpg",
     {{"colour.jpg", "a.jpg"}, {"small.jpg", "b.jpg"}}},
    {"a later pattern matches the outputs of earlier files", "dexolan", "-a '*.jpg' '*.gif'",
     {{"colour.jpg", "a.jpg"}, {"grey.jpg", "b.jpg"}, {"small.jpg", "c.jpg"}}},
    {"every kind of input, and inputs that are skipped", "dexolan", "-a '*'",
     {{"colour.jpg", "a.jpg"},
      {"hybrid.JPG", "b.zel"},
      {"p100x37_256c_photo.gif", "c.gif89"},
      {"cut.gif", "d.txt"},  // a GIF by its first bytes: copied as it is
      {"grey.jpg", "e.jpg"},
      {"p16x8_256c_photo.gif", "f.GIF"}}},
    {"a progressive JPEG in the middle is fatal, -k", "dexolan", "-a -k a.jpg b.jpg c.jpg d.jpg",
     {{"colour.jpg", "a.jpg"}, {"small.jpg", "b.jpg"}, {"progressive.jpg", "c.jpg"}, {"grey.jpg", "d.jpg"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchWorkersOrder, ::testing::ValuesIn(orderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                             return std::string(info.param.program) + std::to_string(info.index);
                         });

TEST_F(BatchWorkers, ExistingOutputIsWrittenThroughItsLinkAsInPlace) {
    auto scene = [](const std::string& dir) {
        put(dir, "p640x480_200c_mixed.gif", "a.gif");
        put(dir, "p100x37_256c_photo.gif", "b.gif");
        writeText(dir + "/kept.bin", "the file the link leads to");
        fs::create_symlink("kept.bin", dir + "/a.JPG");
        writeText(dir + "/b.JPG", "older");
    };
    Outcome run = expectSameAsSequential(scene, "mirvane", "-a a.gif b.gif");
    EXPECT_EQ(run.files["a.JPG"], "-> kept.bin");
    EXPECT_NE(run.files["kept.bin"], "the file the link leads to");
}

// Under -k an output that cannot be flushed to disk once it is in place (a
// preloaded library fails the fsync of that one file) is a skip, as in a run
// one file at a time: " -- skipped: " after its dots, the output removed (an
// older one too, which the failure protocol removes), the source kept, nothing
// counted; the files around it go on. Also with every fsync failing.
TEST_F(BatchWorkers, FlushFailureUnderKillIsASkipAsInSequence) {
    const std::string preload = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
                                quote(testutil::programPath("tests/libfailfsync.so"));
    struct Case {
        const char* program;
        std::vector<std::pair<const char*, const char*>> files;  // fixture, name
        const char* failing;                                      // the output whose flush fails; "" for all
        const char* failingSource;
    };
    const Case cases[] = {
        {"mirvane", {{"p640x480_200c_mixed.gif", "a.gif"}, {"p100x37_256c_photo.gif", "b.gif"},
                     {"p129x20_16c_mixed_il.gif", "c.gif"}}, "b.JPG", "b.gif"},
        {"mirvane", {{"p640x480_200c_mixed.gif", "a.gif"}, {"p100x37_256c_photo.gif", "b.gif"}}, "", ""},
        {"dexolan", {{"colour.jpg", "a.jpg"}, {"p100x37_256c_photo.gif", "b.gif"}, {"grey.jpg", "c.jpg"}},
         "b.GIF", "b.gif"},
        {"dexolan", {{"small.jpg", "a.jpg"}, {"colour.jpg", "b.jpg"}, {"hybrid.JPG", "c.zel"}}, "b.GIF", "b.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " failing " + c.failing);
        const bool mirvane = std::string(c.program) == "mirvane";
        auto scene = [&c, mirvane](const std::string& dir) {
            for (const auto& [fixture, name] : c.files) put(dir, fixture, name);
            writeText(dir + (mirvane ? "/b.JPG" : "/b.GIF"), "an older output");
        };
        std::string environment = preload + (c.failing[0] != '\0' ? std::string(" FAILFSYNC_ONLY=") + c.failing : "");
        std::string arguments = "-a -k";
        for (const auto& [fixture, name] : c.files) arguments += std::string(" ") + name;
        Outcome run = expectSameAsSequential(scene, c.program, arguments, environment);
        ASSERT_EQ(run.run.status, 0) << run.run.err;
        if (c.failing[0] == '\0') {
            for (const auto& [fixture, name] : c.files) EXPECT_EQ(run.files.count(name), 1u) << name;
            EXPECT_EQ(run.files.size(), c.files.size());
            EXPECT_EQ(run.run.out, "No files found\n");
            continue;
        }
        EXPECT_NE(run.run.err.find(". -- skipped: " + std::string(c.failing) +
                                   " could not be flushed to disk; source kept\n"),
                  std::string::npos)
            << run.run.err;
        // Only the failing file's source and nothing of its output; the others converted.
        for (const std::string& name : {std::string("a"), std::string("c")})
            EXPECT_EQ(run.files.count(name + (mirvane ? ".JPG" : ".GIF")), 1u) << name;
        EXPECT_EQ(run.files.count(c.failing), 0u);
        EXPECT_EQ(run.files.count(c.failingSource), 1u);
        EXPECT_EQ(run.files.size(), 3u) << listing(run.files);
        if (mirvane) {
            // The totals of the other two files alone.
            Outcome others = runScene(
                [&c](const std::string& dir) {
                    put(dir, c.files[0].first, "a.gif");
                    put(dir, c.files[2].first, "c.gif");
                },
                c.program, "-a -k a.gif c.gif", "1");
            size_t total = others.run.err.find("\nTotal savings=");
            ASSERT_NE(total, std::string::npos) << others.run.err;
            EXPECT_NE(run.run.err.find(others.run.err.substr(total)), std::string::npos) << run.run.err;
        }
    }
}

// On a file system without nameless files (O_TMPFILE refused by a preloaded
// library) the private outputs have names: the same outputs, and none of those
// names left.
TEST_F(BatchWorkers, NamedPrivateOutputsWhereNamelessOnesCannotBeMade) {
    const std::string preload = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
                                quote(testutil::programPath("tests/libnotmpfile.so"));
    auto mirvaneScene = [](const std::string& dir) {
        put(dir, "p640x480_200c_mixed.gif", "a.gif");
        put(dir, "p100x37_256c_photo.gif", "b.gif");
        put(dir, "p1x1_2c.gif", "c.gif");  // copied back: the source is smaller
        put(dir, "empty.gif", "d.gif");    // skipped by the conversion
        writeText(dir + "/b.JPG", "an older output");
        writeText(dir + "/kept.bin", "the file the link leads to");
        fs::create_symlink("kept.bin", dir + "/c.JPG");
    };
    Outcome run = expectSameAsSequential(mirvaneScene, "mirvane", "-a -k '*.gif'", preload);
    EXPECT_EQ(run.run.status, 0) << run.run.err;
    EXPECT_NE(run.files["b.JPG"], "an older output");
    EXPECT_EQ(run.files["c.JPG"], "-> kept.bin");
    for (const auto& [name, bytes] : run.files) EXPECT_NE(name[0], '.') << name;
    auto dexolanScene = [](const std::string& dir) {
        put(dir, "colour.jpg", "a.jpg");
        put(dir, "hybrid.JPG", "b.zel");
        put(dir, "p100x37_256c_photo.gif", "c.gif89");
        writeText(dir + "/a.GIF", "an older output");
    };
    run = expectSameAsSequential(dexolanScene, "dexolan", "-a -k '*'", preload);
    EXPECT_EQ(run.run.status, 0) << run.run.err;
    EXPECT_EQ(run.files.size(), 3u) << listing(run.files);
    for (const auto& [name, bytes] : run.files) EXPECT_NE(name[0], '.') << name;
}

TEST_F(BatchWorkers, WorkerSettingThatIsNoNumberIsIgnored) {
    ScratchDir dir;
    put(dir.path, "p100x37_256c_photo.gif", "a.gif");
    put(dir.path, "p16x8_256c_photo.gif", "b.gif");
    RunResult plain = testutil::run("env -u MIRVANE_JOBS " + quote(testutil::programPath("mirvane")) + " -a '*.gif'",
                                    dir.path);
    for (const char* setting : {"0", "-2", "two", "3x", ""}) {
        RunResult other = testutil::run(std::string("env MIRVANE_JOBS=") + quote(setting) + " " +
                                            quote(testutil::programPath("mirvane")) + " -a '*.gif'",
                                        dir.path);
        EXPECT_EQ(other.status, 0) << setting;
        EXPECT_EQ(other.err, plain.err) << setting;
    }
}

// Several processes on different files of one directory, as xargs -P runs them,
// with one TMP: the same bytes as one process, nothing left behind.
TEST_F(BatchWorkers, SeveralProcessesOnOneDirectory) {
    struct Program {
        const char* name;
        const char* outputExtension;
        std::vector<const char*> fixtures;
    };
    const Program programs[] = {
        {"mirvane", ".JPG",
         {"p640x480_200c_mixed.gif", "p100x37_256c_photo.gif", "p129x20_16c_mixed_il.gif", "p640x480_256c_mixed_il.gif",
          "p16x8_256c_photo.gif", "p300x20_200c_photo.gif"}},
        {"dexolan", ".GIF", {"colour.jpg", "small.jpg", "grey.jpg", "hybrid.JPG", "p100x37_256c_photo.gif"}},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        auto scene = [&program](const std::string& dir) {
            for (int copy = 0; copy < 3; copy++)
                for (size_t i = 0; i < program.fixtures.size(); i++)
                    put(dir, program.fixtures[i], std::string(1, static_cast<char>('a' + copy)) + std::to_string(i) + ".in");
        };
        ScratchDir one, many, temp;
        scene(one.path);
        scene(many.path);
        std::string binary = quote(testutil::programPath(program.name));
        RunResult single = testutil::run(binary + " -a '*.in'", one.path);
        ASSERT_EQ(single.status, 0) << single.err;
        RunResult split = testutil::run("ls *.in | TMP=" + quote(temp.path) + " xargs -P 4 -n 2 " + binary + " -a",
                                        many.path);
        ASSERT_EQ(split.status, 0) << split.err;
        std::map<std::string, std::string> expected = snapshot(one.path), got = snapshot(many.path);
        EXPECT_TRUE(got == expected) << "several:\n" << listing(got) << "one:\n" << listing(expected);
        EXPECT_EQ(expected.size(), 2 * 3 * program.fixtures.size());
        EXPECT_TRUE(snapshot(temp.path).empty());
    }
}

}  // namespace

// Sources whose outputs are one file: names cut at their first '.'
// (holiday.2023.gif, holiday.gif: holiday.JPG), an output that is a link to
// another output, and an output that is a source still to come. Within the run
// no output replaces another source's output or a source still to read: the
// later source is skipped with a line that says why, keeps its file under -k
// and counts in no total.
TEST_F(BatchWorkers, SourcesWhoseOutputsAreOneFileLoseNoPicture) {
    auto scene = [](const std::string& dir) {
        put(dir, "p640x480_200c_mixed.gif", "holiday.2023.gif");
        put(dir, "p100x37_256c_photo.gif", "holiday.2024.gif");
        put(dir, "p129x20_16c_mixed_il.gif", "holiday.gif");
        put(dir, "p640x480_256c_mixed_il.gif", "img.001.gif");
        put(dir, "p16x8_256c_photo.gif", "img.002.gif");
        put(dir, "p100x37_256c_photo.gif", "m.gif");
        put(dir, "p300x20_200c_photo.gif", "n.gif");
        writeText(dir + "/m.JPG", "an older output");
        fs::create_hard_link(dir + "/m.JPG", dir + "/n.JPG");
        put(dir, "p100x37_256c_photo.gif", "p.gif");
        put(dir, "p640x480_200c_mixed.gif", "p.JPG");  // a GIF, named as p.gif's output
    };
    Outcome run = expectSameAsSequential(scene, "mirvane", "-a -k '*.gif' p.JPG");
    ASSERT_EQ(run.run.status, 0) << run.run.err;
    for (const char* line : {"\nholiday.2024.gif -- skipped: holiday.JPG was written from holiday.2023.gif in this run\n",
                             "\n holiday.gif -- skipped: holiday.JPG was written from holiday.2023.gif in this run\n",
                             "\n img.002.gif -- skipped: img.JPG was written from img.001.gif in this run\n",
                             "\n       n.gif -- skipped: n.JPG was written from m.gif in this run\n",
                             "\n       p.gif -- skipped: p.JPG is a source this run has still to read\n",
                             "\n       p.JPG -- skipped: output would replace the source\n"})
        EXPECT_NE(run.run.err.find(line), std::string::npos) << line << "in:\n" << run.run.err;
    const std::pair<const char*, const char*> kept[] = {
        {"holiday.2024.gif", "p100x37_256c_photo.gif"}, {"holiday.gif", "p129x20_16c_mixed_il.gif"},
        {"img.002.gif", "p16x8_256c_photo.gif"},        {"n.gif", "p300x20_200c_photo.gif"},
        {"p.gif", "p100x37_256c_photo.gif"},            {"p.JPG", "p640x480_200c_mixed.gif"}};
    for (const auto& [name, fixture] : kept) {
        std::vector<uint8_t> bytes = readFile(fixtures->file(fixture));
        EXPECT_EQ(run.files[name], std::string(bytes.begin(), bytes.end())) << name;
    }
    for (const char* gone : {"holiday.2023.gif", "img.001.gif", "m.gif"}) EXPECT_EQ(run.files.count(gone), 0u) << gone;
    EXPECT_EQ(run.files["n.JPG"], run.files["m.JPG"]);  // one file, written once
    EXPECT_NE(run.files["m.JPG"], "an older output");

    // The totals count the three conversions alone.
    Outcome alone = runScene(
        [](const std::string& dir) {
            put(dir, "p640x480_200c_mixed.gif", "holiday.2023.gif");
            put(dir, "p640x480_256c_mixed_il.gif", "img.001.gif");
            put(dir, "p100x37_256c_photo.gif", "m.gif");
        },
        "mirvane", "-a holiday.2023.gif img.001.gif m.gif", "1");
    const std::string total = alone.run.err.substr(alone.run.err.find("\nTotal savings="));
    EXPECT_NE(run.run.err.find(total), std::string::npos) << total << "in:\n" << run.run.err;
}

// dexolan alike; a source matched twice loses nothing and is converted twice.
TEST_F(BatchWorkers, DexolanSkipsASecondSourceOfOneOutputNotTheSameSourceTwice) {
    auto scene = [](const std::string& dir) {
        put(dir, "colour.jpg", "a.jpg");
        put(dir, "small.jpg", "a.b.jpg");
    };
    Outcome run = expectSameAsSequential(scene, "dexolan", "-a a.jpg a.b.jpg a.jpg");
    ASSERT_EQ(run.run.status, 0) << run.run.err;
    EXPECT_NE(run.run.err.find("\n     a.b.jpg -- skipped: a.GIF was written from a.jpg in this run\n"),
              std::string::npos)
        << run.run.err;
    EXPECT_EQ(finishedLines(run.run.err).size(), 2u) << run.run.err;
    EXPECT_EQ(run.files.count("a.b.jpg"), 1u);
}

// Every output takes its source's access and modification times (a round trip
// gives the picture's date back), and a new one its permission bits without
// set-user, set-group and sticky bits; an existing output keeps its own mode.
TEST_F(BatchWorkers, OutputsTakeTheSourcesTimesAndNewOnesItsMode) {
    struct Source {
        const char* fixture;
        const char* name;
        fs::perms mode;
        fs::perms expected;  // of the output
    };
    using fs::perms;
    const Source sources[] = {
        {"p640x480_200c_mixed.gif", "a.gif", perms::owner_read | perms::owner_write,
         perms::owner_read | perms::owner_write},
        {"p100x37_256c_photo.gif", "b.gif", perms::set_uid | perms::set_gid | (perms::all & ~perms::others_write),
         perms::all & ~perms::others_write},
        {"p1x1_2c.gif", "c.gif", perms::owner_read | perms::group_read, perms::owner_read | perms::group_read},
        // An existing output keeps its own mode.
        {"p129x20_16c_mixed_il.gif", "d.gif", perms::owner_all,
         perms::owner_read | perms::owner_write | perms::group_read},
    };
    auto times = [](const std::string& path) {
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return std::make_pair(info.st_atim.tv_sec, info.st_mtim.tv_sec);
    };
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("workers: ") + jobs);
        ScratchDir dir;
        long when = 1262304000;  // 2010-01-01
        std::map<std::string, std::pair<time_t, time_t>> stamped;
        for (const Source& source : sources) {
            stamped[source.name] = {when + 86400, when};
            put(dir.path, source.fixture, source.name);
            const struct timespec stamps[2] = {{when + 86400, 0}, {when, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, dir.file(source.name).c_str(), stamps, 0), 0);
            fs::permissions(dir.file(source.name), source.mode);
            when += 1000000;
        }
        writeText(dir.file("d.JPG"), "an older output");  // kept its mode when replaced
        fs::permissions(dir.file("d.JPG"), perms::owner_read | perms::owner_write | perms::group_read);
        RunResult packed = testutil::run(std::string("MIRVANE_JOBS=") + jobs + " " +
                                             quote(testutil::programPath("mirvane")) + " -a '*.gif'",
                                         dir.path);
        ASSERT_EQ(packed.status, 0) << packed.err;
        for (const Source& source : sources) {
            std::string output = dir.file(std::string(1, source.name[0]) + ".JPG");
            SCOPED_TRACE(output);
            EXPECT_EQ(times(output), stamped[source.name]);
            EXPECT_EQ(fs::status(output).permissions(), source.expected);
        }
        RunResult unpacked = testutil::run(std::string("DEXOLAN_JOBS=") + jobs + " " +
                                               quote(testutil::programPath("dexolan")) + " -a -k a.JPG b.JPG",
                                           dir.path);
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_EQ(times(dir.file("a.GIF")), stamped["a.gif"]);
        EXPECT_EQ(fs::status(dir.file("a.GIF")).permissions(), perms::owner_read | perms::owner_write);
    }
}
