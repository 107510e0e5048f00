// A batch on several cores.
//
// Why worker processes and not threads: a conversion keeps its state in
// module-level globals (the failure state, every codec's stream state, the
// colour histogram, the progress line), one conversion at a time. A forked
// worker gets its own copy of all of it, so the per-file code runs unchanged and
// a failure in one file can never leak into another; threads would need every
// module rewritten around a context. A worker converts one file after another,
// exactly as the sequential loop does in its one process, so the workers are
// started once per batch, not once per file.
//
// The loop. This process (the parent) keeps a window of files in their
// sequential order: at most `workers` of them converting at once, and behind
// the first as many finished ones waiting to be placed as their cost allows
// (the bytes of their private outputs, the open files they hold: see
// windowBytes and windowFiles), so that one long file at the head leaves no
// worker idle. A file is handed to an
// idle worker with the write end of a pipe that becomes the worker's standard
// error for that file, and a private output beside the output (made here by
// createPrivateOutput, so that the parent can always remove it; without a name
// where the file system allows) which the worker writes in the output's stead.
// The text of the first file in order is passed on as it comes, so its dots are
// drawn live; the text of later files is held until their turn. The worker's
// result (outcome, totals, whether -k applies) comes back in a slot of shared
// memory; the end of the file's text says it is complete. What the step prints
// once its output is finished (commitOutput) comes back in the slot too, as the
// tail of its text: a run one file at a time places the output at that point,
// and so the tail is shown once the output is placed, or replaced by the
// failure when it cannot be.
//
// In its turn a file is applied exactly as a sequential run would have left it:
// converted - the private output is put in place by placePrivateOutput, the
// same code as in a run one file at a time (linked when the output does not
// exist; copied into it when it does), under -k flushed to disk and the source
// deleted, and the totals grow; skipped or failed - the output name is
// deleted; fatal - the output name is deleted, the conversions of later files
// still under way are stopped by a signal (each removes its own temporary
// files) and their private outputs deleted, and the run ends with 255. Nothing
// of a later file is ever in place before an earlier one is settled.
//
// Workers that die. A worker killed or crashed in the middle of a file makes
// that file, in its turn, a fatal failure with a line that names it (the run
// ends with 255, not by the worker's signal); an existing output of that name
// was never touched and stays. A worker found dead while idle is reaped and
// another started. Whatever a dead worker had registered for clean-up is
// removed here, from the table it shares with this process. A worker dies with
// this process (PR_SET_PDEATHSIG), so that none runs on unseen.
//
// A file's step sees the file system as it would in order: before a file whose
// source is the output (or, under -k, the source) of a file in progress is
// started, before a file whose output may be the output or the source of a
// file in progress (its claim on the name, cli/claims.cpp, is decided with
// those settled), and before a pattern that could match such names or the
// temporary files of workers is expanded, the earlier files are settled first.
//
// A full disk. Side by side, conversions take the room that one at a time
// each would have had alone: under -k each placed output frees its source's
// room for the next. A file whose conversion (or placement) fails for lack of
// space while other files of the batch were converting or waiting is not yet a
// failure: the files after it are stopped and their private outputs removed,
// nothing after it starts, and once every earlier file is placed (its source
// deleted under -k) it is converted again alone, with nothing beside it. Only a
// failure alone is the failure a run one file at a time would have met, and
// ends the run as it would. The files after it then start again. Its failure
// text is held back until then, and what its first try showed of its line is
// not shown twice.
#include "cli/cli.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/tempfiles.h"
#include "common/threads.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// What the files waiting to be placed may hold. Each holds its private output
// (its bytes on the disk, an open file) and a few lines of text; a small count
// per worker would stop every worker behind one long file at the head. The
// bytes are those of finished outputs; the open files leave room below the
// process's limit for the workers' sockets, the pipes of the files converting
// and the conversions' own files in this process.
constexpr int maxWindow = 1024;
constexpr int64_t windowBytes = int64_t{512} << 20;
constexpr int reservedFiles = 64;
constexpr size_t privateNameSize = 512;
// What a step prints after its output is finished: the end of its line.
constexpr size_t tailSize = 4096;

// What a worker reports back, in memory shared with the parent.
struct WorkerResult {
    int32_t complete;    // 1 once the step has returned
    int32_t failure;     // 0, or the failure's severity: 1 fatal, 2 skipped
    int32_t spaceShort;  // the failure came from a full file system
    int32_t committed;   // the output is finished: to be placed in its turn
    int32_t killSource;  // -k applies once the output is in place
    int64_t totals[2];   // additions to the shared totals
    int32_t tailLength;  // the text printed after the commit
    char tail[tailSize];
};

