// Huffman coding on a thread of its own.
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
// the system runs the threads; a caller that has other work of its own beside
// the encoder (mirvane's GIF stream) leaves more of the transforms to the
// thread. Either side runs the pipeline's own transform (transformMcus), so the
// blocks are the same.
//
// A caller may have a helper thread of its own with work but no processor of
// its own (mirvane's GIF stream, on two or three processors): while it is busy,
// the caller asks to Huffman code the JPEG chunks itself (setCallerCodesChunks),
// each one it fills once the thread holds none (the chunks are coded one at a
// time and in order), rather than soon wait for room, and the coding thread
// sleeps and leaves the processor to the other helper. The Huffman coder's state
// is small, so it costs little to move it between the processors, unlike the
// GIF writer's table.
//
// The blocks go over in a ring of 4 chunks of 1024 blocks, counted by a
// SlotHandOver (common/handover.h). The caller fills one chunk and hands it over
// whole, or part-filled when it needs to know how far coding has got; the thread
// codes a chunk, leaves in it the stream's committed bytes and the failure it
// raised, if any, and gives it back. A caller that finds the ring full sleeps
// until two chunks are free, so that it is woken once per two chunks coded
// rather than for each (the thread still holds two then: it does not run dry).
// Memory: 4 x 1024 x 138 bytes, whatever the size of the picture.
//
// Blocks are numbered in the order they are queued, from 0 (blocksQueued counts
// them). The thread keeps its failure state across chunks: its first failure is
// left in the chunk that raised it with the block's place, and from then on the
// blocks are only counted. The caller takes each chunk's results in as it finds
// the chunk given back (those it codes itself at once, under the same rules),
// and puts everything it shows in the order of coding in
// line by asking whether the first n blocks are coded and whether a failure came
// before (codingState); it takes the failure over (raiseCodingFailure) when it
// came first. A caller's own failure stops the queueing: every block queued
// before it was coded, in line, before it happened.
//
// The bytes committed to the stream are published with every chunk. Their upper
// bound (codedBytesCommittedBound) adds the most that the blocks still queued can
// add, so that a caller can often decide without waiting, and otherwise waits
// for one chunk at a time (waitForCodingProgress) until it can.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/failure.h"
#include "common/handover.h"
#include "common/threads.h"
#include "jpeg/encode/encoder.h"

namespace {

// Free chunks that wake a caller waiting for room in a full ring.
constexpr uint32_t roomToWake = 2;

// The most one block can add to the committed bytes: a DC symbol of at most 11
// code bits and 11 value bits, 63 AC symbols of at most 16 + 15 bits, three runs
// of sixteen zeros and an end of block of at most 16 bits each, plus up to 63
// bits left over from earlier blocks: under 264 bytes, twice that when every
// byte is followed by a stuffed zero.
constexpr int64_t maxCodedBytesPerBlock = 2 * 264;

// Quantized JPEG blocks of a component (0..2), in zig-zag order. The blocks
// from rawStart on are whole 2:1 units still untransformed, four blocks each,
// their pixels in the first of the four (see transformMcus).
struct JpegChunk {
    static constexpr uint32_t ringSize = 4;  // chunks in the ring
    static constexpr int capacity = 1024;
    int16_t blocks[capacity][64];
    uint64_t nonZero[capacity];  // their non-zero AC coefficients
    int16_t components[capacity];
    int count;
    int rawStart;
    bool failedBefore;  // the caller knew of a failure when it handed the chunk over
    // Left by the thread once the chunk is coded.
    int64_t committed;      // the stream's bytes with this chunk coded
    int failedAt;           // the block that raised the thread's first failure, or -1
    HandedFailure failure;  // that failure
};

// Transforms the chunk's untransformed units before block end.
void transformPending(JpegChunk& chunk, int end) {
    if (chunk.rawStart >= end) return;
    transformMcus(&chunk.blocks[chunk.rawStart], (end - chunk.rawStart) / unitBlockCount, &chunk.nonZero[chunk.rawStart]);
    chunk.rawStart = end;
}

struct CodingQueue {
    SlotHandOver handOver;
    JpegChunk* chunks = nullptr;
    std::thread thread;
    bool running = false;
    // The caller's own.
    bool callerCodes = false;   // setCallerCodesChunks
    uint64_t blocksQueued = 0;  // the part-filled chunk included
    int filling = 0;            // blocks in the part-filled chunk
    uint64_t chunksRead = 0;    // chunks given back whose results are taken in
    uint64_t blocksCoded = 0;   // the blocks of those chunks
    int64_t committed = 0;      // the stream's bytes once blocksCoded blocks are coded
    bool failed = false;        // a block raised a failure
    uint64_t failedAt = 0;      // the number of that block
    HandedFailure failure;

