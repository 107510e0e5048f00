// JPEG stream header and trailer.
//
// writeJPEgHeader opens the stream and writes every marker segment up to the
// start of scan; finishJPEgWrite ends the entropy-coded data, writes the end of
// image and releases everything. Each segment is a marker FF xx followed by a
// 16-bit big-endian length that counts itself but not the marker:
//
//   SOI  FF D8
//   APP0 FF E0  "JFIF\0" ("zel0\0" when arithmetic-coded), version 1.0, units,
//               X and Y density, no thumbnail
//   COM  FF FE  the maker text "Magik #:3e4f\n..." without a terminating 0
//   DQT  FF DB  table 0 (luminance) and, for colour, table 1, 8-bit, zig-zag order
//   SOF  FF C0 (baseline) or FF C9 (arithmetic): precision 8, height, width, and
//               per component its identifier 1..3, sampling h << 4 | v, table
//   DHT  FF C4  Huffman coding only: the standard DC and AC tables, luminance
//               and (colour) chrominance
//   SOS  FF DA  the components with their entropy table selectors, spectral
//               range 0..63, no successive approximation
//   ... entropy-coded minimum coded units (outputJPEG) ...
//   EOI  FF D9
//
// A palette whose entries are all grey (R = G = B) gives a one-component stream
// with a single 8x8 block per minimum coded unit.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/byteio.h"
#include "common/failure.h"
#include "common/files.h"
#include "jpeg/encode/encoder.h"
#include "jpeg/jpeg.h"

JPEgOutStream jpegOut;

