// Assembling a hybrid file.
//
// The two streams are finished in their temporary files before the file is
// assembled, so their lengths are known only by copying them: the header goes
// out with zero offsets, the positions are noted as the streams are appended,
// and the two offsets are patched in at the end. A reader takes the offsets from
// the header; they always equal 32 + block map size and that plus the JPEG length.
#include "hybrid/hybrid.h"

#include <cstdlib>

#include "common/byteio.h"
#include "common/failure.h"
#include "common/files.h"

bool copyFileInto(FILE* out, const char* name) {
    FILE* in = std::fopen(name, "rb");
    if (in == nullptr) return panicFormat("Can't open %s for reading\n", name);
    bool ok = copyWholeFile(in, name, out, "Out Memory\n", "Disk Full\n", false);
    std::fclose(in);
    return ok;
}

static bool diskFull() {
    panic("Disk Full\n");
    return false;
}

bool writeHybridFile(FILE* out, uint16_t width, uint16_t height, int16_t colourCount, const uint8_t* blockMap,
                     const char* jpegStreamName, const char* gifStreamName) {
    size_t mapSize = blockMapRows(height) * blockMapColumns(width);
    std::fwrite(hybridMagic, 1, sizeof hybridMagic, out);
    putWordMoto(0, out);
    putWordMoto(width, out);
    putWordMoto(height, out);
    putWordMoto(static_cast<uint16_t>(colourCount), out);
    for (int i = 0; i < 5; i++) putLongMoto(0, out);
    if (std::fwrite(blockMap, 1, mapSize, out) != mapSize || std::ferror(out)) return diskFull();

    long jpegOffset = std::ftell(out);
    if (!copyFileInto(out, jpegStreamName)) return false;
    long gifOffset = std::ftell(out);
    if (!copyFileInto(out, gifStreamName)) return false;
    // Offsets are 32-bit fields; a file past 2 GB cannot be described.
    if (jpegOffset < 0 || gifOffset < 0 || gifOffset > INT32_MAX) return diskFull();

    if (std::fseek(out, 12, SEEK_SET) != 0) return diskFull();
    putLongMoto(static_cast<int32_t>(jpegOffset), out);
    putLongMoto(static_cast<int32_t>(gifOffset), out);
    if (std::ferror(out)) return diskFull();
    return true;
}
