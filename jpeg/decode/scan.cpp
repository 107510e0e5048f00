// Scan decoding and MCU reconstruction: entropy-coded data to pixels.
//
// The scan is a sequence of MCUs, left to right and top to bottom. In a
// colour picture an MCU covers mcuWidth x mcuHeight pixels, 8 times the
// largest horizontal and vertical sampling factors, and holds H x V blocks of
// each component in turn (row by row within the component). A component
// sampled at a lower rate covers the MCU with fewer samples: each of its
// samples stands for hFactor x vFactor pixels (mcuWidth / 8H by
// mcuHeight / 8V), and is replicated over them, without interpolation.
// A gray picture is a one-component scan: one block per MCU whatever the
// sampling factors of the frame say.
//
// Each block is entropy-decoded, dequantized (16-bit products), transformed
// by the inverse DCT into the component's sample plane for the MCU, then the
// planes are converted to the caller's pixels. Colour conversion is the JFIF
// YCbCr to RGB matrix with 8 fraction bits, through four tables of the chroma
// value c - 128:
//   red   = (256 Y + 359 (Cr - 128)) >> 8
//   green = (256 Y - 183 (Cr - 128) - 88 (Cb - 128)) >> 8
//   blue  = (256 Y + 454 (Cb - 128)) >> 8
// with an arithmetic shift (no rounding constant) and clamping to 0 ... 255.
// A frame whose three components are red, green and blue (jpegComponentsAreRgb)
// has no colour transform: its samples, replicated in the same way, are the
// pixels.
#include "jpeg/decode/arithdec.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"
#include "common/failure.h"
#include "common/kernels.h"

#include <cstdlib>
#include <cstring>

