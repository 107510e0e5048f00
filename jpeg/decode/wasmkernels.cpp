// The decoder's kernels in WebAssembly SIMD (128-bit vectors), for the browser
// module built with -msimd128; empty in every other build. They are listed in
// the kernel tables of idct.cpp and scan.cpp after the portable builds, and
// give the same bytes as those (tests/web/kernels_test.cpp checks it).
//
// The portable code compiled for WebAssembly SIMD is vectorized by the compiler
// only in part: its inverse DCT multiplies 32-bit lanes after widening every
// weight, and stores its samples one at a time; its colour conversion is not
// vectorized at all. Here the inverse DCT takes two coefficients to a dot
// product of 16-bit lanes, as the AVX-512 kernel does, the samples are
// limited and packed by saturating narrowing, and the colour conversion is
// the 16-bit arithmetic of the x86 vector build.
#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstring>

#include "jpeg/decode/jpegdecint.h"

namespace {

// sum[0 .. 7] (32 lanes of 32 bits) += a pair of coefficients (first in the
// low half of every 32-bit lane of f, second in the high half) times their
// weights for the 32 outputs, stored side by side: one dot product of 16-bit
// lanes per four outputs, exact modulo 2^32 (idct.cpp).
[[gnu::always_inline]] inline void accumulatePair(v128_t* sum, const int16_t* weights, v128_t f) {
    for (int k = 0; k < 8; k++)
        sum[k] = wasm_i32x4_add(sum[k], wasm_i32x4_dot_i16x8(wasm_v128_load(weights + 8 * k), f));
}

// Sixteen samples of 1024 times their value to bytes: (s + 512) >> 10, limited
// to -128 ... 127 by the two saturating narrowings, shifted up by 128.
inline v128_t samplesOf(const v128_t* scaled) {
    const v128_t half = wasm_i32x4_splat(512);
    v128_t s[4];
    for (int k = 0; k < 4; k++) s[k] = wasm_i32x4_shr(wasm_i32x4_add(scaled[k], half), 10);
    const v128_t bytes = wasm_i8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(s[0], s[1]), wasm_i16x8_narrow_i32x4(s[2], s[3]));
    return wasm_v128_xor(bytes, wasm_i8x16_splat(-128));
}

