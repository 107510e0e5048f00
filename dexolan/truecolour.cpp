// The true-colour picture of a file: the best picture it holds, band by band,
// with no palette and no dithering (dexolan's GIF must reduce everything to 256
// colours; this is the picture before that step).
//
//   - hybrid file: every flat block exactly as its GIF stream holds it (its
//     palette's colours), every busy block as the JPEG decoder gives it, rebuilt
//     block by block as dexolan rebuilds it (rebuildHybridBand);
//   - JPEG file: the decoder's pixels, band by band (gray levels thrice);
//   - GIF file: its first image through its colour table. An interlaced image's
//     rows come four passes over the picture: they are placed at their rows in a
//     RAW file of palette indices first and read back from the top.
//
// Where a helper thread pays (helperThreadUsable), the JPEG decoding is split as
// dexolan splits an arithmetic-coded picture: the helper decodes the coded data of
// a band into coefficients while this thread turns the band before it into pixels
// (and, in a hybrid file read through two streams of its own, decodes the flat
// blocks from the GIF stream). The pixels are those of the one-thread loop, and
// so is the failure a damaged file gives: a band's blocks are finished in order,
// and the helper's failure is raised at the block it met it on.
//
// Memory holds one band (and one row of the RAW file's read-back; on two threads,
// up to three bands of coefficients); every resource is recorded below and
// released by releaseTrueColour on every path.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/failure.h"
#include "common/handover.h"
#include "common/tempfiles.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "jpeg/decode/jpegdec.h"
#include "raw/raw.h"

