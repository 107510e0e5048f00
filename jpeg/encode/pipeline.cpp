// Block pipeline: palette-index pixels to coded minimum coded units (MCUs).
//
// An MCU covers mcuWidth x mcuHeight pixels. Each component c has
// vSamp[c] x hSamp[c] blocks of 8x8 samples in it, one sample per
// hRatio[c] x vRatio[c] pixels: with Y 2x1 and Cb, Cr 1x1 an MCU is 16x8
// pixels, two Y blocks side by side and one Cb and one Cr block whose samples
// average two neighbouring pixels across.
//
// Colour conversion goes through three tables per palette index, made once per
// stream (level-shifted so that samples are centred on 0, as the DCT wants):
//   Y  = (77 R + 150 G + 29 B + 128) / 256 - 128
//   Cb = (128 B + 128 - 85 G - 43 R) / 256
//   Cr = (128 R + 128 - 107 G - 21 B) / 256      (divisions truncate toward 0)
// each limited to -128..127. Filling an MCU adds every pixel's table value into
// the sample that covers it; the sums are then divided by the number of pixels
// per sample, rounding to nearest. Pixels beyond the right or bottom edge of the
// area repeat its last column and row.
//
// Every block then goes through the forward DCT (all blocks of the MCU together,
// four side by side), quantize with its component's table and the entropy coder:
// component 0 first, then 1 and 2, each component's blocks row by row.
//
// Whole MCUs of the 2:1 colour layout (mirvane's) wait in pairs, so that the
// transform and quantization run over eight blocks at once (the run-time chosen
// kernel of fdct.cpp); the pair is then coded in order. A waiting MCU is coded
// before any other MCU and before the stream is finished (flushPipeline), so the
// coded data is the same as one MCU at a time.
#include <cstring>

#include "common/failure.h"
#include "common/kernels.h"
#include "common/quantize.h"
#include "jpeg/encode/encoder.h"

