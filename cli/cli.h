// Command-line machinery of the two converters: the batch loop's helpers
// (patterns, questions, the failure protocol), the worker processes that run a
// batch on several cores, and the removal of half-made files when a signal
// stops a run. It stands above the codecs and the conversions, and defines the
// host functions that common/host.h declares for them.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <termios.h>

// ---- Clean-up on a signal (cli/cleanup.cpp) ----
// A run that is stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE, or that ends by
// exit() in the middle of a conversion, removes the files it was creating: the
// temporary files and the private output being written (an output that already
// exists is not touched before it is replaced in one step). Such a file is
// registered as it is created and unregistered once it is gone or has become a
// finished result. A source is never registered.
//
// The registry is a fixed table of paths that the handler reads with
// async-signal-safe calls only (unlink, tcsetattr, sigaction, raise). It
// belongs to one process: a process made by fork() inherits the parent's
// entries and should call forgetCleanupPaths() first, so that it removes only
// what it creates itself. Not for use from several threads at once.
//
// Threads: the handler runs on the thread that runs the batch loop and the
// conversions, the only one that registers and creates files. The helper
// threads of a conversion (mirvane's band reader, the encoder's coding thread,
// dexolan's two-thread pass) are started with the handled signals blocked
// (startHelperThread, common/threads.h) and create no file: files are created before they
// start and after they have been joined. So holding the signals in that one
// thread (openRegistered) holds them for the whole process.

constexpr int cleanupSlots = 64;
constexpr size_t cleanupPathSize = 4096;

