// Encoder options: entropy coding, sampling factors and quantization tables.
//
// Sampling. The caller gives, for Cb and Cr, the period of their samples on the
// finest grid (1 = every pixel, 2 = every second one, up to 4). The finest grid
// is the luminance grid, whose factor is the least common multiple of the two
// periods; each chrominance factor is that multiple divided by its period. So
// periods 2,1 / 2,1 give Y 2x1 and Cb, Cr 1x1: chrominance halved across.
//
// Quantization. The standard luminance and chrominance tables are scaled by
// 16 / quality, rounded, and limited to the 8-bit range 1..255 that a baseline
// table can hold: quality 16 keeps them, larger values quantize more finely.
// Quality 0 reads both tables (128 decimal numbers) from standard input instead.
#include <cstdio>
#include <new>

#include "common/failure.h"
#include "jpeg/encode/jpegenc.h"

JPEgOutOptions jpegOutOptions = {codingHuffman, {2, 1, 1}, {1, 1, 1}, nullptr, nullptr};

namespace {

// Natural order, row by row.
constexpr uint8_t baseLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,
    12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,
    14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,
    24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr uint8_t baseChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
};

uint16_t limitQuantValue(int32_t value) {
    if (value < 1) return 1;
    if (value > 255) return 255;
    return static_cast<uint16_t>(value);
}

// Smallest multiple of a that b divides (a, b positive).
int16_t leastCommonMultiple(int16_t a, int16_t b) {
    int16_t multiple = a;
    while (multiple % b != 0) multiple = static_cast<int16_t>(multiple + a);
    return multiple;
}

bool setSampling(int16_t hSubCb, int16_t vSubCb, int16_t hSubCr, int16_t vSubCr) {
    JPEgOutOptions& o = jpegOutOptions;
    if (hSubCb == 0 && vSubCb == 0 && hSubCr == 0 && vSubCr == 0) {
        o.hSamp[0] = 2; o.vSamp[0] = 1;
        o.hSamp[1] = 1; o.vSamp[1] = 1;
        o.hSamp[2] = 1; o.vSamp[2] = 1;
        return true;
    }
    // Periods above 4 would need a luminance factor above 4, which the least
    // common multiple test below refuses; testing them first also keeps that
    // loop short.
    if (hSubCb <= 0 || vSubCb <= 0 || hSubCr <= 0 || vSubCr <= 0) {
        panic("subsampling values must be positive and <=4\n");
        return false;
    }
    if (hSubCb > 4 || vSubCb > 4 || hSubCr > 4 || vSubCr > 4) {
        panic("least common multiple of subsampling values must be <=4\n");
        return false;
    }
    int16_t hMax = leastCommonMultiple(hSubCb, hSubCr);
    int16_t vMax = leastCommonMultiple(vSubCb, vSubCr);
    if (hMax > 4 || vMax > 4) {
        panic("least common multiple of subsampling values must be <=4\n");
        return false;
    }
    o.hSamp[0] = hMax;
    o.vSamp[0] = vMax;
    o.hSamp[1] = static_cast<int16_t>(hMax / hSubCb);
    o.vSamp[1] = static_cast<int16_t>(vMax / vSubCb);
    o.hSamp[2] = static_cast<int16_t>(hMax / hSubCr);
    o.vSamp[2] = static_cast<int16_t>(vMax / vSubCr);
    return true;
}

bool allocateTables() {
    JPEgOutOptions& o = jpegOutOptions;
    if (o.lumQuant && o.chromQuant) return true;
    if (!o.lumQuant) o.lumQuant = new (std::nothrow) uint16_t[64];
    if (!o.chromQuant) o.chromQuant = new (std::nothrow) uint16_t[64];
    if (!o.lumQuant || !o.chromQuant) {
        delete[] o.lumQuant;
        delete[] o.chromQuant;
        o.lumQuant = nullptr;
        o.chromQuant = nullptr;
        panic("can't malloc JPEG quantization tables\n");
        return false;
    }
    return true;
}

void scaleTable(uint16_t* table, const uint8_t* base, int16_t quality) {
    for (int i = 0; i < 64; i++) {
        int32_t value = (static_cast<int32_t>(base[i]) * 16 + quality / 2) / quality;
        table[i] = limitQuantValue(value);
    }
}

bool readTable(uint16_t* table) {
    for (int i = 0; i < 64; i++) {
        short value;
        if (std::scanf("%hd", &value) != 1) {
            panic("error reading JPEG quantization coefficients\n");
            return false;
        }
        table[i] = limitQuantValue(value);
    }
    return true;
}

}  // namespace

void setJPEgOutOpts(int16_t quality, int16_t hSubCb, int16_t vSubCb, int16_t hSubCr, int16_t vSubCr,
                    int16_t codingType) {
    switch (codingType) {
    case codingHuffman:
    case codingArithmetic:
        jpegOutOptions.codingType = codingType;
        break;
    case codingOptimised:
        panic("optimum Huffman table generation not implemented\n");
        return;
    default:
        panic("unknown JPEG compression type\n");
        return;
    }
    if (!setSampling(hSubCb, vSubCb, hSubCr, vSubCr)) return;
    if (!allocateTables()) return;
    if (quality != 0) {
        scaleTable(jpegOutOptions.lumQuant, baseLuminance, quality);
        scaleTable(jpegOutOptions.chromQuant, baseChrominance, quality);
    } else if (readTable(jpegOutOptions.lumQuant)) {
        readTable(jpegOutOptions.chromQuant);
    }
}
