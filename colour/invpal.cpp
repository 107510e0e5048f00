// Inverse palette: the nearest palette colour for every cell of the 5-bit cube.
//
// A cell (r, g, b) of levels 0 ... 31 stands for the colour (v(r), v(g), v(b))
// with v(L) = L * 255 / 31, so that levels 0 and 31 are exactly 0 and 255. The
// distance to a palette colour (R, G, B) weighs each primary by its share of
// luminance:
//
//     900 (v(r) - R)^2 + 3481 (v(g) - G)^2 + 121 (v(b) - B)^2
//   = (30 dR)^2 + (59 dG)^2 + (11 dB)^2              (< 2^29, fits 32 bits)
//
// The search for a cell is exact, yet looks at few colours. The palette is
// sorted by green; for each green level a binary search finds the place of the
// colour closest in green ("mid"), and that colour and the colour already in the
// table (for a median-cut palette, the colour of the cell's own box) are the
// first candidates. The search then walks outward from mid on both sides at
// once. Places below mid have green values at or below it and places above have
// green at or above it, so on each side the green term alone only grows once
// the walk has passed the cell's green value: the first place whose green term
// is no better than the best distance ends the walk on that side, and a
// candidate is dropped as soon as its partial sum is no better. Only a strictly
// smaller distance replaces the best, so on equal distances the first candidate
// in the order mid, table entry, mid - 1, mid + 1, mid - 2, mid + 2, ... wins.
//
// Each term comes from a table of 32 levels per palette place (three tables of
// n * 32 32-bit entries), or, when those cannot be allocated, is computed from
// the palette as it is needed; the two ways give the same table.

#include <cstdio>
#include <cstdlib>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "common/failure.h"
#include "common/progress.h"

namespace {

constexpr int levels = 32;

inline int levelValue(int level) { return level * 255 / 31; }

inline uint32_t term(int weight, int value, int target) {
    const int d = value - target;
    return uint32_t(weight * d * d);
}

// Where the three terms of a place come from: rows of precomputed terms for the
// current levels (indexed by place), or the palette in green order.
struct TermSource {
    int n;
    const uint8_t* sorted;     // n colours in green order, 3 bytes each
    uint32_t* red;             // levels * n terms, level-major; null in slow mode
    uint32_t* green;
    uint32_t* blue;
};

template <bool fromTables>
struct Terms {
    // Current rows (fast) or current representative values (slow).
    const uint32_t* redRow;
    const uint32_t* greenRow;
    const uint32_t* blueRow;
    int rv, gv, bv;
    const uint8_t* sorted;

