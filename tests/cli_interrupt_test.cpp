// Both programs stopped by a signal in the middle of a large conversion, one
// file at a time and in a batch on workers; a batch whose process is killed
// outright; and -k with an output that cannot be flushed to disk.
//
// No test here waits on the clock. A program is held at an exact point of its
// work: its standard error is a one-page pipe, filled beforehand so that only
// the bytes up to the chosen progress dot fit; the program blocks on the next
// write, and the test sees that it got there when the pipe is full. The signal
// then comes while the conversion is under way at that point. The output being
// written is held the same way: a named pipe (one page) stands at the output
// name, and the program blocks once it has filled it. The copy of a new output
// into an existing file is held by a preloaded library that writes to standard
// error from inside the copy.
//
// After every stop: killed by that very signal, no temporary file left (in
// $TMP or, without it, the current directory), no private output left, the
// source byte for byte as before, also under -k, and an existing output either
// as it was or, once its copy had begun, the whole new one.
#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "support/heldrun.h"
#include "support/testutil.h"

using testutil::bytesThroughDot;
using testutil::Environment;
using testutil::fileExists;
using testutil::namesIn;
using testutil::pageBytes;
using testutil::programPath;
using testutil::quote;
using testutil::readFile;
using testutil::run;
using testutil::RunResult;
using testutil::ScratchDir;
using testutil::startProgram;
using testutil::waitUntilFull;

