// Queue limits and splitting to them: the setters and stacking, then bios
// cut by a bio-based disk that splits to its limits before passing each
// piece on to the RAM disk. Random bios under random limits are checked by
// an independent reading of the limits: every piece fits, the pieces tile
// the bio in order, the caller's completion runs once and the medium ends
// up equal to a byte array written alongside.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/wait.h>

#include "lib/test_support.h"
#include "ram_disk.h"
#include "test_disks.h"

namespace {

using namespace orvek;
using blktest::stacked_disk;
using blockdev_model::ram_disk;

using blktest::queue_holder;

TEST(Limits, DefaultsAndStackingStart)
{
    queue_holder h;
    const queue_limits& l = h.q->limits;
    EXPECT_EQ(l.max_hw_sectors, 255u);
    EXPECT_EQ(l.max_sectors, 255u);
    EXPECT_EQ(l.max_segments, 128u);
    EXPECT_EQ(l.max_segment_size, 65536u);
    EXPECT_EQ(l.seg_boundary_mask, 0xffffffffu);
    EXPECT_EQ(l.logical_block_size, 512u);
    EXPECT_EQ(l.io_min, 512u);
    EXPECT_EQ(l.max_discard_segments, 1u);
    EXPECT_EQ(l.dma_alignment, 511u);
    EXPECT_EQ(l.max_write_zeroes_sectors, 0u);
    EXPECT_EQ(h.q->nr_requests, 128u);
    queue_limits s;
    // The start for a stacked device is mostly as wide as the fields allow, so that stacking a
    // lower device can narrow it. The discard cap is different: it starts at 0 and is taken over
    // from the lower device.
    blk_set_stacking_limits(&s);
    EXPECT_EQ(s.max_segments, 0xffffu);
    EXPECT_EQ(s.max_sectors, 0xffffffffu);
    EXPECT_EQ(s.max_write_zeroes_sectors, 0xffffffffu);
    EXPECT_EQ(s.max_discard_sectors, 0u);
    EXPECT_EQ(s.logical_block_size, 512u);
}

TEST(Limits, SetterEdgeCases)
{
    libtest::log_capture log;
    {
        queue_holder h;
        // 4 sectors are 2048 bytes, less than a page; the setter raises the limit to 8 sectors,
        // one 4096-byte page, and logs it.
        blk_queue_max_hw_sectors(h.q, 4);
        EXPECT_EQ(h.q->limits.max_hw_sectors, 8u);
        EXPECT_EQ(h.q->limits.max_sectors, 8u);
        EXPECT_NE(log.text().find("blk_queue_max_hw_sectors: set to minimum 8"), std::string::npos);
    }
    {
        queue_holder h;
        // The larger block size pulls the other limits along: physical block and io_min rise to
        // 4096, and the default 255 sectors is rounded down to whole 8-sector blocks, 248.
        blk_queue_logical_block_size(h.q, 4096);
        EXPECT_EQ(h.q->limits.physical_block_size, 4096u);
        EXPECT_EQ(h.q->limits.io_min, 4096u);
        EXPECT_EQ(h.q->limits.max_hw_sectors, 248u);
        EXPECT_EQ(h.q->limits.max_sectors, 248u);
        // 65535 is rounded down to 65528 for the hardware limit, while max_sectors stops at its
        // default cap of 2560.
        blk_queue_max_hw_sectors(h.q, 65535);
        EXPECT_EQ(h.q->limits.max_hw_sectors, 65528u);
        EXPECT_EQ(h.q->limits.max_sectors, 2560u);
        // A user limit takes the place of the default cap of 2560. With it back at 0 that cap
        // returns, and the device limit of 512 below is lower still and wins. The setter is called
        // again each time because it is what recomputes max_sectors.
        h.q->limits.max_user_sectors = 1024;
        blk_queue_max_hw_sectors(h.q, 65535);
        EXPECT_EQ(h.q->limits.max_sectors, 1024u);
        h.q->limits.max_user_sectors = 0;
        h.q->limits.max_dev_sectors = 512;
        blk_queue_max_hw_sectors(h.q, 65535);
        EXPECT_EQ(h.q->limits.max_sectors, 512u);
    }
    {
        queue_holder h;
        blk_queue_max_segments(h.q, 0);
        EXPECT_EQ(h.q->limits.max_segments, 1u);
        // A boundary mask or a segment size smaller than a page is raised to a page: 0x100 becomes
        // 0xfff and 100 becomes 4096.
        blk_queue_segment_boundary(h.q, 0x100);
        EXPECT_EQ(h.q->limits.seg_boundary_mask, 0xfffu);
        blk_queue_max_segment_size(h.q, 100);
        EXPECT_EQ(h.q->limits.max_segment_size, 4096u);
        EXPECT_NE(log.text().find("blk_queue_max_segments: set to minimum 1"), std::string::npos);
        EXPECT_NE(log.text().find("blk_queue_segment_boundary: set to minimum fff"), std::string::npos);
        EXPECT_NE(log.text().find("blk_queue_max_segment_size: set to minimum 4096"), std::string::npos);
        // A virtual boundary lifts the segment size limit, here from 4096 to the largest 32-bit
        // value.
        blk_queue_virt_boundary(h.q, 4095);
        EXPECT_EQ(h.q->limits.max_segment_size, 0xffffffffu);
        // A physical block cannot be smaller than the logical one, so 256 becomes 512.
        blk_queue_physical_block_size(h.q, 256);
        EXPECT_EQ(h.q->limits.physical_block_size, 512u);
        blk_queue_physical_block_size(h.q, 4096);
        // The offset is kept modulo the physical block: 4097 in blocks of 4096 leaves 1. The same
        // block size raises the io_min of 1024 below to 4096.
        blk_queue_alignment_offset(h.q, 4097);
        EXPECT_EQ(h.q->limits.alignment_offset, 1u);
        blk_queue_io_min(h.q, 1024);
        EXPECT_EQ(h.q->limits.io_min, 4096u);
        blk_queue_max_discard_sectors(h.q, 77);
        EXPECT_EQ(h.q->limits.max_hw_discard_sectors, 77u);
        EXPECT_EQ(h.q->limits.max_discard_sectors, 77u);
        // The update only ever raises the mask: 255 leaves the default 511 in place, 1023 replaces
        // it.
        blk_queue_update_dma_alignment(h.q, 255);
        EXPECT_EQ(h.q->limits.dma_alignment, 511u);
        blk_queue_update_dma_alignment(h.q, 1023);
        EXPECT_EQ(h.q->limits.dma_alignment, 1023u);
        blk_queue_write_cache(h.q, true, false);
        EXPECT_TRUE(test_bit(QF_HW_WC, &h.q->queue_flags));
        EXPECT_TRUE(test_bit(QF_WC, &h.q->queue_flags));
        EXPECT_FALSE(test_bit(QF_FUA, &h.q->queue_flags));
    }
}

TEST(Limits, StackingAlignmentIoOptAndChunks)
{
    queue_limits top, bottom;
    blk_set_stacking_limits(&top);
    blk_set_default_limits(&bottom);
    bottom.physical_block_size = bottom.io_min = 4096;
    // Sector 63 is byte 32256, which lies 3584 bytes into a 4096-byte block, so the next block
    // starts 512 bytes into the top device. The transfer limits come out as the smaller of the two
    // sides.
    EXPECT_EQ(blk_stack_limits(&top, &bottom, 63), 0);
    EXPECT_EQ(top.physical_block_size, 4096u);
    EXPECT_EQ(top.io_min, 4096u);
    EXPECT_EQ(top.alignment_offset, 512u);
    EXPECT_EQ(top.misaligned, 0);
    EXPECT_EQ(top.max_sectors, 255u);
    EXPECT_EQ(top.max_segments, 128u);
    EXPECT_EQ(top.max_write_zeroes_sectors, 0u);

    queue_limits a, b;
    blk_set_default_limits(&a);
    blk_set_default_limits(&b);
    a.io_opt = 65536;
    b.io_opt = 98304;
    a.chunk_sectors = 128;
    b.chunk_sectors = 96;
    // The optimal size becomes the least common multiple, 196608 = 3 * 65536 = 2 * 98304, and the
    // chunk the greatest common divisor of 128 and 96, 32, so that each boundary of either device
    // is also one of the result.
    EXPECT_EQ(blk_stack_limits(&a, &b, 0), 0);
    EXPECT_EQ(a.io_opt, 196608u);
    EXPECT_EQ(a.chunk_sectors, 32u);

    // A bottom whose blocks cannot line up with the top's offset.
    queue_limits t, m;
    blk_set_default_limits(&t);
    blk_set_default_limits(&m);
    t.physical_block_size = t.io_min = 4096;
    t.alignment_offset = 512;
    m.physical_block_size = m.io_min = 4096;
    // Starting at sector 3, byte 1536, the bottom's blocks begin 2560 bytes into the top, but the
    // top already expects them at 512. No one offset serves both, so the call returns -1 and marks
    // the top misaligned.
    EXPECT_EQ(blk_stack_limits(&t, &m, 3), -1);
    EXPECT_EQ(t.misaligned, 1);

    // Discard limits stack by granularity.
    queue_limits dt, db;
    blk_set_stacking_limits(&dt);
    blk_set_default_limits(&db);
    db.max_discard_sectors = db.max_hw_discard_sectors = 8192;
    db.discard_granularity = 4096;
    // The top's discard cap of 0 counts as not set yet rather than as the smaller value, so the
    // bottom's 8192 is taken.
    EXPECT_EQ(blk_stack_limits(&dt, &db, 3), 0);
    EXPECT_EQ(dt.max_discard_sectors, 8192u);
    EXPECT_EQ(dt.discard_granularity, 4096u);
    EXPECT_EQ(dt.discard_alignment, 2560u);  // (8 - 3) sectors into the bottom
}

TEST(Limits, ReadaheadFollowsTheOptimalSize)
{
    ram_disk d;
    backing_dev_info* bdi = bdi_alloc(0);
    d.disk()->bdi = bdi;
    d.queue()->limits.io_opt = 0;
    // Without an optimal size the readahead is 32 pages, 128 KiB. io_pages follows max_sectors:
    // 255 sectors hold 31 whole pages of 8 sectors.
    disk_update_readahead(d.disk());
    EXPECT_EQ(bdi->ra_pages, 32u);
    EXPECT_EQ(bdi->io_pages, 255u / 8);
    // Setting the optimal size refreshes the readahead without another call: twice 1 MiB is 512
    // pages.
    blk_queue_io_opt(d.queue(), 1 << 20);
    EXPECT_EQ(bdi->ra_pages, 512u);
    // Detached before the put, so the disk does not keep a pointer to an object that may be gone.
    d.disk()->bdi = nullptr;
    bdi_put(bdi);
}

// ---- Splitting ---------------------------------------------------------------

struct ends {
    // The count serves twice: it is the condition split_rig::run waits on, and it shows whether a
    // split bio ended more than once.
    int calls = 0;
    blk_status status = STATUS_OK;
    waitqueue_head wq;
    ends() { init_waitqueue_head(&wq); }
};

void ends_fn(bio* b)
{
    auto* e = static_cast<ends*>(b->private_);
    e->calls++;
    e->status = b->status;
    wake_up_all(&e->wq);
}

// A bio-based disk that splits to its limits, over a RAM disk.
struct split_rig {
    // Declared before top, which is built on its block device: members are constructed in this
    // order and destroyed in reverse.
    ram_disk d;
    stacked_disk top;
    explicit split_rig(u64 nr_sectors = 16384)
        : d({.nr_sectors = nr_sectors}), top(0, d.bdev(), 0, nr_sectors)
    {
        top.split_to_limits(true);
    }
    // The queue whose limits cut the bios. The RAM disk below has a queue with limits of its own
    // and records the pieces that come through.
    request_queue* q() { return top.queue(); }

