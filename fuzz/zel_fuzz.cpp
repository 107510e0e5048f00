// Fuzzes libzel's decoding through its C interface: the input bytes are any file
// (hybrid, JPEG, GIF or none), probed, decoded into a buffer of exactly the
// probed size (the sanitizers catch a write past it) and decoded again band by
// band. Besides not crashing, the calls must agree: every failure has a message;
// a picture that decodes decodes alike band by band, in bands that run in order
// from the top, as wide as the probe said, and cover it exactly.
//
// Work is bounded by decoding only pictures of at most maxPixels: a small file
// can describe a picture of 65535 x 65535.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zel.h"

namespace {

constexpr size_t maxPixels = 1 << 16;

struct Bands {
    uint32_t width = 0, nextRow = 0;
    std::vector<unsigned char> pixels;
};

int takeBand(void* user, uint32_t y, uint32_t rows, uint32_t width, const unsigned char* pixels, size_t stride) {
    auto* bands = static_cast<Bands*>(user);
    if (y != bands->nextRow || width != bands->width || rows == 0 || rows > 32 || stride < width * 3u)
        __builtin_trap();
    for (uint32_t r = 0; r < rows; r++)
        bands->pixels.insert(bands->pixels.end(), pixels + r * stride, pixels + r * stride + width * 3);
    bands->nextRow = y + rows;
    return 0;
}

void needMessage() {
    if (zel_message()[0] == '\0') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zel_info info;
    if (zel_probe(data, size, &info) != ZEL_OK) {
        needMessage();
        return 0;
    }
    if (info.width == 0 || info.height == 0) __builtin_trap();
    const size_t pixels = static_cast<size_t>(info.width) * info.height;
    if (pixels > maxPixels) return 0;

    std::vector<unsigned char> picture(pixels * 3);
    const int decoded = zel_decode(data, size, ZEL_RGB8, picture.data(), 0);
    if (decoded != ZEL_OK) needMessage();

    Bands bands;
    bands.width = info.width;
    const int banded = zel_decode_rows(data, size, ZEL_RGB8, takeBand, &bands);
    if (banded != decoded) __builtin_trap();
    if (banded != ZEL_OK) {
        needMessage();
        return 0;
    }
    if (bands.nextRow != info.height || bands.pixels != picture) __builtin_trap();
    return 0;
}
