// Per-file conversion of dexolan: route choice, the GIF copy, the two JPEG
// routes and the hybrid route (whose picture is rebuilt by hybrid.cpp).
//
// A grayscale JPEG needs no palette search: its gray levels are the indices of
// a 256-level gray ramp, so each decoded band goes straight to the GIF writer.
// A colour JPEG needs its whole picture seen before a palette can be chosen, so
// the first pass decodes it once into a temporary RAW file while counting its
// colours; the median cut picks the palette, the inverse palette maps every
// cell of the 5-bit cube to its nearest colour, and the second pass reads the
// RAW file back and dithers it band by band. Memory holds one band at a time.
//
// A colour JPEG's second pass and a hybrid file are dithered to their palette
// by the same pass. Every resource of a conversion, whatever its route, is
// recorded in one state below so that one routine releases whatever a failing
// conversion holds: decoder tables and stream, the RAW file (closed and
// deleted), the hybrid file, the GIF writer, the backward table, buffers.
#include "dexolan/dexolan.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "colour/colour.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/handover.h"
#include "common/host.h"
#include "common/progress.h"
#include "common/tempfiles.h"
#include "common/threads.h"
#include "gif/gif.h"
#include "hybrid/hybrid.h"
#include "jpeg/decode/jpegdec.h"
#include "raw/raw.h"

uint16_t readHeight = 8;

namespace {

// What one conversion holds, whatever its route, released by releaseConversion
// on every path: the decoder, the RAW file (closed and deleted), the hybrid
// file, the GIF writer, the backward table, the bands and the error rows.
struct Conversion {
    bool jpegReading = false;
    bool rawWriting = false;
    bool rawReading = false;
    bool hybridOpen = false;
    bool gifWriting = false;
    bool backwardTableHeld = false;
    char rawName[tempNameSize] = "";
    uint8_t* indexBand = nullptr;
    uint8_t* rgbBand = nullptr;
    int16_t* errorRows[2] = {nullptr, nullptr};
};

Conversion held;

void releaseConversion() {
    if (held.hybridOpen) closeHybrid();
    if (held.jpegReading) finishJPEgRead();
    if (held.rawWriting) finishRawWrite();
    if (held.rawReading) finishRawRead();
    if (held.gifWriting) finishGifWrite();
    if (held.backwardTableHeld) freeBackwardTable();
    if (held.rawName[0] != '\0') deleteTempFiles(held.rawName);
    std::free(held.indexBand);
    std::free(held.rgbBand);
    std::free(held.errorRows[0]);
    std::free(held.errorRows[1]);
    held = Conversion();
}

int16_t failConversion() {
    releaseConversion();
    return 0;
}

}  // namespace

bool outputCreatable(const char* outputName) {
    FILE* probe = openOutput(outputName);
    if (probe == nullptr) {
        panicFormat("Can't open %s for writing\n", outputName);
        return false;
    }
    std::fclose(probe);
    return true;
}

// Progress step of a pass over the picture: (height + 4) / 8, at least 1.
static int32_t passStep(uint16_t height) { return (static_cast<int32_t>(height) + 4) / 8; }

// ---- Telling the kinds of file apart ----

// True when the file holds at least count bytes and they are the given ones.
static bool startsWith(const char* name, const unsigned char* bytes, size_t count) {
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return false;
    unsigned char head[4];
    bool match = std::fread(head, 1, count, file) == count && std::memcmp(head, bytes, count) == 0;
    std::fclose(file);
    return match;
}

int16_t checkHybrid(const char* name) {
    return startsWith(name, reinterpret_cast<const unsigned char*>(hybridMagic), sizeof hybridMagic) ? 1 : 0;
}

int16_t checkJPEG(const char* name) {
    static const unsigned char soi[3] = {0xFF, 0xD8, 0xFF};
    return startsWith(name, soi, 3) ? 1 : 0;
}

// ---- GIF route ----

static int16_t copyGif(const char* inputName, const char* outputName) {
    bool ok = copyFileOver(inputName, outputName, true);
    if (!ok) return 0;
    if (!commitOutput(inputName, outputName)) return 0;
    completeProgress();
    endProgressLine();
    return 1;
}

