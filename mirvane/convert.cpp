// Per-file conversion of mirvane: one GIF picture to a JPEG, hybrid or GIF file.
//
// The picture is read in bands of 8 rows (an interlaced GIF is first put into
// row order through a RAW file) and every band is cut into blocks of 16 x 8.
// A full block is classified by the number of distinct palette indices in it:
// fewer than flatColourLimit makes it flat, and flat blocks compress far better
// losslessly with LZW than with the DCT. A block cut by the right or bottom edge
// is too small to judge and follows the last full block seen. Flat blocks go to
// the GIF writer and busy ones to the JPEG encoder, each into its own temporary
// file, and the map of which block went where is kept in blockMap.
//
// The result is the source itself whenever the output would be larger. The
// bytes already committed to the streams only grow, so once they exceed the
// source the rest of the encoding is wasted work: it stops there, and the
// conversion only goes on reading the picture, so that a file whose data fails
// further on fails exactly as before, with the same progress line. This also
// bounds a header that claims far more pixels than its data holds: past the end
// of the data the reader returns at once, and nothing is encoded any more.
//
// Every resource the conversion takes is recorded in the module state below, so
// that one routine, releaseConversion, can give back whatever is held on any
// failure path: readers and writers finished, temporary files deleted, buffers
// freed. A long batch therefore starts every file clean.
#include "mirvane/mirvane.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/failure.h"
#include "common/files.h"
#include "common/host.h"
#include "common/progress.h"
#include "common/tempfiles.h"
#include "gif/gif.h"
#include "jpeg/encode/jpegenc.h"
#include "raw/raw.h"

// The options and totals of a conversion, set and read by the program around it.
int16_t forceJpeg = 0;
int16_t jpegQuality = 55;
int64_t totalInBytes = 0;
int64_t totalOutBytes = 0;

uint8_t paletteIn[256 * 3];
int16_t colourMapSize = 0;

// ---- What one conversion holds ----

static bool gifReading = false;   // source GIF open in the reader
static bool rawWriting = false;   // RAW file open for writing
static bool rawReading = false;   // RAW file open for reading
static bool gifWriting = false;   // GIF stream being written
static bool jpegWriting = false;  // JPEG stream being written (options set)
static char rawName[tempNameSize];
static char jpegStreamName[tempNameSize];
static char gifStreamName[tempNameSize];
static uint8_t* band = nullptr;
static uint8_t* blockMap = nullptr;
static FILE* outputFile = nullptr;
static uint8_t* fillRow = nullptr;   // see spoolInterlaced
static uint32_t spooledRows = 0;
static uint32_t rowsInFile = 0;

static void deleteTemporary(char* name) {
    if (name[0] != '\0') deleteTempFiles(name);
    name[0] = '\0';
}

// Gives back everything a conversion holds, in any state.
static void releaseConversion() {
    stopBandReader();  // before the reader's file and state go
    if (gifReading) finishGifRead(1);
    if (rawWriting) finishRawWrite();
    if (rawReading) finishRawRead();
    if (jpegWriting) finishJPEgWrite();
    stopFlatCoder();  // before the GIF stream it codes is finished
    if (gifWriting) finishGifWrite();
    gifReading = rawWriting = rawReading = gifWriting = jpegWriting = false;
    if (outputFile != nullptr) std::fclose(outputFile);
    outputFile = nullptr;
    deleteTemporary(rawName);
    deleteTemporary(jpegStreamName);
    deleteTemporary(gifStreamName);
    std::free(band);
    band = nullptr;
    std::free(blockMap);
    blockMap = nullptr;
    std::free(fillRow);
    fillRow = nullptr;
}

static bool failConversion() {
    releaseConversion();
    return false;
}

// A temporary file is reserved by getTempName; a writer that cannot open it
// would only report a generic write error, so the name is checked here first
// and the message names the file.
static bool takeTemporary(char* name) {
    getTempName(name);
    FILE* probe = std::fopen(name, "r+b");
    if (probe == nullptr) {
        panicFormat("Can't open %s for writing\n", name);
        return false;
    }
    std::fclose(probe);
    return true;
}

// ---- Reading the picture in row order ----

