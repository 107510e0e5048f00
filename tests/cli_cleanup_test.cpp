// The clean-up registry: what a signal or an exit removes, and how the
// process ends. Each case runs in a child process, since the handler ends it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cli.h"
#include "common/files.h"
#include "common/host.h"
#include "common/tempfiles.h"
#include "support/testutil.h"

using testutil::fileExists;
using testutil::ScratchDir;
using testutil::writeText;

namespace {

// Runs body in a child; returns the raw wait status.
template <typename Body>
int inChild(Body body) {
    pid_t pid = fork();
    // Assertions made in the child would not reach the parent's test result, so a body reports
    // through its exit code or the signal that ends it.
    if (pid == 0) {
        body();
        // A body that returns skips the exit handlers, so the registry's clean-up at exit does not
        // run here.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(CleanupRegistry, EachSignalRemovesRegisteredFilesAndKillsWithThatSignal) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDir dir;
        // The file kept is never registered and let-go is registered and then released, so both
        // must outlive the signal; only made may go.
        std::string made = dir.file("made"), kept = dir.file("kept"), let = dir.file("let-go");
        writeText(kept, "a source\n");
        int status = inChild([&] {
            installSignalCleanup();
            int fd = openRegistered(made.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            if (fd < 0) _exit(3);
            close(fd);
            writeText(let, "finished\n");
            registerCleanupPath(let.c_str());
            unregisterCleanupPath(let.c_str());
            raise(signal);
            _exit(4);  // not reached
        });
        // True only if the signal itself ended the child: a handler that cleaned up and then
        // called exit would fail here. Had raise returned, the _exit(4) would show as raw status
        // 1024 (4 << 8).
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_FALSE(fileExists(made));
        EXPECT_TRUE(fileExists(kept));
        EXPECT_TRUE(fileExists(let));
    }
}

TEST(CleanupRegistry, ExitRemovesWhatIsStillRegisteredButAForgottenTableNothing) {
    ScratchDir dir;
    std::string left = dir.file("left"), forgotten = dir.file("forgotten");
    int status = inChild([&] {
        installSignalCleanup();
        writeText(left, "half\n");
        registerCleanupPath(left.c_str());
        // Unlike _exit, this runs the exit handlers. It does not destroy the locals of the calling
        // functions, so the child leaves the scratch directory to the parent.
        std::exit(255);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_FALSE(fileExists(left));

    status = inChild([&] {
        installSignalCleanup();
        writeText(forgotten, "the parent's\n");
        registerCleanupPath(forgotten.c_str());
        forgetCleanupPaths();  // as a freshly forked worker would
        std::exit(0);
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(fileExists(forgotten));
}

TEST(CleanupRegistry, SignalIgnoredAtStartStaysIgnored) {
    int status = inChild([] {
        // Must come before the install, which has to find the signal already ignored. Then raise
        // returns and the child reaches exit code 7.
        std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        installSignalCleanup();
        raise(SIGHUP);
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(CleanupRegistry, TableLimits) {
    int status = inChild([] {
        // With its terminating null this path needs cleanupPathSize + 1 bytes, so it must be
        // refused, as must the empty path.
        std::string tooLong(cleanupPathSize, 'x');
        if (registerCleanupPath(tooLong.c_str()) || registerCleanupPath("")) _exit(1);
        // The same path twice takes one slot; the table holds cleanupSlots paths.
        for (int i = 0; i < cleanupSlots; i++) {
            std::string name = "/nonexistent/" + std::to_string(i);
            // If a repeat took a second slot, the table would be full half-way through the loop
            // and the child would end with code 2.
            if (!registerCleanupPath(name.c_str()) || !registerCleanupPath(name.c_str())) _exit(2);
        }
        if (registerCleanupPath("/nonexistent/one-more")) _exit(3);
        // Giving up one path must free its slot for the path just refused.
        unregisterCleanupPath("/nonexistent/0");
        if (!registerCleanupPath("/nonexistent/one-more")) _exit(4);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CleanupRegistry, TemporaryNamesAreRegisteredUntilDeleted) {
    ScratchDir dir;
    std::string first, second;
    int pipeFds[2];
    // Made before the fork so that both processes share it: the names are generated in the child,
    // whose memory the parent cannot see.
    ASSERT_EQ(pipe(pipeFds), 0);
    int status = inChild([&] {
        installSignalCleanup();
        setenv("TMP", dir.path.c_str(), 1);
        char a[tempNameSize], b[tempNameSize];
        getTempName(a);
        getTempName(b);
        deleteTempFiles(b);
        std::string names = std::string(a) + "\n" + b + "\n";
        if (write(pipeFds[1], names.data(), names.size()) < 0) _exit(5);
        // Recreates the deleted name, so a registration that outlived deleteTempFiles would show
        // as this file's removal.
        writeText(b, "someone else's file under a freed name\n");
        raise(SIGTERM);
    });
    // With the parent's write end closed, the read below returns 0 instead of blocking if the
    // child wrote nothing.
    close(pipeFds[1]);
    char buffer[2 * tempNameSize + 2] = {};
    ASSERT_GT(read(pipeFds[0], buffer, sizeof buffer - 1), 0);
    close(pipeFds[0]);
    std::string names = buffer;
    first = names.substr(0, names.find('\n'));
    second = names.substr(names.find('\n') + 1);
    // Drops the newline after the second name.
    second.pop_back();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fileExists(first));
    EXPECT_TRUE(fileExists(second));
}

TEST(FileSizes, SizesPastTwoAndFourGigabytesAreExact) {
    ScratchDir dir;
    // Held in 32 signed bits, the second size would read as -2147483643 and the third as 7.
    for (int64_t size : {int64_t{0}, (int64_t{1} << 31) + 5, (int64_t{1} << 32) + 7}) {
        std::string name = dir.file("sparse");
        int fd = open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: no disk space taken
        close(fd);
        EXPECT_EQ(fileSizeOf(name.c_str()), size);
    }
}
