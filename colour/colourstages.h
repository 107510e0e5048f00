// Internal interface between the stages of the colour reduction.
#pragma once

#include <cstdint>

// Cells of the 5-bit colour cube.
constexpr int cubeCells = 32768;

// Adds counted pixels to the first box of the median cut (the whole cube); the
// histogram counts them, the median cut keeps the total.
void addToFirstBox(uint32_t pixels);

// makeBackwardTable with the search terms either from precomputed tables
// (useTermTables) or computed as needed; both give the same table.
void makeBackwardTableMode(int16_t colourCount, const uint8_t* colourTable, bool useTermTables);

// Kernels of the dithering: the plain one and vector ones, chosen once per picture
// (in startDither) from what the processor can run. All give the same indices and
// errors.
enum class DitherKernel { scalar, sse2, avx2, avx512, wasmSimd };
const char* ditherKernelName(DitherKernel kernel);
bool ditherKernelSupported(DitherKernel kernel);
// The kernel the next picture gets: the widest one the processor runs, or the one
// set with setDitherKernel (-1 returns to the widest).
DitherKernel activeDitherKernel();
void setDitherKernel(int kernel);

// The WebAssembly SIMD kernel (colour/wasmkernels.cpp, in modules built with
// -msimd128): startDither hands it the picture's colour table, then
// ditherBand gives it groups of rows as dither.cpp's kernels get them.
void startDitherWasmSimd(const uint8_t* colourTable);
void ditherGroupWasmSimd(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                         uint8_t* index);
