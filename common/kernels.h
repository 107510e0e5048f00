// Kernels chosen at run time: the processor's features (common/cpufeatures.cpp)
// and the choice from a kernel table.
#pragma once

// Whether this processor, and the system with it, runs AVX2; AVX-512 in the set
// every AVX-512 kernel here is built for (F, BW and VL); the bit manipulation
// sets BMI1 and BMI2. Usable from static initializers (the features are read
// first). false off x86.
bool processorHasAvx2();
bool processorHasAvx512();
bool processorHasBmi2();
// SSE2 (every x86-64 processor has it); the vector sets above with BMI1 and BMI2.
bool processorHasSse2();
bool processorHasAvx2AndBmi2();
bool processorHasAvx512AndBmi2();
// AVX-512 as above with VBMI's byte permutations.
bool processorHasAvx512Vbmi();
// WebAssembly SIMD (128-bit): true in a module built with -msimd128, which runs
// only where the engine has it (the page picks the module); false elsewhere.
bool processorHasWasmSimd();
// The supported() of a table's plainest kernel, which runs everywhere.
inline bool anyProcessor() { return true; }

// The last kernel of a table listed from the plainest (always supported) to the
// widest whose supported() holds.
template <class Kernel>
const Kernel* bestSupportedKernel(const Kernel* kernels, int count) {
    const Kernel* best = &kernels[0];
    for (int i = 1; i < count; i++)
        if (kernels[i].supported()) best = &kernels[i];
    return best;
}
