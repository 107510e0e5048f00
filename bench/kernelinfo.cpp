// Prints the kernel variants the encoder, mirvane's block classification and
// dexolan's decoding and dithering pick on this processor and the variants the
// processor can run, for the benchmark report.
#include <cstdio>
#include <initializer_list>

#include "colour/colourstages.h"
#include "jpeg/decode/jpegdecint.h"
#include "jpeg/encode/jpegenc.h"
#include "mirvane/mirvane.h"

int main() {
    std::printf("%s (supported:", kernelVariantName(activeKernelVariant()));
    for (KernelVariant variant : {KernelVariant::scalar, KernelVariant::avx2, KernelVariant::avx512})
        if (kernelVariantSupported(variant)) std::printf(" %s", kernelVariantName(variant));
    std::printf("), unit fill %s, zig-zag order %s, Huffman coder %s, block colours %s\n", unitFillKernelName(),
                zigzagKernelName(), huffCoderKernelName(), colourCountKernelName());
    std::printf("  dithering: %s (supported:", ditherKernelName(activeDitherKernel()));
    for (DitherKernel variant : {DitherKernel::scalar, DitherKernel::sse2, DitherKernel::avx2, DitherKernel::avx512})
        if (ditherKernelSupported(variant)) std::printf(" %s", ditherKernelName(variant));
    std::printf(")\n  decoding: inverse DCT %s, 4:2:0 colour rows %s\n", idctKernelName(), pairRowKernelName());
    return 0;
}
