// The decoder's kernels in WebAssembly SIMD (128-bit vectors), for the browser
// module built with -msimd128; empty in every other build. They are listed in
// the kernel tables of idct.cpp and scan.cpp after the portable builds, and
// give the same bytes as those (tests/web/kernels_test.cpp checks it).
//
// The portable code compiled for WebAssembly SIMD is vectorized by the compiler
// only in part: its inverse DCT multiplies 32-bit lanes after widening every
// weight, and stores its samples one at a time; its colour conversion is not
// vectorized at all. Here the inverse DCT takes two coefficients to a dot
// product of 16-bit lanes, as the AVX-512 kernel does, over a quarter of the
// block's outputs (the other three follow by symmetry), the samples are
// limited and packed by saturating narrowing, and the colour conversion is
// the 16-bit arithmetic of the x86 vector build.
#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstring>

#include "jpeg/decode/jpegdecint.h"

namespace {

// ---- The inverse DCT by quadrants ----
//
// idct.cpp's sums use one symmetry of the transform: P is unchanged and Q
// changes sign when both coordinates are mirrored. Mirroring x alone
// (x -> 7 - x) is a symmetry too: it multiplies a coefficient's weight by
// (-1)^u, exactly, since the 7-bit cosines keep the signs of the cosines they
// stand for (c(16 - m) = -c(m); tests/web/kernels_test.cpp checks every
// weight). So the sums of the 32 upper-half outputs are made from sums over
// the 16 outputs of one quadrant (y, x < 4), one per class of coefficients by
// the parities of u and v:
//   upper-half output (y, x)     = EE + OO + EO + OE
//   upper-half output (y, 7 - x) = EE - OO + EO - OE
// (u odd changes sign), P being the EE and OO sums, Q the EO and OE sums,
// the sqrt2-scaled part of Q kept apart up to the scaling as before. Every
// coefficient adds into 16 outputs instead of 32; the sums are the same
// modulo 2^32, so the samples are those of the portable build bit for bit.
//
// Mirroring y within the upper half (y -> 3 - y) multiplies the weight of a
// coefficient of an even row v by (-1)^(v / 2): the even rows are summed for
// quadrant rows 0 and 1 only, apart for v = 0, 4 and v = 2, 6, and rows 3 and
// 2 are those sums added and taken apart.
//
// The coefficients of a row v go in pairs of the same class: columns (0, 4),
// (2, 6), (1, 5) and (3, 7), the four 32-bit lanes of the row with its words
// shuffled. A pair is taken against its weights for four outputs side by side
// in one dot product of 16-bit lanes (as the AVX-512 kernel does), exact
// modulo 2^32 (idct.cpp).
//
// Of Q's coefficients, those with v = 0 or 4 have plain weights at columns 1
// and 2 of the quadrant and scaled ones at columns 0 and 3: one sum of four
// lanes holds both, and is taken apart by lanes at the end. Those with u = 0
// or 4 (columns 0 and 4 of an odd row, the first pair) have plain weights at
// rows 1 and 2 of the quadrant and scaled ones at rows 0 and 3; the others
// (u or v 2 or 6) only scaled ones. So every pair of an odd row takes four dot
// products, one per row of the quadrant, and every pair of an even row two.

// Pair k of a row: the columns u of its two coefficients.
constexpr int pairColumns[4][2] = {{0, 4}, {2, 6}, {1, 5}, {3, 7}};

struct QuadrantWeights {
    // [v][k][y]: the weights of row v's pair k for quadrant outputs (y, 0 ... 3),
    // (first, second) side by side; the plain weight where the output's sum
    // is a plain one, else the sqrt2-scaled one.
    alignas(16) int16_t pair[8][4][4][8];
};

// Whether pair k of row v adds plain weights (not sqrt2-scaled ones) into
// quadrant output (y, x): P's pairs always; Q's as the comment above says.
constexpr bool takesPlain(int v, int k, int y, int x) {
    const bool even = (v + pairColumns[k][0]) % 2 == 0;
    if (even) return true;
    if (v % 2 == 0) return (v == 0 || v == 4) && (x == 1 || x == 2);
    return k == 0 && (y == 1 || y == 2);
}

QuadrantWeights buildQuadrantWeights() {
    const IdctWeights& t = idctWeights();
    QuadrantWeights w{};
    for (int v = 0; v < 8; v++)
        for (int k = 0; k < 4; k++)
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    for (int which = 0; which < 2; which++) {
                        const int i = 8 * v + pairColumns[k][which], j = 8 * y + x;
                        w.pair[v][k][y][2 * x + which] = takesPlain(v, k, y, x) ? t.plain[i][j] : t.scaled[i][j];
                    }
    return w;
}

const QuadrantWeights quadrantWeights = buildQuadrantWeights();

[[gnu::always_inline]] inline v128_t addPair(v128_t sum, const int16_t* weights, v128_t pair) {
    return wasm_i32x4_add(sum, wasm_i32x4_dot_i16x8(wasm_v128_load(weights), pair));
}

template <int lane>
[[gnu::always_inline]] inline v128_t pairOf(v128_t pairs) {
    return wasm_i32x4_shuffle(pairs, pairs, lane, lane, lane, lane);
}

// Bit v set where row v of the block is not all zero.
inline unsigned rowsPresent(const v128_t* rows) {
    unsigned present = 0;
    for (int v = 0; v < 8; v++) present |= wasm_v128_any_true(rows[v]) ? 1u << v : 0;
    return present;
}

// Q = q + (r * 181 + 128) >> 8 in 32 bits.
inline v128_t oddPart(v128_t q, v128_t r) {
    return wasm_i32x4_add(
        q, wasm_i32x4_shr(wasm_i32x4_add(wasm_i32x4_mul(r, wasm_i32x4_splat(181)), wasm_i32x4_splat(128)), 8));
}

// Two rows of samples from two quadrant rows each, [left, right] with the
// right one's lanes in mirrored order, at 1024 times their value with the
// rounding added: >> 10, limited to -128 ... 127 by the two saturating
// narrowings, shifted up by 128, the mirrored lanes put in order.
inline v128_t twoRowsOf(v128_t left0, v128_t right0, v128_t left1, v128_t right1) {
    const v128_t row0 = wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(left0, 10), wasm_i32x4_shr(right0, 10));
    const v128_t row1 = wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(left1, 10), wasm_i32x4_shr(right1, 10));
    const v128_t bytes = wasm_i8x16_narrow_i16x8(row0, row1);
    return wasm_v128_xor(wasm_i8x16_shuffle(bytes, bytes, 0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11, 15, 14, 13, 12),
                         wasm_i8x16_splat(-128));
}

}  // namespace

