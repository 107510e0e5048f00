// Batch workers that die, and a batch whose parent dies.
//
// A worker is held at a known point in the middle of a file by a library
// preloaded into the program (tests/support/holddot.cpp): at the third progress
// dot of a chosen file it stops itself (SIGSTOP), after every file of that
// conversion has been created and registered. The test finds it through /proc:
// a child of the program, stopped, holding that source. It is then killed,
// crashed or let go on. A worker idle between files is one whose standard error
// is /dev/null; the program itself is held, where it must not move on, by its
// standard error: a one-page pipe filled beforehand. Nothing here waits on the
// clock; a bound of minutes only turns a hang into a failure.
//
// After every run: the status and lines of a fatal failure that names the file
// (never the parent killed by the worker's signal), no temporary or private file
// left anywhere, sources and existing outputs as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/heldrun.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::childrenOf;
using testutil::heldWorker;
using testutil::namesIn;
using testutil::pageBytes;
using testutil::programPath;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using testutil::standardErrorOf;
using testutil::stateOf;
using testutil::writeText;

constexpr int spinLimit = 600000;  // polls of about 1 ms: minutes

bool ended(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

// The progress dot of a file at which a held worker stops itself.
constexpr int holdDot = 3;

// Starts the program in dir with the arguments, standard error into errWrite,
// TMP set to tmp, the number of workers in jobs, no core files. A worker that
// converts one of the files named in held (base names, separated by commas)
// stops itself at its holdDot-th dot. SIGPIPE is ignored when asked (as under
// `trap '' PIPE`).
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::string& tmp, int errWrite, const char* jobs, const std::string& held,
            bool ignorePipe = false) {
    testutil::Environment environment = {{program == "mirvane" ? "MIRVANE_JOBS" : "DEXOLAN_JOBS", jobs}};
    if (!held.empty()) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.insert(environment.end(),
                           {{"LD_PRELOAD", programPath("tests/libholddot.so")},
                            {"ASAN_OPTIONS", std::string("verify_asan_link_order=0:") + (asan ? asan : "")},
                            {"HOLD_DOT_FILES", held},
                            {"HOLD_DOT_NUMBER", std::to_string(holdDot)}});
    }
    return testutil::startProgram(program, args, dir, tmp, errWrite, environment, ignorePipe);
}

// Processes of a scene that must not outlive it, whatever fails: let go on and
// killed.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Reads everything up to the end of the pipe.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Pictures: a mixed one, the same cut off near the end of its data (a fatal
// read failure there, well after the dot at which a worker is held), and a
// small one.
class BatchDeaths : public ::testing::Test {
  protected:
    static ScratchDir* fixtures;

