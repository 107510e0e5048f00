// Per-file conversion of dexolan: route choice, the GIF copy, and the two JPEG
// routes (the hybrid route is in hybrid.cpp).
//
// A grayscale JPEG needs no palette search: its gray levels are the indices of
// a 256-level gray ramp, so each decoded band goes straight to the GIF writer.
// A colour JPEG needs its whole picture seen before a palette can be chosen, so
// the first pass decodes it once into a temporary RAW file while counting its
// colours; the median cut picks the palette, the inverse palette maps every
// cell of the 5-bit cube to its nearest colour, and the second pass reads the
// RAW file back and dithers it band by band. Memory holds one band at a time.
//
// Every resource is recorded in the module state below so that one routine
// releases whatever a failing conversion holds: decoder tables and stream, the
// RAW file (closed and deleted), the GIF writer, the backward table, buffers.
#include "dexolan/dexolan.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "colour/colour.h"
#include "common/common.h"
#include "gif/gif.h"
#include "jpeg/decode/jpegdec.h"
#include "raw/raw.h"

uint16_t readHeight = 8;

static bool jpegReading = false;
static bool rawWriting = false;
static bool rawReading = false;
static bool gifWriting = false;
static bool backwardTableHeld = false;
static char rawName[tempNameSize];
static uint8_t* indexBand = nullptr;
static uint8_t* rgbBand = nullptr;
static int16_t* errorRows[2] = {nullptr, nullptr};

static void releaseConversion() {
    if (jpegReading) finishJPEgRead();
    if (rawWriting) finishRawWrite();
    if (rawReading) finishRawRead();
    if (gifWriting) finishGifWrite();
    if (backwardTableHeld) freeBackwardTable();
    jpegReading = rawWriting = rawReading = gifWriting = backwardTableHeld = false;
    if (rawName[0] != '\0') deleteTempFiles(rawName);
    rawName[0] = '\0';
    std::free(indexBand);
    std::free(rgbBand);
    std::free(errorRows[0]);
    std::free(errorRows[1]);
    indexBand = rgbBand = nullptr;
    errorRows[0] = errorRows[1] = nullptr;
}

static int16_t failConversion() {
    releaseConversion();
    return 0;
}

bool outputCreatable(const char* outputName) {
    FILE* probe = std::fopen(outputName, "wb");
    if (probe == nullptr) {
        panicFormat("Can't open %s for writing\n", outputName);
        return false;
    }
    std::fclose(probe);
    return true;
}

// Progress step of a pass over the picture: (height + 4) / 8, at least 1.
static int32_t passStep(uint16_t height) { return (static_cast<int32_t>(height) + 4) / 8; }

// ---- GIF route ----

static int16_t copyGif(const char* inputName, const char* outputName) {
    std::fprintf(stderr, " -> %12s", outputName);
    bool ok = copyFileOver(inputName, outputName, true);
    if (!ok) return 0;
    completeProgress();
    std::fputc('\n', stderr);
    if (killSource) std::remove(inputName);
    return 1;
}

// ---- JPEG routes ----

// Allocates the two error rows of the dithering, zero-filled.
static bool allocErrorRows(uint16_t width) {
    size_t entries = (static_cast<size_t>(width) + 1) * 3;
    errorRows[0] = static_cast<int16_t*>(std::calloc(entries, sizeof(int16_t)));
    errorRows[1] = static_cast<int16_t*>(std::calloc(entries, sizeof(int16_t)));
    if (errorRows[0] == nullptr || errorRows[1] == nullptr) {
        panic("Out of memory\n");
        return false;
    }
    return true;
}

// First pass of a colour JPEG: decode into the RAW file, count the colours.
static bool spoolColourPicture(uint16_t width, uint16_t height, int16_t densityX, int16_t densityY,
                               int16_t densityUnit) {
    static const uint8_t noPalette[3] = {0, 0, 0};
    getTempName(rawName);
    writeRawHeader(width, height, -24, rawName, noPalette, densityX, densityY, densityUnit, 0);
    if (error) return false;
    rawWriting = true;
    startHistogram();
    if (error) return false;
    startProgress(passStep(height));
    for (uint32_t row = 0; row < height; row += readHeight) {
        advanceProgress(readHeight, 8);
        uint16_t rows = static_cast<uint16_t>(height - row < readHeight ? height - row : readHeight);
        inputJPEG(width, static_cast<int16_t>(rows), width, rgbBand);
        if (error) return false;
        outputRaw(0, static_cast<uint16_t>(row), width, rgbBand, rows, width);
        addToHistogram(width, rows, rgbBand);
        if (error) return false;
    }
    jpegReading = false;
    finishJPEgRead();
    rawWriting = false;
    finishRawWrite();
    return error == 0;
}

