// Fuzzes the meaning of a round trip, not only its survival: the input bytes
// describe a small picture, which is written as a GIF file, packed by
// mirvane's convertFile and unpacked by dexolan's convertToGif. What must hold:
//
//   - mirvane succeeds on any well-formed GIF, and its output is a copy of the
//     source (when packing would not save space), a JPEG file (no flat block)
//     or a hybrid file whose block map says exactly which 16 x 8 blocks are
//     flat (fewer than 5 distinct indices; a block cut by an edge follows the
//     last full block), the map derived here from the pixels and laid out as
//     the format says, not with mirvane's helpers;
//   - the flat blocks read back from the hybrid file's GIF stream, as dexolan
//     reads them, hold exactly the source's indices, and the stream's palette
//     gives them exactly the source's colours;
//   - dexolan succeeds, and its GIF has the source's width and height; a copy
//     comes back byte for byte, and a picture of only flat blocks whose
//     colours lie on the dithering cube's grid comes back colour for colour
//     (no error is ever diffused, so the dithering changes nothing);
//   - the same picture coded with Huffman and with arithmetic coding decodes
//     to the same pixels, and these are the pixels of mirvane's JPEG output.
//
// Input: width - 1, height - 1, colour count - 1, a flag byte, a quality byte,
// the palette, then the bytes the picture is built from; missing bytes repeat
// the input. Flags: bits 0-1 the kind of picture (0: every block flat, 1 and
// 2: each block flat or busy as its first byte says, busy one time in four or
// in two, 3: every pixel straight from the input); three cases need two bits each, so that a changed flag byte
// seldom leads to them: bits 2 and 5 colours off the dithering grid, bits 3
// and 6 every block to the JPEG stream, bits 4 and 7 the source as it is
// (otherwise padded with a comment so large that mirvane always keeps its
// output: no copy). A flat block takes 1 to 4 colours from its first bytes
// and picks among them pixel by pixel. So most inputs, and the mutations of
// the seeds, reach hybrid files and the colour-for-colour case rather than a
// copy of the source.
//
// A failure prints "round trip: ..." on the standard error that the fuzzer
// started with (libFuzzer's -close_fd_mask=2 silences the programs' progress
// lines, and this message with them otherwise) and stops. At the end of a run
// a line counts the outcomes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "common/failure.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "hybrid/hybrid.h"
#include "jpeg/decode/jpegdec.h"
#include "jpeg/encode/jpegenc.h"
#include "mirvane/mirvane.h"

