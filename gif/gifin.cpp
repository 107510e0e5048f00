// GIF reader: header parsing and LZW decoding of the first image of a stream.
//
// The image data is a series of sub-blocks (length byte, payload) ended by an
// empty one. The file is read in chunks of 10000 bytes; the payload of each
// chunk (length bytes removed) is appended to a code buffer, from which codes
// are taken at a bit position. A code of up to 12 bits at a bit offset of up to
// 7 spans at most 3 bytes, so a code is read as one 24-bit little-endian word;
// the buffer is refilled whenever fewer than 3 unread bytes remain.
//
// LZW decoding. Codes below the clear code 2^m are single pixels (masked with
// the colour table size, so every pixel delivered indexes the table); code
// 2^m clears the table; 2^m + 1 ends the data; every later code n names the
// string of code prefix[n] followed by the pixel suffix[n]. Each code after the
// first following a clear defines the next free code as the previous string
// plus the first pixel of the current one; a code equal to the next free code
// (the string that is being defined, "KwKwK") is the previous string plus its
// own first pixel. The code width grows when the next free code reaches
// 2^width, up to 12 bits; after code 4095 nothing more is defined until a clear.
//
// Safety. Any code above the next free code, or a non-pixel code right after a
// clear, is corrupt data and refused. With that rule prefix[n] < n for every
// defined code, so a chain always ends at a pixel code after at most
// length[n] - 1 steps, and length[n] <= 4094: strings are written with loops
// bounded by their recorded length, into the caller's row or a 4096-byte
// pending buffer. Nothing is read beyond the bytes held in the code buffer.
//
// Strings that do not fit the rest of the caller's row are decoded into the
// pending buffer and handed out in pieces, so a string may straddle calls; the
// rest of the string is delivered first by the next call.
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "gif/gif.h"

namespace {

constexpr size_t chunkSize = 10000;
constexpr size_t codeBufferSize = 20000;
constexpr int maxCodes = 4096;
constexpr int maxCodeSize = 12;
constexpr size_t codePadding = 4;  // a code read may look up to 2 bytes past the last valid one

struct DecoderTables {
    uint16_t prefix[maxCodes];  // string code of the prefix of each code
    uint16_t length[maxCodes];  // pixels in the string of each code
    uint8_t suffix[maxCodes];   // last pixel of each code (the pixel itself for pixel codes)
    uint8_t first[maxCodes];    // first pixel of each code's string
    uint8_t pending[maxCodes];  // a string decoded but not yet delivered
};

struct GifReader {
    bool active = false;  // between a readGifHeader that got its buffers and finishGifRead
    bool failed = false;  // a failure was reported; every call returns at once
    FILE* file = nullptr;
    bool ownFile = false;  // opened here, closed by finishGifRead(1)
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
    uint16_t initialCodeSize = 0, codeSize = 0, codeLimit = 0, codeMask = 0;
    uint16_t colourMask = 0;
    int previous = -1;  // previous code, -1 right after a clear
    bool ended = false; // the end code was met

    size_t pendingPosition = 0, pendingLength = 0;

    int16_t interlaced = 0, pass = 0;
    int32_t row = 0;
    uint16_t height = 0;
};

GifReader reader;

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
    reader.codeLimit = static_cast<uint16_t>(1u << reader.codeSize);
    reader.codeMask = static_cast<uint16_t>(reader.codeLimit - 1);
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
    reader.tables = static_cast<DecoderTables*>(std::calloc(1, sizeof(DecoderTables)));
    reader.chunk = static_cast<uint8_t*>(std::malloc(chunkSize));
    reader.codes = static_cast<uint8_t*>(std::calloc(1, codeBufferSize + codePadding));
    reader.active = true;
    if (!reader.tables || !reader.chunk || !reader.codes) return failRead(panicMemoryRead);

    if (file) {
        reader.file = file;
    } else {
        reader.file = std::fopen(path, "rb");
        reader.ownFile = reader.file != nullptr;
        if (!reader.file) return failRead(panicRead);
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
        t.suffix[code] = t.first[code] = static_cast<uint8_t>(code & reader.colourMask);
        t.length[code] = 1;
        t.prefix[code] = 0;
    }

    // First fill of the code buffer; the first code must be there.
    if (!readChunk()) return 0;
    copyPayload();
    if (reader.valid * 8 < reader.initialCodeSize) return failRead(panicInternal);
    return 1;
}

