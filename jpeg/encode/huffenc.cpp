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
#include <bit>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "common/common.h"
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

namespace {

constexpr size_t outputBufferSize = 16384;
// A block codes to at most 64 symbols of at most 27 bits plus padding, under
// 250 bytes, or twice that with every byte stuffed: room checked once per block.
constexpr size_t blockRoom = 1024;

struct HuffEncoderState {
    int16_t dcPrediction[3];  // last DC coefficient coded per component
    uint64_t bitBuffer;       // pending bits, the most recent in the low end
    int freeBits;             // room left in bitBuffer, 1..64
    size_t outputLength;      // bytes waiting in output
    uint64_t handedOver;      // bytes given to the stream since initHuffEncode
    uint8_t output[outputBufferSize];
};
HuffEncoderState huff;

void writeError() {
    if (error == 0) panic("error writing JPEG file (disk full?)\n");
}

void flushOutput(FILE* stream) {
    if (huff.outputLength == 0) return;
    if (std::fwrite(huff.output, 1, huff.outputLength, stream) != huff.outputLength) writeError();
    huff.handedOver += huff.outputLength;
    huff.outputLength = 0;
}

inline void putByte(uint8_t byte) {
    huff.output[huff.outputLength++] = byte;
    if (byte == 0xFF) huff.output[huff.outputLength++] = 0x00;
}

#if defined(__wasm_simd128__)
// The browser module's coder writes its words to a buffer of its own as they
// are, unstuffed, and the stuffing is done on the way to huff.output, sixteen
// bytes at a time where none of them is 0xFF (most of them). Stuffing word by
// word took a test and a branch at every word, and its code in the coefficient
// loop held four registers for its constants, which the engine that compiles
// the module then took from the loop's own values, storing and loading them at
// every coefficient. The raw bytes always come after those of huff.output, so
// they are moved there before anything else writes to it.
constexpr size_t rawBufferSize = 8192;
struct RawBytes {
    size_t length;  // bytes waiting, unstuffed
    alignas(16) uint8_t bytes[rawBufferSize];
};
RawBytes raw;

// Copies length bytes to out, each 0xFF followed by a stuffed 0x00; returns the
// end of what it wrote (at most twice length bytes).
uint8_t* stuffBytes(const uint8_t* bytes, size_t length, uint8_t* out) {
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const v128_t sixteen = wasm_v128_load(bytes + i);
        if (!wasm_v128_any_true(wasm_i8x16_eq(sixteen, wasm_i8x16_splat(-1)))) {
            wasm_v128_store(out, sixteen);
            out += 16;
            continue;
        }
        for (size_t j = i; j < i + 16; j++) {
            *out++ = bytes[j];
            if (bytes[j] == 0xFF) *out++ = 0x00;
        }
    }
    for (; i < length; i++) {
        *out++ = bytes[i];
        if (bytes[i] == 0xFF) *out++ = 0x00;
    }
    return out;
}

// The waiting raw bytes stuffed into huff.output, after writing huff.output to
// the stream if it lacks the room.
[[gnu::noinline]] void moveRawBytes(FILE* stream) {
    if (huff.outputLength > outputBufferSize - 2 * raw.length) flushOutput(stream);
    const uint8_t* end = stuffBytes(raw.bytes, raw.length, huff.output + huff.outputLength);
    huff.outputLength = static_cast<size_t>(end - huff.output);
    raw.length = 0;
}

// The waiting raw bytes as they will be once stuffed.
size_t rawBytesStuffed() {
    size_t length = raw.length;
    for (size_t i = 0; i < raw.length; i++) length += raw.bytes[i] == 0xFF;
    return length;
}
#endif

// Before a write to huff.output: the browser coder's raw bytes go first.
inline void settleRawBytes([[maybe_unused]] FILE* stream) {
#if defined(__wasm_simd128__)
    if (raw.length > 0) moveRawBytes(stream);
#endif
}

