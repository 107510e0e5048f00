// The conversions in a browser: the entry points of the WebAssembly build, and
// what the program around a conversion provides there (common/host.h).
//
// The codecs run unchanged on files in the module's in-memory file system:
// web/zel-core.js writes the input under its own name into workFolder, calls one
// entry point below, reads the output and empties the folder. Each entry point
// sets every option the command line would set and clears the failure state
// first, because the module lives on between calls: a quality given to one
// packing, or the fatal failure of one damaged file, must not reach the next.
//
// In place of the command line: no questions (as under -a), no deletion of
// sources (no -k), no batch workers, no signals, no helper threads
// (helperThreadsAvailable is false in a build without threads, so the
// conversions do all their work in line). Results are handed over
// through the functions below and the module's memory: a status (0 done,
// 1 failed as the program ends a run, 2 skipped as the program goes on after
// a file), then zelText for the message (or zelinfo's line).
#include <emscripten.h>
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/host.h"
#include "common/progress.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "hybrid/hybrid.h"
#include "mirvane/mirvane.h"
#include "zelinfo/zelinfo.h"

// The progress of the conversion in progress, in dots of a finished line
// (progressDots): web/zel-core.js turns it into a fraction.
EM_JS(void, zelReportDots, (int dots), {
    if (Module["onProgress"]) Module["onProgress"](dots);
});

// The true-colour picture's size, before its first band: web/zel-core.js makes
// the picture's storage (outside the module's memory, which never shrinks),
// 0 when it cannot.
EM_JS(int, zelPictureStarts, (int kind, int width, int height), {
    return Module["onPictureStart"](kind, width, height) ? 1 : 0;
});
// A band of the picture, rows rows from row top in RGBA, copied out by
// web/zel-core.js during the call.
EM_JS(void, zelPictureBand, (uint32_t top, uint32_t rows, const uint8_t* rgba, uint32_t bytes), {
    Module["onPictureBand"](top, rows, rgba, bytes);
});

namespace {

constexpr const char workFolder[] = "/work";

std::string text;          // the last message, or zelinfo's line
int saving = 0;            // the percentage mirvane prints after a packing
int dotsShown = 0;
std::vector<uint8_t> map;  // one byte per 16 x 8 block, 1 where it is flat
uint32_t mapColumns = 0, mapRows = 0;
int64_t imageCount = 0;    // a GIF file's images (zelinfo's count)
bool isAnimation = false;
std::vector<uint8_t> rgbaBand;  // the band being handed over by zelDecode
std::vector<uint8_t> fileBytes; // the file zelDecode reads, in the module's memory

bool folderMade() {
    static bool made = false;
    if (!made) made = (mkdir(workFolder, 0700) == 0 || errno == EEXIST) && chdir(workFolder) == 0;
    return made;
}

// Everything a call depends on, set as a fresh run of the program would.
bool startCall() {
    clearError();
    resetProgress();
    dotsShown = 0;
    text.clear();
    saving = 0;
    if (!folderMade()) {
        text = "Can't make the working folder\n";
        return false;
    }
    return true;
}

// The failure the conversion recorded: its message kept, the state cleared.
int failed() {
    text = errorText;
    const int severity = error == 1 ? 1 : 2;
    clearError();
    return severity;
}

int skipped(const char* message) {
    text = message;
    return 2;
}

// RGB to RGBA (alpha 255) for the browser's pictures (ImageData).
void widenToRgba(const uint8_t* rgb, size_t pixels, uint8_t* rgba) {
    size_t i = 0;
#ifdef __wasm_simd128__
    // Sixteen pixels at a time: 48 bytes in, each output lane's fourth byte
    // set by the alpha mask whatever the shuffle put there.
    const v128_t alpha = wasm_i32x4_splat(static_cast<int32_t>(0xFF000000u));
    for (; i + 16 <= pixels; i += 16) {
        const v128_t a = wasm_v128_load(rgb + i * 3);
        const v128_t b = wasm_v128_load(rgb + i * 3 + 16);
        const v128_t c = wasm_v128_load(rgb + i * 3 + 32);
        uint8_t* out = rgba + i * 4;
        wasm_v128_store(out, wasm_v128_or(wasm_i8x16_shuffle(a, a, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), alpha));
        wasm_v128_store(out + 16,
                        wasm_v128_or(wasm_i8x16_shuffle(a, b, 12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0), alpha));
        wasm_v128_store(out + 32,
                        wasm_v128_or(wasm_i8x16_shuffle(b, c, 8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17, 18, 19, 0), alpha));
        wasm_v128_store(out + 48,
                        wasm_v128_or(wasm_i8x16_shuffle(c, c, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0), alpha));
    }
#endif
    for (; i < pixels; i++) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
}

}  // namespace

