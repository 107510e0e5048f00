// Prints the kernel variants the encoder, mirvane's block classification and
// dexolan's decoding and dithering pick on this processor and the variants the
// processor can run, for the benchmark report.
#include <cstdio>

#include "colour/colourstages.h"
#include "jpeg/decode/jpegdecint.h"
#include "jpeg/encode/jpegenc.h"
#include "jpeg/encode/testhooks.h"
#include "mirvane/mirvane.h"

int main() {
    std::printf("%s (supported:", fdctKernelName());
    for (int k = 0; k < fdctKernelCount; k++)
        if (fdctKernels[k].supported()) std::printf(" %s", fdctKernels[k].name);
    std::printf("), unit fill %s, zig-zag order %s, Huffman coder %s, block colours %s\n", unitFillKernelName(),
                zigzagKernelName(), huffCoderKernelName(), colourCountKernelName());
    std::printf("  dithering: %s (supported:", activeDitherKernel().name);
    for (int k = 0; k < ditherKernelCount; k++)
        if (ditherKernels[k].supported()) std::printf(" %s", ditherKernels[k].name);
    std::printf(")\n  decoding: inverse DCT %s, 4:2:0 colour rows %s\n", idctKernelName(), pairRowKernelName());
    return 0;
}
