// Temporary file names.
//
// A name is <dir>/tmpNNNNk: NNNN a pseudo-random number 0-9999 drawn once per call
// (the drivers seed the generator from the clock), k a one-digit sequence number
// from a counter kept for the whole run, so that consecutive calls differ. The base
// name stays within 8 characters; after digit 9 one candidate goes without a digit
// and the counter starts again. The directory is $TMP when it names an existing,
// accessible directory, else the current directory.
//
// A candidate is taken by creating it with O_CREAT | O_EXCL and mode 0600: the
// name is reserved by the time it is returned, so no other process or user can
// slip a file or a link in under it between naming and opening. It is entered
// in the clean-up registry as it is created, so that a run stopped by a signal
// removes it.
//
// With namelessTemporaries set (the library) a temporary file has no name in any
// directory: it is made with O_TMPFILE in $TMPDIR, $TMP or /tmp, or failing that
// as a memory file (memfd), and named by its descriptor's /proc/self/fd entry,
// which opens the same file again. Closing the descriptor ends it, so nothing is
// left behind on any path, whatever becomes of the process.
#include "common/failure.h"
#include "common/host.h"
#include "common/tempfiles.h"
#include "common/threads.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int sequenceCounter = 0;
constexpr int sequenceWrap = 10;  // "tmpNNNN" + one digit = 8 characters

std::string tempDirectory() {
    const char* tmp = std::getenv("TMP");
    if (tmp != nullptr && tmp[0] != '\0') {
        struct stat info;
        if (stat(tmp, &info) == 0 && S_ISDIR(info.st_mode) && access(tmp, W_OK | X_OK) == 0) return tmp;
    }
    return ".";
}

// Creates the file exclusively; true when this call made it.
static bool reserve(const std::string& name) {
    int fd = openRegistered(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

static bool fallbackName(char* buffer) {
    std::string base = tempDirectory();
    if (base.size() + 16 >= static_cast<size_t>(tempNameSize)) base = ".";
    std::string pattern = base + (base.back() == '/' ? "" : "/") + "tmpXXXXXX";
    std::string writable = pattern;
    // mkstemp creates the file itself: the signals are held until it is registered.
    sigset_t previous;
    holdHandledSignals(&previous);
    int fd = mkstemp(writable.data());
    if (fd >= 0) registerCleanupPath(writable.c_str());
    restoreSignalMask(&previous);
    if (fd < 0) return false;
    close(fd);
    std::snprintf(buffer, tempNameSize, "%s", writable.c_str());
    return true;
}

bool namelessTemporaries = false;

namespace {

// The nameless files open now, by descriptor (-1: a free slot). A conversion
// holds at most three temporary files at once, a library call two more.
constexpr int namelessSlots = 16;
int namelessFiles[namelessSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int openNameless() {
#ifdef __EMSCRIPTEN__
    return -1;  // the browser build keeps to named files in its memory file system
#else
    const char* candidates[] = {std::getenv("TMPDIR"), std::getenv("TMP"), "/tmp"};
    for (const char* dir : candidates) {
        if (dir == nullptr || dir[0] == '\0') continue;
        const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    return memfd_create("zel-temporary", MFD_CLOEXEC);
#endif
}

int namelessSlotOf(const char* name) {
    int fd = -1;
    char tail = '\0';
    if (std::sscanf(name, "/proc/self/fd/%d%c", &fd, &tail) != 1) return -1;
    for (int slot = 0; slot < namelessSlots; slot++)
        if (namelessFiles[slot] == fd) return slot;
    return -1;
}

}  // namespace

int makeNamelessFile(char* name) {
    int slot = 0;
    while (slot < namelessSlots && namelessFiles[slot] >= 0) slot++;
    if (slot == namelessSlots) return -1;
    const int fd = openNameless();
    if (fd < 0) return -1;
    namelessFiles[slot] = fd;
    std::snprintf(name, tempNameSize, "/proc/self/fd/%d", fd);
    return fd;
}

void closeNamelessTemporaries() {
    for (int& fd : namelessFiles) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int getTempName(char* buffer) {
    if (namelessTemporaries) {
        buffer[0] = '\0';
        if (makeNamelessFile(buffer) >= 0) return 1;
        buffer[0] = '\0';
        return panic("Can't seem to get a temporary file name\n");
    }
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "tmp%04d", std::rand() % 10000);
    std::string dir = tempDirectory();
    if (dir.back() != '/') dir += '/';

    buffer[0] = '\0';
    int start = sequenceCounter;
    do {
        std::string candidate = dir + prefix;
        if (sequenceCounter >= sequenceWrap) {
            sequenceCounter = 0;
        } else {
            candidate += std::to_string(sequenceCounter);
            sequenceCounter++;
        }
        if (candidate.size() < static_cast<size_t>(tempNameSize) && reserve(candidate)) {
            std::snprintf(buffer, tempNameSize, "%s", candidate.c_str());
            break;
        }
    } while (sequenceCounter != start);

    if (buffer[0] == '\0' && !fallbackName(buffer)) buffer[0] = '\0';
    if (buffer[0] == '\0') {
        // A conversion asks once its line has begun: the message starts a line
        // of its own, as every fatal message does.
        std::fprintf(stderr, "\nCan't seem to get a temporary file name\n");
        std::exit(255);
    }
    return 1;
}

// Removed first, unregistered after: a signal in between finds the name
// already gone, which does no harm.
void deleteTempFiles(const char* name) {
    const int slot = namelessSlotOf(name);
    if (slot >= 0) {
        close(namelessFiles[slot]);
        namelessFiles[slot] = -1;
        return;
    }
    std::remove(name);
    unregisterCleanupPath(name);
}
