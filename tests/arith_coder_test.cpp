// The QM-coder in both directions, without the rest of the JPEG codec: the encoder
// against an exact (arbitrary-precision) model of the coder, round trips of
// quantized blocks, and the decoder's handling of conditioning, shared statistics,
// stuffing, markers, restarts and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "common/failure.h"
#include "jpeg/decode/arithdec.h"
#include "jpeg/encode/arithenc.h"
#include "jpeg/jpeg.h"

namespace {

using Block = std::vector<int16_t>;  // 64 coefficients, natural order
using Bytes = std::vector<uint8_t>;

// Runs `write` on a temporary stream and returns what it wrote.
Bytes captureOutput(const std::function<void(FILE*)>& write)
{
    FILE* stream = std::tmpfile();
    EXPECT_NE(stream, nullptr);
    write(stream);
    long size = std::ftell(stream);
    Bytes bytes(static_cast<size_t>(size));
    std::rewind(stream);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
    std::fclose(stream);
    return bytes;
}

FILE* streamOf(const Bytes& bytes)
{
    FILE* stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

struct Conditioning {
    int dcLower = 0;  // L
    int dcUpper = 1;  // U
    int acLowLimit = 5;  // Kx
    int dacByte() const { return dcUpper << 4 | dcLower; }
};

// Codes blocks[i] as component components[i % components.size()] with the
// encoder's statistics area statArea[that component].
Bytes encodeBlocks(const std::vector<Block>& blocks, const std::vector<int>& components, int statAreas,
                   const Conditioning& conditioning = {})
{
    return captureOutput([&](FILE* stream) {
        initArithEncode(static_cast<int16_t>(statAreas));
        setArithConditioning(conditioning.dcLower, conditioning.dcUpper, conditioning.acLowLimit);
        for (size_t i = 0; i < blocks.size(); ++i)
            arithEncode(static_cast<int16_t>(components[i % components.size()]), blocks[i].data(), stream);
        finishArithEncode(stream);
    });
}

struct DecodeSetup {
    int dcSelector[3] = {0, 1, 2};
    int acSelector[3] = {0, 1, 2};
    Conditioning conditioning;
    uint16_t restartInterval = 0;
    int blocksPerMcu = 0;  // 0: setArithRestart is not called
};

// Decodes count blocks into blocks filled with `fill` beforehand.
std::vector<Block> decodeBlocks(const Bytes& data, size_t count, int componentCount, const DecodeSetup& setup = {},
                                int16_t fill = 0x5555)
{
    FILE* stream = streamOf(data);
    initArithDecode(setup.dcSelector[0], setup.acSelector[0], setup.dcSelector[1], setup.acSelector[1],
                    setup.dcSelector[2], setup.acSelector[2], stream);
    if (setup.blocksPerMcu > 0)
        setArithRestart(setup.restartInterval, setup.blocksPerMcu);
    std::vector<Block> blocks(count, Block(64, fill));
    for (size_t i = 0; i < count; ++i)
        arithDecode(static_cast<int>(i % componentCount), setup.conditioning.dacByte(),
                    setup.conditioning.acLowLimit, stream, blocks[i].data());
    finishArithDecode();
    std::fclose(stream);
    return blocks;
}

// Quantized blocks of several kinds: photographic (DC walk, decaying AC with
// zero runs), dense, extreme values, and the end-of-block corner cases.
std::vector<Block> makeBlocks(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Block> blocks;
    int16_t dc = 0;
    for (size_t i = 0; i < count; ++i) {
        Block block(64, 0);
        switch (random() % 8) {
        case 0:  // only DC: end of block at position 1
            dc = static_cast<int16_t>(dc + static_cast<int>(random() % 9) - 4);
            block[0] = dc;
            break;
        case 1:  // only the last position non-zero: no end-of-block decision
            block[0] = dc;
            block[zigzagOffsets[63]] = static_cast<int16_t>(random() % 2 ? 1 : -3);
            break;
        case 2:  // dense
            for (int k = 0; k < 64; ++k)
                block[k] = static_cast<int16_t>(static_cast<int>(random() % 2001) - 1000);
            dc = block[0];
            break;
        case 3:  // extremes: the largest categories, DC jumps that wrap
            for (int k = 0; k < 64; k += 1 + static_cast<int>(random() % 7)) {
                static const int16_t extremes[] = {32767, -32768, -32767, 16384, -16385, 1, -1, 2, -2};
                block[k] = extremes[random() % 9];
            }
            dc = block[0];
            break;
        default: {  // photographic
            dc = static_cast<int16_t>(dc + static_cast<int>(random() % 41) - 20);
            block[0] = dc;
            int last = static_cast<int>(random() % 64);
            for (int k = 1; k <= last; ++k) {
                if (random() % 3 == 0)
                    continue;
                int spread = 1 + 200 / (k + 2);
                int value = static_cast<int>(random() % (2 * spread + 1)) - spread;
                block[zigzagOffsets[k]] = static_cast<int16_t>(value);
            }
            break;
        }
        }
        blocks.push_back(block);
    }
    return blocks;
}

void expectStuffed(const Bytes& data)
{
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == 0xFF) {
            ASSERT_TRUE(i + 1 < data.size() && data[i + 1] == 0x00) << "0xFF without stuffing at " << i;
        }
    }
}

