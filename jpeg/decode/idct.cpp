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
// the sums are the same as the written-out transform's. Sums are formed in
// unsigned 32-bit arithmetic: hostile coefficients wrap instead of
// overflowing, and every 32-bit product, the scaling by 181 included, keeps
// its low 32 bits.
#include "common/common.h"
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

// The same code built for three instruction sets: the weighted sums run on 4,
// 8 or 16 lanes. Integer arithmetic throughout, so every build gives the same
// bits.
void toSamplesPortable(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void toSamplesAvx2(const int16_t* block, const int16_t* quant, uint8_t* dst,
                                             size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] void toSamplesAvx512(const int16_t* block, const int16_t* quant,
                                                                    uint8_t* dst, size_t stride) {
    toSamplesBody(block, quant, dst, stride);
}

#endif

}  // namespace

const IdctKernel idctKernels[] = {
    {"portable", anyProcessor, toSamplesPortable},
#if defined(__x86_64__) || defined(__i386__)
    {"avx2", processorHasAvx2, toSamplesAvx2},
    {"avx512", processorHasAvx512, toSamplesAvx512},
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
