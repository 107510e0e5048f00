// The GIF stream of flat blocks, coded beside the JPEG stream.
//
// In a smooth picture coding the GIF stream costs about as much as the Huffman
// coding of the JPEG stream (flat blocks are fewer, but LZW coding one costs
// several times the Huffman coding of a busy one): coded in line it would
// lengthen the conversion's own thread, which also classifies the blocks and
// transforms the busy ones. So the flat blocks are copied into a ring and coded
// on a thread of their own, started with the first flat block (a picture
// without any never starts it), wherever the conversion may keep a second
// processor busy; with one only, or no thread to be had, they are coded in line.
//
// The thread has a processor of its own from the fourth on (common/threads.h).
// With two or three, it and the encoder's coding thread take turns: while this
// thread holds chunks, the conversion Huffman codes the JPEG chunks itself
// (flatCoderBusyWithoutAProcessor, setCallerCodesChunks) and the coding thread
// sleeps once it has given back what it held, so that no more threads are busy
// than there are processors, and the work the conversion would otherwise wait
// with moves to where the processor is. Coded in line, the flat blocks of a
// crowded area (a sky) would leave the coding thread idle there and the
// conversion waiting for it where the picture is busy.
//
// The ring has 16 chunks of 512 blocks, counted by a SlotHandOver
// (common/handover.h). The caller fills one chunk and hands it over whole, or
// part-filled when it needs to know how far coding has got; the thread codes a
// chunk, leaves in it the stream's committed bytes and the failure it raised,
// if any, and gives it back. Flat blocks come unevenly (a sky, a page's
// margins): where they crowd, the coding falls behind and the caller would
// soon wait for room, so the ring is deep, and its backlog is coded where the
// picture is busy and the caller the slower side. A caller that finds the ring
// full sleeps until two chunks are free, as for the JPEG ring: it then goes on
// with the busy blocks between, while the thread still holds the rest.
// Memory: 16 x 512 x 138 bytes, whatever the size of the picture; its pages
// only as far as flat blocks fill it.
//
// Blocks are numbered in the order they are given, from 0, and each carries the
// JPEG blocks queued before it. The thread keeps its failure state across
// chunks: its first failure is left in the chunk that raised it, and from then
// on the blocks are only counted. The caller takes each chunk's results in as
// it finds the chunk given back.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/failure.h"
#include "common/handover.h"
#include "common/threads.h"
#include "gif/gif.h"
#include "mirvane/mirvane.h"

namespace {

constexpr int blockBytes = blockWidthPixels * bandRowCount;

// A block of 128 pixels adds at most 129 codes (one of them a clear code) of 12
// bits, 194 bytes, plus the length bytes of the sub-blocks written meanwhile:
// under 256 bytes.
constexpr int64_t maxGifBytesPerBlock = 256;

struct FlatChunk {
    static constexpr uint32_t ringSize = 16;  // chunks in the ring
    static constexpr uint32_t roomToWake = 2;
    static constexpr int capacity = 512;
    uint8_t pixels[capacity][blockBytes];
    uint64_t jpegBefore[capacity];  // JPEG blocks queued before each
    uint8_t width[capacity];
    uint8_t rows[capacity];
    int count;
    // Left by the thread once the chunk is coded.
    int64_t committed;      // the stream's bytes with this chunk coded
    int failedAt;           // the block that raised the thread's first failure, or -1
    HandedFailure failure;  // that failure
};

struct FlatCoder {
    SlotHandOver handOver;
    FlatChunk* chunks = nullptr;  // while the thread runs
    std::thread thread;
    bool settled = false;  // whether the blocks go to the thread or in line is decided
    bool sharesProcessor = false;  // the thread has no processor of its own
    // The caller's own.
    uint64_t blocksQueued = 0;  // the part-filled chunk included
    int filling = 0;            // blocks in the part-filled chunk
    uint64_t chunksRead = 0;    // chunks given back whose results are taken in
    uint64_t blocksCoded = 0;   // the blocks of those chunks
    int64_t committed = 0;      // the stream's bytes once blocksCoded blocks are coded
    bool failed = false;        // a block raised a failure
    uint64_t failedAt = 0;      // the number of that block
    uint64_t failedJpegBefore = 0;
    HandedFailure failure;

