// Helpers of the tests that hold a running program at a known point by its
// standard error: a one-page pipe filled beforehand, so that only the bytes up
// to a chosen progress dot fit and the program stops there, in its write. No
// test waits on the clock; the bounds of minutes only turn a hang into a failure.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testutil {

// The size a held program's pipe is set to (F_SETPIPE_SZ).
constexpr int pageBytes = 4096;

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts program (a built program's name) with args in dir, as a child of this
// process that the caller waits for: standard input and output on /dev/null,
// standard error into errWrite, TMP set to tmp or unset when tmp is empty, the
// variables of environment set, no core files, and SIGPIPE ignored when asked
// (as under `trap '' PIPE`).
pid_t startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                   const std::string& tmp, int errWrite, const Environment& environment = {},
                   bool ignorePipe = false);

// Every name in a directory, hidden ones included, sorted.
std::vector<std::string> namesIn(const std::string& dir);

// The children of a process, from every thread's list, sorted.
std::vector<pid_t> childrenOf(pid_t pid);

// Where a process's standard error leads ("/dev/null" for a batch worker
// between files), or "" when it cannot be read.
std::string standardErrorOf(pid_t pid);

// The state letter of /proc/PID/stat ('T' stopped, 'Z' a zombie), or 0 when
// the process is gone.
char stateOf(pid_t pid);

// The worker of parent that stopped itself in the middle of source (the
// library tests/support/holddot.cpp, preloaded, makes a worker stop itself at
// a progress dot of a chosen file). 0 when the parent ended first (status
// filled in) or nothing moves for minutes.
pid_t heldWorker(pid_t parent, const std::string& source, int& status);

// Waits until pid has exactly count children, every one between files (its
// standard error on /dev/null); false when that does not come for minutes.
bool waitUntilWorkersIdle(pid_t pid, size_t count);

// Bytes of err before its line that names source: what a program writes
// before its first file (its banner).
size_t bytesBeforeLineOf(const std::string& err, const std::string& source);

// Bytes waiting in a pipe, or -1.
int pipeContent(int fd);

// Bytes of err up to and including the dot-th progress dot of the line that
// names output; 0 when there is no such dot.
size_t bytesThroughDot(const std::string& err, const std::string& output, int dot);

// Waits until fd's pipe holds full bytes; false when the program pid ended
// first (status filled in) or nothing moves for minutes.
bool waitUntilFull(int fd, int full, pid_t pid, int& status);

}  // namespace testutil
