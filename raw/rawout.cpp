// RAW writer: header, palette, then rows appended or placed at their position.
//
// Positioned mode lets rows arrive in any order (an interlaced GIF delivers
// rows 0, 8, 16, ..., 4, ...): each call seeks to 32 + 3 * colourCount +
// row * width * bpp + offset before writing. Positions are 64-bit, so a
// 65535 x 65535 true-colour picture (about 12.9 GB) is still addressed.
#include <sys/types.h>

#include "common/byteio.h"
#include "common/failure.h"
#include "common/files.h"
#include "raw/raw.h"

namespace {

struct RawWriter {
    FILE* file = nullptr;
    uint16_t width = 0;
    int colourCount = 0;
    bool positioned = false;
};

RawWriter rawWriter;

int bytesPerPixel(int colourCount) { return colourCount == 0 ? 3 : 1; }

}  // namespace

FILE* writeRawHeader(uint16_t width, uint16_t height, int16_t colourCount, const char* name,
                     const uint8_t* palette, int16_t densityX, int16_t densityY, int16_t densityUnit,
                     int16_t positioned) {
    finishRawWrite();
    rawWriter.positioned = positioned != 0;
    rawWriter.file = openForWriting(name, true);
    bool ok = rawWriter.file && std::fwrite("qobvex", 1, 6, rawWriter.file) == 6;
    if (ok) {
        int count = colourCount < 0 ? 0 : colourCount;
        rawWriter.colourCount = count;
        FILE* f = rawWriter.file;
        putWordMoto(4, f);
        putWordMoto(width, f);
        putWordMoto(height, f);
        putWordMoto(static_cast<uint16_t>(count), f);
        putWordMoto(static_cast<uint16_t>(densityX), f);
        putWordMoto(static_cast<uint16_t>(densityY), f);
        putWordMoto(static_cast<uint16_t>(densityUnit), f);
        for (int i = 0; i < 6; ++i) putWordMoto(0, f);
        if (count > 0) std::fwrite(palette, 1, static_cast<size_t>(count) * 3, f);
    }
    rawWriter.width = width;
    if (!ok || std::ferror(rawWriter.file)) {
        finishRawWrite();
        panicCommon(fileRaw, panicWrite);
        return nullptr;
    }
    return rawWriter.file;
}

void outputRaw(int32_t offset, uint16_t row, uint16_t pixelCount, const uint8_t* buffer, uint16_t rowCount,
               uint16_t stride) {
    if (!rawWriter.file) return;
    const size_t bpp = static_cast<size_t>(bytesPerPixel(rawWriter.colourCount));
    bool ok = true;
    if (rawWriter.positioned) {
        off_t position = 32 + 3 * static_cast<off_t>(rawWriter.colourCount) +
                         static_cast<off_t>(row) * rawWriter.width * static_cast<off_t>(bpp) + offset;
        ok = fseeko(rawWriter.file, position, SEEK_SET) == 0 && !std::ferror(rawWriter.file);
    }
    const size_t record = pixelCount * bpp;
    size_t r = 0;
    if (stride == pixelCount && rowCount > 1) {
        // Rows without gaps: all but the last in one call, so that the stream
        // hands them to the system in a few large writes instead of two or more
        // per row. The stream's buffer still fills and empties at the same file
        // positions: what the system holds after each call, and so the call in
        // which a full disk is met, is what writing row by row gives, since the
        // last row, written on its own, meets the buffer in the same state.
        const size_t leading = record * (rowCount - 1u);
        ok = std::fwrite(buffer, 1, leading, rawWriter.file) == leading;
        r = rowCount - 1u;
    }
    for (; ok && r < rowCount; ++r) {
        const uint8_t* source = buffer + r * stride * bpp;
        ok = std::fwrite(source, 1, record, rawWriter.file) == record;
    }
    if (!ok) {
        panicCommon(fileRaw, panicWrite);
        finishRawWrite();
    }
}

// Closing flushes the last rows: a failed close is a failed write.
void finishRawWrite() {
    if (!rawWriter.file) return;
    bool failed = std::fclose(rawWriter.file) != 0;
    rawWriter.file = nullptr;
    if (failed) panicCommon(fileRaw, panicWrite);
}