namespace {

constexpr int32_t makerMagic = 0x3e4f;

void putByte(int byte, FILE* stream) {
    std::putc(byte, stream);
}

void putMarker(int code, FILE* stream) {
    putByte(0xFF, stream);
    putByte(code, stream);
}

void writeApp0(int16_t densityX, int16_t densityY, FILE* stream) {
    putMarker(0xE0, stream);
    putWordMoto(16, stream);
    const char* identifier = jpegOutOptions.codingType == codingArithmetic ? "zel0" : "JFIF";
    std::fwrite(identifier, 1, 5, stream);  // with its terminating 0
    putByte(1, stream);                     // version 1.0
    putByte(0, stream);
    if (densityX > 0) {  // dots per inch
        putByte(1, stream);
        putWordMoto(static_cast<uint16_t>(densityX), stream);
        putWordMoto(static_cast<uint16_t>(densityY), stream);
    } else {  // aspect ratio only, given negated
        putByte(0, stream);
        putWordMoto(static_cast<uint16_t>(-densityX), stream);
        putWordMoto(static_cast<uint16_t>(-densityY), stream);
    }
    putByte(0, stream);  // no thumbnail
    putByte(0, stream);
}

void writeMakerComment(FILE* stream) {
    char text[128];
    int length = std::snprintf(text, sizeof text, "Magik #:%04lx\nTobrelle, Inc. Chromaric v%s  (JPEG-9-R6)\n",
                               static_cast<long>(makerMagic), jpegMakerVersion);
    putMarker(0xFE, stream);
    putWordMoto(static_cast<uint16_t>(length + 2), stream);
    std::fwrite(text, 1, static_cast<size_t>(length), stream);
}

void writeQuantTable(int identifier, const uint16_t* table, FILE* stream) {
    putByte(identifier, stream);  // 8-bit precision
    for (int k = 0; k < 64; k++) putByte(table[zigzagOffsets[k]], stream);
}

void writeQuantTables(FILE* stream) {
    putMarker(0xDB, stream);
    putWordMoto(jpegOut.grey ? 67 : 132, stream);
    writeQuantTable(0, jpegOutOptions.lumQuant, stream);
    if (!jpegOut.grey) writeQuantTable(1, jpegOutOptions.chromQuant, stream);
}

void writeFrameHeader(uint16_t width, uint16_t height, FILE* stream) {
    putMarker(frameMarker(), stream);
    putWordMoto(static_cast<uint16_t>(8 + 3 * jpegOut.componentCount), stream);
    putByte(8, stream);
    putWordMoto(height, stream);
    putWordMoto(width, stream);
    putByte(jpegOut.componentCount, stream);
    for (int c = 0; c < jpegOut.componentCount; c++) {
        putByte(c + 1, stream);
        putByte((jpegOut.hSamp[c] << 4) | jpegOut.vSamp[c], stream);
        putByte(c == 0 ? 0 : 1, stream);
    }
}

// One table of a DHT segment: class << 4 | identifier, the 16 counts of codes
// of each length, then the symbols in code order. Returns false when out of memory.
bool writeHuffTable(int classAndIdentifier, int16_t symbolCount, const HuffCode* codes, FILE* stream) {
    HuffLengthRecord perLength[huffLengthRecords] = {};
    convertTable(symbolCount, perLength, codes);
    if (error != 0) {
        releaseTable(perLength);
        return false;
    }
    putByte(classAndIdentifier, stream);
    for (int length = 1; length <= 16; length++) putByte(perLength[length].count, stream);
    for (int length = 1; length <= 16; length++) {
        if (perLength[length].count > 0)
            std::fwrite(perLength[length].symbols, 1, static_cast<size_t>(perLength[length].count), stream);
    }
    releaseTable(perLength);
    return true;
}

bool writeHuffTables(FILE* stream) {
    const bool colour = !jpegOut.grey;
    putMarker(0xC4, stream);
    putWordMoto(colour ? 418 : 210, stream);
    if (!writeHuffTable(0x00, 12, defaultYDChuff, stream)) return false;
    if (colour && !writeHuffTable(0x01, 12, defaultChDChuff, stream)) return false;
    if (!writeHuffTable(0x10, 256, defaultYAChuff, stream)) return false;
    if (colour && !writeHuffTable(0x11, 256, defaultChAChuff, stream)) return false;
    return true;
}

void writeScanHeader(FILE* stream) {
    const bool arithmetic = jpegOutOptions.codingType == codingArithmetic;
    putMarker(0xDA, stream);
    putWordMoto(static_cast<uint16_t>(6 + 2 * jpegOut.componentCount), stream);
    putByte(jpegOut.componentCount, stream);
    putByte(1, stream);
    putByte(0x00, stream);
    if (!jpegOut.grey) {
        putByte(2, stream);
        putByte(0x11, stream);
        putByte(3, stream);
        putByte(arithmetic ? 0x22 : 0x11, stream);
    }
    putByte(0, stream);   // spectral selection 0..63
    putByte(63, stream);
    putByte(0, stream);   // no successive approximation
}

void releaseBlocks() {
    for (int c = 0; c < 3; c++) {
        delete[] jpegOut.blocks[c];
        jpegOut.blocks[c] = nullptr;
    }
}

bool isGreyPalette(const uint8_t* colourTable, int colourCount) {
    for (int i = 0; i < colourCount; i++) {
        const uint8_t* rgb = colourTable + 3 * i;
        if (rgb[0] != rgb[1] || rgb[1] != rgb[2]) return false;
    }
    return true;
}

// Sampling, minimum coded unit and per-component ratios of the new stream.
void setGeometry() {
    JPEgOutStream& s = jpegOut;
    for (int c = 0; c < 3; c++) {
        s.hSamp[c] = jpegOutOptions.hSamp[c];
        s.vSamp[c] = jpegOutOptions.vSamp[c];
    }
    s.componentCount = 3;
    if (s.grey) {
        s.componentCount = 1;
        s.hSamp[0] = s.vSamp[0] = 1;
        s.hSamp[1] = s.vSamp[1] = s.hSamp[2] = s.vSamp[2] = 0;
    }
    s.mcuWidth = s.mcuHeight = 8;
    for (int c = 0; c < 3; c++) {
        if (8 * s.hSamp[c] > s.mcuWidth) s.mcuWidth = static_cast<int16_t>(8 * s.hSamp[c]);
        if (8 * s.vSamp[c] > s.mcuHeight) s.mcuHeight = static_cast<int16_t>(8 * s.vSamp[c]);
    }
    for (int c = 0; c < s.componentCount; c++) {
        s.hRatio[c] = static_cast<int16_t>(s.mcuWidth / (8 * s.hSamp[c]));
        s.vRatio[c] = static_cast<int16_t>(s.mcuHeight / (8 * s.vSamp[c]));
    }
}

bool allocateBlocks() {
    for (int c = 0; c < jpegOut.componentCount; c++) {
        size_t count = static_cast<size_t>(jpegOut.hSamp[c]) * static_cast<size_t>(jpegOut.vSamp[c]) * 64;
        jpegOut.blocks[c] = new (std::nothrow) int16_t[count];
        if (!jpegOut.blocks[c]) {
            releaseBlocks();
            panic("can't malloc internal jpeg data\n");
            return false;
        }
    }
    return true;
}

void writeError() {
    if (error == 0) panic("error writing JPEG file (disk full?)\n");
}

// Ends the open stream: pending coded data, end of image, close. Any failed
// write, including the buffered bytes that reach the file only at the close,
// is reported.
void closeStream() {
    FILE* stream = jpegOut.stream;
    if (!stream) return;
    if (codingThreadRunning()) {
        // A stream given up after a failure needs nothing more coded.
        if (error == 0) {
            finishCodingThread();
            raiseCodingFailure();
        } else {
            abandonCodingThread();
        }
    }
    flushPipeline();
    finishEntropyCoder();
    putByte(0xFF, stream);
    if (std::putc(0xD9, stream) == EOF) writeError();
    if (std::ferror(stream)) writeError();
    if (std::fclose(stream) != 0) writeError();
    jpegOut.stream = nullptr;
}

}  // namespace

