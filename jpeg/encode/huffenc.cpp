// Huffman encoder for baseline JPEG with the standard tables.
//
// A block is coded as its DC difference from the previous block of the same
// component, then its 63 AC coefficients in zig-zag order:
//   DC: the code of the difference's size (number of bits of |diff|, 0..11),
//       then that many bits of the difference.
//   AC: for each non-zero coefficient, the code of (zero run << 4 | size), then
//       the value's bits; runs longer than 15 first emit 0xF0 (sixteen zeros)
//       per 16; trailing zeros are one end-of-block code 0x00.
// The value bits of a negative number v are the low `size` bits of v - 1 (its
// one's complement of |v|), so a leading 0 bit means negative.
//
// Bits are packed most significant first. Every 0xFF byte of the coded data is
// followed by a stuffed 0x00 so that it cannot be taken for a marker, and the
// last byte is padded with 1-bits. Bits gather in a 64-bit accumulator that goes,
// eight bytes at a time, into a byte buffer written to the stream in blocks.
//
// This file holds the portable coder and the kernel tables; the coder's inner
// parts that every build shares are in huffcoder.h, the builds for x86-64
// processors in x86kernels.cpp and the browser module's coder in
// wasmkernels.cpp.
#include <cstring>
#include <new>

#include "common/failure.h"
#include "common/kernels.h"
#include "jpeg/encode/encoder.h"
#include "jpeg/encode/huffcoder.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/jpeg.h"

