// GIF reader: header parsing and LZW decoding of the first image of a stream.
//
// The image data is a series of sub-blocks (length byte, payload) ended by an
// empty one. The file is read in chunks of 10000 bytes; the payload of each
// chunk (length bytes removed) is appended to a code buffer, so the decoder
// never meets a sub-block boundary. Codes are taken from it at a bit position:
// a code of up to 12 bits at a bit offset of up to 7 spans at most 3 bytes, so
// a code is cut from one 4-byte little-endian load (the buffer has 4 bytes of
// padding); the buffer is refilled whenever fewer than 3 unread bytes remain,
// and a code that would need bits beyond the bytes held is refused.
//
// LZW decoding. Codes below the clear code 2^m are single pixels (masked with
// the colour table size, so every pixel delivered indexes the table); code
// 2^m clears the table; 2^m + 1 ends the data; every later code names an
// earlier string followed by one pixel. Each code after the first following a
// clear defines the next free code as the previous string plus the first pixel
// of the current one; a code equal to the next free code (the string that is
// being defined, "KwKwK") is the previous string plus its own first pixel. The
// code width grows when the next free code reaches 2^width, up to 12 bits;
// after code 4095 nothing more is defined until a clear.
//
// Strings are kept in chunks of 8 pixels (see DecoderTables) so that a string is
// written with one 8-byte store per chunk, most of them with a single one:
// per-pixel loops with unpredictable lengths are what makes LZW decoding slow.
// Besides its last chunk, a code's entry is one word (length, head code, first
// pixel), so that making an entry and finding a string each read two arrays of
// the table, and a new entry is two stores.
//
// Safety. Any code above the next free code, or a non-pixel code right after a
// clear, is corrupt data and refused. With that rule a new string always
// extends an older one, so every chunk chain ends after (length - 1) / 8 steps,
// and no string is longer than 4096 pixels.
//
// Delivery. Strings are decoded into a stage of 8192 pixels (plus room for the
// last string and a spill of 7 bytes), never more than the caller's area still
// needs, and copied from there into the area row by row. A string that runs
// past the end of the area stays staged and is delivered first by the next
// call, so strings may straddle calls; bytes of the area beyond what was
// decoded, at the end of the data or on a failure, are left untouched. The
// codes consumed by a call are thus exactly those that fill its area.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/failure.h"
#include "gif/gif.h"

namespace {

constexpr size_t chunkSize = 10000;
// A file opened here reads through a buffer of this size: the chunk reads then
// take one system call per 64 kB instead of two per chunk (glibc's buffer is
// one page).
constexpr size_t fileBufferSize = 65536;
constexpr size_t codeBufferSize = 20000;
constexpr int maxCodes = 4096;
constexpr int maxCodeSize = 12;
constexpr size_t codePadding = 4;  // a code is read as 4 bytes, up to 3 past the last valid one
// Strings are decoded into a stage in batches of about this many pixels; the
// last string of a batch may add up to maxCodes more, and a chunk store spills
// up to 7 bytes past a string's end.
constexpr size_t stageBatch = 8192;
constexpr size_t stageSize = stageBatch + maxCodes + 8;

// A string of n pixels is kept as chunks of 8: its last (n - 1) % 8 + 1 pixels
// in lastChunk (pixel i at bits 8i; the bytes above are zero), the first
// 8 * ((n - 1) / 8) pixels as the string of its head code, whose length is a
// multiple of 8 and which is laid out the same way. The rest of the entry is
// one word: n - 1 (at most 4095), the head code and the string's first pixel.

constexpr uint32_t lengthBits = 0xFFF;
constexpr int headShift = 12;
constexpr uint32_t headBits = 0xFFFu << headShift;
constexpr int firstShift = 24;

struct DecoderTables {
    uint64_t lastChunk[maxCodes];
    uint32_t shape[maxCodes];
};

struct GifReader {
    bool active = false;  // between a readGifHeader that got its buffers and finishGifRead
    bool failed = false;  // a failure was reported; every call returns at once
    FILE* file = nullptr;
    bool ownFile = false;  // opened here, closed by finishGifRead(1)
    char* fileBuffer = nullptr;  // the stdio buffer of a file opened here
    DecoderTables* tables = nullptr;
    uint8_t* chunk = nullptr;
    uint8_t* codes = nullptr;

