// Preloaded into a program under test (LD_PRELOAD) to hold it in the middle of
// putting an output in place. The first copy_file_range into a file whose base
// name is HOLDCOPY_TARGET first writes two bytes, "!!", to standard error, one
// at a time: a test that has filled that pipe so that only the first one fits
// finds the pipe full once the program is inside the copy, and blocked there,
// and lets it go on by reading the pipe.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                                   unsigned int flags) {
    static bool held = false;
    const char* target = std::getenv("HOLDCOPY_TARGET");
    if (!held && target != nullptr) {
        char link[32], path[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", out);
        ssize_t got = readlink(link, path, sizeof path - 1);
        path[got > 0 ? got : 0] = '\0';
        const char* slash = std::strrchr(path, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : path, target) == 0) {
            held = true;
            for (int i = 0; i < 2; i++)
                while (write(STDERR_FILENO, "!", 1) != 1) {
                }
        }
    }
    return syscall(SYS_copy_file_range, in, inOffset, out, outOffset, length, flags);
}
