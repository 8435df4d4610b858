// The cache description hooks of the simulated board, which, as the board,
// describes no caches to the cache-information code.
#include <orvek/cacheinfo.h>
#include <orvek/errno.h>

namespace orvek {

int init_cache_level(unsigned int) { return -ENOENT; }
int populate_cache_leaves(unsigned int) { return -ENOENT; }

}  // namespace orvek
