// dexolan: JPEG, hybrid and GIF files back to GIF pictures.
//
// The batch driver (batch.cpp) reads the options, expands the file patterns,
// identifies every match by its first bytes, asks before replacing an output
// and calls convertToGif. convertToGif (convert.cpp) takes one of four routes:
//   - GIF file: copied byte for byte;
//   - grayscale JPEG: decoded band by band, the gray levels are the indices of
//     a 256-level gray palette (one pass);
//   - colour JPEG: decoded once into a temporary RAW file while its colours are
//     counted, a median-cut palette of at most 256 colours chosen, then the RAW
//     file read back and dithered (Floyd-Steinberg) to that palette;
//   - hybrid file (hybrid.cpp): rebuilt block by block from its GIF and JPEG
//     streams as its blockMap says, and dithered to the palette of its GIF stream.
// The hybrid container is described in mirvane/mirvane.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The version shown in the banner is versionString (common/common.h).

// ---- Program state (batch.cpp) ----

// autoReplace (-a) and killSource (-k) are shared with mirvane: cli/cli.h.

// The whole program: options, file pass. Returns the exit status (or exits
// from inside for 'q' at a question and for a fatal failure).
int dexolanMain(int argc, char** argv);

// First-byte tests (convert.cpp): 1 when the file begins with "zel1" / with
// FF D8 FF, else 0 (also when it cannot be opened or is too short).
int16_t checkHybrid(const char* name);
int16_t checkJPEG(const char* name);

// ---- Per-file conversion (convert.cpp, hybrid.cpp) ----

// Rows per band: the JPEG decoder's MCU height, 8 for the RAW pass and hybrids.
extern uint16_t readHeight;

// Converts one file and draws its progress line. 1: converted, copied or passed
// over (and, under killSource, the input deleted). 0: error and errorText say
// why; decoder tables, files and temporary files are already released.
int16_t convertToGif(const char* inputName, const char* outputName);

// The hybrid route, after the names have been printed: rebuilds the picture
// from both streams and writes the GIF. Same result convention.
int16_t convertHybrid(const char* inputName, const char* outputName);

// What openHybrid learns from a hybrid file before its pixel data.
struct HybridLayout {
    uint16_t width = 0, height = 0;
    uint16_t colourCount = 0;               // as the header gives it
    int32_t jpegOffset = 0, gifOffset = 0;  // where the streams start
    int32_t fileSize = 0;
    size_t mapRows = 0, mapColumns = 0;     // blockMap is mapRows x mapColumns bytes
    const uint8_t* blockMap = nullptr;      // valid until closeHybrid
    int16_t gifColourCount = 0;             // palette of the GIF stream, room for 256
    uint8_t palette[256 * 3] = {};
    int16_t densityX = 0, densityY = 0, densityUnit = 0;
    bool greyJpeg = false;                  // the JPEG stream delivers gray levels
    int32_t gifPosition = 0, jpegPosition = 0;  // where each stream's pixel data starts
};

// Opens a hybrid file and reads everything up to the pixel data: the header,
// blockMap, the GIF stream's header and the JPEG stream's markers, all checked
// (size of both streams, offsets inside the file, 16 x 8 coding units). On
// success the GIF reader and the JPEG decoder are open on the file and the
// layout is filled; closeHybrid releases everything, on every path. 0: error and
// errorText say why, and nothing is held.
int16_t openHybrid(const char* inputName, HybridLayout& layout);
void closeHybrid();

// One pass over a picture on two threads, band by band (readHeight rows, the
// last band shorter): a helper thread runs read(rows, slot) and, unless read
// failed, work(rows, slot); this thread takes the bands in order and, for each,
// draws its dots (at most dotLimit on the line) and runs finish(rows, slot), just
// as the loop on one thread does after the dots. A failure of read or work (in
// the helper's own failure state; work is not run after a failed read) travels
// with its band and is raised here after that band's dots; a failure here
// stops the helper. Slots hold slotBytes each,
// 3 of them or as many as fit 4 MB (at least 1). Returns false when no helper
// thread or slot memory can be had, with nothing done (the caller then runs the
// loop on one thread); otherwise ok tells whether the pass succeeded (if not,
// the failure state says why).
using BandStep = std::function<void(uint16_t rows, uint8_t* slot)>;
bool runOnTwoThreads(uint16_t height, size_t slotBytes, int dotLimit, const BandStep& read, const BandStep& work,
                     const BandStep& finish, bool& ok);

// Creates (truncates) the output once before a writer opens it, so that a name
// that cannot be written fails with a message naming the file.
bool outputCreatable(const char* outputName);
