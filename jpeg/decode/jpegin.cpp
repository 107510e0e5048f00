// JPEG stream reader: markers and tables, from SOI up to the first scan.
//
// Every marker is 0xFF (any number of 0xFF fill bytes may precede the code)
// followed by a code byte. All but SOI, EOI and RSTn carry a segment: a
// 16-bit big-endian length that counts itself, then the body. The reader
// keeps what decoding needs:
//   SOF0/SOF1  frame header: precision, size, components with their
//              sampling factors and quantization table selectors
//   DQT        quantization tables, 8- or 16-bit values in zig-zag order
//   DHT        Huffman tables: 16 counts of codes per length, then the symbols
//   DAC        arithmetic-coding conditioning values
//   DRI, DNL   restart interval (not needed: restart markers are recognised in
//              the data) and a late height
//   APP0       JFIF (or this system's "zel0") densities; a JFIF marker also
//              says that three components are YCbCr
//   APP14      Adobe marker: its colour transform tells whether three
//              components are YCbCr or red, green and blue
//   COM        this system's "Magik #:3e50" parameter text (DPI, Gamma)
//   SOS        scan header: the components of the scan and their tables
// and refuses what it cannot decode: progressive, lossless, hierarchical and
// 12-bit frames, other than 1 or 3 components, partial scans.
#include "jpeg/decode/arithdec.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/decode/jpegdecint.h"
#include "jpeg/jpeg.h"
#include "common/byteio.h"
#include "common/failure.h"

#include <cstdlib>
#include <cstring>

JpegDecoderState jpegDecoder;

