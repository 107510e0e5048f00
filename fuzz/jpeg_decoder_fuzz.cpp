// Fuzz target for the JPEG decoder: the input is taken as a JPEG file, read
// from an in-memory stream by readJPEgHeader, decoded band by band with
// inputJPEG as dexolan does (stopping after the band in which a failure was
// recorded) and released with finishJPEgRead. Any failure must come back
// through the failure state; nothing may be read or written outside a buffer,
// and every stream and table must be released (the leak checker watches).
// Pictures may declare up to 65535 x 65535 pixels, so the work is bounded per
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"

namespace {

constexpr size_t pixelBudget = 4'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE* file = fmemopen(copy.data(), copy.size(), "rb");
    if (file == nullptr) return 0;
    clearError();
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, densityX, densityY, densityUnit;
    uint8_t palette[768];
    // The decoder owns the stream from here on and closes it.
    const uint16_t readHeight =
        readJPEgHeader("", file, &width, &height, &colourCount, palette, &densityX, &densityY, &densityUnit);
    if (readHeight != 0) {
        if (readHeight % 8 != 0 || readHeight > 32 || width == 0 || height == 0) __builtin_trap();
        const size_t bytesPerPixel = colourCount > 0 ? 1 : 3;
        std::vector<uint8_t> band(size_t(width) * readHeight * bytesPerPixel);
        const size_t rowLimit = std::max<size_t>(readHeight, pixelBudget / width);
        for (size_t row = 0; row < height && row < rowLimit && !error; row += readHeight) {
            const int rows = int(std::min<size_t>(readHeight, height - row));
            inputJPEG(width, int16_t(rows), width, band.data());
        }
        // The hybrid reader's way: small blocks with the pitch of a block.
        uint8_t block[16 * 8 * 3];
        for (int i = 0; i < 4 && !error; i++) inputJPEG(16, 8, 16, block);
    }
    finishJPEgRead();
    clearError();
    return 0;
}
