// File helpers of the conversions (common/files.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The output name for a source: its directory part unchanged, its base name cut
// at the first '.', then extension (".JPG", ".GIF") appended.
std::string outputNameFor(const std::string& source, const char* extension);

// True when the named file can be opened for reading.
bool fileReadable(const char* name);

// True when both names lead to the same existing file (same device and inode).
bool sameFile(const char* first, const char* second);

// Size of an existing file in bytes, or -1 when it cannot be looked up.
int64_t fileSizeOf(const char* name);

// Opens name for writing as fopen(name, "wb") does ("w+b" with update set):
// created when missing, emptied when not, except that a file already empty is
// not truncated again (see files.cpp). nullptr when it cannot be opened.
FILE* openForWriting(const char* name, bool update);

// Every file-to-file copy goes through one buffer of this size.
constexpr size_t copyBufferSize = 32000;

// Copies the rest of in (named inName, for the read-error message) to the end of
// out through a fresh copyBufferSize buffer. A buffer that cannot be allocated
// raises outOfMemory, a short write raises shortWrite; both are fatal and the
// callers pass the wording of their own step. With dots set, each buffer read
// counts one progress dot. Returns false after raising a failure; the streams
// stay open for the caller.
bool copyWholeFile(FILE* in, const char* inName, FILE* out, const char* outOfMemory, const char* shortWrite,
                   bool dots);

// Replaces (or creates) targetName, opened by openOutput, with a copy of sourceName, through
// copyWholeFile. Messages: one naming the file that cannot be opened,
// "Internal error: 4\n" (no buffer), "Internal error: 3\n" (short write or a
// failed close of the target).
bool copyFileOver(const char* sourceName, const char* targetName, bool dots);