namespace {

JpegDecoderState& d = jpegDecoder;
bool headerFailed;  // a failure was recorded while reading the header

int16_t* densityXOut;
int16_t* densityYOut;
int16_t* densityUnitOut;

int fail(const char* text) {
    headerFailed = true;
    return panic(text);
}

// One byte of a segment; the end of the file fails at once.
int readByte() {
    const int c = getc(d.stream);
    if (c == EOF) {
        fail("unexpected EOF\n");
        return 0;
    }
    return c;
}

int readWord() {
    const int high = readByte();
    return (high << 8) | readByte();
}

// Passes over count bytes; the end of the file is met by the next marker read.
void skipBytes(int32_t count) {
    while (count-- > 0)
        if (getc(d.stream) == EOF) return;
}

// Result of readMarker at the end of the file. (It must differ from -1 - b
// for every byte b, or a stray 0x00 would read as the end of the file.)
constexpr int markerEndOfFile = -1000;

// The next marker code (0..254), markerEndOfFile at the end of the file, or
// -1 - b when the byte b read is not 0xFF.
int readMarker(FILE* stream) {
    int c = getc(stream);
    if (c == EOF) return markerEndOfFile;
    if (c != 0xFF) return -1 - c;
    do c = getc(stream);
    while (c == 0xFF);
    return c == EOF ? markerEndOfFile : c;
}

// Bytes of the segment after its length field (negative for a bad length).
int32_t readSegmentLength(FILE* stream) { return static_cast<int32_t>(getWordMoto(stream)) - 2; }

void releaseTables() {
    for (int i = 0; i < 4; i++) {
        std::free(d.quantTables[i]);
        std::free(d.dcTables[i]);
        std::free(d.acTables[i]);
        d.quantTables[i] = nullptr;
        d.dcTables[i] = nullptr;
        d.acTables[i] = nullptr;
    }
}

// Each field is checked as soon as it is read, so that a file ending right
// after a bad field reports that field rather than the end of the file.
int readFrameHeader(uint16_t* width, uint16_t* height) {
    const int length = readWord();
    if (headerFailed) return 0;
    if (length != 11 && length != 17) return fail("unsupported components\n");
    const int precision = readByte();
    if (headerFailed) return 0;
    if (precision != 8) return fail("unsupported data precision\n");
    *height = static_cast<uint16_t>(readWord());
    *width = static_cast<uint16_t>(readWord());
    const int count = readByte();
    if (headerFailed) return 0;
    if (count != 1 && count != 3) return fail("unsupported # of components\n");
    d.componentCount = count;
    d.grayscale = count == 1;
    for (int i = 0; i < 3; i++) d.hSampling[i] = d.vSampling[i] = 0;
    for (int i = 0; i < count; i++) {
        d.componentId[i] = static_cast<uint16_t>(readByte());
        const int sampling = readByte();
        if (headerFailed) return 0;
        d.hSampling[i] = static_cast<uint16_t>(sampling >> 4);
        d.vSampling[i] = static_cast<uint16_t>(sampling & 15);
        if (d.hSampling[i] > 4 || d.vSampling[i] > 4) return fail("jpeg: can't handle an MDU larger than 32x32\n");
        if (d.hSampling[i] == 0 || d.vSampling[i] == 0) return fail("invalid JPEG sampling factor 0\n");
        d.quantSelector[i] = static_cast<uint16_t>(readByte());
        if (headerFailed) return 0;
        if (d.quantSelector[i] > 3) return fail("unsupported quantization table specified\n");
    }
    d.frameSeen = true;
    return 1;
}

void readQuantTables(int32_t remaining) {
    while (remaining > 0) {
        const int pt = readByte();
        if (headerFailed) return;
        const int slot = pt & 15;
        const int precision = pt >> 4;
        if (slot > 3) {
            fail("illegal quantization table specified\n");
            return;
        }
        if (d.quantTables[slot] == nullptr) {
            d.quantTables[slot] = static_cast<int16_t*>(std::malloc(64 * sizeof(int16_t)));
            if (d.quantTables[slot] == nullptr) {
                fail("cannot allocate space for quantization table\n");
                return;
            }
        }
        if (precision > 1) {
            fail("illegal table precision specified\n");
            return;
        }
        for (int i = 0; i < 64; i++) {
            const int value = precision ? readWord() : readByte();
            d.quantTables[slot][zigzagOffsets[i]] = static_cast<int16_t>(value);
        }
        if (headerFailed) return;
        remaining -= 65 + 64 * precision;
    }
    if (remaining < 0) fail("invalid DQT length\n");
}

void readHuffmanTables(int32_t remaining) {
    while (remaining > 0) {
        const int tcth = readByte();
        if (headerFailed) return;
        if (tcth & 0xEC) {
            fail("illegal huffman table specified\n");
            return;
        }
        HuffDecodeTable*& slot = (tcth & 0x10) ? d.acTables[tcth & 3] : d.dcTables[tcth & 3];
        std::free(slot);
        slot = static_cast<HuffDecodeTable*>(std::calloc(1, sizeof(HuffDecodeTable)));
        if (slot == nullptr) {
            fail("cannot allocate huffman table\n");
            return;
        }
        HuffDecodeTable* table = slot;
        int total = 0;
        for (int length = 1; length <= 16; length++) {
            table->count[length] = static_cast<uint16_t>(readByte());
            table->firstSymbol[length] = static_cast<uint16_t>(total);
            total += table->count[length];
        }
        remaining -= 17;
        for (int i = 0; i < total && !headerFailed; i++) table->symbols[i] = static_cast<uint8_t>(readByte());
        if (headerFailed) return;
        remaining -= total;
        // Canonical codes: consecutive within a length, doubled between lengths.
        int32_t code = 0;
        for (int length = 1; length <= 16; length++) {
            table->smallestCode[length] = code;
            code += table->count[length];
            table->largestCode[length] = table->count[length] ? code - 1 : -1;
            code *= 2;
        }
        buildHuffLookahead(table);
    }
    if (remaining < 0) fail("bad length on DHT\n");
}

// Conditioning values of the DAC segment, kept for the arithmetic decoder (DC:
// U << 4 | L per table, AC: Kx per table).
void readConditioning(int32_t remaining) {
    while (remaining >= 2) {
        const int id = readByte();
        const int value = readByte();
        if (headerFailed) return;
        if (id < 16)
            d.dcConditioning[id] = static_cast<uint8_t>(value);
        else if (id < 32)
            d.acConditioning[id - 16] = static_cast<uint8_t>(value);
        else {
            fail("invalid arithmetic conditioning table identifier in DAC\n");
            return;
        }
        remaining -= 2;
    }
    if (remaining != 0) fail("invalid DAC block (bad length)\n");
}

int readScanHeader(uint16_t width, uint16_t height) {
    if (!d.frameSeen) return fail("JPEG scan before any frame header\n");
    const int length = readWord();
    if (headerFailed) return 0;
    if (length != 12 && length != 8) return fail("unsupported component spec in SOS (unexpected SOS length)\n");
    const int count = readByte();
    if (headerFailed) return 0;
    if (count != d.componentCount)
        return fail("unsupported component spec in SOS (probably non-interleaved file)\n");
    for (int i = 0; i < count; i++) {
        const int id = readByte();
        if (headerFailed) return 0;
        if (id != d.componentId[i])
            return fail("unsupported component spec in SOS (unexpected component identifier)\n");
        const int selectors = readByte();
        if (headerFailed) return 0;
        if (!d.arithmetic && (selectors & 0xCC)) return fail("unsupported huffman tables specified in SOS\n");
        d.dcSelector[i] = static_cast<uint16_t>(selectors >> 4);
        d.acSelector[i] = static_cast<uint16_t>(selectors & 15);
    }
    if (d.grayscale) {
        d.dcSelector[1] = d.dcSelector[2] = d.dcSelector[0];
        d.acSelector[1] = d.acSelector[2] = d.acSelector[0];
    }
    const int spectralStart = readByte();
    if (headerFailed) return 0;
    if (spectralStart != 0) return fail("illegal start of spectral selection\n");
    const int spectralEnd = readByte();
    if (headerFailed) return 0;
    if (spectralEnd != 63) return fail("illegal end of spectral selection\n");
    const int approximation = readByte();
    if (headerFailed) return 0;
    if (approximation != 0) return fail("illegal sa bit position\n");

    // What the decoding needs before it starts, so that it never runs with a
    // missing table or a picture it cannot lay out.
    if (width == 0 || height == 0) return fail("JPEG picture has a width or height of 0\n");
    for (int i = 0; i < count; i++) {
        if (d.quantTables[d.quantSelector[i]] == nullptr)
            return fail("JPEG scan uses an undefined quantization table\n");
        if (!d.arithmetic && (d.dcTables[d.dcSelector[i]] == nullptr || d.acTables[d.acSelector[i]] == nullptr))
            return fail("JPEG scan uses an undefined Huffman table\n");
    }
    if (!d.grayscale) {
        int hMax = 0, vMax = 0;
        for (int i = 0; i < 3; i++) {
            if (d.hSampling[i] > hMax) hMax = d.hSampling[i];
            if (d.vSampling[i] > vMax) vMax = d.vSampling[i];
        }
        for (int i = 0; i < 3; i++)
            if (hMax % d.hSampling[i] != 0 || vMax % d.vSampling[i] != 0)
                return fail("unsupported JPEG sampling factors (not divisors of the largest)\n");
    }
    return 1;
}

// Decimal number of the parameter text: every character adds c - '0'.
int32_t parseNumber(const uint8_t* text, size_t size, size_t& pos, bool (*isEnd)(int)) {
    int32_t value = 0;
    while (pos < size && !isEnd(text[pos])) value = value * 10 + (text[pos++] - '0');
    return value;
}

bool isBlankOrEnd(int c) { return c == ' ' || c == '\n'; }
bool isDot(int c) { return c == '.' || c == '\n'; }

void readParameterText(int32_t remaining) {
    if (remaining <= 12) {
        skipBytes(remaining);
        return;
    }
    uint8_t* text = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(remaining)));
    if (text == nullptr) {
        skipBytes(remaining);
        return;
    }
    const size_t size = std::fread(text, 1, static_cast<size_t>(remaining), d.stream);
    if (size < 12 || std::memcmp(text, "Magik #:3e50", 12) != 0) {
        std::free(text);
        return;
    }
    size_t pos = 12;
    while (pos < size) {
        while (pos < size && text[pos++] != '\n') {
        }
        const size_t keyStart = pos;
        while (pos < size && pos - keyStart < 40 && text[pos++] != ':') {
        }
        const size_t keyLength = pos - keyStart;
        if (keyLength >= 3 && std::memcmp(text + keyStart, "DPI", 3) == 0) {
            while (pos < size && text[pos] == ' ') pos++;
            *densityXOut = static_cast<int16_t>(parseNumber(text, size, pos, isBlankOrEnd));
            while (pos < size && (text[pos] == ' ' || text[pos] == 'x')) pos++;
            *densityYOut = static_cast<int16_t>(parseNumber(text, size, pos, isBlankOrEnd));
        } else if (keyLength >= 5 && std::memcmp(text + keyStart, "Gamma", 5) == 0) {
            while (pos < size && text[pos] == ' ') pos++;
            int32_t gamma = parseNumber(text, size, pos, isDot) * 100;
            if (pos < size && text[pos] == '.') {
                pos++;
                for (int weight = 10; weight >= 1; weight /= 10) {
                    if (pos < size && text[pos] >= '0' && text[pos] <= '9') gamma += weight * (text[pos] - '0');
                    if (pos < size && text[pos] != '\n') pos++;
                }
            }
            *densityUnitOut = static_cast<int16_t>(gamma);
        }
    }
    std::free(text);
}

