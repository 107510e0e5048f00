// The hand-over between threads (common/handover.h): slots come out in the
// order they went in, none is filled again before it is given back, what the
// emptier leaves in a slot reaches the filler that waited for it, an emptier
// told to end takes every slot handed first, a stopped hand-over frees either
// side waiting, and a helper's failure reaches the taking thread under the
// first-failure rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The emptier leaves a result in each slot (as the coding threads leave their
// coded chunk's bytes and failure) and runs until the filler ends it; the filler
// reads every result once its slot counts as given back, before filling the
// slot again, sometimes waiting for the next one (waitForGivenBack), sometimes
// only reading the count. A result read too early, lost, or a slot left
// untaken at the end shows.
void passResults(uint32_t slots, uint32_t roomToWake, uint64_t count) {
    SlotHandOver handOver;
    handOver.start(slots, roomToWake);
    std::vector<uint64_t> work(slots), result(slots);
    uint64_t emptied = 0;
    std::thread emptier([&] {
        uint64_t n = 0;
        while (handOver.takeUnlessEnded(n)) {
            result[n % slots] = work[n % slots] * 3 + 1;
            if (n % 11 == 0) std::this_thread::yield();
            emptied++;
            handOver.giveBack();
        }
    });
    uint64_t read = 0, wrong = 0;
    auto readResults = [&] {
        for (const uint64_t back = handOver.givenBack(); read < back; read++)
            if (result[read % slots] != read * 3 + 1) wrong++;
    };
    for (uint64_t n = 0; n < count; n++) {
        ASSERT_TRUE(handOver.waitForRoom());
        readResults();
        work[n % slots] = n;
        handOver.hand();
        if (n % 13 == 0) {
            handOver.waitForGivenBack(n + 1);
            EXPECT_GE(handOver.givenBack(), n + 1);
            readResults();
        }
    }
    handOver.end();
    emptier.join();
    readResults();
    EXPECT_EQ(wrong, 0u) << slots << " slots, woken with " << roomToWake << " free";
    EXPECT_EQ(read, count);
    EXPECT_EQ(emptied, count) << "every slot handed is taken before the emptier ends";
}

TEST(HandOver, ResultsLeftInTheSlotsReachTheFillerAndAnEndedEmptierTakesEverySlotFirst) {
    struct Ring {
        uint32_t slots, roomToWake;
    };
    const Ring rings[] = {{1, 1}, {2, 1}, {4, 2}, {16, 2}};
    for (const Ring& ring : rings) passResults(ring.slots, ring.roomToWake, 20000);
}

TEST(HandOver, StopFreesAnEmptierAndAFillerWaitingForSlotsGivenBack) {
    SlotHandOver handOver;
    handOver.start(4, 2);
    std::atomic<bool> tookFirst{false};
    bool tookSecond = true;
    std::thread emptier([&] {
        uint64_t n = 0;
        tookFirst = handOver.takeUnlessEnded(n);
        // Nothing more is handed and the first is kept: sleeps until stopped.
        tookSecond = handOver.takeUnlessEnded(n);
    });
    ASSERT_TRUE(handOver.waitForRoom());
    handOver.hand();
    std::thread stopper([&] {
        while (!tookFirst) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both sides asleep, most likely
        handOver.stop();
    });
    handOver.waitForGivenBack(1);  // never given back: only the stop ends it
    stopper.join();
    emptier.join();
    EXPECT_TRUE(tookFirst);
    EXPECT_FALSE(tookSecond);
    EXPECT_EQ(handOver.givenBack(), 0u);
    EXPECT_FALSE(handOver.waitForRoom());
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
