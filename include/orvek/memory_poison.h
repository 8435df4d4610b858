// Allocator poisoning: an allocator marks memory it frees as poisoned and
// memory it hands out as usable, so that a memory checker (AddressSanitizer on
// the host test platform) reports any access to freed memory. A target
// without such a checker supplies no header and both calls do nothing.
#pragma once

#include <orvek/types.h>

#if __has_include(<orvek/arch/memory_poison.h>)
#include <orvek/arch/memory_poison.h>
#else
namespace orvek {
inline void arch_poison_memory(const volatile void*, size_t) {}
inline void arch_unpoison_memory(const volatile void*, size_t) {}
}  // namespace orvek
#endif