void readApp0(int32_t remaining) {
    const int32_t bodyLength = remaining;
    bool firstIdentifier = true;
    while (remaining > 0) {
        char identifier[80];
        size_t length = 0;
        int c = 1;
        while (remaining > 0 && c != 0) {
            c = getc(d.stream);
            remaining--;
            if (c == EOF) return;  // the next marker read reports it
            if (length < sizeof identifier - 1) identifier[length++] = static_cast<char>(c);
        }
        identifier[length] = '\0';
        // A JFIF marker as libjpeg knows it, which makes three components YCbCr:
        // the segment starts with the identifier and holds the whole JFIF header.
        if (firstIdentifier && bodyLength >= 14 && length == 5 && std::memcmp(identifier, "JFIF", 5) == 0)
            d.colourMarkers.jfif = true;
        firstIdentifier = false;
        const bool ours = std::strcmp(identifier, "JFIF") == 0 || std::strcmp(identifier, "zel0") == 0;
        if (!ours || remaining < 7) continue;
        getc(d.stream);
        getc(d.stream);
        const int units = getc(d.stream);
        remaining -= 3;
        if (units >= 0 && units <= 2) {
            const int32_t xDensity = getWordMoto(d.stream);
            const int32_t yDensity = getWordMoto(d.stream);
            remaining -= 4;
            if (units == 0) {
                *densityXOut = static_cast<int16_t>(-xDensity);
                *densityYOut = static_cast<int16_t>(-yDensity);
            } else if (units == 1) {
                *densityXOut = static_cast<int16_t>(xDensity);
                *densityYOut = static_cast<int16_t>(yDensity);
            } else {
                *densityXOut = static_cast<int16_t>(xDensity * 254 / 100);
                *densityYOut = static_cast<int16_t>(yDensity * 254 / 100);
            }
        }
        if (remaining > 0) {
            const int32_t thumbWidth = getc(d.stream) & 0xFF;
            remaining--;
            int32_t thumbHeight = 0;
            if (remaining > 0) {
                thumbHeight = getc(d.stream) & 0xFF;
                remaining--;
            }
            if (3 * thumbWidth * thumbHeight <= remaining) {
                skipBytes(3 * thumbWidth * thumbHeight);
                remaining -= 3 * thumbWidth * thumbHeight;
            }
        }
        skipBytes(remaining);
        return;
    }
}

