// Temporary files: their names, their directory, their removal (common/tempname.cpp).
#pragma once

#include <string>

constexpr int tempNameSize = 80;
// Fills buffer (at least tempNameSize characters) with a fresh name in $TMP or the
// current directory and reserves it by creating the file empty, exclusively and
// readable by its owner only; the caller opens it by name. Ends the process with
// status 255 when no name can be made. Returns 1.
int getTempName(char* buffer);
// The directory temporary files go to: $TMP when it names an existing,
// writable directory, else ".".
std::string tempDirectory();
// Removes one file by name; a missing file is no error. The name leaves the
// clean-up registry as well.
void deleteTempFiles(const char* name);
// Set (by the library) for temporary files without a name in any directory:
// getTempName then makes one with makeNamelessFile, and raises "Can't seem to get
// a temporary file name\n" (fatal, the buffer left empty, returning 0) where it
// would end the process; deleteTempFiles closes it, and it is gone. Such files
// are never in the clean-up registry: nothing of them outlives the process.
extern bool namelessTemporaries;
// A file made with O_TMPFILE in $TMPDIR, $TMP or /tmp, else a memory file
// (memfd), open read-write: its descriptor, and in name (tempNameSize
// characters) the /proc/self/fd path that opens it again. -1 when none can be
// made.
int makeNamelessFile(char* name);
// Closes every nameless file still open (the end of a library call, whatever
// path it took).
void closeNamelessTemporaries();
