// The encoder's kernels for x86-64 processors beyond the first: the transform
// and quantization of eight blocks with AVX2 and AVX-512 (fdct.cpp explains the
// transform), a unit's filling with AVX-512 VBMI (pipeline.cpp), the zig-zag
// order with AVX-512 and the Huffman coder with BMI2, AVX2 and AVX-512
// (huffenc.cpp). Each is compiled for its instruction set alone, through
// target attributes, so that the program runs on every x86-64 processor: the
// kernel tables of those files list them after the portable builds, and the
// best one the processor runs is chosen at run time. Each gives exactly the
// portable build's results (tests/jpegenc_kernels_test.cpp checks it). Empty
// in every other build.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "common/quantize.h"
#include "jpeg/encode/encoder.h"
#include "jpeg/encode/fdctlanes.h"
#include "jpeg/encode/huffcoder.h"
#include "jpeg/encode/jpegenc.h"

// ---- Forward DCT and quantization of eight blocks ----

namespace {

// The eight lanes' coefficients back into their blocks, limited to
// -1023..1023. Left to the compiler this is a scalar load, two compares and a
// 16-bit store per coefficient, half of the whole kernel's time; here eight
// coefficients of the eight lanes are limited in two vector operations, packed
// to 16 bits and turned from coefficient-major to block-major by a transpose of
// 8 x 8 16-bit values, so that each block takes one 16-byte store per eight.
__attribute__((target("avx2"))) inline void storeEightLanes(const int32_t (*out)[8], int16_t* const* blocks) {
    const __m256i lowest = _mm256_set1_epi32(-1023), highest = _mm256_set1_epi32(1023);
    for (int i = 0; i < 64; i += 8) {
        __m128i c[8];  // c[k]: coefficient i + k of lanes 0..7
        for (int k = 0; k < 8; k++) {
            __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(out[i + k]));
            v = _mm256_min_epi32(_mm256_max_epi32(v, lowest), highest);
            c[k] = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        }
        // Pairs, then quadruples, then octets of coefficients, lane by lane.
        const __m128i p0 = _mm_unpacklo_epi16(c[0], c[1]), p1 = _mm_unpackhi_epi16(c[0], c[1]);
        const __m128i p2 = _mm_unpacklo_epi16(c[2], c[3]), p3 = _mm_unpackhi_epi16(c[2], c[3]);
        const __m128i p4 = _mm_unpacklo_epi16(c[4], c[5]), p5 = _mm_unpackhi_epi16(c[4], c[5]);
        const __m128i p6 = _mm_unpacklo_epi16(c[6], c[7]), p7 = _mm_unpackhi_epi16(c[6], c[7]);
        const __m128i q0 = _mm_unpacklo_epi32(p0, p2), q1 = _mm_unpackhi_epi32(p0, p2);  // lanes 0 1, 2 3
        const __m128i q2 = _mm_unpacklo_epi32(p1, p3), q3 = _mm_unpackhi_epi32(p1, p3);  // lanes 4 5, 6 7
        const __m128i q4 = _mm_unpacklo_epi32(p4, p6), q5 = _mm_unpackhi_epi32(p4, p6);
        const __m128i q6 = _mm_unpacklo_epi32(p5, p7), q7 = _mm_unpackhi_epi32(p5, p7);
        const __m128i lanes[8] = {_mm_unpacklo_epi64(q0, q4), _mm_unpackhi_epi64(q0, q4),
                                  _mm_unpacklo_epi64(q1, q5), _mm_unpackhi_epi64(q1, q5),
                                  _mm_unpacklo_epi64(q2, q6), _mm_unpackhi_epi64(q2, q6),
                                  _mm_unpacklo_epi64(q3, q7), _mm_unpackhi_epi64(q3, q7)};
        for (int l = 0; l < 8; l++) _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[l] + i), lanes[l]);
    }
}

// Transforms eight blocks in place: fdctInPlace<8> with the vector store.
__attribute__((target("avx2"))) inline void fdctEightInPlace(int16_t* const* blocks) {
    alignas(32) int32_t in[64][8];
    alignas(32) int32_t out[64][8];
    for (int i = 0; i < 64; i++)
        for (int l = 0; l < 8; l++) in[i][l] = blocks[l][i];
    fdctLanes<8>(in, out);
    storeEightLanes(out, blocks);
}

}  // namespace

