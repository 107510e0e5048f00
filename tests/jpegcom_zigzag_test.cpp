// The zig-zag sequence: a permutation of the 64 natural indices that walks the
// anti-diagonals of the block, alternating direction.
#include <gtest/gtest.h>

#include "jpeg/jpeg.h"

namespace {

TEST(Zigzag, WalksTheAntiDiagonals) {
    bool seen[64] = {};
    int k = 0;
    for (int diagonal = 0; diagonal < 15; diagonal++) {
        // Even diagonals run upward (row falling), odd ones downward.
        for (int step = 0; step < 8; step++) {
            int row = diagonal % 2 ? step : diagonal - step;
            int column = diagonal - row;
            if (row < 0 || row > 7 || column < 0 || column > 7) continue;
            ASSERT_LT(k, 64);
            EXPECT_EQ(zigzagOffsets[k], 8 * row + column) << "position " << k;
            seen[zigzagOffsets[k]] = true;
            k++;
        }
    }
    EXPECT_EQ(k, 64);
    for (bool s : seen) EXPECT_TRUE(s);
    EXPECT_EQ(zigzagOffsets[2], 8);
    EXPECT_EQ(zigzagOffsets[63], 63);
}

}  // namespace