// ---- What the routes share ----

// The bands of a conversion, zero-filled: palette indices of rows rows, and
// with rgb set their colours too.
static bool allocBands(uint16_t width, uint16_t rows, bool rgb) {
    const size_t bandPixels = static_cast<size_t>(width) * rows;
    held.indexBand = static_cast<uint8_t*>(std::calloc(bandPixels, 1));
    if (rgb) held.rgbBand = static_cast<uint8_t*>(std::calloc(bandPixels, 3));
    if (held.indexBand == nullptr || (rgb && held.rgbBand == nullptr)) {
        panic("Out of memory\n");
        return false;
    }
    return true;
}

// The two error rows of the dithering, zero-filled.
static bool allocErrorRows(uint16_t width) {
    const size_t entries = (static_cast<size_t>(width) + 1) * 3;
    held.errorRows[0] = static_cast<int16_t*>(std::calloc(entries, sizeof(int16_t)));
    held.errorRows[1] = static_cast<int16_t*>(std::calloc(entries, sizeof(int16_t)));
    if (held.errorRows[0] == nullptr || held.errorRows[1] == nullptr) {
        panic("Out of memory\n");
        return false;
    }
    return true;
}

// Creates the output and writes the GIF header; the progress of the pass over
// the picture starts.
static bool startGifOutput(const char* outputName, uint16_t width, uint16_t height, int16_t colourCount,
                           uint8_t* palette, int16_t densityX, int16_t densityY, int16_t densityUnit) {
    if (!outputCreatable(outputName)) return false;
    held.gifWriting = true;
    writeGifHeader(width, height, colourCount, outputPath(outputName), palette, densityX, densityY, densityUnit);
    if (error) return false;
    startProgress(passStep(height));
    return true;
}

// After the last band: closes the GIF file, completes the progress line.
static int16_t finishConversion(const char* inputName, const char* outputName) {
    held.gifWriting = false;
    finishGifWrite();
    if (error) return failConversion();
    releaseConversion();
    if (!commitOutput(inputName, outputName)) return 0;
    completeProgress();
    endProgressLine();
    return 1;
}

// ---- Both passes of a colour JPEG, and the one of a grayscale JPEG, on two threads ----
//
// In each pass a helper thread does the first half of the work on every band
// (first pass: decoding the JPEG; second pass: reading the RAW band back and
// dithering it, in order, as the dithering runs on across bands; grayscale:
// decoding) while this thread does the rest (first pass: writing the RAW band
// and counting its colours; second pass and grayscale: LZW coding), so the
// halves overlap. What a user sees
// stays that of the loop on one thread: this thread takes the bands in order
// and does, for each, what that loop does after printing the band's dots.
//
// Each thread has its own failure state: a failure of the helper's steps (its
// read or its work) is taken out of its state and handed over with the band,
// and this thread raises it after the band's dots, just as the single-thread
// loop would have. Once
// this thread fails or finishes, the helper stops.
namespace {

// Bands done by the helper but not yet taken, at most: 3, or fewer where the bands
// are so wide that 3 would hold more than slotBudget bytes (at least 1: then the two
// threads take turns).
constexpr uint32_t pipelineSlots = 3;
constexpr size_t slotBudget = size_t(4) << 20;

struct HandedBand {
    uint16_t rows = 0;
    HandedFailure failure;  // of the helper's steps on this band
};

struct BandPipeline {
    uint16_t height = 0;
    size_t slotBytes = 0;
    uint32_t slotCount = pipelineSlots;
    uint8_t* slots = nullptr;  // slotCount bands of slotBytes
    HandedBand band[pipelineSlots];
    SlotHandOver handOver;
};

uint8_t* slotOf(BandPipeline& p, uint64_t band) { return p.slots + (band % p.slotCount) * p.slotBytes; }

// The helper thread: read(rows, slot), then work(rows, slot), for every band
// or up to a failed read.
void produceBands(BandPipeline* p, const BandStep& read, const BandStep& work) {
    for (uint32_t row = 0; row < p->height; row += readHeight) {
        if (!p->handOver.waitForRoom()) return;
        const uint64_t number = p->handOver.filled();
        HandedBand& out = p->band[number % p->slotCount];
        out.rows = static_cast<uint16_t>(p->height - row < readHeight ? p->height - row : readHeight);
        read(out.rows, slotOf(*p, number));
        if (error == 0) work(out.rows, slotOf(*p, number));
        // A failure of either step goes with this band: the loop on one thread
        // raises it after this band's dots, too.
        out.failure.take();
        p->handOver.hand();
        if (error != 0) return;
    }
}

// This thread: for every band in order, its dots (at most dotLimit on the
// line), then finish(rows, slot). Returns false on a
// failure, which is then in the failure state.
bool consumeBands(BandPipeline& p, int dotLimit, const BandStep& finish) {
    for (uint32_t row = 0; row < p.height; row += readHeight) {
        const uint64_t number = p.handOver.take();
        const HandedBand& in = p.band[number % p.slotCount];
        advanceProgress(readHeight, dotLimit);
        in.failure.raise();
        if (error == 0) finish(in.rows, slotOf(p, number));
        p.handOver.giveBack();
        if (error != 0) return false;
    }
    return true;
}

}  // namespace

