// dexolan's colour reduction held to its rules exactly, index for index: a plain,
// slow model of the three steps (histogram and median-cut palette, inverse
// palette, Floyd-Steinberg dithering), written from the rules below and sharing
// no code with the colour stages, is run on the pixels dexolan decodes and must
// give the palette and every pixel index of the GIF that dexolan writes (read
// back with Pillow). The PSNR tests beside it only say how close a picture is;
// these say that it is the picture the rules give.
//
// The input pixels of the model come from our JPEG decoder (held against djpeg
// in the decoder's own tests) decoding the same file, so that a difference here
// is a difference in the colour reduction (or in how dexolan feeds it).
//
// The rules, as the model applies them:
//   - Histogram: one counter per cell (R >> 3) << 10 | (G >> 3) << 5 | (B >> 3),
//     stopping at 65535; a pixel that finds its counter full is not counted.
//   - Median cut: the whole cube is one box, shrunk. While fewer than 256 boxes
//     exist, the box with the most pixels that is not a single cell (the newest
//     on equal counts) is split: the axis of the largest weighted extent
//     (red 30, green 59, blue 11; red only when strictly largest, blue on a
//     green-blue tie), at the first level where the running sum of the box's
//     projection reaches half its pixels (never at its lowest level); the lower
//     part is the new, newest box; both parts are shrunk (each axis in turn,
//     red, green, blue, to its lowest and highest non-empty slice within the
//     bounds narrowed so far).
//   - Palette: each box's truncated mean level per primary, expanded as
//     L * 255 / 31; ordered by pixel count with the given Shell sort (largest
//     first), then the darkest colour to index 0 and, from 8 colours on, the
//     brightest to index 7. Each box writes its index into its cells of the
//     backward table (others 0).
//   - Inverse palette: every cell takes the colour nearest to its
//     representative colour under (30 dR)^2 + (59 dG)^2 + (11 dB)^2; on equal
//     distances the first in the order: the colour at the place found by the
//     binary search in the green order for the cell's green level, the colour
//     already in the table, then the places next to the first one going
//     outward, the lower before the upper.
//   - Dithering: Floyd-Steinberg, shares 7 right, 3 below left, 5 below, 1 below
//     right, in sixteenths; the error entering a pixel rounded as
//     floor((e + 8) / 16) and limited to -128 ... 128; the value looked up is
//     limited to 0 ... 255, the error passed on is taken from the unlimited one;
//     shares leaving the picture are lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"
#include "support/testutil.h"

namespace {

using testutil::Picture;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

// ---- The model ----

constexpr int cells = 32768;

int cellOf(int red, int green, int blue) { return (red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3); }
int expanded(int level) { return level * 255 / 31; }
int floorDiv16(int value) { return value >= 0 ? value / 16 : -((-value + 15) / 16); }

struct Palette {
    int size = 0;
    std::vector<int> colour;  // red, green, blue of entry i at 3 i
};

// A box of the median cut: inclusive level bounds on the axes red (0), green (1)
// and blue (2), and its pixel count.
struct Box {
    int lo[3], hi[3];
    uint32_t count;
};

struct MedianCut {
    std::vector<uint32_t> histogram;  // saturated counters, as 32-bit numbers
    std::vector<Box> boxes;           // the list in use, newest first

    uint32_t counter(const int level[3]) const { return histogram[level[0] << 10 | level[1] << 5 | level[2]]; }

    // Calls visit(level) for every cell of the box.
    template <typename Visit>
    static void forCells(const Box& box, Visit visit) {
        int level[3];
        for (level[0] = box.lo[0]; level[0] <= box.hi[0]; ++level[0])
            for (level[1] = box.lo[1]; level[1] <= box.hi[1]; ++level[1])
                for (level[2] = box.lo[2]; level[2] <= box.hi[2]; ++level[2]) visit(level);
    }

