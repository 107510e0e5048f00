// Inverse DCT: 8 x 8 dequantized coefficients to 64 level-shifted samples.
//
// The exact transform is
//   s(y, x) = sum over v, u of 1/4 C(u) C(v) F(v, u) cos((2x+1)u pi/16) cos((2y+1)v pi/16)
// with C(0) = 1/sqrt(2) and C(k) = 1 otherwise. It is computed directly in
// two dimensions, in 32-bit integers at 1024 times the exact scale, with the
// 7-bit cosine constants c(m) = round(128 cos(m pi/16)) shared with the
// forward transform.
//
// The block splits by the parity of u + v. With a = (2x+1)u and b = (2y+1)v,
// the u + v even part P(y, x) is unchanged when both coordinates are mirrored
// (x -> 7 - x, y -> 7 - y) and the odd part Q(y, x) changes sign, so only the
// 32 outputs of the upper half are summed and
//   s(y, x)         = (P + Q + 512) >> 10
//   s(7 - y, 7 - x) = (P - Q + 512) >> 10,
// clamped to -128 ... 127.
//
// P uses exact integer weights: 128 for F(0, 0); round(128 sqrt2 cos(b pi/16))
// (that is +-167, +-128, +-69) on the first column, the same in a on the first
// row, and c(a - b) + c(a + b) elsewhere (the product-to-sum identity).
// Q uses the odd constants c(1), c(3), c(5), c(7). A coefficient with
// v = 0 or 4 (u odd) at columns 1, 2, 5, 6, and one with u = 0 or 4 (v odd) at
// rows 1, 2, has the integer weight sigma (c(a - 4) + c(a + 4)) (in b for the
// second kind), sigma being the sign of cos((2y+1) pi/4) for v = 4 (of
// cos((2x+1) pi/4) for u = 4) and 1 otherwise: 128 sqrt2 cos(a pi/16) written
// with the identity sqrt2 cos t = cos(t - pi/4) + cos(t + pi/4).
//
// Every other odd term carries a factor sqrt2 that no 7-bit integer holds. Its
// weight is written as W / sqrt2 with W an integer sum of odd constants:
//   v = 0 or 4 at columns 0, 3, 4, 7:  W = 2 sigma c(a)   (u = 0 or 4 at rows
//                                                          0, 3: 2 sigma c(b))
//   one index odd, the other 2 or 6:   W = c(a-b-4) + c(a-b+4) + c(a+b-4) + c(a+b+4)
// (the second from 2 cos(a) cos(b) = cos(a - b) + cos(a + b) and the identity
// above). For each output the terms F W form one partial sum, which is
// scaled once by 1/sqrt2 = 181/256 with rounding, (sum * 181 + 128) >> 8,
// so the scaled part is within half a unit of its value at the 1024 scale.
//
// Weights are applied per non-zero coefficient to all 32 upper-half sums at
// once, which vectorizes and skips the many zero coefficients of real data;
// the sums are the same as the written-out transform's. The AVX-512 kernel
// applies them per pair of coefficients (see toSamplesPairsAvx512). Sums are
// formed in unsigned 32-bit arithmetic: hostile coefficients wrap instead of
// overflowing, and every 32-bit product, the scaling by 181 included, keeps
// its low 32 bits.
#include "common/common.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

int cosine7(int m) {
    static const int table[9] = {128, 126, 118, 106, 91, 71, 49, 25, 0};
    if (m < 0) m = -m;
    m %= 32;
    if (m > 16) m = 32 - m;
    return m <= 8 ? table[m] : -table[16 - m];
}

int signOfQuarter(int k) {  // sign of cos((2k+1) pi/4)
    return ((k + 1) & 2) ? -1 : 1;
}

// round(128 sqrt2 cos(m pi/16)) for even m: 167, 128, 69 and their negatives.
int rootTwoCosineEven(int m) {
    static const int table[5] = {181, 167, 128, 69, 0};
    if (m < 0) m = -m;
    m = (m % 32) / 2;  // in eighths of pi now, 0 ... 15
    if (m > 8) m = 16 - m;
    return m <= 4 ? table[m] : -table[8 - m];
}