size_t countStuffed(const Bytes& data)
{
    size_t count = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        count += data[i] == 0xFF && data[i + 1] == 0x00;
    return count;
}

TEST(ArithTables, MatchTheEstimationStateMachine)
{
    EXPECT_EQ(QeValue[0], 0x5A1D);
    EXPECT_EQ(QeValue[112], 0x59EB);
    std::vector<int> switching;
    for (int state = 0; state < qmStateCount; ++state) {
        EXPECT_LT(nextIndexLPS[state], qmStateCount);
        EXPECT_LT(nextIndexMPS[state], qmStateCount);
        EXPECT_GT(QeValue[state], 0);
        EXPECT_LT(QeValue[state], 0x8000);
        if (switchMPS[state])
            switching.push_back(state);
    }
    EXPECT_EQ(switching, (std::vector<int>{0, 14, 36, 64, 80, 88, 95, 105, 110, 112}));
}

// ---- The encoder against an exact model of the coder ----

// The QM-coder with the code register kept as an unbounded binary fraction, so
// that carries simply run into earlier bits. Counts the carries that reached bytes
// the real encoder has already produced.
struct ExactCoder {
    std::vector<uint8_t> bits;  // bit i weighs 2^-(i + 1)
    uint32_t interval = 0x10000;
    size_t shifts = 0;
    int carriesIntoOutput = 0;
    int carriesThroughFF = 0;  // past at least one 0xFF byte, which becomes 0x00
    int carriesMakingFF = 0;   // the byte that takes the carry becomes 0xFF

    // Adds value in units of bit lowestIndex; *highestChanged receives the index of
    // the most significant bit that changed.
    static void addAt(std::vector<uint8_t>& to, size_t lowestIndex, uint32_t value, long* highestChanged)
    {
        if (to.size() < lowestIndex + 1)
            to.resize(lowestIndex + 1, 0);
        uint32_t carry = 0;
        long changed = static_cast<long>(to.size());
        for (long index = static_cast<long>(lowestIndex); (value != 0 || carry != 0); --index, value >>= 1) {
            ASSERT_GE(index, 0) << "carry out of the code value";
            uint32_t sum = to[index] + carry + (value & 1);
            if ((sum & 1) != to[index])
                changed = index;
            to[index] = sum & 1;
            carry = sum >> 1;
        }
        if (highestChanged)
            *highestChanged = changed;
    }

    int byteAt(size_t j) const
    {
        int value = 0;
        for (size_t i = 8 * j; i < 8 * j + 8; ++i)
            value = value << 1 | (i < bits.size() ? bits[i] : 0);
        return value;
    }

