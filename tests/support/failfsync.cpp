// Preloaded into a program under test (LD_PRELOAD) to stand for a storage
// that cannot make data durable: every fsync fails with EIO. With
// FAILFSYNC_ONLY set to a base name, only an fsync of a file of that name
// fails (the output once it is in place, say), and every other one works.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    const char* only = std::getenv("FAILFSYNC_ONLY");
    if (only != nullptr && only[0] != '\0') {
        char link[32], path[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, path, sizeof path - 1);
        path[length > 0 ? length : 0] = '\0';
        const char* slash = std::strrchr(path, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : path, only) != 0)
            return static_cast<int>(syscall(SYS_fsync, fd));
    }
    errno = EIO;
    return -1;
}
