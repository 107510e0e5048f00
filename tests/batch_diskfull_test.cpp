// A batch on a nearly full file system leaves on several workers what it leaves
// one file at a time: the same files byte for byte, the same standard output and
// standard error, the same exit status. One at a time, each -k frees room for the
// next file; workers write their outputs side by side, so a conversion that finds
// no room while earlier files are still under way must wait for them rather than
// fail the run.
//
// The file system is a tmpfs mounted by the test (root only) for every run. The
// room one conversion takes is found first (the least free space in which the
// one-at-a-time run converts the first file alone); then four pictures, the first
// the largest, are converted with as much free space as 0, 1, 2, 3, 4 and 8 such
// conversions take, and just too little for one. The temporary files go beside
// the pictures (TMP unset: the working directory) or onto another file system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;

constexpr uint64_t pageSize = 4096;  // the tmpfs's block

// A tmpfs of the given size on a private directory, unmounted by the destructor
// (on every path: a failed assertion returns through it).
struct SmallFileSystem {
    explicit SmallFileSystem(uint64_t pages) {
        std::string options = "size=" + std::to_string(pages * pageSize / 1024) + "k,mode=0755";
        if (::mount("tmpfs", mountPoint.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted = true;
        else
            failure = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted && ::umount2(mountPoint.path.c_str(), 0) != 0) ::umount2(mountPoint.path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    uint64_t freePages() const {
        struct statvfs info;
        if (statvfs(mountPoint.path.c_str(), &info) != 0) return 0;
        return static_cast<uint64_t>(info.f_bavail) * info.f_frsize / pageSize;
    }
    // Fills the file system with a ballast file until exactly `pages` are free.
    bool leaveFree(uint64_t pages) const {
        uint64_t now = freePages();
        if (now < pages) return false;
        std::vector<uint8_t> ballast((now - pages) * pageSize, 0xA5);
        testutil::writeFile(mountPoint.file("ballast"), ballast);
        return freePages() == pages;
    }

    ScratchDir mountPoint;
    bool mounted = false;
    std::string failure;
};

// Regular files of a directory by their bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::vector<uint8_t> bytes = readFile(entry.path().string());
        files[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
    }
    return files;
}

std::string listing(const std::map<std::string, std::string>& files) {
    if (files.empty()) return "    (none)\n";
    std::string text;
    for (const auto& [name, bytes] : files) text += "    " + name + " (" + std::to_string(bytes.size()) + " bytes)\n";
    return text;
}

struct Case {
    const char* name;
    const char* program;
    const char* stem;  // of the fixtures used: stem1 (the largest) to stem4
    const char* arguments;
    const char* sourceExtension;  // of the fixtures used
    const char* outputExtension;
    bool temporariesElsewhere;  // TMP on another file system, or unset (the working directory)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program << " " << c.arguments; }

struct Outcome {
    RunResult run;
    std::map<std::string, std::string> files;      // the pictures' directory afterwards
    std::map<std::string, std::string> temporary;  // TMP afterwards, when elsewhere
    size_t converted = 0;                          // outputs among the files
};

std::string describe(const char* what, const Outcome& outcome) {
    return std::string(what) + ": exit status " + std::to_string(outcome.run.status) + "\n  standard error:\n" +
           outcome.run.err + "  standard output:\n" + outcome.run.out + "  files left:\n" + listing(outcome.files) +
           (outcome.temporary.empty() ? "" : "  left in TMP:\n" + listing(outcome.temporary));
}

// The pictures, made once, four of each kind in name order from the largest down:
// photo-like GIFs (img*.gif, JPEG outputs), GIFs half photo, half flat artwork
// (mix*.gif, hybrid outputs) and JPEG files of the photos by cjpeg (img*.jpg).
class BatchDiskFull : public ::testing::TestWithParam<Case> {
  protected:
    static ScratchDir* fixtures;
    static std::string fixtureFailure;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        const int sizes[4][2] = {{200, 150}, {190, 140}, {176, 132}, {160, 120}};
        std::string commands = "set -e";
        for (int i = 0; i < 4; i++) {
            std::string size = std::to_string(sizes[i][0]) + " " + std::to_string(sizes[i][1]);
            std::string makesample = quote(testutil::programPath("makesample")), n = std::to_string(i + 1);
            commands += "; " + makesample + " photo " + size + " img" + n + ".gif";
            commands += "; " + makesample + " mixed " + size + " mix" + n + ".gif";
            commands += "; " + makesample + " ppm " + size + " img" + n + ".ppm";
            commands += "; cjpeg -quality 85 -outfile img" + n + ".jpg img" + n + ".ppm";
        }
        RunResult made = testutil::run(commands, fixtures->path);
        if (made.status != 0) fixtureFailure = made.err;
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(fixtureFailure.empty()) << fixtureFailure;
        const char* why = nullptr;
        std::string detail;
        if (geteuid() != 0) {
            why = "not run as root";
        } else {
            SmallFileSystem trial(16);
            if (!trial.mounted) {
                why = "a tmpfs cannot be mounted here";
                detail = trial.failure;
            }
        }
        if (why != nullptr) {
            std::fprintf(stderr,
                         "\n*** NOT TESTED: a batch on a nearly full file system (%s%s%s): this test needs root and "
                         "a tmpfs it may mount ***\n\n",
                         why, detail.empty() ? "" : ": ", detail.c_str());
            GTEST_SKIP() << "NOT TESTED: " << why << (detail.empty() ? "" : ": ") << detail
                         << " (needs root and a tmpfs it may mount)";
        }
    }

    static uint64_t pagesOf(const std::string& path) { return (fs::file_size(path) + pageSize - 1) / pageSize; }
    static std::string sourceName(const Case& c, size_t i) {
        return c.stem + std::to_string(i + 1) + "." + c.sourceExtension;
    }

    // Runs the case's program in a fresh tmpfs that holds the first `count` pictures
    // and has `freePages` free, with the given number of workers.
    static Outcome runWithFree(const Case& c, size_t count, uint64_t freePages, int workers) {
        uint64_t sourcePages = 0;
        for (size_t i = 0; i < count; i++) sourcePages += pagesOf(fixtures->file(sourceName(c, i)));
        Outcome outcome;
        // Room to spare for the directory and the ballast's rounding; the ballast takes it up.
        SmallFileSystem disk(sourcePages + freePages + 16);
        if (!disk.mounted) {
            ADD_FAILURE() << "the tmpfs could not be mounted: " << disk.failure;
            return outcome;
        }
        const std::string pictures = disk.mountPoint.file("pictures");
        fs::create_directory(pictures);
        for (size_t i = 0; i < count; i++)
            fs::copy_file(fixtures->file(sourceName(c, i)), pictures + "/" + sourceName(c, i));
        if (!disk.leaveFree(freePages)) {
            ADD_FAILURE() << "could not leave exactly " << freePages << " pages free (" << disk.freePages() << ")";
            return outcome;
        }
        ScratchDir temporary;
        std::string variable = std::string(c.program) == "mirvane" ? "MIRVANE_JOBS" : "DEXOLAN_JOBS";
        std::string environment = (c.temporariesElsewhere ? "TMP=" + quote(temporary.path) : "-u TMP") + " " +
                                  variable + "=" + std::to_string(workers);
        outcome.run = testutil::run("env " + environment + " " + quote(testutil::programPath(c.program)) + " " +
                                        c.arguments,
                                    pictures);
        outcome.files = snapshot(pictures);
        outcome.temporary = snapshot(temporary.path);
        for (const auto& [name, bytes] : outcome.files)
            if (fs::path(name).extension() == std::string(".") + c.outputExtension) outcome.converted++;
        return outcome;
    }

    // The least free space, in pages, in which the one-at-a-time run converts the
    // first picture alone; 0 when even a generous space does not do.
    static uint64_t roomOfOneConversion(const Case& c) {
        auto converts = [&c](uint64_t pages) {
            Outcome outcome = runWithFree(c, 1, pages, 1);
            return outcome.run.status == 0 && outcome.converted == 1;
        };
        uint64_t fails = 0, works = 8;
        while (!converts(works)) {
            fails = works;
            works *= 2;
            if (works > 1024) return 0;
        }
        while (works - fails > 1) {
            uint64_t middle = (fails + works) / 2;
            (converts(middle) ? works : fails) = middle;
        }
        return works;
    }
};
ScratchDir* BatchDiskFull::fixtures = nullptr;
std::string BatchDiskFull::fixtureFailure;

TEST_P(BatchDiskFull, WorkersLeaveWhatOneAtATimeLeaves) {
    const Case& c = GetParam();
    const uint64_t room = roomOfOneConversion(c);
    ASSERT_GT(room, 1u) << "the first picture converts in no space up to 4 MB, or in none at all";
    struct Level {
        std::string what;
        uint64_t pages;
    };
    const std::vector<Level> levels = {
        {"no free space", 0},
        {"one page less than one conversion takes", room - 1},
        {"room for one conversion", room},
        {"room for two conversions", 2 * room},
        {"room for three conversions", 3 * room},
        {"room for four conversions", 4 * room},
        {"room for eight conversions", 8 * room},
    };
    for (const Level& level : levels) {
        std::string where = level.what + ": " + std::to_string(level.pages * pageSize / 1024) +
                            " kB free (one conversion takes " + std::to_string(room * pageSize / 1024) + " kB)";
        SCOPED_TRACE(where);
        Outcome alone = runWithFree(c, 4, level.pages, 1);
        Outcome workers = runWithFree(c, 4, level.pages, 4);
        // The levels mean what they say.
        if (level.pages < room) {
            EXPECT_EQ(alone.converted, 0u) << describe("one at a time", alone);
        } else {
            EXPECT_GE(alone.converted, 1u) << describe("one at a time", alone);
        }
        if (level.pages == 8 * room) {
            EXPECT_EQ(alone.run.status, 0) << describe("one at a time", alone);
            EXPECT_EQ(alone.converted, 4u) << describe("one at a time", alone);
        }
        const bool same = workers.run.status == alone.run.status && workers.run.err == alone.run.err &&
                          workers.run.out == alone.run.out && workers.files == alone.files;
        EXPECT_TRUE(same) << "\n" << c.program << " " << c.arguments << ", " << where << ", temporary files "
                          << (c.temporariesElsewhere ? "on another file system" : "beside the pictures") << ":\n"
                          << describe("one at a time", alone) << describe("4 workers", workers)
                          << (workers.files == alone.files ? "(the same files)\n" : "(the files differ)\n");
        EXPECT_TRUE(alone.temporary.empty()) << listing(alone.temporary);
        EXPECT_TRUE(workers.temporary.empty()) << listing(workers.temporary);
        // Nothing but sources and outputs left in the pictures' directory.
        for (const Outcome* outcome : {&alone, &workers})
            for (const auto& [name, bytes] : outcome->files) {
                std::string extension = fs::path(name).extension().string();
                EXPECT_TRUE(extension == std::string(".") + c.sourceExtension ||
                            extension == std::string(".") + c.outputExtension)
                    << name << " left behind";
            }
    }
}

const Case cases[] = {
    {"MirvaneKill", "mirvane", "img", "-a -k '*.gif'", "gif", "JPG", false},
    {"MirvaneKillTemporariesElsewhere", "mirvane", "img", "-a -k '*.gif'", "gif", "JPG", true},
    {"MirvaneKeep", "mirvane", "img", "-a '*.gif'", "gif", "JPG", false},
    {"MirvaneHybridKill", "mirvane", "mix", "-a -k '*.gif'", "gif", "JPG", false},
    {"DexolanKill", "dexolan", "img", "-a -k '*.jpg'", "jpg", "GIF", false},
    {"DexolanKillTemporariesElsewhere", "dexolan", "img", "-a -k '*.jpg'", "jpg", "GIF", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchDiskFull, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