// zigzagOffsets again, as a constant the compiler can see.
constexpr uint8_t naturalOrder[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The bit writer of one block, held in locals so that the compiler can keep it
// in registers: stores into the byte buffer could otherwise alias the state.
struct BitWriter {
    uint64_t buffer;  // pending bits, the most recent in the low end
    int freeBits;     // room left in buffer, 1..64
    uint8_t* out;     // next free byte of huff.output (of the raw buffer, for the browser module's coder)
};

// The eight bytes of a word, each 0xFF followed by a stuffed 0x00. Kept out of
// line, so that the coefficient loop needs fewer registers.
[[gnu::noinline]] uint8_t* putWordStuffed(uint8_t* out, uint64_t word) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        const uint8_t byte = static_cast<uint8_t>(word >> shift);
        *out++ = byte;
        if (byte == 0xFF) *out++ = 0x00;
    }
    return out;
}

// Moves a full 64-bit buffer to the byte buffer. Without a 0xFF byte among them
// (the test may also fire for 0xFE next to 0xFF, which only costs the slow path)
// the eight bytes go out at once.
inline void putWord(BitWriter& w, uint64_t word) {
    uint8_t* out = w.out;
    if (__builtin_expect((word & 0x8080808080808080u & ~(word + 0x0101010101010101u)) == 0, 1)) {
        for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
        w.out = out + 8;
        return;
    }
    w.out = putWordStuffed(out, word);
}

// Appends the low n bits of bits (n from 1 to 32). Bits above the pending ones
// may hold leftovers of earlier codes: they leave at the top before the buffer
// is written, by putFull.
template <void (*putFull)(BitWriter&, uint64_t) = putWord>
inline void emitBits(BitWriter& w, uint32_t bits, int n) {
    if (n < w.freeBits) {
        w.buffer = (w.buffer << n) | bits;
        w.freeBits -= n;
        return;
    }
    const int rest = n - w.freeBits;  // bits that do not fit, 0..31
    putFull(w, (w.buffer << w.freeBits) | (bits >> rest));
    w.buffer = bits;
    w.freeBits = 64 - rest;
}

[[gnu::cold, gnu::noinline]] void illegalCode() {
    if (error == 0) panic("attempted to write illegal huffman code (software bug!)\n");
}

// Appends a symbol's code followed by `size` value bits.
template <void (*putFull)(BitWriter&, uint64_t) = putWord>
inline void emitSymbol(BitWriter& w, const HuffCode& code, uint32_t value, int size) {
    if (code.length == 0) {
        illegalCode();
        return;
    }
    uint32_t valueBits = value & ((uint32_t{1} << size) - 1);
    emitBits<putFull>(w, (static_cast<uint32_t>(code.code) << size) | valueBits, code.length + size);
}

// Number of bits of |value|, 0 for 0.
inline int bitSize(int32_t value) {
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    return std::bit_width(magnitude);
}

}  // namespace

void initHuffEncode() {
    huff.dcPrediction[0] = huff.dcPrediction[1] = huff.dcPrediction[2] = 0;
    huff.bitBuffer = 0;
    huff.freeBits = 64;
    huff.outputLength = 0;
    huff.handedOver = 0;
#if defined(__wasm_simd128__)
    raw.length = 0;
#endif
}