IdctWeights buildWeights() {
    IdctWeights t{};
    for (int v = 0; v < 8; v++) {
        for (int u = 0; u < 8; u++) {
            const int i = 8 * v + u;
            t.even[i] = ((u + v) & 1) == 0;
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 8; x++) {
                    const int j = 8 * y + x;
                    const int a = (2 * x + 1) * u;
                    const int b = (2 * y + 1) * v;
                    int plain = 0, scaled = 0;
                    if (t.even[i]) {
                        if (u == 0 && v == 0)
                            plain = 128;
                        else if (u == 0)
                            plain = rootTwoCosineEven(b);
                        else if (v == 0)
                            plain = rootTwoCosineEven(a);
                        else
                            plain = cosine7(a - b) + cosine7(a + b);
                    } else if (v == 0 || v == 4) {
                        const int sigma = v == 0 ? 1 : signOfQuarter(y);
                        if (x == 1 || x == 2 || x == 5 || x == 6)
                            plain = sigma * (cosine7(a - 4) + cosine7(a + 4));
                        else
                            scaled = 2 * sigma * cosine7(a);
                    } else if (u == 0 || u == 4) {
                        const int sigma = u == 0 ? 1 : signOfQuarter(x);
                        if (y == 1 || y == 2)
                            plain = sigma * (cosine7(b - 4) + cosine7(b + 4));
                        else
                            scaled = 2 * sigma * cosine7(b);
                    } else {
                        scaled = cosine7(a - b - 4) + cosine7(a - b + 4) + cosine7(a + b - 4) + cosine7(a + b + 4);
                    }
                    t.plain[i][j] = static_cast<int16_t>(plain);
                    t.scaled[i][j] = static_cast<int16_t>(scaled);
                    t.hasPlain[i] |= plain != 0;
                    t.hasScaled[i] |= scaled != 0;
                }
            }
        }
    }
    return t;
}

}  // namespace

const IdctWeights& idctWeights() {
    static const IdctWeights table = buildWeights();
    return table;
}

namespace {

[[gnu::always_inline]] inline void accumulate(uint32_t* sum, const int16_t* weight, int16_t f) {
    for (int j = 0; j < 32; j++) sum[j] += static_cast<uint32_t>(int32_t{f} * int32_t{weight[j]});
}

// (sum * 181 + 128) >> 8 in 32 bits: the sum times 1/sqrt2, rounded.
inline uint32_t scaleByRootHalf(uint32_t sum) {
    return static_cast<uint32_t>(static_cast<int32_t>(sum * 181u + 128u) >> 8);
}

inline int clampSample(uint32_t scaled1024) {
    const int s = static_cast<int32_t>(scaled1024 + 512u) >> 10;
    return s < -128 ? -128 : (s > 127 ? 127 : s);
}

// Computes the 64 samples (-128 ... 127) of block into out, natural order.
// With a quantization table, each coefficient is first multiplied by its
// entry (the 16-bit product of deQuantize), done here for the non-zero
// coefficients only.
[[gnu::always_inline]] inline void idctCore(const int16_t* block, const int16_t* quant, int* out) {
    const IdctWeights& t = idctWeights();
    uint32_t p[32] = {};
    uint32_t q[32] = {};
    uint32_t r[32] = {};  // the sqrt2-scaled partial sums of Q, before scaling
    for (int group = 0; group < 64; group += 4) {
        uint64_t four;  // most groups of four coefficients are all zero
        std::memcpy(&four, block + group, sizeof four);
        if (four == 0) continue;
        for (int i = group; i < group + 4; i++) {
            int16_t f = block[i];
            if (f == 0) continue;
            if (quant) f = static_cast<int16_t>(f * quant[i]);
            if (t.even[i]) {
                accumulate(p, t.plain[i], f);
                continue;
            }
            if (t.hasPlain[i]) accumulate(q, t.plain[i], f);
            if (t.hasScaled[i]) accumulate(r, t.scaled[i], f);
        }
    }
    for (int j = 0; j < 32; j++) {
        const uint32_t odd = q[j] + scaleByRootHalf(r[j]);
        out[j] = clampSample(p[j] + odd);
        out[63 - j] = clampSample(p[j] - odd);
    }
}

// The samples of one block, shifted up by 128, as rows of stride bytes.
[[gnu::always_inline]] inline void toSamplesBody(const int16_t* block, const int16_t* quant, uint8_t* dst,
                                                 size_t stride) {
    int out[64];
    idctCore(block, quant, out);
    uint8_t samples[64];
    for (int i = 0; i < 64; i++) samples[i] = static_cast<uint8_t>(out[i] + 128);
    for (int y = 0; y < 8; y++, dst += stride) std::memcpy(dst, samples + 8 * y, 8);
}

// The same code built for two instruction sets: the weighted sums run on 4
// or 8 lanes. Integer arithmetic throughout, so every build gives the same
// bits. With AVX-512 the kernel of pairs below takes over.
void toSamplesPortable(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

// ---- The weights of coefficient pairs (the AVX-512 and WebAssembly SIMD kernels) ----
//
// The same sums, formed two coefficients at a time: a multiply-add of 16-bit
// lanes (vpmaddwd, i32x4.dot_i16x8_s) takes a pair of coefficients, repeated
// in every 32-bit lane, against their two weights for each output side by
// side, and adds both products into one 32-bit lane. Products of two 16-bit
// values and the sum of two of them are exact modulo 2^32 (the one sum that
// does not fit, two products of -32768 by -32768, comes out as 2^31, its value
// modulo 2^32), so the sums are those of the coefficient-at-a-time code bit
// for bit.
//
// The pairs are coefficients of one row v at columns (0, 2), (1, 3), (4, 6)
// and (5, 7): both of the same parity of u + v, so a pair adds into P only or
// into Q's two kinds of sum only. Pair d of a parity is the d-th met in row
// order, two to a row: those of row v are pairs 2v and 2v + 1.
PairWeights buildPairWeights() {
    const IdctWeights& t = idctWeights();
    PairWeights w{};
    int evenCount = 0, oddCount = 0;
    static const int columnPairs[4][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}};
    for (int v = 0; v < 8; v++) {
        for (const auto& columns : columnPairs) {
            const int first = 8 * v + columns[0], second = 8 * v + columns[1];
            const bool even = t.even[first];
            const int d = even ? evenCount++ : oddCount++;
            w.gather[even ? 0 : 1][2 * d] = static_cast<int16_t>(first);
            w.gather[even ? 0 : 1][2 * d + 1] = static_cast<int16_t>(second);
            for (int j = 0; j < 32; j++) {
                int16_t* lane = nullptr;
                if (even) {
                    lane = &w.even[d][j / 16][2 * (j % 16)];
                    lane[0] = t.plain[first][j], lane[1] = t.plain[second][j];
                } else {
                    lane = &w.oddPlain[d][j / 16][2 * (j % 16)];
                    lane[0] = t.plain[first][j], lane[1] = t.plain[second][j];
                    lane = &w.oddScaled[d][j / 16][2 * (j % 16)];
                    lane[0] = t.scaled[first][j], lane[1] = t.scaled[second][j];
                }
            }
        }
    }
    return w;
}

}  // namespace