    // Pixels in the slice of the box at level v of axis a.
    uint32_t slice(const Box& box, int a, int v) const {
        Box cut = box;
        cut.lo[a] = cut.hi[a] = v;
        uint32_t sum = 0;
        forCells(cut, [&](const int* level) { sum += counter(level); });
        return sum;
    }

    void shrink(Box& box) const {
        for (int a = 0; a < 3; ++a) {
            if (box.lo[a] >= box.hi[a]) continue;
            for (int v = box.lo[a]; v <= box.hi[a]; ++v)
                if (slice(box, a, v) != 0) {
                    box.lo[a] = v;
                    break;
                }
            if (box.lo[a] >= box.hi[a]) continue;
            for (int v = box.hi[a]; v >= box.lo[a]; --v)
                if (slice(box, a, v) != 0) {
                    box.hi[a] = v;
                    break;
                }
        }
    }

    // Index in `boxes` of the box to split, or -1.
    int select() const {
        int chosen = -1;
        for (int i = 0; i < int(boxes.size()); ++i) {
            const Box& b = boxes[i];
            if (b.lo[0] == b.hi[0] && b.lo[1] == b.hi[1] && b.lo[2] == b.hi[2]) continue;
            if (chosen < 0 || b.count > boxes[chosen].count) chosen = i;
        }
        return chosen;
    }

    void split(int index) {
        Box box = boxes[index];
        const int d0 = (box.hi[0] - box.lo[0]) * 30, d1 = (box.hi[1] - box.lo[1]) * 59,
                  d2 = (box.hi[2] - box.lo[2]) * 11;
        const int axis = d0 > d1 && d0 > d2 ? 0 : d1 > d2 ? 1 : 2;
        const int lo = box.lo[axis], hi = box.hi[axis];
        std::vector<uint32_t> projection(32, 0);
        for (int v = lo; v <= hi; ++v) projection[v] = slice(box, axis, v);
        const uint32_t half = box.count / 2;
        int s = -1;
        uint32_t running = 0;
        for (int v = lo; v <= hi && s < 0; ++v) {
            running += projection[v];
            if (running >= half) s = v;
        }
        if (s == lo) s = lo + 1;
        Box lower = box, upper = box;
        lower.count = upper.count = 0;
        for (int v = lo; v < s; ++v) lower.count += projection[v];
        for (int v = s; v <= hi; ++v) upper.count += projection[v];
        lower.hi[axis] = s - 1;
        upper.lo[axis] = s;
        shrink(lower);
        shrink(upper);
        boxes[index] = upper;
        boxes.insert(boxes.begin(), lower);
    }

