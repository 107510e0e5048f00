// Byte-order field I/O on stdio streams, one byte at a time.
//
// The compositions differ only at end of data, where getc returns -1 (all bits
// set): in getWordMoto a missing second byte takes over the whole word (0xFFFF);
// in getWordIntel a missing second byte gives 0xFF00 | first, and a missing first
// byte gives 0xFFFF. Callers that must detect a short file compare positions.
#include "common/byteio.h"

uint16_t getWordMoto(FILE* stream) {
    int first = std::getc(stream);
    int second = std::getc(stream);
    return static_cast<uint16_t>(((first & 0xFF) << 8) | static_cast<uint16_t>(second));
}

int32_t getLongMoto(FILE* stream) {
    uint32_t high = getWordMoto(stream);
    uint32_t low = getWordMoto(stream);
    return static_cast<int32_t>((high << 16) | low);
}

void putWordMoto(uint16_t value, FILE* stream) {
    std::putc(value >> 8, stream);
    std::putc(value & 0xFF, stream);
}

void putLongMoto(int32_t value, FILE* stream) {
    uint32_t v = static_cast<uint32_t>(value);
    putWordMoto(static_cast<uint16_t>(v >> 16), stream);
    putWordMoto(static_cast<uint16_t>(v & 0xFFFF), stream);
}

uint16_t getWordIntel(FILE* stream) {
    int first = std::getc(stream);
    int second = std::getc(stream);
    return static_cast<uint16_t>(static_cast<uint16_t>(first) | ((second & 0xFF) << 8));
}

void putWordIntel(uint16_t value, FILE* stream) {
    std::putc(value & 0xFF, stream);
    std::putc(value >> 8, stream);
}
