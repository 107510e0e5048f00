// Both programs stopped by a signal in the middle of a large conversion, and
// -k with an output that cannot be flushed to disk.
//
// No test here waits on the clock. A program is held at an exact point of its
// work: its standard error is a one-page pipe, filled beforehand so that only
// the bytes up to the chosen progress dot fit; the program blocks on the next
// write, and the test sees that it got there when the pipe is full. The signal
// then comes while the conversion is under way at that point. The output being
// written is held the same way: a named pipe (one page) stands at the output
// name, and the program blocks once it has filled it.
//
// After every stop: killed by that very signal, no temporary file left (in
// $TMP or, without it, the current directory), no output left, the source
// byte for byte as before, also under -k.
#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "support/testutil.h"

using testutil::fileExists;
using testutil::programPath;
using testutil::quote;
using testutil::readFile;
using testutil::run;
using testutil::RunResult;
using testutil::ScratchDir;

namespace {

constexpr int pageBytes = 4096;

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

// Every name in a directory.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes of err up to and including the dot-th progress dot of the line that
// names output.
size_t bytesThroughDot(const std::string& err, const std::string& output, int dot) {
    size_t at = err.find("-> ");
    at = err.find(output, at);
    if (at == std::string::npos) return 0;
    for (size_t i = at + output.size(); i < err.size(); i++)
        if (err[i] == '.' && --dot == 0) return i + 1;
    return 0;
}

int pipeContent(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Starts program args in dir with standard error into errWrite; TMP set to
// tmp, or unset when tmp is empty.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::string& tmp, int errWrite) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (tmp.empty())
        unsetenv("TMP");
    else
        setenv("TMP", tmp.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errWrite, 2);
    std::vector<char*> argv;
    std::string path = programPath(program);
    argv.push_back(path.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(121);
}

// Waits until fd's pipe holds full bytes; false when the program ended first
// (status filled in) or nothing moves for minutes (a hang, not a timing).
bool waitUntilFull(int fd, int full, pid_t pid, int& status) {
    for (int spins = 0; spins < 600000; spins++) {
        if (pipeContent(fd) >= full) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        usleep(1000);
    }
    return false;
}

}  // namespace

TEST_F(Interrupt, EverySignalAtSeveralPointsLeavesNothingAndKeepsTheSource) {
    const Stop stops[] = {
        {"mirvane", "big.gif", "big.gif", "big.JPG", 1},   // temporary streams just started
        {"mirvane", "big.gif", "big.gif", "big.JPG", 13},  // half-way through the picture
        {"mirvane", "big.gif", "big.gif", "big.JPG", 0},   // writing the output
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 2},   // decoding into the RAW file
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 14},  // dithering into the output
        {"dexolan", "hybrid.zel", "hybrid.zel", "hybrid.GIF", 15},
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

                pid_t pid = start(stop.program, {"-a", "-k", stop.source}, work.path, withTmp ? tmp.path : "",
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

// The handled signals are taken by the thread that runs the conversion only:
// every helper thread (mirvane's band reader and coding thread, dexolan's
// two-thread pass) has them blocked from its start. Seen in /proc while the
// program is held in the middle of its picture, its helper threads running.
TEST_F(Interrupt, HelperThreadsBlockTheHandledSignals) {
    const Stop stops[] = {
        {"mirvane", "big.gif", "big.gif", "big.JPG", 13},
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 3},   // decoding into the RAW file
        {"dexolan", "photo.jpg", "photo.jpg", "photo.GIF", 20},  // dithering into the output
        {"dexolan", "hybrid.zel", "hybrid.zel", "hybrid.GIF", 15},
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
        pid_t pid = start(stop.program, {"-a", stop.source}, work.path, "", errPipe[1]);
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
