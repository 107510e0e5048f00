// The encoder's kernels in WebAssembly SIMD (128-bit vectors), for the browser
// module built with -msimd128; empty in every other build. fdct.cpp lists the
// transform and quantization of eight blocks as the wasmSimd kernel variant; it
// gives the integers of the scalar path (tests/web/kernels_test.cpp checks it).
//
// The transform itself is fdct.cpp's four-lane one (fdctFourLanes), which the
// compiler turns into one vector instruction per step for the four blocks.
// What the compiler leaves to single values is done here in vectors: moving
// the samples of four blocks into the lanes (a 4 x 8 transposition of 16-bit
// values per row, widened to 32 bits), moving the coefficients back with the
// limit to -1023..1023 (saturating narrowing does the packing), and the
// quantization, eight coefficients at a time.
#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include "common/common.h"
#include "jpeg/encode/jpegenc.h"

namespace {

// Samples of four blocks into lanes: in[i][l] = blocks[l][i].
inline void toLanes(int16_t* const* blocks, int32_t (*in)[4]) {
    for (int row = 0; row < 64; row += 8) {
        const v128_t a0 = wasm_v128_load(blocks[0] + row), a1 = wasm_v128_load(blocks[1] + row);
        const v128_t a2 = wasm_v128_load(blocks[2] + row), a3 = wasm_v128_load(blocks[3] + row);
        // Pairs of blocks interleaved (a0[0] a1[0] a0[1] a1[1] ...), then the
        // pairs: four samples i of the four blocks in each 64-bit half.
        const v128_t low01 = wasm_i16x8_shuffle(a0, a1, 0, 8, 1, 9, 2, 10, 3, 11);
        const v128_t high01 = wasm_i16x8_shuffle(a0, a1, 4, 12, 5, 13, 6, 14, 7, 15);
        const v128_t low23 = wasm_i16x8_shuffle(a2, a3, 0, 8, 1, 9, 2, 10, 3, 11);
        const v128_t high23 = wasm_i16x8_shuffle(a2, a3, 4, 12, 5, 13, 6, 14, 7, 15);
        const v128_t parts[4] = {wasm_i32x4_shuffle(low01, low23, 0, 4, 1, 5), wasm_i32x4_shuffle(low01, low23, 2, 6, 3, 7),
                                 wasm_i32x4_shuffle(high01, high23, 0, 4, 1, 5),
                                 wasm_i32x4_shuffle(high01, high23, 2, 6, 3, 7)};
        for (int k = 0; k < 4; k++) {
            wasm_v128_store(in[row + 2 * k], wasm_i32x4_extend_low_i16x8(parts[k]));
            wasm_v128_store(in[row + 2 * k + 1], wasm_i32x4_extend_high_i16x8(parts[k]));
        }
    }
}

// A quotient truncated toward zero (an integer of at most 2^15 in size, held
// exactly in single precision) to a 32-bit integer: added to 1.5 * 2^23 it is
// the low bits of the sum, whose floats have a spacing of 1 from 2^23 to 2^24.
// Cheaper in the engines than the saturating conversion, which must handle
// values no quotient here can have.
inline v128_t integerOf(v128_t truncated) {
    const v128_t magic = wasm_f32x4_splat(12582912.0f);
    return wasm_i32x4_sub(wasm_f32x4_add(truncated, magic), magic);
}

// The reverse: a 32-bit integer of less than 2^22 in size as a float, exactly,
// its bits added to those of 1.5 * 2^23 (the integer lands in the mantissa).
// The compiler turns the conversion of a widened 16-bit value (the instruction
// made for it) into one conversion per lane, eight instructions where this
// takes two.
inline v128_t floatOf(v128_t integer) {
    const v128_t magic = wasm_f32x4_splat(12582912.0f);
    return wasm_f32x4_sub(wasm_i32x4_add(integer, magic), magic);
}

// quantize (common/common.h) of eight coefficients: v + (v < 0 ? -(q >> 1) :
// q >> 1) in 16 bits, divided by q in single precision and truncated.
inline v128_t quantizeEight(v128_t v, v128_t q) {
    const v128_t sign = wasm_i16x8_shr(v, 15);
    const v128_t half = wasm_i16x8_sub(wasm_v128_xor(wasm_i16x8_shr(q, 1), sign), sign);
    const v128_t sum = wasm_i16x8_add(v, half);
    const v128_t divisorLow = floatOf(wasm_i32x4_extend_low_i16x8(q));
    const v128_t divisorHigh = floatOf(wasm_i32x4_extend_high_i16x8(q));
    const v128_t low = wasm_f32x4_div(floatOf(wasm_i32x4_extend_low_i16x8(sum)), divisorLow);
    const v128_t high = wasm_f32x4_div(floatOf(wasm_i32x4_extend_high_i16x8(sum)), divisorHigh);
    return wasm_i16x8_narrow_i32x4(integerOf(wasm_f32x4_trunc(low)), integerOf(wasm_f32x4_trunc(high)));
}

// Coefficients in lanes back to the four blocks, limited and quantized with
// each block's table.
inline void fromLanes(const int32_t (*out)[4], int16_t* const* blocks, const int16_t* const* tables) {
    // The saturating narrowing to 16 bits keeps every value the limit gives.
    const v128_t lowest = wasm_i16x8_splat(-1023), highest = wasm_i16x8_splat(1023);
    auto limited = [&](int k) {
        const v128_t narrowed = wasm_i16x8_narrow_i32x4(wasm_v128_load(out[k]), wasm_v128_load(out[k + 1]));
        return wasm_i16x8_min(wasm_i16x8_max(narrowed, lowest), highest);
    };
    for (int row = 0; row < 64; row += 8) {
        // Coefficients k and k + 1 of the four blocks as 16-bit values, then
        // the transposition of toLanes undone.
        v128_t pairs[4];
        for (int k = 0; k < 4; k++) pairs[k] = limited(row + 2 * k);
        // pairs[k] = (b0 b1 b2 b3 of coefficient 2k, the same of 2k + 1).
        const v128_t low01 = wasm_i32x4_shuffle(pairs[0], pairs[1], 0, 2, 4, 6);  // b0 b1 of 0, 1, 2, 3
        const v128_t low23 = wasm_i32x4_shuffle(pairs[0], pairs[1], 1, 3, 5, 7);  // b2 b3 of 0, 1, 2, 3
        const v128_t high01 = wasm_i32x4_shuffle(pairs[2], pairs[3], 0, 2, 4, 6);
        const v128_t high23 = wasm_i32x4_shuffle(pairs[2], pairs[3], 1, 3, 5, 7);
        const v128_t block[4] = {wasm_i16x8_shuffle(low01, high01, 0, 2, 4, 6, 8, 10, 12, 14),
                                 wasm_i16x8_shuffle(low01, high01, 1, 3, 5, 7, 9, 11, 13, 15),
                                 wasm_i16x8_shuffle(low23, high23, 0, 2, 4, 6, 8, 10, 12, 14),
                                 wasm_i16x8_shuffle(low23, high23, 1, 3, 5, 7, 9, 11, 13, 15)};
        for (int l = 0; l < 4; l++)
            wasm_v128_store(blocks[l] + row, quantizeEight(block[l], wasm_v128_load(tables[l] + row)));
    }
}

}  // namespace

void fdctQuantizeEightWasmSimd(int16_t* const* blocks, const int16_t* const* tables) {
    for (int half = 0; half < 8; half += 4) {
        alignas(16) int32_t in[64][4];
        alignas(16) int32_t out[64][4];
        toLanes(blocks + half, in);
        fdctFourLanes(in, out);
        fromLanes(out, blocks + half, tables + half);
    }
}

#endif
