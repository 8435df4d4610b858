// TODO(interim): the memory entry points of start-up whose owners (reverse
// mappings, the memory-mapping layer's initial map and the low-memory bound)
// do not exist yet.
#include <orvek/memblock.h>
#include <orvek/slab.h>
#include <orvek/mm.h>

namespace orvek {

[[gnu::weak]] void anon_vma_init() {}
[[gnu::weak]] unsigned long min_low_pfn;
[[gnu::weak]] void setup_initial_init_mm(void*, void*, void*, void*) {}

}  // namespace orvek