    void addToCode(uint32_t value)
    {
        long stopped = -1;
        // The register's unit is 2^-(16 + shifts).
        addAt(bits, 15 + shifts, value, &stopped);
        if (::testing::Test::HasFatalFailure())
            return;
        // Byte j leaves the real encoder's register after 11 + 8 j doublings.
        size_t produced = shifts >= 11 ? (shifts - 11) / 8 + 1 : 0;
        if (stopped < 0 || static_cast<size_t>(stopped) >= 8 * produced)
            return;  // the carry stayed inside the register
        size_t target = static_cast<size_t>(stopped) / 8;
        ++carriesIntoOutput;
        if (target + 1 < produced)
            ++carriesThroughFF;  // the bytes after the target were 0xFF
        if (byteAt(target) == 0xFF)
            ++carriesMakingFF;
    }

    void code(QmBin& bin, int decision)
    {
        uint32_t qe = bin.qe;
        interval -= qe;
        if (decision == bin.mps) {
            if (interval >= 0x8000)
                return;
            if (interval < qe) {
                addToCode(interval);
                interval = qe;
            }
            bin.state = nextIndexMPS[bin.state];
        } else {
            if (interval >= qe) {
                addToCode(interval);
                interval = qe;
            }
            if (switchMPS[bin.state])
                bin.mps ^= 1;
            bin.state = nextIndexLPS[bin.state];
        }
        bin.qe = QeValue[bin.state];
        while (interval < 0x8000) {
            interval <<= 1;
            ++shifts;
        }
    }

    // The end of the code: the value in [C, C + A) with most trailing zeros, and
    // the bytes the real encoder writes for it, stuffed.
    Bytes finish()
    {
        std::vector<uint8_t> last = bits;
        addAt(last, 15 + shifts, interval - 1, nullptr);
        last.resize(std::max(last.size(), shifts + 16), 0);
        std::fill(last.begin() + static_cast<long>(shifts), last.end(), 0);
        std::vector<uint8_t> low = bits;
        low.resize(last.size(), 0);
        if (last < low)
            addAt(last, shifts, 1, nullptr);
        size_t shiftsToByte = shifts < 11 ? 11 - shifts : 8 - (shifts - 11) % 8;
        size_t byteCount = (shifts + shiftsToByte - 11) / 8 + 2;
        bits = last;
        Bytes out;
        for (size_t j = 0; j < byteCount; ++j) {
            out.push_back(static_cast<uint8_t>(byteAt(j)));
            if (out.back() == 0xFF)
                out.push_back(0x00);
        }
        return out;
    }
};

TEST(ArithEncoder, BytesMatchAnExactCoderThroughCarriesAndStackedFF)
{
    // Random decisions with bins of very different skew: the LPS additions to the
    // code register make many carries, some of them over runs of 0xFF bytes.
    ExactCoder exact;
    int totalThroughFF = 0, totalMakingFF = 0;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        const double oneProbability[6] = {0.5, 0.03, 0.97, 0.2, 0.001, 0.6};
        QmBin ours[6], theirs[6];
        for (int i = 0; i < 6; ++i)
            ours[i] = theirs[i] = qmFreshBin;
        exact = ExactCoder();
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        Bytes coded = captureOutput([&](FILE* stream) {
            initArithEncode(1);
            for (int n = 0; n < 300000; ++n) {
                int bin = static_cast<int>(random() % 6);
                int decision = uniform(random) < oneProbability[bin] ? 1 : 0;
                arithEncodeDecision(ours[bin], decision, stream);
                exact.code(theirs[bin], decision);
            }
            finishArithEncode(stream);
        });
        Bytes expected = exact.finish();
        ASSERT_EQ(coded.size(), expected.size()) << "seed " << seed;
        ASSERT_TRUE(coded == expected) << "seed " << seed;
        expectStuffed(coded);
        totalThroughFF += exact.carriesThroughFF;
        totalMakingFF += exact.carriesMakingFF;
    }
    // The cases the byte output must get right did occur.
    EXPECT_GT(totalThroughFF, 0);
    EXPECT_GT(totalMakingFF, 0);
}

// ---- Round trips ----