namespace {

constexpr uint16_t bandRows = hybridBlockHeight;

FILE* ownFile = nullptr;    // the file, until a reader takes it over
FILE* secondFile = nullptr; // a second stream over the same bytes, when given
bool hybridOpen = false;
bool jpegReading = false;
bool gifReading = false;
bool rawWriting = false;
bool rawReading = false;
char rawName[tempNameSize] = "";
uint8_t* indexBand = nullptr;
uint8_t* rgbBand = nullptr;
uint8_t* fillRow = nullptr;

void releaseTrueColour() {
    if (hybridOpen) closeHybrid();
    if (jpegReading) finishJPEgRead();
    if (gifReading) finishGifRead(0);
    if (rawWriting) finishRawWrite();
    if (rawReading) finishRawRead();
    hybridOpen = jpegReading = gifReading = rawWriting = rawReading = false;
    if (ownFile != nullptr) std::fclose(ownFile);
    if (secondFile != nullptr) std::fclose(secondFile);
    ownFile = secondFile = nullptr;
    if (rawName[0] != '\0') deleteTempFiles(rawName);
    rawName[0] = '\0';
    std::free(indexBand);
    std::free(rgbBand);
    std::free(fillRow);
    indexBand = rgbBand = fillRow = nullptr;
}

int16_t failTrueColour() {
    releaseTrueColour();
    return 0;
}

bool outOfMemory() {
    panic("Out of memory\n");
    return false;
}

// Palette indices to red, green, blue.
void colourRowsOf(const uint8_t* indices, size_t pixels, const uint8_t* palette, uint8_t* rgb) {
    for (size_t i = 0; i < pixels; i++) std::memcpy(rgb + i * 3, palette + indices[i] * 3, 3);
}

uint16_t rowsAt(uint32_t top, uint16_t height, uint16_t step) {
    return static_cast<uint16_t>(height - top < step ? height - top : step);
}

// A band's delivery refused (the callback's false) while no failure was
// recorded: the two-thread pass stops on a failure, so one is raised for it and
// cleared after the pass.
bool stopPass(bool& stopped) {
    if (error == 0) {
        stopped = true;
        error = 1;
    }
    return false;
}

int16_t endPass(bool ok, bool stopped) {
    if (stopped) clearError();
    if (!ok) return failTrueColour();
    releaseTrueColour();
    return 1;
}

// ---- Hybrid file ----

// What the helper leaves in a band's slot: the coefficients of the band's busy
// blocks, in order, and the failure it met (with the block it met it on).
struct BusyBlocks {
    HandedFailure failure;
    uint32_t failedAt = 0;
};
constexpr size_t busyHeaderBytes = (sizeof(BusyBlocks) + 15) / 16 * 16;

// The hybrid file read through two streams on two threads: false when no helper
// could be had (nothing done); otherwise ok says how the pass ended.
bool decodeHybridOnTwoThreads(const HybridLayout& layout, const TrueColourBand& band, bool& ok, bool& stopped) {
    const uint16_t width = layout.header.width, height = layout.header.height;
    const size_t mapRows = layout.header.mapRows, stride = static_cast<size_t>(width) * 3;
    const size_t perBlock = jpegCoefficientCount(hybridBlockWidth, hybridBlockHeight);
    const size_t blocksAcross = (static_cast<size_t>(width) + hybridBlockWidth - 1) / hybridBlockWidth;
    const auto coefficients = [&](uint8_t* slot, size_t k) {
        return reinterpret_cast<int16_t*>(slot + busyHeaderBytes) + k * perBlock;
    };

    uint32_t readRows = 0;
    bool helperFailed = false;
    const auto readBusy = [&](uint16_t rows, uint8_t* slot) {
        auto* head = new (slot) BusyBlocks;
        const uint32_t top = readRows;
        readRows += rows;
        if (helperFailed) return;
        size_t k = 0;
        for (uint32_t x = 0; x < width; x += hybridBlockWidth) {
            if (blockIsFlat(layout.blockMap, mapRows, x, top)) continue;
            const uint16_t w = static_cast<uint16_t>(std::min<uint32_t>(hybridBlockWidth, width - x));
            inputJPEGCoefficients(w, static_cast<int16_t>(rows), coefficients(slot, k));
            if (error) {
                head->failure.take();
                head->failedAt = static_cast<uint32_t>(k);
                clearError();
                helperFailed = true;
                return;
            }
            k++;
        }
    };
    const auto nothing = [](uint16_t, uint8_t*) {};

    uint32_t finishedRows = 0;
    uint8_t indexBlock[hybridBlockWidth * hybridBlockHeight] = {};
    uint8_t colourBlock[hybridBlockWidth * hybridBlockHeight * 3] = {};
    const auto finishBand = [&](uint16_t rows, uint8_t* slot) {
        const BusyBlocks* head = reinterpret_cast<const BusyBlocks*>(slot);
        const uint32_t top = finishedRows;
        finishedRows += rows;
        size_t k = 0;
        for (uint32_t x = 0; x < width; x += hybridBlockWidth) {
            const uint16_t w = static_cast<uint16_t>(std::min<uint32_t>(hybridBlockWidth, width - x));
            uint8_t* out = rgbBand + x * 3;
            if (blockIsFlat(layout.blockMap, mapRows, x, top)) {
                inputGif(w, rows, hybridBlockWidth, indexBlock);
                if (error) return;
                for (uint16_t j = 0; j < rows; j++)
                    colourRowsOf(indexBlock + j * hybridBlockWidth, w, layout.palette, out + j * stride);
                continue;
            }
            if (head->failure.severity != 0 && head->failedAt == k) {
                head->failure.raise();
                return;
            }
            const int16_t* blockCoefficients = coefficients(slot, k++);
            if (layout.greyJpeg) {
                reconstructJPEG(w, static_cast<int16_t>(rows), blockCoefficients, hybridBlockWidth, indexBlock);
                for (uint16_t j = 0; j < rows; j++)
                    for (uint16_t i = 0; i < w; i++) std::memset(out + j * stride + i * 3, indexBlock[j * 16 + i], 3);
            } else {
                reconstructJPEG(w, static_cast<int16_t>(rows), blockCoefficients, hybridBlockWidth, colourBlock);
                for (uint16_t j = 0; j < rows; j++)
                    std::memcpy(out + j * stride, colourBlock + j * hybridBlockWidth * 3, static_cast<size_t>(w) * 3);
            }
        }
        if (!band(top, rows, rgbBand, stride)) stopPass(stopped);
    };
    readHeight = hybridBlockHeight;
    const size_t slotBytes = busyHeaderBytes + blocksAcross * perBlock * sizeof(int16_t);
    return runOnTwoThreads(height, slotBytes, 0, readBusy, nothing, finishBand, ok);
}

int16_t decodeHybrid(const char* name, const TrueColourStart& start, const TrueColourBand& band) {
    HybridLayout layout;
    hybridOpen = true;
    FILE* file = ownFile;
    FILE* again = secondFile;
    ownFile = secondFile = nullptr;  // openHybridStreams closes them on every path from here
    if (!(again != nullptr ? openHybridStreams(again, file, name, layout) : openHybridFile(file, name, layout)))
        return failTrueColour();
    if (!hybridUnitsFit(layout)) return failTrueColour();
    const uint16_t width = layout.header.width, height = layout.header.height;
    if (!start(PictureKind::hybrid, width, height)) return failTrueColour();
    const size_t stride = static_cast<size_t>(width) * 3;
    rgbBand = static_cast<uint8_t*>(std::malloc(stride * bandRows));
    if (rgbBand == nullptr) return outOfMemory(), failTrueColour();
    bool ok = false, stopped = false;
    if (layout.gifFile != layout.jpegFile && decodeHybridOnTwoThreads(layout, band, ok, stopped))
        return endPass(ok, stopped);
    HybridRebuild streams;
    startHybridRebuild(streams, layout);
    for (uint32_t top = 0; top < height; top += bandRows) {
        const uint16_t rows = rowsAt(top, height, bandRows);
        if (!rebuildHybridBand(streams, top, rows, rgbBand, stride)) return failTrueColour();
        if (!band(top, rows, rgbBand, stride)) return failTrueColour();
    }
    releaseTrueColour();
    return 1;
}

// ---- JPEG file ----

int16_t decodeJpeg(const TrueColourStart& start, const TrueColourBand& band) {
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, unused = 0;
    static uint8_t palette[256 * 3];
    jpegReading = true;
    FILE* file = ownFile;
    ownFile = nullptr;  // the decoder's from here, closed by it on every path
    const uint16_t step = readJPEgHeader("", file, &width, &height, &colourCount, palette, &unused, &unused, &unused);
    if (error) return failTrueColour();
    if (width == 0 || height == 0) {
        warning("Picture has no pixels (width or height is 0)\n");
        return failTrueColour();
    }
    if (!start(PictureKind::jpeg, width, height)) return failTrueColour();
    const bool grey = colourCount > 0;
    const size_t stride = static_cast<size_t>(width) * 3;
    rgbBand = static_cast<uint8_t*>(std::malloc(stride * step));
    if (grey) indexBand = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width) * step));
    if (rgbBand == nullptr || (grey && indexBand == nullptr)) return outOfMemory(), failTrueColour();
    const auto greyToColour = [&](uint16_t rows) {
        const size_t pixels = static_cast<size_t>(width) * rows;
        for (size_t i = 0; i < pixels; i++) std::memset(rgbBand + i * 3, indexBand[i], 3);
    };

    // The coded data decoded on a helper thread, the pixels made here.
    uint32_t finishedRows = 0;
    bool ok = false, stopped = false;
    const auto decodeCoefficients = [width](uint16_t rows, uint8_t* slot) {
        inputJPEGCoefficients(width, static_cast<int16_t>(rows), reinterpret_cast<int16_t*>(slot));
    };
    const auto nothing = [](uint16_t, uint8_t*) {};
    const auto reconstruct = [&](uint16_t rows, uint8_t* slot) {
        const uint32_t top = finishedRows;
        finishedRows += rows;
        reconstructJPEG(width, static_cast<int16_t>(rows), reinterpret_cast<const int16_t*>(slot), width,
                        grey ? indexBand : rgbBand);
        if (grey) greyToColour(rows);
        if (!band(top, rows, rgbBand, stride)) stopPass(stopped);
    };
    readHeight = step;
    const size_t slotBytes = jpegCoefficientCount(width, static_cast<int16_t>(step)) * sizeof(int16_t);
    if (runOnTwoThreads(height, slotBytes, 0, decodeCoefficients, nothing, reconstruct, ok)) return endPass(ok, stopped);

    for (uint32_t top = 0; top < height; top += step) {
        const uint16_t rows = rowsAt(top, height, step);
        inputJPEG(width, static_cast<int16_t>(rows), width, grey ? indexBand : rgbBand);
        if (error) return failTrueColour();
        if (grey) greyToColour(rows);
        if (!band(top, rows, rgbBand, stride)) return failTrueColour();
    }
    releaseTrueColour();
    return 1;
}

