// Helpers shared by the library's primitives.
#pragma once

#include <cstddef>

namespace orvek {

// Clears key material so that the store is not dropped as dead.
inline void crypto_wipe(void* p, size_t n)
{
    __builtin_memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace orvek