TEST(ArithCoder, RoundTripsRandomBlocks)
{
    struct Case {
        int componentCount;
        std::vector<int> components;  // component of each block of an MCU
        uint32_t seed;
    };
    const Case cases[] = {
        {1, {0}, 11},
        {3, {0, 0, 1, 2}, 12},            // 2x1 luminance
        {3, {0, 0, 0, 0, 1, 2}, 13},      // 2x2 luminance
        {3, {0, 1, 2}, 14},
    };
    size_t stuffedTotal = 0;
    for (const Case& c : cases) {
        std::vector<Block> blocks = makeBlocks(3000, c.seed);
        Bytes coded = encodeBlocks(blocks, c.components, c.componentCount);
        ASSERT_EQ(error, 0);
        expectStuffed(coded);
        stuffedTotal += countStuffed(coded);
        // The decoder is called with the component of each block in MCU order.
        FILE* stream = streamOf(coded);
        initArithDecode(0, 0, 1, 1, 2, 2, stream);
        for (size_t i = 0; i < blocks.size(); ++i) {
            Block decoded(64, 0x5555);
            arithDecode(c.components[i % c.components.size()], 0x10, 5, stream, decoded.data());
            ASSERT_EQ(decoded, blocks[i]) << "block " << i << " seed " << c.seed;
        }
        finishArithDecode();
        std::fclose(stream);
    }
    EXPECT_GT(stuffedTotal, 0u);  // the decoder met 0xFF 0x00 pairs
}

TEST(ArithCoder, EndOfBlockCornerCases)
{
    Block dcOnly(64, 0), last(64, 0), full(64, 0), empty(64, 0);
    dcOnly[0] = -1;  // DC difference -1, then end of block at position 1
    last[0] = -1;
    last[zigzagOffsets[63]] = 1;  // coefficient 63 only: no end-of-block decision
    for (int k = 0; k < 64; ++k)
        full[k] = static_cast<int16_t>(k % 2 ? k : -k - 1);
    std::vector<Block> blocks = {empty, dcOnly, last, full, dcOnly, empty, last, last};
    Bytes coded = encodeBlocks(blocks, {0}, 1);
    EXPECT_EQ(decodeBlocks(coded, blocks.size(), 1), blocks);

    // An all-zero block after the start codes two decisions only: a few bits.
    Bytes zero = encodeBlocks({empty}, {0}, 1);
    EXPECT_LE(zero.size(), 3u);
    EXPECT_EQ(decodeBlocks(zero, 1, 1), std::vector<Block>{empty});
}

// ---- Decoder ----

TEST(ArithDecoder, ConditioningFromDacValues)
{
    std::vector<Block> blocks = makeBlocks(1500, 21);
    for (Block& block : blocks)  // keep DC differences small, across all contexts
        block[0] = static_cast<int16_t>(block[0] % 40);
    const Conditioning variants[] = {{0, 1, 5}, {0, 2, 5}, {1, 3, 2}, {2, 5, 0}, {0, 0, 63}, {3, 3, 20}};
    for (const Conditioning& conditioning : variants) {
        Bytes coded = encodeBlocks(blocks, {0, 1, 2}, 3, conditioning);
        DecodeSetup setup;
        setup.conditioning = conditioning;
        EXPECT_EQ(decodeBlocks(coded, blocks.size(), 3, setup), blocks)
            << "L " << conditioning.dcLower << " U " << conditioning.dcUpper << " Kx " << conditioning.acLowLimit;
        if (conditioning.dcLower != 0 || conditioning.dcUpper != 1 || conditioning.acLowLimit != 5) {
            // The same data read with the default conditioning comes out different.
            EXPECT_NE(decodeBlocks(coded, blocks.size(), 3), blocks);
        }
    }
}

