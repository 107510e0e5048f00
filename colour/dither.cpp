// Pixel mapping with Floyd-Steinberg error diffusion.
//
// Every pixel is mapped through the backward table (one palette index per cell
// of the 5-bit cube) after the error diffused into it has been added, and the
// difference between that value and the chosen palette colour is passed on to
// its unprocessed neighbours, in sixteenths:
//
//              pixel   7/16
//     3/16     5/16    1/16
//
// Rows run left to right. The error entering a pixel is rounded to whole levels,
// q = (e + 8) >> 4, and limited to -128 ... 128; the value looked up is limited
// to 0 ... 255 while the error passed on is taken from the unlimited value. A
// pixel value with its error lies in -128 ... 383, so an error is at most 383
// levels, and no entry ever sums more than 16 of them (16 x 383 < 32768): 16-bit
// errors suffice. The first pixel of a row sends nothing below-left; what the
// last pixel sends right and below-right is lost.
//
// Two error rows of width + 1 entries (red, green, blue) hold the errors flowing
// into the current row and those collected for the row below; they change roles
// at every row, also across bands, so a picture dithered in bands comes out as it
// would in one piece.
//
// The shares that go to the right and to the row below are held aside until an
// entry is complete, so each entry of the row below is written once; the values
// are those of adding each share into the rows as it arises. The rows of a band
// are dithered side by side, each a little behind the one above (see
// ditherGroup), which gives the same result as row after row.
//
// This is the plain kernel, which runs everywhere, and the table of kernels;
// the vector ones are in x86kernels.cpp and wasmkernels.cpp.

#include <array>
#include <cstring>
#include <utility>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "colour/dithergroup.h"
#include "common/failure.h"
#include "common/kernels.h"