uint16_t inputGif(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* pixels) {
    if (!reader.active || reader.failed) return 0;
    if (reader.ended) return reader.endCode;
    if (width == 0 || rows == 0) return advanceRow();

    uint8_t* rowStart = pixels;
    uint8_t* out = pixels;
    size_t rowLeft = width;
    size_t rowsLeft = rows;

    DecoderTables& t = *reader.tables;

    // Hands out the pending string; true when the area became full.
    auto deliverPending = [&]() -> bool {
        while (reader.pendingPosition < reader.pendingLength) {
            size_t count = reader.pendingLength - reader.pendingPosition;
            if (count > rowLeft) count = rowLeft;
            std::memcpy(out, t.pending + reader.pendingPosition, count);
            reader.pendingPosition += count;
            out += count;
            rowLeft -= count;
            if (rowLeft == 0) {
                if (--rowsLeft == 0) return true;
                rowStart += pitch;
                out = rowStart;
                rowLeft = width;
            }
        }
        return false;
    };

    if (deliverPending()) return advanceRow();

    // The decoder's registers live in locals in the loop: stores through the
    // pixel pointer could otherwise force them to be reloaded after every pixel.
    const uint8_t* codes = reader.codes;
    size_t bitPosition = reader.bitPosition;
    size_t validBytes = reader.valid;
    uint16_t codeSize = reader.codeSize, codeMask = reader.codeMask, codeLimit = reader.codeLimit;
    uint16_t nextFree = reader.nextFree;
    int previous = reader.previous;
    const uint16_t clearCode = reader.clearCode, endCode = reader.endCode, firstFree = reader.firstFree;

    auto saveRegisters = [&]() {
        reader.bitPosition = bitPosition;
        reader.codeSize = codeSize;
        reader.codeMask = codeMask;
        reader.codeLimit = codeLimit;
        reader.nextFree = nextFree;
        reader.previous = previous;
    };

    for (;;) {
        // Next code.
        size_t byte = bitPosition >> 3;
        if (byte + 3 > validBytes) {
            if (!refill(bitPosition, bitPosition, codeSize)) {
                saveRegisters();
                return 0;
            }
            codes = reader.codes;
            validBytes = reader.valid;
            byte = bitPosition >> 3;
        }
        uint32_t word = codes[byte] | (codes[byte + 1] << 8) | (static_cast<uint32_t>(codes[byte + 2]) << 16);
        unsigned code = (word >> (bitPosition & 7)) & codeMask;
        bitPosition += codeSize;

        if (code == clearCode) {
            codeSize = reader.initialCodeSize;
            codeLimit = static_cast<uint16_t>(1u << codeSize);
            codeMask = static_cast<uint16_t>(codeLimit - 1);
            nextFree = firstFree;
            previous = -1;
            continue;
        }
        if (code == endCode) {
            reader.ended = true;
            saveRegisters();
            return endCode;
        }
        if (previous < 0) {
            // The first code after a clear must be a pixel.
            if (code >= clearCode) {
                saveRegisters();
                return static_cast<uint16_t>(failRead(panicRead));
            }
        } else {
            if (code > nextFree) {
                saveRegisters();
                return static_cast<uint16_t>(failRead(panicRead));
            }
            if (nextFree < maxCodes) {
                // code == nextFree: the string being defined, whose first
                // pixel is that of the previous string.
                t.prefix[nextFree] = static_cast<uint16_t>(previous);
                t.suffix[nextFree] = code == nextFree ? t.first[previous] : t.first[code];
                t.first[nextFree] = t.first[previous];
                t.length[nextFree] = static_cast<uint16_t>(t.length[previous] + 1);
                ++nextFree;
                if (nextFree == codeLimit && codeSize < maxCodeSize) {
                    ++codeSize;
                    codeLimit = static_cast<uint16_t>(codeLimit << 1);
                    codeMask = static_cast<uint16_t>(codeLimit - 1);
                }
            }
        }
        previous = static_cast<int>(code);

        // Write the string backwards from its last pixel, straight into the row
        // when it fits, else into the pending buffer.
        size_t length = t.length[code];
        if (length <= rowLeft) {
            uint8_t* p = out + length - 1;
            unsigned walk = code;
            while (p > out) {
                *p-- = t.suffix[walk];
                walk = t.prefix[walk];
            }
            *p = t.suffix[walk];
            out += length;
            rowLeft -= length;
            if (rowLeft == 0) {
                if (--rowsLeft == 0) {
                    saveRegisters();
                    return advanceRow();
                }
                rowStart += pitch;
                out = rowStart;
                rowLeft = width;
            }
        } else {
            uint8_t* p = t.pending + length - 1;
            unsigned walk = code;
            while (p > t.pending) {
                *p-- = t.suffix[walk];
                walk = t.prefix[walk];
            }
            *p = t.suffix[walk];
            reader.pendingPosition = 0;
            reader.pendingLength = length;
            if (deliverPending()) {
                saveRegisters();
                return advanceRow();
            }
        }
    }
}

// A file opened here is closed whatever closeFile says (nobody else holds it);
// a file supplied by the caller is left open for it.
void finishGifRead(int closeFile) {
    (void)closeFile;
    if (reader.file && reader.ownFile) std::fclose(reader.file);
    std::free(reader.tables);
    std::free(reader.chunk);
    std::free(reader.codes);
    reader = GifReader();
}
