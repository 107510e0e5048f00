// mirvane with the blocks coded on threads of their own (the JPEG stream's on
// the encoder's coding thread, the GIF stream's on the flat coder's) says and
// writes exactly what coding every block in line does: the same files, the
// same dots and message at the same place, the same exit status. Both ways run the whole
// program in a child process, also when a write fails part-way (a limit on the
// size of the files the process may write) or the source ends early, so that
// the coding thread is behind when the other stages fail and ahead when it
// fails itself.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/threads.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"
#include "mirvane/mirvane.h"
#include "support/testutil.h"

namespace {

using testutil::readFile;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    int status = -1;
    std::string messages;                // standard output and error, in order
    std::map<std::string, Bytes> files;  // what the run left in its directory
};

// Runs mirvane with args on a copy of source in a directory of its own, in a
// forked child: files written past fileLimit bytes fail (0: no limit). Threaded,
// both coders may have threads of their own, the JPEG stream's unless
// jpegInLine is set.
Outcome runMirvane(const Bytes& source, const std::vector<std::string>& args, bool threaded, rlim_t fileLimit,
                   UnitTransformer transformer = UnitTransformer::eitherSide,
                   ChunkCoder coder = ChunkCoder::eitherSide, int processors = 0, bool jpegInLine = false) {
    ScratchDir dir, logDir;
    testutil::writeFile(dir.file("in.gif"), source);
    const std::string log = logDir.file("messages");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        FILE* out = std::freopen(log.c_str(), "w", stderr);
        if (out == nullptr || dup2(fileno(stderr), STDOUT_FILENO) < 0 || chdir(dir.path.c_str()) != 0) _exit(99);
        setvbuf(stdout, nullptr, _IONBF, 0);
        setenv("TMP", dir.path.c_str(), 1);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
        if (fileLimit > 0) {
            // The log itself is opened already and stays small.
            const rlimit limit{fileLimit, fileLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(98);
        }
        codingThreadAllowed = threaded && !jpegInLine;
        flatCoderThreadAllowed = threaded;
        unitTransformer = transformer;
        jpegChunkCoder = coder;
        conversionProcessors = processors;
        std::vector<std::string> words{"mirvane"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int status = mirvaneMain(static_cast<int>(words.size()), argv.data());
        std::exit(status);
    }
    Outcome outcome;
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    const Bytes text = readFile(log);
    outcome.messages.assign(text.begin(), text.end());
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        outcome.files[entry.path().filename().string()] = readFile(entry.path().string());
    return outcome;
}

// Threaded, the units of the JPEG blocks are transformed, and their chunks
// Huffman coded, by whichever side has time; the runs that leave them to one
// side make sure every way is seen. With two processors the flat blocks' GIF
// stream has no processor of its own: its thread and the coding thread take
// turns, the conversion coding the JPEG chunks while the flat coder is busy.
// With the JPEG stream in line, the flat coder's thread runs alone.
struct Way {
    UnitTransformer transformer;
    ChunkCoder coder;
    int processors;  // 0: every helper thread
    bool jpegInLine;
};

void expectSameOutcome(const Bytes& source, const std::vector<std::string>& args, rlim_t fileLimit,
                       const std::string& label) {
    const Outcome inLine = runMirvane(source, args, false, fileLimit);
    const Way ways[] = {
        {UnitTransformer::eitherSide, ChunkCoder::eitherSide, 0, false},
        {UnitTransformer::eitherSide, ChunkCoder::eitherSide, 2, false},
        {UnitTransformer::caller, ChunkCoder::thread, 0, false},
        {UnitTransformer::thread, ChunkCoder::thread, 2, false},
        {UnitTransformer::thread, ChunkCoder::caller, 2, false},
        {UnitTransformer::eitherSide, ChunkCoder::eitherSide, 0, true},
    };
    for (const Way& way : ways) {
        const Outcome threaded = runMirvane(source, args, true, fileLimit, way.transformer, way.coder, way.processors,
                                            way.jpegInLine);
        const std::string run = label + " (transformer " + std::to_string(static_cast<int>(way.transformer)) +
                                ", coder " + std::to_string(static_cast<int>(way.coder)) + ", processors " +
                                std::to_string(way.processors) + (way.jpegInLine ? ", JPEG stream in line" : "") +
                                ")";
        EXPECT_EQ(threaded.status, inLine.status) << run;
        EXPECT_EQ(threaded.messages, inLine.messages) << run;
        EXPECT_TRUE(threaded.files == inLine.files) << run << ": the files left differ";
    }
}

class MirvaneCodingThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set = new ScratchDir;
        ASSERT_EQ(testutil::makeGifSet(set->path, "--only p640x480_256c_photo,p640x480_256c_photo_il,"
                                                  "p640x480_200c_mixed,p300x20_200c_photo").status,
                  0);
        // Smooth areas of few, scattered colours beside textured ones: both
        // streams large (about 146 000 and 44 000 bytes at the default quality).
        ASSERT_EQ(testutil::run(testutil::programPath("makesample") + " smooth 800 600 p800x600_smooth.gif", set->path)
                      .status,
                  0);
    }
    static void TearDownTestSuite() {
        delete set;
        set = nullptr;
    }
    static Bytes picture(const std::string& name) { return readFile(set->file(name + ".gif")); }
    static ScratchDir* set;
};
ScratchDir* MirvaneCodingThread::set = nullptr;