    static void SetUpTestSuite() {
        fixtures = new ScratchDir;
        RunResult made =
            testutil::run(quote(programPath("makesample")) + " mixed 800 600 " + quote(fixtures->file("big.gif")));
        ASSERT_EQ(made.status, 0) << made.err;
        made = testutil::run(quote(programPath("makesample")) + " mixed 400 300 " + quote(fixtures->file("small.gif")));
        ASSERT_EQ(made.status, 0) << made.err;
        std::vector<uint8_t> whole = readFile(fixtures->file("big.gif"));
        whole.resize(whole.size() * 9 / 10);
        testutil::writeFile(fixtures->file("cut.gif"), whole);
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    ScratchDir work, tmp;
    void put(const std::string& fixture, const std::string& name) {
        fs::copy_file(fixtures->file(fixture), work.file(name));
    }
};
ScratchDir* BatchDeaths::fixtures = nullptr;

TEST_F(BatchDeaths, WorkerKilledOrCrashedMidFileIsAFatalFailureThatNamesIt) {
    struct Case {
        int signal;
        const char* victim;  // the file whose worker dies: the first, or the second
    };
    const std::vector<uint8_t> source = readFile(fixtures->file("big.gif"));
    const std::vector<uint8_t> olderA = {'o', 'l', 'd', 'e', 'r', ' ', 'a'}, olderB = {'o', 'l', 'd', 'e', 'r', ' ', 'b'};
    for (const Case& c : {Case{SIGKILL, "a.gif"}, Case{SIGSEGV, "a.gif"}, Case{SIGABRT, "b.gif"},
                          Case{SIGKILL, "b.gif"}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " to the worker of " + c.victim);
        ScratchDir scene, temp;
        fs::copy_file(fixtures->file("big.gif"), scene.file("a.gif"));
        fs::copy_file(fixtures->file("big.gif"), scene.file("b.gif"));
        testutil::writeFile(scene.file("a.JPG"), olderA);
        testutil::writeFile(scene.file("b.JPG"), olderB);

        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        Reaper reaper;
        pid_t parent =
            start("mirvane", {"-a", "-k", "a.gif", "b.gif"}, scene.path, temp.path, errPipe[1], "2", c.victim);
        reaper.pids.push_back(parent);
        close(errPipe[1]);
        int status = 0;
        pid_t worker = heldWorker(parent, scene.file(c.victim), status);
        ASSERT_NE(worker, 0) << "no worker caught converting " << c.victim << ", status " << status;
        kill(worker, c.signal);
        kill(worker, SIGCONT);
        std::string err = readToEnd(errPipe[0]);
        close(errPipe[0]);
        waitpid(parent, &status, 0);
        reaper.pids.clear();

        ASSERT_TRUE(WIFEXITED(status)) << "the parent died of signal " << WTERMSIG(status) << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(status), 255) << err;
        const std::string named = std::string("\nConversion of ") + c.victim + " ended ";
        const std::string bySignal =
            named + "by signal " + std::to_string(c.signal) + " (" + strsignal(c.signal) + ")\n";
        if (c.signal == SIGSEGV) {
            // A sanitizer's handler ends the worker with an exit status of its own.
            EXPECT_NE(err.find(named), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(bySignal), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("Total savings"), std::string::npos) << err;
        EXPECT_EQ(namesIn(temp.path), std::vector<std::string>{});
        EXPECT_EQ(readFile(scene.file("b.JPG")), olderB);
        EXPECT_EQ(readFile(scene.file("b.gif")), source);
        if (std::string(c.victim) == "a.gif") {
            EXPECT_EQ(namesIn(scene.path), (std::vector<std::string>{"a.JPG", "a.gif", "b.JPG", "b.gif"}));
            EXPECT_EQ(readFile(scene.file("a.JPG")), olderA);
            EXPECT_EQ(readFile(scene.file("a.gif")), source);
            EXPECT_EQ(err.find("b.gif ->"), std::string::npos) << "a later file shown: " << err;
        } else {
            // The first file was converted, placed and its source deleted (-k)
            // in its turn, before the second one's.
            EXPECT_EQ(namesIn(scene.path), (std::vector<std::string>{"a.JPG", "b.JPG", "b.gif"}));
            EXPECT_EQ(readFile(scene.file("a.JPG"))[0], 'z');
            EXPECT_NE(err.find("a.JPG......................... ("), std::string::npos) << err;
        }
    }
}

// Workers idle between files are killed while the program cannot hand out the
// next file; the next files (c and d) must go to new workers, not to the dead
// ones nor into the program itself, and the run must show and leave exactly what
// a one-at-a-time run does.
//
// How the program is kept from handing out c: it hands out the next file as soon
// as it sees the end of the text of a file under way, and it writes a's text (the
// file first in order) before it can see a's end. So its standard error is a
// one-page pipe that only the banner fills up: its first byte of a's text stops
// it in the write. b's
// worker is held at a dot of b (its end cannot be seen before that) until a's
// worker is idle, with all of a's text waiting: from then on the program can only
// be in that write, or on its way to it.
TEST_F(BatchDeaths, WorkersDeadWhileIdleAreReapedAndReplaced) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"small.gif", "a.gif"}, {"small.gif", "b.gif"}, {"big.gif", "c.gif"}, {"big.gif", "d.gif"}};
    ScratchDir probe;
    for (const auto& [fixture, name] : files) {
        put(fixture, name);
        fs::copy_file(fixtures->file(fixture), probe.file(name));
    }
    RunResult sequential =
        testutil::run("MIRVANE_JOBS=1 " + quote(programPath("mirvane")) + " -a a.gif b.gif c.gif d.gif", probe.path);
    ASSERT_EQ(sequential.status, 0) << sequential.err;

    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    ASSERT_EQ(fcntl(errPipe[1], F_SETPIPE_SZ, pageBytes), pageBytes);
    // What comes before a's line (the banner) fits; a's first byte does not.
    const size_t before = testutil::bytesBeforeLineOf(sequential.err, "a.gif");
    ASSERT_LT(before, size_t(pageBytes)) << sequential.err;
    const std::string filler(pageBytes - before, '#');
    ASSERT_EQ(write(errPipe[1], filler.data(), filler.size()), ssize_t(filler.size()));
    Reaper reaper;
    pid_t parent = start("mirvane", {"-a", "a.gif", "b.gif", "c.gif", "d.gif"}, work.path, tmp.path, errPipe[1], "2",
                         "b.gif,c.gif,d.gif");
    reaper.pids.push_back(parent);
    close(errPipe[1]);
    int status = 0;
    const pid_t workerOfB = heldWorker(parent, work.file("b.gif"), status);
    ASSERT_NE(workerOfB, 0) << "status " << status;
    reaper.pids.push_back(workerOfB);
    auto bothIdle = [&](std::vector<pid_t>& workers) {
        workers = childrenOf(parent);
        return workers.size() == 2 &&
               std::all_of(workers.begin(), workers.end(), [&](pid_t worker) {
                   return worker == workerOfB || standardErrorOf(worker) == "/dev/null";
               });
    };
    std::vector<pid_t> dead;
    for (int spins = 0; spins < spinLimit && !bothIdle(dead); spins++) usleep(1000);
    ASSERT_EQ(dead.size(), 2u) << "a's worker did not finish";
    kill(workerOfB, SIGCONT);
    for (int spins = 0; spins < spinLimit && standardErrorOf(workerOfB) != "/dev/null"; spins++) usleep(1000);
    ASSERT_EQ(standardErrorOf(workerOfB), "/dev/null") << "b's worker did not finish";
    ASSERT_EQ(childrenOf(parent), dead) << "a file was handed out before the workers died";
    for (pid_t worker : dead) kill(worker, SIGKILL);
    for (pid_t worker : dead)
        for (int spins = 0; spins < spinLimit && stateOf(worker) != 'Z'; spins++) usleep(1000);
    reaper.pids.pop_back();  // a zombie of the program's: its number is not free until the program reaps it

    // Let go on: standard error is read to its end beside the test from now on.
    std::string err;
    std::thread drain([&] { err = readToEnd(errPipe[0]); });
    std::vector<pid_t> replacements;
    for (const char* source : {"c.gif", "d.gif"}) {
        pid_t worker = heldWorker(parent, work.file(source), status);
        EXPECT_NE(worker, 0) << source << " was not converted by a worker";
        if (worker == 0) break;
        replacements.push_back(worker);
        reaper.pids.push_back(worker);
    }
    if (replacements.size() == 2) {
        // Both dead workers are reaped by now: d needed the second place.
        std::vector<pid_t> now = childrenOf(parent);
        std::sort(replacements.begin(), replacements.end());
        EXPECT_EQ(now, replacements);
    }
    for (pid_t worker : replacements) kill(worker, SIGCONT);
    drain.join();
    close(errPipe[0]);
    waitpid(parent, &status, 0);
    reaper.pids.clear();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    err.erase(0, err.find_first_not_of('#'));
    EXPECT_EQ(err, sequential.err);
    EXPECT_EQ(namesIn(work.path), namesIn(probe.path));
    for (const std::string& name : namesIn(probe.path))
        EXPECT_EQ(readFile(work.file(name)), readFile(probe.file(name))) << name;
    EXPECT_TRUE(namesIn(tmp.path).empty());
}

