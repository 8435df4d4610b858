/*
 * Replaces two memblock functions through the linker's symbol wrapping: calls arrive at the
 * __wrap_ names and go on to the __real_ ones unless `active` is set. A block must be freed with
 * `active` as it was when allocated, or heap and memblock get mixed. The caller resets the
 * counters between cases.
 */
#include "boot_allocator.h"

#include <cstdlib>
#include <cstring>

#include <orvek/memblock.h>

namespace test_boot_allocator {

bool active;
int fail_at;
std::size_t limit = 64u << 20;
int allocations;
int frees;

}  // namespace test_boot_allocator

namespace tba = test_boot_allocator;

extern "C" void* __real__ZN5orvek22memblock_alloc_try_nidEjjjji(unsigned, unsigned, unsigned, unsigned, int);
extern "C" void __real__ZN5orvek13memblock_freeEPvj(void*, std::size_t);

extern "C" void* __wrap__ZN5orvek22memblock_alloc_try_nidEjjjji(unsigned size, unsigned align, unsigned min_addr,
                                                                 unsigned max_addr, int nid)
{
    if (!tba::active)
        return __real__ZN5orvek22memblock_alloc_try_nidEjjjji(size, align, min_addr, max_addr, nid);
    // Counts before deciding, so failed calls count too and a fail_at of 0 matches none.
    if (++tba::allocations == tba::fail_at || size > tba::limit)
        return nullptr;
    std::size_t a = align < 16 ? 16 : align;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 16 become 112.
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p)
        std::memset(p, 0, size);
    return p;
}

extern "C" void __wrap__ZN5orvek13memblock_freeEPvj(void* ptr, std::size_t size)
{
    if (!tba::active) {
        __real__ZN5orvek13memblock_freeEPvj(ptr, size);
        return;
    }
    ++tba::frees;
    std::free(ptr);
}
