// UBIFS file data through the page cache: a page is one block, read from
// its data node and decompressed, holes and the part past the file's end
// read as zeros. Every page dirty for UBIFS holds a space budget taken
// before it became dirty (a new-page budget when no data node is behind it,
// else a dirtied-page budget), so that writeback never fails for lack of
// space; attribute changes and truncations budget their inode writes the
// same way. The tables of regular files and symbolic links.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/uio.h>
#include <orvek/writeback.h>
#include <orvek/libfs.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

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
        page_set_flag(pg, PG_checked_bit);
    } else {
        auto dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
        if (!dn) {
            err = -ENOMEM;
        } else {
            err = ubifs_read_block(ino, addr, block, dn);
            if (err == -ENOENT) {
                page_set_flag(pg, PG_checked_bit);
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
        page_clear_flag(pg, PG_uptodate);
        page_set_flag(pg, PG_error);
    } else {
        page_set_flag(pg, PG_uptodate);
        page_clear_flag(pg, PG_error);
    }
    dcache_page_flush(pg);
    return err;
}

// ---- bulk read ---------------------------------------------------------------
//
// A file read in order page after page has its following data nodes read in
// one go when they lie one after another in one LEB: the third sequential
// read of an inode switches it on (read_in_a_row counts them), a read
// elsewhere switches it off, and so does the end of the file. ui_mutex and
// the mount's bu_mutex are only tried: a busy inode reads its page alone, a
// second reader takes a record of its own. The pages after the one asked for
// are locked without waiting, and a failure here only means the page is read
// on its own.

// Fills one page from the bulk-read buffer: the data node of the page's
// block when the branches from *n have it, else a hole. 0, with *n moved
// past the node used, or -EINVAL for a bad node; the page stays locked.
int populate_page(ubifs_info* c, page* pg, bulk_read_info* bu, int* n)
{
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    loff_t i_size = ino->i_size;
    u8* addr = static_cast<u8*>(page_address(pg));
    unsigned block = unsigned(pg->index);  // a page is one block
    int i = *n, read = 0;
    bool hole = true;
    if (i_size && loff_t(pg->index) <= (i_size - 1) >> PAGE_SHIFT) {
        while (i < bu->nodes && key_block(&bu->zbranches[i].key) < block)
            i++;
        if (i < bu->nodes && key_block(&bu->zbranches[i].key) == block) {
            auto dn = reinterpret_cast<ubifs_data_node*>(static_cast<u8*>(bu->buf) + bu->zbranches[i].offs -
                                                         bu->zbranches[0].offs);
            read = ubifs_decode_block(c, ino, dn, addr);
            if (read < 0) {
                page_clear_flag(pg, PG_uptodate);
                page_set_flag(pg, PG_error);
                dcache_page_flush(pg);
                ubifs_err(c, "bad data node (block %u, inode %lu)", block, ino->i_ino);
                return -EINVAL;
            }
            hole = false;
            i++;
        }
        // The last block: nothing past the file's end shows.
        int ilen = int(i_size & (PAGE_SIZE - 1));
        if (loff_t(pg->index) == (i_size - 1) >> PAGE_SHIFT && ilen && ilen < read)
            memset(addr + ilen, 0, size_t(read - ilen));
    }
    if (hole) {
        memset(addr, 0, PAGE_SIZE);
        page_set_flag(pg, PG_checked_bit);
    }
    page_set_flag(pg, PG_uptodate);
    page_clear_flag(pg, PG_error);
    dcache_page_flush(pg);
    *n = i;
    return 0;
}

// Reads the run of data nodes from bu->key on and fills page1 (locked) and
// the pages after it that are not uptodate. 1 when page1 was filled and
// unlocked, 0 when it is to be read on its own. ui_mutex is held.
int ubifs_do_bulk_read(ubifs_info* c, bulk_read_info* bu, page* page1)
{
    address_space* mapping = static_cast<address_space*>(page1->mapping);
    inode* ino = mapping->host;
    ubifs_inode* ui = ubifs_inode_of(ino);
    unsigned long index = page1->index;
    bool allocated = false;
    int ret = 0, n = 0;
    int err = ubifs_tnc_get_bu_keys(c, bu);
    if (err)
        goto out_warn;
    if (bu->at_eof) {
        // This read goes on; the next starts afresh.
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    }
    if (!bu->blocks)
        goto out_bu_off;
    if (bu->nodes) {
        if (!bu->buf) {
            const ubifs_zbranch* last = &bu->zbranches[bu->nodes - 1];
            int len = last->offs + last->len - bu->zbranches[0].offs;
            ubifs_assert(c, len > 0 && len <= c->leb_size);
            bu->buf = kmalloc(size_t(len), GFP_NOFS | __GFP_NOWARN);
            if (!bu->buf)
                goto out_bu_off;
            bu->buf_len = len;
            allocated = true;
        }
        err = ubifs_tnc_bulk_read(c, bu);
        if (err)
            goto out_warn;
    }
    err = populate_page(c, page1, bu, &n);
    if (err)
        goto out_warn;
    unlock_page(page1);
    ret = 1;
    if (loff_t i_size = ino->i_size) {
        unsigned long end_index = (unsigned long)((i_size - 1) >> PAGE_SHIFT);
        gfp_t gfp = (mapping_gfp_mask(mapping) & ~__GFP_FS) | __GFP_NORETRY | __GFP_NOWARN;
        int k = 1;
        for (; k < bu->blocks && index + unsigned(k) <= end_index; k++) {
            page* pg = pagecache_get_page(mapping, index + unsigned(k),
                                          GET_LOCK | GET_ACCESSED | GET_CREATE | GET_NOWAIT, gfp);
            if (!pg)
                break;
            if (!folio_test_uptodate(page_folio(pg)))
                err = populate_page(c, pg, bu, &n);
            unlock_page(pg);
            put_page(pg);
            if (err)
                break;
        }
        ui->last_page_read = unsigned(index + unsigned(k) - 1);
    }
    goto out_free;

out_warn:
    ubifs_warn(c, "ignoring error %d and skipping bulk-read", err);
    goto out_free;
out_bu_off:
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
out_free:
    if (allocated) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return ret;
}

// The bulk-read attempt for a locked page: 1 when the page was filled and
// unlocked by a bulk read, 0 when it is still to be read.
int ubifs_bulk_read(page* pg)
{
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode_of(ino);
    unsigned long index = pg->index, last_page_read = ui->last_page_read;
    ui->last_page_read = unsigned(index);
    if (!c->bulk_read || !mutex_trylock(&ui->ui_mutex))
        return 0;
    int ret = 0;
    if (index != last_page_read + 1) {
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    } else if (!ui->bulk_read && ++ui->read_in_a_row >= 3) {
        ui->bulk_read = 1;
    }
    if (ui->bulk_read) {
        bulk_read_info* bu;
        bool shared = mutex_trylock(&c->bu_mutex);
        if (shared) {
            bu = &c->bu;
        } else {
            bu = static_cast<bulk_read_info*>(kmalloc(sizeof(bulk_read_info), GFP_NOFS | __GFP_NOWARN));
            if (bu)
                bu->buf = nullptr;
        }
        if (bu) {
            bu->buf_len = c->max_bu_buf_len;
            data_key_init(&bu->key, ino->i_ino, unsigned(index));
            ret = ubifs_do_bulk_read(c, bu, pg);
            if (shared)
                mutex_unlock(&c->bu_mutex);
            else
                kfree(bu);
        }
    }
    mutex_unlock(&ui->ui_mutex);
    return ret;
}

int ubifs_read_folio(file*, folio* fo)
{
    page* pg = folio_page(fo, 0);
    if (ubifs_bulk_read(pg))
        return 0;
    do_readpage(pg);
    folio_unlock(fo);
    return 0;
}

const char* ubifs_get_link(dentry* d, inode* ino, delayed_call*)
{
    // Encrypted names cannot be read here; under RCU the walk retries with
    // a dentry.
    if (ubifs_inode_of(ino)->flags & UBIFS_CRYPT_FL)
        return ERR_PTR<const char>(d ? -EOPNOTSUPP : -ECHILD);
    return static_cast<const char*>(ubifs_inode_of(ino)->data);
}

// Opening is refused for encrypted files, which cannot be read here.
int fscrypt_file_open(inode* ino, file*) { return (ubifs_inode_of(ino)->flags & UBIFS_CRYPT_FL) ? -EOPNOTSUPP : 0; }

bool page_test(const page* pg, unsigned bit) { return folio_test_flag(page_folio(const_cast<page*>(pg)), bit); }

// The page becomes dirty for UBIFS: it holds its budget and one reference.
void attach_budgeted(page* pg)
{
    folio* fo = page_folio(pg);
    folio_get(fo);
    pg->private_ = 1;
    page_set_flag(pg, PG_private);
}

void detach_budgeted(page* pg)
{
    page_clear_flag(pg, PG_private);
    pg->private_ = 0;
    folio_put(page_folio(pg));
}

// Releases the budget a dirty page holds: a new page when no data node is
// behind it, else a dirtied page.
void release_page_budget(ubifs_info* c, page* pg)
{
    budget_req req{};
    if (page_test(pg, PG_checked_bit))
        req.new_page_flag = 1;
    else
        req.dirtied_page_flag = 1;
    req.recalc_growth = 1;
    ubifs_release_budget(c, &req);
}

// The page leaves the dirty-for-UBIFS state with its budget released.
void drop_budgeted(ubifs_info* c, page* pg)
{
    release_page_budget(c, pg);
    atomic_dec(&c->dirty_pg_cnt);
    detach_budgeted(pg);
    page_clear_flag(pg, PG_checked_bit);
}

void release_new_page_budget(ubifs_info* c)
{
    budget_req req{};
    req.recalc_growth = 1;
    req.new_page_flag = 1;
    ubifs_release_budget(c, &req);
}

// The slow path of write_begin: budget first (which may force writeback,
// so no page is locked), then take the page and amend the budget.
int write_begin_slow(address_space* mapping, loff_t pos, unsigned len, page** pagep)
{
    inode* ino = mapping->host;
    ubifs_info* c = info_of(ino);
    ubifs_inode* ui = ubifs_inode_of(ino);
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    bool appending = pos + len > ino->i_size;
    budget_req req{};
    req.new_page_flag = 1;
    if (appending)
        req.dirtied_ino = 1;
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    page* pg = grab_cache_page_write_begin(mapping, index);
    if (!pg) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    if (!page_test(pg, PG_uptodate)) {
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            page_set_flag(pg, PG_checked_bit);
        } else {
            err = do_readpage(pg);
            if (err) {
                unlock_page(pg);
                put_page(pg);
                ubifs_release_budget(c, &req);
                return err;
            }
        }
    }
    if (page_test(pg, PG_private))
        release_new_page_budget(c);  // budgeted already
    else if (!page_test(pg, PG_checked_bit))
        ubifs_convert_page_budget(c);  // its data node exists
    if (appending) {
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            ubifs_release_dirty_inode_budget(c, ui->data_len);
    }
    *pagep = pg;
    return 0;
}

