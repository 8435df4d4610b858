// File data into the page cache. Page p of a file lies in data block
// p >> (block_log - 12); the block is found through the file's list of size
// words, decompressed whole and spread over all its pages at once, so that
// neighbouring pages need no second decompression. The tail of a file may
// live in a shared fragment block instead.
//
// Long block lists are walked through the per-mount index cache
// (meta_index): 8 slots, each mapping index units of 2048 x skip blocks of
// one file to their block-list position and data position. Slot search and
// state changes are under meta_index_mutex; a locked slot belongs to one
// reader while it grows, and other readers use or create another one.
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "squashfs.h"

namespace orvek {

namespace {

// A slot of this inode starting in [offset, index], unlocked, with the
// largest start; locked for the caller.
squashfs_meta_index* locate_meta_index(inode* ino, int offset, int index)
{
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    squashfs_meta_index* meta = nullptr;
    mutex_guard g(&msblk->meta_index_mutex);
    if (!msblk->meta_index)
        return nullptr;
    for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
        squashfs_meta_index* m = &msblk->meta_index[i];
        if (m->inode_number == ino->i_ino && int(m->offset) >= offset && int(m->offset) <= index && !m->locked) {
            offset = int(m->offset);
            meta = m;
        }
    }
    if (meta)
        meta->locked = 1;
    return meta;
}

// A slot taken over for this inode (round robin among unlocked ones), or
// none: the read then goes on without the cache.
squashfs_meta_index* empty_meta_index(inode* ino, int offset, int skip)
{
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    mutex_guard g(&msblk->meta_index_mutex);
    if (!msblk->meta_index) {
        msblk->meta_index = static_cast<squashfs_meta_index*>(kcalloc(SQUASHFS_META_SLOTS, sizeof(squashfs_meta_index), GFP_KERNEL));
        if (!msblk->meta_index) {
            pr_err("SQUASHFS error: Failed to allocate meta_index\n");
            return nullptr;
        }
        msblk->next_meta_index = 0;
    }
    int i;
    for (i = SQUASHFS_META_SLOTS; i && msblk->meta_index[msblk->next_meta_index].locked; i--)
        msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
    if (i == 0)
        return nullptr;
    squashfs_meta_index* meta = &msblk->meta_index[msblk->next_meta_index];
    msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
    meta->inode_number = unsigned(ino->i_ino);
    meta->offset = unsigned(offset);
    meta->skip = u16(skip);
    meta->entries = 0;
    meta->locked = 1;
    return meta;
}

void release_meta_index(inode* ino, squashfs_meta_index* meta)
{
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    mutex_guard g(&msblk->meta_index_mutex);
    meta->locked = 0;
}

// The stored bytes of n blocks whose size words start at the position,
// which moves past them.
long long read_indexes(superblock* sb, int n, u64* start_block, int* offset)
{
    auto* blist = static_cast<le32*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    long long block = 0;
    if (!blist) {
        pr_err("SQUASHFS error: read_indexes: Failed to allocate block_list\n");
        return -ENOMEM;
    }
    while (n) {
        int blocks = min(n, int(PAGE_SIZE >> 2));
        int err = squashfs_read_metadata(sb, blist, start_block, offset, blocks << 2);
        if (err < 0) {
            pr_err("SQUASHFS error: read_indexes: reading block [%llx:%x]\n", (unsigned long long)*start_block,
                   unsigned(*offset));
            kfree(blist);
            return err;
        }
        for (int i = 0; i < blocks; i++) {
            u32 size = le32_to_cpu(blist[i]);
            if (squashfs_block_size_invalid(size)) {
                kfree(blist);
                return -EIO;
            }
            block += squashfs_compressed_size_block(size);
        }
        n -= blocks;
    }
    kfree(blist);
    return block;
}

// One index unit covers 2048 x skip blocks; skip grows with the file so
// that a slot's 127 entries cover up to 127 x 2048 x 7 blocks.
int calculate_skip(u64 blocks)
{
    u64 skip = blocks / ((SQUASHFS_META_ENTRIES + 1) * SQUASHFS_META_INDEXES);
    return int(min<u64>(skip + 1, 7));
}

// Walks the index cache as close to block index as it goes: the block-list
// position and data position reached, and the first block they are of.
int fill_meta_index(inode* ino, int index, u64* index_block, int* index_offset, u64* data_block)
{
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    squashfs_inode_info* si = squashfs_i(ino);
    int skip = calculate_skip(u64(ino->i_size) >> msblk->block_log);
    int offset = 0;
    squashfs_meta_index* meta;
    u64 cur_index_block = si->block_list_start;
    int cur_offset = si->offset;
    u64 cur_data_block = si->start;
    int err;

    index /= SQUASHFS_META_INDEXES * skip;
    while (offset < index) {
        meta = locate_meta_index(ino, offset + 1, index);
        if (!meta) {
            meta = empty_meta_index(ino, offset + 1, skip);
            if (!meta)
                goto all_done;
        } else {
            offset = index < int(meta->offset + meta->entries) ? index : int(meta->offset + meta->entries) - 1;
            squashfs_meta_entry* e = &meta->meta_entry[offset - int(meta->offset)];
            cur_index_block = e->index_block + msblk->inode_table;
            cur_offset = e->offset;
            cur_data_block = e->data_block;
        }
        for (int i = int(meta->offset + meta->entries); i <= index && i < int(meta->offset) + SQUASHFS_META_ENTRIES;
             i++) {
            int blocks = skip * SQUASHFS_META_INDEXES;
            long long res = read_indexes(ino->i_sb, blocks, &cur_index_block, &cur_offset);
            if (res < 0) {
                // An empty slot goes back to the other inodes.
                if (meta->entries == 0)
                    meta->inode_number = 0;
                err = int(res);
                release_meta_index(ino, meta);
                return err;
            }
            cur_data_block += u64(res);
            squashfs_meta_entry* e = &meta->meta_entry[i - int(meta->offset)];
            e->index_block = unsigned(cur_index_block - msblk->inode_table);
            e->offset = u16(cur_offset);
            e->data_block = cur_data_block;
            meta->entries++;
            offset++;
        }
        release_meta_index(ino, meta);
    }
all_done:
    *index_block = cur_index_block;
    *index_offset = cur_offset;
    *data_block = cur_data_block;
    return offset * SQUASHFS_META_INDEXES * skip;
}

// The size word of block index, and its position on the image in *block.
int read_blocklist(inode* ino, int index, u64* block)
{
    u64 start;
    int offset;
    int res = fill_meta_index(ino, index, &start, &offset, block);
    if (res < 0)
        return res;
    if (res < index) {
        long long blks = read_indexes(ino->i_sb, index - res, &start, &offset);
        if (blks < 0)
            return int(blks);
        *block += u64(blks);
    }
    le32 size;
    res = squashfs_read_metadata(ino->i_sb, &size, &start, &offset, sizeof size);
    if (res < 0)
        return res;
    u32 word = le32_to_cpu(size);
    if (squashfs_block_size_invalid(word))
        return -EIO;
    return int(word);
}

// A page of the file's mapping, locked, taken without waiting; none when
// it cannot be had.
page* squashfs_grab_nowait(address_space* mapping, unsigned long index)
{
    folio* f =
        __filemap_get_folio(mapping, index, GET_LOCK | GET_CREATE | GET_NOFS | GET_NOWAIT, mapping_gfp_mask(mapping));
    return IS_ERR_OR_NULL(f) ? nullptr : folio_page(f, 0);
}

void squashfs_zero_tail(page* pg, int bytes)
{
    memset(static_cast<u8*>(page_address(pg)) + bytes, 0, PAGE_SIZE - size_t(bytes));
}

inline void squashfs_page_uptodate(page* pg) { folio_set_flag(page_folio(pg), PG_uptodate); }
inline void squashfs_page_error(page* pg) { folio_set_flag(page_folio(pg), PG_error); }

// Whether the file's tail starts inside its fragment block: the offset
// comes from the inode record, and a damaged one must not reach the
// entry's buffers.
bool squashfs_tail_in_fragment(const squashfs_inode_info* si, const squashfs_cache_entry* buffer)
{
    return si->fragment_offset >= 0 && si->fragment_offset < buffer->length;
}

int squashfs_readpage_fragment(page* pg, int expected)
{
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    squashfs_inode_info* si = squashfs_i(ino);
    squashfs_cache_entry* buffer = squashfs_get_fragment(ino->i_sb, si->fragment_block, si->fragment_size);
    int res = buffer->error;
    if (res)
        pr_err("SQUASHFS error: Unable to read page, block %llx, size %x\n", (unsigned long long)si->fragment_block,
               unsigned(si->fragment_size));
    else if (!squashfs_tail_in_fragment(si, buffer))
        res = -EIO;
    else
        squashfs_copy_cache(pg, buffer, expected, si->fragment_offset);
    squashfs_cache_put(buffer);
    return res;
}

int squashfs_readahead_fragment(page** pages, unsigned nr_pages, unsigned expected)
{
    inode* ino = static_cast<address_space*>(pages[0]->mapping)->host;
    squashfs_inode_info* si = squashfs_i(ino);
    squashfs_cache_entry* buffer = squashfs_get_fragment(ino->i_sb, si->fragment_block, si->fragment_size);
    unsigned mask = squashfs_sb(ino->i_sb)->block_size - 1;
    int res = buffer->error;
    if (!res && !squashfs_tail_in_fragment(si, buffer))
        res = -EIO;
    if (!res) {
        expected += unsigned(si->fragment_offset);
        for (unsigned n = 0; n < nr_pages; n++) {
            unsigned base = unsigned(pages[n]->index << PAGE_SHIFT) & mask;
            unsigned offset = base + unsigned(si->fragment_offset);
            if (expected > offset) {
                unsigned avail = min<unsigned>(expected - offset, unsigned(PAGE_SIZE));
                squashfs_fill_page(pages[n], buffer, int(offset), int(avail));
            }
            unlock_page(pages[n]);
        }
    }
    squashfs_cache_put(buffer);
    return res;
}

// Up to max locked pages of the request; their references stay with the
// page cache.
unsigned squashfs_readahead_batch(readahead_control* rac, page** pages, unsigned max)
{
    unsigned n = 0;
    while (n < max) {
        folio* f = readahead_folio(rac);
        if (!f)
            break;
        pages[n++] = folio_page(f, 0);
    }
    return n;
}

}  // namespace

