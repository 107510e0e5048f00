// The WebAssembly SIMD kernels against the portable ones, in the module build
// they are made for: built by em++ with -msimd128 (scripts/web.sh builds it as
// build/wasm-simd/web/kernels-test.js) and run under Node by kernels.test.mjs.
// Every kernel of the decoder's tables (inverse DCT, colour conversion), the
// encoder's transform-and-quantize variant, zig-zag order, Huffman coder and unit fill, and the dithering
// kernel is held against the portable build on random, sparse, extreme and
// hostile data; the program prints each difference and ends with status 1 when
// there is one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "colour/colour.h"
#include "colour/colourstages.h"
#include "common/failure.h"
#include "jpeg/decode/jpegdecint.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"
#include "tests/support/dithercases.h"

namespace {

int failures = 0;
int failuresOfSection = 0;

// The first few differences of each section are printed, then only counted.
void fail(const std::string& what) {
    failures++;
    if (failuresOfSection++ < 5) std::printf("FAIL %s\n", what.c_str());
}

void section(void (*run)(), const char* name) {
    failuresOfSection = 0;
    run();
    if (failuresOfSection > 0) std::printf("%s: %d differences\n", name, failuresOfSection);
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// The SIMD builds must be what the module runs.
void chosenKernels() {
    check(std::string(idctKernelName()) == "wasm-simd", std::string("inverse DCT in use: ") + idctKernelName());
    check(std::string(pairRowKernelName()) == "wasm-simd", std::string("colour conversion in use: ") + pairRowKernelName());
    check(std::string(fdctKernelName()) == "wasm-simd", std::string("forward DCT in use: ") + fdctKernelName());
    check(std::string(activeDitherKernel().name) == "wasm-simd",
          std::string("dithering in use: ") + activeDitherKernel().name);
    check(std::string(zigzagKernelName()) == "wasm-simd", std::string("zig-zag order in use: ") + zigzagKernelName());
    check(std::string(huffCoderKernelName()) == "wasm-simd", std::string("Huffman coder in use: ") + huffCoderKernelName());
    check(std::string(unitFillKernelName()) == "wasm-simd", std::string("unit fill in use: ") + unitFillKernelName());
}

// Zig-zag order and the mask of non-zero AC coefficients: random, sparse,
// extreme and empty blocks, and each coefficient alone.
void zigzagOrder() {
    std::mt19937 random(64);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-3, 3), percent(0, 99);
    for (int trial = 0; trial < 4000 + 64; trial++) {
        int16_t block[64] = {};
        for (int i = 0; i < 64; i++) {
            switch (trial < 4000 ? trial % 4 : 4) {
            case 0: block[i] = static_cast<int16_t>(percent(random) < 20 ? small(random) : 0); break;
            case 1: block[i] = static_cast<int16_t>(any(random)); break;
            case 2: block[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767); break;
            case 4: block[i] = static_cast<int16_t>(i == trial - 4000 ? (i % 2 ? -1 : 1) : 0); break;
            default: break;
            }
        }
        for (int k = 1; k < zigzagKernelCount; k++) {
            int16_t expected[64], got[64];
            const uint64_t expectedMask = zigzagKernels[0].gather(block, expected);
            const uint64_t gotMask = zigzagKernels[k].gather(block, got);
            if (gotMask != expectedMask || std::memcmp(expected, got, sizeof got) != 0)
                fail(std::string("zig-zag ") + zigzagKernels[k].name + ", trial " + std::to_string(trial));
        }
    }
}

// One block through the portable inverse DCT and through kernel, into rows of
// stride bytes: every byte of the destination (around the block too) alike.
void compareInverseDct(const IdctKernel& kernel, const int16_t* coefficients, const int16_t* quant, size_t stride,
                       const std::string& what) {
    uint8_t expected[8 * 24 + 16], samples[8 * 24 + 16];
    std::memset(expected, 0x5A, sizeof expected);
    std::memset(samples, 0x5A, sizeof samples);
    idctKernels[0].toSamples(coefficients, quant, expected + 8, stride);
    kernel.toSamples(coefficients, quant, samples + 8, stride);
    if (std::memcmp(expected, samples, sizeof samples) != 0)
        fail(std::string("inverse DCT ") + kernel.name + " " + what);
}

// Inverse DCT with the dequantization folded in, into rows of several strides:
// random blocks of every density, extreme and hostile ones (whose sums wrap);
// each coefficient alone at values whose samples fall inside the limits, so
// that its every weight shows; DC only; a single row or column.
void inverseDct() {
    const struct {
        const char* kind;
        int low, high, density, quantHigh;
    } cases[] = {
        {"random", -1024, 1023, 100, 1},    {"sparse", -1024, 1023, 10, 255}, {"small", -3, 3, 50, 16},
        {"extreme", -32768, 32767, 100, 1}, {"hostile DQT", -32768, 32767, 70, 65535},
    };
    for (int k = 1; k < idctKernelCount; k++) {
        const IdctKernel& kernel = idctKernels[k];
        std::mt19937 random(11);
        for (const auto& c : cases) {
            std::uniform_int_distribution<int> value(c.low, c.high), percent(0, 99), quantEntry(1, c.quantHigh);
            for (int trial = 0; trial < 3000; trial++) {
                int16_t coefficients[64] = {};
                int16_t quant[64];
                for (int i = 0; i < 64; i++) {
                    if (percent(random) < c.density) coefficients[i] = static_cast<int16_t>(value(random));
                    quant[i] = static_cast<int16_t>(static_cast<uint16_t>(quantEntry(random)));
                }
                if (trial < 16)  // all at the bounds, or a single extreme coefficient
                    for (int i = 0; i < 64; i++)
                        coefficients[i] = trial < 8 ? (((i + trial) % 3) ? 32767 : -32768)
                                                    : (i == 8 * (trial - 8) + trial % 8 ? -32768 : 0);
                const size_t stride = 8 + 8 * size_t(trial % 3);
                compareInverseDct(kernel, coefficients, trial % 4 == 3 ? nullptr : quant, stride,
                                  std::string(c.kind) + " trial " + std::to_string(trial));
            }
        }
        std::uniform_int_distribution<int> inside(-600, 600), any(-32768, 32767), quantEntry(1, 255);
        for (int i = 0; i < 64; i++)
            for (int trial = 0; trial < 200; trial++) {
                int16_t coefficients[64] = {};
                coefficients[i] = static_cast<int16_t>(inside(random));
                compareInverseDct(kernel, coefficients, nullptr, 8,
                                  "coefficient " + std::to_string(i) + " alone, trial " + std::to_string(trial));
            }
        for (int trial = 0; trial < 3000; trial++) {
            int16_t coefficients[64] = {}, quant[64];
            for (int i = 0; i < 64; i++) quant[i] = static_cast<int16_t>(quantEntry(random));
            const int line = trial % 8;
            for (int i = 0; i < 8; i++) {
                const int16_t f = static_cast<int16_t>(trial % 3 == 0 ? any(random) : inside(random) / 8);
                if (trial < 1000) coefficients[0] = f;  // DC only
                else if (trial < 2000) coefficients[8 * line + i] = f;
                else coefficients[8 * i + line] = f;
            }
            compareInverseDct(kernel, coefficients, trial % 2 ? quant : nullptr, 8 + 8 * size_t(trial % 3),
                              std::string(trial < 1000 ? "DC only" : trial < 2000 ? "one row" : "one column") +
                                  ", trial " + std::to_string(trial));
        }
    }
}

// The symmetries the WebAssembly SIMD inverse DCT sums by: the weight of a
// coefficient (v, u) for output (y, 7 - x) is (-1)^u times its weight for
// (y, x), and for an even v its weight for (3 - y, x) is (-1)^(v / 2) times
// that for (y, x). Of the coefficients with u + v odd, those with v = 0 or 4 weigh
// plainly only at x = 1, 2, 5, 6 and scaled only elsewhere, those with u = 0
// or 4 plainly only at y = 1, 2 and scaled only elsewhere, the others (u or v
// 2 or 6) only scaled; those with u + v even weigh only plainly.
void inverseDctWeights() {
    const IdctWeights& t = idctWeights();
    for (int i = 0; i < 64; i++) {
        const int v = i / 8, u = i % 8;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++) {
                const int j = 8 * y + x, mirrored = 8 * y + 7 - x, sign = u % 2 ? -1 : 1;
                check(t.plain[i][mirrored] == sign * t.plain[i][j] && t.scaled[i][mirrored] == sign * t.scaled[i][j],
                      "mirrored weights of coefficient " + std::to_string(i) + ", output " + std::to_string(j));
                if (v % 2 == 0) {
                    const int rowMirrored = 8 * (3 - y) + x, rowSign = (v / 2) % 2 ? -1 : 1;
                    check(t.plain[i][rowMirrored] == rowSign * t.plain[i][j] &&
                              t.scaled[i][rowMirrored] == rowSign * t.scaled[i][j],
                          "weights mirrored in y of coefficient " + std::to_string(i) + ", output " + std::to_string(j));
                }
                bool plainAllowed = true, scaledAllowed = false;
                if ((u + v) % 2 == 1) {
                    if (v == 0 || v == 4)
                        plainAllowed = x == 1 || x == 2 || x == 5 || x == 6;
                    else if (u == 0 || u == 4)
                        plainAllowed = y == 1 || y == 2;
                    else
                        plainAllowed = false;
                    scaledAllowed = !plainAllowed;
                }
                check((plainAllowed || t.plain[i][j] == 0) && (scaledAllowed || t.scaled[i][j] == 0),
                      "kind of the weights of coefficient " + std::to_string(i) + ", output " + std::to_string(j));
            }
    }
}