TEST(ArithDecoder, ComponentsWithEqualSelectorsShareStatistics)
{
    // DC values of 0 keep the per-component DC predictions out of the picture;
    // what remains is which statistics each component uses.
    std::vector<Block> blocks = makeBlocks(1200, 31);
    for (Block& block : blocks)
        block[0] = 0;

    // Encoded with one statistics area for all three components.
    Bytes one = captureOutput([&](FILE* stream) {
        initArithEncode(1);
        for (const Block& block : blocks)
            arithEncode(0, block.data(), stream);
        finishArithEncode(stream);
    });
    DecodeSetup shared;
    shared.dcSelector[0] = shared.dcSelector[1] = shared.dcSelector[2] = 0;
    shared.acSelector[0] = shared.acSelector[1] = shared.acSelector[2] = 3;
    EXPECT_EQ(decodeBlocks(one, blocks.size(), 3, shared), blocks);
    EXPECT_NE(decodeBlocks(one, blocks.size(), 3), blocks);

    // Luminance alone, both chrominance components in a second area (0, 1, 1).
    Bytes two = captureOutput([&](FILE* stream) {
        initArithEncode(2);
        for (size_t i = 0; i < blocks.size(); ++i)
            arithEncode(i % 3 == 0 ? 0 : 1, blocks[i].data(), stream);
        finishArithEncode(stream);
    });
    DecodeSetup chroma;
    chroma.dcSelector[2] = chroma.acSelector[2] = 1;
    EXPECT_EQ(decodeBlocks(two, blocks.size(), 3, chroma), blocks);
    // Only the AC tables shared: the DC decisions go astray.
    DecodeSetup acOnly = chroma;
    acOnly.dcSelector[2] = 2;
    EXPECT_NE(decodeBlocks(two, blocks.size(), 3, acOnly), blocks);
}

TEST(ArithDecoder, MarkersAndTheEndOfDataReadAsZeros)
{
    std::vector<Block> blocks = makeBlocks(400, 41);
    Bytes coded = encodeBlocks(blocks, {0}, 1);
    ASSERT_GT(coded.size(), 200u);
    size_t cut = coded.size() / 2;
    while (coded[cut - 1] == 0xFF)  // not inside a stuffed pair
        ++cut;
    Bytes prefix(coded.begin(), coded.begin() + static_cast<long>(cut));

    Bytes zeros = prefix;
    zeros.insert(zeros.end(), 64, 0x00);
    std::vector<Block> expected = decodeBlocks(zeros, blocks.size(), 1);
    // The blocks before the cut still decode correctly.
    EXPECT_EQ(std::vector<Block>(expected.begin(), expected.begin() + 20),
              std::vector<Block>(blocks.begin(), blocks.begin() + 20));

    Bytes variants[4] = {prefix, prefix, prefix, prefix};
    variants[1].insert(variants[1].end(), {0xFF, 0xD9, 0x12, 0x34, 0xFF, 0x00, 0x77});
    variants[2].insert(variants[2].end(), {0xFF, 0xFF, 0xFF, 0xC4, 0x55});  // fill bytes, then a marker
    variants[3].insert(variants[3].end(), {0xFF});                          // ends after 0xFF
    for (const Bytes& data : variants)
        EXPECT_EQ(decodeBlocks(data, blocks.size(), 1), expected);
}

TEST(ArithDecoder, FillByteBeforeStuffedZeroReadsAsFF)
{
    std::vector<Block> blocks = makeBlocks(600, 51);
    Bytes coded = encodeBlocks(blocks, {0}, 1);
    Bytes padded;
    int inserted = 0;
    for (size_t i = 0; i < coded.size(); ++i) {
        if (coded[i] == 0xFF && inserted < 5) {
            padded.push_back(0xFF);  // 0xFF 0xFF 0x00
            ++inserted;
        }
        padded.push_back(coded[i]);
    }
    ASSERT_GT(inserted, 0);
    EXPECT_EQ(decodeBlocks(padded, blocks.size(), 1), blocks);
}

