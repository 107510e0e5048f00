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
// The blocks go over in a ring of 4 chunks of 1024 blocks (a CodedRing,
// common/codedring.h, whose slots a SlotHandOver counts). The caller fills one chunk and hands it over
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

#include "common/codedring.h"
#include "common/failure.h"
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
struct JpegChunk : CodedChunk {
    static constexpr uint32_t ringSize = 4;  // chunks in the ring
    static constexpr int capacity = 1024;
    int16_t blocks[capacity][64];
    uint64_t nonZero[capacity];  // their non-zero AC coefficients
    int16_t components[capacity];
    int rawStart;
    bool failedBefore;  // the caller knew of a failure when it handed the chunk over
};

// Transforms the chunk's untransformed units before block end.
void transformPending(JpegChunk& chunk, int end) {
    if (chunk.rawStart >= end) return;
    transformMcus(&chunk.blocks[chunk.rawStart], (end - chunk.rawStart) / unitBlockCount, &chunk.nonZero[chunk.rawStart]);
    chunk.rawStart = end;
}

struct CodingQueue : CodedRing<JpegChunk, JpegChunk::ringSize> {
    bool callerCodes = false;  // setCallerCodesChunks (the caller's own)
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
        chunk.failureOrder = 0;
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
        queue.readCodedChunks();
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
    if (queue.failedWithin(count)) return CodingState::failed;
    return queue.coded(count) ? CodingState::done : CodingState::pending;
}

// The chunk being filled, once the thread has given it back; nullptr after a
// failure of the caller's own: nothing queued now would have been coded before it.
JpegChunk* chunkToFill() { return error != 0 ? nullptr : &queue.chunkToFill(); }

void blockFilled() {
    queue.blocksQueued++;
    if (++queue.filling == JpegChunk::capacity) handOverFilling();
}

// Ends the thread: with finishQueue set once it has coded every block queued
// (their results taken in), otherwise after the chunk in hand.
void endThread(bool finishQueue) {
    if (!queue.running()) return;
    if (finishQueue) handOverFilling();
    queue.end(finishQueue);
}

}  // namespace

bool codingThreadAllowed = true;
UnitTransformer unitTransformer = UnitTransformer::eitherSide;
ChunkCoder jpegChunkCoder = ChunkCoder::eitherSide;

bool startCodingThread() {
    endThread(false);
    queue.reset();
    queue.callerCodes = false;
    if (!helperThreadUsable(HelperRank::second) || !codingThreadAllowed || jpegOut.stream == nullptr ||
        jpegOutOptions.codingType != codingHuffman || error != 0)
        return false;
    return queue.start(streamBytesCommitted(), roomToWake, codeChunks);
}

bool codingThreadRunning() { return queue.running(); }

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

uint64_t blocksQueued() { return queue.running() ? queue.blocksQueued : 0; }

void setCallerCodesChunks(bool callerCodes) { queue.callerCodes = callerCodes; }

CodingState codingState(uint64_t count, bool wait) {
    if (!queue.running()) return CodingState::done;
    queue.readCodedChunks();
    CodingState state = stateOf(count);
    if (!wait || state != CodingState::pending) return state;
    if (count > queue.blocksQueued - static_cast<uint64_t>(queue.filling)) {
        handOverFilling();
        queue.readCodedChunks();
        state = stateOf(count);
    }
    while (state == CodingState::pending) {
        queue.waitForChunk();
        state = stateOf(count);
    }
    return state;
}

void raiseCodingFailure() {
    if (queue.running()) queue.readCodedChunks();
    if (queue.failed) queue.failure.raiseInstead();
}

void finishCodingThread() { endThread(true); }

bool waitForCodingProgress() {
    if (!queue.running()) return false;
    handOverFilling();
    return queue.waitForProgress();
}

void abandonCodingThread() { endThread(false); }

int64_t codedBytesCommittedBound() { return queue.committedBound(maxCodedBytesPerBlock); }