// Colour conversion of 16-pixel rows: every chroma pair with extreme and
// random luminance, and random rows.
void colourConversion() {
    for (int k = 1; k < pairRowKernelCount; k++) {
        const PairRowKernel& kernel = pairRowKernels[k];
        std::mt19937 random(5);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int trial = 0; trial < 256 * 256 / 8 + 20000; trial++) {
            uint8_t y[16], cb[8], cr[8];
            for (int i = 0; i < 16; i++) y[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : byte(random));
            for (int i = 0; i < 8; i++) {
                const int pair = trial * 8 + i;  // first every (cb, cr) once, then random
                cb[i] = static_cast<uint8_t>(pair < 65536 ? pair & 255 : byte(random));
                cr[i] = static_cast<uint8_t>(pair < 65536 ? pair >> 8 : byte(random));
            }
            if (trial >= 256 * 256 / 8)
                for (int i = 0; i < 16; i++) y[i] = static_cast<uint8_t>(byte(random));
            uint8_t expected[48 + 16], rgb[48 + 16];
            std::memset(expected, 0x33, sizeof expected);
            std::memset(rgb, 0x33, sizeof rgb);
            pairRowKernels[0].convertRow(y, cb, cr, expected);
            kernel.convertRow(y, cb, cr, rgb);
            if (std::memcmp(expected, rgb, sizeof rgb) != 0)
                fail(std::string("colour conversion ") + kernel.name + " trial " + std::to_string(trial));
        }
    }
}