    JpegChunk& chunk(uint64_t number) { return chunks[number % JpegChunk::ringSize]; }
    JpegChunk& fillingChunk() { return chunk(handOver.filled()); }
};

CodingQueue queue;

// The thread: codes chunk after chunk until the caller ends or stops it. After
// the stream's first failure the blocks are only counted.
void codeChunks() {
    FILE* stream = jpegOut.stream;
    uint64_t number = 0;
    bool countOnly = false;  // after a failure, the thread's own or one in a chunk the caller coded
    while (queue.handOver.takeUnlessEnded(number)) {
        JpegChunk& chunk = queue.chunk(number);
        chunk.failedAt = -1;
        countOnly = countOnly || chunk.failedBefore;
        if (!countOnly) transformPending(chunk, chunk.count);
        for (int b = 0; b < chunk.count && !countOnly; b++) {
            huffEncodeZigzag(chunk.components[b], chunk.blocks[b], chunk.nonZero[b], stream);
            if (error != 0) {
                chunk.failedAt = b;
                chunk.failure.take();
                countOnly = true;
            }
        }
        chunk.committed = streamBytesCommitted();
        queue.handOver.giveBack();
    }
}

// Takes in the results of the chunks given back since the last call; a chunk
// is filled again only after this has read it.
void readCodedChunks() {
    for (const uint64_t back = queue.handOver.givenBack(); queue.chunksRead < back; queue.chunksRead++) {
        const JpegChunk& chunk = queue.chunk(queue.chunksRead);
        if (chunk.failedAt >= 0 && !queue.failed) {
            queue.failed = true;
            queue.failedAt = queue.blocksCoded + static_cast<uint64_t>(chunk.failedAt);
            queue.failure = chunk.failure;
        }
        queue.blocksCoded += static_cast<uint64_t>(chunk.count);
        queue.committed = chunk.committed;
    }
}

// A chunk of JPEG blocks leaves its untransformed units to the thread when the
// thread holds fewer than this many chunks: it would otherwise run dry before
// the caller fills the next one. With more in hand, the caller transforms them.
constexpr uint64_t thinQueue = 2;

void transformBeforeHandOver(JpegChunk& chunk) {
    if (unitTransformer == UnitTransformer::thread) return;
    const uint64_t inHand =
        unitTransformer == UnitTransformer::eitherSide ? queue.handOver.filled() - queue.handOver.givenBack() : thinQueue;
    if (inHand >= thinQueue) transformPending(chunk, chunk.count);
}

bool callerCodesChunks() {
    switch (jpegChunkCoder) {
    case ChunkCoder::thread:
        return false;
    case ChunkCoder::caller:
        return true;
    default:
        return queue.callerCodes;
    }
}

// Codes a chunk on the caller's thread as the thread would have, its results
// taken in at once; the caller's failure state is clear before and after.
void codeChunkInLine(JpegChunk& chunk) {
    if (!queue.failed) {
        transformPending(chunk, chunk.count);
        for (int b = 0; b < chunk.count; b++) {
            huffEncodeZigzag(chunk.components[b], chunk.blocks[b], chunk.nonZero[b], jpegOut.stream);
            if (error != 0) {
                queue.failed = true;
                queue.failedAt = queue.blocksCoded + static_cast<uint64_t>(b);
                queue.failure.take();
                clearError();
                break;
            }
        }
        queue.committed = streamBytesCommitted();
    }
    queue.blocksCoded += static_cast<uint64_t>(chunk.count);
}

// Hands the part-filled chunk to the thread, or codes it in line where the
// caller codes chunks and the thread holds none (it has given every one back,
// and their results are taken in first). Coding in line leaves the slot to be
// filled again.
void handOverFilling() {
    if (queue.filling == 0) return;
    JpegChunk& chunk = queue.fillingChunk();
    chunk.count = queue.filling;
    queue.filling = 0;
    if (error == 0 && callerCodesChunks() && queue.handOver.givenBack() == queue.handOver.filled()) {
        readCodedChunks();
        codeChunkInLine(chunk);
        return;
    }
    transformBeforeHandOver(chunk);
    chunk.failedBefore = queue.failed;
    queue.handOver.hand();
}

// Whether the first count blocks are coded, or one of them failed (as far as
// the chunks taken in tell): blocks are coded in order, so a failure is first
// once it is known.
CodingState stateOf(uint64_t count) {
    if (queue.failed && queue.failedAt < count) return CodingState::failed;
    return queue.blocksCoded >= count ? CodingState::done : CodingState::pending;
}

// The chunk being filled, once the thread has given it back; nullptr after a
// failure of the caller's own: nothing queued now would have been coded before it.
JpegChunk* chunkToFill() {
    if (error != 0) return nullptr;
    if (queue.filling == 0) {
        queue.handOver.waitForRoom();
        readCodedChunks();
    }
    return &queue.fillingChunk();
}

void blockFilled() {
    queue.blocksQueued++;
    if (++queue.filling == JpegChunk::capacity) handOverFilling();
}

void releaseChunks() {
    std::free(queue.chunks);
    queue.chunks = nullptr;
}

// Ends the thread: with finishQueue set once it has coded every block queued
// (their results taken in), otherwise after the chunk in hand.
void endThread(bool finishQueue) {
    if (!queue.running) return;
    if (finishQueue) {
        handOverFilling();
        queue.handOver.end();
    } else {
        queue.handOver.stop();
    }
    queue.thread.join();
    if (finishQueue) readCodedChunks();
    queue.running = false;
    releaseChunks();
}

}  // namespace