void squashfs_fill_page(page* pg, squashfs_cache_entry* buffer, int offset, int avail)
{
    auto* pageaddr = static_cast<u8*>(page_address(pg));
    int copied = buffer ? squashfs_copy_data(pageaddr, buffer, offset, avail) : 0;
    memset(pageaddr + copied, 0, PAGE_SIZE - size_t(copied));
    // Written through the kernel's mapping (here and wherever a page is
    // filled): flushed before it is marked, so that it may be executed.
    dcache_page_flush(pg);
    if (copied == avail)
        squashfs_page_uptodate(pg);
    else
        squashfs_page_error(pg);
}

void squashfs_copy_cache(page* pg, squashfs_cache_entry* buffer, int bytes, int offset)
{
    auto* mapping = static_cast<address_space*>(pg->mapping);
    squashfs_sb_info* msblk = squashfs_sb(mapping->host->i_sb);
    unsigned long mask = (1ul << (msblk->block_log - PAGE_SHIFT)) - 1;
    unsigned long start_index = pg->index & ~mask;
    unsigned long end_index = start_index | mask;
    for (unsigned long i = start_index; i <= end_index && bytes > 0;
         i++, bytes -= int(PAGE_SIZE), offset += int(PAGE_SIZE)) {
        int avail = buffer ? min(bytes, int(PAGE_SIZE)) : 0;
        page* push_page = i == pg->index ? pg : squashfs_grab_nowait(mapping, i);
        if (!push_page)
            continue;
        if (!folio_test_uptodate(page_folio(push_page)))
            squashfs_fill_page(push_page, buffer, offset, avail);
        unlock_page(push_page);
        if (i != pg->index)
            put_page(push_page);
    }
}

