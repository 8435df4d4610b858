// mprotect through its system call: the argument checks, the VMAs split and
// merged around the range, partial changes before a hole, the may-rights,
// refused writable-and-executable memory, read-implies-exec, the charge of
// a private mapping made writable, and PTEs made writable at once only
// where no copy is needed.
#include "mapcalls_support.h"

namespace mprotect_tests {
namespace {

using namespace fault_test;
using orvek::PROT_EXEC;
using orvek::PROT_READ;
using orvek::PROT_WRITE;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
// VM_ACCOUNT says the mapping has been charged already, so regaining write access costs nothing
// more, and VM_MAYEXEC leaves room to ask for PROT_EXEC.
constexpr unsigned long ANON_RW = RW | orvek::VM_MAYEXEC | orvek::VM_ACCOUNT;

class Mprotect : public MapCallsTest {};

TEST_F(Mprotect, ArgumentChecks)
{
    add_vma(A, A + 2 * P, ANON_RW);
    // In the wrapping row 0u - A is the length that brings the end, start plus length, to exactly
    // 0, below the start. In the last hole row the first page is unmapped and the second is
    // mapped.
    struct {
        const char* what;
        unsigned long start, len, prot;
        long result;
    } const cases[] = {
        {"length 0 looks at nothing", 0x1234000, 0, PROT_READ, 0},
        {"unaligned start", A + 1, P, PROT_READ, -EINVAL},
        {"unknown protection bit", A, P, 0x10, -EINVAL},
        {"both grow directions", A, P, PROT_READ | orvek::PROT_GROWSDOWN | orvek::PROT_GROWSUP, -EINVAL},
        {"growing up", A, P, PROT_READ | orvek::PROT_GROWSUP, -EINVAL},
        {"growing down on a VMA that does not", A, P, PROT_READ | orvek::PROT_GROWSDOWN, -EINVAL},
        {"wrapping range", A, 0u - A, PROT_READ, -ENOMEM},
        {"nothing mapped", A + 8 * P, P, PROT_READ, -ENOMEM},
        {"starts in a hole", A - P, 2 * P, PROT_READ, -ENOMEM},
        {"semaphore bit is accepted", A, 2 * P, PROT_READ | PROT_WRITE | orvek::PROT_SEM, 0},
    };
    // The rows share one VMA and run in order. Only the first and last succeed: the first has no
    // length, and the last asks for the rights the VMA already has, so no row prepares the ground
    // for another.
    for (const auto& c : cases)
        EXPECT_EQ(mprotect(c.start, c.len, c.prot), c.result) << c.what;
    // Plain mprotect would take this range and these rights, so the error is about the call itself
    // and not about its arguments.
    EXPECT_EQ(orvek::host_syscall(NR_PKEY_MPROTECT, A, P, PROT_READ, 0), -ENOSYS);
}

TEST_F(Mprotect, GrowsDownChangesAStackFromItsStart)
{
    add_vma(A, A + 4 * P, ANON_RW | orvek::VM_GROWSDOWN);
    // Only the third page is named, but PROT_GROWSDOWN moves the start of the range down to the
    // start of the VMA. So [A, A + 3P) becomes read-only and just the last page stays writable.
    ASSERT_EQ(mprotect(A + 2 * P, P, PROT_READ | orvek::PROT_GROWSDOWN), 0);
    std::vector<span> l = layout();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].start, A);
    EXPECT_EQ(l[0].end, A + 3 * P);
    EXPECT_EQ(l[0].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ);
    EXPECT_EQ(l[1].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ | orvek::VM_WRITE);
}

TEST_F(Mprotect, TheMiddlePageSplitsAndMergesBack)
{
    add_vma(A, A + 3 * P, ANON_RW);
    // Every page needs a present PTE first. Without one, pte(A + P) would be 0 and the check that
    // its write bit is gone would pass without proving anything.
    for (unsigned long a = A; a < A + 3 * P; a += P)
        ASSERT_TRUE(write_byte(a, 1));
    ASSERT_EQ(mprotect(A + P, P, PROT_READ), 0);
    std::vector<span> l = layout();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1].start, A + P);
    EXPECT_EQ(l[1].end, A + 2 * P);
    EXPECT_EQ(l[1].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ);
    EXPECT_EQ(pte(A + P) & orvek::_PAGE_RW, 0u);
    EXPECT_FALSE(write_byte(A + P, 2)) << "the page is read-only now";
    EXPECT_EQ(read_byte(A + P), 1);

    // The middle VMA now has the same flags as both neighbours again, so the three spans must join
    // into one; a merge with one side only would leave two.
    ASSERT_EQ(mprotect(A + P, P, PROT_READ | PROT_WRITE), 0);
    l = layout();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].start, A);
    EXPECT_EQ(l[0].end, A + 3 * P);
    EXPECT_TRUE(write_byte(A + P, 2));
}