namespace {

constexpr int maxMcuSize = 32;  // 8 x the largest sampling factor, 4

// Offset, inside a component's block buffer, of the sample that covers MCU
// pixel row i (sampleRow) and pixel column j (sampleColumn).
struct PipelineMaps {
    uint16_t sampleRow[3][maxMcuSize];
    uint16_t sampleColumn[3][maxMcuSize];
};

// Geometries with a direct path for whole MCUs of palette pixels.
enum class Layout { general, grey, colourTwoByOne };

PipelineMaps maps;
Layout layout = Layout::general;

// Up to two whole 2:1 MCUs waiting: blocks Y left, Y right, Cb, Cr each.
alignas(32) int16_t pairBlocks[2][unitBlockCount][64];
int pairWaiting = 0;

int8_t limitSample(int32_t value) {
    if (value < -128) return -128;
    if (value > 127) return 127;
    return static_cast<int8_t>(value);
}

struct Ycc {
    int8_t y, cb, cr;
};

Ycc convertColour(int32_t r, int32_t g, int32_t b) {
    Ycc out;
    out.y = limitSample((77 * r + 150 * g + 29 * b + 128) / 256 - 128);
    out.cb = limitSample((128 * b + 128 - 85 * g - 43 * r) / 256);
    out.cr = limitSample((128 * r + 128 - 107 * g - 21 * b) / 256);
    return out;
}

// Divides every sample of a component by the number of pixels it covers,
// rounding to nearest (the shifts take halves upward, the divisions away from 0).
void normaliseSamples(int16_t* samples, int count, int pixelsPerSample) {
    int shift = 0;
    switch (pixelsPerSample) {
    case 1:
        return;
    case 2: shift = 1; break;
    case 4: shift = 2; break;
    case 8: shift = 3; break;
    case 16: shift = 4; break;
    case 3:
    case 6:
    case 9:
    case 12: {
        const int half = pixelsPerSample / 2;
        for (int i = 0; i < count; i++) {
            int s = samples[i];
            samples[i] = static_cast<int16_t>((s >= 0 ? s + half : s - half) / pixelsPerSample);
        }
        return;
    }
    default:
        if (error == 0) panic("internal program error (jpeg hsamples*vsamples invalid)\n");
        return;
    }
    const int round = 1 << (shift - 1);
    for (int i = 0; i < count; i++) samples[i] = static_cast<int16_t>((samples[i] + round) >> shift);
}

// Palette pixels: one table lookup per pixel and component.
void fillFromPalette(const uint8_t* pixels, size_t stride, int w, int h) {
    const JPEgOutStream& s = jpegOut;
    const int components = s.componentCount;
    for (int i = 0; i < s.mcuHeight; i++) {
        const uint8_t* row = pixels + static_cast<size_t>(i < h ? i : h - 1) * stride;
        if (components == 1) {
            int16_t* y = s.blocks[0] + maps.sampleRow[0][i];
            const uint16_t* column = maps.sampleColumn[0];
            for (int j = 0; j < s.mcuWidth; j++) y[column[j]] += s.yTable[row[j < w ? j : w - 1]];
            continue;
        }
        int16_t* y = s.blocks[0] + maps.sampleRow[0][i];
        int16_t* cb = s.blocks[1] + maps.sampleRow[1][i];
        int16_t* cr = s.blocks[2] + maps.sampleRow[2][i];
        const uint16_t* yColumn = maps.sampleColumn[0];
        const uint16_t* cbColumn = maps.sampleColumn[1];
        const uint16_t* crColumn = maps.sampleColumn[2];
        for (int j = 0; j < s.mcuWidth; j++) {
            const uint8_t p = row[j < w ? j : w - 1];
            y[yColumn[j]] += s.yTable[p];
            cb[cbColumn[j]] += s.cbTable[p];
            cr[crColumn[j]] += s.crTable[p];
        }
    }
}

// Three bytes (R, G, B) per pixel, converted one by one.
void fillFromRgb(const uint8_t* pixels, size_t stride, int w, int h) {
    const JPEgOutStream& s = jpegOut;
    for (int i = 0; i < s.mcuHeight; i++) {
        const uint8_t* row = pixels + static_cast<size_t>(i < h ? i : h - 1) * stride;
        for (int j = 0; j < s.mcuWidth; j++) {
            const uint8_t* rgb = row + 3 * static_cast<size_t>(j < w ? j : w - 1);
            Ycc ycc = convertColour(rgb[0], rgb[1], rgb[2]);
            const int8_t values[3] = {ycc.y, ycc.cb, ycc.cr};
            for (int c = 0; c < s.componentCount; c++)
                s.blocks[c][maps.sampleRow[c][i] + maps.sampleColumn[c][j]] += values[c];
        }
    }
}

// Whole 8x8 MCU of a grey palette: one Y block, one lookup per pixel.
void fillGrey(const uint8_t* pixels, size_t stride) {
    int16_t* y = jpegOut.blocks[0];
    const int8_t* yTable = jpegOut.yTable;
    for (int i = 0; i < 8; i++, pixels += stride, y += 8)
        for (int j = 0; j < 8; j++) y[j] = yTable[pixels[j]];
}

// Whole 16x8 MCU with Y 2x1, Cb and Cr 1x1: two Y blocks side by side, each
// chrominance sample the rounded mean of two neighbouring pixels.
void fillUnitPortable(const uint8_t* pixels, size_t stride, const ColourTables& tables, int16_t (*blocks)[64]) {
    for (int i = 0; i < 8; i++, pixels += stride) {
        int16_t* left = blocks[0] + 8 * i;
        int16_t* right = blocks[1] + 8 * i;
        int16_t* cb = blocks[2] + 8 * i;
        int16_t* cr = blocks[3] + 8 * i;
        for (int j = 0; j < 8; j++) {
            left[j] = tables.y[pixels[j]];
            right[j] = tables.y[pixels[8 + j]];
        }
        for (int j = 0; j < 8; j++) {
            const uint8_t p0 = pixels[2 * j], p1 = pixels[2 * j + 1];
            cb[j] = static_cast<int16_t>((tables.cb[p0] + tables.cb[p1] + 1) >> 1);
            cr[j] = static_cast<int16_t>((tables.cr[p0] + tables.cr[p1] + 1) >> 1);
        }
    }
}

}  // namespace