namespace {

JpegDecoderState& d = jpegDecoder;

// clampTable[v + clampOffset] = v limited to 0 ... 255, for every v that a
// luminance 0 ... 255 plus a chroma term can give.
constexpr int clampOffset = 512;
struct ClampTable {
    uint8_t value[1024 + 512];
    ClampTable() {
        for (int i = 0; i < 1024 + 512; i++) {
            const int v = i - clampOffset;
            value[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
};
const ClampTable clampTable;

// Column of the component's sample plane for each pixel column of the MCU.
uint8_t sampleColumn[3][32];

int componentsPresent() { return d.grayscale ? 1 : 3; }

// Only YCbCr pictures are converted through the colour tables.
bool needsColourTables() { return !d.grayscale && !d.rgbCoded; }

// The one place where a block is entropy-decoded.
inline void decodeBlock(int c, int16_t* block) {
    if (d.arithmetic)
        arithDecode(c, d.dcConditioning[d.dcSelector[c]], d.acConditioning[d.acSelector[c]], d.stream, block);
    else
        huffDecode(c, block, d.dcTables[d.dcSelector[c]], d.acTables[d.acSelector[c]]);
}

// Entropy-decodes every block of the MCU into the block buffers (quantized
// coefficients; the dequantization is done by idctMCU).
void decodeMCU() {
    for (int c = 0; c < componentsPresent(); c++) {
        const int blocks = d.hBlocks[c] * d.vBlocks[c];
        for (int b = 0; b < blocks; b++) decodeBlock(c, d.blockBuffer[c] + 64 * b);
    }
}

// Dequantizes and inverse-transforms every block into the sample planes.
void idctMCU() {
    for (int c = 0; c < componentsPresent(); c++) {
        const size_t stride = 8u * d.hBlocks[c];
        const int16_t* table = d.quantTables[d.quantSelector[c]];
        for (int v = 0; v < d.vBlocks[c]; v++)
            for (int h = 0; h < d.hBlocks[c]; h++)
                idctToSamples(d.blockBuffer[c] + 64 * (v * d.hBlocks[c] + h), table,
                              d.samplePlane[c] + 8 * v * stride + 8 * h, stride);
    }
}

// Colour rows where luminance has one sample per pixel and both chroma
// components chromaFactor pixels per sample (4:4:4, 4:2:2, 4:2:0, 4:1:1):
// the chroma terms are looked up once per chroma sample.
template <int chromaFactor>
void convertRowsReplicated(int w, int h, size_t pitch, uint8_t* destination) {
    // Locals, because the byte stores below could alias the decoder's state.
    const uint8_t* clamp = clampTable.value + clampOffset;
    const int32_t* crToRed = d.crToRed;
    const int16_t* crToGreen = d.crToGreen;
    const int16_t* cbToGreen = d.cbToGreen;
    const int32_t* cbToBlue = d.cbToBlue;
    const uint8_t* planes[3] = {d.samplePlane[0], d.samplePlane[1], d.samplePlane[2]};
    const int vFactors[3] = {d.vFactor[0], d.vFactor[1], d.vFactor[2]};
    const int strides[3] = {8 * d.hBlocks[0], 8 * d.hBlocks[1], 8 * d.hBlocks[2]};
    for (int r = 0; r < h; r++) {
        const uint8_t* yRow = planes[0] + (r / vFactors[0]) * strides[0];
        const uint8_t* cbRow = planes[1] + (r / vFactors[1]) * strides[1];
        const uint8_t* crRow = planes[2] + (r / vFactors[2]) * strides[2];
        uint8_t* out = destination + r * pitch * 3;
        for (int x = 0; x < w; x += chromaFactor) {
            const int cb = cbRow[x / chromaFactor];
            const int cr = crRow[x / chromaFactor];
            const int red = crToRed[cr] >> 8;
            const int green = (-crToGreen[cr] - cbToGreen[cb]) >> 8;
            const int blue = cbToBlue[cb] >> 8;
            const int end = x + chromaFactor < w ? x + chromaFactor : w;
            for (int k = x; k < end; k++) {
                const int y = yRow[k];
                out[0] = clamp[y + red];
                out[1] = clamp[y + green];
                out[2] = clamp[y + blue];
                out += 3;
            }
        }
    }
}

// 16 pixels of a row whose chroma has one sample per two pixels (4:2:0, 4:2:2),
// the whole width of such an MCU. The plain build computes the table terms
// directly; the vector builds (x86kernels.cpp, wasmkernels.cpp) take them
// apart into 16-bit steps, each exact:
//   359 c >> 8 = c + (103 c >> 8)       454 c >> 8 = c + (198 c >> 8)
//   (-183 cr - 88 cb) >> 8 = -cr + ((73 cr - 88 cb) >> 8)
// (c = chroma - 128; every product and sum stays inside 16 bits), and clamp by
// packing to bytes with saturation.
void convertPairRowPortable(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb) {
    for (int x = 0; x < 16; x += 2) {
        const int c = cb[x / 2] - 128, r = cr[x / 2] - 128;
        const int red = (r * 359) >> 8;
        const int green = (-static_cast<int16_t>(r * 183) - static_cast<int16_t>(c * 88)) >> 8;
        const int blue = (c * 454) >> 8;
        for (int k = x; k < x + 2; k++) {
            const int v[3] = {y[k] + red, y[k] + green, y[k] + blue};
            for (int i = 0; i < 3; i++) rgb[3 * k + i] = static_cast<uint8_t>(v[i] < 0 ? 0 : v[i] > 255 ? 255 : v[i]);
        }
    }
}

}  // namespace

const PairRowKernel pairRowKernels[] = {
    {"portable", anyProcessor, convertPairRowPortable},
#if defined(__x86_64__) || defined(__i386__)
    {"avx2", processorHasAvx2, convertPairRowAvx2},
    {"avx512", processorHasAvx512, convertPairRowAvx512},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", processorHasWasmSimd, convertPairRowWasmSimd},
#endif
};
const int pairRowKernelCount = sizeof pairRowKernels / sizeof pairRowKernels[0];

namespace {

// The best kernel this processor runs, chosen once.
const PairRowKernel* const pairRowKernelInUse = bestSupportedKernel(pairRowKernels, pairRowKernelCount);

// 4:2:0 and 4:2:2 MCUs of full width, row by row with the chosen kernel.
void convertPairRows(int h, size_t pitch, uint8_t* destination) {
    const auto convertRow = pairRowKernelInUse->convertRow;
    const int strides[3] = {8 * d.hBlocks[0], 8 * d.hBlocks[1], 8 * d.hBlocks[2]};
    for (int r = 0; r < h; r++)
        convertRow(d.samplePlane[0] + (r / d.vFactor[0]) * strides[0], d.samplePlane[1] + (r / d.vFactor[1]) * strides[1],
                   d.samplePlane[2] + (r / d.vFactor[2]) * strides[2], destination + r * pitch * 3);
}

// Red, green and blue samples straight into the pixels, each replicated over
// the pixels it covers.
void copyRgbRows(int w, int h, size_t pitch, uint8_t* destination) {
    const bool everyColumn = d.hFactor[0] == 1 && d.hFactor[1] == 1 && d.hFactor[2] == 1;
    for (int r = 0; r < h; r++) {
        const uint8_t* rows[3];
        for (int c = 0; c < 3; c++) rows[c] = d.samplePlane[c] + (r / d.vFactor[c]) * 8 * d.hBlocks[c];
        uint8_t* out = destination + r * pitch * 3;
        if (everyColumn) {
            for (int x = 0; x < w; x++, out += 3) {
                out[0] = rows[0][x];
                out[1] = rows[1][x];
                out[2] = rows[2][x];
            }
        } else {
            for (int x = 0; x < w; x++, out += 3)
                for (int c = 0; c < 3; c++) out[c] = rows[c][sampleColumn[c][x]];
        }
    }
}

void convertMCU(int w, int h, size_t pitch, uint8_t* destination) {
    if (d.grayscale) {
        for (int r = 0; r < h; r++) std::memcpy(destination + r * pitch, d.samplePlane[0] + 8 * r, w);
        return;
    }
    if (d.rgbCoded) return copyRgbRows(w, h, pitch, destination);
    if (d.hFactor[0] == 1 && d.hFactor[1] == d.hFactor[2]) {
        switch (d.hFactor[1]) {
            case 1: return convertRowsReplicated<1>(w, h, pitch, destination);
            case 2:
                if (w == 16) return convertPairRows(h, pitch, destination);
                return convertRowsReplicated<2>(w, h, pitch, destination);
            case 4: return convertRowsReplicated<4>(w, h, pitch, destination);
            default: break;
        }
    }
    // Any other layout: a plane column per pixel column.
    const uint8_t* clamp = clampTable.value + clampOffset;
    for (int r = 0; r < h; r++) {
        const uint8_t* yRow = d.samplePlane[0] + (r / d.vFactor[0]) * 8 * d.hBlocks[0];
        const uint8_t* cbRow = d.samplePlane[1] + (r / d.vFactor[1]) * 8 * d.hBlocks[1];
        const uint8_t* crRow = d.samplePlane[2] + (r / d.vFactor[2]) * 8 * d.hBlocks[2];
        uint8_t* out = destination + r * pitch * 3;
        for (int x = 0; x < w; x++) {
            const int y = yRow[sampleColumn[0][x]];
            const int cb = cbRow[sampleColumn[1][x]];
            const int cr = crRow[sampleColumn[2][x]];
            out[0] = clamp[y + (d.crToRed[cr] >> 8)];
            out[1] = clamp[y + ((-d.crToGreen[cr] - d.cbToGreen[cb]) >> 8)];
            out[2] = clamp[y + (d.cbToBlue[cb] >> 8)];
            out += 3;
        }
    }
}

int allocColourTables() {
    d.crToRed = static_cast<int32_t*>(std::malloc(256 * sizeof(int32_t)));
    d.cbToGreen = static_cast<int16_t*>(std::malloc(256 * sizeof(int16_t)));
    d.crToGreen = static_cast<int16_t*>(std::malloc(256 * sizeof(int16_t)));
    d.cbToBlue = static_cast<int32_t*>(std::malloc(256 * sizeof(int32_t)));
    if (!d.crToRed || !d.cbToGreen || !d.crToGreen || !d.cbToBlue) return 0;
    for (int c = 0; c < 256; c++) {
        d.crToRed[c] = (c - 128) * 359;
        d.cbToGreen[c] = static_cast<int16_t>((c - 128) * 88);
        d.crToGreen[c] = static_cast<int16_t>((c - 128) * 183);
        d.cbToBlue[c] = (c - 128) * 454;
    }
    return 1;
}

void freeColourTables() {
    std::free(d.crToRed);
    std::free(d.cbToGreen);
    std::free(d.crToGreen);
    std::free(d.cbToBlue);
    d.crToRed = d.cbToBlue = nullptr;
    d.cbToGreen = d.crToGreen = nullptr;
}

}  // namespace

int initJPEgDecode() {
    if (needsColourTables() && !allocColourTables()) {
        freeColourTables();
        panic("can't malloc multiplier tables\n");
    }
    // Geometry: a gray picture is one block per MCU; the reader has checked
    // that every colour sampling factor divides the largest one.
    int hMax = 1, vMax = 1;
    for (int c = 0; c < componentsPresent(); c++) {
        d.hBlocks[c] = static_cast<uint8_t>(d.grayscale ? 1 : d.hSampling[c]);
        d.vBlocks[c] = static_cast<uint8_t>(d.grayscale ? 1 : d.vSampling[c]);
        if (d.hBlocks[c] > hMax) hMax = d.hBlocks[c];
        if (d.vBlocks[c] > vMax) vMax = d.vBlocks[c];
    }
    d.mcuWidth = static_cast<uint16_t>(8 * hMax);
    d.mcuHeight = static_cast<uint16_t>(8 * vMax);
    for (int c = 0; c < componentsPresent(); c++) {
        d.hFactor[c] = static_cast<uint8_t>(hMax / d.hBlocks[c]);
        d.vFactor[c] = static_cast<uint8_t>(vMax / d.vBlocks[c]);
        for (int x = 0; x < d.mcuWidth; x++) sampleColumn[c][x] = static_cast<uint8_t>(x / d.hFactor[c]);
        const size_t blocks = static_cast<size_t>(d.hBlocks[c]) * d.vBlocks[c];
        d.blockBuffer[c] = static_cast<int16_t*>(std::malloc(blocks * 64 * sizeof(int16_t)));
        d.samplePlane[c] = static_cast<uint8_t*>(std::malloc(blocks * 64));
        if (d.blockBuffer[c] == nullptr || d.samplePlane[c] == nullptr) {
            panic("can't malloc internal jpeg data\n");
            return 0;
        }
    }
    return 1;
}

void freeJPEgDecode() {
    freeColourTables();
    for (int c = 0; c < 3; c++) {
        std::free(d.blockBuffer[c]);
        std::free(d.samplePlane[c]);
        d.blockBuffer[c] = nullptr;
        d.samplePlane[c] = nullptr;
    }
}

void inputJPEG(uint16_t width, int16_t rows, size_t pitch, uint8_t* buffer) {
    // Nothing to decode without a header, nor without colour tables (their
    // allocation failure is already recorded).
    if (!d.active || (needsColourTables() && d.crToRed == nullptr)) return;
    const size_t bytesPerPixel = d.grayscale ? 1 : 3;
    for (int y = 0; y < rows; y += d.mcuHeight) {
        const int h = rows - y < d.mcuHeight ? rows - y : d.mcuHeight;
        for (int x = 0; x < width; x += d.mcuWidth) {
            const int w = width - x < d.mcuWidth ? width - x : d.mcuWidth;
            decodeMCU();
            idctMCU();
            convertMCU(w, h, pitch, buffer + (y * pitch + x) * bytesPerPixel);
        }
    }
}

// ---- Entropy decoding and reconstruction apart ----
//
// The same work as inputJPEG in two halves that may run on two threads: the
// blocks of a band's MCUs, in the order of the scan (per MCU each component's
// blocks in turn), are decoded into the caller's buffer, and later turned into
// pixels from there. The first half uses only the entropy decoders' state, the
// second only the sample planes; both only read the rest of the decoder.
namespace {

int blocksPerMcu() {
    int blocks = 0;
    for (int c = 0; c < componentsPresent(); c++) blocks += d.hBlocks[c] * d.vBlocks[c];
    return blocks;
}

bool ready() { return d.active && (!needsColourTables() || d.crToRed != nullptr); }

}  // namespace

bool jpegArithmeticCoded() { return d.active && d.arithmetic; }

size_t jpegCoefficientCount(uint16_t width, int16_t rows) {
    if (!ready() || rows <= 0) return 0;
    const size_t across = (size_t(width) + d.mcuWidth - 1) / d.mcuWidth;
    const size_t down = (size_t(rows) + d.mcuHeight - 1) / d.mcuHeight;
    return across * down * size_t(blocksPerMcu()) * 64;
}

void inputJPEGCoefficients(uint16_t width, int16_t rows, int16_t* coefficients) {
    if (!ready()) return;
    for (int y = 0; y < rows; y += d.mcuHeight)
        for (int x = 0; x < width; x += d.mcuWidth)
            for (int c = 0; c < componentsPresent(); c++) {
                const int blocks = d.hBlocks[c] * d.vBlocks[c];
                for (int b = 0; b < blocks; b++, coefficients += 64) decodeBlock(c, coefficients);
            }
}

void reconstructJPEG(uint16_t width, int16_t rows, const int16_t* coefficients, size_t pitch, uint8_t* buffer) {
    if (!ready()) return;
    const size_t bytesPerPixel = d.grayscale ? 1 : 3;
    for (int y = 0; y < rows; y += d.mcuHeight) {
        const int h = rows - y < d.mcuHeight ? rows - y : d.mcuHeight;
        for (int x = 0; x < width; x += d.mcuWidth) {
            const int w = width - x < d.mcuWidth ? width - x : d.mcuWidth;
            for (int c = 0; c < componentsPresent(); c++) {
                const size_t stride = 8u * d.hBlocks[c];
                const int16_t* table = d.quantTables[d.quantSelector[c]];
                for (int v = 0; v < d.vBlocks[c]; v++)
                    for (int k = 0; k < d.hBlocks[c]; k++, coefficients += 64)
                        idctToSamples(coefficients, table, d.samplePlane[c] + 8 * v * stride + 8 * k, stride);
            }
            convertMCU(w, h, pitch, buffer + (y * pitch + x) * bytesPerPixel);
        }
    }
}

void convertPixel(int y, int cb, int cr, uint8_t* rgb) {
    const uint8_t* clamp = clampTable.value + clampOffset;
    rgb[0] = clamp[y + (d.crToRed[cr] >> 8)];
    rgb[1] = clamp[y + ((-d.crToGreen[cr] - d.cbToGreen[cb]) >> 8)];
    rgb[2] = clamp[y + (d.cbToBlue[cb] >> 8)];
}

const char* pairRowKernelName() { return pairRowKernelInUse->name; }