    // The palette and the backward table with the boxes' entries.
    void run(const Picture& rgb, Palette& palette, std::vector<int>& table) {
        histogram.assign(cells, 0);
        uint32_t counted = 0;
        for (size_t i = 0; i < rgb.pixels.size(); i += 3) {
            uint32_t& c = histogram[cellOf(rgb.pixels[i], rgb.pixels[i + 1], rgb.pixels[i + 2])];
            if (c < 65535) ++c, ++counted;
        }
        boxes = {Box{{0, 0, 0}, {31, 31, 31}, counted}};
        shrink(boxes[0]);
        while (boxes.size() < 256) {
            const int chosen = select();
            if (chosen < 0) break;
            split(chosen);
        }

        const int n = int(boxes.size());
        std::vector<int> mean(3 * n);
        std::vector<uint32_t> key(n);
        for (int i = 0; i < n; ++i) {
            uint64_t total = 0, sum[3] = {0, 0, 0};
            forCells(boxes[i], [&](const int* level) {
                const uint32_t c = counter(level);
                total += c;
                for (int k = 0; k < 3; ++k) sum[k] += uint64_t(c) * level[k];
            });
            for (int k = 0; k < 3; ++k) mean[3 * i + k] = expanded(int(sum[k] / total));
            key[i] = uint32_t(total);
        }

        std::vector<int> order(n);
        for (int j = 0; j < n; ++j) order[j] = j;
        for (int gap = n / 2; gap > 0; gap /= 2)
            for (int i = gap; i < n; ++i)
                for (int j = i - gap; j >= 0 && key[order[j + gap]] > key[order[j]]; j -= gap)
                    std::swap(order[j], order[j + gap]);
        auto brightness = [&](int j) { return mean[3 * order[j]] + mean[3 * order[j] + 1] + mean[3 * order[j] + 2]; };
        int darkest = 0, darkestValue = 768, brightest = 0, brightestValue = 0;
        for (int j = 0; j < n; ++j) {
            if (brightness(j) < darkestValue) darkest = j, darkestValue = brightness(j);
            if (brightness(j) > brightestValue) brightest = j, brightestValue = brightness(j);
        }
        const int brightestBox = order[brightest];
        std::swap(order[darkest], order[0]);
        if (n >= 8) {
            const int now = int(std::find(order.begin(), order.end(), brightestBox) - order.begin());
            std::swap(order[now], order[7]);
        }
        std::vector<int> pos(n);
        for (int j = 0; j < n; ++j) pos[order[j]] = j;

        palette.size = n;
        palette.colour.assign(3 * n, 0);
        table.assign(cells, 0);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) palette.colour[3 * pos[i] + k] = mean[3 * i + k];
            forCells(boxes[i], [&](const int* level) { table[level[0] << 10 | level[1] << 5 | level[2]] = pos[i]; });
        }
    }
};

// Completes the backward table (its entries are the starting candidates) into
// the nearest-colour map.
void inversePalette(const Palette& palette, std::vector<int>& table) {
    const int n = palette.size;
    auto green = [&](int colour) { return palette.colour[3 * colour + 1]; };
    std::vector<int> order(n), place(n);
    for (int k = 0; k < n; ++k) order[k] = k;
    for (int gap = n / 2; gap > 0; gap /= 2)
        for (int i = gap; i < n; ++i)
            for (int k = i - gap; k >= 0 && green(order[k + gap]) < green(order[k]); k -= gap)
                std::swap(order[k], order[k + gap]);
    for (int k = 0; k < n; ++k) place[order[k]] = k;

    int mid = 0;
    std::vector<uint64_t> distance(n);
    for (int g = 0; g < 32; ++g) {
        const int gv = expanded(g);
        for (int lo = mid, hi = n - 1; lo <= hi;) {
            mid = (lo + hi) / 2;
            if (green(order[mid]) > gv)
                hi = mid - 1;
            else if (green(order[mid]) == gv)
                break;
            else
                lo = mid + 1;
        }
        for (int r = 0; r < 32; ++r) {
            for (int b = 0; b < 32; ++b) {
                const int cell = r << 10 | g << 5 | b;
                uint64_t best = UINT64_MAX;
                for (int c = 0; c < n; ++c) {
                    const int64_t dr = expanded(r) - palette.colour[3 * c], dg = gv - palette.colour[3 * c + 1],
                                  db = expanded(b) - palette.colour[3 * c + 2];
                    distance[c] = uint64_t(900 * dr * dr + 3481 * dg * dg + 121 * db * db);
                    best = std::min(best, distance[c]);
                }
                // The first nearest colour in the candidates' order.
                auto nearest = [&](int p) { return p >= 0 && p < n && distance[order[p]] == best; };
                const int entry = place[table[cell]];
                int chosen = nearest(mid) ? mid : nearest(entry) ? entry : -1;
                for (int step = 1; chosen < 0; ++step)
                    chosen = nearest(mid - step) ? mid - step : nearest(mid + step) ? mid + step : -1;
                table[cell] = order[chosen];
            }
        }
    }
}

