// Pixel mapping with Floyd-Steinberg error diffusion.
//
// Every pixel is mapped through the backward table (one palette index per cell
// of the 5-bit cube) after the error diffused into it has been added, and the
// difference between that value and the chosen palette colour is passed on to
// its unprocessed neighbours, in sixteenths:
//
//              pixel   7/16
//     3/16     5/16    1/16
//
// Rows run left to right. The error entering a pixel is rounded to whole levels,
// q = (e + 8) >> 4, and limited to -128 ... 128; the value looked up is limited
// to 0 ... 255 while the error passed on is taken from the unlimited value. A
// pixel value with its error lies in -128 ... 383, so an error is at most 383
// levels, and no entry ever sums more than 16 of them (16 x 383 < 32768): 16-bit
// errors suffice. The first pixel of a row sends nothing below-left; what the
// last pixel sends right and below-right is lost.
//
// Two error rows of width + 1 entries (red, green, blue) hold the errors flowing
// into the current row and those collected for the row below; they change roles
// at every row, also across bands, so a picture dithered in bands comes out as it
// would in one piece.
//
// The shares that go to the right and to the row below are held aside until an
// entry is complete, so each entry of the row below is written once; the values
// are those of adding each share into the rows as it arises. The rows of a band
// are dithered side by side, each a little behind the one above (see
// ditherGroup), which gives the same result as row after row.

#include <array>
#include <cstring>
#include <utility>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "colour/dithergroup.h"
#include "common/common.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Picture being dithered.
uint16_t ditherWidth = 0;
const uint8_t* ditherPalette = nullptr;
int16_t* currentErrors = nullptr;  // errors flowing into the row being processed
int16_t* nextErrors = nullptr;     // errors collected for the row below

// Pixel value plus error (-128 ... 383) to its cube level, limited to 0 ... 255,
// cut to 5 bits and put in place in the cell index.
constexpr int valueOffset = 128;
constexpr int valueRange = 512;

constexpr std::array<uint16_t, valueRange> makeLevelTable(int shift) {
    std::array<uint16_t, valueRange> table{};
    for (int i = 0; i < valueRange; ++i) {
        const int v = i < valueOffset ? 0 : i > valueOffset + 255 ? 255 : i - valueOffset;
        table[i] = uint16_t((v >> 3) << shift);
    }
    return table;
}
constexpr std::array<uint16_t, valueRange> redCell = makeLevelTable(10);
constexpr std::array<uint16_t, valueRange> greenCell = makeLevelTable(5);
constexpr std::array<uint16_t, valueRange> blueCell = makeLevelTable(0);

inline int cellOf(int r, int g, int b) {
    return redCell[r + valueOffset] | greenCell[g + valueOffset] | blueCell[b + valueOffset];
}

// Whole levels of an error in sixteenths, rounded and limited to -128 ... 128.
inline int errorLevels(int e) {
    int q = (e + 8) >> 4;
    q = q < -128 ? -128 : q;
    return q > 128 ? 128 : q;
}

// One row being dithered: where its pixels, errors and indices are, and the
// errors still on their way: the share of the last pixel for the pixel to its
// right (7d), entry x - 1 of the row below still without its last share (3d of
// pixel x), and entry x with only its first share (1d of pixel x - 1). Entries
// below are written once, when they are complete.
struct RowWork {
    const uint8_t* rgb;
    const int16_t* current;
    int16_t* next;
    uint8_t* index;
    int rightR, rightG, rightB;
    int belowLeftR, belowLeftG, belowLeftB;
    int belowR, belowG, belowB;
};

