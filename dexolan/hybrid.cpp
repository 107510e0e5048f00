// The hybrid route: a picture rebuilt from the two streams of a "zel1" file.
//
// Both streams live in one open file. The GIF reader and the JPEG decoder each
// keep their own state from block to block (LZW tables and bit buffer; bit
// buffer and DC predictions), so the file is simply moved to where one stream
// stopped before that stream goes on: every block ends by saving its stream's
// new position, and a block of the other stream than the one before it starts
// with a seek to the saved position of its own.
//
// openHybrid reads and checks everything up to the pixel data, so that zelinfo
// describes a hybrid file with exactly the checks that dexolan applies;
// convertHybrid goes on from there.
//
// The header is not trusted: the size must be the one both streams describe,
// the offsets must lie inside the file after the blockMap, and the JPEG stream
// must code 16 x 8 blocks in bands of 8 rows. blockMap is read whole and only
// addressed by blocks inside the picture, so no index leaves it.
#include <cstdlib>
#include <cstring>

#include "colour/colour.h"
#include "common/common.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "jpeg/decode/jpegdec.h"

namespace {

constexpr int32_t headerSize = 32;
constexpr uint16_t blockWidth = 16;
constexpr uint16_t blockHeight = 8;

// What the hybrid route holds, released by releaseHybrid on every path.
FILE* hybridFile = nullptr;       // ours until handed to the JPEG decoder
bool decoderOwnsFile = false;     // the decoder closes the file from then on
bool gifReading = false;
bool gifWriting = false;
bool backwardTableHeld = false;
uint8_t* blockMap = nullptr;
uint8_t* indexBand = nullptr;
uint8_t* rgbBand = nullptr;
int16_t* errorRows[2] = {nullptr, nullptr};

void releaseHybrid() {
    if (gifReading) finishGifRead(0);
    if (decoderOwnsFile)
        finishJPEgRead();
    else if (hybridFile != nullptr)
        std::fclose(hybridFile);
    hybridFile = nullptr;
    if (gifWriting) finishGifWrite();
    if (backwardTableHeld) freeBackwardTable();
    gifReading = decoderOwnsFile = gifWriting = backwardTableHeld = false;
    std::free(blockMap);
    std::free(indexBand);
    std::free(rgbBand);
    std::free(errorRows[0]);
    std::free(errorRows[1]);
    blockMap = indexBand = rgbBand = nullptr;
    errorRows[0] = errorRows[1] = nullptr;
}

int16_t failHybrid() {
    releaseHybrid();
    return 0;
}

int16_t refuse(const char* inputName, const char* why) {
    panicFormat("Hybrid file %s %s\n", inputName, why);
    return failHybrid();
}

bool seekTo(int32_t position) { return std::fseek(hybridFile, position, SEEK_SET) == 0; }

// Moves the file to a stream's saved position, lets it decode one block, and
// saves where it stopped.
bool seekBack(int32_t position) {
    if (seekTo(position)) return true;
    panic("Error reading hybrid file\n");
    return false;
}
bool savePosition(int32_t& position) {
    long now = std::ftell(hybridFile);
    if (now < 0 || now > INT32_MAX) {
        panic("Error reading hybrid file\n");
        return false;
    }
    position = static_cast<int32_t>(now);
    return true;
}

}  // namespace

void closeHybrid() { releaseHybrid(); }

