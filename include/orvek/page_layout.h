// Pages and the kernel's linear map, the same on the board and on the host
// test platform that models it: low memory from memstart_addr (0 on the
// supported boards) is mapped at 0xc0000000, so physical address p is kernel
// address 0xc0000000 + p for every byte of low memory.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr unsigned long PAGE_OFFSET = 0xc0000000ul;
// User addresses lie below the kernel's.
constexpr unsigned long TASK_SIZE = 0xc0000000ul;

inline phys_addr_t __pa(const volatile void* kaddr) { return phys_addr_t(uintptr_t(kaddr) - PAGE_OFFSET); }
inline void* __va(phys_addr_t paddr) { return reinterpret_cast<void*>(uintptr_t(paddr) + PAGE_OFFSET); }

// The smallest order of pages that holds size bytes.
inline unsigned get_order(unsigned long size)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

}  // namespace orvek
