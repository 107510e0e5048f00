// The encoder's kernels in WebAssembly SIMD (128-bit vectors), for the browser
// module built with -msimd128; empty in every other build. fdct.cpp lists the
// transform and quantization of eight blocks as the wasmSimd kernel variant; it
// gives the integers of the scalar path (tests/web/kernels_test.cpp checks it).
//
// The transform is fdct.cpp's direct two-dimensional one, in 16-bit lanes: the
// eight lanes of a vector hold the same sample, sum or coefficient of the eight
// blocks. Every sum of samples the derivation forms is within +-8192, so the
// fold and the butterflies are 16-bit additions, twice the blocks per
// instruction of fdct.cpp's 32-bit lanes; the products with the cosine
// constants are 32-bit: two sums of four blocks interleaved, times their two
// constants, in one dot product of 16-bit lanes (makefdctwasm.py explains the
// rest and writes the code of the groups below). The samples go into the lanes
// and the coefficients back into their blocks through 8 x 8 transpositions of
// 16-bit values, and the quantization takes eight coefficients at a time.
//
// The filling of a whole 16 x 8 unit of the 2:1 colour layout from palette
// pixels (pipeline.cpp's unitFillKernels lists it) gives the portable kernel's
// blocks; it is explained where it begins. So are the zig-zag order and the
// Huffman coder (huffenc.cpp's kernel tables list them), which write the
// portable coder's bytes.
#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "jpeg/encode/encoder.h"
#include "jpeg/encode/huffcoder.h"
#include "jpeg/encode/jpegenc.h"

