// TODO(interim): the low-memory bound of start-up, whose owner does not
// exist yet.
#include <orvek/memblock.h>
#include <orvek/slab.h>
#include <orvek/mm.h>

namespace orvek {

[[gnu::weak]] unsigned long min_low_pfn;

}  // namespace orvek

