// Forward DCT of one 8x8 block, in fixed-point integer arithmetic.
//
//   F(u, v) = 1/4 C(u) C(v) sum over x, y of f(x, y) cos((2x+1)u pi/16) cos((2y+1)v pi/16)
//   C(0) = 1/sqrt(2), C(k) = 1 otherwise; x is the row, u the vertical frequency.
//
// The transform is done directly in two dimensions, with no row/column passes
// and hence no intermediate rounding:
//
// 1. Fold through the centre. With s = f(x, y) + f(7-x, 7-y) and
//    d = f(x, y) - f(7-x, 7-y) over rows 0..3, the coefficients with u + v even
//    depend on the 32 sums only, those with u + v odd on the 32 differences only
//    (the cosine product changes sign as (-1)^(u+v) under the reflection).
// 2. Row butterflies s(x, y) +- s(x, 7-y) and d(x, y) +- d(x, 7-y), y < 4, split
//    each half again by the parity of v: four groups of 16 inputs g(x, y), x, y < 4,
//    each feeding 16 coefficients (ee: u, v even; oo: both odd; oe: u odd, v even;
//    eo: u even, v odd).
// 3. Along an even frequency the inputs i and 3 - i weigh alike (frequencies 0, 4)
//    or opposite (2, 6), so every even dimension is folded once more.
// 4. Each weight cos(a) cos(b) becomes (cos(a + b) + cos(a - b)) / 2, a single
//    cosine of a multiple of pi/16, and C(0) = cos(pi/4) folds in the same way
//    (sqrt(2) cos(k pi/16) = cos((k+4) pi/16) + cos((k-4) pi/16)). Every
//    coefficient is then a sum of 7-bit constants 128 cos(k pi/16) times signed
//    sums of the inputs: 128, 118, 91, 49 for u + v even (the angles are even
//    multiples of pi/16), 126, 106, 71, 25 for u + v odd. Such a sum is exactly
//    1024 F(u, v) up to the rounding of the constants.
// 5. Sixteen of the odd coefficients, (0,1) (0,7) (1,0) (1,4) (1,6) (2,3) (2,5)
//    (3,6) (4,1) (4,7) (5,6) (6,3) (6,5) (7,0) (7,4) (7,6), are formed as
//    1024 sqrt(2) F(u, v) and multiplied by 181 = 256 cos(pi/4), giving
//    262144 F(u, v). Results are rounded (halves upward) by >> 10 or >> 18 and
//    limited to -1023..1023.
//
// The sums of samples stay within 16 bits (the largest, the sum of all 64
// samples, within +-8192); products are 32-bit. Every coefficient comes within 2
// of the exact transform for ordinary blocks; blocks of extreme samples (-128 and
// 127 only) can reach an error of about 2.2.
//
// Blocks are transformed four at a time, one per lane: every step of the
// derivation is written once as a loop over the lanes, which the compiler turns
// into one vector instruction per step for all four blocks. The work is split
// into a loop for the fold and the row butterflies and one loop per group, so
// that each loop's values fit the vector registers. The loops are in
// fdctlanes.h, those of the groups made by makefdct.py from the derivation
// above.
//
// The lane count is a template parameter: four lanes fill the 128-bit vectors
// that every x86-64 processor has; where the processor has AVX2, eight lanes
// (two minimum coded units) go through 256-bit vectors, with the quantization
// done in the same pass. The AVX-512 build of the same eight lanes keeps the
// 256-bit vectors but has 32 registers instead of 16, so far fewer of the
// group sums go through memory. Those builds are in x86kernels.cpp, the
// browser module's in wasmkernels.cpp; the variant is chosen once, at run
// time, so that the program itself stays portable; all give the same
// integers, as the tests check.
#include <cstring>

#include "common/kernels.h"
#include "common/quantize.h"
#include "jpeg/encode/encoder.h"
#include "jpeg/encode/fdctlanes.h"

namespace {

constexpr int baseLanes = 4;

inline int16_t limitCoefficient(int32_t value) {
    if (value < -1023) return -1023;
    if (value > 1023) return 1023;
    return static_cast<int16_t>(value);
}

// Transforms the blocks of all lanes in place.
template <int lanes>
inline void fdctInPlace(int16_t* const* blocks) {
    alignas(32) int32_t in[64][lanes];
    alignas(32) int32_t out[64][lanes];
    for (int i = 0; i < 64; i++)
        for (int l = 0; l < lanes; l++) in[i][l] = blocks[l][i];
    fdctLanes<lanes>(in, out);
    for (int i = 0; i < 64; i++)
        for (int l = 0; l < lanes; l++) blocks[l][i] = limitCoefficient(out[i][l]);
}

// Transforms four blocks in place.
void fdctFour(int16_t* const* blocks) {
    fdctInPlace<baseLanes>(blocks);
}

// Transforms one to three blocks through a full set of lanes (the rest zeros).
void fdctFew(int16_t* const* blocks, int count) {
    alignas(16) int16_t padded[baseLanes][64] = {};
    int16_t* lanesBlocks[baseLanes];
    for (int l = 0; l < baseLanes; l++) lanesBlocks[l] = padded[l];
    for (int l = 0; l < count; l++) std::memcpy(padded[l], blocks[l], sizeof padded[l]);
    fdctFour(lanesBlocks);
    for (int l = 0; l < count; l++) std::memcpy(blocks[l], padded[l], sizeof padded[l]);
}

void fdctQuantizeEightScalar(int16_t* const* blocks, const int16_t* const* tables) {
    fdctFour(blocks);
    fdctFour(blocks + baseLanes);
    for (int b = 0; b < 8; b++) quantize(tables[b], blocks[b]);
}

}  // namespace

void fdct(int16_t* block) {
    fdctFew(&block, 1);
}

void fdctBlocks(int16_t* const* blocks, int count) {
    for (; count >= baseLanes; count -= baseLanes, blocks += baseLanes) fdctFour(blocks);
    if (count > 0) fdctFew(blocks, count);
}

const FdctKernel fdctKernels[] = {
    {"scalar", anyProcessor, fdctQuantizeEightScalar},
#if defined(__x86_64__) || defined(__i386__)
    {"avx2", processorHasAvx2, fdctQuantizeEightAvx2},
    {"avx512", processorHasAvx512, fdctQuantizeEightAvx512},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", processorHasWasmSimd, fdctQuantizeEightWasmSimd},
#endif
};
const int fdctKernelCount = sizeof fdctKernels / sizeof fdctKernels[0];

static const FdctKernel* const fdctKernelInUse = bestSupportedKernel(fdctKernels, fdctKernelCount);

const char* fdctKernelName() { return fdctKernelInUse->name; }

void fdctQuantizeEight(int16_t* const* blocks, const int16_t* const* tables) {
    fdctKernelInUse->transform(blocks, tables);
}
