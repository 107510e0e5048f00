// Entropy coder selection. The coding type chosen by setJPEgOutOpts decides the
// frame marker, the coder started with a stream, the coder every block goes
// through and the coder flushed at the end; each of these choices is made here
// and nowhere else.
#include "jpeg/encode/encoder.h"

uint8_t frameMarker() {
    return jpegOutOptions.codingType == codingArithmetic ? 0xC9 : 0xC0;
}

void startEntropyCoder(int16_t componentCount) {
    switch (jpegOutOptions.codingType) {
    case codingHuffman:
        initHuffEncode();
        break;
    case codingArithmetic:
        initArithEncode(componentCount);  // statistics per component
        break;
    default:
        break;
    }
}

void encodeBlock(int16_t component, const int16_t* block) {
    switch (jpegOutOptions.codingType) {
    case codingHuffman:
        if (codingThreadRunning())
            queueBlock(component, block);
        else
            huffEncode(component, block, jpegOut.stream);
        break;
    case codingArithmetic:
        arithEncode(component, block, jpegOut.stream);
        break;
    default:
        break;
    }
}

void finishEntropyCoder() {
    switch (jpegOutOptions.codingType) {
    case codingHuffman:
        padCode(jpegOut.stream);
        break;
    case codingArithmetic:
        finishArithEncode(jpegOut.stream);
        break;
    default:
        break;
    }
}