// Indices of the whole picture, dithered through the table.
std::vector<uint8_t> dither(const Picture& rgb, const Palette& palette, const std::vector<int>& table) {
    const int width = rgb.width, height = rgb.height;
    // error[y][x][k]: sixteenths of a level flowing into pixel (x, y), primary k,
    // with a spare column on either side for the shares that leave the picture.
    std::vector<std::vector<int>> error(size_t(height) + 1, std::vector<int>(3 * (size_t(width) + 2), 0));
    auto at = [&](int x, int y, int k) -> int& { return error[y][3 * (x + 1) + k]; };
    std::vector<uint8_t> indices(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int value[3], limited[3];
            for (int k = 0; k < 3; ++k) {
                const int q = std::clamp(floorDiv16(at(x, y, k) + 8), -128, 128);
                value[k] = rgb.pixels[3 * (size_t(y) * width + x) + k] + q;
                limited[k] = std::clamp(value[k], 0, 255);
            }
            const int index = table[cellOf(limited[0], limited[1], limited[2])];
            indices[size_t(y) * width + x] = uint8_t(index);
            for (int k = 0; k < 3; ++k) {
                const int d = value[k] - palette.colour[3 * index + k];
                at(x + 1, y, k) += 7 * d;
                at(x - 1, y + 1, k) += 3 * d;
                at(x, y + 1, k) += 5 * d;
                at(x + 1, y + 1, k) += d;
            }
        }
    }
    return indices;
}

// ---- Pictures ----

// Decodes a JPEG stream with our decoder, in bands of its MCU height, as RGB.
Picture decodeJpeg(const std::string& path) {
    Picture p;
    clearError();
    int16_t colours = 0, dx = 0, dy = 0, du = 0;
    uint16_t width = 0, height = 0;
    uint8_t palette[768];
    const uint16_t band = readJPEgHeader(path.c_str(), nullptr, &width, &height, &colours, palette, &dx, &dy, &du);
    EXPECT_EQ(error, 0) << errorText;
    EXPECT_NE(band, 0);
    EXPECT_EQ(colours, 0) << path << " is not a colour JPEG";
    if (band == 0 || error != 0 || colours != 0) return p;
    p.width = width, p.height = height, p.channels = 3;
    p.pixels.assign(size_t(width) * height * 3, 0);
    for (int row = 0; row < height; row += band)
        inputJPEG(width, int16_t(std::min<int>(band, height - row)), width, &p.pixels[size_t(row) * width * 3]);
    EXPECT_EQ(error, 0) << errorText;
    finishJPEgRead();
    clearError();
    return p;
}

