// TODO(interim): writing block devices back, until the block layer keeps a
// list of open devices: a device's own page cache is written when the
// caller names the device, and sync_bdevs finds none to write.
#include <orvek/blkdev.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>

namespace orvek {

int sync_blockdev(block_device* bdev)
{
    if (!bdev || !bdev->bd_inode)
        return 0;
    return filemap_write_and_wait_range(bdev->bd_inode->i_mapping, 0, static_cast<loff_t>(~0ull >> 1));
}

int sync_blockdev_nowait(block_device* bdev)
{
    if (!bdev || !bdev->bd_inode)
        return 0;
    return filemap_flush(bdev->bd_inode->i_mapping);
}

void sync_bdevs(bool) {}

}  // namespace orvek
