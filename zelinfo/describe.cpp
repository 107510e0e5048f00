// One file described: identification by the first bytes, then the reader of
// its kind, and for a hybrid file the block counts and, on request, the block
// map as a GIF picture.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/failure.h"
#include "common/files.h"
#include "gif/gif.h"
#include "hybrid/hybrid.h"
#include "zelinfo/zelinfo.h"

namespace {

constexpr uint32_t blockWidth = hybridBlockWidth, blockHeight = hybridBlockHeight;

int16_t fail(const char* text) {
    panic(text);
    return 0;
}

bool mapBitSet(const HybridLayout& layout, uint32_t x, uint32_t y) {
    return blockIsFlat(layout.blockMap, layout.header.mapRows, x, y);
}

// The block map as a picture: one pixel per block, row by row, so that only one
// row of it is ever held. Index 1 (white) marks a block of the GIF stream.
int16_t writeBlockMap(const HybridLayout& layout, const char* mapName) {
    const uint32_t across = (layout.header.width - 1u) / blockWidth + 1;
    const uint32_t down = (layout.header.height - 1u) / blockHeight + 1;
    uint8_t palette[256 * 3] = {0, 0, 0, 255, 255, 255};
    auto* row = static_cast<uint8_t*>(std::malloc(across));
    if (row == nullptr) return fail("Out of memory writing the block map\n");
    writeGifHeader(static_cast<uint16_t>(across), static_cast<uint16_t>(down), 2, mapName, palette, 0, 0, 0);
    for (uint32_t by = 0; by < down && !error; by++) {
        for (uint32_t bx = 0; bx < across; bx++) row[bx] = mapBitSet(layout, bx * blockWidth, by * blockHeight);
        outputGif(static_cast<uint16_t>(across), 1, static_cast<uint16_t>(across), row);
    }
    finishGifWrite();
    std::free(row);
    if (error) {
        std::remove(mapName);
        return 0;
    }
    return 1;
}

int16_t describeHybrid(const char* name, const char* mapName, std::string& line) {
    HybridLayout layout;
    if (!openHybrid(name, layout)) return 0;
    const HybridHeader& header = layout.header;
    uint32_t flat = 0, busy = 0;
    for (uint32_t y = 0; y < header.height; y += blockHeight)
        for (uint32_t x = 0; x < header.width; x += blockWidth) (mapBitSet(layout, x, y) ? flat : busy)++;
    // Each stream runs to the start of the other one or to the end of the file.
    int32_t jpegEnd = header.gifOffset > header.jpegOffset ? header.gifOffset : header.fileSize;
    int32_t gifEnd = header.jpegOffset > header.gifOffset ? header.jpegOffset : header.fileSize;
    char text[200];
    std::snprintf(text, sizeof text,
                  "hybrid %ux%u, %u colours, %u flat blocks, %u busy blocks, JPEG stream %ld bytes, GIF stream "
                  "%ld bytes",
                  header.width, header.height, header.colourCount, flat, busy,
                  static_cast<long>(jpegEnd - header.jpegOffset), static_cast<long>(gifEnd - header.gifOffset));
    line = text;
    int16_t ok = mapName == nullptr ? 1 : writeBlockMap(layout, mapName);
    closeHybrid();
    return ok;
}

int16_t describeJpeg(const char* name, std::string& line) {
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return fail("Can't open the file for reading\n");
    JpegFrameInfo info;
    int16_t ok = readJpegFrame(file, info);
    std::fclose(file);
    if (!ok) return 0;
    char text[80];
    std::snprintf(text, sizeof text, " %ux%u, %d component%s, sampling", info.width, info.height,
                  info.componentCount, info.componentCount == 1 ? "" : "s");
    line = "JPEG ";
    line += jpegKindName(info);
    line += text;
    for (int i = 0; i < info.componentCount; i++) {
        std::snprintf(text, sizeof text, " %dx%d", info.hSampling[i], info.vSampling[i]);
        line += text;
    }
    // Three components are YCbCr unless the file says otherwise.
    if (info.rgb) line += ", colour space RGB";
    if (info.precision != 8) {
        std::snprintf(text, sizeof text, ", %d-bit samples", info.precision);
        line += text;
    }
    return 1;
}

int16_t describeGif(const char* name, const char* signature, std::string& line) {
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0, densityX = 0, densityY = 0, densityUnit = 0, interlaced = 0;
    static uint8_t palette[256 * 3];
    readGifHeader(name, nullptr, &width, &height, &colourCount, palette, &densityX, &densityY, &densityUnit,
                  &interlaced);
    finishGifRead(1);
    if (error) return 0;
    // The version as the file gives it; "GIF" and three printable characters.
    std::string version(signature, 6);
    for (char& c : version)
        if (c < 0x20 || c > 0x7E) c = '?';
    char text[120];
    std::snprintf(text, sizeof text, " %ux%u, %d colours%s", width, height, colourCount,
                  interlaced ? ", interlaced" : "");
    line = version + text;
    // The size, colours and interlacing above are the first image's; a file of
    // more says how many (mirvane converts none of them).
    const GifImages images = countGifImages(name);
    if (images.count > 1) {
        std::snprintf(text, sizeof text, ", %s%lld images", images.animation ? "animation of " : "",
                      static_cast<long long>(images.count));
        line += text;
    }
    return 1;
}

}  // namespace

int16_t describeFile(const char* name, const char* mapName, std::string& line) {
    line.clear();
    struct stat info;
    if (stat(name, &info) != 0) return static_cast<int16_t>(panicFormat("%s\n", std::strerror(errno)));
    if (S_ISDIR(info.st_mode)) return fail("Is a directory\n");
    // A pipe or device would be read without end, or block: pictures are files.
    if (!S_ISREG(info.st_mode)) return fail("not an ordinary file\n");
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return static_cast<int16_t>(panicFormat("%s\n", std::strerror(errno)));
    char head[6] = {};
    size_t got = std::fread(head, 1, sizeof head, file);
    bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) return fail("Read error\n");

    // The same tests in the same order as dexolan's: GIF, hybrid, JPEG.
    const auto* bytes = reinterpret_cast<const unsigned char*>(head);
    bool gif = got == 6 && std::memcmp(head, "GIF", 3) == 0;
    bool hybrid = !gif && startsAsHybrid(head, got);
    bool jpeg = !gif && !hybrid && got >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    if (mapName != nullptr && !hybrid) return fail("not a hybrid file, so it has no block map\n");
    // Writing the map over the file being read would destroy it.
    if (mapName != nullptr && sameFile(name, mapName)) return fail("the block map would replace the file itself\n");
    if (hybrid) return describeHybrid(name, mapName, line);
    if (jpeg) return describeJpeg(name, line);
    if (gif) return describeGif(name, head, line);
    line = "not a picture";
    return 1;
}
