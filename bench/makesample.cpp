// Makes the sample pictures of the demo and the benchmarks, in bands, with the
// project's own GIF writer:
//
//   makesample photo W H out.gif   photo-like: smooth colour fields with a fine
//                                  texture, reduced to an adapted palette of 256
//                                  colours with Floyd-Steinberg dithering, as a
//                                  scanned photo saved as GIF looks
//   makesample mixed W H out.gif   the photo on the left half; flat areas of a
//                                  few colours (bars and boxes) on the right half
//   makesample smooth W H out.gif  the photo with the texture only in places: the
//                                  smooth areas (the top third, and a disc) are
//                                  dithered gradients of a few colours per block
//   makesample ppm W H out.ppm     the photo-like picture in true colour (P6)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "gif/gif.h"

namespace {

constexpr int gridColumns = 18, gridRows = 14;  // 252 palette colours from the picture
constexpr uint8_t flatColours[4] = {252, 253, 254, 255};

// A repeatable pseudo-random texture value in -16..15 for a pixel.
int texture(uint32_t x, uint32_t y) {
    uint32_t h = x * 73856093u ^ y * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h & 31) - 16;
}

int clampByte(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

// The smooth colour field at (u, v) in the unit square, plus a texture value per
// channel.
void smoothColour(double u, double v, const double t[3], int rgb[3]) {
    rgb[0] = clampByte(128 + 100 * std::sin(6.0 * u + 2.0 * v) + t[0]);
    rgb[1] = clampByte(128 + 90 * std::cos(4.0 * v - 3.0 * u) + t[1]);
    rgb[2] = clampByte(128 + 110 * std::sin(5.0 * (u + v) + 1.0) * std::cos(2.0 * u) + t[2]);
}

// Smooth pictures leave out the texture in the top third and in a disc.
bool smoothArea(int x, int y, int width, int height) {
    if (y < height / 3) return true;
    const double dx = (x - 0.7 * width) / width, dy = (y - 0.65 * height) / height;
    return dx * dx + dy * dy < 0.04;
}

void photoColour(int x, int y, int width, int height, int rgb[3], bool smooth = false) {
    uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    const double amplitude = smooth && smoothArea(x, y, width, height) ? 0.0 : 2.5;
    const double t[3] = {texture(ux, uy) * amplitude, texture(ux + 65536, uy) * amplitude,
                         texture(ux, uy + 65536) * amplitude};
    smoothColour(static_cast<double>(x) / width, static_cast<double>(y) / height, t, rgb);
}

struct Sampler {
    uint8_t palette[256 * 3];
    std::vector<uint8_t> nearest;  // 32 x 32 x 32 cube of 5-bit colours -> palette index
    std::vector<int> errors[2];    // Floyd-Steinberg error rows, 3 values per pixel + margins
};

// Palette: the picture's smooth colours sampled on a grid, then 4 flat colours.
void makePalette(Sampler& s) {
    int i = 0;
    for (int gy = 0; gy < gridRows; gy++)
        for (int gx = 0; gx < gridColumns; gx++, i++) {
            int rgb[3];
            const double none[3] = {0, 0, 0};
            smoothColour(gx / (gridColumns - 1.0), gy / (gridRows - 1.0), none, rgb);
            for (int c = 0; c < 3; c++) s.palette[3 * i + c] = static_cast<uint8_t>(rgb[c]);
        }
    const uint8_t flat[4][3] = {{250, 250, 240}, {20, 20, 30}, {200, 30, 40}, {30, 90, 200}};
    for (int k = 0; k < 4; k++, i++) std::memcpy(s.palette + 3 * i, flat[k], 3);
    s.nearest.resize(32 * 32 * 32);
    for (int cell = 0; cell < 32 * 32 * 32; cell++) {
        int r = ((cell >> 10) << 3) + 4, g = (((cell >> 5) & 31) << 3) + 4, b = ((cell & 31) << 3) + 4;
        int best = 0, bestDistance = 1 << 30;
        for (int p = 0; p < 252; p++) {
            int dr = r - s.palette[3 * p], dg = g - s.palette[3 * p + 1], db = b - s.palette[3 * p + 2];
            int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) bestDistance = distance, best = p;
        }
        s.nearest[cell] = static_cast<uint8_t>(best);
    }
}

// Flat artwork: bars and boxes in the 4 flat colours.
uint8_t flatIndex(int x, int y) {
    if ((y / 48) % 3 == 0) return flatColours[(x / 64) % 2];
    if ((x / 96 + y / 96) % 2 == 0) return flatColours[2];
    return flatColours[3];
}

// One row of the photo, dithered; errors[0] holds this row's incoming error.
void photoRow(Sampler& s, int y, int width, int height, int photoWidth, bool smooth, uint8_t* out) {
    std::vector<int>& here = s.errors[0];
    std::vector<int>& below = s.errors[1];
    std::fill(below.begin(), below.end(), 0);
    for (int x = 0; x < photoWidth; x++) {
        int rgb[3], want[3];
        photoColour(x, y, width, height, rgb, smooth);
        int cell = 0;
        for (int c = 0; c < 3; c++) {
            want[c] = clampByte(rgb[c] + here[3 * (x + 1) + c] / 16.0);
            cell = (cell << 5) | (want[c] >> 3);
        }
        uint8_t index = s.nearest[cell];
        out[x] = index;
        for (int c = 0; c < 3; c++) {
            int e = want[c] - s.palette[3 * index + c];
            here[3 * (x + 2) + c] += 7 * e;
            below[3 * x + c] += 3 * e;
            below[3 * (x + 1) + c] += 5 * e;
            below[3 * (x + 2) + c] += e;
        }
    }
    std::swap(s.errors[0], s.errors[1]);
}

int writeGif(bool mixed, bool smooth, int width, int height, const char* path) {
    Sampler s;
    makePalette(s);
    for (auto& row : s.errors) row.assign(3 * (static_cast<size_t>(width) + 3), 0);
    if (!writeGifHeader(static_cast<uint16_t>(width), static_cast<uint16_t>(height), 256, path, s.palette, 0, 0,
                        0)) {
        std::fprintf(stderr, "%s", errorText);
        return 1;
    }
    int photoWidth = mixed ? width / 2 : width;
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8);
    for (int top = 0; top < height; top += 8) {
        int rows = height - top < 8 ? height - top : 8;
        for (int r = 0; r < rows; r++) {
            uint8_t* row = band.data() + static_cast<size_t>(r) * width;
            photoRow(s, top + r, width, height, photoWidth, smooth, row);
            for (int x = photoWidth; x < width; x++) row[x] = flatIndex(x, top + r);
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
        std::fprintf(stderr, "usage: makesample photo|mixed|smooth|ppm WIDTH HEIGHT OUTPUT\n");
        return 2;
    }
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    if (width < 1 || height < 1 || width > 65535 || height > 65535) {
        std::fprintf(stderr, "makesample: size out of range\n");
        return 2;
    }
    if (std::strcmp(argv[1], "ppm") == 0) return writePpm(width, height, argv[4]);
    if (std::strcmp(argv[1], "photo") == 0) return writeGif(false, false, width, height, argv[4]);
    if (std::strcmp(argv[1], "mixed") == 0) return writeGif(true, false, width, height, argv[4]);
    if (std::strcmp(argv[1], "smooth") == 0) return writeGif(false, true, width, height, argv[4]);
    std::fprintf(stderr, "makesample: unknown kind %s\n", argv[1]);
    return 2;
}
