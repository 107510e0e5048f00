#include <gtest/gtest.h>

#include "common/common.h"

TEST(Quantize, RoundsHalvesAwayFromZero) {
    int16_t table[64];
    int16_t block[64] = {};
    for (auto& q : table) q = 16;
    const int16_t in[] = {8, 7, -8, -7, 24, 0};
    const int16_t want[] = {1, 0, -1, 0, 2, 0};
    for (int i = 0; i < 6; i++) block[i] = in[i];
    quantize(table, block);
    for (int i = 0; i < 6; i++) EXPECT_EQ(block[i], want[i]) << in[i];
}
