// The failure's way back and the bounded hand-over (see common/handover.h).
#include "common/handover.h"

#include <cstring>

// Copies a failure out of one thread's state and into another's, and paces a filling and an
// emptying thread by running counts kept under one lock. A slot's number passes through handed,
// taken and returned in that order, so the counts alone tell what is queued, held or free. A side
// about to sleep sets its flag under the lock, which hand, end and giveBack read to skip needless
// notifies. start takes no lock, so it must run before either thread uses the object.
void HandedFailure::take() {
    severity = error;
    if (error != 0) std::memcpy(text, errorText, sizeof text);
}

void HandedFailure::raise() const {
    if (severity != 0 && error == 0) raiseInstead();
}

void HandedFailure::raiseInstead() const {
    if (severity == 0) return;
    error = severity;
    std::memcpy(errorText, text, sizeof errorText);
}

void SlotHandOver::start(uint32_t slots, uint32_t roomToWake) {
    slotCount = slots < 1 ? 1 : slots;
    // A wakeAt above slotCount would make a full ring await more returns than slots handed, which
    // could never come.
    wakeAt = roomToWake < 1 ? 1 : roomToWake > slotCount ? slotCount : roomToWake;
    handed = taken = returned = fillerAwaits = 0;
    fillerWaits = emptierWaits = ended = stopped = false;
}

void SlotHandOver::sleepUntilReturned(std::unique_lock<std::mutex>& hold, uint64_t count) {
    if (returned >= count || stopped) return;
    fillerWaits = true;
    fillerAwaits = count;
    roomMade.wait(hold, [this, count] { return stopped || returned >= count; });
    fillerWaits = false;
}

// With 4 slots, wakeAt 2, handed 10 and returned 6, the ring is full and the filler sleeps until
// returned reaches 8.
bool SlotHandOver::waitForRoom() {
    std::unique_lock<std::mutex> hold(lock);
    // A full ring: the oldest slot handed, and roomToWake - 1 after it, to come back.
    if (freeSlots() == 0) sleepUntilReturned(hold, handed - slotCount + wakeAt);
    return !stopped;
}

void SlotHandOver::hand() {
    std::unique_lock<std::mutex> hold(lock);
    handed++;
    const bool wake = emptierWaits;
    // Woken after the lock is let go, the other side does not wait for it again.
    hold.unlock();
    if (wake) handedOver.notify_one();
}

uint64_t SlotHandOver::givenBack() {
    std::lock_guard<std::mutex> hold(lock);
    return returned;
}

void SlotHandOver::waitForGivenBack(uint64_t count) {
    std::unique_lock<std::mutex> hold(lock);
    sleepUntilReturned(hold, count);
}

void SlotHandOver::end() {
    std::unique_lock<std::mutex> hold(lock);
    ended = true;
    const bool wake = emptierWaits;
    hold.unlock();
    if (wake) handedOver.notify_one();
}

uint64_t SlotHandOver::take() {
    std::unique_lock<std::mutex> hold(lock);
    // Neither end() nor stop() ends this wait, so call it only when another slot is sure to be
    // handed.
    if (handed == taken) {
        emptierWaits = true;
        handedOver.wait(hold, [this] { return handed > taken; });
        emptierWaits = false;
    }
    return taken++;
}

bool SlotHandOver::takeUnlessEnded(uint64_t& number) {
    std::unique_lock<std::mutex> hold(lock);
    if (handed == taken && !ended && !stopped) {
        emptierWaits = true;
        handedOver.wait(hold, [this] { return handed > taken || ended || stopped; });
        emptierWaits = false;
    }
    // A stop drops slots still queued, while an end lets them drain first.
    if (stopped || handed == taken) return false;
    number = taken++;
    return true;
}

void SlotHandOver::giveBack() {
    std::unique_lock<std::mutex> hold(lock);
    returned++;
    const bool wake = fillerWaits && returned >= fillerAwaits;
    hold.unlock();
    if (wake) roomMade.notify_one();
}

void SlotHandOver::stop() {
    std::unique_lock<std::mutex> hold(lock);
    stopped = true;
    const bool wakeEmptier = emptierWaits;
    hold.unlock();
    roomMade.notify_one();
    if (wakeEmptier) handedOver.notify_one();
}
