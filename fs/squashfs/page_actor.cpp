// Page actors: the output side of a block read. The cache kind walks a
// cache entry's buffers; the page-cache kind hands out the locked pages of
// one data block in index order and the scratch page for every index whose
// page could not be taken, so a decompressor always writes whole blocks.
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>

#include "squashfs.h"

namespace orvek {

namespace {

void* cache_first_page(squashfs_page_actor* a)
{
    a->next_page = 1;
    return a->buffer[0];
}

void* cache_next_page(squashfs_page_actor* a)
{
    return a->next_page == a->pages ? nullptr : a->buffer[a->next_page++];
}

void cache_finish_page(squashfs_page_actor*) {}

void* handle_next_page(squashfs_page_actor* a)
{
    int max_pages = (a->length + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (a->returned_pages == max_pages)
        return nullptr;
    if (a->next_page == a->pages || a->pagep[a->next_page]->index != a->next_index) {
        // A page that could not be taken or is already up to date: its
        // part of the block is decompressed into the scratch page.
        a->next_index++;
        a->returned_pages++;
        a->last_page = nullptr;
        return a->alloc_buffer ? a->tmp_buffer : ERR_PTR<void>(-ENOMEM);
    }
    a->next_index++;
    a->returned_pages++;
    a->last_page = a->pagep[a->next_page];
    a->pageaddr = page_address(a->pagep[a->next_page++]);
    return a->pageaddr;
}

void direct_finish_page(squashfs_page_actor* a) { a->pageaddr = nullptr; }

}  // namespace

squashfs_page_actor* squashfs_page_actor_init(void** buffer, int pages, int length)
{
    auto* a = static_cast<squashfs_page_actor*>(kzalloc(sizeof(squashfs_page_actor), GFP_KERNEL));
    if (!a)
        return nullptr;
    a->length = length ? length : pages * int(PAGE_SIZE);
    a->buffer = buffer;
    a->pages = pages;
    a->next_page = 0;
    a->returned_pages = 0;
    a->next_index = 0;
    a->pageaddr = nullptr;
    a->tmp_buffer = nullptr;
    a->alloc_buffer = false;
    a->squashfs_first_page = cache_first_page;
    a->squashfs_next_page = cache_next_page;
    a->squashfs_finish_page = cache_finish_page;
    return a;
}

squashfs_page_actor* squashfs_page_actor_init_special(squashfs_sb_info* msblk, page** pages, int count, int length)
{
    auto* a = static_cast<squashfs_page_actor*>(kzalloc(sizeof(squashfs_page_actor), GFP_KERNEL));
    if (!a)
        return nullptr;
    if (msblk->decompressor->alloc_buffer) {
        a->tmp_buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
        if (!a->tmp_buffer) {
            kfree(a);
            return nullptr;
        }
    }
    a->length = length ? length : count * int(PAGE_SIZE);
    a->pagep = pages;
    a->pages = count;
    a->next_page = 0;
    a->returned_pages = 0;
    // The first page index of the block the pages lie in.
    unsigned long per_block = msblk->block_size >> PAGE_SHIFT;
    a->next_index = count ? pages[0]->index & ~(per_block - 1) : 0;
    a->pageaddr = nullptr;
    a->last_page = nullptr;
    a->alloc_buffer = msblk->decompressor->alloc_buffer;
    a->squashfs_first_page = handle_next_page;
    a->squashfs_next_page = handle_next_page;
    a->squashfs_finish_page = direct_finish_page;
    return a;
}

page* squashfs_page_actor_free(squashfs_page_actor* a)
{
    page* last = a->last_page;
    kfree(a->tmp_buffer);
    kfree(a);
    return last;
}

}  // namespace orvek
