// Counting the colours of a full block, to tell flat blocks from busy ones.
//
// A full block is 16 x 8 palette indices, read where they lie in the band (its
// rows stride bytes apart): a copy of the block just made would cost the
// vector kernel a stalled load per row pair, as a 32-byte load cannot take its
// bytes from two recent 16-byte stores. The count is the number of distinct
// indices, but no more than the limit: the count stops there, since a block of
// that many colours is busy whatever else it holds. Every kernel gives the
// same count.
//
// The portable kernel walks the pixels once, marking each index seen with a
// stamp that changes from block to block (no table to clear), and stops at the
// limit. A flat block, the common kind in a smooth picture, is walked to its
// end: 128 loads, look-ups and branches.
//
// The AVX2 kernel (x86kernels.cpp) turns that around and looks for colours
// instead of pixels, one comparison of the whole block per colour.
#include <cstring>

#include "common/kernels.h"
#include "mirvane/mirvane.h"

namespace {

uint32_t seenStamp[256];
uint32_t currentStamp = 0;

int countPortable(const uint8_t* block, size_t stride, int limit) {
    if (++currentStamp == 0) {
        std::memset(seenStamp, 0, sizeof seenStamp);
        currentStamp = 1;
    }
    int distinct = 0;
    for (int r = 0; r < bandRowCount; r++) {
        const uint8_t* row = block + r * stride;
        for (int c = 0; c < blockWidthPixels; c++) {
            if (seenStamp[row[c]] != currentStamp) {
                seenStamp[row[c]] = currentStamp;
                if (++distinct >= limit) return distinct;
            }
        }
    }
    return distinct;
}

}  // namespace

const ColourCountKernel colourCountKernels[] = {
    {"portable", anyProcessor, countPortable},
#if defined(__x86_64__)
    {"avx2", processorHasAvx2, countColoursAvx2},
#endif
};
const int colourCountKernelCount = sizeof colourCountKernels / sizeof colourCountKernels[0];

static const ColourCountKernel* const colourCountInUse =
    bestSupportedKernel(colourCountKernels, colourCountKernelCount);

int countBlockColours(const uint8_t* block, size_t stride, int limit) {
    return colourCountInUse->count(block, stride, limit);
}

const char* colourCountKernelName() { return colourCountInUse->name; }
