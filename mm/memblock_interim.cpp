// TODO(interim): the memory regions of the boot-time allocator, recorded
// without overlap checks or merging, until the allocator exists.
#include <orvek/errno.h>
#include <orvek/memblock.h>

namespace orvek {

namespace {

constexpr int MAX_REGIONS = 16;

struct region {
    phys_addr_t base;
    phys_addr_t size;
};

region regions[MAX_REGIONS];
int region_count;

}  // namespace

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return 0;
    if (region_count == MAX_REGIONS)
        return -ENOMEM;
    regions[region_count++] = {base, size};
    return 0;
}

phys_addr_t memblock_phys_mem_size()
{
    phys_addr_t total = 0;
    for (int i = 0; i < region_count; ++i)
        total += regions[i].size;
    return total;
}

}  // namespace orvek
