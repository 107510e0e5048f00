// Colour histogram of a true-colour picture, counted band by band.
//
// Each primary is cut to its top 5 bits, so the histogram has 32 x 32 x 32 =
// 32768 cells, addressed by (R >> 3) << 10 | (G >> 3) << 5 | (B >> 3). A cell
// counter is 16 bits and stops at 65535: a pixel falling into a full cell is not
// counted at all, neither in the cell nor in the total, so that the total always
// equals the sum of the counters (the median cut relies on that).
//
// The histogram is one 64-KB block allocated once per run and cleared for each
// picture; the backward table (one palette index per cell) lives per picture.

#include "colour/colour.h"
#include "colour/colourstages.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/failure.h"

uint16_t* histogram = nullptr;
uint8_t* backwardTable = nullptr;

int allocHistogram() {
    if (histogram == nullptr) {
        histogram = static_cast<uint16_t*>(std::malloc(cubeCells * sizeof(uint16_t)));
        if (histogram == nullptr) return panic("Not enough memory to generate histogram for Heckbert\n");
    }
    // The counters are addressed by cell index from the start of the block; an
    // ordinary allocation is addressable that way here, so there is no placement
    // to check.
    return 1;
}

void freeHistogram() {
    std::free(histogram);
    histogram = nullptr;
}

void addToHistogram(uint16_t width, int rows, const uint8_t* pixels) {
    if (histogram == nullptr || rows <= 0) return;
    uint16_t* const cells = histogram;
    const size_t count = size_t(width) * size_t(rows);
    const uint8_t* p = pixels;
    const uint8_t* const end = pixels + 3 * count;
    size_t saturated = 0;
    // Every pixel but the last read as one 4-byte word (red in its low byte, as
    // the bytes lie, the next pixel's red on top), its cell index cut from that
    // word. The counter is raised unless that wraps it to 0, which only a full
    // one does: a branch the processor all but always predicts.
    for (; end - p > 3; p += 3) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
        uint16_t& cell = cells[(word & 0xF8) << 7 | (word >> 6 & 0x3E0) | (word >> 19 & 0x1F)];
        const uint16_t raised = uint16_t(cell + 1);
        if (raised == 0) {
            ++saturated;
            continue;
        }
        cell = raised;
    }
    for (; p != end; p += 3) {
        uint16_t& cell = cells[(p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)];
        const uint16_t full = cell == 0xFFFF;
        cell = uint16_t(cell + (full ^ 1));
        saturated += full;
    }
    // At most 65535 pixels per cell can ever be counted, so the total fits 32 bits.
    addToFirstBox(uint32_t(count - saturated));
}

void allocBackwardTable() {
    freeBackwardTable();
    backwardTable = static_cast<uint8_t*>(std::calloc(cubeCells, 1));
    if (backwardTable == nullptr) panic("Out of Memory:  can't malloc backwardTable\n");
}

void freeBackwardTable() {
    std::free(backwardTable);
    backwardTable = nullptr;
}
