// Reading blocks of the image: synchronous bios over the device's blocks
// (with the partial-block page cache of 4096-byte devices, which keeps the
// first and last device pages a block shares with its neighbours), then
// the bytes either decompressed by the mount's stream or copied as they are
// into the page actor.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "squashfs.h"
#include "squashfs_bio.h"

namespace orvek {

namespace {

void squashfs_bio_free(bio* b)
{
    if (!b)
        return;
    for (unsigned i = 0; i < b->vcnt; i++)
        put_page(b->io_vec[i].bv_page);
    bio_uninit(b);
    kfree(b);
}

// The partial-block cache's up-to-date page at index, referenced, or none.
page* squashfs_cached_page(squashfs_sb_info* msblk, unsigned long index)
{
    if (!msblk->cache_mapping)
        return nullptr;
    folio* f = __filemap_get_folio(msblk->cache_mapping, index, 0, GFP_NOIO);
    if (IS_ERR_OR_NULL(f))
        return nullptr;
    if (!folio_test_uptodate(f)) {
        folio_put(f);
        return nullptr;
    }
    return folio_page(f, 0);
}

void squashfs_cache_partial_page(squashfs_sb_info* msblk, page* pg, unsigned long index)
{
    if (pg->mapping)
        return;  // came from the cache
    if (add_to_page_cache_lru(pg, msblk->cache_mapping, index, GFP_NOIO))
        return;  // left out of the cache
    folio_set_flag(page_folio(pg), PG_uptodate);
    unlock_page(pg);
}

// Submits the runs of pages that did not come from the cache, each a clone
// of b trimmed to the run, chained so that waiting for the last waits for all.
int squashfs_submit_runs(superblock* sb, bio* b)
{
    // Pages that came from the cache belong to its mapping; fresh ones to none.
    auto cached = [b](unsigned i) { return b->io_vec[i].bv_page->mapping != nullptr; };
    bio* prev = nullptr;
    u64 byte = 0;
    int error = 0;
    for (unsigned i = 0; i < b->vcnt;) {
        if (cached(i)) {
            byte += b->io_vec[i++].bv_len;
            continue;
        }
        u64 start = byte;
        while (i < b->vcnt && !cached(i))
            byte += b->io_vec[i++].bv_len;
        bio* run = bio_alloc_clone(sb->s_bdev, b, GFP_NOIO, &fs_bio_set);
        if (!run) {
            error = -ENOMEM;
            break;
        }
        bio_trim(run, start >> 9, (byte - start) >> 9);
        if (prev) {
            bio_chain(prev, run);
            submit_bio(prev);
        }
        prev = run;
    }
    if (prev) {
        int err = submit_bio_wait(prev);
        if (!error)
            error = err;
        bio_put(prev);
    }
    return error;
}

int squashfs_bio_read(superblock* sb, u64 index, int length, bio** biop, int* block_offset)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    const u64 mask = u64(msblk->devblksize) - 1;
    u64 read_start = index & ~mask;
    u64 read_end = (index + u64(length) + mask) & ~mask;
    unsigned first_off = unsigned(read_start & (PAGE_SIZE - 1));
    unsigned total = unsigned(read_end - read_start);
    int page_count = int(DIV_ROUND_UP(total + first_off, unsigned(PAGE_SIZE)));

    if (page_count > int(BIO_MAX_INLINE_VECS))
        return -ENOMEM;
    bio* b = bio_kmalloc(u16(page_count), GFP_NOIO);
    if (!b)
        return -ENOMEM;
    bio_init(b, sb->s_bdev, bio_inline_vecs(b), u16(page_count), REQ_OP_READ);
    b->iter.sector = read_start >> 9;
    bool any_cached = false;
    auto first_index = static_cast<unsigned long>(read_start >> PAGE_SHIFT);
    unsigned offset = first_off;
    for (int i = 0; i < page_count; i++) {
        unsigned len = unsigned(min<u64>(PAGE_SIZE - offset, total));
        page* pg = squashfs_cached_page(msblk, first_index + unsigned(i));
        any_cached |= pg != nullptr;
        if (!pg)
            pg = alloc_page(GFP_NOIO);
        if (!pg) {
            squashfs_bio_free(b);
            return -ENOMEM;
        }
        __bio_add_page(b, pg, len, offset);
        total -= len;
        offset = 0;
    }

