/*
 * Starts a program as a child process and watches it from outside, through /proc, its standard
 * error pipe and waitpid, until it reaches a wanted state. The pid from startProgram goes to the
 * waiting functions, which poll about once a millisecond and give up after 600000 rounds.
 * heldWorker and waitUntilFull may reap the program themselves; its exit is then in status and the
 * caller must not wait for it again.
 */
#include "support/heldrun.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
    // argv points into copies, which must not change from here until execv.
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // _exit keeps the child from flushing stdio buffers and running exit handlers inherited from
    // the parent. Status 120 means the directory change failed, 121 that execv did.
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (tmp.empty())
        unsetenv("TMP");
    else
        setenv("TMP", tmp.c_str(), 1);
    // Applied after TMP is settled, so an entry named TMP wins over the tmp argument.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // An ignored signal stays ignored across execv, unlike one with a handler.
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

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code failed;
    // With the error code, a process that is already gone gives an empty list, not an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    std::sort(children.begin(), children.end());
    return children;
}

std::string standardErrorOf(pid_t pid) {
    std::error_code failed;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", failed).string();
}

char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name in parentheses may itself hold spaces or ")", so the last ")" is the one
    // that counts. In "42 (a b) S 1" it is at 7 and the state at 9.
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// What each descriptor of a process leads to.
static std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> files;
    std::error_code failed;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        std::error_code unreadable;
        std::filesystem::path target = std::filesystem::read_symlink(fd.path(), unreadable);
        if (!unreadable) files.push_back(target.string());
    }
    return files;
}

pid_t heldWorker(pid_t parent, const std::string& source, int& status) {
    // The links in /proc show resolved paths, so source is resolved too; it must exist, or
    // canonical throws.
    const std::string sourcePath = std::filesystem::canonical(source).string();
    for (int spins = 0; spins < 600000; spins++) {
        for (pid_t worker : childrenOf(parent)) {
            if (stateOf(worker) != 'T') continue;
            std::vector<std::string> files = openFiles(worker);
            if (std::find(files.begin(), files.end(), sourcePath) != files.end()) return worker;
        }
        if (waitpid(parent, &status, WNOHANG) == parent) return 0;
        usleep(1000);
    }
    return 0;
}

bool waitUntilWorkersIdle(pid_t pid, size_t count) {
    for (int spins = 0; spins < 600000; spins++) {
        std::vector<pid_t> workers = childrenOf(pid);
        // With count 0 this succeeds as soon as there are no children, since all_of holds for an
        // empty range.
        if (workers.size() == count && std::all_of(workers.begin(), workers.end(), [](pid_t worker) {
                return standardErrorOf(worker) == "/dev/null";
            }))
            return true;
        usleep(1000);
    }
    return false;
}

size_t bytesBeforeLineOf(const std::string& err, const std::string& source) {
    size_t line = err.find(source + " ->");
    // On the first line rfind finds no newline, and npos + 1 wraps to 0. A source that is not
    // named gives the whole length.
    return line == std::string::npos ? err.size() : err.rfind('\n', line) + 1;
}

int pipeContent(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

size_t bytesThroughDot(const std::string& err, const std::string& output, int dot) {
    size_t at = err.find("-> ");
    // Searching after the arrow passes over the source name, and counting starts behind output so
    // that dots in the name don't count. For "a.gif -> a.JPG ..", output "a.JPG" and dot 2, the
    // result is 17.
    at = err.find(output, at);
    if (at == std::string::npos) return 0;
    for (size_t i = at + output.size(); i < err.size(); i++)
        if (err[i] == '.' && --dot == 0) return i + 1;
    return 0;
}

bool waitUntilFull(int fd, int full, pid_t pid, int& status) {
    for (int spins = 0; spins < 600000; spins++) {  // polls of about 1 ms: minutes
        // Checked before waitpid, so a program that filled the pipe and then ended still counts as
        // success.
        if (pipeContent(fd) >= full) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        usleep(1000);
    }
    return false;
}

}  // namespace testutil
