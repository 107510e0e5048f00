// Arithmetic (QM-coder) entropy decoder of the JPEG reader, for SOF9 scans. See
// arithdec.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

// Starts a scan. dcN and acN are the conditioning table selectors (0 ... 15) of
// components 0, 1, 2 from the scan header; components naming the same table share
// its statistics. The stream is positioned at the first byte of coded data; two
// bytes are read from it here. A failed allocation is fatal (`error`).
void initArithDecode(int dc0, int ac0, int dc1, int ac1, int dc2, int ac2, FILE* stream);
// Restart bookkeeping: restartInterval is the number of MCUs between restart
// markers from the DRI segment (0 when there is none) and blocksPerMcu the number
// of blocks decoded per MCU. Without this call every block counts as an MCU and
// there is no interval.
void setArithRestart(uint16_t restartInterval, int blocksPerMcu);
// Decodes the next block of a component (0 ... 2) into 64 coefficients in natural
// order (every entry is written). dcConditioning is the DAC byte of the component's
// DC table (U in the high 4 bits, L in the low 4 bits), acLowLimit the Kx of its AC
// table. Damaged data never stops decoding and never reads or writes out of bounds.
void arithDecode(int component, int dcConditioning, int acLowLimit, FILE* stream, int16_t* block);
// Releases the statistics.
void finishArithDecode();

// The builds of the block decoding, all making the same decisions: 0 is
// "portable" (selections by masks), and on x86-64 1 is "cmov" (selections by
// conditional moves). arithDecode runs the best one this processor runs (the
// last) unless setArithKernel picked another (-1 goes back to the best); for the
// tests.
int arithKernelCount();
const char* arithKernelName(int kernel);
void setArithKernel(int kernel);
