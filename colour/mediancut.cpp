// Heckbert's median cut: at most 256 palette colours from the colour histogram.
//
// The 5-bit colour cube starts as one box. A box is always kept shrunk to the
// bounding box of its non-empty cells. Repeatedly the box holding the most
// counted pixels (that is not a single cell) is cut in two across its widest
// axis, the axes weighted by their share of luminance (red 30, green 59,
// blue 11), at the level where the running sum of its projection onto that axis
// first reaches half of its pixels. The cutting stops when 256 boxes exist or
// every box is a single cell, so a picture with at most 256 occupied cells gets
// exactly one box per cell.
//
// Each box's palette colour is the mean level of its pixels on each axis
// (truncated), expanded to 8 bits as L * 255 / 31. The palette is ordered by
// pixel count, most frequent first, then the darkest colour is moved to index 0
// and, with 8 colours or more, the brightest to index 7. Finally each box writes
// its palette index into all of its cells of the backward table, a first guess
// that the inverse palette stage refines into an exact nearest-colour map.
//
// Only a box's pixel count is kept; every other statistic is summed from the
// histogram when it is needed.

#include <algorithm>
#include <cstdlib>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "common/failure.h"

namespace {

constexpr int maxBoxes = 256;

struct ColourBox {
    ColourBox* next;
    ColourBox* prev;
    int16_t min0, max0;  // red levels, inclusive
    int16_t min1, max1;  // green levels
    int16_t min2, max2;  // blue levels
    uint32_t count;      // counted pixels inside
};

ColourBox* boxPool = nullptr;
ColourBox* freeBoxes = nullptr;
ColourBox* usedBoxes = nullptr;  // newest first

// Result of the last median cut.
int16_t paletteSize = 0;
uint8_t paletteColours[maxBoxes * 3];

inline uint32_t cellIndex(int r, int g, int b) { return uint32_t(r) << 10 | uint32_t(g) << 5 | uint32_t(b); }

// Moves the head of the free list to the head of the list in use.
ColourBox* takeFreeBox() {
    ColourBox* box = freeBoxes;
    freeBoxes = box->next;
    if (freeBoxes != nullptr) freeBoxes->prev = nullptr;
    box->prev = nullptr;
    box->next = usedBoxes;
    if (usedBoxes != nullptr) usedBoxes->prev = box;
    usedBoxes = box;
    return box;
}

void releaseBoxes() {
    std::free(boxPool);
    boxPool = freeBoxes = usedBoxes = nullptr;
}

// Shrinks a box to the bounding box of its non-empty cells. Narrowing the axes
// one after the other, each against the bounds already narrowed, ends in this
// same bounding box, so one pass over the cells gives it. An empty box keeps its
// bounds.
void shrinkBox(ColourBox& box) {
    int lo0 = 32, hi0 = -1, lo1 = 32, hi1 = -1, lo2 = 32, hi2 = -1;
    for (int r = box.min0; r <= box.max0; ++r) {
        for (int g = box.min1; g <= box.max1; ++g) {
            const uint16_t* row = histogram + cellIndex(r, g, 0);
            int first = -1, last = -1;
            for (int b = box.min2; b <= box.max2; ++b) {
                if (row[b] != 0) {
                    if (first < 0) first = b;
                    last = b;
                }
            }
            if (first < 0) continue;
            if (r < lo0) lo0 = r;
            if (r > hi0) hi0 = r;
            if (g < lo1) lo1 = g;
            if (g > hi1) hi1 = g;
            if (first < lo2) lo2 = first;
            if (last > hi2) hi2 = last;
        }
    }
    if (hi0 < 0) return;
    box.min0 = int16_t(lo0), box.max0 = int16_t(hi0);
    box.min1 = int16_t(lo1), box.max1 = int16_t(hi1);
    box.min2 = int16_t(lo2), box.max2 = int16_t(hi2);
}

// The box with the most pixels that can still be cut; the newest on equal counts.
ColourBox* selectBox() {
    ColourBox* best = nullptr;
    for (ColourBox* box = usedBoxes; box != nullptr; box = box->next) {
        const bool singleCell = box->min0 == box->max0 && box->min1 == box->max1 && box->min2 == box->max2;
        if (singleCell) continue;
        if (best == nullptr || box->count > best->count) best = box;
    }
    return best;
}

void splitBox(ColourBox& box) {
    const int d0 = (box.max0 - box.min0) * 30;
    const int d1 = (box.max1 - box.min1) * 59;
    const int d2 = (box.max2 - box.min2) * 11;
    const int axis = (d0 > d1 && d0 > d2) ? 0 : (d1 > d2 ? 1 : 2);
    const int lo = axis == 0 ? box.min0 : axis == 1 ? box.min1 : box.min2;
    const int hi = axis == 0 ? box.max0 : axis == 1 ? box.max1 : box.max2;

    // Projection of the box on the axis: pixels per level.
    uint32_t projection[32] = {};
    for (int r = box.min0; r <= box.max0; ++r) {
        for (int g = box.min1; g <= box.max1; ++g) {
            const uint16_t* row = histogram + cellIndex(r, g, 0);
            uint32_t rowSum = 0;
            for (int b = box.min2; b <= box.max2; ++b) {
                if (axis == 2) projection[b] += row[b];
                else rowSum += row[b];
            }
            if (axis == 0) projection[r] += rowSum;
            else if (axis == 1) projection[g] += rowSum;
        }
    }

    const uint32_t half = box.count / 2;
    int split = hi;
    uint32_t running = 0;
    for (int v = lo; v <= hi; ++v) {
        running += projection[v];
        if (running >= half) {
            split = v;
            break;
        }
    }
    if (split == lo) split = lo + 1;

    uint32_t lower = 0, upper = 0;
    for (int v = lo; v < split; ++v) lower += projection[v];
    for (int v = split; v <= hi; ++v) upper += projection[v];

    ColourBox& part = *takeFreeBox();
    part.min0 = box.min0, part.max0 = box.max0;
    part.min1 = box.min1, part.max1 = box.max1;
    part.min2 = box.min2, part.max2 = box.max2;
    part.count = lower;
    box.count = upper;
    const int16_t below = int16_t(split - 1);
    const int16_t above = int16_t(split);
    if (axis == 0) part.max0 = below, box.min0 = above;
    else if (axis == 1) part.max1 = below, box.min1 = above;
    else part.max2 = below, box.min2 = above;
    shrinkBox(part);
    shrinkBox(box);
}

// Mean colour of a box as 8-bit values; returns its pixel total.
uint32_t boxColour(const ColourBox& box, uint8_t* colour) {
    uint64_t total = 0, sum0 = 0, sum1 = 0, sum2 = 0;
    for (int r = box.min0; r <= box.max0; ++r) {
        for (int g = box.min1; g <= box.max1; ++g) {
            const uint16_t* row = histogram + cellIndex(r, g, 0);
            uint64_t rowTotal = 0, rowBlue = 0;
            for (int b = box.min2; b <= box.max2; ++b) {
                rowTotal += row[b];
                rowBlue += uint64_t(row[b]) * uint64_t(b);
            }
            total += rowTotal;
            sum0 += rowTotal * uint64_t(r);
            sum1 += rowTotal * uint64_t(g);
            sum2 += rowBlue;
        }
    }
    // Only a picture without pixels has an empty box; it gets black.
    const uint64_t divisor = total != 0 ? total : 1;
    colour[0] = uint8_t(sum0 / divisor * 255 / 31);
    colour[1] = uint8_t(sum1 / divisor * 255 / 31);
    colour[2] = uint8_t(sum2 / divisor * 255 / 31);
    return uint32_t(total);
}

// Orders the colours[n] (by index i) of keys[n]; returns pos[i].
void orderPalette(int n, const uint32_t* keys, const uint8_t* colours, uint8_t* pos) {
    int order[maxBoxes];
    for (int j = 0; j < n; ++j) order[j] = j;
    // Shell sort, most pixels first.
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; ++i) {
            for (int j = i - gap; j >= 0 && keys[order[j + gap]] > keys[order[j]]; j -= gap) {
                const int t = order[j];
                order[j] = order[j + gap];
                order[j + gap] = t;
            }
        }
    }
    int darkest = 0, brightest = 0;
    int darkLevel = 768, brightLevel = 0;
    for (int j = 0; j < n; ++j) {
        const uint8_t* c = colours + 3 * order[j];
        const int brightness = c[0] + c[1] + c[2];
        if (brightness < darkLevel) darkLevel = brightness, darkest = j;
        if (brightness > brightLevel) brightLevel = brightness, brightest = j;
    }
    int t = order[0];
    order[0] = order[darkest];
    order[darkest] = t;
    if (n >= 8) {
        // The brightest colour may just have been moved by the exchange above.
        if (brightest == 0) brightest = darkest;
        else if (brightest == darkest) brightest = 0;
        t = order[7];
        order[7] = order[brightest];
        order[brightest] = t;
    }
    for (int j = 0; j < n; ++j) pos[order[j]] = uint8_t(j);
}

}  // namespace

