// libzel's figures for bench/zel.sh (a benchmark program, not a test):
//
//   zel_bench decode FILE OUT.ppm        zel_decode of FILE in true colour, written as
//                                        a PPM: the process bench/besttime.py times
//                                        beside "djpeg -ppm"
//   zel_bench rows FILE OUT.ppm          the same through zel_decode_rows, each band
//                                        written as it comes, as djpeg writes its rows
//   zel_bench calls FILE REPEAT          best and mean in-process time of zel_decode (ms)
//                                        over REPEAT calls, and the best of zel_probe
//                                        (microseconds) over 100 x REPEAT
//   zel_bench threads FILE THREADS CALLS wall time of THREADS threads making CALLS
//                                        zel_decode calls each, at once (the lock's cost)
//   zel_bench psnr SOURCE.gif ...        for each GIF: PSNR against the source of the
//                                        true-colour picture of mirvane's file and of
//                                        dexolan's GIF of it, and in a hybrid file the
//                                        share of flat-block pixels each gives back
//                                        exactly
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hybrid/hybrid.h"  // the block map, to tell the flat blocks
#include "zel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The whole file in one read, as a caller holding it in memory has it.
Bytes readAll(const char* name) {
    Bytes bytes;
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return bytes;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            bytes.resize(static_cast<size_t>(size));
            bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        }
    }
    std::fclose(file);
    return bytes;
}

[[noreturn]] void die(const char* what, int status) {
    std::fprintf(stderr, "zel_bench: %s: %s (%s)\n", what, zel_strerror(status), zel_message());
    std::exit(1);
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The picture of data in RGB, rows packed.
Bytes decodeRgb(const Bytes& data, zel_info& info) {
    int status = zel_probe(data.data(), data.size(), &info);
    if (status != ZEL_OK) die("probe", status);
    Bytes pixels(static_cast<size_t>(info.width) * info.height * 3);
    status = zel_decode(data.data(), data.size(), ZEL_RGB8, pixels.data(), 0);
    if (status != ZEL_OK) die("decode", status);
    return pixels;
}

int decodeToPpm(const char* file, const char* out) {
    const Bytes data = readAll(file);
    zel_info info;
    const Bytes pixels = decodeRgb(data, info);
    FILE* ppm = std::fopen(out, "wb");
    if (ppm == nullptr) return 1;
    std::fprintf(ppm, "P6\n%u %u\n255\n", info.width, info.height);
    const bool written = std::fwrite(pixels.data(), 1, pixels.size(), ppm) == pixels.size();
    return std::fclose(ppm) == 0 && written ? 0 : 1;
}

int writeBand(void* user, uint32_t, uint32_t rows, uint32_t width, const unsigned char* pixels, size_t stride) {
    FILE* ppm = static_cast<FILE*>(user);
    for (uint32_t r = 0; r < rows; r++)
        if (std::fwrite(pixels + r * stride, 3, width, ppm) != width) return 1;
    return 0;
}

int rowsToPpm(const char* file, const char* out) {
    const Bytes data = readAll(file);
    zel_info info;
    int status = zel_probe(data.data(), data.size(), &info);
    if (status != ZEL_OK) die("probe", status);
    FILE* ppm = std::fopen(out, "wb");
    if (ppm == nullptr) return 1;
    std::fprintf(ppm, "P6\n%u %u\n255\n", info.width, info.height);
    status = zel_decode_rows(data.data(), data.size(), ZEL_RGB8, writeBand, ppm);
    if (status != ZEL_OK) die("decode", status);
    return std::fclose(ppm) == 0 ? 0 : 1;
}

int timeCalls(const char* file, int repeat) {
    const Bytes data = readAll(file);
    zel_info info;
    Bytes pixels = decodeRgb(data, info);
    double bestDecode = 1e9, bestProbe = 1e9, total = 0;
    for (int i = 0; i < repeat; i++) {
        const auto start = Clock::now();
        if (zel_decode(data.data(), data.size(), ZEL_RGB8, pixels.data(), 0) != ZEL_OK) die("decode", 1);
        const double took = seconds(start);
        bestDecode = std::min(bestDecode, took);
        total += took;
    }
    for (int i = 0; i < repeat * 100; i++) {
        const auto start = Clock::now();
        if (zel_probe(data.data(), data.size(), &info) != ZEL_OK) die("probe", 1);
        bestProbe = std::min(bestProbe, seconds(start));
    }
    std::printf("%.2f %.2f %.2f\n", bestDecode * 1e3, total / repeat * 1e3, bestProbe * 1e6);
    return 0;
}

int timeThreads(const char* file, int threads, int calls) {
    const Bytes data = readAll(file);
    zel_info info;
    decodeRgb(data, info);
    const auto start = Clock::now();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&] {
            Bytes pixels(static_cast<size_t>(info.width) * info.height * 3);
            for (int c = 0; c < calls; c++)
                if (zel_decode(data.data(), data.size(), ZEL_RGB8, pixels.data(), 0) != ZEL_OK) std::abort();
        });
    }
    for (std::thread& thread : running) thread.join();
    std::printf("%.4f\n", seconds(start));
    return 0;
}