// Restart intervals as other encoders write them: the coder is terminated at the
// end of each interval, trailing zero bytes may be left out, and a marker follows.
TEST(ArithDecoder, RestartMarkersResetTheDecoder)
{
    const std::vector<int> mcu = {0, 0, 1, 2};
    const int interval = 3;
    std::vector<Block> blocks = makeBlocks(4 * 25, 61);  // 25 MCUs, the last interval short
    // Flat endings make intervals whose last bytes are zeros.
    for (size_t i = 40; i < 48; ++i)
        blocks[i] = Block(64, 0);
    for (bool trimZeros : {false, true}) {
        Bytes data;
        int restarts = 0;
        for (size_t first = 0; first < blocks.size(); first += 4 * interval) {
            size_t end = std::min(blocks.size(), first + 4 * interval);
            std::vector<Block> part(blocks.begin() + static_cast<long>(first),
                                    blocks.begin() + static_cast<long>(end));
            Bytes coded = encodeBlocks(part, mcu, 3);
            // Trailing zeros may go (not the stuffed zero after a 0xFF).
            while (trimZeros && coded.size() > 1 && coded.back() == 0x00 && coded[coded.size() - 2] != 0xFF)
                coded.pop_back();
            if (first > 0) {
                data.push_back(0xFF);
                data.push_back(static_cast<uint8_t>(0xD0 + restarts++ % 8));
            }
            data.insert(data.end(), coded.begin(), coded.end());
        }
        data.insert(data.end(), {0xFF, 0xD9});
        // The MCU has 2 luminance blocks and one of each chrominance component.
        FILE* stream = streamOf(data);
        initArithDecode(0, 0, 1, 1, 2, 2, stream);
        setArithRestart(interval, 4);
        for (size_t i = 0; i < blocks.size(); ++i) {
            Block block(64, 0x5555);
            arithDecode(mcu[i % 4], 0x10, 5, stream, block.data());
            ASSERT_EQ(block, blocks[i]) << "block " << i << (trimZeros ? " (trimmed)" : "");
        }
        finishArithDecode();
        std::fclose(stream);
    }
}

// Decisions made up to look like damaged data: a magnitude category past X15 and
// a zero run past position 63 end their block, and decoding goes on in step.
TEST(ArithDecoder, DamagedBlocksStopInsideTheStatistics)
{
    QmBin dc[qmDcBins], ac[qmAcBins];
    std::fill(std::begin(dc), std::end(dc), qmFreshBin);
    std::fill(std::begin(ac), std::end(ac), qmFreshBin);
    Bytes coded = captureOutput([&](FILE* stream) {
        auto code = [&](QmBin& bin, int decision) { arithEncodeDecision(bin, decision, stream); };
        initArithEncode(1);
        // Block 1: a positive DC difference whose category runs past X15.
        code(dc[qmDcZero], 1);
        code(dc[qmDcZero + 1], 0);
        code(dc[qmDcZero + 3], 1);
        for (int x = 0; x < 15; ++x)
            code(dc[qmDcX1 + x], 1);
        // Block 2: DC difference 0, then zeros at every position and beyond.
        code(dc[qmDcZero], 0);
        code(ac[1], 0);
        for (int k = 1; k <= 63; ++k)
            code(ac[qmAcZero + k], 0);
        // Block 3: DC difference +5 (category 3: 1, 1, 1, 0, bits 0 0), end of block.
        code(dc[qmDcZero], 1);
        code(dc[qmDcZero + 1], 0);
        code(dc[qmDcZero + 3], 1);
        code(dc[qmDcX1], 1);
        code(dc[qmDcX1 + 1], 1);
        code(dc[qmDcX1 + 2], 0);
        code(dc[qmDcX1 + 2 + qmDcMOffset], 0);
        code(dc[qmDcX1 + 2 + qmDcMOffset], 0);
        code(ac[1], 1);
        // Block 4: DC difference 0 (large positive context after +5), then an AC
        // coefficient at position 1 whose category runs past X15.
        code(dc[qmDcLargePositive], 0);
        code(ac[1], 0);
        code(ac[qmAcZero + 1], 1);
        QmBin sign = qmFreshBin;
        code(sign, 1);
        code(ac[qmAcFirstMagnitude + 1], 1);
        code(ac[qmAcFirstMagnitude + 1], 1);
        for (int x = 0; x < 14; ++x)
            code(ac[qmAcX2Low + x], 1);
        // Block 5: DC difference 0, end of block.
        code(dc[qmDcZero], 0);
        code(ac[1], 1);
        finishArithEncode(stream);
    });
    std::vector<Block> decoded = decodeBlocks(coded, 5, 1);
    Block zero(64, 0), five(64, 0);
    five[0] = 5;
    EXPECT_EQ(decoded, (std::vector<Block>{zero, zero, five, five, five}));
}