// The rows of an interlaced GIF arrive in four passes; they are placed at their
// row positions in a RAW file, which is then read back from the top. The row
// numbers are worked out here rather than taken from the reader, so that a code
// stream ending early can never place a row outside the picture.
//
// Once the data has ended the reader changes no pixel, so every later row is
// the row left in the buffer: those rows are not written (a header may claim far
// more rows than its data holds); the read-back puts that row, kept in fillRow,
// in their place. Only the first spooledRows rows in the order of the passes are
// in the file, which holds rows 0 .. rowsInFile - 1 (the others there are holes).

static const uint16_t passStart[4] = {0, 4, 2, 1};
static const uint16_t passStep[4] = {8, 8, 4, 2};

// Position of row y in the order of the passes: rows 0, 8, 16, ..., then 4, 12,
// ..., then 2, 6, ..., then the odd rows.
static uint32_t interlacedOrder(uint32_t y, uint32_t height) {
    if (y % 8 == 0) return y / 8;
    uint32_t before = (height + 7) / 8;
    if (y % 8 == 4) return before + y / 8;
    before += (height + 3) / 8;
    if (y % 4 == 2) return before + y / 4;
    before += (height + 1) / 4;
    return before + y / 2;
}

static bool spoolInterlaced(uint16_t width, uint16_t height) {
    if (!takeTemporary(rawName)) return false;
    writeRawHeader(width, height, colourMapSize, rawName, paletteIn, 0, 0, 0, 1);
    if (error) return false;
    rawWriting = true;
    spooledRows = rowsInFile = 0;
    for (int pass = 0; pass < 4 && fillRow == nullptr; pass++) {
        for (uint32_t row = passStart[pass]; row < height; row += passStep[pass]) {
            inputGif(width, 1, width, band);
            outputRaw(0, static_cast<uint16_t>(row), width, band, 1, width);
            if (error) return false;
            spooledRows++;
            if (row + 1 > rowsInFile) rowsInFile = row + 1;
            if (gifDataEnded() && spooledRows < height) {
                fillRow = static_cast<uint8_t*>(std::malloc(width));
                if (fillRow == nullptr) {
                    panic("Out of memory\n");
                    return false;
                }
                std::memcpy(fillRow, band, width);
                break;
            }
        }
    }
    gifReading = false;
    finishGifRead(1);
    rawWriting = false;
    finishRawWrite();
    if (error) return false;

    uint16_t rawWidth = 0, rawHeight = 0;
    int16_t rawColours = 0, unusedDensity = 0;
    static uint8_t rawPalette[256 * 3];
    readRawHeader(rawName, &rawWidth, &rawHeight, &rawColours, rawPalette, &unusedDensity, &unusedDensity,
                  &unusedDensity);
    rawReading = true;
    if (error) return false;
    if (rawWidth != width || rawHeight != height) {
        panicCommon(fileRaw, panicInternal);
        return false;
    }
    return true;
}

// The next band of a spooled interlaced picture. With wanted clear (the output
// will be the source) only the file is read, for its failures.
static void readSpooledBand(uint16_t width, uint16_t height, uint32_t top, int rows, bool wanted) {
    if (fillRow == nullptr) {
        inputRaw(width, static_cast<uint16_t>(rows), band);
        return;
    }
    const uint32_t fromFile = top >= rowsInFile ? 0 : std::min(rowsInFile - top, static_cast<uint32_t>(rows));
    if (fromFile > 0) inputRaw(width, static_cast<uint16_t>(fromFile), band);
    if (!wanted) return;
    for (int r = 0; r < rows; r++)
        if (interlacedOrder(top + r, height) >= spooledRows)
            std::memcpy(band + static_cast<size_t>(r) * width, fillRow, width);
}

// ---- The two coders ----

// The busy blocks go to the JPEG encoder, whose coding thread Huffman codes
// them behind the conversion, and the flat blocks to the flat coder
// (flatcoder.cpp), which may code them on a thread of its own. Coding in line,
// the blocks of both kinds meet their failures in the order they were cut from
// the bands; with either coder behind, a point of the conversion is the count
// of blocks queued to each, and everything shown waits until the blocks before
// it are known coded.
static bool codingAside = false;  // either coder runs behind the conversion