namespace {

// Fixtures shared by every case: a large picture of photo and flat areas as a
// GIF file, the JPEG file mirvane makes of it with -j, and its hybrid file.
class Interrupt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        std::string gif = fixtures->file("big.gif");
        RunResult made = run(quote(programPath("makesample")) + " mixed 1600 1200 " + quote(gif));
        ASSERT_EQ(made.status, 0) << made.err;
        RunResult packed = run(quote(programPath("mirvane")) + " -a -j big.gif", fixtures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
        std::filesystem::rename(fixtures->file("big.JPG"), fixtures->file("photo.jpg"));
        packed = run(quote(programPath("mirvane")) + " -a big.gif", fixtures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
        std::filesystem::rename(fixtures->file("big.JPG"), fixtures->file("hybrid.zel"));
        // The same three of a middling picture (enough for every point of a
        // line, quicker to run many times), and a small second file for the
        // batches, of each program's kind.
        made = run(quote(programPath("makesample")) + " mixed 480 360 " + quote(fixtures->file("mid.gif")) + " && " +
                   quote(programPath("makesample")) + " mixed 160 120 " + quote(fixtures->file("small.gif")));
        ASSERT_EQ(made.status, 0) << made.err;
        packed = run(quote(programPath("mirvane")) + " -a -j mid.gif small.gif", fixtures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
        std::filesystem::rename(fixtures->file("mid.JPG"), fixtures->file("mid.jpg"));
        std::filesystem::rename(fixtures->file("small.JPG"), fixtures->file("small.jpg"));
        packed = run(quote(programPath("mirvane")) + " -a mid.gif", fixtures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
        std::filesystem::rename(fixtures->file("mid.JPG"), fixtures->file("mid.zel"));
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }
    static ScratchDir* fixtures;
};
ScratchDir* Interrupt::fixtures = nullptr;

struct Stop {
    const char* program;
    const char* fixture;  // the source, copied into a fresh directory
    const char* source;   // its name there
    const char* output;
    int dot;              // progress dot after which the program is held; 0: held on the output
};

}  // namespace

TEST_F(Interrupt, EverySignalAtSeveralPointsLeavesNothingAndKeepsTheSource) {
    const Stop stops[] = {
        {"mirvane", "big.gif", "big.gif", "big.JPG", 1},   // temporary streams just started
        {"mirvane", "big.gif", "big.gif", "big.JPG", 13},  // half-way through the picture
        {"mirvane", "big.gif", "big.gif", "big.JPG", 0},   // writing the output
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 2},   // decoding into the RAW file
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 14},  // dithering into the output
        // Rebuilding and dithering into the output: a hybrid file's dots 9 to
        // 15 (the 15th is the last before the output is put in place, so a run
        // held after it may already have done so).
        {"dexolan", "hybrid.zel", "hybrid.zel", "hybrid.GIF", 12},
    };
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (const Stop& stop : stops) {
        for (bool withTmp : {false, true}) {
            // Where the program is to be held: known from a run to the end.
            size_t budget = 0;
            if (stop.dot > 0) {
                ScratchDir probe;
                std::filesystem::copy_file(fixtures->file(stop.fixture), probe.file(stop.source));
                RunResult whole = run(quote(programPath(stop.program)) + " -a " + stop.source, probe.path);
                ASSERT_EQ(whole.status, 0) << whole.err;
                budget = bytesThroughDot(whole.err, stop.output, stop.dot);
                ASSERT_TRUE(budget > 0 && budget < pageBytes) << whole.err;
            }

            for (int signal : signals) {
                SCOPED_TRACE(std::string(stop.program) + " " + stop.source + " dot " + std::to_string(stop.dot) +
                             (withTmp ? " TMP set " : " TMP unset ") + strsignal(signal));
                ScratchDir work, tmp;
                std::string source = work.file(stop.source), output = work.file(stop.output);
                std::filesystem::copy_file(fixtures->file(stop.fixture), source);
                const std::vector<uint8_t> before = readFile(source);

                int errPipe[2];
                ASSERT_EQ(pipe(errPipe), 0);
                int outputPipe = -1;
                if (stop.dot == 0) {
                    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
                    outputPipe = open(output.c_str(), O_RDONLY | O_NONBLOCK);
                    ASSERT_GE(outputPipe, 0);
                    ASSERT_EQ(fcntl(outputPipe, F_SETPIPE_SZ, pageBytes), pageBytes);
                } else {
                    ASSERT_EQ(fcntl(errPipe[1], F_SETPIPE_SZ, pageBytes), pageBytes);
                    std::string filler(pageBytes - budget, '#');
                    ASSERT_EQ(write(errPipe[1], filler.data(), filler.size()), ssize_t(filler.size()));
                }
                int heldPipe = stop.dot == 0 ? outputPipe : errPipe[0];
                if (stop.dot == 0) fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

                pid_t pid = startProgram(stop.program, {"-a", "-k", stop.source}, work.path, withTmp ? tmp.path : "",
                                  errPipe[1]);
                close(errPipe[1]);
                int status = 0;
                bool held = waitUntilFull(heldPipe, pageBytes, pid, status);
                if (held) {
                    EXPECT_EQ(kill(pid, signal), 0);
                    waitpid(pid, &status, 0);
                }
                close(errPipe[0]);
                if (outputPipe >= 0) close(outputPipe);
                ASSERT_TRUE(held) << "the program ended before the point, status " << status;

                ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
                EXPECT_EQ(WTERMSIG(status), signal);
                EXPECT_EQ(namesIn(work.path), std::vector<std::string>{stop.source});
                EXPECT_TRUE(namesIn(tmp.path).empty());
                EXPECT_TRUE(readFile(source) == before) << "source changed";
            }
        }
    }
}