// Forward DCT and quantization of eight blocks: a variant against
// the scalar one, on random, extreme, flat, checkered and near-flat blocks,
// and blocks of -128 and 127 laid out as the signs of one cosine pattern (u, v)
// or its opposite, which give each coefficient its largest size and the
// transform's sums their extremes; with tables of ones (the transform itself),
// random entries, 255 and small mixed entries.
void forwardDctOf(const FdctKernel& kernel) {
    std::mt19937 random(8);
    std::uniform_int_distribution<int> sample(-128, 127), tableEntry(1, 255), coin(0, 1);
    for (int trial = 0; trial < 4800; trial++) {
        int16_t blocks[2][8][64];
        int16_t tables[8][64];
        const int kind = trial % 6;
        for (int b = 0; b < 8; b++) {
            const int pattern = (trial / 6 + 13 * (b / 2)) % 64;  // (u, v) of the cosine pattern, 8 u + v
            for (int i = 0; i < 64; i++) {
                int16_t v;
                switch (kind) {
                case 0: v = static_cast<int16_t>(sample(random)); break;
                case 1: v = coin(random) ? 127 : -128; break;
                case 2: v = static_cast<int16_t>(b % 2 ? 127 : -128); break;
                case 3: v = static_cast<int16_t>(((i / 8 + i % 8 + b) % 2) ? -128 : 127); break;
                case 5: {
                    const double weight = std::cos((2 * (i / 8) + 1) * (pattern / 8) * M_PI / 16) *
                                          std::cos((2 * (i % 8) + 1) * (pattern % 8) * M_PI / 16);
                    v = static_cast<int16_t>((weight > 0) == (b % 2 == 0) ? 127 : -128);
                    break;
                }
                default: v = static_cast<int16_t>(sample(random) / 16); break;
                }
                blocks[0][b][i] = blocks[1][b][i] = v;
                switch ((trial / 5 + b) % 4) {
                case 0: tables[b][i] = 1; break;
                case 1: tables[b][i] = static_cast<int16_t>(tableEntry(random)); break;
                case 2: tables[b][i] = 255; break;
                default: tables[b][i] = static_cast<int16_t>(2 + (i % 7)); break;
                }
            }
        }
        int16_t* pointers[2][8];
        const int16_t* tablePointers[8];
        for (int b = 0; b < 8; b++) {
            pointers[0][b] = blocks[0][b];
            pointers[1][b] = blocks[1][b];
            tablePointers[b] = tables[b];
        }
        fdctKernels[0].transform(pointers[0], tablePointers);
        kernel.transform(pointers[1], tablePointers);
        if (std::memcmp(blocks[0], blocks[1], sizeof blocks[0]) != 0)
            fail(std::string("forward DCT and quantization ") + kernel.name + ", trial " + std::to_string(trial));
    }
}

