// mirvane's command line as a user meets it: banner, usage, options, patterns,
// questions, progress lines, totals, and the failure protocol. The names and
// patterns both programs share are tested over both in batch_patterns_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/testutil.h"

namespace {

using testutil::fileExists;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using testutil::writeText;

// Runs the built mirvane program as a child process in a scratch directory and judges it by exit
// status, both output streams and the files left behind. A set of GIFs is generated once for the
// suite; a test copies the ones it needs under names of its choice, runs the program with
// arguments and typed answers, and often parses the per-file lines out of the error stream. Usage
// text, echoed answers, the illegal-option message and "No files found" are expected on standard
// output; banner, questions, progress, skips and totals on standard error.
const char* const usageText =
    "usage:  mirvane [-a] [-k] <filename>\n"
    "\n"
    "    -a to run automatically (replacing files if the exist)\n"
    "    -k to kill source files after they are converted\n"
    "    -q[n] to change quality factor (default=55)\n"
    "\n"
    "    <filename> may include wildcards and may be repeated\n"
    "\n"
    "Examples:\n"
    "\n"
    "    mirvane *.gif         --converts all gif files to jpeg files\n"
    "    mirvane -k *.gif      --does the same, deletes the gif files\n"
    "    mirvane -k -a *.gif   --does the same, overwrites any existing files\n"
    "    mirvane sunset.gif mouse.gif   --converts sunset.gif to sunset.jpg\n"
    "                                     and mouse.gif to mouse.jpg\n"
    "    mirvane -q30 *.gif    --converts all gif files to jpeg files\n"
    "                            using a quality factor of 30\n"
    "\n";

// The generated GIF set, made once for the whole program.
class MirvaneCli : public ::testing::Test {
  protected:
    // Static because SetUpTestSuite runs before a fixture object exists. Tests should copy from
    // this directory and leave its files unchanged, since later tests use the same ones.
    static ScratchDir* fixtures;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        // A picture has to be named in this list before addGif can copy it.
        RunResult made = testutil::makeGifSet(fixtures->path,
                                              "--only p16x8_256c_photo,p100x37_256c_photo,p100x37_16c_flat_89a,"
                                              "p129x20_16c_mixed_il,p1x1_2c,p640x480_200c_mixed");
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    // GoogleTest builds a new fixture object for each test, so files made here do not carry over
    // from one test to the next.
    ScratchDir dir;

