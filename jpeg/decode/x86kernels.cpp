// The decoder's kernels for x86-64 processors beyond the first: the inverse DCT
// with AVX2 and AVX-512 (idct.cpp explains the transform and the pairs of
// coefficients the AVX-512 kernel takes) and the colour conversion of 4:2:0
// and 4:2:2 rows with AVX2 and AVX-512 (scan.cpp). Each is compiled for its
// instruction set alone, through target attributes, so that the program runs
// on every x86-64 processor: the kernel tables of idct.cpp and scan.cpp list
// them after the portable builds, and the best one the processor runs is
// chosen at run time. Each gives the portable build's bytes
// (tests/jpegdec_idct_test.cpp checks it). Empty in every other build.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/decode/idctcore.h"
#include "jpeg/decode/jpegdecint.h"

// ---- Inverse DCT ----

// idct.cpp's portable transform (idctcore.h) built with AVX2: its weighted
// sums run on 8 lanes.
[[gnu::target("avx2")]] void idctToSamplesAvx2(const int16_t* block, const int16_t* quant, uint8_t* dst,
                                                 size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

namespace {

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

}  // namespace

[[gnu::target("avx512f,avx512bw,avx512vl")]] void idctToSamplesAvx512(const int16_t* block, const int16_t* quant,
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

// ---- Colour conversion of rows whose chroma has one sample per two pixels ----
//
// scan.cpp's conversion in the 16-bit steps it describes, built for SSSE3's
// byte shuffles and compiled for AVX2 and AVX-512.

namespace {

// Byte shuffles that interleave three rows of 16 primaries into 48 bytes: for
// output part (16 bytes) and primary p, where each output byte comes from, or
// -128 (a zero byte).
struct InterleaveMasks {
    alignas(16) int8_t pick[3][3][16];
    constexpr InterleaveMasks() : pick{} {
        for (int part = 0; part < 3; part++)
            for (int p = 0; p < 3; p++)
                for (int j = 0; j < 16; j++) {
                    const int i = 16 * part + j;
                    pick[part][p][j] = static_cast<int8_t>(i % 3 == p ? i / 3 : -128);
                }
    }
};
constexpr InterleaveMasks interleaveMasks;

[[gnu::target("ssse3"), gnu::always_inline]] inline void convertPairRowBody(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                      uint8_t* rgb) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i c = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), zero), half);
    const __m128i r = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), zero), half);
    const __m128i red = _mm_add_epi16(r, _mm_srai_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(103)), 8));
    const __m128i green = _mm_sub_epi16(
        _mm_srai_epi16(_mm_sub_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(73)), _mm_mullo_epi16(c, _mm_set1_epi16(88))), 8),
        r);
    const __m128i blue = _mm_add_epi16(c, _mm_srai_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(198)), 8));
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i lumaLow = _mm_unpacklo_epi8(luma, zero), lumaHigh = _mm_unpackhi_epi8(luma, zero);
    // Each chroma term twice, for the two pixels of its sample.
    auto primary = [&](__m128i term) {
        return _mm_packus_epi16(_mm_add_epi16(lumaLow, _mm_unpacklo_epi16(term, term)),
                                _mm_add_epi16(lumaHigh, _mm_unpackhi_epi16(term, term)));
    };
    const __m128i planes[3] = {primary(red), primary(green), primary(blue)};
    // Interleaving: output byte i is byte i / 3 of primary i % 3.
    for (int part = 0; part < 3; part++) {
        __m128i out = zero;
        for (int p = 0; p < 3; p++)
            out = _mm_or_si128(out, _mm_shuffle_epi8(planes[p], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                                   interleaveMasks.pick[part][p]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 16 * part), out);
    }
}

}  // namespace

[[gnu::target("avx2")]] void convertPairRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                 uint8_t* rgb) {
    convertPairRowBody(y, cb, cr, rgb);
}
[[gnu::target("avx512f,avx512bw,avx512vl")]] void convertPairRowAvx512(const uint8_t* y, const uint8_t* cb,
                                                                         const uint8_t* cr, uint8_t* rgb) {
    convertPairRowBody(y, cb, cr, rgb);
}

#endif
