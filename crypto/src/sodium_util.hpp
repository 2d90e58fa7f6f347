#pragma once

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace crypto::detail {

// libsodium picks its fastest implementations in sodium_init(); without it the
// library cannot be trusted to be usable, so failure ends the process.
inline void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fprintf(stderr, "vistrel crypto: libsodium failed to initialise\n");
        std::abort();
    }
}

}  // namespace crypto::detail