bool runOnTwoThreads(uint16_t height, size_t slotBytes, int dotLimit, const BandStep& read, const BandStep& work,
                     const BandStep& finish, bool& ok) {
    if (!helperThreadUsable(HelperRank::second)) return false;
    BandPipeline p;
    p.height = height;
    p.slotBytes = slotBytes;
    while (p.slotCount > 1 && p.slotCount * slotBytes > slotBudget) --p.slotCount;
    p.handOver.start(p.slotCount, 1);
    p.slots = static_cast<uint8_t*>(std::malloc(slotBytes * p.slotCount));
    if (p.slots == nullptr) return false;
    std::thread helper;
    try {
        helper = startHelperThread([&p, &read, &work] { produceBands(&p, read, work); });
    } catch (...) {
        // No thread (std::system_error) or no memory for it (std::bad_alloc):
        // the caller runs the pass on this thread, nothing done yet.
        std::free(p.slots);
        return false;
    }
    ok = consumeBands(p, dotLimit, finish);
    p.handOver.stop();
    helper.join();
    std::free(p.slots);
    return true;
}

// ---- JPEG routes ----

// Rows written to the RAW file so far in the first pass.
static uint32_t spooledRows = 0;

// After the last band of the first pass: closes the JPEG and the RAW file.
static bool finishSpool() {
    held.jpegReading = false;
    finishJPEgRead();
    held.rawWriting = false;
    finishRawWrite();
    return error == 0;
}

