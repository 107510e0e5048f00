// The command-line machinery both drivers share: patterns, output names,
// same-file detection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "common/files.h"
#include "support/testutil.h"

namespace {

using testutil::ScratchDir;
using testutil::writeText;

// Runs expandPattern with the scratch directory as the current directory.
std::vector<std::string> expandIn(const ScratchDir& dir, const char* pattern) {
    char saved[4096];
    if (getcwd(saved, sizeof saved) == nullptr) return {};
    if (chdir(dir.path.c_str()) != 0) return {};
    std::vector<std::string> result = expandPattern(pattern);
    if (chdir(saved) != 0) std::abort();
    return result;
}

TEST(Patterns, WildcardsMatchCaseInsensitivelyInSortedOrder) {
    ScratchDir dir;
    for (const char* name : {"b.gif", "A.GIF", "c.Gif", "ab.gif", "x.jpg", "gif", ".hidden.gif"})
        writeText(dir.file(name), "x");
    mkdir(dir.file("sub.gif").c_str(), 0755);

    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        V expected;
    };
    const Case cases[] = {
        {"*.gif", V{"A.GIF", "ab.gif", "b.gif", "c.Gif"}},
        {"?.GIF", V{"A.GIF", "b.gif", "c.Gif"}},
        {"a*", V{"A.GIF", "ab.gif"}},
        {"*", V{"A.GIF", "ab.gif", "b.gif", "c.Gif", "gif", "x.jpg"}},
        {"B.GIF", V{"b.gif"}},
        {"*b*.g?f", V{"ab.gif", "b.gif"}},
        {"nothing*", V{}},
        {"sub.gif", V{}},  // a directory never matches
        {".hidden.gif", V{".hidden.gif"}},  // named exactly: the user means it
        {".HIDDEN.gif", V{}},               // but no other-case name finds it
        {"*.gif*", V{"A.GIF", "ab.gif", "b.gif", "c.Gif"}},
    };
    for (const Case& c : cases) EXPECT_EQ(expandIn(dir, c.pattern), c.expected) << c.pattern;
}

// A name without wildcards means the file of exactly that name when it exists;
// only a name that exists in no case is matched without regard to case.
TEST(Patterns, ExactNameComesBeforeOtherCaseNames) {
    ScratchDir dir;
    mkdir(dir.file("pics").c_str(), 0755);
    for (const char* name : {"big.gif", "BIG.gif", "sunset.gif", "Two.gif", "TWO.gif", "pics/Big.gif", "pics/big.GIF"})
        writeText(dir.file(name), "x");
    mkdir(dir.file("folder.gif").c_str(), 0755);
    writeText(dir.file("FOLDER.GIF"), "x");
    ASSERT_EQ(symlink("sunset.gif", dir.file("link.gif").c_str()), 0);
    ASSERT_EQ(symlink("missing.gif", dir.file("dangling.gif").c_str()), 0);

    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        V expected;
    };
    const Case cases[] = {
        {"BIG.gif", V{"BIG.gif"}},                  // exact name beside another case
        {"big.gif", V{"big.gif"}},
        {"Big.gif", V{"BIG.gif", "big.gif"}},       // no exact name: every case
        {"SUNSET.GIF", V{"sunset.gif"}},            // the old habit keeps working
        {"two.gif", V{"TWO.gif", "Two.gif"}},
        {"pics/Big.gif", V{"pics/Big.gif"}},        // with a directory part
        {"pics/BIG.GIF", V{"pics/Big.gif", "pics/big.GIF"}},
        {"folder.gif", V{}},                        // exactly a directory: nothing
        {"Folder.gif", V{"FOLDER.GIF"}},
        {"link.gif", V{"link.gif"}},                // a link to a file is that file
        {"dangling.gif", V{}},
        {"B?G.gif", V{"BIG.gif", "big.gif"}},       // patterns as they were
        {"big*", V{"BIG.gif", "big.gif"}},
    };
    for (const Case& c : cases) EXPECT_EQ(expandIn(dir, c.pattern), c.expected) << c.pattern;
}

