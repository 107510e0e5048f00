// RAW intermediate file: exact header bytes, rows appended and rows placed at
// their position (interlace order), older header versions, refused files, and
// the band in which a full disk is met.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "common/failure.h"
#include "raw/raw.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

struct RawTest : ::testing::Test {
    ScratchDir dir;
    void SetUp() override { clearError(); }
    void TearDown() override {
        finishRawWrite();
        finishRawRead();
        clearError();
    }
};

struct RawHeader {
    uint16_t width = 0, height = 0;
    int16_t colourCount = -1;
    uint8_t palette[768] = {};
    int16_t densityX = 11, densityY = 12, densityUnit = 13;
};

FILE* openRaw(const std::string& path, RawHeader& h) {
    return readRawHeader(path.c_str(), &h.width, &h.height, &h.colourCount, h.palette, &h.densityX, &h.densityY,
                         &h.densityUnit);
}

TEST_F(RawTest, TrueColourHeaderBytes) {
    const uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    std::string path = dir.file("a.raw");
    ASSERT_NE(writeRawHeader(2, 1, -24, path.c_str(), nullptr, 72, 72, 0, 0), nullptr);
    outputRaw(0, 0, 2, pixels, 1, 2);
    finishRawWrite();
    finishRawWrite();  // second call does nothing
    ASSERT_EQ(error, 0);
    std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 38u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "qobvex");
    const std::vector<uint8_t> fields = {0, 4, 0, 2, 0, 1, 0, 0, 0, 72, 0, 72, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.begin() + 20), fields);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 32), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.end()), std::vector<uint8_t>(pixels, pixels + 6));

    RawHeader h;
    ASSERT_NE(openRaw(path, h), nullptr);
    EXPECT_EQ(h.width, 2);
    EXPECT_EQ(h.height, 1);
    EXPECT_EQ(h.colourCount, 0);
    EXPECT_EQ(h.densityX, 72);
    EXPECT_EQ(h.densityY, 72);
    EXPECT_EQ(h.densityUnit, 0);
    uint8_t back[6];
    inputRaw(2, 1, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(pixels, pixels + 6));
    finishRawRead();
    EXPECT_EQ(error, 0);
}

TEST_F(RawTest, PositionedRowsInInterlaceOrderReadBackTopToBottom) {
    const int width = 37, height = 21;
    uint8_t palette[768];
    std::iota(palette, palette + 768, 0);
    std::string path = dir.file("il.raw");
    ASSERT_NE(writeRawHeader(width, height, 256, path.c_str(), palette, 0, 0, 0, 1), nullptr);
    const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
        for (int y = starts[p]; y < height; y += steps[p]) {
            std::vector<uint8_t> row(width, static_cast<uint8_t>(y * 3));
            outputRaw(0, static_cast<uint16_t>(y), width, row.data(), 1, width);
        }
    finishRawWrite();
    ASSERT_EQ(error, 0);
    EXPECT_EQ(readFile(path).size(), 800u + width * height);  // pixels start at 32 + 768

    RawHeader h;
    ASSERT_NE(openRaw(path, h), nullptr);
    EXPECT_EQ(h.colourCount, 256);
    EXPECT_EQ(std::vector<uint8_t>(h.palette, h.palette + 768), std::vector<uint8_t>(palette, palette + 768));
    std::vector<uint8_t> band(width * 8);
    for (int top = 0; top < height; top += 8) {
        int rows = std::min(8, height - top);
        inputRaw(width, static_cast<uint16_t>(rows), band.data());
        for (int r = 0; r < rows; ++r) EXPECT_EQ(band[r * width + width - 1], (top + r) * 3) << top + r;
    }
    EXPECT_EQ(error, 0);
}