// The pixels dexolan assembles from a hybrid file before dithering: flat (GIF)
// blocks in the source's colours, the others decoded from the JPEG stream block
// after block. Also gives the GIF stream's palette and the number of JPEG blocks
// cut by the right or the bottom edge.
Picture assembleHybrid(const std::string& path, const Picture& source, Palette& palette, int& cutJpegBlocks) {
    const Bytes file = readFile(path);
    auto moto = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | file[at + i];
        return v;
    };
    Picture p;
    const bool hybrid = file.size() > 32 && std::equal(file.begin(), file.begin() + 4, "zel1");
    EXPECT_TRUE(hybrid) << path << " is not a hybrid file";
    if (!hybrid) return p;
    p.width = int(moto(6, 2)), p.height = int(moto(8, 2)), p.channels = 3;
    EXPECT_EQ(p.width, source.width);
    EXPECT_EQ(p.height, source.height);
    const size_t jpegOffset = moto(12, 4), gifOffset = moto(16, 4);
    const size_t rows = size_t(p.height - 1) / 8 + 1;
    palette.size = 2 << (file[gifOffset + 10] & 7);
    palette.colour.assign(file.begin() + long(gifOffset) + 13, file.begin() + long(gifOffset) + 13 + 3 * palette.size);

    p.pixels.assign(size_t(p.width) * p.height * 3, 0);
    clearError();
    FILE* stream = std::fopen(path.c_str(), "rb");
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) return p;
    std::fseek(stream, long(jpegOffset), SEEK_SET);
    uint16_t w = 0, h = 0;
    int16_t colours = 0, dx = 0, dy = 0, du = 0;
    uint8_t unused[768];
    EXPECT_EQ(readJPEgHeader("", stream, &w, &h, &colours, unused, &dx, &dy, &du), 8);
    const int channels = colours > 0 ? 1 : 3;
    uint8_t block[16 * 8 * 3];
    for (int top = 0; top < p.height; top += 8) {
        for (int left = 0; left < p.width; left += 16) {
            const int bw = std::min(16, p.width - left), bh = std::min(8, p.height - top);
            const bool flat = file[32 + size_t(left >> 7) * rows + size_t(top >> 3)] >> ((left >> 4) & 7) & 1;
            if (!flat) inputJPEG(uint16_t(bw), int16_t(bh), 16, block);
            cutJpegBlocks += !flat && (bw < 16 || bh < 8);
            for (int y = 0; y < bh; ++y)
                for (int x = 0; x < bw; ++x)
                    for (int k = 0; k < 3; ++k) {
                        const size_t to = 3 * (size_t(top + y) * p.width + left + x) + k;
                        p.pixels[to] = flat ? source.pixels[to] : block[(y * 16 + x) * channels + k % channels];
                    }
        }
    }
    EXPECT_EQ(error, 0) << errorText;
    finishJPEgRead();
    clearError();
    return p;
}

// A generated RGB picture: kind 0 a photo (gradients, waves and noise), 1 a
// handful of flat patches, 2 one colour over more than 65535 pixels with a
// gradient strip, 3 near-grey levels with faint tints, 4 saturated noise (every
// primary 0, 255 or random).
Picture generated(int kind, int width, int height) {
    Picture p;
    p.width = width, p.height = height, p.channels = 3;
    uint32_t seed = 2024u + uint32_t(kind);
    auto random = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
    const uint8_t patches[6][3] = {{250, 20, 20}, {20, 200, 40}, {30, 40, 220}, {240, 240, 10}, {5, 5, 5}, {128, 128, 128}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int c[3];
            switch (kind) {
            case 0:
                c[0] = x * 255 / std::max(1, width - 1) + int(random() % 17) - 8;
                c[1] = int(128 + 100 * std::sin(x * 0.05 + y * 0.11)) + int(random() % 17) - 8;
                c[2] = y * 255 / std::max(1, height - 1) + int(random() % 17) - 8;
                break;
            case 1: {
                const uint8_t* patch = patches[(x / 13 + 2 * (y / 11)) % 6];
                for (int k = 0; k < 3; ++k) c[k] = patch[k];
                break;
            }
            case 2:
                if (y < height - 16) {
                    c[0] = 96, c[1] = 160, c[2] = 200;
                } else {
                    c[0] = x * 255 / std::max(1, width - 1), c[1] = y * 9, c[2] = 255 - c[0];
                }
                break;
            case 3: {
                const int grey = (x + 2 * y) % 256;
                c[0] = grey + int(random() % 5) - 2, c[1] = grey + int(random() % 3) - 1, c[2] = grey + int(random() % 7) - 3;
                break;
            }
            default:
                for (int& v : c) {
                    const uint32_t r = random() % 4;
                    v = r == 0 ? 0 : r == 1 ? 255 : int(random() % 256);
                }
            }
            for (int k = 0; k < 3; ++k) p.pixels.push_back(uint8_t(std::clamp(c[k], 0, 255)));
        }
    }
    return p;
}

// ---- The comparison ----