const UnitFillKernel unitFillKernels[] = {
    {"portable", anyProcessor, fillUnitPortable, nullptr},
#if defined(__x86_64__)
    {"avx512vbmi", processorHasAvx512Vbmi, fillUnitAvx512Vbmi, nullptr},
#endif
#if defined(__wasm_simd128__)
    {"wasm-simd", anyProcessor, fillUnitWasmSimd, prepareUnitFillWasmSimd},
#endif
};
const int unitFillKernelCount = sizeof unitFillKernels / sizeof unitFillKernels[0];

namespace {

const UnitFillKernel* const unitFillInUse = bestSupportedKernel(unitFillKernels, unitFillKernelCount);

void fillColourTwoByOne(const uint8_t* pixels, size_t stride, int16_t (*blocks)[64]) {
    const ColourTables tables{jpegOut.yTable, jpegOut.cbTable, jpegOut.crTable};
    unitFillInUse->fill(pixels, stride, tables, blocks);
}

void normaliseMcu() {
    const JPEgOutStream& s = jpegOut;
    for (int c = 0; c < s.componentCount; c++)
        normaliseSamples(s.blocks[c], 64 * s.hSamp[c] * s.vSamp[c], s.hRatio[c] * s.vRatio[c]);
}

void encodeMcu() {
    const JPEgOutStream& s = jpegOut;
    // An MCU holds at most 4 x 4 blocks of Y and as many of Cb and Cr.
    int16_t* blocks[3 * 16];
    int count = 0;
    for (int c = 0; c < s.componentCount; c++)
        for (int b = 0; b < s.hSamp[c] * s.vSamp[c]; b++) blocks[count++] = s.blocks[c] + 64 * b;
    fdctBlocks(blocks, count);
    count = 0;
    for (int c = 0; c < s.componentCount; c++) {
        const int16_t* table = reinterpret_cast<const int16_t*>(c == 0 ? jpegOutOptions.lumQuant
                                                                       : jpegOutOptions.chromQuant);
        for (int b = 0; b < s.hSamp[c] * s.vSamp[c]; b++) {
            int16_t* block = blocks[count++];
            quantize(table, block);
            encodeBlock(static_cast<int16_t>(c), block);
        }
    }
}

const int16_t* quantTable(int component) {
    return reinterpret_cast<const int16_t*>(component == 0 ? jpegOutOptions.lumQuant : jpegOutOptions.chromQuant);
}

// Transforms and quantizes one or two whole 2:1 MCUs in place: a pair takes
// the eight-block kernel, a single MCU the four-block transform.
void transformWholeMcus(int16_t (*mcus)[unitBlockCount][64], int count) {
    if (count == 2) {
        int16_t* blocks[8];
        const int16_t* tables[8];
        for (int b = 0; b < 8; b++) {
            blocks[b] = mcus[b / unitBlockCount][b % unitBlockCount];
            tables[b] = quantTable(unitComponents[b % unitBlockCount]);
        }
        fdctQuantizeEight(blocks, tables);
    } else if (count == 1) {
        int16_t* blocks[unitBlockCount];
        for (int b = 0; b < unitBlockCount; b++) blocks[b] = mcus[0][b];
        fdctBlocks(blocks, unitBlockCount);
        for (int b = 0; b < unitBlockCount; b++) quantize(quantTable(unitComponents[b]), blocks[b]);
    }
}

// Codes the waiting 2:1 MCUs, the first one first.
void codeWaitingPair() {
    transformWholeMcus(pairBlocks, pairWaiting);
    for (int m = 0; m < pairWaiting; m++)
        for (int b = 0; b < unitBlockCount; b++) encodeBlock(unitComponents[b], pairBlocks[m][b]);
    pairWaiting = 0;
}

}  // namespace

const char* unitFillKernelName() { return unitFillInUse->name; }

void transformMcus(int16_t (*blocks)[64], int count, uint64_t* nonZero) {
    alignas(32) int16_t mcus[2][unitBlockCount][64];
    for (int m = 0; m < count; m += 2) {
        const int inPair = count - m < 2 ? 1 : 2;
        // Both units of a pair are read before either's blocks are written.
        for (int i = 0; i < inPair; i++)
            fillColourTwoByOne(reinterpret_cast<const uint8_t*>(blocks[unitBlockCount * (m + i)]), unitWidth,
                               mcus[i]);
        transformWholeMcus(mcus, inPair);
        for (int i = 0; i < inPair; i++)
            for (int b = 0; b < unitBlockCount; b++) {
                const int out = unitBlockCount * (m + i) + b;
                nonZero[out] = zigzagBlock(mcus[i][b], blocks[out]);
            }
    }
}

