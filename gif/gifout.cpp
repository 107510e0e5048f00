// GIF writer: one "GIF87a" image with a global colour table and LZW data.
//
// The compressor keeps the longest string seen so far (as its code) and, for
// each new pixel k, looks up the pair (string, k). A known pair becomes the new
// string; an unknown one emits the string's code, defines the pair as the next
// code and restarts the string at k. Pairs are found through an open-addressing
// hash of 16384 slots (four per code): slot (k << 6) ^ prefix, then steps of
// 727, skipping slot 0. The code width grows just before code 2^width is
// defined; when a pair would receive code 4096 the table is reset instead and
// a clear code is emitted at 12 bits, so every code up to 4095 is used before
// each clear.
//
// Which slot a definition lands in never changes the codes written: those
// follow from the pixels alone.
//
// Codes are packed least significant bit first and leave in data sub-blocks
// of 255 bytes (a length byte, then the bytes), each written with one call.
// Every write failure is reported, including those of the last sub-block, the
// trailer and the close: a truncated file is never left as a success. A file
// that cannot be created is reported by name. Pixels are masked to the size of
// the colour table written, so a stray index can never corrupt the code stream.
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "gif/gif.h"

namespace {

constexpr int hashSlots = 16384;
constexpr int hashStep = 727;
constexpr int maxCodeSize = 12;

// Each slot holds a whole definition, (prefix << 20) | (pixel << 12) | code,
// so that a probe costs one memory access. 0 marks an empty slot: a defined
// code is never below the first free code, so a definition is never 0.
struct EncoderTables {
    uint32_t slot[hashSlots];
};

struct GifWriter {
    FILE* file = nullptr;
    EncoderTables* tables = nullptr;
    uint16_t clearCode = 0, endCode = 0, firstFree = 0, initialCodeSize = 0;
    uint16_t codeSize = 0, codeLimit = 0, nextCode = 0;
    uint16_t pixelMask = 0;    // pixels are kept within the colour table written
    unsigned current = 0;      // code of the longest match so far
    bool firstPixel = false;   // the next pixel starts the stream
    uint32_t bits = 0;         // bit accumulator, fewer than 8 bits between codes
    int bitCount = 0;
    uint8_t block[256];        // block[0] is the length byte of the sub-block being filled
    int blockCount = 0;
};

GifWriter writer;

int failWrite(int kind) { return panicCommon(fileGif, kind); }

void releaseWriter() {
    if (writer.file) std::fclose(writer.file);
    std::free(writer.tables);
    writer = GifWriter();
}

void writeSubBlock() {
    writer.block[0] = static_cast<uint8_t>(writer.blockCount);
    size_t size = static_cast<size_t>(writer.blockCount) + 1;
    if (std::fwrite(writer.block, 1, size, writer.file) != size) failWrite(panicWrite);
    writer.blockCount = 0;
}

inline void putDataByte(uint8_t byte) {
    writer.block[++writer.blockCount] = byte;
    if (writer.blockCount == 255) writeSubBlock();
}

inline void emitCode(unsigned code, int size) {
    writer.bits |= static_cast<uint32_t>(code) << writer.bitCount;
    writer.bitCount += size;
    while (writer.bitCount >= 8) {
        putDataByte(static_cast<uint8_t>(writer.bits));
        writer.bits >>= 8;
        writer.bitCount -= 8;
    }
}

// Empties the string table and emits a clear code at the width in force.
void resetStringTable() {
    std::memset(writer.tables->slot, 0, sizeof writer.tables->slot);
    emitCode(writer.clearCode, writer.codeSize);
    writer.nextCode = writer.firstFree;
    writer.codeSize = writer.initialCodeSize;
    writer.codeLimit = static_cast<uint16_t>(1u << writer.codeSize);
}

}  // namespace

