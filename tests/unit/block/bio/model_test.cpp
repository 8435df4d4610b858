// A bio's iterator against a model: random page additions (contiguous and
// scattered), advances, trims, splits and clones, after each of which the
// bytes the iterator covers must be exactly the model's list of (address,
// length) runs. Then the edge cases of allocation, hardware merging,
// splitting, direct-I/O filling and the per-CPU cache, as one table.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/hardirq.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/slab.h>
#include <orvek/uio.h>

#include "ram_disk.h"
#include "test_disks.h"

namespace {

using namespace orvek;

// A stretch of physically contiguous bytes. The iterator and the model both build their lists
// through push, so equality compares the bytes covered and not how the bio happened to cut them
// into segments.
struct run {
    u64 addr;
    u64 len;
    bool operator==(const run&) const = default;
};

// The offset may exceed a page, since a segment can run over several contiguous pages. With
// 4096-byte pages, frame 10 at offset 5000 gives 45960, the same as frame 11 at offset 904.
u64 phys(const page* pg, unsigned offset) { return (u64(page_to_pfn(pg)) << PAGE_SHIFT) + offset; }

// Keeps each list in one normal form: no empty runs, and no run that starts where the previous one
// ends. Pushing (1512, 256) after (1000, 512) leaves the single run (1000, 768).
void push(std::vector<run>& v, u64 addr, u64 len)
{
    if (!len)
        return;
    if (!v.empty() && v.back().addr + v.back().len == addr)
        v.back().len += len;
    else
        v.push_back({addr, len});
}

// The bytes an iterator covers, read straight from the segment table.
std::vector<run> covered(const bio* b)
{
    std::vector<run> out;
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    // bvec_done applies only to the segment the iterator stands in, so it drops to zero from the
    // second one on. The walk ends when the iterator's size is used up, not at vcnt.
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec& v = b->io_vec[idx];
        // The last segment may be covered only in part, after a trim or in the front half of a
        // split.
        u32 n = std::min(v.bv_len - done, left);
        push(out, phys(v.bv_page, v.bv_offset + done), n);
        left -= n;
    }
    return out;
}

// Model operations on run lists.
std::vector<run> drop_front(const std::vector<run>& v, u64 bytes)
{
    std::vector<run> out;
    for (const run& r : v) {
        // A run of exactly the remaining length is dropped whole. Dropping 1200 bytes from (0,
        // 1000), (5000, 1000) skips the first run and leaves (5200, 800).
        if (bytes >= r.len) {
            bytes -= r.len;
            continue;
        }
        push(out, r.addr + bytes, r.len - bytes);
        bytes = 0;
    }
    return out;
}

std::vector<run> keep_front(const std::vector<run>& v, u64 bytes)
{
    std::vector<run> out;
    for (const run& r : v) {
        // Once bytes has reached zero, the remaining runs give n = 0, which push ignores, so the
        // loop needs no early exit.
        u64 n = std::min(r.len, bytes);
        push(out, r.addr, n);
        bytes -= n;
    }
    return out;
}

u64 total(const std::vector<run>& v)
{
    u64 t = 0;
    for (const run& r : v)
        t += r.len;
    return t;
}

