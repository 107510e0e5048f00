// Preloaded into a program under test (LD_PRELOAD) to stand for a storage
// that cannot make data durable: every fsync fails with EIO.
#include <cerrno>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}