TEST_F(MirvaneCodingThread, SameAsInLineOverPicturesAndOptions) {
    const std::vector<std::vector<std::string>> optionSets = {{}, {"-j"}, {"-q30"}, {"-q250"}};
    for (const char* name : {"p640x480_256c_photo", "p640x480_256c_photo_il", "p640x480_200c_mixed",
                             "p300x20_200c_photo"}) {
        for (const auto& options : optionSets) {
            std::vector<std::string> args = options;
            args.push_back("in.gif");
            std::string label = name;
            for (const std::string& o : options) label += " " + o;
            expectSameOutcome(picture(name), args, 0, label);
        }
    }
}

// A write fails at a different point of the conversion for every limit: the
// JPEG stream's temporary file early, late, the GIF stream's, the output.
TEST_F(MirvaneCodingThread, SameAsInLineWhenAWriteFails) {
    for (const char* name : {"p640x480_256c_photo", "p640x480_200c_mixed"}) {
        for (rlim_t limit : {1024u, 5000u, 17000u, 33000u, 47000u, 65000u, 90000u}) {
            expectSameOutcome(picture(name), {"-q60", "in.gif"}, limit,
                              std::string(name) + " limit " + std::to_string(limit));
            expectSameOutcome(picture(name), {"-q250", "in.gif"}, limit,
                              std::string(name) + " -q 250 limit " + std::to_string(limit));
        }
    }
}

// The JPEG blocks and the flat blocks are coded by coders of their own, each
// with its own failure: with both streams cut at the same size, either may fail
// first, and the one whose block comes first in the order of coding in line is
// reported, after the same dots.
TEST_F(MirvaneCodingThread, SameAsInLineWhenEitherStreamFailsFirst) {
    for (rlim_t limit : {6000u, 15000u, 25000u, 35000u, 43000u, 60000u, 100000u, 145000u})
        expectSameOutcome(picture("p800x600_smooth"), {"in.gif"}, limit, "smooth limit " + std::to_string(limit));
}

// Where both streams outgrow the limit at about the same block, which failure
// comes first is decided by the blocks queued to the other coder before it:
// the limit at which coding in line turns from the GIF stream's failure to the
// JPEG stream's is found by bisection, and every way is held against coding in
// line on either side of it.
TEST_F(MirvaneCodingThread, SameAsInLineWhereBothStreamsFailAtAboutTheSameBlock) {
    const Bytes source = picture("p800x600_smooth");
    // Each quality moves the JPEG stream's failures against the GIF stream's.
    for (const char* quality : {"-q40", "-q55", "-q90", "-q160", "-q250"}) {
        const std::vector<std::string> args = {quality, "in.gif"};
        const auto firstFailure = [&source, &args](rlim_t limit) {
            const std::string messages = runMirvane(source, args, false, limit).messages;
            return messages.find("Error writing Gif file") != std::string::npos    ? 'G'
                   : messages.find("error writing JPEG file") != std::string::npos ? 'J'
                                                                                    : '-';
        };
        const auto gifFailsFirst = [&firstFailure](rlim_t limit) { return firstFailure(limit) == 'G'; };
        rlim_t gifFirst = 2000, jpegFirst = 100000;
        ASSERT_EQ(firstFailure(gifFirst), 'G') << quality;
        ASSERT_EQ(firstFailure(jpegFirst), 'J') << quality;
        while (jpegFirst - gifFirst > 16) {
            const rlim_t middle = (gifFirst + jpegFirst) / 2;
            (gifFailsFirst(middle) ? gifFirst : jpegFirst) = middle;
        }
        for (rlim_t limit : {gifFirst, jpegFirst})
            expectSameOutcome(source, args, limit, std::string("smooth ") + quality + " limit " + std::to_string(limit));
    }
}

// The hybrid file is assembled by copying both streams into it: a write that
// fails there, the streams complete, is a full disk, whether the kernel's copy
// or the buffered one meets it, and nothing is left.
TEST_F(MirvaneCodingThread, AFullDiskWhileTheHybridFileIsAssembledIsReported) {
    const Bytes source = picture("p640x480_200c_mixed");
    const Outcome whole = runMirvane(source, {"in.gif"}, true, 0);
    ASSERT_EQ(whole.status, 0) << whole.messages;
    const Bytes& output = whole.files.at("in.JPG");
    ASSERT_EQ(std::string(output.begin(), output.begin() + 4), "zel1");
    for (rlim_t limit : {output.size() - 1, output.size() - 300}) {
        const Outcome cut = runMirvane(source, {"in.gif"}, true, limit);
        EXPECT_EQ(cut.status, 255) << limit;
        EXPECT_TRUE(cut.messages.find(".........................\nDisk Full\n") != std::string::npos)
            << limit << ": " << cut.messages;
        EXPECT_EQ(cut.files.size(), 1u) << limit;
        EXPECT_TRUE(cut.files.count("in.gif")) << limit;
    }
}

// The source's data ends early or turns bad while blocks are still queued.
TEST_F(MirvaneCodingThread, SameAsInLineWhenTheSourceFails) {
    for (const char* name : {"p640x480_256c_photo", "p640x480_256c_photo_il", "p640x480_200c_mixed"}) {
        const Bytes whole = picture(name);
        for (int percent : {5, 30, 61, 97}) {
            Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * percent / 100));
            expectSameOutcome(cut, {"in.gif"}, 0, std::string(name) + " cut at " + std::to_string(percent) + "%");
            Bytes damaged = whole;
            for (size_t at = whole.size() * percent / 100; at < whole.size() * percent / 100 + 64; at++)
                damaged[at] = 0xFF;
            expectSameOutcome(damaged, {"in.gif"}, 0,
                              std::string(name) + " damaged at " + std::to_string(percent) + "%");
        }
    }
}

}  // namespace
