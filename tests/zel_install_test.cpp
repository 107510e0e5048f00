// libzel as a program outside this tree meets it: installed with "cmake --install"
// into a prefix, then a C program (tests/consumer/consumer.c) built through
// pkg-config, the same source built as C++ (zel.h in a C++ program), and a CMake
// project (tests/consumer/CMakeLists.txt) through find_package(zel CONFIG), each
// decoding a hybrid file to the picture this process decodes through the
// library. The installed files are where GNUInstallDirs puts them, the page
// renders, and the memory-file fallback works where O_TMPFILE is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"
#include "zel.h"

using testutil::quote;
using testutil::RunResult;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

namespace {

class ZelInstalled : public ::testing::Test {
  protected:
    static ScratchDir* prefix;
    static ScratchDir* pictures;

    static void SetUpTestSuite() {
        prefix = new ScratchDir;
        pictures = new ScratchDir;
        RunResult installed =
            testutil::run("cmake --install " + quote(BINARY_DIR) + " --prefix " + quote(prefix->path));
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        RunResult made = testutil::makeGifSet(pictures->path, "--only p640x480_200c_mixed,p300x20_16c_flat_il");
        ASSERT_EQ(made.status, 0) << made.err;
        const Bytes gif = testutil::readFile(pictures->file("p640x480_200c_mixed.gif"));
        testutil::writeFile(pictures->file("mixed.gif"), testutil::padGif(gif, 300000));
        RunResult packed =
            testutil::run(quote(testutil::programPath("mirvane")) + " -a mixed.gif", pictures->path);
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    static void TearDownTestSuite() {
        delete prefix;
        delete pictures;
        prefix = pictures = nullptr;
    }

    // What the environment of a program built against the prefix needs.
    static std::string environment() {
        return "PKG_CONFIG_PATH=" + quote(prefix->file("lib/pkgconfig")) + " ";
    }
    static std::string consumerSource() { return quote(testutil::sourcePath("tests/consumer/consumer.c")); }

    // The picture of file as this process decodes it, written as the consumer writes it.
    static Bytes expectedPpm(const std::string& file) {
        const Bytes data = testutil::readFile(file);
        zel_info info;
        EXPECT_EQ(zel_probe(data.data(), data.size(), &info), ZEL_OK);
        Bytes pixels(static_cast<size_t>(info.width) * info.height * 3);
        EXPECT_EQ(zel_decode(data.data(), data.size(), ZEL_RGB8, pixels.data(), 0), ZEL_OK);
        const std::string head = "P6\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n255\n";
        Bytes ppm(head.begin(), head.end());
        ppm.insert(ppm.end(), pixels.begin(), pixels.end());
        return ppm;
    }

    // Runs a built consumer on the packed picture; its line and picture.
    void expectConsumerWorks(const std::string& program, const std::string& what) {
        ScratchDir out;
        RunResult run = testutil::run(quote(program) + " " + quote(pictures->file("mixed.JPG")) + " " +
                                      quote(out.file("x.ppm")));
        ASSERT_EQ(run.status, 0) << what << ": " << run.err;
        EXPECT_EQ(run.out.rfind("hybrid 640x480, ", 0), 0u) << what << ": " << run.out;
        EXPECT_NE(run.out.find("(libzel 1.5)"), std::string::npos) << what;
        EXPECT_TRUE(testutil::readFile(out.file("x.ppm")) == expectedPpm(pictures->file("mixed.JPG"))) << what;
    }
};
ScratchDir* ZelInstalled::prefix = nullptr;
ScratchDir* ZelInstalled::pictures = nullptr;

TEST_F(ZelInstalled, FilesAreWhereGnuInstallDirsPutsThem) {
    for (const char* file : {"include/zel.h", "lib/libzel.so.1", "lib/pkgconfig/zel.pc", "lib/cmake/zel/zelConfig.cmake",
                             "lib/cmake/zel/zelConfigVersion.cmake", "lib/cmake/zel/zelTargets.cmake",
                             "share/man/man3/zel.3"})
        EXPECT_TRUE(testutil::fileExists(prefix->file(file))) << file;
    EXPECT_EQ(std::filesystem::read_symlink(prefix->file("lib/libzel.so")), "libzel.so.1");
    RunResult version = testutil::run(environment() + "pkg-config --modversion zel");
    EXPECT_EQ(version.out, "1.5\n") << version.err;
    RunResult pc = testutil::run(environment() + "pkg-config --cflags --libs zel");
    ASSERT_EQ(pc.status, 0) << pc.err;
    EXPECT_EQ(pc.out, "-I" + prefix->file("include") + " -L" + prefix->file("lib") + " -lzel \n");
    RunResult page = testutil::run("groff -man -ww -z " + quote(prefix->file("share/man/man3/zel.3")));
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.out + page.err, "");
}

TEST_F(ZelInstalled, CProgramBuiltThroughPkgConfigDecodes) {
    ScratchDir build;
    const std::string flags = "$(" + environment() + "pkg-config --cflags --libs zel) -Wl,-rpath," +
                              quote(prefix->file("lib")) + " " + CONSUMER_FLAGS;
    RunResult c = testutil::run("cc -std=c99 -Wall -Wextra -Werror -pedantic " + consumerSource() + " -o " +
                                quote(build.file("consumer")) + " " + flags);
    ASSERT_EQ(c.status, 0) << c.err;
    expectConsumerWorks(build.file("consumer"), "C");
    // The same source as C++: the header declares the interface with C linkage.
    RunResult cxx = testutil::run(std::string(CXX_COMPILER) + " -x c++ -Wall -Wextra -Werror " + consumerSource() +
                                  " -o " + quote(build.file("consumer++")) + " " + flags);
    ASSERT_EQ(cxx.status, 0) << cxx.err;
    expectConsumerWorks(build.file("consumer++"), "C++");

    // Where O_TMPFILE is refused the temporary file of an interlaced GIF's decoding
    // is a memory file instead.
    ScratchDir out;
    RunResult refused = testutil::run(
        "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + quote(testutil::programPath("tests/libnotmpfile.so")) +
        " " + quote(build.file("consumer")) + " " +
        quote(pictures->file("p300x20_16c_flat_il.gif")) + " " + quote(out.file("x.ppm")));
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(testutil::readFile(out.file("x.ppm")) == expectedPpm(pictures->file("p300x20_16c_flat_il.gif")));
}

TEST_F(ZelInstalled, CMakeProjectBuiltThroughFindPackageDecodes) {
    ScratchDir build;
    const std::string flags = CONSUMER_FLAGS;
    RunResult configured = testutil::run(
        "cmake -S " + quote(testutil::sourcePath("tests/consumer")) + " -B " + quote(build.path) +
        " -DCMAKE_PREFIX_PATH=" + quote(prefix->path) + " -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=" + quote(flags) +
        " -DCMAKE_EXE_LINKER_FLAGS=" + quote(flags));
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    RunResult built = testutil::run("cmake --build " + quote(build.path));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    expectConsumerWorks(build.file("consumer"), "CMake");
}

}  // namespace
