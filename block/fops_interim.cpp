// TODO(interim): block-device inodes before the block layer exists: their
// files open nothing; their page cache is served through buffer heads, each
// file block being the device block of the same number, and the inode's
// private pointer leads back to its device.
#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/fs.h>

namespace orvek {

const file_operations def_blk_fops = {};

block_device* I_BDEV(inode* ino) { return static_cast<block_device*>(ino->i_private); }

namespace {

int blkdev_get_block(inode* ino, sector_t iblock, buffer_head* bh, int)
{
    bh->b_bdev = I_BDEV(ino);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

int blkdev_read_folio(file*, folio* f) { return block_read_full_folio(f, blkdev_get_block); }

int blkdev_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, blkdev_get_block, wbc); }

}  // namespace

const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .read_folio = blkdev_read_folio,
    .dirty_folio = block_dirty_folio,
    .invalidate_folio = block_invalidate_folio,
    .is_partially_uptodate = block_is_partially_uptodate,
};

}  // namespace orvek
