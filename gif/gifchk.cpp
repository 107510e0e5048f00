// GIF signature test: the first 6 bytes are "GIF" and a version, "87a" or "89a".
// Reports nothing: a file that cannot be read is simply not a GIF file.
#include <cstring>

#include "gif/gif.h"

int16_t checkGif(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    char signature[6];
    size_t count = std::fread(signature, 1, sizeof signature, file);
    std::fclose(file);
    if (count < sizeof signature || std::memcmp(signature, "GIF", 3) != 0) return 0;
    return std::memcmp(signature + 3, "89a", 3) == 0 ? 89 : 1;
}