namespace {

// The point of a run where it is held: after a progress dot of the line naming
// output (dot > 0), or inside the copy of the new output into the existing one
// (dot 0: held by the preloaded holdcopy library, whose first byte fits).
struct Point {
    const char* program;
    const char* fixture;  // the source, copied into a fresh directory
    const char* source;
    const char* output;
    int dot;
};

std::string preloadOf(const std::string& library) {
    std::string path = programPath("tests/lib" + library + ".so");
    EXPECT_TRUE(fileExists(path)) << path;
    return path;
}

// The environment of a run held at point: the number of workers, and the
// preloaded library that holds a copy.
Environment heldEnvironment(const Point& point, const std::string& jobs) {
    std::string variable = std::string(point.program) == "mirvane" ? "MIRVANE_JOBS" : "DEXOLAN_JOBS";
    Environment environment = {{variable, jobs}};
    if (point.dot == 0) {
        environment.push_back({"LD_PRELOAD", preloadOf("holdcopy")});
        environment.push_back({"HOLDCOPY_TARGET", point.output});
        environment.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
    }
    return environment;
}

// Runs program to its end in dir with standard error caught; returns it.
std::string runToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const Environment& environment, int& status) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return "";
    pid_t pid = startProgram(program, args, dir, "", errPipe[1], environment);
    close(errPipe[1]);
    std::string err;
    char buffer[4096];
    for (ssize_t got; (got = read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, size_t(got));
    close(errPipe[0]);
    waitpid(pid, &status, 0);
    return err;
}

struct FileInfo {
    std::vector<uint8_t> bytes;
    ino_t inode = 0;
    nlink_t links = 0;
    mode_t mode = 0;
};
FileInfo infoOf(const std::string& path) {
    FileInfo info;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return info;
    info.bytes = readFile(path);
    info.inode = st.st_ino;
    info.links = st.st_nlink;
    info.mode = st.st_mode & 07777;
    return info;
}

}  // namespace

