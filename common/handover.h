// Handing work from one thread to another: the failure's way back, and a
// bounded queue of slots between a thread that fills them and one that empties
// them, in order.
//
// A helper thread has a failure state of its own (common/failure.h). What it
// raises on a piece of work travels with that piece (HandedFailure) and is
// raised on the thread that runs the batch loop when that thread takes the
// piece, which is where the work done in line would have raised it.
//
// SlotHandOver keeps only the counts of a ring of slots; the slots themselves
// (bands, blocks) are the caller's, numbered from 0 in the order they are
// filled, slot n at n % slots. Each side sleeps on a condition of its own and
// is woken only when it sleeps, and a filler that finds the ring full sleeps
// until roomToWake slots are free rather than one, so that where the filler
// runs ahead it is woken once per roomToWake slots, not for every one.
//
// What the emptier makes of a slot (a coded chunk's results) can be left in the
// slot itself: a slot counted in givenBack() stays as the emptier left it until
// the filler fills it again, and the count's lock orders the two threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/failure.h"

struct HandedFailure {
    int16_t severity = 0;  // 0: none
    char text[errorTextSize] = "";

    // Takes over the calling thread's failure state (severity 0 when none is
    // pending), leaving it as it is.
    void take();
    // Raises it in the calling thread unless a failure is pending there: the
    // first failure wins.
    void raise() const;
    // Raises it in the calling thread in place of a failure pending there, for
    // a caller that has found it came first.
    void raiseInstead() const;
};

class SlotHandOver {
public:
    // A ring of slots (at least 1) for a new run, nothing filled; roomToWake
    // (1 .. slots) as above.
    void start(uint32_t slots, uint32_t roomToWake);

    // ---- The side that fills ----
    // Waits while every slot is filled or held until roomToWake are free; true
    // when the slot numbered filled() may be filled, false once stopped.
    bool waitForRoom();
    // The number of the next slot to fill (the filling side's own).
    uint64_t filled() const { return handed; }
    // Hands the slot filled over, waking the other side if it sleeps for one.
    void hand();
    // The slots given back so far; it only grows.
    uint64_t givenBack();
    // Waits until at least count slots are given back or the hand-over is
    // stopped; count no more than filled().
    void waitForGivenBack(uint64_t count);
    // No slot is handed over after this: the emptier ends (takeUnlessEnded)
    // once it has taken every slot handed.
    void end();

    // ---- The side that empties ----
    // Waits until a slot is handed over and takes it: its number.
    uint64_t take();
    // take for an emptier that runs until it is told to end: false, with no
    // slot taken, once every slot handed is taken after end(), or at once after
    // stop().
    bool takeUnlessEnded(uint64_t& number);
    // Gives the oldest slot taken back, free to fill again.
    void giveBack();

    // Wakes both sides for good: waitForRoom and takeUnlessEnded are false from
    // now on, and waitForGivenBack returns.
    void stop();

private:
    uint32_t freeSlots() const { return slotCount - static_cast<uint32_t>(handed - returned); }
    // Sleeps, as the filler, until returned reaches count or the hand-over stops.
    void sleepUntilReturned(std::unique_lock<std::mutex>& hold, uint64_t count);

    std::mutex lock;
    std::condition_variable roomMade;  // the filler sleeps on it
    std::condition_variable handedOver;  // the emptier sleeps on it
    uint32_t slotCount = 1;
    uint32_t wakeAt = 1;
    uint64_t handed = 0;     // slots handed over
    uint64_t taken = 0;      // slots taken by the emptier
    uint64_t returned = 0;   // slots given back
    uint64_t fillerAwaits = 0;  // the count of returned slots that wakes the filler
    bool fillerWaits = false;
    bool emptierWaits = false;
    bool ended = false;
    bool stopped = false;
};