inline v128_t reversed(v128_t bytes) {
    return wasm_i8x16_shuffle(bytes, bytes, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

}  // namespace

// idct.cpp's transform: P, Q and the sqrt2-scaled sums of the 32 upper-half
// outputs, in eight vectors each, formed a pair of coefficients at a time as
// the AVX-512 kernel forms them: the pairs of row v at columns (0, 2), (1, 3),
// (4, 6) and (5, 7) are the four 32-bit lanes of the row with its words
// shuffled, and lane l holds pair 2v + l / 2 of its parity, which is even
// (P) where the columns' parity, that of l, is the row's.
//
// The pairs present are listed first, then each of the three sums is made
// over the list on its own: eight sums fit the 16 vector registers of an
// x86-64 processor, where the 24 of all three at once went through memory at
// every pair. (The sums wrap modulo 2^32, so their order does not matter.)
void idctToSamplesWasmSimd(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    const PairWeights& w = pairWeights();
    v128_t evenPair[32], oddPair[32];
    int evenWeights[32], oddWeights[32];  // the pairs' index d
    int evenCount = 0, oddCount = 0;
    for (int v = 0; v < 8; v++) {
        v128_t row = wasm_v128_load(block + 8 * v);
        if (!wasm_v128_any_true(row)) continue;  // most rows are all zero
        if (quant) row = wasm_i16x8_mul(row, wasm_v128_load(quant + 8 * v));  // the low 16 bits
        const v128_t pairs = wasm_i16x8_shuffle(row, row, 0, 2, 1, 3, 4, 6, 5, 7);
        const unsigned present = wasm_i32x4_bitmask(wasm_i32x4_ne(pairs, wasm_i32x4_splat(0)));
        auto addPair = [&]<int lane>() {
            if ((present & (1u << lane)) == 0) return;
            const v128_t f = wasm_i32x4_splat(wasm_i32x4_extract_lane(pairs, lane));
            const int d = 2 * v + lane / 2;
            if ((lane & 1) == (v & 1)) {
                evenPair[evenCount] = f;
                evenWeights[evenCount++] = d;
            } else {
                oddPair[oddCount] = f;
                oddWeights[oddCount++] = d;
            }
        };
        addPair.template operator()<0>();
        addPair.template operator()<1>();
        addPair.template operator()<2>();
        addPair.template operator()<3>();
    }
    v128_t p[8], q[8], r[8];
    for (int k = 0; k < 8; k++) p[k] = q[k] = r[k] = wasm_i32x4_splat(0);
    for (int i = 0; i < evenCount; i++) accumulatePair(p, w.even[evenWeights[i]][0], evenPair[i]);
    for (int i = 0; i < oddCount; i++) accumulatePair(q, w.oddPlain[oddWeights[i]][0], oddPair[i]);
    for (int i = 0; i < oddCount; i++) accumulatePair(r, w.oddScaled[oddWeights[i]][0], oddPair[i]);
    // Output j of the upper half is P + Q, output 63 - j is P - Q, with
    // Q = q + (r * 181 + 128) >> 8 in 32 bits.
    v128_t upper[8], lower[8];
    for (int k = 0; k < 8; k++) {
        const v128_t scaledPart =
            wasm_i32x4_shr(wasm_i32x4_add(wasm_i32x4_mul(r[k], wasm_i32x4_splat(181)), wasm_i32x4_splat(128)), 8);
        const v128_t odd = wasm_i32x4_add(q[k], scaledPart);
        upper[k] = wasm_i32x4_add(p[k], odd);
        lower[k] = wasm_i32x4_sub(p[k], odd);
    }
    // Samples 0 ... 31 in order, then 63 ... 32: the lower halves reversed.
    const v128_t rows[4] = {samplesOf(upper), samplesOf(upper + 4), reversed(samplesOf(lower + 4)),
                            reversed(samplesOf(lower))};
    for (int k = 0; k < 4; k++, dst += 2 * stride) {
        wasm_v128_store64_lane(dst, rows[k], 0);
        wasm_v128_store64_lane(dst + stride, rows[k], 1);
    }
}

// scan.cpp's conversion of 16 pixels whose chroma has one sample per two
// pixels, in the 16-bit steps of its vector builds:
//   359 c >> 8 = c + (103 c >> 8)       454 c >> 8 = c + (198 c >> 8)
//   (-183 cr - 88 cb) >> 8 = -cr + ((73 cr - 88 cb) >> 8)
// each product and sum inside 16 bits; the limit to 0 ... 255 is the
// saturating narrowing to unsigned bytes.
void convertPairRowWasmSimd(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb) {
    const v128_t half = wasm_i16x8_splat(128);
    const v128_t c = wasm_i16x8_sub(wasm_u16x8_load8x8(cb), half);
    const v128_t r = wasm_i16x8_sub(wasm_u16x8_load8x8(cr), half);
    const v128_t red = wasm_i16x8_add(r, wasm_i16x8_shr(wasm_i16x8_mul(r, wasm_i16x8_splat(103)), 8));
    const v128_t green = wasm_i16x8_sub(
        wasm_i16x8_shr(wasm_i16x8_sub(wasm_i16x8_mul(r, wasm_i16x8_splat(73)), wasm_i16x8_mul(c, wasm_i16x8_splat(88))), 8),
        r);
    const v128_t blue = wasm_i16x8_add(c, wasm_i16x8_shr(wasm_i16x8_mul(c, wasm_i16x8_splat(198)), 8));
    const v128_t luma = wasm_v128_load(y);
    const v128_t lumaLow = wasm_u16x8_extend_low_u8x16(luma), lumaHigh = wasm_u16x8_extend_high_u8x16(luma);
    // Each chroma term twice, for the two pixels of its sample.
    auto primary = [&](v128_t term) {
        const v128_t low = wasm_i16x8_shuffle(term, term, 0, 0, 1, 1, 2, 2, 3, 3);
        const v128_t high = wasm_i16x8_shuffle(term, term, 4, 4, 5, 5, 6, 6, 7, 7);
        return wasm_u8x16_narrow_i16x8(wasm_i16x8_add(lumaLow, low), wasm_i16x8_add(lumaHigh, high));
    };
    const v128_t R = primary(red), G = primary(green), B = primary(blue);
    // Interleaving: output byte i is byte i / 3 of primary i % 3. Red and green
    // are merged first (blue's places taking any byte), then blue goes in.
    const v128_t rg0 = wasm_i8x16_shuffle(R, G, 0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5);
    const v128_t out0 = wasm_i8x16_shuffle(rg0, B, 0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15);
    const v128_t rg1 = wasm_i8x16_shuffle(R, G, 21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26);
    const v128_t out1 = wasm_i8x16_shuffle(rg1, B, 0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15);
    const v128_t rg2 = wasm_i8x16_shuffle(R, G, 0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0);
    const v128_t out2 = wasm_i8x16_shuffle(rg2, B, 26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31);
    wasm_v128_store(rgb, out0);
    wasm_v128_store(rgb + 16, out1);
    wasm_v128_store(rgb + 32, out2);
}

#endif
