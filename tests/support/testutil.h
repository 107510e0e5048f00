// Helpers shared by the tests: scratch directories, running commands (our programs
// and the independent oracles djpeg/cjpeg, giflib tools, Pillow), files and PNM
// pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Debian's own interpreter, which has Pillow (another python3 may come first on PATH).
constexpr const char* python = "/usr/bin/python3";

// Path of a built program ("mirvane", "dexolan") and of the source tree.
std::string programPath(const std::string& name);
std::string sourcePath(const std::string& relative);

// A fresh, empty directory under the system's temporary directory, removed by the
// destructor.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct RunResult {
    int status = -1;  // exit status, or -1 if the command did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};
// Runs a shell command line (in directory cwd when given), feeding input on
// standard input.
RunResult run(const std::string& command, const std::string& cwd = "", const std::string& input = "");
// Quotes a string for the shell.
std::string quote(const std::string& text);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// Binary PGM (P5) or PPM (P6) with maxval 255.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;  // 1 gray, 3 RGB
    std::vector<uint8_t> pixels;
};
bool readPnm(const std::string& path, Picture& picture);
void writePnm(const std::string& path, const Picture& picture);

// Writes the generated GIF test set (tests/fixtures/make_gifs.py) into dir, with
// the script's options (e.g. "--ppm", "--only a,b").
RunResult makeGifSet(const std::string& dir, const std::string& options = "");
// Base names (no ".gif") of the GIF files in dir, sorted.
std::vector<std::string> gifNamesIn(const std::string& dir);

// Class of a picture of the generated GIF set, from its name: "photo", "flat" or
// "mixed" (the grey pictures are photo-like).
std::string pictureClass(const std::string& name);

// A copy of a GIF with a comment extension of padding bytes after its global
// colour table: the same picture, but a source so large that mirvane always keeps
// its converted output instead of copying the source back.
std::vector<uint8_t> padGif(const std::vector<uint8_t>& gif, size_t padding);

// Peak signal-to-noise ratio in dB over all samples (infinity when identical).
double psnr(const Picture& a, const Picture& b);

// True when a command is on PATH (the oracles are installed by the test script).
bool haveCommand(const std::string& name);

}  // namespace testutil
