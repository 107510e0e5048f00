// GIF writer: one "GIF87a" image with a global colour table and LZW data.
//
// The compressor keeps the longest string seen so far (as its code) and, for
// each new pixel k, looks up the pair (string, k). A known pair becomes the new
// string; an unknown one emits the string's code, defines the pair as the next
// code and restarts the string at k. Pairs are found through an open-addressing
// hash of 32768 slots (eight per code, so that a probe rarely meets another
// pair): slot (prefix << 3) ^ pixelSpread[k], then the following slots. The
// lookup of each pixel waits for the one before it, so its speed is the
// compressor's: the hash is two operations, and the scattered pixel values
// (pixelSpread) keep the few colours of a flat area from piling their pairs
// into neighbouring slots. The code width grows just before code 2^width is
// defined; when a pair would receive code 4096 the table is reset instead and
// a clear code is emitted at 12 bits, so every code up to 4095 is used before
// each clear.
//
// Which slot a definition lands in never changes the codes written: those
// follow from the pixels alone.
//
// Codes are packed least significant bit first into a 64-bit accumulator that
// is stored whole after each code, the byte position advancing by the bytes
// completed, so that emitting a code has no branch on how many bytes it
// completes (one or two, unpredictably). The code bytes collect in a buffer
// and leave in data sub-blocks of 255 bytes (a length byte, then the bytes),
// 32 sub-blocks to a write. Every write failure is reported, including those
// of the last sub-blocks, the trailer and the close: a truncated file is never
// left as a success. A file that cannot be created is reported by name.
// Pixels are masked to the size of the colour table written, so a stray index
// can never corrupt the code stream.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/byteio.h"
#include "common/failure.h"
#include "common/files.h"
#include "gif/gif.h"