    size_t chunkCount = 0;       // bytes delivered by the last chunk read
    size_t valid = 0;            // payload bytes held in the code buffer
    size_t owed = 0;             // payload bytes still to come in the current sub-block
    size_t bitPosition = 0;      // bits of the code buffer already consumed
    bool terminatorSeen = false; // the empty sub-block ending the image data was met
    bool fileEnded = false;      // a chunk read came back short

    uint16_t clearCode = 0, endCode = 0, firstFree = 0, nextFree = 0;
    uint16_t initialCodeSize = 0, codeSize = 0;
    uint16_t colourMask = 0;
    int previous = -1;  // previous code, -1 right after a clear
    bool ended = false; // the end code was met

    uint8_t* stage = nullptr;  // decoded pixels on their way to the caller's area
    size_t stageStart = 0, stageEnd = 0;  // the part not yet delivered

    int16_t interlaced = 0, pass = 0;
    int32_t row = 0;
    uint16_t height = 0;
};

GifReader reader;

// The decoder's tables, stage and code buffer. The browser build keeps them in
// static storage: their addresses are then constants that the engine folds into
// every load and store of the decoding loop instead of holding them in
// registers, which that loop is short of (the engine has fewer to give than a
// native compiler, and stores and reloads what does not fit at every code).
// For the same reason the browser build works the code mask out from the code
// width at each code instead of holding both; a native compiler has the
// registers to hold the mask, and working it out would only add to its loop
// (doc/measurements.md). The native programs allocate the buffers for each read.
#if defined(__EMSCRIPTEN__)
DecoderTables fixedTables;
uint8_t fixedStage[stageSize];
uint8_t fixedCodes[codeBufferSize + codePadding];
DecoderTables* allocateTables() {
    std::memset(&fixedTables, 0, sizeof fixedTables);
    return &fixedTables;
}
uint8_t* allocateStage() { return fixedStage; }
uint8_t* allocateCodes() {
    std::memset(fixedCodes, 0, sizeof fixedCodes);
    return fixedCodes;
}
void releaseBuffers() {}
inline DecoderTables& decoderTables() { return fixedTables; }
inline uint8_t* decoderStage() { return fixedStage; }
inline const uint8_t* decoderCodes() { return fixedCodes; }
constexpr bool codeMaskFromWidth = true;
#else
DecoderTables* allocateTables() { return static_cast<DecoderTables*>(std::calloc(1, sizeof(DecoderTables))); }
uint8_t* allocateStage() { return static_cast<uint8_t*>(std::malloc(stageSize)); }
uint8_t* allocateCodes() { return static_cast<uint8_t*>(std::calloc(1, codeBufferSize + codePadding)); }
void releaseBuffers() {
    std::free(reader.tables);
    std::free(reader.stage);
    std::free(reader.codes);
}
inline DecoderTables& decoderTables() { return *reader.tables; }
inline uint8_t* decoderStage() { return reader.stage; }
inline const uint8_t* decoderCodes() { return reader.codes; }
constexpr bool codeMaskFromWidth = false;
#endif

int failRead(int kind) {
    reader.failed = true;
    return panicCommon(fileGif, kind);
}

// Reads the next chunk of the file. A short chunk marks the end of the file.
bool readChunk() {
    reader.chunkCount = std::fread(reader.chunk, 1, chunkSize, reader.file);
    if (reader.chunkCount < chunkSize) {
        if (std::ferror(reader.file)) {
            failRead(panicRead);
            return false;
        }
        reader.fileEnded = true;
    }
    return true;
}

// Appends the payload of the last chunk to the code buffer, dropping the
// sub-block length bytes. The empty sub-block ends the image data: nothing
// after it is taken as payload, now or by later chunks.
void copyPayload() {
    size_t position = 0;
    while (position < reader.chunkCount) {
        if (reader.owed == 0) {
            size_t length = reader.chunk[position++];
            if (length == 0) {
                reader.terminatorSeen = true;
                return;
            }
            reader.owed = length;
        }
        size_t count = reader.chunkCount - position;
        if (count > reader.owed) count = reader.owed;
        if (count > codeBufferSize - reader.valid) count = codeBufferSize - reader.valid;  // never with real chunks
        std::memcpy(reader.codes + reader.valid, reader.chunk + position, count);
        reader.valid += count;
        position += count;
        reader.owed -= count;
    }
}

// Makes at least 3 unread bytes available when the file has them, moving the
// unread bytes to the front of the buffer first. Then checks that the next code
// of codeSize bits lies within the bytes held: if not, the data ended early.
bool refill(size_t bitPosition, size_t& newBitPosition, uint16_t codeSize) {
    while (reader.valid - (bitPosition >> 3) < 3 && !reader.terminatorSeen && !reader.fileEnded) {
        size_t consumed = bitPosition >> 3;
        std::memmove(reader.codes, reader.codes + consumed, reader.valid - consumed);
        reader.valid -= consumed;
        bitPosition &= 7;
        if (!readChunk()) return false;
        copyPayload();
    }
    newBitPosition = bitPosition;
    if (bitPosition + codeSize > reader.valid * 8) {
        failRead(panicInternal);
        return false;
    }
    return true;
}

void resetCodeSize() {
    reader.codeSize = reader.initialCodeSize;
    reader.nextFree = reader.firstFree;
    reader.previous = -1;
}

// Row number of the row just completed, one advance per call.
uint16_t advanceRow() {
    if (!reader.interlaced) {
        reader.row += 1;
    } else {
        reader.row += reader.pass < 2 ? 8 : reader.pass == 2 ? 4 : 2;
        while (reader.row >= reader.height && reader.pass < 3) {
            reader.pass += 1;
            reader.row = reader.pass == 1 ? 4 : reader.pass == 2 ? 2 : 1;
        }
    }
    return static_cast<uint16_t>(reader.row);
}

// Header bytes are read one at a time; the end of the file is noted and tested
// after each part of the header.
bool headerEnded = false;

int headerByte() {
    int byte = std::getc(reader.file);
    if (byte == EOF) headerEnded = true;
    return byte & 0xFF;
}

uint16_t headerWord() {
    int low = headerByte();
    int high = headerByte();
    return static_cast<uint16_t>(low | (high << 8));
}

void readColourTable(uint8_t* colourTable, int count) {
    size_t bytes = static_cast<size_t>(count) * 3;
    if (std::fread(colourTable, 1, bytes, reader.file) != bytes) headerEnded = true;
}

void skipExtension() {
    headerByte();  // label
    for (;;) {
        int length = headerByte();
        if (headerEnded || length == 0) return;
        for (int i = 0; i < length && !headerEnded; ++i) headerByte();
        if (headerEnded) return;
    }
}

}  // namespace

