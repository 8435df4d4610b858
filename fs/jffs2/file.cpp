// JFFS2 regular files through the page cache: a page read from the file's
// nodes, a buffered write whose changed part goes to the flash at once as
// data nodes (so no page is ever left dirty), fsync, and the tables of
// regular and special files.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/pagemap.h>
#include <orvek/posix_acl.h>
#include <orvek/splice.h>
#include <orvek/string.h>

#include "jffs2_vfs.h"

namespace orvek {

namespace {

inode* page_host(page* pg) { return static_cast<address_space*>(pg->mapping)->host; }

}  // namespace

int jffs2_do_readpage_nolock(inode* inode, page* pg)
{
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    BUG_ON(!folio_test_locked(page_folio(pg)));
    u8* buf = static_cast<u8*>(page_address(pg));
    int ret = jffs2_read_inode_range(c, f, buf, u32(pg->index << PAGE_SHIFT), JFFS2_PAGE_SIZE);
    if (ret) {
        page_clear_flag(pg, PG_uptodate);
        page_set_flag(pg, PG_error);
    } else {
        page_set_flag(pg, PG_uptodate);
        page_clear_flag(pg, PG_error);
    }
    dcache_page_flush(pg);
    return ret;
}

int __jffs2_read_folio(file*, folio* fo)
{
    page* pg = folio_page(fo, 0);
    int ret = jffs2_do_readpage_nolock(page_host(pg), pg);
    folio_unlock(fo);
    return ret;
}

namespace {

int jffs2_read_folio(file* file, folio* fo)
{
    jffs2_inode_info* f = JFFS2_INODE_INFO(page_host(folio_page(fo, 0)));
    mutex_guard guard(&f->sem);
    return __jffs2_read_folio(file, fo);
}

// Fills the gap between the file's end and `pos` with a hole node.
int write_hole(inode* inode, loff_t pos)
{
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    u32 alloc_len;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode), &alloc_len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret)
        return ret;
    mutex_guard guard(&f->sem);
    alignas(4) u8 buf[sizeof(jffs2_raw_inode)] = {};
    auto* ri = reinterpret_cast<jffs2_raw_inode*>(buf);
    jffs2_fill_node_header(ri, JFFS2_NODETYPE_INODE, sizeof(*ri));
    ri->ino = cpu_to_je32(f->inocache->ino);
    ri->version = cpu_to_je32(++f->highest_version);
    ri->mode = cpu_to_je32(inode->i_mode);
    ri->uid = cpu_to_je16(u16(from_kuid(&init_user_ns, inode->i_uid)));
    ri->gid = cpu_to_je16(u16(from_kgid(&init_user_ns, inode->i_gid)));
    ri->isize = cpu_to_je32(u32(pos));
    u32 now = jffs2_now();
    ri->atime = ri->mtime = ri->ctime = cpu_to_je32(now);
    ri->offset = cpu_to_je32(u32(inode->i_size));
    ri->dsize = cpu_to_je32(u32(pos - inode->i_size));
    ri->csize = cpu_to_je32(0);
    ri->compr = JFFS2_COMPR_ZERO;
    ri->node_crc = cpu_to_je32(crc32_le(0, buf, sizeof(*ri) - 8));
    ri->data_crc = cpu_to_je32(0);
    jffs2_full_dnode* fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
    if (IS_ERR(fn)) {
        jffs2_complete_reservation(c);
        return int(PTR_ERR(fn));
    }
    ret = jffs2_add_data_node(c, f, fn);
    jffs2_complete_reservation(c);
    if (!ret)
        inode->i_size = pos;
    return ret;
}

