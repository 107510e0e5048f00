// Fuzzes zelinfo's reading of a file of any kind: the input bytes are written to
// a file and described, with the block map written as well when the file is a
// hybrid one. Identification picks the route (hybrid, JPEG frame walk, GIF
// header, anything else) from the first bytes, so one target covers them all.
//
// The map picture has one pixel per block, at most 4096 x 8192 for a forged
// header; it is drawn only for pictures of at most maxPixels to keep each run
// short.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "common/failure.h"
#include "zelinfo/zelinfo.h"

namespace {

constexpr size_t maxPixels = 1 << 20;

std::string inputName, mapName;

void setUp() {
    std::string base = "/tmp/zelinfo_reader_fuzz." + std::to_string(getpid());
    inputName = base + ".in";
    mapName = base + ".map.gif";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    FILE* file = std::fopen(inputName.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    bool smallHybrid = false;
    if (size >= 10 && data[0] == 'z' && data[1] == 'e' && data[2] == 'l' && data[3] == '1') {
        size_t width = static_cast<size_t>(data[6]) << 8 | data[7];
        size_t height = static_cast<size_t>(data[8]) << 8 | data[9];
        smallHybrid = width * height <= maxPixels;
    }
    std::string line;
    describeFile(inputName.c_str(), smallHybrid ? mapName.c_str() : nullptr, line);
    clearError();
    std::remove(mapName.c_str());
    std::remove(inputName.c_str());
    return 0;
}
