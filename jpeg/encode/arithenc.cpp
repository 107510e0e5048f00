// Arithmetic entropy encoder: the QM-coder with JPEG's model for sequential DCT
// scans (frame type SOF9).
//
// The QM-coder codes a stream of binary decisions. Each decision is coded with a
// statistics bin, which estimates how probable its less probable symbol (LPS) is.
// The coder keeps an interval [C, C + A): a decision cuts A into the LPS part Qe
// and the MPS part A - Qe and keeps one of them, so the code is a binary fraction
// inside every interval chosen so far. Whenever A falls below 0x8000 both registers
// are doubled (renormalisation). The estimate of the bin moves along the state
// table after every LPS, and after an MPS only when renormalisation follows. The
// top bits of C leave the register as bytes.
//
// C holds the bits that A spans (0 ... 15), three spacer bits, the byte that
// leaves next (bits 19 ... 26) and a carry bit (27). An addition to C can carry
// into bytes already produced, so the last byte is held back in B, and a run of
// 0xFF bytes (which a carry would turn into 0x00 with B + 1) is only counted in SC
// until its fate is known. Every 0xFF that reaches the file is followed by a
// stuffed 0x00, so that a reader never mistakes coded data for a marker.
//
// The model turns a block into decisions:
//   DC  the difference to the previous DC value of the component, in a context
//       chosen by the previous difference (zero, small or large, by sign): "is it
//       zero", the sign, the magnitude category as a run of 1s ended by a 0 (X
//       bins), then the bits below the top bit (M bins).
//   AC  at each position in zig-zag order "end of block here", then "zero or not"
//       until a non-zero coefficient, its sign (a fixed one-half estimate) and its
//       magnitude as for DC, with separate category bins for low and high
//       frequencies.
// The writer sends no conditioning segment, so the defaults apply: only a zero
// difference counts as zero (L = 0), differences above 2 count as large (U = 1),
// and positions up to 5 use the low-frequency category bins (Kx = 5). Each component
// has its own statistics areas (conditioning table selectors 0, 1, 2 in the scan
// header). The context of the next DC difference is kept per component and found
// from the magnitude category just coded: with top bit m of |diff| - 1 (0 for a
// difference of 1), m < 2^L / 2 is zero and m > 2^U / 2 large, which is the same
// as comparing |diff| with 2^(L - 1) and 2^U.
#include "jpeg/encode/arithenc.h"

#include <new>

#include "common/failure.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/jpeg.h"

