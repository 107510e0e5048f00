// Arithmetic (QM-coder) entropy encoder of the JPEG writer: the alternative to the
// Huffman coder for coding type 2, giving SOF9 streams. See arithenc.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

// Starts a scan: statistics for componentCount (1 to 3) components, each with its
// own DC and AC conditioning tables (selectors 0, 1, 2 in the scan header), fresh
// coder registers, DC predictions of 0. A failed allocation is fatal (`error`).
void initArithEncode(int16_t componentCount);
// Codes one quantized block (64 coefficients, natural order) of a component 0 ... 2
// and appends the finished bytes to stream.
void arithEncode(int16_t component, const int16_t* block, FILE* stream);
// Terminates the code stream (the last bytes go to stream) and releases the
// statistics; with a null stream (no file was opened) it only releases them. The
// caller then writes the end-of-image marker.
void finishArithEncode(FILE* stream);

// ---- Exposed for the tests ----
struct QmBin;
// Codes one decision (0 or 1) with a statistics bin, between initArithEncode and
// finishArithEncode.
void arithEncodeDecision(QmBin& bin, int decision, FILE* stream);
// Conditioning other than the defaults (L = 0, U = 1, Kx = 5) for the stream just
// started by initArithEncode. The writer never calls it (it writes no conditioning
// segment); it lets the tests make streams that need a DAC segment.
void setArithConditioning(int dcLower, int dcUpper, int acLowLimit);