// ---- Second pass of a colour JPEG on two threads ----
//
// A helper thread reads the RAW bands and dithers them (the dithering runs on
// across bands, so bands go through it in order), while this thread prints the
// progress and LZW-codes each band: the two costliest stages overlap. What a
// user sees stays that of the loop on one thread: this thread takes the bands
// in order and does, for each, what that loop does after the band's dots.
//
// The failure state is not shared: the helper reads a band with the state
// locked, and a failure of the read is taken out of the state again and handed
// over with the band, where this thread raises it after the band's dots, just
// as the single-thread loop would have. The GIF writer runs with the state
// locked too, and once anything has failed the helper reads nothing more.
namespace {

constexpr int pipelineSlots = 3;  // bands dithered but not yet coded, at most

struct DitheredBand {
    uint16_t rows = 0;
    int16_t failure = 0;  // severity of a failed read, or 0
    char failureText[errorTextSize] = "";
};

struct DitherPipeline {
    uint16_t width = 0, height = 0;
    uint8_t* indexBands = nullptr;  // pipelineSlots bands of indices
    DitheredBand band[pipelineSlots];
    std::mutex queueLock;
    std::condition_variable changed;
    uint32_t produced = 0, consumed = 0;  // bands handed over, bands taken
    bool stop = false;                    // the coding side has finished or failed
    std::mutex stateLock;                 // guards the failure state while both run
};

uint8_t* indexSlot(DitherPipeline& p, uint32_t band) {
    return p.indexBands + size_t(band % pipelineSlots) * p.width * readHeight;
}

// The helper thread: reads and dithers every band, or up to a failed read.
void ditherBands(DitherPipeline* p) {
    uint32_t number = 0;
    for (uint32_t row = 0; row < p->height; row += readHeight, ++number) {
        {
            std::unique_lock<std::mutex> hold(p->queueLock);
            p->changed.wait(hold, [&] { return p->stop || p->produced - p->consumed < pipelineSlots; });
            if (p->stop) return;
        }
        DitheredBand& out = p->band[number % pipelineSlots];
        out.rows = static_cast<uint16_t>(p->height - row < readHeight ? p->height - row : readHeight);
        out.failure = 0;
        bool failed;
        {
            std::lock_guard<std::mutex> hold(p->stateLock);
            if (error != 0) return;  // the coding side failed: it stops too
            inputRaw(p->width, out.rows, rgbBand);
            failed = error != 0;
            if (failed) {
                out.failure = error;
                std::memcpy(out.failureText, errorText, sizeof out.failureText);
                clearError();
            }
        }
        if (!failed) ditherBand(out.rows, rgbBand, indexSlot(*p, number));
        {
            std::lock_guard<std::mutex> hold(p->queueLock);
            ++p->produced;
        }
        p->changed.notify_all();
        if (failed) return;
    }
}

// Codes the dithered bands as they come, with the progress of the single-thread
// loop; returns false on a failure, which is then in the failure state.
bool codeDitheredBands(DitherPipeline& p) {
    uint32_t number = 0;
    for (uint32_t row = 0; row < p.height; row += readHeight, ++number) {
        {
            std::unique_lock<std::mutex> hold(p.queueLock);
            p.changed.wait(hold, [&] { return p.produced > number; });
        }
        const DitheredBand& in = p.band[number % pipelineSlots];
        advanceProgress(readHeight, progressDots);
        bool failed;
        {
            std::lock_guard<std::mutex> hold(p.stateLock);
            if (in.failure != 0) {
                error = in.failure;
                std::memcpy(errorText, in.failureText, sizeof errorText);
            } else {
                outputGif(p.width, in.rows, p.width, indexSlot(p, number));
            }
            failed = error != 0;
        }
        {
            std::lock_guard<std::mutex> hold(p.queueLock);
            ++p.consumed;
        }
        p.changed.notify_all();
        if (failed) return false;
    }
    return true;
}

// Runs the second pass on two threads. Returns false when no helper thread can
// be had, with nothing done: the caller then runs the single-thread loop.
bool ditherAndCodeInParallel(uint16_t width, uint16_t height, bool& ok) {
    DitherPipeline p;
    p.width = width;
    p.height = height;
    p.indexBands = static_cast<uint8_t*>(std::malloc(size_t(width) * readHeight * pipelineSlots));
    if (p.indexBands == nullptr) return false;
    std::thread helper;
    try {
        helper = std::thread(ditherBands, &p);
    } catch (const std::system_error&) {
        std::free(p.indexBands);
        return false;
    }
    ok = codeDitheredBands(p);
    {
        std::lock_guard<std::mutex> hold(p.queueLock);
        p.stop = true;
    }
    p.changed.notify_all();
    helper.join();
    std::free(p.indexBands);
    return true;
}

}  // namespace