int writeGifHeader(uint16_t width, uint16_t height, int16_t colourCount, const char* fileName,
                   uint8_t* colourTable, int16_t densityX, int16_t densityY, int16_t densityUnit) {
    (void)densityX;
    (void)densityY;
    (void)densityUnit;
    releaseWriter();
    writer.tables = static_cast<EncoderTables*>(std::malloc(sizeof(EncoderTables)));
    if (!writer.tables) return failWrite(panicMemoryWrite);
    writer.file = std::fopen(fileName, "wb");
    if (!writer.file) {
        releaseWriter();
        return panicFormat("Can't open %s for writing\n", fileName);
    }

    int count = colourCount < 1 ? 1 : colourCount > 256 ? 256 : colourCount;
    int bits = 1;
    while ((1 << bits) < count) ++bits;
    int entries = 1 << bits;
    std::memset(colourTable + 3 * count, 0, static_cast<size_t>(entries - count) * 3);

    // Background: the first darkest entry.
    int background = 0;
    int darkest = 3 * 255 + 1;
    for (int i = 0; i < entries && darkest != 0; ++i) {
        int sum = colourTable[3 * i] + colourTable[3 * i + 1] + colourTable[3 * i + 2];
        if (sum < darkest) {
            darkest = sum;
            background = i;
        }
    }

    FILE* f = writer.file;
    std::fwrite("GIF87a", 1, 6, f);
    putWordIntel(width, f);
    putWordIntel(height, f);
    std::putc(0xF0 + (bits - 1), f);
    std::putc(background, f);
    std::putc(0, f);
    std::fwrite(colourTable, 1, static_cast<size_t>(entries) * 3, f);
    std::putc(0x2C, f);
    putWordIntel(0, f);
    putWordIntel(0, f);
    putWordIntel(width, f);
    putWordIntel(height, f);
    std::putc(0, f);
    int minimumCodeSize = bits < 2 ? 2 : bits;
    std::putc(minimumCodeSize, f);
    if (std::ferror(f)) {
        releaseWriter();
        return failWrite(panicWrite);
    }

    writer.clearCode = static_cast<uint16_t>(1u << minimumCodeSize);
    writer.endCode = static_cast<uint16_t>(writer.clearCode + 1);
    writer.firstFree = static_cast<uint16_t>(writer.clearCode + 2);
    writer.initialCodeSize = static_cast<uint16_t>(minimumCodeSize + 1);
    writer.pixelMask = static_cast<uint16_t>(entries - 1);
    writer.codeSize = writer.initialCodeSize;
    resetStringTable();
    writer.firstPixel = true;
    return 1;
}

void outputGif(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* pixels) {
    if (!writer.tables || width == 0 || rows == 0) return;
    uint32_t* slots = writer.tables->slot;
    const unsigned pixelMask = writer.pixelMask;
    // The compressor's registers are kept in locals: the byte stores into the
    // sub-block buffer could otherwise force them to be reloaded after each one.
    unsigned current = writer.current;
    unsigned nextCode = writer.nextCode, codeSize = writer.codeSize, codeLimit = writer.codeLimit;
    uint32_t bits = writer.bits;
    int bitCount = writer.bitCount;
    int blockCount = writer.blockCount;
    uint8_t* block = writer.block;

    auto emit = [&](unsigned code) {
        bits |= static_cast<uint32_t>(code) << bitCount;
        bitCount += static_cast<int>(codeSize);
        while (bitCount >= 8) {
            block[++blockCount] = static_cast<uint8_t>(bits);
            bits >>= 8;
            bitCount -= 8;
            if (blockCount == 255) {
                writer.blockCount = blockCount;
                writeSubBlock();
                blockCount = 0;
            }
        }
    };
    auto syncOut = [&]() {
        writer.current = current;
        writer.nextCode = static_cast<uint16_t>(nextCode);
        writer.codeSize = static_cast<uint16_t>(codeSize);
        writer.codeLimit = static_cast<uint16_t>(codeLimit);
        writer.bits = bits;
        writer.bitCount = bitCount;
        writer.blockCount = blockCount;
    };

    size_t startColumn = 0;
    if (writer.firstPixel) {
        current = pixels[0] & pixelMask;
        writer.firstPixel = false;
        startColumn = 1;
    }
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* row = pixels + r * pitch;
        for (size_t x = r == 0 ? startColumn : 0; x < width; ++x) {
            const unsigned k = row[x] & pixelMask;
            const uint32_t key = (current << 8) | k;
            unsigned h = (k << 6) ^ current;
            if (h == 0) h = 1;
            uint32_t entry;
            while ((entry = slots[h]) != 0 && (entry >> 12) != key) {
                h += hashStep;
                if (h >= hashSlots) h -= hashSlots;
                if (h == 0) h = 1;
            }
            if (entry != 0) {
                current = entry & 0xFFF;
                continue;
            }
            // Not in the table: emit the string, define the pair, restart at k.
            emit(current);
            if (nextCode == codeLimit) {
                if (codeSize == maxCodeSize) {
                    syncOut();
                    resetStringTable();  // clear code at 12 bits
                    nextCode = writer.nextCode;
                    codeSize = writer.codeSize;
                    codeLimit = writer.codeLimit;
                    bits = writer.bits;
                    bitCount = writer.bitCount;
                    blockCount = writer.blockCount;
                    current = k;
                    continue;
                }
                ++codeSize;
                codeLimit <<= 1;
            }
            slots[h] = (key << 12) | nextCode;
            ++nextCode;
            current = k;
        }
    }
    syncOut();
}

void finishGifWrite() {
    if (!writer.file) {
        releaseWriter();
        return;
    }
    if (!writer.firstPixel) emitCode(writer.current, writer.codeSize);
    emitCode(writer.endCode, writer.codeSize);
    if (writer.bitCount > 0) putDataByte(static_cast<uint8_t>(writer.bits));
    if (writer.blockCount > 0) writeSubBlock();
    std::putc(0, writer.file);
    std::putc(0x3B, writer.file);
    bool failed = std::ferror(writer.file) != 0;
    failed = std::fclose(writer.file) != 0 || failed;
    writer.file = nullptr;
    if (failed) failWrite(panicWrite);
    releaseWriter();
}
