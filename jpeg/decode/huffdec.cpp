// Huffman decoding of the entropy-coded data: bits, codes and one block.
//
// The coded data is a bit string, most significant bit of each byte first, in
// which every 0xFF data byte is followed by a stuffed 0x00. Any other byte
// after 0xFF is a marker: a restart marker RST0..RST7 (the encoder padded
// the data to a byte boundary with 1-bits before it, and every DC
// prediction starts again from 0 after it), or the end of the data.
//
// A block is a DC difference (a Huffman symbol s, then s extra bits holding
// the signed difference from the previous block's DC value of the component)
// and the AC coefficients in zig-zag order: each symbol rs gives a run r of
// zero coefficients and the size s of the next non-zero one, which follows
// in s extra bits; rs = 0 ends the block early and 0xF0 stands for 16 zeros.
//
// Bits are held in a 64-bit buffer, filled a byte at a time from a buffer of
// the stream's bytes that the decoder keeps itself (inline, where each byte
// from the stream would be a call into the C library in the browser build)
// and left-aligned; bits beyond the count are always zero. Filling
// stops at the first marker (or the end of the file), which stays pending
// until the bits before it are used up. A code that the lookahead table
// resolves within the available bits is taken in one step; anything else
// (long codes, invalid codes, running out of bits) is decoded bit by bit as
// the JPEG standard's DECODE procedure does: when the bits run out in front
// of a restart marker, the code assembled so far (the padding) is dropped,
// the predictions restart from 0, and decoding goes on after the marker.
//
// Read-ahead leaves the stream up to a byte buffer's worth past the bits
// consumed; the hybrid reader, which moves the stream between blocks, always
// seeks back to the position the stream had after the previous call, so the
// buffered bytes and bits stay valid.
#include "jpeg/decode/jpegdecint.h"
#include "jpeg/jpeg.h"
#include "common/failure.h"

#include <cstring>

