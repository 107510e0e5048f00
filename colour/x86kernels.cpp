// The dithering kernels for x86 processors: dither.cpp's steps (explained there)
// in 16-bit vector lanes with SSE2, the same code compiled for AVX2 and for
// AVX-512 with the bit gather of BMI2. The AVX2 and AVX-512 ones are compiled
// for their instruction sets alone, through target attributes, so that the
// program runs on every x86-64 processor; dither.cpp's kernel table lists them
// after the plain kernel, and the widest one the processor runs is chosen for
// each picture. Each gives the plain kernel's indices and errors
// (tests/colour_dither_test.cpp checks it). Empty in every other build.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "colour/dithergroup.h"

namespace {

// The vector kernel: the three primaries of a pixel side by side in the 16-bit
// lanes of one register (red, green, blue, and a fourth lane whose value is never
// used), the same integer steps as dither.cpp's ditherPixel. Every value fits 16 bits: a pixel
// value with its error lies in -128 ... 383 and an error entry sums at most 16
// of them. The 1/2 that rounds the incoming error is added to the share sent
// right once, when it is made.
//
// An error entry is written as 4 lanes, 8 bytes: the fourth lane writes over the
// red of entry x (there is always one, the rows have width + 1 entries), which
// this row writes whole at its next pixel, before any row reads it, while the row
// above has read its entry x already. The last entries of a row are stored lane
// by lane.
uint8_t paletteWide[256 * 4];  // the picture's colour table, 4 bytes a colour (the fourth 0)
// For the AVX-512 kernel: the colour table as 16-bit lanes (the fourth 0), and the
// backward table indexed by (B >> 3) << 10 | (G >> 3) << 5 | (R >> 3), the order
// in which a bit gather (pext) of the three limited bytes yields the levels.
alignas(16) uint64_t paletteLanes[256];
uint8_t gatheredTable[cubeCells];

// The top 5 bits of the three low bytes of x, packed: (x >> 3 & 31) | (x >> 11 &
// 31) << 5 | (x >> 19 & 31) << 10. Written as the instruction itself: the row
// code is shared with kernels built without BMI2, which could not inline the
// intrinsic; only the kernel that runs on processors with BMI2 reaches it.
inline uint32_t gatherLevels(uint32_t x) {
    uint32_t levels;
    asm("pextl %2, %1, %0" : "=r"(levels) : "r"(x), "r"(0x00F8F8F8u));
    return levels;
}

// GatherCell: the cell is found by a saturating narrowing to bytes (the limit to
// 0 ... 255) and one bit gather, through gatheredTable and paletteLanes; otherwise
// by limits, shifts and a multiply-add, through backwardTable and paletteWide.
template <bool GatherCell>
struct VectorRow {
    const uint8_t* rgb;
    const int16_t* current;
    int16_t* next;
    uint8_t* index;
    __m128i rightRounded;  // 7d of the last pixel, plus 8
    __m128i belowLeft;     // entry x - 1 below without its last share
    __m128i below;         // entry x below with its first share only

    void start(int16_t* nextRow, int16_t* currentRow, uint8_t* indexRow, const uint8_t* rgbRow) {
        rgb = rgbRow, current = currentRow, next = nextRow, index = indexRow;
        rightRounded = _mm_set1_epi16(8);
        belowLeft = below = _mm_setzero_si128();
    }

    [[gnu::always_inline]] inline void pixel(int x, int width) { step<true>(x, width); }
    // A pixel neither first nor last in its row.
    [[gnu::always_inline]] inline void inside(int x) { step<false>(x, 0); }