    bool running() const { return chunks != nullptr; }
    FlatChunk& chunk(uint64_t number) { return chunks[number % FlatChunk::ringSize]; }
    FlatChunk& fillingChunk() { return chunk(handOver.filled()); }
};

FlatCoder coder;

// The thread: codes chunk after chunk until the caller ends or stops it. Its
// failure state stays set after its first failure, so that the blocks after it
// are only counted.
void codeChunks() {
    uint64_t number = 0;
    while (coder.handOver.takeUnlessEnded(number)) {
        FlatChunk& chunk = coder.chunk(number);
        chunk.failedAt = -1;
        for (int b = 0; b < chunk.count && error == 0; b++) {
            outputGif(chunk.width[b], chunk.rows[b], blockWidthPixels, chunk.pixels[b]);
            if (error != 0) {
                chunk.failedAt = b;
                chunk.failure.take();
            }
        }
        chunk.committed = gifBytesCommitted();
        coder.handOver.giveBack();
    }
}

// Takes in the results of the chunks given back since the last call; a chunk
// is filled again only after this has read it.
void readCodedChunks() {
    for (const uint64_t back = coder.handOver.givenBack(); coder.chunksRead < back; coder.chunksRead++) {
        const FlatChunk& chunk = coder.chunk(coder.chunksRead);
        if (chunk.failedAt >= 0 && !coder.failed) {
            coder.failed = true;
            coder.failedAt = coder.blocksCoded + static_cast<uint64_t>(chunk.failedAt);
            coder.failedJpegBefore = chunk.jpegBefore[chunk.failedAt];
            coder.failure = chunk.failure;
        }
        coder.blocksCoded += static_cast<uint64_t>(chunk.count);
        coder.committed = chunk.committed;
    }
}

void handOverFilling() {
    if (coder.filling == 0) return;
    coder.fillingChunk().count = coder.filling;
    coder.handOver.hand();
    coder.filling = 0;
}

void releaseChunks() {
    std::free(coder.chunks);
    coder.chunks = nullptr;
}

// With the first flat block: a thread of its own, when the conversion has a
// second processor and a thread can be had.
void settleWhereBlocksGo() {
    coder.settled = true;
    if (!flatCoderThreadAllowed || !helperThreadUsable(HelperRank::second)) return;
    coder.sharesProcessor = !helperThreadUsable(HelperRank::fourth);
    coder.chunks = static_cast<FlatChunk*>(std::malloc(sizeof(FlatChunk) * FlatChunk::ringSize));
    if (coder.chunks == nullptr) return;
    coder.committed = gifBytesCommitted();
    coder.handOver.start(FlatChunk::ringSize, FlatChunk::roomToWake);
    try {
        coder.thread = startHelperThread(codeChunks);
    } catch (...) {
        releaseChunks();
    }
}

// Ends the thread: with finishQueue set once it has coded every block queued
// (their results taken in), otherwise after the chunk in hand.
void endThread(bool finishQueue) {
    if (!coder.running()) return;
    if (finishQueue) {
        handOverFilling();
        coder.handOver.end();
    } else {
        coder.handOver.stop();
    }
    coder.thread.join();
    if (finishQueue) readCodedChunks();
    releaseChunks();
}

CodingState stateOf(uint64_t count, uint64_t* jpegBlocksBefore) {
    if (coder.failed && coder.failedAt < count) {
        *jpegBlocksBefore = coder.failedJpegBefore;
        return CodingState::failed;
    }
    return coder.blocksCoded >= count ? CodingState::done : CodingState::pending;
}

}  // namespace

bool flatCoderThreadAllowed = true;

bool startFlatCoder() {
    endThread(false);
    coder.settled = false;
    coder.blocksQueued = coder.blocksCoded = coder.chunksRead = 0;
    coder.filling = 0;
    coder.failed = false;
    coder.failedAt = coder.failedJpegBefore = 0;
    coder.failure = HandedFailure();
    return flatCoderThreadAllowed && helperThreadUsable(HelperRank::fourth);
}

void codeFlatBlock(const uint8_t* block, int width, int rows, uint64_t jpegBlocksBefore) {
    if (error != 0) return;
    if (!coder.settled) settleWhereBlocksGo();
    if (!coder.running()) {
        outputGif(static_cast<uint16_t>(width), static_cast<uint16_t>(rows), blockWidthPixels, block);
        return;
    }
    if (coder.filling == 0) {
        coder.handOver.waitForRoom();
        readCodedChunks();
    }
    FlatChunk& chunk = coder.fillingChunk();
    const int at = coder.filling;
    std::memcpy(chunk.pixels[at], block, blockBytes);
    chunk.width[at] = static_cast<uint8_t>(width);
    chunk.rows[at] = static_cast<uint8_t>(rows);
    chunk.jpegBefore[at] = jpegBlocksBefore;
    coder.blocksQueued++;
    if (++coder.filling == FlatChunk::capacity) handOverFilling();
}

bool flatCoderBusyWithoutAProcessor() {
    return coder.running() && coder.sharesProcessor && coder.handOver.givenBack() < coder.handOver.filled();
}

uint64_t flatBlocksQueued() { return coder.running() ? coder.blocksQueued : 0; }

CodingState flatCodingState(uint64_t count, bool wait, uint64_t* jpegBlocksBefore) {
    if (!coder.running()) return CodingState::done;
    readCodedChunks();
    CodingState state = stateOf(count, jpegBlocksBefore);
    if (!wait || state != CodingState::pending) return state;
    if (count > coder.blocksQueued - static_cast<uint64_t>(coder.filling)) handOverFilling();
    while (state == CodingState::pending) {
        coder.handOver.waitForGivenBack(coder.chunksRead + 1);
        readCodedChunks();
        state = stateOf(count, jpegBlocksBefore);
    }
    return state;
}

void raiseFlatFailure() {
    if (coder.running()) readCodedChunks();
    if (coder.failed) coder.failure.raiseInstead();
}

int64_t flatBytesCommittedBound() {
    if (!coder.running()) return gifBytesCommitted();
    readCodedChunks();
    const uint64_t waiting = coder.blocksQueued - coder.blocksCoded;
    return coder.committed + static_cast<int64_t>(waiting) * maxGifBytesPerBlock;
}

bool waitForFlatProgress() {
    if (!coder.running()) return false;
    handOverFilling();
    readCodedChunks();
    if (coder.chunksRead == coder.handOver.filled()) return false;
    coder.handOver.waitForGivenBack(coder.chunksRead + 1);
    readCodedChunks();
    return true;
}

void finishFlatCoder() { endThread(true); }

void stopFlatCoder() { endThread(false); }
