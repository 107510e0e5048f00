// Huffman coding on a thread of its own.
//
// The Huffman coder is the longest single stage of the encoder. While the coding
// thread runs, encodeBlock queues each quantized block with its component instead
// of coding it (put in zig-zag order on the way, with its mask of non-zero
// coefficients: the first half of huffEncode), and the thread codes the queue in
// order with the very same coder, so the stream holds the same bytes as coding
// in line; the transform of the next blocks overlaps the coding of the last ones.
//
// The queue is a ring of chunkCount chunks of chunkBlocks blocks. The caller
// fills one chunk and hands it over whole, or part-filled when it needs to know
// how far coding has got; the thread codes a chunk and gives it back. Memory:
// chunkCount x chunkBlocks x 140 bytes, whatever the size of the picture.
//
// Blocks are numbered in coding order from 0 (blocksQueued counts them). The
// thread keeps its own failure state (`error` is per thread): its first failure
// is recorded with the number of the block that raised it, and from then on
// blocks are only counted. The caller puts everything it shows in the order of
// coding in line by asking whether the first n blocks are coded and whether a
// failure came before (codingState), and takes the failure over
// (raiseCodingFailure) when it came first. A caller's own failure stops the
// queueing: every block queued before it was coded, in line, before it happened.
//
// The bytes committed to the stream (jpegBytesCommitted) are published after
// every chunk. jpegBytesCommittedBound adds the most that the blocks still
// queued can add, so that a caller can often decide without waiting.
//
// A caller with a second stream to code may put its blocks in the same queue
// (queueSideBlock): the thread hands each to the caller's coder, in the same
// order as in line, numbered with the others, its failures kept the same way,
// and that stream's committed bytes are published with the JPEG stream's.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/common.h"
#include "jpeg/encode/encoder.h"

namespace {

constexpr int chunkBlocks = 1024;
constexpr int chunkCount = 4;

// The most one block can add to the committed bytes: a DC symbol of at most 11
// code bits and 11 value bits, 63 AC symbols of at most 16 + 15 bits, three runs
// of sixteen zeros and an end of block of at most 16 bits each, plus up to 63
// bits left over from earlier blocks: under 264 bytes, twice that when every
// byte is followed by a stuffed zero.
constexpr int64_t maxCodedBytesPerBlock = 2 * 264;

// A block is a quantized JPEG block of a component (0..2) or, with component
// sideBlock, up to 128 bytes for the side coder with their width and rows.
constexpr int16_t sideBlock = -1;

struct Chunk {
    int16_t blocks[chunkBlocks][64];  // JPEG blocks in zig-zag order
    uint64_t nonZero[chunkBlocks];    // their non-zero AC coefficients
    int16_t components[chunkBlocks];
    uint8_t sideWidth[chunkBlocks];
    uint8_t sideRows[chunkBlocks];
    int count;
    int sideCount;  // side blocks among them
};

struct CodingQueue {
    std::mutex lock;
    std::condition_variable changed;
    Chunk* chunks = nullptr;
    std::thread thread;
    bool running = false;
    // Shared, under the lock.
    uint64_t chunksHanded = 0;   // chunks handed to the thread
    uint64_t chunksCoded = 0;    // chunks it has given back
    uint64_t blocksCoded = 0;    // blocks of the given-back chunks
    int64_t committed = 0;       // stream bytes once blocksCoded blocks are coded
    uint64_t sideCoded = 0;      // side blocks among blocksCoded
    int64_t sideCommitted = 0;   // the side stream's bytes by then
    bool failed = false;         // a block raised a failure
    uint64_t failedAt = 0;       // the number of that block
    int16_t failure = 0;         // its severity and text
    char failureText[errorTextSize];
    bool stop = false;           // end after the chunk in hand, coding no more
    // The caller's own.
    uint64_t blocksQueued = 0;   // blocks queued so far, the part-filled chunk included
    uint64_t sideQueued = 0;     // side blocks among them
    int filling = 0;             // blocks in the part-filled chunk
    int sideFilling = 0;         // side blocks among them
    const SideCoder* side = nullptr;  // fixed while the thread runs
};

CodingQueue queue;
const SideCoder* nextSideCoder = nullptr;

Chunk& fillingChunk() { return queue.chunks[queue.chunksHanded % chunkCount]; }

// The thread: codes chunk after chunk until told to stop with nothing left.
void codeChunks() {
    FILE* stream = jpegOut.stream;
    for (;;) {
        std::unique_lock<std::mutex> hold(queue.lock);
        queue.changed.wait(hold, [] { return queue.stop || queue.chunksCoded < queue.chunksHanded; });
        if (queue.stop) return;
        Chunk& chunk = queue.chunks[queue.chunksCoded % chunkCount];
        const uint64_t first = queue.blocksCoded;
        hold.unlock();

        // This thread's own failure state: once set, blocks are only counted.
        uint64_t failedAt = 0;
        const bool wasFailed = error != 0;
        for (int b = 0; b < chunk.count && error == 0; b++) {
            if (chunk.components[b] == sideBlock)
                queue.side->code(reinterpret_cast<const uint8_t*>(chunk.blocks[b]), chunk.sideWidth[b],
                                 chunk.sideRows[b]);
            else
                huffEncodeZigzag(chunk.components[b], chunk.blocks[b], chunk.nonZero[b], stream);
            if (error != 0) failedAt = first + static_cast<uint64_t>(b);
        }
        const int64_t committed = streamBytesCommitted();
        const int64_t sideCommitted = queue.side != nullptr ? queue.side->committed() : 0;

        hold.lock();
        if (error != 0 && !wasFailed) {
            queue.failed = true;
            queue.failedAt = failedAt;
            queue.failure = error;
            std::memcpy(queue.failureText, errorText, sizeof queue.failureText);
        }
        queue.blocksCoded += static_cast<uint64_t>(chunk.count);
        queue.committed = committed;
        queue.sideCoded += static_cast<uint64_t>(chunk.sideCount);
        queue.sideCommitted = sideCommitted;
        queue.chunksCoded++;
        hold.unlock();  // so that the woken caller does not wait for the lock
        queue.changed.notify_all();
    }
}

// Hands the part-filled chunk to the thread.
void handOver() {
    if (queue.filling == 0) return;
    fillingChunk().count = queue.filling;
    fillingChunk().sideCount = queue.sideFilling;
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.chunksHanded++;
    }
    queue.changed.notify_all();
    queue.filling = 0;
    queue.sideFilling = 0;
}

