// The schedule of the dithering kernels (colour/dither.cpp explains the
// dithering itself): the rows of a band go side by side in groups, each row a
// little behind the one above. Shared by the plain kernel of dither.cpp, the
// x86 ones (colour/x86kernels.cpp) and the WebAssembly SIMD one
// (colour/wasmkernels.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// Rows dithered side by side. Pixel x of a row needs entry x of the errors from
// the row above complete, which it is once that row has done pixel x + 1; so row
// j of a group runs 2 pixels behind row j - 1 (lag). A row writes into the error
// row that the row above it read from, and only at entries that row has passed,
// so the two error rows still suffice. The rows then form independent chains of
// dependent steps that the processor can overlap, and the result is the same as
// row after row.
constexpr int groupRows = 8;
constexpr int lag = 2;

// The steady steps of a full group: row j at pixel t - lag * j.
template <class Row, int... J>
[[gnu::always_inline]] inline void runSteady(Row* work, int from, int to, std::integer_sequence<int, J...>) {
    Row local[] = {work[J]...};
    for (int t = from; t < to; ++t) (local[J].inside(t - lag * J), ...);
    ((work[J] = local[J]), ...);
}

// Dithers rows (1 ... groupRows) rows; the first reads errorsA and writes errorsB,
// the next the other way round, and so on. Row is the per-row work of a kernel
// (dither.cpp's plain row, x86kernels.cpp's vector rows, or the WebAssembly
// SIMD row): start, pixel(x, width) for any pixel, and inside(x) for a pixel
// neither first nor last in its row.
template <class Row>
[[gnu::always_inline]] inline void ditherGroupWith(int rows, int width, int16_t* errorsA, int16_t* errorsB,
                                                   const uint8_t* rgb, uint8_t* index) {
    Row work[groupRows];
    for (int j = 0; j < rows; ++j) {
        const bool even = j % 2 == 0;
        work[j].start(even ? errorsB : errorsA, even ? errorsA : errorsB, index + size_t(j) * width,
                      rgb + size_t(j) * width * 3);
    }
    const int steps = width + lag * (rows - 1);
    // Steps in which every row of a full group is at a pixel inside the row (not
    // its first, not its last): there the rows run from copies held in registers,
    // each at a pixel known to be inside.
    int steadyFrom = steps, steadyTo = steps;
    if (rows == groupRows && width - 1 > lag * (groupRows - 1) + 1) {
        steadyFrom = lag * (groupRows - 1) + 1;
        steadyTo = width - 1;
    }
    const auto generic = [&](int from, int to) {
        for (int t = from; t < to; ++t) {
            // Rows whose pixel t - lag * j lies in the row: j from first to last.
            const int first = t < width ? 0 : (t - width) / lag + 1;
            const int last = t / lag < rows - 1 ? t / lag : rows - 1;
            for (int j = first; j <= last; ++j) {
                const int x = t - lag * j;
                work[j].pixel(x, width);
            }
        }
    };
    generic(0, steadyFrom);
    if (steadyFrom < steadyTo) runSteady(work, steadyFrom, steadyTo, std::make_integer_sequence<int, groupRows>());
    generic(steadyTo, steps);
}

// The colour table as the vector kernels read it, 4 bytes a colour (the fourth
// 0), into wide (256 colours). Only the colours the backward table (cells
// entries) names are copied: a caller's table may hold no more than those.
inline void widenPalette(const uint8_t* colourTable, const uint8_t* backward, int cells, uint8_t* wide) {
    int used = 0;
    if (backward != nullptr)
        for (int cell = 0; cell < cells; ++cell) used = backward[cell] > used ? backward[cell] : used;
    std::memset(wide, 0, 256 * 4);
    if (colourTable != nullptr)
        for (int i = 0; i <= used; ++i)
            for (int k = 0; k < 3; ++k) wide[4 * i + k] = colourTable[3 * i + k];
}
