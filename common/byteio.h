// Byte-order field I/O on stdio streams (common/byteio.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

// Moto: most significant byte first (JPEG, RAW, hybrid). Intel: least significant
// first (GIF). The getters read exactly 2 (or 4) bytes whatever they are; at end
// of data the -1 of getc fills the word (see byteio.cpp).

uint16_t getWordMoto(FILE* stream);
int32_t getLongMoto(FILE* stream);
void putWordMoto(uint16_t value, FILE* stream);
void putLongMoto(int32_t value, FILE* stream);
uint16_t getWordIntel(FILE* stream);
void putWordIntel(uint16_t value, FILE* stream);