// Waits, hands over everything, until the first count blocks are coded or one
// before them failed.
void waitFor(uint64_t count) {
    handOver();
    std::unique_lock<std::mutex> hold(queue.lock);
    queue.changed.wait(hold, [count] { return queue.blocksCoded >= count || (queue.failed && queue.failedAt < count); });
}

// The chunk being filled, once the thread has given it back; nullptr after a
// failure of the caller's own: nothing queued now would have been coded before it.
Chunk* chunkToFill() {
    if (error != 0) return nullptr;
    if (queue.filling == 0) {
        std::unique_lock<std::mutex> hold(queue.lock);
        queue.changed.wait(hold, [] { return queue.chunksHanded - queue.chunksCoded < chunkCount; });
    }
    return &fillingChunk();
}

void blockFilled() {
    queue.blocksQueued++;
    if (++queue.filling == chunkBlocks) handOver();
}

void endThread(bool finishQueue) {
    if (!queue.running) return;
    if (finishQueue) waitFor(queue.blocksQueued);
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.stop = true;
    }
    queue.changed.notify_all();
    queue.thread.join();
    queue.running = false;
    std::free(queue.chunks);
    queue.chunks = nullptr;
}

}  // namespace

bool codingThreadAllowed = true;

bool startCodingThread() {
    endThread(false);
    if (!codingThreadAllowed || jpegOut.stream == nullptr || jpegOutOptions.codingType != codingHuffman || error != 0) return false;
    queue.chunks = static_cast<Chunk*>(std::malloc(sizeof(Chunk) * chunkCount));
    if (queue.chunks == nullptr) return false;
    queue.chunksHanded = queue.chunksCoded = queue.blocksCoded = 0;
    queue.committed = streamBytesCommitted();
    queue.side = nextSideCoder;
    queue.sideCoded = queue.sideQueued = 0;
    queue.sideCommitted = queue.side != nullptr ? queue.side->committed() : 0;
    queue.sideFilling = 0;
    queue.failed = false;
    queue.failedAt = 0;
    queue.failure = 0;
    queue.stop = false;
    queue.blocksQueued = 0;
    queue.filling = 0;
    try {
        queue.thread = std::thread(codeChunks);
    } catch (...) {
        std::free(queue.chunks);
        queue.chunks = nullptr;
        return false;
    }
    queue.running = true;
    return true;
}

bool codingThreadRunning() { return queue.running; }

void queueBlock(int16_t component, const int16_t* block) {
    Chunk* chunk = chunkToFill();
    if (chunk == nullptr) return;
    // The reordering is done here, on the caller's thread, which has time to spare.
    chunk->nonZero[queue.filling] = zigzagBlock(block, chunk->blocks[queue.filling]);
    chunk->components[queue.filling] = component;
    blockFilled();
}

void setSideCoder(const SideCoder* coder) { nextSideCoder = coder; }

void queueSideBlock(const uint8_t* data, uint8_t width, uint8_t rows) {
    Chunk* chunk = chunkToFill();
    if (chunk == nullptr) return;
    std::memcpy(chunk->blocks[queue.filling], data, sideBlockBytes);
    chunk->components[queue.filling] = sideBlock;
    chunk->sideWidth[queue.filling] = width;
    chunk->sideRows[queue.filling] = rows;
    queue.sideQueued++;
    queue.sideFilling++;
    blockFilled();
}

uint64_t blocksQueued() { return queue.running ? queue.blocksQueued : 0; }

CodingState codingState(uint64_t count, bool wait) {
    if (!queue.running) return CodingState::done;
    if (wait) waitFor(count);
    std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.failed && queue.failedAt < count) return CodingState::failed;
    return queue.blocksCoded >= count ? CodingState::done : CodingState::pending;
}

void raiseCodingFailure() {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (!queue.failed) return;
    error = queue.failure;
    std::memcpy(errorText, queue.failureText, sizeof errorText);
}

void finishCodingThread() { endThread(true); }

void abandonCodingThread() { endThread(false); }

int64_t codedBytesCommitted(bool exact) {
    if (exact) waitFor(queue.blocksQueued);
    std::lock_guard<std::mutex> hold(queue.lock);
    const uint64_t waiting = (queue.blocksQueued - queue.sideQueued) - (queue.blocksCoded - queue.sideCoded);
    return queue.committed + static_cast<int64_t>(waiting) * maxCodedBytesPerBlock;
}

int64_t sideBytesCommitted(bool exact) {
    if (queue.side == nullptr) return 0;
    if (exact) waitFor(queue.blocksQueued);
    std::lock_guard<std::mutex> hold(queue.lock);
    const uint64_t waiting = queue.sideQueued - queue.sideCoded;
    return queue.sideCommitted + static_cast<int64_t>(waiting) * queue.side->maxBytesPerBlock;
}