int readGifHeader(const char* path, FILE* file, uint16_t* width, uint16_t* height, int16_t* colourCount,
                  uint8_t* colourTable, int16_t* densityX, int16_t* densityY, int16_t* densityUnit,
                  int16_t* interlaced) {
    finishGifRead(1);  // a read left unfinished releases its buffers here
    headerEnded = false;
    reader.tables = allocateTables();
    reader.chunk = static_cast<uint8_t*>(std::malloc(chunkSize));
    reader.codes = allocateCodes();
    reader.stage = allocateStage();
    reader.active = true;
    if (!reader.tables || !reader.chunk || !reader.codes || !reader.stage) return failRead(panicMemoryRead);

    if (file) {
        reader.file = file;
    } else {
        reader.file = std::fopen(path, "rb");
        reader.ownFile = reader.file != nullptr;
        if (!reader.file) return failRead(panicRead);
        // Without the memory the file keeps stdio's own buffer.
        reader.fileBuffer = static_cast<char*>(std::malloc(fileBufferSize));
        if (reader.fileBuffer) std::setvbuf(reader.file, reader.fileBuffer, _IOFBF, fileBufferSize);
    }
    *densityX = *densityY = *densityUnit = 0;

    // Signature and version.
    uint8_t signature[6];
    if (std::fread(signature, 1, 6, reader.file) != 6 || std::memcmp(signature, "GIF", 3) != 0 ||
        (std::memcmp(signature + 3, "87a", 3) != 0 && std::memcmp(signature + 3, "89a", 3) != 0))
        return failRead(panicRead);
    bool version89 = signature[4] == '9';

    // Logical screen descriptor: its size is not the image's, and is ignored.
    headerWord();
    headerWord();
    int packed = headerByte();
    headerByte();  // background colour
    int aspect = headerByte();
    if (headerEnded) return failRead(panicRead);
    if (version89) {
        *densityX = -72;
        *densityY = static_cast<int16_t>(-((72 * aspect + 1112) >> 6));
    }
    int bits = (packed & 7) + 1;
    *colourCount = static_cast<int16_t>(1 << bits);
    reader.colourMask = static_cast<uint16_t>((1 << bits) - 1);
    if (packed & 0x80) readColourTable(colourTable, 1 << bits);
    if (headerEnded) return failRead(panicRead);

    // Anything before the image descriptor is an extension to be skipped.
    int introducer = headerByte();
    while (!headerEnded && introducer != 0x2C && introducer != 0x3B) {
        skipExtension();
        introducer = headerByte();
    }
    if (headerEnded) return failRead(panicRead);
    if (introducer == 0x3B) {
        reader.failed = true;
        return warning("Input Gif file contains no image data\n");
    }

    // Image descriptor, optional local colour table, LZW minimum code size.
    headerWord();  // left
    headerWord();  // top
    *width = headerWord();
    *height = headerWord();
    packed = headerByte();
    if (headerEnded) return failRead(panicRead);
    if (packed & 0x80) {
        bits = (packed & 7) + 1;
        *colourCount = static_cast<int16_t>(1 << bits);
        reader.colourMask = static_cast<uint16_t>((1 << bits) - 1);
        readColourTable(colourTable, 1 << bits);
    }
    int minimumCodeSize = headerByte();
    if (headerEnded) return failRead(panicRead);
    if (*width == 0 || *height == 0) {
        reader.failed = true;
        return warning("Input Gif file has an image of width or height 0\n");
    }
    // Pixels are at most 8 bits, and a 1-bit start leaves no room for the
    // clear and end codes below the first code width's limit.
    if (minimumCodeSize < 2 || minimumCodeSize > 8) return failRead(panicRead);

    reader.interlaced = (packed & 0x40) ? 1 : 0;
    *interlaced = reader.interlaced;
    reader.height = *height;
    reader.pass = 0;
    reader.row = reader.interlaced ? -8 : -1;

    reader.clearCode = static_cast<uint16_t>(1 << minimumCodeSize);
    reader.endCode = static_cast<uint16_t>(reader.clearCode + 1);
    reader.firstFree = static_cast<uint16_t>(reader.clearCode + 2);
    reader.initialCodeSize = static_cast<uint16_t>(minimumCodeSize + 1);
    resetCodeSize();
    // Pixel codes are strings of one pixel.
    DecoderTables& t = *reader.tables;
    for (int code = 0; code < reader.clearCode; ++code) {
        const uint32_t pixel = static_cast<uint32_t>(code & reader.colourMask);
        t.lastChunk[code] = pixel;
        t.shape[code] = pixel << firstShift;
    }

    // First fill of the code buffer; the first code must be there.
    if (!readChunk()) return 0;
    copyPayload();
    if (reader.valid * 8 < reader.initialCodeSize) return failRead(panicInternal);
    return 1;
}

