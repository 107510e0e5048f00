// Placing an output.
//
// The output of a conversion is written under a private file and put in place
// only once it is complete, so that an existing output keeps its bytes until
// then and a run stopped half-way never leaves less than it found.
//
// The private file lives beside the output, on the same file system, so that
// placing it is a link (or rename) when the output does not exist yet: one
// step, which a signal cannot split. An existing output is copied into instead,
// as writing it in place always did: it keeps its mode, owner, links and
// anything else tied to its inode, and a symbolic link at the output's name
// keeps leading to the file it names. The copy runs with the signals held, so
// a SIGINT, SIGTERM, SIGHUP or SIGPIPE that comes during it takes effect once
// the whole new output is there.
//
// A pipe or a device at the output's name holds no bytes to keep, and may block
// for any time: a run one file at a time writes it directly, as it stands, and a
// batch (whose outputs wait for their turn) copies into it with the signals let
// through; either way a signal meanwhile removes that name, as it removes a
// half-made output.
//
// What an output takes from its source, as gzip gives it: the source's times
// (the date of a picture is often the only record of when it was made, and
// under -k the source is gone) and, for a new output, the source's permission
// bits without set-user, set-group and sticky bits (a private picture stays
// private). The private file is made readable by its owner only and takes the
// mode as it is placed. An existing output that is copied into keeps its own
// mode, owner and links. Failing to set either is no failure of the
// conversion: a file system that refuses them still holds the picture.
//
// A nameless private file (below) no other process can open, so it is made
// with its final mode at once; a named one is made readable by its owner only
// and takes its mode as it is placed. A mode is changed at the placing only
// where the creation could not give it (the umask took bits away): changing
// the mode of a file just written held up the writes of the next conversion
// in that file system, and it is needed rarely.
//
// Kinds of private file. With O_TMPFILE the file has no name until it is
// placed, so nothing of it is left when the process is killed outright (SIGKILL,
// the OOM killer). It is opened by name through /proc/self/fd (the GIF writer
// and the size check take names) and linked from there. A file system without
// O_TMPFILE, or a system without /proc, gets a named file instead:
// .zelpart.<pid>.<n>, hidden so that no pattern matches it, created exclusively
// and locked with flock by the process that made it for as long as that
// process (or a worker it handed the file to) has it open. Such a file that a
// killed process leaves behind is removed by a later run, the first time it
// makes a private output in that directory, when all of this holds: the name
// has exactly that form, it is a regular file of this user, no process has that
// pid, and its lock is free. The lock alone would do on one machine; the pid
// keeps the run from touching a file whose lock cannot be taken or tested
// (a file system without locks), and the lock keeps it from touching the file
// of a live run whose pid it cannot see (another pid namespace on a shared
// directory).
#include "cli/cli.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/host.h"
#include "common/tempfiles.h"
#include "common/threads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr char privatePrefix[] = ".zelpart.";
unsigned privateCounter = 0;

// The conversion's private output in this process, and whether it was handed
// over by the batch loop (a worker's, which the batch loop places).
PrivateOutput current;
bool adopted = false;
char currentPath[cleanupPathSize];

std::string directoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// Reads a decimal number of at least one digit at text; the end in *end.
bool readNumber(const char* text, const char** end, unsigned long long& value) {
    value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9' && p - text < 19) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    *end = p;
    return p != text;
}

