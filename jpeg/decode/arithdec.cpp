// Arithmetic entropy decoder: the QM-coder with JPEG's model for sequential DCT
// scans (frame type SOF9), the mirror of jpeg/encode/arithenc.cpp.
//
// The decoder follows the encoder's interval. Its code register holds the code
// value relative to the bottom of the current interval. Its upper 16 bits, Cx,
// are compared with the part A - Qe at the bottom of the interval: below it the
// decision is the symbol the encoder gave that part, otherwise Cx drops by that
// part and the decision is the other symbol. When A falls below 0x8000 A and the
// register are doubled, and the register's low half takes in a new byte every
// eight doublings. The probability estimates move through the same state table
// as in the encoder, so both sides always agree on Qe.
//
// The decisions make up the block as in the encoder: DC difference with a context
// from the previous difference, then per position in zig-zag order "end of block",
// "zero or not", sign and magnitude. Unlike our encoder, other encoders may send
// conditioning values (DAC): the DC bounds L and U that separate zero, small and
// large differences, and Kx, the last position that uses the low-frequency
// magnitude bins. Components that name the same conditioning table in the scan
// header share its statistics.
//
// Bytes: 0xFF 0x00 is a data byte 0xFF. Any other marker, and the end of the file,
// end the data: from then on every byte reads as 0, which is how an encoder may
// leave out trailing zero bytes. A restart marker therefore also reads as zeros
// until the restart interval is complete; only then are the statistics, the DC
// predictions and the code register started afresh from the bytes after the
// marker. (The encoder may have cut the zeros at the end of an interval, so the
// decoder can meet the marker while the last MCUs of the interval still need
// decisions.)
//
// Damaged data: a run of zeros past position 63 or a magnitude category past X15
// ends the block with the coefficients decoded so far. Every decision reads at
// most one byte per eight doublings and every block makes at most a bounded number
// of decisions, so decoding always ends.
#include "jpeg/decode/arithdec.h"

#include <cstring>
#include <new>

#include "common/failure.h"
#include "common/kernels.h"
#include "jpeg/jpeg.h"