namespace {

// The caller's pixel area still to be filled.
struct Area {
    uint8_t* rowStart;
    uint8_t* out;
    size_t rowLeft, rowsLeft;
    uint16_t width, pitch;
};

// Bytes still wanted by the area (full rows below the current one included).
size_t areaRemaining(const Area& area) { return area.rowLeft + (area.rowsLeft - 1) * area.width; }

// Copies staged pixels into the area, row piece by row piece, until either runs
// out; true when the area became full.
bool deliverStage(Area& area) {
    while (reader.stageStart < reader.stageEnd) {
        size_t count = reader.stageEnd - reader.stageStart;
        if (count > area.rowLeft) count = area.rowLeft;
        std::memcpy(area.out, reader.stage + reader.stageStart, count);
        reader.stageStart += count;
        area.out += count;
        area.rowLeft -= count;
        if (area.rowLeft == 0) {
            if (--area.rowsLeft == 0) return true;
            area.rowStart += area.pitch;
            area.out = area.rowStart;
            area.rowLeft = area.width;
        }
    }
    reader.stageStart = reader.stageEnd = 0;
    return false;
}

inline uint32_t loadCodeBits(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

inline void storeChunk(uint8_t* at, uint64_t chunk) {
    if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
    std::memcpy(at, &chunk, 8);
}

enum class Decoded { filled, ended, failed };

// Why the decoding loop stopped: the stage holds its target, the end code was
// met, the next code needs bytes not yet read, or the data is corrupt.
enum class Stop { filled, ended, needBytes, corrupt };

// Decodes codes into the empty stage until it holds at least target pixels (the
// last string may run past target), the end code is met or the data fails.
//
// The loop over codes makes no call: reading more of the file and reporting
// corrupt data happen outside it, after it stops. A call anywhere in a loop
// makes the browser build's engine keep every value of the loop in memory
// across it, and so store and load them at every code.
Decoded decodeIntoStage(size_t target) {
    DecoderTables& t = decoderTables();
    uint8_t* const stage = decoderStage();
    uint8_t* out = stage;  // where the next string goes
    uint8_t* const filled = stage + target;

    // The decoder's registers live in locals: stores through the stage pointer
    // could otherwise force them to be reloaded after every string. What a
    // stream fixes (the clear code, the first free code, the first code width)
    // and the previous code's entry, which a new entry extends, are read from
    // memory where they are needed: the loop has more values than registers
    // (in the browser build above all), and a value that does not fit is
    // stored and loaded again at every code, where these are only loaded.
    const uint8_t* codes = decoderCodes();
    size_t bitPosition = reader.bitPosition;
    unsigned codeSize = reader.codeSize, codeMask = (1u << codeSize) - 1;
    unsigned nextFree = reader.nextFree;
    int previous = reader.previous;
    Decoded result = Decoded::filled;
    // Codes are decoded up to this bit position: as long as 3 bytes follow the
    // byte a code starts in (from bit 8 * (bytes held - 2) on, fewer do). Near
    // the end of the data refill may find a code whole within fewer bytes:
    // then only that code, at the bit position refill left, is decoded before
    // refill checks the next.
    auto stopBitFor = [](size_t bytes) -> size_t { return bytes >= 3 ? (bytes - 2) * 8 : 0; };
    size_t stopBit = stopBitFor(reader.valid);

    for (;;) {
        Stop stop = Stop::filled;
        while (out < filled) {
            // Next code.
            if (bitPosition >= stopBit) {
                stop = Stop::needBytes;
                break;
            }
            const size_t byte = bitPosition >> 3;
            const unsigned shift = bitPosition & 7;
            bitPosition += codeSize;
            const unsigned mask = codeMaskFromWidth ? (1u << codeSize) - 1 : codeMask;
            const unsigned code = (loadCodeBits(codes + byte) >> shift) & mask;

            // One test for both control codes: pixel codes and strings, which
            // alternate unpredictably, both pass it.
            if (code - reader.clearCode < 2) {
                if (code == reader.clearCode) {
                    codeSize = reader.initialCodeSize;
                    if (!codeMaskFromWidth) codeMask = (1u << codeSize) - 1;
                    nextFree = reader.firstFree;
                    previous = -1;
                    continue;
                }
                stop = Stop::ended;
                break;
            }
            if (previous < 0) {
                // The first code after a clear must be a pixel.
                if (code >= reader.clearCode) {
                    stop = Stop::corrupt;
                    break;
                }
            } else {
                if (code > nextFree) {
                    stop = Stop::corrupt;
                    break;
                }
                if (nextFree < maxCodes) {
                    // The new string is the previous one plus the first pixel of
                    // the current one; code == nextFree is the string being defined,
                    // whose first pixel is that of the previous string.
                    const uint32_t lastShape = t.shape[previous];
                    const uint32_t pixel = (code == nextFree ? lastShape : t.shape[code]) >> firstShift;
                    const uint32_t shape = lastShape + 1;  // one pixel longer, the same first pixel
                    const unsigned inChunk = shape & 7;     // the previous string's pixels in its last chunk
                    // A partial last chunk is extended; a full one starts a new
                    // chunk, whose head is the previous string.
                    const uint64_t chunk = inChunk ? t.lastChunk[previous] : 0;
                    t.lastChunk[nextFree] = chunk | static_cast<uint64_t>(pixel) << (8 * inChunk);
                    t.shape[nextFree] =
                        inChunk ? shape : (shape & ~headBits) | static_cast<uint32_t>(previous) << headShift;
                    ++nextFree;
                    // The code width grows when the next free code reaches 2^width.
                    if ((nextFree & mask) == 0 && codeSize < maxCodeSize) {
                        ++codeSize;
                        if (!codeMaskFromWidth) codeMask = codeMask << 1 | 1;
                    }
                }
            }
            previous = static_cast<int>(code);

            // Write the string chunk by chunk from its last one backwards. A chunk
            // store may spill up to 7 bytes past the string's end, which the stage
            // has room for and which the next string overwrites.
            const uint32_t shape = t.shape[code];
            const uint64_t lastChunk = t.lastChunk[code];
            const unsigned lengthLess1 = shape & lengthBits;
            uint8_t* at = out + (lengthLess1 & ~7u);
            storeChunk(at, lastChunk);
            for (unsigned walk = (shape & headBits) >> headShift; at > out;
                 walk = (t.shape[walk] & headBits) >> headShift) {
                at -= 8;
                storeChunk(at, t.lastChunk[walk]);
            }
            out += lengthLess1 + 1;
        }
        if (stop == Stop::filled) break;
        if (stop == Stop::ended) {
            reader.ended = true;
            result = Decoded::ended;
            break;
        }
        if (stop == Stop::corrupt) {
            failRead(panicRead);
            result = Decoded::failed;
            break;
        }
        if (!refill(bitPosition, bitPosition, static_cast<uint16_t>(codeSize))) {
            result = Decoded::failed;
            break;
        }
        codes = decoderCodes();
        stopBit = (bitPosition >> 3) + 3 <= reader.valid ? stopBitFor(reader.valid) : bitPosition + 1;
    }

    reader.bitPosition = bitPosition;
    reader.codeSize = static_cast<uint16_t>(codeSize);
    reader.nextFree = static_cast<uint16_t>(nextFree);
    reader.previous = previous;
    reader.stageStart = 0;
    reader.stageEnd = static_cast<size_t>(out - stage);
    return result;
}

}  // namespace

uint16_t inputGif(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* pixels) {
    if (!reader.active || reader.failed) return 0;
    if (reader.ended) return reader.endCode;
    if (width == 0 || rows == 0) return advanceRow();

    Area area = {pixels, pixels, width, rows, width, pitch};
    // Pixels left over from the last string of the previous call come first.
    if (deliverStage(area)) return advanceRow();
    for (;;) {
        size_t target = areaRemaining(area);
        if (target > stageBatch) target = stageBatch;
        Decoded result = decodeIntoStage(target);
        // Whatever was decoded before the end or a failure is delivered too.
        bool full = deliverStage(area);
        if (result == Decoded::ended) return reader.endCode;
        if (result == Decoded::failed) return 0;
        if (full) return advanceRow();
    }
}

bool gifDataEnded() { return reader.active && reader.ended; }

// A file opened here is closed whatever closeFile says (nobody else holds it);
// a file supplied by the caller is left open for it.
void finishGifRead(int closeFile) {
    (void)closeFile;
    if (reader.file && reader.ownFile) std::fclose(reader.file);
    std::free(reader.fileBuffer);  // after the close, which may still use it
    releaseBuffers();
    std::free(reader.chunk);
    reader = GifReader();
}
