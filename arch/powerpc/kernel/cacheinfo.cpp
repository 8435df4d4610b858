// The architecture's cache description hooks. The processor's caches are
// not described to the cache-information code, so there are no leaves.
#include <orvek/cacheinfo.h>
#include <orvek/errno.h>

namespace orvek {

int init_cache_level(unsigned int) { return -ENOENT; }
int populate_cache_leaves(unsigned int) { return -ENOENT; }

}  // namespace orvek
