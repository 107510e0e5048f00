// The inverse DCT a coefficient at a time (idct.cpp explains it), shared by
// the portable build of idct.cpp and its AVX2 build in x86kernels.cpp.
//
// In an unnamed namespace: each file that includes this compiles the
// transform for its own instruction set, inlined where it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpeg/decode/jpegdecint.h"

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

}  // namespace