// Tables K.3 to K.6: code and length of every symbol (length 0: no code).
// Luminance DC, by size of the difference.
const HuffCode defaultYDChuff[12] = {
    {0x0000,  2}, {0x0002,  3}, {0x0003,  3}, {0x0004,  3},
    {0x0005,  3}, {0x0006,  3}, {0x000e,  4}, {0x001e,  5},
    {0x003e,  6}, {0x007e,  7}, {0x00fe,  8}, {0x01fe,  9},
};
// Chrominance DC.
const HuffCode defaultChDChuff[12] = {
    {0x0000,  2}, {0x0001,  2}, {0x0002,  2}, {0x0006,  3},
    {0x000e,  4}, {0x001e,  5}, {0x003e,  6}, {0x007e,  7},
    {0x00fe,  8}, {0x01fe,  9}, {0x03fe, 10}, {0x07fe, 11},
};
// Luminance AC, by run << 4 | size; 0x00 ends the block, 0xF0 is sixteen zeros.
const HuffCode defaultYAChuff[256] = {
    {0x000a,  4}, {0x0000,  2}, {0x0001,  2}, {0x0004,  3}, {0x000b,  4}, {0x001a,  5}, {0x0078,  7}, {0x00f8,  8},  // 0x00
    {0x03f6, 10}, {0xff82, 16}, {0xff83, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x08
    {0x0000,  0}, {0x000c,  4}, {0x001b,  5}, {0x0079,  7}, {0x01f6,  9}, {0x07f6, 11}, {0xff84, 16}, {0xff85, 16},  // 0x10
    {0xff86, 16}, {0xff87, 16}, {0xff88, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x18
    {0x0000,  0}, {0x001c,  5}, {0x00f9,  8}, {0x03f7, 10}, {0x0ff4, 12}, {0xff89, 16}, {0xff8a, 16}, {0xff8b, 16},  // 0x20
    {0xff8c, 16}, {0xff8d, 16}, {0xff8e, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x28
    {0x0000,  0}, {0x003a,  6}, {0x01f7,  9}, {0x0ff5, 12}, {0xff8f, 16}, {0xff90, 16}, {0xff91, 16}, {0xff92, 16},  // 0x30
    {0xff93, 16}, {0xff94, 16}, {0xff95, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x38
    {0x0000,  0}, {0x003b,  6}, {0x03f8, 10}, {0xff96, 16}, {0xff97, 16}, {0xff98, 16}, {0xff99, 16}, {0xff9a, 16},  // 0x40
    {0xff9b, 16}, {0xff9c, 16}, {0xff9d, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x48
    {0x0000,  0}, {0x007a,  7}, {0x07f7, 11}, {0xff9e, 16}, {0xff9f, 16}, {0xffa0, 16}, {0xffa1, 16}, {0xffa2, 16},  // 0x50
    {0xffa3, 16}, {0xffa4, 16}, {0xffa5, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x58
    {0x0000,  0}, {0x007b,  7}, {0x0ff6, 12}, {0xffa6, 16}, {0xffa7, 16}, {0xffa8, 16}, {0xffa9, 16}, {0xffaa, 16},  // 0x60
    {0xffab, 16}, {0xffac, 16}, {0xffad, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x68
    {0x0000,  0}, {0x00fa,  8}, {0x0ff7, 12}, {0xffae, 16}, {0xffaf, 16}, {0xffb0, 16}, {0xffb1, 16}, {0xffb2, 16},  // 0x70
    {0xffb3, 16}, {0xffb4, 16}, {0xffb5, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x78
    {0x0000,  0}, {0x01f8,  9}, {0x7fc0, 15}, {0xffb6, 16}, {0xffb7, 16}, {0xffb8, 16}, {0xffb9, 16}, {0xffba, 16},  // 0x80
    {0xffbb, 16}, {0xffbc, 16}, {0xffbd, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x88
    {0x0000,  0}, {0x01f9,  9}, {0xffbe, 16}, {0xffbf, 16}, {0xffc0, 16}, {0xffc1, 16}, {0xffc2, 16}, {0xffc3, 16},  // 0x90
    {0xffc4, 16}, {0xffc5, 16}, {0xffc6, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x98
    {0x0000,  0}, {0x01fa,  9}, {0xffc7, 16}, {0xffc8, 16}, {0xffc9, 16}, {0xffca, 16}, {0xffcb, 16}, {0xffcc, 16},  // 0xa0
    {0xffcd, 16}, {0xffce, 16}, {0xffcf, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xa8
    {0x0000,  0}, {0x03f9, 10}, {0xffd0, 16}, {0xffd1, 16}, {0xffd2, 16}, {0xffd3, 16}, {0xffd4, 16}, {0xffd5, 16},  // 0xb0
    {0xffd6, 16}, {0xffd7, 16}, {0xffd8, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xb8
    {0x0000,  0}, {0x03fa, 10}, {0xffd9, 16}, {0xffda, 16}, {0xffdb, 16}, {0xffdc, 16}, {0xffdd, 16}, {0xffde, 16},  // 0xc0
    {0xffdf, 16}, {0xffe0, 16}, {0xffe1, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xc8
    {0x0000,  0}, {0x07f8, 11}, {0xffe2, 16}, {0xffe3, 16}, {0xffe4, 16}, {0xffe5, 16}, {0xffe6, 16}, {0xffe7, 16},  // 0xd0
    {0xffe8, 16}, {0xffe9, 16}, {0xffea, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xd8
    {0x0000,  0}, {0xffeb, 16}, {0xffec, 16}, {0xffed, 16}, {0xffee, 16}, {0xffef, 16}, {0xfff0, 16}, {0xfff1, 16},  // 0xe0
    {0xfff2, 16}, {0xfff3, 16}, {0xfff4, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xe8
    {0x07f9, 11}, {0xfff5, 16}, {0xfff6, 16}, {0xfff7, 16}, {0xfff8, 16}, {0xfff9, 16}, {0xfffa, 16}, {0xfffb, 16},  // 0xf0
    {0xfffc, 16}, {0xfffd, 16}, {0xfffe, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xf8
};
// Chrominance AC.
const HuffCode defaultChAChuff[256] = {
    {0x0000,  2}, {0x0001,  2}, {0x0004,  3}, {0x000a,  4}, {0x0018,  5}, {0x0019,  5}, {0x0038,  6}, {0x0078,  7},  // 0x00
    {0x01f4,  9}, {0x03f6, 10}, {0x0ff4, 12}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x08
    {0x0000,  0}, {0x000b,  4}, {0x0039,  6}, {0x00f6,  8}, {0x01f5,  9}, {0x07f6, 11}, {0x0ff5, 12}, {0xff88, 16},  // 0x10
    {0xff89, 16}, {0xff8a, 16}, {0xff8b, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x18
    {0x0000,  0}, {0x001a,  5}, {0x00f7,  8}, {0x03f7, 10}, {0x0ff6, 12}, {0x7fc2, 15}, {0xff8c, 16}, {0xff8d, 16},  // 0x20
    {0xff8e, 16}, {0xff8f, 16}, {0xff90, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x28
    {0x0000,  0}, {0x001b,  5}, {0x00f8,  8}, {0x03f8, 10}, {0x0ff7, 12}, {0xff91, 16}, {0xff92, 16}, {0xff93, 16},  // 0x30
    {0xff94, 16}, {0xff95, 16}, {0xff96, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x38
    {0x0000,  0}, {0x003a,  6}, {0x01f6,  9}, {0xff97, 16}, {0xff98, 16}, {0xff99, 16}, {0xff9a, 16}, {0xff9b, 16},  // 0x40
    {0xff9c, 16}, {0xff9d, 16}, {0xff9e, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x48
    {0x0000,  0}, {0x003b,  6}, {0x03f9, 10}, {0xff9f, 16}, {0xffa0, 16}, {0xffa1, 16}, {0xffa2, 16}, {0xffa3, 16},  // 0x50
    {0xffa4, 16}, {0xffa5, 16}, {0xffa6, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x58
    {0x0000,  0}, {0x0079,  7}, {0x07f7, 11}, {0xffa7, 16}, {0xffa8, 16}, {0xffa9, 16}, {0xffaa, 16}, {0xffab, 16},  // 0x60
    {0xffac, 16}, {0xffad, 16}, {0xffae, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x68
    {0x0000,  0}, {0x007a,  7}, {0x07f8, 11}, {0xffaf, 16}, {0xffb0, 16}, {0xffb1, 16}, {0xffb2, 16}, {0xffb3, 16},  // 0x70
    {0xffb4, 16}, {0xffb5, 16}, {0xffb6, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x78
    {0x0000,  0}, {0x00f9,  8}, {0xffb7, 16}, {0xffb8, 16}, {0xffb9, 16}, {0xffba, 16}, {0xffbb, 16}, {0xffbc, 16},  // 0x80
    {0xffbd, 16}, {0xffbe, 16}, {0xffbf, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x88
    {0x0000,  0}, {0x01f7,  9}, {0xffc0, 16}, {0xffc1, 16}, {0xffc2, 16}, {0xffc3, 16}, {0xffc4, 16}, {0xffc5, 16},  // 0x90
    {0xffc6, 16}, {0xffc7, 16}, {0xffc8, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0x98
    {0x0000,  0}, {0x01f8,  9}, {0xffc9, 16}, {0xffca, 16}, {0xffcb, 16}, {0xffcc, 16}, {0xffcd, 16}, {0xffce, 16},  // 0xa0
    {0xffcf, 16}, {0xffd0, 16}, {0xffd1, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xa8
    {0x0000,  0}, {0x01f9,  9}, {0xffd2, 16}, {0xffd3, 16}, {0xffd4, 16}, {0xffd5, 16}, {0xffd6, 16}, {0xffd7, 16},  // 0xb0
    {0xffd8, 16}, {0xffd9, 16}, {0xffda, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xb8
    {0x0000,  0}, {0x01fa,  9}, {0xffdb, 16}, {0xffdc, 16}, {0xffdd, 16}, {0xffde, 16}, {0xffdf, 16}, {0xffe0, 16},  // 0xc0
    {0xffe1, 16}, {0xffe2, 16}, {0xffe3, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xc8
    {0x0000,  0}, {0x07f9, 11}, {0xffe4, 16}, {0xffe5, 16}, {0xffe6, 16}, {0xffe7, 16}, {0xffe8, 16}, {0xffe9, 16},  // 0xd0
    {0xffea, 16}, {0xffeb, 16}, {0xffec, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xd8
    {0x0000,  0}, {0x3fe0, 14}, {0xffed, 16}, {0xffee, 16}, {0xffef, 16}, {0xfff0, 16}, {0xfff1, 16}, {0xfff2, 16},  // 0xe0
    {0xfff3, 16}, {0xfff4, 16}, {0xfff5, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xe8
    {0x03fa, 10}, {0x7fc3, 15}, {0xfff6, 16}, {0xfff7, 16}, {0xfff8, 16}, {0xfff9, 16}, {0xfffa, 16}, {0xfffb, 16},  // 0xf0
    {0xfffc, 16}, {0xfffd, 16}, {0xfffe, 16}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0}, {0x0000,  0},  // 0xf8
};

HuffEncoderState huff;

namespace {

inline void putByte(uint8_t byte) {
    huff.output[huff.outputLength++] = byte;
    if (byte == 0xFF) huff.output[huff.outputLength++] = 0x00;
}

}  // namespace

void initHuffEncode() {
    huff.dcPrediction[0] = huff.dcPrediction[1] = huff.dcPrediction[2] = 0;
    huff.bitBuffer = 0;
    huff.freeBits = 64;
    huff.outputLength = 0;
    huff.handedOver = 0;
    resetRawBytes();
}

const ZigzagKernel zigzagKernels[] = {
    {"portable", anyProcessor, zigzagPortable},
#if defined(__x86_64__)
    {"avx512", processorHasAvx512, zigzagAvx512},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", anyProcessor, zigzagWasmSimd},
#endif
};
const int zigzagKernelCount = sizeof zigzagKernels / sizeof zigzagKernels[0];

static const ZigzagKernel* const zigzagInUse = bestSupportedKernel(zigzagKernels, zigzagKernelCount);

const char* zigzagKernelName() { return zigzagInUse->name; }

uint64_t zigzagBlock(const int16_t* block, int16_t* zigzag) { return zigzagInUse->gather(block, zigzag); }

namespace {

// The portable coder, for any processor (x86kernels.cpp builds the same code
// for processors with BMI1 and BMI2).
void codePortable(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream) {
    codeZigzagBlock(component, zigzag, nonZero, stream);
}

}  // namespace

const HuffCoderKernel huffCoderKernels[] = {
    {"portable", anyProcessor, codePortable, nullptr},
#if defined(__x86_64__)
    {"bmi2", processorHasBmi2, huffCodeBmi2, nullptr},
    {"avx2", processorHasAvx2AndBmi2, huffCodeAvx2, nullptr},
    {"avx512", processorHasAvx512AndBmi2, huffCodeAvx512, nullptr},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", anyProcessor, huffCodeWasmSimd, huffCodeNaturalWasmSimd},
#endif
};
const int huffCoderKernelCount = sizeof huffCoderKernels / sizeof huffCoderKernels[0];

static const HuffCoderKernel* const huffCoderInUse = bestSupportedKernel(huffCoderKernels, huffCoderKernelCount);

const char* huffCoderKernelName() { return huffCoderInUse->name; }

void huffEncodeZigzag(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream) {
    huffCoderInUse->code(component, zigzag, nonZero, stream);
}

void huffEncode(int16_t component, const int16_t* block, FILE* stream) {
    if (huffCoderInUse->codeNatural) {
        huffCoderInUse->codeNatural(component, block, stream);
        return;
    }
    int16_t zigzag[64];
    const uint64_t nonZero = zigzagBlock(block, zigzag);
    huffEncodeZigzag(component, zigzag, nonZero, stream);
}

size_t huffBytesPending() { return huff.outputLength + rawBytesStuffed(); }

uint64_t huffBytesHandedOver() { return huff.handedOver; }

void padCode(FILE* stream) {
    int pending = 64 - huff.freeBits;
    settleRawBytes(stream);
    if (huff.outputLength > outputBufferSize - blockRoom) flushOutput(stream);
    while (pending >= 8) {
        pending -= 8;
        putByte(static_cast<uint8_t>(huff.bitBuffer >> pending));
    }
    if (pending > 0) {
        const int fill = 8 - pending;
        putByte(static_cast<uint8_t>((huff.bitBuffer << fill) | ((1u << fill) - 1)));
    }
    huff.bitBuffer = 0;
    huff.freeBits = 64;
    flushOutput(stream);
}

void releaseTable(HuffLengthRecord* perLength) {
    for (int length = 0; length < huffLengthRecords; length++) {
        delete[] perLength[length].symbols;
        perLength[length].symbols = nullptr;
        perLength[length].count = 0;
    }
}

void convertTable(int16_t symbolCount, HuffLengthRecord* perLength, const HuffCode* codeTable) {
    releaseTable(perLength);
    for (int length = 0; length < huffLengthRecords; length++) {
        perLength[length].smallest = 0xFFFF;
        perLength[length].largest = 0xFFFF;
    }
    for (int s = 0; s < symbolCount; s++) {
        const HuffCode& c = codeTable[s];
        if (c.length == 0 || c.length > 16) continue;
        HuffLengthRecord& r = perLength[c.length];
        r.count++;
        if (r.smallest == 0xFFFF || c.code < r.smallest) r.smallest = c.code;
        if (r.largest == 0xFFFF || c.code > r.largest) r.largest = c.code;
    }
    perLength[0].count = 0;
    for (int length = 1; length < huffLengthRecords; length++) {
        HuffLengthRecord& r = perLength[length];
        if (r.count == 0) continue;
        r.symbols = new (std::nothrow) uint8_t[r.count];
        if (!r.symbols) {
            if (error == 0) panic("cannot allocate huffman table\n");
            return;
        }
        std::memset(r.symbols, 0, static_cast<size_t>(r.count));
    }
    for (int s = 0; s < symbolCount; s++) {
        const HuffCode& c = codeTable[s];
        if (c.length == 0 || c.length > 16) continue;
        HuffLengthRecord& r = perLength[c.length];
        uint32_t slot = static_cast<uint32_t>(c.code - r.smallest);
        // The codes of one length are consecutive in a canonical table; a table
        // that is not canonical must not write outside the list.
        if (slot < static_cast<uint32_t>(r.count)) r.symbols[slot] = static_cast<uint8_t>(s);
    }
}