// An existing output keeps its bytes (and its inode, links and mode) until the
// new output is whole; a signal during the copy into it waits for the copy's
// end. One file at a time, and in a batch on two workers with a second file
// that has an existing output too; under -k.
TEST_F(Interrupt, ExistingOutputStaysUntilTheNewOneIsWhole) {
    const Point points[] = {
        {"mirvane", "mid.gif", "pic.gif", "pic.JPG", 1},    // temporary streams just started
        {"mirvane", "mid.gif", "pic.gif", "pic.JPG", 13},   // half-way through the picture
        {"mirvane", "mid.gif", "pic.gif", "pic.JPG", 0},    // copying into the existing output
        {"dexolan", "mid.jpg", "pic.jpg", "pic.GIF", 2},    // first pass, before the output is begun
        {"dexolan", "mid.jpg", "pic.jpg", "pic.GIF", 14},   // dithering into the private output
        {"dexolan", "mid.jpg", "pic.jpg", "pic.GIF", 0},
        {"dexolan", "mid.zel", "pic.zel", "pic.GIF", 12},    // rebuilding a hybrid file into the private output
        {"dexolan", "mid.gif", "pic.gif", "pic.GIF", 0},    // a GIF copied
    };
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const std::string older = "an older output\n", laterOlder = "the later file's older output\n";
    int turn = 0;
    for (const Point& point : points) {
        const bool mirvane = std::string(point.program) == "mirvane";
        const std::string later = mirvane ? "zz.gif" : "zz.jpg", laterOutput = mirvane ? "zz.JPG" : "zz.GIF";
        for (const char* jobs : {"1", "2"}) {
            const bool batch = std::string(jobs) == "2";
            const int signal = signals[turn++ % 3];
            SCOPED_TRACE(std::string(point.program) + " " + point.source + " dot " + std::to_string(point.dot) +
                         (batch ? " in a batch " : " alone ") + strsignal(signal));
            std::vector<std::string> args = {"-a", "-k", point.source};
            if (batch) args.push_back(later);
            auto scene = [&](const ScratchDir& dir) {
                std::filesystem::copy_file(fixtures->file(point.fixture), dir.file(point.source));
                testutil::writeText(dir.file(point.output), older);
                chmod(dir.file(point.output).c_str(), 0640);
                link(dir.file(point.output).c_str(), dir.file("older.link").c_str());
                if (batch) {
                    std::filesystem::copy_file(fixtures->file(mirvane ? "small.gif" : "small.jpg"), dir.file(later));
                    testutil::writeText(dir.file(laterOutput), laterOlder);
                }
            };
            const Environment environment = heldEnvironment(point, jobs);

            // Where to hold the run, and the output it makes: from a run to the end.
            ScratchDir probe;
            scene(probe);
            int status = 0;
            std::string whole = runToEnd(point.program, args, probe.path, environment, status);
            ASSERT_EQ(status, 0) << whole;
            size_t budget = point.dot > 0 ? bytesThroughDot(whole, point.output, point.dot) : whole.find('!') + 1;
            ASSERT_TRUE(budget > 0 && budget < pageBytes) << whole;
            const std::vector<uint8_t> newOutput = readFile(probe.file(point.output));
            ASSERT_NE(std::string(newOutput.begin(), newOutput.end()), older);

            ScratchDir work, tmp;
            scene(work);
            const FileInfo before = infoOf(work.file(point.output));
            const std::vector<uint8_t> source = readFile(work.file(point.source));
            int errPipe[2];
            ASSERT_EQ(pipe(errPipe), 0);
            ASSERT_EQ(fcntl(errPipe[1], F_SETPIPE_SZ, pageBytes), pageBytes);
            std::string filler(pageBytes - budget, '#');
            ASSERT_EQ(write(errPipe[1], filler.data(), filler.size()), ssize_t(filler.size()));
            pid_t pid = startProgram(point.program, args, work.path, tmp.path, errPipe[1], environment);
            close(errPipe[1]);
            bool held = waitUntilFull(errPipe[0], pageBytes, pid, status);
            if (held) {
                EXPECT_EQ(kill(pid, signal), 0);
                // Held in the copy, the signal waits: the copy goes on once the
                // pipe is read.
                char buffer[pageBytes];
                if (point.dot == 0)
                    while (read(errPipe[0], buffer, sizeof buffer) > 0) {
                    }
                waitpid(pid, &status, 0);
            }
            close(errPipe[0]);
            ASSERT_TRUE(held) << "the program ended before the point, status " << status;

            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), signal);
            const FileInfo after = infoOf(work.file(point.output));
            if (point.dot > 0)
                EXPECT_TRUE(after.bytes == before.bytes) << "the older output changed";
            else
                EXPECT_TRUE(after.bytes == newOutput) << "the new output is not whole: " << after.bytes.size() << " bytes of " << newOutput.size();
            EXPECT_EQ(after.inode, before.inode);
            EXPECT_EQ(after.links, 2u);
            EXPECT_EQ(after.mode, 0640u);
            std::vector<std::string> left = {point.source, point.output, "older.link"};
            if (batch) {
                left.push_back(later);
                left.push_back(laterOutput);
                const std::vector<uint8_t> laterBytes = readFile(work.file(laterOutput));
                EXPECT_EQ(std::string(laterBytes.begin(), laterBytes.end()), laterOlder);
            }
            std::sort(left.begin(), left.end());
            EXPECT_EQ(namesIn(work.path), left);
            EXPECT_TRUE(namesIn(tmp.path).empty());
            EXPECT_TRUE(readFile(work.file(point.source)) == source) << "source changed";
        }
    }
}

namespace {

// Reaps every process below this one, orphans included (this process is
// their reaper meanwhile).
void reapAll() {
    int status = 0;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
}

// Waits until the worker of pid other than held is between files.
bool waitUntilPicIsDone(pid_t pid, pid_t held) {
    for (int spins = 0; spins < 600000; spins++) {
        for (pid_t worker : testutil::childrenOf(pid))
            if (worker != held && testutil::standardErrorOf(worker) == "/dev/null") return true;
        usleep(1000);
    }
    return false;
}

std::vector<std::string> hiddenNamesIn(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const std::string& name : namesIn(dir))
        if (name[0] == '.') hidden.push_back(name);
    return hidden;
}

}  // namespace

