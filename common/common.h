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

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <termios.h>
#include <string>
#include <vector>

// Shown in both programs' banners (the JPEG maker comment carries the same
// version). One definition, so that a program may use both drivers' headers.
constexpr const char versionString[] = "1.5";

// ---- Messages, errors and exit ----

// Each thread has its own failure state. A stage that runs on a thread of its
// own (mirvane's band reader) hands its failure, with the band it failed on, to
// the thread of the batch loop, which raises it at the point where the work done
// one step at a time would have raised it.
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
// The directory temporary files go to: $TMP when it names an existing,
// writable directory, else ".".
std::string tempDirectory();
// Removes one file by name; a missing file is no error. The name leaves the
// clean-up registry as well.
void deleteTempFiles(const char* name);

// ---- Clean-up on a signal (common/cleanup.cpp) ----
// A run that is stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE, or that ends by
// exit() in the middle of a conversion, removes the files it was creating: the
// temporary files and the output being written. Such a file is registered
// before it is created (or replaced) and unregistered once it is gone or has
// become a finished result. A source is never registered.
//
// The registry is a fixed table of paths that the handler reads with
// async-signal-safe calls only (unlink, tcsetattr, sigaction, raise). It
// belongs to one process: a process made by fork() inherits the parent's
// entries and should call forgetCleanupPaths() first, so that it removes only
// what it creates itself. Not for use from several threads at once.