namespace {

// The same value of eight blocks, one per lane. Vector arithmetic on it is
// 16-bit and exact: no value the transform forms can pass 16 bits.
typedef int16_t Lanes __attribute__((vector_size(16), aligned(16)));

// Eight rows of eight 16-bit values transposed: v[i] lane j becomes v[j] lane i.
// The rows are passed one by one and the result returned whole, so that no
// copy of an array of vectors becomes a call to memcpy.
struct Eight {
    v128_t v[8];
};
[[gnu::always_inline]] inline Eight transposed(v128_t r0, v128_t r1, v128_t r2, v128_t r3, v128_t r4, v128_t r5,
                                               v128_t r6, v128_t r7) {
    // Pairs of rows interleaved, then pairs of pairs, then the halves.
    const v128_t p0 = wasm_i16x8_shuffle(r0, r1, 0, 8, 1, 9, 2, 10, 3, 11);
    const v128_t p1 = wasm_i16x8_shuffle(r0, r1, 4, 12, 5, 13, 6, 14, 7, 15);
    const v128_t p2 = wasm_i16x8_shuffle(r2, r3, 0, 8, 1, 9, 2, 10, 3, 11);
    const v128_t p3 = wasm_i16x8_shuffle(r2, r3, 4, 12, 5, 13, 6, 14, 7, 15);
    const v128_t p4 = wasm_i16x8_shuffle(r4, r5, 0, 8, 1, 9, 2, 10, 3, 11);
    const v128_t p5 = wasm_i16x8_shuffle(r4, r5, 4, 12, 5, 13, 6, 14, 7, 15);
    const v128_t p6 = wasm_i16x8_shuffle(r6, r7, 0, 8, 1, 9, 2, 10, 3, 11);
    const v128_t p7 = wasm_i16x8_shuffle(r6, r7, 4, 12, 5, 13, 6, 14, 7, 15);
    const v128_t q0 = wasm_i32x4_shuffle(p0, p2, 0, 4, 1, 5);  // columns 0, 1 of rows 0-3
    const v128_t q1 = wasm_i32x4_shuffle(p0, p2, 2, 6, 3, 7);  // columns 2, 3
    const v128_t q2 = wasm_i32x4_shuffle(p1, p3, 0, 4, 1, 5);
    const v128_t q3 = wasm_i32x4_shuffle(p1, p3, 2, 6, 3, 7);
    const v128_t q4 = wasm_i32x4_shuffle(p4, p6, 0, 4, 1, 5);  // the same of rows 4-7
    const v128_t q5 = wasm_i32x4_shuffle(p4, p6, 2, 6, 3, 7);
    const v128_t q6 = wasm_i32x4_shuffle(p5, p7, 0, 4, 1, 5);
    const v128_t q7 = wasm_i32x4_shuffle(p5, p7, 2, 6, 3, 7);
    return {{wasm_i64x2_shuffle(q0, q4, 0, 2), wasm_i64x2_shuffle(q0, q4, 1, 3), wasm_i64x2_shuffle(q1, q5, 0, 2),
             wasm_i64x2_shuffle(q1, q5, 1, 3), wasm_i64x2_shuffle(q2, q6, 0, 2), wasm_i64x2_shuffle(q2, q6, 1, 3),
             wasm_i64x2_shuffle(q3, q7, 0, 2), wasm_i64x2_shuffle(q3, q7, 1, 3)}};
}

// A coefficient limited to -1023..1023.
[[gnu::always_inline]] inline Lanes limited(Lanes v) {
    return (Lanes)wasm_i16x8_min(wasm_i16x8_max((v128_t)v, wasm_i16x8_splat(-1023)), wasm_i16x8_splat(1023));
}

// Two sums side by side for a dot product: (a, b) of blocks 0-3, then of 4-7.
struct Pair {
    v128_t low, high;
};
[[gnu::always_inline]] inline Pair interleaved(Lanes a, Lanes b) {
    return {wasm_i16x8_shuffle((v128_t)a, (v128_t)b, 0, 8, 1, 9, 2, 10, 3, 11),
            wasm_i16x8_shuffle((v128_t)a, (v128_t)b, 4, 12, 5, 13, 6, 14, 7, 15)};
}

// wa a + wb b in 32-bit lanes, for one half of a pair.
[[gnu::always_inline]] inline v128_t products(v128_t half, int16_t wa, int16_t wb) {
    return wasm_i32x4_dot_i16x8(half, wasm_i16x8_make(wa, wb, wa, wb, wa, wb, wa, wb));
}

// The 32-bit sums of both halves rounded (halves upward), shifted and narrowed
// to 16 bits (no such coefficient can leave -1023..1023: makefdctwasm.py
// limits only those that can).
template <int shift>
[[gnu::always_inline]] inline Lanes rounded(v128_t low, v128_t high) {
    const v128_t half = wasm_i32x4_splat(1 << (shift - 1));
    low = wasm_i32x4_shr(wasm_i32x4_add(low, half), shift);
    high = wasm_i32x4_shr(wasm_i32x4_add(high, half), shift);
    return (Lanes)wasm_i16x8_narrow_i32x4(low, high);
}

// A coefficient from the sums of one or two pairs and their constants.
template <int shift>
[[gnu::always_inline]] inline Lanes descaled(const Pair& p, int16_t wa, int16_t wb) {
    return rounded<shift>(products(p.low, wa, wb), products(p.high, wa, wb));
}
template <int shift>
[[gnu::always_inline]] inline Lanes descaled(const Pair& p, int16_t wa, int16_t wb, const Pair& q, int16_t wc,
                                             int16_t wd) {
    return rounded<shift>(wasm_i32x4_add(products(p.low, wa, wb), products(q.low, wc, wd)),
                          wasm_i32x4_add(products(p.high, wa, wb), products(q.high, wc, wd)));
}

// The transform of eight blocks, in[i] sample i and out[k] coefficient k of
// every block, within -1023..1023: fdct.cpp's fold and row butterflies, then
// the four groups of makefdctwasm.py.
[[gnu::always_inline]] inline void fdctEightLanes(const Lanes* in, Lanes* out) {
    // Fold through the centre (s, d) and row butterflies: the 16 inputs of each
    // group ee, oo, oe, eo, indexed 4 x + y.
    Lanes groups[4][16];
    for (int x = 0; x < 4; x++) {
        for (int y = 0; y < 4; y++) {
            const int n = 8 * x + y;
            const Lanes s0 = in[n] + in[63 - n];
            const Lanes s1 = in[n + 7 - 2 * y] + in[56 - 8 * x + y];
            const Lanes d0 = in[n] - in[63 - n];
            const Lanes d1 = in[n + 7 - 2 * y] - in[56 - 8 * x + y];
            groups[0][4 * x + y] = s0 + s1;
            groups[1][4 * x + y] = s0 - s1;
            groups[2][4 * x + y] = d0 + d1;
            groups[3][4 * x + y] = d0 - d1;
        }
    }
    // Written by makefdctwasm.py.
    {  // u and v even
        const Lanes ee00 = groups[0][0];
        const Lanes ee01 = groups[0][1];
        const Lanes ee02 = groups[0][2];
        const Lanes ee03 = groups[0][3];
        const Lanes ee10 = groups[0][4];
        const Lanes ee11 = groups[0][5];
        const Lanes ee12 = groups[0][6];
        const Lanes ee13 = groups[0][7];
        const Lanes ee20 = groups[0][8];
        const Lanes ee21 = groups[0][9];
        const Lanes ee22 = groups[0][10];
        const Lanes ee23 = groups[0][11];
        const Lanes ee30 = groups[0][12];
        const Lanes ee31 = groups[0][13];
        const Lanes ee32 = groups[0][14];
        const Lanes ee33 = groups[0][15];
        const Lanes ee0_b0 = ee00 - ee03;
        const Lanes ee1_b0 = ee10 - ee13;
        const Lanes ee2_b0 = ee20 - ee23;
        const Lanes ee3_b0 = ee30 - ee33;
        const Lanes ee0_b1 = ee01 - ee02;
        const Lanes ee1_b1 = ee11 - ee12;
        const Lanes ee2_b1 = ee21 - ee22;
        const Lanes ee3_b1 = ee31 - ee32;
        const Lanes ee0_m = ee00 + ee03 - ee01 - ee02;
        const Lanes ee1_m = ee10 + ee13 - ee11 - ee12;
        const Lanes ee2_m = ee20 + ee23 - ee21 - ee22;
        const Lanes ee3_m = ee30 + ee33 - ee31 - ee32;
        const Lanes ee0_p = ee00 + ee03 + ee01 + ee02;
        const Lanes ee1_p = ee10 + ee13 + ee11 + ee12;
        const Lanes ee2_p = ee20 + ee23 + ee21 + ee22;
        const Lanes ee3_p = ee30 + ee33 + ee31 + ee32;
        const Lanes ee_b0b0 = ee0_b0 - ee3_b0;
        const Lanes ee_b0b1 = ee0_b1 - ee3_b1;
        const Lanes ee_b0m = ee0_m - ee3_m;
        const Lanes ee_b0p = ee0_p - ee3_p;
        const Lanes ee_b1b0 = ee1_b0 - ee2_b0;
        const Lanes ee_b1b1 = ee1_b1 - ee2_b1;
        const Lanes ee_b1m = ee1_m - ee2_m;
        const Lanes ee_b1p = ee1_p - ee2_p;
        const Lanes ee_mb0 = ee0_b0 + ee3_b0 - ee1_b0 - ee2_b0;
        const Lanes ee_mb1 = ee0_b1 + ee3_b1 - ee1_b1 - ee2_b1;
        const Lanes ee_mm = ee0_m + ee3_m - ee1_m - ee2_m;
        const Lanes ee_mp = ee0_p + ee3_p - ee1_p - ee2_p;
        const Lanes ee_pb0 = ee0_b0 + ee3_b0 + ee1_b0 + ee2_b0;
        const Lanes ee_pb1 = ee0_b1 + ee3_b1 + ee1_b1 + ee2_b1;
        const Lanes ee_pm = ee0_m + ee3_m + ee1_m + ee2_m;
        const Lanes ee_pp = ee0_p + ee3_p + ee1_p + ee2_p;
        const Lanes t0 = -ee_pp;
        out[0] = limited((4 - t0) >> 3);
        const Lanes t1 = -ee_pb0 + ee_pb1;
        const Lanes t2 = -ee_pb0 - ee_pb1;
        const Pair t1_t2 = interleaved(t1, t2);
        out[2] = descaled<10>(t1_t2, -49, -118);
        const Lanes t3 = -ee_pm;
        out[4] = (4 - t3) >> 3;
        out[6] = descaled<10>(t1_t2, -118, 49);
        const Lanes t4 = -ee_b0p + ee_b1p;
        const Lanes t5 = -ee_b0p - ee_b1p;
        const Pair t4_t5 = interleaved(t4, t5);
        out[16] = descaled<10>(t4_t5, -49, -118);
        const Lanes t6 = -ee_b0b0 - ee_b0b1 - ee_b1b0 + ee_b1b1;
        const Lanes t7 = -ee_b0b0 - ee_b1b1;
        const Pair t6_t7 = interleaved(t6, t7);
        out[18] = descaled<10>(t6_t7, -91, -128);
        const Lanes t8 = -ee_b0m + ee_b1m;
        const Lanes t9 = -ee_b0m - ee_b1m;
        const Pair t8_t9 = interleaved(t8, t9);
        out[20] = descaled<10>(t8_t9, -49, -118);
        const Lanes t10 = -ee_b0b0 + ee_b0b1 + ee_b1b0 + ee_b1b1;
        const Lanes t11 = -ee_b0b1 + ee_b1b0;
        const Pair t10_t11 = interleaved(t10, t11);
        out[22] = descaled<10>(t10_t11, -91, 128);
        const Lanes t12 = -ee_mp;
        out[32] = (4 - t12) >> 3;
        const Lanes t13 = -ee_mb0 + ee_mb1;
        const Lanes t14 = -ee_mb0 - ee_mb1;
        const Pair t13_t14 = interleaved(t13, t14);
        out[34] = descaled<10>(t13_t14, -49, -118);
        const Lanes t15 = -ee_mm;
        out[36] = (4 - t15) >> 3;
        out[38] = descaled<10>(t13_t14, -118, 49);
        out[48] = descaled<10>(t4_t5, -118, 49);
        out[50] = descaled<10>(t10_t11, -91, -128);
        out[52] = descaled<10>(t8_t9, -118, 49);
        out[54] = descaled<10>(t6_t7, 91, -128);
    }
    {  // u and v odd
        const Lanes oo00 = groups[1][0];
        const Lanes oo01 = groups[1][1];
        const Lanes oo02 = groups[1][2];
        const Lanes oo03 = groups[1][3];
        const Lanes oo10 = groups[1][4];
        const Lanes oo11 = groups[1][5];
        const Lanes oo12 = groups[1][6];
        const Lanes oo13 = groups[1][7];
        const Lanes oo20 = groups[1][8];
        const Lanes oo21 = groups[1][9];
        const Lanes oo22 = groups[1][10];
        const Lanes oo23 = groups[1][11];
        const Lanes oo30 = groups[1][12];
        const Lanes oo31 = groups[1][13];
        const Lanes oo32 = groups[1][14];
        const Lanes oo33 = groups[1][15];
        const Lanes t16 = -oo00 - oo01 - oo10 - oo12 - oo21 - oo23 - oo32 + oo33;
        const Lanes t17 = -oo00 - oo11 - oo22 - oo33;
        const Lanes t18 = -oo01 - oo02 - oo10 - oo13 - oo20 + oo23 - oo31 + oo32;
        const Lanes t19 = -oo02 - oo03 - oo11 + oo13 - oo20 + oo22 - oo30 + oo31;
        const Pair t16_t17 = interleaved(t16, t17);
        const Pair t18_t19 = interleaved(t18, t19);
        out[9] = descaled<10>(t16_t17, -118, -128, t18_t19, -91, -49);
        const Lanes t20 = -oo00 + oo03 + oo11 + oo12 - oo21 + oo22 - oo30 - oo33;
        const Lanes t21 = -oo00 + oo02 + oo12 + oo13 - oo20 + oo21 - oo31 + oo33;
        const Lanes t22 = -oo01 - oo03 + oo10 + oo11 - oo22 + oo23 - oo30 - oo32;
        const Lanes t23 = -oo02 + oo10 - oo23 - oo31;
        const Pair t20_t21 = interleaved(t20, t21);
        const Pair t22_t23 = interleaved(t22, t23);
        out[11] = descaled<10>(t20_t21, -91, -118, t22_t23, 49, 128);
        const Lanes t24 = -oo00 - oo02 + oo12 - oo13 + oo20 + oo21 + oo31 + oo33;
        const Lanes t25 = -oo00 - oo03 + oo11 - oo12 + oo21 + oo22 + oo30 - oo33;
        const Lanes t26 = -oo01 + oo13 + oo20 + oo32;
        const Lanes t27 = -oo01 + oo03 + oo10 - oo11 + oo22 + oo23 + oo30 - oo32;
        const Pair t24_t25 = interleaved(t24, t25);
        const Pair t26_t27 = interleaved(t26, t27);
        out[13] = descaled<10>(t24_t25, -49, -91, t26_t27, 128, 118);
        const Lanes t28 = -oo00 + oo01 + oo10 - oo12 - oo21 + oo23 + oo32 + oo33;
        const Lanes t29 = -oo01 + oo02 + oo10 - oo13 - oo20 - oo23 + oo31 + oo32;
        const Lanes t30 = -oo02 + oo03 + oo11 + oo13 - oo20 - oo22 + oo30 + oo31;
        const Lanes t31 = -oo03 + oo12 - oo21 + oo30;
        const Pair t28_t29 = interleaved(t28, t29);
        const Pair t30_t31 = interleaved(t30, t31);
        out[15] = descaled<10>(t28_t29, -49, 91, t30_t31, -118, 128);
        out[25] = descaled<10>(t24_t25, -118, -91, t26_t27, -128, -49);
        out[27] = descaled<10>(t16_t17, -49, -128, t18_t19, 91, 118);
        out[29] = descaled<10>(t28_t29, -118, 91, t30_t31, 49, -128);
        out[31] = descaled<10>(t20_t21, -91, 49, t22_t23, 118, -128);
        out[41] = descaled<10>(t20_t21, -91, -49, t22_t23, -118, -128);
        out[43] = descaled<10>(t28_t29, -118, -91, t30_t31, 49, 128);
        out[45] = descaled<10>(t16_t17, 49, -128, t18_t19, 91, -118);
        out[47] = descaled<10>(t24_t25, -118, 91, t26_t27, 128, -49);
        out[57] = descaled<10>(t28_t29, -49, -91, t30_t31, -118, -128);
        out[59] = descaled<10>(t24_t25, 49, -91, t26_t27, 128, -118);
        out[61] = descaled<10>(t20_t21, 91, -118, t22_t23, 49, -128);
        out[63] = descaled<10>(t16_t17, 118, -128, t18_t19, -91, 49);
    }
    {  // u odd, v even
        const Lanes oe00 = groups[2][0];
        const Lanes oe01 = groups[2][1];
        const Lanes oe02 = groups[2][2];
        const Lanes oe03 = groups[2][3];
        const Lanes oe10 = groups[2][4];
        const Lanes oe11 = groups[2][5];
        const Lanes oe12 = groups[2][6];
        const Lanes oe13 = groups[2][7];
        const Lanes oe20 = groups[2][8];
        const Lanes oe21 = groups[2][9];
        const Lanes oe22 = groups[2][10];
        const Lanes oe23 = groups[2][11];
        const Lanes oe30 = groups[2][12];
        const Lanes oe31 = groups[2][13];
        const Lanes oe32 = groups[2][14];
        const Lanes oe33 = groups[2][15];
        const Lanes oe0_b0 = oe00 - oe03;
        const Lanes oe0_b1 = oe01 - oe02;
        const Lanes oe0_m = oe00 + oe03 - oe01 - oe02;
        const Lanes oe0_p = oe00 + oe03 + oe01 + oe02;
        const Lanes oe1_b0 = oe10 - oe13;
        const Lanes oe1_b1 = oe11 - oe12;
        const Lanes oe1_m = oe10 + oe13 - oe11 - oe12;
        const Lanes oe1_p = oe10 + oe13 + oe11 + oe12;
        const Lanes oe2_b0 = oe20 - oe23;
        const Lanes oe2_b1 = oe21 - oe22;
        const Lanes oe2_m = oe20 + oe23 - oe21 - oe22;
        const Lanes oe2_p = oe20 + oe23 + oe21 + oe22;
        const Lanes oe3_b0 = oe30 - oe33;
        const Lanes oe3_b1 = oe31 - oe32;
        const Lanes oe3_m = oe30 + oe33 - oe31 - oe32;
        const Lanes oe3_p = oe30 + oe33 + oe31 + oe32;
        const Lanes t32 = -2 * oe0_p;
        const Lanes t33 = -2 * oe1_p;
        const Lanes t34 = -2 * oe2_p;
        const Lanes t35 = -2 * oe3_p;
        const Pair t32_t33 = interleaved(t32, t33);
        const Pair t34_t35 = interleaved(t34, t35);
        out[8] = descaled<18>(t32_t33, -22806, -19186, t34_t35, -12851, -4525);
        const Lanes t36 = -oe0_b0 - oe1_b1 - oe2_b0 + oe3_b1;
        const Lanes t37 = -oe0_b0 - oe1_b0 - oe2_b1 - oe3_b1;
        const Lanes t38 = -oe0_b1 + oe1_b1 - oe2_b0 + oe3_b0;
        const Lanes t39 = -oe0_b1 - oe1_b0 + oe2_b1 - oe3_b0;
        const Pair t36_t37 = interleaved(t36, t37);
        const Pair t38_t39 = interleaved(t38, t39);
        out[10] = descaled<10>(t36_t37, -106, -126, t38_t39, -25, -71);
        const Lanes t40 = -2 * oe0_m;
        const Lanes t41 = -2 * oe1_m;
        const Lanes t42 = -2 * oe2_m;
        const Lanes t43 = -2 * oe3_m;
        const Pair t40_t41 = interleaved(t40, t41);
        const Pair t42_t43 = interleaved(t42, t43);
        out[12] = descaled<18>(t40_t41, -22806, -19186, t42_t43, -12851, -4525);
        const Lanes t44 = -oe0_b0 - oe0_b1 + oe1_b0 - oe1_b1 + oe2_b0 + oe2_b1 + oe3_b0 - oe3_b1;
        const Lanes t45 = -oe0_b0 + oe0_b1 + oe1_b0 + oe1_b1 - oe2_b0 + oe2_b1 - oe3_b0 - oe3_b1;
        const Lanes t46 = -oe0_b0 + oe0_b1 - oe1_b0 + oe1_b1 + oe2_b0 + oe2_b1 + oe3_b0 + oe3_b1;
        const Lanes t47 = -oe0_b0 - oe0_b1 + oe1_b0 + oe1_b1 + oe2_b0 - oe2_b1 - oe3_b0 + oe3_b1;
        const Pair t44_t45 = interleaved(t44, t45);
        const Pair t46_t47 = interleaved(t46, t47);
        out[14] = descaled<18>(t44_t45, 12851, -19186, t46_t47, -22806, 4525);
        const Lanes t48 = -oe0_p - oe3_p;
        const Lanes t49 = -oe0_p + oe3_p;
        const Lanes t50 = -oe1_p - oe2_p;
        const Lanes t51 = -oe1_p + oe2_p;
        const Pair t48_t49 = interleaved(t48, t49);
        const Pair t50_t51 = interleaved(t50, t51);
        out[24] = descaled<10>(t48_t49, -25, -126, t50_t51, 106, -71);
        const Lanes t52 = -oe0_b0 + oe1_b0 + oe2_b1 - oe3_b1;
        const Lanes t53 = -oe0_b0 + oe1_b1 + oe2_b0 + oe3_b1;
        const Lanes t54 = -oe0_b1 + oe1_b0 - oe2_b1 - oe3_b0;
        const Lanes t55 = -oe0_b1 - oe1_b1 + oe2_b0 + oe3_b0;
        const Pair t52_t53 = interleaved(t52, t53);
        const Pair t54_t55 = interleaved(t54, t55);
        out[26] = descaled<10>(t52_t53, -71, -126, t54_t55, 25, -106);
        const Lanes t56 = -oe0_m - oe3_m;
        const Lanes t57 = -oe0_m + oe3_m;
        const Lanes t58 = -oe1_m - oe2_m;
        const Lanes t59 = -oe1_m + oe2_m;
        const Pair t56_t57 = interleaved(t56, t57);
        const Pair t58_t59 = interleaved(t58, t59);
        out[28] = descaled<10>(t56_t57, -25, -126, t58_t59, 106, -71);
        const Lanes t60 = -oe0_b0 - oe0_b1 - oe1_b0 - oe1_b1 - oe2_b0 + oe2_b1 - oe3_b0 + oe3_b1;
        const Lanes t61 = -oe0_b0 + oe0_b1 + oe1_b0 - oe1_b1 - oe2_b0 - oe2_b1 + oe3_b0 + oe3_b1;
        const Lanes t62 = -oe0_b0 + oe0_b1 - oe1_b0 - oe1_b1 + oe2_b0 - oe2_b1 - oe3_b0 - oe3_b1;
        const Lanes t63 = -oe0_b0 - oe0_b1 - oe1_b0 + oe1_b1 - oe2_b0 - oe2_b1 + oe3_b0 - oe3_b1;
        const Pair t60_t61 = interleaved(t60, t61);
        const Pair t62_t63 = interleaved(t62, t63);
        out[30] = descaled<18>(t60_t61, 19186, -12851, t62_t63, -22806, -4525);
        out[40] = descaled<10>(t48_t49, -126, 25, t50_t51, 71, 106);
        out[42] = descaled<10>(t52_t53, -106, -25, t54_t55, -126, 71);
        out[44] = descaled<10>(t56_t57, -126, 25, t58_t59, 71, 106);
        out[46] = descaled<18>(t60_t61, -12851, -19186, t62_t63, -4525, 22806);
        out[56] = descaled<18>(t32_t33, -4525, 12851, t34_t35, -19186, 22806);
        out[58] = descaled<10>(t36_t37, -71, 25, t38_t39, -126, 106);
        out[60] = descaled<18>(t40_t41, -4525, 12851, t42_t43, -19186, 22806);
        out[62] = descaled<18>(t44_t45, -19186, -12851, t46_t47, 4525, 22806);
    }
    {  // u even, v odd
        const Lanes eo00 = groups[3][0];
        const Lanes eo01 = groups[3][1];
        const Lanes eo02 = groups[3][2];
        const Lanes eo03 = groups[3][3];
        const Lanes eo10 = groups[3][4];
        const Lanes eo11 = groups[3][5];
        const Lanes eo12 = groups[3][6];
        const Lanes eo13 = groups[3][7];
        const Lanes eo20 = groups[3][8];
        const Lanes eo21 = groups[3][9];
        const Lanes eo22 = groups[3][10];
        const Lanes eo23 = groups[3][11];
        const Lanes eo30 = groups[3][12];
        const Lanes eo31 = groups[3][13];
        const Lanes eo32 = groups[3][14];
        const Lanes eo33 = groups[3][15];
        const Lanes eo_b00 = eo00 - eo30;
        const Lanes eo_b01 = eo01 - eo31;
        const Lanes eo_b02 = eo02 - eo32;
        const Lanes eo_b03 = eo03 - eo33;
        const Lanes eo_b10 = eo10 - eo20;
        const Lanes eo_b11 = eo11 - eo21;
        const Lanes eo_b12 = eo12 - eo22;
        const Lanes eo_b13 = eo13 - eo23;
        const Lanes eo_m0 = eo00 + eo30 - eo10 - eo20;
        const Lanes eo_m1 = eo01 + eo31 - eo11 - eo21;
        const Lanes eo_m2 = eo02 + eo32 - eo12 - eo22;
        const Lanes eo_m3 = eo03 + eo33 - eo13 - eo23;
        const Lanes eo_p0 = eo00 + eo30 + eo10 + eo20;
        const Lanes eo_p1 = eo01 + eo31 + eo11 + eo21;
        const Lanes eo_p2 = eo02 + eo32 + eo12 + eo22;
        const Lanes eo_p3 = eo03 + eo33 + eo13 + eo23;
        const Lanes t64 = -2 * eo_p0;
        const Lanes t65 = -2 * eo_p1;
        const Lanes t66 = -2 * eo_p2;
        const Lanes t67 = -2 * eo_p3;
        const Pair t64_t65 = interleaved(t64, t65);
        const Pair t66_t67 = interleaved(t66, t67);
        out[1] = descaled<18>(t64_t65, -22806, -19186, t66_t67, -12851, -4525);
        const Lanes t68 = -eo_p0 - eo_p3;
        const Lanes t69 = -eo_p0 + eo_p3;
        const Lanes t70 = -eo_p1 - eo_p2;
        const Lanes t71 = -eo_p1 + eo_p2;
        const Pair t68_t69 = interleaved(t68, t69);
        const Pair t70_t71 = interleaved(t70, t71);
        out[3] = descaled<10>(t68_t69, -25, -126, t70_t71, 106, -71);
        out[5] = descaled<10>(t68_t69, -126, 25, t70_t71, 71, 106);
        out[7] = descaled<18>(t64_t65, -4525, 12851, t66_t67, -19186, 22806);
        const Lanes t72 = -eo_b00 - eo_b02 - eo_b11 + eo_b13;
        const Lanes t73 = -eo_b00 - eo_b01 - eo_b12 - eo_b13;
        const Lanes t74 = -eo_b01 - eo_b03 - eo_b10 + eo_b12;
        const Lanes t75 = -eo_b02 + eo_b03 - eo_b10 + eo_b11;
        const Pair t72_t73 = interleaved(t72, t73);
        const Pair t74_t75 = interleaved(t74, t75);
        out[17] = descaled<10>(t72_t73, -106, -126, t74_t75, -71, -25);
        const Lanes t76 = -eo_b00 + eo_b01 - eo_b02 - eo_b03 + eo_b10 + eo_b11 + eo_b12 - eo_b13;
        const Lanes t77 = -eo_b00 + eo_b01 + eo_b02 + eo_b03 - eo_b10 - eo_b11 + eo_b12 - eo_b13;
        const Lanes t78 = -eo_b00 - eo_b01 + eo_b02 + eo_b03 + eo_b10 + eo_b11 + eo_b12 + eo_b13;
        const Lanes t79 = -eo_b00 + eo_b01 + eo_b02 - eo_b03 - eo_b10 + eo_b11 - eo_b12 + eo_b13;
        const Pair t76_t77 = interleaved(t76, t77);
        const Pair t78_t79 = interleaved(t78, t79);
        out[19] = descaled<18>(t76_t77, 4525, -22806, t78_t79, -19186, -12851);
        out[21] = descaled<18>(t76_t77, -22806, -4525, t78_t79, 12851, -19186);
        out[23] = descaled<10>(t72_t73, -71, 25, t74_t75, 106, -126);
        const Lanes t80 = -2 * eo_m0;
        const Lanes t81 = -2 * eo_m1;
        const Lanes t82 = -2 * eo_m2;
        const Lanes t83 = -2 * eo_m3;
        const Pair t80_t81 = interleaved(t80, t81);
        const Pair t82_t83 = interleaved(t82, t83);
        out[33] = descaled<18>(t80_t81, -22806, -19186, t82_t83, -12851, -4525);
        const Lanes t84 = -eo_m0 - eo_m3;
        const Lanes t85 = -eo_m0 + eo_m3;
        const Lanes t86 = -eo_m1 - eo_m2;
        const Lanes t87 = -eo_m1 + eo_m2;
        const Pair t84_t85 = interleaved(t84, t85);
        const Pair t86_t87 = interleaved(t86, t87);
        out[35] = descaled<10>(t84_t85, -25, -126, t86_t87, 106, -71);
        out[37] = descaled<10>(t84_t85, -126, 25, t86_t87, 71, 106);
        out[39] = descaled<18>(t80_t81, -4525, 12851, t82_t83, -19186, 22806);
        const Lanes t88 = -eo_b00 + eo_b01 + eo_b12 - eo_b13;
        const Lanes t89 = -eo_b00 + eo_b02 + eo_b11 + eo_b13;
        const Lanes t90 = -eo_b01 + eo_b03 + eo_b10 + eo_b12;
        const Lanes t91 = -eo_b02 - eo_b03 + eo_b10 + eo_b11;
        const Pair t88_t89 = interleaved(t88, t89);
        const Pair t90_t91 = interleaved(t90, t91);
        out[49] = descaled<10>(t88_t89, -25, -71, t90_t91, -106, -126);
        const Lanes t92 = -eo_b00 - eo_b01 - eo_b02 - eo_b03 - eo_b10 - eo_b11 + eo_b12 + eo_b13;
        const Lanes t93 = -eo_b00 + eo_b01 - eo_b02 + eo_b03 + eo_b10 - eo_b11 - eo_b12 + eo_b13;
        const Lanes t94 = -eo_b00 - eo_b01 - eo_b02 + eo_b03 - eo_b10 + eo_b11 - eo_b12 - eo_b13;
        const Lanes t95 = -eo_b00 - eo_b01 + eo_b02 - eo_b03 + eo_b10 - eo_b11 - eo_b12 - eo_b13;
        const Pair t92_t93 = interleaved(t92, t93);
        const Pair t94_t95 = interleaved(t94, t95);
        out[51] = descaled<18>(t92_t93, 19186, -12851, t94_t95, -4525, -22806);
        out[53] = descaled<18>(t92_t93, -12851, -19186, t94_t95, 22806, -4525);
        out[55] = descaled<10>(t88_t89, -126, 106, t90_t91, -71, 25);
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

// quantize (common/quantize.h) of eight coefficients: v + (v < 0 ? -(q >> 1) :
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

// Filling a 16 x 8 unit. WebAssembly has no gather, and putting a value into
// one lane of a vector is a shuffle of its own on the processors that run the
// module. What loads into every lane at once is a splat, so each palette index
// gets two entries of four 16-bit values, made once per set of tables: Y, Y,
// Cb, Cr and Cb, Cr, Y, Y. Splat from the first, a pixel's Y value lies in
// lanes 0, 1, 4 and 5, and from the second in lanes 2, 3, 6 and 7, its Cb and
// Cr values beside it either way. Each pixel of a row takes the splat that has
// its Y value in its own column's lane (of the left or right block), so that
// blends (shuffles that keep every lane in place) make a row of a block from
// eight of them. The same splats, added a pair of neighbouring pixels at a
// time, hold the pair's Cb and Cr sums side by side in two 32-bit lanes, the
// first pair's in lanes 1 and 3, the second's in lanes 0 and 2, and so on;
// blends take four pairs' sums, and a swap of neighbouring 32-bit lanes puts
// them in order. 32-bit shifts split them into Cb and Cr, each (sum + 1) >> 1,
// the rounded mean the portable kernel forms, narrowed to rows of eight.
// (Entries of eight bytes, in two tables, so that an entry's address is one
// multiply-add on x86-64, where the index scales by up to 8.)
struct UnitEntries {
    alignas(16) int16_t yFirst[256][4];
    alignas(16) int16_t chromaFirst[256][4];
};

void makeUnitEntries(const ColourTables& tables, UnitEntries& entries) {
    for (int i = 0; i < 256; i++) {
        int16_t* y = entries.yFirst[i];
        int16_t* chroma = entries.chromaFirst[i];
        y[0] = y[1] = chroma[2] = chroma[3] = tables.y[i];
        y[2] = chroma[0] = tables.cb[i];
        y[3] = chroma[1] = tables.cr[i];
    }
}

// The entries of the stream's tables (prepareUnitFillWasmSimd), and which.
UnitEntries prepared;
ColourTables preparedFor{nullptr, nullptr, nullptr};

// Lane i from b where the bit i of fromB is set, else from a.
template <int fromB>
[[gnu::always_inline]] inline v128_t blend(v128_t a, v128_t b) {
    return wasm_i16x8_shuffle(a, b, fromB & 1 ? 8 : 0, fromB & 2 ? 9 : 1, fromB & 4 ? 10 : 2, fromB & 8 ? 11 : 3,
                              fromB & 16 ? 12 : 4, fromB & 32 ? 13 : 5, fromB & 64 ? 14 : 6, fromB & 128 ? 15 : 7);
}

// The splat of the pixel in column j: its Y value in lane j % 8.
template <int j>
[[gnu::always_inline]] inline v128_t splat(const UnitEntries& e, const uint8_t* row) {
    return wasm_v128_load64_splat(j & 2 ? e.chromaFirst[row[j]] : e.yFirst[row[j]]);
}

// A row of a block from the splats of its eight pixels.
[[gnu::always_inline]] inline v128_t blockRow(const v128_t* s) {
    return blend<0xf0>(blend<0xcc>(blend<0x02>(s[0], s[1]), blend<0x08>(s[2], s[3])),
                       blend<0xcc>(blend<0x20>(s[4], s[5]), blend<0x80>(s[6], s[7])));
}

// The (Cb, Cr) sums of the four pairs of the same pixels, one pair per 32-bit lane.
[[gnu::always_inline]] inline v128_t pairSums(const v128_t* s) {
    const v128_t inPairs = blend<0xf0>(blend<0x03>(wasm_i16x8_add(s[0], s[1]), wasm_i16x8_add(s[2], s[3])),
                                       blend<0x30>(wasm_i16x8_add(s[4], s[5]), wasm_i16x8_add(s[6], s[7])));
    return wasm_i32x4_shuffle(inPairs, inPairs, 1, 0, 3, 2);
}

template <int... j>
[[gnu::always_inline]] inline void fillUnitRow(const UnitEntries& e, const uint8_t* row, int16_t (*blocks)[64],
                                               int i, std::integer_sequence<int, j...>) {
    const v128_t s[16] = {splat<j>(e, row)...};
    const v128_t left = wasm_i16x8_add(pairSums(s), wasm_i16x8_splat(1));
    const v128_t right = wasm_i16x8_add(pairSums(s + 8), wasm_i16x8_splat(1));
    // Cb in the low half of each 32-bit lane, Cr in the high half.
    const v128_t cb = wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(wasm_i32x4_shl(left, 16), 17),
                                              wasm_i32x4_shr(wasm_i32x4_shl(right, 16), 17));
    const v128_t cr = wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(left, 17), wasm_i32x4_shr(right, 17));
    // Stored last: a store could change the pixels for all the compiler knows,
    // and storing earlier would have it read them and their entries again.
    wasm_v128_store(blocks[0] + 8 * i, blockRow(s));
    wasm_v128_store(blocks[1] + 8 * i, blockRow(s + 8));
    wasm_v128_store(blocks[2] + 8 * i, cb);
    wasm_v128_store(blocks[3] + 8 * i, cr);
}

void fillUnitRows(const uint8_t* pixels, size_t stride, const UnitEntries& e, int16_t (*blocks)[64]) {
    for (int i = 0; i < 8; i++, pixels += stride)
        fillUnitRow(e, pixels, blocks, i, std::make_integer_sequence<int, 16>());
}

}  // namespace

