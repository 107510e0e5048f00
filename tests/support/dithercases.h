// The pictures on which every dithering kernel is held against the plain one,
// shared by the native tests (colour_dither_test.cpp) and the test of the
// WebAssembly SIMD kernels (web/kernels_test.cpp): random pictures and palettes
// and extreme ones, a palette of one colour far from every pixel (the largest
// errors, limited at every step), black and white only, pictures of 0 and 255
// alone; widths 1 to 3 (rows shorter than the lag between rows), odd widths and
// heights, bands of 8 and of other heights that cut the groups of rows anywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "colour/colour.h"

namespace dithercases {

struct PaletteCase {
    const char* what;
    int colours;  // 0: random palette of 256
    int pixels;   // 0 random, 1 only 0 and 255, 2 only 0, 3 only 255
};
inline constexpr PaletteCase paletteCases[] = {
    {"random", 0, 0},           {"random, extreme pixels", 0, 1}, {"one white colour", 1, 2},
    {"one black colour", 1, 3}, {"black and white", 2, 1},        {"black and white, random", 2, 0}};
inline constexpr std::pair<int, int> sizes[] = {{1, 9}, {2, 17}, {3, 11}, {4, 8}, {37, 19}, {200, 33}};

// One picture of a case, dithered in bands of `band` rows.
struct Picture {
    std::string where;  // the case, the size and the band, for messages
    const uint8_t* palette;
    int width, height, band;
    const std::vector<uint8_t>& rgb;
};

// Every picture of every case, each palette from the same random sequence:
// usePalette(colourCount, palette) makes its backward table, check(picture)
// runs the kernels on one picture, and releasePalette() follows the last
// picture of a palette.
template <class UsePalette, class Check, class ReleasePalette>
void forEachPicture(UsePalette&& usePalette, Check&& check, ReleasePalette&& releasePalette) {
    std::mt19937 random(17);
    for (const PaletteCase& c : paletteCases) {
        std::vector<uint8_t> palette(3 * 256);
        int n = 256;
        if (c.colours == 1) {
            n = 1;
            palette[0] = palette[1] = palette[2] = c.pixels == 2 ? 255 : 0;
        } else if (c.colours == 2) {
            n = 2;
            palette[3] = palette[4] = palette[5] = 255;
        } else {
            for (auto& v : palette) v = uint8_t(random());
        }
        usePalette(n, palette.data());
        for (const auto& [width, height] : sizes) {
            std::vector<uint8_t> rgb(3 * size_t(width) * height);
            for (auto& v : rgb) {
                const uint32_t r = random();
                v = c.pixels == 0 ? uint8_t(r) : c.pixels == 1 ? uint8_t(r % 2 ? 255 : 0) : c.pixels == 2 ? 0 : 255;
            }
            for (int band : {8, 5, height}) {
                const std::string where = std::string(c.what) + ", " + std::to_string(width) + " x " +
                                          std::to_string(height) + ", band " + std::to_string(band);
                check(Picture{where, palette.data(), width, height, band, rgb});
            }
        }
        releasePalette();
    }
}

// Dithers a picture with the kernel chosen for it: the indices, and in rows
// the two error rows as the last band leaves them.
inline std::vector<uint8_t> ditherInBands(const Picture& p, std::vector<int16_t>& rows) {
    rows.assign(6 * size_t(p.width + 1), 0);
    startDither(uint16_t(p.width), p.palette, rows.data(), rows.data() + 3 * size_t(p.width + 1));
    std::vector<uint8_t> out(size_t(p.width) * p.height);
    for (int y = 0; y < p.height; y += p.band)
        ditherBand(std::min(p.band, p.height - y), &p.rgb[3 * size_t(y) * p.width], &out[size_t(y) * p.width]);
    return out;
}

}  // namespace dithercases