int squashfs_readpage_block(page* target, u64 block, int bsize, int expected)
{
    auto* mapping = static_cast<address_space*>(target->mapping);
    inode* ino = mapping->host;
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    unsigned long mask = (1ul << (msblk->block_log - PAGE_SHIFT)) - 1;
    unsigned long file_end = static_cast<unsigned long>((ino->i_size - 1) >> PAGE_SHIFT);
    unsigned long start_index = target->index & ~mask;
    unsigned long end_index = min(start_index | mask, file_end);
    int pages = int(end_index - start_index + 1);
    int res = -ENOMEM;
    page* last_page;
    auto** page_cache = static_cast<page**>(kmalloc_array(size_t(pages), sizeof(page*), GFP_KERNEL));
    if (!page_cache)
        return -ENOMEM;
    int i = 0;
    for (unsigned long n = start_index; n <= end_index; n++) {
        page* p = n == target->index ? target : squashfs_grab_nowait(mapping, n);
        if (!p)
            continue;
        if (p != target && folio_test_uptodate(page_folio(p))) {
            unlock_page(p);
            put_page(p);
            continue;
        }
        page_cache[i++] = p;
    }
    pages = i;
    squashfs_page_actor* actor = squashfs_page_actor_init_special(msblk, page_cache, pages, expected);
    if (!actor)
        goto mark_errored;
    res = squashfs_read_data(ino->i_sb, block, bsize, nullptr, actor);
    last_page = squashfs_page_actor_free(actor);
    if (res == expected) {
        // The last page of the file is filled only up to the file's end.
        int bytes = res % int(PAGE_SIZE);
        if (end_index == file_end && last_page && bytes)
            squashfs_zero_tail(last_page, bytes);
        for (i = 0; i < pages; i++) {
            dcache_page_flush(page_cache[i]);
            squashfs_page_uptodate(page_cache[i]);
            unlock_page(page_cache[i]);
            if (page_cache[i] != target)
                put_page(page_cache[i]);
        }
        kfree(page_cache);
        return 0;
    }
mark_errored:
    for (i = 0; i < pages; i++) {
        if (page_cache[i] == target)
            continue;
        dcache_page_flush(page_cache[i]);
        squashfs_page_error(page_cache[i]);
        unlock_page(page_cache[i]);
        put_page(page_cache[i]);
    }
    kfree(page_cache);
    return res < 0 ? res : -EIO;
}