void prepareUnitFillWasmSimd(const ColourTables& tables) {
    makeUnitEntries(tables, prepared);
    preparedFor = tables;
}

void fillUnitWasmSimd(const uint8_t* pixels, size_t stride, const ColourTables& tables, int16_t (*blocks)[64]) {
    if (tables.y == preparedFor.y && tables.cb == preparedFor.cb && tables.cr == preparedFor.cr) {
        fillUnitRows(pixels, stride, prepared, blocks);
    } else {  // tables not prepared: their entries made for this unit alone
        UnitEntries entries;
        makeUnitEntries(tables, entries);
        fillUnitRows(pixels, stride, entries, blocks);
    }
}

void fdctQuantizeEightWasmSimd(int16_t* const* blocks, const int16_t* const* tables) {
    Lanes in[64], out[64];
    for (int row = 0; row < 64; row += 8) {  // row r of the eight blocks: samples 8 r + c into in[8 r + c]
        const Eight t = transposed(wasm_v128_load(blocks[0] + row), wasm_v128_load(blocks[1] + row),
                                   wasm_v128_load(blocks[2] + row), wasm_v128_load(blocks[3] + row),
                                   wasm_v128_load(blocks[4] + row), wasm_v128_load(blocks[5] + row),
                                   wasm_v128_load(blocks[6] + row), wasm_v128_load(blocks[7] + row));
        for (int c = 0; c < 8; c++) in[row + c] = (Lanes)t.v[c];
    }
    fdctEightLanes(in, out);
    for (int row = 0; row < 64; row += 8) {  // and back: coefficients 8 r..8 r + 7 of each block
        const Eight t = transposed((v128_t)out[row], (v128_t)out[row + 1], (v128_t)out[row + 2],
                                   (v128_t)out[row + 3], (v128_t)out[row + 4], (v128_t)out[row + 5],
                                   (v128_t)out[row + 6], (v128_t)out[row + 7]);
        for (int b = 0; b < 8; b++)
            wasm_v128_store(blocks[b] + row, quantizeEight(t.v[b], wasm_v128_load(tables[b] + row)));
    }
}

