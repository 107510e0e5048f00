// The colour count of a full block (flatblock.cpp) with AVX2, for x86-64
// processors that have it: compiled for AVX2 alone, through target attributes,
// so that the program runs on every x86-64 processor; flatblock.cpp's kernel
// table lists it after the portable kernel, and it is chosen at run time. It
// gives the portable kernel's counts (tests/mirvane_flatblock_test.cpp checks
// it). Empty in every other build.
//
// Where the portable kernel walks the pixels, this one looks for colours: it
// takes the first pixel not yet covered, compares its index with all 128 at
// once (four comparisons of two rows each) and takes every match out of the
// bit mask of the pixels left. Each colour costs one round, so a flat block of
// up to four colours is counted in at most four, and a busy one stops after
// the limit's.
#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "mirvane/mirvane.h"

namespace {

// The pixels of two rows equal to wanted, one bit each.
[[gnu::target("avx2")]] inline uint64_t matchesAvx2(__m256i rows, __m256i wanted) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(rows, wanted)));
}

// Two rows of 16 pixels in one vector.
[[gnu::target("avx2")]] inline __m256i rowPair(const uint8_t* row, size_t stride) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + stride)), 1);
}

}  // namespace

[[gnu::target("avx2")]] int countColoursAvx2(const uint8_t* block, size_t stride, int limit) {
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
