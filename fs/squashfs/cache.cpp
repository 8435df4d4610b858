// The block caches of a mount ("metadata", "fragment", "data"): a few
// decompressed blocks each, found by image position and evicted round robin
// among the entries nobody uses. A block is read once by the first user;
// later users of the same position sleep until it is there and then share
// it, and a failed read stays with the entry, so the next user of that
// position sees the same error until the entry is evicted. Callers that
// find every entry in use sleep until one is put.
//
// Locking: cache->lock guards every entry's bookkeeping and the cache's
// counters; it is never held across the read itself.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "squashfs.h"

namespace orvek {

namespace {

// A miss: the entry to evict, taken under the lock (next_blk round robin).
squashfs_cache_entry* squashfs_cache_claim(squashfs_cache* cache, u64 block)
{
    int i = cache->next_blk;
    for (int n = 0; n < cache->entries; n++) {
        if (cache->entry[i].refcount == 0)
            break;
        i = (i + 1) % cache->entries;
    }
    cache->next_blk = (i + 1) % cache->entries;
    squashfs_cache_entry* entry = &cache->entry[i];
    cache->unused--;
    entry->block = block;
    entry->refcount = 1;
    entry->pending = 1;
    entry->num_waiters = 0;
    entry->error = 0;
    return entry;
}

// Reads the entry's block outside the lock, then publishes the result.
void squashfs_cache_fill(superblock* sb, squashfs_cache* cache, squashfs_cache_entry* entry, u64 block, int length)
{
    entry->length = squashfs_read_data(sb, block, length, &entry->next_index, entry->actor);
    spin_guard g(&cache->lock);
    if (entry->length < 0)
        entry->error = entry->length;
    entry->pending = 0;
    // Waiters of this entry sleep on its own queue until pending clears.
    if (entry->num_waiters)
        wake_up_all(&entry->wait_queue);
}

}  // namespace

squashfs_cache_entry* squashfs_cache_get(superblock* sb, squashfs_cache* cache, u64 block, int length)
{
    squashfs_cache_entry* entry;
    spin_lock(&cache->lock);
    for (;;) {
        int i = cache->curr_blk;
        int n;
        for (n = 0; n < cache->entries; n++) {
            if (cache->entry[i].block == block) {
                cache->curr_blk = i;
                break;
            }
            i = (i + 1) % cache->entries;
        }
        if (n < cache->entries) {
            entry = &cache->entry[i];
            if (entry->refcount == 0)
                cache->unused--;
            entry->refcount++;
            if (entry->pending) {
                entry->num_waiters++;
                spin_unlock(&cache->lock);
                wait_event(entry->wait_queue, !entry->pending);
            } else {
                spin_unlock(&cache->lock);
            }
            break;
        }
        if (cache->unused == 0) {
            cache->num_waiters++;
            spin_unlock(&cache->lock);
            wait_event(cache->wait_queue, cache->unused);
            spin_lock(&cache->lock);
            cache->num_waiters--;
            continue;
        }
        entry = squashfs_cache_claim(cache, block);
        spin_unlock(&cache->lock);
        squashfs_cache_fill(sb, cache, entry, block, length);
        break;
    }
    if (entry->error)
        pr_err("SQUASHFS error: Unable to read %s cache entry [%llx]\n", cache->name, (unsigned long long)block);
    return entry;
}

void squashfs_cache_put(squashfs_cache_entry* entry)
{
    squashfs_cache* cache = entry->cache;
    spin_guard g(&cache->lock);
    entry->refcount--;
    if (entry->refcount == 0) {
        cache->unused++;
        if (cache->num_waiters)
            wake_up(&cache->wait_queue);
    }
}

void squashfs_cache_delete(squashfs_cache* cache)
{
    if (!cache)
        return;
    for (int i = 0; i < cache->entries; i++) {
        squashfs_cache_entry* e = &cache->entry[i];
        if (e->data) {
            for (int j = 0; j < cache->pages; j++)
                kfree(e->data[j]);
            kfree(e->data);
        }
        if (e->actor)
            squashfs_page_actor_free(e->actor);
    }
    kfree(cache->entry);
    kfree(cache);
}

squashfs_cache* squashfs_cache_init(const char* name, int entries, int block_size)
{
    auto* cache = static_cast<squashfs_cache*>(kzalloc(sizeof(squashfs_cache), GFP_KERNEL));
    if (!cache) {
        pr_err("SQUASHFS error: Failed to allocate %s cache\n", name);
        return nullptr;
    }
    cache->entry = static_cast<squashfs_cache_entry*>(kcalloc(size_t(entries), sizeof(squashfs_cache_entry), GFP_KERNEL));
    if (!cache->entry) {
        pr_err("SQUASHFS error: Failed to allocate %s cache\n", name);
        kfree(cache);
        return nullptr;
    }
    cache->curr_blk = 0;
    cache->next_blk = 0;
    cache->unused = entries;
    cache->entries = entries;
    cache->block_size = block_size;
    cache->pages = block_size >> PAGE_SHIFT;
    cache->pages = cache->pages ? cache->pages : 1;
    cache->name = name;
    cache->num_waiters = 0;
    spin_lock_init(&cache->lock);
    init_waitqueue_head(&cache->wait_queue);
    for (int i = 0; i < entries; i++) {
        squashfs_cache_entry* entry = &cache->entry[i];
        init_waitqueue_head(&entry->wait_queue);
        entry->cache = cache;
        entry->block = SQUASHFS_INVALID_BLK;
        entry->data = static_cast<void**>(kcalloc(size_t(cache->pages), sizeof(void*), GFP_KERNEL));
        if (!entry->data) {
            pr_err("SQUASHFS error: Failed to allocate %s cache entry\n", name);
            goto cleanup;
        }
        for (int j = 0; j < cache->pages; j++) {
            entry->data[j] = kmalloc(PAGE_SIZE, GFP_KERNEL);
            if (!entry->data[j]) {
                pr_err("SQUASHFS error: Failed to allocate %s buffer\n", name);
                goto cleanup;
            }
        }
        entry->actor = squashfs_page_actor_init(entry->data, cache->pages, 0);
        if (!entry->actor) {
            pr_err("SQUASHFS error: Failed to allocate %s cache entry\n", name);
            goto cleanup;
        }
    }
    return cache;
cleanup:
    squashfs_cache_delete(cache);
    return nullptr;
}

int squashfs_copy_data(void* buffer, squashfs_cache_entry* entry, int offset, int length)
{
    int remaining = length;
    // An offset outside the entry's data (a damaged image's fragment
    // offset) has nothing to copy.
    if (length == 0 || offset < 0 || offset >= entry->length)
        return 0;
    if (!buffer)
        return min(length, entry->length - offset);
    while (offset < entry->length) {
        void* buff = static_cast<u8*>(entry->data[offset / PAGE_SIZE]) + offset % PAGE_SIZE;
        int bytes = min(int(PAGE_SIZE) - offset % int(PAGE_SIZE), entry->length - offset);
        if (bytes >= remaining) {
            memcpy(buffer, buff, size_t(remaining));
            remaining = 0;
            break;
        }
        memcpy(buffer, buff, size_t(bytes));
        buffer = static_cast<u8*>(buffer) + bytes;
        remaining -= bytes;
        offset += bytes;
    }
    return length - remaining;
}

int squashfs_read_metadata(superblock* sb, void* buffer, u64* block, int* offset, int length)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    int res = length;
    if (length < 0 || *offset < 0 || *offset >= SQUASHFS_METADATA_SIZE)
        return -EIO;
    while (length) {
        squashfs_cache_entry* entry = squashfs_cache_get(sb, msblk->block_cache, *block, 0);
        if (entry->error) {
            res = entry->error;
            squashfs_cache_put(entry);
            return res;
        }
        if (*offset >= entry->length) {
            squashfs_cache_put(entry);
            return -EIO;
        }
        int bytes = squashfs_copy_data(buffer, entry, *offset, length);
        if (buffer)
            buffer = static_cast<u8*>(buffer) + bytes;
        length -= bytes;
        *offset += bytes;
        if (*offset == entry->length) {
            *block = entry->next_index;
            *offset = 0;
        }
        squashfs_cache_put(entry);
    }
    return res;
}