// ---- GIF file ----


// An interlaced image's rows in the order of the passes: 0, 8, 16, ..., then 4,
// 12, ..., then 2, 6, ..., then the odd rows.
const uint16_t passStart[4] = {0, 4, 2, 1};
const uint16_t passStep[4] = {8, 8, 4, 2};

// Position of row y in the order of the passes.
uint32_t interlacedOrder(uint32_t y, uint32_t height) {
    if (y % 8 == 0) return y / 8;
    uint32_t before = (height + 7) / 8;
    if (y % 8 == 4) return before + y / 8;
    before += (height + 3) / 8;
    if (y % 4 == 2) return before + y / 4;
    before += (height + 1) / 4;
    return before + y / 2;
}

// The rows of the passes placed at their rows in a RAW file of indices. Once the
// data has ended the reader changes no pixel, so every later row is the last one
// decoded: those rows are not written (a header may claim far more rows than its
// data holds) but kept once in fillRow, and only the first spooledRows rows in
// the order of the passes are in the file, which holds rows 0 .. rowsInFile - 1.
struct Spool {
    uint32_t spooledRows = 0, rowsInFile = 0;
};

bool spoolInterlaced(uint16_t width, uint16_t height, int16_t colourCount, const uint8_t* palette, Spool& spool) {
    getTempName(rawName);
    if (error) return false;
    writeRawHeader(width, height, colourCount, rawName, palette, 0, 0, 0, 1);
    rawWriting = true;
    if (error) return false;
    for (int pass = 0; pass < 4 && fillRow == nullptr; pass++) {
        for (uint32_t row = passStart[pass]; row < height; row += passStep[pass]) {
            inputGif(width, 1, width, indexBand);
            outputRaw(0, static_cast<uint16_t>(row), width, indexBand, 1, width);
            if (error) return false;
            spool.spooledRows++;
            if (row + 1 > spool.rowsInFile) spool.rowsInFile = row + 1;
            if (gifDataEnded() && spool.spooledRows < height) {
                fillRow = static_cast<uint8_t*>(std::malloc(width));
                if (fillRow == nullptr) return outOfMemory();
                std::memcpy(fillRow, indexBand, width);
                break;
            }
        }
    }
    gifReading = false;
    finishGifRead(0);
    rawWriting = false;
    finishRawWrite();
    if (error) return false;

    uint16_t rawWidth = 0, rawHeight = 0;
    int16_t rawColours = 0, unused = 0;
    static uint8_t rawPalette[256 * 3];
    rawReading = true;
    readRawHeader(rawName, &rawWidth, &rawHeight, &rawColours, rawPalette, &unused, &unused, &unused);
    if (error) return false;
    if (rawWidth != width || rawHeight != height) {
        panicCommon(fileRaw, panicInternal);
        return false;
    }
    return true;
}

