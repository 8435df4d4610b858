// Bios on the RAM block device: data in both directions, completion from
// interrupt context, injected errors, segment merging, chains, the device
// end and the status table.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include "ram_disk.h"

namespace {

using namespace orvek;
using blockdev_model::ram_disk;

// Two physically contiguous pages, freed with the fixture.
struct page_pair {
    // Order 1 gives both pages in one block, so p + 1 is the second page and the free must name
    // the same order.
    page* p = __alloc_pages(GFP_KERNEL | __GFP_ZERO, 1, 0, nullptr);
    ~page_pair() { __free_pages(p, 1); }
    u8* data(unsigned i) { return static_cast<u8*>(page_address(p + i)); }
};

bio* new_bio(ram_disk& d, blk_opf_t opf, u64 sector, unsigned nr_vecs = 4)
{
    bio* b = bio_alloc_bioset(d.bdev(), u16(nr_vecs), opf, GFP_KERNEL, &fs_bio_set);
    b->iter.sector = sector;
    return b;
}

TEST(Bio, WriteThenReadMovesTheBytesAndCompletesInInterruptContext)
{
    ram_disk d;
    page_pair mem;
    // Neighbouring bytes differ and the pattern repeats after 256 bytes, so data landing a few
    // bytes off fails the compare.
    for (unsigned i = 0; i < 4096; ++i)
        mem.data(0)[i] = u8(i * 7 + 1);

    bio* w = new_bio(d, REQ_OP_WRITE, 16);
    ASSERT_EQ(bio_add_page(w, mem.p, 4096, 0), 4096u);
    EXPECT_EQ(submit_bio_wait(w), 0);
    bio_put(w);
    EXPECT_EQ(std::memcmp(d.sector_data(16), mem.data(0), 4096), 0);

    bio* r = new_bio(d, REQ_OP_READ, 16);
    // Shorter than the write and at an offset in the second, still zeroed page, so the read must
    // honour both the length and the place in the page.
    ASSERT_EQ(bio_add_page(r, mem.p + 1, 1024, 512), 1024u);
    EXPECT_EQ(submit_bio_wait(r), 0);
    bio_put(r);
    EXPECT_EQ(std::memcmp(mem.data(1) + 512, mem.data(0), 1024), 0);

    ASSERT_EQ(d.bios().size(), 2u);
    for (const auto& rec : d.bios()) {
        EXPECT_TRUE(rec.completed);
        EXPECT_TRUE(rec.completed_in_irq);
        EXPECT_EQ(rec.sector, 16u);
        EXPECT_TRUE(rec.opf & OPF_SYNC);
    }
    EXPECT_EQ(d.bios()[0].size, 4096u);
    EXPECT_EQ(d.bios()[1].size, 1024u);
}

TEST(Bio, InjectedErrorsHitTheirRangeAndDirectionOnly)
{
    ram_disk d;
    page_pair mem;
    // Writes to sectors 100 to 103 fail. Each bio below is 2048 bytes, four sectors: the one from
    // 97 covers 97 to 100 and fails, the one from 96 stops at 99 and passes.
    d.inject_error(100, 4, blockdev_model::ERR_WRITE, STATUS_MEDIUM);
    struct {
        blk_opf_t op;
        u64 sector;
        int expect;
    } cases[] = {
        {REQ_OP_WRITE, 96, 0},         // ends just before the range
        {REQ_OP_WRITE, 97, -ENODATA},  // overlaps its first sector
        {REQ_OP_WRITE, 103, -ENODATA}, // starts on its last sector
        {REQ_OP_WRITE, 104, 0},        // just after it
        {REQ_OP_READ, 100, 0},         // reads are not affected
    };
    for (const auto& c : cases) {
        bio* b = new_bio(d, c.op, c.sector);
        bio_add_page(b, mem.p, 2048, 0);
        EXPECT_EQ(submit_bio_wait(b), c.expect) << "sector " << c.sector;
        bio_put(b);
    }
    d.clear_errors();
    bio* b = new_bio(d, REQ_OP_WRITE, 100);
    bio_add_page(b, mem.p, 2048, 0);
    EXPECT_EQ(submit_bio_wait(b), 0);
    bio_put(b);
}

TEST(Bio, ContiguousPagesShareASegmentAndOthersAppend)
{
    ram_disk d;
    page_pair mem;
    // Up to four segments live inside the bio, whatever fewer were asked.
    bio* b = new_bio(d, REQ_OP_WRITE, 0, 2);
    EXPECT_EQ(b->max_vecs, 4);
    EXPECT_EQ(bio_add_page(b, mem.p, 4096, 0), 4096u);
    EXPECT_TRUE(bio_add_folio(b, page_folio(mem.p + 1), 4096, 0));
    EXPECT_EQ(b->vcnt, 1);
    EXPECT_EQ(b->iter.size, 8192u);
    // Not where the last segment ends: new segments, until the bio is full.
    EXPECT_EQ(bio_add_page(b, mem.p, 512, 0), 512u);
    EXPECT_EQ(bio_add_page(b, mem.p + 1, 512, 1024), 512u);
    EXPECT_EQ(bio_add_page(b, mem.p, 512, 2048), 512u);
    EXPECT_EQ(b->vcnt, 4);
    // A fifth segment finds no room: the add returns 0 and the bio can still be submitted with
    // what it holds.
    EXPECT_EQ(bio_add_page(b, mem.p + 1, 512, 3072), 0u);
    EXPECT_EQ(submit_bio_wait(b), 0);
    bio_put(b);
    ASSERT_EQ(d.bios().size(), 1u);
    // The first segment spans two pages and the other three lie in one each, which makes five; the
    // size is 8192 + 3 * 512 = 9728.
    EXPECT_EQ(d.bios()[0].folios().size(), 5u);
    EXPECT_EQ(d.bios()[0].size, 9728u);
}

struct chain_result {
    completion done;
    int calls = 0;
    blk_status status = STATUS_OK;
};

// The count and status are stored before complete(), because the waiting test may go on as soon as
// that is called.
void chain_parent_end(bio* b)
{
    auto* r = static_cast<chain_result*>(b->private_);
    r->calls++;
    r->status = b->status;
    complete(&r->done);
}

TEST(Bio, AChainedParentEndsOnceAfterItsChildrenWithTheirError)
{
    ram_disk d;
    page_pair mem;
    d.inject_error(8, 1, blockdev_model::ERR_READ);
    chain_result res;
    init_completion(&res.done);
    // Held so that the three bios are in flight together; otherwise a child could end before the
    // parent is submitted and the count of 3 would not be certain.
    d.hold();
    bio* parent = new_bio(d, REQ_OP_READ, 0);
    bio_add_page(parent, mem.p, 512, 0);
    parent->end_io = chain_parent_end;
    parent->private_ = &res;
    for (u64 sector : {4u, 8u}) {
        bio* child = new_bio(d, REQ_OP_READ, sector);
        bio_add_page(child, mem.p + 1, 512, 0);
        // Chained before it is submitted, so the parent already waits for the child when that can
        // end. The children are not put here, only the parent is.
        bio_chain(child, parent);
        submit_bio(child);
    }
    submit_bio(parent);
    EXPECT_EQ(d.in_flight(), 3u);
    d.release();
    wait_for_completion(&res.done);
    // The wait ends at the first call; draining before calls is read lets a second one show up.
    d.drain();
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.status, STATUS_IO_ERROR);
    bio_put(parent);
}