namespace {

// Zig-zag order and the mask of non-zero AC coefficients, one coefficient at a
// time. The loop is unrolled over a table known at compile time, so that every
// load and shift has a constant operand.
uint64_t zigzagPortable(const int16_t* block, int16_t* zigzag) {
    zigzag[0] = block[0];
    uint64_t nonZero = 0;
#pragma GCC unroll 64
    for (int k = 1; k < 64; k++) {
        const int16_t v = block[naturalOrder[k]];
        zigzag[k] = v;
        nonZero |= static_cast<uint64_t>(v != 0) << k;
    }
    return nonZero;
}

#if defined(__x86_64__)
// The same with AVX-512: the 64 coefficients are two registers of 32 words, and
// one two-source word permutation per half of the zig-zag order picks each from
// either (index bit 5 chooses the register, so the natural-order positions are
// the indices as they are); a test of each word against itself gives the mask.
alignas(64) constexpr uint16_t naturalOrderWords[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

[[gnu::target("avx512f,avx512bw,avx512vl")]] uint64_t zigzagAvx512(const int16_t* block, int16_t* zigzag) {
    const __m512i first = _mm512_loadu_si512(block);
    const __m512i second = _mm512_loadu_si512(block + 32);
    const __m512i low = _mm512_permutex2var_epi16(first, _mm512_load_si512(naturalOrderWords), second);
    const __m512i high = _mm512_permutex2var_epi16(first, _mm512_load_si512(naturalOrderWords + 32), second);
    _mm512_storeu_si512(zigzag, low);
    _mm512_storeu_si512(zigzag + 32, high);
    const uint64_t nonZero = static_cast<uint64_t>(_mm512_test_epi16_mask(low, low)) |
                             static_cast<uint64_t>(_mm512_test_epi16_mask(high, high)) << 32;
    return nonZero & ~uint64_t{1};  // the DC coefficient is not in the mask
}

#endif

#if defined(__wasm_simd128__)
// The same in WebAssembly SIMD (the browser module built with -msimd128): the
// order one coefficient at a time, as it has no two-register word permutation;
// the mask eight coefficients at a time, a comparison with zero and the
// comparison's sign bits (bitmask), which spares each coefficient its own
// comparison, shift and or.
uint64_t zigzagWasmSimd(const int16_t* block, int16_t* zigzag) {
    zigzag[0] = block[0];
#pragma GCC unroll 64
    for (int k = 1; k < 64; k++) zigzag[k] = block[naturalOrder[k]];
    uint64_t nonZero = 0;
    for (int v = 0; v < 8; v++) {
        const v128_t eight = wasm_v128_load(zigzag + 8 * v);
        nonZero |= static_cast<uint64_t>(wasm_i16x8_bitmask(wasm_i16x8_ne(eight, wasm_i16x8_splat(0)))) << (8 * v);
    }
    return nonZero & ~uint64_t{1};  // the DC coefficient is not in the mask
}
#endif

}  // namespace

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

// The tables of a component: luminance (component 0) or chrominance.
struct ComponentCodes {
    const HuffCode* dc;
    const HuffCode* ac;
};

[[gnu::always_inline]] inline ComponentCodes componentCodes(int16_t component) {
    const bool luminance = component == 0;
    return {luminance ? defaultYDChuff : defaultChDChuff, luminance ? defaultYAChuff : defaultChAChuff};
}

// A block's DC coefficient, coded as its difference from the component's
// previous one.
template <void (*putFull)(BitWriter&, uint64_t) = putWord>
[[gnu::always_inline]] inline void codeDc(BitWriter& w, int16_t component, const HuffCode* dcTable, int16_t dc) {
    const int16_t diff = static_cast<int16_t>(dc - huff.dcPrediction[component]);
    huff.dcPrediction[component] = dc;
    const int size = bitSize(diff);
    if (size < 12) emitSymbol<putFull>(w, dcTable[size], static_cast<uint32_t>(diff < 0 ? diff - 1 : diff), size);
    else illegalCode();
}

// The start of every block, shared by all the coders: room for the block in the
// byte buffer, the bit writer taken into locals, and the DC coefficient coded.
[[gnu::always_inline]] inline BitWriter startBlock(int16_t component, const HuffCode* dcTable, const int16_t* zigzag,
                                                   FILE* stream) {
    settleRawBytes(stream);
    if (huff.outputLength > outputBufferSize - blockRoom) flushOutput(stream);
    BitWriter w{huff.bitBuffer, huff.freeBits, huff.output + huff.outputLength};
    codeDc(w, component, dcTable, zigzag[0]);
    return w;
}

// The end of every block: the bit writer's locals back into the coder's state.
[[gnu::always_inline]] inline void endBlock(const BitWriter& w) {
    huff.bitBuffer = w.buffer;
    huff.freeBits = w.freeBits;
    huff.outputLength = static_cast<size_t>(w.out - huff.output);
}

// Walks a block's non-zero AC coefficients in zig-zag order (their mask
// nonZero, counted by trailing zeros instead of testing each coefficient):
// each run of sixteen zeros before one becomes a ZRL symbol (emitRunSymbol
// (0xF0)), then codeCoefficient(run16, k) codes coefficient k with the (run,
// size) symbol of the zeros before it (run16: the run times 16, at most 0xF0);
// an end of block (emitRunSymbol(0x00)) follows unless the last coefficient is
// the 63rd.
template <typename CodeCoefficient, typename EmitRunSymbol>
[[gnu::always_inline]] inline void walkAcCoefficients(uint64_t nonZero, CodeCoefficient&& codeCoefficient,
                                                      EmitRunSymbol&& emitRunSymbol) {
    unsigned next = 16;  // (zig-zag position of the last coded coefficient + 1) << 4
    while (nonZero) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(nonZero));
        nonZero &= nonZero - 1;
        unsigned run16 = (k << 4) - next;
        next = (k << 4) + 16;
        while (run16 > 0xF0) {
            emitRunSymbol(0xF0u);
            run16 -= 0x100;
        }
        codeCoefficient(run16, k);
    }
    if (next < 64 << 4) emitRunSymbol(0x00u);
}