// Budgets a write into a locked page without forcing anything; -ENOSPC
// sends the caller to the slow path. appending writes take ui_mutex here.
int allocate_budget(ubifs_info* c, page* pg, ubifs_inode* ui, bool appending)
{
    budget_req req{};
    req.no_retry = 1;
    if (page_test(pg, PG_private)) {
        if (!appending)
            return 0;
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            return 0;
        req.dirtied_ino = 1;
    } else {
        if (page_test(pg, PG_checked_bit))
            req.new_page_flag = 1;
        else
            req.dirtied_page_flag = 1;
        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty)
                req.dirtied_ino = 1;
        }
    }
    return ubifs_budget_space(c, &req);
}

int ubifs_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, page** pagep, void**)
{
    inode* ino = mapping->host;
    ubifs_info* c = info_of(ino);
    ubifs_inode* ui = ubifs_inode_of(ino);
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    bool appending = pos + len > ino->i_size;
    bool skipped_read = false;

    ubifs_assert(c, ui->ui_size == ino->i_size);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    page* pg = grab_cache_page_write_begin(mapping, index);
    if (!pg)
        return -ENOMEM;
    if (!page_test(pg, PG_uptodate)) {
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            // The whole page is written: nothing to read.
            page_set_flag(pg, PG_checked_bit);
            skipped_read = true;
        } else {
            int err = do_readpage(pg);
            if (err) {
                unlock_page(pg);
                put_page(pg);
                return err;
            }
        }
    }
    int err = allocate_budget(c, pg, ui, appending);
    if (err) {
        ubifs_assert(c, err == -ENOSPC);
        if (skipped_read)
            page_clear_flag(pg, PG_checked_bit);
        if (appending) {
            ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
            mutex_unlock(&ui->ui_mutex);
        }
        unlock_page(pg);
        put_page(pg);
        return write_begin_slow(mapping, pos, len, pagep);
    }
    *pagep = pg;
    return 0;
}

