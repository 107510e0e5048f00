// The failure's way back and the bounded hand-over (see common/handover.h).
#include "common/handover.h"

#include <cstring>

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
    wakeAt = roomToWake < 1 ? 1 : roomToWake > slotCount ? slotCount : roomToWake;
    handed = taken = givenBack = 0;
    fillerWaits = emptierWaits = stopped = false;
}

bool SlotHandOver::waitForRoom() {
    std::unique_lock<std::mutex> hold(lock);
    if (freeSlots() == 0 && !stopped) {
        fillerWaits = true;
        roomMade.wait(hold, [this] { return stopped || freeSlots() >= wakeAt; });
        fillerWaits = false;
    }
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

uint64_t SlotHandOver::take() {
    std::unique_lock<std::mutex> hold(lock);
    if (handed == taken) {
        emptierWaits = true;
        handedOver.wait(hold, [this] { return handed > taken; });
        emptierWaits = false;
    }
    return taken++;
}

void SlotHandOver::giveBack() {
    std::unique_lock<std::mutex> hold(lock);
    givenBack++;
    const bool wake = fillerWaits && freeSlots() >= wakeAt;
    hold.unlock();
    if (wake) roomMade.notify_one();
}

void SlotHandOver::stop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopped = true;
    }
    roomMade.notify_one();
}
