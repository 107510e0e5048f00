// Speed of the GIF codec's LZW stages, with Google Benchmark: the reader in
// full-width bands of 8 rows (as mirvane asks) and in 16 x 8 blocks (as the
// hybrid reader asks), and the writer in bands (as dexolan writes).
//
// The picture is GIF_BENCH_FILE when that names a GIF file (for instance the
// benchmark's build/bench/big.gif); otherwise a 2000 x 1500 photo-like picture
// of 256 colours is made here: smooth index fields with a fine texture, which
// gives the short strings (one to three pixels per code) that photos do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/tempfiles.h"
#include "gif/gif.h"

namespace {

// One global Picture is filled before any benchmark runs and is only read afterwards. The decoding
// benchmarks reopen its file by path on every iteration and pull the pixels through the codec in
// bands or blocks, while the encoding benchmark starts from the pixels held in memory. The codec
// keeps its state and its error flag outside these functions, so each header call is followed by
// the pixel calls from top to bottom and then by the matching finish call.
struct Picture {
    std::string path;  // the GIF file read by the decoding benchmarks
    bool temporary = false;
    uint16_t width = 0, height = 0;
    int16_t colourCount = 0;
    uint8_t colourTable[256 * 3] = {};
    std::vector<uint8_t> pixels;  // the whole picture, for the writer
};

Picture picture;

// Opens a new stream each time, so every iteration starts again at the header. The colour table
// and densities are read into locals and dropped.
bool openPicture(FILE*& file, uint16_t& width, uint16_t& height) {
    int16_t colourCount, densityX, densityY, densityUnit, interlaced;
    uint8_t table[256 * 3];
    file = std::fopen(picture.path.c_str(), "rb");
    if (!file) return false;
    readGifHeader(nullptr, file, &width, &height, &colourCount, table, &densityX, &densityY, &densityUnit,
                  &interlaced);
    return !error;
}

// The codec was handed this stream by openPicture, so it is told to finish before the stream is
// closed.
void closePicture(FILE* file) {
    finishGifRead(0);
    std::fclose(file);
}

// A hash of the position gives the texture, so every run gets the same picture. At (200, 300) the
// field is 22 + 42 + 1 = 65 and the texture adds 0 to 3, giving 65 to 68.
uint8_t syntheticPixel(uint32_t x, uint32_t y) {
    uint32_t h = x * 73856093u ^ y * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    uint32_t field = (x / 9 + y / 7 + (x * y) / 40000) & 0xFF;
    // The cast wraps modulo 256: a field of 255 plus 3 gives index 2, still inside the colour
    // table.
    return static_cast<uint8_t>(field + (h & 3));
}

bool preparePicture() {
    const char* given = std::getenv("GIF_BENCH_FILE");
    // An empty variable counts as unset.
    if (given && *given) {
        picture.path = given;
    } else {
        char name[tempNameSize];
        getTempName(name);
        picture.path = name;
        // Set before the file is written, so that main also deletes it when the writing fails.
        picture.temporary = true;
        const uint16_t width = 2000, height = 1500;
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = syntheticPixel(x, y);
        uint8_t table[256 * 3];
        // A grey ramp: i / 3 gives the three bytes of entry n the value n.
        for (int i = 0; i < 256 * 3; ++i) table[i] = static_cast<uint8_t>(i / 3);
        writeGifHeader(width, height, 256, name, table, 0, 0, 0);
        outputGif(width, height, width, pixels.data());
        finishGifWrite();
        if (error) return false;
    }

    // The whole picture in memory, for the writer.
    int16_t densityX, densityY, densityUnit, interlaced;
    // Size and colours come from the file in both cases, so a generated picture is read back too.
    if (!readGifHeader(picture.path.c_str(), nullptr, &picture.width, &picture.height, &picture.colourCount,
                       picture.colourTable, &densityX, &densityY, &densityUnit, &interlaced))
        return false;
    picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 0);
    // The counter is 32 bits wide: with a height of 65535, a 16-bit one would wrap from 65528 to 0
    // and never end.
    for (uint32_t y = 0; y < picture.height && !error; y += 8) {
        // With 1500 rows the last band starts at 1496 and has 4.
        uint16_t rows = static_cast<uint16_t>(picture.height - y < 8 ? picture.height - y : 8);
        inputGif(picture.width, rows, picture.width, &picture.pixels[static_cast<size_t>(y) * picture.width]);
    }
    finishGifRead(1);
    return !error;
}

// One iteration times the opening, the header, all bands and the closing. The bands overwrite one
// buffer.
void decodeBands(benchmark::State& state) {
    for (auto _ : state) {
        FILE* file;
        uint16_t width, height;
        if (!openPicture(file, width, height)) {
            state.SkipWithError("cannot read the picture");
            return;
        }
        std::vector<uint8_t> band(static_cast<size_t>(width) * 8);
        for (uint32_t y = 0; y < height; y += 8)
            inputGif(width, static_cast<uint16_t>(height - y < 8 ? height - y : 8), width, band.data());
        benchmark::DoNotOptimize(band.data());
        closePicture(file);
    }
    // Items are pixels, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * picture.width * picture.height);
}

// GIF stores pixels row by row, so the first block of a band already needs pixels from all its
// rows, and the blocks beside it need the ones in between.
void decodeBlocks(benchmark::State& state) {
    for (auto _ : state) {
        FILE* file;
        uint16_t width, height;
        if (!openPicture(file, width, height)) {
            state.SkipWithError("cannot read the picture");
            return;
        }
        // The row stride stays 16 even for a narrower block at the right edge.
        uint8_t block[16 * 8];
        for (uint32_t y = 0; y < height; y += 8)
            for (uint32_t x = 0; x < width; x += 16)
                inputGif(static_cast<uint16_t>(width - x < 16 ? width - x : 16),
                         static_cast<uint16_t>(height - y < 8 ? height - y : 8), 16, block);
        benchmark::DoNotOptimize(block);
        closePicture(file);
    }
    state.SetItemsProcessed(state.iterations() * picture.width * picture.height);
}

void encodeBands(benchmark::State& state) {
    char name[tempNameSize];
    getTempName(name);
    for (auto _ : state) {
        writeGifHeader(picture.width, picture.height, picture.colourCount, name, picture.colourTable, 0, 0, 0);
        for (uint32_t y = 0; y < picture.height; y += 8)
            outputGif(picture.width, static_cast<uint16_t>(picture.height - y < 8 ? picture.height - y : 8),
                      picture.width, &picture.pixels[static_cast<size_t>(y) * picture.width]);
        finishGifWrite();
    }
    // Deleted before the error check, so the file goes in either case.
    deleteTempFiles(name);
    if (error) state.SkipWithError("cannot write the picture");
    state.SetItemsProcessed(state.iterations() * picture.width * picture.height);
}

BENCHMARK(decodeBands)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeBands)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!preparePicture()) {
        std::fprintf(stderr, "gif_decode_bench: cannot prepare the picture: %s", errorText);
        if (picture.temporary) deleteTempFiles(picture.path.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only now, because the decoding benchmarks open the file by its path until the last run. A
    // file named by the user is kept.
    if (picture.temporary) deleteTempFiles(picture.path.c_str());
    return 0;
}