void forwardDct() {
    check(fdctKernelCount > 1 && fdctKernels[fdctKernelCount - 1].supported(), "wasm-simd variant not supported");
    for (int k = 1; k < fdctKernelCount; k++) forwardDctOf(fdctKernels[k]);
}

// Dithering of whole pictures in bands: the indices and the error rows left
// after the last band, on the pictures of tests/support/dithercases.h (which
// the native kernels are held to as well).
void dithering() {
    check(ditherKernelCount > 1 && ditherKernels[ditherKernelCount - 1].supported(), "wasm-simd dithering not supported");
    const auto usePalette = [](int colours, const uint8_t* palette) {
        allocBackwardTable();
        makeBackwardTable(int16_t(colours), palette);
    };
    dithercases::forEachPicture(usePalette, [](const dithercases::Picture& picture) {
        auto run = [&](int kernel, std::vector<int16_t>& rows) {
            setDitherKernel(kernel);
            return dithercases::ditherInBands(picture, rows);
        };
        std::vector<int16_t> plainRows, kernelRows;
        const auto plain = run(0, plainRows);
        for (int k = 1; k < ditherKernelCount; k++) {
            const auto indices = run(k, kernelRows);
            check(indices == plain, std::string("dithering indices ") + ditherKernels[k].name + ": " + picture.where);
            check(kernelRows == plainRows,
                  std::string("dithering error rows ") + ditherKernels[k].name + ": " + picture.where);
        }
    }, [] {
        setDitherKernel(-1);
        freeBackwardTable();
    });
    check(error == 0, "dithering set the failure state");
}