namespace {

// Picture being dithered.
uint16_t ditherWidth = 0;
const uint8_t* ditherPalette = nullptr;
int16_t* currentErrors = nullptr;  // errors flowing into the row being processed
int16_t* nextErrors = nullptr;     // errors collected for the row below

// Pixel value plus error (-128 ... 383) to its cube level, limited to 0 ... 255,
// cut to 5 bits and put in place in the cell index.
constexpr int valueOffset = 128;
constexpr int valueRange = 512;

constexpr std::array<uint16_t, valueRange> makeLevelTable(int shift) {
    std::array<uint16_t, valueRange> table{};
    for (int i = 0; i < valueRange; ++i) {
        const int v = i < valueOffset ? 0 : i > valueOffset + 255 ? 255 : i - valueOffset;
        table[i] = uint16_t((v >> 3) << shift);
    }
    return table;
}
constexpr std::array<uint16_t, valueRange> redCell = makeLevelTable(10);
constexpr std::array<uint16_t, valueRange> greenCell = makeLevelTable(5);
constexpr std::array<uint16_t, valueRange> blueCell = makeLevelTable(0);

inline int cellOf(int r, int g, int b) {
    return redCell[r + valueOffset] | greenCell[g + valueOffset] | blueCell[b + valueOffset];
}

// Whole levels of an error in sixteenths, rounded and limited to -128 ... 128.
inline int errorLevels(int e) {
    int q = (e + 8) >> 4;
    q = q < -128 ? -128 : q;
    return q > 128 ? 128 : q;
}

// One row being dithered: where its pixels, errors and indices are, and the
// errors still on their way: the share of the last pixel for the pixel to its
// right (7d), entry x - 1 of the row below still without its last share (3d of
// pixel x), and entry x with only its first share (1d of pixel x - 1). Entries
// below are written once, when they are complete.
struct RowWork {
    const uint8_t* rgb;
    const int16_t* current;
    int16_t* next;
    uint8_t* index;
    int rightR, rightG, rightB;
    int belowLeftR, belowLeftG, belowLeftB;
    int belowR, belowG, belowB;
};

inline void startRow(RowWork& row, int16_t* next, int16_t* current, uint8_t* indexRow, const uint8_t* rgbRow) {
    row = RowWork{rgbRow, current, next, indexRow, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Maps pixel x of a row and hands its error on.
inline void ditherPixel(RowWork& row, int x, const uint8_t* palette, const uint8_t* table) {
    const uint8_t* pixel = row.rgb + 3 * x;
    const int16_t* in = row.current + 3 * x;
    const int r = pixel[0] + errorLevels(in[0] + row.rightR);
    const int g = pixel[1] + errorLevels(in[1] + row.rightG);
    const int b = pixel[2] + errorLevels(in[2] + row.rightB);
    const int index = table[cellOf(r, g, b)];
    row.index[x] = uint8_t(index);
    const uint8_t* colour = palette + 3 * index;
    const int dR = r - colour[0], dG = g - colour[1], dB = b - colour[2];
    row.rightR = 7 * dR, row.rightG = 7 * dG, row.rightB = 7 * dB;
    if (x > 0) {
        int16_t* out = row.next + 3 * (x - 1);
        out[0] = int16_t(row.belowLeftR + 3 * dR);
        out[1] = int16_t(row.belowLeftG + 3 * dG);
        out[2] = int16_t(row.belowLeftB + 3 * dB);
    }
    row.belowLeftR = row.belowR + 5 * dR, row.belowLeftG = row.belowG + 5 * dG, row.belowLeftB = row.belowB + 5 * dB;
    row.belowR = dR, row.belowG = dG, row.belowB = dB;
}

// After the last pixel (x = width - 1): the two entries below that are left.
inline void finishRow(RowWork& row, int width) {
    int16_t* tail = row.next + 3 * width;
    if (width > 0) {
        tail[-3] = int16_t(row.belowLeftR), tail[-2] = int16_t(row.belowLeftG), tail[-1] = int16_t(row.belowLeftB);
    }
    tail[0] = int16_t(row.belowR), tail[1] = int16_t(row.belowG), tail[2] = int16_t(row.belowB);
}

// The plain kernel: RowWork and the functions above.
struct PlainRow {
    RowWork row;
    void start(int16_t* next, int16_t* current, uint8_t* indexRow, const uint8_t* rgbRow) {
        startRow(row, next, current, indexRow, rgbRow);
    }
    inline void pixel(int x, int width) {
        ditherPixel(row, x, ditherPalette, backwardTable);
        if (x == width - 1) finishRow(row, width);
    }
    inline void inside(int x) { ditherPixel(row, x, ditherPalette, backwardTable); }
};

void ditherGroupPlain(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                      uint8_t* index) {
    ditherGroupWith<PlainRow>(rows, width, errorsA, errorsB, rgb, index);
}

// The kernel that ditherBand uses for the picture begun last.
void (*groupKernel)(int, int, int16_t*, int16_t*, const uint8_t*, uint8_t*) = ditherGroupPlain;
int kernelOverride = -1;  // a kernel set by setDitherKernel, or -1

}  // namespace

const DitherKernel ditherKernels[] = {
    {"scalar", anyProcessor, nullptr, ditherGroupPlain},
#if defined(__x86_64__) || defined(__i386__)
    {"sse2", processorHasSse2, startDitherSse2, ditherGroupSse2},
    {"avx2", processorHasAvx2, startDitherSse2, ditherGroupAvx2},
    {"avx512", processorHasAvx512AndBmi2, startDitherAvx512, ditherGroupAvx512},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", processorHasWasmSimd, startDitherWasmSimd, ditherGroupWasmSimd},
#endif
};
const int ditherKernelCount = sizeof ditherKernels / sizeof ditherKernels[0];

static const DitherKernel* const widestDitherKernel = bestSupportedKernel(ditherKernels, ditherKernelCount);

const DitherKernel& activeDitherKernel() {
    return kernelOverride >= 0 ? ditherKernels[kernelOverride] : *widestDitherKernel;
}

void setDitherKernel(int kernel) { kernelOverride = kernel >= 0 && kernel < ditherKernelCount ? kernel : -1; }

void startDither(uint16_t width, const uint8_t* colourTable, int16_t* errorRow0, int16_t* errorRow1) {
    ditherWidth = width;
    ditherPalette = colourTable;
    const DitherKernel& kernel = activeDitherKernel();
    groupKernel = kernel.ditherGroup;
    if (kernel.start) kernel.start(colourTable);
    currentErrors = errorRow0;
    nextErrors = errorRow1;
}

void ditherRow(uint16_t width, int16_t* next, int16_t* current, uint8_t* indexRow, const uint8_t* rgbRow) {
    RowWork row;
    startRow(row, next, current, indexRow, rgbRow);
    for (int x = 0; x < width; ++x) ditherPixel(row, x, ditherPalette, backwardTable);
    finishRow(row, width);
}

void ditherBand(int rows, const uint8_t* rgbBand, uint8_t* indexBand) {
    if (backwardTable == nullptr || ditherPalette == nullptr || currentErrors == nullptr) {
        internalPanic(22);
        return;
    }
    const int width = ditherWidth;
    if (width == 0) {
        // Nothing to map; the errors of an empty row are all 0.
        for (int y = 0; y < rows; ++y) {
            std::swap(currentErrors, nextErrors);
            nextErrors[0] = nextErrors[1] = nextErrors[2] = 0;
        }
        return;
    }
    for (int y = 0; y < rows; y += groupRows) {
        const int group = rows - y < groupRows ? rows - y : groupRows;
        // Each row exchanges the roles of the two error rows.
        groupKernel(group, width, nextErrors, currentErrors, rgbBand + size_t(y) * width * 3,
                    indexBand + size_t(y) * width);
        if (group % 2 != 0) std::swap(currentErrors, nextErrors);
    }
}