// ---- Zig-zag order and the Huffman coder ----

RawBytes huffRaw;

namespace {

// Copies length bytes to out, each 0xFF followed by a stuffed 0x00; returns the
// end of what it wrote (at most twice length bytes).
uint8_t* stuffBytes(const uint8_t* bytes, size_t length, uint8_t* out) {
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const v128_t sixteen = wasm_v128_load(bytes + i);
        if (!wasm_v128_any_true(wasm_i8x16_eq(sixteen, wasm_i8x16_splat(-1)))) {
            wasm_v128_store(out, sixteen);
            out += 16;
            continue;
        }
        for (size_t j = i; j < i + 16; j++) {
            *out++ = bytes[j];
            if (bytes[j] == 0xFF) *out++ = 0x00;
        }
    }
    for (; i < length; i++) {
        *out++ = bytes[i];
        if (bytes[i] == 0xFF) *out++ = 0x00;
    }
    return out;
}

}  // namespace

// The waiting raw bytes stuffed into huff.output, after writing huff.output to
// the stream if it lacks the room.
[[gnu::noinline]] void moveRawBytes(FILE* stream) {
    if (huff.outputLength > outputBufferSize - 2 * huffRaw.length) flushOutput(stream);
    const uint8_t* end = stuffBytes(huffRaw.bytes, huffRaw.length, huff.output + huff.outputLength);
    huff.outputLength = static_cast<size_t>(end - huff.output);
    huffRaw.length = 0;
}

