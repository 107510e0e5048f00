// Huffman coding on a thread of its own, with a second stream's coding beside it.
//
// The Huffman coder is the longest single stage of the encoder. While the coding
// thread runs, encodeBlock queues each quantized block with its component instead
// of coding it (put in zig-zag order on the way, with its mask of non-zero
// coefficients: the first half of huffEncode), and the thread codes the queue in
// order with the very same coder, so the stream holds the same bytes as coding
// in line; the transform of the next blocks overlaps the coding of the last ones.
//
// Whole units of the 2:1 colour layout are queued as pixels (queueMcuPixels)
// and transformed by whichever side has time: the caller, when it hands over a
// chunk while the thread still holds two or more, or else the thread, before
// it codes the chunk. The work thus follows the idle processor, wherever
// the system runs the threads. Either side runs the pipeline's own transform
// (transformMcus), so the blocks are the same.
//
// A caller with a second stream to code beside the JPEG stream (mirvane's GIF
// stream of flat blocks) queues that stream's blocks too (queueSideBlock), into
// a ring of their own, handed in order to the caller's coder. The two streams
// are independent, and in a smooth picture coding the side stream costs about
// as much as the Huffman coding (flat blocks are fewer, but LZW coding one costs
// several times the Huffman coding of a busy one): on one thread they made it
// the longest of the conversion, which the caller then waited for. So the side ring's first chunk starts a side thread of its
// own, and a picture without flat blocks never starts it. Without that thread
// (none to be had, or no processor of its own for it) the one thread takes the
// JPEG blocks first and the side blocks when no JPEG block waits; and while it
// codes side blocks, the caller Huffman codes the JPEG chunks waiting itself,
// the one it has just filled among them, rather than soon wait for room (the
// chunks of a stream are still coded one at a time and in order). Each coding
// thread sleeps on a condition of its own, so that a chunk handed to one never
// wakes the other.
//
// The JPEG ring has 4 chunks of 1024 blocks, the side ring 16 chunks of 512
// blocks. The caller fills one chunk and hands it over whole, or part-filled
// when it needs to know how far coding has got; the thread codes a chunk and
// gives it back. Flat blocks come unevenly (a sky, a page's margins): where
// they crowd, the side stream's coding falls behind and the caller would soon
// wait for room, so the side ring is the deeper one, and its backlog is coded
// where the picture is busy and the caller the slower side.
// Memory: 4 x 1024 x 146 + 16 x 512 x 138 bytes, whatever the size of the
// picture; the side ring's pages only as far as flat blocks fill it.
//
// Blocks are numbered in the order they are queued, both kinds in one sequence
// from 0 (blocksQueued counts them); every queued block carries its number. The
// thread keeps a failure state per ring (it swaps `error`, which is per thread):
// a ring's first failure is recorded with the number of the block that raised
// it, and from then on that ring's blocks are only counted. The caller puts
// everything it shows in the order of coding in line by asking whether the first
// n blocks are coded and whether a failure came before (codingState), and takes
// the failure over (raiseCodingFailure) when it came first. A failure counts as
// first only once every block numbered before it is coded: until then one of
// those might still fail, and coding in line would have met that one first. A
// caller's own failure stops the queueing: every block queued before it was
// coded, in line, before it happened.
//
// The bytes committed to each stream are published after every chunk. Their
// upper bounds (jpegBytesCommittedBound, sideBytesCommittedBound) add the most
// that the blocks still queued can add, so that a caller can often decide
// without waiting, and otherwise waits for one chunk at a time
// (waitForCodingProgress) until it can.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/failure.h"
#include "common/handover.h"
#include "common/threads.h"
#include "jpeg/encode/encoder.h"