int16_t openHybrid(const char* inputName, HybridLayout& header) {
    header = HybridLayout{};
    hybridFile = std::fopen(inputName, "rb");
    if (hybridFile == nullptr) {
        panicFormat("Can't open %s for reading\n", inputName);
        return 0;
    }
    if (std::fseek(hybridFile, 0, SEEK_END) != 0) return refuse(inputName, "cannot be read");
    long fileSize = std::ftell(hybridFile);
    if (fileSize < headerSize || !seekTo(0)) return refuse(inputName, "is cut short in its header");
    header.fileSize = fileSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(fileSize);
    for (int i = 0; i < 4; i++) std::getc(hybridFile);  // "zel1", tested by the caller
    getWordMoto(hybridFile);                              // reserved
    header.width = getWordMoto(hybridFile);
    header.height = getWordMoto(hybridFile);
    header.colourCount = getWordMoto(hybridFile);
    header.jpegOffset = getLongMoto(hybridFile);
    header.gifOffset = getLongMoto(hybridFile);
    for (int i = 0; i < 3; i++) getLongMoto(hybridFile);  // reserved
    if (header.width == 0 || header.height == 0) {
        warning("Picture has no pixels (width or height is 0)\n");
        return failHybrid();
    }

    size_t rows = (static_cast<size_t>(header.height) - 1) / 8 + 1;
    size_t columns = (static_cast<size_t>(header.width) - 1) / 128 + 1;
    size_t mapSize = rows * columns;
    header.mapRows = rows;
    header.mapColumns = columns;
    int64_t streamsStart = headerSize + static_cast<int64_t>(mapSize);
    if (header.jpegOffset < streamsStart || header.jpegOffset >= fileSize || header.gifOffset < streamsStart ||
        header.gifOffset >= fileSize)
        return refuse(inputName, "has stream offsets outside the file");
    blockMap = static_cast<uint8_t*>(std::malloc(mapSize));
    if (blockMap == nullptr) {
        panic("Out of memory\n");
        return failHybrid();
    }
    if (std::fread(blockMap, 1, mapSize, hybridFile) != mapSize) return refuse(inputName, "is cut short in its map");
    header.blockMap = blockMap;

    // GIF stream: size, palette, density of the output.
    uint16_t width = 0, height = 0;
    int16_t interlaced = 0;
    if (!seekTo(header.gifOffset)) return refuse(inputName, "cannot be read");
    gifReading = true;
    readGifHeader("", hybridFile, &width, &height, &header.gifColourCount, header.palette, &header.densityX,
                  &header.densityY, &header.densityUnit, &interlaced);
    if (error) return failHybrid();
    if (width != header.width || height != header.height)
        return refuse(inputName, "has a GIF stream of another size than its header");
    if (!savePosition(header.gifPosition)) return failHybrid();

    // JPEG stream: from here on the decoder owns the file and closes it.
    if (!seekTo(header.jpegOffset)) return refuse(inputName, "cannot be read");
    uint16_t jpegWidth = 0, jpegHeight = 0;
    int16_t jpegColours = 0, unused = 0;
    static uint8_t jpegPalette[256 * 3];
    decoderOwnsFile = true;
    readHeight = readJPEgHeader("", hybridFile, &jpegWidth, &jpegHeight, &jpegColours, jpegPalette, &unused, &unused,
                                &unused);
    if (error) return failHybrid();
    if (jpegWidth != header.width || jpegHeight != header.height)
        return refuse(inputName, "has a JPEG stream of another size than its header");
    header.greyJpeg = jpegColours > 0;
    if (!savePosition(header.jpegPosition)) return failHybrid();
    return 1;
}