struct Job {
    std::string source, output;
    BatchStep step = nullptr;
    struct stat sourceInfo = {};  // taken before the source is read
    bool haveSourceInfo = false;
    struct {
        dev_t device;
        ino_t inode;
    } outputId = {};  // the file at the output's name when it started
    bool haveOutputId = false;
    bool started = false;  // handed to a worker (the window's started files come first)
    int slot = -1;
    int worker = -1;  // index in the pool
    int fd = -1;  // read end of the worker's standard error
    bool done = false;
    int status = 0;
    int64_t bytes = 0;  // of the finished private output
    // No other file of the batch was in the window while it converted.
    bool alone = false;
    // It ran short of space beside others: nothing after it starts, and it
    // starts again only with nothing before it or beside it.
    bool retryAlone = false;
    bool stopSent = false;  // its worker was sent the stop signal
    std::string held;   // text waiting for the file's turn
    std::string shown;  // text of its line shown so far
    std::string echo;   // shown by an earlier try, not shown again
    size_t echoed = 0;
};

static int workerLimit = 1;
static int windowLimit = 1;
static int running = 0;
static int64_t heldBytes = 0;  // of the finished files in the window
static std::deque<Job> window;
static WorkerResult* results = nullptr;
static int64_t* sharedTotals[2] = {nullptr, nullptr};

// The worker processes, started as needed and kept for the whole batch: each
// converts one file after another, as the sequential loop does in one process,
// so a file costs no process start. A file is handed over on the worker's
// socket together with the write end of the file's own text pipe.
struct Worker {
    int socket = -1;  // this process's end
    bool busy = false;
};
static Worker pool[maxBatchWorkers];
static int poolSize = 0;
static volatile pid_t poolPid[maxBatchWorkers];  // also read by signalBatchWorkers
// Each worker's clean-up registry, in memory shared with this process: what a
// worker that died could not remove (killed by SIGKILL, crashed) is removed
// here once it has been reaped. nullptr when no shared memory could be had
// (the worker then keeps its own).
static CleanupRegistry* poolRegistry[maxBatchWorkers];

// Per slot: the private output, and its name (when it has one) for
// signalBatchWorkers. Slots are made in chunks as the window first needs them,
// so that a batch holds what its window has held, not the whole bound; a chunk
// is whole before the signal handler can see it.
struct Slot {
    PrivateOutput made;
    char name[privateNameSize] = {};
    bool used = false;
};
constexpr int slotsPerChunk = 32;
static Slot* volatile slotChunks[maxWindow / slotsPerChunk];
static int slotCount = 0;  // slots made so far

static Slot& slotAt(int index) { return slotChunks[index / slotsPerChunk][index % slotsPerChunk]; }

// The first file of a batch waits here before it is handed to a worker: when it
// turns out to be the only one, it is converted in this process, as the
// sequential run does, which saves starting a worker and passing its text on (a
// few milliseconds, much of a small file's time). A second file starts the
// workers, the first file first. Only an empty batch holds a file back, so the
// one held is always the earliest not yet started.
struct HeldFile {
    std::string source, output;
    BatchStep step = nullptr;
    bool waiting = false;
};
static HeldFile heldFile;

// In a worker process:
static bool inWorker = false;
static WorkerResult* ownResult = nullptr;
static int tailFile = -1;   // holds the text printed after the commit
static int savedText = -1;  // the file's text pipe meanwhile

// ---- Worker count ----

int batchWorkerCount(const char* variable) {
    if (!autoReplace) return 1;
    const char* text = std::getenv(variable);
    if (text != nullptr && text[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && value > 0) return value < maxBatchWorkers ? static_cast<int>(value) : maxBatchWorkers;
    }
    const int count = usableProcessorCount();
    return count < maxBatchWorkers ? count : maxBatchWorkers;
}

int usableProcessorCount() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    const int count = CPU_COUNT(&cores);
    return count < 1 ? 1 : count;
}

// Files the window may hold for the open files they cost: a private output
// each, and a pipe each for those converting.
static int windowLimitForOpenFiles() {
    struct rlimit files;
    long limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                     ? static_cast<long>(files.rlim_cur)
                     : 1L << 20;
    long spare = limit - reservedFiles - 2L * workerLimit;
    if (spare < workerLimit) spare = workerLimit;
    return spare < maxWindow ? static_cast<int>(spare) : maxWindow;
}

