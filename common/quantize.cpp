// Quantization kernels for 8x8 coefficient blocks, both in natural order.
//
// quantize rounds v / q to the nearest integer with halves away from zero by
// adding +-floor(q/2) before a truncating division. The forward DCT limits its
// outputs to -1023..1023, so the 16-bit sum cannot overflow in the encoder.
// The division is done in single precision: the quotient of two 16-bit integers
// never lies closer to an integer than 1/32768 of itself unless it is one, far
// above float's 2^-24 rounding, so truncating the float quotient gives exactly the
// integer division's result, and the 64 divisions run side by side.
//
// deQuantize keeps the low 16 bits of the product: a corrupt file's products
// wrap, as the stored format defines, instead of being clamped.
#include "common/common.h"

void quantize(const int16_t* table, int16_t* block) {
    for (int i = 0; i < 64; i++) {
        int16_t q = table[i];
        int16_t v = block[i];
        int16_t h = static_cast<int16_t>(q >> 1);
        if (v < 0) h = static_cast<int16_t>(-h);
        int16_t sum = static_cast<int16_t>(v + h);
        block[i] = static_cast<int16_t>(static_cast<float>(sum) / static_cast<float>(q));
    }
}

void deQuantize(const int16_t* table, int16_t* block) {
    for (int i = 0; i < 64; i++) {
        int32_t product = static_cast<int32_t>(block[i]) * table[i];
        block[i] = static_cast<int16_t>(static_cast<uint32_t>(product) & 0xFFFF);
    }
}
