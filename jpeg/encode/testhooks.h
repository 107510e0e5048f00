// The JPEG encoder's stages and kernel tables, and the switches that make the
// coding thread take every path, for the tests and the benchmarks: the
// encoder's interface is jpegenc.h. The encoder's own files see these through
// encoder.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- The coding thread's switches (codethread.cpp) ----

// Cleared by the tests, to hold the thread's results against coding in line.
extern bool codingThreadAllowed;
// Which side transforms the whole units of the 2:1 colour layout while the
// thread runs: the one with time (normally), or always the caller or always
// the thread (for the tests: every way gives the same blocks).
enum class UnitTransformer { eitherSide, caller, thread };
extern UnitTransformer unitTransformer;
// Which side Huffman codes a chunk of JPEG blocks: the caller while it has asked
// to (setCallerCodesChunks) and the order allows, normally, or always the thread,
// or the caller whenever the order allows (for the tests: every way gives the
// same bytes and messages).
enum class ChunkCoder { eitherSide, thread, caller };
extern ChunkCoder jpegChunkCoder;

// ---- Stages ----

// Forward DCT of one 8x8 block of level-shifted samples (-128..127), in place;
// coefficients in natural order, limited to -1023..1023, within 2 of the exact
// transform (about 2.2 at worst for blocks made only of -128 and 127).
void fdct(int16_t* block);

// Forward DCT (as fdct) of eight blocks in place, each then quantized (as
// quantize, common/quantize.h) with its own table: two minimum coded units of four
// blocks in one pass, through the kernel in use.
void fdctQuantizeEight(int16_t* const* blocks, const int16_t* const* tables);
// fdctQuantizeEight's variants, chosen at run time (every one gives exactly
// the same integers): scalar on every processor (128-bit vectors on x86-64),
// avx2 where the processor has AVX2, avx512 (the same vectors, twice the
// registers) where it has AVX-512 F, BW and VL, wasm-simd in the browser module
// built with -msimd128.
struct FdctKernel {
    const char* name;
    bool (*supported)();
    void (*transform)(int16_t* const* blocks, const int16_t* const* tables);
};
extern const FdctKernel fdctKernels[];
extern const int fdctKernelCount;
const char* fdctKernelName();  // the variant in use

// Huffman code of a symbol: `length` low bits of `code`; length 0 = no code.
struct HuffCode {
    uint16_t code;
    uint16_t length;
};
// The standard tables (luminance / chrominance, DC by size, AC by run << 4 | size).
extern const HuffCode defaultYDChuff[12];
extern const HuffCode defaultChDChuff[12];
extern const HuffCode defaultYAChuff[256];
extern const HuffCode defaultChAChuff[256];

// Resets the DC predictions and the bit buffer.
void initHuffEncode();
// Codes one quantized block (natural order) of component 0 (Y), 1 (Cb) or 2 (Cr).
void huffEncode(int16_t component, const int16_t* block, FILE* stream);
// huffEncode in two steps, which the coding thread splits between the threads:
// the block put in zig-zag order (the DC coefficient first), with bit k set for
// every non-zero AC coefficient at zig-zag position k; then its code.
uint64_t zigzagBlock(const int16_t* block, int16_t* zigzag);
// zigzagBlock's variants, chosen at run time (every one gives the same result):
// portable everywhere, avx512 where the processor has AVX-512 (F, BW and VL),
// wasm-simd in the browser module built with -msimd128.
struct ZigzagKernel {
    const char* name;
    bool (*supported)();
    uint64_t (*gather)(const int16_t* block, int16_t* zigzag);
};
extern const ZigzagKernel zigzagKernels[];
extern const int zigzagKernelCount;
const char* zigzagKernelName();  // the variant in use
// The filling of a whole unit of the 2:1 colour layout from 16 x 8 palette
// pixels (rows stride bytes apart) through the palette's level-shifted Y, Cb
// and Cr tables: blocks Y left, Y right, Cb, Cr, each chrominance sample the
// rounded mean of two neighbouring pixels. Variants chosen at run time (every
// one gives the same blocks): portable everywhere, avx512vbmi where the
// processor has AVX-512 F, BW, VL and VBMI, wasm-simd in the browser module
// built with -msimd128.
struct ColourTables {
    const int8_t* y;
    const int8_t* cb;
    const int8_t* cr;
};
// A kernel may fill from entries it derives from the tables: its prepare (nullptr
// for none) makes them once for a set of tables, again whenever their values
// change; tables not prepared get entries made for the one call.
struct UnitFillKernel {
    const char* name;
    bool (*supported)();
    void (*fill)(const uint8_t* pixels, size_t stride, const ColourTables& tables, int16_t (*blocks)[64]);
    void (*prepare)(const ColourTables& tables);
};
extern const UnitFillKernel unitFillKernels[];
extern const int unitFillKernelCount;
const char* unitFillKernelName();  // the variant in use
void huffEncodeZigzag(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream);
// huffEncodeZigzag's variants, chosen at run time (every one writes the same
// bytes): portable everywhere, bmi2 where the processor has BMI1 and BMI2, avx2
// and avx512 (sizes and value bits of the whole block worked out in vectors)
// where it has those too, wasm-simd (the same in WebAssembly SIMD) in the
// browser module built with -msimd128. A kernel that codes a block in natural
// order without the zig-zag step has codeNatural too (nullptr for the others),
// which huffEncode then takes.
struct HuffCoderKernel {
    const char* name;
    bool (*supported)();
    void (*code)(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream);
    void (*codeNatural)(int16_t component, const int16_t* block, FILE* stream);
};
extern const HuffCoderKernel huffCoderKernels[];
extern const int huffCoderKernelCount;
const char* huffCoderKernelName();  // the variant in use
// Writes the pending bits, padding the last byte with 1-bits.
void padCode(FILE* stream);
// Coded bytes waiting in the Huffman coder's buffer (not yet in the stream).
size_t huffBytesPending();
// Coded bytes the Huffman coder has given to the stream since it was started.
uint64_t huffBytesHandedOver();

// Codes of one length, as a table segment lists them: codes smallest..largest
// (0xFFFF when none) carry the `count` symbols of `symbols`, in code order.
struct HuffLengthRecord {
    uint16_t smallest;
    uint16_t largest;
    int16_t count;
    uint8_t* symbols;
};
constexpr int huffLengthRecords = 17;  // indexed by code length 0..16; 0 stays empty
// Fills perLength[0..16] from a code table of symbolCount entries (12 or 256),
// releasing the symbol lists of an earlier use first. Records must start zeroed.
void convertTable(int16_t symbolCount, HuffLengthRecord* perLength, const HuffCode* codeTable);
// Releases the symbol lists of perLength[0..16].
void releaseTable(HuffLengthRecord* perLength);
