#include "support/heldrun.h"

#include <algorithm>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

int pipeContent(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

size_t bytesThroughDot(const std::string& err, const std::string& output, int dot) {
    size_t at = err.find("-> ");
    at = err.find(output, at);
    if (at == std::string::npos) return 0;
    for (size_t i = at + output.size(); i < err.size(); i++)
        if (err[i] == '.' && --dot == 0) return i + 1;
    return 0;
}

bool waitUntilFull(int fd, int full, pid_t pid, int& status) {
    for (int spins = 0; spins < 600000; spins++) {  // polls of about 1 ms: minutes
        if (pipeContent(fd) >= full) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        usleep(1000);
    }
    return false;
}

}  // namespace testutil