TEST_F(RawTest, AppendedBandsWithStrideAndWideRows) {
    // 30000 true-colour pixels make rows of 90000 bytes, more than 16 bits.
    const int width = 30000, height = 5;
    std::string path = dir.file("wide.raw");
    ASSERT_NE(writeRawHeader(width, height, -24, path.c_str(), nullptr, 1, 2, 3, 0), nullptr);
    const int stride = width + 5;
    std::vector<uint8_t> band(size_t(stride) * 3 * 2);
    for (int top = 0; top < height; top += 2) {
        int rows = std::min(2, height - top);
        for (int r = 0; r < rows; ++r)
            for (int x = 0; x < stride * 3; ++x) band[size_t(r) * stride * 3 + x] = static_cast<uint8_t>(top + r + x);
        outputRaw(0, static_cast<uint16_t>(top), width, band.data(), static_cast<uint16_t>(rows), stride);
    }
    finishRawWrite();
    ASSERT_EQ(error, 0);
    RawHeader h;
    ASSERT_NE(openRaw(path, h), nullptr);
    std::vector<uint8_t> back(size_t(width) * 3 * height);
    inputRaw(width, height, back.data());
    ASSERT_EQ(error, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; x += 997)
            ASSERT_EQ(back[size_t(y) * width * 3 + x], static_cast<uint8_t>(y + x)) << y << " " << x;
    // Nothing more to read.
    inputRaw(width, 1, back.data());
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "Error reading Raw file\n");
}

TEST_F(RawTest, OlderVersions) {
    // Version 3: colour count at 12, palette at 14; density left as it was.
    std::vector<uint8_t> v3 = {'q', 'o', 'b', 'v', 'e', 'x', 0, 3, 0, 2, 0, 1, 0, 2, 10, 20, 30, 40, 50, 60, 1, 0};
    writeFile(dir.file("v3.raw"), v3);
    RawHeader h;
    ASSERT_NE(openRaw(dir.file("v3.raw"), h), nullptr);
    EXPECT_EQ(h.colourCount, 2);
    EXPECT_EQ(std::vector<uint8_t>(h.palette, h.palette + 6), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(h.densityX, 11);
    EXPECT_EQ(h.densityUnit, 13);
    uint8_t row[2];
    inputRaw(2, 1, row);
    EXPECT_EQ(row[0], 1);
    EXPECT_EQ(row[1], 0);
    finishRawRead();

    // Version 2: true colour, header ends at 12.
    std::vector<uint8_t> v2 = {'q', 'o', 'b', 'v', 'e', 'x', 0, 2, 0, 1, 0, 1, 7, 8, 9};
    writeFile(dir.file("v2.raw"), v2);
    RawHeader h2;
    ASSERT_NE(openRaw(dir.file("v2.raw"), h2), nullptr);
    EXPECT_EQ(h2.colourCount, 0);
    uint8_t rgb[3];
    inputRaw(1, 1, rgb);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(error, 0);
}

TEST_F(RawTest, RefusedFiles) {
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"version 5", {'q', 'o', 'b', 'v', 'e', 'x', 0, 5, 0, 1, 0, 1}},
        {"wrong magic", {'q', 'o', 'b', 'v', 'e', 'y', 0, 4, 0, 1, 0, 1}},
        {"short", {'q', 'o', 'b'}},
        {"colour count 300", {'q', 'o', 'b', 'v', 'e', 'x', 0, 3, 0, 1, 0, 1, 1, 44}},
        {"negative colour count", {'q', 'o', 'b', 'v', 'e', 'x', 0, 3, 0, 1, 0, 1, 0xFF, 0xE8}},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        clearError();
        writeFile(dir.file("bad.raw"), bytes);
        RawHeader h;
        EXPECT_EQ(openRaw(dir.file("bad.raw"), h), nullptr);
        EXPECT_EQ(error, 1);
        EXPECT_STREQ(errorText, "Error reading Raw file\n");
        finishRawRead();
    }
    clearError();
    RawHeader h;
    EXPECT_EQ(openRaw(dir.file("missing.raw"), h), nullptr);
    EXPECT_STREQ(errorText, "Error reading Raw file\n");

    clearError();
    EXPECT_EQ(writeRawHeader(1, 1, 0, dir.file("no/dir.raw").c_str(), nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_STREQ(errorText, "Error writing Raw file (disk may be full)\n");

    // Rows that do not fit the disk.
    clearError();
    if (!fileExists("/dev/full")) return;
    ASSERT_NE(writeRawHeader(60000, 10, 0, "/dev/full", nullptr, 0, 0, 0, 0), nullptr);
    std::vector<uint8_t> row(60000 * 3);
    for (int y = 0; y < 10 && !error; ++y) outputRaw(0, 0, 60000, row.data(), 1, 60000);
    finishRawWrite();
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "Error writing Raw file (disk may be full)\n");
}