// The next band of indices of a spooled image.
void readSpooledBand(uint16_t width, uint16_t height, uint32_t top, uint16_t rows, const Spool& spool) {
    if (fillRow == nullptr) {
        inputRaw(width, rows, indexBand);
        return;
    }
    const uint32_t fromFile = top >= spool.rowsInFile ? 0 : std::min<uint32_t>(spool.rowsInFile - top, rows);
    if (fromFile > 0) inputRaw(width, static_cast<uint16_t>(fromFile), indexBand);
    for (uint16_t r = 0; r < rows; r++)
        if (interlacedOrder(top + r, height) >= spool.spooledRows)
            std::memcpy(indexBand + static_cast<size_t>(r) * width, fillRow, width);
}

int16_t decodeGif(const TrueColourStart& start, const TrueColourBand& band) {
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, unused = 0, interlaced = 0;
    static uint8_t palette[256 * 3];
    gifReading = true;
    readGifHeader("", ownFile, &width, &height, &colourCount, palette, &unused, &unused, &unused, &interlaced);
    if (error) return failTrueColour();
    if (!start(PictureKind::gif, width, height)) return failTrueColour();
    const size_t stride = static_cast<size_t>(width) * 3;
    // Zero-filled: a code stream that ends early leaves the rest of a band as it was.
    indexBand = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(width) * bandRows, 1));
    rgbBand = static_cast<uint8_t*>(std::malloc(stride * bandRows));
    if (indexBand == nullptr || rgbBand == nullptr) return outOfMemory(), failTrueColour();
    Spool spool;
    if (interlaced && !spoolInterlaced(width, height, colourCount, palette, spool)) return failTrueColour();
    for (uint32_t top = 0; top < height; top += bandRows) {
        const uint16_t rows = rowsAt(top, height, bandRows);
        if (interlaced)
            readSpooledBand(width, height, top, rows, spool);
        else
            inputGif(width, rows, width, indexBand);
        if (error) return failTrueColour();
        colourRowsOf(indexBand, static_cast<size_t>(width) * rows, palette, rgbBand);
        if (!band(top, rows, rgbBand, stride)) return failTrueColour();
    }
    releaseTrueColour();
    return 1;
}

}  // namespace

PictureKind pictureKindOf(const void* head, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(head);
    if (size >= 6 && std::memcmp(bytes, "GIF", 3) == 0) return PictureKind::gif;
    if (startsAsHybrid(bytes, size)) return PictureKind::hybrid;
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return PictureKind::jpeg;
    return PictureKind::other;
}

int16_t decodeTrueColour(FILE* file, FILE* again, const char* name, const TrueColourStart& start,
                         const TrueColourBand& band) {
    ownFile = file;
    secondFile = again;
    unsigned char head[6] = {};
    const size_t got = std::fread(head, 1, sizeof head, ownFile);
    if (std::fseek(ownFile, 0, SEEK_SET) != 0) {
        panicCommon(fileNone, panicRead);
        return failTrueColour();
    }
    switch (pictureKindOf(head, got)) {
        case PictureKind::hybrid: return decodeHybrid(name, start, band);
        case PictureKind::jpeg: return decodeJpeg(start, band);
        case PictureKind::gif: return decodeGif(start, band);
        case PictureKind::other: break;
    }
    warning("Not a JPEG File\n");
    return failTrueColour();
}
