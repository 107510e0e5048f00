// Internal state and stage entry points of the JPEG encoder, shared by its files
// (jpegout.cpp: header and trailer, pipeline.cpp: minimum coded units,
// entropy.cpp: choice of the entropy coder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jpeg/encode/arithenc.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"

// Per-stream state, from writeJPEgHeader to finishJPEgWrite.
struct JPEgOutStream {
    FILE* stream;             // the created file; null when no stream is open
    int64_t headerBytes;      // the stream's bytes before the coded data, -1 until known
    bool paletted;            // pixels are palette indices
    bool grey;                // every palette entry has R = G = B: one component
    int16_t componentCount;   // 1 (grey) or 3 (Y, Cb, Cr)
    int16_t hSamp[3];         // sampling factors of this stream: the options'
    int16_t vSamp[3];         // or 1x1 for Y alone when grey
    int16_t mcuWidth;         // 8 x the largest horizontal sampling factor
    int16_t mcuHeight;        // 8 x the largest vertical sampling factor
    int16_t hRatio[3];        // pixels per sample across, per component
    int16_t vRatio[3];        // pixel rows per sample row, per component
    int16_t* blocks[3];       // per component vSamp x hSamp blocks of 64, row by row
    int8_t yTable[256];       // palette index -> level-shifted Y, Cb, Cr
    int8_t cbTable[256];
    int8_t crTable[256];
};
extern JPEgOutStream jpegOut;

// Fills the three palette colour tables from entries 0..colourCount-1.
void buildColourTables(const uint8_t* colourTable, int colourCount);
// Forward DCT of count blocks in place, as fdct does one, four side by side.
void fdctBlocks(int16_t* const* blocks, int count);
// Prepares the pixel-to-sample maps of the block pipeline once the geometry of
// the stream (sampling factors, ratios, minimum coded unit) is known.
void preparePipeline();
// A whole minimum coded unit of the 2:1 colour layout (Y 2x1, Cb and Cr 1x1):
// 16 x 8 pixels, four blocks and their components.
constexpr int unitWidth = 16;
constexpr int unitBlockCount = 4;
constexpr int16_t unitComponents[unitBlockCount] = {0, 0, 1, 2};  // Y left, Y right, Cb, Cr
// Transforms count whole minimum coded units of the 2:1 colour layout of
// palette pixels in place, as the pipeline codes them: on entry the 16 x 8
// pixels of each unit, row by row, fill the first of its four blocks; on return
// the four hold its quantized blocks (Y left, Y right, Cb, Cr) in zig-zag order,
// with their masks of non-zero AC coefficients in nonZero. Reads only the
// stream's fixed state: the coding thread calls it too.
void transformMcus(int16_t (*blocks)[64], int count, uint64_t* nonZero);
// Codes the minimum coded units the pipeline holds back (see pipeline.cpp);
// called before the entropy coder is finished.
void flushPipeline();

// ---- The kernels built for one instruction set ----
// Listed after the portable builds in the kernel tables of fdct.cpp (the
// transform and quantization of eight blocks), pipeline.cpp (a unit's filling)
// and huffenc.cpp (zig-zag order, Huffman coding), and chosen at run time.
// x86kernels.cpp holds the x86-64 ones, each compiled for its instruction set
// alone (target attributes), so that the program runs on every x86-64
// processor; wasmkernels.cpp the WebAssembly SIMD ones, in modules built with
// -msimd128. Each file is empty in the other builds.
void fdctQuantizeEightAvx2(int16_t* const* blocks, const int16_t* const* tables);
void fdctQuantizeEightAvx512(int16_t* const* blocks, const int16_t* const* tables);
void fdctQuantizeEightWasmSimd(int16_t* const* blocks, const int16_t* const* tables);
void fillUnitAvx512Vbmi(const uint8_t* pixels, size_t stride, const ColourTables& tables, int16_t (*blocks)[64]);
void fillUnitWasmSimd(const uint8_t* pixels, size_t stride, const ColourTables& tables, int16_t (*blocks)[64]);
void prepareUnitFillWasmSimd(const ColourTables& tables);
uint64_t zigzagAvx512(const int16_t* block, int16_t* zigzag);
uint64_t zigzagWasmSimd(const int16_t* block, int16_t* zigzag);
void huffCodeBmi2(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream);
void huffCodeAvx2(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream);
void huffCodeAvx512(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream);
void huffCodeWasmSimd(int16_t component, const int16_t* zigzag, uint64_t nonZero, FILE* stream);
// The browser module's coder from a block in natural order (HuffCoderKernel::codeNatural).
void huffCodeNaturalWasmSimd(int16_t component, const int16_t* block, FILE* stream);

// ---- The one place that knows which entropy coder a stream uses ----
// Marker of the frame header: SOF0 (baseline, Huffman) or SOF9 (arithmetic).
uint8_t frameMarker();
// Resets the selected coder at the start of a stream.
void startEntropyCoder(int16_t componentCount);
// Codes one quantized block of a component into the open stream.
void encodeBlock(int16_t component, const int16_t* block);
// Flushes the selected coder at the end of a stream.
void finishEntropyCoder();

// Bytes of the open stream in the file and in the coder's buffer, as coded so
// far on the calling thread (jpegBytesCommittedBound without the coding thread).
int64_t streamBytesCommitted();

// ---- Huffman coding on its own thread (codethread.cpp) ----
// True between startCodingThread and the end of the thread.
bool codingThreadRunning();
// Queues one quantized block for the coding thread (nothing after a failure of
// the caller's own).
void queueBlock(int16_t component, const int16_t* block);
// Queues one whole unit of the 2:1 colour layout as pixels: its four blocks are
// transformed by whichever side has time, the caller or the thread.
void queueMcuPixels(const uint8_t* pixels, size_t stride);
// An upper bound of the stream's committed bytes that does not wait: those of
// the blocks coded, and the most the blocks still queued can add.
int64_t codedBytesCommittedBound();
// Ends the thread at once, coding nothing more (the stream is being abandoned).
void abandonCodingThread();
