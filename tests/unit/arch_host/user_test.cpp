// User-memory copies through the current task's page tables, here a
// directory built by hand, whose faults nothing resolves (the task's own
// address space, whose faults go to the memory-mapping layer, is the
// memory-mapping tests' own: tests/unit/mm/fault).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

namespace {

// Checks the user-memory copy functions against a page directory that the fixture builds and
// installs in the current task, with one writable page followed by a hole. The bulk copies and
// clear_user return the number of bytes not done, so 0 means success, while the single-value
// functions return 0 or -EFAULT. Several tests map further pages or edit entries in place; such an
// edit counts only once the cached translation is flushed.
constexpr unsigned long BASE = 0x10000000;  // one mapped page, the next one missing
// Dirty and accessed are set in advance because no fault handler will add them here: without them
// a store or a load would simply fail.
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

void __user* uptr(unsigned long a) { return reinterpret_cast<void __user*>(a); }

class UserMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        pgdir_ = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(pgdir_, BASE, orvek::PAGE_SIZE, USER_RW), 0);
        orvek::current->thread.page_dir = pgdir_;
    }
    void TearDown() override
    {
        orvek::current->thread.page_dir = 0;
        // Translations cached from this test's directory must go, or the next test could reach its
        // pages through them.
        orvek::local_flush_tlb_all();
    }
    unsigned long pgdir_;
};

// The expected rest is what lies past the mapped page: for offset 4000 and length 200 the range
// ends at 4200, so 4200 - 4096 = 104 bytes are not copied.
struct copy_case {
    unsigned long offset;  // from BASE
    unsigned long len;
    unsigned long not_copied;
};

class UserCopyResidue : public UserMemory, public ::testing::WithParamInterface<copy_case> {};

TEST_P(UserCopyResidue, FromUserReturnsTheRestAndZeroFillsIt)
{
    const copy_case& c = GetParam();
    std::string pattern(c.len, 'u');
    // Fill what is reachable first (the same residue on the way in).
    EXPECT_EQ(orvek::copy_to_user(uptr(BASE + c.offset), pattern.data(), c.len), c.not_copied);
    // Filled with a nonzero byte so that zeros in the tail prove copy_from_user wrote them.
    std::string buf(c.len, '\xaa');
    EXPECT_EQ(orvek::copy_from_user(buf.data(), uptr(BASE + c.offset), c.len), c.not_copied);
    size_t copied = c.len - c.not_copied;
    EXPECT_EQ(buf.substr(0, copied), std::string(copied, 'u'));
    EXPECT_EQ(buf.substr(copied), std::string(c.not_copied, '\0'));
}

INSTANTIATE_TEST_SUITE_P(AcrossTheMissingPage, UserCopyResidue,
                         ::testing::Values(copy_case{0, 4096, 0},      // the whole mapped page
                                           copy_case{4000, 200, 104},  // runs into the missing page
                                           copy_case{4095, 2, 1},      // one byte on each side
                                           copy_case{4096, 16, 16},    // starts in the missing page
                                           copy_case{100, 0, 0}));     // nothing to do

TEST_F(UserMemory, ClearUserStopsAtTheMissingPage)
{
    std::string ones(64, '\x01');
    ASSERT_EQ(orvek::copy_to_user(uptr(BASE + 4096 - 64), ones.data(), 64), 0u);
    // Only 32 of the 100 bytes lie before the end of the page, which leaves 68. The 32 ones below
    // the start must survive.
    EXPECT_EQ(orvek::clear_user(uptr(BASE + 4096 - 32), 100), 68u);
    char back[64];
    ASSERT_EQ(orvek::copy_from_user(back, uptr(BASE + 4096 - 64), 64), 0u);
    EXPECT_EQ(std::string(back, 32), std::string(32, '\x01'));
    EXPECT_EQ(std::string(back + 32, 32), std::string(32, '\0'));
}

