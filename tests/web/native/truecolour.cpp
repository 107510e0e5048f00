// The true-colour picture of a file, natively (decodeTrueColour), for the
// browser tests and bench/web.sh to hold the WebAssembly build's against:
//
//   truecolour FILE OUT      writes "WIDTH HEIGHT\n" and the RGB bytes to OUT
//   truecolour -t N FILE     decodes N times into one RGBA picture in memory, as
//                            the browser's decode does, and prints the best
//                            elapsed time in seconds
//   truecolour -n N FILE     the same, each time into a new picture (memory not
//                            touched before, as the browser's picture is: it is
//                            handed to the page and the next one is made anew)
//
// The file is read into memory first and decoded from there (the browser's
// input is in memory too). A failure prints dexolan's message; status 1 for a
// failure dexolan ends its run on, 3 for one it skips the file for.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/failure.h"
#include "dexolan/dexolan.h"

namespace {

bool readWhole(const char* name, std::vector<unsigned char>& bytes) {
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return false;
    unsigned char chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The picture decoded into pixels (bytesPerPixel 3: RGB; 4: RGBA, alpha 255),
// whose storage storage(bytes) gives once the size is known.
template <typename Storage>
bool decodeInto(std::vector<unsigned char>& bytes, const char* name, size_t bytesPerPixel, const Storage& storage,
                uint16_t& width, uint16_t& height) {
    FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) return false;
    unsigned char* pixels = nullptr;
    const auto start = [&](PictureKind, uint16_t w, uint16_t h) {
        width = w;
        height = h;
        pixels = storage(static_cast<size_t>(w) * h * bytesPerPixel);
        return true;
    };
    const auto band = [&](uint32_t top, uint16_t rows, const uint8_t* rgb, size_t stride) {
        for (uint16_t r = 0; r < rows; r++) {
            const uint8_t* from = rgb + r * stride;
            unsigned char* to = pixels + (static_cast<size_t>(top) + r) * width * bytesPerPixel;
            if (bytesPerPixel == 3) {
                std::memcpy(to, from, static_cast<size_t>(width) * 3);
                continue;
            }
            for (size_t x = 0; x < width; x++) {
                to[x * 4] = from[x * 3];
                to[x * 4 + 1] = from[x * 3 + 1];
                to[x * 4 + 2] = from[x * 3 + 2];
                to[x * 4 + 3] = 255;
            }
        }
        return true;
    };
    clearError();
    return decodeTrueColour(file, nullptr, name, start, band) == 1;
}

int failure() {
    std::fputs(errorText, stderr);
    return error == 1 ? 1 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const bool fresh = argc == 4 && std::strcmp(argv[1], "-n") == 0;
    const bool timing = fresh || (argc == 4 && std::strcmp(argv[1], "-t") == 0);
    if (!timing && argc != 3) {
        std::fputs("usage: truecolour FILE OUT | truecolour -t N FILE | truecolour -n N FILE\n", stderr);
        return 2;
    }
    const char* name = timing ? argv[3] : argv[1];
    std::vector<unsigned char> bytes;
    if (!readWhole(name, bytes)) {
        std::fprintf(stderr, "can't read %s\n", name);
        return 1;
    }
    std::vector<unsigned char> pixels;
    const auto inPixels = [&pixels](size_t size) {
        pixels.resize(size);
        return pixels.data();
    };
    uint16_t width = 0, height = 0;
    if (!timing) {
        if (!decodeInto(bytes, name, 3, inPixels, width, height)) return failure();
        FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) return 1;
        std::fprintf(out, "%u %u\n", width, height);
        const bool written = std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
        return std::fclose(out) == 0 && written ? 0 : 1;
    }
    // -n: storage left uninitialized, so that the decoding is the first to touch it.
    std::unique_ptr<unsigned char[]> newPicture;
    const auto inNewPicture = [&newPicture](size_t size) {
        newPicture.reset(new unsigned char[size]);
        return newPicture.get();
    };
    const int runs = std::atoi(argv[2]);
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        newPicture.reset();
        const auto began = std::chrono::steady_clock::now();
        const bool decoded = fresh ? decodeInto(bytes, name, 4, inNewPicture, width, height)
                                   : decodeInto(bytes, name, 4, inPixels, width, height);
        if (!decoded) return failure();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        if (took.count() < best) best = took.count();
    }
    std::printf("%.4f\n", best);
    return 0;
}