constexpr int cleanupSlots = 64;
constexpr size_t cleanupPathSize = 4096;

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE (a signal that
// was ignored when the program started stays ignored, as under nohup) and an
// exit hook that removes whatever is still registered. Call once, first thing.
void installSignalCleanup();
// Adds a path; false when the table is full or the path too long (no
// conversion holds more than a handful of files, and a path that long cannot
// be opened). Registering a path twice keeps one entry.
bool registerCleanupPath(const char* path);
// open(2) of a file this run creates, registered in the same step: signals are
// held from the creation to the registration. Returns the descriptor or -1.
int openRegistered(const char* path, int flags, mode_t mode);
// Drops a path from the table; an unknown path is no error.
void unregisterCleanupPath(const char* path);
// Empties the table without removing any file (for a fresh child process).
void forgetCleanupPaths();
// Removes every registered file and empties the table.
void removeCleanupPaths();
// While a question has the terminal in key mode: the settings to put back.
void noteTerminalChanged(int fd, const struct termios& saved);
void noteTerminalRestored();
// Removes the registered files, puts the terminal back, restores the default
// action of signal and raises it, so that the caller sees a death by signal.
[[noreturn]] void dieBySignal(int signal);

// ---- Kernels chosen at run time (common/cpufeatures.cpp) ----

// Whether this processor, and the system with it, runs AVX2; AVX-512 in the set
// every AVX-512 kernel here is built for (F, BW and VL); the bit manipulation
// sets BMI1 and BMI2. Usable from static initializers (the features are read
// first). false off x86.
bool processorHasAvx2();
bool processorHasAvx512();
bool processorHasBmi2();
// AVX-512 as above with VBMI's byte permutations.
bool processorHasAvx512Vbmi();
// The supported() of a table's plainest kernel, which runs everywhere.
inline bool anyProcessor() { return true; }

// The last kernel of a table listed from the plainest (always supported) to the
// widest whose supported() holds.
template <class Kernel>
const Kernel* bestSupportedKernel(const Kernel* kernels, int count) {
    const Kernel* best = &kernels[0];
    for (int i = 1; i < count; i++)
        if (kernels[i].supported()) best = &kernels[i];
    return best;
}

// ---- Block quantization kernels ----
// Block and table: 64 entries in natural (row-major) order.

// block[i] = block[i] / table[i], rounded to nearest, halves away from zero, by
// adding +-floor(q/2) before a truncating division. The forward DCT limits its
// outputs to -1023..1023, so the 16-bit sum cannot overflow in the encoder.
// The division is done in single precision: the quotient of two 16-bit integers
// never lies closer to an integer than 1/32768 of itself unless it is one, far
// above float's 2^-24 rounding, so truncating the float quotient gives exactly
// the integer division's result, and the 64 divisions run side by side. Defined
// here so that the encoder's vector kernels compile it for their own width.
inline void quantize(const int16_t* table, int16_t* block) {
    for (int i = 0; i < 64; i++) {
        int16_t q = table[i];
        int16_t v = block[i];
        int16_t h = static_cast<int16_t>(q >> 1);
        if (v < 0) h = static_cast<int16_t>(-h);
        int16_t sum = static_cast<int16_t>(v + h);
        block[i] = static_cast<int16_t>(static_cast<float>(sum) / static_cast<float>(q));
    }
}
// block[i] = low 16 bits of block[i] * table[i].
void deQuantize(const int16_t* table, int16_t* block);

// ==== Batch command line shared by the two drivers (common/batch.cpp) ====
// Written once for mirvane and dexolan: wildcard patterns, output names, the
// questions asked before touching a file, the progress line and the failure
// protocol that ends or continues a run.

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
// and kept in front of every match. A name without '*' or '?' that exists as
// typed gives that file alone (nothing when it is not an ordinary file); only
// a name that does not exist is matched without regard to case. Hidden files (leading '.'), directories and
// other special files never match. The matches come in sorted name order.
std::vector<std::string> expandPattern(const char* pattern);
// The name test of expandPattern: '*' and '?' over name, without regard to case.
bool wildcardMatch(const char* pattern, const char* name);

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
// not truncated again (see batch.cpp). nullptr when it cannot be opened.
FILE* openForWriting(const char* name, bool update);

// Makes a finished output durable before its source may be deleted: flushes
// the file and the directory that holds it to stable storage. false (nothing
// raised) when either flush fails.
bool flushToDisk(const char* name);

// Ends the conversion of source into the finished output: the output leaves
// the clean-up registry and, under killSource, is flushed to disk before the
// source is deleted. A failed flush raises a skip ("... could not be flushed
// to disk") and keeps the source. Returns false after raising.
bool commitOutput(const char* sourceName, const char* outputName);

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

// Replaces (or creates) targetName, opened by openOutput, with a copy of sourceName, through
// copyWholeFile. Messages: one naming the file that cannot be opened,
// "Internal error: 4\n" (no buffer), "Internal error: 3\n" (short write or a
// failed close of the target).
bool copyFileOver(const char* sourceName, const char* targetName, bool dots);

// Failure protocol after a conversion returned failure: prints the message
// (fatal: on a new line; skip: " -- skipped: " after the names), deletes the
// output file by name, then ends the run with status 255 (fatal) or clears the
// failure state so that the next file starts clean. In a batch worker only the
// message is printed and the failure cleared: the batch loop deletes the output
// and ends the run when the file's turn comes (common/workers.cpp).
void reportFailure(const char* outputName);

// ==== A batch on several cores (common/workers.cpp) ====
// With -a a batch converts up to N files at once, each in a worker process, and
// shows and applies their results strictly in the order of a one-at-a-time run.

// Largest number of workers taken from the environment.
constexpr int maxBatchWorkers = 64;

// Number of conversions to run at once: 1 without -a (each question must come
// before its own conversion); otherwise the positive number in the environment
// variable named (MIRVANE_JOBS, DEXOLAN_JOBS) when it holds one, else the
// number of cores this process may run on.
int batchWorkerCount(const char* variable);

// Starts the batch loop with this many workers; 1 is the plain sequential loop,
// in which every call below behaves exactly as the code it replaces.
void startBatch(int workers);

// mirvane's running totals, which a worker's conversion adds to: the batch loop
// hands each worker's additions back to this process in the file's turn.
void shareBatchTotals(int64_t* first, int64_t* second);

// The per-file step of a program: checks, questions, conversion and failure
// report of one match, exactly as a sequential run makes them.
using BatchStep = void (*)(const char* source, const char* output);

// Converts one match (source, its output name) by step: here and now with one
// worker, else in a worker process whose report lines and results are passed on
// in order.
void batchConvert(const std::string& source, const std::string& output, BatchStep step);

// Before a pattern is expanded: waits for the files in progress when any of
// them could change what the pattern matches (their outputs, sources under -k,
// temporary files), so that it matches what it would in a sequential run.
void settleBatchFor(const char* pattern);

// Waits until every file of the batch has been placed and reported.
void finishBatch();

// For a signal handler (async-signal-safe): sends sig to every live worker and
// deletes the private outputs the batch holds.
void signalBatchWorkers(int sig);

// ---- Output and source handling that a worker redirects ----

// Opens the output of the conversion in progress for writing ("wb"). In a worker
// the output's own name is only checked (could it be opened for writing?) and the
// private name that the batch loop moves into place later is opened instead.
// nullptr when the own name could not be opened, as fopen would fail.
FILE* openOutput(const char* outputName);
// The name the output is really written under: outputName, or in a worker its
// private name.
const char* outputPath(const char* outputName);
// Under -k, deletes the source of a successful conversion; in a worker the batch
// loop deletes it once the output is in place.
void killSourceFile(const char* sourceName);
// In a worker: records the pending failure (error) as the file's outcome, clears
// it and returns true; the batch loop applies the rest of the failure protocol.
// Elsewhere false.
bool noteWorkerFailure();