// APP14: an Adobe marker (12 bytes or more, "Adobe" first) gives its colour
// transform in byte 11; the rest of the segment, and any other APP14 segment,
// is passed over.
void readApp14(int32_t remaining) {
    uint8_t head[12];
    int32_t got = 0;
    while (got < 12 && got < remaining) {
        const int c = getc(d.stream);
        if (c == EOF) return;  // the next marker read reports it
        head[got++] = static_cast<uint8_t>(c);
    }
    if (got == 12 && std::memcmp(head, "Adobe", 5) == 0) {
        d.colourMarkers.adobe = true;
        d.colourMarkers.adobeTransform = head[11];
    }
    skipBytes(remaining - got);
}

// The marker loop up to and including the scan header. Returns 1 at the scan.
int readMarkers(uint16_t* width, uint16_t* height) {
    for (;;) {
        const int code = readMarker(d.stream);
        if (code == markerEndOfFile) return fail("unexpected EOF\n");
        if (code < 0) {
            headerFailed = true;
            return panicFormat("expected marker prefix, got %02x\n", -1 - code);
        }
        switch (code) {
            case 0xD8:
                return fail("duplicate SOI marker\n");
            case 0xD9:
                return fail("unexpected EOI\n");
            case 0xC0:
            case 0xC1:
                d.arithmetic = false;
                if (!readFrameHeader(width, height)) return 0;
                break;
            case 0xC9:
                d.arithmetic = true;
                if (!readFrameHeader(width, height)) return 0;
                break;
            case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
            case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
                return fail("unsupported JPEG SOF type\n");
            case 0xC4:
                readHuffmanTables(readSegmentLength(d.stream));
                if (headerFailed) return 0;
                break;
            case 0xCC:
                readConditioning(readSegmentLength(d.stream));
                if (headerFailed) return 0;
                break;
            case 0xDB:
                readQuantTables(readSegmentLength(d.stream));
                if (headerFailed) return 0;
                break;
            case 0xDD:
                if (readWord() != 4) return fail("illegal DRI\n");
                // The Huffman decoder finds restart markers in the data; the
                // interval is kept for the arithmetic decoder.
                d.restartInterval = static_cast<uint16_t>(readWord());
                if (headerFailed) return 0;
                break;
            case 0xDC:
                if (readWord() != 4) return fail("invalid DNL\n");
                *height = static_cast<uint16_t>(readWord());
                if (headerFailed) return 0;
                break;
            case 0xDA:
                return readScanHeader(*width, *height);
            case 0xDE:
                return fail("hierarchical progression not supported\n");
            case 0xDF:
                return fail("image expansion not supported\n");
            case 0xD0: case 0xD1: case 0xD2: case 0xD3:
            case 0xD4: case 0xD5: case 0xD6: case 0xD7:
                return fail("unexpected RST\n");
            case 0xE0:
                readApp0(readSegmentLength(d.stream));
                break;
            case 0xEE:
                readApp14(readSegmentLength(d.stream));
                break;
            case 0xFE:
                readParameterText(readSegmentLength(d.stream));
                break;
            default:
                if (code == 0xC8 || code >= 0xE1) {
                    skipBytes(readSegmentLength(d.stream));
                    break;
                }
                headerFailed = true;
                return panicFormat("unknown marker code %02x\n", code);
        }
    }
}

}  // namespace