// ---- What the program around a conversion provides ----

// No batch workers: the output is written under its own name.
FILE* openOutput(const char* outputName) { return std::fopen(outputName, "wb"); }
const char* outputPath(const char* outputName) { return outputName; }
// No -k: a finished output needs neither flushing nor a source removed.
bool commitOutput(const char*, const char*) { return true; }
// No signals: nothing to remove when a run is stopped, as none is. The
// conversions remove their temporary files on every path, and zel-core.js
// empties the folder after every call.
bool registerCleanupPath(const char*) { return true; }
void unregisterCleanupPath(const char*) {}
int openRegistered(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
void showProgressDot() { zelReportDots(++dotsShown); }

// ---- Entry points ----

extern "C" {

// dexolan -a on one file: input any file, output the GIF written.
EMSCRIPTEN_KEEPALIVE int zelUnpack(const char* inputName, const char* outputName) {
    if (!startCall()) return 1;
    if (!allocHistogram()) return failed();
    if (checkGif(inputName) == 0 && checkHybrid(inputName) == 0 && checkJPEG(inputName) == 0)
        return skipped("Not a JPEG File");
    if (convertToGif(inputName, outputName) == 0) return failed();
    return 0;
}

// mirvane -a -q<quality> [-j] on one file.
EMSCRIPTEN_KEEPALIVE int zelPack(const char* inputName, const char* outputName, int quality, int jpegOnly) {
    if (!startCall()) return 1;
    jpegQuality = static_cast<int16_t>(quality < 1 ? 1 : quality > INT16_MAX ? INT16_MAX : quality);
    forceJpeg = jpegOnly != 0 ? 1 : 0;
    totalInBytes = totalOutBytes = 0;
    if (checkGif(inputName) == 0) return skipped("Not a GIF File");
    // As mirvane does: the output holds one picture, so a file of several
    // images (an animation) is not packed to its first.
    const GifImages images = countGifImages(inputName);
    if (images.count > 1) {
        char message[120];
        std::snprintf(message, sizeof message, "holds %lld images%s; the output would keep only the first",
                      static_cast<long long>(images.count), images.animation ? " (an animation)" : "");
        return skipped(message);
    }
    if (!convertFile(outputName, inputName)) return failed();
    const int64_t in = fileSizeOf(inputName), out = fileSizeOf(outputName);
    saving = in > 0 ? static_cast<int>(100 - out * 100 / in) : 0;
    return 0;
}

// The true-colour picture of any file dexolan takes (decodeTrueColour): its
// size to zelPictureStarts, then its bands in RGBA to zelPictureBand. The
// messages are dexolan's for the same file.
EMSCRIPTEN_KEEPALIVE int zelDecode(const char* inputName) {
    if (!startCall()) return 1;
    // Read from the module's memory rather than through the file system, whose
    // every refill and seek is a call out to JavaScript.
    // An empty file (fmemopen takes no empty buffer) is opened as it is.
    FILE* file = nullptr;
    FILE* again = nullptr;  // a hybrid file's second stream, so that neither seeks to the other
    const int64_t size = fileSizeOf(inputName);
    if (size > 0) {
        const auto bytes = static_cast<size_t>(size);
        fileBytes.resize(bytes);
        FILE* input = std::fopen(inputName, "rb");
        const bool read = input != nullptr && std::fread(fileBytes.data(), 1, bytes, input) == bytes;
        if (input != nullptr) std::fclose(input);
        if (read) {
            file = fmemopen(fileBytes.data(), bytes, "rb");
            again = fmemopen(fileBytes.data(), bytes, "rb");
        }
    }
    if (file == nullptr) {
        if (again != nullptr) std::fclose(again);
        again = nullptr;
        file = std::fopen(inputName, "rb");
    }
    if (file == nullptr) {
        text = "Can't open the picture\n";
        return 1;
    }
    size_t width = 0;
    const auto start = [&width](PictureKind kind, uint16_t w, uint16_t h) {
        width = w;
        rgbaBand.clear();
        if (zelPictureStarts(static_cast<int>(kind), w, h) != 0) return true;
        panic("Out of memory\n");
        return false;
    };
    const auto band = [&width](uint32_t top, uint16_t rows, const uint8_t* rgb, size_t stride) {
        const size_t rowBytes = width * 4;
        rgbaBand.resize(rowBytes * rows);
        for (uint16_t r = 0; r < rows; r++) widenToRgba(rgb + r * stride, width, rgbaBand.data() + r * rowBytes);
        zelPictureBand(top, rows, rgbaBand.data(), static_cast<uint32_t>(rgbaBand.size()));
        return true;
    };
    const int16_t done = decodeTrueColour(file, again, inputName, start, band);
    rgbaBand = std::vector<uint8_t>();
    if (done == 0) return failed();
    return 0;
}

// zelinfo [-m mapName] on one file: 1 with the line in zelText, 0 with the
// message there. With a map, its blocks are also left for zelMapData.
EMSCRIPTEN_KEEPALIVE int zelDescribe(const char* name, const char* mapName) {
    map.clear();
    mapColumns = mapRows = 0;
    if (!startCall()) return 0;
    const bool withMap = mapName != nullptr && mapName[0] != '\0';
    std::string line;
    if (!describeFile(name, withMap ? mapName : nullptr, line)) {
        failed();
        return 0;
    }
    text = line;
    imageCount = 0;
    isAnimation = false;
    if (checkGif(name) != 0) {
        const GifImages images = countGifImages(name);
        imageCount = images.count;
        isAnimation = images.animation;
    }
    if (withMap) {
        HybridLayout layout;
        if (!openHybrid(name, layout)) {
            failed();
            return 0;
        }
        mapColumns = (layout.header.width - 1u) / hybridBlockWidth + 1;
        mapRows = (layout.header.height - 1u) / hybridBlockHeight + 1;
        map.resize(static_cast<size_t>(mapColumns) * mapRows);
        for (uint32_t by = 0; by < mapRows; by++)
            for (uint32_t bx = 0; bx < mapColumns; bx++)
                map[by * mapColumns + bx] = blockIsFlat(layout.blockMap, layout.header.mapRows, bx * hybridBlockWidth,
                                                        by * hybridBlockHeight)
                                                ? 1
                                                : 0;
        closeHybrid();
    }
    return 1;
}

EMSCRIPTEN_KEEPALIVE const char* zelText() { return text.c_str(); }
EMSCRIPTEN_KEEPALIVE int zelSaving() { return saving; }
EMSCRIPTEN_KEEPALIVE double zelImageCount() { return static_cast<double>(imageCount); }
EMSCRIPTEN_KEEPALIVE int zelIsAnimation() { return isAnimation ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t zelMapColumns() { return mapColumns; }
EMSCRIPTEN_KEEPALIVE uint32_t zelMapRows() { return mapRows; }
EMSCRIPTEN_KEEPALIVE const uint8_t* zelMapData() { return map.data(); }

// The name the programs give the output of a file (".JPG" or ".GIF").
EMSCRIPTEN_KEEPALIVE const char* zelOutputName(const char* name, const char* extension) {
    static std::string result;
    result = outputNameFor(name, extension);
    return result.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* zelWorkFolder() {
    folderMade();
    return workFolder;
}

}  // extern "C"
