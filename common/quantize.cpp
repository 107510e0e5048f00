// Dequantization of an 8x8 coefficient block in natural order (quantize is
// inline, in common/quantize.h).
//
// deQuantize keeps the low 16 bits of the product: a corrupt file's products
// wrap, as the stored format defines, instead of being clamped.
#include "common/quantize.h"

void deQuantize(const int16_t* table, int16_t* block) {
    for (int i = 0; i < 64; i++) {
        int32_t product = static_cast<int32_t>(block[i]) * table[i];
        block[i] = static_cast<int16_t>(static_cast<uint32_t>(product) & 0xFFFF);
    }
}
