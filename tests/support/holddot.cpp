// Preloaded into a program under test (LD_PRELOAD) to hold a batch worker at a
// known point in the middle of a file: a process that draws the
// HOLD_DOT_NUMBER-th progress dot of a file stops itself (SIGSTOP) just before,
// once per file. Only files whose base name is in HOLD_DOT_FILES (separated by
// commas) count, told by the files the process has open. The program itself,
// the process into which the library was loaded, never stops: only the workers
// it forks do. A progress dot is fputc('.', stderr).
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

std::string heldFile;  // the file whose dots are being counted
int dotsOfFile = 0;

// The program's own number, kept by the workers it forks.
const pid_t programPid = getpid();

// The open file of this process whose base name is in the list, or "".
std::string openHeldFile(const char* list) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return "";
    std::string found;
    while (dirent* entry = readdir(fds)) {
        char link[300], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        const char* slash = std::strrchr(target, '/');
        std::string base = slash != nullptr ? slash + 1 : target;
        std::string names = std::string(",") + list + ",";
        if (names.find("," + base + ",") != std::string::npos) {
            found = target;
            break;
        }
    }
    closedir(fds);
    return found;
}

void holdAtDot() {
    const char* list = std::getenv("HOLD_DOT_FILES");
    const char* number = std::getenv("HOLD_DOT_NUMBER");
    if (list == nullptr || number == nullptr || getpid() == programPid) return;
    std::string file = openHeldFile(list);
    if (file.empty()) return;
    if (file != heldFile) {
        heldFile = file;
        dotsOfFile = 0;
    }
    if (++dotsOfFile == std::atoi(number)) raise(SIGSTOP);
}

}  // namespace

extern "C" int fputc(int c, FILE* stream) {
    using Fputc = int (*)(int, FILE*);
    static Fputc real = reinterpret_cast<Fputc>(dlsym(RTLD_NEXT, "fputc"));
    if (c == '.' && stream == stderr) holdAtDot();
    return real(c, stream);
}