int16_t writeJPEgHeader(uint16_t width, uint16_t height, int16_t colourCount, const char* fileName,
                        const uint8_t* colourTable, int16_t densityX, int16_t densityY, int16_t densityUnit) {
    (void)densityUnit;
    if (error != 0) return 1;
    closeStream();  // one stream at a time: end one left open
    if (!jpegOutOptions.lumQuant || !jpegOutOptions.chromQuant) return static_cast<int16_t>(internalPanic(11));

    int count = colourCount > 256 ? 256 : colourCount;
    jpegOut.paletted = count >= 1;
    jpegOut.grey = jpegOut.paletted && isGreyPalette(colourTable, count);
    if (jpegOut.paletted) buildColourTables(colourTable, count);

    setGeometry();
    startEntropyCoder(jpegOut.componentCount);
    if (!allocateBlocks()) return 0;
    preparePipeline();

    FILE* stream = openForWriting(fileName, false);
    if (!stream) {
        releaseBlocks();
        panicFormat("Can't open %s for writing\n", fileName);
        return 0;
    }
    putMarker(0xD8, stream);
    writeApp0(densityX, densityY, stream);
    writeMakerComment(stream);
    writeQuantTables(stream);
    writeFrameHeader(width, height, stream);
    if (jpegOutOptions.codingType == codingHuffman && !writeHuffTables(stream)) {
        std::fclose(stream);
        releaseBlocks();
        return 0;
    }
    writeScanHeader(stream);
    if (std::ferror(stream)) {
        std::fclose(stream);
        releaseBlocks();
        writeError();
        return 0;
    }
    jpegOut.stream = stream;
    jpegOut.headerBytes = -1;
    return jpegOut.mcuHeight;
}

void finishJPEgWrite() {
    closeStream();
    delete[] jpegOutOptions.lumQuant;
    delete[] jpegOutOptions.chromQuant;
    jpegOutOptions.lumQuant = nullptr;
    jpegOutOptions.chromQuant = nullptr;
    releaseBlocks();
}

// The stream's position (ftell) is a system call. While the Huffman coder runs,
// every byte after the header goes through it, so the position is taken once
// and then follows from the coder's count of the bytes it gave the stream.
int64_t streamBytesCommitted() {
    if (jpegOutOptions.codingType == codingHuffman) {
        if (jpegOut.headerBytes < 0) {
            const long written = std::ftell(jpegOut.stream);
            if (written < 0) return 0;
            jpegOut.headerBytes = static_cast<int64_t>(written) - static_cast<int64_t>(huffBytesHandedOver());
        }
        return jpegOut.headerBytes + static_cast<int64_t>(huffBytesHandedOver()) +
               static_cast<int64_t>(huffBytesPending());
    }
    // The arithmetic coder writes its bytes straight to the stream.
    const long written = std::ftell(jpegOut.stream);
    return written < 0 ? 0 : static_cast<int64_t>(written);
}

int64_t jpegBytesCommittedBound() {
    if (!jpegOut.stream) return 0;
    return codingThreadRunning() ? codedBytesCommittedBound() : streamBytesCommitted();
}
