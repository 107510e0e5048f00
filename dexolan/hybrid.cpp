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
}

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
    const uint8_t* palette = layout.palette;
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
    uint8_t colourBlock[blockWidth * blockHeight * 3] = {};
    for (uint32_t x = 0; x < width; x += blockWidth) {
        uint16_t w = static_cast<uint16_t>(width - x < blockWidth ? width - x : blockWidth);
        uint8_t* band = rgb + x * 3;
        if (blockIsFlat(layout.blockMap, rows, x, row)) {
            if (!moveTo(HybridRebuild::Stream::gif, rebuild.gifPosition)) return false;
            inputGif(w, h, blockWidth, indexBlock);
            if (error || !saveFor(rebuild.gifPosition)) return false;
            for (uint16_t j = 0; j < h; j++) {
                uint8_t* out = band + j * stride;
                for (uint16_t k = 0; k < w; k++) std::memcpy(out + k * 3, palette + indexBlock[j * 16 + k] * 3, 3);
            }
        } else {
            if (!moveTo(HybridRebuild::Stream::jpeg, rebuild.jpegPosition)) return false;
            inputJPEG(w, static_cast<int16_t>(h), blockWidth, greyJpeg ? indexBlock : colourBlock);
            if (error || !saveFor(rebuild.jpegPosition)) return false;
            for (uint16_t j = 0; j < h; j++) {
                uint8_t* out = band + j * stride;
                if (greyJpeg) {
                    for (uint16_t k = 0; k < w; k++) std::memset(out + k * 3, indexBlock[j * 16 + k], 3);
                } else {
                    std::memcpy(out, colourBlock + j * 16 * 3, static_cast<size_t>(w) * 3);
                }
            }
        }
    }
    return true;
}
