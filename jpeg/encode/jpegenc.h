// JPEG encoder: palette-index pixels in, a baseline (Huffman) or arithmetic-coded
// sequential JPEG stream out, one stream at a time.
//
// Use, per picture:
//   setJPEgOutOpts(quality, hSubCb, vSubCb, hSubCr, vSubCr, codingType);
//   rowsPerMcu = writeJPEgHeader(width, height, colourCount, name, palette, dx, dy, du);
//   outputJPEG(width, rows, stride, pixels);   // any number of areas, in scan order
//   finishJPEgWrite();
// Failures go to the shared failure state (common/failure.h); callers test `error`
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

// Whether the caller Huffman codes the chunks it fills itself, in order (each
// when the thread holds none), rather than hand them to the thread: a caller
// whose own helper thread has work but no processor of its own (mirvane's GIF
// stream) asks for it while that thread is busy, so that the coding thread
// leaves the processor to it and the caller does the coding it would have
// done. Off when the thread starts.
void setCallerCodesChunks(bool callerCodes);
// Hands the thread every block queued and waits until it has coded one more
// chunk; false at once when nothing is left to code (jpegBytesCommittedBound is
// then the exact value) or the thread is not running. A caller that needs only
// to know whether the bound stays below a limit can thus wait for as little as
// settles it, not for every block queued.
bool waitForCodingProgress();