TEST_F(Mprotect, AHoleFailsAfterThePartBeforeItChanged)
{
    add_vma(A, A + P, ANON_RW);
    add_vma(A + 2 * P, A + 3 * P, ANON_RW);
    // The walk changes one VMA at a time and meets the hole at A + P after the first is done.
    // Nothing is rolled back, so -ENOMEM does not mean that the rights are as they were.
    EXPECT_EQ(mprotect(A, 3 * P, PROT_READ), -ENOMEM);
    std::vector<span> l = layout();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ);
    EXPECT_EQ(l[1].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ | orvek::VM_WRITE);

    // A hole at the end is found once the walk ends.
    EXPECT_EQ(mprotect(A + 2 * P, 2 * P, PROT_READ), -ENOMEM);
    // Half of the range, [A + 2P, A + 3P), was mapped and has changed although the call failed.
    EXPECT_EQ(layout()[1].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ);
}

TEST_F(Mprotect, RightsNeedTheirMayRights)
{
    add_vma(A, A + P, orvek::VM_READ | orvek::VM_MAYREAD);  // as a file opened read-only
    EXPECT_EQ(mprotect(A, P, PROT_READ | PROT_WRITE), -EACCES);
    EXPECT_EQ(mprotect(A, P, PROT_READ | PROT_EXEC), -EACCES);
    // Giving up rights needs no may-right, so protection 0 is accepted where adding write or exec
    // was refused.
    EXPECT_EQ(mprotect(A, P, 0), 0);
    EXPECT_EQ(layout()[0].flags & orvek::VM_ACCESS_FLAGS, 0u);
}

