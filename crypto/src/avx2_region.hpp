#pragma once

// Marks the part of a source file that is compiled for AVX2:
//
//   #include <immintrin.h>           // outside: the intrinsics carry their own targets
//   #include "avx2_region.hpp"
//   VISTREL_AVX2_BEGIN
//   ... kernels ...
//   VISTREL_AVX2_END
//
// Only the functions defined in between get AVX2 code; everything included
// before the region stays baseline x86-64. That is why this is not a -mavx2
// flag on the file: the flag would also build the inline and template code the
// file shares with the rest of the library (the standard library's among it)
// for AVX2, and the linker may keep that copy for every caller, which then
// faults on a CPU without AVX2. GCC scopes target options with a pragma; clang
// has no such pragma and applies the target attribute to each function instead.
// Callers reach the region only through the runtime CPU dispatch.

#if defined(__clang__)
#define VISTREL_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define VISTREL_AVX2_END _Pragma("clang attribute pop")
#elif defined(__GNUC__)
#define VISTREL_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define VISTREL_AVX2_END _Pragma("GCC pop_options")
#else
#error "no way known to compile a region for AVX2 with this compiler"
#endif
