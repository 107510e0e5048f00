#include "support/heldrun.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testutil.h"

namespace testutil {

pid_t startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                   const std::string& tmp, int errWrite, const Environment& environment, bool ignorePipe) {
    std::string path = programPath(program);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (tmp.empty())
        unsetenv("TMP");
    else
        setenv("TMP", tmp.c_str(), 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (ignorePipe) signal(SIGPIPE, SIG_IGN);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errWrite, 2);
    execv(path.c_str(), argv.data());
    _exit(121);
}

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
