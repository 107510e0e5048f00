// Fuzz target for the GIF reader: the input is taken as a GIF file, read from
// an in-memory stream in full-width rows and again in 16 x 8 blocks, the two
// ways the converters ask for pixels. Any failure must come back through the
// failure state; nothing may be read or written outside a buffer. Pictures may
// declare up to 65535 x 65535 pixels, so the work is bounded per input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "gif/gif.h"

namespace {

constexpr size_t pixelBudget = 2'000'000;
constexpr uint16_t maxEndCode = 257;  // inputGif's end-of-data result is at most 2^8 + 1

void readOnce(const uint8_t* data, size_t size, bool blocks) {
    clearError();
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return;
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, densityX, densityY, densityUnit, interlaced;
    uint8_t table[768];
    readGifHeader(nullptr, file, &width, &height, &colourCount, table, &densityX, &densityY, &densityUnit,
                  &interlaced);
    if (!error) {
        if (colourCount < 2 || colourCount > 256) __builtin_trap();
        size_t done = 0;
        const size_t limit = std::min(pixelBudget, size_t(width) * height);
        if (blocks) {
            uint8_t block[16 * 8];
            while (!error && done < limit) {
                // Untouched after the end of the data: must not look like pixels.
                std::memset(block, 0, sizeof block);
                inputGif(16, 8, 16, block);
                for (uint8_t pixel : block)
                    if (pixel >= colourCount) __builtin_trap();
                done += 128;
            }
        } else {
            std::vector<uint8_t> row(width);
            for (size_t y = 0; y < height && !error && done < limit; ++y) {
                uint16_t at = inputGif(width, 1, width, row.data());
                if (at >= height && at > maxEndCode) __builtin_trap();
                done += width;
            }
        }
    }
    finishGifRead(0);
    std::fclose(file);
    clearError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    readOnce(data, size, false);
    readOnce(data, size, true);
    return 0;
}
