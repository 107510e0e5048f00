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

// Bytes waiting in a pipe, or -1.
int pipeContent(int fd);

// Bytes of err up to and including the dot-th progress dot of the line that
// names output; 0 when there is no such dot.
size_t bytesThroughDot(const std::string& err, const std::string& output, int dot);

// Waits until fd's pipe holds full bytes; false when the program pid ended
// first (status filled in) or nothing moves for minutes.
bool waitUntilFull(int fd, int full, pid_t pid, int& status);

}  // namespace testutil
