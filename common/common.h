// Shared support library of both converters.
//
// Failure model: no routine below a batch loop prints or exits. A routine that
// fails records one message and one severity in the globals `error` and
// `errorText`, returns 0 (or an empty handle), and every caller tests `error`
// after each step and unwinds. The first failure wins: once `error` is set,
// further raising calls change nothing until the batch loop clears the state.
//
//   error = 0  nothing pending
//   error = 1  fatal: the batch loop reports it and ends the run with status 255
//   error = 2  this file is skipped: reported, cleared, the run goes on
//
// Each thread has a state of its own: a helper thread that works for a
// conversion hands its failure over to the thread that runs the batch loop.
//
// Also here: big-endian ("Moto") and little-endian ("Intel") field I/O on
// stdio streams, temporary file names, and the two quantization kernels that
// the JPEG encoder and decoder apply to 8x8 coefficient blocks.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- Messages, errors and exit ----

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

// ---- Byte-order field I/O ----
// Moto: most significant byte first (JPEG, RAW, hybrid). Intel: least significant
// first (GIF). The getters read exactly 2 (or 4) bytes whatever they are; at end
// of data the -1 of getc fills the word (see byteio.cpp).

uint16_t getWordMoto(FILE* stream);
int32_t getLongMoto(FILE* stream);
void putWordMoto(uint16_t value, FILE* stream);
void putLongMoto(int32_t value, FILE* stream);
uint16_t getWordIntel(FILE* stream);
void putWordIntel(uint16_t value, FILE* stream);

// ---- Temporary files ----

constexpr int tempNameSize = 80;
// Fills buffer (at least tempNameSize characters) with a fresh name in $TMP or the
// current directory and reserves it by creating the file empty, exclusively and
// readable by its owner only; the caller opens it by name. Ends the process with
// status 255 when no name can be made. Returns 1.
int getTempName(char* buffer);
// Removes one file by name; a missing file is no error.
void deleteTempFiles(const char* name);

// ---- Block quantization kernels ----
// Block and table: 64 entries in natural (row-major) order.

// block[i] = block[i] / table[i], rounded to nearest, halves away from zero.
void quantize(const int16_t* table, int16_t* block);
// block[i] = low 16 bits of block[i] * table[i].
void deQuantize(const int16_t* table, int16_t* block);

// ==== Batch command line shared by the two drivers (common/batch.cpp) ====
// Written once for mirvane and dexolan: wildcard patterns, output names, the
// questions asked before touching a file, the progress line and the failure
// protocol that ends or continues a run.
#include <string>
#include <vector>

// Dots on every finished progress line.
constexpr int progressDots = 25;

// The options both programs share, set by their option pass:
extern int16_t autoReplace;  // -a: no questions, existing outputs are replaced
extern int16_t killSource;   // -k: each source is deleted after its conversion succeeded

// Seeds the pseudo-random generator from the clock and drops five values; the
// generator only feeds temporary names.
void seedRandomFromClock();

// Expands a pattern such as "photos/*.gif" into the ordinary files it names.
// '*' (any run of characters) and '?' (one character) match without regard to
// case, only in the last path component; the directory part is taken literally
// and kept in front of every match. Hidden files (leading '.'), directories and
// other special files never match. The matches come in sorted name order.
std::vector<std::string> expandPattern(const char* pattern);

// The output name for a source: its directory part unchanged, its base name cut
// at the first '.', then extension (".JPG", ".GIF") appended.
std::string outputNameFor(const std::string& source, const char* extension);

// True when the named file can be opened for reading.
bool fileReadable(const char* name);

// True when both names lead to the same existing file (same device and inode).
bool sameFile(const char* first, const char* second);

// Size of an existing file in bytes, or -1 when it cannot be looked up.
int32_t fileSizeOf(const char* name);

// Prints the question (a format with one %s, filled with name) on stream and
// reads one key from standard input: 'y' and 'n' are echoed on standard output
// and give true and false, 'q' ends the program with status 0, other keys are
// ignored. End of input is answered 'n'. On a terminal the keys are read one at
// a time without echo.
bool askYesNo(FILE* stream, const char* question, const char* name);

// Progress line of one file on standard error. resetProgress starts a new line;
// startProgress sets the step for the next pass (at least 1); advanceProgress
// adds a band of rows and prints a dot for each step passed while fewer than
// limit have been counted; countProgressDot counts (and, below the limit,
// prints) one dot; noteProgressDots records dots printed by someone else;
// completeProgress tops the line up to exactly progressDots dots.
void resetProgress();
void startProgress(int32_t step);
void advanceProgress(int32_t rows, int limit);
void countProgressDot(int limit);
void noteProgressDots(int dots);
void completeProgress();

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

// Replaces (or creates) targetName with a copy of sourceName, through
// copyWholeFile. Messages: one naming the file that cannot be opened,
// "Internal error: 4\n" (no buffer), "Internal error: 3\n" (short write or a
// failed close of the target).
bool copyFileOver(const char* sourceName, const char* targetName, bool dots);

// Failure protocol after a conversion returned failure: prints the message
// (fatal: on a new line; skip: " -- skipped: " after the names), deletes the
// output file by name, then ends the run with status 255 (fatal) or clears the
// failure state so that the next file starts clean.
void reportFailure(const char* outputName);
