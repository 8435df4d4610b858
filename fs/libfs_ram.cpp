// Defaults for files whose data lives only in the page cache: the
// address-space operations of RAM-backed files (a page not in the cache is a
// hole), the symbolic-link table for bodies kept in the inode, refusing
// leases, and the generic fsync of simple file systems.
#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/highmem.h>
#include <orvek/libfs.h>
#include <orvek/pagemap.h>
#include <orvek/writeback.h>

namespace orvek {

// ---- Page cache of RAM-backed files ---------------------------------------------

int simple_read_folio(file*, folio* f)
{
    // Nothing stands behind the cache: what is not there reads as zeroes.
    zero_user_segments(folio_page(f, 0), 0, PAGE_SIZE, 0, 0);
    folio_set_flag(f, PG_uptodate);
    folio_unlock(f);
    return 0;
}

int simple_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, page** pagep, void**)
{
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    folio* f = __filemap_get_folio(mapping, index, GET_WRITEBEGIN, mapping_gfp_mask(mapping));
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    *pagep = folio_page(f, 0);
    if (!folio_test_uptodate(f) && len != PAGE_SIZE) {
        // A new page around a partial write: the rest of it is a hole.
        unsigned from = unsigned(pos & (PAGE_SIZE - 1));
        zero_user_segments(*pagep, 0, from, from + len, PAGE_SIZE);
    }
    return 0;
}

int simple_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg, void*)
{
    folio* f = page_folio(pg);
    inode* ino = mapping->host;
    loff_t last_pos = pos + copied;
    if (!folio_test_uptodate(f)) {
        // The tail the copy did not reach is zero, as the rest of the page is.
        if (copied < len) {
            unsigned from = unsigned(pos & (PAGE_SIZE - 1));
            zero_user_segments(pg, from + copied, from + len, 0, 0);
        }
        folio_set_flag(f, PG_uptodate);
    }
    // The caller holds the inode lock, so no other writer moves the size.
    if (last_pos > ino->i_size)
        WRITE_ONCE(ino->i_size, last_pos);
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
    return int(copied);
}

const address_space_operations ram_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// ---- Symbolic links and leases ---------------------------------------------------

const inode_operations simple_symlink_inode_operations = {
    .get_link = simple_get_link,
};

int simple_nosetlease(file*, int, file_lock**, void**) { return -EINVAL; }

// ---- fsync -------------------------------------------------------------------------

int __generic_file_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    inode* ino = f->f_mapping->host;
    int err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;

    inode_lock(ino);
    int ret = sync_mapping_buffers(ino->i_mapping);
    // A data-only sync leaves timestamps alone unless the data needs them.
    if ((ino->i_state & I_DIRTY_ALL) && (!datasync || (ino->i_state & I_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(ino, 1);
        if (ret == 0)
            ret = err;
    }
    inode_unlock(ino);

    // A writeback error this file has not seen yet is reported once.
    err = file_check_and_advance_wb_err(f);
    if (ret == 0)
        ret = err;
    return ret;
}

int generic_file_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    int err = __generic_file_fsync(f, start, end, datasync);
    if (err)
        return err;
    return blkdev_issue_flush(f->f_mapping->host->i_sb->s_bdev);
}

EXPORT_SYMBOL(__generic_file_fsync);
EXPORT_SYMBOL(generic_file_fsync);
EXPORT_SYMBOL(simple_nosetlease);
EXPORT_SYMBOL(simple_write_begin);

}  // namespace orvek
