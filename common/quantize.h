// The two quantization kernels that the JPEG encoder and decoder apply to 8x8
// coefficient blocks (deQuantize: common/quantize.cpp).
#pragma once

#include <cstdint>

// Block and table: 64 entries in natural (row-major) order.

// block[i] = block[i] / table[i], rounded to nearest, halves away from zero, by
// adding +-floor(q/2) before a truncating division. The forward DCT limits its
// outputs to -1023..1023, so the 16-bit sum cannot overflow in the encoder.
// The division is done in single precision: the quotient of two 16-bit integers
// never lies closer to an integer than 1/32768 of itself unless it is one, far
// above float's 2^-24 rounding, so truncating the float quotient gives exactly
// the integer division's result, and the 64 divisions run side by side. Defined
// here so that the encoder's vector kernels compile it for their own width.
inline void quantize(const int16_t* table, int16_t* block) {
    for (int i = 0; i < 64; i++) {
        int16_t q = table[i];
        int16_t v = block[i];
        int16_t h = static_cast<int16_t>(q >> 1);
        if (v < 0) h = static_cast<int16_t>(-h);
        int16_t sum = static_cast<int16_t>(v + h);
        block[i] = static_cast<int16_t>(static_cast<float>(sum) / static_cast<float>(q));
    }
}
// block[i] = low 16 bits of block[i] * table[i].
void deQuantize(const int16_t* table, int16_t* block);
