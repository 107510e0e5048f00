// libzel called from eight threads at once: every call of a mixed round (probe,
// decode in both formats, rows, unpack, pack with and without -j, and calls that
// fail) gives what the same call gives on one thread, with the failing calls'
// messages kept by their own thread. Run under ThreadSanitizer by the test
// command (scripts/test.sh), where the lock and the conversions' helper threads
// are held to account.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"
#include "zel.h"

using testutil::quote;
using testutil::RunResult;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

namespace {

// What one library call gave, in a form two runs can be compared by. Equality takes in the message
// too, so a failing call that picked up another thread's text counts as a difference even when its
// status is right.
struct Outcome {
    int status = -1;
    std::string message;
    Bytes bytes;
    bool operator==(const Outcome& other) const {
        return status == other.status && message == other.message && bytes == other.bytes;
    }
};

// Takes over a buffer the library handed out: the bytes are copied into the outcome before
// zel_free releases them. The message is read right after the call it belongs to, ahead of any
// further library call.
Outcome fromBuffer(int status, void* data, size_t size) {
    Outcome o;
    o.status = status;
    if (status == ZEL_OK && data != nullptr)
        o.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    else
        o.message = zel_message();
    zel_free(data);
    return o;
}

// Row callback for ZEL_RGBA8, hence four bytes a pixel. It steps by stride but copies only width *
// 4 bytes, so row padding stays out of the comparison. The row number is ignored: bytes are kept
// in order of arrival.
int appendRows(void* user, uint32_t, uint32_t rows, uint32_t width, const unsigned char* pixels, size_t stride) {
    auto* out = static_cast<Bytes*>(user);
    for (uint32_t r = 0; r < rows; r++) out->insert(out->end(), pixels + r * stride, pixels + r * stride + width * 4);
    return 0;
}

// One round over the inputs: every kind of call on every input.
std::vector<Outcome> round(const std::vector<Bytes>& inputs) {
    // Each input adds six outcomes in a fixed order, so an index names its call: 14 is 2 * 6 + 2,
    // the row decoding of the third input.
    std::vector<Outcome> outcomes;
    for (const Bytes& input : inputs) {
        zel_info info{};
        Outcome probed;
        probed.status = zel_probe(input.data(), input.size(), &info);
        if (probed.status != ZEL_OK) probed.message = zel_message();
        probed.bytes.resize(sizeof info);
        std::memcpy(probed.bytes.data(), &info, sizeof info);
        outcomes.push_back(probed);

        Outcome decoded;
        // The extra byte keeps the buffer from being empty when the size is 0x0; a 300x20 picture
        // gets 18001 bytes. resize zeroes them, so bytes the decoder leaves untouched compare
        // equal.
        decoded.bytes.resize(static_cast<size_t>(info.width) * info.height * 3 + 1);
        decoded.status = zel_decode(input.data(), input.size(), ZEL_RGB8, decoded.bytes.data(), 0);
        if (decoded.status != ZEL_OK) decoded.message = zel_message();
        outcomes.push_back(decoded);

        Outcome rows;
        rows.status = zel_decode_rows(input.data(), input.size(), ZEL_RGBA8, appendRows, &rows.bytes);
        if (rows.status != ZEL_OK) rows.message = zel_message();
        outcomes.push_back(rows);

        void* out = nullptr;
        size_t size = 0;
        int status = zel_unpack(input.data(), input.size(), &out, &size);
        outcomes.push_back(fromBuffer(status, out, size));
        status = zel_pack(input.data(), input.size(), 40, 0, &out, &size, nullptr);
        outcomes.push_back(fromBuffer(status, out, size));
        status = zel_pack(input.data(), input.size(), 75, 1, &out, &size, nullptr);
        outcomes.push_back(fromBuffer(status, out, size));
    }
    return outcomes;
}

TEST(ZelThreads, EightThreadsAtOnceGiveWhatOneThreadGives) {
    ScratchDir set;
    RunResult made = testutil::makeGifSet(
        set.path, "--only p300x20_256c_mixed,p129x20_16c_mixed_il,p100x37_200c_grey_il,p640x480_16c_grey_mixed");
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<Bytes> inputs;
    for (const std::string& name : testutil::gifNamesIn(set.path)) {
        const Bytes gif = testutil::readFile(set.file(name + ".gif"));
        inputs.push_back(gif);
        void* packed = nullptr;
        size_t size = 0;
        // Padding makes the source large enough for packing to keep its own result.
        const Bytes padded = testutil::padGif(gif, 200000);
        ASSERT_EQ(zel_pack(padded.data(), padded.size(), 55, 0, &packed, &size, nullptr), ZEL_OK) << zel_message();
        ASSERT_NE(packed, nullptr);
        inputs.emplace_back(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + size);
        zel_free(packed);
    }
    // Sources sit at even indexes and their packed forms at odd ones, so this is the first
    // picture's packed file.
    Bytes cut = inputs[1];
    cut.resize(cut.size() / 2);
    inputs.push_back(cut);                      // a hybrid or JPEG file cut short
    inputs.push_back(Bytes{'z', 'e', 'l', '1'});  // a header cut short

    const std::vector<Outcome> expected = round(inputs);
    int failing = 0;
    for (const Outcome& o : expected) failing += o.status != ZEL_OK;
    // Makes sure the round really exercises failing calls and their messages.
    ASSERT_GT(failing, 8);

    constexpr int threadCount = 8;
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::vector<Outcome>> got(threadCount);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; t++) {
        threads.emplace_back([&, t] {
            // Holds every thread until all eight are running, so that their calls overlap.
            ready++;
            while (ready.load() < threadCount) std::this_thread::yield();
            // The second round replaces the first, so its outcomes are the ones compared.
            for (int r = 0; r < 2; r++) got[t] = round(inputs);
        });
    }
    // Joining comes before the assertions: a fatal one returns from the test, and destroying a
    // joinable std::thread would end the process.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < threadCount; t++) {
        ASSERT_EQ(got[t].size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_TRUE(got[t][i] == expected[i]) << "thread " << t << ", call " << i << ": status " << got[t][i].status
                                                  << " \"" << got[t][i].message << "\", expected "
                                                  << expected[i].status << " \"" << expected[i].message << "\"";
    }
}

}  // namespace
