// mirvane's command line and batch loop.
//
// All options are read before any file is touched, so an option after a pattern
// still applies to it. Each remaining argument is a pattern; every match is
// checked for a GIF signature and for a single image, asked about (GIF89a sources and existing outputs,
// unless -a), converted, and its failure reported by the shared protocol: a
// skip goes on with the next file, a fatal failure ends the run with 255.
//
// With -a the file pass runs on every core (MIRVANE_JOBS): each file's step runs
// in a forked worker process rather than a thread, because a conversion keeps its
// state (failure state, codec streams, progress line) in module-level globals
// that a process gets its own copy of. cli/workers.cpp shows the workers'
// lines and places their outputs strictly in the order of a sequential run.
#include "common/files.h"
#include "common/version.h"
#include "mirvane/mirvane.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "gif/gif.h"

static void printUsage() {
    static const char* const lines[] = {
        "usage:  mirvane [-a] [-k] <filename>\n",
        "\n",
        "    -a to run automatically (replacing files if the exist)\n",
        "    -k to kill source files after they are converted\n",
        "    -q[n] to change quality factor (default=55)\n",
        "\n",
        "    <filename> may include wildcards and may be repeated\n",
        "\n",
        "Examples:\n",
        "\n",
        "    mirvane *.gif         --converts all gif files to jpeg files\n",
        "    mirvane -k *.gif      --does the same, deletes the gif files\n",
        "    mirvane -k -a *.gif   --does the same, overwrites any existing files\n",
        "    mirvane sunset.gif mouse.gif   --converts sunset.gif to sunset.jpg\n",
        "                                     and mouse.gif to mouse.jpg\n",
        "    mirvane -q30 *.gif    --converts all gif files to jpeg files\n",
        "                            using a quality factor of 30\n",
        "\n",
    };
    for (const char* line : lines) std::fputs(line, stdout);
}

// -q followed by digits sets the quality; anything else after the q is ignored.
static void readQualityOption(const char* text) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return;
    long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); text++) {
        value = value * 10 + (*text - '0');
        if (value > INT16_MAX) value = INT16_MAX;  // beyond this every table entry is 1 anyway
    }
    jpegQuality = static_cast<int16_t>(value);
}

// Reads and blanks every option. Returns -1 to go on, or the exit status.
static int readOptions(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        char* argument = argv[i];
        if (argument[0] != '-') continue;
        switch (std::tolower(static_cast<unsigned char>(argument[1]))) {
            case 'a': autoReplace = 1; break;
            case 'h': printUsage(); return 0;
            case 'j': forceJpeg = 1; break;
            case 'k': killSource = 1; break;
            case 'q': readQualityOption(argument + 2); break;
            default:
                std::printf("Error,  illegal option: %s\n", argument + 1);
                return 255;
        }
        argument[0] = '\0';
    }
    return -1;
}

// The per-file step: checks, questions, conversion and failure report of one
// match. The batch loop runs it here or in a worker process (cli/workers.cpp).
static void convertMatch(const char* sourceName, const char* outputName) {

    int kind = checkGif(sourceName);
    if (kind == 0) {
        std::fprintf(stderr, "%12s -- skipped: %s\n", sourceName, "Not a GIF File");
        return;
    }
    // A GIF named X.JPG would be converted onto itself; the failure protocol or -k
    // would then delete the only copy of the picture.
    if (sameFile(sourceName, outputName)) {
        std::fprintf(stderr, "%12s -- skipped: %s\n", sourceName, "output would replace the source");
        return;
    }
    // The output holds one picture and the reader reads the first image only: a
    // file of several (an animation) would be packed to its first, and -k would
    // delete the rest. Found by a walk over the file's blocks, before anything
    // is asked or written.
    const GifImages images = countGifImages(sourceName);
    if (images.count > 1) {
        std::fprintf(stderr, "%12s -- skipped: holds %lld images%s; the output would keep only the first\n",
                     sourceName, static_cast<long long>(images.count), images.animation ? " (an animation)" : "");
        return;
    }
    if (skipClaimedOutput(sourceName, outputName)) return;
    if (!autoReplace) {
        if (kind == 89 && !askYesNo(stderr, "File %s is a GIF89A file;  continue? (y/n):", sourceName)) return;
        if (fileReadable(outputName) && !askYesNo(stderr, "File %s already exists;  overwrite? (y/n):", outputName))
            return;
    }
    // The output is written under a private file and put in place once it is
    // complete (cli/output.cpp): a stopped run leaves the old output or the new.
    if (!convertFile(outputName, sourceName)) reportFailure(outputName);
}

int mirvaneMain(int argc, char** argv) {
    installSignalCleanup();
    seedRandomFromClock();
    std::fprintf(stderr, "Mirvane (v%s)  GIF to JPEG and hybrid picture packer\n", versionString);
    totalInBytes = 0;
    totalOutBytes = 0;
    autoReplace = 0;
    forceJpeg = 0;
    killSource = 0;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 2) {
        printUsage();
        return 1;
    }
    int status = readOptions(argc, argv);
    if (status >= 0) return status;
    std::fprintf(stderr, "    (Using a JPEG quality factor of %d)\n", jpegQuality);

    // With -a the files are converted on every core (MIRVANE_JOBS); -q0 reads
    // tables from standard input for each file in turn, so it stays sequential.
    startBatch(jpegQuality == 0 ? 1 : batchWorkerCount("MIRVANE_JOBS"));
    shareBatchTotals(&totalInBytes, &totalOutBytes);
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '\0') expectBatchSources(expandPattern(argv[i]));
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '\0') continue;
        settleBatchFor(argv[i]);
        for (const std::string& source : expandPattern(argv[i]))
            batchConvert(source, outputNameFor(source, ".JPG"), convertMatch);
    }
    finishBatch();

    if (totalInBytes != 0) {
        long savedKilobytes = static_cast<long>((totalInBytes - totalOutBytes) / 1024);
        int percent = static_cast<int>(100 + (-100 * totalOutBytes) / totalInBytes);
        std::fprintf(stderr, "\nTotal savings=%ldk  (%2d%%)\n", savedKilobytes, percent);
    } else {
        std::printf("No files found\n");
    }
    return 0;
}
