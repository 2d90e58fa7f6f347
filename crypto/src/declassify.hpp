// Marks bytes that were computed from secrets but are public by design (the
// algorithm publishes them) as such for Valgrind's memcheck. The constant-time
// test runs the algorithms under memcheck with the secret inputs marked
// undefined; without this mark it would report every branch on such public
// bytes (rejection sampling of the public matrix, for one). Outside Valgrind
// the mark is a few instructions that change nothing; in a build without
// Valgrind's headers it is empty.
#pragma once

#include <cstddef>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace crypto {

inline void declassify([[maybe_unused]] const void* bytes, [[maybe_unused]] std::size_t size) noexcept {
#if __has_include(<valgrind/memcheck.h>)
    (void)VALGRIND_MAKE_MEM_DEFINED(bytes, size);
#endif
}

}  // namespace crypto
