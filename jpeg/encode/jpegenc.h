// JPEG encoder: palette-index pixels in, a baseline (Huffman) or arithmetic-coded
// sequential JPEG stream out, one stream at a time.
//
// Use, per picture:
//   setJPEgOutOpts(quality, hSubCb, vSubCb, hSubCr, vSubCr, codingType);
//   rowsPerMcu = writeJPEgHeader(width, height, colourCount, name, palette, dx, dy, du);
//   outputJPEG(width, rows, stride, pixels);   // any number of areas, in scan order
//   finishJPEgWrite();
// Failures go to the shared failure state (common/common.h); callers test `error`
// after each call. writeJPEgHeader does nothing when `error` is already set.
//
// The stream is SOI, APP0 ("JFIF", or "zel0" when arithmetic-coded), a comment
// with the maker text, DQT, SOF0 (SOF9), DHT (Huffman only), SOS, the coded
// minimum coded units in the order outputJPEG met them, EOI. No restart markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Options and quantization tables ----

// Entropy coding selected by setJPEgOutOpts.
constexpr int16_t codingHuffman = 0;     // baseline, standard Huffman tables
constexpr int16_t codingOptimised = 1;   // optimised Huffman tables: refused
constexpr int16_t codingArithmetic = 2;  // QM-coder

// Option state, kept from one setJPEgOutOpts call to the next. The tables are
// 64 entries in natural order, each 1..255, allocated by setJPEgOutOpts and
// released by finishJPEgWrite.
struct JPEgOutOptions {
    int16_t codingType;   // codingHuffman or codingArithmetic
    int16_t hSamp[3];     // sampling factors of Y, Cb, Cr (1..4)
    int16_t vSamp[3];
    uint16_t* lumQuant;   // table 0, luminance
    uint16_t* chromQuant; // table 1, both chrominance components
};
extern JPEgOutOptions jpegOutOptions;

// Selects the coding, the sampling factors (subsampling periods of Cb and Cr; all
// four 0 = Y 2x1, Cb 1x1, Cr 1x1) and the quantization tables: quality 16 gives
// the standard tables, larger is finer, 0 reads 128 decimal values (luminance
// then chrominance, natural order) from standard input.
void setJPEgOutOpts(int16_t quality, int16_t hSubCb, int16_t vSubCb, int16_t hSubCr, int16_t vSubCr,
                    int16_t codingType);

// ---- Stream header, pixels and trailer ----

// The maker comment: "Magik #:3e4f\nTobrelle, Inc. Chromaric v1.5  (JPEG-9-R6)\n".
constexpr const char* jpegMakerVersion = "1.5";

// Creates fileName and writes every segment up to the start of scan. colourTable
// holds 256 entries of R, G, B; a palette whose entries all have R = G = B gives a
// one-component (grey) stream. densityX > 0: dots per inch X, Y; otherwise the
// negated values as an aspect ratio. densityUnit is accepted and unused.
// Returns the number of picture rows per row of minimum coded units (8 or more),
// 1 when `error` was already set, 0 after a failure.
int16_t writeJPEgHeader(uint16_t width, uint16_t height, int16_t colourCount, const char* fileName,
                        const uint8_t* colourTable, int16_t densityX, int16_t densityY, int16_t densityUnit);

// Appends an area of width x rows palette indices (row r at pixels + r * stride)
// to the scan, cut into minimum coded units; partial units at the right and
// bottom repeat the last column and row. Callers pass whole bands or 16 x 8
// blocks; every call continues the same scan.
void outputJPEG(int width, int rows, size_t stride, const uint8_t* pixels);

// Flushes the entropy coder, writes EOI, closes the stream and releases the
// tables and buffers. Safe to call when no stream is open.
void finishJPEgWrite();

// An upper bound of the open stream's bytes so far (those in the file and those
// the entropy coder holds for it), which never waits for the coding thread: the
// exact count when blocks are coded in line or every queued block is coded.
// The finished stream is never shorter. 0 when no stream is open.
int64_t jpegBytesCommittedBound();

