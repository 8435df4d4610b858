// UBIFS file data through the page cache, read side: a page is one block,
// read from its data node and decompressed, holes and the part past the
// file's end read as zeros; the tables of regular files and symbolic links.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/string.h>

#include "ubifs.h"

namespace orvek {

namespace {

void page_set(page* pg, unsigned bit) { folio_set_flag(page_folio(pg), bit); }
void page_clear(page* pg, unsigned bit) { folio_clear_flag(page_folio(pg), bit); }
// The page holds no data on flash (a hole or past the end): the write
// path budgets it as a new page.
constexpr unsigned PG_checked_bit = PG_owner_priv_1;

int do_readpage(page* pg)
{
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    loff_t i_size = ino->i_size;
    unsigned block = unsigned(pg->index);
    unsigned beyond = unsigned((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    u8* addr = static_cast<u8*>(page_address(pg));
    int err = 0;
    if (block >= beyond) {
        memset(addr, 0, PAGE_SIZE);
        page_set(pg, PG_checked_bit);
    } else {
        auto dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
        if (!dn) {
            err = -ENOMEM;
        } else {
            err = ubifs_read_block(ino, addr, block, dn);
            if (err == -ENOENT) {
                page_set(pg, PG_checked_bit);
                err = 0;
            } else if (!err && block == beyond - 1 && (i_size & (UBIFS_BLOCK_SIZE - 1))) {
                // The last block: nothing past the file's end shows.
                int ilen = int(i_size & (UBIFS_BLOCK_SIZE - 1));
                int dlen = int(le32_to_cpu(dn->size));
                if (ilen < dlen)
                    memset(addr + ilen, 0, size_t(dlen - ilen));
            }
            if (err)
                ubifs_err(c, "cannot read page %lu of inode %lu, error %d", (unsigned long)pg->index, ino->i_ino,
                          err);
            kfree(dn);
        }
    }
    if (err) {
        page_clear(pg, PG_uptodate);
        page_set(pg, PG_error);
    } else {
        page_set(pg, PG_uptodate);
        page_clear(pg, PG_error);
    }
    flush_dcache_page(pg);
    return err;
}

int ubifs_read_folio(file*, folio* fo)
{
    do_readpage(folio_page(fo, 0));
    folio_unlock(fo);
    return 0;
}

const char* ubifs_get_link(dentry*, inode* ino, delayed_call*)
{
    return static_cast<const char*>(ubifs_inode_of(ino)->data);
}

}  // namespace

int ubifs_read_block(inode* ino, void* addr, unsigned block, ubifs_data_node* dn)
{
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_key key;
    ubifs_assert(c, block <= UBIFS_S_KEY_BLOCK_MASK);
    data_key_init(&key, ino->i_ino, block);
    int err = ubifs_tnc_lookup(c, &key, dn);
    if (err) {
        if (err == -ENOENT)
            memset(addr, 0, UBIFS_BLOCK_SIZE);  // a hole
        return err;
    }
    ubifs_assert(c, le64_to_cpu(dn->ch.sqnum) > ubifs_inode_of(ino)->creat_sqnum);
    int len = int(le32_to_cpu(dn->size));
    int out_len = UBIFS_BLOCK_SIZE;
    if (len <= 0 || len > UBIFS_BLOCK_SIZE || (ubifs_inode_of(ino)->flags & UBIFS_CRYPT_FL))
        goto dump;
    {
        int dlen = int(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
        err = ubifs_decompress(c, dn->data, dlen, addr, &out_len, le16_to_cpu(dn->compr_type));
        if (err || len != out_len)
            goto dump;
    }
    // A block may be short inside a file too: the rest reads as zeros.
    if (len < UBIFS_BLOCK_SIZE)
        memset(static_cast<u8*>(addr) + len, 0, size_t(UBIFS_BLOCK_SIZE - len));
    return 0;

dump:
    ubifs_err(c, "bad data node (block %u, inode %lu)", block, ino->i_ino);
    ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
    return -EINVAL;
}

const address_space_operations ubifs_file_address_operations = {
    .read_folio = ubifs_read_folio,
};

const inode_operations ubifs_file_inode_operations = {
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .get_link = ubifs_get_link,
    .listxattr = ubifs_listxattr,
};

const file_operations ubifs_file_operations = {
    .mmap = generic_file_readonly_mmap,
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .splice_read = filemap_splice_read,
};

}  // namespace orvek