// A fatal failure of the first file stops the conversion of the second, under
// way in another worker, instead of waiting for its end: here that worker
// stands stopped, so a run that waited for it would never end.
TEST_F(BatchDeaths, FatalFailureStopsTheConversionsUnderWay) {
    put("cut.gif", "a.gif");
    put("big.gif", "b.gif");
    ScratchDir probe;
    fs::copy_file(fixtures->file("cut.gif"), probe.file("a.gif"));
    RunResult alone = testutil::run(quote(programPath("mirvane")) + " -a a.gif", probe.path);
    ASSERT_EQ(alone.status, 255) << alone.err;
    const std::string message = alone.err.substr(alone.err.rfind("\n", alone.err.size() - 2));

    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    Reaper reaper;
    pid_t parent =
        start("mirvane", {"-a", "-k", "a.gif", "b.gif"}, work.path, tmp.path, errPipe[1], "2", "a.gif,b.gif");
    reaper.pids.push_back(parent);
    close(errPipe[1]);
    int status = 0;
    pid_t first = heldWorker(parent, work.file("a.gif"), status);
    ASSERT_NE(first, 0) << "status " << status;
    pid_t second = heldWorker(parent, work.file("b.gif"), status);
    ASSERT_NE(second, 0) << "status " << status;
    reaper.pids.push_back(second);
    kill(first, SIGCONT);  // on to its failure; the second stays stopped
    bool over = false;
    for (int spins = 0; spins < spinLimit && !over; spins++) {
        over = ended(parent, status);
        if (!over) usleep(1000);
    }
    std::string err = over ? readToEnd(errPipe[0]) : "";
    close(errPipe[0]);
    ASSERT_TRUE(over) << "the run waited for the conversion of b.gif";
    reaper.pids.clear();  // all reaped: their numbers are no longer theirs
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(err.find("a.gif ->        a.JPG"), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), message.size())), message) << err;
    EXPECT_EQ(err.find("b.gif"), std::string::npos) << err;
    EXPECT_EQ(namesIn(work.path), (std::vector<std::string>{"a.gif", "b.gif"}));
    EXPECT_TRUE(namesIn(tmp.path).empty());
}