// The waiting raw bytes as they will be once stuffed.
size_t rawBytesStuffed() {
    size_t length = huffRaw.length;
    for (size_t i = 0; i < huffRaw.length; i++) length += huffRaw.bytes[i] == 0xFF;
    return length;
}

// huffenc.cpp's zig-zag order in WebAssembly SIMD: the order one coefficient at
// a time, as it has no two-register word permutation; the mask eight
// coefficients at a time, a comparison with zero and the comparison's sign bits
// (bitmask), which spares each coefficient its own comparison, shift and or.
uint64_t zigzagWasmSimd(const int16_t* block, int16_t* zigzag) {
    zigzag[0] = block[0];
#pragma GCC unroll 64
    for (int k = 1; k < 64; k++) zigzag[k] = block[naturalOrder[k]];
    uint64_t nonZero = 0;
    for (int v = 0; v < 8; v++) {
        const v128_t eight = wasm_v128_load(zigzag + 8 * v);
        nonZero |= static_cast<uint64_t>(wasm_i16x8_bitmask(wasm_i16x8_ne(eight, wasm_i16x8_splat(0)))) << (8 * v);
    }
    return nonZero & ~uint64_t{1};  // the DC coefficient is not in the mask
}

namespace {

const ShiftedCodes shiftedYAc = shiftCodes(defaultYAChuff);
const ShiftedCodes shiftedChAc = shiftCodes(defaultChAChuff);

// The coder of the browser module. The engine that compiles it keeps fewer
// values in registers than a native compiler does, and the coefficient loop of
// codePrepared spilled most of its state to memory at every coefficient. So
// here each coefficient is one prepared word, and each (run, size) one word of
// the code table, and the scratch words are in static storage (the module
// converts on one thread), whose address is a constant rather than a register.
//
// A coefficient's word is its value bits in the low 16 bits and its size above
// them. The sizes and value bits are worked out as prepareAvx2's, eight at a
// time in 16-bit lanes, where there is neither a shift by a lane's own count
// nor a conversion worth its cost: |v| with every bit below its highest set
// (four shifts and ors) is the mask 2^size - 1 itself, whose bit count is the
// size. The value bits of a negative v, v - 1 cut to the size, are v + mask
// (|v| <= mask, so the sum lies in 0..mask - 1), which 16 bits hold. Returns
// false when an AC coefficient has more than largestAcSize bits.
alignas(16) uint32_t wasmPrepared[64];

// Prepares eight coefficients v into out[0..7]; returns the lanes whose
// coefficient has more than largestAcSize bits (with dc set, the first lane,
// a block's DC coefficient, is not coded here and never counts).
[[gnu::always_inline]] inline v128_t prepareEight(v128_t v, uint32_t* out, bool dc) {
    v128_t mask = wasm_i16x8_abs(v);  // -32768 stays 0x8000: 32768 as unsigned
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 1));
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 2));
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 4));
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 8));
    const v128_t bits = wasm_i16x8_add(v, wasm_v128_and(wasm_i16x8_shr(v, 15), mask));
    const v128_t size = wasm_u16x8_extadd_pairwise_u8x16(wasm_i8x16_popcnt(mask));
    wasm_v128_store(out, wasm_i16x8_shuffle(bits, size, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(out + 4, wasm_i16x8_shuffle(bits, size, 4, 12, 5, 13, 6, 14, 7, 15));
    const v128_t large = wasm_u16x8_gt(mask, wasm_i16x8_splat((1 << largestAcSize) - 1));
    return dc ? wasm_v128_and(large, wasm_i16x8_make(0, -1, -1, -1, -1, -1, -1, -1)) : large;
}

bool prepareWasmSimd(const int16_t* zigzag) {
    v128_t tooLarge = wasm_i16x8_splat(0);
    for (int i = 0; i < 64; i += 8)
        tooLarge = wasm_v128_or(tooLarge, prepareEight(wasm_v128_load(zigzag + i), wasmPrepared + i, i == 0));
    return !wasm_v128_any_true(tooLarge);
}

// The code of every (run, size) shifted left by the size, above five bits of
// code length + size (at most 16 + 10 bits of code, 26 of length: 31 bits).
struct PackedCodes {
    uint32_t word[256];
};

PackedCodes packCodes(const ShiftedCodes& shifted) {
    PackedCodes packed{};
    for (int symbol = 0; symbol < 256; symbol++) packed.word[symbol] = shifted.code[symbol] << 5 | shifted.length[symbol];
    return packed;
}

const PackedCodes packedYAc = packCodes(shiftedYAc);
const PackedCodes packedChAc = packCodes(shiftedChAc);

// A full word of bits to the raw buffer, most significant byte first: one
// byte permutation and one store where the scalar code takes eight shifts and
// eight stores.
[[gnu::always_inline]] inline void putRawWord(BitWriter& w, uint64_t word) {
    const v128_t v = wasm_i64x2_splat(static_cast<int64_t>(word));
    wasm_v128_store64_lane(w.out, wasm_i8x16_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0), 0);
    w.out += 8;
}

