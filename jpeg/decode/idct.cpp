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
// applies them per pair of coefficients (x86kernels.cpp). Sums are
// formed in unsigned 32-bit arithmetic: hostile coefficients wrap instead of
// overflowing, and every 32-bit product, the scaling by 181 included, keeps
// its low 32 bits.
#include "common/kernels.h"
#include "jpeg/decode/idctcore.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"

#include <cstring>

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

IdctWeights buildIdctWeights() noexcept { return buildWeights(); }

namespace {

// The portable build of the transform (idctcore.h), whose weighted sums run
// on 4 lanes; x86kernels.cpp builds the same code for 8 lanes with AVX2.
// Integer arithmetic throughout, so every build gives the same bits. With
// AVX-512 the kernel of pairs takes over (x86kernels.cpp).
void toSamplesPortable(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

// ---- The weights of coefficient pairs (the AVX-512 kernel; the WebAssembly SIMD one pairs its own, wasmkernels.cpp) ----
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

const IdctKernel idctKernels[] = {
    {"portable", anyProcessor, toSamplesPortable},
#if defined(__x86_64__) || defined(__i386__)
    {"avx2", processorHasAvx2, idctToSamplesAvx2},
    {"avx512", processorHasAvx512, idctToSamplesAvx512},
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
