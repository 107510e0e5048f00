// The hybrid file: a picture whose 16 x 8 blocks are split between a GIF stream
// (flat blocks, few colours, kept exactly) and a JPEG stream (busy blocks), with a
// map that says which block went where. mirvane assembles it, dexolan rebuilds the
// picture from it, zelinfo describes it, the browser build and libzel read it; this
// is the only place that knows its layout.
//
// Layout (every number most significant byte first):
//
//    0      4      6      8      10      12        16        20         32
//   +------+------+------+------+-------+---------+---------+----------+--------------+
//   |"zel1"|  0   |width |height|colours|JPEG off.|GIF off. | 0  0  0  | block map    |
//   +------+------+------+------+-------+---------+---------+----------+--------------+
//   | JPEG stream, SOI to EOI: the busy blocks in scan order  (at the JPEG offset)     |
//   +----------------------------------------------------------------------------------+
//   | GIF stream, signature to trailer: the flat blocks' pixels, block after block,    |
//   | not a picture in row order  (at the GIF offset, to the end of the file)          |
//   +----------------------------------------------------------------------------------+
//
//   colours: the source palette's size. Reserved fields are 0. Both streams describe
//   the whole picture (width x height) in their own headers; the JPEG stream codes
//   16 x 8 units (2:1 horizontal chroma subsampling), one block a unit.
//
// Block map: one bit a block, rows x columns bytes, rows = (height - 1) / 8 + 1 block
// rows and columns = (width - 1) / 128 + 1 groups of eight blocks across. The bytes go
// down the picture first, one column of groups after the other:
//
//                 x 0..127    x 128..255          x 128 (columns - 1)..
//   y 0..7        byte 0      byte rows           ...
//   y 8..15       byte 1      byte rows + 1
//   ...           ...
//   y 8 (rows-1)  byte rows-1 byte 2 rows - 1     byte rows x columns - 1
//
// and within a byte, bit b (1 << b) is the block whose left edge is 16 b pixels into
// its group. A set bit: the block is in the GIF stream; clear: in the JPEG stream.
// Bits beyond the right edge are 0. A picture whose blocks are all flat is a hybrid
// file with every bit set (and a JPEG stream of no blocks).
//
// The header is not trusted by the reader: the size must be the one both streams
// describe, the offsets must lie inside the file after the block map, the JPEG stream
// must code 16 x 8 units in bands of 8 rows. The map is read whole and only addressed
// by blocks inside the picture, so no index leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- The container's constants ----

constexpr char hybridMagic[4] = {'z', 'e', 'l', '1'};
constexpr int32_t hybridHeaderSize = 32;
constexpr uint32_t hybridBlockWidth = 16;
constexpr uint32_t hybridBlockHeight = 8;

// ---- Block map ----

// Bytes of the map of a picture; 0 for a size of 0.
inline size_t blockMapRows(uint16_t height) { return height == 0 ? 0 : (static_cast<size_t>(height) - 1) / 8 + 1; }
inline size_t blockMapColumns(uint16_t width) { return width == 0 ? 0 : (static_cast<size_t>(width) - 1) / 128 + 1; }

// Where the bit of the block whose top-left pixel is (x, y) lives: the one
// computation of the map's addressing.
struct BlockMapPlace {
    size_t byte;
    uint8_t mask;
};
inline BlockMapPlace blockMapPlace(size_t mapRows, uint32_t x, uint32_t y) {
    return {(x >> 7) * mapRows + (y >> 3), static_cast<uint8_t>(1u << ((x >> 4) & 7))};
}
inline bool blockIsFlat(const uint8_t* map, size_t mapRows, uint32_t x, uint32_t y) {
    const BlockMapPlace place = blockMapPlace(mapRows, x, y);
    return (map[place.byte] & place.mask) != 0;
}
inline void markBlockFlat(uint8_t* map, size_t mapRows, uint32_t x, uint32_t y) {
    const BlockMapPlace place = blockMapPlace(mapRows, x, y);
    map[place.byte] |= place.mask;
}

// ---- Reading: the header ----

// The header's fields, checked.
struct HybridHeader {
    uint16_t width = 0, height = 0;
    uint16_t colourCount = 0;               // as the header gives it
    int32_t jpegOffset = 0, gifOffset = 0;  // where the streams start
    int32_t fileSize = 0;                   // at most INT32_MAX (the offsets' reach)
    size_t mapRows = 0, mapColumns = 0;     // the block map is mapRows x mapColumns bytes
};