namespace {

// Free chunks that wake a caller waiting for room in a full ring.
constexpr uint64_t roomToWake = 2;

// The most one block can add to the committed bytes: a DC symbol of at most 11
// code bits and 11 value bits, 63 AC symbols of at most 16 + 15 bits, three runs
// of sixteen zeros and an end of block of at most 16 bits each, plus up to 63
// bits left over from earlier blocks: under 264 bytes, twice that when every
// byte is followed by a stuffed zero.
constexpr int64_t maxCodedBytesPerBlock = 2 * 264;

// The number of the first uncoded block of a ring that has none.
constexpr uint64_t noBlock = UINT64_MAX;

// Quantized JPEG blocks of a component (0..2), in zig-zag order. The blocks
// from rawStart on are whole 2:1 units still untransformed, four blocks each,
// their pixels in the first of the four (see transformMcus).
struct JpegChunk {
    static constexpr int ringSize = 4;  // chunks in the ring
    static constexpr int capacity = 1024;
    int16_t blocks[capacity][64];
    uint64_t nonZero[capacity];  // their non-zero AC coefficients
    uint64_t number[capacity];   // in the one sequence of queued blocks
    int16_t components[capacity];
    int count;
    int rawStart;
};

// Transforms the chunk's untransformed units before block end.
void transformPending(JpegChunk& chunk, int end) {
    if (chunk.rawStart >= end) return;
    transformMcus(&chunk.blocks[chunk.rawStart], (end - chunk.rawStart) / unitBlockCount, &chunk.nonZero[chunk.rawStart]);
    chunk.rawStart = end;
}

// Blocks of up to sideBlockBytes bytes for the side coder, with width and rows.
// Half as many as JPEG blocks: a flat picture's band gives one per 16 x 8
// pixels, and the ring's pages are touched only when the picture has flat blocks.
struct SideChunk {
    static constexpr int ringSize = 16;
    static constexpr int capacity = 512;
    uint8_t data[capacity][sideBlockBytes];
    uint64_t number[capacity];
    uint8_t width[capacity];
    uint8_t rows[capacity];
    int count;
};

// A ring of chunks. The shared part is under the queue's one lock.
template <typename Chunk>
struct Ring {
    Chunk* chunks = nullptr;
    // Shared, under the lock.
    uint64_t chunksHanded = 0;  // chunks handed to the thread
    uint64_t chunksCoded = 0;   // chunks it has given back
    uint64_t blocksCoded = 0;   // blocks of the given-back chunks
    int64_t committed = 0;      // the stream's bytes once blocksCoded blocks are coded
    bool failed = false;        // a block raised a failure
    uint64_t failedAt = 0;      // the number of that block
    HandedFailure failure;      // its severity and text
    // The thread's own: this ring's failure state while it codes other chunks.
    HandedFailure threadState;
    // The caller's own.
    uint64_t blocksQueued = 0;  // blocks queued here, the part-filled chunk included
    int filling = 0;            // blocks in the part-filled chunk

    Chunk& fillingChunk() { return chunks[chunksHanded % Chunk::ringSize]; }
    Chunk& nextToCode() { return chunks[chunksCoded % Chunk::ringSize]; }

