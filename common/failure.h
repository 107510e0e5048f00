// The failure state shared by every module (common/messages.cpp).
//
// No routine below a batch loop prints or exits. A routine that fails records
// one message and one severity in the globals `error` and `errorText`, returns 0
// (or an empty handle), and every caller tests `error` after each step and
// unwinds. The first failure wins: once `error` is set, further raising calls
// change nothing until the batch loop clears the state.
//
//   error = 0  nothing pending
//   error = 1  fatal: the batch loop reports it and ends the run with status 255
//   error = 2  this file is skipped: reported, cleared, the run goes on
//
// Each thread has a state of its own: a helper thread that works for a
// conversion hands its failure over to the thread that runs the batch loop
// (mirvane's band reader and flat coder, the coding thread, dexolan's
// two-thread pass).
#pragma once

#include <cstdint>

// Each thread has its own failure state. A stage that runs on a thread of its
// own hands its failure, with the band it failed on, to the thread of the batch
// loop, which raises it at the point where the work done one step at a time
// would have raised it.
constexpr int errorTextSize = 480;
extern thread_local int16_t error;
extern thread_local char errorText[errorTextSize];

// File-type codes for panicCommon; fileTypeNames has entries 0 to 26.
enum FileType : int { fileNone = 0, fileGif = 1, fileJpeg = 2, filePalette = 3, fileTiff = 4, fileRaw = 5 };
constexpr int fileTypeCount = 27;
extern const char* const fileTypeNames[fileTypeCount];

// Kinds of panicCommon's stock messages.
enum PanicKind : int {
    panicRead = 0,         // "Error reading %s file\n"
    panicWrite = 1,        // "Error writing %s file (disk may be full)\n"
    panicMemoryRead = 2,   // "Out of memory reading %s file\n"
    panicMemoryWrite = 3,  // "Out of memory writing %s file\n"
    panicInternal = 4      // "Internal error while processing %s file\n"
};

// Every raising call returns 0 so that a failing routine can `return panic(...)`.
int panic(const char* text);
int panicLong(const char* format, int32_t value);
int panicInt(const char* format, int16_t value);
int internalPanic(int code);
int warning(const char* text);
int panicCommon(int fileType, int kind);
// Fatal message with its own printf-style wording, under the same first-failure rule.
int panicFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Clears the failure state (done by the batch loops after a skipped file).
void clearError();
// Whether a failure raised on any thread since forgetSpaceShortage() came
// right after a call that found its file system full (errno ENOSPC or EDQUOT):
// a batch on several cores tries such a file again once it has the disk to
// itself, as a run one file at a time would have had it.
bool spaceRanShort();
void forgetSpaceShortage();
