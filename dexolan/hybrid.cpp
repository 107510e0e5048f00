// A hybrid picture rebuilt from the two streams of a "zel1" file, band by band:
// the hybrid route of the conversion (convert.cpp) and the true-colour picture
// (truecolour.cpp) stand on it.
//
// openHybrid (hybrid/) reads and checks everything up to the pixel data, so
// that zelinfo describes a hybrid file with exactly the checks that dexolan
// applies; the picture is rebuilt from there.
//
// Both streams live in one open file. The GIF reader and the JPEG decoder each
// keep their own state from block to block (LZW tables and bit buffer; bit
// buffer and DC predictions), so the file is simply moved to where one stream
// stopped before that stream goes on: every block ends by saving its stream's
// new position, and a block of the other stream than the one before it starts
// with a seek to the saved position of its own.
#include <cstring>

#include "common/failure.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "jpeg/decode/jpegdec.h"

namespace {

constexpr uint16_t blockWidth = hybridBlockWidth;
constexpr uint16_t blockHeight = hybridBlockHeight;

// Moves the file to a stream's saved position, lets it decode one block, and
// saves where it stopped.
bool seekBack(FILE* file, int32_t position) {
    if (std::fseek(file, position, SEEK_SET) == 0) return true;
    panic("Error reading hybrid file\n");
    return false;
}

}  // namespace

void startHybridRebuild(HybridRebuild& rebuild, const HybridLayout& layout) {
    rebuild.layout = &layout;
    rebuild.gifPosition = layout.gifPosition;
    rebuild.jpegPosition = layout.jpegPosition;
    rebuild.current = HybridRebuild::Stream::none;
    for (int i = 0; i < 256; i++) std::memcpy(rebuild.colours[i], layout.palette + 3 * i, 3);
}

namespace {

// A row of w (1 ... 16) palette indices to red, green, blue: each colour stored
// as 4 bytes, whose last the next pixel overwrites, the last pixel's as 3.
inline void colourRow(const uint8_t* indices, uint16_t w, const uint8_t (*colours)[4], uint8_t* out) {
    uint16_t k = 0;
    for (; k + 1 < w; k++) std::memcpy(out + 3 * k, colours[indices[k]], 4);
    std::memcpy(out + 3 * k, colours[indices[k]], 3);
}

}  // namespace

// The stream the file was last moved to is kept: a block of the same stream as
// the one before it finds the file where that block left it (its position was
// just saved), so it is not moved. A seek empties the stream's buffer, which the
// next read then fills again (in the browser build, whose C library does so even
// for a seek to where the file already is, every block would read its stream's
// buffer anew).
bool rebuildHybridBand(HybridRebuild& rebuild, uint32_t row, uint16_t h, uint8_t* rgb, size_t stride) {
    const HybridLayout& layout = *rebuild.layout;
    const uint16_t width = layout.header.width;
    const size_t rows = layout.header.mapRows;
    const bool greyJpeg = layout.greyJpeg;
    // Streams with files of their own never move.
    const bool shared = layout.gifFile == layout.jpegFile;
    FILE* file = layout.jpegFile;
    const auto moveTo = [&](HybridRebuild::Stream stream, int32_t position) {
        if (!shared || rebuild.current == stream) return true;
        rebuild.current = stream;
        return seekBack(file, position);
    };
    const auto saveFor = [&](int32_t& position) { return !shared || saveHybridPosition(file, position); };
    uint8_t indexBlock[blockWidth * blockHeight] = {};
    for (uint32_t x = 0; x < width; x += blockWidth) {
        uint16_t w = static_cast<uint16_t>(width - x < blockWidth ? width - x : blockWidth);
        uint8_t* band = rgb + x * 3;
        if (blockIsFlat(layout.blockMap, rows, x, row)) {
            if (!moveTo(HybridRebuild::Stream::gif, rebuild.gifPosition)) return false;
            inputGif(w, h, blockWidth, indexBlock);
            if (error || !saveFor(rebuild.gifPosition)) return false;
            for (uint16_t j = 0; j < h; j++) colourRow(indexBlock + j * 16, w, rebuild.colours, band + j * stride);
        } else {
            if (!moveTo(HybridRebuild::Stream::jpeg, rebuild.jpegPosition)) return false;
            // A colour block straight into the band (rows of stride / 3 pixels);
            // a failed block is never shown, as the band is not.
            inputJPEG(w, static_cast<int16_t>(h), greyJpeg ? blockWidth : stride / 3, greyJpeg ? indexBlock : band);
            if (error || !saveFor(rebuild.jpegPosition)) return false;
            if (greyJpeg) {
                for (uint16_t j = 0; j < h; j++) {
                    uint8_t* out = band + j * stride;
                    for (uint16_t k = 0; k < w; k++) std::memset(out + k * 3, indexBlock[j * 16 + k], 3);
                }
            }
        }
    }
    return true;
}