    // The number of the first block not yet given back coded (under the lock).
    uint64_t firstUncoded() {
        if (chunks == nullptr) return noBlock;
        if (chunksCoded < chunksHanded) return nextToCode().number[0];
        return filling > 0 ? fillingChunk().number[0] : noBlock;
    }
};

struct CodingQueue {
    std::mutex lock;
    std::condition_variable changed;  // the caller waits on it
    std::condition_variable jpegWork;  // the thread waits on it
    std::condition_variable sideWork;  // the side thread waits on it
    std::thread thread;
    std::thread sideThread;
    bool running = false;
    bool sideChosen = false;      // whether the side ring has a thread of its own is settled (the caller's own)
    bool sideOwnThread = false;   // the side thread codes the side ring (under the lock; set before its first chunk)
    bool stop = false;  // end after the chunk in hand, coding no more (under the lock)
    // JPEG chunks taken for coding, by the thread or the caller (under the lock):
    // one at a time and in order, so one is being coded while this is ahead of
    // the ring's chunksCoded.
    uint64_t jpegTaken = 0;
    Ring<JpegChunk> jpeg;
    Ring<SideChunk> side;
    // The ring whose full queue the caller sleeps on (see chunkToFill), or
    // nullptr; the thread wakes it only once that ring has roomToWake free chunks.
    const void* callerWaitsForRoom = nullptr;
    const SideCoder* sideCoder = nullptr;  // fixed while the thread runs
    uint64_t blocksQueued = 0;  // both kinds (the caller's own)
};

CodingQueue queue;
const SideCoder* nextSideCoder = nullptr;

// Codes one chunk on the thread, under the ring's own failure state: every block
// until the ring's first failure, then only counts them. Publishes the progress,
// the committed bytes and the failure, if one came.
template <typename Chunk, typename CodeBlock, typename Committed>
void codeChunkOf(Ring<Chunk>& ring, Chunk& chunk, CodeBlock codeBlock, Committed committedBytes) {
    error = 0;
    ring.threadState.raiseInstead();
    uint64_t failedAt = 0;
    const bool wasFailed = error != 0;
    for (int b = 0; b < chunk.count && error == 0; b++) {
        codeBlock(chunk, b);
        if (error != 0) failedAt = chunk.number[b];
    }
    const int64_t committed = committedBytes();
    ring.threadState.take();
    error = 0;

    std::unique_lock<std::mutex> hold(queue.lock);
    if (ring.threadState.severity != 0 && !wasFailed) {
        ring.failed = true;
        ring.failedAt = failedAt;
        ring.failure = ring.threadState;
    }
    ring.blocksCoded += static_cast<uint64_t>(chunk.count);
    ring.committed = committed;
    ring.chunksCoded++;
    const bool wake = queue.callerWaitsForRoom != &ring ||
                      ring.chunksHanded - ring.chunksCoded <= Chunk::ringSize - roomToWake;
    hold.unlock();  // so that the woken caller does not wait for the lock
    if (wake) queue.changed.notify_all();
}

bool sideWaiting() { return queue.side.chunksCoded < queue.side.chunksHanded; }
// A JPEG chunk to take (under the lock): handed over, and none being coded.
bool jpegWaiting() { return queue.jpegTaken == queue.jpeg.chunksCoded && queue.jpegTaken < queue.jpeg.chunksHanded; }

// Transforms what is left of a JPEG chunk and codes it, on either side.
void codeJpegChunk(JpegChunk& chunk, FILE* stream) {
    transformPending(chunk, chunk.count);
    codeChunkOf(
        queue.jpeg, chunk,
        [stream](JpegChunk& c, int b) { huffEncodeZigzag(c.components[b], c.blocks[b], c.nonZero[b], stream); },
        [] { return streamBytesCommitted(); });
}

// The thread: codes chunk after chunk, the JPEG ring's first, until told to
// stop; the side ring's too unless the side thread has it. The side thread
// (sideOnly) codes the side ring alone.
void codeChunks(bool sideOnly) {
    FILE* stream = jpegOut.stream;
    const SideCoder* coder = queue.sideCoder;
    std::condition_variable& work = sideOnly ? queue.sideWork : queue.jpegWork;
    for (;;) {
        std::unique_lock<std::mutex> hold(queue.lock);
        work.wait(hold, [sideOnly] {
            if (queue.stop) return true;
            if (sideOnly) return sideWaiting();
            return jpegWaiting() || (!queue.sideOwnThread && sideWaiting());
        });
        if (queue.stop) return;
        if (!sideOnly && jpegWaiting()) {
            JpegChunk& chunk = queue.jpeg.nextToCode();
            queue.jpegTaken++;
            hold.unlock();
            codeJpegChunk(chunk, stream);
        } else {
            SideChunk& chunk = queue.side.nextToCode();
            hold.unlock();
            codeChunkOf(
                queue.side, chunk, [coder](SideChunk& c, int b) { coder->code(c.data[b], c.width[b], c.rows[b]); },
                [coder] { return coder->committed(); });
        }
    }
}

// A chunk of JPEG blocks leaves its untransformed units to the thread when the
// thread holds fewer than this many chunks: it would otherwise run dry before
// the caller fills the next one. With more in hand, the caller transforms them.
constexpr uint64_t thinQueue = 2;

void beforeHandOver(Ring<JpegChunk>& ring) {
    if (unitTransformer == UnitTransformer::thread) return;
    uint64_t inHand = thinQueue;
    if (unitTransformer == UnitTransformer::eitherSide) {
        std::lock_guard<std::mutex> hold(queue.lock);
        inHand = queue.jpeg.chunksHanded - queue.jpeg.chunksCoded;
        if (!queue.sideOwnThread) inHand += queue.side.chunksHanded - queue.side.chunksCoded;
    }
    if (inHand >= thinQueue) transformPending(ring.fillingChunk(), ring.filling);
}
void beforeHandOver(Ring<SideChunk>&) {}

// The side ring's first chunk starts the side thread; without one (no thread
// to be had, or no processor for it: conversionProcessors) the thread codes the
// side ring too.
void chooseSideThread(Ring<JpegChunk>&) {}
void chooseSideThread(Ring<SideChunk>&) {
    if (queue.sideChosen) return;
    queue.sideChosen = true;
    bool started = false;
    if (helperThreadUsable(HelperRank::fourth)) {
        try {
            queue.sideThread = startHelperThread([] { codeChunks(true); });
            started = true;
        } catch (...) {
        }
    }
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.sideOwnThread = started;
}

std::condition_variable& workOf(Ring<JpegChunk>&) { return queue.jpegWork; }
std::condition_variable& workOf(Ring<SideChunk>&) { return queue.sideOwnThread ? queue.sideWork : queue.jpegWork; }

// Hands a ring's part-filled chunk to its thread.
template <typename Chunk>
void handOver(Ring<Chunk>& ring) {
    if (ring.chunks == nullptr || ring.filling == 0) return;
    ring.fillingChunk().count = ring.filling;
    beforeHandOver(ring);
    chooseSideThread(ring);
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        ring.chunksHanded++;
        ring.filling = 0;
    }
    workOf(ring).notify_all();
}