// Gives back what write_begin budgeted, for a write that is repeated.
void cancel_budget(ubifs_info* c, page* pg, ubifs_inode* ui, bool appending)
{
    if (appending) {
        if (!ui->dirty)
            ubifs_release_dirty_inode_budget(c, ui->data_len);
        mutex_unlock(&ui->ui_mutex);
    }
    if (!page_test(pg, PG_private))
        release_page_budget(c, pg);
}

int ubifs_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg, void*)
{
    inode* ino = mapping->host;
    ubifs_info* c = info_of(ino);
    ubifs_inode* ui = ubifs_inode_of(ino);
    loff_t end_pos = pos + len;
    bool appending = end_pos > ino->i_size;

    if (copied < len && len == PAGE_SIZE) {
        // A whole-page write that copied less: the page was not read and
        // may hold garbage. Read it and let the write be repeated.
        cancel_budget(c, pg, ui, appending);
        page_clear_flag(pg, PG_checked_bit);
        copied = unsigned(do_readpage(pg));
        goto out;
    }
    if (len == PAGE_SIZE)
        page_set_flag(pg, PG_uptodate);
    if (!page_test(pg, PG_private)) {
        attach_budgeted(pg);
        atomic_inc(&c->dirty_pg_cnt);
        filemap_dirty_folio(mapping, page_folio(pg));
    }
    if (appending) {
        // The file grows by what was copied: a short copy leaves the rest
        // to the next call.
        loff_t new_size = pos + loff_t(copied);
        if (new_size > ino->i_size) {
            ino->i_size = new_size;
            ui->ui_size = new_size;
        }
        // The size is written with the inode, in the data's sync class.
        __mark_inode_dirty(ino, I_DIRTY_DATASYNC);
        ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }
out:
    unlock_page(pg);
    put_page(pg);
    return int(copied);
}