bool codingThreadAllowed = true;
UnitTransformer unitTransformer = UnitTransformer::eitherSide;
ChunkCoder jpegChunkCoder = ChunkCoder::eitherSide;

bool startCodingThread() {
    endThread(false);
    queue.blocksQueued = queue.blocksCoded = queue.chunksRead = 0;
    queue.filling = 0;
    queue.callerCodes = false;
    queue.failed = false;
    queue.failedAt = 0;
    queue.failure = HandedFailure();
    if (!helperThreadUsable(HelperRank::second) || !codingThreadAllowed || jpegOut.stream == nullptr ||
        jpegOutOptions.codingType != codingHuffman || error != 0)
        return false;
    queue.chunks = static_cast<JpegChunk*>(std::malloc(sizeof(JpegChunk) * JpegChunk::ringSize));
    if (queue.chunks == nullptr) return false;
    queue.committed = streamBytesCommitted();
    queue.handOver.start(JpegChunk::ringSize, roomToWake);
    try {
        queue.thread = startHelperThread(codeChunks);
    } catch (...) {
        releaseChunks();
        return false;
    }
    queue.running = true;
    return true;
}

bool codingThreadRunning() { return queue.running; }

void queueBlock(int16_t component, const int16_t* block) {
    JpegChunk* chunk = chunkToFill();
    if (chunk == nullptr) return;
    const int at = queue.filling;
    if (at == 0) chunk->rawStart = 0;
    transformPending(*chunk, at);  // the blocks before this one first
    // The reordering is done here, on the caller's thread, which has time to spare.
    chunk->nonZero[at] = zigzagBlock(block, chunk->blocks[at]);
    chunk->components[at] = component;
    chunk->rawStart = at + 1;
    blockFilled();
}

void queueMcuPixels(const uint8_t* pixels, size_t stride) {
    if (queue.filling > JpegChunk::capacity - unitBlockCount) handOverFilling();  // a unit is never split
    JpegChunk* chunk = chunkToFill();
    if (chunk == nullptr) return;
    if (queue.filling == 0) chunk->rawStart = 0;
    uint8_t* to = reinterpret_cast<uint8_t*>(chunk->blocks[queue.filling]);
    for (int row = 0; row < 8; row++) std::memcpy(to + unitWidth * row, pixels + row * stride, unitWidth);
    for (int b = 0; b < unitBlockCount; b++) {
        chunk->components[queue.filling] = unitComponents[b];
        blockFilled();
    }
}

uint64_t blocksQueued() { return queue.running ? queue.blocksQueued : 0; }

void setCallerCodesChunks(bool callerCodes) { queue.callerCodes = callerCodes; }

CodingState codingState(uint64_t count, bool wait) {
    if (!queue.running) return CodingState::done;
    readCodedChunks();
    CodingState state = stateOf(count);
    if (!wait || state != CodingState::pending) return state;
    if (count > queue.blocksQueued - static_cast<uint64_t>(queue.filling)) {
        handOverFilling();
        readCodedChunks();
        state = stateOf(count);
    }
    while (state == CodingState::pending) {
        queue.handOver.waitForGivenBack(queue.chunksRead + 1);
        readCodedChunks();
        state = stateOf(count);
    }
    return state;
}

void raiseCodingFailure() {
    if (queue.running) readCodedChunks();
    if (queue.failed) queue.failure.raiseInstead();
}

void finishCodingThread() { endThread(true); }

bool waitForCodingProgress() {
    if (!queue.running) return false;
    handOverFilling();
    readCodedChunks();
    if (queue.chunksRead == queue.handOver.filled()) return false;
    queue.handOver.waitForGivenBack(queue.chunksRead + 1);
    readCodedChunks();
    return true;
}

void abandonCodingThread() { endThread(false); }

int64_t codedBytesCommittedBound() {
    readCodedChunks();
    const uint64_t waiting = queue.blocksQueued - queue.blocksCoded;
    return queue.committed + static_cast<int64_t>(waiting) * maxCodedBytesPerBlock;
}
