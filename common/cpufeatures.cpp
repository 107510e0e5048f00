// Processor features for the kernels chosen at run time. __builtin_cpu_supports
// also checks that the system saves the wider registers; __builtin_cpu_init
// records the features first, since the choice may be made by a static
// initializer that runs before the compiler's own.
#include "common/kernels.h"

bool processorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool processorHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

bool processorHasBmi2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

bool processorHasSse2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

bool processorHasAvx2AndBmi2() { return processorHasAvx2() && processorHasBmi2(); }

bool processorHasAvx512AndBmi2() { return processorHasAvx512() && processorHasBmi2(); }

bool processorHasAvx512Vbmi() {
#if defined(__x86_64__) || defined(__i386__)
    return processorHasAvx512() && __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

bool processorHasWasmSimd() {
#if defined(__wasm_simd128__)
    return true;
#else
    return false;
#endif
}
