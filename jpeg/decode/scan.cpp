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
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"
#include "common/common.h"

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

// ARITHMETIC CODING: the one place where a block is entropy-decoded; with
// arithmetic coding this becomes
//   if (d.arithmetic) arithDecode(c, d.dcConditioning[d.dcSelector[c]],
//       d.acConditioning[d.acSelector[c]], d.stream, block); else ...
inline void decodeBlock(int c, int16_t* block) {
    huffDecode(c, block, d.dcTables[d.dcSelector[c]], d.acTables[d.acSelector[c]]);
}

void decodeMCU() {
    for (int c = 0; c < componentsPresent(); c++) {
        const int blocks = d.hBlocks[c] * d.vBlocks[c];
        const int16_t* table = d.quantTables[d.quantSelector[c]];
        for (int b = 0; b < blocks; b++) {
            int16_t* block = d.blockBuffer[c] + 64 * b;
            decodeBlock(c, block);
            deQuantize(table, block);
        }
    }
}

void idctMCU() {
    for (int c = 0; c < componentsPresent(); c++) {
        const size_t stride = 8u * d.hBlocks[c];
        for (int v = 0; v < d.vBlocks[c]; v++)
            for (int h = 0; h < d.hBlocks[c]; h++)
                idctToSamples(d.blockBuffer[c] + 64 * (v * d.hBlocks[c] + h),
                              d.samplePlane[c] + 8 * v * stride + 8 * h, stride);
    }
}

void convertMCU(int w, int h, size_t pitch, uint8_t* destination) {
    if (d.grayscale) {
        for (int r = 0; r < h; r++) std::memcpy(destination + r * pitch, d.samplePlane[0] + 8 * r, w);
        return;
    }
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
    if (!d.grayscale && !allocColourTables()) {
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
    if (!d.active || (!d.grayscale && d.crToRed == nullptr)) return;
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

void convertPixel(int y, int cb, int cr, uint8_t* rgb) {
    const uint8_t* clamp = clampTable.value + clampOffset;
    rgb[0] = clamp[y + (d.crToRed[cr] >> 8)];
    rgb[1] = clamp[y + ((-d.crToGreen[cr] - d.cbToGreen[cb]) >> 8)];
    rgb[2] = clamp[y + (d.cbToBlue[cb] >> 8)];
}
