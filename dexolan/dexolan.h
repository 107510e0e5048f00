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
// The hybrid file is described in hybrid/hybrid.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "hybrid/hybrid.h"

// The version shown in the banner is versionString (common/version.h).

// ---- Program state (batch.cpp) ----

// autoReplace (-a) and killSource (-k) are shared with mirvane: cli/cli.h.

// The whole program: options, file pass. Returns the exit status (or exits
// from inside for 'q' at a question and for a fatal failure).
int dexolanMain(int argc, char** argv);

// First-byte tests (convert.cpp): 1 when the file begins with "zel1" / with
// FF D8 FF, else 0 (also when it cannot be opened or is too short).
int16_t checkHybrid(const char* name);
int16_t checkJPEG(const char* name);

// ---- Per-file conversion (convert.cpp) ----

// Rows per band: the JPEG decoder's MCU height, 8 for the RAW pass and hybrids.
extern uint16_t readHeight;

// Converts one file and draws its progress line. 1: converted, copied or passed
// over (and, under killSource, the input deleted). 0: error and errorText say
// why; decoder tables, files and temporary files are already released.
int16_t convertToGif(const char* inputName, const char* outputName);

// The hybrid route, after the names have been printed: rebuilds the picture
// from both streams and writes the GIF. Same result convention.
int16_t convertHybrid(const char* inputName, const char* outputName);

// ---- Rebuilding a hybrid picture (hybrid.cpp) ----

// Rebuilding a hybrid picture band by band from its two streams, opened by
// openHybrid (hybrid/hybrid.h): where each stream stands between blocks.
struct HybridRebuild {
    enum class Stream { none, gif, jpeg };
    const HybridLayout* layout = nullptr;
    int32_t gifPosition = 0, jpegPosition = 0;
    Stream current = Stream::none;  // the stream the file was last moved to
    uint8_t colours[256][4] = {};   // the palette's colours, 4 bytes apart (the fourth unused)
};
void startHybridRebuild(HybridRebuild& rebuild, const HybridLayout& layout);
// The next band, rows row .. row + h - 1 (h at most 8, bands in order), block by
// block into rgb: 3 bytes a pixel (red, green, blue), rows stride bytes apart. A
// flat block's pixels are its GIF stream's palette colours, a busy block's the JPEG
// decoder's (its gray levels thrice for a gray stream). false on a failure (then in
// the failure state).
bool rebuildHybridBand(HybridRebuild& rebuild, uint32_t row, uint16_t h, uint8_t* rgb, size_t stride);

// ---- The true-colour picture (truecolour.cpp) ----

// The kind of a file by its first bytes, tested in dexolan's order: GIF (6 bytes,
// "GIF" first), hybrid ("zel1"), JPEG (FF D8 FF).
enum class PictureKind { other, hybrid, jpeg, gif };
PictureKind pictureKindOf(const void* head, size_t size);

// Called once the picture's kind and size are known, before its first band.
// false stops the decoding (the callee records why, if it wants a message).
using TrueColourStart = std::function<bool(PictureKind kind, uint16_t width, uint16_t height)>;
// A finished band: rows rows from row top (bands in order, top to bottom), red,
// green and blue a pixel, rows stride bytes apart, valid during the call. false
// stops the decoding, as above.
using TrueColourBand = std::function<bool(uint32_t top, uint16_t rows, const uint8_t* rgb, size_t stride)>;

// The best picture a file holds, with no palette and no dithering: a hybrid
// file's flat blocks exactly as its GIF stream holds them and its busy blocks as
// the JPEG decoder gives them, a JPEG file's decoded pixels, a GIF file's first
// image through its colour table. Bands of 8 rows (a JPEG file's: its MCU
// height). file is read from its start and taken over (closed on every path);
// again, when not null, is a second stream over the same bytes (taken over too),
// from which a hybrid file's GIF stream is read on a thread of its own beside the
// JPEG stream where a helper thread pays; name is used in messages only. 1 when the whole picture was delivered; 0 when a
// callback stopped it or on a failure, with the failure state set as the
// readers set it for dexolan (and "Not a JPEG File", skipped, when the file is
// none of the three kinds). Everything held is released before it returns.
int16_t decodeTrueColour(FILE* file, FILE* again, const char* name, const TrueColourStart& start,
                         const TrueColourBand& band);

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