namespace {

constexpr int dcCategoryBins = 15;  // X1 ... X15
constexpr int acCategoryBins = 14;  // X2 ... X15

// A statistics bin is known by its estimation state times two plus the value of
// its more probable symbol (state 0 with MPS 0 for a fresh bin). stateSteps
// holds, for each such number, Qe in the upper 16 bits (in place for the
// registers below), the bin's number after an MPS that renormalised in bits
// 0 ... 7 and its number after an LPS (the MPS sense swapped where the state
// says so) in bits 8 ... 15. Bit 0 is therefore the bin's own MPS, as a
// transition leaves the MPS as it is. A bin holds its stateSteps entry rather
// than its number: a decision reads Qe straight from the bin, and the table is
// read only to move the bin on, which the next decision with a different bin
// need not wait for.
using Bin = uint32_t;
uint32_t stateSteps[2 * qmStateCount];

void buildStateSteps()
{
    for (int state = 0; state < qmStateCount; ++state)
        for (int mps = 0; mps < 2; ++mps) {
            const uint32_t afterMps = static_cast<uint32_t>(2 * nextIndexMPS[state] + mps);
            const uint32_t afterLps = static_cast<uint32_t>(2 * nextIndexLPS[state] + (mps ^ switchMPS[state]));
            stateSteps[2 * state + mps] = static_cast<uint32_t>(QeValue[state]) << 16 | afterLps << 8 | afterMps;
        }
}

void freshBins(Bin* bins, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        bins[i] = stateSteps[0];
}

Bin* dcAreas = nullptr;  // dcAreaCount areas of qmDcBins bins
Bin* acAreas = nullptr;
int dcAreaCount = 0;
int acAreaCount = 0;
Bin* dcSlot[3];  // statistics area of each component
Bin* acSlot[3];

// Decoder registers. A block is decoded on a local copy, which the compiler can
// keep in machine registers. A is kept in the upper 16 bits, level with Cx, so
// that the register compares with it and drops by it as it is, and the count of
// leading zeros of A is its number of doublings. A starts as 0x10000, which is
// 0 in this form: the first decision subtracts Qe from it, and that wraps round
// to A - Qe exactly.
struct Registers {
    uint32_t a;  // A << 16: A is 0x8000 ... 0xFFFF after every decision
    uint32_t c;  // Cx in the upper 16 bits, new bytes enter at bits 8 ... 15
    int ct;      // CT: doublings left before the next byte is needed
};
Registers coder;
FILE* input = nullptr;

bool markerMet;     // a marker or the end of the file ended the data
int pendingMarker;  // the code of that marker, or -1 for the end of the file

int16_t dcPrediction[3];
int16_t lastDcDiff[3];  // Da

uint16_t restartInterval = 0;  // MCUs per restart interval, 0 for none
int blocksPerMcu = 1;
int blocksLeftInMcu = 0;
uint32_t mcusLeftInInterval = 0;

bool isRestartMarker(int code) { return code >= 0xD0 && code <= 0xD7; }

// The next byte of coded data, without stuffing; 0 once the data has ended.
// The stream is read by one thread at a time (a conversion may decode on a
// helper thread), so without stdio's per-call locking.
int readCodeByte()
{
    if (markerMet)
        return 0;
    int byte = getc_unlocked(input);
    if (byte == 0xFF) {
        do
            byte = getc_unlocked(input);
        while (byte == 0xFF);  // fill bytes before a marker
        if (byte == 0x00)
            return 0xFF;
        markerMet = true;
        pendingMarker = byte == EOF ? -1 : byte;
        return 0;
    }
    if (byte == EOF) {
        markerMet = true;
        pendingMarker = -1;
        return 0;
    }
    return byte;
}

// Doubles A (and C with it) until A is 0x8000 or more, taking in a byte whenever
// the bits below Cx run out: at most three steps, up to each byte and to the end.
inline void renormalise(Registers& r)
{
    int shifts = __builtin_clz(r.a);  // 0 ... 15: A is not 0
    while (shifts > r.ct) {
        // The bits shifted out of the top are 0: Cx < A < 0x8000 here.
        r.a <<= r.ct;
        r.c <<= r.ct;
        shifts -= r.ct;
        r.c |= static_cast<uint32_t>(readCodeByte()) << 8;
        r.ct = 8;
    }
    r.a <<= shifts;
    r.c <<= shifts;
    r.ct -= shifts;
}

// Decodes one decision with a statistics bin.
//
// Cx below A - Qe: the lower part. With A still 0x8000 or more that is the MPS
// and nothing else changes (the common case). Otherwise the interval
// renormalises: in the lower part the decision is the MPS unless A - Qe is
// below Qe (the encoder then gave the lower part to the LPS: conditional
// exchange); in the upper part Cx drops by A - Qe, A becomes Qe, and the
// decision is the LPS unless A - Qe was below Qe. So the decision is the LPS
// exactly when "upper part" and "A - Qe below Qe" differ: without a
// renormalisation A - Qe is 0x8000 or more, above every Qe, and the lower part
// gives the MPS. The interval renormalises exactly when the new A is below
// 0x8000 (in the upper part A becomes Qe, and every Qe is below 0x8000).
//
// The cases are told apart by selections, not branches: about half the
// decisions renormalise, as good as at random, and the caller's branch on the
// decision is then the only unpredictable one a decision costs. Without a
// renormalisation renormalise shifts by nothing. All of A, Qe, A - Qe and C
// are in the upper 16 bits (Registers): Cx >= A - Qe is c >= a, whatever the
// low bits of c.
//
// The portable form selects by masks.
inline int decisionByMasks(Registers& r, Bin& bin)
{
    const uint32_t steps = bin;
    const uint32_t qe = steps & 0xFFFF0000u;
    const uint32_t a = r.a - qe;
    const uint32_t upper = 0u - static_cast<uint32_t>(r.c >= a);
    const uint32_t renorm = upper | (0u - static_cast<uint32_t>(a < 0x80000000u));
    const uint32_t lps = renorm & ((0u - static_cast<uint32_t>(a < qe)) ^ upper) & 1u;
    r.c -= a & upper;
    r.a = (qe & upper) | (a & ~upper);
    const uint32_t next = (steps >> (8 * lps)) & 0xFF;
    bin = (stateSteps[next] & renorm) | (steps & ~renorm);
    renormalise(r);
    return static_cast<int>((steps & 1) ^ lps);
}

#if defined(__x86_64__)
// The x86-64 form selects by conditional moves, written out: a compiler turns
// selections back into branches when it sees one condition pick several values.
inline int decisionByMoves(Registers& r, Bin& bin)
{
    const uint32_t steps = bin;
    const uint32_t qe = steps & 0xFFFF0000u;
    const uint32_t a = r.a - qe;
    const uint32_t lowered = r.c - a;
    // upper = c >= a, lps = upper ^ (a < Qe); in the upper part A becomes Qe and
    // C drops; the bin's next number after this decision.
    uint32_t lps, exchange, newA = a, newC = r.c, next = steps & 0xFF;
    asm("xorl %k[lps], %k[lps]\n\t"
        "xorl %k[x], %k[x]\n\t"
        "cmpl %[a], %[c]\n\t"
        "setae %b[lps]\n\t"
        "cmovael %[qe], %[na]\n\t"
        "cmovael %[lo], %[nc]\n\t"
        "cmpl %[qe], %[a]\n\t"
        "setb %b[x]\n\t"
        "xorl %k[x], %k[lps]\n\t"
        "cmovnzl %[al], %[n]"
        : [lps] "=&q"(lps), [x] "=&q"(exchange), [na] "+&r"(newA), [nc] "+&r"(newC), [n] "+&r"(next)
        : [a] "r"(a), [c] "r"(r.c), [qe] "r"(qe), [lo] "r"(lowered), [al] "r"((steps >> 8) & 0xFF)
        : "cc");
    // The bin moves on when A is below 0x8000 (its top bit clear).
    uint32_t newBin = steps;
    asm("testl %[na], %[na]\n\t"
        "cmovnsl %[moved], %[b]"
        : [b] "+r"(newBin)
        : [na] "r"(newA), [moved] "rm"(stateSteps[next])
        : "cc");
    r.a = newA;
    r.c = newC;
    bin = newBin;
    renormalise(r);
    return static_cast<int>((steps & 1) ^ lps);
}
#endif

template <bool ConditionalMoves>
inline int decodeDecision(Registers& r, Bin& bin)
{
#if defined(__x86_64__)
    if constexpr (ConditionalMoves)
        return decisionByMoves(r, bin);
#endif
    return decisionByMasks(r, bin);
}

// Magnitude less one of a non-zero value: the category as a run of 1s (the first
// `firstDecisions` with firstBin, the rest with the X bins), then the bits below
// the top bit with the M bins bitOffset above the X bin that ended the run.
// Returns false for a category past the last X bin (damaged data).
template <bool ConditionalMoves>
inline bool decodeMagnitude(Registers& r, Bin* firstBin, int firstDecisions, Bin* categoryBins, int categoryCount,
                            int bitOffset, uint32_t& magnitude)
{
    uint32_t top = 1;
    for (int i = 0; i < firstDecisions; ++i) {
        if (!decodeDecision<ConditionalMoves>(r, *firstBin)) {
            magnitude = top >> 1;
            return true;
        }
        top <<= 1;
    }
    Bin* bin = categoryBins;
    Bin* end = categoryBins + categoryCount;
    while (decodeDecision<ConditionalMoves>(r, *bin)) {
        top <<= 1;
        if (++bin == end)
            return false;
    }
    magnitude = top >> 1;
    Bin* bitBin = bin + bitOffset;
    for (uint32_t bit = top >> 2; bit != 0; bit >>= 1)
        if (decodeDecision<ConditionalMoves>(r, *bitBin))
            magnitude |= bit;
    return true;
}

// Starts the statistics, the predictions and the code register afresh.
void resetDecoder()
{
    freshBins(dcAreas, static_cast<size_t>(dcAreaCount) * qmDcBins);
    freshBins(acAreas, static_cast<size_t>(acAreaCount) * qmAcBins);
    coder.a = 0;  // A = 0x10000 (see Registers)
    coder.c = static_cast<uint32_t>(readCodeByte()) << 24;
    coder.c |= static_cast<uint32_t>(readCodeByte()) << 16;
    coder.ct = 0;
    for (int c = 0; c < 3; ++c) {
        dcPrediction[c] = 0;
        lastDcDiff[c] = 0;
    }
}

// At the start of an MCU: at the end of a restart interval, pass over what is
// left of the interval's data up to the next marker; a restart marker starts the
// decoder afresh after it. Without a known interval a restart marker met in the
// data restarts at the next MCU.
void startMcu()
{
    if (restartInterval != 0) {
        if (mcusLeftInInterval == 0) {
            while (!markerMet)
                readCodeByte();
            if (isRestartMarker(pendingMarker))
                markerMet = false;
            resetDecoder();  // with the data ended this only clears the statistics
            mcusLeftInInterval = restartInterval;
        }
        --mcusLeftInInterval;
    } else if (markerMet && isRestartMarker(pendingMarker)) {
        markerMet = false;
        resetDecoder();
    }
}

// Decodes one block of a component into `block` (all zeros on entry).
template <bool ConditionalMoves>
void decodeBlock(Registers& r, int component, int dcConditioning, int acLowLimit, int16_t* block)
{
    // DC: the context comes from the previous difference, against the bounds of
    // the component's conditioning table.
    Bin* dc = dcSlot[component];
    int lowerBits = dcConditioning & 15;
    int upperBits = (dcConditioning >> 4) & 15;
    int32_t lower = lowerBits == 0 ? 0 : 1 << (lowerBits - 1);
    int32_t upper = 1 << upperBits;
    int32_t previous = lastDcDiff[component];
    int contextIndex;
    if (previous >= -lower && previous <= lower)
        contextIndex = qmDcZero;
    else if (previous > upper)
        contextIndex = qmDcLargePositive;
    else if (previous < -upper)
        contextIndex = qmDcLargeNegative;
    else
        contextIndex = previous > 0 ? qmDcSmallPositive : qmDcSmallNegative;
    Bin* context = dc + contextIndex;

    block[0] = dcPrediction[component];
    lastDcDiff[component] = 0;
    if (decodeDecision<ConditionalMoves>(r, context[0])) {
        int negative = decodeDecision<ConditionalMoves>(r, context[1]);
        uint32_t magnitude;
        if (!decodeMagnitude<ConditionalMoves>(r, context + (negative ? 2 : 3), 1, dc + qmDcX1, dcCategoryBins, qmDcMOffset,
                             magnitude))
            return;
        int32_t diff = static_cast<int32_t>(magnitude) + 1;
        if (negative)
            diff = -diff;
        // The prediction wraps in 16 bits, like every DC value of the format.
        dcPrediction[component] = static_cast<int16_t>(dcPrediction[component] + diff);
        lastDcDiff[component] = static_cast<int16_t>(diff);
        block[0] = dcPrediction[component];
    }

    // AC.
    Bin* ac = acSlot[component];
    Bin* categoryBins = ac + qmAcX2Low;
    for (int k = 1; k <= 63; ++k) {
        if (decodeDecision<ConditionalMoves>(r, ac[k]))
            return;  // end of block
        while (!decodeDecision<ConditionalMoves>(r, ac[qmAcZero + k]))
            if (++k > 63)
                return;  // a zero run past the block: damaged data
        if (k > acLowLimit)
            categoryBins = ac + qmAcX2High;
        int negative = decodeDecision<ConditionalMoves>(r, ac[qmAcSign]);
        ac[qmAcSign] = stateSteps[0];  // a fresh bin: the sign is always decoded as one half
        uint32_t magnitude;
        if (!decodeMagnitude<ConditionalMoves>(r, ac + qmAcFirstMagnitude + k, 2, categoryBins, acCategoryBins, qmAcMOffset,
                             magnitude))
            return;
        int32_t value = static_cast<int32_t>(magnitude) + 1;
        block[zigzagOffsets[k]] = static_cast<int16_t>(negative ? -value : value);
    }
}

// Assigns a statistics area to each component; equal selectors share one.
int assignAreas(const int selector[3], Bin* areas, int binsPerArea, Bin* slot[3])
{
    int count = 0;
    for (int c = 0; c < 3; ++c) {
        slot[c] = nullptr;
        for (int earlier = 0; earlier < c; ++earlier)
            if (selector[earlier] == selector[c])
                slot[c] = slot[earlier];
        if (!slot[c])
            slot[c] = areas + (count++) * binsPerArea;
    }
    return count;
}

int countDistinct(int a, int b, int c) { return 1 + (b != a) + (c != a && c != b); }

void releaseStatistics()
{
    delete[] dcAreas;
    delete[] acAreas;
    dcAreas = nullptr;
    acAreas = nullptr;
    dcAreaCount = acAreaCount = 0;
    for (int c = 0; c < 3; ++c)
        dcSlot[c] = acSlot[c] = nullptr;
}

// decodeBlock on a local copy of the registers, which the compiler keeps in
// machine registers (bins, being 32-bit words, could alias the fields of
// `coder` itself).
template <bool ConditionalMoves>
void decodeWithRegisters(int component, int dcConditioning, int acLowLimit, int16_t* block)
{
    Registers r = coder;
    decodeBlock<ConditionalMoves>(r, component, dcConditioning, acLowLimit, block);
    coder = r;
}

// The builds of the block decoding, the portable one first; every x86-64
// processor runs the one of conditional moves.
struct BlockKernel {
    const char* name;
    bool (*supported)();
    void (*decode)(int component, int dcConditioning, int acLowLimit, int16_t* block);
};
const BlockKernel blockKernels[] = {
    {"portable", anyProcessor, decodeWithRegisters<false>},
#if defined(__x86_64__)
    {"cmov", anyProcessor, decodeWithRegisters<true>},
#endif
};
constexpr int blockKernelCount = sizeof blockKernels / sizeof blockKernels[0];
const BlockKernel* const bestBlockKernel = bestSupportedKernel(blockKernels, blockKernelCount);
const BlockKernel* blockKernelInUse = bestBlockKernel;  // or the one setArithKernel picked

}  // namespace