inline void startRow(RowWork& row, int16_t* next, int16_t* current, uint8_t* indexRow, const uint8_t* rgbRow) {
    row = RowWork{rgbRow, current, next, indexRow, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Maps pixel x of a row and hands its error on.
inline void ditherPixel(RowWork& row, int x, const uint8_t* palette, const uint8_t* table) {
    const uint8_t* pixel = row.rgb + 3 * x;
    const int16_t* in = row.current + 3 * x;
    const int r = pixel[0] + errorLevels(in[0] + row.rightR);
    const int g = pixel[1] + errorLevels(in[1] + row.rightG);
    const int b = pixel[2] + errorLevels(in[2] + row.rightB);
    const int index = table[cellOf(r, g, b)];
    row.index[x] = uint8_t(index);
    const uint8_t* colour = palette + 3 * index;
    const int dR = r - colour[0], dG = g - colour[1], dB = b - colour[2];
    row.rightR = 7 * dR, row.rightG = 7 * dG, row.rightB = 7 * dB;
    if (x > 0) {
        int16_t* out = row.next + 3 * (x - 1);
        out[0] = int16_t(row.belowLeftR + 3 * dR);
        out[1] = int16_t(row.belowLeftG + 3 * dG);
        out[2] = int16_t(row.belowLeftB + 3 * dB);
    }
    row.belowLeftR = row.belowR + 5 * dR, row.belowLeftG = row.belowG + 5 * dG, row.belowLeftB = row.belowB + 5 * dB;
    row.belowR = dR, row.belowG = dG, row.belowB = dB;
}

// After the last pixel (x = width - 1): the two entries below that are left.
inline void finishRow(RowWork& row, int width) {
    int16_t* tail = row.next + 3 * width;
    if (width > 0) {
        tail[-3] = int16_t(row.belowLeftR), tail[-2] = int16_t(row.belowLeftG), tail[-1] = int16_t(row.belowLeftB);
    }
    tail[0] = int16_t(row.belowR), tail[1] = int16_t(row.belowG), tail[2] = int16_t(row.belowB);
}

// The plain kernel: RowWork and the functions above.
struct PlainRow {
    RowWork row;
    void start(int16_t* next, int16_t* current, uint8_t* indexRow, const uint8_t* rgbRow) {
        startRow(row, next, current, indexRow, rgbRow);
    }
    inline void pixel(int x, int width) {
        ditherPixel(row, x, ditherPalette, backwardTable);
        if (x == width - 1) finishRow(row, width);
    }
    inline void inside(int x) { ditherPixel(row, x, ditherPalette, backwardTable); }
};

void ditherGroupPlain(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                      uint8_t* index) {
    ditherGroupWith<PlainRow>(rows, width, errorsA, errorsB, rgb, index);
}

#if defined(__x86_64__) || defined(__i386__)
// The vector kernel: the three primaries of a pixel side by side in the 16-bit
// lanes of one register (red, green, blue, and a fourth lane whose value is never
// used), the same integer steps as ditherPixel. Every value fits 16 bits: a pixel
// value with its error lies in -128 ... 383 and an error entry sums at most 16
// of them. The 1/2 that rounds the incoming error is added to the share sent
// right once, when it is made.
//
// An error entry is written as 4 lanes, 8 bytes: the fourth lane writes over the
// red of entry x (there is always one, the rows have width + 1 entries), which
// this row writes whole at its next pixel, before any row reads it, while the row
// above has read its entry x already. The last entries of a row are stored lane
// by lane.
uint8_t paletteWide[256 * 4];  // ditherPalette, 4 bytes a colour (the fourth 0)
// For the AVX-512 kernel: ditherPalette as 16-bit lanes (the fourth 0), and the
// backward table indexed by (B >> 3) << 10 | (G >> 3) << 5 | (R >> 3), the order
// in which a bit gather (pext) of the three limited bytes yields the levels.
alignas(16) uint64_t paletteLanes[256];
uint8_t gatheredTable[cubeCells];

// The top 5 bits of the three low bytes of x, packed: (x >> 3 & 31) | (x >> 11 &
// 31) << 5 | (x >> 19 & 31) << 10. Written as the instruction itself: the row
// code is shared with kernels built without BMI2, which could not inline the
// intrinsic; only the kernel that runs on processors with BMI2 reaches it.
inline uint32_t gatherLevels(uint32_t x) {
    uint32_t levels;
    asm("pextl %2, %1, %0" : "=r"(levels) : "r"(x), "r"(0x00F8F8F8u));
    return levels;
}

// GatherCell: the cell is found by a saturating narrowing to bytes (the limit to
// 0 ... 255) and one bit gather, through gatheredTable and paletteLanes; otherwise
// by limits, shifts and a multiply-add, through backwardTable and paletteWide.
template <bool GatherCell>
struct VectorRow {
    const uint8_t* rgb;
    const int16_t* current;
    int16_t* next;
    uint8_t* index;
    __m128i rightRounded;  // 7d of the last pixel, plus 8
    __m128i belowLeft;     // entry x - 1 below without its last share
    __m128i below;         // entry x below with its first share only

    void start(int16_t* nextRow, int16_t* currentRow, uint8_t* indexRow, const uint8_t* rgbRow) {
        rgb = rgbRow, current = currentRow, next = nextRow, index = indexRow;
        rightRounded = _mm_set1_epi16(8);
        belowLeft = below = _mm_setzero_si128();
    }

    [[gnu::always_inline]] inline void pixel(int x, int width) { step<true>(x, width); }
    // A pixel neither first nor last in its row.
    [[gnu::always_inline]] inline void inside(int x) { step<false>(x, 0); }

    template <bool Edge>
    [[gnu::always_inline]] inline void step(int x, int width) {
        const __m128i zero = _mm_setzero_si128();
        const uint8_t* p = rgb + 3 * x;
        uint32_t packed;
        if (!Edge || x != width - 1) std::memcpy(&packed, p, 4);
        else packed = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;  // the row's last byte
        const __m128i value = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(packed)), zero);
        // Red and green, then blue: two loads that each lie inside the one store that
        // wrote the entry, so the processor hands the stored value straight on (an
        // 8-byte load would also take in the red of entry x + 1, written by the row
        // above an instant ago, and wait for both stores to reach the cache).
        int32_t redGreen;
        std::memcpy(&redGreen, current + 3 * x, 4);
        const __m128i in = _mm_insert_epi16(_mm_cvtsi32_si128(redGreen), current[3 * x + 2], 2);
        __m128i q = _mm_srai_epi16(_mm_add_epi16(in, rightRounded), 4);
        q = _mm_min_epi16(_mm_max_epi16(q, _mm_set1_epi16(-128)), _mm_set1_epi16(128));
        const __m128i v = _mm_add_epi16(value, q);
        __m128i colour;
        if constexpr (GatherCell) {
            const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
            const int chosen = gatheredTable[gatherLevels(bytes)];
            index[x] = uint8_t(chosen);
            colour = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(paletteLanes + chosen));
        } else {
            const __m128i level = _mm_srli_epi16(_mm_min_epi16(_mm_max_epi16(v, zero), _mm_set1_epi16(255)), 3);
            // red * 1024 + green * 32 in the first 32-bit lane, blue in the second.
            const __m128i parts = _mm_madd_epi16(level, _mm_setr_epi16(1024, 32, 1, 0, 0, 0, 0, 0));
            const int cell = _mm_cvtsi128_si32(_mm_add_epi32(parts, _mm_srli_epi64(parts, 32)));
            const int chosen = backwardTable[cell];
            index[x] = uint8_t(chosen);
            uint32_t colourBytes;
            std::memcpy(&colourBytes, paletteWide + 4 * chosen, 4);
            colour = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(colourBytes)), zero);
        }
        const __m128i d = _mm_sub_epi16(v, colour);
        rightRounded = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(7)), _mm_set1_epi16(8));
        if (!Edge || x > 0) {
            const __m128i out = _mm_add_epi16(belowLeft, _mm_mullo_epi16(d, _mm_set1_epi16(3)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(next + 3 * (x - 1)), out);
        }
        belowLeft = _mm_add_epi16(below, _mm_mullo_epi16(d, _mm_set1_epi16(5)));
        below = d;
        if (Edge && x == width - 1) finish(width);
    }

    void finish(int width) {
        int16_t* tail = next + 3 * width;
        tail[-3] = int16_t(_mm_extract_epi16(belowLeft, 0));
        tail[-2] = int16_t(_mm_extract_epi16(belowLeft, 1));
        tail[-1] = int16_t(_mm_extract_epi16(belowLeft, 2));
        tail[0] = int16_t(_mm_extract_epi16(below, 0));
        tail[1] = int16_t(_mm_extract_epi16(below, 1));
        tail[2] = int16_t(_mm_extract_epi16(below, 2));
    }
};

