// Pixel mapping with Floyd-Steinberg error diffusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "common/failure.h"
#include "tests/support/dithercases.h"

namespace {

// Straightforward diffusion, every share added into the error rows as it arises.
std::vector<uint8_t> referenceDither(int width, int height, const std::vector<uint8_t>& rgb, const uint8_t* palette) {
    std::vector<int16_t> a(3 * size_t(width + 1)), b(3 * size_t(width + 1));
    int16_t* current = a.data();
    int16_t* next = b.data();
    std::vector<uint8_t> out(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        std::swap(current, next);
        next[0] = next[1] = next[2] = 0;
        for (int x = 0; x < width; ++x) {
            int v[3], cell = 0;
            for (int k = 0; k < 3; ++k) {
                const int q = std::clamp((current[3 * x + k] + 8) >> 4, -128, 128);
                v[k] = rgb[3 * (size_t(y) * width + x) + k] + q;
                cell = cell << 5 | std::clamp(v[k], 0, 255) >> 3;
            }
            const int index = backwardTable[cell];
            out[size_t(y) * width + x] = uint8_t(index);
            for (int k = 0; k < 3; ++k) {
                const int d = v[k] - palette[3 * index + k];
                next[3 * (x + 1) + k] = int16_t(d);
                if (x > 0) next[3 * (x - 1) + k] = int16_t(next[3 * (x - 1) + k] + 3 * d);
                next[3 * x + k] = int16_t(next[3 * x + k] + 5 * d);
                current[3 * (x + 1) + k] = int16_t(current[3 * (x + 1) + k] + 7 * d);
            }
        }
    }
    return out;
}

// Dithers a picture with our code in bands of `band` rows.
std::vector<uint8_t> dither(int width, int height, const std::vector<uint8_t>& rgb, const uint8_t* palette, int band,
                            int16_t* worstError = nullptr) {
    std::vector<int16_t> row0(3 * size_t(width + 1)), row1(3 * size_t(width + 1));
    startDither(uint16_t(width), palette, row0.data(), row1.data());
    std::vector<uint8_t> out(size_t(width) * height);
    for (int y = 0; y < height; y += band) {
        const int rows = std::min(band, height - y);
        ditherBand(rows, &rgb[3 * size_t(y) * width], &out[size_t(y) * width]);
        if (worstError != nullptr)
            for (size_t i = 0; i < row0.size(); ++i)
                *worstError = std::max<int16_t>({*worstError, int16_t(std::abs(row0[i])), int16_t(std::abs(row1[i]))});
    }
    return out;
}

// The same, one ditherRow call per row.
std::vector<uint8_t> ditherRows(int width, int height, const std::vector<uint8_t>& rgb, const uint8_t* palette) {
    std::vector<int16_t> current(3 * size_t(width + 1)), next(3 * size_t(width + 1));
    startDither(uint16_t(width), palette, current.data(), next.data());
    std::vector<uint8_t> out(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        std::swap(current, next);
        ditherRow(uint16_t(width), next.data(), current.data(), &out[size_t(y) * width], &rgb[3 * size_t(y) * width]);
    }
    return out;
}

void makeTable(int n, const uint8_t* palette) {
    allocBackwardTable();
    testing::internal::CaptureStderr();
    makeBackwardTable(int16_t(n), palette);
    testing::internal::GetCapturedStderr();
}

struct DitherTest : ::testing::Test {
    void SetUp() override { clearError(); }
    void TearDown() override {
        freeBackwardTable();
        clearError();
    }
};

// Random palettes and pictures, including saturated extremes and widths 1 and odd:
// the same as the plain diffusion, in bands of 8 as in one band or row by row, only
// valid indices, and every collected error inside 16 x 383 sixteenths.
TEST_F(DitherTest, MatchesPlainDiffusionInAnyBands) {
    std::mt19937 random(9);
    for (int n : {2, 16, 256}) {
        std::vector<uint8_t> palette(3 * 256);
        for (int i = 0; i < 3 * n; ++i) palette[i] = uint8_t(random());
        makeTable(n, palette.data());
        for (const auto& [width, height] : {std::pair{1, 20}, {37, 19}, {200, 33}}) {
            std::vector<uint8_t> rgb(3 * size_t(width) * height);
            for (size_t i = 0; i < rgb.size(); ++i) {
                const int choice = int(random() % 4);
                rgb[i] = choice == 0 ? 0 : choice == 1 ? 255 : uint8_t(random());
            }
            const auto expected = referenceDither(width, height, rgb, palette.data());
            int16_t worst = 0;
            const auto banded = dither(width, height, rgb, palette.data(), 8, &worst);
            EXPECT_EQ(banded, expected) << n << " colours, " << width << " x " << height;
            EXPECT_EQ(dither(width, height, rgb, palette.data(), height), expected);
            EXPECT_EQ(ditherRows(width, height, rgb, palette.data()), expected);
            EXPECT_LE(worst, 16 * 383);
            EXPECT_TRUE(std::all_of(banded.begin(), banded.end(), [n](uint8_t i) { return i < n; }));
        }
    }
    EXPECT_EQ(error, 0);
}

// Every dithering kernel the processor can run gives the plain kernel's indices and
// leaves the same errors in both error rows, on the pictures of
// tests/support/dithercases.h (which the WebAssembly SIMD kernel is held to as well).
TEST_F(DitherTest, EveryKernelMatchesThePlainOne) {
    ASSERT_STREQ(ditherKernels[0].name, "scalar");
    dithercases::forEachPicture(makeTable, [](const dithercases::Picture& picture) {
        // The error rows after the last band are compared as well as the indices.
        auto run = [&](int kernel, std::vector<int16_t>& rows) {
            setDitherKernel(kernel);
            return dithercases::ditherInBands(picture, rows);
        };
        std::vector<int16_t> plainRows, kernelRows;
        const auto plain = run(0, plainRows);
        for (int k = 1; k < ditherKernelCount; k++) {
            const DitherKernel& kernel = ditherKernels[k];
            if (!kernel.supported()) continue;
            EXPECT_EQ(run(k, kernelRows), plain) << kernel.name << ", " << picture.where;
            EXPECT_EQ(kernelRows, plainRows) << kernel.name << ", " << picture.where;
        }
        setDitherKernel(-1);
    }, freeBackwardTable);
    EXPECT_EQ(error, 0);
}

// Colours lying on cell representatives map to themselves with no error at all.
TEST_F(DitherTest, PaletteColoursMapExactly) {
    const uint8_t palette[3 * 4] = {0, 0, 0, 255, 255, 255, 255, 0, 8, 16, 123, 41};
    makeTable(4, palette);
    const int width = 13, height = 9;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> expected;
    for (int i = 0; i < width * height; ++i) {
        const int c = (i * 7 + i / 5) % 4;
        rgb.insert(rgb.end(), palette + 3 * c, palette + 3 * c + 3);
        expected.push_back(uint8_t(c));
    }
    int16_t worst = 0;
    EXPECT_EQ(dither(width, height, rgb, palette, 8, &worst), expected);
    EXPECT_EQ(worst, 0);
}

// A flat colour halfway between two palette colours comes out as an even mixture.
TEST_F(DitherTest, FlatColourBetweenTwoBecomesMixture) {
    const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
    makeTable(2, palette);
    const int width = 64, height = 64;
    const std::vector<uint8_t> rgb(3 * width * height, 128);
    const auto out = dither(width, height, rgb, palette, 8);
    const auto white = std::count(out.begin(), out.end(), 1);
    EXPECT_NEAR(double(white) / out.size(), 128.0 / 255.0, 0.01);
}

}  // namespace