TEST_F(Mprotect, WritableAndExecutableMemoryIsRefusedWhenDenied)
{
    add_vma(A, A + P, ANON_RW);
    // Sixteen pages away the two VMAs cannot merge, and each keeps its own history: this one is
    // executable from the start, the other never was.
    add_vma(A + 16 * P, A + 17 * P, orvek::VM_READ | orvek::VM_EXEC | orvek::VM_MAYREAD | orvek::VM_MAYEXEC);
    orvek::set_bit(orvek::MMF_DENY_WX, &mm->mm_flags);
    EXPECT_EQ(mprotect(A, P, PROT_READ | PROT_WRITE | PROT_EXEC), -EACCES);
    EXPECT_EQ(mprotect(A, P, PROT_READ | PROT_EXEC), -EACCES) << "it was not executable before";
    EXPECT_EQ(mprotect(A + 16 * P, P, PROT_READ | PROT_EXEC), 0) << "it already was";
    // Taking write access away stays allowed under the flag, as it adds no execute right.
    EXPECT_EQ(mprotect(A, P, PROT_READ), 0);
    orvek::clear_bit(orvek::MMF_DENY_WX, &mm->mm_flags);
    // This is the request refused above. It passes once the bit is clear, which shows that the
    // refusal came from the flag and not from a missing may-right.
    EXPECT_EQ(mprotect(A, P, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
}

TEST_F(Mprotect, ReadImpliesExecOnMappingsThatMayExecute)
{
    add_vma(A, A + P, ANON_RW);
    add_vma(A + 16 * P, A + 17 * P, RW);  // no VM_MAYEXEC
    // With this personality bit PROT_READ asks for execution as well, but only where VM_MAYEXEC is
    // set. The second VMA gets plain read access instead of an error.
    orvek::current->personality |= 0x400000;
    ASSERT_EQ(mprotect(A, P, PROT_READ), 0);
    ASSERT_EQ(mprotect(A + 16 * P, P, PROT_READ), 0);
    std::vector<span> l = layout();
    EXPECT_EQ(l[0].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ | orvek::VM_EXEC);
    EXPECT_EQ(l[1].flags & orvek::VM_ACCESS_FLAGS, orvek::VM_READ);
}

TEST_F(Mprotect, APrivateMappingMadeWritableIsChargedOnce)
{
    add_vma(A, A + 4 * P, RO);  // private, read-only, never charged
    // The count covers more than this mapping, so only its growth is compared: four pages, four
    // units.
    unsigned long before = orvek::vm_memory_committed();
    ASSERT_EQ(mprotect(A, 4 * P, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(orvek::vm_memory_committed(), before + 4);
    EXPECT_TRUE(layout()[0].flags & orvek::VM_ACCOUNT);
    // Going back to read-only leaves VM_ACCOUNT and the charge in place, so the next change to
    // writable finds the flag and adds nothing.
    ASSERT_EQ(mprotect(A, 4 * P, PROT_READ), 0);
    ASSERT_EQ(mprotect(A, 4 * P, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(orvek::vm_memory_committed(), before + 4) << "already charged";
}

TEST_F(Mprotect, ExclusivePagesBecomeWritableAtOnceSharedOnesDoNot)
{
    add_vma(A, A + 2 * P, ANON_RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + P, 2));
    ASSERT_EQ(mprotect(A, 2 * P, PROT_READ), 0);
    EXPECT_EQ(pte(A) & orvek::_PAGE_RW, 0u);
    EXPECT_EQ(pte(A + P) & orvek::_PAGE_RW, 0u);
    EXPECT_NE(pte(A) & orvek::_PAGE_DIRTY, 0u) << "dirty and accessed survive the change";
    // The second page is shared as after a fork.
    orvek::ClearPageAnonExclusive(page_at(A + P));
    ASSERT_EQ(mprotect(A, 2 * P, PROT_READ | PROT_WRITE), 0);
    // Nobody else uses the first page, so its PTE gets the write bit without waiting for a fault.
    // The second stays read-only in a writable VMA, which leaves its first write to fault and
    // settle the sharing.
    EXPECT_NE(pte(A) & orvek::_PAGE_RW, 0u);
    EXPECT_EQ(pte(A + P) & orvek::_PAGE_RW, 0u);
    EXPECT_EQ(orvek::pte_pfn(pte(A)), orvek::page_to_pfn(page_at(A)));
}

TEST_F(Mprotect, WritableMigrationEntriesBecomeReadOnly)
{
    add_vma(A, A + P, ANON_RW);
    ASSERT_TRUE(write_byte(A, 1));
    orvek::page* pg = page_at(A);
    // try_to_migrate drops the reference that belonged to the mapping; this one keeps the page
    // alive until the end of the test.
    orvek::get_page(pg);
    orvek::try_to_migrate(orvek::page_folio(pg), 0);
    ASSERT_EQ(orvek::swp_type(pte(A)), orvek::SWP_MIGRATION_WRITE);
    ASSERT_EQ(mprotect(A, P, PROT_READ), 0);
    // The entry loses its write right but still records that the page was exclusive, which a plain
    // SWP_MIGRATION_READ would forget.
    EXPECT_EQ(orvek::swp_type(pte(A)), orvek::SWP_MIGRATION_READ_EXCLUSIVE);
    EXPECT_EQ(orvek::swp_offset(pte(A)), orvek::page_to_pfn(pg));
    *pte_of(mm, A) = 0;
    // The entry was still counted as an anonymous page, so clearing it by hand must be matched in
    // the counter.
    orvek::dec_mm_counter(mm, orvek::MM_ANONPAGES);
    orvek::put_page(pg);
}

TEST_F(Mprotect, AGuardPageFaults)
{
    add_vma(A, A + 3 * P, ANON_RW);
    ASSERT_EQ(mprotect(A + P, P, 0), 0);
    EXPECT_TRUE(write_byte(A, 1));
    // The read fails too, which read_byte reports as -1; the pages on both sides still take
    // writes.
    EXPECT_EQ(read_byte(A + P), -1);
    EXPECT_FALSE(write_byte(A + P, 1));
    EXPECT_TRUE(write_byte(A + 2 * P, 1));
}

}  // namespace
}  // namespace mprotect_tests