// Everything called from here is inlined and so compiled for AVX2 as well.
__attribute__((target("avx2"), flatten)) void fdctQuantizeEightAvx2(int16_t* const* blocks,
                                                                     const int16_t* const* tables) {
    fdctEightInPlace(blocks);
    for (int b = 0; b < 8; b++) quantize(tables[b], blocks[b]);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512vl"), flatten)) void fdctQuantizeEightAvx512(
    int16_t* const* blocks, const int16_t* const* tables) {
    fdctEightInPlace(blocks);
    for (int b = 0; b < 8; b++) quantize(tables[b], blocks[b]);
}

#if defined(__x86_64__)

// ---- The filling of a whole unit of the 2:1 colour layout ----

namespace {

#define UNIT_VBMI [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi")]]

// pipeline.cpp's filling of a whole unit (fillUnitPortable) with AVX-512 VBMI.
// The 128 pixels are two registers of 64 bytes
// (rows 0-3 and 4-7). A colour table of 256 bytes is four registers: a
// two-source byte permutation looks up 64 indices in 128 entries (index bits
// 0-6), one for each half of the table, and index bit 7 picks the half. The
// chrominance samples sum each pair of neighbouring table values with a
// multiply-add of ones, then add 1 and halve, shifting in the sign as the
// portable code does. The Y blocks take their pixels in an order of their own
// first, so that widening the values to words, which pairs bytes within each
// 128-bit lane, puts them in block order: lane L holds row L in its low eight
// bytes and row L + 4 in its high eight, the left or right half of each row.
alignas(64) constexpr uint8_t leftHalfOrder[64] = {
     0,  1,  2,  3,  4,  5,  6,  7,  64,  65,  66,  67,  68,  69,  70,  71,
    16, 17, 18, 19, 20, 21, 22, 23,  80,  81,  82,  83,  84,  85,  86,  87,
    32, 33, 34, 35, 36, 37, 38, 39,  96,  97,  98,  99, 100, 101, 102, 103,
    48, 49, 50, 51, 52, 53, 54, 55, 112, 113, 114, 115, 116, 117, 118, 119,
};

struct TableRegisters {
    __m512i part[4];
};

UNIT_VBMI inline TableRegisters loadTable(const int8_t* table) {
    TableRegisters t;
    for (int i = 0; i < 4; i++) t.part[i] = _mm512_loadu_si512(table + 64 * i);
    return t;
}

UNIT_VBMI inline __m512i lookUp(const TableRegisters& t, __m512i indices) {
    const __m512i low = _mm512_permutex2var_epi8(t.part[0], indices, t.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.part[2], indices, t.part[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(indices), low, high);
}

// Stores 64 signed bytes, each lane's low eight then its high eight, as words:
// the low eights are the first 32 words, the high eights the last.
UNIT_VBMI inline void storeWidened(int16_t* to, __m512i bytes) {
    _mm512_storeu_si512(to, _mm512_srai_epi16(_mm512_unpacklo_epi8(bytes, bytes), 8));
    _mm512_storeu_si512(to + 32, _mm512_srai_epi16(_mm512_unpackhi_epi8(bytes, bytes), 8));
}

// Stores the rounded means of the 32 pairs of neighbouring bytes of one half.
UNIT_VBMI inline void storePairMeans(int16_t* to, __m512i bytes) {
    const __m512i sums = _mm512_maddubs_epi16(_mm512_set1_epi8(1), bytes);
    _mm512_storeu_si512(to, _mm512_srai_epi16(_mm512_add_epi16(sums, _mm512_set1_epi16(1)), 1));
}

}  // namespace

UNIT_VBMI void fillUnitAvx512Vbmi(const uint8_t* pixels, size_t stride, const ColourTables& tables,
                                  int16_t (*blocks)[64]) {
    alignas(64) uint8_t gathered[unitWidth * 8];
    if (stride != unitWidth) {
        for (int i = 0; i < 8; i++) std::memcpy(gathered + unitWidth * i, pixels + i * stride, unitWidth);
        pixels = gathered;
    }
    const __m512i top = _mm512_loadu_si512(pixels);
    const __m512i bottom = _mm512_loadu_si512(pixels + 64);
    const __m512i leftOrder = _mm512_load_si512(leftHalfOrder);
    const __m512i rightOrder = _mm512_add_epi8(leftOrder, _mm512_set1_epi8(8));
    const TableRegisters y = loadTable(tables.y);
    storeWidened(blocks[0], lookUp(y, _mm512_permutex2var_epi8(top, leftOrder, bottom)));
    storeWidened(blocks[1], lookUp(y, _mm512_permutex2var_epi8(top, rightOrder, bottom)));
    const TableRegisters cb = loadTable(tables.cb);
    storePairMeans(blocks[2], lookUp(cb, top));
    storePairMeans(blocks[2] + 32, lookUp(cb, bottom));
    const TableRegisters cr = loadTable(tables.cr);
    storePairMeans(blocks[3], lookUp(cr, top));
    storePairMeans(blocks[3] + 32, lookUp(cr, bottom));
}

// ---- Zig-zag order ----

namespace {

// huffenc.cpp's zig-zag order with AVX-512: the 64 coefficients are two registers of 32 words, and
// one two-source word permutation per half of the zig-zag order picks each from
// either (index bit 5 chooses the register, so the natural-order positions are
// the indices as they are); a test of each word against itself gives the mask.
alignas(64) constexpr uint16_t naturalOrderWords[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

}  // namespace

[[gnu::target("avx512f,avx512bw,avx512vl")]] uint64_t zigzagAvx512(const int16_t* block, int16_t* zigzag) {
    const __m512i first = _mm512_loadu_si512(block);
    const __m512i second = _mm512_loadu_si512(block + 32);
    const __m512i low = _mm512_permutex2var_epi16(first, _mm512_load_si512(naturalOrderWords), second);
    const __m512i high = _mm512_permutex2var_epi16(first, _mm512_load_si512(naturalOrderWords + 32), second);
    _mm512_storeu_si512(zigzag, low);
    _mm512_storeu_si512(zigzag + 32, high);
    const uint64_t nonZero = static_cast<uint64_t>(_mm512_test_epi16_mask(low, low)) |
                             static_cast<uint64_t>(_mm512_test_epi16_mask(high, high)) << 32;
    return nonZero & ~uint64_t{1};  // the DC coefficient is not in the mask
}

// ---- The Huffman coder ----

// huffenc.cpp's portable coder built with BMI1 and BMI2, whose shifts by a
// register (shlx, shrx) and bit-field extraction (bzhi) leave the flags and the
// shift count register alone, so that the bit buffer's chain of shifts waits on
// nothing else. The same bytes either way.
[[gnu::target("bmi,bmi2")]] void huffCodeBmi2(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                              FILE* stream) {
    codeZigzagBlock(component, zigzag, nonZero, stream);
}

namespace {

// The coders of the sizes and value bits worked out in vectors (huffcoder.h).
const ShiftedCodes shiftedYAc = shiftCodes(defaultYAChuff);
const ShiftedCodes shiftedChAc = shiftCodes(defaultChAChuff);

template <bool (*prepare)(const int16_t*, uint8_t*, uint32_t*)>
[[gnu::always_inline]] inline void codePrepared(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                                FILE* stream) {
    alignas(64) uint32_t valueBits[64];
    alignas(16) uint8_t sizes[64];
    if (!prepare(zigzag, sizes, valueBits)) {
        codeZigzagBlock(component, zigzag, nonZero, stream);
        return;
    }
    const ComponentCodes codes = componentCodes(component);
    const HuffCode* acTable = codes.ac;
    const ShiftedCodes& shifted = component == 0 ? shiftedYAc : shiftedChAc;
    BitWriter w = startBlock(component, codes.dc, zigzag, stream);
    codeAcCoefficients(w, acTable, nonZero, [&](unsigned run16, unsigned k) __attribute__((always_inline)) {
        const unsigned symbol = run16 | sizes[k];
        emitBits(w, shifted.code[symbol] | valueBits[k], shifted.length[symbol]);
    });
    endBlock(w);
}

// Sizes (bit counts of |v|) and value bits (v, or v - 1 when negative, cut to
// the size) of all 64 coefficients. The size is read from the exponent of |v|
// as a float, exact for every 16-bit value: 2^(e - 127) <= |v| < 2^(e - 126)
// gives e - 126 bits, and 0 (exponent field 0) gives 0. Returns false when an
// AC coefficient has more than largestAcSize bits.
[[gnu::target("avx2")]] bool prepareAvx2(const int16_t* zigzag, uint8_t* sizes, uint32_t* valueBits) {
    const __m256i bias = _mm256_set1_epi32(126);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i largest = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 8) {
        const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzag + i)));
        const __m256i magnitude = _mm256_abs_epi32(v);
        const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(magnitude)), 23);
        const __m256i size = _mm256_max_epi32(_mm256_sub_epi32(exponent, bias), _mm256_setzero_si256());
        const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, size), one);
        const __m256i bits = _mm256_and_si256(_mm256_add_epi32(v, _mm256_srai_epi32(v, 31)), mask);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(valueBits + i), bits);
        // Sizes as bytes: two packs leave the eight in the low bytes of each lane half.
        const __m128i packed = _mm_packus_epi16(_mm_packus_epi32(_mm256_castsi256_si128(size),
                                                                 _mm256_extracti128_si256(size, 1)),
                                                _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(sizes + i), packed);
        largest = i == 0 ? _mm256_blend_epi32(size, largest, 1) : _mm256_max_epi32(largest, size);
    }
    return _mm256_movemask_epi8(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(largestAcSize))) == 0;
}

