// Allocator poisoning on the simulated board: memory that an allocator has
// freed (or not yet handed out) is marked for AddressSanitizer, so that any
// access to it is reported where it happens.
#pragma once

#include <orvek/types.h>

// GCC says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang
// (the fuzz build) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORVEK_SANITIZE_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEK_SANITIZE_ADDRESS 1
#endif
#endif

#if defined(ORVEK_SANITIZE_ADDRESS)
extern "C" {
void __asan_poison_memory_region(void const volatile* addr, __SIZE_TYPE__ size);
void __asan_unpoison_memory_region(void const volatile* addr, __SIZE_TYPE__ size);
}
#endif

namespace orvek {

// Builds without AddressSanitizer (the benchmarks) have nothing to mark.
#if defined(ORVEK_SANITIZE_ADDRESS)
inline void arch_poison_memory(const volatile void* addr, size_t size) { __asan_poison_memory_region(addr, size); }
inline void arch_unpoison_memory(const volatile void* addr, size_t size) { __asan_unpoison_memory_region(addr, size); }
#else
inline void arch_poison_memory(const volatile void*, size_t) {}
inline void arch_unpoison_memory(const volatile void*, size_t) {}
#endif

}  // namespace orvek
