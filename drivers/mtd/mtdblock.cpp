// mtdblock: 512-byte sectors of every MTD device on block major 31, with a
// one-erase-block cache that gathers writes smaller than an erase block and
// writes the block back (erased, then programmed) as a whole.
//
// Locking: sector reads and writes run under the device's `lock` (the
// translation layer takes it); flush and release take `cache_mutex` for the
// write-back.
#include <orvek/init.h>
#include <orvek/mtd/blktrans.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Serves 512-byte sector requests through one cached erase block per device. A sector write loads
// the surrounding block, patches it in memory and marks it dirty; the block goes to the flash when
// a write lands in another block, on a flush or on a release. Reads use the cached block when it
// covers them and otherwise go to the flash. The state tells what the buffer means: empty says to
// ignore it, clean that it was loaded and not changed, dirty that it is newer than the flash.
// Devices that need no erase bypass the cache.
enum cache_state { STATE_EMPTY, STATE_CLEAN, STATE_DIRTY };

// One record per MTD device. The translation layer is handed the embedded `mbd`, and mtdblk_of
// finds the way back from it to this record.
struct mtdblk {
    mtd_blktrans_dev mbd;
    // Opens not yet released: the first one resets the cache state, the last release frees the
    // buffer.
    int count;
    struct mutex cache_mutex;  // guards the cache (cache_data to state) for flush and release (see above)
    // Null until the first sector write after an open, so a device that is only read never ties up
    // a block of memory.
    u8* cache_data;
    // Byte positions on the device: 64 bits, as devices reach beyond 4 GiB.
    u64 cache_offset;
    // Erase block size in bytes, or 0 when the device needs no erase; 0 sends reads and writes
    // straight to the MTD layer.
    unsigned int cache_size;
    cache_state state;
};

mtdblk* mtdblk_of(mtd_blktrans_dev* dev) { return container_of(dev, mtdblk, mbd); }

// From the erase until the write ends, the block's contents exist only in `buf`, so callers must
// pass the image of the whole block.
int erase_write(mtd_device* mtd, u64 pos, unsigned int len, const u8* buf)
{
    erase_info erase{pos, len, MTD_FAIL_ADDR_UNKNOWN};
    int ret = mtd_erase(mtd, &erase);
    if (ret) {
        pr_warn("mtdblock: erase of region [0x%llx, 0x%x] on \"%s\" failed\n", (unsigned long long)pos, len,
                mtd->name);
        return ret;
    }
    size_t retlen = 0;
    ret = mtd_write(mtd, loff_t(pos), len, &retlen, buf);
    if (ret)
        return ret;
    // A short write counts as a failure even without an error code, since the tail of the block is
    // then erased but not programmed.
    return retlen != len ? -EIO : 0;
}