void ditherGroupSse2(int rows, int width, int16_t* errorsA, int16_t* errorsB, const uint8_t* rgb,
                     uint8_t* index) {
    ditherGroupWith<VectorRow<false>>(rows, width, errorsA, errorsB, rgb, index);
}

// The same code in the 3-operand encoding, with the 32 registers of AVX-512 where
// there are.
[[gnu::target("avx2")]] void ditherGroupAvx2(int rows, int width, int16_t* errorsA, int16_t* errorsB,
                                             const uint8_t* rgb, uint8_t* index) {
    ditherGroupWith<VectorRow<false>>(rows, width, errorsA, errorsB, rgb, index);
}
// With AVX-512 also the bit gather (BMI2, fast on every processor with AVX-512).
[[gnu::target("avx512f,avx512bw,avx512vl")]] void ditherGroupAvx512(int rows, int width, int16_t* errorsA,
                                                                    int16_t* errorsB, const uint8_t* rgb,
                                                                    uint8_t* index) {
    ditherGroupWith<VectorRow<true>>(rows, width, errorsA, errorsB, rgb, index);
}
#endif

using GroupKernel = void (*)(int, int, int16_t*, int16_t*, const uint8_t*, uint8_t*);

GroupKernel groupKernelOf(DitherKernel kernel) {
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
        case DitherKernel::sse2: return ditherGroupSse2;
        case DitherKernel::avx2: return ditherGroupAvx2;
        case DitherKernel::avx512: return ditherGroupAvx512;
#endif
#if defined(__wasm_simd128__)
        case DitherKernel::wasmSimd: return ditherGroupWasmSimd;
#endif
        default: return ditherGroupPlain;
    }
}

