// Preloaded into a program under test (LD_PRELOAD) to stand for a file system
// without O_TMPFILE: such an open fails with EOPNOTSUPP, as there, and every
// other open goes through unchanged.
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int openAt(int directory, const char* path, int flags, mode_t mode) {
    if ((flags & __O_TMPFILE) == __O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, directory, path, flags, mode));
}

mode_t modeOf(int flags, va_list& rest) {
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(rest, int))
                                                                            : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = modeOf(flags, rest);
    va_end(rest);
    return openAt(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = modeOf(flags, rest);
    va_end(rest);
    return openAt(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = modeOf(flags, rest);
    va_end(rest);
    return openAt(directory, path, flags, mode);
}

extern "C" int openat64(int directory, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = modeOf(flags, rest);
    va_end(rest);
    return openAt(directory, path, flags, mode);
}
