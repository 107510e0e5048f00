// mirvane: GIF pictures packed into JPEG or hybrid files.
//
// The batch driver (batch.cpp) reads the options, expands the file patterns,
// asks its questions and calls convertFile for every accepted GIF. convertFile
// (convert.cpp) reads the picture in bands of 8 rows, cuts each band into
// 16 x 8 blocks and counts the distinct palette indices of each full block: a
// block of fewer than flatColourLimit colours is flat and goes to a GIF (LZW)
// stream, every other block is busy and goes to a JPEG stream. Both streams are
// written to temporary files. The output is then
//   - a hybrid file (assembled by hybrid/: header, block map and both streams)
//     when any block was flat, so that a picture whose blocks are all flat is a
//     hybrid file with every block map bit set;
//   - the JPEG stream alone (a complete baseline JPEG file) otherwise;
// and, when that is larger than the source, a copy of the source GIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hybrid/hybrid.h"
#include "jpeg/encode/jpegenc.h"

// ---- Program state ----

// The version shown in the banner is versionString (common/version.h).

// autoReplace (-a) and killSource (-k) are shared with dexolan: cli/cli.h.
// The options and totals below are defined with the conversion (convert.cpp),
// which reads and adds to them; the command line (batch.cpp) sets them, and
// the browser build (web/zelweb.cpp) sets them on every call.
extern int16_t forceJpeg;    // -j: every block goes to the JPEG stream
extern int16_t jpegQuality;  // -q: quality factor, 0 = tables from standard input
// Sizes of the sources and outputs of all successful conversions. Kept in 64 bits:
// a batch of a few thousand large pictures would wrap 32 bits.
extern int64_t totalInBytes;
extern int64_t totalOutBytes;

// The whole program: options, file pass, totals. Returns the exit status (or
// exits from inside for 'q' at a question and for a fatal failure).
int mirvaneMain(int argc, char** argv);

// ---- Per-file conversion (convert.cpp) ----

constexpr int bandRowCount = 8;
constexpr int blockWidthPixels = 16;
constexpr int flatColourLimit = 5;

// Palette of the picture being converted, as the GIF reader delivers it.
extern uint8_t paletteIn[256 * 3];
extern int16_t colourMapSize;

// Converts one GIF file. true: the output holds a finished conversion, the totals
// are updated and, under killSource, the source is deleted. false: error and
// errorText say why; everything the conversion held is released and its
// temporary files are gone (the caller deletes the output name).
bool convertFile(const char* outputName, const char* sourceName);

// ---- The GIF stream's coder (flatcoder.cpp) ----

// The flat blocks of a conversion go to the open GIF stream through this coder,
// in the order given: on a thread of its own, started with the first of them,
// where the conversion may keep a second processor busy, else in line. Where
// there is no processor for it beside the encoder's coding thread, the two
// take turns (flatCoderBusyWithoutAProcessor). Each block comes with the
// number of JPEG blocks queued to the encoder's coding thread before it
// (blocksQueued), and a failure the thread raises is kept with that number, so
// that the conversion can tell which of the two streams would have failed
// first coding every block in line. A failure of the caller's own stops the
// queueing. Coding in line, every block is coded when it is given and its
// failure is the caller's own.

// Cleared by the tests, to hold the thread's results against coding in line.
extern bool flatCoderThreadAllowed;
// Makes ready for the open GIF stream's blocks (ending a coder left running):
// true when they may go to a thread of their own.
bool startFlatCoder();
// Codes (or queues) a block of width x rows pixels, rows blockWidthPixels bytes
// apart in bandRowCount * blockWidthPixels bytes.
void codeFlatBlock(const uint8_t* block, int width, int rows, uint64_t jpegBlocksBefore);
// Whether the thread, which has no processor of its own beside the encoder's
// coding thread, has blocks to code: the conversion then Huffman codes the JPEG
// blocks itself (setCallerCodesChunks), so that the coding thread leaves the
// processor to this one.
bool flatCoderBusyWithoutAProcessor();
// Blocks given so far (0 when coding in line).
uint64_t flatBlocksQueued();
// Whether the first count blocks are coded, one of them failed (jpegBlocksBefore
// then receives the JPEG blocks queued before it), or neither is known yet; with
// wait set, waits for a definite answer. Coding in line: always done.
CodingState flatCodingState(uint64_t count, bool wait, uint64_t* jpegBlocksBefore);
// Raises the thread's failure, if there was one, in place of the caller's own.
void raiseFlatFailure();
// An upper bound of the GIF stream's committed bytes that does not wait: the
// exact count coding in line or once every queued block is coded.
int64_t flatBytesCommittedBound();
// Hands the thread every block queued and waits until it has coded one more
// chunk; false at once when nothing is left to code or no thread runs.
bool waitForFlatProgress();
// Waits until every queued block is coded and ends the thread (its failure, if
// any, is still there to be raised); later blocks are coded in line.
void finishFlatCoder();
// Ends the thread after the chunk in hand, coding nothing more: safe when
// none runs. Before the GIF stream is finished.
void stopFlatCoder();

// ---- Colours of a block (flatblock.cpp) ----

// The number of distinct indices in a full block (bandRowCount rows of
// blockWidthPixels bytes, stride bytes apart), counted up to limit: a block
// with more gives limit. Through the best kernel this processor runs.
int countBlockColours(const uint8_t* block, size_t stride, int limit);
// The kernels, the portable one first; each gives the same counts.
struct ColourCountKernel {
    const char* name;
    bool (*supported)();
    int (*count)(const uint8_t* block, size_t stride, int limit);
};
extern const ColourCountKernel colourCountKernels[];
extern const int colourCountKernelCount;
// The AVX2 kernel (x86kernels.cpp, on x86-64 processors).
int countColoursAvx2(const uint8_t* block, size_t stride, int limit);
const char* colourCountKernelName();  // the kernel countBlockColours uses

// ---- Band reader (bandreader.cpp) ----

// Starts decoding the rest of the open GIF picture (stored in row order) on a
// thread of its own, band after band of bandRowCount rows. false when no thread
// or buffer could be had: the caller then reads in line, as before.
bool startBandReader(uint16_t width, uint16_t height);
// The next band, in the order of the picture, valid until the next call. A
// failure the reader met on this band is raised here (error, errorText).
const uint8_t* nextBand();
// From now on the bands' pixels are not needed (the output will be the source):
// the reader only goes on decoding, for the failures, and copies nothing.
void discardBands();
// Stops and joins the reader thread and frees its buffers; safe when none runs.
void stopBandReader();
