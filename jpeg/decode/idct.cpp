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
// Q uses the odd constants. A coefficient with v = 0 or 4 (u odd) at columns
// 1, 2, 5, 6, and one with u = 0 or 4 (v odd) at rows 1, 2, has the integer
// weight sigma (c(a - 4) + c(a + 4)) (in b for the second kind), sigma being
// the sign of cos((2y+1) pi/4) for v = 4 (of cos((2x+1) pi/4) for u = 4) and
// 1 otherwise. Every other odd weight carries a factor sqrt2 that no 7-bit
// integer represents; those terms are summed with 8 more fraction bits and
// rounded once per sample to the 1024 scale, within half a unit of it.
//
// Weights are applied per non-zero coefficient to all 32 upper-half sums at
// once, which vectorizes and skips the many zero coefficients of real data.
// Sums are formed in unsigned 32-bit arithmetic: hostile coefficients wrap
// instead of overflowing.
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"

#include <cmath>
#include <cstring>

namespace {

// Q is summed at 64 times the 1024 scale: the integer weights times 64 and
// the sqrt2 weights rounded at that scale. Rounding the sum once gives the
// integer terms exactly (they are multiples of 64) plus the sqrt2 terms
// rounded to the 1024 scale. Every weight fits in 16 bits, so the products
// are 16 x 16 -> 32-bit multiplications.
constexpr int qFractionBits = 6;

struct IdctWeights {
    bool even[64];           // u + v even: the weights go to P, else to Q
    int16_t weight[64][32];  // P weights, or Q weights times 64
};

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

IdctWeights buildWeights() {
    IdctWeights t{};
    const double pi = 3.14159265358979323846;
    for (int v = 0; v < 8; v++) {
        for (int u = 0; u < 8; u++) {
            const int i = 8 * v + u;
            t.even[i] = ((u + v) & 1) == 0;
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 8; x++) {
                    const int j = 8 * y + x;
                    const int a = (2 * x + 1) * u;
                    const int b = (2 * y + 1) * v;
                    int32_t w = 0;
                    int32_t scaled = 0;
                    if (t.even[i]) {
                        if (u == 0 && v == 0)
                            w = 128;
                        else if (u == 0)
                            w = static_cast<int32_t>(std::lround(128.0 * std::sqrt(2.0) * std::cos(b * pi / 16)));
                        else if (v == 0)
                            w = static_cast<int32_t>(std::lround(128.0 * std::sqrt(2.0) * std::cos(a * pi / 16)));
                        else
                            w = cosine7(a - b) + cosine7(a + b);
                    } else if ((v == 0 || v == 4) && (x == 1 || x == 2 || x == 5 || x == 6)) {
                        const int sigma = v == 0 ? 1 : signOfQuarter(y);
                        w = sigma * (cosine7(a - 4) + cosine7(a + 4));
                    } else if ((u == 0 || u == 4) && (y == 1 || y == 2)) {
                        const int sigma = u == 0 ? 1 : signOfQuarter(x);
                        w = sigma * (cosine7(b - 4) + cosine7(b + 4));
                    } else {
                        const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1.0;
                        const double cv = v == 0 ? 1 / std::sqrt(2.0) : 1.0;
                        scaled = static_cast<int32_t>(
                            std::lround((1 << qFractionBits) * 256.0 * cu * cv * std::cos(a * pi / 16) * std::cos(b * pi / 16)));
                    }
                    if (!t.even[i]) w = w * (1 << qFractionBits) + scaled;
                    t.weight[i][j] = static_cast<int16_t>(w);
                }
            }
        }
    }
    return t;
}

const IdctWeights& weights() {
    static const IdctWeights table = buildWeights();
    return table;
}

// Computes the 64 samples (-128 ... 127) of block into out, natural order.
// With a quantization table, each coefficient is first multiplied by its
// entry (the 16-bit product of deQuantize), done here for the non-zero
// coefficients only.
inline void idctCore(const int16_t* block, const int16_t* quant, int* out) {
    const IdctWeights& t = weights();
    uint32_t p[32] = {};
    uint32_t q[32] = {};
    for (int group = 0; group < 64; group += 4) {
        uint64_t four;  // most groups of four coefficients are all zero
        std::memcpy(&four, block + group, sizeof four);
        if (four == 0) continue;
        for (int i = group; i < group + 4; i++) {
            int16_t f = block[i];
            if (f == 0) continue;
            if (quant) f = static_cast<int16_t>(f * quant[i]);
            const int16_t* w = t.weight[i];
            uint32_t* sum = t.even[i] ? p : q;
            for (int j = 0; j < 32; j++) sum[j] += static_cast<uint32_t>(int32_t{f} * int32_t{w[j]});
        }
    }
    for (int j = 0; j < 32; j++) {
        const int32_t even = static_cast<int32_t>(p[j]);
        const int32_t odd = static_cast<int32_t>(q[j] + (1u << (qFractionBits - 1))) >> qFractionBits;
        int upper = static_cast<int32_t>(static_cast<uint32_t>(even) + static_cast<uint32_t>(odd) + 512) >> 10;
        int lower = static_cast<int32_t>(static_cast<uint32_t>(even) - static_cast<uint32_t>(odd) + 512) >> 10;
        upper = upper < -128 ? -128 : (upper > 127 ? 127 : upper);
        lower = lower < -128 ? -128 : (lower > 127 ? 127 : lower);
        out[j] = upper;
        out[63 - j] = lower;
    }
}

}  // namespace

void idct(int16_t* block) {
    int out[64];
    idctCore(block, nullptr, out);
    for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(out[i]);
}

void idctToSamples(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride) {
    int out[64];
    idctCore(block, quant, out);
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = static_cast<uint8_t>(out[8 * y + x] + 128);
}
