// Population, fault-in and remote access: ranges made present before use,
// buffers pre-faulted for copies that must not fault, the core-dump page
// look-up, reads and writes of another address space, and the argument
// area of a task.
#include <cstring>

#include <orvek/sched/mm.h>

#include "fault_support.h"

namespace populate_tests {
namespace {

using namespace fault_test;
using orvek::page;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;

class Populate : public FaultTest {};

TEST_F(Populate, APrivateWritableRangeBecomesPresentAndPrivate)
{
    add_vma(A, A + 4 * P, RW);
    add_file_vma(A + 4 * P, A + 6 * P, RW, &file_ops_no_around, 0);
    // One call crosses from the anonymous VMA into the file VMA. With 0 as the last argument, an
    // error in either would be returned.
    EXPECT_EQ(orvek::__mm_populate(A, 6 * P, 0), 0);
    for (unsigned long a = A; a < A + 6 * P; a += P) {
        // The write bit is there before anyone has written: private writable memory is populated
        // as if for writing, so the file pages are copied now and not at the first store.
        EXPECT_TRUE(pte(a) & orvek::_PAGE_RW) << std::hex << a;
        EXPECT_TRUE(orvek::PageAnon(page_at(a))) << std::hex << a;
    }
    // Four anonymous pages and two private copies of file pages make 6.
    EXPECT_EQ(anon(), 6u);
    EXPECT_EQ(page_file::byte_of(page_at(A + 4 * P)), 1);  // a private copy of the file page
}

TEST_F(Populate, PfnMapVmasAreSkippedAndTheRestPopulated)
{
    add_vma(A, A + P, RW);
    add_vma(A + P, A + 2 * P, RW | orvek::VM_PFNMAP);
    add_vma(A + 2 * P, A + 3 * P, RW);
    // A PFN mapping has no pages to bring in. It is passed over without an error, and the VMA
    // behind it is still reached.
    EXPECT_EQ(orvek::__mm_populate(A, 3 * P, 0), 0);
    EXPECT_NE(pte(A), 0u);
    EXPECT_EQ(pte(A + P), 0u);
    EXPECT_NE(pte(A + 2 * P), 0u);
}

TEST_F(Populate, ErrorsStopUnlessIgnoredAndLockOnFaultWaits)
{
    add_vma(A, A + P, orvek::VM_MAYREAD);  // no access at all
    add_vma(A + P, A + 2 * P, RW | orvek::VM_LOCKONFAULT);
    add_vma(A + 2 * P, A + 3 * P, RW);
    // The first page already fails, so the walk ends there and the third VMA stays empty.
    EXPECT_EQ(orvek::__mm_populate(A, 3 * P, 0), -EFAULT);
    EXPECT_EQ(pte(A + 2 * P), 0u);
    // Ignoring errors carries the walk past the first VMA and makes the result 0. The
    // lock-on-fault VMA is left empty on purpose, to be filled when it is touched.
    EXPECT_EQ(orvek::__mm_populate(A, 3 * P, 1), 0);
    EXPECT_EQ(pte(A + P), 0u);
    EXPECT_NE(pte(A + 2 * P), 0u);
}

TEST_F(Populate, MadvisePopulateReportsHolesAndPermissions)
{
    add_vma(A, A + 2 * P, RO);
    // The call runs under the mmap lock but may let it go, and then clears this. The unlock at the
    // end must follow it, or a lock no longer held would be released.
    int locked = 1;
    orvek::mmap_read_lock(mm);
    // Success is a count of pages, here 2. Asking to write to the read-only VMA gives -EINVAL, and
    // a range with no VMA gives -ENOMEM.
    EXPECT_EQ(orvek::faultin_page_range(mm, A, A + 2 * P, false, &locked), 2);
    EXPECT_EQ(orvek::faultin_page_range(mm, A, A + 2 * P, true, &locked), -EINVAL);
    EXPECT_EQ(orvek::faultin_page_range(mm, A + 2 * P, A + 3 * P, false, &locked), -ENOMEM);
    if (locked)
        orvek::mmap_read_unlock(mm);
}

TEST_F(Populate, FixupUserFaultResolvesOneFaultWithTheLockHeld)
{
    add_vma(A, A + P, RW);
    add_vma(A + P, A + 2 * P, RO);
    orvek::mmap_read_lock(mm);
    bool unlocked = false;
    // The address need not be aligned: A + 12 makes the page at A present.
    EXPECT_EQ(orvek::fixup_user_fault(mm, A + 12, orvek::FAULT_FLAG_WRITE, &unlocked), 0);
    EXPECT_EQ(orvek::fixup_user_fault(mm, A + P, orvek::FAULT_FLAG_WRITE, &unlocked), -EFAULT);
    EXPECT_EQ(orvek::fixup_user_fault(mm, A + 2 * P, 0, &unlocked), -EFAULT);
    // No call dropped the lock on the way, so the one unlock below matches the one lock above.
    EXPECT_FALSE(unlocked);
    orvek::mmap_read_unlock(mm);
    EXPECT_TRUE(pte(A) & orvek::_PAGE_RW);
}

TEST_F(Populate, FaultInWriteableStopsAtTheUnmappedPageAndWritesZeros)
{
    add_vma(A, A + P, RW);
    std::string ones(P, '\x01');
    // Filling the page with ones makes a stored zero visible.
    ASSERT_EQ(orvek::copy_to_user(uptr(A), ones.data(), P), 0u);
    // From 100 bytes into the page, 300 bytes: the second page is missing.
    EXPECT_EQ(orvek::fault_in_writeable(uptr<char>(A + P - 100), 300), 200u);
    // The result counts the bytes not reached: 100 of the 300 lie in the mapped page, leaving 200.
    // Faulting in this way destroys data, one byte in each page it touches, as the next byte,
    // still 1, shows.
    EXPECT_EQ(read_byte(A + P - 100), 0);  // a zero stored where the walk began
    EXPECT_EQ(read_byte(A + P - 99), 1);
    EXPECT_EQ(orvek::fault_in_writeable(uptr<char>(A), 0), 0u);
    EXPECT_EQ(orvek::fault_in_writeable(uptr<char>(0xbffff000), 0x2000), 0x2000u);  // reaches kernel space
    // One of the two bytes is on the mapped page, so 1 is left over.
    EXPECT_EQ(orvek::fault_in_readable(uptr<const char>(A + P - 1), 2), 1u);
}

TEST_F(Populate, FaultInSafeWriteableKeepsTheContents)
{
    add_vma(A, A + 2 * P, RW);
    ASSERT_TRUE(write_byte(A, 0x11));
    *pte_of(mm, A) &= ~orvek::_PAGE_RW;  // as after a fork
    orvek::ClearPageAnonExclusive(page_at(A));
    // The extra reference and the cleared exclusive mark make the page look shared, so making it
    // writable has to copy it.
    orvek::get_page(page_at(A));  // still shared
    // Kept because page_at(A) will name the copy later, while the reference belongs to the old
    // page.
    page* shared = page_at(A);
    // The PTE was changed by hand, so a stale writable translation could still be cached and would
    // hide the fault.
    orvek::local_flush_tlb_all();
    EXPECT_EQ(orvek::fault_in_safe_writeable(uptr<const char>(A), 2 * P), 0u);
    EXPECT_TRUE(pte(A) & orvek::_PAGE_RW);
    EXPECT_TRUE(pte(A + P) & orvek::_PAGE_RW);
    // Unlike fault_in_writeable, this walk stores nothing, so the byte survives the copy.
    EXPECT_EQ(read_byte(A), 0x11);
    EXPECT_EQ(read_byte(A + P), 0);
    orvek::put_page(shared);
    EXPECT_EQ(orvek::fault_in_safe_writeable(uptr<const char>(A + P), 2 * P), P);
}

TEST_F(Populate, DumpPagesSkipHolesAndTakeWhatIsThere)
{
    add_vma(A, A + 2 * P, RW);
    ASSERT_TRUE(write_byte(A, 5));
    // A page that is found comes with a reference, which the caller has to drop.
    page* pg = orvek::get_dump_page(A);
    EXPECT_EQ(pg, page_at(A));
    if (pg)
        orvek::put_page(pg);
    EXPECT_EQ(orvek::get_dump_page(A + P), nullptr);  // untouched: a hole
    // Looking must not allocate: a dump of a sparse mapping would otherwise fill it with zero
    // pages.
    EXPECT_EQ(pte(A + P), 0u);
    EXPECT_EQ(orvek::get_dump_page(A + 2 * P), nullptr);
}

TEST_F(Populate, RemoteAccessReadsAndWritesAnotherSpace)
{
    add_vma(A, A + 2 * P, RW);
    orvek::mm_struct* other = orvek::mm_alloc();
    ASSERT_NE(other, nullptr);
    // Both spaces map the same addresses, so an access that went to the wrong one would show in
    // the counters below.
    add_vma(other, A, A + 2 * P, RW);
    char text[] = "remote bytes across a page";
    // The text is 27 bytes with its terminator: 6 go into the first page and 21 into the second,
    // so two pages are faulted in.
    unsigned long at = A + P - 6;
    EXPECT_EQ(orvek::access_remote_vm(other, at, text, int(sizeof text), orvek::FOLL_WRITE), int(sizeof text));
    EXPECT_EQ(orvek::get_mm_counter(other, orvek::MM_ANONPAGES), 2u);
    EXPECT_EQ(anon(), 0u);  // the caller's own space is untouched
    char back[sizeof text] = {};
    EXPECT_EQ(orvek::access_remote_vm(other, at, back, int(sizeof back), 0), int(sizeof back));
    EXPECT_STREQ(back, text);
    // A read that runs off the end is short.
    EXPECT_EQ(orvek::access_remote_vm(other, A + 2 * P - 4, back, 16, 0), 4);
    orvek::mmput(other);
}

TEST_F(Populate, RemoteReadOfAnIoMappingWithoutAccessHookReadsNothing)
{
    add_vma(A, A + P, RW | orvek::VM_IO);
    char buf[8];
    // There is no ordinary page to copy from and no hook to ask, so the result is a count of 0
    // bytes and not an error code.
    EXPECT_EQ(orvek::access_remote_vm(mm, A, buf, 8, 0), 0);
}

TEST_F(Populate, GetCmdlineReadsTheArgumentsAndARewrittenTail)
{
    add_vma(A, A + P, RW);
    // sizeof also counts the terminator the compiler adds, so sizeof args - 1 is 8: "prog" and
    // "-v" with one terminator each. For env it is 7.
    const char args[] = "prog\0-v\0";
    const char env[] = "HOME=/\0";
    ASSERT_EQ(orvek::copy_to_user(uptr(A), args, sizeof args - 1), 0u);
    ASSERT_EQ(orvek::copy_to_user(uptr(A + 0x100), env, sizeof env - 1), 0u);
    mm->args_start = A;
    mm->args_end = A + sizeof args - 1;
    mm->env_start = A + 0x100;
    mm->env_end = A + 0x100 + sizeof env - 1;
    char buf[64] = {};
    EXPECT_EQ(orvek::get_cmdline(orvek::current, buf, sizeof buf), int(sizeof args - 1));
    EXPECT_EQ(std::memcmp(buf, args, sizeof args - 1), 0);
    // Rewritten arguments whose last byte is not a terminator end at their
    // first one...
    ASSERT_EQ(orvek::copy_to_user(uptr(A + 7), "x", 1), 0u);
    std::memset(buf, 0, sizeof buf);
    // The x replaced the last terminator, at offset 7, so the area reads as rewritten. The string
    // then ends at the first terminator, after the 4 bytes of "prog".
    EXPECT_EQ(orvek::get_cmdline(orvek::current, buf, sizeof buf), 4);
    // ... and without any run on into the environment.
    ASSERT_EQ(orvek::copy_to_user(uptr(A), "progxxxx", 8), 0u);
    std::memset(buf, 0, sizeof buf);
    // Now no terminator is left in the 8 argument bytes, so the string continues with the
    // environment: 8 + 6 = 14, without the terminator found there.
    EXPECT_EQ(orvek::get_cmdline(orvek::current, buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf, 14), "progxxxxHOME=/");
    // An end of 0 stands for an address space whose argument area is not set up, and nothing is
    // copied.
    mm->args_end = 0;
    EXPECT_EQ(orvek::get_cmdline(orvek::current, buf, sizeof buf), 0);
}

}  // namespace
}  // namespace populate_tests
