// Helpers shared by the library's primitives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvek {

// Clears key material so that the store is not dropped as dead. The usual
// case, a small word-aligned buffer of a size known here, takes one store
// per word in line instead of a call.
[[gnu::always_inline]] inline void crypto_wipe(void* p, size_t n)
{
    if (__builtin_constant_p(n) && n % 4 == 0 && n <= 128 && reinterpret_cast<uintptr_t>(p) % 4 == 0) {
        auto* w = static_cast<volatile uint32_t*>(p);
#pragma GCC unroll 32
        for (size_t i = 0; i < n / 4; ++i)
            w[i] = 0;
        return;
    }
    __builtin_memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace orvek