int jffs2_write_begin(file*, address_space* mapping, loff_t pos, unsigned, page** pagep, void**)
{
    inode* inode = mapping->host;
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    if (pos > inode->i_size) {
        int ret = write_hole(inode, pos);
        if (ret)
            return ret;
    }
    // The collector reads pages holding the allocation lock, so it is taken
    // before the page lock and held until the page is up to date.
    mutex_guard alloc(&c->alloc_sem);
    page* pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT));
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    if (!folio_test_uptodate(page_folio(pg))) {
        int ret;
        {
            mutex_guard guard(&f->sem);
            ret = jffs2_do_readpage_nolock(inode, pg);
        }
        if (ret) {
            unlock_page(pg);
            put_page(pg);
            return ret;
        }
    }
    return 0;
}

int jffs2_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* pg, void*)
{
    inode* inode = mapping->host;
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    unsigned start = unsigned(pos & (PAGE_SIZE - 1));
    unsigned end = start + copied;
    // A write that reaches the end of the page rewrites it from its start.
    unsigned aligned_start = end == JFFS2_PAGE_SIZE ? 0 : start & ~3u;
    BUG_ON(!folio_test_uptodate(page_folio(pg)));

    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri) {
        unlock_page(pg);
        put_page(pg);
        return -ENOMEM;
    }
    memset(ri, 0, sizeof(*ri));
    ri->ino = cpu_to_je32(u32(inode->i_ino));
    ri->mode = cpu_to_je32(inode->i_mode);
    ri->uid = cpu_to_je16(u16(from_kuid(&init_user_ns, inode->i_uid)));
    ri->gid = cpu_to_je16(u16(from_kgid(&init_user_ns, inode->i_gid)));
    ri->isize = cpu_to_je32(u32(inode->i_size));
    u32 now = jffs2_now();
    ri->atime = ri->mtime = ri->ctime = cpu_to_je32(now);

    u32 writtenlen = 0;
    u8* data = static_cast<u8*>(page_address(pg));
    int ret = jffs2_write_inode_range(c, f, ri, data + aligned_start, u32(pg->index << PAGE_SHIFT) + aligned_start,
                                      end - aligned_start, &writtenlen);
    if (ret)
        page_set_flag(pg, PG_error);
    // The bytes before `start` were rewritten, not written for the caller.
    writtenlen -= min(writtenlen, start - aligned_start);
    if (writtenlen && inode->i_size < pos + loff_t(writtenlen)) {
        inode->i_size = pos + writtenlen;
        inode->i_blocks = u64(inode->i_size + 511) >> 9;
        inode->i_ctime = inode->i_mtime = timespec64{time64_t(je32_to_cpu(ri->ctime)), 0};
    }
    jffs2_free_raw_inode(ri);
    if (start + writtenlen < end) {
        // Part of the copy never reached the flash: read the page back.
        page_set_flag(pg, PG_error);
        page_clear_flag(pg, PG_uptodate);
    }
    unlock_page(pg);
    put_page(pg);
    return writtenlen > 0 ? int(writtenlen) : ret;
}

}  // namespace

int jffs2_fsync(file* filp, loff_t start, loff_t end, int)
{
    inode* inode = filp->f_mapping->host;
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    int ret = file_write_and_wait_range(filp, start, end);
    if (ret)
        return ret;
    inode_lock(inode);
    // Data of this inode still in the write buffer after the flush has not
    // reached the flash: the caller must not be told it is safe.
    ret = jffs2_flush_wbuf_gc(c, u32(inode->i_ino));
    inode_unlock(inode);
    return ret ? -EIO : 0;
}

const file_operations jffs2_file_operations = {
    .unlocked_ioctl = jffs2_ioctl,
    .open = generic_file_open,
    .mmap = generic_file_readonly_mmap,
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .fsync = jffs2_fsync,
    .splice_read = filemap_splice_read,
    .splice_write = iter_file_splice_write,
};

const inode_operations jffs2_file_inode_operations = {
    .get_inode_acl = jffs2_get_acl,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
    .set_acl = jffs2_set_acl,
};

const address_space_operations jffs2_file_address_operations = {
    .read_folio = jffs2_read_folio,
    .write_begin = jffs2_write_begin,
    .write_end = jffs2_write_end,
};

}  // namespace orvek