bool ubifs_dirty_folio(address_space* mapping, folio* fo)
{
    bool ret = filemap_dirty_folio(mapping, fo);
    // Pages become dirty only through write_end, which budgeted them and
    // dirtied them already.
    ubifs_assert(info_of(mapping->host), ret == false);
    return ret;
}

int do_writepage(page* pg, int len)
{
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    ubifs_info* c = info_of(ino);
    int err = 0;
    set_page_writeback(pg);
    if (len) {
        unsigned block = unsigned(pg->index);
        ubifs_assert(c, !(block & ~UBIFS_S_KEY_BLOCK_MASK));
        ubifs_key key;
        data_key_init(&key, ino->i_ino, block);
        err = ubifs_jnl_write_data(c, ino, &key, page_address(pg), len);
        if (err) {
            page_set_flag(pg, PG_error);
            ubifs_err(c, "cannot write page %lu of inode %lu, error %d", (unsigned long)pg->index, ino->i_ino,
                      err);
            ubifs_ro_mode(c, err);
        }
    }
    ubifs_assert(c, page_test(pg, PG_private));
    drop_budgeted(c, pg);
    unlock_page(pg);
    end_page_writeback(pg);
    return err;
}

int ubifs_writepage(page* pg, writeback_control* wbc)
{
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    ubifs_info* c = info_of(ino);
    ubifs_inode* ui = ubifs_inode_of(ino);
    loff_t i_size = ino->i_size, synced_i_size = ui->synced_i_size;
    unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
    int err, len = int(i_size & (PAGE_SIZE - 1));

    ubifs_assert(c, page_test(pg, PG_private));

    if (pg->index > end_index || (pg->index == end_index && !len)) {
        // Wholly past the end (a truncation is under way): the page keeps
        // its budget until it is invalidated or released.
        unlock_page(pg);
        return 0;
    }
    if (pg->index < end_index) {
        if (pg->index >= (unsigned long)(synced_i_size >> PAGE_SHIFT)) {
            // The inode's new size goes to flash before data beyond the old.
            err = ino->i_sb->s_op->write_inode(ino, nullptr);
            if (err)
                goto out_redirty;
        }
        return do_writepage(pg, PAGE_SIZE);
    }
    // The page holding the end of the file: nothing past it is written.
    memset(static_cast<u8*>(page_address(pg)) + len, 0, size_t(PAGE_SIZE - len));
    dcache_page_flush(pg);
    if (i_size > synced_i_size) {
        err = ino->i_sb->s_op->write_inode(ino, nullptr);
        if (err)
            goto out_redirty;
    }
    return do_writepage(pg, len);

out_redirty:
    folio_redirty_for_writepage(wbc, page_folio(pg));
    unlock_page(pg);
    return err;
}

