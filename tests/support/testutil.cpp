/*
 * Runs shell commands for the tests and moves the files and pictures they work on in and out of
 * memory. run() is the centre: it gives each command its own scratch directory for the three
 * standard streams and hands back their contents as strings, and makeGifSet() goes through it.
 * quote() makes a path fit for a command line; run() quotes only the paths it adds itself, so
 * callers must quote their own. The readers and writers work in binary, so bytes pass unchanged.
 */
#include "support/testutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

std::string programPath(const std::string& name) { return std::string(BINARY_DIR) + "/" + name; }
std::string sourcePath(const std::string& relative) { return std::string(SOURCE_DIR) + "/" + relative; }

ScratchDir::ScratchDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/mvtest.XXXXXX";
    // mkdtemp() overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Going on with an empty path would make file("in") name "/in", outside any scratch directory.
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    path = buffer.data();
}

ScratchDir::~ScratchDir() {
    // With an error_code, a removal that fails does not throw; an exception leaving a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult run(const std::string& command, const std::string& cwd, const std::string& input) {
    ScratchDir io;
    writeText(io.file("in"), input);
    // The parentheses make the redirections cover the whole command: in "a && b" both parts write
    // to the same out file.
    std::string line = "( ";
    if (!cwd.empty()) line += "cd " + quote(cwd) + " && ";
    line += command + " ) <" + quote(io.file("in")) + " >" + quote(io.file("out")) + " 2>" + quote(io.file("err"));
    int raw = std::system(line.c_str());
    RunResult result;
    // A shell ended by a signal, or a system() that failed, gives -1. When the shell outlives a
    // command killed by a signal, it reports a status above 128 instead.
    result.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(io.file("out"));
    result.err = slurp(io.file("err"));
    return result;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

RunResult makeGifSet(const std::string& dir, const std::string& options) {
    return run(quote(python) + " " + quote(sourcePath("tests/fixtures/make_gifs.py")) + " " + quote(dir) + " " +
               options);
}

std::vector<std::string> gifNamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".gif") names.push_back(entry.path().stem().string());
    // The directory iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string pictureClass(const std::string& name) {
    for (const char* cls : {"photo", "flat", "mixed"})
        if (name.find(cls) != std::string::npos) return cls;
    return "photo";
}

std::vector<uint8_t> padGif(const std::vector<uint8_t>& gif, size_t padding) {
    size_t headerEnd = 13;
    // The low three bits n stand for 2^(n+1) colours of three bytes: n = 7 gives 768 bytes, so
    // headerEnd becomes 781. The caller must pass a GIF with at least its 13 header bytes.
    if (gif[10] & 0x80) headerEnd += 3u * (2u << (gif[10] & 7));
    std::vector<uint8_t> out(gif.begin(), gif.begin() + static_cast<long>(headerEnd));
    out.push_back(0x21);  // extension introducer
    out.push_back(0xFE);  // comment label
    // A sub-block holds at most 255 bytes after its length byte: padding of 100000 becomes 392
    // full sub-blocks and one of 40.
    for (size_t left = padding; left > 0;) {
        size_t n = left < 255 ? left : 255;
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), n, 'p');
        left -= n;
    }
    out.push_back(0);
    out.insert(out.end(), gif.begin() + static_cast<long>(headerEnd), gif.end());
    return out;
}

static bool readHeaderNumber(std::istream& in, int& value) {
    in >> std::ws;
    while (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
        in >> std::ws;
    }
    return static_cast<bool>(in >> value);
}

bool readPnm(const std::string& path, Picture& picture) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    if (!(in >> magic)) return false;
    if (magic == "P5")
        picture.channels = 1;
    else if (magic == "P6")
        picture.channels = 3;
    else
        return false;
    int maxval = 0;
    if (!readHeaderNumber(in, picture.width) || !readHeaderNumber(in, picture.height) || !readHeaderNumber(in, maxval))
        return false;
    if (maxval != 255) return false;
    // Skipping with std::ws here would also swallow first pixels whose values are 10 or 32.
    in.get();  // the single whitespace after maxval
    size_t size = static_cast<size_t>(picture.width) * picture.height * picture.channels;
    picture.pixels.resize(size);
    in.read(reinterpret_cast<char*>(picture.pixels.data()), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
}

void writePnm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary);
    out << (picture.channels == 1 ? "P5" : "P6") << "\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.pixels.data()), static_cast<std::streamsize>(picture.pixels.size()));
}

double psnr(const Picture& a, const Picture& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
        sum += d * d;
    }
    if (sum == 0.0) return std::numeric_limits<double>::infinity();
    double mse = sum / static_cast<double>(a.pixels.size());
    // If every sample differs by 1, mse is 1 and the result about 48.13 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool haveCommand(const std::string& name) {
    return std::system(("command -v " + quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace testutil
