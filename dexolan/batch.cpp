// dexolan's command line and batch loop.
//
// All options are read (and blanked) before any file is touched. Each remaining
// argument is a pattern; every match is identified by its first bytes (GIF,
// hybrid "zel1", JPEG FF D8 FF), asked about when its output exists (unless -a),
// converted, and its failure reported by the shared protocol: a skip goes on
// with the next file, a fatal failure ends the run with 255.
//
// With -a the file pass runs on every core (DEXOLAN_JOBS): each file's step runs
// in a forked worker process rather than a thread, because a conversion keeps its
// state (failure state, codec streams, progress line) in module-level globals
// that a process gets its own copy of. cli/workers.cpp shows the workers'
// lines and places their outputs strictly in the order of a sequential run.
#include "common/failure.h"
#include "common/files.h"
#include "common/version.h"
#include "dexolan/dexolan.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "colour/colour.h"
#include "cli/cli.h"
#include "gif/gif.h"


static void printUsage() {
    static const char* const lines[] = {
        "usage:  dexolan [-a] [-k] <filename>\n",
        "\n",
        "    -a to run automatically (replacing files if the exist)\n",
        "    -k to kill source files after they are converted\n",
        "\n",
        "    <filename> may include wildcards and may be repeated\n",
        "\n",
        "Examples:\n",
        "\n",
        "    dexolan *.jpg         --converts all jpeg files to gif files\n",
        "    dexolan -k *.jpg      --does the same, deletes the jpeg files\n",
        "    dexolan -k -a *.jpg   --does the same, overwrites any existing files\n",
        "    dexolan sunset.jpg mouse.jpg   --converts sunset.jpg to sunset.gif\n",
        "                                     and mouse.jpg to mouse.gif\n",
        "\n",
    };
    for (const char* line : lines) std::fputs(line, stdout);
}

// Reads and blanks every option. Returns -1 to go on, or the exit status.
static int readOptions(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        char* argument = argv[i];
        if (argument[0] != '-') continue;
        switch (std::tolower(static_cast<unsigned char>(argument[1]))) {
            case 'a': autoReplace = 1; break;
            case 'k': killSource = 1; break;
            case 'h': printUsage(); return 0;
            default:
                std::printf("Error,  illegal option: %s\n", argument + 1);
                return 255;
        }
        argument[0] = '\0';
    }
    return -1;
}

// The per-file step: identification, question, conversion and failure report
// of one match. The batch loop runs it here or in a worker process
// (cli/workers.cpp).
static void convertMatch(const char* inputName, const char* outputName) {

    if (checkGif(inputName) == 0 && checkHybrid(inputName) == 0 && checkJPEG(inputName) == 0) {
        std::fprintf(stderr, "%12s -- skipped: %s\n", inputName, "Not a JPEG File");
        return;
    }
    // A GIF named X.GIF would be copied onto itself, and the failure protocol or
    // -k would then delete the only copy.
    if (sameFile(inputName, outputName)) {
        std::fprintf(stderr, "%12s -- skipped: %s\n", inputName, "output would replace the source");
        return;
    }
    if (skipClaimedOutput(inputName, outputName)) return;
    if (!autoReplace && fileReadable(outputName) &&
        !askYesNo(stdout, "File %s already exists;  overwrite? (y/n):", outputName))
        return;
    // The output is written under a private file and put in place once it is
    // complete (cli/output.cpp): a stopped run leaves the old output or the new.
    if (convertToGif(inputName, outputName) == 0) reportFailure(outputName);
}

int dexolanMain(int argc, char** argv) {
    installSignalCleanup();
    allocHistogram();
    if (error) {
        std::fprintf(stderr, "\n%s", errorText);
        return 255;
    }
    seedRandomFromClock();
    std::fprintf(stderr, "Dexolan (v%s)  JPEG and hybrid picture to GIF converter\n", versionString);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 2) {
        printUsage();
        freeHistogram();
        return 1;
    }
    int status = readOptions(argc, argv);
    if (status >= 0) {
        freeHistogram();
        return status;
    }

    // With -a the files are converted on every core (DEXOLAN_JOBS).
    startBatch(batchWorkerCount("DEXOLAN_JOBS"));
    bool noFilesFound = true;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '\0') expectBatchSources(expandPattern(argv[i]));
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '\0') continue;
        settleBatchFor(argv[i]);
        for (const std::string& input : expandPattern(argv[i])) {
            noFilesFound = false;
            batchConvert(input, outputNameFor(input, ".GIF"), convertMatch);
        }
    }
    finishBatch();
    if (noFilesFound) std::printf("No files found\n");
    freeHistogram();
    return 0;
}