void ubifs_invalidate_folio(folio* fo, size_t offset, size_t length)
{
    inode* ino = folio_mapping_raw(fo)->host;
    ubifs_info* c = info_of(ino);
    ubifs_assert(c, folio_test_private(fo));
    if (offset || length < PAGE_SIZE)
        return;  // partly invalidated: the folio stays dirty
    drop_budgeted(c, folio_page(fo, 0));
}

bool ubifs_release_folio(folio* fo, gfp_t)
{
    inode* ino = folio_mapping_raw(fo)->host;
    ubifs_info* c = info_of(ino);
    if (folio_test_writeback(fo))
        return false;
    // A budgeted page that is neither dirty nor under writeback is one
    // writepage skipped because it lay past the end of the file.
    ubifs_assert(c, folio_test_private(fo));
    drop_budgeted(c, folio_page(fo, 0));
    return true;
}

void do_attr_changes(inode* ino, const iattr* attr) { setattr_copy(&nop_mnt_idmap, ino, attr); }

int do_truncation(ubifs_info* c, inode* ino, const iattr* attr)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    loff_t old_size = ino->i_size, new_size = attr->ia_size;
    int offset = int(new_size & (UBIFS_BLOCK_SIZE - 1)), budgeted = 1, err;
    budget_req req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
    if (offset)
        req.dirtied_page_flag = 1;
    err = ubifs_budget_space(c, &req);
    if (err) {
        // Shrinking to nothing frees space: it goes ahead like a deletion.
        if (new_size || err != -ENOSPC)
            return err;
        budgeted = 0;
    }
    truncate_setsize(ino, new_size);
    if (offset) {
        unsigned long index = (unsigned long)(new_size >> PAGE_SHIFT);
        page* pg = pagecache_get_page(ino->i_mapping, index, GET_LOCK, GFP_NOFS);
        if (pg) {
            folio* fo = page_folio(pg);
            if (folio_test_dirty(fo)) {
                // The journal's truncation must find the shortened data
                // node on flash: write the page's remaining part first.
                ubifs_assert(c, page_test(pg, PG_private));
                folio_clear_dirty_for_io(fo);
                err = do_writepage(pg, offset);
                put_page(pg);
                if (err)
                    goto out_budg;
            } else {
                unlock_page(pg);
                put_page(pg);
            }
        }
    }
    {
        mutex_guard guard(&ui->ui_mutex);
        ui->ui_size = ino->i_size;
        ino->i_mtime = inode_set_ctime_current(ino);
        do_attr_changes(ino, attr);
        err = ubifs_jnl_truncate(c, ino, old_size, new_size);
    }
out_budg:
    if (budgeted) {
        ubifs_release_budget(c, &req);
    } else {
        c->bi.nospace = c->bi.nospace_rp = 0;
        smp_wmb();
    }
    return err;
}