// Side chunks held by the thread (one being coded, the others waiting) that
// keep it busy enough for the caller to code JPEG chunks itself.
constexpr uint64_t busySide = 1;

// Whether the caller codes the JPEG chunks waiting itself (under the lock): when
// the thread is busy with the side stream, the caller, which would otherwise
// soon wait for room, codes them while the thread codes the side stream. The
// Huffman coder's state is small, so it costs little to move it between the
// processors, unlike the GIF writer's table.
bool callerCodesJpeg() {
    switch (jpegChunkCoder) {
    case ChunkCoder::thread:
        return false;
    case ChunkCoder::caller:
        return true;
    default:
        return !queue.sideOwnThread && queue.side.chunksHanded - queue.side.chunksCoded >= busySide;
    }
}

// Codes the JPEG chunks waiting, in order, on the caller's thread while
// callerCodesJpeg says so and the thread is not coding one. Each counts as
// coded just as on the thread, under the ring's own failure state: the caller's
// own is clear while it queues blocks, and is left clear. Whatever is left
// waiting is the thread's.
void codeJpegInLine() {
    if (error != 0 || jpegChunkCoder == ChunkCoder::thread) return;
    for (;;) {
        JpegChunk* chunk = nullptr;
        {
            std::lock_guard<std::mutex> hold(queue.lock);
            if (!jpegWaiting() || !callerCodesJpeg()) break;
            chunk = &queue.jpeg.nextToCode();
            queue.jpegTaken++;
        }
        codeJpegChunk(*chunk, jpegOut.stream);
    }
    queue.jpegWork.notify_all();
}

// Hands the JPEG ring's part-filled chunk over, and codes it (with any before
// it) in line when callerCodesJpeg says so.
void handOverJpeg() {
    handOver(queue.jpeg);
    codeJpegInLine();
}
void handOverChunk(Ring<JpegChunk>&) { handOverJpeg(); }
void handOverChunk(Ring<SideChunk>& ring) { handOver(ring); }
// Whether the caller may code chunks of a full ring itself instead of waiting
// for room (under the lock).
bool codesInLine(Ring<JpegChunk>&) { return jpegWaiting() && callerCodesJpeg(); }
bool codesInLine(Ring<SideChunk>&) { return false; }

// The earliest failure of either ring and the number of the block that raised
// it, or nullptr (under the lock).
const HandedFailure* earliestFailure(uint64_t& at) {
    const HandedFailure* failure = nullptr;
    if (queue.jpeg.failed) {
        at = queue.jpeg.failedAt;
        failure = &queue.jpeg.failure;
    }
    if (queue.side.failed && (failure == nullptr || queue.side.failedAt < at)) {
        at = queue.side.failedAt;
        failure = &queue.side.failure;
    }
    return failure;
}

// Whether the first count blocks are coded, or one of them failed first (under
// the lock): a failure is first once every block numbered before it is coded.
CodingState stateOf(uint64_t count) {
    const uint64_t firstUncoded = std::min(queue.jpeg.firstUncoded(), queue.side.firstUncoded());
    uint64_t failedAt = 0;
    if (earliestFailure(failedAt) != nullptr && failedAt < count)
        return firstUncoded > failedAt ? CodingState::failed : CodingState::pending;
    return firstUncoded >= count ? CodingState::done : CodingState::pending;
}

// Hands both rings' part-filled chunks over: the side ring's first, as the JPEG
// chunk may be coded in line.
void handOverBoth() {
    handOver(queue.side);
    handOverJpeg();
}