// Codes a block from its prepared words, coefficient k (in zig-zag order) at
// wasmPrepared[position(k)], into the raw buffer. Made once per table set, so
// that the tables' addresses are constants in the loop.
template <bool luminance, typename Position>
[[gnu::always_inline]] inline void codePreparedWith(int16_t component, const int16_t* dc, uint64_t nonZero,
                                                    FILE* stream, Position&& position) {
    const uint32_t* packed = (luminance ? packedYAc : packedChAc).word;
    if (huffRaw.length > rawBufferSize - blockRoom) moveRawBytes(stream);
    BitWriter w{huff.bitBuffer, huff.freeBits, huffRaw.bytes + huffRaw.length};
    codeDc<putRawWord>(w, component, luminance ? defaultYDChuff : defaultChDChuff, dc[0]);
    // The ZRL and end-of-block codes come from the packed table too (a
    // standard table has both), so that nothing in the loop is a call.
    walkAcCoefficients(
        nonZero,
        [&](unsigned run16, unsigned k) __attribute__((always_inline)) {
            const uint32_t coefficient = wasmPrepared[position(k)];
            const uint32_t code = packed[run16 | coefficient >> 16];
            emitBits<putRawWord>(w, code >> 5 | (coefficient & 0xFFFF), static_cast<int>(code & 31));
        },
        [&](unsigned symbol) __attribute__((always_inline)) {
            const uint32_t code = packed[symbol];
            emitBits<putRawWord>(w, code >> 5, static_cast<int>(code & 31));
        });
    huffRaw.length = static_cast<size_t>(w.out - huffRaw.bytes);
    huff.bitBuffer = w.buffer;
    huff.freeBits = w.freeBits;
}

