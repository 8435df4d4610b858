// Access-pattern advice: the readahead window's size and mode of an open
// file, reading a range ahead, and dropping the clean cached pages of a
// range; and the fadvise and readahead system calls.
#include <orvek/backing-dev.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fadvise.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/stat.h>
#include <orvek/swap.h>
#include <orvek/syscalls.h>
#include <orvek/writeback.h>

namespace orvek {

namespace {

void advise_willneed(file* f, address_space* mapping, loff_t offset, loff_t endbyte)
{
    unsigned long first = static_cast<unsigned long>(offset >> PAGE_SHIFT);
    unsigned long last = static_cast<unsigned long>(endbyte >> PAGE_SHIFT);
    unsigned long nrpages = last - first + 1;
    // The whole index space wrapped round.
    if (!nrpages)
        nrpages = ~0ul;
    readahead_control rac = readahead_request(f, mapping, &f->f_ra, first);
    force_page_cache_ra(&rac, nrpages);
}

void advise_dontneed(inode* ino, address_space* mapping, loff_t offset, loff_t endbyte)
{
    // Dirty pages cannot be dropped; start their writeback so that a later
    // call may.
    __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);

    // Only whole pages go: a partial page at either end may still be used.
    unsigned long first = static_cast<unsigned long>((offset + loff_t(PAGE_SIZE) - 1) >> PAGE_SHIFT);
    unsigned long last = static_cast<unsigned long>(endbyte >> PAGE_SHIFT);
    if ((endbyte & loff_t(~PAGE_MASK)) != loff_t(~PAGE_MASK) && endbyte != READ_ONCE(ino->i_size) - 1) {
        if (last == 0)
            return;
        last--;
    }
    if (last < first)
        return;
    unsigned long nr_failed = 0;
    // Folios still in the LRU batches hold a reference that invalidation
    // would count as a user.
    lru_add_drain();
    mapping_try_invalidate(mapping, first, last, &nr_failed);
    if (nr_failed) {
        lru_add_drain_all();
        invalidate_mapping_pages(mapping, first, last);
    }
}

}  // namespace

int generic_fadvise(file* f, loff_t offset, loff_t len, int advice)
{
    inode* ino = file_inode(f);
    if (ino && S_ISFIFO(ino->i_mode))
        return -ESPIPE;
    address_space* mapping = f->f_mapping;
    if (!mapping || len < 0)
        return -EINVAL;
    backing_dev_info* bdi = inode_to_bdi(mapping->host);
    if (bdi == &noop_backing_dev_info) {
        // Nothing is cached or read ahead for such a file: advice is
        // checked and ignored.
        if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
            return -EINVAL;
        return 0;
    }

    loff_t endbyte;
    if (!len || __builtin_add_overflow(offset, len - 1, &endbyte))
        endbyte = WHOLE_FILE_END;
    // The page cache indexes 2^44 bytes: a range reaching beyond that covers
    // the rest of the file, and one starting beyond it covers nothing.
    if (endbyte >= PAGECACHE_BYTES)
        endbyte = WHOLE_FILE_END;
    const bool beyond_cache = offset >= PAGECACHE_BYTES;

    switch (advice) {
    case POSIX_FADV_NORMAL:
        f->f_ra.max_pages = static_cast<unsigned>(bdi->ra_pages);
        f->f_mode &= ~(FMODE_RANDOM | FMODE_NOREUSE);
        break;
    case POSIX_FADV_RANDOM:
        f->f_mode |= FMODE_RANDOM;
        break;
    case POSIX_FADV_SEQUENTIAL:
        f->f_ra.max_pages = static_cast<unsigned>(bdi->ra_pages * 2);
        f->f_mode &= ~FMODE_RANDOM;
        break;
    case POSIX_FADV_WILLNEED:
        if (!beyond_cache)
            advise_willneed(f, mapping, offset, endbyte);
        break;
    case POSIX_FADV_NOREUSE:
        f->f_mode |= FMODE_NOREUSE;
        break;
    case POSIX_FADV_DONTNEED:
        if (!beyond_cache)
            advise_dontneed(mapping->host, mapping, offset, endbyte);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(file* f, loff_t offset, loff_t len, int advice)
{
    if (f->f_op && f->f_op->fadvise)
        return f->f_op->fadvise(f, offset, len, advice);
    return generic_fadvise(f, offset, len, advice);
}

long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice)
{
    file* f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    int ret = vfs_fadvise(f, offset, len, advice);
    fput(f);
    return ret;
}

long ksys_readahead(int fd, s64 offset, unsigned long count)
{
    file* f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    long ret = -EBADF;
    if (f->f_mode & FMODE_READ) {
        inode* ino = file_inode(f);
        ret = -EINVAL;
        // Only files whose data the page cache holds can be read ahead.
        if (ino && f->f_mapping && f->f_mapping->ops && (S_ISREG(ino->i_mode) || S_ISBLK(ino->i_mode)))
            ret = vfs_fadvise(f, offset, loff_t(count), POSIX_FADV_WILLNEED);
    }
    fput(f);
    return ret;
}

EXPORT_SYMBOL(generic_fadvise);
EXPORT_SYMBOL(vfs_fadvise);

}  // namespace orvek
