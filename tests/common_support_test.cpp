// The shared support library: failure state, byte-order fields, temporary names,
// quantization kernels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "common/byteio.h"
#include "common/failure.h"
#include "common/quantize.h"
#include "common/tempfiles.h"
#include "support/testutil.h"

namespace {

// The failure state outlives a test, and a pending failure makes later ones be dropped, so it is
// cleared on both sides of every test. Otherwise a leftover message would hide the one under test.
struct FailureStateTest : ::testing::Test {
    void SetUp() override { clearError(); }
    void TearDown() override { clearError(); }
};

// A warning sets error to 2 and a panic sets it to 1, yet a panic does not upgrade a pending
// warning: whichever came first keeps both its number and its text.
TEST_F(FailureStateTest, FirstFailureWins) {
    EXPECT_EQ(warning("first\n"), 0);
    panic("second\n");
    EXPECT_EQ(error, 2);
    EXPECT_STREQ(errorText, "first\n");

    clearError();
    panic("fatal\n");
    warning("later\n");
    panicCommon(1, 0);
    EXPECT_EQ(error, 1);
    EXPECT_STREQ(errorText, "fatal\n");
}

TEST_F(FailureStateTest, StockMessages) {
    struct Case {
        int type, kind;
        const char* text;
    };
    // The type picks the file named in the text (5 Raw, 1 Gif) and the kind picks the sentence.
    // Kinds outside the known ones, tried here above (7) and below (-1), share one internal error
    // text.
    const Case cases[] = {
        {5, 0, "Error reading Raw file\n"},
        {5, 1, "Error writing Raw file (disk may be full)\n"},
        {1, 2, "Out of memory reading Gif file\n"},
        {1, 3, "Out of memory writing Gif file\n"},
        {1, 4, "Internal error while processing Gif file\n"},
        {1, 7, "Internal program error 10 -- Please contact ZEL\n"},
        {1, -1, "Internal program error 10 -- Please contact ZEL\n"},
    };
    for (const Case& c : cases) {
        clearError();
        EXPECT_EQ(panicCommon(c.type, c.kind), 0);
        EXPECT_EQ(error, 1);
        EXPECT_STREQ(errorText, c.text);
    }
    clearError();
    // -70000 does not fit in 16 bits, so a value narrowed on its way to the text would show.
    panicLong("value %ld\n", -70000);
    EXPECT_STREQ(errorText, "value -70000\n");
    clearError();
    panicInt("value %d\n", -3);
    EXPECT_STREQ(errorText, "value -3\n");
}

TEST_F(FailureStateTest, OverlongMessageIsTruncated) {
    std::string longText(2000, 'x');
    panic(longText.c_str());
    EXPECT_EQ(std::strlen(errorText), static_cast<size_t>(errorTextSize - 1));
}

// The rewind is needed between writing and reading the same stream, and puts the getters at the
// first byte. The caller closes the stream.
FILE* streamOf(const std::vector<uint8_t>& bytes) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// Closes the stream it is given, so the caller must not use it again. The int keeps a 0xFF byte
// distinct from EOF.
std::vector<uint8_t> contentsOf(FILE* f) {
    std::vector<uint8_t> bytes;
    std::rewind(f);
    for (int c; (c = std::getc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
}

TEST(ByteOrder, Getters) {
    // Each getter must consume exactly its own bytes, as the next one carries on from there:
    // 1*256+2 = 258, then 2*256+1 = 513, then 0,1,0,2 as 65536+2.
    FILE* f = streamOf({1, 2, 1, 2, 0, 1, 0, 2});
    EXPECT_EQ(getWordMoto(f), 258);
    EXPECT_EQ(getWordIntel(f), 513);
    EXPECT_EQ(getLongMoto(f), 65536 + 2);
    std::fclose(f);
}

// A missing byte counts as EOF (-1) with all its bits set, not as 0xFF. High byte first, it floods
// the whole word, so the 7 is lost; low byte first, it fills only the upper half and leaves
// 0xFF07.
TEST(ByteOrder, GettersAtEndOfData) {
    FILE* f = streamOf({7});
    EXPECT_EQ(getWordMoto(f), 0xFFFF);  // second byte missing
    EXPECT_EQ(getWordMoto(f), 0xFFFF);  // both missing
    EXPECT_EQ(static_cast<uint32_t>(getLongMoto(f)), 0xFFFFFFFFu);
    std::fclose(f);
    f = streamOf({7});
    EXPECT_EQ(getWordIntel(f), 0xFF07);
    EXPECT_EQ(getWordIntel(f), 0xFFFF);
    std::fclose(f);
}

TEST(ByteOrder, Putters) {
    FILE* f = std::tmpfile();
    putWordMoto(258, f);
    putWordIntel(258, f);
    putLongMoto(0x01020304, f);
    EXPECT_EQ(contentsOf(f), (std::vector<uint8_t>{1, 2, 2, 1, 1, 2, 3, 4}));
}

// Without TMP, names are made in the current directory, so each test moves into its own scratch
// directory. TearDown runs before the members are destroyed, so the process has left that
// directory by then.
struct TempNameTest : ::testing::Test {
    testutil::ScratchDir dir;
    std::string savedCwd;
    const char* savedTmp = nullptr;
    void SetUp() override {
        char cwd[4096];
        savedCwd = getcwd(cwd, sizeof cwd);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        unsetenv("TMP");
    }
    void TearDown() override {
        EXPECT_EQ(chdir(savedCwd.c_str()), 0);
        unsetenv("TMP");
    }
};

// Without a slash rfind gives npos, which wraps to 0 when 1 is added, so the whole name is
// returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST_F(TempNameTest, NamesAreReservedPrivateAndDistinct) {
    char first[tempNameSize], second[tempNameSize];
    std::srand(1);
    getTempName(first);
    std::srand(1);  // the same prefix again
    getTempName(second);
    EXPECT_STRNE(first, second);
    for (const char* name : {first, second}) {
        EXPECT_EQ(std::string(name).rfind("./tmp", 0), 0u) << name;
        EXPECT_LE(baseName(name).size(), 8u);
        struct stat info;
        ASSERT_EQ(stat(name, &info), 0) << "the name is reserved by creating the file";
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 0);
    }
    deleteTempFiles(first);
    EXPECT_FALSE(testutil::fileExists(first));
    deleteTempFiles(first);  // a missing file is no error
}

// Seeding alike gives both calls the same first seven characters, so only the rest of the name can
// tell the second from the file already there.
TEST_F(TempNameTest, SkipsExistingFiles) {
    char name[tempNameSize];
    std::srand(42);
    getTempName(name);
    std::string taken = baseName(name);
    // Every candidate with the same prefix exists: the next free one is chosen.
    std::srand(42);
    char again[tempNameSize];
    getTempName(again);
    EXPECT_NE(baseName(again), taken);
    EXPECT_EQ(baseName(again).substr(0, 7), taken.substr(0, 7));
}

TEST_F(TempNameTest, UsesTmpDirectoryWithOneSeparator) {
    testutil::ScratchDir tmp;
    // The directory is given with and without a trailing slash; both must give the same form of
    // name.
    for (const std::string& value : {tmp.path, tmp.path + "/"}) {
        setenv("TMP", value.c_str(), 1);
        char name[tempNameSize];
        getTempName(name);
        EXPECT_EQ(std::string(name).rfind(tmp.path + "/tmp", 0), 0u) << name;
        EXPECT_EQ(std::string(name).find("//"), std::string::npos) << name;
    }
    // A TMP directory that does not exist is passed over for the current one.
    setenv("TMP", (tmp.path + "/missing").c_str(), 1);
    char name[tempNameSize];
    getTempName(name);
    EXPECT_EQ(std::string(name).rfind("./tmp", 0), 0u) << name;
}

TEST(Quantize, RoundsToNearestHalvesAwayFromZero) {
    struct Case {
        int16_t q, v, want;
    };
    // Half the divisor is added with the sample's sign, then the division truncates: 24/16 gives
    // (24+8)/16 = 2, and 2/5 gives (2+2)/5 = 0, since half of 5 is taken as 2.
    const Case cases[] = {{16, 8, 1},  {16, 7, 0}, {16, -8, -1}, {16, -7, 0}, {16, 24, 2},
                          {16, 0, 0},  {5, 2, 0},  {5, 3, 1},    {5, -3, -1}, {1, -1023, -1023},
                          {1, 1023, 1023}, {255, -1023, -4}};
    for (const Case& c : cases) {
        int16_t table[64], block[64];
        // quantize overwrites the block, so it is filled anew for each case; all 64 places hold
        // the same pair, so a fault in any one position shows.
        for (int i = 0; i < 64; i++) table[i] = c.q, block[i] = c.v;
        quantize(table, block);
        for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], c.want) << c.v << "/" << c.q;
    }
}