// idct.cpp's transform by quadrants (above); a row that is all zero adds
// nothing and is passed over.
void idctToSamplesWasmSimd(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    const auto& w = quadrantWeights.pair;
    v128_t pairs[8];
    for (int v = 0; v < 8; v++) {
        v128_t row = wasm_v128_load(block + 8 * v);
        if (quant) row = wasm_i16x8_mul(row, wasm_v128_load(quant + 8 * v));  // the low 16 bits
        pairs[v] = wasm_i16x8_shuffle(row, row, 0, 4, 2, 6, 1, 5, 3, 7);
    }
    const unsigned rows = rowsPresent(pairs);
    // The sums one kind at a time, so that each pass holds few of them (the
    // engine keeps fewer vectors in registers than there are sums). Even rows
    // weigh quadrant rows 0 and 1 only (rows 3 and 2 follow by the mirror in
    // y): EE into pA (rows 0 and 4; it starts at the samples' rounding, 512)
    // and pB (rows 2 and 6), OE into m (rows 0 and 4: plain sums in lanes 1
    // and 2, scaled ones in 0 and 3) and rOE (rows 2 and 6: scaled sums).
    // Odd rows weigh all four: OO into pOO, EO into qEO (quadrant rows 1 and
    // 2) and rEO.
    v128_t pA[2], pB[2], m[2], rOE[2], pOO[4], qEO[2], rEO[4];
    for (int y = 0; y < 2; y++) pA[y] = wasm_i32x4_splat(512), pB[y] = m[y] = rOE[y] = wasm_i32x4_splat(0);
    for (int y = 0; y < 4; y++) pOO[y] = rEO[y] = wasm_i32x4_splat(0);
    qEO[0] = qEO[1] = wasm_i32x4_splat(0);
    const auto addRowPairs = [&](v128_t* sums, int quadrantRows, int v, int first) {
        if ((rows & (1u << v)) == 0) return;
        const v128_t f0 = first == 0 ? pairOf<0>(pairs[v]) : pairOf<2>(pairs[v]);
        const v128_t f1 = first == 0 ? pairOf<1>(pairs[v]) : pairOf<3>(pairs[v]);
        for (int y = 0; y < quadrantRows; y++)
            sums[y] = addPair(addPair(sums[y], w[v][first][y], f0), w[v][first + 1][y], f1);
    };
    addRowPairs(pA, 2, 0, 0);
    addRowPairs(pA, 2, 4, 0);
    addRowPairs(pB, 2, 2, 0);
    addRowPairs(pB, 2, 6, 0);
    addRowPairs(m, 2, 0, 2);
    addRowPairs(m, 2, 4, 2);
    addRowPairs(rOE, 2, 2, 2);
    addRowPairs(rOE, 2, 6, 2);
    for (int v = 1; v < 8; v += 2) addRowPairs(pOO, 4, v, 2);
    for (int v = 1; v < 8; v += 2) {
        if ((rows & (1u << v)) == 0) continue;
        const v128_t f0 = pairOf<0>(pairs[v]), f1 = pairOf<1>(pairs[v]);
        rEO[0] = addPair(rEO[0], w[v][0][0], f0);
        qEO[0] = addPair(qEO[0], w[v][0][1], f0);
        qEO[1] = addPair(qEO[1], w[v][0][2], f0);
        rEO[3] = addPair(rEO[3], w[v][0][3], f0);
        for (int y = 0; y < 4; y++) rEO[y] = addPair(rEO[y], w[v][1][y], f1);
    }
    // Mirrored in y, the weights of rows 0 and 4 stay, those of rows 2 and 6
    // change sign.
    const v128_t p[4] = {wasm_i32x4_add(pA[0], pB[0]), wasm_i32x4_add(pA[1], pB[1]), wasm_i32x4_sub(pA[1], pB[1]),
                         wasm_i32x4_sub(pA[0], pB[0])};
    const v128_t mOf[4] = {m[0], m[1], m[1], m[0]};
    const v128_t rOEOf[4] = {rOE[0], rOE[1], wasm_i32x4_neg(rOE[1]), wasm_i32x4_neg(rOE[0])};
    // Quadrant row y gives the upper-half outputs (y, x) and (y, 7 - x) and,
    // by the symmetry of idct.cpp, their mirrors (7 - y, 7 - x) and (7 - y, x).
    const v128_t plainLanes = wasm_i32x4_make(0, -1, -1, 0);
    v128_t upperLeft[4], upperRight[4], lowerLeft[4], lowerRight[4];
    for (int y = 0; y < 4; y++) {
        const v128_t qEOy = y == 1 ? qEO[0] : y == 2 ? qEO[1] : wasm_i32x4_splat(0);
        const v128_t qOE = wasm_v128_and(mOf[y], plainLanes);
        const v128_t rOEy = wasm_i32x4_add(rOEOf[y], wasm_v128_andnot(mOf[y], plainLanes));
        const v128_t oddLeft = oddPart(wasm_i32x4_add(qEOy, qOE), wasm_i32x4_add(rEO[y], rOEy));
        const v128_t oddRight = oddPart(wasm_i32x4_sub(qEOy, qOE), wasm_i32x4_sub(rEO[y], rOEy));
        const v128_t evenLeft = wasm_i32x4_add(p[y], pOO[y]), evenRight = wasm_i32x4_sub(p[y], pOO[y]);
        upperLeft[y] = wasm_i32x4_add(evenLeft, oddLeft);
        lowerRight[y] = wasm_i32x4_sub(evenLeft, oddLeft);
        upperRight[y] = wasm_i32x4_add(evenRight, oddRight);
        lowerLeft[y] = wasm_i32x4_sub(evenRight, oddRight);
    }
    for (int y = 0; y < 4; y += 2) {
        const v128_t upper = twoRowsOf(upperLeft[y], upperRight[y], upperLeft[y + 1], upperRight[y + 1]);
        const v128_t lower = twoRowsOf(lowerLeft[y], lowerRight[y], lowerLeft[y + 1], lowerRight[y + 1]);
        wasm_v128_store64_lane(dst + y * stride, upper, 0);
        wasm_v128_store64_lane(dst + (y + 1) * stride, upper, 1);
        wasm_v128_store64_lane(dst + (7 - y) * stride, lower, 0);
        wasm_v128_store64_lane(dst + (6 - y) * stride, lower, 1);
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