// The table. Its flags come apart from the paths, so that a pass over them
// touches one page, not one per slot.
struct CleanupRegistry {
    volatile sig_atomic_t used[cleanupSlots];
    char path[cleanupSlots][cleanupPathSize];
};

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE (a signal that
// was ignored when the program started stays ignored, as under nohup) and an
// exit hook that removes whatever is still registered. Call once, first thing.
void installSignalCleanup();
// registerCleanupPath, openRegistered and unregisterCleanupPath (declared in
// common/host.h) fill and empty the table: a path is refused when the table
// is full or the path too long (no conversion holds more than a handful of
// files, and a path that long cannot be opened); registering a path twice
// keeps one entry; openRegistered holds the signals from the creation to the
// registration.
// Empties the table without removing any file (for a fresh child process).
void forgetCleanupPaths();
// For a fresh child process: lets go of the table's entries as
// forgetCleanupPaths does, and registers in shared (emptied first) from now
// on. A batch worker keeps its table in memory shared with the parent, so that
// when the worker dies without removing its files (killed by SIGKILL, or
// crashed) the parent removes them.
void useCleanupRegistry(CleanupRegistry* shared);
// Removes every file registered in table and empties it (async-signal-safe).
void removeCleanupPathsIn(CleanupRegistry* table);
// Removes every registered file and empties the table.
void removeCleanupPaths();
// While a question has the terminal in key mode: the settings to put back.
void noteTerminalChanged(int fd, const struct termios& saved);
void noteTerminalRestored();
// Removes the registered files, puts the terminal back, restores the default
// action of signal and raises it, so that the caller sees a death by signal.
[[noreturn]] void dieBySignal(int signal);
// A step that creates a file and records it, or puts an output in place, holds
// the handled signals (holdHandledSignals, common/threads.h) until it is done:
// it is then one step for the handler, which runs before it or after it.

// ==== Placing an output (cli/output.cpp) ====
// A conversion does not write into its output's own name (unless a pipe or a
// device stands there, which holds no bytes to keep). openOutput (declared in
// common/host.h) makes a private file beside the output and the conversion
// writes that; commitOutput puts it in place once it is complete, in one step
// with the signals held: an existing output keeps its bytes until then, and a
// run stopped at any point leaves the old output or the whole new one. One
// process makes every private output of a batch (the batch loop, in its
// workers' stead), so the same code places them in both kinds of run.
//
// Where the file system allows it the private file has no name at all
// (O_TMPFILE) until it is linked under the output's name, so a process killed
// outright leaves nothing behind. Elsewhere it is a hidden file named
// .zelpart.<pid>.<n>, locked (flock) by its maker while it is in use; a later
// run that makes a private output in that directory removes such files of its
// own user whose process is gone and whose lock is free, and nothing else.

struct PrivateOutput {
    int fd = -1;         // open for reading and writing; -1: none
    bool named = false;  // the named kind (else no name until placed)
    char name[cleanupPathSize] = {};
};

// Makes a private output for outputName in its directory (with elsewhere set,
// when that directory takes no new file, in the temporary directory: only
// worth it when the output exists, since it is then copied into). The file is
// created with the mode a new output of source gets (source: the source's
// state, nullptr: none known; a named file is its owner's alone until it is
// placed) and, with the signals held, its name
// (named kind) written into publish (publishSize bytes, for a signal handler to
// remove), or entered in the clean-up registry when publish is nullptr. false
// when no private output can be made.
bool createPrivateOutput(const char* outputName, PrivateOutput& made, char* publish, size_t publishSize,
                         bool elsewhere, const struct stat* source);
// The name under which this process opens the private output (for the nameless
// kind, its descriptor's entry in /proc/self/fd); buffer holds at least
// cleanupPathSize bytes.
const char* privateOutputPath(const PrivateOutput& made, char* buffer);
// Puts a finished private output in place under outputName, with the signals
// held: linked (or renamed) there when no such name exists, with the source's
// permission bits; otherwise copied into the existing file, which keeps its
// mode, owner and links (through a symbolic link, its target is written).
// Either way it takes the source's access and modification times (source:
// the source's state before it was read; nullptr: neither). The private
// output is gone afterwards, placed or not. false after raising a failure.
bool placePrivateOutput(PrivateOutput& made, const char* outputName, char* publish, const struct stat* source);
// Records the source's state before its conversion reads it, for the output
// that commitOutput places (without it, the state at the commit is taken).
void noteSourceInfo(const char* sourceName);
// Removes a private output that will not be placed (publish as when it was made).
void discardPrivateOutput(PrivateOutput& made, char* publish);

// In a worker: the batch loop's private output for this file, written in place
// of the output and left to the batch loop to place or remove.
void adoptPrivateOutput(int fd, const char* name);
void releaseAdoptedOutput();
// After a failed conversion: its private output goes (in a worker, only let go).
void dropPrivateOutput();

// The skip raised when under -k an output cannot be flushed to disk: "<output>
// could not be flushed to disk; source kept". Returns 0.
int raiseFlushFailure(const char* outputName);

// ==== Batch command line shared by the two drivers (cli/batch.cpp) ====
// Written once for mirvane and dexolan: wildcard patterns, output names, the
// questions asked before touching a file, the progress line and the failure
// protocol that ends or continues a run.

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

// Makes a finished output durable before its source may be deleted: flushes
// the file and the directory that holds it to stable storage. false (nothing
// raised) when either flush fails.
bool flushToDisk(const char* name);

// commitOutput (declared in common/host.h): the private output is put in
// place (in a worker: in the file's turn, by the batch loop). Under killSource
// the private output's data is flushed to disk first and, once placed, the
// output and its directory, before the source is deleted; a failed flush
// raises the skip of raiseFlushFailure, which keeps the source and, by the
// failure protocol, removes the output.

// Prints the question (a format with one %s, filled with name) on stream and
// reads one key from standard input: 'y' and 'n' are echoed on standard output
// and give true and false, 'q' ends the program with status 0, other keys are
// ignored. End of input is answered 'n'. On a terminal the keys are read one at
// a time without echo.
bool askYesNo(FILE* stream, const char* question, const char* name);

// The progress line of one file is drawn on standard error (showProgressDot).

// Failure protocol after a conversion returned failure: prints the message
// (fatal: on a new line; skip: " -- skipped: " after the names), deletes the
// output file by name, then ends the run with status 255 (fatal) or clears the
// failure state so that the next file starts clean. In a batch worker only the
// message is printed and the failure cleared: the batch loop deletes the output
// and ends the run when the file's turn comes (cli/workers.cpp).
void reportFailure(const char* outputName);

// ==== Outputs and sources a run has claimed (cli/claims.cpp) ====
// Within one run an output never replaces a file that the run has written from
// another source, nor a file it has still to read as a source: the later
// source is skipped with a line that says why, keeps its file (also under -k)
// and counts in no total. Names are compared by the file they open.

struct OutputClaim {
    enum Kind { none, written, toBeRead } kind = none;
    std::string by;  // written: the source it was written from
};

// Before the file pass: every match of every pattern, the sources to come.
void expectBatchSources(const std::vector<std::string>& sources);
// A file's turn has come: its source is no longer one still to read. A file
// whose conversion is stopped to be made again later gives it back.
void takeBatchSource(const char* source);
void returnBatchSource(const char* source);
// The matches still to come.
size_t batchSourcesLeft();
// Whether writing output from source would replace a claimed file.
OutputClaim outputClaim(const char* source, const char* output);
// An output has been put in place from source (sourceInfo: the source as it
// was found before it was read, else looked up now).
void noteOutputWritten(const char* source, const char* output, const struct stat* sourceInfo);
// In a worker: the batch loop's verdict on this file's output (nullptr: none
// assigned, the verdict is made here).
void assignOutputClaim(const OutputClaim* claim);
// The step's test, after the source is known to be one it converts: prints
// the skip line and returns true when the output is claimed.
bool skipClaimedOutput(const char* source, const char* output);

// ==== A batch on several cores (cli/workers.cpp) ====
// With -a a batch converts up to N files at once, each in a worker process, and
// shows and applies their results strictly in the order of a one-at-a-time run.

// Largest number of workers taken from the environment.
constexpr int maxBatchWorkers = 64;

// Number of conversions to run at once: 1 without -a (each question must come
// before its own conversion); otherwise the positive number in the environment
// variable named (MIRVANE_JOBS, DEXOLAN_JOBS) when it holds one, else the
// number of cores this process may run on.
int batchWorkerCount(const char* variable);

// The number of processors this process may run on (at least 1).
int usableProcessorCount();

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

// For a signal handler (async-signal-safe): sends sig to every live worker,
// waits for them, and deletes the private outputs the batch holds and whatever
// a worker left registered for clean-up.
void signalBatchWorkers(int sig);

// ---- Output and source handling that a worker redirects ----

// openOutput and outputPath (declared in common/host.h) write the private
// output (cli/output.cpp); in a worker it is the one the batch loop made for
// the file, which the batch loop places in the file's turn.

// In a worker, from reportFailure: a failure for lack of space may be tried
// again, so its text is held back with what the step prints after it.
void holdFailureText();

// In a worker, from commitOutput: the output is finished and is to be placed
// in the file's turn (what the step prints from here on is shown after the
// placement, or instead of it when the placement fails, as in a run one file
// at a time). Elsewhere false.
bool commitInWorker();

// Under -k, deletes the source of a successful conversion; in a worker the batch
// loop deletes it once the output is in place.
void killSourceFile(const char* sourceName);
// In a worker: records the pending failure (error) as the file's outcome, clears
// it and returns true; the batch loop applies the rest of the failure protocol.
// Elsewhere false.
bool noteWorkerFailure();
