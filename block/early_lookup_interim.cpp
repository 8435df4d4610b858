// TODO(interim): looking up a root device before the block layer exists:
// there are no disks, so no name resolves and there are no partitions to
// list.
#include <orvek/blkdev.h>
#include <orvek/errno.h>

namespace orvek {

int early_lookup_bdev(const char*, dev_t*) { return -ENODEV; }

void printk_all_partitions() {}

}  // namespace orvek