// A batch whose process is killed outright (SIGKILL) while outputs wait for
// their turn: nothing of it stays where the file system makes private outputs
// without a name; where it cannot (O_TMPFILE refused by a preloaded library),
// the named private outputs left are removed by the next run in that
// directory, which leaves alone every file that is not provably such a leftover.
TEST_F(Interrupt, KilledBatchLeavesNothingALaterRunCannotClean) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named private outputs" : "private outputs without a name");
        ScratchDir work, tmp;
        const std::vector<std::string> sources = {"pic.gif", "s1.gif", "s2.gif", "s3.gif"};
        std::filesystem::copy_file(fixtures->file("mid.gif"), work.file("pic.gif"));
        for (size_t i = 1; i < sources.size(); i++)
            std::filesystem::copy_file(fixtures->file("small.gif"), work.file(sources[i]));
        testutil::writeText(work.file("s1.JPG"), "an older output\n");
        // s1's worker stops itself at its third dot (tests/support/holddot),
        // so that s1 cannot end before the program is held below.
        Environment environment = {{"MIRVANE_JOBS", "2"},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                   {"HOLD_DOT_FILES", "s1.gif"},
                                   {"HOLD_DOT_NUMBER", "3"}};
        environment.push_back(
            {"LD_PRELOAD", preloadOf("holddot") + (named ? ":" + preloadOf("notmpfile") : std::string())});

        // Held at the first byte of the first file's line, where it cannot
        // see a file end, while both workers finish their file: two finished
        // outputs wait for their turn.
        ScratchDir probe;
        std::filesystem::copy_file(fixtures->file("mid.gif"), probe.file("pic.gif"));
        RunResult whole = run(quote(programPath("mirvane")) + " -a pic.gif", probe.path);
        ASSERT_EQ(whole.status, 0) << whole.err;
        size_t budget = testutil::bytesBeforeLineOf(whole.err, "pic.gif");
        ASSERT_TRUE(budget > 0 && budget < pageBytes) << whole.err;
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        ASSERT_EQ(fcntl(errPipe[1], F_SETPIPE_SZ, pageBytes), pageBytes);
        std::string filler(pageBytes - budget, '#');
        ASSERT_EQ(write(errPipe[1], filler.data(), filler.size()), ssize_t(filler.size()));
        std::vector<std::string> args = {"-a"};
        args.insert(args.end(), sources.begin(), sources.end());
        pid_t pid = startProgram("mirvane", args, work.path, tmp.path, errPipe[1], environment);
        close(errPipe[1]);
        int status = 0;
        bool held = waitUntilFull(errPipe[0], pageBytes, pid, status);
        const pid_t workerOfS1 = held ? testutil::heldWorker(pid, work.file("s1.gif"), status) : 0;
        const bool finished = workerOfS1 != 0 && waitUntilPicIsDone(pid, workerOfS1) &&
                              kill(workerOfS1, SIGCONT) == 0 && testutil::waitUntilWorkersIdle(pid, 2);
        kill(pid, SIGKILL);
        close(errPipe[0]);
        reapAll();
        ASSERT_TRUE(held) << "the program ended before the point, status " << status;
        ASSERT_TRUE(finished) << "the workers did not finish their files";

        std::vector<std::string> left = hiddenNamesIn(work.path);
        if (!named) {
            EXPECT_TRUE(left.empty()) << left.front();
        } else {
            EXPECT_EQ(left.size(), 2u);
            for (const std::string& name : left)
                EXPECT_EQ(name.rfind(".zelpart." + std::to_string(pid) + ".", 0), 0u) << name;
        }
        EXPECT_EQ(testutil::readFile(work.file("s1.JPG")).size(), std::string("an older output\n").size());
        for (const std::string& source : sources) EXPECT_TRUE(fileExists(work.file(source))) << source;

        // Files that only look like leftovers: a live process's, one in use
        // (locked) under a dead process's number, names of another form, and a
        // link. The next run leaves them all.
        pid_t dead = fork();
        if (dead == 0) _exit(0);
        waitpid(dead, nullptr, 0);
        const std::string deadNumber = std::to_string(dead);
        const std::vector<std::string> decoys = {".zelpart." + std::to_string(getpid()) + ".0",
                                                 ".zelpart." + deadNumber + ".1",
                                                 ".zelpart." + deadNumber + ".x",
                                                 ".zelpart." + deadNumber,
                                                 ".zelpart." + deadNumber + ".2.old",
                                                 "zelpart." + deadNumber + ".3",
                                                 ".zelpart." + deadNumber + ".4"};
        for (size_t i = 0; i + 1 < decoys.size(); i++) testutil::writeText(work.file(decoys[i]), "a user's file\n");
        symlink("s2.gif", work.file(decoys.back()).c_str());
        // Another user's, where this test may give a file away.
        const std::string others = ".zelpart." + deadNumber + ".5";
        testutil::writeText(work.file(others), "another user's file\n");
        if (chown(work.file(others).c_str(), 65534, 65534) != 0) std::filesystem::remove(work.file(others));
        int locked = open(work.file(decoys[1]).c_str(), O_RDONLY);
        ASSERT_EQ(flock(locked, LOCK_EX), 0);

        RunResult next = run("env MIRVANE_JOBS=1 " + quote(programPath("mirvane")) + " -a s3.gif", work.path);
        close(locked);
        ASSERT_EQ(next.status, 0) << next.err;
        std::vector<std::string> expected;
        for (const std::string& decoy : decoys)
            if (decoy[0] == '.') expected.push_back(decoy);
        if (fileExists(work.file(others)) || std::filesystem::is_symlink(work.file(others))) expected.push_back(others);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(hiddenNamesIn(work.path), expected);
        EXPECT_TRUE(fileExists(work.file("zelpart." + deadNumber + ".3")));
        EXPECT_TRUE(fileExists(work.file("s3.JPG")));
    }
    reapAll();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The handled signals are taken by the thread that runs the conversion only:
