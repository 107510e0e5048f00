// Single stages of the browser module timed under Node, for bench/web-stages.sh:
// built with the SIMD module's flags (web/CMakeLists.txt) and run with Node's
// optimizing compiler only, so that a change to one of the hot loops can be
// timed without the rest of a conversion around it. Each stage runs nine times
// and prints its best time.
//
//   stage-bench.js gif-read GIF          decode the whole picture, 8 rows at a call
//   stage-bench.js gif-write GIF OUT     write the picture's pixels again as OUT
//   stage-bench.js huffman PPM [Q]       Huffman-code the luminance blocks of a
//                                        picture, quantized as mirvane -qQ does
//                                        (default 18: about 23 coefficients a block,
//                                        the bytes a block of bench/pictures.sh's
//                                        photo takes at the default quality)
//   stage-bench.js jpeg JPEG             a JPEG file's two halves apart: the entropy
//                                        decoding of its coefficients, then their
//                                        inverse DCT and colour conversion
//   stage-bench.js decode FILE           the true-colour picture of a file, as the
//                                        module's zelDecode makes it (the file in
//                                        memory, a hybrid file through two
//                                        streams), its RGB bands left unused
//
// The files are the host's (NODERAWFS); a GIF is read from memory (fmemopen),
// so that its file reads are not timed.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/host.h"
#include "common/quantize.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/encode/encoder.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"

namespace {

constexpr int rounds = 9;

template <typename Work>
double bestOf(Work&& work) {
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms < best) best = ms;
    }
    return best;
}

std::vector<uint8_t> readWhole(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path, "rb");
    if (!file) return bytes;
    uint8_t buffer[1 << 16];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

struct Picture {
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0;
    uint8_t colourTable[256 * 3] = {};
    std::vector<uint8_t> pixels;  // filled only when asked for
};

// Reads the GIF in memory once; with keep, its pixels are kept.
bool decodeGif(std::vector<uint8_t>& file, Picture& picture, bool keep) {
    FILE* memory = fmemopen(file.data(), file.size(), "rb");
    if (!memory) return false;
    int16_t densityX, densityY, densityUnit, interlaced;
    readGifHeader(nullptr, memory, &picture.width, &picture.height, &picture.colourCount, picture.colourTable,
                  &densityX, &densityY, &densityUnit, &interlaced);
    std::vector<uint8_t> band(static_cast<size_t>(picture.width) * 8);
    if (keep) picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 0);
    for (uint32_t row = 0; row < picture.height && !error; row += 8) {
        const uint16_t rows = static_cast<uint16_t>(picture.height - row < 8 ? picture.height - row : 8);
        uint8_t* to = keep ? picture.pixels.data() + static_cast<size_t>(row) * picture.width : band.data();
        inputGif(picture.width, rows, picture.width, to);
    }
    finishGifRead(0);
    std::fclose(memory);
    return error == 0;
}

int gifRead(const char* path) {
    std::vector<uint8_t> file = readWhole(path);
    Picture picture;
    bool ok = true;
    const double ms = bestOf([&] { ok = decodeGif(file, picture, false) && ok; });
    if (!ok) return std::fprintf(stderr, "cannot decode %s\n", path), 1;
    std::printf("gif-read %ux%u: %.2f ms\n", picture.width, picture.height, ms);
    return 0;
}

int gifWrite(const char* path, const char* out) {
    std::vector<uint8_t> file = readWhole(path);
    Picture picture;
    if (!decodeGif(file, picture, true)) return std::fprintf(stderr, "cannot decode %s\n", path), 1;
    const double ms = bestOf([&] {
        writeGifHeader(picture.width, picture.height, picture.colourCount, out, picture.colourTable, 0, 0, 0);
        for (uint32_t row = 0; row < picture.height; row += 8) {
            const uint16_t rows = static_cast<uint16_t>(picture.height - row < 8 ? picture.height - row : 8);
            outputGif(picture.width, rows, picture.width, picture.pixels.data() + static_cast<size_t>(row) * picture.width);
        }
        finishGifWrite();
    });
    if (error) return std::fprintf(stderr, "cannot write %s\n", out), 1;
    std::printf("gif-write %ux%u: %.2f ms\n", picture.width, picture.height, ms);
    return 0;
}