void flushPipeline() {
    if (pairWaiting > 0) codeWaitingPair();
}

void buildColourTables(const uint8_t* colourTable, int colourCount) {
    for (int i = 0; i < colourCount; i++) {
        const uint8_t* rgb = colourTable + 3 * i;
        Ycc ycc = convertColour(rgb[0], rgb[1], rgb[2]);
        jpegOut.yTable[i] = ycc.y;
        jpegOut.cbTable[i] = ycc.cb;
        jpegOut.crTable[i] = ycc.cr;
    }
    // Indices beyond the palette get black rather than stale values.
    for (int i = colourCount; i < 256; i++) {
        jpegOut.yTable[i] = -128;
        jpegOut.cbTable[i] = 0;
        jpegOut.crTable[i] = 0;
    }
    if (unitFillInUse->prepare) unitFillInUse->prepare({jpegOut.yTable, jpegOut.cbTable, jpegOut.crTable});
}

void preparePipeline() {
    const JPEgOutStream& s = jpegOut;
    layout = Layout::general;
    pairWaiting = 0;
    if (s.paletted && s.componentCount == 1 && s.mcuWidth == 8 && s.mcuHeight == 8) layout = Layout::grey;
    if (s.paletted && s.componentCount == 3 && s.hSamp[0] == 2 && s.vSamp[0] == 1 && s.hSamp[1] == 1 &&
        s.vSamp[1] == 1 && s.hSamp[2] == 1 && s.vSamp[2] == 1)
        layout = Layout::colourTwoByOne;
    for (int c = 0; c < s.componentCount; c++) {
        const int blocksAcross = s.hSamp[c];
        for (int i = 0; i < s.mcuHeight; i++) {
            const int sampleRow = i / s.vRatio[c];
            maps.sampleRow[c][i] = static_cast<uint16_t>((sampleRow / 8) * blocksAcross * 64 + (sampleRow % 8) * 8);
        }
        for (int j = 0; j < s.mcuWidth; j++) {
            const int sampleColumn = j / s.hRatio[c];
            maps.sampleColumn[c][j] = static_cast<uint16_t>((sampleColumn / 8) * 64 + sampleColumn % 8);
        }
    }
}

void outputJPEG(int width, int rows, size_t stride, const uint8_t* pixels) {
    const JPEgOutStream& s = jpegOut;
    if (!s.stream || width <= 0 || rows <= 0) return;
    for (int top = 0; top < rows; top += s.mcuHeight) {
        const int h = rows - top < s.mcuHeight ? rows - top : s.mcuHeight;
        const uint8_t* bandStart = pixels + static_cast<size_t>(top) * stride;
        for (int left = 0; left < width; left += s.mcuWidth) {
            const int w = width - left < s.mcuWidth ? width - left : s.mcuWidth;
            const bool whole = w == s.mcuWidth && h == s.mcuHeight;
            if (whole && layout == Layout::colourTwoByOne) {
                if (codingThreadRunning()) {
                    flushPipeline();
                    queueMcuPixels(bandStart + left, stride);
                    continue;
                }
                fillColourTwoByOne(bandStart + left, stride, pairBlocks[pairWaiting]);
                if (++pairWaiting == 2) codeWaitingPair();
                continue;
            }
            flushPipeline();
            if (whole && layout == Layout::grey) {
                fillGrey(bandStart + left, stride);
                encodeMcu();
                continue;
            }
            for (int c = 0; c < s.componentCount; c++)
                std::memset(s.blocks[c], 0, sizeof(int16_t) * 64 * s.hSamp[c] * s.vSamp[c]);
            if (s.paletted)
                fillFromPalette(bandStart + left, stride, w, h);
            else
                fillFromRgb(bandStart + 3 * static_cast<size_t>(left), stride, w, h);
            normaliseMcu();
            encodeMcu();
        }
    }
}
