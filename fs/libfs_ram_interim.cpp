// TODO(interim): the page-cache operations of file systems that keep their
// data in memory only, and the inode operations of symbolic links whose
// body sits in the page cache, until the simple file-system library brings
// them.
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/string.h>
#include <orvek/writeback.h>

namespace orvek {

namespace {

void zero_page_range(page* pg, unsigned from, unsigned to)
{
    if (to > from)
        memset(static_cast<char*>(page_address(pg)) + from, 0, to - from);
}

}  // namespace

int simple_read_folio(file*, folio* fo)
{
    // There is no store behind the cache: a page never written reads as zeros.
    memset(page_address(&fo->pg), 0, PAGE_SIZE);
    folio_set_flag(fo, PG_uptodate);
    folio_unlock(fo);
    return 0;
}

int simple_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, page** pagep, void**)
{
    page* pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT));
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    if (!page_flag(pg, PG_uptodate) && len != PAGE_SIZE) {
        const unsigned from = unsigned(pos & (PAGE_SIZE - 1));
        zero_page_range(pg, 0, from);
        zero_page_range(pg, from + len, unsigned(PAGE_SIZE));
    }
    return 0;
}

int simple_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg, void*)
{
    inode* ino = mapping->host;
    const loff_t last_pos = pos + copied;
    // A short copy into a page that was never read leaves stale bytes
    // behind the copy: clear them before the page counts as up to date.
    if (!page_flag(pg, PG_uptodate)) {
        if (copied < len) {
            const unsigned from = unsigned(pos & (PAGE_SIZE - 1));
            zero_page_range(pg, from + copied, from + len);
        }
        set_page_flag(pg, PG_uptodate);
    }
    if (last_pos > ino->i_size)
        WRITE_ONCE(ino->i_size, last_pos);
    folio_mark_dirty(page_folio(pg));
    unlock_page(pg);
    put_page(pg);
    return int(copied);
}

const address_space_operations ram_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};

}  // namespace orvek