    // Copies a generated picture into the test directory under a new name.
    void addGif(const std::string& picture, const std::string& name) {
        // The name may hold a directory part, such as "pics/two.gif", and copy_file does not
        // create missing directories.
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        std::filesystem::copy_file(fixtures->file(picture + ".gif"), dir.file(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The arguments go into the command line as they are, so a test puts a pattern in single
    // quotes when mirvane, not the shell, is to expand it. With the default empty input the
    // program meets end of file at its first question.
    RunResult mirvane(const std::string& arguments, const std::string& input = "") {
        return testutil::run(quote(testutil::programPath("mirvane")) + " " + arguments, dir.path, input);
    }
};
ScratchDir* MirvaneCli::fixtures = nullptr;

// The output name is matched lazily so that the progress dots fall into their own group: "b.JPG"
// followed by 25 dots gives the name "b.JPG" and a dot count of 25, while the dot inside the name
// stays with the name. The optional space after the parenthesis is the padding of a one-digit
// percentage, as in "( 0%)".
const std::regex successLine(R"( *(\S+) -> +(\S+?)(\.*) \( ?(-?\d+)%\))");

// Every per-file line of a run that converted files: name, output, dots, percentage.
struct Line {
    std::string source, output;
    size_t dots;
    int saved;
};
// Takes the error stream line by line and keeps the lines that match successLine in full, in their
// order of appearance. Banner, skip and total lines drop out, as does a last piece without a
// newline.
std::vector<Line> successLines(const std::string& err) {
    std::vector<Line> lines;
    std::smatch m;
    std::regex anyLine("[^\n]*\n");
    for (std::sregex_iterator it(err.begin(), err.end(), anyLine), end; it != end; ++it) {
        // A named copy, because the match results in m point into this string and are read after
        // the match.
        std::string text = it->str();
        text.pop_back();
        if (std::regex_match(text, m, successLine))
            lines.push_back({m[1], m[2], static_cast<size_t>(m[3].length()), std::stoi(m[4])});
    }
    return lines;
}

TEST_F(MirvaneCli, NoArgumentsShowsBannerAndUsage) {
    RunResult r = mirvane("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usageText);
    EXPECT_EQ(r.err.rfind("Mirvane (v1.5)", 0), 0u) << r.err;
    // The first newline is also the last character, so the banner is a single line with nothing
    // after it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "banner only: " << r.err;

    RunResult help = mirvane("a.gif -H");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageText);
}

TEST_F(MirvaneCli, IllegalOptionStopsBeforeAnyFile) {
    addGif("p16x8_256c_photo", "a.gif");
    struct Case {
        const char* arguments;
        const char* shown;
    };
    // The second case puts the bad option after the file name, and the last puts a valid option
    // before it. In both a.gif must stay unconverted, so options are checked before work on files
    // starts. The message shows the whole word after the dash, which is empty for a lone "-".
    const Case cases[] = {{"-x a.gif", "x"}, {"a.gif -x", "x"}, {"- a.gif", ""}, {"-a -zap a.gif", "zap"}};
    for (const Case& c : cases) {
        RunResult r = mirvane(c.arguments);
        EXPECT_EQ(r.status, 255) << c.arguments;
        EXPECT_EQ(r.out, std::string("Error,  illegal option: ") + c.shown + "\n") << c.arguments;
        EXPECT_FALSE(fileExists(dir.file("a.JPG"))) << c.arguments;
    }
}

TEST_F(MirvaneCli, QualityOptionForms) {
    // Without leading digits the default of 55 stands, trailing letters after digits are ignored,
    // the option letter may be upper case, and the last of several options wins. The pattern
    // matches nothing, so the quality line can be read without converting a picture.
    const std::pair<const char*, const char*> cases[] = {
        {"", "55"}, {"-q", "55"}, {"-qz", "55"}, {"-q30x", "30"}, {"-Q30", "30"}, {"-q7 -q100", "100"}};
    for (const auto& [options, quality] : cases) {
        RunResult r = mirvane(std::string(options) + " 'nothing*.gif'");
        EXPECT_EQ(r.status, 0) << options;
        EXPECT_NE(r.err.find(std::string("    (Using a JPEG quality factor of ") + quality + ")\n"), std::string::npos)
            << options << ": " << r.err;
        EXPECT_EQ(r.out, "No files found\n") << options;
    }
}

TEST_F(MirvaneCli, OtherFilesAreSkippedAndNothingFoundIsSaid) {
    writeText(dir.file("notes.gif"), "just some text, long enough to be read\n");
    // Four bytes are fewer than the six of a GIF signature, so this covers a file that ends inside
    // it. Skipped files do not count as found, hence "No files found" below.
    writeText(dir.file("short.gif"), "GIF8");
    RunResult r = mirvane("'*.gif' 'none*.gif'");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("   notes.gif -- skipped: Not a GIF File\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("   short.gif -- skipped: Not a GIF File\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "No files found\n");
    EXPECT_EQ(r.err.find("Total"), std::string::npos);
}

TEST_F(MirvaneCli, ConvertsEveryMatchWithFullProgressLinesAndTotals) {
    addGif("p100x37_256c_photo", "b.gif");
    addGif("p129x20_16c_mixed_il", "A.gif");
    addGif("p640x480_200c_mixed", "c.GIF");
    addGif("p1x1_2c", "d.gif");  // its output comes out larger: the source is copied
    RunResult r = mirvane("-a '*.gif'", "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    std::vector<Line> lines = successLines(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    const char* const order[] = {"A.gif", "b.gif", "c.GIF", "d.gif"};
    int64_t in = 0, out = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].source, order[i]);
        // 25 dots are a full progress row, expected for the 1x1 picture as well as for the 640x480
        // one.
        EXPECT_EQ(lines[i].dots, 25u) << lines[i].source;
        std::string output = lines[i].output;
        EXPECT_EQ(output, std::string(order[i]).substr(0, 1) + ".JPG");
        int64_t sourceSize = static_cast<int64_t>(std::filesystem::file_size(dir.file(order[i])));
        int64_t outputSize = static_cast<int64_t>(std::filesystem::file_size(dir.file(output)));
        EXPECT_LE(outputSize, sourceSize) << output;
        // The division truncates before the subtraction, so the figure must be worked out in this
        // order: 333 bytes from 1000 give 100 - 33 = 67, and 335 from 1000 also give 67.
        EXPECT_EQ(lines[i].saved, static_cast<int>(100 - outputSize * 100 / sourceSize)) << output;
        in += sourceSize;
        out += outputSize;
    }
    // The copy is byte for byte, so this .JPG file holds GIF data and its saving is 100 - 100 = 0.
    EXPECT_EQ(readFile(dir.file("d.JPG")), readFile(dir.file("d.gif")));
    EXPECT_EQ(lines[3].saved, 0);

    char total[80];
    std::snprintf(total, sizeof total, "\nTotal savings=%ldk  (%2d%%)\n", static_cast<long>((in - out) / 1024),
                  static_cast<int>(100 + (-100 * out) / in));
    EXPECT_NE(r.err.find(total), std::string::npos) << r.err;
    // Comparing the tail of the stream makes the total line the last thing written.
    EXPECT_EQ(r.err.substr(r.err.size() - std::string(total).size()), total);
}

TEST_F(MirvaneCli, QuestionsAnsweredFromStandardInput) {
    addGif("p100x37_16c_flat_89a", "new.gif");  // a GIF89a file
    addGif("p16x8_256c_photo", "old.gif");       // 89a as well
    addGif("p100x37_256c_photo", "plain.gif");   // 87a, with an existing output
    writeText(dir.file("plain.JPG"), "keep me");

    // new.gif: 89a question declined. old.gif: keys other than y/n/q are ignored,
    // then accepted. plain.gif: overwrite declined.
    RunResult r = mirvane("new.gif old.gif plain.gif", "nx?Yn");
    ASSERT_EQ(r.status, 0) << r.err;
    // Accepted keys are echoed in lower case, so Y appears as y, and the ignored x and ? leave no
    // trace.
    EXPECT_EQ(r.out, "n\ny\nn\n");
    EXPECT_NE(r.err.find("File new.gif is a GIF89A file;  continue? (y/n):"), std::string::npos);
    EXPECT_NE(r.err.find("File old.gif is a GIF89A file;  continue? (y/n):"), std::string::npos);
    EXPECT_NE(r.err.find("File plain.JPG already exists;  overwrite? (y/n):"), std::string::npos);
    EXPECT_FALSE(fileExists(dir.file("new.JPG")));
    EXPECT_TRUE(fileExists(dir.file("old.JPG")));
    EXPECT_EQ(readFile(dir.file("plain.JPG")), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_NE(r.err.find("Total savings="), std::string::npos);

    // End of input answers no: nothing is replaced, nothing waits.
    RunResult eof = mirvane("plain.gif", "");
    EXPECT_EQ(eof.status, 0);
    // The n is echoed even though no key was typed. A declined file is not counted, so the run
    // ends like one that matched nothing.
    EXPECT_EQ(eof.out, "n\nNo files found\n");
    EXPECT_EQ(readFile(dir.file("plain.JPG")).size(), 7u);

    // Q ends the run at once, without a total line.
    RunResult quit = mirvane("old.gif plain.gif", "yq");
    EXPECT_EQ(quit.status, 0);
    // The y is echoed but the q is not, and the "No files found" line is missing as well.
    EXPECT_EQ(quit.out, "y\n");
    EXPECT_EQ(quit.err.find("Total"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("plain.JPG")).size(), 7u);

    // -a: no question at all.
    RunResult automatic = mirvane("-a new.gif old.gif plain.gif", "");
    EXPECT_EQ(automatic.status, 0) << automatic.err;
    EXPECT_EQ(automatic.out, "");
    EXPECT_EQ(automatic.err.find("(y/n)"), std::string::npos);
    EXPECT_EQ(successLines(automatic.err).size(), 3u) << automatic.err;
    EXPECT_NE(readFile(dir.file("plain.JPG")).size(), 7u);
}

TEST_F(MirvaneCli, KillDeletesSourcesOnlyAfterSuccess) {
    addGif("p100x37_256c_photo", "good.gif");
    // The length is given because the string holds zero bytes, which would end it early. The 14
    // bytes are the signature (6), a screen descriptor for 2x2 pixels without a colour table (7)
    // and the trailer (1), so the file is a GIF with no image in it.
    writeText(dir.file("empty.gif"), std::string("GIF87a\x02\x00\x02\x00\x00\x00\x00;", 14));
    RunResult r = mirvane("-k -a '*.gif'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fileExists(dir.file("good.gif")));
    EXPECT_TRUE(fileExists(dir.file("good.JPG")));
    // A skipped conversion keeps its source, and its output name is removed.
    EXPECT_TRUE(fileExists(dir.file("empty.gif")));
    EXPECT_FALSE(fileExists(dir.file("empty.JPG")));
    EXPECT_NE(r.err.find("   empty.gif -- skipped: Input Gif file contains no image data\n"), std::string::npos)
        << r.err;
}

TEST_F(MirvaneCli, FatalFailureMidBatchKeepsEarlierOutputsAndStops) {
    addGif("p100x37_256c_photo", "a.gif");
    // b.gif: a valid start, then the data is cut off in the middle of the image.
    std::vector<uint8_t> whole = readFile(fixtures->file("p640x480_200c_mixed.gif"));
    whole.resize(whole.size() / 2);
    testutil::writeFile(dir.file("b.gif"), whole);
    // With -a this file is replaced without a question. It is expected to be gone after the
    // failure, so the older content is not restored.
    writeText(dir.file("b.JPG"), "an older output");
    addGif("p16x8_256c_photo", "c.gif");

    RunResult r = mirvane("-a -k a.gif b.gif c.gif");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(fileExists(dir.file("a.JPG")));
    EXPECT_FALSE(fileExists(dir.file("a.gif")));  // converted before the failure
    EXPECT_FALSE(fileExists(dir.file("b.JPG")));  // the partial output is gone
    EXPECT_TRUE(fileExists(dir.file("b.gif")));
    EXPECT_FALSE(fileExists(dir.file("c.JPG")));  // never reached
    EXPECT_TRUE(fileExists(dir.file("c.gif")));
    // The start of the progress line is written before the failure. Names are right-aligned in 12
    // columns, so the five letters of b.JPG get seven spaces of padding plus the separating one.
    EXPECT_NE(r.err.find("b.gif ->        b.JPG"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nInternal error while processing Gif file\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Total"), std::string::npos);
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("tmp", 0), 0u) << entry.path();
}

// A GIF of several images (an animation, or images without delays) cannot be
// packed without losing all but the first: it is skipped under every option,
// before any question, its source and an existing output untouched, and
// nothing of it counted. The pictures of several images come from Pillow; a
// single image with blocks after it is converted as before.
TEST_F(MirvaneCli, GifsOfSeveralImagesAreSkippedUnderEveryOption) {
    // The i * 11 term makes the frames differ, because Pillow merges identical successive frames
    // and the image counts of 6 and 2 would then be wrong. Only anim.gif gets a duration and a
    // loop, which is what the words "(an animation)" in its message depend on.
    RunResult made = testutil::run(std::string(testutil::python) + " -c " + quote(R"(
from PIL import Image
def frames(n, size):
    out = []
    for i in range(n):
        im = Image.new('P', size, 0)
        im.putpalette([(j * 37) % 256 for j in range(768)])
        for x in range(size[0]):
            for y in range(size[1]):
                im.putpixel((x, y), (x * 7 + y * 3 + i * 11) % 200)
        out.append(im)
    return out
f = frames(6, (48, 32))
f[0].save('anim.gif', save_all=True, append_images=f[1:], duration=70, loop=0)
f[0].save('pair.gif', save_all=True, append_images=f[1:2])
)"),
                                   dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    // A picture that packs well, with a comment after its image: one image all the same.
    std::vector<uint8_t> still = readFile(fixtures->file("p100x37_256c_photo.gif"));
    // The insertion below goes just before the last byte, so that byte has to be the GIF trailer.
    // The inserted bytes are a comment extension: introducer 0x21, label 0xFE, a block of 4 bytes
    // and the zero that ends it.
    ASSERT_EQ(still.back(), 0x3B);
    still.insert(still.end() - 1, {0x21, 0xFE, 4, 'a', 'f', 't', 'r', 0});
    testutil::writeFile(dir.file("still.gif"), still);
    const std::vector<uint8_t> anim = readFile(dir.file("anim.gif")), pair = readFile(dir.file("pair.gif"));
    const std::string skipped =
        "    anim.gif -- skipped: holds 6 images (an animation); the output would keep only the first\n"
        "    pair.gif -- skipped: holds 2 images; the output would keep only the first\n";

    // The totals of still.gif alone, converted in a directory of its own.
    ScratchDir alone;
    testutil::writeFile(alone.file("still.gif"), still);
    RunResult reference = testutil::run(quote(testutil::programPath("mirvane")) + " -a still.gif", alone.path);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string totals = reference.err.substr(reference.err.find("\nTotal savings="));
    // The totals are compared with later runs, so the reference must show a real saving and not
    // 0%.
    ASSERT_EQ(totals.find("( 0%)"), std::string::npos) << totals;

    struct Run {
        const char* arguments;
        const char* input;  // answers on standard input
    };
    // The last two runs leave out -a and offer y as an answer, so a question asked by mistake
    // about a skipped file would be answered yes and could lead to an output.
    for (const Run& run : {Run{"env -u MIRVANE_JOBS mirvane -a -k '*.gif'", ""},
                           Run{"env MIRVANE_JOBS=1 mirvane -a -k '*.gif'", ""}, Run{"mirvane -k -j -q30 '*.gif'", "y"},
                           Run{"mirvane anim.gif pair.gif", "yy"}}) {
        SCOPED_TRACE(run.arguments);
        // Each round starts from the same files: -k deletes still.gif on success, and a leftover
        // still.JPG would bring up an overwrite question in the run without -a.
        testutil::writeFile(dir.file("still.gif"), still);
        std::filesystem::remove(dir.file("still.JPG"));
        writeText(dir.file("anim.JPG"), "an older output");
        std::string command = run.arguments;
        const std::string program = quote(testutil::programPath("mirvane"));
        // The search is case-sensitive, so MIRVANE_JOBS earlier in the command is passed over and
        // the 7 letters of the program name are replaced.
        command.replace(command.find("mirvane"), 7, program);
        RunResult r = testutil::run(command, dir.path, run.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(skipped), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("anim.gif is a GIF89A"), std::string::npos) << "no question for a skipped file";
        EXPECT_EQ(r.err.find("anim.JPG already exists"), std::string::npos) << "no question for a skipped file";
        EXPECT_EQ(readFile(dir.file("anim.gif")), anim);
        EXPECT_EQ(readFile(dir.file("pair.gif")), pair);
        EXPECT_EQ(testutil::readFile(dir.file("anim.JPG")).size(), std::string("an older output").size());
        EXPECT_FALSE(fileExists(dir.file("pair.JPG")));
        EXPECT_EQ(r.err.find("anim.gif ->"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("pair.gif ->"), std::string::npos) << r.err;
        // The run that names two files leaves still.gif out, so nothing is converted there and the
        // checks further down do not apply.
        const bool stillGiven = std::string(run.arguments).find("'*.gif'") != std::string::npos;
        if (!stillGiven) {
            EXPECT_EQ(r.out, "No files found\n");
            continue;
        }
        EXPECT_NE(r.err.find("still.gif ->    still.JPG......................... ("), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(dir.file("still.gif")));  // -k: converted
        // The -j run also has -q30, while the reference totals come from the default quality, so
        // its sizes cannot be compared with them.
        if (std::string(run.arguments).find("-j") == std::string::npos) {
            EXPECT_EQ(r.err.substr(r.err.find("\nTotal savings=")), totals);
        }
    }
}

TEST_F(MirvaneCli, OutputThatCannotBeCreatedIsFatalAndNamed) {
    addGif("p100x37_256c_photo", "a.gif");
    addGif("p16x8_256c_photo", "b.gif");
    // The inner directory keeps a.JPG from being empty, so a plain remove cannot clear the name
    // for the output.
    std::filesystem::create_directories(dir.file("a.JPG/inside"));  // the output name is taken by a directory
    RunResult r = mirvane("-a a.gif b.gif");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("\nCan't open a.JPG for writing\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fileExists(dir.file("a.gif")));
    EXPECT_FALSE(fileExists(dir.file("b.JPG")));
}

// In a directory that takes no new file (and no $TMP elsewhere) no temporary
// name can be had: the run ends with the message on a line of its own, the
// source untouched. Run as another user, since root may write anywhere.
TEST_F(MirvaneCli, NoTemporaryNameIsFatalOnALineOfItsOwn) {
    if (geteuid() != 0 || !testutil::haveCommand("setpriv"))
        GTEST_SKIP() << "NOT RUN: needs root and setpriv to run as a user who cannot write the directory";
    addGif("p100x37_256c_photo", "cocos.gif");
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    RunResult r = testutil::run("env -u TMP setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                    quote(testutil::programPath("mirvane")) + " -a cocos.gif",
                                dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("   cocos.gif ->    cocos.JPG\nCan't seem to get a temporary file name\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fileExists(dir.file("cocos.gif")));
    EXPECT_FALSE(fileExists(dir.file("cocos.JPG")));
}

}  // namespace
