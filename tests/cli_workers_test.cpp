// The batch loop on several workers, driven directly with a small per-file step:
// the steps really run in other processes, finish out of order, and still their
// lines, outputs, -k deletions and totals come out in the order of the files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cli.h"
#include "common/failure.h"
#include "common/host.h"
#include "support/testutil.h"

namespace {

using testutil::fileExists;
using testutil::ScratchDir;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The step of the tests. The source file holds a number: the step sleeps that many
// milliseconds (so that later files finish first), writes the number of the
// process it ran in to its output, commits it, ends its line and counts the file
// in the totals. A source holding "skip" or "fatal" fails at that level after
// its line has begun. Before it sleeps it leaves a mark, <source>.started.
int64_t totalFiles = 0;
int64_t totalMillis = 0;

void testStep(const char* source, const char* output) {
    std::string text = readText(source);
    std::fprintf(stderr, "%s ->", source);
    if (text == "skip" || text == "fatal") {
        if (text == "skip")
            warning("skipped on purpose\n");
        else
            panic("failed on purpose\n");
        reportFailure(output);
        return;
    }
    int millis = std::stoi(text);
    testutil::writeText(std::string(source) + ".started", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    FILE* out = openOutput(output);
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "%ld", static_cast<long>(getpid()));
    std::fclose(out);
    if (!commitOutput(source, output)) {
        reportFailure(output);
        return;
    }
    // Shown once the output is in place: the end of the line waits for it.
    std::fprintf(stderr, " %s\n", output);
    totalFiles++;
    totalMillis += millis;
}

class Workers : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string savedDirectory;

    void SetUp() override {
        autoReplace = 1;
        killSource = 0;
        totalFiles = totalMillis = 0;
        shareBatchTotals(&totalFiles, &totalMillis);
    }
    void TearDown() override {
        killSource = 0;
        shareBatchTotals(nullptr, nullptr);
    }
    void source(const std::string& name, const std::string& text) { testutil::writeText(dir.file(name), text); }

    // Runs the batch over the files, with standard error caught in a file.
    std::string runBatch(int workers, const std::vector<std::string>& names) {
        std::string caught = dir.file("stderr.txt");
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        FILE* file = std::fopen(caught.c_str(), "wb");
        dup2(fileno(file), STDERR_FILENO);
        startBatch(workers);
        for (const std::string& name : names) batchConvert(dir.file(name), dir.file(name + ".out"), testStep);
        finishBatch();
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(file);
        std::string text = readText(caught);
        std::remove(caught.c_str());
        return text;
    }
    // Names in the scene directory that the batch could have left behind.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            std::string name = entry.path().filename().string();
            if (name[0] == '.') names.push_back(name);
        }
        return names;
    }
};

TEST_F(Workers, LaterFilesFinishFirstButAreShownAndPlacedInOrder) {
    // Earlier files take longer: the workers finish them last.
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    for (size_t i = 0; i < names.size(); i++) source(names[i], std::to_string(120 - 20 * static_cast<int>(i)));
    std::string err = runBatch(3, names);
    std::string expected;
    for (const std::string& name : names) expected += dir.file(name) + " -> " + dir.file(name + ".out") + "\n";
    EXPECT_EQ(err, expected);
    for (const std::string& name : names) {
        std::string pid = readText(dir.file(name + ".out"));
        ASSERT_FALSE(pid.empty()) << name;
        EXPECT_NE(std::stol(pid), static_cast<long>(getpid())) << name << " was not converted by a worker";
    }
    EXPECT_EQ(totalFiles, 6);
    EXPECT_EQ(totalMillis, 120 + 100 + 80 + 60 + 40 + 20);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Workers, OneWorkerIsThePlainLoop) {
    source("a", "5");
    source("b", "skip");
    std::string err = runBatch(1, {"a", "b"});
    EXPECT_EQ(err, dir.file("a") + " -> " + dir.file("a.out") + "\n" + dir.file("b") +
                       " -> -- skipped: skipped on purpose\n");
    EXPECT_EQ(std::stol(readText(dir.file("a.out"))), static_cast<long>(getpid()));
    EXPECT_EQ(totalFiles, 1);
}

TEST_F(Workers, SkipInTheMiddleRemovesItsOutputAndGoesOn) {
    source("a", "60");
    source("b", "skip");
    source("c", "0");
    testutil::writeText(dir.file("b.out"), "older");
    killSource = 1;
    std::string err = runBatch(3, {"a", "b", "c"});
    EXPECT_EQ(err, dir.file("a") + " -> " + dir.file("a.out") + "\n" + dir.file("b") +
                       " -> -- skipped: skipped on purpose\n" + dir.file("c") + " -> " + dir.file("c.out") + "\n");
    EXPECT_FALSE(fileExists(dir.file("b.out")));  // deleted as by the sequential protocol
    EXPECT_TRUE(fileExists(dir.file("b")));       // -k only after success
    EXPECT_FALSE(fileExists(dir.file("a")));
    EXPECT_FALSE(fileExists(dir.file("c")));
    EXPECT_EQ(totalFiles, 2);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Workers, FatalInTheMiddleEndsWith255AndLeavesNoLaterOutput) {
    source("a", "80");
    source("b", "fatal");
    source("c", "0");
    source("d", "0");
    testutil::writeText(dir.file("b.out"), "older");
    testutil::writeText(dir.file("d.out"), "a later older output");
    killSource = 1;
    EXPECT_EXIT(runBatch(3, {"a", "b", "c", "d"}), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(fileExists(dir.file("a.out")));
    EXPECT_FALSE(fileExists(dir.file("a")));
    EXPECT_FALSE(fileExists(dir.file("b.out")));
    EXPECT_FALSE(fileExists(dir.file("c.out")));
    EXPECT_TRUE(fileExists(dir.file("c")));
    EXPECT_EQ(readText(dir.file("d.out")), "a later older output");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Workers, SignalReachesWorkersAndRemovesPrivateOutputs) {
    source("a", "3000");
    source("b", "3000");
    std::string caught = dir.file("stderr.txt");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A batch whose signal handler is signalBatchWorkers, then the default end.
        std::signal(SIGTERM, [](int sig) {
            signalBatchWorkers(sig);
            std::signal(sig, SIG_DFL);
            std::raise(sig);
        });
        runBatch(2, {"a", "b"});
        _exit(0);
    }
    // Wait until both workers are converting, then end the batch.
    for (int i = 0; i < 200 && !(fileExists(dir.file("a.started")) && fileExists(dir.file("b.started"))); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fileExists(dir.file("a.started")) && fileExists(dir.file("b.started")));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fileExists(dir.file("a.out")));
}

}  // namespace