// The AVX-512 form of prepareAvx2, sixteen at a time. The operations are the
// zero-masking forms under a full mask (the same instructions): GCC 12 reports
// the plain forms' undefined pass-through operand as used uninitialized.
[[gnu::target("avx512f,avx512bw,avx512vl")]] bool prepareAvx512(const int16_t* zigzag, uint8_t* sizes,
                                                                uint32_t* valueBits) {
    constexpr __mmask16 all = 0xFFFF;
    const __m512i bias = _mm512_set1_epi32(126);
    const __m512i one = _mm512_set1_epi32(1);
    __mmask16 tooLarge = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m512i v =
            _mm512_maskz_cvtepi16_epi32(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zigzag + i)));
        const __m512i magnitude = _mm512_maskz_abs_epi32(all, v);
        const __m512i exponent =
            _mm512_maskz_srli_epi32(all, _mm512_castps_si512(_mm512_maskz_cvtepi32_ps(all, magnitude)), 23);
        const __m512i size = _mm512_maskz_max_epi32(all, _mm512_sub_epi32(exponent, bias), _mm512_setzero_si512());
        const __m512i mask = _mm512_sub_epi32(_mm512_maskz_sllv_epi32(all, one, size), one);
        const __m512i bits = _mm512_add_epi32(v, _mm512_maskz_srai_epi32(all, v, 31));
        _mm512_storeu_si512(valueBits + i, _mm512_and_si512(bits, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sizes + i), _mm512_maskz_cvtepi32_epi8(all, size));
        tooLarge |= _mm512_mask_cmpgt_epi32_mask(i == 0 ? 0xFFFE : 0xFFFF, size, _mm512_set1_epi32(largestAcSize));
    }
    return tooLarge == 0;
}

}  // namespace

[[gnu::target("avx2,bmi,bmi2")]] void huffCodeAvx2(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                                  FILE* stream) {
    codePrepared<prepareAvx2>(component, zigzag, nonZero, stream);
}

[[gnu::target("avx512f,avx512bw,avx512vl,bmi,bmi2")]] void huffCodeAvx512(int16_t component, const int16_t* zigzag,
                                                                          uint64_t nonZero, FILE* stream) {
    codePrepared<prepareAvx512>(component, zigzag, nonZero, stream);
}

#endif  // __x86_64__

#endif