// The parent killed outright (SIGKILL, the out-of-memory killer) with both
// workers in the middle of a file and SIGPIPE ignored, so that nothing else
// would stop them: they must end at once, by the signal on which they remove
// their files, and leave neither temporary files nor their half-made outputs.
// This process takes the orphaned workers in (a subreaper), to see how they end.
TEST_F(BatchDeaths, WorkersDieWithTheirParent) {
    put("big.gif", "a.gif");
    put("big.gif", "b.gif");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct SubreaperOff {
        ~SubreaperOff() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } off;
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    Reaper reaper;
    pid_t parent =
        start("mirvane", {"-a", "-k", "a.gif", "b.gif"}, work.path, tmp.path, errPipe[1], "2", "a.gif,b.gif", true);
    reaper.pids.push_back(parent);
    close(errPipe[1]);
    int status = 0;
    std::vector<pid_t> workers;
    for (const char* source : {"a.gif", "b.gif"}) {
        pid_t worker = heldWorker(parent, work.file(source), status);
        ASSERT_NE(worker, 0) << "status " << status;
        workers.push_back(worker);
        reaper.pids.push_back(worker);
    }
    kill(parent, SIGKILL);
    waitpid(parent, &status, 0);
    close(errPipe[0]);
    for (pid_t worker : workers) kill(worker, SIGCONT);
    for (pid_t worker : workers) {
        ASSERT_EQ(waitpid(worker, &status, 0), worker);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    }
    reaper.pids.clear();
    EXPECT_EQ(namesIn(work.path), (std::vector<std::string>{"a.gif", "b.gif"}));
    EXPECT_TRUE(namesIn(tmp.path).empty());
    EXPECT_EQ(readFile(work.file("a.gif")), readFile(fixtures->file("big.gif")));
}

}  // namespace