int16_t convertHybrid(const char* inputName, const char* outputName) {
    HybridLayout header;
    if (!openHybrid(inputName, header)) return 0;
    const uint16_t width = header.width, height = header.height;
    const size_t rows = header.mapRows;
    const int16_t colourCount = header.gifColourCount;
    uint8_t* palette = header.palette;
    const bool greyJpeg = header.greyJpeg;
    int32_t gifPosition = header.gifPosition;
    int32_t jpegPosition = header.jpegPosition;

    size_t bandPixels = static_cast<size_t>(width) * blockHeight;
    indexBand = static_cast<uint8_t*>(std::calloc(bandPixels, 1));
    rgbBand = static_cast<uint8_t*>(std::calloc(bandPixels, 3));
    size_t errorEntries = (static_cast<size_t>(width) + 1) * 3;
    errorRows[0] = static_cast<int16_t*>(std::calloc(errorEntries, sizeof(int16_t)));
    errorRows[1] = static_cast<int16_t*>(std::calloc(errorEntries, sizeof(int16_t)));
    if (indexBand == nullptr || rgbBand == nullptr || errorRows[0] == nullptr || errorRows[1] == nullptr) {
        panic("Out of memory\n");
        return failHybrid();
    }

    backwardTableHeld = true;
    allocBackwardTable();
    if (error) return failHybrid();
    makeBackwardTable(colourCount, palette);
    noteProgressDots(8);
    startDither(width, palette, errorRows[0], errorRows[1]);

    if (!outputCreatable(outputName)) return failHybrid();
    gifWriting = true;
    writeGifHeader(width, height, colourCount, outputPath(outputName), palette, header.densityX, header.densityY,
                   header.densityUnit);
    if (error) return failHybrid();

    startProgress((static_cast<int32_t>(height) + 4) / 8);
    // The blocks are cut from bands of 8 rows: a JPEG stream with taller MCUs
    // (vertical sampling above 1) cannot be read block by block. This is found
    // only here, once the palette work and the output's header are done.
    if (readHeight != blockHeight) {
        panicInt("Can't handle this type of JPEG file (readHeight is not %d)\n", 8);
        return failHybrid();
    }
    // The stream the file was last moved to. A block of the same stream as the
    // one before it finds the file where that block left it (its position was
    // just saved), so it is not moved: a seek empties the stream's buffer,
    // which the next read then fills again (in the browser build, whose C
    // library does so even for a seek to where the file already is, every
    // block would read its stream's buffer anew).
    enum class Stream { none, gif, jpeg };
    Stream current = Stream::none;
    const auto moveTo = [&](Stream stream, int32_t position) {
        if (current == stream) return true;
        current = stream;
        return seekBack(position);
    };
    // Rebuilds the next band of h rows, starting at row, block by block into
    // rgbBand; false on a failure (then in the failure state).
    const auto rebuildBand = [&](uint32_t row, uint16_t h) {
        uint8_t indexBlock[blockWidth * blockHeight] = {};
        uint8_t colourBlock[blockWidth * blockHeight * 3] = {};
        for (uint32_t x = 0; x < width; x += blockWidth) {
            uint16_t w = static_cast<uint16_t>(width - x < blockWidth ? width - x : blockWidth);
            bool fromGif = (blockMap[(x >> 7) * rows + (row >> 3)] & (1u << ((x >> 4) & 7))) != 0;
            uint8_t* band = rgbBand + x * 3;
            if (fromGif) {
                if (!moveTo(Stream::gif, gifPosition)) return false;
                inputGif(w, h, blockWidth, indexBlock);
                if (error || !savePosition(gifPosition)) return false;
                for (uint16_t j = 0; j < h; j++) {
                    uint8_t* out = band + static_cast<size_t>(j) * width * 3;
                    for (uint16_t k = 0; k < w; k++) std::memcpy(out + k * 3, palette + indexBlock[j * 16 + k] * 3, 3);
                }
            } else {
                if (!moveTo(Stream::jpeg, jpegPosition)) return false;
                inputJPEG(w, static_cast<int16_t>(h), blockWidth, greyJpeg ? indexBlock : colourBlock);
                if (error || !savePosition(jpegPosition)) return false;
                for (uint16_t j = 0; j < h; j++) {
                    uint8_t* out = band + static_cast<size_t>(j) * width * 3;
                    if (greyJpeg) {
                        for (uint16_t k = 0; k < w; k++) std::memset(out + k * 3, indexBlock[j * 16 + k], 3);
                    } else {
                        std::memcpy(out, colourBlock + j * 16 * 3, static_cast<size_t>(w) * 3);
                    }
                }
            }
        }
        return true;
    };

    // Rebuilding and dithering on a helper thread, coding on this one (as for a
    // colour JPEG's second pass).
    uint32_t rebuiltRows = 0;
    const auto rebuild = [&](uint16_t h, uint8_t*) {
        const uint32_t row = rebuiltRows;
        rebuiltRows += h;
        rebuildBand(row, h);
    };
    const auto dither = [](uint16_t h, uint8_t* indices) { ditherBand(h, rgbBand, indices); };
    const auto code = [width](uint16_t h, uint8_t* indices) { outputGif(width, h, width, indices); };
    bool ok = false;
    if (runOnTwoThreads(height, static_cast<size_t>(width) * blockHeight, progressDots, rebuild, dither, code, ok)) {
        if (!ok) return failHybrid();
    } else {
        for (uint32_t row = 0; row < height; row += blockHeight) {
            advanceProgress(blockHeight, progressDots);
            uint16_t h = static_cast<uint16_t>(height - row < blockHeight ? height - row : blockHeight);
            if (!rebuildBand(row, h)) return failHybrid();
            ditherBand(h, rgbBand, indexBand);
            outputGif(width, h, width, indexBand);
            if (error) return failHybrid();
        }
    }

    gifWriting = false;
    finishGifWrite();
    if (error) return failHybrid();
    releaseHybrid();
    if (!commitOutput(inputName, outputName)) return 0;
    completeProgress();
    std::fputc('\n', stderr);
    return 1;
}