const PairWeights& pairWeights() {
    static const PairWeights table = buildPairWeights();
    return table;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void toSamplesAvx2(const int16_t* block, const int16_t* quant, uint8_t* dst,
                                             size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

// ---- The kernel of pairs (AVX-512) ----
//
// Sixteen outputs to a vector: every pair takes two multiply-adds per kind of
// sum (see the pair weights above). The 16 pairs of each parity are gathered by
// one word permutation of the dequantized block; a mask of the pairs that are
// not both zero drives the loop, one pair per step, so the many zero
// coefficients cost nothing and the loop has one unpredictable branch, its exit.

// Arithmetic shift right and narrowing to bytes, written so that no intrinsic
// starts from an undefined register (which this compiler warns about).
using Lanes32 = int32_t __attribute__((vector_size(64)));
[[gnu::target("avx512f,avx512bw,avx512vl"), gnu::always_inline]] inline __m512i shiftDown(__m512i x, int bits) {
    return __m512i(Lanes32(x) >> bits);
}
// (x >> 10) limited to -128 ... 127, plus 128, as 16 bytes.
[[gnu::target("avx512f,avx512bw,avx512vl"), gnu::always_inline]] inline __m128i toBytes(__m512i x) {
    return _mm_xor_si128(_mm512_mask_cvtsepi32_epi8(_mm_setzero_si128(), 0xFFFF, shiftDown(x, 10)),
                         _mm_set1_epi8(static_cast<char>(0x80)));
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] void toSamplesPairsAvx512(const int16_t* block, const int16_t* quant,
                                                                         uint8_t* dst, size_t stride) {
    const PairWeights& w = pairWeights();
    __m512i low = _mm512_loadu_si512(block), high = _mm512_loadu_si512(block + 32);
    if (quant) {  // the 16-bit products of deQuantize
        low = _mm512_mullo_epi16(low, _mm512_loadu_si512(quant));
        high = _mm512_mullo_epi16(high, _mm512_loadu_si512(quant + 32));
    }
    const __m512i evenPairs = _mm512_permutex2var_epi16(low, _mm512_load_si512(w.gather[0]), high);
    const __m512i oddPairs = _mm512_permutex2var_epi16(low, _mm512_load_si512(w.gather[1]), high);
    alignas(64) int32_t pairs[2][16];
    _mm512_store_si512(pairs[0], evenPairs);
    _mm512_store_si512(pairs[1], oddPairs);
    uint32_t evenMask = _mm512_test_epi32_mask(evenPairs, evenPairs);
    uint32_t oddMask = _mm512_test_epi32_mask(oddPairs, oddPairs);

    __m512i p0 = _mm512_setzero_si512(), p1 = p0, q0 = p0, q1 = p0, r0 = p0, r1 = p0;
    for (; evenMask != 0; evenMask &= evenMask - 1) {
        const int d = __builtin_ctz(evenMask);
        const __m512i f = _mm512_set1_epi32(pairs[0][d]);
        p0 = _mm512_add_epi32(p0, _mm512_madd_epi16(f, _mm512_load_si512(w.even[d][0])));
        p1 = _mm512_add_epi32(p1, _mm512_madd_epi16(f, _mm512_load_si512(w.even[d][1])));
    }
    for (; oddMask != 0; oddMask &= oddMask - 1) {
        const int d = __builtin_ctz(oddMask);
        const __m512i f = _mm512_set1_epi32(pairs[1][d]);
        q0 = _mm512_add_epi32(q0, _mm512_madd_epi16(f, _mm512_load_si512(w.oddPlain[d][0])));
        q1 = _mm512_add_epi32(q1, _mm512_madd_epi16(f, _mm512_load_si512(w.oddPlain[d][1])));
        r0 = _mm512_add_epi32(r0, _mm512_madd_epi16(f, _mm512_load_si512(w.oddScaled[d][0])));
        r1 = _mm512_add_epi32(r1, _mm512_madd_epi16(f, _mm512_load_si512(w.oddScaled[d][1])));
    }
    // odd = q + (r * 181 + 128) >> 8; samples (p +- odd + 512) >> 10, limited to
    // -128 ... 127 by the saturating narrowing to bytes, then shifted up by 128.
    const __m512i root = _mm512_set1_epi32(181), half = _mm512_set1_epi32(128), round = _mm512_set1_epi32(512);
    const __m512i odd0 = _mm512_add_epi32(q0, shiftDown(_mm512_add_epi32(_mm512_mullo_epi32(r0, root), half), 8));
    const __m512i odd1 = _mm512_add_epi32(q1, shiftDown(_mm512_add_epi32(_mm512_mullo_epi32(r1, root), half), 8));
    p0 = _mm512_add_epi32(p0, round);
    p1 = _mm512_add_epi32(p1, round);
    // The mirrored outputs: output j of the difference is sample 63 - j.
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i rows01 = toBytes(_mm512_add_epi32(p0, odd0));
    const __m128i rows23 = toBytes(_mm512_add_epi32(p1, odd1));
    const __m128i rows67 = _mm_shuffle_epi8(toBytes(_mm512_sub_epi32(p0, odd0)), reverse);
    const __m128i rows45 = _mm_shuffle_epi8(toBytes(_mm512_sub_epi32(p1, odd1)), reverse);
    const __m128i rows[4] = {rows01, rows23, rows45, rows67};
    for (int k = 0; k < 4; k++) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * k) * stride), rows[k]);
        _mm_storeh_pd(reinterpret_cast<double*>(dst + (2 * k + 1) * stride), _mm_castsi128_pd(rows[k]));
    }
}

#endif

}  // namespace

const IdctKernel idctKernels[] = {
    {"portable", anyProcessor, toSamplesPortable},
#if defined(__x86_64__) || defined(__i386__)
    {"avx2", processorHasAvx2, toSamplesAvx2},
    {"avx512", processorHasAvx512, toSamplesPairsAvx512},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", processorHasWasmSimd, idctToSamplesWasmSimd},
#endif
};
const int idctKernelCount = sizeof idctKernels / sizeof idctKernels[0];

// The best kernel this processor runs, chosen once.
static const IdctKernel* const kernelInUse = bestSupportedKernel(idctKernels, idctKernelCount);

const char* idctKernelName() { return kernelInUse->name; }

void idct(int16_t* block) {
    int out[64];
    idctCore(block, nullptr, out);
    for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(out[i]);
}

void idctToSamples(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    kernelInUse->toSamples(block, quant, dst, stride);
}
