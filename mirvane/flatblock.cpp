// Counting the colours of a full block, to tell flat blocks from busy ones.
//
// A full block is 16 x 8 palette indices, read where they lie in the band (its
// rows stride bytes apart): a copy of the block just made would cost the
// vector kernel a stalled load per row pair, as a 32-byte load cannot take its
// bytes from two recent 16-byte stores. The count is the number of distinct
// indices, but no more than the limit: the count stops there, since a block of
// that many colours is busy whatever else it holds. Every kernel gives the
// same count.
//
// The portable kernel walks the pixels once, marking each index seen with a
// stamp that changes from block to block (no table to clear), and stops at the
// limit. A flat block, the common kind in a smooth picture, is walked to its
// end: 128 loads, look-ups and branches.
//
// The AVX2 kernel turns that around and looks for colours instead of pixels:
// it takes the first pixel not yet covered, compares its index with all 128 at
// once (four comparisons of two rows each) and takes every match out of the
// bit mask of the pixels left. Each colour costs one round, so a flat block of up to four
// colours is counted in at most four, and a busy one stops after the limit's.
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/common.h"
#include "mirvane/mirvane.h"

namespace {

uint32_t seenStamp[256];
uint32_t currentStamp = 0;

int countPortable(const uint8_t* block, size_t stride, int limit) {
    if (++currentStamp == 0) {
        std::memset(seenStamp, 0, sizeof seenStamp);
        currentStamp = 1;
    }
    int distinct = 0;
    for (int r = 0; r < bandRowCount; r++) {
        const uint8_t* row = block + r * stride;
        for (int c = 0; c < blockWidthPixels; c++) {
            if (seenStamp[row[c]] != currentStamp) {
                seenStamp[row[c]] = currentStamp;
                if (++distinct >= limit) return distinct;
            }
        }
    }
    return distinct;
}

#if defined(__x86_64__)
// The pixels of two rows equal to wanted, one bit each.
[[gnu::target("avx2")]] inline uint64_t matchesAvx2(__m256i rows, __m256i wanted) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(rows, wanted)));
}

// Two rows of 16 pixels in one vector.
[[gnu::target("avx2")]] inline __m256i rowPair(const uint8_t* row, size_t stride) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + stride)), 1);
}

[[gnu::target("avx2")]] int countAvx2(const uint8_t* block, size_t stride, int limit) {
    __m256i pixels[4];  // rows 0 and 1, 2 and 3, 4 and 5, 6 and 7
    for (int pair = 0; pair < 4; pair++) pixels[pair] = rowPair(block + 2 * pair * stride, stride);
    // Pixels whose colour is not counted yet: bit 16 r + c of the first word is
    // pixel c of row r, of the second word of row 4 + r.
    uint64_t leftFirst = ~uint64_t{0}, leftSecond = ~uint64_t{0};
    int distinct = 0;
    while ((leftFirst | leftSecond) != 0) {
        if (++distinct >= limit) return distinct;
        const int at = leftFirst != 0 ? std::countr_zero(leftFirst) : 64 + std::countr_zero(leftSecond);
        const __m256i wanted = _mm256_set1_epi8(static_cast<char>(block[(at >> 4) * stride + (at & 15)]));
        leftFirst &= ~(matchesAvx2(pixels[0], wanted) | matchesAvx2(pixels[1], wanted) << 32);
        leftSecond &= ~(matchesAvx2(pixels[2], wanted) | matchesAvx2(pixels[3], wanted) << 32);
    }
    return distinct;
}
#endif

}  // namespace

const ColourCountKernel colourCountKernels[] = {
    {"portable", anyProcessor, countPortable},
#if defined(__x86_64__)
    {"avx2", processorHasAvx2, countAvx2},
#endif
};
const int colourCountKernelCount = sizeof colourCountKernels / sizeof colourCountKernels[0];

static const ColourCountKernel* const colourCountInUse =
    bestSupportedKernel(colourCountKernels, colourCountKernelCount);

int countBlockColours(const uint8_t* block, size_t stride, int limit) {
    return colourCountInUse->count(block, stride, limit);
}

const char* colourCountKernelName() { return colourCountInUse->name; }
