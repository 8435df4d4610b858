// TODO(interim): strict invalidation before truncation and invalidation
// exist: the clean, unlocked, unmapped folios of the range that nobody else
// holds are dropped, and -EBUSY reports any other (nothing is unmapped or
// written back first).
#include <orvek/errno.h>
#include <orvek/pagemap.h>

namespace orvek {

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end)
{
    unsigned long failed = 0;
    mapping_try_invalidate(mapping, start, end, &failed);
    return failed ? -EBUSY : 0;
}

}  // namespace orvek