namespace {

constexpr int maxCodeSize = 12;
// The tests also build the writer with a crowded table (GIF_WRITER_HASH_BITS
// 12, a slot per code), so that long probes, rare otherwise, are met all the
// time.
#ifdef GIF_WRITER_HASH_BITS
constexpr int hashBits = GIF_WRITER_HASH_BITS;
#else
constexpr int hashBits = 15;
#endif
static_assert(hashBits >= maxCodeSize);
constexpr unsigned hashSlots = 1u << hashBits;

// A fixed pseudo-random slot offset per pixel value (a linear congruential
// sequence), spread over all the hash's bits.
struct PixelSpread {
    uint32_t offset[256];
    constexpr PixelSpread() : offset() {
        uint32_t state = 12345;
        for (uint32_t& value : offset) {
            state = state * 1103515245u + 12345u;
            value = (state >> 8) & (hashSlots - 1);
        }
    }
};
constexpr PixelSpread pixelSpread;

// Each slot holds a whole definition, (prefix << 20) | (pixel << 12) | code,
// so that a probe costs one memory access. 0 marks an empty slot: a defined
// code is never below the first free code, so a definition is never 0.
struct EncoderTables {
    uint32_t slot[hashSlots];
};

// Code bytes waiting to be framed into sub-blocks: full sub-blocks leave when
// flushThreshold bytes are held; the accumulator store may run 8 bytes past the
// last complete byte.
constexpr size_t subBlockSize = 255;
constexpr size_t flushThreshold = subBlockSize * 32;
constexpr size_t codeBufferSize = flushThreshold + 64;

struct GifWriter {
    FILE* file = nullptr;
    EncoderTables* tables = nullptr;
    uint16_t clearCode = 0, endCode = 0, firstFree = 0, initialCodeSize = 0;
    uint16_t codeSize = 0, codeLimit = 0, nextCode = 0;
    uint16_t pixelMask = 0;    // pixels are kept within the colour table written
    unsigned current = 0;      // code of the longest match so far
    bool firstPixel = false;   // the next pixel starts the stream
    uint64_t bits = 0;         // bit accumulator, fewer than 8 bits between codes
    unsigned bitCount = 0;
    size_t byteCount = 0;      // complete code bytes held in codeBytes
    // Bytes given to the file so far: its position, taken once after the
    // header (ftell is a system call) and then counted; -1 when not known.
    int64_t handedOver = -1;
    uint8_t codeBytes[codeBufferSize];
    uint8_t framed[codeBufferSize + codeBufferSize / subBlockSize + 1];  // sub-blocks on their way out
};

GifWriter writer;

int failWrite(int kind) { return panicCommon(fileGif, kind); }

void releaseWriter() {
    if (writer.file) std::fclose(writer.file);
    std::free(writer.tables);
    writer.tables = nullptr;
    writer.file = nullptr;
    writer.handedOver = -1;
}

// Writes the held code bytes as sub-blocks of 255 bytes, and the rest as a
// shorter one too when all is true; keeps the rest otherwise.
void writeSubBlocks(bool all) {
    size_t blocks = writer.byteCount / subBlockSize;
    size_t rest = writer.byteCount - blocks * subBlockSize;
    uint8_t* out = writer.framed;
    for (size_t i = 0; i < blocks; ++i) {
        *out++ = static_cast<uint8_t>(subBlockSize);
        std::memcpy(out, writer.codeBytes + i * subBlockSize, subBlockSize);
        out += subBlockSize;
    }
    size_t kept = 0;
    if (all && rest > 0) {
        *out++ = static_cast<uint8_t>(rest);
        std::memcpy(out, writer.codeBytes + blocks * subBlockSize, rest);
        out += rest;
    } else {
        std::memmove(writer.codeBytes, writer.codeBytes + blocks * subBlockSize, rest);
        kept = rest;
    }
    size_t size = static_cast<size_t>(out - writer.framed);
    if (size > 0 && std::fwrite(writer.framed, 1, size, writer.file) != size) {
        failWrite(panicWrite);
        writer.handedOver = -1;  // the file's position says how much it took
    } else if (writer.handedOver >= 0) {
        writer.handedOver += static_cast<int64_t>(size);
    }
    writer.byteCount = kept;
}

inline void storeBits(uint8_t* at, uint64_t bits) {
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    std::memcpy(at, &bits, 8);
}

// Appends a code outside the pixel loop.
void emitCode(unsigned code, unsigned size) {
    writer.bits |= static_cast<uint64_t>(code) << writer.bitCount;
    writer.bitCount += size;
    storeBits(writer.codeBytes + writer.byteCount, writer.bits);
    unsigned complete = writer.bitCount >> 3;
    writer.byteCount += complete;
    writer.bits >>= 8 * complete;
    writer.bitCount &= 7;
    if (writer.byteCount >= flushThreshold) writeSubBlocks(false);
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
    writer.bits = 0;
    writer.bitCount = 0;
    writer.byteCount = 0;
    writer.current = 0;
    writer.tables = static_cast<EncoderTables*>(std::malloc(sizeof(EncoderTables)));
    if (!writer.tables) return failWrite(panicMemoryWrite);
    writer.file = openForWriting(fileName, false);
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
    writer.handedOver = std::ftell(f);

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
    // code buffer could otherwise force them to be reloaded after each one.
    unsigned current = writer.current;
    unsigned nextCode = writer.nextCode, codeSize = writer.codeSize, codeLimit = writer.codeLimit;
    uint64_t bits = writer.bits;
    unsigned bitCount = writer.bitCount;
    uint8_t* const codeBytes = writer.codeBytes;
    size_t byteCount = writer.byteCount;

    auto syncOut = [&]() {
        writer.current = current;
        writer.nextCode = static_cast<uint16_t>(nextCode);
        writer.codeSize = static_cast<uint16_t>(codeSize);
        writer.codeLimit = static_cast<uint16_t>(codeLimit);
        writer.bits = bits;
        writer.bitCount = bitCount;
        writer.byteCount = byteCount;
    };
    auto syncIn = [&]() {
        nextCode = writer.nextCode;
        codeSize = writer.codeSize;
        codeLimit = writer.codeLimit;
        bits = writer.bits;
        bitCount = writer.bitCount;
        byteCount = writer.byteCount;
    };

    // Rows that follow each other in memory are one run of pixels to the
    // compressor (a flat block of 16 x 8 is one run of 128): every row ended
    // costs a mispredicted loop exit.
    size_t runLength = width, runs = rows;
    if (pitch == width) {
        runLength = static_cast<size_t>(width) * rows;
        runs = 1;
    }
    size_t startColumn = 0;
    if (writer.firstPixel) {
        current = pixels[0] & pixelMask;
        writer.firstPixel = false;
        startColumn = 1;
    }
    for (size_t r = 0; r < runs; ++r) {
        const uint8_t* row = pixels + r * pitch;
        for (size_t x = r == 0 ? startColumn : 0; x < runLength; ++x) {
            const unsigned k = row[x] & pixelMask;
            const uint32_t key = (current << 8) | k;
            unsigned h = (current << (hashBits - maxCodeSize)) ^ pixelSpread.offset[k];
            uint32_t entry;
            while ((entry = slots[h]) != 0 && (entry >> 12) != key) h = (h + 1) & (hashSlots - 1);
            if (entry != 0) {
                current = entry & 0xFFF;
                continue;
            }
            // Not in the table: emit the string, define the pair, restart at k.
            bits |= static_cast<uint64_t>(current) << bitCount;
            bitCount += codeSize;
            storeBits(codeBytes + byteCount, bits);
            const unsigned complete = bitCount >> 3;
            byteCount += complete;
            bits >>= 8 * complete;
            bitCount &= 7;
            if (nextCode == codeLimit) {
                if (codeSize == maxCodeSize) {
                    syncOut();
                    resetStringTable();  // clear code at 12 bits
                    syncIn();
                    current = k;
                    continue;
                }
                ++codeSize;
                codeLimit <<= 1;
            }
            slots[h] = (key << 12) | nextCode;
            ++nextCode;
            current = k;
            if (byteCount >= flushThreshold) {
                syncOut();
                writeSubBlocks(false);
                byteCount = writer.byteCount;
            }
        }
    }
    syncOut();
}

int64_t gifBytesCommitted() {
    if (!writer.file) return 0;
    int64_t written = writer.handedOver;
    if (written < 0) written = std::ftell(writer.file);
    if (written < 0) return 0;
    return written + static_cast<int64_t>(writer.byteCount);
}

void finishGifWrite() {
    if (!writer.file) {
        releaseWriter();
        return;
    }
    if (!writer.firstPixel) emitCode(writer.current, writer.codeSize);
    emitCode(writer.endCode, writer.codeSize);
    if (writer.bitCount > 0) writer.codeBytes[writer.byteCount++] = static_cast<uint8_t>(writer.bits);
    writeSubBlocks(true);
    std::putc(0, writer.file);
    std::putc(0x3B, writer.file);
    bool failed = std::ferror(writer.file) != 0;
    failed = std::fclose(writer.file) != 0 || failed;
    writer.file = nullptr;
    if (failed) failWrite(panicWrite);
    releaseWriter();
}