// True when data (size bytes) begins with "zel1".
bool startsAsHybrid(const void* data, size_t size);

// The failure of a forged or damaged file: "Hybrid file <name> <why>\n", fatal.
// Returns 0.
int refuseHybrid(const char* name, const char* why);

// Checks the first bytes of a file of fileSize bytes (the header, hybridHeaderSize
// of them, when fileSize reaches that far; the magic is the caller's test) and fills
// header. false with the failure recorded:
//   "Hybrid file <name> is cut short in its header"
//   warning "Picture has no pixels (width or height is 0)"
//   "Hybrid file <name> has stream offsets outside the file"
// The block map is not read: it lies at hybridHeaderSize, mapRows x mapColumns bytes,
// wholly inside the file once this succeeds.
bool parseHybridHeader(const uint8_t* bytes, int64_t fileSize, const char* name, HybridHeader& header);

// ---- Reading: the whole layout up to the pixel data ----

// What openHybrid learns from a hybrid file before its pixel data.
struct HybridLayout {
    HybridHeader header;
    const uint8_t* blockMap = nullptr;      // valid until closeHybrid
    FILE* gifFile = nullptr;                // the file each stream is read from, until
    FILE* jpegFile = nullptr;               // closeHybrid: one file, or one stream each
    int16_t gifColourCount = 0;             // palette of the GIF stream, room for 256
    uint8_t palette[256 * 3] = {};
    int16_t densityX = 0, densityY = 0, densityUnit = 0;
    bool greyJpeg = false;                  // the JPEG stream delivers gray levels
    uint16_t jpegBandRows = 0;              // the JPEG decoder's rows per band (its MCU height)
    int32_t gifPosition = 0, jpegPosition = 0;  // where each stream's pixel data starts
};

// Opens the named hybrid file and reads everything up to the pixel data: the header,
// the block map, the GIF stream's header and the JPEG stream's markers, all checked
// (size of both streams, offsets inside the file). On success the GIF reader and the
// JPEG decoder are open on layout.file and the layout is filled; closeHybrid releases
// everything, on every path. 0: error and errorText say why, and nothing is held.
// Besides the header's failures above and the readers' own:
//   "Can't open <name> for reading"
//   "Hybrid file <name> cannot be read"
//   "Hybrid file <name> is cut short in its map"
//   "Hybrid file <name> has a GIF stream of another size than its header"
//   "Hybrid file <name> has a JPEG stream of another size than its header"
int16_t openHybrid(const char* name, HybridLayout& layout);
// The same on a file already open (read from its start, taken over: closed on
// failure and by closeHybrid); name is used in the messages only.
int16_t openHybridFile(FILE* file, const char* name, HybridLayout& layout);
// The same with each stream read from a stream of its own over the same bytes, so
// that the two can be read at once, on two threads: the header, the block map and
// the JPEG stream from jpegFile, the GIF stream from gifFile (both taken over).
int16_t openHybridStreams(FILE* gifFile, FILE* jpegFile, const char* name, HybridLayout& layout);
void closeHybrid();
// Records where a stream of an open hybrid file stands (its reader is to go on
// from there after the other stream's turn). false with "Error reading hybrid
// file" raised when the position cannot be told.
bool saveHybridPosition(FILE* file, int32_t& position);

// The units of a JPEG stream that the blocks can be cut from: bands of
// hybridBlockHeight rows. false with the failure recorded ("Can't handle this type
// of JPEG file (readHeight is not 8)") for a stream of taller units.
bool hybridUnitsFit(const HybridLayout& layout);

// ---- Assembling ----

// Appends the whole file name to out through a copy buffer. Messages:
// "Out Memory\n" (no buffer), "Disk Full\n" (short write), and one naming the
// file when it cannot be opened or read.
bool copyFileInto(FILE* out, const char* name);

// Writes the hybrid file to out (open for writing, at its start): header, block map,
// the JPEG stream file, the GIF stream file, then the two offsets. false with a
// fatal failure recorded ("Disk Full\n" and copyFileInto's) when anything cannot be
// written.
bool writeHybridFile(FILE* out, uint16_t width, uint16_t height, int16_t colourCount, const uint8_t* blockMap,
                     const char* jpegStreamName, const char* gifStreamName);