struct CodingPoint {
    uint64_t jpegBlocks;
    uint64_t flatBlocks;
};

static CodingPoint codingPoint() { return {blocksQueued(), flatBlocksQueued()}; }

// Whether every block queued before the point is coded, or one of them failed
// first. A flat block's failure comes first unless a JPEG block queued before it
// failed; a JPEG block's failure is taken for first only once every flat block
// before the point is coded without a failure, which covers those queued
// before it. With wait set, waits for a definite answer.
static CodingState codingStateAt(CodingPoint at, bool wait) {
    uint64_t jpegBeforeFlatFailure = 0;
    switch (flatCodingState(at.flatBlocks, wait, &jpegBeforeFlatFailure)) {
    case CodingState::done:
        return codingState(at.jpegBlocks, wait);
    case CodingState::failed:
        return codingState(jpegBeforeFlatFailure, wait) == CodingState::pending ? CodingState::pending
                                                                                : CodingState::failed;
    default:
        return CodingState::pending;
    }
}

// Raises the failure codingStateAt found first before the point, in place of
// the conversion's own.
static void raiseFirstCodingFailure(CodingPoint at) {
    uint64_t jpegBeforeFlatFailure = 0;
    if (flatCodingState(at.flatBlocks, false, &jpegBeforeFlatFailure) == CodingState::failed &&
        codingState(jpegBeforeFlatFailure, false) == CodingState::done)
        raiseFlatFailure();
    else
        raiseCodingFailure();
}

// Waits until either coder has coded one more chunk, taking them in turn, so
// that neither stream's bound is left wide while the other is settled; false
// when neither has anything left to code.
static bool waitForEitherCoder() {
    static bool flatFirst = false;
    flatFirst = !flatFirst;
    if (flatFirst) return waitForFlatProgress() || waitForCodingProgress();
    return waitForCodingProgress() || waitForFlatProgress();
}

// Cuts one band into blocks and sends each to its stream.
static void splitBand(const uint8_t* pixels, uint16_t width, uint16_t height, uint32_t top, int bandRows, int& distinct,
                      bool& gifUsed) {
    uint8_t block[blockWidthPixels * bandRowCount] = {};
    size_t rows = blockMapRows(height);
    for (uint32_t left = 0; left < width; left += blockWidthPixels) {
        int blockWidth = static_cast<int>(width - left < 16u ? width - left : 16u);
        // A full-width block row is one copy of a constant size, which the
        // compiler makes a single 16-byte move instead of a call.
        if (blockWidth == blockWidthPixels) {
            for (int r = 0; r < bandRows; r++)
                std::memcpy(block + r * blockWidthPixels, pixels + static_cast<size_t>(r) * width + left,
                            blockWidthPixels);
        } else {
            for (int r = 0; r < bandRows; r++)
                std::memcpy(block + r * blockWidthPixels, pixels + static_cast<size_t>(r) * width + left,
                            static_cast<size_t>(blockWidth));
        }
        if (bandRows == bandRowCount && blockWidth == blockWidthPixels)
            distinct = countBlockColours(pixels + left, width, flatColourLimit);
        bool flat = distinct < flatColourLimit && !forceJpeg;
        if (flat) {
            gifUsed = true;
            codeFlatBlock(block, blockWidth, bandRows, blocksQueued());
            markBlockFlat(blockMap, rows, left, top);
        } else {
            outputJPEG(blockWidth, bandRows, blockWidthPixels, block);
        }
    }
}

// ---- Early stop ----

// True when the output is bound to be larger than the source: the JPEG stream
// is part of every output, the container and the GIF stream only once a block
// has gone to it. Called between bands. While the blocks are coded behind the
// conversion, upper bounds of both streams' bytes settle most bands without
// waiting; when they do not, the coding is waited for chunk by chunk, only until
// the bounds settle it or every queued block is coded (the bounds are then
// exact), so the answer is the one the exact sizes give.
static bool outputExceedsSource(int64_t sourceSize, size_t mapSize, bool gifUsed) {
    if (sourceSize < 0) return false;  // the size check after the conversion reports it
    const int64_t container = gifUsed ? hybridHeaderSize + static_cast<int64_t>(mapSize) : 0;
    for (bool codingLeft = true;;) {
        const int64_t bound = jpegBytesCommittedBound() + container + (gifUsed ? flatBytesCommittedBound() : 0);
        if (bound <= sourceSize || !codingLeft) return bound > sourceSize;
        codingLeft = codingAside && waitForEitherCoder();
    }
}