// every helper thread (mirvane's band reader and coding thread, dexolan's
// two-thread pass) has them blocked from its start. Seen in /proc while the
// program is held in the middle of its picture, its helper threads running.
TEST_F(Interrupt, HelperThreadsBlockTheHandledSignals) {
    const Stop stops[] = {
        {"mirvane", "big.gif", "big.gif", "big.JPG", 13},
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 3},   // decoding into the RAW file
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 20},  // dithering into the output
        {"dexolan", "hybrid.zel", "hybrid.zel", "hybrid.GIF", 12},  // rebuilding, before the output is placed
    };
    const uint64_t handled = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1)) |
                             (1ull << (SIGPIPE - 1));
    for (const Stop& stop : stops) {
        SCOPED_TRACE(std::string(stop.program) + " " + stop.source + " dot " + std::to_string(stop.dot));
        ScratchDir probe, work;
        std::filesystem::copy_file(fixtures->file(stop.fixture), probe.file(stop.source));
        RunResult whole = run(quote(programPath(stop.program)) + " -a " + stop.source, probe.path);
        ASSERT_EQ(whole.status, 0) << whole.err;
        size_t budget = bytesThroughDot(whole.err, stop.output, stop.dot);
        ASSERT_TRUE(budget > 0 && budget < pageBytes) << whole.err;

        std::filesystem::copy_file(fixtures->file(stop.fixture), work.file(stop.source));
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        ASSERT_EQ(fcntl(errPipe[1], F_SETPIPE_SZ, pageBytes), pageBytes);
        std::string filler(pageBytes - budget, '#');
        ASSERT_EQ(write(errPipe[1], filler.data(), filler.size()), ssize_t(filler.size()));
        pid_t pid = startProgram(stop.program, {"-a", stop.source}, work.path, "", errPipe[1]);
        close(errPipe[1]);
        int status = 0;
        bool held = waitUntilFull(errPipe[0], pageBytes, pid, status);
        // Every thread's blocked set, the program's own thread apart.
        std::vector<uint64_t> helpers;
        uint64_t own = ~0ull;
        if (held) {
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
                std::ifstream statusFile(task.path() / "status");
                uint64_t blocked = 0;
                for (std::string line; std::getline(statusFile, line);)
                    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
                if (task.path().filename() == std::to_string(pid))
                    own = blocked;
                else
                    helpers.push_back(blocked);
            }
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(errPipe[0]);
        ASSERT_TRUE(held) << "the program ended before the point, status " << status;
        EXPECT_EQ(own & handled, 0u);
        EXPECT_FALSE(helpers.empty()) << "no helper thread while the picture is converted";
        for (uint64_t blocked : helpers) EXPECT_EQ(blocked & handled, handled) << std::hex << blocked;
    }
}