void startBatch(int workers) {
    workerLimit = workers < 1 ? 1 : (workers > maxBatchWorkers ? maxBatchWorkers : workers);
    windowLimit = windowLimitForOpenFiles();
    if (workerLimit == 1 || results != nullptr) return;
    void* shared = mmap(nullptr, sizeof(WorkerResult) * maxWindow, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
    // Without shared memory the batch simply stays sequential.
    if (shared == MAP_FAILED)
        workerLimit = 1;
    else
        results = static_cast<WorkerResult*>(shared);
}

void shareBatchTotals(int64_t* first, int64_t* second) {
    sharedTotals[0] = first;
    sharedTotals[1] = second;
}

// ---- What a worker redirects ----

void killSourceFile(const char* sourceName) {
    if (!killSource) return;
    if (inWorker)
        ownResult->killSource = 1;
    else
        std::remove(sourceName);
}

bool noteWorkerFailure() {
    if (!inWorker) return false;
    ownResult->failure = error;
    clearError();
    return true;
}

// From here the step's text goes aside, to be shown in the file's turn after
// the placement (or, for a failure, once it is known to be final). Without a
// file for it, it goes on as it is.
static void putTextAside() {
    if (savedText >= 0) return;  // already aside
    if (tailFile < 0) tailFile = memfd_create("tail", MFD_CLOEXEC);
    if (tailFile >= 0 && ftruncate(tailFile, 0) == 0 && lseek(tailFile, 0, SEEK_SET) == 0) {
        savedText = dup(STDERR_FILENO);
        if (savedText >= 0) dup2(tailFile, STDERR_FILENO);
    }
}

bool commitInWorker() {
    if (!inWorker) return false;
    ownResult->committed = 1;
    putTextAside();
    return true;
}

void holdFailureText() {
    // A failure for lack of space may be tried again: its text waits.
    if (inWorker && spaceRanShort()) putTextAside();
}

// At the end of the step: the text put aside goes to the slot (or, should it
// not fit, after the rest of the text, late but whole).
static void keepTail() {
    if (savedText < 0) return;
    struct stat info;
    ssize_t length = fstat(tailFile, &info) == 0 ? static_cast<ssize_t>(info.st_size) : -1;
    if (length >= 0 && static_cast<size_t>(length) <= tailSize &&
        pread(tailFile, ownResult->tail, static_cast<size_t>(length), 0) == length) {
        ownResult->tailLength = static_cast<int32_t>(length);
        return;
    }
    char buffer[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(tailFile, buffer, sizeof buffer, at)) > 0; at += got)
        if (write(savedText, buffer, static_cast<size_t>(got)) != got) break;
}

// ---- Names and places ----