squashfs_cache_entry* squashfs_get_fragment(superblock* sb, u64 start_block, int length)
{
    return squashfs_cache_get(sb, squashfs_sb(sb)->fragment_cache, start_block, length);
}

squashfs_cache_entry* squashfs_get_datablock(superblock* sb, u64 start_block, int length)
{
    return squashfs_cache_get(sb, squashfs_sb(sb)->read_page, start_block, length);
}

void* squashfs_read_table(superblock* sb, u64 block, int length)
{
    int pages = (length + int(PAGE_SIZE) - 1) >> PAGE_SHIFT;
    void* table = kmalloc(size_t(length), GFP_KERNEL);
    if (!table)
        return ERR_PTR<void>(-ENOMEM);
    auto** data = static_cast<void**>(kcalloc(size_t(pages), sizeof(void*), GFP_KERNEL));
    if (!data) {
        kfree(table);
        return ERR_PTR<void>(-ENOMEM);
    }
    squashfs_page_actor* actor = squashfs_page_actor_init(data, pages, length);
    if (!actor) {
        kfree(data);
        kfree(table);
        return ERR_PTR<void>(-ENOMEM);
    }
    // The actor's buffers are page-sized windows of the table; the last
    // one is short, and the copy stops at length.
    for (int i = 0; i < pages; i++)
        data[i] = static_cast<u8*>(table) + size_t(i) * PAGE_SIZE;
    int res = squashfs_read_data(sb, block, length | int(SQUASHFS_COMPRESSED_BIT_BLOCK), nullptr, actor);
    kfree(data);
    kfree(actor);
    if (res < 0) {
        kfree(table);
        return ERR_PTR<void>(res);
    }
    return table;
}

}  // namespace orvek