void startHistogram() {
    releaseBoxes();
    paletteSize = 0;
    if (!allocHistogram()) return;  // normally done once at start-up
    boxPool = static_cast<ColourBox*>(std::calloc(maxBoxes, sizeof(ColourBox)));
    if (boxPool == nullptr) {
        panic("Out of memory during Heckbert Quantization\n");
        return;
    }
    for (int i = 0; i < maxBoxes; ++i) {
        boxPool[i].next = i + 1 < maxBoxes ? &boxPool[i + 1] : nullptr;
        boxPool[i].prev = i > 0 ? &boxPool[i - 1] : nullptr;
    }
    freeBoxes = boxPool;
    ColourBox& first = *takeFreeBox();
    std::fill(histogram, histogram + cubeCells, uint16_t(0));
    first.min0 = first.min1 = first.min2 = 0;
    first.max0 = first.max1 = first.max2 = 31;
    first.count = 0;
}

void addToFirstBox(uint32_t pixels) {
    // The first box is the last one on the list in use; before the cut it is the only one.
    if (usedBoxes != nullptr) usedBoxes->count += pixels;
}

void heckbertQuantize() {
    if (boxPool == nullptr) {
        internalPanic(20);
        return;
    }
    shrinkBox(*usedBoxes);
    while (freeBoxes != nullptr) {
        ColourBox* box = selectBox();
        if (box == nullptr) break;
        splitBox(*box);
    }

    uint32_t* keys = static_cast<uint32_t*>(std::malloc(maxBoxes * sizeof(uint32_t)));
    if (keys == nullptr) {
        releaseBoxes();
        panic("Out of memory in Heckbert\n");
        return;
    }
    int n = 0;
    for (ColourBox* box = usedBoxes; box != nullptr; box = box->next, ++n)
        keys[n] = boxColour(*box, paletteColours + 3 * n);

    uint8_t pos[maxBoxes];
    orderPalette(n, keys, paletteColours, pos);
    std::free(keys);

    // Put the colours at their places.
    uint8_t unordered[maxBoxes * 3];
    std::copy(paletteColours, paletteColours + 3 * n, unordered);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) paletteColours[3 * pos[i] + k] = unordered[3 * i + k];
    paletteSize = int16_t(n);

    allocBackwardTable();
    if (error != 0) {
        releaseBoxes();
        return;
    }
    int i = 0;
    for (ColourBox* box = usedBoxes; box != nullptr; box = box->next, ++i) {
        for (int r = box->min0; r <= box->max0; ++r)
            for (int g = box->min1; g <= box->max1; ++g) {
                uint8_t* row = backwardTable + cellIndex(r, g, 0);
                for (int b = box->min2; b <= box->max2; ++b) row[b] = pos[i];
            }
    }
    releaseBoxes();
}

void getHeckbertPalette(uint8_t* colourTable, int16_t& colourCount) {
    colourCount = paletteSize;
    std::copy(paletteColours, paletteColours + 3 * paletteSize, colourTable);
}