// The bytes a Huffman coder variant writes for blocks (the components in turn,
// so that the three DC predictions are all used), padded at the end, the
// failure state it leaves, and the coded bytes it counts after each block
// (given to the stream and waiting: what the early stop of packing compares
// with the source's size).
// With no kernel given, each block goes through huffEncode as the pipeline
// hands it over, in natural order (the module's coder takes it without the
// zig-zag step).
struct HuffmanRun {
    std::vector<uint8_t> bytes;
    std::string failure;
    std::vector<uint64_t> counted;
    bool operator==(const HuffmanRun&) const = default;
};

HuffmanRun huffmanCoded(const HuffCoderKernel* kernel, const std::vector<std::vector<int16_t>>& blocks) {
    clearError();
    FILE* stream = std::tmpfile();
    initHuffEncode();
    std::vector<uint64_t> counted;
    for (size_t n = 0; n < blocks.size(); n++) {
        const int16_t component = static_cast<int16_t>(n % 3);
        if (!kernel) {
            huffEncode(component, blocks[n].data(), stream);
        } else {
            int16_t zigzag[64];
            const uint64_t nonZero = zigzagKernels[0].gather(blocks[n].data(), zigzag);
            kernel->code(component, zigzag, nonZero, stream);
        }
        counted.push_back(huffBytesHandedOver() + huffBytesPending());
    }
    padCode(stream);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(stream)));
    std::rewind(stream);
    if (std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) bytes.clear();
    std::fclose(stream);
    std::string failure = error ? errorText : "";
    clearError();
    return {bytes, failure, counted};
}

// The Huffman coder: the portable coder's bytes for sparse and dense blocks,
// the extremes the transform gives (+-1023, DC steps of 2046), long runs of
// zeros, each coefficient alone at every position with every size, enough
// blocks to flush the byte buffer and stuff 0xFF bytes; and blocks with a
// coefficient no table codes (an AC value of more than 10 bits, a DC step of
// more than 11, the 16-bit extremes), reported as the portable coder reports
// them, with the same bytes around them.
void huffmanCoder() {
    std::mt19937 random(16);
    std::uniform_int_distribution<int> any(-1023, 1023), small(-5, 5), percent(0, 99);
    const int16_t oversized[] = {1024, -1024, 2047, -4096, 32767, -32768};
    std::vector<std::vector<int16_t>> plain, faulty;
    for (int trial = 0; trial < 6000; trial++) {
        std::vector<int16_t> block(64, 0);
        for (int i = 0; i < 64; i++) {
            switch (trial % 5) {
            case 0: block[i] = static_cast<int16_t>(percent(random) < 25 ? small(random) : 0); break;
            case 1: block[i] = static_cast<int16_t>(any(random)); break;
            case 2: block[i] = static_cast<int16_t>(i % 2 ? -1023 : 1023); break;
            case 3: block[i] = static_cast<int16_t>(i == 0 || percent(random) < 4 ? any(random) : 0); break;
            default: break;
            }
        }
        plain.push_back(block);
        if (trial % 50 == 7) block[1 + trial % 63] = oversized[(trial / 50) % 6];
        if (trial == 400) block[0] = 32767;  // a DC step of 12 or more bits
        if (trial < 1200) faulty.push_back(block);
    }
    for (int i = 0; i < 64; i++) {
        for (int size = 1; size <= 10; size++) {
            std::vector<int16_t> single(64, 0);
            single[i] = static_cast<int16_t>(i % 2 ? -(1 << size) + 1 : 1 << (size - 1));
            plain.push_back(single);
        }
    }
    const auto expected = huffmanCoded(&huffCoderKernels[0], plain);
    check(expected.bytes.size() > 100000 && expected.failure.empty(), "Huffman coder: the portable coder's run");
    const auto expectedFaulty = huffmanCoded(&huffCoderKernels[0], faulty);
    check(expectedFaulty.failure == "attempted to write illegal huffman code (software bug!)\n",
          "Huffman coder: the portable coder's report");
    for (int k = 1; k <= huffCoderKernelCount; k++) {
        const HuffCoderKernel* kernel = k < huffCoderKernelCount ? &huffCoderKernels[k] : nullptr;
        const std::string name = kernel ? kernel->name : "in use, from natural order";
        check(huffmanCoded(kernel, plain) == expected, "Huffman coder " + name);
        check(huffmanCoded(kernel, faulty) == expectedFaulty, "Huffman coder " + name + ", uncodable coefficients");
    }
}

