// mincore and msync through their system calls: residency of anonymous and
// file pages, partial results before a hole, results of more pages than
// one pass holds, and the flag and range rules of msync.
#include <orvek/cred.h>
#include <orvek/pagemap.h>
#include <orvek/radix-tree.h>

#include "mapcalls_support.h"

namespace mincore_msync_tests {
namespace {

using namespace fault_test;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
constexpr unsigned long ANON_RW = RW | orvek::VM_MAYEXEC | orvek::VM_ACCOUNT;
// The user vector lives in its own mapping.
constexpr unsigned long VEC = 0x30000000;
// Four pages hold 16384 result bytes, enough for the longest range here, which reads back 4101 of
// them.
constexpr unsigned long VEC_PAGES = 4;

// Results are 0 or 1, so the 0xee that SetUp writes over the whole vector marks each byte mincore
// did not touch. Tests often read one byte more than the range has pages to see that nothing was
// written past the end.
class MincoreMsync : public MapCallsTest {
protected:
    void SetUp() override
    {
        MapCallsTest::SetUp();
        // The page cache's index nodes.
        static bool index_ready;
        // SetUp runs for every test, while the index nodes must be set up once per process.
        if (!index_ready) {
            orvek::radix_tree_init();
            index_ready = true;
        }
        add_vma(VEC, VEC + VEC_PAGES * P, ANON_RW);
        // The vector's pages are faulted in beforehand.
        ASSERT_EQ(orvek::__mm_populate(VEC, VEC_PAGES * P, 0), 0);
        fill_vector(0xee, VEC_PAGES * P);
    }
    void fill_vector(unsigned char v, unsigned long n)
    {
        std::vector<unsigned char> buf(n, v);
        ASSERT_EQ(orvek::copy_to_user(uptr(VEC), buf.data(), n), 0u);
    }
    std::vector<unsigned char> vector(unsigned long n)
    {
        std::vector<unsigned char> buf(n);
        EXPECT_EQ(orvek::copy_from_user(buf.data(), uptr(VEC), n), 0u);
        return buf;
    }
};

// Page 1 was written and page 2 only read; both have a PTE and count as resident, while the
// untouched pages 0 and 3 do not. The zap then removes page 1 alone.
TEST_F(MincoreMsync, AnonymousPagesAreResidentOnceWritten)
{
    orvek::vm_area_struct* vma = add_vma(A, A + 4 * P, ANON_RW);
    ASSERT_TRUE(write_byte(A + P, 1));
    ASSERT_EQ(read_byte(A + 2 * P), 0);  // the shared zero page is mapped
    ASSERT_EQ(mincore(A, 4 * P, VEC), 0);
    EXPECT_EQ(vector(5), (std::vector<unsigned char>{0, 1, 1, 0, 0xee}));

    orvek::zap_page_range_single(vma, A + P, P, nullptr);
    ASSERT_EQ(mincore(A, 4 * P, VEC), 0);
    EXPECT_EQ(vector(4), (std::vector<unsigned char>{0, 0, 1, 0})) << "a zapped page is gone";
}

TEST_F(MincoreMsync, LengthsAndArgumentChecks)
{
    add_vma(A, A + 2 * P, ANON_RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_EQ(mincore(A, 1, VEC), 0);
    EXPECT_EQ(vector(2), (std::vector<unsigned char>{1, 0xee})) << "a length of 1 reports one page";
    // The call before left a 1 in the first byte, so the pattern is renewed to make a stray write
    // visible.
    fill_vector(0xee, 4);
    ASSERT_EQ(mincore(A, 0, VEC), 0);
    EXPECT_EQ(vector(1)[0], 0xee) << "a length of 0 writes nothing";
    EXPECT_EQ(mincore(A + 1, P, VEC), -EINVAL);
    // 0xbffff000 plus two pages is 0xc0001000, one page beyond the end of user space at
    // 0xc0000000.
    EXPECT_EQ(mincore(0xbffff000, 2 * P, VEC), -ENOMEM) << "past the user range";
    EXPECT_EQ(mincore(A, P, 0xc0000000), -EFAULT) << "the vector outside user space";
    EXPECT_EQ(mincore(A, P, A + 64 * P), -EFAULT) << "the vector not mapped";
}

// The -ENOMEM comes only once the hole is reached, so the bytes of the two mapped pages are
// already in the vector and the rest of it is untouched.
TEST_F(MincoreMsync, ARangeRunningIntoAHoleWritesUpToIt)
{
    add_vma(A, A + 2 * P, ANON_RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + P, 1));
    EXPECT_EQ(mincore(A, 4 * P, VEC), -ENOMEM);
    EXPECT_EQ(vector(3), (std::vector<unsigned char>{1, 1, 0xee}));
    EXPECT_EQ(mincore(A + 4 * P, P, VEC), -ENOMEM);
}

TEST_F(MincoreMsync, MoreThanOnePassOfPages)
{
    // 4100 pages need one full pass and a second of four. The written pages are the first, the
    // last and the two on either side of the seam, 4095 and 4096, so a second pass that started at
    // the wrong page or vector byte would show.
    constexpr unsigned long N = 4100;  // beyond the 4096 pages of one pass
    add_vma(A, A + N * P, ANON_RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + 4095 * P, 1));
    ASSERT_TRUE(write_byte(A + 4096 * P, 1));
    ASSERT_TRUE(write_byte(A + (N - 1) * P, 1));
    ASSERT_EQ(mincore(A, N * P, VEC), 0);
    std::vector<unsigned char> v = vector(N + 1);
    for (unsigned long i = 0; i < N; ++i) {
        bool written = i == 0 || i == 4095 || i == 4096 || i == N - 1;
        ASSERT_EQ(v[i], written ? 1 : 0) << i;
    }
    EXPECT_EQ(v[N], 0xee);
}

TEST_F(MincoreMsync, FilePagesInThePageCacheAreResidentWithoutBeingMapped)
{
    // The VMA starts at file page 10, so indexes 12 and 13 in the page cache are the pages at A +
    // 2P and A + 3P.
    orvek::vm_area_struct* vma = add_file_vma(A, A + 4 * P, RO, &file_ops_no_around, 10);
    mfile.link(vma);
    orvek::page* cached = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(cached, nullptr);
    orvek::folio* f = orvek::page_folio(cached);
    orvek::folio_lock(f);
    ASSERT_EQ(orvek::filemap_add_folio(&mfile.mapping, f, 12, orvek::GFP_KERNEL), 0);
    orvek::folio_set_flag(f, orvek::PG_uptodate);
    orvek::folio_unlock(f);
    orvek::page* stale = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(stale, nullptr);
    orvek::folio* g = orvek::page_folio(stale);
    orvek::folio_lock(g);
    // This folio is never marked up to date: being in the page cache is not enough to count as
    // resident.
    ASSERT_EQ(orvek::filemap_add_folio(&mfile.mapping, g, 13, orvek::GFP_KERNEL), 0);
    orvek::folio_unlock(g);

    ASSERT_EQ(mincore(A, 4 * P, VEC), 0);
    EXPECT_EQ(vector(4), (std::vector<unsigned char>{0, 0, 1, 0})) << "only the up-to-date cached page";

    for (orvek::folio* x : {f, g}) {
        orvek::folio_lock(x);
        orvek::filemap_remove_folio(x);
        orvek::folio_unlock(x);
        // This drops the reference from the allocation, and comes last because the folio is still
        // used until it is unlocked.
        orvek::folio_put(x);
    }
}

TEST_F(MincoreMsync, PageCacheStateIsHiddenFromThoseWhoCouldNotWriteTheFile)
{
    orvek::vm_area_struct* vma = add_file_vma(A, A + 2 * P, RO | orvek::VM_SHARED | orvek::VM_MAYSHARE,
                                              &file_ops_no_around, 0);
    mfile.link(vma);
    mfile.ino.i_mode = 0100444;
    mfile.ino.i_uid = 0;
    // An ordinary user without capabilities reads the file it cannot write.
    // The copy keeps a reference of its own, so that the revert never
    // frees it.
    orvek::cred user = *orvek::current_cred();
    orvek::atomic_set(&user.usage, 1);
    // The user must fail both ways to write access: uid 1000 is not the owner, and without
    // capabilities the mode 0444 cannot be overridden.
    user.fsuid = 1000;
    user.euid = 1000;
    user.cap_effective = 0;
    const orvek::cred* old = orvek::override_creds(&user);
    // The result is kept and checked only after the credentials are put back. A failed assertion
    // returns at once and would otherwise leave the task with credentials that live on this stack
    // frame.
    long ret = mincore(A, 2 * P, VEC);
    orvek::revert_creds(old);
    EXPECT_EQ(orvek::atomic_read(&user.usage), 1);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(vector(3), (std::vector<unsigned char>{1, 1, 0xee})) << "every page is reported resident";

    // The owner sees the real state: nothing is cached.
    ASSERT_EQ(mincore(A, 2 * P, VEC), 0);
    EXPECT_EQ(vector(2), (std::vector<unsigned char>{0, 0}));
}

TEST_F(MincoreMsync, MsyncFlags)
{
    add_vma(A, A + 2 * P, ANON_RW);
    // Two rows depend on order and arithmetic. The empty range lies where nothing is mapped and
    // still succeeds, so a zero length returns before any VMA is looked up. The wrapping length is
    // 0xf0001000, which added to A gives 0x1000, below the start.
    struct {
        const char* what;
        unsigned long start, len, flags;
        long result;
    } const cases[] = {
        {"no flags", A, 2 * P, 0, 0},
        {"asynchronous", A, 2 * P, orvek::MS_ASYNC, 0},
        {"synchronous", A, 2 * P, orvek::MS_SYNC, 0},
        {"invalidate", A, 2 * P, orvek::MS_INVALIDATE, 0},
        {"asynchronous and synchronous", A, P, orvek::MS_ASYNC | orvek::MS_SYNC, -EINVAL},
        {"unknown flag", A, P, 8, -EINVAL},
        {"unaligned start", A + 1, P, 0, -EINVAL},
        {"empty range", A + 64 * P, 0, 0, 0},
        {"wrapping range", A, 0u - A + P, 0, -ENOMEM},
        {"nothing mapped", A + 64 * P, P, orvek::MS_SYNC, -ENOMEM},
        {"length rounded up", A, P + 1, orvek::MS_SYNC, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msync(c.start, c.len, c.flags), c.result) << c.what;
}

// A hole always ends in -ENOMEM here, whether it leads the range, lies between two mappings or is
// all there is.
TEST_F(MincoreMsync, MsyncAndHoles)
{
    add_vma(A, A + P, ANON_RW);
    add_vma(A + 2 * P, A + 3 * P, ANON_RW);
    EXPECT_EQ(msync(A - P, 2 * P, orvek::MS_ASYNC), -ENOMEM) << "asynchronous stops at a leading hole";
    EXPECT_EQ(msync(A, 3 * P, orvek::MS_SYNC), -ENOMEM) << "both sides are synced, then the hole reported";
    EXPECT_EQ(msync(A, 3 * P, 0), -ENOMEM);
    EXPECT_EQ(msync(A - P, 2 * P, orvek::MS_SYNC), -ENOMEM);
    EXPECT_EQ(msync(A + P, P, orvek::MS_SYNC), -ENOMEM) << "a range entirely in a hole";
}

TEST_F(MincoreMsync, InvalidatingALockedMappingIsBusy)
{
    add_vma(A, A + P, ANON_RW | orvek::VM_LOCKED);
    EXPECT_EQ(msync(A, P, orvek::MS_INVALIDATE), -EBUSY);
    // The same locked mapping can be synced, so it is the request to invalidate that is refused.
    EXPECT_EQ(msync(A, P, orvek::MS_SYNC), 0);
}

TEST_F(MincoreMsync, SharedFileMappingsAreSynced)
{
    orvek::vm_area_struct* vma = add_file_vma(A, A + 2 * P, RW | orvek::VM_SHARED | orvek::VM_MAYSHARE,
                                              &file_ops_no_around, 0);
    mfile.link(vma);
    // The counter is shared by the whole process and never reset, so the test compares against its
    // value before the call. The two pages lie in one VMA and cause one data sync.
    int datasyncs = fault_test::mapped_file_datasyncs;
    EXPECT_EQ(msync(A, 2 * P, orvek::MS_SYNC), 0);
    EXPECT_EQ(fault_test::mapped_file_datasyncs, datasyncs + 1);
    // The two references left are the one mapped_file starts with and the one link() took for the
    // VMA.
    EXPECT_EQ(orvek::atomic_read(&mfile.f.f_count), 2) << "the reference taken around the sync is dropped";
}

}  // namespace
}  // namespace mincore_msync_tests
