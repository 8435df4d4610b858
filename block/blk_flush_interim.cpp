// TODO(interim): flushing a device's write cache, until the block layer has
// request queues: no device has a cache to empty, so the flush succeeds.
#include <orvek/blkdev.h>

namespace orvek {

int blkdev_issue_flush(block_device*) { return 0; }

}  // namespace orvek
