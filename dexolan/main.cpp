// dexolan: turns JPEG, hybrid and GIF files back into GIF pictures.
#include "cli/cli.h"
#include "common/threads.h"
#include "dexolan/dexolan.h"

int main(int argc, char** argv) {
    // A conversion starts only the helper threads that have a processor each.
    conversionProcessors = usableProcessorCount();
    return dexolanMain(argc, argv);
}
