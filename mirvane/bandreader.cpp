// Band reader: the LZW decoding of a GIF picture stored in row order runs on a
// thread of its own, one band of 8 rows ahead of the classification and the two
// encoders, handing over whole bands through a queue of bandSlots buffers.
//
// The reader thread works on one persistent band buffer, exactly as the reading
// done in line does, and copies each finished band into a free slot: a code
// stream that ends early thus leaves the rest of a band as the previous band
// left it, whatever slot it goes to. It stops after the first band that raised
// a failure; that failure travels with the band, and the conversion raises it
// when it takes the band, so it is reported exactly where reading in line would
// have raised it, and never when the conversion stopped before that band.
// Memory: (bandSlots + 1) bands of the picture's width.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/common.h"
#include "common/helperthread.h"
#include "gif/gif.h"
#include "mirvane/mirvane.h"

namespace {

constexpr int bandSlots = 3;

struct BandSlot {
    uint8_t* pixels = nullptr;
    int16_t failure = 0;  // the reader's error after this band, 0 for none
    char failureText[errorTextSize];
};

struct BandQueue {
    std::mutex lock;
    std::condition_variable changed;
    BandSlot slots[bandSlots];
    uint8_t* current = nullptr;  // the reader thread's own band
    int filled = 0;              // bands waiting, from slot `head` on
    int head = 0;
    bool taken = false;          // the conversion holds slot `head` (the band it works on)
    bool stop = false;
    bool discard = false;        // the conversion needs no more pixels, only the reading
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
        std::unique_lock<std::mutex> hold(queue.lock);
        queue.changed.wait(hold, [] { return queue.stop || queue.filled + (queue.taken ? 1 : 0) < bandSlots; });
        if (queue.stop) return;
        BandSlot& slot = queue.slots[(queue.head + queue.filled + (queue.taken ? 1 : 0)) % bandSlots];
        if (!queue.discard) std::memcpy(slot.pixels, queue.current, static_cast<size_t>(rows) * width);
        slot.failure = error;
        if (error) std::memcpy(slot.failureText, errorText, sizeof slot.failureText);
        queue.filled++;
        // Woken after the lock is let go, the other side does not wait for it again.
        hold.unlock();
        queue.changed.notify_all();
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
    if (!helperThreadsUsable()) return false;
    const size_t bandBytes = static_cast<size_t>(width) * bandRowCount;
    queue.current = static_cast<uint8_t*>(std::calloc(bandBytes, 1));
    bool ok = queue.current != nullptr;
    for (BandSlot& slot : queue.slots) {
        slot.pixels = static_cast<uint8_t*>(std::malloc(bandBytes));
        ok = ok && slot.pixels != nullptr;
    }
    if (!ok) {
        releaseBuffers();
        return false;
    }
    queue.width = width;
    queue.height = height;
    queue.filled = queue.head = 0;
    queue.taken = queue.stop = queue.discard = false;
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
        queue.head = (queue.head + 1) % bandSlots;
        hold.unlock();
        queue.changed.notify_all();
        hold.lock();
    }
    queue.changed.wait(hold, [] { return queue.filled > 0; });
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