    inline uint32_t redTerm(int p) const {
        if constexpr (fromTables) return redRow[p];
        else return term(900, rv, sorted[3 * p]);
    }
    inline uint32_t greenTerm(int p) const {
        if constexpr (fromTables) return greenRow[p];
        else return term(3481, gv, sorted[3 * p + 1]);
    }
    inline uint32_t blueTerm(int p) const {
        if constexpr (fromTables) return blueRow[p];
        else return term(121, bv, sorted[3 * p + 2]);
    }
    inline uint32_t distance(int p) const { return greenTerm(p) + redTerm(p) + blueTerm(p); }
};

// Tries place p on one side of the walk; returns false when that side is done.
template <bool fromTables>
inline bool tryPlace(const Terms<fromTables>& terms, int p, int& best, uint32_t& bestDistance) {
    uint32_t d = terms.greenTerm(p);
    if (d >= bestDistance) return false;
    d += terms.redTerm(p);
    if (d < bestDistance) {
        d += terms.blueTerm(p);
        if (d < bestDistance) {
            best = p;
            bestDistance = d;
        }
    }
    return true;
}

template <bool fromTables>
void fillTable(const TermSource& source, const uint8_t* place, const uint8_t* order) {
    const int n = source.n;
    const uint8_t* sorted = source.sorted;
    Terms<fromTables> terms{};
    terms.sorted = sorted;
    int mid = 0;
    for (int g = 0; g < levels; ++g) {
        const int gv = levelValue(g);
        int lo = mid, hi = n - 1;
        while (lo <= hi) {
            mid = (lo + hi) / 2;
            const int green = sorted[3 * mid + 1];
            if (green > gv) hi = mid - 1;
            else if (green == gv) break;
            else lo = mid + 1;
        }
        if (g % 4 == 0 && progressTextShown) std::fputc('.', stderr);

        terms.gv = gv;
        if constexpr (fromTables) terms.greenRow = source.green + size_t(g) * n;
        for (int r = 0; r < levels; ++r) {
            terms.rv = levelValue(r);
            if constexpr (fromTables) terms.redRow = source.red + size_t(r) * n;
            uint8_t* cells = backwardTable + (r << 10 | g << 5);
            for (int b = 0; b < levels; ++b) {
                terms.bv = levelValue(b);
                if constexpr (fromTables) terms.blueRow = source.blue + size_t(b) * n;

                int best = mid;
                uint32_t bestDistance = terms.distance(mid);
                const int current = cells[b];
                if (current < n) {
                    const int p = place[current];
                    const uint32_t d = terms.distance(p);
                    if (d < bestDistance) best = p, bestDistance = d;
                }
                int down = mid - 1, up = mid + 1;
                while (down >= 0 || up < n) {
                    if (down >= 0) down = tryPlace(terms, down, best, bestDistance) ? down - 1 : -1;
                    if (up < n) up = tryPlace(terms, up, best, bestDistance) ? up + 1 : n;
                }
                cells[b] = order[best];
            }
        }
    }
}

}  // namespace

void makeBackwardTableMode(int16_t colourCount, const uint8_t* colourTable, bool useTermTables) {
    if (backwardTable == nullptr || colourCount < 1) {
        internalPanic(21);
        return;
    }
    const int n = colourCount > 256 ? 256 : colourCount;

    TermSource source{n, nullptr, nullptr, nullptr, nullptr};
    if (useTermTables) {
        const size_t entries = size_t(levels) * n;
        source.red = static_cast<uint32_t*>(std::malloc(entries * sizeof(uint32_t)));
        source.green = static_cast<uint32_t*>(std::malloc(entries * sizeof(uint32_t)));
        source.blue = static_cast<uint32_t*>(std::malloc(entries * sizeof(uint32_t)));
        if (source.red == nullptr || source.green == nullptr || source.blue == nullptr) {
            std::free(source.red), std::free(source.green), std::free(source.blue);
            source.red = source.green = source.blue = nullptr;
        }
    }

    // Palette places in green order (Shell sort, ascending green), and back.
    uint8_t order[256], place[256];
    for (int i = 0; i < n; ++i) order[i] = uint8_t(i);
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; ++i) {
            for (int k = i - gap; k >= 0 && colourTable[3 * order[k + gap] + 1] < colourTable[3 * order[k] + 1];
                 k -= gap) {
                const uint8_t t = order[k];
                order[k] = order[k + gap];
                order[k + gap] = t;
            }
        }
    }
    uint8_t sorted[256 * 3];
    for (int p = 0; p < n; ++p) {
        place[order[p]] = uint8_t(p);
        for (int k = 0; k < 3; ++k) sorted[3 * p + k] = colourTable[3 * order[p] + k];
    }
    source.sorted = sorted;

    if (source.red != nullptr) {
        for (int level = 0; level < levels; ++level) {
            const int v = levelValue(level);
            for (int p = 0; p < n; ++p) {
                source.red[level * n + p] = term(900, v, sorted[3 * p]);
                source.green[level * n + p] = term(3481, v, sorted[3 * p + 1]);
                source.blue[level * n + p] = term(121, v, sorted[3 * p + 2]);
            }
        }
        fillTable<true>(source, place, order);
    } else {
        fillTable<false>(source, place, order);
    }
    std::free(source.red), std::free(source.green), std::free(source.blue);
}

void makeBackwardTable(int16_t colourCount, const uint8_t* colourTable) {
    makeBackwardTableMode(colourCount, colourTable, true);
}