TEST(BioModel, RandomOperationsKeepTheIteratorOnTheModel)
{
    // The fixed seed draws the same numbers on each execution, so the round named in a failure can
    // be reached again.
    std::mt19937 rng(4242);
    constexpr unsigned BLOCKS = 8;
    page* blocks[BLOCKS];
    for (auto& p : blocks)
        p = alloc_pages(GFP_KERNEL, 2);  // four contiguous pages each
    // Front pieces and clones come from a set of their own, while the bios they are made from come
    // from fs_bio_set.
    bioset split_set{};
    ASSERT_EQ(bioset_init(&split_set, 2, 0, 0), 0);

    for (int round = 0; round < 400; ++round) {
        // Asks for 1 to 40 segments against 1 to 30 pieces, so some rounds run out of segments
        // during the fill and others do not.
        bio* b = bio_alloc_bioset(nullptr, u16(1 + rng() % 40), REQ_OP_WRITE, GFP_KERNEL, &fs_bio_set);
        std::vector<run> model;
        // Fill: each piece either follows the last one in memory or lands
        // somewhere else.
        page* last_pg = nullptr;
        unsigned last_end = 0;
        for (int n = 0, pieces = 1 + int(rng() % 30); n < pieces; ++n) {
            page* pg;
            unsigned off, len = 512 * (1 + rng() % 8);
            // A following piece must end inside the four-page block, because the memory behind it
            // belongs to someone else.
            if (last_pg && rng() % 2 && last_end + len <= 4 * PAGE_SIZE) {
                // last_pg stays at the block's first page and last_end counts from there, so the
                // division finds the page within the block.
                pg = last_pg + last_end / PAGE_SIZE;
                off = last_end % PAGE_SIZE;
            } else {
                page* base = blocks[rng() % BLOCKS];
                // The highest start is 23 * 512 = 11776. Even the longest piece of 4096 bytes then
                // ends at 15872, inside the 16384 bytes of a block.
                unsigned start = 512 * unsigned(rng() % 24);
                pg = base + start / PAGE_SIZE;
                off = start % PAGE_SIZE;
                last_pg = base;
                // Holds only the start for now. The shared addition after bio_add_page moves it to
                // the end of the piece.
                last_end = start;
            }
            // A full bio refuses the piece and the fill stops there. The model is extended only
            // after the bio has accepted the bytes, so the two cannot drift apart.
            if (bio_add_page(b, pg, len, off) != len)
                break;
            push(model, phys(pg, off), len);
            last_end += len;
        }
        ASSERT_EQ(covered(b), model) << "round " << round << " fill";
        ASSERT_EQ(b->iter.size, total(model));

        // Fronts and clones stay alive through the later steps of the round and are put before the
        // bio they were made from.
        std::vector<bio*> to_put;
        // At least two sectors must remain, or the split below would take a remainder by zero. No
        // step empties the bio, since each leaves it one sector or more.
        for (int step = 0; step < 6 && b->iter.size >= 1024; ++step) {
            unsigned sectors = b->iter.size >> 9;
            switch (rng() % 4) {
            case 0: {  // advance
                // At most sectors - 1, so that an advance never uses up the whole bio.
                unsigned by = 512 * unsigned(rng() % sectors);
                bio_advance(b, by);
                model = drop_front(model, by);
                break;
            }
            case 1: {  // trim
                u64 off = rng() % sectors;
                // Keeps off + size within the bio, as a range beyond the end would be refused.
                // With 8 sectors and off = 5 the size is 1 to 3.
                u64 size = 1 + rng() % (sectors - off);
                bio_trim(b, off, size);
                model = keep_front(drop_front(model, off * 512), size * 512);
                break;
            }
            case 2: {  // split
                // Ranges from 1 to sectors - 1, so neither half of the split is empty.
                int at = int(1 + rng() % (sectors - 1));
                u64 start = b->iter.sector;
                bio* front = bio_split(b, at, GFP_KERNEL, &split_set);
                ASSERT_NE(front, nullptr);
                EXPECT_EQ(front->iter.sector, start);
                EXPECT_EQ(b->iter.sector, start + u64(at));
                // The front must cover the first part of the model. The rest, which stays in b, is
                // checked by the common assertion after the switch.
                ASSERT_EQ(covered(front), keep_front(model, u64(at) * 512)) << "round " << round;
                model = drop_front(model, u64(at) * 512);
                to_put.push_back(front);
                break;
            }
            case 3: {  // clone
                bio* c = bio_alloc_clone(nullptr, b, GFP_KERNEL, &split_set);
                ASSERT_NE(c, nullptr);
                EXPECT_TRUE(bio_flagged(c, BIOF_CLONED));
                ASSERT_EQ(covered(c), model) << "round " << round;
                to_put.push_back(c);
                break;
            }
            }
            ASSERT_EQ(covered(b), model) << "round " << round << " step " << step;
            ASSERT_EQ(b->iter.size, total(model));
        }
        for (bio* c : to_put)
            bio_put(c);
        bio_put(b);
    }
    // Each round has put its fronts and clones, so no bio of this set is outstanding here.
    bioset_exit(&split_set);
    for (auto& p : blocks)
        __free_pages(p, 2);
}

using blktest::queue_holder;