namespace {

// Conditioning (defaults unless a test sets others).
int dcLowerBits = 0;  // L
int dcUpperBits = 1;  // U
int acLowLimit = 5;   // Kx: positions 1 ... Kx use the low category bins

QmBin* dcStats = nullptr;  // componentCount areas of qmDcBins bins
QmBin* acStats = nullptr;  // componentCount areas of qmAcBins bins
int statComponents = 0;

// Coder registers.
uint32_t intervalA;    // A, kept at 0x8000 or above between decisions
uint32_t codeC;        // C: carry bit 27, spacer bits, the next byte in bits 19 ... 26
int shiftsLeft;        // CT: doublings until the next byte is due
uint32_t stackedFF;    // SC: 0xFF bytes waiting for a possible carry
uint32_t heldByte;     // B: the last byte produced, not yet written
bool holdingByte;      // B holds a byte
FILE* output = nullptr;

int16_t dcPrediction[3];  // last DC value coded per component
int dcContext[3];         // context of the next DC difference, from the last one

void putCodedByte(uint32_t value)
{
    if (putc(static_cast<int>(value), output) == EOF)
        panic("error writing JPEG file (disk full?)\n");
}

// Moves the byte in bits 19 ... 26 of C (with a possible carry in bit 27) towards
// the output.
void emitByte()
{
    uint32_t top = codeC >> 19;
    if (top > 0xFF) {
        // The carry runs into the held byte; the stacked 0xFF bytes become 0x00.
        if (holdingByte) {
            ++heldByte;
            if (heldByte == 0xFF) {
                putCodedByte(0xFF);
                heldByte = 0x00;  // the stuffed zero
            }
        }
        for (; stackedFF > 0; --stackedFF) {
            if (holdingByte)
                putCodedByte(heldByte);
            heldByte = 0x00;
            holdingByte = true;
        }
        if (holdingByte)
            putCodedByte(heldByte);
        // The spacer bits guarantee that this byte is not 0xFF.
        heldByte = top & 0xFF;
        holdingByte = true;
    } else if (top == 0xFF) {
        ++stackedFF;  // a later carry may still change it
    } else {
        // No carry can reach the held byte or the stacked ones any more.
        if (holdingByte)
            putCodedByte(heldByte);
        for (; stackedFF > 0; --stackedFF) {
            putCodedByte(0xFF);
            putCodedByte(0x00);
        }
        heldByte = top;
        holdingByte = true;
    }
    codeC &= 0x7FFFF;
}

void renormalise()
{
    do {
        intervalA <<= 1;
        codeC <<= 1;
        if (--shiftsLeft == 0) {
            emitByte();
            shiftsLeft = 8;
        }
    } while (intervalA < 0x8000);
}

// Codes one decision (0 or 1) with a statistics bin.
inline void codeDecision(QmBin& bin, int decision)
{
    uint32_t qe = bin.qe;
    intervalA -= qe;
    if (decision == bin.mps) {
        if (intervalA >= 0x8000)
            return;
        // The MPS keeps the lower part, unless that part has become the smaller one.
        if (intervalA < qe) {
            codeC += intervalA;
            intervalA = qe;
        }
        bin.state = nextIndexMPS[bin.state];
    } else {
        if (intervalA >= qe) {
            codeC += intervalA;
            intervalA = qe;
        }
        if (switchMPS[bin.state])
            bin.mps ^= 1;
        bin.state = nextIndexLPS[bin.state];
    }
    bin.qe = QeValue[bin.state];
    renormalise();
}

// Magnitude category and bits of a non-zero value whose magnitude less one is
// `magnitude`. `firstBin` takes the first category decision (and, for AC, the
// second: `firstDecisions` is 1 for DC, 2 for AC); `categoryBins` are the X bins
// that follow, `bitOffset` the distance from an X bin to its M bin. Returns the
// top bit of `magnitude` (0 for 0).
inline uint32_t codeMagnitude(uint32_t magnitude, QmBin* firstBin, int firstDecisions, QmBin* categoryBins,
                          int bitOffset)
{
    uint32_t top = 1;  // M: doubles with each 1 of the category
    QmBin* bin = firstBin;
    for (int i = 0; i < firstDecisions; ++i) {
        if (magnitude < top) {
            codeDecision(*bin, 0);
            return top >> 1;  // no bits below the top bit
        }
        codeDecision(*bin, 1);
        top <<= 1;
    }
    bin = categoryBins;
    while (magnitude >= top) {
        codeDecision(*bin, 1);
        ++bin;
        top <<= 1;
    }
    codeDecision(*bin, 0);
    QmBin* bitBin = bin + bitOffset;
    for (uint32_t bit = top >> 2; bit != 0; bit >>= 1)
        codeDecision(*bitBin, (magnitude & bit) ? 1 : 0);
    return top >> 1;
}

void releaseStatistics()
{
    delete[] dcStats;
    delete[] acStats;
    dcStats = nullptr;
    acStats = nullptr;
    statComponents = 0;
}

}  // namespace

void initArithEncode(int16_t componentCount)
{
    releaseStatistics();
    if (componentCount < 1 || componentCount > 3) {
        internalPanic(0);
        return;
    }
    dcStats = new (std::nothrow) QmBin[static_cast<size_t>(componentCount) * qmDcBins];
    acStats = dcStats ? new (std::nothrow) QmBin[static_cast<size_t>(componentCount) * qmAcBins] : nullptr;
    if (!acStats) {
        releaseStatistics();
        panic("can't allocate statistics bins for arithmetic decoding\n");
        return;
    }
    statComponents = componentCount;
    for (int i = 0; i < componentCount * qmDcBins; ++i)
        dcStats[i] = qmFreshBin;
    for (int i = 0; i < componentCount * qmAcBins; ++i)
        acStats[i] = qmFreshBin;

    intervalA = 0x10000;
    codeC = 0;
    shiftsLeft = 11;  // the first byte leaves after the spacer bits have filled
    stackedFF = 0;
    heldByte = 0;
    holdingByte = false;
    for (int c = 0; c < 3; ++c) {
        dcPrediction[c] = 0;
        dcContext[c] = qmDcZero;
    }
    dcLowerBits = 0;
    dcUpperBits = 1;
    acLowLimit = 5;
}