// The walk with the ZRL and end-of-block symbols coded from the AC table.
template <typename CodeCoefficient>
[[gnu::always_inline]] inline void codeAcCoefficients(BitWriter& w, const HuffCode* acTable, uint64_t nonZero,
                                                      CodeCoefficient&& codeCoefficient) {
    walkAcCoefficients(nonZero, codeCoefficient, [&](unsigned symbol) __attribute__((always_inline)) {
        emitSymbol(w, acTable[symbol], 0, 0);
    });
}

[[gnu::always_inline]] inline void codeZigzagBlock(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                                   FILE* stream) {
    const ComponentCodes codes = componentCodes(component);
    const HuffCode* acTable = codes.ac;
    BitWriter w = startBlock(component, codes.dc, zigzag, stream);
    codeAcCoefficients(w, acTable, nonZero, [&](unsigned run16, unsigned k) __attribute__((always_inline)) {
        const int32_t v = zigzag[k];
        const int size = bitSize(v);
        if (size < 16) emitSymbol(w, acTable[run16 | size], static_cast<uint32_t>(v < 0 ? v - 1 : v), size);
        else illegalCode();
    });
    endBlock(w);
}

// The same coder built twice: for any x86-64 processor, and with BMI1 and BMI2,
// whose shifts by a register (shlx, shrx) and bit-field extraction (bzhi) leave
// the flags and the shift count register alone, so that the bit buffer's chain
// of shifts waits on nothing else. The same bytes either way.
void codePortable(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream) {
    codeZigzagBlock(component, zigzag, nonZero, stream);
}

#if defined(__x86_64__)
[[gnu::target("bmi,bmi2")]] void codeBmi2(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                          FILE* stream) {
    codeZigzagBlock(component, zigzag, nonZero, stream);
}
#endif

#if defined(__x86_64__) || defined(__wasm_simd128__)
// The coder with each AC coefficient's size and value bits worked out beforehand
// for the whole block, eight at a time with AVX2 (or WebAssembly SIMD), and the
// code of every (run, size) already shifted left by the size, with the length of code and value
// together, so that a coefficient costs the coder a table look-up, an OR and
// the append. That leaves the loop to the bit buffer's dependency chain.
//
// A standard AC table has a code for every run with sizes 1 to 10, the largest
// the transform gives. A block with a larger coefficient (which is a fault
// elsewhere) goes through the general coder, whose report it needs.
struct ShiftedCodes {
    uint32_t code[256];   // code << size, for index run << 4 | size
    uint8_t length[256];  // code length + size
};

constexpr int largestAcSize = 10;

ShiftedCodes shiftCodes(const HuffCode* table) {
    ShiftedCodes shifted{};
    for (int symbol = 0; symbol < 256; symbol++) {
        const int size = symbol & 15;
        if (table[symbol].length == 0 || size > largestAcSize) continue;
        shifted.code[symbol] = static_cast<uint32_t>(table[symbol].code) << size;
        shifted.length[symbol] = static_cast<uint8_t>(table[symbol].length + size);
    }
    return shifted;
}

const ShiftedCodes shiftedYAc = shiftCodes(defaultYAChuff);
const ShiftedCodes shiftedChAc = shiftCodes(defaultChAChuff);