TEST(BioEdges, Table)
{
    // Eight contiguous pages, mem to mem + 7, shared by the whole table. Contents carry over from
    // row to row, so a row that depends on them must write them first.
    page* mem = alloc_pages(GFP_KERNEL | __GFP_ZERO, 3);
    struct edge {
        const char* what;
        // The lambdas capture nothing and so convert to a plain function pointer. A failed ASSERT
        // returns only from its own row, and the rows after it still run.
        void (*check)(page* mem);
    };
    const edge edges[] = {
        {"bio_kmalloc takes 1024 segments but not 1025",
         [](page*) {
             // This memory comes without a pool: the caller initialises it with bio_init and gives
             // it back with kfree, not bio_put.
             bio* b = bio_kmalloc(1024, GFP_KERNEL);
             ASSERT_NE(b, nullptr);
             bio_init(b, nullptr, bio_inline_vecs(b), 1024, REQ_OP_READ);
             EXPECT_EQ(b->max_vecs, 1024);
             kfree(b);
             EXPECT_EQ(bio_kmalloc(1025, GFP_KERNEL), nullptr);
         }},
        {"more than four segments come from a table class",
         [](page*) {
             // Requests are rounded up to the next class, so 17 segments get 64 and 129 get 256. A
             // request for none gets no table at all.
             struct {
                 u16 asked, got;
             } cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 16}, {16, 16}, {17, 64}, {100, 128}, {129, 256}, {256, 256}};
             for (auto c : cases) {
                 bio* b = bio_alloc(nullptr, c.asked, REQ_OP_READ, GFP_KERNEL);
                 EXPECT_EQ(b->max_vecs, c.got) << c.asked;
                 // Only the class of four uses the segments stored inside the bio itself. The
                 // larger classes and the empty one must not point there.
                 EXPECT_EQ(b->io_vec == bio_inline_vecs(b), c.got == 4) << c.asked;
                 bio_put(b);
             }
         }},
        {"a hardware merge stays inside the boundary window and the segment size",
         [](page* mem) {
             queue_holder h;
             // The mask 0xfff makes windows of 4096 bytes, and one segment may not cross from one
             // into the next.
             blk_queue_segment_boundary(h.q, 0xfff);
             bool same = false;
             bio* b = bio_alloc(nullptr, 4, REQ_OP_WRITE, GFP_KERNEL);
             EXPECT_EQ(bio_add_hw_page(h.q, b, mem, 2048, 0, 255, &same), 2048u);
             // Bytes 2048 to 4095 follow the first piece in the same window, so they extend its
             // segment and same reports the merge.
             EXPECT_EQ(bio_add_hw_page(h.q, b, mem, 2048, 2048, 255, &same), 2048u);
             EXPECT_EQ(b->vcnt, 1);
             EXPECT_TRUE(same);
             // Contiguous, but the next page is another window.
             EXPECT_EQ(bio_add_hw_page(h.q, b, mem + 1, 512, 0, 255, &same), 512u);
             EXPECT_EQ(b->vcnt, 2);
             bio_put(b);

             queue_holder s;
             blk_queue_max_segment_size(s.q, 4096);
             b = bio_alloc(nullptr, 4, REQ_OP_WRITE, GFP_KERNEL);
             EXPECT_EQ(bio_add_hw_page(s.q, b, mem, 4096, 0, 255, &same), 4096u);
             // These bytes are contiguous too, but merging would make 4096 + 512 = 4608 bytes,
             // over the 4096 limit, so a second segment is opened.
             EXPECT_EQ(bio_add_hw_page(s.q, b, mem + 1, 512, 0, 255, &same), 512u);
             EXPECT_EQ(b->vcnt, 2);
             // The sector cap counts the whole bio.
             EXPECT_EQ(bio_add_hw_page(s.q, b, mem + 3, 4096, 0, 9, &same), 0u);
             bio_put(b);

             queue_holder v;
             blk_queue_virt_boundary(v.q, 4095);
             b = bio_alloc(nullptr, 4, REQ_OP_WRITE, GFP_KERNEL);
             EXPECT_EQ(bio_add_hw_page(v.q, b, mem, 4096, 0, 255, &same), 4096u);
             // With this mask a gap between segments is allowed only at 4096-byte boundaries. The
             // first segment ends on one, so the next must start on one: offset 512 is refused and
             // offset 0 accepted.
             EXPECT_EQ(bio_add_hw_page(v.q, b, mem + 2, 512, 512, 255, &same), 0u);
             EXPECT_EQ(bio_add_hw_page(v.q, b, mem + 2, 512, 0, 255, &same), 512u);
             EXPECT_EQ(bio_add_hw_page(v.q, b, mem + 4, 512, 0, 255, &same), 0u);  // last ends mid-window
             bio_put(b);
         }},
        {"splitting 8 sectors at 3",
         [](page* mem) {
             bio* b = bio_alloc(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL);
             b->iter.sector = 100;
             bio_add_page(b, mem, 4096, 0);
             // Three sectors are 1536 bytes. The remainder keeps 4096 - 1536 = 2560 bytes from
             // sector 103 and stays in the same segment, so only bvec_done moves.
             bio* front = bio_split(b, 3, GFP_KERNEL, &fs_bio_set);
             EXPECT_EQ(front->iter.sector, 100u);
             EXPECT_EQ(front->iter.size, 1536u);
             EXPECT_EQ(b->iter.sector, 103u);
             EXPECT_EQ(b->iter.size, 2560u);
             EXPECT_EQ(b->iter.bvec_done, 1536u);
             bio_put(front);
             // Trimming to the whole bio changes nothing.
             bvec_iter before = b->iter;
             // Five sectors are left: 0 + 5 fits exactly, 2 + 4 would need six, and 1 + 2 moves
             // the start to sector 104 and keeps 1024 bytes.
             bio_trim(b, 0, 5);
             EXPECT_EQ(std::memcmp(&before, &b->iter, sizeof(before)), 0);
             bio_trim(b, 2, 4);  // beyond the end: refused
             EXPECT_EQ(std::memcmp(&before, &b->iter, sizeof(before)), 0);
             bio_trim(b, 1, 2);
             EXPECT_EQ(b->iter.sector, 104u);
             EXPECT_EQ(b->iter.size, 1024u);
             bio_put(b);
         }},
        {"advancing a discard only shrinks it",
         [](page*) {
             bio* b = bio_alloc(nullptr, 0, REQ_OP_DISCARD, GFP_KERNEL);
             // A discard carries a length but no pages, so the size is set by hand. Advancing 4096
             // bytes moves it 8 sectors and must not step through a segment table that does not
             // exist.
             b->iter.size = 8192;
             bio_advance(b, 4096);
             EXPECT_EQ(b->iter.sector, 8u);
             EXPECT_EQ(b->iter.size, 4096u);
             EXPECT_EQ(b->iter.idx, 0u);
             bio_put(b);
         }},
        {"a reset keeps the table and the pool",
         [](page* mem) {
             bio* b = bio_alloc(nullptr, 2, REQ_OP_WRITE | OPF_SYNC, GFP_KERNEL);
             bio_add_page(b, mem, 512, 0);
             b->status = STATUS_IO_ERROR;
             bvec* table = b->io_vec;
             // The request state goes back to empty, but the table, its capacity and the pool
             // belong to the allocation: the bio can be filled again and still has to be put. Two
             // segments were asked for, hence the capacity of 4.
             bio_reset(b, nullptr, REQ_OP_READ);
             EXPECT_EQ(b->opf, REQ_OP_READ);
             EXPECT_EQ(b->vcnt, 0);
             EXPECT_EQ(b->iter.size, 0u);
             EXPECT_EQ(b->status, STATUS_OK);
             EXPECT_EQ(b->io_vec, table);
             EXPECT_EQ(b->max_vecs, 4);
             EXPECT_EQ(b->pool, &fs_bio_set);
             bio_put(b);
         }},
        {"copying and zeroing cross segment and page boundaries",
         [](page* mem) {
             u8* m = static_cast<u8*>(page_address(mem));
             // The factor 13 is odd, so the pattern repeats only every 256 bytes, and a copy
             // misplaced by fewer bytes shows up.
             for (unsigned i = 0; i < 4 * PAGE_SIZE; ++i)
                 m[i] = u8(i * 13 + 5);
             std::memset(m + 4 * PAGE_SIZE, 0, 4 * PAGE_SIZE);
             bio* src = bio_alloc(nullptr, 2, REQ_OP_WRITE, GFP_KERNEL);
             bio_add_page(src, mem, 3000, 100);
             bio_add_page(src, mem + 2, 5000, 0);  // runs into mem + 3
             bio* dst = bio_alloc(nullptr, 3, REQ_OP_READ, GFP_KERNEL);
             bio_add_page(dst, mem + 4, 1000, 0);
             bio_add_page(dst, mem + 5, 6000, 96);
             bio_add_page(dst, mem + 7, 1000, 0);
             // Both sides hold 8000 bytes, cut differently: 3000 + 5000 against 1000 + 6000 +
             // 1000. The copy therefore falls into pieces of 1000, 2000, 4000 and 1000 bytes,
             // which are compared one by one.
             bio_copy_data(dst, src);
             EXPECT_EQ(std::memcmp(m + 4 * PAGE_SIZE, m + 100, 1000), 0);
             EXPECT_EQ(std::memcmp(m + 5 * PAGE_SIZE + 96, m + 1100, 2000), 0);
             EXPECT_EQ(std::memcmp(m + 5 * PAGE_SIZE + 2096, m + 2 * PAGE_SIZE, 4000), 0);
             EXPECT_EQ(std::memcmp(m + 7 * PAGE_SIZE, m + 2 * PAGE_SIZE + 4000, 1000), 0);
             // After the copy the zeroing must still cover all 8000 source bytes from the first
             // one.
             zero_fill_bio(src);
             for (unsigned i = 100; i < 3100; ++i)
                 ASSERT_EQ(m[i], 0) << i;
             for (unsigned i = 2 * PAGE_SIZE; i < 2 * PAGE_SIZE + 5000; ++i)
                 ASSERT_EQ(m[i], 0) << i;
             EXPECT_NE(m[99] | m[3100], 0);
             bio_put(src);
             bio_put(dst);
         }},
        {"a direct read keeps whole blocks only",
         [](page* mem) {
             blockdev_model::ram_disk d({.logical_block_size = 1024});
             char* buf = static_cast<char*>(page_address(mem));
             kvec kv = {.iov_base = buf, .iov_len = 3000};
             iov_iter it;
             iov_iter_kvec(&it, ITER_DEST, &kv, 1, 3000);
             bio* b = bio_alloc(d.bdev(), 4, REQ_OP_READ, GFP_KERNEL);
             // Of 3000 bytes only two blocks of 1024 can be read, so the bio keeps 2048 and 3000 -
             // 2048 = 952 stay in the iterator.
             EXPECT_EQ(bio_iov_iter_get_pages(b, &it), 0);
             EXPECT_EQ(b->iter.size, 2048u);
             EXPECT_EQ(it.count, 952u);  // moved back by the cut
             bio_put(b);
             kvec small = {.iov_base = buf, .iov_len = 1000};
             iov_iter_kvec(&it, ITER_DEST, &small, 1, 1000);
             b = bio_alloc(d.bdev(), 4, REQ_OP_READ, GFP_KERNEL);
             // With 1000 bytes there is not one whole block. The call fails, and it must leave no
             // segment in the bio and the iterator where it was.
             EXPECT_EQ(bio_iov_iter_get_pages(b, &it), -EFAULT);
             EXPECT_EQ(b->vcnt, 0);
             EXPECT_EQ(it.count, 1000u);
             bio_put(b);
             // A segment iterator is borrowed whole.
             bvec vecs[2] = {{mem, 1024, 0}, {mem + 1, 2048, 0}};
             // The bio asks for no segments of its own and points at this array afterwards, so the
             // array has to outlive the bio.
             iov_iter_bvec(&it, ITER_SOURCE, vecs, 2, 3072);
             b = bio_alloc(d.bdev(), 0, REQ_OP_WRITE, GFP_KERNEL);
             EXPECT_EQ(bio_iov_iter_get_pages(b, &it), 0);
             EXPECT_EQ(b->io_vec, vecs);
             EXPECT_EQ(b->iter.size, 3072u);
             EXPECT_TRUE(bio_flagged(b, BIOF_CLONED));
             EXPECT_EQ(it.count, 0u);
             EXPECT_EQ(bio_add_page(b, mem, 512, 0), 0u);  // cloned: no pages
             bio_put(b);
             // A zone append on a device that is not zoned takes no bytes:
             // memory is refused and the iterator left whole, a segment
             // iterator is capped to nothing.
             kvec whole = {.iov_base = buf, .iov_len = 2048};
             iov_iter_kvec(&it, ITER_SOURCE, &whole, 1, 2048);
             b = bio_alloc(d.bdev(), 4, REQ_OP_ZONE_APPEND, GFP_KERNEL);
             EXPECT_EQ(bio_iov_iter_get_pages(b, &it), -EINVAL);
             EXPECT_EQ(b->vcnt, 0);
             EXPECT_EQ(it.count, 2048u);
             bio_put(b);
             iov_iter_bvec(&it, ITER_SOURCE, vecs, 2, 3072);
             b = bio_alloc(d.bdev(), 0, REQ_OP_ZONE_APPEND, GFP_KERNEL);
             EXPECT_EQ(bio_iov_iter_get_pages(b, &it), 0);
             EXPECT_EQ(b->iter.size, 0u);
             EXPECT_EQ(it.count, 3072u);
             bio_put(b);
         }},
        {"a segment iterator is attached to a bio without moving the iterator",
         [](page* mem) {
             bvec vecs[2] = {{mem, 512, 100}, {mem + 1, 2048, 0}};
             iov_iter it;
             iov_iter_bvec(&it, ITER_DEST, vecs, 2, 2560);
             // Stops 200 bytes into the first segment. The bio must take over that position:
             // bvec_done is 200 and the size 2560 - 200 = 2360.
             iov_iter_advance(&it, 200);
             bio* b = bio_alloc(nullptr, 0, REQ_OP_READ, GFP_KERNEL);
             // Unlike bio_iov_iter_get_pages, this leaves the iterator's count alone, so a caller
             // that goes on using the iterator must advance it.
             bio_iov_bvec_set(b, &it);
             EXPECT_EQ(b->io_vec, vecs);
             EXPECT_EQ(b->vcnt, 2);
             EXPECT_EQ(b->iter.bvec_done, 200u);
             EXPECT_EQ(b->iter.size, 2360u);
             EXPECT_TRUE(bio_flagged(b, BIOF_CLONED));
             EXPECT_EQ(it.count, 2360u);
             bio_put(b);
         }},
        {"the per-CPU cache takes the interrupt list over at 16 bios",
         [](page*) {
             bioset bs{};
             ASSERT_EQ(bioset_init(&bs, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE), 0);
             std::vector<bio*> bios;
             for (int i = 0; i < 16; ++i)
                 bios.push_back(bio_alloc_bioset(nullptr, 1, REQ_OP_READ | OPF_ALLOC_CACHE, GFP_KERNEL, &bs));
             // Fifteen freed from interrupt context: too few to take over.
             for (int i = 0; i < 15; ++i) {
                 // Makes bio_put believe it runs in interrupt context, where it must use the
                 // separate interrupt list instead of the task list.
                 irq_enter();
                 bio_put(bios[i]);
                 irq_exit();
             }
             EXPECT_EQ(bs.cache->nr_irq, 15u);
             EXPECT_EQ(bs.cache->nr, 0u);
             // The task list is empty and 15 is below the threshold, so this bio comes from the
             // pool and both lists stay as they are.
             bio* x = bio_alloc_bioset(nullptr, 1, REQ_OP_READ | OPF_ALLOC_CACHE, GFP_KERNEL, &bs);
             EXPECT_EQ(bs.cache->nr_irq, 15u);
             irq_enter();
             bio_put(bios[15]);
             irq_exit();
             EXPECT_EQ(bs.cache->nr_irq, 16u);
             // With 16 waiting, the whole interrupt list moves to the task list and one bio is
             // handed out from it, leaving 16 - 1 = 15.
             bio* y = bio_alloc_bioset(nullptr, 2, REQ_OP_READ | OPF_ALLOC_CACHE, GFP_KERNEL, &bs);
             EXPECT_EQ(bs.cache->nr_irq, 0u);
             EXPECT_EQ(bs.cache->nr, 15u);
             EXPECT_EQ(y->max_vecs, 2);  // the asked capacity, inline
             EXPECT_EQ(y->pool, &bs);
             // A polled bio freed in task context goes on the task list.
             y->opf |= OPF_POLLED;
             bio_put(y);
             EXPECT_EQ(bs.cache->nr, 16u);
             bio_put(x);
             // All bios are back by now, which the set needs before it can be torn down.
             bioset_exit(&bs);
         }},
    };
    for (const edge& e : edges) {
        SCOPED_TRACE(e.what);
        e.check(mem);
    }
    __free_pages(mem, 3);
}

}  // namespace
