// Prints the kernel variant the encoder picks on this processor and the variants
// the processor can run, for the benchmark report.
#include <cstdio>
#include <initializer_list>

#include "jpeg/encode/jpegenc.h"

int main() {
    std::printf("%s (supported:", kernelVariantName(activeKernelVariant()));
    for (KernelVariant variant : {KernelVariant::scalar, KernelVariant::avx2})
        if (kernelVariantSupported(variant)) std::printf(" %s", kernelVariantName(variant));
    std::printf(")\n");
    return 0;
}
