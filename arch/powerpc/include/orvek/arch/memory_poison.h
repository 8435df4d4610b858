// Allocator poisoning on the board: there is no memory checker, so marking
// memory freed or handed out does nothing.
#pragma once

#include <orvek/types.h>

namespace orvek {

inline void arch_poison_memory(const volatile void*, size_t) {}
inline void arch_unpoison_memory(const volatile void*, size_t) {}

}  // namespace orvek
