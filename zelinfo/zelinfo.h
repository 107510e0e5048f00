// zelinfo: a look inside pictures without converting them.
//
// For each file one line on standard output: a hybrid file's size, colours,
// the number of flat blocks (GIF stream) and busy blocks (JPEG stream) and the
// size of both streams; a JPEG file's kind of coding, size, components and
// sampling; a GIF file's version, size and colours (of its first image) and,
// when it holds more than one, the number of images; anything else is named as
// not a picture. A JPEG file whose three components are red, green and blue
// rather than YCbCr says so. With -m the block map of one hybrid file is also written as a
// GIF picture of one pixel per 16 x 8 block (1, white: GIF stream; 0, black:
// JPEG stream).
//
// Files are identified by their first bytes exactly as dexolan does, and read
// with dexolan's readers and limits (openHybrid of hybrid/, readGifHeader,
// readJPEgHeader): what zelinfo accepts, dexolan can open. Only the pixel data
// is left unread. A plain JPEG file is described from its frame header by a
// marker walk of its own (frame.cpp), so that progressive, lossless and
// hierarchical files, which the decoder refuses, are still named.
//
// Failures follow the shared failure model (common/failure.h): a routine records
// its message and returns 0; zelinfoMain prints it after the file name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// ---- JPEG frame header (frame.cpp) ----

struct JpegFrameInfo {
    int sofMarker = 0;          // 0xC0 ... 0xCF, the first frame's marker
    bool hierarchical = false;  // a DHP segment came first, or a differential frame
    int precision = 0;          // bits per sample
    uint16_t width = 0, height = 0;
    int componentCount = 0;
    uint8_t hSampling[255] = {}, vSampling[255] = {};
    // Three components that are red, green and blue, as the decoder takes them
    // (jpegComponentsAreRgb), rather than YCbCr.
    bool rgb = false;
};

// Reads the markers of the JPEG stream at the file's position (its SOI first) up
// to the first frame header, stepping over every other segment by its length.
// Returns 1 with info filled, 0 with a failure recorded when the stream ends or
// is broken before a frame header, or the frame header is malformed. For three
// components the walk goes on to the first scan, for the markers that tell
// what the components are; whatever it meets there is no failure.
int16_t readJpegFrame(FILE* file, JpegFrameInfo& info);

// The kind of coding a frame stands for: "baseline", "extended", "arithmetic",
// "progressive", "lossless", "progressive arithmetic", "lossless arithmetic",
// each of the last five (and "extended") preceded by "hierarchical " in a
// hierarchical stream ("hierarchical" alone for a plain sequential one).
std::string jpegKindName(const JpegFrameInfo& info);

// ---- Describing files (describe.cpp) ----

// Identifies and reads one file and sets line to its description (without the
// name and without a newline). With mapName set the file must be a hybrid file,
// and its block map is written there as a GIF picture. Returns 1, or 0 with a
// failure recorded (a file that cannot be read, a damaged picture, a map that
// cannot be written: the map file is then removed).
int16_t describeFile(const char* name, const char* mapName, std::string& line);

// ---- The program (cli.cpp) ----

// Options, then one line per file. Returns the exit status: 0, or 1 after a
// usage error or when any file could not be read.
int zelinfoMain(int argc, char** argv);
