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
// The ring has 16 chunks of 512 blocks (a CodedRing, common/codedring.h,
// whose slots a SlotHandOver counts). The caller fills one chunk and hands it over whole, or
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

#include "common/codedring.h"
#include "common/failure.h"
#include "common/threads.h"
#include "gif/gif.h"
#include "mirvane/mirvane.h"

namespace {

constexpr int blockBytes = blockWidthPixels * bandRowCount;

// A block of 128 pixels adds at most 129 codes (one of them a clear code) of 12
// bits, 194 bytes, plus the length bytes of the sub-blocks written meanwhile:
// under 256 bytes.
constexpr int64_t maxGifBytesPerBlock = 256;

// A failure's failureOrder is the JPEG blocks queued before its block.
struct FlatChunk : CodedChunk {
    static constexpr uint32_t ringSize = 16;  // chunks in the ring
    static constexpr uint32_t roomToWake = 2;
    static constexpr int capacity = 512;
    uint8_t pixels[capacity][blockBytes];
    uint64_t jpegBefore[capacity];  // JPEG blocks queued before each
    uint8_t width[capacity];
    uint8_t rows[capacity];
};

struct FlatCoder : CodedRing<FlatChunk, FlatChunk::ringSize> {
    bool settled = false;  // whether the blocks go to the thread or in line is decided
    bool sharesProcessor = false;  // the thread has no processor of its own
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
                chunk.failureOrder = chunk.jpegBefore[b];
                chunk.failure.take();
            }
        }
        chunk.committed = gifBytesCommitted();
        coder.handOver.giveBack();
    }
}

void handOverFilling() {
    if (coder.filling > 0) coder.handFilling();
}

// With the first flat block: a thread of its own, when the conversion has a
// second processor and a thread can be had.
void settleWhereBlocksGo() {
    coder.settled = true;
    if (!flatCoderThreadAllowed || !helperThreadUsable(HelperRank::second)) return;
    coder.sharesProcessor = !helperThreadUsable(HelperRank::fourth);
    coder.start(gifBytesCommitted(), FlatChunk::roomToWake, codeChunks);
}

// Ends the thread: with finishQueue set once it has coded every block queued
// (their results taken in), otherwise after the chunk in hand.
void endThread(bool finishQueue) {
    if (!coder.running()) return;
    if (finishQueue) handOverFilling();
    coder.end(finishQueue);
}

CodingState stateOf(uint64_t count, uint64_t* jpegBlocksBefore) {
    if (coder.failedWithin(count)) {
        *jpegBlocksBefore = coder.failureOrder;
        return CodingState::failed;
    }
    return coder.coded(count) ? CodingState::done : CodingState::pending;
}

}  // namespace

bool flatCoderThreadAllowed = true;

bool startFlatCoder() {
    endThread(false);
    coder.settled = false;
    coder.reset();
    return flatCoderThreadAllowed && helperThreadUsable(HelperRank::fourth);
}

void codeFlatBlock(const uint8_t* block, int width, int rows, uint64_t jpegBlocksBefore) {
    if (error != 0) return;
    if (!coder.settled) settleWhereBlocksGo();
    if (!coder.running()) {
        outputGif(static_cast<uint16_t>(width), static_cast<uint16_t>(rows), blockWidthPixels, block);
        return;
    }
    FlatChunk& chunk = coder.chunkToFill();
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
    coder.readCodedChunks();
    CodingState state = stateOf(count, jpegBlocksBefore);
    if (!wait || state != CodingState::pending) return state;
    if (count > coder.blocksQueued - static_cast<uint64_t>(coder.filling)) handOverFilling();
    while (state == CodingState::pending) {
        coder.waitForChunk();
        state = stateOf(count, jpegBlocksBefore);
    }
    return state;
}

void raiseFlatFailure() {
    if (coder.running()) coder.readCodedChunks();
    if (coder.failed) coder.failure.raiseInstead();
}

int64_t flatBytesCommittedBound() {
    return coder.running() ? coder.committedBound(maxGifBytesPerBlock) : gifBytesCommitted();
}

bool waitForFlatProgress() {
    if (!coder.running()) return false;
    handOverFilling();
    return coder.waitForProgress();
}

void finishFlatCoder() { endThread(true); }

void stopFlatCoder() { endThread(false); }
