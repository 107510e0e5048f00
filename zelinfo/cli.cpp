// zelinfo's command line, in the ordinary Unix manner: options and file names in
// any order (as getopt_long arranges them), "--" ending the options, -h/--help,
// messages on standard error prefixed with the program's name, and an exit
// status of 1 when anything went wrong.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"
#include "zelinfo/zelinfo.h"

namespace {

constexpr const char* program = "zelinfo";

void printUsage(FILE* stream) {
    std::fputs(
        "Usage: zelinfo [-m MAP.gif] FILE...\n"
        "Describe hybrid (zel1), JPEG and GIF files, one line per file.\n"
        "\n"
        "  -m, --map=MAP.gif  also write the block map of the one hybrid FILE as a GIF\n"
        "                     picture, one pixel per 16x8 block: white where the block\n"
        "                     is in the GIF stream, black where it is in the JPEG stream\n"
        "  -h, --help         show this help and exit\n"
        "\n"
        "Exit status: 0, or 1 when any FILE could not be read or the map not written.\n",
        stream);
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(), program);
    return 1;
}

struct Arguments {
    const char* mapName = nullptr;
    std::vector<const char*> files;
    bool help = false;
};

// Reads every argument; returns -1 to go on, or the exit status of a usage error.
int parseArguments(int argc, char** argv, Arguments& args) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            args.files.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (arg[1] == '-') {
            const char* equals = std::strchr(arg, '=');
            std::string option(arg, equals != nullptr ? static_cast<size_t>(equals - arg) : std::strlen(arg));
            if (option == "--help" && equals == nullptr) {
                args.help = true;
            } else if (option == "--map") {
                if (equals != nullptr)
                    args.mapName = equals + 1;
                else if (i + 1 < argc)
                    args.mapName = argv[++i];
                else
                    return usageError("option '--map' requires an argument");
            } else {
                return usageError("unrecognized option '" + std::string(arg) + "'");
            }
        } else {
            // A cluster of short options; -m takes the rest of it or the next argument.
            for (const char* c = arg + 1; *c != '\0'; c++) {
                if (*c == 'h') {
                    args.help = true;
                } else if (*c == 'm') {
                    if (c[1] != '\0')
                        args.mapName = c + 1;
                    else if (i + 1 < argc)
                        args.mapName = argv[++i];
                    else
                        return usageError("option requires an argument -- 'm'");
                    break;
                } else {
                    return usageError(std::string("invalid option -- '") + *c + "'");
                }
            }
        }
    }
    return -1;
}

// The message of the failure recorded for a file, on one line after its name.
void reportFileFailure(const char* name) {
    std::string text = errorText;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "%s: %s: %s\n", program, name, text.c_str());
    clearError();
}

}  // namespace

int zelinfoMain(int argc, char** argv) {
    Arguments args;
    int status = parseArguments(argc, argv, args);
    if (status >= 0) return status;
    if (args.help) {
        printUsage(stdout);
        return 0;
    }
    if (args.files.empty()) return usageError("missing file operand");
    if (args.mapName != nullptr && args.files.size() != 1) return usageError("-m takes exactly one FILE");
    if (args.mapName != nullptr && args.mapName[0] == '\0') return usageError("-m needs a file name");

    status = 0;
    for (const char* name : args.files) {
        std::string line;
        if (describeFile(name, args.mapName, line)) {
            std::printf("%s: %s\n", name, line.c_str());
        } else {
            // A hybrid file read well whose map could not be written still has its line.
            if (!line.empty()) std::printf("%s: %s\n", name, line.c_str());
            reportFileFailure(name);
            status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