// Filling a 16 x 8 unit of palette pixels: random tables, tables of the
// extremes (-128 and 127 side by side, so that a pair's sum is odd and negative
// and the halving's rounding shows) and of one extreme alone, every index
// present; rows at the unit's own width and farther apart. The tables one after
// another as the stream keeps them, prepared whenever their values change as
// the stream prepares them (the same addresses each time), and tables apart,
// never prepared, whose entries the kernel makes for the one call.
void unitFill() {
    std::mt19937 random(29);
    std::uniform_int_distribution<int> value(-128, 127), index(0, 255);
    for (int k = 1; k < unitFillKernelCount; k++) {
        const UnitFillKernel& kernel = unitFillKernels[k];
        for (int trial = 0; trial < 3000; trial++) {
            int8_t inARow[3 * 256], cr[256], cb[256], y[256];  // apart: Cr, Cb and Y in this order
            for (int i = 0; i < 3 * 256; i++) {
                switch (trial % 4) {
                case 0: inARow[i] = static_cast<int8_t>(value(random)); break;
                case 1: inARow[i] = static_cast<int8_t>((i + i / 256) % 2 ? 127 : -128); break;
                case 2: inARow[i] = static_cast<int8_t>(i % 3 ? -128 : 127); break;
                default: inARow[i] = static_cast<int8_t>(trial % 8 == 3 ? -128 : 127); break;
                }
            }
            std::memcpy(y, inARow, 256);
            std::memcpy(cb, inARow + 256, 256);
            std::memcpy(cr, inARow + 512, 256);
            const bool prepared = (trial / 4) % 2;
            const ColourTables tables = prepared ? ColourTables{inARow, inARow + 256, inARow + 512}
                                                 : ColourTables{y, cb, cr};
            if (prepared && kernel.prepare) kernel.prepare(tables);
            const size_t strides[] = {16, 17, 23, 4000};
            const size_t stride = strides[(trial / 8) % 4];
            std::vector<uint8_t> pixels(stride * 8);
            const size_t half = 128 * static_cast<size_t>(trial / 5);  // every index: 128 in one unit, 128 in the next
            for (size_t i = 0; i < pixels.size(); i++)
                pixels[i] = static_cast<uint8_t>(trial % 5 == 1 ? (i % stride + 16 * (i / stride) + half) % 256 : index(random));
            int16_t expected[4][64], got[4][64];
            std::memset(got, 0x55, sizeof got);
            unitFillKernels[0].fill(pixels.data(), stride, tables, expected);
            kernel.fill(pixels.data(), stride, tables, got);
            if (std::memcmp(expected, got, sizeof got) != 0)
                fail(std::string("unit fill ") + kernel.name + (prepared ? ", prepared" : "") + ", trial " +
                     std::to_string(trial));
        }
    }
}

}  // namespace

int main() {
    section(chosenKernels, "kernels in use");
    section(inverseDct, "inverse DCT");
    section(inverseDctWeights, "inverse DCT weights");
    section(colourConversion, "colour conversion");
    section(forwardDct, "forward DCT and quantization");
    section(dithering, "dithering");
    section(zigzagOrder, "zig-zag order");
    section(huffmanCoder, "Huffman coder");
    section(unitFill, "unit fill");
    std::printf("%s: inverse DCT, its weights, colour conversion, forward DCT and quantization, dithering, zig-zag order, "
                "Huffman coder, unit fill\n",
                failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