    int error;
    if (!msblk->cache_mapping) {
        error = submit_bio_wait(b);
    } else {
        error = any_cached ? squashfs_submit_runs(sb, b) : submit_bio_wait(b);
        if (!error) {
            // Keep the device pages a neighbouring block may need too.
            if (index != read_start)
                squashfs_cache_partial_page(msblk, b->io_vec[0].bv_page, first_index);
            if (index + u64(length) != read_end)
                squashfs_cache_partial_page(msblk, b->io_vec[page_count - 1].bv_page,
                                            static_cast<unsigned long>((read_end >> PAGE_SHIFT) - 1));
        }
    }
    if (error) {
        squashfs_bio_free(b);
        return error;
    }
    *biop = b;
    *block_offset = int(index & mask);
    return 0;
}

// The byte at position pos of the bio's data.
u8 squashfs_bio_byte(bio* b, unsigned pos)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        const bvec& v = b->io_vec[i];
        if (pos < v.bv_len)
            return static_cast<u8*>(page_address(v.bv_page))[v.bv_offset + pos];
        pos -= v.bv_len;
    }
    return 0;
}

int copy_bio_to_actor(bio* b, squashfs_page_actor* actor, int offset, int req_length)
{
    void* actor_addr = squashfs_first_page(actor);
    int copied_bytes = 0;
    int actor_offset = 0;
    if (IS_ERR(actor_addr)) {
        squashfs_finish_page(actor);
        return int(PTR_ERR(actor_addr));
    }
    for (unsigned i = 0; i < b->vcnt && copied_bytes < req_length && actor_addr; i++) {
        const bvec& v = b->io_vec[i];
        if (unsigned(offset) >= v.bv_len) {
            offset -= int(v.bv_len);
            continue;
        }
        while (unsigned(offset) < v.bv_len && copied_bytes < req_length) {
            int bytes = min(int(v.bv_len) - offset, int(PAGE_SIZE) - actor_offset);
            bytes = min(bytes, req_length - copied_bytes);
            memcpy(static_cast<u8*>(actor_addr) + actor_offset,
                   static_cast<u8*>(page_address(v.bv_page)) + v.bv_offset + offset, size_t(bytes));
            actor_offset += bytes;
            copied_bytes += bytes;
            offset += bytes;
            if (actor_offset >= int(PAGE_SIZE)) {
                actor_addr = squashfs_next_page(actor);
                if (!actor_addr)
                    break;
                if (IS_ERR(actor_addr)) {
                    squashfs_finish_page(actor);
                    return int(PTR_ERR(actor_addr));
                }
                actor_offset = 0;
            }
        }
        offset = 0;
    }
    squashfs_finish_page(actor);
    return copied_bytes;
}

// Whether [index, index + length) lies within the image, without letting a
// position near 2^64 wrap past bytes_used.
bool squashfs_within_image(const squashfs_sb_info* msblk, u64 index, u64 length)
{
    u64 used = u64(msblk->bytes_used);
    return index <= used && length <= used - index;
}

}  // namespace

bool squashfs_bio_segment(bio* b, unsigned i, const u8** data, unsigned* len)
{
    if (i >= b->vcnt)
        return false;
    const bvec& v = b->io_vec[i];
    *data = static_cast<const u8*>(page_address(v.bv_page)) + v.bv_offset;
    *len = v.bv_len;
    return true;
}

int squashfs_read_data(superblock* sb, u64 index, int length, u64* next_index, squashfs_page_actor* output)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    bio* b = nullptr;
    int res;
    int offset;
    bool compressed;

    if (length) {
        // A data block: the size word says how it is stored.
        compressed = squashfs_compressed_block(u32(length));
        length = int(squashfs_compressed_size_block(u32(length)));
    } else {
        // A metadata block: its two-byte length word comes first.
        if (!squashfs_within_image(msblk, index, 2)) {
            res = -EIO;
            goto out;
        }
        res = squashfs_bio_read(sb, index, 2, &b, &offset);
        if (res)
            goto out;
        {
            u16 word = u16(squashfs_bio_byte(b, unsigned(offset)) | squashfs_bio_byte(b, unsigned(offset) + 1) << 8);
            squashfs_bio_free(b);
            b = nullptr;
            compressed = squashfs_compressed(word);
            length = squashfs_compressed_size(word);
        }
        index += 2;
    }
    if (length <= 0 || length > output->length || !squashfs_within_image(msblk, index, u64(length))) {
        res = -EIO;
        goto out;
    }
    if (next_index)
        *next_index = index + u64(length);
    res = squashfs_bio_read(sb, index, length, &b, &offset);
    if (res)
        goto out;
    if (compressed) {
        if (!msblk->stream) {
            res = -EIO;
            goto out;
        }
        res = msblk->thread_ops->decompress(msblk, b, offset, length, output);
    } else {
        res = copy_bio_to_actor(b, output, offset, length);
    }
out:
    squashfs_bio_free(b);
    if (res < 0) {
        pr_err("SQUASHFS error: Failed to read block 0x%llx: %d\n", (unsigned long long)index, res);
        if (msblk->panic_on_errors)
            panic("squashfs read failed");
    }
    return res;
}

}  // namespace orvek
