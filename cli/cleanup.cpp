// Removal of half-made files when a run is stopped.
//
// A conversion creates temporary files and writes its output into a private
// file (cli/output.cpp), which has a name only where the file system cannot do
// without; a run stopped by a signal half-way must leave neither behind. Whoever
// is about to create such a file records its name here, ahead of time, because
// a signal handler may neither allocate nor take locks: the table below is
// fixed, and each slot is published by writing its path first and setting its
// state last, so that the handler sees either no entry or a whole one.
//
// The handler removes every registered file, puts back a terminal that a
// question had in key mode, then restores the default action and raises the
// signal again: the parent shell sees the program killed by that signal,
// exactly as if it had had no handler.
//
// It runs on the main thread, the one that runs the conversions and creates
// and registers every file: helper threads start with the handled signals
// blocked and create no file (see cli/cli.h).
#include "cli/cli.h"
#include "common/host.h"
#include "common/threads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The process's own table, zero before the program starts (no initializer
// runs), and the table in use: this one, or for a batch worker one in memory
// shared with the parent.
CleanupRegistry ownRegistry;
CleanupRegistry* registry = &ownRegistry;

volatile sig_atomic_t terminalHeld = 0;
int terminalFd = -1;
struct termios terminalSaved;

// Only async-signal-safe calls from here down to the handler.
void unlinkRegistered() { removeCleanupPathsIn(registry); }

void putTerminalBack() {
    if (terminalHeld) tcsetattr(terminalFd, TCSANOW, &terminalSaved);
    terminalHeld = 0;
}

void onSignal(int signal) { dieBySignal(signal); }

void onExit() { unlinkRegistered(); }

}  // namespace

void dieBySignal(int signal) {
    // A batch's workers get the signal too and remove their own files; their
    // private outputs go with the parent's.
    signalBatchWorkers(signal);
    unlinkRegistered();
    putTerminalBack();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // A signal whose default is not to end the program (none of ours) would
    // come back here; the status still says what happened.
    _exit(128 + signal);
}

void installSignalCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(onExit);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    // While the files are being removed a second signal waits: the first one
    // ends the program anyway.
    sigemptyset(&action.sa_mask);
    for (int signal : handledSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : handledSignals) {
        struct sigaction previous;
        if (sigaction(signal, nullptr, &previous) != 0) continue;
        if (previous.sa_handler == SIG_IGN) continue;  // nohup, or a background job's SIGINT
        sigaction(signal, &action, nullptr);
    }
}

void removeCleanupPathsIn(CleanupRegistry* table) {
    for (int i = 0; i < cleanupSlots; i++) {
        if (table->used[i]) {
            unlink(table->path[i]);
            table->used[i] = 0;
        }
    }
}

bool registerCleanupPath(const char* path) {
    size_t length = std::strlen(path);
    if (length == 0 || length >= cleanupPathSize) return false;
    int free = -1;
    for (int i = 0; i < cleanupSlots; i++) {
        if (registry->used[i] && std::strcmp(registry->path[i], path) == 0) return true;
        if (!registry->used[i] && free < 0) free = i;
    }
    if (free < 0) return false;
    std::memcpy(registry->path[free], path, length + 1);
    // The path must be complete before the handler can see the slot in use. (A
    // shared table is read by the other process only once this one has ended.)
    std::atomic_signal_fence(std::memory_order_seq_cst);
    registry->used[free] = 1;
    return true;
}

void unregisterCleanupPath(const char* path) {
    for (int i = 0; i < cleanupSlots; i++) {
        if (registry->used[i] && std::strcmp(registry->path[i], path) == 0) registry->used[i] = 0;
    }
}

int openRegistered(const char* path, int flags, mode_t mode) {
    // With the signals held, no handler can run between the creation and the
    // registration, nor remove a file of that name that someone else made.
    sigset_t previous;
    holdHandledSignals(&previous);
    int fd = open(path, flags, mode);
    if (fd >= 0) registerCleanupPath(path);
    int saved = errno;
    restoreSignalMask(&previous);
    errno = saved;
    return fd;
}

void forgetCleanupPaths() {
    for (int i = 0; i < cleanupSlots; i++) registry->used[i] = 0;
}

void useCleanupRegistry(CleanupRegistry* shared) {
    forgetCleanupPaths();
    for (int i = 0; i < cleanupSlots; i++) shared->used[i] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    registry = shared;
}

void removeCleanupPaths() { unlinkRegistered(); }

void noteTerminalChanged(int fd, const struct termios& saved) {
    terminalHeld = 0;
    terminalFd = fd;
    terminalSaved = saved;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalHeld = 1;
}

void noteTerminalRestored() { terminalHeld = 0; }
