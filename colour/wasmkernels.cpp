// The dithering kernel in WebAssembly SIMD (128-bit vectors), for the browser
// module built with -msimd128; empty in every other build. It is the x86
// vector kernel (x86kernels.cpp) in WebAssembly's operations: the three
// primaries of a pixel side by side in the 16-bit lanes of one vector (red,
// green, blue, and a fourth lane whose value is never used), the same integer
// steps as the plain kernel, every value inside 16 bits. It gives the plain kernel's indices and errors
// (tests/web/kernels_test.cpp checks it).
//
// An error entry is written as 4 lanes, 8 bytes: the fourth lane writes over the
// red of entry x, which this row writes whole at its next pixel, before any row
// reads it, while the row above has read its entry x already (the rows have
// width + 1 entries). The last entries of a row are stored lane by lane.
#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstring>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "colour/dithergroup.h"

namespace {

uint8_t paletteWide[256 * 4];  // the picture's colour table, 4 bytes a colour (the fourth 0)

struct WasmRow {
    const uint8_t* rgb;
    const int16_t* current;
    int16_t* next;
    uint8_t* index;
    v128_t rightRounded;  // 7d of the last pixel, plus 8 (the rounding of the incoming error)
    v128_t belowLeft;     // entry x - 1 below without its last share
    v128_t below;         // entry x below with its first share only

    void start(int16_t* nextRow, int16_t* currentRow, uint8_t* indexRow, const uint8_t* rgbRow) {
        rgb = rgbRow, current = currentRow, next = nextRow, index = indexRow;
        rightRounded = wasm_i16x8_splat(8);
        belowLeft = below = wasm_i16x8_splat(0);
    }

    [[gnu::always_inline]] inline void pixel(int x, int width) {
        const uint8_t* p = rgb + 3 * x;
        // Four bytes of the row where there are four (the fourth is unused);
        // the last pixel's three one by one.
        const v128_t bytes = x != width - 1 ? wasm_v128_load32_zero(p)
                                            : wasm_i32x4_make(int32_t(p[0] | p[1] << 8 | p[2] << 16), 0, 0, 0);
        const v128_t value = wasm_u16x8_extend_low_u8x16(bytes);
        const v128_t in = wasm_i16x8_replace_lane(wasm_v128_load32_zero(current + 3 * x), 2, current[3 * x + 2]);
        v128_t q = wasm_i16x8_shr(wasm_i16x8_add(in, rightRounded), 4);
        q = wasm_i16x8_min(wasm_i16x8_max(q, wasm_i16x8_splat(-128)), wasm_i16x8_splat(128));
        const v128_t v = wasm_i16x8_add(value, q);
        const v128_t level =
            wasm_u16x8_shr(wasm_i16x8_min(wasm_i16x8_max(v, wasm_i16x8_splat(0)), wasm_i16x8_splat(255)), 3);
        // red * 1024 + green * 32 in the first 32-bit lane, blue in the second.
        const v128_t parts = wasm_i32x4_dot_i16x8(level, wasm_i16x8_make(1024, 32, 1, 0, 0, 0, 0, 0));
        const int cell = wasm_i32x4_extract_lane(parts, 0) + wasm_i32x4_extract_lane(parts, 1);
        const int chosen = backwardTable[cell];
        index[x] = uint8_t(chosen);
        const v128_t colour = wasm_u16x8_extend_low_u8x16(wasm_v128_load32_zero(paletteWide + 4 * chosen));
        const v128_t d = wasm_i16x8_sub(v, colour);
        rightRounded = wasm_i16x8_add(wasm_i16x8_mul(d, wasm_i16x8_splat(7)), wasm_i16x8_splat(8));
        if (x > 0) {
            const v128_t out = wasm_i16x8_add(belowLeft, wasm_i16x8_mul(d, wasm_i16x8_splat(3)));
            wasm_v128_store64_lane(next + 3 * (x - 1), out, 0);
        }
        belowLeft = wasm_i16x8_add(below, wasm_i16x8_mul(d, wasm_i16x8_splat(5)));
        below = d;
        if (x == width - 1) finish(width);
    }

    // A pixel neither first nor last in its row (no width: none is the last).
    [[gnu::always_inline]] inline void inside(int x) { pixel(x, 0); }

    void finish(int width) {
        int16_t* tail = next + 3 * width;
        tail[-3] = wasm_i16x8_extract_lane(belowLeft, 0);
        tail[-2] = wasm_i16x8_extract_lane(belowLeft, 1);
        tail[-1] = wasm_i16x8_extract_lane(belowLeft, 2);
        tail[0] = wasm_i16x8_extract_lane(below, 0);
        tail[1] = wasm_i16x8_extract_lane(below, 1);
        tail[2] = wasm_i16x8_extract_lane(below, 2);
    }
};

}  // namespace

void startDitherWasmSimd(const uint8_t* colourTable) {
    widenPalette(colourTable, backwardTable, cubeCells, paletteWide);
}

void ditherGroupWasmSimd(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                         uint8_t* index) {
    ditherGroupWith<WasmRow>(rows, width, errorsA, errorsB, rgb, index);
}

#endif
