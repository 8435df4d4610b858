// Emptying a device's volatile write cache: an empty write with a
// pre-flush, which submission completes at once on a device without a
// cache.
#include <orvek/bio.h>
#include <orvek/blkdev.h>

namespace orvek {

int blkdev_issue_flush(block_device* bdev)
{
    // A super block without a device (the fsync of a memory file system)
    // has no cache to empty.
    if (!bdev)
        return 0;
    bio b;
    bio_init(&b, bdev, nullptr, 0, REQ_OP_WRITE | OPF_PREFLUSH);
    return submit_bio_wait(&b);
}

}  // namespace orvek
