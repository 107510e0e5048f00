// Band reader: the LZW decoding of a GIF picture stored in row order runs on a
// thread of its own, bands of 8 rows ahead of the classification and the two
// encoders, handing over whole bands through a queue of slots.
//
// The reader thread works on one persistent band buffer, exactly as the reading
// done in line does, and copies each finished band into a free slot: a code
// stream that ends early thus leaves the rest of a band as the previous band
// left it, whatever slot it goes to. It stops after the first band that raised
// a failure; that failure travels with the band, and the conversion raises it
// when it takes the band, so it is reported exactly where reading in line would
// have raised it, and never when the conversion stopped before that band.
//
// Hand-over (common/handover.h). A band of a picture a few thousand pixels
// wide is decoded in a tenth of a millisecond, so waking the other thread for
// every band would cost about as much as the work between. The decoding
// usually runs ahead of the conversion: when it finds the queue full it sleeps
// until half of the slots are free again, not the first one. A narrow picture
// gets more slots (up to maxSlots, within slotBytesBudget), a wide one at least
// minSlots.
// Memory: (slots + 1) bands of the picture's width.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/failure.h"
#include "common/handover.h"
#include "common/threads.h"
#include "gif/gif.h"
#include "mirvane/mirvane.h"

namespace {

constexpr int minSlots = 3;
constexpr int maxSlots = 8;
constexpr size_t slotBytesBudget = 256 * 1024;

struct BandSlot {
    uint8_t* pixels = nullptr;
    HandedFailure failure;  // the reader's after this band
};

struct BandQueue {
    SlotHandOver handOver;
    BandSlot slots[maxSlots];
    int slotCount = 0;           // slots in use for this picture
    uint8_t* current = nullptr;  // the reader thread's own band
    bool holding = false;        // the conversion holds a slot (the band it works on)
    std::atomic<bool> discard{false};  // the conversion needs no more pixels, only the reading
    uint16_t width = 0, height = 0;
    std::thread thread;
    bool running = false;
};

BandQueue queue;

void readBands() {
    const size_t width = queue.width;
    for (uint32_t top = 0; top < queue.height; top += bandRowCount) {
        const int rows = static_cast<int>(queue.height - top < 8u ? queue.height - top : 8u);
        inputGif(queue.width, static_cast<uint16_t>(rows), queue.width, queue.current);
        if (!queue.handOver.waitForRoom()) return;
        BandSlot& slot = queue.slots[queue.handOver.filled() % queue.slotCount];
        if (!queue.discard.load(std::memory_order_relaxed))
            std::memcpy(slot.pixels, queue.current, static_cast<size_t>(rows) * width);
        slot.failure.take();
        queue.handOver.hand();
        if (error) return;
    }
}

void releaseBuffers() {
    for (BandSlot& slot : queue.slots) {
        std::free(slot.pixels);
        slot.pixels = nullptr;
    }
    std::free(queue.current);
    queue.current = nullptr;
}

}  // namespace

bool startBandReader(uint16_t width, uint16_t height) {
    stopBandReader();
    if (!helperThreadUsable(HelperRank::third)) return false;
    const size_t bandBytes = static_cast<size_t>(width) * bandRowCount;
    queue.current = static_cast<uint8_t*>(std::calloc(bandBytes, 1));
    bool ok = queue.current != nullptr;
    int slots = static_cast<int>(slotBytesBudget / bandBytes);
    slots = slots < minSlots ? minSlots : slots > maxSlots ? maxSlots : slots;
    for (int i = 0; i < slots; i++) {
        queue.slots[i].pixels = static_cast<uint8_t*>(std::malloc(bandBytes));
        ok = ok && queue.slots[i].pixels != nullptr;
    }
    if (!ok) {
        releaseBuffers();
        return false;
    }
    queue.slotCount = slots;
    queue.handOver.start(static_cast<uint32_t>(slots), static_cast<uint32_t>(slots / 2));
    queue.width = width;
    queue.height = height;
    queue.holding = false;
    queue.discard = false;
    try {
        queue.thread = startHelperThread(readBands);
    } catch (...) {
        releaseBuffers();
        return false;
    }
    queue.running = true;
    return true;
}

const uint8_t* nextBand() {
    if (queue.holding) queue.handOver.giveBack();
    const BandSlot& slot = queue.slots[queue.handOver.take() % queue.slotCount];
    queue.holding = true;
    slot.failure.raise();
    return slot.pixels;
}

void discardBands() { queue.discard = true; }

void stopBandReader() {
    if (!queue.running) return;
    queue.handOver.stop();
    queue.thread.join();
    queue.running = false;
    releaseBuffers();
}
