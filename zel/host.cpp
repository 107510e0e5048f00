// What the program around a conversion provides (common/host.h), as the
// library provides it. As in the browser build: no batch workers, no signals, no
// questions, no -k, no progress line.
//
// Every file a conversion makes in the library is a nameless one (the library
// sets namelessTemporaries, and names its input and output by their
// /proc/self/fd entries): the output is written where it is opened, nothing needs
// removing when a run is stopped, and closing the files at the end of the call
// leaves nothing behind.
#include <fcntl.h>

#include <cstdio>

#include "common/host.h"

FILE* openOutput(const char* outputName) { return std::fopen(outputName, "wbe"); }
const char* outputPath(const char* outputName) { return outputName; }
bool commitOutput(const char*, const char*) { return true; }
bool registerCleanupPath(const char*) { return true; }
void unregisterCleanupPath(const char*) {}
int openRegistered(const char* path, int flags, mode_t mode) { return open(path, flags | O_CLOEXEC, mode); }
void showProgressDot() {}
