// A ring of chunks of blocks coded on a helper thread, in order, through a
// SlotHandOver (common/handover.h): the JPEG encoder's coding thread and
// mirvane's coder of flat blocks.
//
// The caller fills a chunk and hands it over whole, or part-filled when it
// needs to know how far coding has got; the thread codes it, leaves its results
// in it (CodedChunk) and gives it back. The caller takes those results in
// (readCodedChunks) before the slot is filled again, so that what it knows of
// the coding (the blocks coded, the stream's committed bytes, the first
// failure and the number of the block that raised it) only grows, and is read
// without a lock. Blocks are numbered from 0 in the order they are queued.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/handover.h"
#include "common/threads.h"

// What the coding thread leaves in a chunk it gives back. A chunk type derives
// from it and adds its blocks.
struct CodedChunk {
    int count;              // blocks in the chunk (the caller's)
    int64_t committed;      // the stream's bytes with this chunk coded
    int failedAt;           // the block that raised the thread's first failure, or -1
    uint64_t failureOrder;  // the coder's own number for that block's place among other work
    HandedFailure failure;  // that failure
};

template <typename Chunk, uint32_t ringSize>
struct CodedRing {
    SlotHandOver handOver;
    Chunk* chunks = nullptr;  // while the thread runs
    std::thread thread;
    // The caller's own.
    uint64_t blocksQueued = 0;  // the part-filled chunk included
    int filling = 0;            // blocks in the part-filled chunk
    uint64_t chunksRead = 0;    // chunks given back whose results are taken in
    uint64_t blocksCoded = 0;   // the blocks of those chunks
    int64_t committed = 0;      // the stream's bytes once blocksCoded blocks are coded
    bool failed = false;        // a block raised a failure
    uint64_t failedAt = 0;      // the number of that block
    uint64_t failureOrder = 0;  // and the coder's number for it
    HandedFailure failure;

    bool running() const { return chunks != nullptr; }
    Chunk& chunk(uint64_t number) { return chunks[number % ringSize]; }
    Chunk& fillingChunk() { return chunk(handOver.filled()); }

    // Clears the counts and the failure for a new run (no thread running).
    void reset() {
        blocksQueued = blocksCoded = chunksRead = 0;
        filling = 0;
        failed = false;
        failedAt = failureOrder = 0;
        failure = HandedFailure();
    }

    // Starts the thread on code, the stream's bytes being committedNow; false,
    // with nothing held, when no memory or thread can be had.
    template <typename Code>
    bool start(int64_t committedNow, uint32_t roomToWake, Code code) {
        chunks = static_cast<Chunk*>(std::malloc(sizeof(Chunk) * ringSize));
        if (chunks == nullptr) return false;
        committed = committedNow;
        handOver.start(ringSize, roomToWake);
        try {
            thread = startHelperThread(code);
        } catch (...) {
            releaseChunks();
            return false;
        }
        return true;
    }

    // Takes in the results of the chunks given back since the last call.
    void readCodedChunks() {
        for (const uint64_t back = handOver.givenBack(); chunksRead < back; chunksRead++) {
            const Chunk& coded = chunk(chunksRead);
            if (coded.failedAt >= 0 && !failed) {
                failed = true;
                failedAt = blocksCoded + static_cast<uint64_t>(coded.failedAt);
                failureOrder = coded.failureOrder;
                failure = coded.failure;
            }
            blocksCoded += static_cast<uint64_t>(coded.count);
            committed = coded.committed;
        }
    }

    // Hands the part-filled chunk over as it is.
    void handFilling() {
        fillingChunk().count = filling;
        filling = 0;
        handOver.hand();
    }

    // The chunk to fill next, once the thread has given it back.
    Chunk& chunkToFill() {
        if (filling == 0) {
            handOver.waitForRoom();
            readCodedChunks();
        }
        return fillingChunk();
    }

    // Whether one of the first count blocks failed, or all of them are coded,
    // as far as the results taken in tell: blocks are coded in order, so a
    // failure is first once it is known.
    bool failedWithin(uint64_t count) const { return failed && failedAt < count; }
    bool coded(uint64_t count) const { return blocksCoded >= count; }

    // Waits until one more chunk is given back and takes in its results.
    void waitForChunk() {
        handOver.waitForGivenBack(chunksRead + 1);
        readCodedChunks();
    }

    // After the caller has handed over what it filled: false at once when
    // every chunk is given back, else waits for one more.
    bool waitForProgress() {
        readCodedChunks();
        if (chunksRead == handOver.filled()) return false;
        waitForChunk();
        return true;
    }

    // The stream's committed bytes plus the most the blocks not yet coded can
    // add, maxPerBlock each.
    int64_t committedBound(int64_t maxPerBlock) {
        readCodedChunks();
        return committed + static_cast<int64_t>(blocksQueued - blocksCoded) * maxPerBlock;
    }

    // Ends the thread: with finishQueue set (everything filled handed over
    // first) once it has coded every chunk, their results taken in; otherwise
    // after the chunk in hand.
    void end(bool finishQueue) {
        if (finishQueue)
            handOver.end();
        else
            handOver.stop();
        thread.join();
        if (finishQueue) readCodedChunks();
        releaseChunks();
    }

    void releaseChunks() {
        std::free(chunks);
        chunks = nullptr;
    }
};