template <bool (*prepare)(const int16_t*, uint8_t*, uint32_t*)>
[[gnu::always_inline]] inline void codePrepared(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                                FILE* stream) {
    alignas(64) uint32_t valueBits[64];
    alignas(16) uint8_t sizes[64];
    if (!prepare(zigzag, sizes, valueBits)) {
        codeZigzagBlock(component, zigzag, nonZero, stream);
        return;
    }
    const ComponentCodes codes = componentCodes(component);
    const HuffCode* acTable = codes.ac;
    const ShiftedCodes& shifted = component == 0 ? shiftedYAc : shiftedChAc;
    BitWriter w = startBlock(component, codes.dc, zigzag, stream);
    codeAcCoefficients(w, acTable, nonZero, [&](unsigned run16, unsigned k) __attribute__((always_inline)) {
        const unsigned symbol = run16 | sizes[k];
        emitBits(w, shifted.code[symbol] | valueBits[k], shifted.length[symbol]);
    });
    endBlock(w);
}
#endif

#if defined(__x86_64__)
// Sizes (bit counts of |v|) and value bits (v, or v - 1 when negative, cut to
// the size) of all 64 coefficients. The size is read from the exponent of |v|
// as a float, exact for every 16-bit value: 2^(e - 127) <= |v| < 2^(e - 126)
// gives e - 126 bits, and 0 (exponent field 0) gives 0. Returns false when an
// AC coefficient has more than largestAcSize bits.
[[gnu::target("avx2")]] bool prepareAvx2(const int16_t* zigzag, uint8_t* sizes, uint32_t* valueBits) {
    const __m256i bias = _mm256_set1_epi32(126);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i largest = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 8) {
        const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzag + i)));
        const __m256i magnitude = _mm256_abs_epi32(v);
        const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(magnitude)), 23);
        const __m256i size = _mm256_max_epi32(_mm256_sub_epi32(exponent, bias), _mm256_setzero_si256());
        const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, size), one);
        const __m256i bits = _mm256_and_si256(_mm256_add_epi32(v, _mm256_srai_epi32(v, 31)), mask);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(valueBits + i), bits);
        // Sizes as bytes: two packs leave the eight in the low bytes of each lane half.
        const __m128i packed = _mm_packus_epi16(_mm_packus_epi32(_mm256_castsi256_si128(size),
                                                                 _mm256_extracti128_si256(size, 1)),
                                                _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(sizes + i), packed);
        largest = i == 0 ? _mm256_blend_epi32(size, largest, 1) : _mm256_max_epi32(largest, size);
    }
    return _mm256_movemask_epi8(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(largestAcSize))) == 0;
}

// The AVX-512 form of prepareAvx2, sixteen at a time. The operations are the
// zero-masking forms under a full mask (the same instructions): GCC 12 reports
// the plain forms' undefined pass-through operand as used uninitialized.
[[gnu::target("avx512f,avx512bw,avx512vl")]] bool prepareAvx512(const int16_t* zigzag, uint8_t* sizes,
                                                                uint32_t* valueBits) {
    constexpr __mmask16 all = 0xFFFF;
    const __m512i bias = _mm512_set1_epi32(126);
    const __m512i one = _mm512_set1_epi32(1);
    __mmask16 tooLarge = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m512i v =
            _mm512_maskz_cvtepi16_epi32(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zigzag + i)));
        const __m512i magnitude = _mm512_maskz_abs_epi32(all, v);
        const __m512i exponent =
            _mm512_maskz_srli_epi32(all, _mm512_castps_si512(_mm512_maskz_cvtepi32_ps(all, magnitude)), 23);
        const __m512i size = _mm512_maskz_max_epi32(all, _mm512_sub_epi32(exponent, bias), _mm512_setzero_si512());
        const __m512i mask = _mm512_sub_epi32(_mm512_maskz_sllv_epi32(all, one, size), one);
        const __m512i bits = _mm512_add_epi32(v, _mm512_maskz_srai_epi32(all, v, 31));
        _mm512_storeu_si512(valueBits + i, _mm512_and_si512(bits, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sizes + i), _mm512_maskz_cvtepi32_epi8(all, size));
        tooLarge |= _mm512_mask_cmpgt_epi32_mask(i == 0 ? 0xFFFE : 0xFFFF, size, _mm512_set1_epi32(largestAcSize));
    }
    return tooLarge == 0;
}

[[gnu::target("avx2,bmi,bmi2")]] void codeAvx2(int16_t component, const int16_t* zigzag, uint64_t nonZero,
                                              FILE* stream) {
    codePrepared<prepareAvx2>(component, zigzag, nonZero, stream);
}