uint16_t readJPEgHeader(const char* name, FILE* stream, uint16_t* width, uint16_t* height, int16_t* colourCount,
                        uint8_t* palette, int16_t* densityX, int16_t* densityY, int16_t* densityUnit) {
    // A previous picture's tables and stream, if its reader did not finish
    // (never the stream handed in now).
    if (d.stream == stream) d.stream = nullptr;
    finishJPEgRead();
    headerFailed = false;
    *densityX = *densityY = *densityUnit = 0;
    *colourCount = 0;
    densityXOut = densityX;
    densityYOut = densityY;
    densityUnitOut = densityUnit;
    *width = *height = 0;

    d.stream = stream != nullptr ? stream : (name != nullptr ? std::fopen(name, "rb") : nullptr);
    if (d.stream == nullptr) {
        headerFailed = true;
        panicFormat("Can't open %s \n", name != nullptr ? name : "");
        return 0;
    }
    if (stream == nullptr) {
        // A file opened here is read through a larger buffer than the stream's
        // own 4 KB: a sixteenth of the system calls. Only one file is open here at
        // a time (the one before was closed above), so one buffer serves them all.
        static char inputBuffer[64 * 1024];
        std::setvbuf(d.stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    }

    // Anything before the SOI marker is passed over.
    int code;
    do code = readMarker(d.stream);
    while (code != 0xD8 && code != markerEndOfFile);
    if (code == markerEndOfFile) fail("unexpected EOF\n");

    for (int i = 0; i < 16; i++) {
        d.dcConditioning[i] = 0x10;  // L = 0, U = 1
        d.acConditioning[i] = 5;     // Kx = 5
    }
    if (!headerFailed) readMarkers(width, height);
    if (headerFailed) {
        std::fclose(d.stream);
        d.stream = nullptr;
        return 0;
    }

    d.rgbCoded = !d.grayscale && jpegComponentsAreRgb(d.colourMarkers, d.componentId);

    if (d.arithmetic)
        initArithDecode(d.dcSelector[0], d.acSelector[0], d.dcSelector[1], d.acSelector[1], d.dcSelector[2],
                        d.acSelector[2], d.stream);
    else
        initHuffDecode(d.stream);

    if (d.grayscale) {
        *colourCount = 256;
        for (int i = 0; i < 256; i++) palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<uint8_t>(i);
    }
    d.width = *width;
    d.height = *height;
    if (!initJPEgDecode()) {
        std::fclose(d.stream);
        d.stream = nullptr;
        return 0;
    }
    if (d.arithmetic) {
        // The arithmetic decoder counts MCUs against the restart interval.
        int blocksPerMcu = 0;
        for (int c = 0; c < (d.grayscale ? 1 : 3); c++) blocksPerMcu += d.hBlocks[c] * d.vBlocks[c];
        setArithRestart(d.restartInterval, blocksPerMcu);
    }
    d.active = true;
    return d.mcuHeight;
}

bool jpegComponentsAreRgb(const JpegColourMarkers& markers, const uint16_t ids[3]) {
    if (markers.jfif) return false;
    if (markers.adobe) return markers.adobeTransform == 0;
    return ids[0] == 'R' && ids[1] == 'G' && ids[2] == 'B';
}

bool jpegRgbCoded() { return d.active && d.rgbCoded; }

void finishJPEgRead() {
    finishArithDecode();  // the statistics of an arithmetic-coded scan, if any
    freeJPEgDecode();
    if (d.stream != nullptr) std::fclose(d.stream);
    releaseTables();
    d = JpegDecoderState{};
}