// The first band whose writing fails when the file may grow to at most limit
// bytes (a full disk as the writer meets it: a short write, then failures),
// bands of 8 rows with no gaps given to outputRaw whole or a row per call, and
// the message; -1 when every band is written. Runs in a child process, which
// alone gets the limit.
struct FullDiskRun {
    int band = -1;
    std::string message;
};
FullDiskRun bandMeetingFullDisk(const std::string& path, int width, int height, off_t limit, bool rowByRow) {
    int result[2];
    if (pipe(result) != 0) return {-2, "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit size = {rlim_t(limit), rlim_t(limit)};
        setrlimit(RLIMIT_FSIZE, &size);
        std::vector<uint8_t> band(size_t(width) * 3 * 8);
        for (size_t i = 0; i < band.size(); ++i) band[i] = uint8_t(i * 7);
        int failed = -1;
        if (writeRawHeader(uint16_t(width), uint16_t(height), -24, path.c_str(), nullptr, 0, 0, 0, 0) == nullptr)
            failed = -3;
        for (int top = 0, number = 0; failed == -1 && top < height; top += 8, ++number) {
            const int rows = std::min(8, height - top);
            if (rowByRow)
                for (int r = 0; r < rows && error == 0; ++r)
                    outputRaw(0, uint16_t(top + r), uint16_t(width), band.data() + size_t(r) * width * 3, 1,
                              uint16_t(width));
            else
                outputRaw(0, uint16_t(top), uint16_t(width), band.data(), uint16_t(rows), uint16_t(width));
            if (error != 0) failed = number;
        }
        if (failed == -1) finishRawWrite();  // the last rows leave at the close
        if (failed == -1 && error != 0) failed = height / 8 + 1;
        char out[16 + sizeof errorText] = {};
        std::memcpy(out, &failed, sizeof failed);
        std::memcpy(out + 16, errorText, sizeof errorText);
        (void)!write(result[1], out, sizeof out);
        _exit(0);
    }
    close(result[1]);
    char in[16 + sizeof errorText] = {};
    const bool got = read(result[0], in, sizeof in) == ssize_t(sizeof in);
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got) return {-2, "no answer"};
    FullDiskRun run;
    std::memcpy(&run.band, in, sizeof run.band);
    run.message = in + 16;
    return run;
}

// Rows of a band go to the stream in one call (but the last): the disk must run
// full in the same band as when they went a row per call, at every width (rows
// shorter and longer than the stream's 4 KB buffer, band ends on a 4 KB
// boundary) and wherever the disk ends.
TEST_F(RawTest, FullDiskIsMetInTheSameBandAsRowByRow) {
    // Widths 1365 and 1366 make rows just under and over the buffer. At width
    // 1364 the first band ends at byte 32768 exactly, and its last row exactly
    // fills the buffer, which therefore keeps it: a disk ending at byte 30000 is
    // met only in the second band (a band written whole would meet it in the
    // first).
    for (int width : {1, 7, 100, 1024, 1364, 1365, 1366, 4000}) {
        const int height = 37;
        const off_t total = 32 + off_t(width) * 3 * height;
        for (off_t limit : {off_t(0), off_t(31), off_t(4096), off_t(8192), off_t(30000), total / 3, total / 2 + 1,
                            total - 1, (total / 4096) * 4096, total}) {
            const std::string path = dir.file("full.raw");
            const FullDiskRun rows = bandMeetingFullDisk(path, width, height, limit, true);
            const FullDiskRun bands = bandMeetingFullDisk(path, width, height, limit, false);
            ASSERT_GE(rows.band, -1) << rows.message;
            EXPECT_EQ(bands.band, rows.band) << "width " << width << ", limit " << limit;
            EXPECT_EQ(bands.message, rows.message) << "width " << width << ", limit " << limit;
            if (limit < total) {
                EXPECT_EQ(rows.message, "Error writing Raw file (disk may be full)\n");
                // Met in the band that passes the limit, or later only by what the
                // stream's 4 KB buffer holds back: the band starts no later than
                // the end of the 4 KB block that holds the limit (a block that the
                // rows never fill leaves at the close, counted as a band past the
                // last).
                const off_t start = 32 + off_t(width) * 3 * 8 * rows.band;
                const off_t blockEnd = (limit / 4096 + 1) * 4096;
                EXPECT_GT(start + off_t(width) * 3 * 8, limit) << "width " << width << ", limit " << limit;
                if (blockEnd < total) {
                    EXPECT_LE(start, blockEnd) << "width " << width << ", limit " << limit;
                }
            } else {
                EXPECT_EQ(rows.band, -1);
            }
        }
    }
}

}  // namespace