namespace {

int squashfs_read_folio(file*, folio* fo)
{
    page* pg = folio_page(fo, 0);
    inode* ino = static_cast<address_space*>(pg->mapping)->host;
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    const loff_t size = ino->i_size;
    int index = int(pg->index >> (msblk->block_log - PAGE_SHIFT));
    int file_end = int(size >> msblk->block_log);
    int expected = index == file_end ? int(size & (msblk->block_size - 1)) : int(msblk->block_size);
    int res = 0;

    if (pg->index >= static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT))
        goto out;
    if (index < file_end || squashfs_i(ino)->fragment_block == SQUASHFS_INVALID_BLK) {
        u64 block = 0;
        res = read_blocklist(ino, index, &block);
        if (res < 0)
            goto out;
        if (res == 0) {
            // A sparse block reads as zeros.
            squashfs_copy_cache(pg, nullptr, expected, 0);
            return 0;
        }
        res = squashfs_readpage_block(pg, block, res, expected);
    } else {
        res = squashfs_readpage_fragment(pg, expected);
    }
    if (!res)
        return 0;
out:
    memset(page_address(pg), 0, PAGE_SIZE);
    dcache_page_flush(pg);
    if (!res)
        squashfs_page_uptodate(pg);
    else
        squashfs_page_error(pg);
    unlock_page(pg);
    return res;
}

void squashfs_readahead(readahead_control* rac)
{
    inode* ino = rac->mapping->host;
    squashfs_sb_info* msblk = squashfs_sb(ino->i_sb);
    const loff_t size = ino->i_size;
    const u64 mask = (u64(1) << msblk->block_log) - 1;
    const unsigned shift = msblk->block_log - PAGE_SHIFT;
    u64 start = u64(readahead_pos(rac)) & ~mask;
    u64 len = readahead_length(rac) + u64(readahead_pos(rac)) - start;
    int file_end = int(size >> msblk->block_log);
    unsigned max_pages = 1u << shift;
    unsigned nr_pages = 0;

    // Whole blocks: a block is decompressed once for all its pages.
    readahead_expand(rac, loff_t(start), size_t((len + mask) & ~mask));
    auto** pages = static_cast<page**>(kmalloc_array(max_pages, sizeof(page*), GFP_KERNEL));
    if (!pages)
        return;
    for (;;) {
        u64 pos = u64(rac->index + rac->batch_count) << PAGE_SHIFT;
        unsigned expected = int(pos >> msblk->block_log) == file_end ? unsigned(size & (msblk->block_size - 1))
                                                                     : msblk->block_size;
        nr_pages = squashfs_readahead_batch(rac, pages, (expected + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (!nr_pages)
            break;
        if (loff_t(pages[0]->index) << PAGE_SHIFT >= size)
            goto skip_pages;
        {
            int index = int(pages[0]->index >> shift);
            if (int(pages[nr_pages - 1]->index >> shift) != index)
                goto skip_pages;
            if (index == file_end && squashfs_i(ino)->fragment_block != SQUASHFS_INVALID_BLK) {
                if (squashfs_readahead_fragment(pages, nr_pages, expected))
                    goto skip_pages;
                continue;
            }
            u64 block = 0;
            int bsize = read_blocklist(ino, index, &block);
            if (bsize <= 0)
                goto skip_pages;
            squashfs_page_actor* actor = squashfs_page_actor_init_special(msblk, pages, int(nr_pages), int(expected));
            if (!actor)
                goto skip_pages;
            int res = squashfs_read_data(ino->i_sb, block, bsize, nullptr, actor);
            page* last_page = squashfs_page_actor_free(actor);
            if (res == int(expected)) {
                int bytes = res % int(PAGE_SIZE);
                if (index == file_end && bytes && last_page)
                    squashfs_zero_tail(last_page, bytes);
                for (unsigned i = 0; i < nr_pages; i++) {
                    dcache_page_flush(pages[i]);
                    squashfs_page_uptodate(pages[i]);
                }
            }
            for (unsigned i = 0; i < nr_pages; i++)
                unlock_page(pages[i]);
        }
    }
    kfree(pages);
    return;
skip_pages:
    // The page cache reads the pages of this batch (and the rest) singly.
    for (unsigned i = 0; i < nr_pages; i++)
        unlock_page(pages[i]);
    kfree(pages);
}

}  // namespace

const address_space_operations squashfs_aops = {
    .read_folio = squashfs_read_folio,
    .readahead = squashfs_readahead,
};

}  // namespace orvek
