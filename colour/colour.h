// Colour reduction: true-colour pictures to at most 256 palette colours.
//
// The work of one picture runs in three stages, all keyed on the 5-bit colour
// cube: a pixel (R, G, B) of 8 bits per primary falls into the cell
//
//     (R >> 3) << 10 | (G >> 3) << 5 | (B >> 3)          (0 ... 32767)
//
// 1. Histogram and median cut. While the picture is decoded band by band its
//    pixels are counted in a histogram of 32768 saturating 16-bit counters.
//    Heckbert's median cut then splits the cube into at most 256 boxes, each
//    box's pixel-weighted mean becomes a palette colour, and the palette is
//    ordered (darkest first, brightest at index 7, otherwise by frequency).
//    The index of each box is written into every cell of the box in
//    `backwardTable`.
// 2. Inverse palette. `makeBackwardTable` turns the backward table into an
//    exact nearest-colour map under the weighted distance
//    (30 dR)^2 + (59 dG)^2 + (11 dB)^2 between a cell's representative colour
//    (level L stands for L * 255 / 31) and each palette colour.
// 3. Mapping. `ditherBand` maps RGB bands to palette indices through the
//    table with Floyd-Steinberg error diffusion that runs across bands as if
//    the picture were one piece.
//
// Per picture: startHistogram, addToHistogram for every band, heckbertQuantize,
// getHeckbertPalette, makeBackwardTable, startDither, ditherBand for every band,
// freeBackwardTable. A picture that brings its own palette (the GIF stream of a
// hybrid file) skips the first stage: allocBackwardTable, makeBackwardTable, ...
//
// Failures are recorded through the failure state of common/failure.h.
#pragma once

#include <cstdint>

// ---- Histogram and median-cut palette ----

// 32768 counters, one per cube cell; allocated once per run.
extern uint16_t* histogram;
// 32768 palette indices, one per cube cell; allocated per picture.
extern uint8_t* backwardTable;

// Once at start-up. Fails with "Not enough memory to generate histogram for Heckbert\n".
int allocHistogram();
// Releases the histogram (end of run).
void freeHistogram();
// Before the first band of each picture: clears the counters and sets up the box pool.
// Fails with "Out of memory during Heckbert Quantization\n".
void startHistogram();
// Counts rows * width pixels of 3 bytes (red, green, blue), rows without gaps.
void addToHistogram(uint16_t width, int rows, const uint8_t* pixels);
// After the last band: median cut, palette order, backward table (allocated here).
void heckbertQuantize();
// Stores the palette: colourCount = n (1 ... 256), entry i at colourTable[3 * i].
// colourTable has room for 256 entries.
void getHeckbertPalette(uint8_t* colourTable, int16_t& colourCount);

// Allocates `backwardTable` zero-filled. Fails with
// "Out of Memory:  can't malloc backwardTable\n".
void allocBackwardTable();
void freeBackwardTable();

// ---- Inverse palette ----

// Completes `backwardTable` (which must exist, entries below colourCount serving as
// first guesses) into the nearest-colour map of the colourCount (1 ... 256) colours
// of colourTable. Writes 8 progress dots to standard error.
void makeBackwardTable(int16_t colourCount, const uint8_t* colourTable);

// ---- Pixel mapping and dithering ----

// Before the first band of a picture, once `backwardTable` is complete: the picture
// width, its colour table (the one given to the GIF writer; `backwardTable` must map
// onto it, and its colours are taken here) and the two error rows
// the caller owns, each (width + 1) * 3 int16_t, zero-filled. The error rows must
// stay allocated until the last band has been dithered.
void startDither(uint16_t width, const uint8_t* colourTable, int16_t* errorRow0, int16_t* errorRow1);
// Dithers rows rows of width pixels (3 bytes each, rows without gaps) into rows of
// width palette indices; successive calls continue the picture downward.
void ditherBand(int rows, const uint8_t* rgbBand, uint8_t* indexBand);
// Maps one row: reads the errors flowing into it from currentErrors, collects the
// errors for the row below in nextErrors (entries of three int16_t, red, green, blue,
// in sixteenths of a level).
void ditherRow(uint16_t width, int16_t* nextErrors, int16_t* currentErrors, uint8_t* indexRow,
               const uint8_t* rgbRow);