TEST(Quantize, MatchesIntegerDivisionForEveryInput) {
    // Every 16-bit sample against every table value of 8-bit tables, and the
    // largest values a 16-bit table can hold.
    std::vector<int16_t> divisors;
    for (int q = 1; q <= 255; q++) divisors.push_back(static_cast<int16_t>(q));
    for (int q : {256, 1000, 4095, 16383, 32767}) divisors.push_back(static_cast<int16_t>(q));
    for (int16_t q : divisors) {
        int16_t table[64], block[64];
        for (auto& t : table) t = q;
        // 1024 blocks of 64 cover each 16-bit value once. The counter is an int because an int16_t
        // could never reach 32768 to end the loop.
        for (int start = -32768; start < 32768; start += 64) {
            for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(start + i);
            quantize(table, block);
            for (int i = 0; i < 64; i++) {
                int16_t v = static_cast<int16_t>(start + i);
                int16_t h = static_cast<int16_t>(v < 0 ? -(q >> 1) : (q >> 1));
                // The sum is cut to 16 bits before dividing, and the kernel must wrap the same
                // way: 32767 with q = 255 gives 32767+127 = 32894, which becomes -32642, and so
                // -128.
                int16_t want = static_cast<int16_t>(static_cast<int16_t>(v + h) / q);
                ASSERT_EQ(block[i], want) << v << " / " << q;
            }
        }
    }
}

TEST(Quantize, DeQuantizeWrapsTo16Bits) {
    int16_t table[64], block[64];
    for (int i = 0; i < 64; i++) table[i] = 12, block[i] = -3;
    // One position differs from the rest, so each entry must be paired with its own sample:
    // 255*300 = 76500, less 65536, is 10964.
    table[5] = 255, block[5] = 300;
    deQuantize(table, block);
    EXPECT_EQ(block[0], -36);
    EXPECT_EQ(block[5], 10964);
}

}  // namespace
