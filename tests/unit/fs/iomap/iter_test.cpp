// The walk protocol of iomap_iter with scripted mappings, ioend merging
// and sorting, write faults, stale mappings and short copies.
#include <orvek/mm_types.h>

#include "mapfs.h"

namespace {

using namespace orvek;
using namespace mapfs;

// Mappings of 1000 bytes from every position asked for; records the calls.
struct script {
    // Filled before the error check in scripted_begin, so a begin that fails still counts, as does
    // a second lookup of the same position after a stale mapping.
    std::vector<long long> begins;
    std::vector<std::pair<long long, ssize_t>> ends;  // position, written
    int begin_error = 0;
    int end_error = 0;
    // Cleared by the first end call that sees it, so exactly one mapping goes stale and the walk
    // can still finish.
    bool mark_stale_once = false;
};
// The callbacks get no context argument, so walk points this at its script before the first
// iomap_iter call. The script lives on the test's stack and has to outlive the walk.
script* cur;

// The mapping may reach past the request: for the last 500 bytes of a 2500-byte walk it still
// reports [2000, 3000), and the clipping is left to the iterator.
int scripted_begin(inode*, s64 pos, u64, unsigned, struct iomap* m, struct iomap*)
{
    cur->begins.push_back(pos);
    if (cur->begin_error)
        return cur->begin_error;
    m->offset = pos;
    m->length = 1000;
    m->type = IOMAP_MAPPED;
    return 0;
}
int scripted_end(inode*, s64 pos, u64, ssize_t written, unsigned, struct iomap* m)
{
    cur->ends.push_back({pos, written});
    // The flag goes on the mapping after the step has run, so it takes effect only if the iterator
    // looks at the flags after calling iomap_end.
    if (cur->mark_stale_once) {
        cur->mark_stale_once = false;
        m->flags |= IOMAP_F_STALE;
    }
    return cur->end_error;
}
const iomap_ops scripted = {.iomap_begin = scripted_begin, .iomap_end = scripted_end};

// Runs a walk over [0, len) whose steps return the results given in turn
// (then the whole step).
int walk(script& s, u64 len, std::vector<long long> results)
{
    cur = &s;
    struct iomap_iter it{};
    it.pos = 0;
    it.len = len;
    size_t i = 0;
    int ret;
    // A positive return means a mapping is ready. The body has to set processed before the next
    // call, which uses it to report to iomap_end and to advance. Each step takes one entry of
    // results, and the steps after the last entry report the full clipped length.
    while ((ret = iomap_iter(&it, &scripted)) > 0)
        it.processed = i < results.size() ? results[i++] : s64(iomap_length(&it));
    return ret;
}

TEST(IomapIter, StepsAdvanceByWhatTheyDidAndEndWithTheRequest)
{
    script s;
    EXPECT_EQ(walk(s, 2500, {}), 0);
    EXPECT_EQ(s.begins, (std::vector<long long>{0, 1000, 2000}));
    ASSERT_EQ(s.ends.size(), 3u);
    // Two steps of 1000 leave 500 of the 2500 bytes, and that clipped count is what the end
    // callback is told.
    EXPECT_EQ(s.ends[2], (std::pair<long long, ssize_t>{2000, 500}));

    script partial;
    EXPECT_EQ(walk(partial, 2500, {300}), 0);
    // The first step did 300 of its 1000 bytes, so the next lookup starts at 300 and not at 1000.
    // Full steps then lead to 1300 and 2300, where the last 200 bytes finish the request.
    EXPECT_EQ(partial.begins, (std::vector<long long>{0, 300, 1300, 2300}));
}

TEST(IomapIter, ResultsEndTheWalkAsTheProtocolSays)
{
    // The begins column tells an early stop from a full walk: 2500 bytes in steps of 1000 need
    // three lookups, while a walk that ends in its first step has one.
    struct {
        const char* what;
        std::vector<long long> results;
        int begin_error, end_error;
        int expect;
        size_t begins;
    } cases[] = {
        {"a step error is the result", {-EIO}, 0, 0, -EIO, 1},
        {"a step of nothing ends the walk", {0}, 0, 0, 0, 1},
        {"a begin error is the result", {}, -ENOSPC, 0, -ENOSPC, 1},
        {"an end error counts only when nothing was done", {0}, 0, -EROFS, -EROFS, 1},
        {"an end error after progress is ignored", {}, 0, -EROFS, 0, 3},
        {"a step longer than its mapping is an error", {1001}, 0, 0, -EIO, 1},
    };
    for (auto& c : cases) {
        script s;
        s.begin_error = c.begin_error;
        s.end_error = c.end_error;
        EXPECT_EQ(walk(s, 2500, c.results), c.expect) << c.what;
        EXPECT_EQ(s.begins.size(), c.begins) << c.what;
    }
}

TEST(IomapIter, AStaleMappingIsLookedUpAgainAtTheSamePosition)
{
    script s;
    s.mark_stale_once = true;
    // A step of 0 would normally end the walk, as the table above expects. With the stale flag set
    // it means a new lookup at 0 instead, after which full steps go on to 1000.
    EXPECT_EQ(walk(s, 1500, {0}), 0);
    EXPECT_EQ(s.begins, (std::vector<long long>{0, 0, 1000}));
}

// Ioends made by hand from the ioend pool.
iomap_ioend* make_ioend(s64 offset, size_t size, u64 sector, u16 type, u16 flags = 0)
{
    // Bios of this pool are embedded in an ioend as io_inline_bio, so stepping back by that
    // member's offset gives the ioend around the bio. A bio from another pool would have no ioend
    // there.
    bio* b = bio_alloc_bioset(nullptr, 1, REQ_OP_WRITE, GFP_NOFS, &iomap_ioend_bioset);
    auto* io = reinterpret_cast<iomap_ioend*>(reinterpret_cast<char*>(b) - offsetof(iomap_ioend, io_inline_bio));
    INIT_LIST_HEAD(&io->io_list);
    io->io_offset = offset;
    io->io_size = size;
    io->io_sector = sector;
    io->io_type = type;
    io->io_flags = flags;
    io->io_bio = b;
    return io;
}

TEST(IomapIoend, SortingAndMergingKeepOnlyContiguousIoendsOfOneKind)
{
    LIST_HEAD(list);
    // Sectors are 512 bytes, so a 4096-byte ioend spans 8 of them. File offset 8192 with sector 16
    // therefore directly follows offset 4096 with sector 8, and all four ioends form one run in
    // the file and on the device.
    iomap_ioend* a = make_ioend(8192, 4096, 16, IOMAP_MAPPED);
    iomap_ioend* b = make_ioend(0, 4096, 0, IOMAP_MAPPED);
    iomap_ioend* c = make_ioend(4096, 4096, 8, IOMAP_MAPPED);
    iomap_ioend* d = make_ioend(12288, 4096, 24, IOMAP_UNWRITTEN);
    for (iomap_ioend* io : {a, d, b, c})
        list_add_tail(&io->io_list, &list);
    iomap_sort_ioends(&list);
    std::vector<iomap_ioend*> order;
    // The cast from list node to ioend relies on io_list being the first member of iomap_ioend.
    for (list_head* p = list.next; p != &list; p = p->next)
        order.push_back(reinterpret_cast<iomap_ioend*>(p));
    EXPECT_EQ(order, (std::vector<iomap_ioend*>{b, c, a, d}));

    // The ioend that absorbs the others must be off the list first, since the merge looks at the
    // list's head for the ioend that follows it.
    list_del_init(&b->io_list);
    iomap_ioend_try_merge(b, &list);
    // c and a both join b: 4096 + 4096 + 4096 = 12288. d is contiguous too, and only its type
    // keeps it out.
    EXPECT_EQ(b->io_size, 3 * 4096u);
    EXPECT_EQ(list.next, &d->io_list) << "the unwritten ioend stays";
    // A merge chains ioends without combining their memory, so each one still needs its own put,
    // which frees the ioend together with its inline bio.
    for (iomap_ioend* io : {a, b, c, d})
        bio_put(&io->io_inline_bio);
}

TEST(IomapIoend, IoendsThatAreNotContiguousOnTheDeviceOrDifferInKindAreNotMerged)
{
    // The first ioend covers file bytes [0, 4096) and sectors [0, 8), so offset 4096 at sector 8
    // continues it. Each later row changes one property of that contiguous row, so a wrong merge
    // points at a single check.
    struct {
        const char* what;
        s64 offset;
        u64 sector;
        u16 type, flags;
        bool merged;
    } cases[] = {
        {"contiguous", 4096, 8, IOMAP_MAPPED, 0, true},
        {"a gap in the file", 8192, 8, IOMAP_MAPPED, 0, false},
        {"a gap on the device", 4096, 16, IOMAP_MAPPED, 0, false},
        {"unwritten after written", 4096, 8, IOMAP_UNWRITTEN, 0, false},
        {"shared after owned", 4096, 8, IOMAP_MAPPED, IOMAP_F_SHARED, false},
    };
    for (auto& c : cases) {
        LIST_HEAD(more);
        iomap_ioend* first = make_ioend(0, 4096, 0, IOMAP_MAPPED);
        iomap_ioend* next = make_ioend(c.offset, 4096, c.sector, c.type, c.flags);
        list_add_tail(&next->io_list, &more);
        iomap_ioend_try_merge(first, &more);
        // A merge moves next from this list to the first ioend, so an empty list means that it was
        // merged.
        EXPECT_EQ(list_empty(&more), c.merged) << c.what;
        bio_put(&first->io_inline_bio);
        bio_put(&next->io_inline_bio);
    }
}

class Faults : public Fs {};

TEST_F(Faults, AWriteFaultDirtiesTheFolioAndAFolioPastTheEndIsRefused)
{
    file_info* fi = make_file();
    // The file fills page 0 and has 10 bytes in page 1, which leaves page 2 wholly past the end.
    std::vector<u8> data(PAGE_SIZE + 10, 0x5a);
    ASSERT_EQ(write(fi, 0, data.data(), data.size()), ssize_t(data.size()));
    // Writing back first leaves the folios clean, so the dirty flag checked below can only come
    // from the fault.
    ASSERT_EQ(sync(fi), 0);
    read(fi, 0, data.size());  // what the fault that mapped the folios did
    open_file of(fi->ino);
    vm_area_struct vma{};
    vma.vm_file = &of.f;
    for (unsigned long index : {0ul, 1ul, 2ul}) {
        folio* f = __filemap_get_folio(fi->ino->i_mapping, index, GET_CREATE | GET_LOCK, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(f));
        // iomap_page_mkwrite takes the folio lock itself, so the folio has to be handed over
        // unlocked, with only the reference held.
        folio_unlock(f);
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.page = &f->pg;
        vm_fault_t ret = iomap_page_mkwrite(&vmf, &ops);
        // On VM_FAULT_LOCKED the folio comes back locked and the caller must unlock it. The
        // refused folio has already been unlocked.
        if (index < 2) {
            EXPECT_EQ(ret, VM_FAULT_LOCKED) << index;
            EXPECT_TRUE(folio_test_dirty(f)) << index;
            folio_unlock(f);
        } else {
            EXPECT_EQ(ret, VM_FAULT_NOPAGE);
            EXPECT_FALSE(folio_test_locked(f));
        }
        folio_put(f);
    }
}

TEST_F(Faults, AShortCopyIntoABlockNotReadIsRetriedWithWhatWasCopied)
{
    // The source runs into an unmapped page 96 bytes in.
    constexpr unsigned long USER = 0x30000000;
    map(USER, PAGE_SIZE);
    put(USER + PAGE_SIZE - 96, std::string(96, 'q'));
    file_info* fi = make_file();
    iov_iter it;
    ASSERT_EQ(import_ubuf(ITER_SOURCE, libtest::user_ptr(USER + PAGE_SIZE - 96), 200, &it), 0);
    EXPECT_EQ(write_iter(fi, 100, &it), 96);
    // The write starts at 100 and gets 96 bytes, so the size becomes 196 and not the 300 that was
    // asked for.
    EXPECT_EQ(fi->ino->i_size, 196);
    auto got = read(fi, 0, 196);
    // Bytes 0 to 99 share the newly allocated block with the data but were never written, so they
    // have to be zeroed.
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 100, [](u8 c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(got.begin() + 100, got.end(), [](u8 c) { return c == 'q'; }));

    // Nothing readable at all: -EFAULT and no size change.
    ASSERT_EQ(import_ubuf(ITER_SOURCE, libtest::user_ptr(USER + PAGE_SIZE), 10, &it), 0);
    EXPECT_EQ(write_iter(fi, 500, &it), -EFAULT);
    EXPECT_EQ(fi->ino->i_size, 196);
}

TEST_F(Faults, AStaleMappingIsMappedAgainBeforeTheWriteGoesOn)
{
    static int checks;
    // The first check fails and later ones pass. The counter is static because a lambda used as a
    // plain function pointer cannot capture a local.
    static const iomap_folio_ops fops = {.iomap_valid = [](inode*, const struct iomap*) { return ++checks > 1; }};
    checks = 0;
    st->folio_ops = &fops;
    file_info* fi = make_file();
    ASSERT_EQ(write(fi, 0, "stale", 5), 5);
    EXPECT_EQ(checks, 2);
    // One begin for the rejected mapping and one for its replacement. The first already allocated
    // the block, so the second finds it written and reports it without IOMAP_F_NEW.
    EXPECT_EQ(st->begin_calls, 2);
    auto got = read(fi, 0, 5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "stale");
    st->folio_ops = nullptr;
}

}  // namespace
