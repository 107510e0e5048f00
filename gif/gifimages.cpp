// Counting the images of a GIF file by walking its block structure.
//
// After the screen descriptor and its colour table a GIF stream is a series of
// blocks, each told by its first byte: 0x21 an extension (label, then data
// sub-blocks), 0x2C an image (descriptor, optional local colour table, LZW
// code size, data sub-blocks), 0x3B the trailer. A sub-block chain is a length
// byte and that many bytes, again and again, up to an empty one. Nothing is
// decoded: the walk reads the file once through one buffer, looking only at
// the length bytes, so it costs a small part of the decoding of the first
// image alone and holds nothing of the picture.
//
// Before the first image the walk skips any block as an extension, as the
// reader does. After it the walk is strict, so that damaged data is not taken
// for more images: an image counts only when its descriptor, colour table, a
// code size the reader would accept and its whole data are there, and a byte
// that begins no known block ends the walk, as does the end of the file.
//
// An animation: more than one image and something that paces them, a delay in
// a graphic control extension or the looping application extension
// ("NETSCAPE2.0", "ANIMEXTS1.0").
#include <cstdlib>
#include <cstring>

#include "gif/gif.h"

namespace {

// 64 kB a read. A larger buffer saves reads but costs more than it saves: a
// buffer of 128 kB or more is memory fresh from the system for every walk, and
// a page's first touch is dear on some virtual machines (doc/measurements.md).
// A smaller one comes from the heap, where the reader's buffers reuse its pages.
constexpr size_t walkBufferSize = 64 * 1024;

struct Walk {
    FILE* file = nullptr;
    uint8_t* buffer = nullptr;
    size_t held = 0, at = 0;
    bool ended = false;  // end of the file, or a read error
};

// Reads the next part of the file when every byte held has been taken; false
// once the file has ended (or cannot be read).
bool refill(Walk& walk) {
    if (walk.at < walk.held) return true;
    if (walk.ended) return false;
    walk.held = std::fread(walk.buffer, 1, walkBufferSize, walk.file);
    walk.at = 0;
    if (walk.held < walkBufferSize) walk.ended = true;
    return walk.held > 0;
}

// The next byte, or -1 once the file has ended.
int nextByte(Walk& walk) { return refill(walk) ? walk.buffer[walk.at++] : -1; }

// Steps over count bytes; false when the file ends first.
bool skipBytes(Walk& walk, size_t count) {
    while (count > 0) {
        if (!refill(walk)) return false;
        size_t step = walk.held - walk.at;
        if (step > count) step = count;
        walk.at += step;
        count -= step;
    }
    return true;
}

// Steps over a sub-block chain up to and including its empty block; false when
// the file ends first. With first set, the first sub-block's bytes are copied
// there (room for 255 bytes) and its length stored in firstLength.
bool skipSubBlocks(Walk& walk, uint8_t* first = nullptr, int* firstLength = nullptr) {
    for (bool isFirst = true;; isFirst = false) {
        int length = nextByte(walk);
        if (length < 0) return false;
        if (length == 0) return true;
        if (isFirst && first != nullptr) {
            *firstLength = length;
            for (int i = 0; i < length; i++) {
                int byte = nextByte(walk);
                if (byte < 0) return false;
                first[i] = static_cast<uint8_t>(byte);
            }
        } else if (!skipBytes(walk, static_cast<size_t>(length))) {
            return false;
        }
    }
}

// Steps over a colour table whose presence and size a packed byte gives.
bool skipColourTable(Walk& walk, int packed) {
    if ((packed & 0x80) == 0) return true;
    return skipBytes(walk, static_cast<size_t>(3) << ((packed & 7) + 1));
}

// An extension after its introducer: notes what makes an animation.
bool walkExtension(Walk& walk, bool& paced) {
    int label = nextByte(walk);
    if (label < 0) return false;
    uint8_t data[255];
    int length = 0;
    if (!skipSubBlocks(walk, data, &length)) return false;
    if (label == 0xF9 && length >= 3 && (data[1] | data[2]) != 0) paced = true;  // a delay
    if (label == 0xFF && length == 11 &&
        (std::memcmp(data, "NETSCAPE2.0", 11) == 0 || std::memcmp(data, "ANIMEXTS1.0", 11) == 0))
        paced = true;
    return true;
}

// An image after its introducer; false when it is not whole.
bool walkImage(Walk& walk) {
    uint8_t descriptor[9];
    for (uint8_t& byte : descriptor) {
        int value = nextByte(walk);
        if (value < 0) return false;
        byte = static_cast<uint8_t>(value);
    }
    if (!skipColourTable(walk, descriptor[8])) return false;
    int codeSize = nextByte(walk);
    if (codeSize < 2 || codeSize > 8) return false;
    return skipSubBlocks(walk);
}

}  // namespace

GifImages countGifImages(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return GifImages{};
    const GifImages result = countGifImagesIn(file);
    std::fclose(file);
    return result;
}

GifImages countGifImagesIn(FILE* file) {
    GifImages result;
    Walk walk;
    walk.file = file;
    walk.buffer = static_cast<uint8_t*>(std::malloc(walkBufferSize));
    bool paced = false;
    if (walk.buffer != nullptr) {
        uint8_t screen[13];
        bool whole = true;
        for (uint8_t& byte : screen) {
            int value = nextByte(walk);
            if (value < 0) whole = false;
            byte = static_cast<uint8_t>(value);
        }
        whole = whole && std::memcmp(screen, "GIF", 3) == 0 && skipColourTable(walk, screen[10]);
        // Up to the first image every block is an extension, whatever its first byte.
        int introducer = whole ? nextByte(walk) : -1;
        while (introducer >= 0 && introducer != 0x2C && introducer != 0x3B) {
            if (!walkExtension(walk, paced)) introducer = -1;
            else introducer = nextByte(walk);
        }
        if (introducer == 0x2C) {
            result.count = 1;  // the reader's image, whatever follows
            bool going = walkImage(walk);
            while (going) {
                introducer = nextByte(walk);
                if (introducer == 0x21)
                    going = walkExtension(walk, paced);
                else if (introducer == 0x2C && walkImage(walk))
                    result.count++;
                else
                    going = false;
            }
        }
    }
    result.animation = result.count > 1 && paced;
    std::free(walk.buffer);
    return result;
}