// True when name is .zelpart.<pid>.<n> exactly; pid filled in.
bool privateName(const char* name, pid_t& pid) {
    size_t prefix = sizeof privatePrefix - 1;
    if (std::strncmp(name, privatePrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    unsigned long long number = 0, sequence = 0;
    if (!readNumber(p, &p, number) || *p++ != '.' || !readNumber(p, &p, sequence) || *p != '\0') return false;
    if (number == 0 || number > static_cast<unsigned long long>(INT32_MAX)) return false;
    pid = static_cast<pid_t>(number);
    return true;
}

// Removes the private outputs that killed runs left in directory (see above).
// Each directory is looked at once per run.
void removeStalePrivates(const std::string& directory) {
    static std::vector<std::pair<dev_t, ino_t>> seen;
    struct stat where;
    if (stat(directory.c_str(), &where) != 0) return;
    for (const auto& [device, inode] : seen)
        if (device == where.st_dev && inode == where.st_ino) return;
    seen.emplace_back(where.st_dev, where.st_ino);
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    const int at = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        pid_t pid = 0;
        if (!privateName(entry->d_name, pid) || pid == getpid()) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // that process lives (or is another user's)
        int fd = openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            unlinkat(at, entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

// True when /proc/self/fd leads to the file open at fd.
bool reachableByName(int fd) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct stat byName, byFd;
    return stat(path, &byName) == 0 && fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
           byName.st_ino == byFd.st_ino;
}

bool publishName(const char* name, char* publish, size_t publishSize) {
    if (publish == nullptr) return registerCleanupPath(name);
    size_t length = std::strlen(name);
    if (length >= publishSize) return false;
    std::memcpy(publish, name, length + 1);
    return true;
}

void unpublishName(const char* name, char* publish) {
    if (publish == nullptr)
        unregisterCleanupPath(name);
    else
        publish[0] = '\0';
}

mode_t newOutputMode(const struct stat* source);

// The mode of a named private output until it is placed.
constexpr mode_t privateMode = 0600;

// The source as it was before its conversion read it (noteSourceInfo).
std::string sourceNoted;
struct stat sourceNotedInfo;

// Makes a private output in directory; signals held by the caller.
bool createIn(const std::string& directory, PrivateOutput& made, char* publish, size_t publishSize,
              mode_t namelessMode) {
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, namelessMode);
    if (fd >= 0) {
        if (reachableByName(fd)) {
            made.fd = fd;
            made.named = false;
            made.name[0] = '\0';
            return true;
        }
        close(fd);
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[cleanupPathSize];
        int length = std::snprintf(name, sizeof name, "%s/%s%ld.%u", directory.c_str(), privatePrefix,
                                   static_cast<long>(getpid()), privateCounter++);
        if (length < 0 || static_cast<size_t>(length) >= sizeof name) return false;
        fd = open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, privateMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (!publishName(name, publish, publishSize)) {
            unlink(name);
            close(fd);
            return false;
        }
        // Taken at once on a file nobody else has open; a file system without
        // locks leaves the file to the pid test alone.
        flock(fd, LOCK_EX | LOCK_NB);
        made.fd = fd;
        made.named = true;
        std::memcpy(made.name, name, static_cast<size_t>(length) + 1);
        return true;
    }
    return false;
}

// Copies the private output into the existing file at outputName.
bool copyInto(const PrivateOutput& made, const char* outputName) {
    char path[cleanupPathSize];
    const char* privatePath = privateOutputPath(made, path);
    int readFd = dup(made.fd);
    FILE* in = readFd >= 0 ? fdopen(readFd, "rb") : nullptr;
    if (in == nullptr) {
        if (readFd >= 0) close(readFd);
        return panicFormat("Can't open %s for reading\n", privatePath);
    }
    std::rewind(in);
    FILE* out = openForWriting(outputName, false);
    if (out == nullptr) {
        std::fclose(in);
        return panicFormat("Can't open %s for writing\n", outputName);
    }
    bool ok = copyWholeFile(in, privatePath, out, "Internal error: 4\n", "Internal error: 3\n", false);
    std::fclose(in);
    if (std::fclose(out) != 0 && ok) ok = panic("Internal error: 3\n");
    return ok;
}

// Links (or renames) the private output to outputName when no file of that
// name exists; signals held by the caller.
bool linkInPlace(PrivateOutput& made, const char* outputName) {
    if (made.named) {
        if (renameat2(AT_FDCWD, made.name, AT_FDCWD, outputName, RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system that cannot refuse to replace: the name was free a moment ago.
        struct stat info;
        return lstat(outputName, &info) != 0 && errno == ENOENT && rename(made.name, outputName) == 0;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", made.fd);
    if (linkat(AT_FDCWD, path, AT_FDCWD, outputName, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return linkat(made.fd, "", AT_FDCWD, outputName, AT_EMPTY_PATH) == 0;
}

// A new output's mode: the source's permission bits, or what a file created
// here would have had without one.
mode_t newOutputMode(const struct stat* source) {
    if (source != nullptr) return source->st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The source's access and modification times on the placed output.
void giveSourceTimes(int fd, const char* outputName, const struct stat* source) {
    if (source == nullptr) return;
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    if (fd < 0 || futimens(fd, times) != 0) utimensat(AT_FDCWD, outputName, times, 0);
}

}  // namespace

void noteSourceInfo(const char* sourceName) {
    if (stat(sourceName, &sourceNotedInfo) == 0)
        sourceNoted = sourceName;
    else
        sourceNoted.clear();
}

// The source's state before it was read when the batch loop noted it, else now.
static const struct stat* sourceInfoFor(const char* sourceName) {
    if (sourceNoted == sourceName) return &sourceNotedInfo;
    if (stat(sourceName, &sourceNotedInfo) != 0) return nullptr;
    sourceNoted = sourceName;
    return &sourceNotedInfo;
}

bool createPrivateOutput(const char* outputName, PrivateOutput& made, char* publish, size_t publishSize,
                         bool elsewhere, const struct stat* source) {
    std::string directory = directoryOf(outputName);
    removeStalePrivates(directory);
    const mode_t namelessMode = newOutputMode(source);
    sigset_t previous;
    holdHandledSignals(&previous);
    bool ok = createIn(directory, made, publish, publishSize, namelessMode);
    restoreSignalMask(&previous);
    if (ok || !elsewhere) return ok;
    // The directory takes no new file, but the output exists and is copied into.
    for (const std::string& other : {tempDirectory(), std::string("/tmp")}) {
        removeStalePrivates(other);
        holdHandledSignals(&previous);
        ok = createIn(other, made, publish, publishSize, namelessMode);
        restoreSignalMask(&previous);
        if (ok) return true;
    }
    return false;
}

const char* privateOutputPath(const PrivateOutput& made, char* buffer) {
    if (made.named) return made.name;
    std::snprintf(buffer, cleanupPathSize, "/proc/self/fd/%d", made.fd);
    return buffer;
}

void discardPrivateOutput(PrivateOutput& made, char* publish) {
    if (made.fd < 0) return;
    if (made.named) {
        // Removed first, unpublished after: a signal in between finds the name
        // already gone, which does no harm.
        unlink(made.name);
        unpublishName(made.name, publish);
    }
    close(made.fd);
    made.fd = -1;
    made.named = false;
    made.name[0] = '\0';
}

bool placePrivateOutput(PrivateOutput& made, const char* outputName, char* publish, const struct stat* source) {
    sigset_t previous;
    holdHandledSignals(&previous);
    struct stat info;
    bool placed = false, ok = true;
    if (lstat(outputName, &info) != 0 && errno == ENOENT) {
        // Given before the link, so that the output never stands with another
        // mode; changed only where the creation did not give it (see above).
        const mode_t wanted = newOutputMode(source);
        struct stat created;
        if (fstat(made.fd, &created) != 0 || (created.st_mode & 07777) != wanted) fchmod(made.fd, wanted);
        placed = linkInPlace(made, outputName);
        if (placed) giveSourceTimes(made.fd, outputName, source);
    }
    if (!placed) {
        struct stat target;
        bool regular = stat(outputName, &target) != 0 || S_ISREG(target.st_mode);
        if (!regular) {
            registerCleanupPath(outputName);
            restoreSignalMask(&previous);
        }
        ok = copyInto(made, outputName);
        if (!regular) {
            holdHandledSignals(&previous);
            unregisterCleanupPath(outputName);
        }
        if (ok && regular) giveSourceTimes(-1, outputName, source);
    }
    discardPrivateOutput(made, publish);
    restoreSignalMask(&previous);
    return ok;
}

// ---- The host functions of a conversion ----

FILE* openOutput(const char* outputName) {
    // The output's own name must take a new output, as fopen(name, "wb") would
    // find; it is only opened to see that, neither created nor emptied.
    int fd = open(outputName, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    bool exists = fd >= 0 || errno == ENXIO;  // ENXIO: a named pipe that nobody reads yet
    if (fd >= 0)
        close(fd);
    else if (errno != ENOENT && errno != ENXIO)
        return nullptr;
    struct stat target;
    if (current.fd < 0 && exists && stat(outputName, &target) == 0 && !S_ISREG(target.st_mode)) {
        // A pipe or a device, written as it stands (see above).
        registerCleanupPath(outputName);
        return std::fopen(outputName, "wb");
    }
    if (current.fd < 0 &&
        !createPrivateOutput(outputName, current, nullptr, 0, exists, sourceNoted.empty() ? nullptr : &sourceNotedInfo))
        return nullptr;
    // Opened as openForWriting does: the private file is new and empty, and a
    // truncation would make its close start writing it out at once; opened
    // again for the source's copy it is emptied.
    return openForWriting(privateOutputPath(current, currentPath), false);
}

const char* outputPath(const char* outputName) {
    return current.fd >= 0 ? privateOutputPath(current, currentPath) : outputName;
}

bool commitOutput(const char* sourceName, const char* outputName) {
    if (current.fd < 0) {
        // Written as it stands (a pipe or a device): the output is what it is.
        if (killSource && !flushToDisk(outputName)) return raiseFlushFailure(outputName);
        unregisterCleanupPath(outputName);
        killSourceFile(sourceName);
        return true;
    }
    // Under -k the data must be on the disk before the output can stand for the
    // source; a worker flushes its own, so that the workers do it side by side.
    if (killSource && fsync(current.fd) != 0) return raiseFlushFailure(outputName);
    if (commitInWorker()) {
        killSourceFile(sourceName);
        return true;
    }
    if (!placePrivateOutput(current, outputName, nullptr, sourceInfoFor(sourceName))) return false;
    // The new name (or the copy into an existing output) must reach the disk too
    // before the source goes.
    if (killSource && !flushToDisk(outputName)) return raiseFlushFailure(outputName);
    noteOutputWritten(sourceName, outputName, sourceInfoFor(sourceName));
    killSourceFile(sourceName);
    return true;
}

void adoptPrivateOutput(int fd, const char* name) {
    current.fd = fd;
    current.named = name != nullptr;
    std::snprintf(current.name, sizeof current.name, "%s", name != nullptr ? name : "");
    adopted = true;
}

void releaseAdoptedOutput() {
    if (!adopted) return;
    if (current.fd >= 0) close(current.fd);
    current = PrivateOutput();
    adopted = false;
}

void dropPrivateOutput() {
    if (adopted)
        releaseAdoptedOutput();
    else
        discardPrivateOutput(current, nullptr);
}
