// Internal interface between the stages of the colour reduction.
#pragma once

#include <cstdint>

// Cells of the 5-bit colour cube.
constexpr int cubeCells = 32768;

// Adds counted pixels to the first box of the median cut (the whole cube); the
// histogram counts them, the median cut keeps the total.
void addToFirstBox(uint32_t pixels);

// makeBackwardTable with the search terms either from precomputed tables
// (useTermTables) or computed as needed; both give the same table.
void makeBackwardTableMode(int16_t colourCount, const uint8_t* colourTable, bool useTermTables);