// The GIF with a comment of padding after its colour table, so that mirvane
// keeps its hybrid or JPEG file rather than the source.
Bytes padded(const Bytes& gif) {
    size_t headerEnd = 13;
    if (gif[10] & 0x80) headerEnd += 3u * (2u << (gif[10] & 7));
    Bytes out(gif.begin(), gif.begin() + static_cast<long>(headerEnd));
    out.push_back(0x21);
    out.push_back(0xFE);
    for (size_t left = gif.size() * 4; left > 0;) {
        const size_t n = std::min<size_t>(left, 255);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), n, 'p');
        left -= n;
    }
    out.push_back(0);
    out.insert(out.end(), gif.begin() + static_cast<long>(headerEnd), gif.end());
    return out;
}

double psnr(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

// The share of the flat blocks' pixels of a hybrid file that picture gives as the
// source has them.
double flatExact(const Bytes& file, const zel_info& info, const Bytes& source, const Bytes& picture) {
    const uint8_t* map = file.data() + hybridHeaderSize;
    const size_t mapRows = blockMapRows(static_cast<uint16_t>(info.height));
    size_t flat = 0, exact = 0;
    for (uint32_t y = 0; y < info.height; y++) {
        for (uint32_t x = 0; x < info.width; x++) {
            if (!blockIsFlat(map, mapRows, x & ~15u, y & ~7u)) continue;
            const size_t at = (static_cast<size_t>(y) * info.width + x) * 3;
            flat++;
            exact += std::memcmp(&source[at], &picture[at], 3) == 0;
        }
    }
    return flat == 0 ? 1 : static_cast<double>(exact) / static_cast<double>(flat);
}

int comparePsnr(int count, char** names) {
    std::printf("%-28s %-7s %11s %11s %10s %10s\n", "picture", "kind", "true colour", "dexolan", "flat tc", "flat dx");
    for (int i = 0; i < count; i++) {
        const Bytes source = padded(readAll(names[i]));
        zel_info info;
        const Bytes reference = decodeRgb(source, info);
        void* packed = nullptr;
        size_t packedSize = 0;
        zel_kind kind = ZEL_OTHER;
        int status = zel_pack(source.data(), source.size(), 55, 0, &packed, &packedSize, &kind);
        if (status != ZEL_OK) die("pack", status);
        const Bytes file(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + packedSize);
        zel_free(packed);
        void* gif = nullptr;
        size_t gifSize = 0;
        status = zel_unpack(file.data(), file.size(), &gif, &gifSize);
        if (status != ZEL_OK) die("unpack", status);
        const Bytes unpacked(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + gifSize);
        zel_free(gif);
        zel_info fileInfo;
        const Bytes trueColour = decodeRgb(file, fileInfo);
        const Bytes dexolan = decodeRgb(unpacked, info);
        const char* base = std::strrchr(names[i], '/');
        std::printf("%-28s %-7s %8.2f dB %8.2f dB", base != nullptr ? base + 1 : names[i],
                    kind == ZEL_HYBRID ? "hybrid" : kind == ZEL_JPEG ? "JPEG" : "GIF", psnr(reference, trueColour),
                    psnr(reference, dexolan));
        if (kind == ZEL_HYBRID)
            std::printf(" %8.1f %% %8.1f %%", flatExact(file, fileInfo, reference, trueColour) * 100,
                        flatExact(file, fileInfo, reference, dexolan) * 100);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 4) return decodeToPpm(argv[2], argv[3]);
    if (mode == "rows" && argc == 4) return rowsToPpm(argv[2], argv[3]);
    if (mode == "calls" && argc == 4) return timeCalls(argv[2], std::atoi(argv[3]));
    if (mode == "threads" && argc == 5) return timeThreads(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "psnr" && argc > 2) return comparePsnr(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: zel_bench decode|rows FILE OUT.ppm | calls FILE REPEAT | threads FILE N CALLS | psnr GIF...\n");
    return 2;
}