// ---- Huffman coding on a second thread (codethread.cpp) ----
// Once started, the blocks outputJPEG finishes are queued and coded in order on
// a thread of their own, into the same bytes. Blocks are numbered in coding
// order; the thread's first failure is kept with the number of the block that
// raised it, so that a caller can show everything in the order of coding in
// line. A failure of the caller's own stops the queueing.

// Starts the thread for the open stream. false when the blocks stay in line: an
// arithmetic-coded stream, no stream, a pending failure, no thread to be had.
bool startCodingThread();
// Cleared by the tests, to hold the thread's results against coding in line.
extern bool codingThreadAllowed;
// Which side transforms the whole units of the 2:1 colour layout while the
// thread runs: the one with time (normally), or always the caller or always
// the thread (for the tests: every way gives the same blocks).
enum class UnitTransformer { eitherSide, caller, thread };
extern UnitTransformer unitTransformer;
// Which side Huffman codes a chunk of JPEG blocks while the thread also codes
// a side stream: the caller when the thread is busy with the side stream
// (normally), or always the thread, or the caller whenever the order allows
// (for the tests: every way gives the same bytes and messages).
enum class ChunkCoder { eitherSide, thread, caller };
extern ChunkCoder jpegChunkCoder;
// Blocks queued so far (0 when coding in line).
uint64_t blocksQueued();
// Whether the first `count` queued blocks are all coded, one of them failed, or
// neither is known yet; with wait set, waits for a definite answer. Coding in
// line: always done.
enum class CodingState { pending, done, failed };
CodingState codingState(uint64_t count, bool wait);
// Raises the coding thread's failure, if there was one, in the calling thread,
// in place of the caller's own.
void raiseCodingFailure();
// Waits until every queued block is coded and ends the thread; later blocks are
// coded in line. Its failure, if any, is still there to be raised.
void finishCodingThread();

// A second stream coded beside the JPEG stream: a caller that writes one
// (mirvane's GIF stream of flat blocks) queues its blocks as it queues the JPEG
// blocks, and a side thread, started with the first of them, hands each, in
// order, to `code` (the coding thread does, when no side thread can be had);
// they are numbered in the one sequence with the JPEG blocks and their failures
// kept the same way. `committed` gives that stream's committed bytes (called on
// the thread that codes it), `maxBytesPerBlock` the most one block can add to them.
constexpr size_t sideBlockBytes = 128;
struct SideCoder {
    void (*code)(const uint8_t* data, uint8_t width, uint8_t rows);
    int64_t (*committed)();
    int64_t maxBytesPerBlock;
};
// The side coder of the threads started from now on; nullptr for none.
void setSideCoder(const SideCoder* coder);
// Queues sideBlockBytes bytes for the side coder (nothing after a failure of
// the caller's own). Only while the thread runs with a side coder.
void queueSideBlock(const uint8_t* data, uint8_t width, uint8_t rows);
// An upper bound of the side stream's committed bytes that does not wait (exact
// once every queued block is coded); 0 without a side coder.
int64_t sideBytesCommittedBound();
// Hands the thread every block queued and waits until it has coded one more
// chunk of either stream; false at once when nothing is left to code (the
// bounds above are then the exact values) or the thread is not running. A
// caller that needs only to know whether the bounds stay below a limit can
// thus wait for as little as settles it, not for every block queued.
bool waitForCodingProgress();

// ---- Stages, exposed for the tests ----

// Forward DCT of one 8x8 block of level-shifted samples (-128..127), in place;
// coefficients in natural order, limited to -1023..1023, within 2 of the exact
// transform (about 2.2 at worst for blocks made only of -128 and 127).
void fdct(int16_t* block);

// Forward DCT (as fdct) of eight blocks in place, each then quantized (as
// quantize, common/common.h) with its own table: two minimum coded units of four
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

// ================= Arithmetic encoder (QM-coder) =================
// Defined with the arithmetic coder (jpeg/encode/arithenc.cpp).
// Starts a stream with fresh statistics for componentCount components.
void initArithEncode(int16_t componentCount);
// Codes one quantized block (natural order) of component 0, 1 or 2.
void arithEncode(int16_t component, const int16_t* block, FILE* stream);
// Terminates the code stream and releases the statistics.
void finishArithEncode(FILE* stream);
// =============== end Arithmetic encoder (QM-coder) ===============
