// Fuzzes dexolan's hybrid route: the input bytes are a hybrid file (its first
// four bytes forced to "zel1"), rebuilt and written as a GIF file.
//
// Work is bounded by refusing pictures of more than maxPixels before the route
// starts: a small file can describe a picture of 65535 x 65535 whose streams
// the decoders would then pad out block by block.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "cli/cli.h"
#include "colour/colour.h"
#include "common/failure.h"
#include "common/progress.h"
#include "dexolan/dexolan.h"

namespace {

constexpr size_t maxPixels = 1 << 16;

std::string inputName, outputName;

void setUp() {
    allocHistogram();
    std::string base = "/tmp/hybrid_reader_fuzz." + std::to_string(getpid());
    inputName = base + ".zel";
    outputName = base + ".gif";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 10) return 0;
    size_t width = static_cast<size_t>(data[6]) << 8 | data[7];
    size_t height = static_cast<size_t>(data[8]) << 8 | data[9];
    if (width * height > maxPixels) return 0;

    FILE* file = std::fopen(inputName.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite("zel1", 1, 4, file);
    std::fwrite(data + 4, 1, size - 4, file);
    std::fclose(file);

    killSource = 0;
    resetProgress();
    convertHybrid(inputName.c_str(), outputName.c_str());
    clearError();
    std::remove(outputName.c_str());
    std::remove(inputName.c_str());
    return 0;
}