TEST_F(UserMemory, RangesReachingKernelSpaceAreRefusedWhole)
{
    char buf[32];
    std::memset(buf, 0x55, sizeof buf);
    // The range ends at 0xc0000010, past the user limit of 0xc0000000. Nothing is copied, not even
    // the 16 bytes below the limit, yet the whole buffer is zeroed.
    EXPECT_EQ(orvek::copy_from_user(buf, uptr(0xbffffff0), 32), 32u);
    EXPECT_EQ(std::string(buf, 32), std::string(32, '\0'));
    EXPECT_EQ(orvek::copy_to_user(uptr(0xc0000000), buf, 1), 1u);
    // The start is a valid user address; it is start plus length, 0xc0001000, that goes past the
    // limit.
    EXPECT_EQ(orvek::clear_user(uptr(0x1000), 0xc0000000ul), 0xc0000000ul);
    // 16 bytes end exactly at 0xc0000000, which is still allowed; one more is not.
    EXPECT_TRUE(orvek::access_ok(uptr(0xbffffff0), 16));
    EXPECT_FALSE(orvek::access_ok(uptr(0xbffffff0), 17));
}

TEST_F(UserMemory, StaleTranslationStaysUntilFlushed)
{
    // A read-only page: stores fault until the entry allows them and the
    // stale translation is flushed.
    constexpr unsigned long RO = BASE + 0x100000;
    ASSERT_EQ(orvek::host_user_map(pgdir_, RO, orvek::PAGE_SIZE, orvek::_PAGE_USER | orvek::_PAGE_ACCESSED), 0);
    char c = 0;
    // This load matters for the steps below: it puts the read-only translation in the cache.
    EXPECT_EQ(orvek::copy_from_user(&c, uptr(RO), 1), 0u);  // now cached read-only
    EXPECT_EQ(orvek::copy_to_user(uptr(RO), "x", 1), 1u);
    *orvek::host_user_pte(pgdir_, RO) |= orvek::_PAGE_RW | orvek::_PAGE_DIRTY;
    EXPECT_EQ(orvek::copy_to_user(uptr(RO), "x", 1), 1u) << "a translation changed without its flush";
    orvek::host_flush_tlb_page(pgdir_, RO);
    EXPECT_EQ(orvek::copy_to_user(uptr(RO), "x", 1), 0u);

    // Moving a page to another frame shows the old frame until the flush.
    orvek::pte_t* a = orvek::host_user_pte(pgdir_, RO);
    orvek::pte_t* b = orvek::host_user_pte(pgdir_, BASE);
    // Gives the two frames different contents, 'y' at BASE and 'x' at RO, so a load tells which
    // frame it reached.
    ASSERT_EQ(orvek::copy_to_user(uptr(BASE), "y", 1), 0u);
    EXPECT_EQ(orvek::copy_from_user(&c, uptr(RO), 1), 0u);
    EXPECT_EQ(c, 'x');
    *a = (*b & orvek::PAGE_MASK) | (*a & ~orvek::PAGE_MASK);
    // The entry now has BASE's frame with its own flag bits, but the cached translation still
    // leads to the old frame.
    EXPECT_EQ(orvek::copy_from_user(&c, uptr(RO), 1), 0u);
    EXPECT_EQ(c, 'x');
    // Drops the translations of the whole directory, where the earlier step flushed a single page.
    orvek::host_flush_tlb_pgdir(pgdir_);
    EXPECT_EQ(orvek::copy_from_user(&c, uptr(RO), 1), 0u);
    EXPECT_EQ(c, 'y');
}

TEST_F(UserMemory, StoresNeedWritableAndDirty)
{
    constexpr unsigned long CLEAN = BASE + 0x200000;
    ASSERT_EQ(orvek::host_user_map(pgdir_, CLEAN, orvek::PAGE_SIZE,
                                   orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_ACCESSED),
              0);
    // Writable but not dirty: the store is refused, since nothing here sets the dirty bit on a
    // fault.
    EXPECT_EQ(orvek::copy_to_user(uptr(CLEAN), "z", 1), 1u);
    constexpr unsigned long UNTOUCHED = BASE + 0x300000;
    ASSERT_EQ(orvek::host_user_map(pgdir_, UNTOUCHED, orvek::PAGE_SIZE, orvek::_PAGE_USER), 0);
    char c;
    EXPECT_EQ(orvek::copy_from_user(&c, uptr(UNTOUCHED), 1), 1u);  // not accessed yet
}

