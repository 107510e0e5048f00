// Internal interface between the stages of the JPEG decoder: the stream reader
// (jpegin.cpp), the scan decoder (scan.cpp), the Huffman decoder (huffdec.cpp)
// and the inverse DCT (idct.cpp). Not for use outside jpeg/decode/ (the tests
// excepted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jpeg/decode/jpegdec.h"

// Bits of lookahead of the Huffman decoding tables: a code of at most this
// many bits is decoded with one table look-up, longer ones bit by bit.
constexpr int huffLookBits = 11;
// The run of a look-up entry for the symbol 0: past every block's end.
constexpr int huffEndOfBlockRun = 64;

// One Huffman table of a DHT segment, in the canonical form of the JPEG
// standard: for each code length l (1 to 16) the codes are the consecutive
// integers smallestCode[l] ... largestCode[l] and their symbols follow each
// other in symbols[] from firstSymbol[l]. Codes are kept in 32 bits, so the
// canonical numbering of a hostile table never wraps.
struct HuffDecodeTable {
    int32_t smallestCode[17];
    int32_t largestCode[17];  // -1 when there is no code of this length
    uint16_t count[17];
    uint16_t firstSymbol[17];
    uint8_t symbols[16 * 255];
    // Indexed by the next huffLookBits bits of the data: the length of the
    // code they start with and its symbol; length 0 when the code is longer
    // or invalid (then the bit-by-bit decoder decides).
    uint8_t lookLength[1 << huffLookBits];
    uint8_t lookSymbol[1 << huffLookBits];
    // When the code and its extra bits both fit in the lookahead bits: value
    // << 16 | run << 8 | total length, for a symbol rs of run r and size s
    // (value 0 for s = 0; a DC symbol is a size with run 0), and for the
    // symbol 0 (the end of an AC block, a DC difference of 0) run
    // huffEndOfBlockRun; otherwise 0.
    int32_t lookCoefficient[1 << huffLookBits];
};

// Everything the decoder knows about the stream, from readJPEgHeader to
// finishJPEgRead. Component i is the i-th component of the frame (0 luminance
// or gray, 1 Cb, 2 Cr; or red, green, blue in an RGB-coded frame).
struct JpegDecoderState {
    FILE* stream;
    bool active;      // a header was read successfully; inputJPEG may decode
    bool frameSeen;   // a SOF segment was read
    bool arithmetic;  // SOF9 (arithmetic coding) rather than Huffman coding
    bool grayscale;
    bool rgbCoded;    // three components that are red, green and blue: no colour transform
    int componentCount;  // components of the frame: 1 or 3
    JpegColourMarkers colourMarkers;  // JFIF and Adobe markers seen so far
    uint16_t width, height;
    uint16_t restartInterval;  // MCUs between restart markers (DRI), 0 when none

    int16_t* quantTables[4];           // natural order; null when never defined
    HuffDecodeTable* dcTables[4];
    HuffDecodeTable* acTables[4];
    uint8_t dcConditioning[16];        // arithmetic DC tables: U << 4 | L
    uint8_t acConditioning[16];        // arithmetic AC tables: Kx

    uint16_t componentId[3];
    uint16_t hSampling[3], vSampling[3];  // 0 for components the frame lacks
    uint16_t quantSelector[3];
    uint16_t dcSelector[3], acSelector[3];

    // Decoding set-up (scan.cpp).
    uint16_t mcuWidth, mcuHeight;
    uint8_t hFactor[3], vFactor[3];   // output pixels per sample across / down
    uint8_t hBlocks[3], vBlocks[3];   // blocks per MCU of each component
    int16_t* blockBuffer[3];          // vBlocks x hBlocks blocks of 64 coefficients
    uint8_t* samplePlane[3];          // the MCU's samples of each component, 0..255
    int32_t* crToRed;
    int16_t* cbToGreen;
    int16_t* crToGreen;
    int32_t* cbToBlue;
};

extern JpegDecoderState jpegDecoder;

// ---- Scan decoding (scan.cpp) ----

// Decoding set-up after the scan header: colour tables, MCU geometry,
// replication factors, block buffers. Returns 0 (error set) when the block
// buffers cannot be allocated.
int initJPEgDecode();
// Releases what initJPEgDecode allocated.
void freeJPEgDecode();

// ---- Huffman decoding (huffdec.cpp) ----

