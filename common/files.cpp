// File helpers of the conversions: output names, sizes, opening an output for
// writing, and whole-file copies.
#include "common/failure.h"
#include "common/files.h"
#include "common/host.h"
#include "common/progress.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string outputNameFor(const std::string& source, const char* extension) {
    size_t slash = source.rfind('/');
    size_t baseStart = (slash == std::string::npos) ? 0 : slash + 1;
    size_t dot = source.find('.', baseStart);
    return source.substr(0, dot) + extension;
}

bool fileReadable(const char* name) {
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

bool sameFile(const char* first, const char* second) {
    struct stat a, b;
    if (stat(first, &a) != 0 || stat(second, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int64_t fileSizeOf(const char* name) {
    struct stat info;
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}

// An existing empty file is left as it is rather than truncated again. On ext4
// a truncation to zero marks the file as one being replaced: its close then
// allocates its blocks and starts writing them out, and its removal waits for
// that. A temporary stream, created empty when its name is taken and deleted
// once read back, would pay for that writing for nothing (doc/measurements.md).
// A file with contents is truncated
// as fopen would, and a new file is created with the same mode.
FILE* openForWriting(const char* name, bool update) {
    const int fd = open(name, (update ? O_RDWR : O_WRONLY) | O_CREAT, 0666);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && info.st_size > 0 && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE* stream = fdopen(fd, update ? "w+b" : "wb");
    if (stream == nullptr) close(fd);
    return stream;
}

// Copies what is left of in to out inside the kernel (copy_file_range), without
// the round trip through a buffer: half the time of a large copy. It stops at
// the first call that does not copy; the buffered loop then goes on from there,
// so that a file system that cannot copy this way, a full disk or a read error
// ends exactly as the buffered copy alone would.
#if defined(__linux__)
static void copyInKernel(FILE* in, FILE* out) {
    // Regular files only: a pipe or a device gets the buffered copy's writes, as
    // it always has.
    const int from = fileno(in), to = fileno(out);
    struct stat fromInfo, toInfo;
    if (fstat(from, &fromInfo) != 0 || fstat(to, &toInfo) != 0 || !S_ISREG(fromInfo.st_mode) ||
        !S_ISREG(toInfo.st_mode))
        return;
    const long start = std::ftell(in);
    if (start < 0 || std::fflush(out) != 0) return;
    off_t offset = start;
    while (copy_file_range(from, &offset, to, nullptr, size_t{1} << 30, 0) > 0) {
    }
    if (offset == start) return;
    // Both streams resume where the kernel stopped.
    const off_t written = lseek(to, 0, SEEK_CUR);
    if (written >= 0) std::fseek(out, written, SEEK_SET);
    std::fseek(in, offset, SEEK_SET);
}
#else
// Without copy_file_range the buffered loop copies it all.
static void copyInKernel(FILE*, FILE*) {}
#endif

bool copyWholeFile(FILE* in, const char* inName, FILE* out, const char* outOfMemory, const char* shortWrite,
                   bool dots) {
    if (!dots) copyInKernel(in, out);  // with dots each buffer counts one
    auto* buffer = static_cast<unsigned char*>(std::malloc(copyBufferSize));
    if (buffer == nullptr) return panic(outOfMemory);
    bool ok = true;
    for (;;) {
        if (dots) countProgressDot(progressDots);
        size_t got = std::fread(buffer, 1, copyBufferSize, in);
        if (got > 0 && std::fwrite(buffer, 1, got, out) != got) {
            ok = panic(shortWrite);
            break;
        }
        if (got < copyBufferSize) break;
    }
    if (ok && std::ferror(in)) ok = panicFormat("Error reading %s\n", inName);
    std::free(buffer);
    return ok;
}

bool copyFileOver(const char* sourceName, const char* targetName, bool dots) {
    FILE* in = std::fopen(sourceName, "rb");
    if (in == nullptr) return panicFormat("Can't open %s for reading\n", sourceName);
    FILE* out = openOutput(targetName);
    if (out == nullptr) {
        std::fclose(in);
        return panicFormat("Can't open %s for writing\n", targetName);
    }
    bool ok = copyWholeFile(in, sourceName, out, "Internal error: 4\n", "Internal error: 3\n", dots);
    std::fclose(in);
    if (std::fclose(out) != 0 && ok) ok = panic("Internal error: 3\n");
    return ok;
}
