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
// errors. start (nullptr for none) makes the kernel's own tables from the
// picture's colour table and the backward table; ditherGroup dithers a group of
// rows as ditherGroupWith (dithergroup.h) does.
struct DitherKernel {
    const char* name;
    bool (*supported)();
    void (*start)(const uint8_t* colourTable);
    void (*ditherGroup)(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb, uint8_t* index);
};
extern const DitherKernel ditherKernels[];  // the plain one first
extern const int ditherKernelCount;
// The kernel the next picture gets: the widest one the processor runs, or the one
// set with setDitherKernel (an index into ditherKernels; -1 returns to the widest).
const DitherKernel& activeDitherKernel();
void setDitherKernel(int kernel);

// The vector kernels: SSE2, AVX2 and AVX-512 (x86kernels.cpp; the AVX2 one starts
// as the SSE2 one does), and WebAssembly SIMD (colour/wasmkernels.cpp, in modules
// built with -msimd128).
void startDitherSse2(const uint8_t* colourTable);
void startDitherAvx512(const uint8_t* colourTable);
void ditherGroupSse2(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb, uint8_t* index);
void ditherGroupAvx2(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb, uint8_t* index);
void ditherGroupAvx512(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb, uint8_t* index);
void startDitherWasmSimd(const uint8_t* colourTable);
void ditherGroupWasmSimd(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                         uint8_t* index);
