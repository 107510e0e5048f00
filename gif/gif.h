// GIF codec: reader, writer and signature test.
//
// A GIF stream is a 6-byte signature ("GIF87a" or "GIF89a"), a logical screen
// descriptor with an optional global colour table, any number of extension
// blocks, and image descriptors each followed by LZW-compressed pixel data in
// sub-blocks (a length byte 1..255 and that many bytes; a length of 0 ends
// the data). All 16-bit fields are little-endian.
//
// Codes are variable-width (minimum code size m + 1 bits up to 12 bits),
// packed least significant bit first. Code 2^m clears the string table, code
// 2^m + 1 ends the data, codes below 2^m are single pixels, and every other
// code names a string defined as an earlier string followed by one pixel.
//
// Reader and writer are triads with module-level state, one picture at a time:
//   readGifHeader  -> inputGif ...  -> finishGifRead
//   writeGifHeader -> outputGif ... -> finishGifWrite
// Failures are recorded in the shared failure state (common/failure.h) with the
// file type "Gif"; the caller tests `error` after every call.
//
// A pixel area is (width, rows, pitch, pixels): rows rows of width one-byte
// pixels, row r starting at pixels + r * pitch. Callers pass full-width bands
// (pitch = picture width) or 16 x 8 blocks (pitch 16); a string of pixels may
// run on from one area into the next.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- Reader ----

// Opens path (mode "rb") when file is null; otherwise reads from file at its
// current position and never closes it. Reads everything up to the image data
// of the first image and fills the outputs: width and height of that image,
// the colour table in force (colourCount entries of red, green, blue; the
// caller provides room for 256 entries), the density triple (-72,
// -((72 * aspect + 1112) >> 6), 0 for "89a"; 0, 0, 0 for "87a") and the
// interlace flag (1 or 0). Returns 1 on success, 0 with `error` set otherwise:
//   "Error reading Gif file\n"            open/short/bad header, bad code size
//   "Out of memory reading Gif file\n"
//   warning "Input Gif file contains no image data\n"
//   warning "Input Gif file has an image of width or height 0\n"
// Every pixel the reader delivers is below colourCount.
int readGifHeader(const char* path, FILE* file, uint16_t* width, uint16_t* height, int16_t* colourCount,
                  uint8_t* colourTable, int16_t* densityX, int16_t* densityY, int16_t* densityUnit,
                  int16_t* interlaced);

// Fills the area with the next width * rows pixels of the image, in stream
// order; bytes of a row beyond width are left untouched. Returns the image row
// number of the row just completed, counting one row per call (meaningful when
// every call asks for one full-width row: for an interlaced image the rows
// come in the order 0, 8, 16, ..., 4, 12, ..., 2, 6, ..., 1, 3, ...).
// When the image data has ended (end code met) the call returns the end code
// (2^m + 1, at most 2049) at once and leaves the rest of the area as it was.
// Corrupt data ("Error reading Gif file\n") or data cut short ("Internal error
// while processing Gif file\n") set `error`; the call then returns 0.
// The file is only read during this call, in chunks, so a caller may move the
// same FILE* elsewhere between calls as long as it seeks back before the next.
uint16_t inputGif(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* pixels);
// True once the open picture's end code has been met: from then on inputGif
// changes no pixel.
bool gifDataEnded();

// Releases the reader's buffers; closes the file when closeFile is non-zero
// (a file supplied by the caller is never closed). Safe after a failed
// readGifHeader and when nothing is open.
void finishGifRead(int closeFile);

// ---- Images in a file ----

// How many images a GIF file holds. The reader reads the first image only; a
// file of several (an animation, as a rule) cannot be converted without losing
// the rest.
struct GifImages {
    int64_t count = 0;       // whole images, the reader's first one included
    bool animation = false;  // several images, paced by delays or a looping extension
};
// Walks the block structure of the named file, without decoding, from its
// signature to the trailer (gifimages.cpp). The first image counts once it has
// begun; after it, only whole images count, and the walk ends at the first
// damage. A file that cannot be read, or holds no image, gives 0. Touches no
// failure state.
GifImages countGifImages(const char* path);
// The same walk over an open file from its current position (its signature);
// the file is left open, wherever the walk ended.
GifImages countGifImagesIn(FILE* file);

// ---- Writer ----

// Creates fileName ("wb") and writes a "GIF87a" header with a global colour
// table of 2^bits entries (bits the smallest number >= 1 with 2^bits >=
// colourCount; colourCount 1..256), the image descriptor (not interlaced) and
// the code size byte max(bits, 2), then starts the LZW stream with a clear code.
// Entries colourCount .. 2^bits - 1 of the caller's colourTable (room for 256
// entries) are set to black. The density triple is accepted and not written.
// Returns 1 on success, 0 with `error` set ("Out of memory writing Gif
// file\n", "Error writing Gif file (disk may be full)\n").
int writeGifHeader(uint16_t width, uint16_t height, int16_t colourCount, const char* fileName,
                   uint8_t* colourTable, int16_t densityX, int16_t densityY, int16_t densityUnit);

// Appends the pixels of the area (colour indices), row by row, to the one LZW
// stream; successive calls continue the same stream.
void outputGif(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* pixels);

// Bytes of the stream so far: those in the file and the complete code bytes
// held for the next sub-blocks. The finished file is never shorter. 0 when no
// stream is open.
int64_t gifBytesCommitted();

// Ends the LZW stream (pending string, end code), writes the last sub-block,
// the terminator and the trailer, releases the tables and closes the file.
// A failed write or close sets `error` ("Error writing Gif file ...").
void finishGifWrite();

// ---- Signature test ----

// Reads the first 6 bytes of the named file: 0 when it cannot be opened, is
// shorter than 6 bytes or does not begin with "GIF"; 89 for version "89a";
// 1 for any other version ("87a" included). Touches no failure state.
int16_t checkGif(const char* path);