// The walker decides every combination of the entry's low bits as the
// board's TLB-miss handler and TLB do (the shared rule of <orvek/pte.h>).
TEST_F(UserMemory, AccessFollowsTheBoardsTlbMissRule)
{
    constexpr unsigned long PAGE = BASE + 0x400000;
    ASSERT_EQ(orvek::host_user_map(pgdir_, PAGE, orvek::PAGE_SIZE, USER_RW), 0);
    orvek::pte_t* ptep = orvek::host_user_pte(pgdir_, PAGE);
    const orvek::pte_t frame = *ptep & orvek::PAGE_MASK;
    // Covers all 64 values of the low six bits while the frame stays the same, so the outcome
    // depends on the flags alone.
    for (orvek::pte_t low = 0; low < 64; ++low) {
        *ptep = frame | low;
        orvek::host_flush_tlb_page(pgdir_, PAGE);
        char c = 0;
        bool loaded = orvek::copy_from_user(&c, uptr(PAGE), 1) == 0;
        // The load may have cached a translation; flushing again makes the store be decided from
        // the entry itself.
        orvek::host_flush_tlb_page(pgdir_, PAGE);
        bool stored = orvek::copy_to_user(uptr(PAGE), "s", 1) == 0;
        EXPECT_EQ(loaded, orvek::tlb_access_permitted(low, orvek::tlb_access::load, false)) << std::hex << low;
        EXPECT_EQ(stored, orvek::tlb_access_permitted(low, orvek::tlb_access::store, false)) << std::hex << low;
    }
}

TEST_F(UserMemory, WithoutAnAddressSpaceNothingIsReachable)
{
    // BASE is still mapped in pgdir_, but the copy looks through the task's page_dir, which is now
    // 0.
    orvek::current->thread.page_dir = 0;
    char c;
    EXPECT_EQ(orvek::copy_from_user(&c, uptr(BASE), 1), 1u);
}

TEST_F(UserMemory, SingleValues)
{
    EXPECT_EQ(orvek::put_user(0x12345678u, reinterpret_cast<orvek::u32 __user*>(BASE + 8)), 0);
    orvek::u32 v = 0;
    EXPECT_EQ(orvek::get_user(v, reinterpret_cast<const orvek::u32 __user*>(BASE + 8)), 0);
    EXPECT_EQ(v, 0x12345678u);
    orvek::u16 h = 1;
    // The second byte falls in the missing page. A failed get_user also sets the value to 0, which
    // is why h starts at 1.
    EXPECT_EQ(orvek::get_user(h, reinterpret_cast<const orvek::u16 __user*>(BASE + 4095)), -EFAULT);
    EXPECT_EQ(h, 0);
    // Two of the four bytes would fit, but the store as a whole reports a fault.
    EXPECT_EQ(orvek::put_user(1, reinterpret_cast<int __user*>(BASE + 4094)), -EFAULT);
}

TEST_F(UserMemory, StringCopies)
{
    ASSERT_EQ(orvek::copy_to_user(uptr(BASE), "abc", 4), 0u);
    char dst[16];
    std::memset(dst, 'x', sizeof dst);
    // The result is the length without the NUL, although the NUL is copied too.
    EXPECT_EQ(orvek::strncpy_from_user(dst, reinterpret_cast<const char __user*>(BASE), 8), 3);
    EXPECT_STREQ(dst, "abc");

    ASSERT_EQ(orvek::copy_to_user(uptr(BASE + 16), "0123456789", 11), 0u);
    std::memset(dst, 'x', sizeof dst);
    // With the limit reached before a NUL, the result equals the limit and dst is not terminated:
    // dst[4] keeps its 'x'.
    EXPECT_EQ(orvek::strncpy_from_user(dst, reinterpret_cast<const char __user*>(BASE + 16), 4), 4);
    EXPECT_EQ(std::string(dst, 5), "0123x");

    ASSERT_EQ(orvek::copy_to_user(uptr(BASE + 4094), "ab", 2), 0u);  // no NUL before the missing page
    EXPECT_EQ(orvek::strncpy_from_user(dst, reinterpret_cast<const char __user*>(BASE + 4094), 8), -EFAULT);
    // A count of 0 gives 0, not an error.
    EXPECT_EQ(orvek::strncpy_from_user(dst, reinterpret_cast<const char __user*>(BASE), 0), 0);
    EXPECT_EQ(orvek::strncpy_from_user(dst, reinterpret_cast<const char __user*>(0xc0000000), 8), -EFAULT);
}

}  // namespace