// Hands over everything and waits until the first count blocks are coded or one
// before them failed first.
void waitFor(uint64_t count) {
    handOverBoth();
    std::unique_lock<std::mutex> hold(queue.lock);
    queue.changed.wait(hold, [count] { return stateOf(count) != CodingState::pending; });
}

// Whether either ring holds chunks not yet coded (under the lock).
bool chunksPending() {
    return queue.jpeg.chunksCoded < queue.jpeg.chunksHanded || queue.side.chunksCoded < queue.side.chunksHanded;
}

// Hands over a ring's blocks and waits until the thread has coded all of them.
template <typename Chunk>
void waitForRing(Ring<Chunk>& ring) {
    handOverChunk(ring);
    std::unique_lock<std::mutex> hold(queue.lock);
    queue.changed.wait(hold, [&ring] { return ring.chunksCoded == ring.chunksHanded; });
}

// The chunk being filled, once the thread has given it back; nullptr after a
// failure of the caller's own: nothing queued now would have been coded before it.
// A caller that finds the ring full sleeps until roomToWake chunks are free, so
// that it is woken once per roomToWake chunks coded rather than for each (the
// thread still holds ringSize - roomToWake chunks then: it does not run dry).
template <typename Chunk>
Chunk* chunkToFill(Ring<Chunk>& ring) {
    if (error != 0) return nullptr;
    if (ring.filling == 0) {
        std::unique_lock<std::mutex> hold(queue.lock);
        if (ring.chunksHanded - ring.chunksCoded == Chunk::ringSize && codesInLine(ring)) {
            hold.unlock();
            codeJpegInLine();
            hold.lock();
        }
        if (ring.chunksHanded - ring.chunksCoded == Chunk::ringSize) {
            queue.callerWaitsForRoom = &ring;
            queue.changed.wait(hold, [&ring] {
                return ring.chunksHanded - ring.chunksCoded <= Chunk::ringSize - roomToWake;
            });
            queue.callerWaitsForRoom = nullptr;
        }
    }
    return &ring.fillingChunk();
}

template <typename Chunk>
void blockFilled(Ring<Chunk>& ring) {
    ring.fillingChunk().number[ring.filling] = queue.blocksQueued++;
    ring.blocksQueued++;
    if (++ring.filling == Chunk::capacity) handOverChunk(ring);
}

template <typename Chunk>
void resetRing(Ring<Chunk>& ring) {
    ring.chunksHanded = ring.chunksCoded = ring.blocksCoded = ring.blocksQueued = 0;
    ring.failed = false;
    ring.failedAt = 0;
    ring.failure = HandedFailure();
    ring.threadState = HandedFailure();
    ring.filling = 0;
}

template <typename Chunk>
bool allocateRing(Ring<Chunk>& ring) {
    resetRing(ring);
    ring.chunks = static_cast<Chunk*>(std::malloc(sizeof(Chunk) * Chunk::ringSize));
    return ring.chunks != nullptr;
}

template <typename Chunk>
void releaseRing(Ring<Chunk>& ring) {
    std::free(ring.chunks);
    ring.chunks = nullptr;
}

void endThread(bool finishQueue) {
    if (!queue.running) return;
    if (finishQueue) {
        handOverBoth();
        waitForRing(queue.jpeg);
        waitForRing(queue.side);
    }
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.stop = true;
    }
    queue.jpegWork.notify_all();
    queue.sideWork.notify_all();
    queue.thread.join();
    if (queue.sideThread.joinable()) queue.sideThread.join();
    queue.running = false;
    releaseRing(queue.jpeg);
    releaseRing(queue.side);
}

}  // namespace

bool codingThreadAllowed = true;
UnitTransformer unitTransformer = UnitTransformer::eitherSide;
ChunkCoder jpegChunkCoder = ChunkCoder::eitherSide;

bool startCodingThread() {
    endThread(false);
    if (!helperThreadUsable(HelperRank::second) || !codingThreadAllowed || jpegOut.stream == nullptr || jpegOutOptions.codingType != codingHuffman || error != 0) return false;
    queue.stop = false;
    queue.sideChosen = queue.sideOwnThread = false;
    queue.jpegTaken = 0;
    queue.blocksQueued = 0;
    queue.sideCoder = nextSideCoder;
    resetRing(queue.side);
    if (!allocateRing(queue.jpeg) || (queue.sideCoder != nullptr && !allocateRing(queue.side))) {
        releaseRing(queue.jpeg);
        releaseRing(queue.side);
        return false;
    }
    queue.jpeg.committed = streamBytesCommitted();
    queue.side.committed = queue.sideCoder != nullptr ? queue.sideCoder->committed() : 0;
    try {
        queue.thread = startHelperThread([] { codeChunks(false); });
    } catch (...) {
        releaseRing(queue.jpeg);
        releaseRing(queue.side);
        return false;
    }
    queue.running = true;
    return true;
}