void setArithConditioning(int dcLower, int dcUpper, int acLimit)
{
    dcLowerBits = dcLower & 15;
    dcUpperBits = dcUpper & 15;
    acLowLimit = acLimit;
}

void arithEncodeDecision(QmBin& bin, int decision, FILE* stream)
{
    output = stream;
    codeDecision(bin, decision);
}

void arithEncode(int16_t component, const int16_t* block, FILE* stream)
{
    if (component < 0 || component >= statComponents)
        return;  // no statistics: the scan was never started
    output = stream;
    QmBin* dc = dcStats + component * qmDcBins;
    QmBin* ac = acStats + component * qmAcBins;

    // DC difference, modulo 2^16 like the decoder's prediction, so that its
    // magnitude category never passes X15.
    int16_t diff = static_cast<int16_t>(block[0] - dcPrediction[component]);
    QmBin* context = dc + dcContext[component];
    dcPrediction[component] = block[0];
    if (diff == 0) {
        codeDecision(context[0], 0);
        dcContext[component] = qmDcZero;
    } else {
        codeDecision(context[0], 1);
        bool negative = diff < 0;
        codeDecision(context[1], negative ? 1 : 0);
        uint32_t magnitude = static_cast<uint32_t>(negative ? -int32_t(diff) : int32_t(diff)) - 1;
        uint32_t category = codeMagnitude(magnitude, context + (negative ? 2 : 3), 1, dc + qmDcX1, qmDcMOffset);
        if (category < ((1u << dcLowerBits) >> 1))
            dcContext[component] = qmDcZero;
        else if (category > ((1u << dcUpperBits) >> 1))
            dcContext[component] = negative ? qmDcLargeNegative : qmDcLargePositive;
        else
            dcContext[component] = negative ? qmDcSmallNegative : qmDcSmallPositive;
    }

    // AC coefficients up to the last non-zero one, then an end-of-block decision
    // unless that one sits at position 63.
    int last = 63;
    while (last > 0 && block[zigzagOffsets[last]] == 0)
        --last;
    int k = 1;
    while (k <= last) {
        codeDecision(ac[k], 0);  // not the end of the block
        int32_t value;
        while ((value = block[zigzagOffsets[k]]) == 0) {
            codeDecision(ac[qmAcZero + k], 0);
            ++k;
        }
        codeDecision(ac[qmAcZero + k], 1);
        bool negative = value < 0;
        codeDecision(ac[qmAcSign], negative ? 1 : 0);
        ac[qmAcSign] = qmFreshBin;  // the sign is always coded as one half
        uint32_t magnitude = static_cast<uint32_t>(negative ? -value : value) - 1;
        codeMagnitude(magnitude, ac + qmAcFirstMagnitude + k, 2,
                      ac + (k <= acLowLimit ? qmAcX2Low : qmAcX2High), qmAcMOffset);
        ++k;
    }
    if (k <= 63)
        codeDecision(ac[k], 1);  // end of block
}

void finishArithEncode(FILE* stream)
{
    output = stream;
    if (statComponents > 0 && stream) {
        // Pick the value inside the final interval with the most trailing zero
        // bits, so that as few significant bits as possible remain to be written.
        uint32_t last = (codeC + intervalA - 1) & 0xFFFF0000u;
        if (last < codeC)
            last += 0x8000;
        codeC = last << shiftsLeft;
        emitByte();
        codeC <<= 8;
        emitByte();
        if (holdingByte)
            putCodedByte(heldByte);
        for (; stackedFF > 0; --stackedFF) {  // cannot happen: the last byte is below 0xFF
            putCodedByte(0xFF);
            putCodedByte(0x00);
        }
        holdingByte = false;
    }
    releaseStatistics();
    output = nullptr;
}
