// The install tree as "cmake --install" lays it out: the three programs in bin/,
// their manual pages in share/man/man1/, pages that render without a warning
// and hold the sections a reader looks for, and installed programs that work;
// beside them libzel's files (held to account by tests/zel_install_test.cpp),
// the Qt and Pillow plugins (by tests/qt and tests/pillow) and the GdkPixbuf
// loader's (by tests/hosts/gdkpixbuf_test.py).
// (The Debian package made from the same tree is checked by
// scripts/check-package.sh, which builds it with cpack.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::quote;
using testutil::RunResult;
using testutil::ScratchDir;

// The install runs once and all the tests read the same tree, so a test must not write into it:
// ProgramsAndPagesAndNothingElse compares the full file list and would fail on a file left behind.
// A test that makes files uses a ScratchDir of its own.
class InstallTree : public ::testing::Test {
  protected:
    static ScratchDir* prefix;

    static void SetUpTestSuite() {
        prefix = new ScratchDir;
        // --prefix replaces the prefix configured in BINARY_DIR, so relative install destinations
        // land in the scratch directory. The programs must be built beforehand, because this step
        // only installs.
        RunResult r = testutil::run("cmake --install " + quote(BINARY_DIR) + " --prefix " + quote(prefix->path));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        delete prefix;
        prefix = nullptr;
    }
    static std::string page(const std::string& program) { return prefix->file("share/man/man1/" + program + ".1"); }
};
ScratchDir* InstallTree::prefix = nullptr;

const char* const programs[] = {"mirvane", "dexolan", "zelinfo"};

std::string contents(const std::string& path) {
    std::vector<uint8_t> bytes = testutil::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(InstallTree, ProgramsPagesAndTheLibraryAndNothingElse) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix->path)) {
        if (!entry.is_regular_file() && !entry.is_symlink()) continue;
        std::string file = entry.path().lexically_relative(prefix->path).string();
        if (entry.is_symlink()) file += " -> " + std::filesystem::read_symlink(entry.path()).string();
        // The CMake package's file for the build type (release, debug).
        if (file.rfind("lib/cmake/zel/zelTargets-", 0) == 0) file = "lib/cmake/zel/zelTargets-<type>.cmake";
        // The Pillow plugin in the directory of the Python 3 version at hand.
        if (file.rfind("lib/python3.", 0) == 0 && file.find("/dist-packages/zel_pillow.py") != std::string::npos)
            file = "lib/python3.<minor>/dist-packages/zel_pillow.py";
        // gdk-pixbuf's loaders folder, under lib/ (multiarch and version
        // folders vary; tests/hosts/gdkpixbuf_test.py holds it to pkg-config's).
        if (file.rfind("lib/", 0) == 0 && file.find("/gdk-pixbuf-2.0/") != std::string::npos)
            file = "<gdk-pixbuf loaders>/" + std::filesystem::path(file).filename().string();
        files.push_back(file);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected{"bin/dexolan", "bin/mirvane", "bin/zelinfo", "include/zel.h",
                                      "lib/cmake/zel/zelConfig.cmake", "lib/cmake/zel/zelConfigVersion.cmake",
                                      "lib/cmake/zel/zelTargets-<type>.cmake", "lib/cmake/zel/zelTargets.cmake",
                                      "lib/libzel.so -> libzel.so.1", "lib/libzel.so.1 -> libzel.so.1.0.0",
                                      "lib/libzel.so.1.0.0", "lib/pkgconfig/zel.pc",
                                      "lib/python3.<minor>/dist-packages/zel_pillow.py",
                                      "lib/x86_64-linux-gnu/qt5/plugins/imageformats/kimg_zel.so",
                                      "share/man/man1/dexolan.1", "share/man/man1/mirvane.1",
                                      "share/man/man1/zelinfo.1", "share/man/man3/zel.3"};

    // The GdkPixbuf loader, its MIME type and its thumbnailer entry, where built.
    if (testutil::fileExists(std::string(BINARY_DIR) + "/hosts/gdkpixbuf/io-zel.so"))
        expected.insert(expected.end(), {"<gdk-pixbuf loaders>/io-zel.so", "share/mime/packages/zel.xml",
                                         "share/thumbnailers/zel.thumbnailer"});

    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    for (const char* program : programs) {
        struct stat info;
        ASSERT_EQ(stat(prefix->file(std::string("bin/") + program).c_str(), &info), 0) << program;
        EXPECT_TRUE(info.st_mode & S_IXUSR) << program;
    }
}

TEST_F(InstallTree, PagesRenderWithoutWarningsAndHoldTheirSections) {
    ASSERT_TRUE(testutil::haveCommand("groff")) << "groff is installed by scripts/install-deps.sh";
    const char* const sections[] = {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES",
                                    "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"};
    for (const char* program : programs) {
        // -z drops the rendered page and -ww turns on all warnings, so any text that comes out is
        // a diagnostic. It is checked besides the status because groff can warn and still exit
        // with 0.
        RunResult r = testutil::run("groff -man -ww -z " + quote(page(program)));
        EXPECT_EQ(r.status, 0) << program;
        EXPECT_EQ(r.out + r.err, "") << program;

        std::string text = contents(page(program));
        std::string title = program;
        // toupper is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast.
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(text.find(".TH " + title + " 1 "), std::string::npos) << program;
        size_t last = 0;
        for (const char* section : sections) {
            // The newline makes the heading match as a whole. Each offset must exceed the one
            // before, so the listed sections keep the array's order, while other sections may
            // stand between them.
            size_t at = text.find(std::string(".SH ") + section + "\n");
            ASSERT_NE(at, std::string::npos) << program << ": " << section;
            EXPECT_GT(at, last) << program << ": " << section << " out of order";
            last = at;
        }
    }
    // The variables each program reads.
    std::string mirvane = contents(page("mirvane")), dexolan = contents(page("dexolan"));
    for (const char* name : {".B TMP\n", ".B MIRVANE_JOBS\n", ".SH THE HYBRID FILE\n"})
        EXPECT_NE(mirvane.find(name), std::string::npos) << name;
    for (const char* name : {".B TMP\n", ".B DEXOLAN_JOBS\n"}) EXPECT_NE(dexolan.find(name), std::string::npos) << name;
}

// The installed programs, not the build tree's: pack, describe, unpack.
TEST_F(InstallTree, InstalledProgramsWork) {
    ScratchDir work;
    RunResult made = testutil::makeGifSet(work.path, "--only p129x20_16c_mixed_il");
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<uint8_t> source = testutil::readFile(work.file("p129x20_16c_mixed_il.gif"));
    testutil::writeFile(work.file("a.gif"), testutil::padGif(source, 100000));
    std::string bin = prefix->file("bin/");
    // The first failing command ends the chain and shows in the status. On a case-sensitive file
    // system the a.GIF read at the end is a different file from the input a.gif.
    RunResult r = testutil::run(quote(bin + "mirvane") + " -a a.gif && " + quote(bin + "zelinfo") + " a.JPG && " +
                                    quote(bin + "dexolan") + " -a a.JPG && " + quote(bin + "zelinfo") + " a.GIF",
                                work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tries only the start of the text, so nothing may be printed before
    // this line. The newline that opens the next pattern pins it to the start of a later line.
    EXPECT_EQ(r.out.rfind("a.JPG: hybrid 129x20, 16 colours, ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\na.GIF: GIF87a 129x20, 16 colours\n"), std::string::npos) << r.out;
}

}  // namespace
