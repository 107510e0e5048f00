// Command-line machinery shared by the two batch drivers.
//
// Patterns. A file argument is a DOS-style pattern: '*' stands for any run of
// characters and '?' for exactly one, compared without regard to case as on the
// platform the programs come from. A name without wildcards means the file of
// exactly that name when there is one (a Unix user with big.gif and BIG.gif
// side by side means the one typed); only when there is none is it matched
// without regard to case, so that SUNSET.GIF still finds sunset.gif. Only the
// last path component holds
// wildcards; a directory part ("photos/*.gif", or "photos/a.gif" as a shell hands
// it over after its own expansion) names the directory to search and stays in
// front of every match, so that the source is read there and the output written
// beside it. Hidden files and anything that is not an ordinary file never match,
// and the matches are sorted so that a run repeats exactly.
//
// Questions. The keys come from standard input, one at a time and without echo
// when it is a terminal. End of input answers 'n': a batch fed from a script or
// /dev/null never replaces a file silently and never waits forever.
//
// Progress. Each file gets one line on standard error: names, then dots drawn as
// the work goes on, exactly progressDots of them on a line that finishes.
//
// Failure protocol. A conversion that fails leaves its message in errorText; the
// driver prints it, drops the private output, removes the output name, and
// either ends the run (fatal) or clears the failure and goes on with the next
// file (skip).
#include "cli/cli.h"
#include "common/failure.h"
#include "common/host.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int16_t autoReplace = 0;
int16_t killSource = 0;

void seedRandomFromClock() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (int i = 0; i < 5; i++) std::rand();
}

// ---- Patterns ----

// Case-insensitive match of name against a pattern of '*' and '?'. The last
// '*' seen is the only backtracking point needed: a later '*' can absorb
// anything an earlier one could.
bool wildcardMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' ||
                   (*pattern != '\0' && std::tolower(static_cast<unsigned char>(*pattern)) ==
                                            std::tolower(static_cast<unsigned char>(*name)))) {
            pattern++;
            name++;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == '\0';
}

static bool isOrdinaryFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> expandPattern(const char* pattern) {
    std::vector<std::string> matches;
    std::string text = pattern;
    size_t slash = text.rfind('/');
    std::string directory = (slash == std::string::npos) ? "" : text.substr(0, slash + 1);
    std::string namePattern = (slash == std::string::npos) ? text : text.substr(slash + 1);
    if (namePattern.empty()) return matches;
    if (namePattern.find_first_of("*?") == std::string::npos) {
        // An entry of exactly this name is what the user meant, whatever it is:
        // an ordinary file is taken alone, anything else gives nothing.
        struct stat info;
        if (stat(text.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) matches.push_back(text);
            return matches;
        }
    }

    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return matches;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        if (!wildcardMatch(namePattern.c_str(), name)) continue;
        // The entry's type when the directory tells it, else (a link, a file
        // system that does not say) the file it leads to.
        if (entry->d_type != DT_REG && (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)) continue;
        if (entry->d_type != DT_REG && !isOrdinaryFile(directory + name)) continue;
        names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    matches.reserve(names.size());
    for (const std::string& name : names) matches.push_back(directory + name);
    return matches;
}

// ---- Finishing an output ----

static bool flushPath(const char* path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    return ok;
}

bool flushToDisk(const char* name) {
    std::string text = name;
    size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
    // The file's data, then the directory entry that names it: after a power
    // loss both must be there before the only other copy is deleted.
    return flushPath(name, O_RDONLY) && flushPath(directory.c_str(), O_RDONLY | O_DIRECTORY);
}

int raiseFlushFailure(const char* outputName) {
    char text[errorTextSize];
    std::snprintf(text, sizeof text, "%s could not be flushed to disk; source kept\n", outputName);
    return warning(text);
}

// ---- Questions ----

// Control-C while the terminal is in key mode arrives as a key, not a signal:
// the run ends as if SIGINT had come (terminal restored, killed by SIGINT).
constexpr int interruptKey = 3;

// Reads one answer key: 'y', 'n' or 'q'; end of input gives 'n'.
static int readAnswerKey() {
    bool terminal = isatty(STDIN_FILENO) != 0;
    struct termios saved;
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        struct termios keys = saved;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        noteTerminalChanged(STDIN_FILENO, saved);
        tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    } else {
        terminal = false;
    }
    int answer = 'n';
    for (;;) {
        int key = std::getchar();
        if (key == EOF) break;
        if (terminal && key == interruptKey) dieBySignal(SIGINT);
        key = std::tolower(key);
        if (key == 'y' || key == 'n' || key == 'q') {
            answer = key;
            break;
        }
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        noteTerminalRestored();
    }
    return answer;
}

bool askYesNo(FILE* stream, const char* question, const char* name) {
    std::fprintf(stream, question, name);
    std::fflush(stream);
    int answer = readAnswerKey();
    if (answer == 'q') std::exit(0);
    std::fputs(answer == 'y' ? "y\n" : "n\n", stdout);
    std::fflush(stdout);
    return answer == 'y';
}

// ---- Progress line ----

void showProgressDot() { std::fputc('.', stderr); }

// ---- Failure protocol ----

void reportFailure(const char* outputName) {
    holdFailureText();
    if (error == 1)
        std::fprintf(stderr, "\n%s", errorText);
    else
        std::fprintf(stderr, " -- skipped: %s", errorText);
    dropPrivateOutput();
    if (noteWorkerFailure()) return;
    std::remove(outputName);
    unregisterCleanupPath(outputName);
    if (error == 1) std::exit(255);
    clearError();
}