namespace {

constexpr int noMarker = -1;
constexpr int endOfData = 256;  // pending "marker": the file ended

FILE* input;
// The stream's bytes read ahead: those at inputPos ... inputEnd - 1 are unread.
uint8_t inputBytes[4096];
size_t inputPos, inputEnd;
uint64_t bitBuffer;  // unread bits, the next one in bit 63
int bitCount;        // number of unread bits in bitBuffer
int pendingMarker;   // code after 0xFF that stopped the filling, endOfData, or noMarker
long pendingOffset;  // file position just past that marker
bool decodeFailed;   // a failure was recorded; blocks are no longer read
int16_t dcPrediction[3];

// Moves the unread bytes to the front and reads as many more as fit. The
// stream is read by one thread at a time (a conversion may decode on a helper
// thread).
void refillInput() {
    const size_t unread = inputEnd - inputPos;
    std::memmove(inputBytes, inputBytes + inputPos, unread);
    inputPos = 0;
    inputEnd = unread + std::fread(inputBytes + unread, 1, sizeof inputBytes - unread, input);
}

// A marker met just before bytes: its code, and where the stream stands
// after it.
void markerMet(int code, const uint8_t* bytes) {
    pendingMarker = code;
    inputPos = static_cast<size_t>(bytes - inputBytes);
    const long streamAt = std::ftell(input);
    pendingOffset = streamAt < 0 ? streamAt : streamAt - static_cast<long>(inputEnd - inputPos);
}

// The bits of whole bytes up to more than 56, unless a marker or the end of the
// file comes first.
void fillBits() {
    if (pendingMarker != noMarker || bitCount > 56) return;
    // At most 8 bytes, each followed by a stuffed 0x00, are taken below.
    constexpr size_t mostTaken = 16;
    if (inputEnd - inputPos < mostTaken) refillInput();
    const uint8_t* bytes = inputBytes + inputPos;
    if (inputEnd - inputPos >= mostTaken) {
        // The bytes that fit, all at once where none of them is 0xFF.
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        word = __builtin_bswap64(word);
        const int taken = (64 - bitCount) >> 3;
        const int dropped = 64 - 8 * taken;  // 0 ... 56
        const uint64_t whole = word >> dropped << dropped;
        const uint64_t inverted = ~whole;  // a zero byte for each 0xFF, none in the dropped bytes
        if (((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) == 0) {
            bitBuffer |= whole >> bitCount;
            bitCount += 8 * taken;
            inputPos += static_cast<size_t>(taken);
            return;
        }
        while (bitCount <= 56) {
            const int c = *bytes++;
            if (c == 0xFF) {
                const int next = *bytes++;
                if (next != 0) return markerMet(next, bytes);
            }
            bitBuffer |= static_cast<uint64_t>(c) << (56 - bitCount);
            bitCount += 8;
        }
        inputPos = static_cast<size_t>(bytes - inputBytes);
        return;
    }
    // Near the end of the file: every byte checked for.
    const uint8_t* end = inputBytes + inputEnd;
    while (bitCount <= 56) {
        if (bytes == end) {
            pendingMarker = endOfData;
            break;
        }
        const int c = *bytes++;
        if (c == 0xFF) {
            if (bytes == end) {
                pendingMarker = endOfData;
                break;
            }
            const int next = *bytes++;
            if (next != 0) return markerMet(next, bytes);
        }
        bitBuffer |= static_cast<uint64_t>(c) << (56 - bitCount);
        bitCount += 8;
    }
    inputPos = static_cast<size_t>(bytes - inputBytes);
}

void restart() {
    dcPrediction[0] = dcPrediction[1] = dcPrediction[2] = 0;
    bitBuffer = 0;
    bitCount = 0;
    pendingMarker = noMarker;
}

// Bits ran out where a Huffman code was expected.
int failInCode() {
    decodeFailed = true;
    if (pendingMarker == endOfData) return panic("unexpected EOF in JPEG file\n");
    if (pendingMarker == 0xD9)
        return panicLong("EOI marker encountered prematurely at offset %ld in JPEG file\n",
                         static_cast<int32_t>(pendingOffset));
    return panicFormat("unexpected marker code %2x found\noffset: %ld in JPEG file\n", pendingMarker,
                       pendingOffset);
}

// Bits ran out inside the extra bits of a coefficient.
int failInValue() {
    decodeFailed = true;
    if (pendingMarker == endOfData) return panic("unexpected EOF\n");
    return panicFormat("unexpected marker code %2x found while reading data\noffset: %ld in JPEG file\n",
                       pendingMarker, pendingOffset);
}

int failInvalidCode() {
    decodeFailed = true;
    return panic("invalid huffman code read\n");
}

// The DECODE procedure, one bit at a time, with restart markers handled
// where the bits run out.
int decodeSymbolSlow(const HuffDecodeTable* table) {
    int32_t code = 0;
    int length = 0;
    for (;;) {
        if (bitCount == 0) {
            fillBits();
            if (bitCount == 0) {
                if (pendingMarker >= 0xD0 && pendingMarker <= 0xD7) {
                    restart();
                    code = 0;
                    length = 0;
                    continue;
                }
                return failInCode();
            }
        }
        code = 2 * code + static_cast<int32_t>(bitBuffer >> 63);
        bitBuffer <<= 1;
        bitCount--;
        length++;
        if (table->count[length] != 0 && code <= table->largestCode[length]) {
            if (code < table->smallestCode[length]) return failInvalidCode();
            return table->symbols[table->firstSymbol[length] + (code - table->smallestCode[length])];
        }
        if (length == 16) return failInvalidCode();
    }
}

inline int decodeSymbol(const HuffDecodeTable* table) {
    if (bitCount < 16) fillBits();
    const unsigned peek = static_cast<unsigned>(bitBuffer >> (64 - huffLookBits));
    const int length = table->lookLength[peek];
    if (length != 0 && length <= bitCount) {
        bitBuffer <<= length;
        bitCount -= length;
        return table->lookSymbol[peek];
    }
    return decodeSymbolSlow(table);
}

// The signed value coded in the next s bits (s from 0 to 15).
inline int32_t receiveExtend(int s) {
    if (s == 0) return 0;
    if (bitCount < s) {
        fillBits();
        if (bitCount < s) return failInValue();
    }
    const int32_t value = static_cast<int32_t>(bitBuffer >> (64 - s));
    bitBuffer <<= s;
    bitCount -= s;
    return value < (1 << (s - 1)) ? value - ((1 << s) - 1) : value;
}

}  // namespace

void initHuffDecode(FILE* stream) {
    input = stream;
    inputPos = inputEnd = 0;
    decodeFailed = false;
    restart();
    pendingOffset = 0;
}

void buildHuffLookahead(HuffDecodeTable* table) {
    for (unsigned bits = 0; bits < (1u << huffLookBits); bits++) {
        table->lookLength[bits] = 0;
        table->lookSymbol[bits] = 0;
        int32_t code = 0;
        for (int length = 1; length <= huffLookBits; length++) {
            code = 2 * code + static_cast<int32_t>((bits >> (huffLookBits - length)) & 1);
            if (table->count[length] != 0 && code <= table->largestCode[length]) {
                if (code >= table->smallestCode[length]) {
                    table->lookLength[bits] = static_cast<uint8_t>(length);
                    table->lookSymbol[bits] =
                        table->symbols[table->firstSymbol[length] + (code - table->smallestCode[length])];
                }
                break;  // an invalid code is left to the bit-by-bit decoder to report
            }
        }
        // Run, size and the value's bits within the same lookahead.
        table->lookCoefficient[bits] = 0;
        const int length = table->lookLength[bits];
        const int symbol = table->lookSymbol[bits];
        const int size = symbol & 15;
        if (length != 0 && length + size <= huffLookBits) {
            int32_t value = 0;
            if (size != 0) {
                const int32_t raw = static_cast<int32_t>((bits >> (huffLookBits - length - size)) & ((1u << size) - 1));
                value = raw < (1 << (size - 1)) ? raw - ((1 << size) - 1) : raw;
            }
            const int run = symbol == 0 ? huffEndOfBlockRun : symbol >> 4;
            table->lookCoefficient[bits] =
                static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | run << 8 | (length + size);
        }
    }
}

namespace {

inline int entryLength(int32_t entry) { return entry & 0xFF; }
inline int entryRun(int32_t entry) { return (entry >> 8) & 0x7F; }

// The DC difference, by one look-up where the code and its bits are held.
inline int32_t decodeDcDifference(const HuffDecodeTable* dcTable) {
    if (bitCount < 16) fillBits();
    const int32_t entry = dcTable->lookCoefficient[bitBuffer >> (64 - huffLookBits)];
    const int run = entryRun(entry);
    if (entry != 0 && (run == 0 || run == huffEndOfBlockRun) && entryLength(entry) <= bitCount) {
        bitBuffer <<= entryLength(entry);
        bitCount -= entryLength(entry);
        return entry >> 16;
    }
    int s = decodeSymbol(dcTable);
    if (s > 15) {
        decodeFailed = true;
        panic("invalid DC difference size in JPEG data\n");
        s = 0;
    }
    return receiveExtend(s);
}

}  // namespace

void huffDecode(int component, int16_t* block, const HuffDecodeTable* dcTable, const HuffDecodeTable* acTable) {
    std::memset(block, 0, 64 * sizeof(int16_t));
    if (decodeFailed) {
        // After a failure the rest of the picture is the last DC level; the
        // stream is no longer read (the caller stops after this band).
        block[0] = dcPrediction[component];
        return;
    }
    // Decoded first: a restart marker met on the way sets the predictions to 0.
    const int32_t difference = decodeDcDifference(dcTable);
    dcPrediction[component] = static_cast<int16_t>(dcPrediction[component] + difference);
    block[0] = dcPrediction[component];

    int k = 1;
    while (k < 64) {
        // Fast path: code and value bits resolved by one look-up, for as long
        // as 16 bits are held (no look-up takes more than huffLookBits). It
        // calls nothing, so that the bits stay in registers: in the browser
        // build a call anywhere in the loop would have every value of the loop
        // kept in memory.
        uint64_t bits = bitBuffer;
        int count = bitCount;
        while (count >= 16) {
            const int32_t entry = acTable->lookCoefficient[bits >> (64 - huffLookBits)];
            const int run = entryRun(entry);
            if (entry == 0 || k + run >= 64) break;  // the end of the block breaks off here too
            bits <<= entryLength(entry);
            count -= entryLength(entry);
            k += run;
            block[zigzagOffsets[k]] = static_cast<int16_t>(entry >> 16);
            if (++k == 64) break;
        }
        bitBuffer = bits;
        bitCount = count;
        if (k == 64) break;

        // One coefficient, or the end of the block, with the bits refilled first.
        if (bitCount < 16) fillBits();
        const int32_t entry = acTable->lookCoefficient[bitBuffer >> (64 - huffLookBits)];
        if (entry != 0 && entryLength(entry) <= bitCount) {
            const int run = entryRun(entry);
            if (run == huffEndOfBlockRun) {
                bitBuffer <<= entryLength(entry);
                bitCount -= entryLength(entry);
                break;
            }
            if (k + run < 64) {
                bitBuffer <<= entryLength(entry);
                bitCount -= entryLength(entry);
                k += run;
                block[zigzagOffsets[k]] = static_cast<int16_t>(entry >> 16);
                k++;
                continue;
            }
        }
        const int rs = decodeSymbol(acTable);
        if (rs == 0) break;  // end of block
        k += rs >> 4;
        if (k >= 64) {
            // The run reaches exactly the end of the block: nothing more to read.
            if (k == 64) break;
            decodeFailed = true;
            panic("corrupt JPEG data: zero run past the end of a block\n");
            break;
        }
        block[zigzagOffsets[k]] = static_cast<int16_t>(receiveExtend(rs & 15));
        k++;
    }
}
