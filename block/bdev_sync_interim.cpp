// TODO(interim): writing block devices back, until the block layer has
// block-device inodes: no device has a page cache of its own to write.
#include <orvek/blkdev.h>

namespace orvek {

int sync_blockdev(block_device*) { return 0; }
int sync_blockdev_nowait(block_device*) { return 0; }
void sync_bdevs(bool) {}

}  // namespace orvek
