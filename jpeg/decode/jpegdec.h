// JPEG decoder: sequential 8-bit JPEG streams to gray levels or RGB pixels.
//
// A JPEG stream is a sequence of marker segments (0xFF, a code, usually a
// big-endian length and a body) from SOI up to a start-of-scan segment, then
// the entropy-coded data of the scan. The decoder reads the frame header
// (size, components, sampling factors), the quantization and Huffman tables
// and the scan header, then decodes the picture one MCU (minimum coded unit)
// at a time: each component contributes H x V blocks of 8 x 8 coefficients,
// which are entropy-decoded, dequantized, inverse-transformed, replicated up
// to full resolution (a component sampled at half the maximum rate covers two
// pixels per sample) and, for colour pictures coded as YCbCr, converted to RGB
// (three components that are red, green and blue themselves are delivered as
// they are).
//
// Supported: baseline and extended sequential Huffman-coded frames (SOF0,
// SOF1) with one or three components, sampling factors 1 to 4 that divide
// the largest ones, one scan holding every component of the frame. A gray
// frame is decoded one block per MCU whatever its sampling factors.
//
// The decoder is a triad with module-level state, one stream at a time:
//   readJPEgHeader -> inputJPEG ... -> finishJPEgRead
// Failures are recorded in the shared failure state (common/failure.h); the
// caller tests `error` after every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Reads the markers from SOI up to the first scan and prepares decoding.
// stream: when not null, reading starts at its current position and name is
// not used; otherwise the named file is opened ("rb"). Either way the stream
// belongs to the decoder from now on: it is closed on failure and by
// finishJPEgRead.
// On success returns the MCU height (8, 16, 24 or 32), the number of rows
// per band inputJPEG delivers; sets width and height (a DNL segment before
// the scan replaces the height); for a gray picture colourCount = 256 and
// palette (room for 256 entries of red, green, blue) = the gray ramp i, i, i;
// for a colour picture colourCount = 0 and palette untouched. The density
// triple comes from a JFIF/"zel0" APP0 block (dots per inch when positive,
// pixel aspect ratio negated when negative) and the "Magik #:3e50" comment
// text (DPI and Gamma x 100); 0 when the stream does not say.
// On failure returns 0 with `error` = 1; the stream is closed, tables already
// built are released by finishJPEgRead.
uint16_t readJPEgHeader(const char* name, FILE* stream, uint16_t* width, uint16_t* height,
                        int16_t* colourCount, uint8_t* palette, int16_t* densityX, int16_t* densityY,
                        int16_t* densityUnit);

// Decodes the next rows x width pixels into buffer, row y at buffer + y * pitch
// pixels; 1 byte per pixel (gray level) for a gray picture, 3 (red, green,
// blue) for a colour one. Whole MCUs are consumed: ceil(rows / mcuHeight) x
// ceil(width / mcuWidth) of them, pixels outside the area are dropped. A whole
// picture is read in full-width bands of readHeight rows (the last one
// shorter); the hybrid reader asks for blocks of at most 16 x 8 pixels in the
// order their MCUs are stored, and may move the stream between calls as long
// as it seeks back to the position it had after the previous call.
// rows <= 0 decodes nothing. Failures are not returned: test `error`.
void inputJPEG(uint16_t width, int16_t rows, size_t pitch, uint8_t* buffer);

// inputJPEG in two halves, for two threads: inputJPEGCoefficients decodes the
// coded data of the next rows x width pixels (whole MCUs, as inputJPEG consumes
// them) into jpegCoefficientCount(width, rows) coefficients; reconstructJPEG
// turns those into the pixels inputJPEG would have delivered. The first half
// keeps to the entropy decoder, the second to the inverse DCT and the colour
// conversion, so one thread may decode a band while another reconstructs the
// band before it. Failures arise in the first half only.
size_t jpegCoefficientCount(uint16_t width, int16_t rows);
void inputJPEGCoefficients(uint16_t width, int16_t rows, int16_t* coefficients);
void reconstructJPEG(uint16_t width, int16_t rows, const int16_t* coefficients, size_t pitch, uint8_t* buffer);
// True for an open arithmetic-coded stream, whose entropy decoding costs far more
// than the rest.
bool jpegArithmeticCoded();

// What the markers ahead of the first scan tell about three components: whether
// they are YCbCr, as nearly every file has them, or red, green and blue coded
// without a colour transform (cjpeg -rgb writes such files). A reader fills it
// while it walks the markers.
struct JpegColourMarkers {
    bool jfif = false;           // an APP0 segment of 14 bytes or more that starts "JFIF\0"
    bool adobe = false;          // an APP14 segment of 12 bytes or more that starts "Adobe"
    uint8_t adobeTransform = 0;  // byte 11 of the last such APP14 segment
};
// True when the three components of a frame with these component identifiers are
// red, green and blue rather than YCbCr, as libjpeg decides it: a JFIF marker
// means YCbCr; otherwise an Adobe marker decides (transform 0: RGB; anything
// else: YCbCr); without either, the identifiers 'R', 'G', 'B' mean RGB and any
// others YCbCr.
bool jpegComponentsAreRgb(const JpegColourMarkers& markers, const uint16_t ids[3]);
// True while the open picture's three components are red, green and blue.
bool jpegRgbCoded();

// Releases every table and buffer of the decoder and closes its stream (also
// a stream passed in). Safe after a failed readJPEgHeader and when idle.
void finishJPEgRead();

// Inverse DCT of one 8 x 8 block, in place: on entry entry 8v + u holds the
// dequantized coefficient F(v, u); on return entry 8y + x holds the sample
// s(y, x), level-shifted, clamped to -128 ... 127.
void idct(int16_t* block);