// Starts decoding the entropy-coded data at the stream's position: DC
// predictions 0, bit buffer empty.
void initHuffDecode(FILE* stream);
// Decodes one block of component (0..2) into 64 coefficients in natural
// order; every entry is written.
void huffDecode(int component, int16_t* block, const HuffDecodeTable* dcTable, const HuffDecodeTable* acTable);
// Fills the lookahead part of a table whose code lengths and symbols are set.
void buildHuffLookahead(HuffDecodeTable* table);

// ---- Inverse DCT (idct.cpp) ----

// deQuantize with quant (when not null), then the inverse DCT of idct(), with
// the samples shifted up by 128 (0..255) and stored as bytes at dst, rows
// stride bytes apart. The block is not changed. Folding the dequantization
// in here multiplies only the non-zero coefficients; the result is that of
// deQuantize followed by idct.
void idctToSamples(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride);

// The weights of the inverse DCT (idct.cpp explains P, Q and W): integer
// weights into P (u + v even) or into Q's integer terms, and the sqrt2-scaled
// weights W of Q, each for the 32 outputs of the upper half; a weight of zero
// where a term belongs to the other kind. Every weight fits in 16 bits: the products are 16 x 16 -> 32.
struct IdctWeights {
    bool even[64];            // u + v even: the plain weights go to P
    bool hasPlain[64];        // some plain weight is not zero
    bool hasScaled[64];       // some sqrt2-scaled weight is not zero
    int16_t plain[64][32];
    int16_t scaled[64][32];
};

// Built once, on first use. Inline, so that a kernel's file (x86kernels.cpp)
// finds the table as directly as idct.cpp does.
IdctWeights buildIdctWeights() noexcept;
inline const IdctWeights& idctWeights() {
    alignas(32) static const IdctWeights table = buildIdctWeights();
    return table;
}

struct PairWeights {
    // Weights of pair d for outputs j = 0 ... 31 as (first, second) 16-bit
    // pairs, 16 outputs to a 64-byte row: even pairs' P weights; odd pairs'
    // plain and sqrt2-scaled Q weights.
    alignas(64) int16_t even[16][2][32];
    alignas(64) int16_t oddPlain[16][2][32];
    alignas(64) int16_t oddScaled[16][2][32];
    alignas(64) int16_t gather[2][32];  // natural index of each word of the even and odd pairs
};

// Built once, on first use (idct.cpp explains the pairs).
const PairWeights& pairWeights();

// The builds of idctToSamples for the instruction sets a processor may have, the
// portable one first; all give the same samples. idctToSamples runs the last
// one whose supported() is true, chosen once at start-up.
struct IdctKernel {
    const char* name;
    bool (*supported)();
    void (*toSamples)(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride);
};
extern const IdctKernel idctKernels[];
// The builds for AVX2 and AVX-512 (x86kernels.cpp, on x86-64 processors) and
// the WebAssembly SIMD build (wasmkernels.cpp, in modules built with -msimd128).
void idctToSamplesAvx2(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride);
void idctToSamplesAvx512(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride);
void idctToSamplesWasmSimd(const int16_t* block, const int16_t* quant, uint8_t* dst, size_t stride);
extern const int idctKernelCount;
// Name of the kernel idctToSamples runs ("portable", "avx2", "avx512", "wasm-simd").
const char* idctKernelName();

// ---- Colour conversion (scan.cpp), exposed for the tests ----

// The builds of the conversion of one 16-pixel row of a 4:2:0 or 4:2:2 MCU (16
// luminance samples, 8 of each chroma) to red, green, blue bytes, the portable one
// first; all give the pixels of the conversion tables. The last one whose
// supported() is true is used, chosen once at start-up.
struct PairRowKernel {
    const char* name;
    bool (*supported)();
    void (*convertRow)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb);
};
extern const PairRowKernel pairRowKernels[];
// The builds for AVX2 and AVX-512 (x86kernels.cpp, on x86-64 processors) and
// the WebAssembly SIMD build (wasmkernels.cpp, in modules built with -msimd128).
void convertPairRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb);
void convertPairRowAvx512(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb);
void convertPairRowWasmSimd(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb);
extern const int pairRowKernelCount;
const char* pairRowKernelName();

// One pixel of the YCbCr to RGB conversion with the decoder's tables (valid
// while a colour picture is open).
void convertPixel(int y, int cb, int cr, uint8_t* rgb);