// The kernel that ditherBand uses for the picture begun last.
GroupKernel groupKernel = ditherGroupPlain;
int kernelOverride = -1;  // a kernel set by setDitherKernel, or -1

}  // namespace

const char* ditherKernelName(DitherKernel kernel) {
    switch (kernel) {
        case DitherKernel::sse2: return "sse2";
        case DitherKernel::avx2: return "avx2";
        case DitherKernel::avx512: return "avx512";
        case DitherKernel::wasmSimd: return "wasm-simd";
        default: return "scalar";
    }
}

bool ditherKernelSupported(DitherKernel kernel) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    switch (kernel) {
        case DitherKernel::scalar: return true;
        case DitherKernel::sse2: return __builtin_cpu_supports("sse2");
        case DitherKernel::avx2: return processorHasAvx2();
        case DitherKernel::avx512: return processorHasAvx512() && processorHasBmi2();
        case DitherKernel::wasmSimd: return false;
    }
    return false;
#else
    return kernel == DitherKernel::scalar || (kernel == DitherKernel::wasmSimd && processorHasWasmSimd());
#endif
}

DitherKernel activeDitherKernel() {
    if (kernelOverride >= 0) return static_cast<DitherKernel>(kernelOverride);
    static const DitherKernel best = [] {
        for (DitherKernel k : {DitherKernel::wasmSimd, DitherKernel::avx512, DitherKernel::avx2, DitherKernel::sse2})
            if (ditherKernelSupported(k)) return k;
        return DitherKernel::scalar;
    }();
    return best;
}

void setDitherKernel(int kernel) { kernelOverride = kernel; }

void startDither(uint16_t width, const uint8_t* colourTable, int16_t* errorRow0, int16_t* errorRow1) {
    ditherWidth = width;
    ditherPalette = colourTable;
    groupKernel = groupKernelOf(activeDitherKernel());
#if defined(__x86_64__) || defined(__i386__)
    widenPalette(colourTable, backwardTable, cubeCells, paletteWide);
    if (groupKernel == ditherGroupAvx512) {
        for (int i = 0; i < 256; ++i)
            paletteLanes[i] = uint64_t(paletteWide[4 * i]) | uint64_t(paletteWide[4 * i + 1]) << 16 |
                              uint64_t(paletteWide[4 * i + 2]) << 32;
        if (backwardTable != nullptr)
            for (int cell = 0; cell < cubeCells; ++cell)
                gatheredTable[(cell & 31) << 10 | (cell & (31 << 5)) | cell >> 10] = backwardTable[cell];
    }
#endif
#if defined(__wasm_simd128__)
    startDitherWasmSimd(colourTable);
#endif
    currentErrors = errorRow0;
    nextErrors = errorRow1;
}

void ditherRow(uint16_t width, int16_t* next, int16_t* current, uint8_t* indexRow, const uint8_t* rgbRow) {
    RowWork row;
    startRow(row, next, current, indexRow, rgbRow);
    for (int x = 0; x < width; ++x) ditherPixel(row, x, ditherPalette, backwardTable);
    finishRow(row, width);
}

void ditherBand(int rows, const uint8_t* rgbBand, uint8_t* indexBand) {
    if (backwardTable == nullptr || ditherPalette == nullptr || currentErrors == nullptr) {
        internalPanic(22);
        return;
    }
    const int width = ditherWidth;
    if (width == 0) {
        // Nothing to map; the errors of an empty row are all 0.
        for (int y = 0; y < rows; ++y) {
            std::swap(currentErrors, nextErrors);
            nextErrors[0] = nextErrors[1] = nextErrors[2] = 0;
        }
        return;
    }
    for (int y = 0; y < rows; y += groupRows) {
        const int group = rows - y < groupRows ? rows - y : groupRows;
        // Each row exchanges the roles of the two error rows.
        groupKernel(group, width, nextErrors, currentErrors, rgbBand + size_t(y) * width * 3,
                    indexBand + size_t(y) * width);
        if (group % 2 != 0) std::swap(currentErrors, nextErrors);
    }
}