namespace {

constexpr size_t maxWidth = 96, maxHeight = 64;

struct Picture {
    uint16_t width = 0, height = 0;
    int16_t colours = 0;
    uint8_t palette[256 * 3] = {};
    std::vector<uint8_t> pixels;  // row after row, indices
    uint8_t at(size_t x, size_t y) const { return pixels[y * width + x]; }
};

std::string sourceName, packedName, unpackedName, huffmanName, arithmeticName;

// The standard error the fuzzer was started with, kept before -close_fd_mask
// closes it, for the failure message and the count of outcomes.
int messageFd = 2;

// Outcomes of the runs so far.
struct Outcomes {
    long copies = 0, jpegs = 0, hybrids = 0, exact = 0;
} outcomes;

void reportOutcomes() {
    dprintf(messageFd,
            "round trip outcomes: %ld copies of the source, %ld JPEG files, %ld hybrid files (%ld of them "
            "flat throughout on the grid, back colour for colour)\n",
            outcomes.copies, outcomes.jpegs, outcomes.hybrids, outcomes.exact);
}

void setUp() {
    allocHistogram();
    std::string base = "/tmp/round_trip_fuzz." + std::to_string(getpid());
    sourceName = base + ".gif";
    packedName = base + ".JPG";
    unpackedName = base + ".GIF";
    huffmanName = base + ".huff.jpg";
    arithmeticName = base + ".arith.jpg";
}

void check(bool condition, const char* what) {
    if (condition) return;
    dprintf(messageFd, "round trip: %s (error text: %s)\n", what, errorText);
    __builtin_trap();
}

// The level values of the dithering cube: v(L) = L * 255 / 31.
uint8_t gridValue(uint8_t byte) { return static_cast<uint8_t>((byte & 31) * 255 / 31); }

enum Kind { allFlat, mostlyFlat, halfFlat, straight };

Picture makePicture(const uint8_t* data, size_t size, Kind kind, bool onGrid) {
    size_t next = 5;
    auto take = [&]() -> uint8_t { return data[next++ % size]; };
    Picture picture;
    picture.width = static_cast<uint16_t>(1 + data[0] % maxWidth);
    picture.height = static_cast<uint16_t>(1 + data[1] % maxHeight);
    picture.colours = static_cast<int16_t>(1 + data[2]);
    for (int i = 0; i < picture.colours * 3; i++) {
        uint8_t value = take();
        picture.palette[i] = onGrid ? gridValue(value) : value;
    }
    picture.pixels.resize(size_t(picture.width) * picture.height);
    if (kind == straight) {
        for (uint8_t& pixel : picture.pixels) pixel = static_cast<uint8_t>(take() % picture.colours);
        return picture;
    }
    for (size_t top = 0; top < picture.height; top += 8) {
        for (size_t left = 0; left < picture.width; left += 16) {
            uint8_t control = take();
            uint8_t busyBits = kind == mostlyFlat ? 0xC0 : 0x80;
            bool flat = kind == allFlat || (control & busyBits) != busyBits;
            uint8_t chosen[4];
            size_t count = 1 + (control & 3);
            for (size_t i = 0; i < count; i++) chosen[i] = static_cast<uint8_t>(take() % picture.colours);
            for (size_t y = top; y < std::min<size_t>(top + 8, picture.height); y++)
                for (size_t x = left; x < std::min<size_t>(left + 16, picture.width); x++)
                    picture.pixels[y * picture.width + x] =
                        flat ? chosen[take() % count] : static_cast<uint8_t>(take() % picture.colours);
        }
    }
    return picture;
}

std::vector<uint8_t> readWholeFile(const std::string& name);

// The source GIF; padded, it carries a comment of 64 KB after its colour table.
void writeGif(const Picture& picture, bool padded) {
    uint8_t palette[256 * 3];
    std::memcpy(palette, picture.palette, sizeof palette);
    writeGifHeader(picture.width, picture.height, picture.colours, sourceName.c_str(), palette, 0, 0, 0);
    outputGif(picture.width, picture.height, picture.width, picture.pixels.data());
    finishGifWrite();
    check(error == 0, "the source GIF could not be written");
    if (!padded) return;
    std::vector<uint8_t> gif = readWholeFile(sourceName);
    check(gif.size() > 13, "the source GIF is too short");
    size_t headerEnd = 13 + ((gif[10] & 0x80) ? 3u * (2u << (gif[10] & 7)) : 0);
    std::vector<uint8_t> comment = {0x21, 0xFE};
    for (int i = 0; i < 256; i++) {
        comment.push_back(255);
        comment.insert(comment.end(), 255, 'p');
    }
    comment.push_back(0);
    gif.insert(gif.begin() + static_cast<long>(headerEnd), comment.begin(), comment.end());
    FILE* file = std::fopen(sourceName.c_str(), "wb");
    check(file != nullptr && std::fwrite(gif.data(), 1, gif.size(), file) == gif.size() && std::fclose(file) == 0,
          "the padded source GIF could not be written");
}

// Which blocks mirvane must send to the GIF stream, in scan order.
std::vector<bool> flatBlocks(const Picture& picture, bool jpegOnly) {
    std::vector<bool> flat;
    int distinct = 255;
    for (size_t top = 0; top < picture.height; top += 8) {
        for (size_t left = 0; left < picture.width; left += 16) {
            if (top + 8 <= picture.height && left + 16 <= picture.width) {
                bool seen[256] = {};
                distinct = 0;
                for (size_t y = top; y < top + 8; y++)
                    for (size_t x = left; x < left + 16; x++)
                        if (!seen[picture.at(x, y)]) seen[picture.at(x, y)] = true, distinct++;
            }
            flat.push_back(distinct < 5 && !jpegOnly);
        }
    }
    return flat;
}

std::vector<uint8_t> readWholeFile(const std::string& name) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return bytes;
    int c;
    while ((c = std::getc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(file);
    return bytes;
}

uint32_t bigEndian(const std::vector<uint8_t>& bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; i++) value = value << 8 | bytes[at + i];
    return value;
}

// The hybrid file: header, block map against the classification, flat blocks
// from the GIF stream against the source.
void checkHybrid(const Picture& picture, const std::vector<bool>& flat, const std::vector<uint8_t>& bytes) {
    check(bytes.size() >= hybridHeaderSize, "hybrid file shorter than its header");
    check(bigEndian(bytes, 6, 2) == picture.width && bigEndian(bytes, 8, 2) == picture.height,
          "hybrid header size differs from the source");
    // The map made again from the classification, bits beyond the right edge 0.
    size_t rows = blockMapRows(picture.height), columns = blockMapColumns(picture.width);
    std::vector<uint8_t> map(rows * columns, 0);
    size_t block = 0;
    for (size_t top = 0; top < picture.height; top += 8)
        for (size_t left = 0; left < picture.width; left += 16, block++)
            if (flat[block]) markBlockFlat(map.data(), rows, static_cast<uint32_t>(left), static_cast<uint32_t>(top));
    check(bigEndian(bytes, 12, 4) == hybridHeaderSize + map.size(), "JPEG offset is not right after the block map");
    check(bytes.size() >= hybridHeaderSize + map.size() &&
              std::equal(map.begin(), map.end(), bytes.begin() + hybridHeaderSize),
          "block map differs from the blocks' colours");
    uint32_t gifOffset = bigEndian(bytes, 16, 4);
    check(gifOffset < bytes.size(), "GIF offset past the end");

    FILE* file = std::fopen(packedName.c_str(), "rb");
    check(file != nullptr && std::fseek(file, gifOffset, SEEK_SET) == 0, "hybrid file cannot be reopened");
    uint16_t width = 0, height = 0;
    int16_t colours = 0, density[3], interlaced = 0;
    uint8_t palette[256 * 3];
    readGifHeader(nullptr, file, &width, &height, &colours, palette, &density[0], &density[1], &density[2],
                  &interlaced);
    check(error == 0 && width == picture.width && height == picture.height, "GIF stream header");
    block = 0;
    uint8_t indices[16 * 8];
    for (size_t top = 0; top < picture.height; top += 8) {
        for (size_t left = 0; left < picture.width; left += 16, block++) {
            if (!flat[block]) continue;
            uint16_t w = static_cast<uint16_t>(std::min<size_t>(16, picture.width - left));
            uint16_t h = static_cast<uint16_t>(std::min<size_t>(8, picture.height - top));
            inputGif(w, h, 16, indices);
            check(error == 0, "GIF stream cannot be read back");
            for (size_t y = 0; y < h; y++) {
                for (size_t x = 0; x < w; x++) {
                    uint8_t index = indices[y * 16 + x];
                    check(index == picture.at(left + x, top + y), "flat block index changed");
                    check(std::memcmp(palette + index * 3, picture.palette + index * 3, 3) == 0,
                          "flat block colour changed");
                }
            }
        }
    }
    finishGifRead(0);
    std::fclose(file);
}

struct Decoded {
    uint16_t width = 0, height = 0;
    size_t channels = 0;
    std::vector<uint8_t> pixels;
};

Decoded decodeJpeg(const std::string& name) {
    Decoded picture;
    int16_t colours = 0, density[3];
    uint8_t palette[256 * 3];
    uint16_t band = readJPEgHeader(name.c_str(), nullptr, &picture.width, &picture.height, &colours, palette,
                                   &density[0], &density[1], &density[2]);
    check(error == 0 && band != 0, "JPEG header cannot be decoded");
    picture.channels = colours > 0 ? 1 : 3;
    picture.pixels.resize(size_t(picture.width) * picture.height * picture.channels);
    for (size_t top = 0; top < picture.height; top += band) {
        int rows = static_cast<int>(std::min<size_t>(band, picture.height - top));
        inputJPEG(picture.width, static_cast<int16_t>(rows), picture.width,
                  picture.pixels.data() + top * picture.width * picture.channels);
        check(error == 0, "JPEG data cannot be decoded");
    }
    finishJPEgRead();
    return picture;
}

void encodeJpeg(const Picture& picture, int16_t quality, int16_t coding, const std::string& name) {
    uint8_t palette[256 * 3];
    std::memcpy(palette, picture.palette, sizeof palette);
    setJPEgOutOpts(quality, 2, 1, 2, 1, coding);
    writeJPEgHeader(picture.width, picture.height, picture.colours, name.c_str(), palette, 0, 0, 0);
    for (size_t top = 0; top < picture.height; top += 8) {
        int rows = static_cast<int>(std::min<size_t>(8, picture.height - top));
        outputJPEG(picture.width, rows, picture.width, picture.pixels.data() + top * picture.width);
    }
    finishJPEgWrite();
    check(error == 0, "JPEG stream cannot be written");
}

void checkCodings(const Picture& picture, int16_t quality, const std::vector<uint8_t>* mirvaneJpeg) {
    encodeJpeg(picture, quality, codingHuffman, huffmanName);
    encodeJpeg(picture, quality, codingArithmetic, arithmeticName);
    Decoded huffman = decodeJpeg(huffmanName);
    Decoded arithmetic = decodeJpeg(arithmeticName);
    check(huffman.width == picture.width && huffman.height == picture.height, "JPEG size differs");
    check(huffman.pixels == arithmetic.pixels, "Huffman and arithmetic coding decode differently");
    if (mirvaneJpeg != nullptr)
        check(decodeJpeg(packedName).pixels == huffman.pixels, "mirvane's JPEG decodes differently");
}

void checkUnpacked(const Picture& picture, bool copied, bool exactColours) {
    check(convertToGif(packedName.c_str(), unpackedName.c_str()) == 1, "dexolan failed");
    if (copied) check(readWholeFile(unpackedName) == readWholeFile(sourceName), "GIF copy differs");
    uint16_t width = 0, height = 0;
    int16_t colours = 0, density[3], interlaced = 0;
    uint8_t palette[256 * 3];
    readGifHeader(unpackedName.c_str(), nullptr, &width, &height, &colours, palette, &density[0], &density[1],
                  &density[2], &interlaced);
    check(error == 0 && width == picture.width && height == picture.height, "output size differs from source");
    std::vector<uint8_t> indices(size_t(width) * height);
    for (size_t y = 0; y < height; y++) inputGif(width, 1, width, indices.data() + y * width);
    check(error == 0, "dexolan's GIF cannot be read back");
    finishGifRead(1);
    if (!exactColours) return;
    for (size_t i = 0; i < indices.size(); i++)
        check(std::memcmp(palette + indices[i] * 3, picture.palette + picture.pixels[i] * 3, 3) == 0,
              "a flat picture's colour changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Before libFuzzer closes the standard error (-close_fd_mask=2).
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) messageFd = fd;
    std::atexit(reportOutcomes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 6) return 0;
    Kind kind = static_cast<Kind>(data[3] & 3);
    bool onGrid = (data[3] & 0x24) != 0x24;
    bool jpegOnly = (data[3] & 0x48) == 0x48;
    bool padded = (data[3] & 0x90) != 0x90;
    int16_t quality = static_cast<int16_t>(1 + (data[4] % 64) * 3);
    Picture picture = makePicture(data, size, kind, onGrid);
    clearError();
    writeGif(picture, padded);

    autoReplace = 1;
    killSource = 0;
    forceJpeg = jpegOnly;
    jpegQuality = quality;
    check(convertFile(packedName.c_str(), sourceName.c_str()), "mirvane failed");
    std::vector<uint8_t> packed = readWholeFile(packedName);
    std::vector<bool> flat = flatBlocks(picture, jpegOnly);
    bool anyFlat = false, everyFlat = true;
    for (bool f : flat) anyFlat |= f, everyFlat &= f;

    bool copied = packed == readWholeFile(sourceName);
    check(!copied || !padded, "a padded source was copied");
    bool exact = !copied && everyFlat && onGrid;
    if (!copied && anyFlat) {
        check(packed.size() >= 4 && std::memcmp(packed.data(), "zel1", 4) == 0, "flat blocks but no hybrid file");
        checkHybrid(picture, flat, packed);
    } else if (!copied) {
        check(packed.size() >= 3 && packed[0] == 0xFF && packed[1] == 0xD8, "no flat block but no JPEG file");
    }
    checkCodings(picture, quality, !copied && !anyFlat ? &packed : nullptr);
    checkUnpacked(picture, copied, copied || exact);
    (copied ? outcomes.copies : anyFlat ? outcomes.hybrids : outcomes.jpegs)++;
    outcomes.exact += exact;

    clearError();
    for (const std::string* name : {&sourceName, &packedName, &unpackedName, &huffmanName, &arithmeticName})
        std::remove(name->c_str());
    return 0;
}