int write_cached_data(mtdblk* mtdblk)
{
    mtd_device* mtd = mtdblk->mbd.mtd;
    if (mtdblk->state != STATE_DIRTY)
        return 0;
    // Errors other than -EIO leave the state dirty, so a later flush, release or write to another
    // block tries this block again.
    int ret = erase_write(mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
    // An I/O error loses the block: the cache is not kept for a retry.
    if (!ret || ret == -EIO)
        mtdblk->state = STATE_EMPTY;
    return ret;
}

int do_cached_write(mtdblk* mtdblk, u64 pos, int len, const u8* buf)
{
    mtd_device* mtd = mtdblk->mbd.mtd;
    unsigned int sect_size = mtdblk->cache_size;
    if (!sect_size) {
        size_t retlen = 0;
        return mtd_write(mtd, loff_t(pos), size_t(len), &retlen, buf);
    }
    while (len > 0) {
        // With 64 KiB blocks, sector 300 is byte 153600: the block starts at 131072, the offset in
        // it is 22528, and the 512 bytes fit in the 43008 left. A longer span would be split at
        // the block end.
        u64 sect_start = (pos / sect_size) * sect_size;
        unsigned int offset = unsigned(pos - sect_start);
        unsigned int size = min(sect_size - offset, unsigned(len));
        if (size == sect_size) {
            // A whole block goes straight to the flash.
            int ret = erase_write(mtd, pos, size, buf);
            if (ret)
                return ret;
        } else {
            // The buffer holds one block, so a dirty one must be written before the load below
            // overwrites it. If that fails, the new data is refused.
            if (mtdblk->state == STATE_DIRTY && mtdblk->cache_offset != sect_start) {
                int ret = write_cached_data(mtdblk);
                if (ret)
                    return ret;
            }
            if (mtdblk->state == STATE_EMPTY || mtdblk->cache_offset != sect_start) {
                // Marked empty before the read, because a failed or short read leaves mixed
                // contents that must not pass for the block cached before.
                mtdblk->state = STATE_EMPTY;
                size_t retlen = 0;
                int ret = mtd_read(mtd, loff_t(sect_start), sect_size, &retlen, mtdblk->cache_data);
                // -EUCLEAN reports bitflips that ECC corrected, so the data is good.
                if (ret && ret != -EUCLEAN)
                    return ret;
                if (retlen != sect_size)
                    return -EIO;
                mtdblk->cache_offset = sect_start;
                mtdblk->state = STATE_CLEAN;
            }
            memcpy(mtdblk->cache_data + offset, buf, size);
            mtdblk->state = STATE_DIRTY;
        }
        buf += size;
        pos += size;
        len -= int(size);
    }
    return 0;
}

int do_cached_read(mtdblk* mtdblk, u64 pos, int len, u8* buf)
{
    mtd_device* mtd = mtdblk->mbd.mtd;
    unsigned int sect_size = mtdblk->cache_size;
    if (!sect_size) {
        size_t retlen = 0;
        int ret = mtd_read(mtd, loff_t(pos), size_t(len), &retlen, buf);
        return ret && ret != -EUCLEAN ? ret : 0;
    }
    while (len > 0) {
        u64 sect_start = (pos / sect_size) * sect_size;
        unsigned int offset = unsigned(pos - sect_start);
        unsigned int size = min(sect_size - offset, unsigned(len));
        // A dirty block is newer than the flash, so the cache is asked first. A miss reads just
        // the bytes wanted and leaves the cached block in place.
        if (mtdblk->state != STATE_EMPTY && mtdblk->cache_offset == sect_start) {
            memcpy(buf, mtdblk->cache_data + offset, size);
        } else {
            size_t retlen = 0;
            int ret = mtd_read(mtd, loff_t(pos), size, &retlen, buf);
            if (ret && ret != -EUCLEAN)
                return ret;
            if (retlen != size)
                return -EIO;
        }
        buf += size;
        pos += size;
        len -= int(size);
    }
    return 0;
}

int mtdblock_readsect(mtd_blktrans_dev* dev, unsigned long block, char* buf)
{
    // Widened before the shift: sector 8388608 is byte 4294967296, which no longer fits in 32
    // bits.
    return do_cached_read(mtdblk_of(dev), u64(block) << 9, 512, reinterpret_cast<u8*>(buf));
}

int mtdblock_writesect(mtd_blktrans_dev* dev, unsigned long block, char* buf)
{
    mtdblk* mtdblk = mtdblk_of(dev);
    if (mtdblk->cache_size && !mtdblk->cache_data) {
        mtdblk->cache_data = static_cast<u8*>(vmalloc(mtdblk->mbd.mtd->erasesize));
        if (!mtdblk->cache_data)
            return -EINTR;
        // The cache holds nothing yet.
    }
    return do_cached_write(mtdblk, u64(block) << 9, 512, reinterpret_cast<const u8*>(buf));
}

int mtdblock_open(mtd_blktrans_dev* mbd)
{
    mtdblk* mtdblk = mtdblk_of(mbd);
    // Further opens share the cache, so they only count; resetting the state here would drop a
    // dirty block.
    if (mtdblk->count) {
        mtdblk->count++;
        return 0;
    }
    if (mtd_type_is_nand(mbd->mtd))
        pr_warn_ratelimited("%s: MTD device '%s' is NAND, please consider using UBI block devices instead.\n",
                            mbd->tr->name, mbd->mtd->name);
    mtdblk->count = 1;
    mutex_init(&mtdblk->cache_mutex);
    // The last release frees the buffer but can leave the state at clean, which would make reads
    // copy from a null buffer after a reopen.
    mtdblk->state = STATE_EMPTY;
    if (!(mbd->mtd->flags & MTD_NO_ERASE) && mbd->mtd->erasesize) {
        mtdblk->cache_size = mbd->mtd->erasesize;
        mtdblk->cache_data = nullptr;
    }
    return 0;
}

void mtdblock_release(mtd_blktrans_dev* mbd)
{
    mtdblk* mtdblk = mtdblk_of(mbd);
    {
        // The write-back runs on each release, not just on the last one.
        mutex_guard guard(&mtdblk->cache_mutex);
        (void)write_cached_data(mtdblk);
    }
    if (!--mtdblk->count) {
        // The last close: the written data reaches the flash.
        if (mbd->writable)
            mtd_sync(mbd->mtd);
        // The pointer is still null if no sector was written, which vfree accepts. Clearing it
        // makes the next write allocate a new buffer.
        vfree(mtdblk->cache_data);
        mtdblk->cache_data = nullptr;
    }
}

int mtdblock_flush(mtd_blktrans_dev* dev)
{
    mtdblk* mtdblk = mtdblk_of(dev);
    int ret;
    {
        mutex_guard guard(&mtdblk->cache_mutex);
        ret = write_cached_data(mtdblk);
    }
    // The sync runs even after a failed write-back, whose error is still what the caller gets.
    mtd_sync(dev->mtd);
    return ret;
}

void mtdblock_add_mtd(mtd_blktrans* tr, mtd_device* mtd)
{
    // Zeroed memory matters: `count` 0 makes the next open the first one, and `cache_size` stays 0
    // unless that open finds an erase size.
    auto* dev = static_cast<mtdblk*>(kzalloc(sizeof(mtdblk), GFP_KERNEL));
    if (!dev)
        return;
    dev->mbd.mtd = mtd;
    dev->mbd.devnum = mtd->index;
    // The size is in 512-byte sectors: 16 MiB gives 32768.
    dev->mbd.size = (unsigned long)(mtd->size >> 9);
    dev->mbd.tr = tr;
    if (!(mtd->flags & MTD_WRITEABLE))
        dev->mbd.readonly = 1;
    if (add_mtd_blktrans_dev(&dev->mbd))
        kfree(dev);
}

void mtdblock_remove_dev(mtd_blktrans_dev* dev) { del_mtd_blktrans_dev(dev); }

mtd_blktrans mtdblock_tr = {
    .name = "mtdblock",
    .major = int(MTD_BLOCK_MAJOR),
    .part_bits = 0,
    .blksize = 512,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
};

int mtdblock_tr_init() { return register_mtd_blktrans(&mtdblock_tr); }

}  // namespace

device_initcall(mtdblock_tr_init);

}  // namespace orvek
