// The Huffman coder's inner parts, shared by its builds: the portable coder
// (huffenc.cpp, which explains the coding), the x86-64 builds
// (x86kernels.cpp) and the browser module's coder (wasmkernels.cpp). The
// coder's state and its byte buffer, the portable zig-zag order, the bit writer
// of one block and the coding of a block's coefficients in zig-zag order.
//
// The functions are in an unnamed namespace: each file that includes this has
// its own copy, compiled and inlined with its kernels as if it were written
// there, so that a kernel is built as it was in one file with the coder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/failure.h"
#include "jpeg/encode/jpegenc.h"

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
extern HuffEncoderState huff;  // the coder's state, defined in huffenc.cpp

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
extern RawBytes huffRaw;  // defined in wasmkernels.cpp
// The waiting raw bytes stuffed into huff.output, after writing huff.output to
// the stream if it lacks the room.
void moveRawBytes(FILE* stream);
// The waiting raw bytes as they will be once stuffed.
size_t rawBytesStuffed();
inline void resetRawBytes() { huffRaw.length = 0; }
// Before a write to huff.output: the browser coder's raw bytes go first.
inline void settleRawBytes(FILE* stream) {
    if (huffRaw.length > 0) moveRawBytes(stream);
}
#else
// No raw buffer in the other builds.
inline size_t rawBytesStuffed() { return 0; }
inline void resetRawBytes() {}
inline void settleRawBytes(FILE*) {}
#endif

namespace {

[[maybe_unused]] void writeError() {
    if (error == 0) panic("error writing JPEG file (disk full?)\n");
}

[[maybe_unused]] void flushOutput(FILE* stream) {
    if (huff.outputLength == 0) return;
    if (std::fwrite(huff.output, 1, huff.outputLength, stream) != huff.outputLength) writeError();
    huff.handedOver += huff.outputLength;
    huff.outputLength = 0;
}

// zigzagOffsets again, as a constant the compiler can see.
constexpr uint8_t naturalOrder[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Zig-zag order and the mask of non-zero AC coefficients, one coefficient at a
// time. The loop is unrolled over a table known at compile time, so that every
// load and shift has a constant operand.
[[maybe_unused]] uint64_t zigzagPortable(const int16_t* block, int16_t* zigzag) {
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

// The bit writer of one block, held in locals so that the compiler can keep it
// in registers: stores into the byte buffer could otherwise alias the state.
struct BitWriter {
    uint64_t buffer;  // pending bits, the most recent in the low end
    int freeBits;     // room left in buffer, 1..64
    uint8_t* out;     // next free byte of huff.output (of the raw buffer, for the browser module's coder)
};

// The eight bytes of a word, each 0xFF followed by a stuffed 0x00. Kept out of
// line, so that the coefficient loop needs fewer registers.
[[gnu::noinline, maybe_unused]] uint8_t* putWordStuffed(uint8_t* out, uint64_t word) {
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

[[gnu::cold, gnu::noinline, maybe_unused]] void illegalCode() {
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

// The vector coders (x86kernels.cpp, wasmkernels.cpp) work each AC
// coefficient's size and value bits out beforehand for the whole block, eight
// at a time with AVX2 (or WebAssembly SIMD), and have the code of every (run,
// size) already shifted left by the size, with the length of code and value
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

[[maybe_unused]] ShiftedCodes shiftCodes(const HuffCode* table) {
    ShiftedCodes shifted{};
    for (int symbol = 0; symbol < 256; symbol++) {
        const int size = symbol & 15;
        if (table[symbol].length == 0 || size > largestAcSize) continue;
        shifted.code[symbol] = static_cast<uint32_t>(table[symbol].code) << size;
        shifted.length[symbol] = static_cast<uint8_t>(table[symbol].length + size);
    }
    return shifted;
}

}  // namespace