// The standard luminance table, natural order.
constexpr uint8_t baseLuminance[64] = {
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

int huffman(const char* path, int quality) {
    std::vector<uint8_t> file = readWhole(path);
    int width = 0, height = 0, maximum = 0, used = 0;
    if (std::sscanf(reinterpret_cast<const char*>(file.data()), "P6 %d %d %d%n", &width, &height, &maximum, &used) != 3 ||
        file.size() < static_cast<size_t>(used + 1) + static_cast<size_t>(width) * height * 3)
        return std::fprintf(stderr, "%s is not a binary PPM file\n", path), 1;
    const uint8_t* rgb = file.data() + used + 1;
    int16_t table[64];
    for (int i = 0; i < 64; i++) {
        const int q = (baseLuminance[i] * 16 + quality / 2) / quality;
        table[i] = static_cast<int16_t>(q < 1 ? 1 : q > 255 ? 255 : q);
    }
    // The green samples as luminance, transformed and quantized by the portable path.
    std::vector<std::array<int16_t, 64>> blocks;
    for (int top = 0; top + 8 <= height; top += 8)
        for (int left = 0; left + 8 <= width; left += 8) {
            std::array<int16_t, 64> block;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    block[8 * y + x] =
                        static_cast<int16_t>(rgb[(static_cast<size_t>(top + y) * width + left + x) * 3 + 1] - 128);
            int16_t* one = block.data();
            fdctBlocks(&one, 1);
            quantize(table, one);
            blocks.push_back(block);
        }
    long coefficients = 0;
    for (const auto& block : blocks)
        for (int i = 1; i < 64; i++) coefficients += block[i] != 0;
    FILE* out = std::tmpfile();
    const double ms = bestOf([&] {
        std::rewind(out);
        initHuffEncode();
        // Components in the order of a 2:1 MCU, so that both tables are used.
        for (size_t n = 0; n < blocks.size(); n++)
            huffEncode(static_cast<int16_t>(n % 4 < 2 ? 0 : n % 4 - 1), blocks[n].data(), out);
        padCode(out);
    });
    const long bytes = std::ftell(out);
    std::fclose(out);
    std::printf("huffman %zu blocks (%.1f coefficients a block, %ld bytes): %.2f ms\n", blocks.size(),
                static_cast<double>(coefficients) / static_cast<double>(blocks.size()), bytes, ms);
    return 0;
}

// Opens the JPEG file in memory: the rows of a band, 0 on failure.
uint16_t openJpeg(std::vector<uint8_t>& file, uint16_t& width, uint16_t& height) {
    FILE* memory = fmemopen(file.data(), file.size(), "rb");
    if (!memory) return 0;
    int16_t colourCount, unused;
    uint8_t palette[256 * 3];
    const uint16_t step = readJPEgHeader(nullptr, memory, &width, &height, &colourCount, palette, &unused, &unused, &unused);
    return error ? 0 : step;
}

int jpegStages(const char* path) {
    std::vector<uint8_t> file = readWhole(path);
    uint16_t width = 0, height = 0, step = 0;
    std::vector<int16_t> coefficients;
    size_t perBand = 0;
    const double entropyMs = bestOf([&] {
        step = openJpeg(file, width, height);
        if (step == 0) return;
        perBand = jpegCoefficientCount(width, static_cast<int16_t>(step));
        coefficients.resize(perBand * ((height + step - 1) / step));
        for (uint32_t top = 0, band = 0; top < height; top += step, band++)
            inputJPEGCoefficients(width, static_cast<int16_t>(std::min<uint32_t>(step, height - top)),
                                  coefficients.data() + band * perBand);
        finishJPEgRead();
    });
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3 * step);
    double reconstructMs = 1e30;
    for (int r = 0; r < rounds && !error; r++) {
        if (openJpeg(file, width, height) == 0) break;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t top = 0, band = 0; top < height; top += step, band++)
            reconstructJPEG(width, static_cast<int16_t>(std::min<uint32_t>(step, height - top)),
                            coefficients.data() + band * perBand, width, rgb.data());
        reconstructMs = std::min(reconstructMs,
                                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        finishJPEgRead();
    }
    if (error || step == 0) return std::fprintf(stderr, "cannot decode %s: %s", path, errorText), 1;
    std::printf("jpeg %ux%u: entropy decoding %.2f ms, inverse DCT and colour %.2f ms\n", width, height, entropyMs,
                reconstructMs);
    return 0;
}

int decode(const char* path) {
    std::vector<uint8_t> file = readWhole(path);
    uint16_t width = 0, height = 0;
    bool ok = true;
    const double ms = bestOf([&] {
        FILE* first = fmemopen(file.data(), file.size(), "rb");
        FILE* second = fmemopen(file.data(), file.size(), "rb");
        const auto start = [&](PictureKind, uint16_t w, uint16_t h) {
            width = w, height = h;
            return true;
        };
        const auto band = [](uint32_t, uint16_t, const uint8_t*, size_t) { return true; };
        clearError();
        ok = first != nullptr && second != nullptr && decodeTrueColour(first, second, path, start, band) == 1 && ok;
    });
    if (!ok) return std::fprintf(stderr, "cannot decode %s: %s", path, errorText), 1;
    std::printf("decode %ux%u: %.2f ms\n", width, height, ms);
    return 0;
}

}  // namespace

// The host of a conversion (common/host.h), as the module's: plain files, no
// clean-up registry, no progress line.
FILE* openOutput(const char* outputName) { return std::fopen(outputName, "wb"); }
const char* outputPath(const char* outputName) { return outputName; }
bool commitOutput(const char*, const char*) { return true; }
bool registerCleanupPath(const char*) { return true; }
void unregisterCleanupPath(const char*) {}
int openRegistered(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
void showProgressDot() {}

int main(int argc, char** argv) {
    const std::string stage = argc > 1 ? argv[1] : "";
    if (stage == "gif-read" && argc == 3) return gifRead(argv[2]);
    if (stage == "gif-write" && argc == 4) return gifWrite(argv[2], argv[3]);
    if (stage == "huffman" && (argc == 3 || argc == 4)) return huffman(argv[2], argc == 4 ? std::atoi(argv[3]) : 18);
    if (stage == "jpeg" && argc == 3) return jpegStages(argv[2]);
    if (stage == "decode" && argc == 3) return decode(argv[2]);
    std::fprintf(stderr, "usage: stage-bench.js gif-read GIF | gif-write GIF OUT | huffman PPM [QUALITY] | jpeg JPEG | decode FILE\n");
    return 2;
}
