// Extent reports (FIEMAP) and the legacy block-number query over iomap
// mappings.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fiemap.h>
#include <orvek/fs_iomap.h>
#include <orvek/pagemap.h>
#include <orvek/writeback.h>

namespace orvek {

namespace {

// Emits one extent. 0 means go on, 1 means the array takes no more, a negative value is an error;
// a hole emits nothing and gives 0.
int iomap_to_fiemap(fiemap_extent_info* fi, const struct iomap* m, u32 flags)
{
    switch (m->type) {
    case IOMAP_HOLE:
        return 0;
    case IOMAP_DELALLOC:
        flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
        break;
    case IOMAP_UNWRITTEN:
        flags |= FIEMAP_EXTENT_UNWRITTEN;
        break;
    case IOMAP_INLINE:
        flags |= FIEMAP_EXTENT_DATA_INLINE;
        break;
    default:
        break;
    }
    if (m->flags & IOMAP_F_MERGED)
        flags |= FIEMAP_EXTENT_MERGED;
    if (m->flags & IOMAP_F_SHARED)
        flags |= FIEMAP_EXTENT_SHARED;
    // A mapping without a device address is reported at 0.
    u64 phys = m->addr == IOMAP_NULL_ADDR ? 0 : m->addr;
    return fiemap_fill_next_extent(fi, u64(m->offset), phys, m->length, flags);
}

// One mapping: the pending extent goes out and this one becomes pending,
// so that the last one can carry FIEMAP_EXTENT_LAST.
s64 iomap_fiemap_iter(const struct iomap_iter* iter, fiemap_extent_info* fi, struct iomap* prev)
{
    // prev stays pending across a hole, so the last extent before a trailing hole can still be
    // flagged as last.
    if (iter->iomap.type == IOMAP_HOLE)
        return s64(iomap_length(iter));
    // On the first extent prev is the hole set up by iomap_fiemap, so nothing goes out.
    int ret = iomap_to_fiemap(fi, prev, 0);
    *prev = iter->iomap;
    if (ret == 1)
        return 0;  // the user's array is full
    if (ret < 0)
        return ret;
    return s64(iomap_length(iter));
}

}  // namespace

int iomap_fiemap(inode* ino, fiemap_extent_info* fi, u64 start, u64 len, const iomap_ops* ops)
{
    // len is passed by address because the preparation may shorten it.
    int ret = fiemap_prep(ino, fi, start, &len, 0);
    if (ret)
        return ret;
    struct iomap_iter iter{};
    iter.inode_ = ino;
    iter.pos = s64(start);
    iter.len = len;
    iter.flags = IOMAP_REPORT;
    struct iomap prev{};
    prev.type = IOMAP_HOLE;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_fiemap_iter(&iter, fi, &prev);
    if (prev.type != IOMAP_HOLE) {
        // The loop has ended with this extent still pending. A full array is a normal end, so 1
        // becomes 0.
        int last = iomap_to_fiemap(fi, &prev, FIEMAP_EXTENT_LAST);
        return last == 1 ? 0 : last;
    }
    // -ENOENT stands for a file without mappings, which is an empty report.
    return ret == -ENOENT ? 0 : ret;
}

u64 iomap_bmap(address_space* mapping, u64 block, const iomap_ops* ops)
{
    inode* ino = mapping->host;
    unsigned blkbits = ino->i_blkbits;
    // Delayed allocations get their blocks at write-out, so that comes first. A failure gives 0,
    // the answer for no block.
    if (filemap_write_and_wait_range(mapping, 0, WHOLE_FILE_END))
        return 0;
    struct iomap_iter iter{};
    iter.inode_ = ino;
    iter.pos = s64(block << blkbits);
    iter.len = u64(1) << blkbits;
    iter.flags = IOMAP_REPORT;
    u64 bno = 0;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0) {
        // Sectors are 512 bytes: with 4096-byte blocks the shift is 3, and sector 80 becomes block
        // 10.
        if (iter.iomap.type == IOMAP_MAPPED)
            bno = iomap_sector(&iter.iomap, iter.pos) >> (blkbits - 9);
        // processed stays 0: one mapping answers the query
    }
    return ret ? 0 : bno;
}

EXPORT_SYMBOL(iomap_bmap);
EXPORT_SYMBOL(iomap_fiemap);

}  // namespace orvek