[[gnu::target("avx512f,avx512bw,avx512vl,bmi,bmi2")]] void codeAvx512(int16_t component, const int16_t* zigzag,
                                                                      uint64_t nonZero, FILE* stream) {
    codePrepared<prepareAvx512>(component, zigzag, nonZero, stream);
}

bool processorHasAvx2AndBmi2() { return processorHasAvx2() && processorHasBmi2(); }
bool processorHasAvx512AndBmi2() { return processorHasAvx512() && processorHasBmi2(); }
#endif

#if defined(__wasm_simd128__)
// The coder of the browser module. The engine that compiles it keeps fewer
// values in registers than a native compiler does, and the coefficient loop of
// codePrepared spilled most of its state to memory at every coefficient. So
// here each coefficient is one prepared word, and each (run, size) one word of
// the code table, and the scratch words are in static storage (the module
// converts on one thread), whose address is a constant rather than a register.
//
// A coefficient's word is its value bits in the low 16 bits and its size above
// them. The sizes and value bits are worked out as prepareAvx2's, eight at a
// time in 16-bit lanes, where there is neither a shift by a lane's own count
// nor a conversion worth its cost: |v| with every bit below its highest set
// (four shifts and ors) is the mask 2^size - 1 itself, whose bit count is the
// size. The value bits of a negative v, v - 1 cut to the size, are v + mask
// (|v| <= mask, so the sum lies in 0..mask - 1), which 16 bits hold. Returns
// false when an AC coefficient has more than largestAcSize bits.
alignas(16) uint32_t wasmPrepared[64];

// Prepares eight coefficients v into out[0..7]; returns the lanes whose
// coefficient has more than largestAcSize bits (with dc set, the first lane,
// a block's DC coefficient, is not coded here and never counts).
[[gnu::always_inline]] inline v128_t prepareEight(v128_t v, uint32_t* out, bool dc) {
    v128_t mask = wasm_i16x8_abs(v);  // -32768 stays 0x8000: 32768 as unsigned
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 1));
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 2));
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 4));
    mask = wasm_v128_or(mask, wasm_u16x8_shr(mask, 8));
    const v128_t bits = wasm_i16x8_add(v, wasm_v128_and(wasm_i16x8_shr(v, 15), mask));
    const v128_t size = wasm_u16x8_extadd_pairwise_u8x16(wasm_i8x16_popcnt(mask));
    wasm_v128_store(out, wasm_i16x8_shuffle(bits, size, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(out + 4, wasm_i16x8_shuffle(bits, size, 4, 12, 5, 13, 6, 14, 7, 15));
    const v128_t large = wasm_u16x8_gt(mask, wasm_i16x8_splat((1 << largestAcSize) - 1));
    return dc ? wasm_v128_and(large, wasm_i16x8_make(0, -1, -1, -1, -1, -1, -1, -1)) : large;
}

bool prepareWasmSimd(const int16_t* zigzag) {
    v128_t tooLarge = wasm_i16x8_splat(0);
    for (int i = 0; i < 64; i += 8)
        tooLarge = wasm_v128_or(tooLarge, prepareEight(wasm_v128_load(zigzag + i), wasmPrepared + i, i == 0));
    return !wasm_v128_any_true(tooLarge);
}

// The code of every (run, size) shifted left by the size, above five bits of
// code length + size (at most 16 + 10 bits of code, 26 of length: 31 bits).
struct PackedCodes {
    uint32_t word[256];
};

PackedCodes packCodes(const ShiftedCodes& shifted) {
    PackedCodes packed{};
    for (int symbol = 0; symbol < 256; symbol++) packed.word[symbol] = shifted.code[symbol] << 5 | shifted.length[symbol];
    return packed;
}

const PackedCodes packedYAc = packCodes(shiftedYAc);
const PackedCodes packedChAc = packCodes(shiftedChAc);

// A full word of bits to the raw buffer, most significant byte first: one
// byte permutation and one store where the scalar code takes eight shifts and
// eight stores.
[[gnu::always_inline]] inline void putRawWord(BitWriter& w, uint64_t word) {
    const v128_t v = wasm_i64x2_splat(static_cast<int64_t>(word));
    wasm_v128_store64_lane(w.out, wasm_i8x16_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0), 0);
    w.out += 8;
}