    template <bool Edge>
    [[gnu::always_inline]] inline void step(int x, int width) {
        const __m128i zero = _mm_setzero_si128();
        const uint8_t* p = rgb + 3 * x;
        uint32_t packed;
        if (!Edge || x != width - 1) std::memcpy(&packed, p, 4);
        else packed = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;  // the row's last byte
        const __m128i value = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(packed)), zero);
        // Red and green, then blue: two loads that each lie inside the one store that
        // wrote the entry, so the processor hands the stored value straight on (an
        // 8-byte load would also take in the red of entry x + 1, written by the row
        // above an instant ago, and wait for both stores to reach the cache).
        int32_t redGreen;
        std::memcpy(&redGreen, current + 3 * x, 4);
        const __m128i in = _mm_insert_epi16(_mm_cvtsi32_si128(redGreen), current[3 * x + 2], 2);
        __m128i q = _mm_srai_epi16(_mm_add_epi16(in, rightRounded), 4);
        q = _mm_min_epi16(_mm_max_epi16(q, _mm_set1_epi16(-128)), _mm_set1_epi16(128));
        const __m128i v = _mm_add_epi16(value, q);
        __m128i colour;
        if constexpr (GatherCell) {
            const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
            const int chosen = gatheredTable[gatherLevels(bytes)];
            index[x] = uint8_t(chosen);
            colour = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(paletteLanes + chosen));
        } else {
            const __m128i level = _mm_srli_epi16(_mm_min_epi16(_mm_max_epi16(v, zero), _mm_set1_epi16(255)), 3);
            // red * 1024 + green * 32 in the first 32-bit lane, blue in the second.
            const __m128i parts = _mm_madd_epi16(level, _mm_setr_epi16(1024, 32, 1, 0, 0, 0, 0, 0));
            const int cell = _mm_cvtsi128_si32(_mm_add_epi32(parts, _mm_srli_epi64(parts, 32)));
            const int chosen = backwardTable[cell];
            index[x] = uint8_t(chosen);
            uint32_t colourBytes;
            std::memcpy(&colourBytes, paletteWide + 4 * chosen, 4);
            colour = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(colourBytes)), zero);
        }
        const __m128i d = _mm_sub_epi16(v, colour);
        rightRounded = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(7)), _mm_set1_epi16(8));
        if (!Edge || x > 0) {
            const __m128i out = _mm_add_epi16(belowLeft, _mm_mullo_epi16(d, _mm_set1_epi16(3)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(next + 3 * (x - 1)), out);
        }
        belowLeft = _mm_add_epi16(below, _mm_mullo_epi16(d, _mm_set1_epi16(5)));
        below = d;
        if (Edge && x == width - 1) finish(width);
    }

    void finish(int width) {
        int16_t* tail = next + 3 * width;
        tail[-3] = int16_t(_mm_extract_epi16(belowLeft, 0));
        tail[-2] = int16_t(_mm_extract_epi16(belowLeft, 1));
        tail[-1] = int16_t(_mm_extract_epi16(belowLeft, 2));
        tail[0] = int16_t(_mm_extract_epi16(below, 0));
        tail[1] = int16_t(_mm_extract_epi16(below, 1));
        tail[2] = int16_t(_mm_extract_epi16(below, 2));
    }
};

}  // namespace

// The colour table as the kernels of SSE2 and AVX2 read it.
void startDitherSse2(const uint8_t* colourTable) { widenPalette(colourTable, backwardTable, cubeCells, paletteWide); }

// The same, and the AVX-512 kernel's colours in 16-bit lanes and its backward
// table in the order of the bit gather.
void startDitherAvx512(const uint8_t* colourTable) {
    startDitherSse2(colourTable);
    for (int i = 0; i < 256; ++i)
        paletteLanes[i] = uint64_t(paletteWide[4 * i]) | uint64_t(paletteWide[4 * i + 1]) << 16 |
                          uint64_t(paletteWide[4 * i + 2]) << 32;
    if (backwardTable != nullptr)
        for (int cell = 0; cell < cubeCells; ++cell)
            gatheredTable[(cell & 31) << 10 | (cell & (31 << 5)) | cell >> 10] = backwardTable[cell];
}

void ditherGroupSse2(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                     uint8_t* index) {
    ditherGroupWith<VectorRow<false>>(rows, width, errorsA, errorsB, rgb, index);
}

// The same code in the 3-operand encoding, with the 32 registers of AVX-512 where
// there are.
[[gnu::target("avx2")]] void ditherGroupAvx2(int rows, int width, int16_t* errorsA, int16_t* errorsB,
                                             const uint8_t* rgb, uint8_t* index) {
    ditherGroupWith<VectorRow<false>>(rows, width, errorsA, errorsB, rgb, index);
}
// With AVX-512 also the bit gather (BMI2, fast on every processor with AVX-512).
[[gnu::target("avx512f,avx512bw,avx512vl")]] void ditherGroupAvx512(int rows, int width, int16_t* errorsA,
                                                                    int16_t* errorsB, const uint8_t* rgb,
                                                                    uint8_t* index) {
    ditherGroupWith<VectorRow<true>>(rows, width, errorsA, errorsB, rgb, index);
}

#endif
