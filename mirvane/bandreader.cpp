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
// Hand-over. A band of a picture a few thousand pixels wide is decoded in a
// tenth of a millisecond, so waking the other thread for every band would cost
// about as much as the work between. The decoding usually runs ahead of the
// conversion: when it finds the queue full it sleeps until half of the slots
// are free again, not the first one, and the conversion wakes it only then.
// Each side is woken only when it sleeps. A narrow picture gets more slots (up
// to maxSlots, within slotBytesBudget), a wide one at least minSlots.
// Memory: (slots + 1) bands of the picture's width.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/failure.h"
#include "common/threads.h"
#include "gif/gif.h"
#include "mirvane/mirvane.h"

namespace {

constexpr int minSlots = 3;
constexpr int maxSlots = 8;
constexpr size_t slotBytesBudget = 256 * 1024;

struct BandSlot {
    uint8_t* pixels = nullptr;
    int16_t failure = 0;  // the reader's error after this band, 0 for none
    char failureText[errorTextSize];
};

struct BandQueue {
    std::mutex lock;
    std::condition_variable changed;
    BandSlot slots[maxSlots];
    int slotCount = 0;           // slots in use for this picture
    int wakeReaderAt = 1;        // free slots that wake a reader waiting for room
    uint8_t* current = nullptr;  // the reader thread's own band
    int filled = 0;              // bands waiting, from slot `head` on
    int head = 0;
    bool taken = false;          // the conversion holds slot `head` (the band it works on)
    bool readerWaits = false;    // the reader sleeps until wakeReaderAt slots are free
    bool takerWaits = false;     // the conversion sleeps until a band is filled
    bool stop = false;
    bool discard = false;        // the conversion needs no more pixels, only the reading
    uint16_t width = 0, height = 0;
    std::thread thread;
    bool running = false;
};

BandQueue queue;

int freeSlots() { return queue.slotCount - queue.filled - (queue.taken ? 1 : 0); }

void readBands() {
    const size_t width = queue.width;
    for (uint32_t top = 0; top < queue.height; top += bandRowCount) {
        const int rows = static_cast<int>(queue.height - top < 8u ? queue.height - top : 8u);
        inputGif(queue.width, static_cast<uint16_t>(rows), queue.width, queue.current);
        std::unique_lock<std::mutex> hold(queue.lock);
        if (freeSlots() == 0 && !queue.stop) {
            queue.readerWaits = true;
            queue.changed.wait(hold, [] { return queue.stop || freeSlots() >= queue.wakeReaderAt; });
            queue.readerWaits = false;
        }
        if (queue.stop) return;
        BandSlot& slot = queue.slots[(queue.head + queue.filled + (queue.taken ? 1 : 0)) % queue.slotCount];
        if (!queue.discard) std::memcpy(slot.pixels, queue.current, static_cast<size_t>(rows) * width);
        slot.failure = error;
        if (error) std::memcpy(slot.failureText, errorText, sizeof slot.failureText);
        queue.filled++;
        const bool wake = queue.takerWaits;
        // Woken after the lock is let go, the other side does not wait for it again.
        hold.unlock();
        if (wake) queue.changed.notify_all();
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
    queue.wakeReaderAt = slots / 2;
    queue.width = width;
    queue.height = height;
    queue.filled = queue.head = 0;
    queue.taken = queue.stop = queue.discard = queue.readerWaits = queue.takerWaits = false;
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
    std::unique_lock<std::mutex> hold(queue.lock);
    if (queue.taken) {
        queue.taken = false;
        queue.head = (queue.head + 1) % queue.slotCount;
        if (queue.readerWaits && freeSlots() >= queue.wakeReaderAt) {
            hold.unlock();
            queue.changed.notify_all();
            hold.lock();
        }
    }
    if (queue.filled == 0) {
        queue.takerWaits = true;
        queue.changed.wait(hold, [] { return queue.filled > 0; });
        queue.takerWaits = false;
    }
    BandSlot& slot = queue.slots[queue.head];
    queue.filled--;
    queue.taken = true;
    if (slot.failure != 0 && error == 0) {
        error = slot.failure;
        std::memcpy(errorText, slot.failureText, sizeof errorText);
    }
    return slot.pixels;
}

void discardBands() {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.discard = true;
}

void stopBandReader() {
    if (!queue.running) return;
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.stop = true;
    }
    queue.changed.notify_all();
    queue.thread.join();
    queue.running = false;
    releaseBuffers();
}
