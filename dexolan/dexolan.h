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

#include <cstdint>

// The version shown in the banner is versionString (common/common.h).

// ---- Program state (batch.cpp) ----

// autoReplace (-a) and killSource (-k) are shared with mirvane: common/common.h.

// The whole program: options, file pass. Returns the exit status (or exits
// from inside for 'q' at a question and for a fatal failure).
int dexolanMain(int argc, char** argv);

// First-byte tests: 1 when the file begins with "zel1" / with FF D8 FF, else 0
// (also when it cannot be opened or is too short).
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

// Creates (truncates) the output once before a writer opens it, so that a name
// that cannot be written fails with a message naming the file.
bool outputCreatable(const char* outputName);
