// mirvane: packs GIF pictures into JPEG and hybrid files.
#include "cli/cli.h"
#include "common/threads.h"
#include "mirvane/mirvane.h"

int main(int argc, char** argv) {
    // A conversion starts only the helper threads that have a processor each.
    conversionProcessors = usableProcessorCount();
    return mirvaneMain(argc, argv);
}