// Reads dexolan's GIF back with Pillow and holds it against the model's palette
// and indices.
void expectGifMatches(const std::string& gif, const Palette& palette, const std::vector<uint8_t>& indices,
                      const Picture& size, const std::string& what) {
    const RunResult r = testutil::run(std::string(testutil::python) + " " +
                                      quote(testutil::sourcePath("tests/fixtures/gif_pixels.py")) + " " + quote(gif));
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    const Bytes stored = readFile(gif + ".pal");
    ASSERT_EQ(stored.size(), 768u) << what;
    int wrongEntries = 0;
    for (int i = 0; i < 3 * palette.size; ++i) wrongEntries += stored[i] != palette.colour[i];
    EXPECT_EQ(wrongEntries, 0) << what << ": palette values differing from the model's " << palette.size
                               << " colours";
    Picture got;
    ASSERT_TRUE(testutil::readPnm(gif + ".pgm", got)) << what;
    ASSERT_EQ(got.width, size.width) << what;
    ASSERT_EQ(got.height, size.height) << what;
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < indices.size(); ++i)
        if (got.pixels[i] != indices[i] && wrong++ == 0) first = i;
    EXPECT_EQ(wrong, 0u) << what << ": pixels whose index differs from the model's, the first at x "
                         << first % size_t(size.width) << ", y " << first / size_t(size.width) << " (got "
                         << int(got.pixels[first]) << ", the rules give " << int(indices[first]) << ")";
}

class DexolanColourModel : public ::testing::Test {
  protected:
    ScratchDir dir;
    RunResult run(const std::string& command) { return testutil::run(command, dir.path); }
};

// Colour JPEG files from cjpeg, of generated pictures and of the GIF set, with
// every sampling, restart markers and arithmetic coding: the median cut, the
// inverse palette from its box entries and the dithering.
TEST_F(DexolanColourModel, ColourJpegsFollowTheRules) {
    struct Case {
        std::string name;
        std::string options;
    };
    std::vector<Case> cases = {
        {"photo", "-sample 2x2 -quality 85"},   {"patches", "-sample 1x1 -quality 100"},
        {"flood", "-sample 1x1 -quality 100"},  {"greyish", "-sample 2x1 -quality 90"},
        {"saturated", "-sample 1x1 -quality 60"}, {"photo_arith", "-arithmetic -sample 2x1"},
    };
    const std::pair<int, int> sizes[] = {{331, 203}, {97, 61}, {320, 240}, {150, 100}, {64, 48}, {331, 203}};
    for (size_t i = 0; i < cases.size(); ++i)
        testutil::writePnm(dir.file(cases[i].name + ".ppm"),
                           generated(i == 5 ? 0 : int(i), sizes[i].first, sizes[i].second));
    const RunResult set = testutil::makeGifSet(dir.path, "--ppm --only p640x480_256c_photo,p100x37_256c_photo,"
                                                         "p17x9_200c_photo,p1x1_256c_il,p640x480_200c_mixed");
    ASSERT_EQ(set.status, 0) << set.err;
    cases.insert(cases.end(), {{"p640x480_256c_photo", "-sample 2x2"},
                               {"p100x37_256c_photo", "-sample 2x1 -restart 1B"},
                               {"p17x9_200c_photo", "-sample 1x1"},
                               {"p1x1_256c_il", ""},
                               {"p640x480_200c_mixed", "-quality 95"}});
    std::string names;
    for (const Case& c : cases) {
        const RunResult made = run("cjpeg " + c.options + " -outfile " + quote(c.name + ".jpg") + " " + quote(c.name + ".ppm"));
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
        names += ' ';
        names += quote(c.name + ".jpg");
    }
    const RunResult converted = run(quote(testutil::programPath("dexolan")) + " -a" + names);
    ASSERT_EQ(converted.status, 0) << converted.err;

    for (const Case& c : cases) {
        const std::string what = c.name + " (cjpeg " + c.options + ")";
        const Picture rgb = decodeJpeg(dir.file(c.name + ".jpg"));
        ASSERT_FALSE(rgb.pixels.empty()) << what;
        Palette palette;
        std::vector<int> table;
        MedianCut cut;
        cut.run(rgb, palette, table);
        if (c.name == "flood") {
            EXPECT_EQ(*std::max_element(cut.histogram.begin(), cut.histogram.end()), 65535u) << "a full counter";
        }
        inversePalette(palette, table);
        expectGifMatches(dir.file(c.name + ".GIF"), palette, dither(rgb, palette, table), rgb, what);
    }
}

