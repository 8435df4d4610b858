// Symbolic links: the target follows the inode record in the inode table
// and is copied page by page straight from metadata-cache entries.
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/string.h>

#include "squashfs.h"

namespace orvek {

namespace {

int squashfs_symlink_read_folio(file*, folio* fo)
{
    page* pg = folio_page(fo, 0);
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    superblock* sb = ino->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_info* si = squashfs_i(ino);
    const loff_t index = loff_t(pg->index) << PAGE_SHIFT;
    u64 block = si->start;
    int offset = si->offset;
    int length = int(min<loff_t>(ino->i_size - index, PAGE_SIZE));
    auto* pageaddr = static_cast<u8*>(page_address(pg));
    int bytes, copied;

    // Skip the part of the target on earlier pages.
    if (index) {
        bytes = squashfs_read_metadata(sb, nullptr, &block, &offset, int(index));
        if (bytes < 0)
            goto error_out;
    }
    for (bytes = 0; bytes < length; offset = 0, bytes += copied) {
        squashfs_cache_entry* entry = squashfs_cache_get(sb, msblk->block_cache, block, 0);
        if (entry->error) {
            squashfs_cache_put(entry);
            goto error_out;
        }
        copied = squashfs_copy_data(pageaddr + bytes, entry, offset, length - bytes);
        if (copied == length - bytes)
            memset(pageaddr + length, 0, PAGE_SIZE - size_t(length));
        else
            block = entry->next_index;
        squashfs_cache_put(entry);
        if (copied <= 0 && bytes + copied < length) {
            // A block that yields nothing cannot complete the target.
            goto error_out;
        }
    }
    flush_dcache_folio(fo);
    folio_set_flag(fo, PG_uptodate);
    folio_unlock(fo);
    return 0;

error_out:
    pr_err("SQUASHFS error: Unable to read symlink [%llx:%x]\n", (unsigned long long)si->start, unsigned(si->offset));
    folio_set_flag(fo, PG_error);
    folio_unlock(fo);
    return 0;
}

}  // namespace

const address_space_operations squashfs_symlink_aops = {
    .read_folio = squashfs_symlink_read_folio,
};

const inode_operations squashfs_symlink_inode_ops = {
    .get_link = page_get_link,
};

}  // namespace orvek