static std::string directoryPart(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

static std::string basePart(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

static bool sameDirectory(const std::string& first, const std::string& second) {
    struct stat a, b;
    if (stat(first.empty() ? "." : first.c_str(), &a) != 0 || stat(second.empty() ? "." : second.c_str(), &b) != 0)
        return first == second;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when both names may lead to the same file. Letter case is ignored, which
// errs on the side of waiting.
static bool samePlace(const std::string& first, const std::string& second) {
    return strcasecmp(basePart(first).c_str(), basePart(second).c_str()) == 0 &&
           sameDirectory(directoryPart(first), directoryPart(second));
}

static bool patternReaches(const std::string& pattern, const std::string& path) {
    return wildcardMatch(basePart(pattern).c_str(), basePart(path).c_str()) &&
           sameDirectory(directoryPart(pattern), directoryPart(path));
}

// ---- Slots and private outputs ----

static int takeSlot() {
    int index = 0;
    while (index < slotCount && slotAt(index).used) index++;
    if (index == slotCount) {
        if (slotCount == maxWindow) return -1;
        if (slotCount % slotsPerChunk == 0) slotChunks[slotCount / slotsPerChunk] = new Slot[slotsPerChunk];
        slotCount++;
    }
    Slot& slot = slotAt(index);
    slot.used = true;
    slot.name[0] = '\0';
    std::memset(&results[index], 0, sizeof results[index]);
    return index;
}

static void removePrivate(int slot) { discardPrivateOutput(slotAt(slot).made, slotAt(slot).name); }

static void releaseSlot(int slot) {
    removePrivate(slot);
    slotAt(slot).used = false;
}

// ---- The parent's side ----

// Byte by byte, as the unbuffered stream of a sequential run goes out: a
// reader of a full pipe sees every byte that fits, never a whole write held
// back. The text is one line per file, so the calls cost nothing that counts.
static void writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t done = write(STDERR_FILENO, data, 1);
        if (done < 0) {
            if (errno == EINTR) continue;
            return;  // standard error is gone; the conversions go on
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
}

// The signal that stops a worker: SIGTERM, on which it removes its files as a
// stopped run does, unless the run ignores it (as a program started with it
// ignored does); then SIGKILL, and this process removes the worker's files.
static int stopSignal() {
    struct sigaction current;
    if (sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return SIGKILL;
    return SIGTERM;
}

// Waits for a worker's end and reaps it. Its pid is cleared between the two: up
// to the reaping the pid can be no other process's, so the signal handler may
// signal it until then, and never after.
static void waitWorker(int index, int* status) {
    const pid_t pid = poolPid[index];
    siginfo_t ended;
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    poolPid[index] = 0;
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    if (poolRegistry[index] != nullptr) removeCleanupPathsIn(poolRegistry[index]);
}

// True when an idle worker has ended (killed, crashed): it is then reaped and
// its place freed for a new one.
static bool retireIfEnded(int index) {
    if (poolPid[index] <= 0) return false;
    siginfo_t ended;
    ended.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(poolPid[index]), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid == 0)
        return false;
    close(pool[index].socket);
    pool[index].socket = -1;
    pool[index].busy = false;
    int status = 0;
    waitWorker(index, &status);
    return true;
}

// Shows text of the file at the head of the window, but for what an earlier
// try of the file already showed of its line.
static void showHeadText(Job& job, const char* data, size_t size) {
    while (size > 0 && job.echoed < job.echo.size() && *data == job.echo[job.echoed]) {
        data++;
        size--;
        job.echoed++;
    }
    if (size == 0) return;
    job.echo.clear();  // from here the line goes its own way
    job.echoed = 0;
    writeAll(data, size);
    job.shown.append(data, size);
}

static void stopJobsAfter(const Job& last);

// The file's text has ended: the worker is done with it, or has died.
static void endJob(Job& job) {
    close(job.fd);
    job.fd = -1;
    job.done = true;
    running--;
    Worker& worker = pool[job.worker];
    worker.busy = false;
    job.status = 0;
    if (results[job.slot].complete == 0 && poolPid[job.worker] > 0) {
        // The step ended the worker itself: its status tells how.
        close(worker.socket);
        worker.socket = -1;
        waitWorker(job.worker, &job.status);
    }
    struct stat info;
    if (slotAt(job.slot).made.fd >= 0 && fstat(slotAt(job.slot).made.fd, &info) == 0) job.bytes = info.st_size;
    heldBytes += job.bytes;
    const WorkerResult& result = results[job.slot];
    if (result.complete != 0 && result.failure != 0 && result.spaceShort != 0 && !job.alone) {
        // Short of space beside others: what comes after it makes way at once.
        job.retryAlone = true;
        stopJobsAfter(job);
    }
}

// Waits for text from the workers and passes it on: the head's at once, the
// others' held for their turn (discarded with discard). Reaps a worker whose
// text has ended.
static void pumpWorkers(bool discard) {
    std::vector<pollfd> polled;
    std::vector<Job*> owners;
    for (Job& job : window) {
        if (job.fd < 0) continue;
        polled.push_back({job.fd, POLLIN, 0});
        owners.push_back(&job);
    }
    if (polled.empty()) return;
    if (poll(polled.data(), polled.size(), -1) < 0) return;  // interrupted: the caller comes back
    for (size_t i = 0; i < polled.size(); i++) {
        Job& job = *owners[i];
        // A file ended on the way may have stopped the files after it.
        if (polled[i].revents == 0 || job.fd != polled[i].fd) continue;
        char buffer[4096];
        ssize_t got = read(job.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            endJob(job);
        } else if (discard) {
        } else if (&job == &window.front()) {
            showHeadText(job, buffer, static_cast<size_t>(got));
        } else {
            job.held.append(buffer, static_cast<size_t>(got));
        }
    }
}

// Ends the workers, each idle by now: a worker ends when its socket closes.
static void stopPool() {
    for (int i = 0; i < poolSize; i++) {
        if (pool[i].socket >= 0) close(pool[i].socket);
        pool[i].socket = -1;
        int status = 0;
        if (poolPid[i] > 0) waitWorker(i, &status);
    }
    poolSize = 0;
}

// Stops the worker of a file under way (one that was stopped, by SIGSTOP or
// Ctrl-Z of a job, is let go on, so that it acts on the signal at once).
// A worker whose step has returned is only letting go of the file: it is
// left to end its text and take the next.
static void stopWorkerOf(Job& job) {
    if (!job.started || job.done || results[job.slot].complete != 0 || poolPid[job.worker] <= 0) return;
    job.stopSent = true;
    const int stop = stopSignal();
    kill(poolPid[job.worker], stop);
    kill(poolPid[job.worker], SIGCONT);
}

static bool abandoning = false;

// Ends the run after a file's turn ended it. The conversions under way are of
// later files, whose results would be thrown away: they are stopped rather than
// let run to their end. Each removes its own files on the signal (or, killed
// outright, this process removes them once it has reaped it: waitWorker); their
// text is dropped and their private outputs deleted.
[[noreturn]] static void abandonBatch(int status, int signalNumber) {
    abandoning = true;
    for (Job& job : window) stopWorkerOf(job);
    while (running > 0) pumpWorkers(true);
    for (Job& job : window)
        if (job.started) releaseSlot(job.slot);
    window.clear();
    stopPool();
    if (signalNumber != 0) {
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
    }
    std::exit(status);
}

// Puts a started file back among those not started: its worker stopped, its
// text dropped, its private output removed, its source one still to read.
static void returnToQueue(Job& job) {
    if (!job.started) return;
    if (!job.done) {
        char buffer[4096];
        for (;;) {
            ssize_t got = read(job.fd, buffer, sizeof buffer);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            break;
        }
        close(job.fd);
        running--;
        Worker& worker = pool[job.worker];
        worker.busy = false;
        if ((job.stopSent || results[job.slot].complete == 0) && poolPid[job.worker] > 0) {
            // Stopped (perhaps as its step returned): it ends, and is reaped here.
            close(worker.socket);
            worker.socket = -1;
            int status = 0;
            waitWorker(job.worker, &status);
        }
    } else {
        heldBytes -= job.bytes;
    }
    releaseSlot(job.slot);
    returnBatchSource(job.source.c_str());
    Job fresh;
    fresh.source = std::move(job.source);
    fresh.output = std::move(job.output);
    fresh.step = job.step;
    job = std::move(fresh);
}

// Stops every file after last in the window and puts it back in the queue.
static void stopJobsAfter(const Job& last) {
    if (abandoning) return;
    bool after = false;
    for (Job& job : window) {
        if (after) stopWorkerOf(job);
        after = after || &job == &last;
    }
    after = false;
    for (Job& job : window) {
        if (after) returnToQueue(job);
        after = after || &job == &last;
    }
}

// What the file's step printed after its commit.
static void showTail(const WorkerResult& result) {
    if (result.tailLength > 0) writeAll(result.tail, static_cast<size_t>(result.tailLength));
}

// The head ran short of space beside other files: it goes back to the queue,
// to start again alone once nothing is before it (it is the head) or beside it.
static void retryHeadAlone() {
    Job& job = window.front();
    std::string shown = std::move(job.shown);
    stopJobsAfter(job);
    returnToQueue(job);
    job.retryAlone = true;
    job.echo = std::move(shown);
}

// Drops the settled head: its private output (if still there) and its slot.
static void dropHead() {
    releaseSlot(window.front().slot);
    window.pop_front();
}

// Applies the failure protocol to the head, as reportFailure does in a run one
// file at a time, after its placement failed.
static void failPlacement() {
    if (error == 1)
        std::fprintf(stderr, "\n%s", errorText);
    else
        std::fprintf(stderr, " -- skipped: %s", errorText);
    std::remove(window.front().output.c_str());
    dropHead();
    if (error == 1) abandonBatch(255, 0);
    clearError();
}

// The worker died in the middle of the file (killed, or crashed): a fatal
// failure of this file, whatever signal ended it; its files are gone
// (waitWorker) and an existing output was never touched. A step that ended
// the worker itself, as it ends a run one file at a time (a fatal exit with
// its own message), ends the run so.
[[noreturn]] static void failDeadWorker() {
    const int status = window.front().status;
    const std::string source = window.front().source;
    dropHead();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 255) abandonBatch(255, 0);
    char text[errorTextSize];
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "Conversion of %s ended by signal %d (%s)\n", source.c_str(), WTERMSIG(status),
                      strsignal(WTERMSIG(status)));
    else
        std::snprintf(text, sizeof text, "Conversion of %s ended with exit status %d\n", source.c_str(),
                      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fprintf(stderr, "\n%s", text);
    abandonBatch(255, 0);
}

// Applies the head file's result as the sequential run would have, then drops it.
static void settleHead() {
    Job& job = window.front();
    const WorkerResult result = results[job.slot];
    heldBytes -= job.bytes;
    job.bytes = 0;
    if (result.complete == 0) failDeadWorker();
    if (result.failure != 0) {
        if (result.spaceShort != 0 && !job.alone) return retryHeadAlone();
        showTail(result);
        std::remove(job.output.c_str());
        dropHead();
        if (result.failure == 1) abandonBatch(255, 0);
        return;
    }
    // Here the one-at-a-time run's commitOutput places the output, and under
    // -k flushes it; its failures come where the rest of the line would.
    if (result.committed != 0) {
        forgetSpaceShortage();
        bool placed = placePrivateOutput(slotAt(job.slot).made, job.output.c_str(), slotAt(job.slot).name,
                                         job.haveSourceInfo ? &job.sourceInfo : nullptr);
        if (!placed && spaceRanShort() && !job.alone) {
            clearError();
            return retryHeadAlone();
        }
        if (placed && result.killSource != 0 && !flushToDisk(job.output.c_str())) {
            raiseFlushFailure(job.output.c_str());
            placed = false;
        }
        if (!placed) return failPlacement();
        noteOutputWritten(job.source.c_str(), job.output.c_str(), job.haveSourceInfo ? &job.sourceInfo : nullptr);
    }
    if (result.killSource != 0) std::remove(job.source.c_str());
    showTail(result);
    for (int i = 0; i < 2; i++)
        if (sharedTotals[i] != nullptr) *sharedTotals[i] += result.totals[i];
    dropHead();
}

// Settles every finished file at the head; the next head's held text goes out.
static void settleFinished() {
    while (!window.empty() && window.front().done) {
        settleHead();
        if (!window.empty() && !window.front().held.empty()) {
            std::string held = std::move(window.front().held);
            window.front().held.clear();
            showHeadText(window.front(), held.data(), held.size());
        }
    }
}

static void startReady();

// Waits for the workers and settles what they finish until the window is
// empty, or until until() holds.
template <class Until>
static void runWindowUntil(Until until) {
    for (;;) {
        startReady();
        if (window.empty() || until()) return;
        pumpWorkers(false);
        settleFinished();
    }
}

static void drainBatch() {
    runWindowUntil([] { return false; });
}

// What the parent sends a worker for one file.
struct JobMessage {
    BatchStep step;  // the same program image: the address holds in the worker
    int32_t slot;
    int32_t privateNamed;  // the private output's name follows (else it has none)
    char privateName[privateNameSize];
    int32_t claim;  // OutputClaim::Kind of the file's output
    int32_t processors;  // for the file's helper threads (0: it runs on one thread)
    char claimedBy[PATH_MAX];
    char names[2 * PATH_MAX];  // source, NUL, output, NUL
};

// Descriptors passed with a job message: the write end of the file's text pipe
// and the private output.
constexpr int jobDescriptors = 2;

// Converts one file in the worker: its standard error into the file's pipe, its
// output into the private output.
static void convertInWorker(const JobMessage& message, int textPipe, int privateOutput, int devNull) {
    dup2(textPipe, STDERR_FILENO);
    close(textPipe);
    ownResult = &results[message.slot];
    adoptPrivateOutput(privateOutput, message.privateNamed != 0 ? message.privateName : nullptr);
    const char* source = message.names;
    const char* output = source + std::strlen(source) + 1;
    OutputClaim claim;
    claim.kind = static_cast<OutputClaim::Kind>(message.claim);
    claim.by = message.claimedBy;
    assignOutputClaim(&claim);
    helperThreadsWanted = message.processors > 0;
    conversionProcessors = message.processors;
    int64_t before[2] = {0, 0};
    for (int i = 0; i < 2; i++)
        if (sharedTotals[i] != nullptr) before[i] = *sharedTotals[i];
    forgetSpaceShortage();
    message.step(source, output);
    ownResult->spaceShort = spaceRanShort() ? 1 : 0;
    for (int i = 0; i < 2; i++)
        if (sharedTotals[i] != nullptr) ownResult->totals[i] = *sharedTotals[i] - before[i];
    releaseAdoptedOutput();
    keepTail();
    ownResult->complete = 1;
    dup2(devNull, STDERR_FILENO);  // the file's text ends here
    if (savedText >= 0) close(savedText);
    savedText = -1;
}

// The worker's life: files one after another until the parent closes the socket.
// The header of one job message (part) with room for the descriptors passed
// along with it (the pipe of the file's progress text, the private output).
static msghdr jobHeader(iovec& part, char* control, size_t controlSize) {
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = controlSize;
    return header;
}

// It starts with the handled signals held (previous: the mask to put back),
// so that a stop signal sent at once finds it a worker, with a clean-up table
// of its own, not a copy of the parent that would act for the parent.
[[noreturn]] static void runWorker(int socket, pid_t parent, CleanupRegistry* registry, const sigset_t* previous) {
    // A worker never outlives the batch: when the parent dies, even by SIGKILL,
    // the system sends the worker stopSignal, on which it removes its files and
    // ends. (The parent forks from its main thread, whose end is what counts.)
    // A parent that died before this was set has already left the worker to
    // another parent: it ends at once.
    prctl(PR_SET_PDEATHSIG, stopSignal());
    if (getppid() != parent) _exit(0);
    for (const Job& job : window)
        if (job.fd >= 0) close(job.fd);
    for (int i = 0; i < poolSize; i++)
        if (pool[i].socket >= 0) close(pool[i].socket);
    // The other files' private outputs are the parent's: open here, they would
    // outlive it with a named one's lock.
    for (int i = 0; i < slotCount; i++)
        if (slotAt(i).made.fd >= 0) close(slotAt(i).made.fd);
    inWorker = true;
    helperThreadsWanted = false;  // a conversion on every processor: each on one thread
    // What the parent registered is the parent's to remove; the worker's own
    // files go into a table the parent can read.
    if (registry != nullptr)
        useCleanupRegistry(registry);
    else
        forgetCleanupPaths();
    restoreSignalMask(previous);
    // Temporary names are drawn from the generator: workers must not all draw the same.
    std::srand(static_cast<unsigned>(std::rand()) ^ static_cast<unsigned>(getpid()));
    int devNull = open("/dev/null", O_WRONLY);
    static JobMessage message;
    for (;;) {
        char control[CMSG_SPACE(sizeof(int) * jobDescriptors)];
        iovec part = {&message, sizeof message};
        msghdr header = jobHeader(part, control, sizeof control);
        ssize_t got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        cmsghdr* attached = CMSG_FIRSTHDR(&header);
        if (attached == nullptr || attached->cmsg_type != SCM_RIGHTS ||
            attached->cmsg_len != CMSG_LEN(sizeof(int) * jobDescriptors))
            break;
        int passed[jobDescriptors];
        std::memcpy(passed, CMSG_DATA(attached), sizeof passed);
        convertInWorker(message, passed[0], passed[1], devNull);
    }
    _exit(0);  // the parent's stdio buffers and exit handlers are not the worker's
}

// An idle worker, started when fewer than workerLimit exist; -1 when none can be.
static int idleWorker() {
    for (int i = 0; i < poolSize; i++)
        if (!pool[i].busy && pool[i].socket >= 0 && !retireIfEnded(i)) return i;
    int index = -1;
    for (int i = 0; i < poolSize; i++)
        if (pool[i].socket < 0) index = i;  // a worker that died: its place is taken
    if (index < 0) {
        if (poolSize >= workerLimit) return -1;
        index = poolSize++;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return -1;
    if (poolRegistry[index] == nullptr) {
        void* shared = mmap(nullptr, sizeof(CleanupRegistry), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) poolRegistry[index] = static_cast<CleanupRegistry*>(shared);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    sigset_t previous;
    holdHandledSignals(&previous);
    pid_t pid = fork();
    if (pid < 0) {
        restoreSignalMask(&previous);
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (pid == 0) {
        close(ends[0]);
        runWorker(ends[1], parent, poolRegistry[index], &previous);
    }
    poolPid[index] = pid;  // known to the handler before it can run
    restoreSignalMask(&previous);
    close(ends[1]);
    pool[index].socket = ends[0];
    pool[index].busy = false;
    return index;
}

// The file's names as they stand when it starts: what a later file must not
// touch while it is under way.
static void noteIdentities(Job& job) {
    job.haveSourceInfo = stat(job.source.c_str(), &job.sourceInfo) == 0;
    struct stat info;
    job.haveOutputId = stat(job.output.c_str(), &info) == 0;
    if (job.haveOutputId) job.outputId = {info.st_dev, info.st_ino};
}

static bool sameId(const struct stat& info, dev_t device, ino_t inode) {
    return info.st_dev == device && info.st_ino == inode;
}

// True when the file (names and the file its output name opens now) may read
// or replace what the earlier one, under way, writes or reads: it must wait for
// it to be settled.
static bool touches(const Job& next, bool outputThere, const struct stat& output, const Job& earlier) {
    if (samePlace(next.source, earlier.output) || (killSource && samePlace(next.source, earlier.source)) ||
        samePlace(next.output, earlier.output) || samePlace(next.output, earlier.source))
        return true;
    if (!outputThere) return false;
    return (earlier.haveSourceInfo && sameId(output, earlier.sourceInfo.st_dev, earlier.sourceInfo.st_ino)) ||
           (earlier.haveOutputId && sameId(output, earlier.outputId.device, earlier.outputId.inode));
}

// True when the file must wait for the files before it in the window. A
// symbolic link at its output's name may lead anywhere: it waits for all.
static bool waitsForEarlier(const Job& next) {
    struct stat output;  // not a link: the file itself
    const bool outputThere = lstat(next.output.c_str(), &output) == 0;
    if (outputThere && S_ISLNK(output.st_mode)) return true;
    for (const Job& earlier : window) {
        if (&earlier == &next) break;
        if (touches(next, outputThere, output, earlier)) return true;
    }
    return false;
}

// True when no file of the run is left to start after this one: the others
// finish one by one and leave their processors idle, so its conversion may
// start the helper threads a run of one file starts.
static bool lastToStart(const Job& job) {
    if (batchSourcesLeft() > 0) return false;
    for (const Job& other : window)
        if (&other != &job && !other.started) return false;
    return true;
}

// Hands the file to a worker; false when it cannot be handed over.
static bool startJob(Job& job, bool again = false) {
    static JobMessage message;
    if (job.source.size() + job.output.size() + 2 > sizeof message.names) return false;
    int worker = idleWorker();
    if (worker < 0) return false;
    int slot = takeSlot();
    if (slot < 0) return false;
    noteIdentities(job);  // the source as it is before the worker reads it
    if (!createPrivateOutput(job.output.c_str(), slotAt(slot).made, slotAt(slot).name, privateNameSize, false,
                             job.haveSourceInfo ? &job.sourceInfo : nullptr)) {
        releaseSlot(slot);
        return false;
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        releaseSlot(slot);
        return false;
    }
    // The file's turn: its source is taken and its output's claim decided, as
    // a run one file at a time does when it comes to the file.
    takeBatchSource(job.source.c_str());
    // A name that opens no file replaces nothing.
    const OutputClaim claim = job.haveOutputId ? outputClaim(job.source.c_str(), job.output.c_str()) : OutputClaim();
    std::memset(&message, 0, sizeof message);
    message.step = job.step;
    message.slot = slot;
    message.privateNamed = slotAt(slot).made.named ? 1 : 0;
    std::memcpy(message.privateName, slotAt(slot).name, privateNameSize);
    message.claim = claim.kind;
    message.processors = lastToStart(job) ? usableProcessorCount() : 0;
    std::snprintf(message.claimedBy, sizeof message.claimedBy, "%s", claim.by.c_str());
    std::memcpy(message.names, job.source.c_str(), job.source.size() + 1);
    std::memcpy(message.names + job.source.size() + 1, job.output.c_str(), job.output.size() + 1);
    char control[CMSG_SPACE(sizeof(int) * jobDescriptors)] = {};
    iovec part = {&message, sizeof message};
    msghdr header = jobHeader(part, control, sizeof control);
    cmsghdr* attached = CMSG_FIRSTHDR(&header);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int) * jobDescriptors);
    const int passed[jobDescriptors] = {pipeEnds[1], slotAt(slot).made.fd};
    std::memcpy(CMSG_DATA(attached), passed, sizeof passed);
    ssize_t sent;
    do {
        sent = sendmsg(pool[worker].socket, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const bool gone = sent < 0 && (errno == EPIPE || errno == ECONNRESET);
    close(pipeEnds[1]);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        close(pipeEnds[0]);
        releaseSlot(slot);
        returnBatchSource(job.source.c_str());
        if (!gone) return false;
        // The worker ended while idle, after idleWorker looked (its end of the
        // socket is closed as it exits): it is reaped, and another takes its
        // place, once.
        close(pool[worker].socket);
        pool[worker].socket = -1;
        int status = 0;
        waitWorker(worker, &status);
        return !again && startJob(job, true);
    }
    // Whatever was under way has company from now on.
    for (Job& other : window)
        if (other.started) other.alone = false;
    job.started = true;
    job.alone = &job == &window.front();
    job.slot = slot;
    job.worker = worker;
    job.fd = pipeEnds[0];
    pool[worker].busy = true;
    running++;
    return true;
}

// Converts a file in this process, as the sequential run does.
static void runStepHere(const std::string& source, const std::string& output, BatchStep step) {
    takeBatchSource(source.c_str());
    noteSourceInfo(source.c_str());
    step(source.c_str(), output.c_str());
}

// Converts the held file in this process, as the sequential run would.
static void convertHeldHere() {
    if (!heldFile.waiting) return;
    heldFile.waiting = false;
    runStepHere(heldFile.source, heldFile.output, heldFile.step);
}

static int startedCount() {
    int count = 0;
    for (const Job& job : window) count += job.started ? 1 : 0;
    return count;
}

// Starts the files of the window that may start, in order: while a worker is
// free, what waits to be placed costs less than its bounds, and the files
// before it are none that it waits for. Nothing starts after a file that is
// to be converted again alone, and that file starts only at the head with
// nothing else under way. A file that no worker can take (no private output
// beside its output, no process) goes the sequential way once it is the head.
static void startReady() {
    for (;;) {
        Job* next = nullptr;
        for (Job& job : window) {
            if (!job.started) {
                next = &job;
                break;
            }
            if (job.retryAlone) return;
        }
        if (next == nullptr) return;
        const bool head = next == &window.front();
        if (next->retryAlone && (!head || running > 0)) return;
        if (running >= workerLimit) return;
        if (!head && (startedCount() >= windowLimit || heldBytes >= windowBytes || waitsForEarlier(*next))) return;
        if (startJob(*next)) continue;
        if (!head) return;  // tried again once the files before it are settled
        Job job = std::move(window.front());
        window.pop_front();
        runStepHere(job.source, job.output, job.step);
    }
}

static void queueJob(const std::string& source, const std::string& output, BatchStep step) {
    Job job;
    job.source = source;
    job.output = output;
    job.step = step;
    window.push_back(std::move(job));
}

static bool everyFileStarted() {
    for (const Job& job : window)
        if (!job.started) return false;
    return true;
}

void batchConvert(const std::string& source, const std::string& output, BatchStep step) {
    if (workerLimit <= 1) {
        runStepHere(source, output, step);
        return;
    }
    if (heldFile.waiting) {
        // A file that reads what the held one writes (or removes), or writes
        // where it writes or reads, follows it in order.
        if (samePlace(source, heldFile.output) || (killSource && samePlace(source, heldFile.source)) ||
            samePlace(output, heldFile.output) || samePlace(output, heldFile.source) ||
            sameFile(output.c_str(), heldFile.source.c_str()))
            convertHeldHere();
        else {
            heldFile.waiting = false;
            queueJob(heldFile.source, heldFile.output, heldFile.step);
        }
    }
    if (window.empty() && poolSize == 0) {
        heldFile = {source, output, step, true};
        return;
    }
    queueJob(source, output, step);
    runWindowUntil(everyFileStarted);
}

void settleBatchFor(const char* pattern) {
    if (window.empty() && !heldFile.waiting) return;
    std::string text = pattern;
    std::string name = basePart(text);
    bool reaches = false;
    for (const Job& job : window)
        reaches = reaches || patternReaches(text, job.output) || (killSource && patternReaches(text, job.source));
    if (heldFile.waiting)
        reaches = reaches || patternReaches(text, heldFile.output) ||
                  (killSource && patternReaches(text, heldFile.source));
    // Workers' temporary files are named tmp... in the temporary directory.
    bool wildcard = name.find_first_of("*?") != std::string::npos;
    if (!reaches && (wildcard || strncasecmp(name.c_str(), "tmp", 3) == 0))
        reaches = sameDirectory(directoryPart(text), tempDirectory());
    if (reaches) {
        drainBatch();
        convertHeldHere();  // held only while the window is empty
    }
}

void finishBatch() {
    drainBatch();
    convertHeldHere();
    stopPool();
}

void signalBatchWorkers(int sig) {
    if (inWorker) return;  // the pool table is the parent's
    for (int i = 0; i < maxBatchWorkers; i++) {
        pid_t pid = poolPid[i];
        if (pid > 0) kill(pid, sig);
    }
    // Each worker removes its temporary files in its own handler: wait for
    // them, so that nothing is left once the run is seen to end.
    for (int i = 0; i < maxBatchWorkers; i++) {
        pid_t pid = poolPid[i];
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        // What a worker that died without removing it left (killed outright, crashed).
        if (poolRegistry[i] != nullptr) removeCleanupPathsIn(poolRegistry[i]);
    }
    for (Slot* chunk : slotChunks) {
        if (chunk == nullptr) continue;
        for (int i = 0; i < slotsPerChunk; i++)
            if (chunk[i].name[0] != '\0') unlink(chunk[i].name);
    }
}
