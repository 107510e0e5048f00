// The hand-over between threads (common/handover.h): slots come out in the
// order they went in, none is filled again before it is given back, a stopped
// hand-over frees a filler waiting for room, and a helper's failure reaches the
// taking thread under the first-failure rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "common/handover.h"

namespace {

// A filler writes each slot's number into it (twice, apart); the emptier checks
// both copies on taking the slot and again, after other work, before giving it
// back: a slot filled again too early, or one taken out of order, shows.
void passNumbers(uint32_t slots, uint32_t roomToWake, uint64_t count) {
    SlotHandOver handOver;
    handOver.start(slots, roomToWake);
    std::vector<uint64_t> first(slots), second(slots);
    std::thread filler([&] {
        for (uint64_t n = 0; n < count; n++) {
            ASSERT_TRUE(handOver.waitForRoom());
            ASSERT_EQ(handOver.filled(), n);
            first[n % slots] = n;
            if (n % 7 == 0) std::this_thread::yield();
            second[n % slots] = n;
            handOver.hand();
        }
    });
    uint64_t mismatches = 0;
    for (uint64_t n = 0; n < count; n++) {
        const uint64_t taken = handOver.take();
        if (taken != n || first[n % slots] != n || second[n % slots] != n) mismatches++;
        if (n % 5 == 0) std::this_thread::yield();
        if (first[n % slots] != n || second[n % slots] != n) mismatches++;
        handOver.giveBack();
    }
    filler.join();
    EXPECT_EQ(mismatches, 0u) << slots << " slots, woken with " << roomToWake << " free";
}

TEST(HandOver, SlotsComeOutInOrderAndAreNotFilledBeforeTheyAreGivenBack) {
    struct Ring {
        uint32_t slots, roomToWake;
    };
    const Ring rings[] = {{1, 1}, {2, 1}, {3, 1}, {3, 3}, {4, 2}, {8, 4}, {8, 8}};
    for (const Ring& ring : rings) passNumbers(ring.slots, ring.roomToWake, 20000);
}

TEST(HandOver, StopFreesAFillerWaitingForRoom) {
    SlotHandOver handOver;
    handOver.start(2, 1);
    bool last = true;
    std::thread filler([&] {
        while (handOver.waitForRoom()) handOver.hand();
        last = handOver.waitForRoom();
    });
    // Both slots filled and none given back: the filler sleeps until stopped.
    EXPECT_EQ(handOver.take(), 0u);
    EXPECT_EQ(handOver.take(), 1u);
    handOver.stop();
    filler.join();
    EXPECT_FALSE(last);
}

struct HandedFailureTest : ::testing::Test {
    void SetUp() override { clearError(); }
    void TearDown() override { clearError(); }
};

TEST_F(HandedFailureTest, TravelsFromTheHelperAndTheFirstFailureWins) {
    HandedFailure none, skip, fatal;
    std::thread([&] {
        none.take();
        warning("Picture skipped on the helper\n");
        skip.take();
        clearError();
        panic("Fatal on the helper\n");
        fatal.take();
    }).join();
    EXPECT_EQ(error, 0) << "the helper's state is its own";
    EXPECT_EQ(none.severity, 0);

    none.raise();
    EXPECT_EQ(error, 0);
    skip.raise();
    EXPECT_EQ(error, 2);
    EXPECT_STREQ(errorText, "Picture skipped on the helper\n");
    fatal.raise();  // a failure is pending: it stays
    EXPECT_EQ(error, 2);
    EXPECT_STREQ(errorText, "Picture skipped on the helper\n");
    fatal.raiseInstead();
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "Fatal on the helper\n");
    none.raiseInstead();  // nothing to raise: the pending failure stays
    EXPECT_EQ(error, 1);
}

}  // namespace
