// Every kernel that counts a block's colours gives a plain count: blocks of one
// to nine colours scattered at random, new colours first met in the last pixel
// of either half, indices 0 and 255, limits below and above the number of
// colours, and the block alone or inside a wider band of other colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "mirvane/mirvane.h"

namespace {

constexpr int blockBytes = blockWidthPixels * bandRowCount;
using Block = std::vector<uint8_t>;

int plainCount(const Block& block, int limit) {
    const std::set<uint8_t> colours(block.begin(), block.end());
    return static_cast<int>(colours.size()) < limit ? static_cast<int>(colours.size()) : limit;
}

std::vector<Block> makeBlocks() {
    std::mt19937 random(16);
    std::vector<Block> blocks;
    for (int colours = 1; colours <= 9; colours++) {
        for (int trial = 0; trial < 200; trial++) {
            std::vector<uint8_t> palette(colours);
            for (uint8_t& p : palette) p = static_cast<uint8_t>(random() % 256);
            if (trial % 7 == 0) palette[0] = 0;
            if (trial % 11 == 0) palette.back() = 255;
            Block block(blockBytes);
            for (uint8_t& b : block) b = palette[random() % colours];
            // The last colour met only in the last pixel of the first or the second half.
            if (trial % 3 == 1) {
                for (uint8_t& b : block)
                    if (b == palette.back() && colours > 1) b = palette[0];
                block[trial % 2 ? 63 : blockBytes - 1] = palette.back();
            }
            blocks.push_back(block);
        }
    }
    blocks.push_back(Block(blockBytes, 0));
    Block everyIndexOnce(blockBytes);
    for (int i = 0; i < blockBytes; i++) everyIndexOnce[i] = static_cast<uint8_t>(255 - i);
    blocks.push_back(everyIndexOnce);
    return blocks;
}

TEST(ColourCount, EveryKernelGivesThePlainCount) {
    const std::vector<Block> blocks = makeBlocks();
    ASSERT_STREQ(colourCountKernels[0].name, "portable");
    for (int k = 0; k < colourCountKernelCount; k++) {
        const ColourCountKernel& kernel = colourCountKernels[k];
        if (!kernel.supported()) {
            std::printf("colour count variant %s: not supported here, not tested\n", kernel.name);
            continue;
        }
        for (size_t n = 0; n < blocks.size(); n++) {
            // The same block in a band 37 pixels wide, at column 5, the rest 77.
            constexpr size_t stride = 37;
            std::vector<uint8_t> band(stride * bandRowCount, 77);
            for (int r = 0; r < bandRowCount; r++)
                std::copy_n(blocks[n].begin() + r * blockWidthPixels, blockWidthPixels, band.begin() + r * stride + 5);
            for (int limit : {1, 2, 4, flatColourLimit, 9, 200}) {
                const int expected = plainCount(blocks[n], limit);
                ASSERT_EQ(kernel.count(blocks[n].data(), blockWidthPixels, limit), expected)
                    << kernel.name << " block " << n << " limit " << limit;
                ASSERT_EQ(kernel.count(band.data() + 5, stride, limit), expected)
                    << kernel.name << " block " << n << " in a band, limit " << limit;
            }
        }
    }
}

}  // namespace
