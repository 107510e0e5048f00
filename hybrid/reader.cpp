// Reading a hybrid file up to its pixel data: the header and its checks, the
// block map, and both streams opened and checked against the header.
//
// The GIF reader and the JPEG decoder are both opened on the one file: the GIF
// stream first (its header read, its position saved), then the JPEG stream, whose
// decoder owns the file from then on and closes it. Whoever rebuilds the picture
// moves the file to a stream's saved position before that stream goes on.
#include "hybrid/hybrid.h"

#include <cstdlib>
#include <cstring>

#include "common/failure.h"
#include "gif/gif.h"
#include "jpeg/decode/jpegdec.h"

bool startsAsHybrid(const void* data, size_t size) {
    return size >= sizeof hybridMagic && std::memcmp(data, hybridMagic, sizeof hybridMagic) == 0;
}

int refuseHybrid(const char* name, const char* why) { return panicFormat("Hybrid file %s %s\n", name, why); }

static uint16_t wordAt(const uint8_t* bytes, int at) { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); }

static int32_t longAt(const uint8_t* bytes, int at) {
    return static_cast<int32_t>(static_cast<uint32_t>(wordAt(bytes, at)) << 16 | wordAt(bytes, at + 2));
}

bool parseHybridHeader(const uint8_t* bytes, int64_t fileSize, const char* name, HybridHeader& header) {
    header = HybridHeader{};
    if (fileSize < hybridHeaderSize) return refuseHybrid(name, "is cut short in its header");
    header.fileSize = fileSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(fileSize);
    header.width = wordAt(bytes, 6);
    header.height = wordAt(bytes, 8);
    header.colourCount = wordAt(bytes, 10);
    header.jpegOffset = longAt(bytes, 12);
    header.gifOffset = longAt(bytes, 16);
    if (header.width == 0 || header.height == 0) return warning("Picture has no pixels (width or height is 0)\n");

    header.mapRows = blockMapRows(header.height);
    header.mapColumns = blockMapColumns(header.width);
    const int64_t streamsStart = hybridHeaderSize + static_cast<int64_t>(header.mapRows * header.mapColumns);
    if (header.jpegOffset < streamsStart || header.jpegOffset >= fileSize || header.gifOffset < streamsStart ||
        header.gifOffset >= fileSize)
        return refuseHybrid(name, "has stream offsets outside the file");
    return true;
}

// ---- The open file ----

namespace {

// What an open hybrid file holds, released by closeHybrid on every path.
FILE* hybridFile = nullptr;    // ours until handed to the JPEG decoder
FILE* gifStreamFile = nullptr; // the GIF stream's own file, when it has one
bool decoderOwnsFile = false;  // the decoder closes the file from then on
bool gifReading = false;
uint8_t* blockMap = nullptr;

int16_t failOpen() {
    closeHybrid();
    return 0;
}

int16_t refuse(const char* name, const char* why) {
    refuseHybrid(name, why);
    return failOpen();
}

bool seekTo(FILE* file, int32_t position) { return std::fseek(file, position, SEEK_SET) == 0; }

}  // namespace

bool saveHybridPosition(FILE* file, int32_t& position) {
    long now = std::ftell(file);
    if (now < 0 || now > INT32_MAX) {
        panic("Error reading hybrid file\n");
        return false;
    }
    position = static_cast<int32_t>(now);
    return true;
}

void closeHybrid() {
    if (gifReading) finishGifRead(0);
    if (decoderOwnsFile)
        finishJPEgRead();
    else if (hybridFile != nullptr)
        std::fclose(hybridFile);
    if (gifStreamFile != nullptr) std::fclose(gifStreamFile);
    hybridFile = gifStreamFile = nullptr;
    gifReading = decoderOwnsFile = false;
    std::free(blockMap);
    blockMap = nullptr;
}

int16_t openHybrid(const char* name, HybridLayout& layout) {
    layout = HybridLayout{};
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        panicFormat("Can't open %s for reading\n", name);
        return 0;
    }
    return openHybridFile(file, name, layout);
}

int16_t openHybridFile(FILE* file, const char* name, HybridLayout& layout) {
    return openHybridStreams(file, file, name, layout);
}

int16_t openHybridStreams(FILE* gifFile, FILE* jpegFile, const char* name, HybridLayout& layout) {
    layout = HybridLayout{};
    hybridFile = jpegFile;
    if (gifFile != jpegFile) gifStreamFile = gifFile;
    HybridHeader& header = layout.header;
    if (std::fseek(hybridFile, 0, SEEK_END) != 0) return refuse(name, "cannot be read");
    const long fileSize = std::ftell(hybridFile);
    uint8_t bytes[hybridHeaderSize] = {};
    if (fileSize >= hybridHeaderSize &&
        (!seekTo(hybridFile, 0) || std::fread(bytes, 1, sizeof bytes, hybridFile) != sizeof bytes))
        return refuse(name, "is cut short in its header");
    if (!parseHybridHeader(bytes, fileSize, name, header)) return failOpen();

    const size_t mapSize = header.mapRows * header.mapColumns;
    blockMap = static_cast<uint8_t*>(std::malloc(mapSize));
    if (blockMap == nullptr) {
        panic("Out of memory\n");
        return failOpen();
    }
    if (std::fread(blockMap, 1, mapSize, hybridFile) != mapSize) return refuse(name, "is cut short in its map");
    layout.blockMap = blockMap;
    layout.gifFile = gifFile;
    layout.jpegFile = jpegFile;

    // GIF stream: size, palette, density of the output.
    uint16_t width = 0, height = 0;
    int16_t interlaced = 0;
    if (!seekTo(gifFile, header.gifOffset)) return refuse(name, "cannot be read");
    gifReading = true;
    readGifHeader("", gifFile, &width, &height, &layout.gifColourCount, layout.palette, &layout.densityX,
                  &layout.densityY, &layout.densityUnit, &interlaced);
    if (error) return failOpen();
    if (width != header.width || height != header.height)
        return refuse(name, "has a GIF stream of another size than its header");
    if (!saveHybridPosition(gifFile, layout.gifPosition)) return failOpen();

    // JPEG stream: from here on the decoder owns the file and closes it.
    if (!seekTo(hybridFile, header.jpegOffset)) return refuse(name, "cannot be read");
    uint16_t jpegWidth = 0, jpegHeight = 0;
    int16_t jpegColours = 0, unused = 0;
    static uint8_t jpegPalette[256 * 3];
    decoderOwnsFile = true;
    layout.jpegBandRows = readJPEgHeader("", hybridFile, &jpegWidth, &jpegHeight, &jpegColours, jpegPalette,
                                         &unused, &unused, &unused);
    if (error) return failOpen();
    if (jpegWidth != header.width || jpegHeight != header.height)
        return refuse(name, "has a JPEG stream of another size than its header");
    layout.greyJpeg = jpegColours > 0;
    if (!saveHybridPosition(hybridFile, layout.jpegPosition)) return failOpen();
    return 1;
}

bool hybridUnitsFit(const HybridLayout& layout) {
    if (layout.jpegBandRows == hybridBlockHeight) return true;
    panicInt("Can't handle this type of JPEG file (readHeight is not %d)\n", 8);
    return false;
}