// -k deletes a source only once its output is on stable storage; an fsync
// that fails (made to fail by a preloaded library) keeps the source and skips
// the file, and the run goes on.
TEST_F(Interrupt, FailedFlushUnderKillKeepsTheSource) {
    const Stop cases[] = {
        {"mirvane", "big.gif", "big.gif", "big.JPG", 0},
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 0},
        {"dexolan", "hybrid.zel", "hybrid.zel", "hybrid.GIF", 0},
        {"dexolan", "big.gif", "big.gif", "big.GIF", 0},
    };
    const std::string preload = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
                                quote(programPath("tests/libfailfsync.so")) + " ";
    for (const Stop& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.source);
        ScratchDir work;
        std::filesystem::copy_file(fixtures->file(c.fixture), work.file(c.source));
        const std::vector<uint8_t> before = readFile(work.file(c.source));
        RunResult r = run(preload + quote(programPath(c.program)) + " -a -k " + c.source, work.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(" -- skipped: " + std::string(c.output) + " could not be flushed to disk; source kept"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(namesIn(work.path), std::vector<std::string>{c.source});
        EXPECT_TRUE(readFile(work.file(c.source)) == before);

        // The same run with a working fsync converts and deletes the source.
        r = run(quote(programPath(c.program)) + " -a -k " + c.source, work.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(namesIn(work.path), std::vector<std::string>{c.output});
    }
}

// A question puts the terminal in single-key mode; a signal (or Ctrl-C, which
// arrives as a key there) must put it back, and must leave the existing output
// the question was about: nothing has been replaced yet.
TEST_F(Interrupt, SignalAtAQuestionRestoresTheTerminalAndKeepsTheOldOutput) {
    struct Case {
        int signal;
        bool asKey;
    };
    for (const Case& c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.asKey ? " as a key" : ""));
        ScratchDir work;
        std::filesystem::copy_file(fixtures->file("big.gif"), work.file("big.gif"));
        testutil::writeText(work.file("big.JPG"), "an older output\n");
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios before;
        ASSERT_EQ(tcgetattr(slave, &before), 0);

        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            if (chdir(work.path.c_str()) != 0) _exit(120);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(master);
            std::string path = programPath("mirvane");
            execl(path.c_str(), path.c_str(), "big.gif", static_cast<char*>(nullptr));
            _exit(121);
        }
        // The question has switched the terminal to single keys when ICANON is off.
        struct termios now;
        bool asked = false;
        char drain[256];
        for (int spins = 0; spins < 600000 && !asked; spins++) {
            asked = tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) == 0;
            fcntl(master, F_SETFL, O_NONBLOCK);
            while (read(master, drain, sizeof drain) > 0) {
            }
            if (!asked) usleep(1000);
        }
        ASSERT_TRUE(asked);
        if (c.asKey) {
            ASSERT_EQ(write(master, "\003", 1), 1);
        } else {
            EXPECT_EQ(kill(pid, c.signal), 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(now.c_lflag, before.c_lflag);
        EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(namesIn(work.path), (std::vector<std::string>{"big.JPG", "big.gif"}));
        EXPECT_EQ(testutil::readFile(work.file("big.JPG")).size(), std::string("an older output\n").size());
        close(master);
        close(slave);
    }
}