template <typename Position>
[[gnu::always_inline]] inline void codePreparedWasmSimd(int16_t component, const int16_t* dc, uint64_t nonZero,
                                                        FILE* stream, Position&& position) {
    if (component == 0)
        codePreparedWith<true>(component, dc, nonZero, stream, position);
    else
        codePreparedWith<false>(component, dc, nonZero, stream, position);
}

// The block as the transform leaves it, in natural order, coded without
// putting it in zig-zag order first: the words are prepared row by row as
// prepareWasmSimd prepares them (they stay in natural order, and the coder
// finds coefficient k at naturalOrder[k]), and only the mask of non-zero
// coefficients is put in zig-zag order, as bytes. Each row's comparison with
// zero gives 0 or -1 per coefficient, two rows narrowed give the bytes of
// positions 16 j to 16 j + 15 (b[j]), and each sixteen zig-zag positions are
// gathered from those by shuffles whose lane numbers are the natural
// positions: one shuffle of b[0] and b[1] takes positions 0-31 at index n,
// one of b[2] and b[3] positions 32-63 at index n - 32, and a third picks
// each lane from either. Every byte's sign is then one bit of the mask.
// Returns false, as prepareWasmSimd does, for an AC coefficient of more than
// largestAcSize bits.
bool prepareNaturalWasmSimd(const int16_t* block, uint64_t& nonZero) {
    const v128_t zero = wasm_i16x8_splat(0);
    v128_t tooLarge = zero;
    v128_t isNonZero[8];
    for (int row = 0; row < 8; row++) {
        const v128_t v = wasm_v128_load(block + 8 * row);
        tooLarge = wasm_v128_or(tooLarge, prepareEight(v, wasmPrepared + 8 * row, row == 0));
        isNonZero[row] = wasm_i16x8_ne(v, zero);
    }
    const v128_t b0 = wasm_i8x16_narrow_i16x8(isNonZero[0], isNonZero[1]);
    const v128_t b1 = wasm_i8x16_narrow_i16x8(isNonZero[2], isNonZero[3]);
    const v128_t b2 = wasm_i8x16_narrow_i16x8(isNonZero[4], isNonZero[5]);
    const v128_t b3 = wasm_i8x16_narrow_i16x8(isNonZero[6], isNonZero[7]);
    // Zig-zag positions 0-15: naturals 0-25, and 32.
    const v128_t low0 = wasm_i8x16_shuffle(b0, b1, 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 0, 25, 18, 11, 4, 5);
    const v128_t z0 = wasm_i8x16_shuffle(low0, b2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 11, 12, 13, 14, 15);
    // 16-31: naturals 6-28 and 33-48.
    const v128_t low1 = wasm_i8x16_shuffle(b0, b1, 12, 19, 26, 0, 0, 0, 0, 0, 27, 20, 13, 6, 7, 14, 21, 28);
    const v128_t high1 = wasm_i8x16_shuffle(b2, b3, 0, 0, 0, 1, 8, 16, 9, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    const v128_t z1 = wasm_i8x16_shuffle(low1, high1, 0, 1, 2, 19, 20, 21, 22, 23, 8, 9, 10, 11, 12, 13, 14, 15);
    // 32-47: naturals 15-30 and 35-57.
    const v128_t low2 = wasm_i8x16_shuffle(b0, b1, 0, 0, 0, 0, 0, 0, 0, 0, 29, 22, 15, 23, 30, 0, 0, 0);
    const v128_t high2 = wasm_i8x16_shuffle(b2, b3, 3, 10, 17, 24, 25, 18, 11, 4, 0, 0, 0, 0, 0, 5, 12, 19);
    const v128_t z2 = wasm_i8x16_shuffle(low2, high2, 16, 17, 18, 19, 20, 21, 22, 23, 8, 9, 10, 11, 12, 29, 30, 31);
    // 48-63: natural 31 and naturals 38-63.
    const v128_t high3 = wasm_i8x16_shuffle(b2, b3, 26, 27, 20, 13, 6, 0, 7, 14, 21, 28, 29, 22, 15, 23, 30, 31);
    const v128_t z3 = wasm_i8x16_shuffle(high3, b1, 0, 1, 2, 3, 4, 31, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    nonZero = (static_cast<uint64_t>(wasm_i8x16_bitmask(z0)) | static_cast<uint64_t>(wasm_i8x16_bitmask(z1)) << 16 |
               static_cast<uint64_t>(wasm_i8x16_bitmask(z2)) << 32 | static_cast<uint64_t>(wasm_i8x16_bitmask(z3)) << 48) &
              ~uint64_t{1};  // the DC coefficient is not in the mask
    return !wasm_v128_any_true(tooLarge);
}

}  // namespace

void huffCodeWasmSimd(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream) {
    if (!prepareWasmSimd(zigzag)) {
        codeZigzagBlock(component, zigzag, nonZero, stream);
        return;
    }
    codePreparedWasmSimd(component, zigzag, nonZero, stream, [](unsigned k) { return k; });
}

void huffCodeNaturalWasmSimd(int16_t component, const int16_t* block, FILE* stream) {
    uint64_t nonZero;
    if (!prepareNaturalWasmSimd(block, nonZero)) {
        int16_t zigzag[64];
        codeZigzagBlock(component, zigzag, zigzagPortable(block, zigzag), stream);
        return;
    }
    codePreparedWasmSimd(component, block, nonZero, stream, [](unsigned k) { return naturalOrder[k]; });
}

#endif
