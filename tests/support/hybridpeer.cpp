/*
 * Holds a decoder's result for a hybrid file against two independent references: flat blocks must
 * equal the source picture sample for sample, and busy blocks are measured against what djpeg
 * makes of the file's JPEG part. The block map in the file decides which reference applies to each
 * 16 x 8 block. A first pass over the map counts the busy blocks, which sets the width of the
 * one-row JPEG given to djpeg; a second pass, in the same order, pairs each busy block with its
 * unit in that row.
 */
#include "support/hybridpeer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hybrid/hybrid.h"  // its layout only: the inline addressing, no code of the library

namespace testutil {

namespace {

// Checks no bounds, so the caller makes sure that at + count lies within bytes. The bytes 1, 64
// give 1 * 256 + 64 = 320.
uint32_t bigEndian(const std::vector<uint8_t>& bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; i++) value = value << 8 | bytes[at + i];
    return value;
}

// The JPEG stream with its frame made one row of 16 x 8 units, one for each busy
// block: libjpeg-turbo then decodes the blocks in the order they are coded, each
// into a unit of its own. Empty when the stream has no baseline frame header.
std::vector<uint8_t> busyBlocksAsOneRow(const std::vector<uint8_t>& hybrid, size_t busyBlocks) {
    const uint32_t jpegOffset = bigEndian(hybrid, 12, 4), gifOffset = bigEndian(hybrid, 16, 4);
    if (jpegOffset >= gifOffset || gifOffset > hybrid.size()) return {};
    std::vector<uint8_t> stream(hybrid.begin() + jpegOffset, hybrid.begin() + gifOffset);
    // Starts after the two bytes of the start-of-image marker. The bound keeps the size fields, at
    // + 5 to at + 8, inside the stream.
    for (size_t at = 2; at + 9 < stream.size() && stream[at] == 0xFF;) {
        if (stream[at + 1] == 0xC0) {
            const size_t width = busyBlocks * 16;
            stream[at + 5] = 0, stream[at + 6] = 8;
            // 20 busy blocks give a width of 320, stored as the bytes 1 and 64.
            stream[at + 7] = static_cast<uint8_t>(width >> 8), stream[at + 8] = static_cast<uint8_t>(width);
            return stream;
        }
        // A segment's length counts its own two bytes but not the marker, hence the extra 2: a
        // length of 67 moves at by 69.
        at += 2 + (static_cast<size_t>(stream[at + 2]) << 8 | stream[at + 3]);
    }
    return {};
}

}  // namespace

// On failure it returns early with the reason in failure, and the figures are then incomplete.
HybridPeerComparison compareWithPeers(const std::vector<uint8_t>& hybrid, const Picture& source,
                                      const Picture& decoded, const std::string& scratch) {
    HybridPeerComparison result;
    if (hybrid.size() < static_cast<size_t>(hybridHeaderSize) || std::memcmp(hybrid.data(), hybridMagic, 4) != 0)
        return result.failure = "not a hybrid file", result;
    const uint32_t width = bigEndian(hybrid, 6, 2), height = bigEndian(hybrid, 8, 2);
    if (static_cast<int>(width) != source.width || static_cast<int>(height) != source.height ||
        decoded.width != source.width || decoded.height != source.height || source.channels != 3 ||
        decoded.channels != 3)
        return result.failure = "sizes differ", result;
    const size_t mapRows = blockMapRows(static_cast<uint16_t>(height));
    const uint8_t* map = hybrid.data() + hybridHeaderSize;
    // Blocks cut by the right or bottom edge count too: 37 x 19 pixels make 3 x 3 blocks.
    for (uint32_t y = 0; y < height; y += 8)
        for (uint32_t x = 0; x < width; x += 16) (blockIsFlat(map, mapRows, x, y) ? result.flatBlocks : result.busyBlocks)++;

    Picture peer;
    if (result.busyBlocks > 0) {
        // A JPEG width has 16 bits: 4095 blocks make 65520 and fit, 4096 make 65536 and do not.
        if (result.busyBlocks * 16 > 65535) return result.failure = "too many busy blocks for one row", result;
        const std::vector<uint8_t> stream = busyBlocksAsOneRow(hybrid, result.busyBlocks);
        if (stream.empty()) return result.failure = "no baseline frame header in the JPEG stream", result;
        writeFile(scratch + "/busy.jpg", stream);
        // Without -nosmooth, chroma would be blended across units that are neighbours only in the
        // single row, not in the picture.
        RunResult djpeg = run("djpeg -dct int -nosmooth -pnm -outfile " + quote(scratch + "/busy.pnm") + " " +
                              quote(scratch + "/busy.jpg"));
        if (djpeg.status != 0) return result.failure = "djpeg: " + djpeg.err, result;
        if (!readPnm(scratch + "/busy.pnm", peer) || peer.width != static_cast<int>(result.busyBlocks * 16))
            return result.failure = "djpeg's picture", result;
    }

    double total = 0;
    size_t samples = 0, busyIndex = 0;
    for (uint32_t y = 0; y < height; y += 8) {
        for (uint32_t x = 0; x < width; x += 16) {
            const bool flat = blockIsFlat(map, mapRows, x, y);
            const uint32_t w = std::min(16u, width - x), h = std::min(8u, height - y);
            for (uint32_t j = 0; j < h; j++) {
                for (uint32_t i = 0; i < w; i++) {
                    const size_t at = ((y + j) * static_cast<size_t>(width) + x + i) * 3;
                    // With three busy blocks the row is 48 wide, so block 2, j 1, i 3 is at 48 +
                    // 32 + 3 = 83.
                    const size_t peerAt = static_cast<size_t>(j) * peer.width + busyIndex * 16 + i;
                    for (int c = 0; c < 3; c++) {
                        const int got = decoded.pixels[at + c];
                        if (flat) {
                            result.flatSamplesWrong += got != source.pixels[at + c];
                            continue;
                        }
                        const int expected = peer.channels == 1 ? peer.pixels[peerAt] : peer.pixels[peerAt * 3 + c];
                        result.busyMaximum = std::max(result.busyMaximum, std::abs(got - expected));
                        total += std::abs(got - expected);
                        samples++;
                    }
                }
            }
            // A flat block has no unit in the row, so only busy ones advance the index, even when
            // clipped at an edge.
            if (!flat) busyIndex++;
        }
    }
    result.busyMean = samples == 0 ? 0 : total / samples;
    return result;
}

}  // namespace testutil