int do_setattr(ubifs_info* c, inode* ino, const iattr* attr)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    budget_req req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = unsigned(ubifs_align(ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(ino, attr->ia_size);
    mutex_lock(&ui->ui_mutex);
    if (attr->ia_valid & ATTR_SIZE) {
        ino->i_mtime = inode_set_ctime_current(ino);
        ui->ui_size = ino->i_size;
    }
    do_attr_changes(ino, attr);
    int release = ui->dirty;
    __mark_inode_dirty(ino, (attr->ia_valid & ATTR_SIZE) ? I_DIRTY_DATASYNC : I_DIRTY_SYNC);
    mutex_unlock(&ui->ui_mutex);
    if (release)
        ubifs_release_budget(c, &req);
    if (ubifs_is_sync(ino))
        return ino->i_sb->s_op->write_inode(ino, nullptr);
    return 0;
}

}  // namespace

int ubifs_setattr(mnt_idmap*, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    ubifs_info* c = info_of(ino);
    int err = setattr_prepare(&nop_mnt_idmap, d, attr);
    if (err)
        return err;
    err = dbg_check_synced_i_size(c, ino);
    if (err)
        return err;
    if (ubifs_inode_of(ino)->flags & UBIFS_CRYPT_FL)
        return -EOPNOTSUPP;
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size < ino->i_size)
        return do_truncation(c, ino, attr);
    return do_setattr(c, ino, attr);
}

namespace {

// The modification and change times of a write, with the inode's budget.
int update_mctime(inode* ino)
{
    ubifs_info* c = info_of(ino);
    ubifs_inode* ui = ubifs_inode_of(ino);
    timespec64 now = current_time(ino);
    if (timespec64_equal(ino->i_mtime, now) && timespec64_equal(ino->i_ctime, now))
        return 0;
    budget_req req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = unsigned(ubifs_align(ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    mutex_lock(&ui->ui_mutex);
    ino->i_mtime = inode_set_ctime_current(ino);
    int release = ui->dirty;
    __mark_inode_dirty(ino, I_DIRTY_SYNC);
    mutex_unlock(&ui->ui_mutex);
    if (release)
        ubifs_release_budget(c, &req);
    return 0;
}

ssize_t ubifs_write_iter(kiocb* iocb, iov_iter* from)
{
    int err = update_mctime(file_inode(iocb->ki_filp));
    if (err)
        return err;
    return generic_file_write_iter(iocb, from);
}

// A write fault on a shared mapping: the page is budgeted before it is
// locked (budgeting may force writeback, which waits for locked pages).
vm_fault_t ubifs_vm_page_mkwrite(vm_fault* vmf)
{
    page* pg = vmf->page;
    inode* ino = file_inode(vmf->vma->vm_file);
    ubifs_info* c = info_of(ino);
    ubifs_inode* ui = ubifs_inode_of(ino);
    timespec64 now = current_time(ino);
    budget_req req{};
    bool update_time = !timespec64_equal(ino->i_mtime, now) || !timespec64_equal(ino->i_ctime, now);

    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return VM_FAULT_SIGBUS;
    req.new_page_flag = 1;
    if (update_time)
        req.dirtied_ino = 1;
    int err = ubifs_budget_space(c, &req);
    if (err) {
        if (err == -ENOSPC)
            ubifs_warn(c, "out of space for mmapped file (inode number %lu)", ino->i_ino);
        return VM_FAULT_SIGBUS;
    }
    folio_lock(page_folio(pg));
    if (pg->mapping != ino->i_mapping || (loff_t(pg->index) << PAGE_SHIFT) > ino->i_size) {
        // Truncated meanwhile.
        unlock_page(pg);
        ubifs_release_budget(c, &req);
        return VM_FAULT_SIGBUS;
    }
    if (page_test(pg, PG_private)) {
        release_new_page_budget(c);
    } else {
        if (!page_test(pg, PG_checked_bit))
            ubifs_convert_page_budget(c);
        attach_budgeted(pg);
        atomic_inc(&c->dirty_pg_cnt);
        filemap_dirty_folio(ino->i_mapping, page_folio(pg));
    }
    if (update_time) {
        mutex_lock(&ui->ui_mutex);
        ino->i_mtime = inode_set_ctime_current(ino);
        int release = ui->dirty;
        __mark_inode_dirty(ino, I_DIRTY_SYNC);
        mutex_unlock(&ui->ui_mutex);
        if (release)
            ubifs_release_dirty_inode_budget(c, ui->data_len);
    }
    wait_for_stable_page(pg);
    return VM_FAULT_LOCKED;
}

const vm_operations_struct ubifs_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ubifs_vm_page_mkwrite,
};

int ubifs_file_mmap(file* f, vm_area_struct* vma)
{
    int err = generic_file_mmap(f, vma);
    if (err)
        return err;
    vma->vm_ops = &ubifs_file_vm_ops;
    return 0;
}

// The attributes of a symbolic link, refused for an encrypted one.
int ubifs_symlink_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags)
{
    int err = ubifs_getattr(idmap, p, stat, request_mask, flags);
    if (err)
        return err;
    if (ubifs_inode_of(d_inode(p->dentry))->flags & UBIFS_CRYPT_FL)
        return -EOPNOTSUPP;
    return 0;
}

}  // namespace

