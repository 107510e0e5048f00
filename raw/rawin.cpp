// RAW reader: header (versions 2, 3 and 4), palette, then rows in file order.
//
// Header fields are read with the end-of-data-blind word reader; a file cut
// inside the header shows up at the first inputRaw, whose record read comes up
// short. A colour count outside 0..256 cannot come from our writers and would
// not fit the caller's 768-byte palette: it is refused.
#include "common/byteio.h"
#include "common/failure.h"
#include "raw/raw.h"

#include <cstring>

namespace {

struct RawReader {
    FILE* file = nullptr;
    int colourCount = 0;
};

RawReader rawReader;

}  // namespace

FILE* readRawHeader(const char* name, uint16_t* width, uint16_t* height, int16_t* colourCount, uint8_t* palette,
                    int16_t* densityX, int16_t* densityY, int16_t* densityUnit) {
    finishRawRead();
    rawReader.file = std::fopen(name, "rb");
    if (!rawReader.file) {
        panicCommon(fileRaw, panicRead);
        return nullptr;
    }
    FILE* f = rawReader.file;
    char magic[6];
    if (std::fread(magic, 1, 6, f) != 6 || std::memcmp(magic, "qobvex", 6) != 0) {
        panicCommon(fileRaw, panicRead);
        return nullptr;
    }
    uint16_t version = getWordMoto(f);
    *width = getWordMoto(f);
    *height = getWordMoto(f);
    int count = 0;
    switch (version) {
    case 2:
        break;
    case 3:
        count = static_cast<int16_t>(getWordMoto(f));
        break;
    case 4:
        count = static_cast<int16_t>(getWordMoto(f));
        *densityX = static_cast<int16_t>(getWordMoto(f));
        *densityY = static_cast<int16_t>(getWordMoto(f));
        *densityUnit = static_cast<int16_t>(getWordMoto(f));
        for (int i = 0; i < 6; ++i) getWordMoto(f);
        break;
    default:
        panicCommon(fileRaw, panicRead);
        return nullptr;
    }
    if (count < 0 || count > 256) {
        panicCommon(fileRaw, panicRead);
        return nullptr;
    }
    *colourCount = static_cast<int16_t>(count);
    rawReader.colourCount = count;
    // A file cut inside the palette has no rows either: the first inputRaw reports it.
    if (count > 0) (void)!std::fread(palette, 1, static_cast<size_t>(count) * 3, f);
    return f;
}

void inputRaw(uint16_t width, uint16_t rowCount, uint8_t* buffer) {
    if (!rawReader.file) {
        panicCommon(fileRaw, panicRead);
        return;
    }
    const size_t bpp = rawReader.colourCount == 0 ? 3 : 1;
    const size_t record = static_cast<size_t>(width) * rowCount * bpp;
    if (std::fread(buffer, 1, record, rawReader.file) != record) panicCommon(fileRaw, panicRead);
}

void finishRawRead() {
    if (!rawReader.file) return;
    std::fclose(rawReader.file);
    rawReader.file = nullptr;
}
