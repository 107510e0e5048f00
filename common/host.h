// What a conversion needs from the program around it: its output file, the
// clean-up of half-made files, the drawing of a progress dot. The command-line
// programs define these in cli/ (the output is written into a private file and
// put in place by commitOutput, and every file a conversion creates is removed
// when a signal stops the run); the browser build (web/zelweb.cpp) and the
// library (zel/) define them for their own files.
#pragma once

#include <cstdio>
#include <sys/types.h>

// Opens the output of the conversion in progress for writing ("wb"); a second
// call opens the same output again, emptied. nullptr when it cannot be opened,
// as fopen would fail.
FILE* openOutput(const char* outputName);
// The name the output is really written under, once openOutput has opened it
// (the command-line programs' private file, which is put in place later).
const char* outputPath(const char* outputName);
// Ends the conversion of source into the finished output: the output takes its
// place (an existing one kept its bytes until now) and is a result from here
// on, not a half-made file; under -k the source goes. Returns false after
// raising a failure.
bool commitOutput(const char* sourceName, const char* outputName);

// A file about to be created that a stopped run must remove is registered
// first and unregistered once it is gone or has become a finished result.
// registerCleanupPath is false when the path cannot be recorded;
// openRegistered is open(2) with the creation and the registration as one step
// (the descriptor, or -1). An unknown path is no error to unregister.
bool registerCleanupPath(const char* path);
int openRegistered(const char* path, int flags, mode_t mode);
void unregisterCleanupPath(const char* path);

// Draws one dot of the progress line.
void showProgressDot();
