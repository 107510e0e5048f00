// Makes the sample pictures of the demo and the benchmarks, in bands, with the
// project's own GIF writer:
//
//   makesample photo W H out.gif   photo-like: smooth colour fields with texture,
//                                  256 colours (a 6x7x6 cube and 4 grays), dithered
//   makesample mixed W H out.gif   the photo on the left half; flat areas of a
//                                  few colours (bars and boxes) on the right half
//   makesample ppm W H out.ppm     the photo-like picture in true colour (P6)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/common.h"
#include "gif/gif.h"

namespace {

constexpr int bayer4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// A repeatable pseudo-random texture value in -16..15 for a pixel.
int texture(uint32_t x, uint32_t y) {
    uint32_t h = x * 73856093u ^ y * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h & 31) - 16;
}

void photoColour(int x, int y, int width, int height, int rgb[3]) {
    double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
    double t = texture(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) * 0.4;
    rgb[0] = static_cast<int>(128 + 100 * std::sin(6.0 * u + 2.0 * v) + t);
    rgb[1] = static_cast<int>(128 + 90 * std::cos(4.0 * v - 3.0 * u) + t);
    rgb[2] = static_cast<int>(128 + 110 * std::sin(5.0 * (u + v) + 1.0) * std::cos(2.0 * u) + t);
    for (int c = 0; c < 3; c++) rgb[c] = rgb[c] < 0 ? 0 : rgb[c] > 255 ? 255 : rgb[c];
}

// Palette: indices 0..251 a 6 x 7 x 6 colour cube, 252..255 grays.
void makePalette(uint8_t* palette) {
    int i = 0;
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 7; g++)
            for (int b = 0; b < 6; b++, i++) {
                palette[3 * i] = static_cast<uint8_t>(r * 51);
                palette[3 * i + 1] = static_cast<uint8_t>(g * 255 / 6);
                palette[3 * i + 2] = static_cast<uint8_t>(b * 51);
            }
    for (int k = 0; k < 4; k++, i++) std::memset(palette + 3 * i, 40 + 50 * k, 3);
}

uint8_t photoIndex(int x, int y, int width, int height) {
    int rgb[3];
    photoColour(x, y, width, height, rgb);
    double d = (bayer4[y & 3][x & 3] + 0.5) / 16.0;
    int r = static_cast<int>(rgb[0] * 5 / 255.0 + d);
    int g = static_cast<int>(rgb[1] * 6 / 255.0 + d);
    int b = static_cast<int>(rgb[2] * 5 / 255.0 + d);
    r = r > 5 ? 5 : r, g = g > 6 ? 6 : g, b = b > 5 ? 5 : b;
    return static_cast<uint8_t>((r * 7 + g) * 6 + b);
}

// Flat artwork: bars and boxes in 4 colours of the palette.
uint8_t flatIndex(int x, int y) {
    static const uint8_t colours[4] = {252, 255, 41, 210};
    if ((y / 48) % 3 == 0) return colours[(x / 64) % 2];
    if ((x / 96 + y / 96) % 2 == 0) return colours[2];
    return colours[3];
}

int writeGif(const char* kind, int width, int height, const char* path) {
    uint8_t palette[256 * 3];
    makePalette(palette);
    if (!writeGifHeader(static_cast<uint16_t>(width), static_cast<uint16_t>(height), 256, path, palette, 0, 0, 0)) {
        std::fprintf(stderr, "%s", errorText);
        return 1;
    }
    bool mixed = std::strcmp(kind, "mixed") == 0;
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8);
    for (int top = 0; top < height; top += 8) {
        int rows = height - top < 8 ? height - top : 8;
        for (int r = 0; r < rows; r++)
            for (int x = 0; x < width; x++) {
                int y = top + r;
                band[static_cast<size_t>(r) * width + x] =
                    mixed && x >= width / 2 ? flatIndex(x, y) : photoIndex(x, y, width, height);
            }
        outputGif(static_cast<uint16_t>(width), static_cast<uint16_t>(rows), static_cast<uint16_t>(width), band.data());
    }
    finishGifWrite();
    if (error) {
        std::fprintf(stderr, "%s", errorText);
        return 1;
    }
    return 0;
}

int writePpm(int width, int height, const char* path) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            int rgb[3];
            photoColour(x, y, width, height, rgb);
            for (int c = 0; c < 3; c++) row[3 * static_cast<size_t>(x) + c] = static_cast<uint8_t>(rgb[c]);
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: makesample photo|mixed|ppm WIDTH HEIGHT OUTPUT\n");
        return 2;
    }
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    if (width < 1 || height < 1 || width > 65535 || height > 65535) {
        std::fprintf(stderr, "makesample: size out of range\n");
        return 2;
    }
    if (std::strcmp(argv[1], "ppm") == 0) return writePpm(width, height, argv[4]);
    if (std::strcmp(argv[1], "photo") == 0 || std::strcmp(argv[1], "mixed") == 0)
        return writeGif(argv[1], width, height, argv[4]);
    std::fprintf(stderr, "makesample: unknown kind %s\n", argv[1]);
    return 2;
}