// Hybrid files that mirvane writes from mixed pictures of the GIF set and from
// copies of two of them turned upside down (so that JPEG blocks lie on the right
// edge, one pixel or 12 pixels wide, and in a last band of 4 rows): palettes of
// 16, 200 (with unused black entries) and 256 colours, a grey one with a grey
// JPEG stream. The inverse palette of the GIF stream's palette from an empty
// table, and the dithering across flat and JPEG blocks.
TEST_F(DexolanColourModel, HybridFilesFollowTheRules) {
    const std::vector<std::string> setNames = {"p129x20_16c_mixed_il", "p300x20_256c_mixed", "p640x480_200c_mixed",
                                               "p640x480_16c_grey_mixed"};
    std::string only;
    for (const std::string& name : setNames) only += (only.empty() ? "" : ",") + name;
    const RunResult set = testutil::makeGifSet(dir.path, "--only " + only);
    ASSERT_EQ(set.status, 0) << set.err;
    std::vector<std::string> names = setNames;
    for (const std::string name : {"p129x20_16c_mixed_il", "p300x20_256c_mixed"}) {
        const RunResult turned = run(std::string(testutil::python) +
                                     " -c 'import sys; from PIL import Image; Image.open(sys.argv[1])"
                                     ".transpose(Image.Transpose.ROTATE_180).save(sys.argv[2])' " +
                                     quote(name + ".gif") + " " + quote("turned_" + name + ".gif"));
        ASSERT_EQ(turned.status, 0) << turned.err;
        names.push_back("turned_" + name);
    }
    // The sources' pixels as Pillow reads them; then padded sources, so that
    // mirvane keeps every hybrid file it makes.
    std::string gifs;
    for (const std::string& name : names) {
        gifs += ' ';
        gifs += quote(name + ".gif");
    }
    const RunResult pixels = run(std::string(testutil::python) + " " +
                                 quote(testutil::sourcePath("tests/fixtures/gif_pixels.py")) + gifs);
    ASSERT_EQ(pixels.status, 0) << pixels.err;
    for (const std::string& name : names)
        testutil::writeFile(dir.file(name + ".gif"), testutil::padGif(readFile(dir.file(name + ".gif")), 400000));
    const RunResult packed = run(quote(testutil::programPath("mirvane")) + " -a '*.gif'");
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::filesystem::create_directories(dir.file("back"));
    for (const std::string& name : names)
        std::filesystem::rename(dir.file(name + ".JPG"), dir.file("back/" + name + ".JPG"));
    const RunResult unpacked =
        testutil::run(quote(testutil::programPath("dexolan")) + " -a '*.JPG'", dir.file("back"));
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;

    for (const std::string& name : names) {
        Picture source;
        ASSERT_TRUE(testutil::readPnm(dir.file(name + ".gif.ppm"), source)) << name;
        Palette palette;
        int cutJpegBlocks = 0;
        const Picture rgb = assembleHybrid(dir.file("back/" + name + ".JPG"), source, palette, cutJpegBlocks);
        ASSERT_FALSE(rgb.pixels.empty()) << name;
        if (name.rfind("turned_", 0) == 0) {
            EXPECT_GT(cutJpegBlocks, 1) << name;
        }
        std::vector<int> table(cells, 0);
        inversePalette(palette, table);
        expectGifMatches(dir.file("back/" + name + ".GIF"), palette, dither(rgb, palette, table), rgb, name);
    }
}

}  // namespace