// Codes a block from its prepared words, coefficient k (in zig-zag order) at
// wasmPrepared[position(k)], into the raw buffer. Made once per table set, so
// that the tables' addresses are constants in the loop.
template <bool luminance, typename Position>
[[gnu::always_inline]] inline void codePreparedWith(int16_t component, const int16_t* dc, uint64_t nonZero,
                                                    FILE* stream, Position&& position) {
    const uint32_t* packed = (luminance ? packedYAc : packedChAc).word;
    if (raw.length > rawBufferSize - blockRoom) moveRawBytes(stream);
    BitWriter w{huff.bitBuffer, huff.freeBits, raw.bytes + raw.length};
    codeDc<putRawWord>(w, component, luminance ? defaultYDChuff : defaultChDChuff, dc[0]);
    // The ZRL and end-of-block codes come from the packed table too (a
    // standard table has both), so that nothing in the loop is a call.
    walkAcCoefficients(
        nonZero,
        [&](unsigned run16, unsigned k) __attribute__((always_inline)) {
            const uint32_t coefficient = wasmPrepared[position(k)];
            const uint32_t code = packed[run16 | coefficient >> 16];
            emitBits<putRawWord>(w, code >> 5 | (coefficient & 0xFFFF), static_cast<int>(code & 31));
        },
        [&](unsigned symbol) __attribute__((always_inline)) {
            const uint32_t code = packed[symbol];
            emitBits<putRawWord>(w, code >> 5, static_cast<int>(code & 31));
        });
    raw.length = static_cast<size_t>(w.out - raw.bytes);
    huff.bitBuffer = w.buffer;
    huff.freeBits = w.freeBits;
}

template <typename Position>
[[gnu::always_inline]] inline void codePreparedWasmSimd(int16_t component, const int16_t* dc, uint64_t nonZero,
                                                        FILE* stream, Position&& position) {
    if (component == 0)
        codePreparedWith<true>(component, dc, nonZero, stream, position);
    else
        codePreparedWith<false>(component, dc, nonZero, stream, position);
}

void codeWasmSimd(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream) {
    if (!prepareWasmSimd(zigzag)) {
        codeZigzagBlock(component, zigzag, nonZero, stream);
        return;
    }
    codePreparedWasmSimd(component, zigzag, nonZero, stream, [](unsigned k) { return k; });
}