TEST(Patterns, DirectoryPartIsKeptInFrontOfEveryMatch) {
    ScratchDir dir;
    mkdir(dir.file("pics").c_str(), 0755);
    mkdir(dir.file("pics/.secret").c_str(), 0755);
    writeText(dir.file("pics/one.gif"), "x");
    writeText(dir.file("pics/two.gif"), "x");
    writeText(dir.file("pics/.secret/three.gif"), "x");

    EXPECT_EQ(expandIn(dir, "pics/*.gif"), (std::vector<std::string>{"pics/one.gif", "pics/two.gif"}));
    EXPECT_EQ(expandIn(dir, "pics/ONE.gif"), (std::vector<std::string>{"pics/one.gif"}));
    EXPECT_EQ(expandIn(dir, "./pics/t*"), (std::vector<std::string>{"./pics/two.gif"}));
    EXPECT_EQ(expandIn(dir, "pics/"), (std::vector<std::string>{}));
    EXPECT_EQ(expandIn(dir, "missing/*.gif"), (std::vector<std::string>{}));
    // An explicitly named directory part is taken literally, even a hidden one.
    EXPECT_EQ(expandIn(dir, "pics/.secret/*.gif"), (std::vector<std::string>{"pics/.secret/three.gif"}));
    std::string absolute = dir.path + "/pics/one.gif";
    EXPECT_EQ(expandPattern(absolute.c_str()), (std::vector<std::string>{absolute}));
}

TEST(Patterns, OutputNameCutsTheBaseNameAtItsFirstDot) {
    struct Case {
        const char* source;
        const char* output;
    };
    const Case cases[] = {
        {"SUNSET.GIF", "SUNSET.JPG"}, {"PICTURE", "PICTURE.JPG"},         {"a.b.gif", "a.JPG"},
        {"a.", "a.JPG"},              {"../pics/a.b.gif", "../pics/a.JPG"}, {"x.y/pic", "x.y/pic.JPG"},
        {"dir.d/p.q.r", "dir.d/p.JPG"},
    };
    for (const Case& c : cases) EXPECT_EQ(outputNameFor(c.source, ".JPG"), c.output) << c.source;
    EXPECT_EQ(outputNameFor("photo.jpeg", ".GIF"), "photo.GIF");
}

TEST(Patterns, SameFileComparesDeviceAndInode) {
    ScratchDir dir;
    writeText(dir.file("a.gif"), "x");
    writeText(dir.file("b.gif"), "x");
    ASSERT_EQ(link(dir.file("a.gif").c_str(), dir.file("hard.gif").c_str()), 0);
    EXPECT_TRUE(sameFile(dir.file("a.gif").c_str(), dir.file("hard.gif").c_str()));
    EXPECT_TRUE(sameFile(dir.file("a.gif").c_str(), (dir.path + "/./a.gif").c_str()));
    EXPECT_FALSE(sameFile(dir.file("a.gif").c_str(), dir.file("b.gif").c_str()));
    EXPECT_FALSE(sameFile(dir.file("a.gif").c_str(), dir.file("missing").c_str()));
    EXPECT_EQ(fileSizeOf(dir.file("a.gif").c_str()), 1);
    EXPECT_EQ(fileSizeOf(dir.file("missing").c_str()), -1);
}

// The writers' open: an existing file is emptied (an overwritten output keeps
// no stale tail), a missing one is created with fopen's mode, an empty one is
// kept; an update stream reads back what it wrote; a directory cannot be opened.
TEST(Patterns, OpenForWritingEmptiesCreatesAndKeeps) {
    ScratchDir dir;
    writeText(dir.file("old.gif"), "stale contents");
    writeText(dir.file("empty.tmp"), "");
    const mode_t mask = umask(022);
    FILE* old = openForWriting(dir.file("old.gif").c_str(), false);
    FILE* fresh = openForWriting(dir.file("new.gif").c_str(), false);
    FILE* update = openForWriting(dir.file("empty.tmp").c_str(), true);
    umask(mask);
    ASSERT_TRUE(old && fresh && update);
    EXPECT_GE(std::fputs("ab", old), 0);
    std::fclose(old);
    std::fclose(fresh);
    EXPECT_EQ(fileSizeOf(dir.file("old.gif").c_str()), 2);
    struct stat info;
    ASSERT_EQ(stat(dir.file("new.gif").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_GE(std::fputs("xyz", update), 0);
    std::rewind(update);
    EXPECT_EQ(std::fgetc(update), 'x');
    std::fclose(update);
    EXPECT_EQ(openForWriting(dir.path.c_str(), false), nullptr);
}

}  // namespace