bool codingThreadRunning() { return queue.running; }

void queueBlock(int16_t component, const int16_t* block) {
    Ring<JpegChunk>& ring = queue.jpeg;
    JpegChunk* chunk = chunkToFill(ring);
    if (chunk == nullptr) return;
    if (ring.filling == 0) chunk->rawStart = 0;
    transformPending(*chunk, ring.filling);  // the blocks before this one first
    // The reordering is done here, on the caller's thread, which has time to spare.
    chunk->nonZero[ring.filling] = zigzagBlock(block, chunk->blocks[ring.filling]);
    chunk->components[ring.filling] = component;
    chunk->rawStart = ring.filling + 1;
    blockFilled(ring);
}

void queueMcuPixels(const uint8_t* pixels, size_t stride) {
    Ring<JpegChunk>& ring = queue.jpeg;
    if (ring.filling > JpegChunk::capacity - unitBlockCount) handOverJpeg();  // a unit is never split
    JpegChunk* chunk = chunkToFill(ring);
    if (chunk == nullptr) return;
    if (ring.filling == 0) chunk->rawStart = 0;
    uint8_t* to = reinterpret_cast<uint8_t*>(chunk->blocks[ring.filling]);
    for (int row = 0; row < 8; row++) std::memcpy(to + unitWidth * row, pixels + row * stride, unitWidth);
    for (int b = 0; b < unitBlockCount; b++) {
        chunk->components[ring.filling] = unitComponents[b];
        blockFilled(ring);
    }
}

void setSideCoder(const SideCoder* coder) { nextSideCoder = coder; }

void queueSideBlock(const uint8_t* data, uint8_t width, uint8_t rows) {
    Ring<SideChunk>& ring = queue.side;
    SideChunk* chunk = chunkToFill(ring);
    if (chunk == nullptr) return;
    std::memcpy(chunk->data[ring.filling], data, sideBlockBytes);
    chunk->width[ring.filling] = width;
    chunk->rows[ring.filling] = rows;
    blockFilled(ring);
}

uint64_t blocksQueued() { return queue.running ? queue.blocksQueued : 0; }

CodingState codingState(uint64_t count, bool wait) {
    if (!queue.running) return CodingState::done;
    if (wait) waitFor(count);
    std::lock_guard<std::mutex> hold(queue.lock);
    return stateOf(count);
}

void raiseCodingFailure() {
    std::lock_guard<std::mutex> hold(queue.lock);
    uint64_t at = 0;
    const HandedFailure* failure = earliestFailure(at);
    if (failure != nullptr) failure->raiseInstead();
}

void finishCodingThread() { endThread(true); }

bool waitForCodingProgress() {
    if (!queue.running) return false;
    handOverBoth();
    std::unique_lock<std::mutex> hold(queue.lock);
    if (!chunksPending()) return false;
    const uint64_t coded = queue.jpeg.chunksCoded + queue.side.chunksCoded;
    queue.changed.wait(hold, [coded] { return queue.jpeg.chunksCoded + queue.side.chunksCoded != coded || !chunksPending(); });
    return true;
}

void abandonCodingThread() { endThread(false); }

int64_t codedBytesCommittedBound() {
    std::lock_guard<std::mutex> hold(queue.lock);
    const uint64_t waiting = queue.jpeg.blocksQueued - queue.jpeg.blocksCoded;
    return queue.jpeg.committed + static_cast<int64_t>(waiting) * maxCodedBytesPerBlock;
}

int64_t sideBytesCommittedBound() {
    if (queue.sideCoder == nullptr || !queue.running) return 0;
    std::lock_guard<std::mutex> hold(queue.lock);
    const uint64_t waiting = queue.side.blocksQueued - queue.side.blocksCoded;
    return queue.side.committed + static_cast<int64_t>(waiting) * queue.sideCoder->maxBytesPerBlock;
}