// After the last band: closes the GIF file, completes the progress line.
static int16_t finishConversion(const char* inputName) {
    gifWriting = false;
    finishGifWrite();
    if (error) return failConversion();
    releaseConversion();
    completeProgress();
    std::fputc('\n', stderr);
    if (killSource) std::remove(inputName);
    return 1;
}

static int16_t convertJpeg(const char* inputName, const char* outputName) {
    std::fprintf(stderr, " -> %12s", outputName);
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, densityX = 0, densityY = 0, densityUnit = 0;
    static uint8_t palette[256 * 3];
    jpegReading = true;
    readHeight = readJPEgHeader(inputName, nullptr, &width, &height, &colourCount, palette, &densityX, &densityY,
                                &densityUnit);
    if (error) return failConversion();
    if (width == 0 || height == 0) {
        warning("Picture has no pixels (width or height is 0)\n");
        return failConversion();
    }
    bool grey = colourCount > 0;
    size_t bandPixels = static_cast<size_t>(width) * readHeight;
    indexBand = static_cast<uint8_t*>(std::calloc(bandPixels, 1));
    if (!grey) rgbBand = static_cast<uint8_t*>(std::calloc(bandPixels, 3));
    if (indexBand == nullptr || (!grey && rgbBand == nullptr)) {
        panic("Out of memory\n");
        return failConversion();
    }

    if (!grey) {
        if (!spoolColourPicture(width, height, densityX, densityY, densityUnit)) return failConversion();
        backwardTableHeld = true;
        heckbertQuantize();
        if (error) return failConversion();
        getHeckbertPalette(palette, colourCount);
        readHeight = 8;
        uint16_t rawWidth = 0, rawHeight = 0;
        int16_t rawColours = 0;
        static uint8_t rawPalette[256 * 3];
        rawReading = true;
        readRawHeader(rawName, &rawWidth, &rawHeight, &rawColours, rawPalette, &densityX, &densityY, &densityUnit);
        if (error) return failConversion();
        makeBackwardTable(colourCount, palette);
        noteProgressDots(8);
        if (!allocErrorRows(width)) return failConversion();
        startDither(width, palette, errorRows[0], errorRows[1]);
    }

    if (!outputCreatable(outputName)) return failConversion();
    gifWriting = true;
    writeGifHeader(width, height, colourCount, outputName, palette, densityX, densityY, densityUnit);
    if (error) return failConversion();

    startProgress(passStep(height));
    if (!grey && backwardTable != nullptr) {
        bool ok = false;
        if (ditherAndCodeInParallel(width, height, ok)) {
            if (!ok) return failConversion();
            return finishConversion(inputName);
        }
    }
    for (uint32_t row = 0; row < height; row += readHeight) {
        advanceProgress(readHeight, progressDots);
        uint16_t rows = static_cast<uint16_t>(height - row < readHeight ? height - row : readHeight);
        if (grey) {
            inputJPEG(width, static_cast<int16_t>(rows), width, indexBand);
        } else {
            inputRaw(width, rows, rgbBand);
            if (error) return failConversion();
            ditherBand(rows, rgbBand, indexBand);
        }
        if (error) return failConversion();
        outputGif(width, rows, width, indexBand);
        if (error) return failConversion();
    }

    return finishConversion(inputName);
}

int16_t convertToGif(const char* inputName, const char* outputName) {
    resetProgress();
    std::fprintf(stderr, "%12s", inputName);
    if (checkGif(inputName) != 0) return copyGif(inputName, outputName);
    if (checkHybrid(inputName)) {
        std::fprintf(stderr, " -> %12s", outputName);
        return convertHybrid(inputName, outputName);
    }
    if (!checkJPEG(inputName)) {
        std::fprintf(stderr, "--skipped (not a JPEG file)\n");
        return 1;
    }
    return convertJpeg(inputName, outputName);
}