// First pass of a colour JPEG: decode into the RAW file, count the colours.
static bool spoolColourPicture(uint16_t width, uint16_t height, int16_t densityX, int16_t densityY,
                               int16_t densityUnit) {
    static const uint8_t noPalette[3] = {0, 0, 0};
    getTempName(held.rawName);
    writeRawHeader(width, height, -24, held.rawName, noPalette, densityX, densityY, densityUnit, 0);
    if (error) return false;
    held.rawWriting = true;
    startHistogram();
    if (error) return false;
    startProgress(passStep(height));
    // Decoding on the helper thread, RAW writing and counting on this one.
    bool ok = false;
    const auto decode = [width](uint16_t rows, uint8_t* rgb) { inputJPEG(width, static_cast<int16_t>(rows), width, rgb); };
    const auto nothing = [](uint16_t, uint8_t*) {};
    const auto spool = [width](uint16_t rows, uint8_t* rgb) {
        const uint32_t row = spooledRows;
        spooledRows += rows;
        outputRaw(0, static_cast<uint16_t>(row), width, rgb, rows, width);
        addToHistogram(width, rows, rgb);
    };
    spooledRows = 0;
    if (jpegArithmeticCoded()) {
        // Arithmetic decoding alone costs more than all the rest of the pass: the
        // helper thread only decodes the coefficients, this one reconstructs the
        // pixels as well.
        const auto decodeCoefficients = [width](uint16_t rows, uint8_t* slot) {
            inputJPEGCoefficients(width, static_cast<int16_t>(rows), reinterpret_cast<int16_t*>(slot));
        };
        const auto reconstructAndSpool = [width, &spool](uint16_t rows, uint8_t* slot) {
            reconstructJPEG(width, static_cast<int16_t>(rows), reinterpret_cast<const int16_t*>(slot), width,
                            held.rgbBand);
            spool(rows, held.rgbBand);
        };
        const size_t slotBytes = jpegCoefficientCount(width, static_cast<int16_t>(readHeight)) * sizeof(int16_t);
        if (runOnTwoThreads(height, slotBytes, 8, decodeCoefficients, nothing, reconstructAndSpool, ok)) {
            if (!ok) return false;
            return finishSpool();
        }
    } else if (runOnTwoThreads(height, size_t(width) * readHeight * 3, 8, decode, nothing, spool, ok)) {
        if (!ok) return false;
        return finishSpool();
    }
    for (uint32_t row = 0; row < height; row += readHeight) {
        advanceProgress(readHeight, 8);
        uint16_t rows = static_cast<uint16_t>(height - row < readHeight ? height - row : readHeight);
        inputJPEG(width, static_cast<int16_t>(rows), width, held.rgbBand);
        if (error) return false;
        outputRaw(0, static_cast<uint16_t>(row), width, held.rgbBand, rows, width);
        addToHistogram(width, rows, held.rgbBand);
        if (error) return false;
    }
    return finishSpool();
}

// A grayscale JPEG's levels, band by band, straight to the GIF writer: decoding
// on the helper thread, coding on this one.
static bool codeGreyBands(uint16_t width, uint16_t height) {
    bool ok = false;
    const auto decode = [width](uint16_t rows, uint8_t* levels) {
        inputJPEG(width, static_cast<int16_t>(rows), width, levels);
    };
    const auto nothing = [](uint16_t, uint8_t*) {};
    const auto code = [width](uint16_t rows, uint8_t* levels) { outputGif(width, rows, width, levels); };
    if (runOnTwoThreads(height, size_t(width) * readHeight, progressDots, decode, nothing, code, ok)) return ok;
    for (uint32_t row = 0; row < height; row += readHeight) {
        advanceProgress(readHeight, progressDots);
        uint16_t rows = static_cast<uint16_t>(height - row < readHeight ? height - row : readHeight);
        inputJPEG(width, static_cast<int16_t>(rows), width, held.indexBand);
        if (error) return false;
        outputGif(width, rows, width, held.indexBand);
        if (error) return false;
    }
    return true;
}

// Reads the band of rows rows from row on into the RGB band; false on a failure.
using ColourBandSource = std::function<bool(uint32_t row, uint16_t rows)>;

// The picture dithered band by band to the GIF writer's palette: reading and
// dithering on the helper thread, coding on this one (a colour JPEG's second
// pass, a hybrid file).
static bool ditherBandsToGif(uint16_t width, uint16_t height, const ColourBandSource& read) {
    bool ok = false;
    uint32_t rowsRead = 0;
    const auto readBand = [&read, &rowsRead](uint16_t rows, uint8_t*) {
        const uint32_t row = rowsRead;
        rowsRead += rows;
        read(row, rows);
    };
    const auto dither = [](uint16_t rows, uint8_t* indices) { ditherBand(rows, held.rgbBand, indices); };
    const auto code = [width](uint16_t rows, uint8_t* indices) { outputGif(width, rows, width, indices); };
    if (backwardTable != nullptr &&
        runOnTwoThreads(height, size_t(width) * readHeight, progressDots, readBand, dither, code, ok))
        return ok;
    for (uint32_t row = 0; row < height; row += readHeight) {
        advanceProgress(readHeight, progressDots);
        uint16_t rows = static_cast<uint16_t>(height - row < readHeight ? height - row : readHeight);
        if (!read(row, rows)) return false;
        ditherBand(rows, held.rgbBand, held.indexBand);
        if (error) return false;
        outputGif(width, rows, width, held.indexBand);
        if (error) return false;
    }
    return true;
}