// The block as the transform leaves it, in natural order, coded without
// putting it in zig-zag order first: the words are prepared row by row as
// prepareWasmSimd prepares them (they stay in natural order, and the coder
// finds coefficient k at naturalOrder[k]), and only the mask of non-zero
// coefficients is put in zig-zag order, as bytes. Each row's comparison with
// zero gives 0 or -1 per coefficient, two rows narrowed give the bytes of
// positions 16 j to 16 j + 15 (b[j]), and each sixteen zig-zag positions are
// gathered from those by shuffles whose lane numbers are the natural
// positions: one shuffle of b[0] and b[1] takes positions 0-31 at index n,
// one of b[2] and b[3] positions 32-63 at index n - 32, and a third picks
// each lane from either. Every byte's sign is then one bit of the mask.
// Returns false, as prepareWasmSimd does, for an AC coefficient of more than
// largestAcSize bits.
bool prepareNaturalWasmSimd(const int16_t* block, uint64_t& nonZero) {
    const v128_t zero = wasm_i16x8_splat(0);
    v128_t tooLarge = zero;
    v128_t isNonZero[8];
    for (int row = 0; row < 8; row++) {
        const v128_t v = wasm_v128_load(block + 8 * row);
        tooLarge = wasm_v128_or(tooLarge, prepareEight(v, wasmPrepared + 8 * row, row == 0));
        isNonZero[row] = wasm_i16x8_ne(v, zero);
    }
    const v128_t b0 = wasm_i8x16_narrow_i16x8(isNonZero[0], isNonZero[1]);
    const v128_t b1 = wasm_i8x16_narrow_i16x8(isNonZero[2], isNonZero[3]);
    const v128_t b2 = wasm_i8x16_narrow_i16x8(isNonZero[4], isNonZero[5]);
    const v128_t b3 = wasm_i8x16_narrow_i16x8(isNonZero[6], isNonZero[7]);
    // Zig-zag positions 0-15: naturals 0-25, and 32.
    const v128_t low0 = wasm_i8x16_shuffle(b0, b1, 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 0, 25, 18, 11, 4, 5);
    const v128_t z0 = wasm_i8x16_shuffle(low0, b2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 11, 12, 13, 14, 15);
    // 16-31: naturals 6-28 and 33-48.
    const v128_t low1 = wasm_i8x16_shuffle(b0, b1, 12, 19, 26, 0, 0, 0, 0, 0, 27, 20, 13, 6, 7, 14, 21, 28);
    const v128_t high1 = wasm_i8x16_shuffle(b2, b3, 0, 0, 0, 1, 8, 16, 9, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    const v128_t z1 = wasm_i8x16_shuffle(low1, high1, 0, 1, 2, 19, 20, 21, 22, 23, 8, 9, 10, 11, 12, 13, 14, 15);
    // 32-47: naturals 15-30 and 35-57.
    const v128_t low2 = wasm_i8x16_shuffle(b0, b1, 0, 0, 0, 0, 0, 0, 0, 0, 29, 22, 15, 23, 30, 0, 0, 0);
    const v128_t high2 = wasm_i8x16_shuffle(b2, b3, 3, 10, 17, 24, 25, 18, 11, 4, 0, 0, 0, 0, 0, 5, 12, 19);
    const v128_t z2 = wasm_i8x16_shuffle(low2, high2, 16, 17, 18, 19, 20, 21, 22, 23, 8, 9, 10, 11, 12, 29, 30, 31);
    // 48-63: natural 31 and naturals 38-63.
    const v128_t high3 = wasm_i8x16_shuffle(b2, b3, 26, 27, 20, 13, 6, 0, 7, 14, 21, 28, 29, 22, 15, 23, 30, 31);
    const v128_t z3 = wasm_i8x16_shuffle(high3, b1, 0, 1, 2, 3, 4, 31, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    nonZero = (static_cast<uint64_t>(wasm_i8x16_bitmask(z0)) | static_cast<uint64_t>(wasm_i8x16_bitmask(z1)) << 16 |
               static_cast<uint64_t>(wasm_i8x16_bitmask(z2)) << 32 | static_cast<uint64_t>(wasm_i8x16_bitmask(z3)) << 48) &
              ~uint64_t{1};  // the DC coefficient is not in the mask
    return !wasm_v128_any_true(tooLarge);
}

void codeNaturalWasmSimd(int16_t component, const int16_t* block, FILE* stream) {
    uint64_t nonZero;
    if (!prepareNaturalWasmSimd(block, nonZero)) {
        int16_t zigzag[64];
        codeZigzagBlock(component, zigzag, zigzagPortable(block, zigzag), stream);
        return;
    }
    codePreparedWasmSimd(component, block, nonZero, stream, [](unsigned k) { return naturalOrder[k]; });
}
#endif

}  // namespace

const HuffCoderKernel huffCoderKernels[] = {
    {"portable", anyProcessor, codePortable},
#if defined(__x86_64__)
    {"bmi2", processorHasBmi2, codeBmi2},
    {"avx2", processorHasAvx2AndBmi2, codeAvx2},
    {"avx512", processorHasAvx512AndBmi2, codeAvx512},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", anyProcessor, codeWasmSimd},
#endif
};
const int huffCoderKernelCount = sizeof huffCoderKernels / sizeof huffCoderKernels[0];

static const HuffCoderKernel* const huffCoderInUse = bestSupportedKernel(huffCoderKernels, huffCoderKernelCount);

const char* huffCoderKernelName() { return huffCoderInUse->name; }

void huffEncodeZigzag(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream) {
    huffCoderInUse->code(component, zigzag, nonZero, stream);
}

void huffEncode(int16_t component, const int16_t* block, FILE* stream) {
#if defined(__wasm_simd128__)
    if (huffCoderInUse->code == codeWasmSimd) {
        codeNaturalWasmSimd(component, block, stream);
        return;
    }
#endif
    int16_t zigzag[64];
    const uint64_t nonZero = zigzagBlock(block, zigzag);
    huffEncodeZigzag(component, zigzag, nonZero, stream);
}

size_t huffBytesPending() {
#if defined(__wasm_simd128__)
    return huff.outputLength + rawBytesStuffed();
#else
    return huff.outputLength;
#endif
}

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