// ---- Progress while the blocks are coded behind the conversion ----

// Coding in line, a band's dots come out as the band starts, so a failure shows
// after the dots of the band that raised it. The coders run behind: a band's
// dots wait until every block queued to either before the band is known coded,
// and a failure, whoever raised it, shows after the same dots as in line.
constexpr int maxBandsWaiting = 256;
static CodingPoint bandStart[maxBandsWaiting];  // blocks queued before each waiting band
static int bandsWaitingHead = 0;
static int bandsWaiting = 0;

static void printBandDots() { advanceProgress(bandRowCount, progressDots); }

// Prints the dots of the waiting bands whose earlier blocks are coded; with wait
// set, waits for each answer. false when coding failed before a waiting band.
static bool releaseBandDots(bool wait) {
    while (bandsWaiting > 0) {
        const CodingState state = codingStateAt(bandStart[bandsWaitingHead], wait);
        if (state == CodingState::pending) return true;
        if (state == CodingState::failed) return false;
        printBandDots();
        bandsWaitingHead = (bandsWaitingHead + 1) % maxBandsWaiting;
        bandsWaiting--;
    }
    return true;
}

// A band starts. false when coding has failed before it.
static bool startBandDots() {
    if (!codingAside) {
        printBandDots();
        return true;
    }
    if (bandsWaiting == maxBandsWaiting && !releaseBandDots(true)) return false;
    bandStart[(bandsWaitingHead + bandsWaiting) % maxBandsWaiting] = codingPoint();
    bandsWaiting++;
    return releaseBandDots(false);
}

// Settles which failure came first, the conversion's own (everything queued
// before it was coded first) or a coder's, with the dots printed up to it; true
// when there is none. The coders' threads are done with when this returns.
static bool settleCoding() {
    if (!codingAside) return error == 0;
    codingAside = false;
    releaseBandDots(true);
    const CodingPoint end = codingPoint();
    if (codingStateAt(end, true) == CodingState::failed) raiseFirstCodingFailure(end);
    if (error == 0) {
        finishCodingThread();
        finishFlatCoder();
    }
    bandsWaiting = 0;
    return error == 0;
}

static bool failBand() {
    settleCoding();
    return failConversion();
}

// ---- Output ----

// With stopped set the output is only created here (the source is copied
// over it later), so that a name that cannot be written fails at the same point.
static bool writeOutput(const char* outputName, uint16_t width, uint16_t height, bool gifUsed, bool stopped) {
    outputFile = openOutput(outputName);
    if (outputFile == nullptr) {
        panicFormat("Can't open %s for writing\n", outputName);
        return false;
    }
    if (stopped) {
        std::fclose(outputFile);
        outputFile = nullptr;
        return true;
    }
    // Any flat block needs the container: the GIF stream holds blocks, not rows,
    // and only the blockMap says where they belong (all bits set when every block
    // was flat).
    bool ok = gifUsed ? writeHybridFile(outputFile, width, height, colourMapSize, blockMap, jpegStreamName,
                                        gifStreamName)
                      : copyFileInto(outputFile, jpegStreamName);
    int closed = std::fclose(outputFile);
    outputFile = nullptr;
    if (ok && closed != 0) {
        panic("Disk Full\n");
        ok = false;
    }
    return ok;
}

// ---- The conversion ----