static int16_t convertJpeg(const char* inputName, const char* outputName) {
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, densityX = 0, densityY = 0, densityUnit = 0;
    static uint8_t palette[256 * 3];
    held.jpegReading = true;
    readHeight = readJPEgHeader(inputName, nullptr, &width, &height, &colourCount, palette, &densityX, &densityY,
                                &densityUnit);
    if (error) return failConversion();
    if (width == 0 || height == 0) {
        warning("Picture has no pixels (width or height is 0)\n");
        return failConversion();
    }
    const bool grey = colourCount > 0;
    if (!allocBands(width, readHeight, !grey)) return failConversion();

    if (!grey) {
        if (!spoolColourPicture(width, height, densityX, densityY, densityUnit)) return failConversion();
        held.backwardTableHeld = true;
        heckbertQuantize();
        if (error) return failConversion();
        getHeckbertPalette(palette, colourCount);
        readHeight = 8;
        uint16_t rawWidth = 0, rawHeight = 0;
        int16_t rawColours = 0;
        static uint8_t rawPalette[256 * 3];
        held.rawReading = true;
        readRawHeader(held.rawName, &rawWidth, &rawHeight, &rawColours, rawPalette, &densityX, &densityY,
                      &densityUnit);
        if (error) return failConversion();
        makeBackwardTable(colourCount, palette);
        noteProgressDots(8);
        if (!allocErrorRows(width)) return failConversion();
        startDither(width, palette, held.errorRows[0], held.errorRows[1]);
    }

    if (!startGifOutput(outputName, width, height, colourCount, palette, densityX, densityY, densityUnit))
        return failConversion();
    const auto readRaw = [width](uint32_t, uint16_t rows) {
        inputRaw(width, rows, held.rgbBand);
        return error == 0;
    };
    if (!(grey ? codeGreyBands(width, height) : ditherBandsToGif(width, height, readRaw))) return failConversion();
    return finishConversion(inputName, outputName);
}

// ---- Hybrid route ----

int16_t convertHybrid(const char* inputName, const char* outputName) {
    HybridLayout layout;
    if (!openHybrid(inputName, layout)) return 0;
    held.hybridOpen = true;
    readHeight = layout.jpegBandRows;
    const uint16_t width = layout.header.width, height = layout.header.height;
    if (!allocBands(width, hybridBlockHeight, true) || !allocErrorRows(width)) return failConversion();

    held.backwardTableHeld = true;
    allocBackwardTable();
    if (error) return failConversion();
    makeBackwardTable(layout.gifColourCount, layout.palette);
    noteProgressDots(8);
    startDither(width, layout.palette, held.errorRows[0], held.errorRows[1]);

    if (!startGifOutput(outputName, width, height, layout.gifColourCount, layout.palette, layout.densityX,
                        layout.densityY, layout.densityUnit))
        return failConversion();
    // The blocks are cut from bands of 8 rows: a JPEG stream with taller MCUs
    // (vertical sampling above 1) cannot be read block by block. This is found
    // only here, once the palette work and the output's header are done.
    if (!hybridUnitsFit(layout)) return failConversion();
    HybridRebuild streams;
    startHybridRebuild(streams, layout);
    const auto rebuild = [&streams, width](uint32_t row, uint16_t rows) {
        return rebuildHybridBand(streams, row, rows, held.rgbBand, static_cast<size_t>(width) * 3);
    };
    if (!ditherBandsToGif(width, height, rebuild)) return failConversion();
    return finishConversion(inputName, outputName);
}

// ---- Route choice ----

int16_t convertToGif(const char* inputName, const char* outputName) {
    resetProgress();
    showProgressText("%12s", inputName);
    const bool gif = checkGif(inputName) != 0;
    const bool hybrid = !gif && checkHybrid(inputName);
    if (!gif && !hybrid && !checkJPEG(inputName)) {
        showProgressText("--skipped (not a JPEG file)\n");
        return 1;
    }
    showProgressText(" -> %12s", outputName);
    if (gif) return copyGif(inputName, outputName);
    if (hybrid) return convertHybrid(inputName, outputName);
    return convertJpeg(inputName, outputName);
}
