// Allocator poisoning on the simulated board: memory that an allocator has
// freed (or not yet handed out) is marked for AddressSanitizer, so that any
// access to it is reported where it happens.
#pragma once

#include <orvek/types.h>

extern "C" {
void __asan_poison_memory_region(void const volatile* addr, __SIZE_TYPE__ size);
void __asan_unpoison_memory_region(void const volatile* addr, __SIZE_TYPE__ size);
}

namespace orvek {

inline void arch_poison_memory(const volatile void* addr, size_t size) { __asan_poison_memory_region(addr, size); }
inline void arch_unpoison_memory(const volatile void* addr, size_t size) { __asan_unpoison_memory_region(addr, size); }

}  // namespace orvek