bool convertFile(const char* outputName, const char* sourceName) {
    resetProgress();
    showProgressText("%12s", sourceName);

    uint16_t width = 0, height = 0;
    int16_t densityX = 0, densityY = 0, densityUnit = 0, interlaced = 0;
    gifReading = true;
    readGifHeader(sourceName, nullptr, &width, &height, &colourMapSize, paletteIn, &densityX, &densityY, &densityUnit,
                  &interlaced);
    if (error) return failConversion();
    if (width == 0 || height == 0) {
        warning("Picture has no pixels (width or height is 0)\n");
        return failConversion();
    }
    showProgressText(" -> %12s", outputName);

    // Zero-filled: a code stream that ends early leaves the rest of a band as it was.
    band = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(width) * bandRowCount, 1));
    if (band == nullptr) {
        panic("Out of memory\n");
        return failConversion();
    }
    if (interlaced && !spoolInterlaced(width, height)) return failConversion();

    if (!takeTemporary(jpegStreamName) || !takeTemporary(gifStreamName)) return failConversion();
    writeGifHeader(width, height, colourMapSize, gifStreamName, paletteIn, densityX, densityY, densityUnit);
    gifWriting = true;  // finishing is safe after a failed header too
    jpegWriting = true;
    setJPEgOutOpts(jpegQuality, 2, 1, 2, 1, 0);
    writeJPEgHeader(width, height, colourMapSize, jpegStreamName, paletteIn, 0, 0, 0);
    if (error) return failConversion();

    startProgress((static_cast<int32_t>(height) + 12) / 25);
    size_t mapSize = blockMapRows(height) * blockMapColumns(width);
    blockMap = static_cast<uint8_t*>(std::calloc(mapSize, 1));
    if (blockMap == nullptr) {
        panic("Out of memory\n");
        return failConversion();
    }

    int distinct = 255;
    bool gifUsed = false;  // the JPEG stream alone is the output when no block was flat
    bool stopped = false;  // the output can only be the source: nothing more is encoded
    const int64_t sourceLimit = fileSizeOf(sourceName);
    // A picture in row order is decoded on a second thread, a band ahead.
    const bool readAhead = !interlaced && startBandReader(width, height);
    const bool flatAside = startFlatCoder();
    codingAside = startCodingThread() || flatAside;
    bandsWaitingHead = bandsWaiting = 0;
    for (uint32_t top = 0; top < height; top += bandRowCount) {
        if (!startBandDots()) return failBand();
        int bandRows = static_cast<int>(height - top < 8u ? height - top : 8u);
        const uint8_t* pixels = band;
        if (interlaced)
            readSpooledBand(width, height, top, bandRows, !stopped);
        else if (readAhead)
            pixels = nextBand();
        else
            inputGif(width, bandRows, width, band);
        if (error) return failBand();
        if (!stopped && outputExceedsSource(sourceLimit, mapSize, gifUsed)) {
            stopped = true;
            if (readAhead) discardBands();
        }
        if (stopped) continue;
        setCallerCodesChunks(flatCoderBusyWithoutAProcessor());
        splitBand(pixels, width, height, top, bandRows, distinct, gifUsed);
        if (error) return failBand();
    }
    if (!settleCoding()) return failConversion();
    stopBandReader();

    if (interlaced) {
        rawReading = false;
        finishRawRead();
        deleteTemporary(rawName);
    } else {
        gifReading = false;
        finishGifRead(1);
    }
    gifWriting = false;
    finishGifWrite();
    jpegWriting = false;
    finishJPEgWrite();
    if (error) return failConversion();
    std::free(band);
    band = nullptr;

    if (!writeOutput(outputName, width, height, gifUsed, stopped)) return failConversion();
    releaseConversion();
    completeProgress();

    int64_t sourceSize = fileSizeOf(sourceName);
    if (sourceSize < 0) {
        panic("Internal error: 1\n");
        return false;
    }
    int64_t outputSize = fileSizeOf(outputPath(outputName));
    if (outputSize < 0) {
        panic("Internal error: 2\n");
        return false;
    }
    if (stopped || outputSize > sourceSize) {
        if (!copyFileOver(sourceName, outputName, false)) return false;
        outputSize = sourceSize;
    }
    if (!commitOutput(sourceName, outputName)) return false;

    totalInBytes += sourceSize;
    totalOutBytes += outputSize;
    int saved = sourceSize > 0 ? static_cast<int>(100 - outputSize * 100 / sourceSize) : 0;
    showProgressText(" (%2d%%)\n", saved);
    return true;
}