void initArithDecode(int dc0, int ac0, int dc1, int ac1, int dc2, int ac2, FILE* stream)
{
    releaseStatistics();
    if (stateSteps[0] == 0)
        buildStateSteps();
    input = stream;
    markerMet = false;
    pendingMarker = -1;
    restartInterval = 0;
    blocksPerMcu = 1;
    blocksLeftInMcu = 0;
    mcusLeftInInterval = 0;

    int dcSelector[3] = {dc0, dc1, dc2};
    int acSelector[3] = {ac0, ac1, ac2};
    int dcCount = countDistinct(dc0, dc1, dc2);
    int acCount = countDistinct(ac0, ac1, ac2);
    dcAreas = new (std::nothrow) Bin[static_cast<size_t>(dcCount) * qmDcBins];
    acAreas = dcAreas ? new (std::nothrow) Bin[static_cast<size_t>(acCount) * qmAcBins] : nullptr;
    if (!acAreas) {
        releaseStatistics();
        panic("can't allocate statistics bins for arithmetic decoding\n");
        return;
    }
    dcAreaCount = assignAreas(dcSelector, dcAreas, qmDcBins, dcSlot);
    acAreaCount = assignAreas(acSelector, acAreas, qmAcBins, acSlot);
    resetDecoder();
}

void setArithRestart(uint16_t interval, int blocks)
{
    restartInterval = interval;
    blocksPerMcu = blocks > 0 ? blocks : 1;
    blocksLeftInMcu = 0;
    mcusLeftInInterval = interval;
}

void arithDecode(int component, int dcConditioning, int acLowLimit, FILE* stream, int16_t* block)
{
    std::memset(block, 0, 64 * sizeof(int16_t));
    if (component < 0 || component > 2 || !dcSlot[component])
        return;  // no statistics: the scan was never started
    input = stream;
    if (blocksLeftInMcu == 0) {
        startMcu();
        blocksLeftInMcu = blocksPerMcu;
    }
    --blocksLeftInMcu;
    blockKernelInUse->decode(component, dcConditioning, acLowLimit, block);
}

void finishArithDecode()
{
    releaseStatistics();
    input = nullptr;
}

int arithKernelCount()
{
    return blockKernelCount;
}

const char* arithKernelName(int kernel)
{
    return kernel >= 0 && kernel < blockKernelCount ? blockKernels[kernel].name : nullptr;
}

void setArithKernel(int kernel)
{
    blockKernelInUse = kernel >= 0 && kernel < blockKernelCount ? &blockKernels[kernel] : bestBlockKernel;
}