    // Submits and waits for the caller's completion; the disk has drained.
    blk_status run(bio* b, int* calls = nullptr)
    {
        ends e;
        b->end_io = ends_fn;
        b->private_ = &e;
        // Cleared before each bio, so the records afterwards belong to this one alone.
        d.clear_record();
        submit_bio(b);
        wait_event(e.wq, e.calls > 0);
        // The status and the count are read after the drain, when late completions have had their
        // chance to be counted.
        d.drain();
        if (calls)
            *calls = e.calls;
        // The caller's reference is used up here: after run() the bio must not be touched.
        bio_put(b);
        return e.status;
    }
};

// n physically contiguous pages.
struct page_run {
    // Declared before p, whose initialiser reads it. A count that is not a power of two is rounded
    // up, so 5 pages take order 3, a block of 8.
    unsigned order;
    page* p;
    explicit page_run(unsigned n) : order(order_for(n)), p(alloc_pages(GFP_KERNEL | __GFP_ZERO, order)) {}
    ~page_run() { __free_pages(p, order); }
    static unsigned order_for(unsigned n)
    {
        unsigned o = 0;
        while ((1u << o) < n)
            ++o;
        return o;
    }
};

std::vector<std::pair<unsigned long long, unsigned>> pieces(const ram_disk& d)
{
    std::vector<std::pair<unsigned long long, unsigned>> out;
    // Sizes are turned into sectors, and the order is that in which the disk recorded the bios.
    for (const auto& r : d.bios())
        out.push_back({r.sector, r.size >> 9});
    return out;
}

TEST(Split, EdgeCases)
{
    {
        // 1 MiB in 256 single pages, 256 sectors at a time: the first cut
        // goes on at once, the rest is resubmitted; one completion.
        split_rig rig;
        blk_queue_max_hw_sectors(rig.q(), 256);
        // The first page of each pair: no two are contiguous.
        std::vector<page*> pages;
        // One table entry per page: each page is the first half of its own order-1 block, so no
        // page adjoins another and none are merged.
        bio* b = bio_alloc(rig.top.bdev(), 256, REQ_OP_READ, GFP_KERNEL);
        for (int i = 0; i < 256; ++i) {
            pages.push_back(alloc_pages(GFP_KERNEL, 1));
            ASSERT_EQ(bio_add_page(b, pages.back(), 4096, 0), 4096u);
        }
        EXPECT_EQ(b->vcnt, 256);
        int calls = 0;
        EXPECT_EQ(rig.run(b, &calls), STATUS_OK);
        EXPECT_EQ(calls, 1);
        auto got = pieces(rig.d);
        // 1 MiB is 2048 sectors, and 2048 / 256 gives 8 pieces; each holds 128 KiB, 32 single-page
        // segments.
        ASSERT_EQ(got.size(), 8u);
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_EQ(got[i], std::make_pair(256ull * i, 256u));
        EXPECT_EQ(rig.d.bios()[0].segments, 32u);
        for (page* p : pages)
            __free_pages(p, 1);
    }
    // How the expected pieces come about. From 60 the chunk ends at 64, so 4 sectors go first.
    // With 4K physical blocks a cut should end on a multiple of 8: from sector 1 the full 255 end
    // at 256, which is one; from sector 0 they would end at 255, so the cut moves back to 248.
    struct {
        const char* what;
        unsigned chunk, pbs, max_hw;
        u64 sector;
        unsigned sectors;
        std::vector<std::pair<unsigned long long, unsigned>> want;
    } cases[] = {
        {"chunk of 64 from 60", 64, 512, 255, 60, 16, {{60, 4}, {64, 12}}},
        {"4K blocks from sector 1", 0, 4096, 255, 1, 300, {{1, 255}, {256, 45}}},
        {"4K blocks from sector 0", 0, 4096, 255, 0, 300, {{0, 248}, {248, 52}}},
    };
    for (const auto& c : cases) {
        split_rig rig;
        blk_queue_chunk_sectors(rig.q(), c.chunk);
        blk_queue_physical_block_size(rig.q(), c.pbs);
        blk_queue_max_hw_sectors(rig.q(), c.max_hw);
        page_run mem(64);
        bio* b = bio_alloc(rig.top.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
        b->iter.sector = c.sector;
        ASSERT_EQ(bio_add_page(b, mem.p, c.sectors * 512, 0), c.sectors * 512) << c.what;
        EXPECT_EQ(rig.run(b), STATUS_OK) << c.what;
        EXPECT_EQ(pieces(rig.d), c.want) << c.what;
    }
    {
        // A transfer limit of 4 GiB or more is not cut to 32 bits of bytes.
        split_rig rig;
        // 0x800000 sectors are exactly 4 GiB, which is 0 in 32 bits of bytes. Both fields are set
        // directly because the setter would hold max_sectors at its default cap.
        rig.q()->limits.max_hw_sectors = rig.q()->limits.max_sectors = 0x800000;
        page_run mem(2);
        bio* b = bio_alloc(rig.top.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
        ASSERT_EQ(bio_add_page(b, mem.p, 8192, 0), 8192u);
        EXPECT_EQ(rig.run(b), STATUS_OK);
        EXPECT_EQ(pieces(rig.d), (std::vector<std::pair<unsigned long long, unsigned>>{{0, 16}}));
    }
    {
        // A discard cut so that the rest starts on the granularity.
        split_rig rig(100008);
        // The granularity of 4096 bytes is 8 sectors. From sector 3 a full 8192 would end at 8195,
        // so the first piece stops at 8192 with 8189 sectors, and the next starts aligned and can
        // take the full cap.
        blk_queue_max_discard_sectors(rig.q(), 8192);
        rig.q()->limits.discard_granularity = 4096;
        bio* b = bio_alloc(rig.top.bdev(), 0, REQ_OP_DISCARD, GFP_KERNEL);
        b->iter.sector = 3;
        // A discard carries no pages, so its size is set by hand.
        b->iter.size = 100000 * 512;
        // The disk below gets the largest cap whose byte count still fits 32 bits, so that the
        // upper limits alone decide the cuts.
        blk_queue_max_discard_sectors(rig.d.queue(), 0xffffffffu >> 9);
        EXPECT_EQ(rig.run(b), STATUS_OK);
        auto got = pieces(rig.d);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], std::make_pair(3ull, 8189u));
        EXPECT_EQ(got[1], std::make_pair(8192ull, 8192u));
        unsigned total = 0;
        for (auto& p : got)
            total += p.second;
        EXPECT_EQ(total, 100000u);
    }
    {
        // A gap at a virtual boundary splits before the segment; a no-wait
        // bio fails instead.
        for (bool nowait : {false, true}) {
            split_rig rig;
            blk_queue_virt_boundary(rig.q(), 4095);
            // The queue must accept no-wait bios, so that the failure comes from the need to
            // split.
            blk_queue_flag_set(QF_NOWAIT, rig.q());
            page_run mem(2);
            bio* b = bio_alloc(rig.top.bdev(), 2, REQ_OP_WRITE | (nowait ? OPF_NOWAIT : 0), GFP_KERNEL);
            ASSERT_EQ(bio_add_page(b, mem.p, 4096, 0), 4096u);
            // The second segment starts 512 bytes into its page, off the 4096-byte boundary. The
            // cut falls after the first 8 sectors and leaves 2.
            ASSERT_EQ(bio_add_page(b, mem.p + 1, 1024, 512), 1024u);
            EXPECT_EQ(b->vcnt, 2);
            EXPECT_EQ(rig.run(b), nowait ? STATUS_AGAIN : STATUS_OK);
            auto want = nowait ? std::vector<std::pair<unsigned long long, unsigned>>{}
                               : std::vector<std::pair<unsigned long long, unsigned>>{{0, 8}, {8, 2}};
            EXPECT_EQ(pieces(rig.d), want);
        }
    }
    {
        // A split that leaves less than one block in front can never be
        // issued: the bio fails.
        split_rig rig;
        blk_queue_logical_block_size(rig.q(), 4096);
        blk_queue_virt_boundary(rig.q(), 4095);
        page_run mem(2);
        bio* b = bio_alloc(rig.top.bdev(), 2, REQ_OP_WRITE, GFP_KERNEL);
        // The bio is one whole 4096-byte block, but the gap after its first 512 bytes forces a cut
        // there. Rounded down to whole blocks nothing is left in front, so the bio ends once with
        // an error and no piece reaches the disk.
        ASSERT_EQ(bio_add_page(b, mem.p, 512, 0), 512u);
        ASSERT_EQ(bio_add_page(b, mem.p + 1, 3584, 512), 3584u);
        int calls = 0;
        EXPECT_EQ(rig.run(b, &calls), STATUS_IO_ERROR);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(rig.d.bios().size(), 0u);
    }
}

// The independent reading of the limits for one piece that reached the
// disk: an empty string when it fits.
std::string check_piece(const blockdev_model::bio_record& r, const queue_limits& l)
{
    // Such operations have a size but no data segments to measure; the random test checks its
    // discards separately.
    if (op_is_nodata(r.opf))
        return "";
    if (r.size > l.max_sectors * 512u)
        return "too many sectors";
    if (r.size % l.logical_block_size)
        return "not whole blocks";
    // The first and the last sector must fall in the same chunk; the - 1 lets a piece end right at
    // a boundary. Division also works for chunks that are not a power of two.
    if (l.chunk_sectors && r.sector / l.chunk_sectors != (r.sector + r.size / 512 - 1) / l.chunk_sectors)
        return "crosses a chunk";
    unsigned segs = 0;
    for (size_t i = 0; i < r.vecs.size(); ++i) {
        const bvec& v = r.vecs[i];
        u64 addr = (u64(page_to_pfn(v.bv_page)) << PAGE_SHIFT) + v.bv_offset;
        u64 left = v.bv_len;
        // Cut at the boundary windows and the segment size.
        while (left) {
            // The first address past the current window. With a mask of 0x1fff, 0x2000 bytes at
            // 0x1200 are cut at 0x2000 into 0xe00 and 0x1200, two segments.
            u64 window_end = (addr | l.seg_boundary_mask) + 1;
            u64 piece = std::min<u64>({left, window_end - addr, l.max_segment_size});
            ++segs;
            addr += piece;
            left -= piece;
        }
        // Between two neighbours the earlier must end and the later must start on the boundary.
        // The start of the first segment and the end of the last are free.
        if (l.virt_boundary_mask && i > 0) {
            const bvec& p = r.vecs[i - 1];
            if ((v.bv_offset & l.virt_boundary_mask) || ((p.bv_offset + p.bv_len) & l.virt_boundary_mask))
                return "a gap at the virtual boundary";
        }
    }
    if (segs > l.max_segments)
        return "too many segments: " + std::to_string(segs);
    return "";
}

TEST(Split, RandomBiosUnderRandomLimits)
{
    // The fixed seed gives the same sequence in each run, so a failing round can be repeated by
    // its number. An added or removed draw changes the rounds after it.
    std::mt19937 rng(20261229);
    // A value listed twice is drawn twice as often: 512 makes up half of the logical block sizes.
    auto pick = [&](std::initializer_list<unsigned> v) { return *(v.begin() + rng() % v.size()); };
    split_rig rig;
    page_run pool(64);  // 256 KiB of contiguous memory to cut segments from
    constexpr u64 NR_SECTORS = 16384;
    constexpr unsigned POOL_BYTES = 64 * PAGE_SIZE;
    // Zeroed at the start and kept over all rounds, like the disk, so the compare at the end
    // covers their combined effect.
    std::vector<u8> model(size_t(NR_SECTORS) * 512);
    u8* pool_mem = static_cast<u8*>(page_address(pool.p));
    int split_rounds = 0;
    for (int round = 0; round < 300; ++round) {
        request_queue* q = rig.q();
        // Back to the defaults first, or a virtual boundary set in one round would still hold in
        // the next.
        blk_set_default_limits(&q->limits);
        unsigned lbs = pick({512, 512, 1024, 4096});
        // Set before the transfer limit, which is rounded to whole logical blocks.
        blk_queue_logical_block_size(q, lbs);
        blk_queue_physical_block_size(q, lbs * pick({1, 1, 2, 8}));
        blk_queue_max_hw_sectors(q, pick({8, 16, 24, 64, 255, 512, 2048}));
        blk_queue_max_segments(q, u16(pick({1, 2, 3, 8, 128})));
        bool virt = rng() % 4 == 0;
        if (virt)
            blk_queue_virt_boundary(q, 4095);
        else
            blk_queue_max_segment_size(q, pick({4096, 8192, 12288, 65536}));
        blk_queue_segment_boundary(q, pick({0xfff, 0x1fff, 0xffff, 0xffffffffu}));
        unsigned pbs_sectors = q->limits.physical_block_size / 512;
        // 0 means no chunks. The others are whole physical blocks, so a cut at a chunk boundary
        // never divides a block, and the factor 3 gives sizes that are not a power of two.
        blk_queue_chunk_sectors(q, pick({0, 0, 1, 2, 3, 8}) * 8 * pbs_sectors);
        blk_queue_max_discard_sectors(q, pick({8, 64, 1000, 8192}) * (lbs / 512));
        q->limits.discard_granularity = lbs * pick({1, 2, 8});
        q->limits.discard_alignment = lbs * unsigned(rng() % 4);
        blk_queue_max_discard_sectors(rig.d.queue(), 0xffffffffu >> 9);

        bool discard = rng() % 5 == 0;
        // Rounded down to a whole logical block. The largest write, 16 segments of 40 blocks of
        // 4096 bytes, is 5120 sectors and still ends before sector 16384.
        u64 sector = (rng() % 8000) / (lbs / 512) * (lbs / 512);
        bio* b;
        unsigned bytes = 0;
        if (discard) {
            b = bio_alloc(rig.top.bdev(), 0, REQ_OP_DISCARD, GFP_KERNEL);
            // At most 4 MiB, 8192 sectors, in whole logical blocks.
            bytes = unsigned(1 + rng() % (1024 * 4096 / lbs)) * lbs;
            if (sector + bytes / 512 > NR_SECTORS)
                sector = 0;
            b->iter.size = bytes;
        } else {
            unsigned nr = 1 + rng() % 16;
            b = bio_alloc(rig.top.bdev(), u16(nr), REQ_OP_WRITE, GFP_KERNEL);
            for (unsigned i = 0; i < nr; ++i) {
                unsigned blocks = POOL_BYTES / lbs;
                unsigned off = unsigned(rng() % blocks) * lbs;
                // Cut off at the end of the pool and at 40 blocks. Segments may overlap in the
                // pool, since the model copies each one in turn.
                unsigned len = unsigned(1 + rng() % std::min(blocks - off / lbs, 40u)) * lbs;
                page* pg = pool.p + off / PAGE_SIZE;
                if (bio_add_page(b, pg, len, off % PAGE_SIZE) != len)
                    break;
            }
            // Taken from the bio, not summed up, because the loop may have stopped at a segment
            // that found no room.
            bytes = b->iter.size;
            // The written bytes, made recognisable.
            for (u32 i = 0; i < POOL_BYTES; ++i)
                pool_mem[i] = u8(rng());
        }
        b->iter.sector = sector;
        // The model: what the medium must hold afterwards.
        if (discard) {
            std::memset(model.data() + sector * 512, 0, bytes);
        } else {
            u8* at = model.data() + sector * 512;
            // Read from the bio's own table, where adjoining segments may have been merged, and
            // before the run, which drops the bio. The pool is contiguous, so one copy may go past
            // the end of a page.
            for (u16 i = 0; i < b->vcnt; ++i) {
                const bvec& v = b->io_vec[i];
                std::memcpy(at, static_cast<u8*>(page_address(v.bv_page)) + v.bv_offset, v.bv_len);
                at += v.bv_len;
            }
        }
        int calls = 0;
        ASSERT_EQ(rig.run(b, &calls), STATUS_OK) << "round " << round;
        ASSERT_EQ(calls, 1) << "round " << round;

        // The pieces tile the bio in order and each fits.
        u64 next = sector;
        // At least one sector, so the remainders below never divide by zero.
        unsigned g = std::max(q->limits.discard_granularity / 512, 1u);
        unsigned align = (q->limits.discard_alignment / 512) % g;
        // A cap below one granule means the discard is passed on whole.
        unsigned cap = q->limits.max_discard_sectors - q->limits.max_discard_sectors % g;
        const auto& recs = rig.d.bios();
        for (size_t i = 0; i < recs.size(); ++i) {
            const auto& r = recs[i];
            ASSERT_EQ(r.sector, next) << "round " << round << " piece " << i;
            next += r.size / 512;
            std::string why = check_piece(r, q->limits);
            ASSERT_EQ(why, "") << "round " << round << " piece " << i;
            if (discard && cap) {
                ASSERT_LE(r.size / 512, q->limits.max_discard_sectors) << "round " << round;
                if (i + 1 < recs.size()) {
                    // The next piece must start on the granularity, shifted by the alignment: with
                    // g 8 and align 2, sector 10 gives 16 % 8 = 0. Adding g first keeps the
                    // unsigned difference from wrapping. The last piece ends where the bio does
                    // and is exempt.
                    ASSERT_EQ((next + g - align) % g, 0u) << "round " << round << " piece " << i;
                }
            }
        }
        // Catches a missing tail, which the checks on single pieces would not notice.
        ASSERT_EQ(next, sector + bytes / 512) << "round " << round;
        split_rounds += recs.size() > 1;
    }
    // The limits were tight enough to cut most bios.
    EXPECT_GT(split_rounds, 150);
    // The whole medium is compared, so data written outside its range shows up as well.
    ASSERT_EQ(std::memcmp(rig.d.bytes().data(), model.data(), model.size()), 0);
}

}  // namespace
