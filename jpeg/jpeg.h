// JPEG tables shared by the encoder (jpeg/encode) and the decoder (jpeg/decode).
//
// Coefficient blocks are kept in natural (row-major) order everywhere: entry
// 8 * row + column, the row being the vertical frequency. Entropy-coded data and
// the quantization table segments list the 64 coefficients in zig-zag order
// instead, walking the anti-diagonals of the block from the DC term to the
// highest frequency:
//
//    0  1  5  6 14 15 27 28        (zig-zag position of each natural index)
//    2  4  7 13 16 26 29 42
//    3  8 12 17 25 30 41 43
//    9 11 18 24 31 40 44 53
//   10 19 23 32 39 45 52 54
//   20 22 33 38 46 51 55 60
//   21 34 37 47 50 56 59 61
//   35 36 48 49 57 58 62 63
#pragma once

#include <cstdint>

// zigzagOffsets[k] is the natural index of the k-th coefficient of the zig-zag
// sequence (0, 1, 8, 16, 9, 2, ... 63).
extern const uint8_t zigzagOffsets[64];

// ===================== QM-coder tables =====================
// Probability estimation table of the QM-coder (the adaptive binary arithmetic
// coder of SOF9 streams), indexed by estimation state 0 ... 112; shared by the
// arithmetic encoder and decoder (jpeg/qmtables.cpp).
constexpr int qmStateCount = 113;
extern const uint16_t QeValue[qmStateCount];     // LPS probability estimate Qe
extern const uint8_t nextIndexLPS[qmStateCount]; // next state after a less probable symbol
extern const uint8_t nextIndexMPS[qmStateCount]; // next state after an MPS that renormalised
extern const uint8_t switchMPS[qmStateCount];    // 1: an LPS swaps the sense of the MPS

// One statistics bin: the estimation state, its Qe kept at hand, and the value of
// the more probable symbol. A fresh bin is {0, 0x5A1D, 0}.
struct QmBin {
    uint16_t state;
    uint16_t qe;
    uint16_t mps;
};
constexpr QmBin qmFreshBin = {0, 0x5A1D, 0};

// Bin layout of one statistics area, the same for both directions.
// DC area: five conditioning contexts of 4 bins each (S0, sign, first magnitude
// decision after a negative sign, after a positive sign), then X1 ... X15 and the
// magnitude bit bins M2 ... M15 (each 14 above its X bin).
constexpr int qmDcBins = 49;
constexpr int qmDcZero = 0, qmDcLargePositive = 4, qmDcLargeNegative = 8;
constexpr int qmDcSmallPositive = 12, qmDcSmallNegative = 16;
constexpr int qmDcX1 = 20, qmDcMOffset = 14;
// AC area: the fixed sign bin, then per position k = 1 ... 63 the end-of-block bin
// (k), the zero / non-zero bin (63 + k) and the first magnitude bin (126 + k), then
// X2 ... X15 for low positions (k <= Kx) and for high ones, and their magnitude bit
// bins 28 above.
constexpr int qmAcBins = 246;
constexpr int qmAcSign = 0, qmAcZero = 63, qmAcFirstMagnitude = 126;
constexpr int qmAcX2Low = 190, qmAcX2High = 204, qmAcMOffset = 28;
// =================== end QM-coder tables ===================
