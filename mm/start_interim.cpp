// TODO(interim): the memory entry points of start-up whose owners (the page
// cache and the low-memory bound) do not exist yet.
#include <orvek/memblock.h>
#include <orvek/slab.h>
#include <orvek/mm.h>

namespace orvek {

[[gnu::weak]] void pagecache_init() {}
[[gnu::weak]] unsigned long min_low_pfn;

}  // namespace orvek
