// Boot-time allocations of the option handlers and start-up steps under test:
// there is no booted board behind them, so they come from the host's heap
// (see test.cmake).
#include <cstdlib>
#include <cstring>

extern "C" void* __wrap__ZN5orvek22memblock_alloc_try_nidEjjjji(unsigned size, unsigned align, unsigned, unsigned, int)
{
    std::size_t a = align < 16 ? 16 : align;
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p)
        std::memset(p, 0, size);
    return p;
}