// Random data (many 0xFF bytes, so markers and stuffing) under random conditioning,
// restart intervals and MCU sizes: the decoder comes back from every block, and
// each block is all its own: every coefficient written (decoded into blocks
// filled with other values beforehand, it is the same) and nothing carried over
// from the decoding before (a second decoding gives the same blocks).
TEST(ArithDecoder, RandomDataAlwaysTerminates)
{
    std::mt19937 random(71);
    for (int round = 0; round < 300; ++round) {
        Bytes data(1 + random() % 400);
        for (uint8_t& byte : data)
            byte = static_cast<uint8_t>(random() % 4 == 0 ? 0xFF : random());
        DecodeSetup setup;
        setup.conditioning = {static_cast<int>(random() % 16), static_cast<int>(random() % 16),
                              static_cast<int>(random() % 64)};
        setup.restartInterval = static_cast<uint16_t>(random() % 3);
        setup.blocksPerMcu = 1 + static_cast<int>(random() % 6);
        const std::vector<Block> decoded = decodeBlocks(data, 200, 3, setup);
        ASSERT_EQ(decodeBlocks(data, 200, 3, setup, -0x5556), decoded) << "round " << round;
        ASSERT_EQ(decodeBlocks(data, 200, 3, setup), decoded) << "round " << round;
    }
}

// Every build of the block decoding makes the portable one's decisions: on the
// encoder's blocks under several conditionings (each must come back), and on
// random data with and without restart intervals, which takes the paths of
// damaged streams (categories past X15, zero runs past 63, markers met early).
TEST(ArithDecoder, EveryKernelDecodesAsThePortableOne)
{
    ASSERT_STREQ(arithKernelName(0), "portable");
    std::vector<Block> blocks = makeBlocks(2000, 81);
    const Conditioning conditionings[] = {{0, 1, 5}, {2, 5, 0}, {0, 0, 63}, {3, 3, 20}};
    std::vector<Bytes> coded;
    for (const Conditioning& conditioning : conditionings)
        coded.push_back(encodeBlocks(blocks, {0, 1, 2}, 3, conditioning));
    std::mt19937 random(83);
    std::vector<Bytes> noise;
    std::vector<DecodeSetup> noiseSetups;
    for (int round = 0; round < 100; ++round) {
        Bytes data(1 + random() % 600);
        for (uint8_t& byte : data)
            byte = static_cast<uint8_t>(random() % 8 == 0 ? 0xFF : random());
        DecodeSetup setup;
        setup.conditioning = {static_cast<int>(random() % 4), 4 + static_cast<int>(random() % 12),
                              static_cast<int>(random() % 64)};
        setup.restartInterval = static_cast<uint16_t>(random() % 3);
        setup.blocksPerMcu = static_cast<int>(random() % 5);
        noise.push_back(data);
        noiseSetups.push_back(setup);
    }
    std::vector<std::vector<Block>> portable;
    for (int kernel = 0; kernel < arithKernelCount(); ++kernel) {
        setArithKernel(kernel);
        for (size_t i = 0; i < coded.size(); ++i) {
            DecodeSetup setup;
            setup.conditioning = conditionings[i];
            EXPECT_EQ(decodeBlocks(coded[i], blocks.size(), 3, setup), blocks)
                << arithKernelName(kernel) << ", conditioning " << i;
        }
        for (size_t i = 0; i < noise.size(); ++i) {
            const std::vector<Block> decoded = decodeBlocks(noise[i], 150, 3, noiseSetups[i]);
            if (kernel == 0)
                portable.push_back(decoded);
            else
                EXPECT_EQ(decoded, portable[i]) << arithKernelName(kernel) << ", random data " << i;
        }
    }
    setArithKernel(-1);
}

}  // namespace

namespace {

TEST(ArithEncoder, FailedWriteIsReported)
{
    FILE* full = std::fopen("/dev/full", "wb");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    clearError();
    std::vector<Block> blocks = makeBlocks(3000, 81);  // far more than a stream buffer
    initArithEncode(1);
    for (const Block& block : blocks)
        arithEncode(0, block.data(), full);
    finishArithEncode(full);
    std::fclose(full);
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "error writing JPEG file (disk full?)\n");
    clearError();
}

}  // namespace