TEST(Bio, GuardAtTheDeviceEndTrimsAndZeroesAReadAndBeyondItFails)
{
    ram_disk d({.nr_sectors = 64});
    page_pair mem;
    std::memset(mem.data(0), 0xaa, 4096);
    std::memset(d.sector_data(62), 0x55, 1024);
    // Eight sectors are asked from 62 on a disk of 64, so two remain: 1024 bytes.
    bio* b = new_bio(d, REQ_OP_READ, 62);
    bio_add_page(b, mem.p, 4096, 0);
    guard_bio_eod(b);
    EXPECT_EQ(b->iter.size, 1024u);
    // Checked before the bio is submitted, so the zeroes over the 0xaa fill come from the guard.
    for (unsigned i = 1024; i < 4096; ++i)
        ASSERT_EQ(mem.data(0)[i], 0) << i;
    EXPECT_EQ(submit_bio_wait(b), 0);
    EXPECT_EQ(mem.data(0)[0], 0x55);
    EXPECT_EQ(mem.data(0)[1023], 0x55);
    bio_put(b);

    // Covers sectors 63 and 64, the second past the end. Without the guard the bio is refused
    // whole, not trimmed.
    bio* past = new_bio(d, REQ_OP_WRITE, 63);
    bio_add_page(past, mem.p, 1024, 0);
    EXPECT_EQ(submit_bio_wait(past), -EIO);
    bio_put(past);
    EXPECT_EQ(d.bios().size(), 1u);  // the disk never saw it
}

TEST(Bio, StatusCodesMapToErrorNumbersBothWays)
{
    struct {
        blk_status status;
        int err;
    } cases[] = {
        {STATUS_OK, 0},           {STATUS_NOT_SUPPORTED, -EOPNOTSUPP}, {STATUS_NO_SPACE, -ENOSPC},
        {STATUS_RESOURCE, -ENOMEM}, {STATUS_IO_ERROR, -EIO},          {STATUS_AGAIN, -EAGAIN},
        {STATUS_OFFLINE, -ENODEV}, {STATUS_DURATION_LIMIT, -ETIME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blk_status_to_errno(c.status), c.err) << int(c.status);
        EXPECT_EQ(errno_to_blk_status(c.err), c.status) << c.err;
    }
    // An error number with no status of its own falls back to the general I/O error.
    EXPECT_EQ(errno_to_blk_status(-EPERM), STATUS_IO_ERROR);
}

TEST(Bio, ASetWithoutSegmentTablesRefusesSegments)
{
    bioset bs{};
    // The last argument, the flags, is 0, so the set gets no segment tables.
    ASSERT_EQ(bioset_init(&bs, 2, 16, 0), 0);
    bio* none = bio_alloc_bioset(nullptr, 0, REQ_OP_READ, GFP_KERNEL, &bs);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->max_vecs, 0);
    bio_put(none);
    EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_KERNEL, &bs), nullptr);
    bioset_exit(&bs);
}

}  // namespace