int ubifs_update_time(inode* ino, int flags)
{
    generic_update_time(ino, flags);
    return 0;
}

int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    inode* ino = f->f_mapping->host;
    ubifs_info* c = info_of(ino);
    if (c->ro_mount)
        return 0;  // nothing can be dirty
    int err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;
    inode_lock(ino);
    // A data-only sync writes the inode only for a change data needs (its
    // size), not for its times.
    if (!datasync || (ino->i_state & I_DIRTY_DATASYNC)) {
        err = ino->i_sb->s_op->write_inode(ino, nullptr);
        if (err) {
            inode_unlock(ino);
            return err;
        }
    }
    err = ubifs_sync_wbufs_by_inode(c, ino->i_ino);
    inode_unlock(ino);
    return err;
}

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
    if (ubifs_decode_block(c, ino, dn, addr) < 0) {
        ubifs_err(c, "bad data node (block %u, inode %lu)", block, ino->i_ino);
        ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
        return -EINVAL;
    }
    return 0;
}

int ubifs_decode_block(ubifs_info* c, inode* ino, const ubifs_data_node* dn, void* addr)
{
    ubifs_assert(c, le64_to_cpu(dn->ch.sqnum) > ubifs_inode_of(ino)->creat_sqnum);
    int len = int(le32_to_cpu(dn->size));
    int out_len = UBIFS_BLOCK_SIZE;
    if (len <= 0 || len > UBIFS_BLOCK_SIZE || (ubifs_inode_of(ino)->flags & UBIFS_CRYPT_FL))
        return -EINVAL;
    int dlen = int(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
    int err = ubifs_decompress(c, dn->data, dlen, addr, &out_len, le16_to_cpu(dn->compr_type));
    if (err || len != out_len)
        return -EINVAL;
    // A block may be short inside a file too: the rest reads as zeros.
    if (len < UBIFS_BLOCK_SIZE)
        memset(static_cast<u8*>(addr) + len, 0, size_t(UBIFS_BLOCK_SIZE - len));
    return len;
}

const address_space_operations ubifs_file_address_operations = {
    .writepage = ubifs_writepage,
    .read_folio = ubifs_read_folio,
    .dirty_folio = ubifs_dirty_folio,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
    .invalidate_folio = ubifs_invalidate_folio,
    .release_folio = ubifs_release_folio,
    .migrate_folio = filemap_migrate_folio,
};

const inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
    .update_time = ubifs_update_time,
    .fileattr_set = ubifs_fileattr_set,
    .fileattr_get = ubifs_fileattr_get,
};

const inode_operations ubifs_symlink_inode_operations = {
    .get_link = ubifs_get_link,
    .setattr = ubifs_setattr,
    .getattr = ubifs_symlink_getattr,
    .listxattr = ubifs_listxattr,
    .update_time = ubifs_update_time,
};

const file_operations ubifs_file_operations = {
    .unlocked_ioctl = ubifs_ioctl,
    .open = fscrypt_file_open,
    .mmap = ubifs_file_mmap,
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = ubifs_write_iter,
    .fsync = ubifs_fsync,
    .splice_read = filemap_splice_read,
    .splice_write = iter_file_splice_write,
};

}  // namespace orvek
