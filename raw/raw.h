// RAW intermediate image file: the system's own uncompressed picture file,
// used for second passes and for putting interlaced rows in order.
//
// Layout (version 4 as written; words 16-bit, most significant byte first):
//   0  "qobvex"            6 bytes
//   6  version (4)          8  width        10 height
//   12 colourCount (0 = true colour, 3 bytes per pixel; else 1 byte per pixel)
//   14 densityX   16 densityY   18 densityUnit   20..31 reserved, zero
//   32 palette: colourCount entries of red, green, blue
//   then height rows of width pixels, top to bottom.
// The reader also takes version 2 (header ends at 12, no colour count, true
// colour) and version 3 (colour count at 12, palette at 14).
//
// Writer and reader are independent, each holding one open file, so one RAW
// file can be read while another is written. Failures go to the shared failure
// state as "Error writing Raw file (disk may be full)\n" (writer) and
// "Error reading Raw file\n" (reader). Sizes and file positions are computed
// in size_t / 64-bit offsets, so any 16-bit width and height works.
#pragma once

#include <cstdint>
#include <cstdio>

// Creates (or truncates) name ("w+b") and writes header and palette.
// A negative colourCount is written as 0 (true colour). positioned = 1 makes
// outputRaw place rows at their row number; 0 appends them in call order.
// Returns the stream, or null with `error` set.
FILE* writeRawHeader(uint16_t width, uint16_t height, int16_t colourCount, const char* name,
                     const uint8_t* palette, int16_t densityX, int16_t densityY, int16_t densityUnit,
                     int16_t positioned);

// Writes rowCount rows of pixelCount pixels (pixelCount * bpp bytes each) from
// buffer, consecutive rows stride pixels apart. In positioned mode the first
// lands at row `row` (offset: extra bytes into that row, normally 0).
void outputRaw(int32_t offset, uint16_t row, uint16_t pixelCount, const uint8_t* buffer, uint16_t rowCount,
               uint16_t stride);

// Closes the writer's stream if open. A second call does nothing.
void finishRawWrite();

// Opens name ("rb"), checks magic and version, reads the header fields and the
// palette (room for 256 entries). The density triple is set by version 4 only.
// A colour count outside 0..256 is refused. Returns the stream, or null with
// `error` set (the stream, if opened, stays recorded until finishRawRead).
FILE* readRawHeader(const char* name, uint16_t* width, uint16_t* height, int16_t* colourCount, uint8_t* palette,
                    int16_t* densityX, int16_t* densityY, int16_t* densityUnit);

// Reads the next rowCount rows of width pixels contiguously into buffer.
void inputRaw(uint16_t width, uint16_t rowCount, uint8_t* buffer);

// Closes the reader's stream if open. A second call does nothing.
void finishRawRead();
