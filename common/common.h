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
// stdio streams, temporary file names, the two quantization kernels that the
// JPEG encoder and decoder apply to 8x8 coefficient blocks, the file helpers
// and the progress count of a conversion, and what a conversion needs from the
// program around it (its output file, the clean-up of half-made files, the
// drawing of a progress dot).
//
// This is the ground floor that every codec and both conversions stand on. The
// command-line machinery (batch loop, worker processes, signal clean-up,
// questions) lives above the codecs in cli/ and provides the host functions
// declared at the end of this header; a build without it (the browser build)
// provides them itself.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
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
// Whether a failure raised on any thread since forgetSpaceShortage() came
// right after a call that found its file system full (errno ENOSPC or EDQUOT):
// a batch on several cores tries such a file again once it has the disk to
// itself, as a run one file at a time would have had it.
bool spaceRanShort();
void forgetSpaceShortage();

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

// ---- Kernels chosen at run time (common/cpufeatures.cpp) ----

// Whether this processor, and the system with it, runs AVX2; AVX-512 in the set
// every AVX-512 kernel here is built for (F, BW and VL); the bit manipulation
// sets BMI1 and BMI2. Usable from static initializers (the features are read
// first). false off x86.
bool processorHasAvx2();
bool processorHasAvx512();
bool processorHasBmi2();
// SSE2 (every x86-64 processor has it); the vector sets above with BMI1 and BMI2.
bool processorHasSse2();
bool processorHasAvx2AndBmi2();
bool processorHasAvx512AndBmi2();
// AVX-512 as above with VBMI's byte permutations.
bool processorHasAvx512Vbmi();
// WebAssembly SIMD (128-bit): true in a module built with -msimd128, which runs
// only where the engine has it (the page picks the module); false elsewhere.
bool processorHasWasmSimd();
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


// ---- Helper threads and the handled signals ----

// Whether this build can start helper threads. Mirvane's band reader, the
// encoder's coding threads and dexolan's two-thread pass each test it (through
// helperThreadUsable) and do their work in line when it is false; the output
// is the same either way. NO_HELPER_THREADS (cmake -DHELPER_THREADS=OFF) makes
// a native build work on one thread as well, for timing it against the
// browser build.
#if (defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)) || defined(NO_HELPER_THREADS)
constexpr bool helperThreadsAvailable = false;
#else
constexpr bool helperThreadsAvailable = true;
#endif

// Whether this process's conversions start helper threads, when the build can:
// true, except in a batch's worker processes. There every processor already
// runs a conversion of its own, so a helper thread adds no speed, only the
// processor time of handing work over and waiting for it; each conversion then
// runs on its one thread. The output is the same either way.
extern bool helperThreadsWanted;
inline bool helperThreadsUsable() { return helperThreadsAvailable && helperThreadsWanted; }

// The processors one conversion may keep busy, its own thread included (0: no
// limit). A helper thread pays only with a processor of its own: where the
// threads outnumber the processors they take turns, and handing the work over
// and waiting for it then cost more than the overlap gains (doc/measurements.md
// has the figures that showed it). The programs set it to the processors they
// may run on (the library's callers, the tests
// among them, keep every helper). The helpers are ranked by what they save: the
// coding thread and dexolan's two-thread pass make the second busy thread,
// mirvane's band reader the third, the coder of a hybrid's GIF stream the fourth.
extern int conversionProcessors;
enum class HelperRank { second = 2, third = 3, fourth = 4 };
inline bool helperThreadUsable(HelperRank rank) {
    return helperThreadsUsable() && (conversionProcessors <= 0 || static_cast<int>(rank) <= conversionProcessors);
}

// The signals on which a stopped run removes its half-made files (cli/cleanup.cpp).
// Only the thread that runs the conversions takes them: every helper thread
// starts with them blocked (common/helperthread.h), so that the handler never
// runs beside a registration in progress, and holding them in that one thread
// holds them for the process.
inline constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Blocks the handled signals in the calling thread; previous receives the mask
// to put back with restoreSignalMask.
void holdHandledSignals(sigset_t* previous);
void restoreSignalMask(const sigset_t* previous);

// ---- Files (common/files.cpp) ----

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

// ---- Progress of one conversion (common/progress.cpp) ----

// Dots on every finished progress line.
constexpr int progressDots = 25;

// resetProgress starts a new line; startProgress sets the step for the next
// pass (at least 1); advanceProgress adds a band of rows and draws a dot for
// each step passed while fewer than limit have been counted; countProgressDot
// counts (and, below the limit, draws) one dot; noteProgressDots records dots
// drawn by someone else; completeProgress tops the line up to exactly
// progressDots dots. Each dot drawn is one call of showProgressDot.
void resetProgress();
void startProgress(int32_t step);
void advanceProgress(int32_t rows, int limit);
void countProgressDot(int limit);
void noteProgressDots(int dots);
void completeProgress();

// The text of a progress line (the file names, the saving), printf-style, on
// standard error while progressTextShown holds: in the programs, and on the
// browser build's console. The library, which draws no line, clears it.
extern bool progressTextShown;
void showProgressText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The newline that ends a finished line, under the same rule.
void endProgressLine();

// ==== Provided by the program around a conversion ====
// The command-line programs define these in cli/ (the output is written into a
// private file and put in place by commitOutput, and every file a conversion
// creates is removed when a signal stops the run); the browser build defines
// them for its in-memory files.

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
