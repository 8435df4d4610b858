// The mlock family through its system calls: locked_vm against a model of
// the locked pages under a 64 KiB limit, the alignment of a range, holes,
// lock-on-fault, mlockall's current and future mappings, the unevictable
// state of mapped pages with its count of locking mappings, and the
// per-user charge of locked shared memory.
#include <set>

#include <orvek/cred.h>
#include <orvek/user_namespace.h>

#include "mapcalls_support.h"

namespace {

using namespace orvek;
using namespace mapcalls_test;

// The tests compare three views of a lock: the VM_LOCKED bits of the VMAs, the locked_vm count in
// pages, and the flags of the mapped pages. The helpers take the result of page_at() directly and
// count a null page as neither locked nor unevictable.
class Mlock : public MapCallsTest {
protected:
    static bool mlocked(page* p) { return p && page_flag(p, PG_mlocked); }
    static bool unevictable(page* p) { return p && page_flag(p, PG_unevictable); }
};

TEST_F(Mlock, LockedVmFollowsAModelUnderA64KiBLimit)
{
    // With CAP_IPC_LOCK the limit would be ignored. 64 KiB is 16 pages of 4 KiB, the bound the
    // model uses below.
    drop_cap(CAP_IPC_LOCK);
    set_limit(8, 64 * 1024, 64 * 1024);
    ASSERT_EQ(mmap(A, 32 * PG), long(A));
    struct {
        bool lock;
        unsigned first, pages;
    } ops[] = {
        {true, 0, 12},   // 48 KiB
        {true, 0, 12},   // the same 48 KiB again: already locked, not counted twice
        {true, 0, 20},   // 80 KiB
        {true, 8, 8},    // 16 KiB of which 4 are new: exactly the limit
        {true, 16, 1},   // one page too many
        {false, 2, 4},
        {true, 16, 4},
        {false, 0, 32},
        {true, 12, 16},
    };
    // The set holds the indices of the locked pages, so locking a page twice leaves its size
    // alone. Over the nine operations the size goes 12, 12, 12 (20 refused), 16, 16 (17 refused),
    // 12, 16, 0, 16.
    std::set<unsigned> model;
    for (auto& op : ops) {
        long want = 0;
        if (op.lock) {
            // The lock is tried on a copy, because a refused call must leave everything as it was,
            // with no part of the range locked.
            std::set<unsigned> after = model;
            for (unsigned i = op.first; i < op.first + op.pages; ++i)
                after.insert(i);
            if (after.size() > 16)
                want = -ENOMEM;
            else
                model = after;
        } else {
            for (unsigned i = op.first; i < op.first + op.pages; ++i)
                model.erase(i);
        }
        unsigned long addr = A + op.first * PG, len = op.pages * PG;
        long got = op.lock ? mlock(addr, len) : munlock(addr, len);
        EXPECT_EQ(got, want) << op.lock << " " << op.first << "+" << op.pages;
        EXPECT_EQ(mm->locked_vm, model.size()) << op.lock << " " << op.first << "+" << op.pages;
        // The total could be right with the wrong pages locked, so every page's flag is compared
        // with the model, which also covers the splits and merges.
        for (unsigned i = 0; i < 32; ++i)
            EXPECT_EQ(bool(flags_at(A + i * PG) & VM_LOCKED), model.count(i) == 1) << i;
    }
    // With the capability the limit does not apply.
    set_caps(CAP_FULL_SET);
    EXPECT_EQ(mlock(A, 32 * PG), 0);
    // The last operation left 16 pages locked. They are not counted again, so the total is 32 and
    // not 48.
    EXPECT_EQ(mm->locked_vm, 32u);
}

TEST_F(Mlock, TheRangeCoversEveryPageItTouches)
{
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    // Pages present before the first cut share one anon_vma, so the
    // pieces can merge again.
    fill(A, 4, 1);
    // One byte 100 bytes below a page boundary lies in one page...
    EXPECT_EQ(mlock(A + PG - 100, 1), 0);
    EXPECT_EQ(mm->locked_vm, 1u);
    EXPECT_TRUE(flags_at(A) & VM_LOCKED);
    EXPECT_FALSE(flags_at(A + PG) & VM_LOCKED);
    // ...and 101 bytes from there reach into the next.
    EXPECT_EQ(mlock(A + 2 * PG - 100, 101), 0);
    EXPECT_EQ(mm->locked_vm, 3u);
    EXPECT_TRUE(flags_at(A + 2 * PG) & VM_LOCKED);
    EXPECT_FALSE(flags_at(A + 3 * PG) & VM_LOCKED);
    // The start rounds down to A and the end, A + 2 * PG + 100, rounds up to A + 3 * PG, which
    // covers all three locked pages.
    EXPECT_EQ(munlock(A + 100, 2 * PG), 0);
    EXPECT_EQ(mm->locked_vm, 0u);
    EXPECT_EQ(layout().size(), 1u) << "the pieces merged back";
}

TEST_F(Mlock, AHoleLocksThePartBeforeItAndFails)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    ASSERT_EQ(mmap(A + 3 * PG, 2 * PG), long(A + 3 * PG));
    // Unlike madvise, which goes on past a hole, locking stops there: pages 0 and 1 stay locked,
    // pages 3 and 4 are never reached, and the part already done is not undone.
    EXPECT_EQ(mlock(A, 5 * PG), -ENOMEM);
    EXPECT_TRUE(flags_at(A + PG) & VM_LOCKED);
    EXPECT_FALSE(flags_at(A + 3 * PG) & VM_LOCKED);
    EXPECT_EQ(mm->locked_vm, 2u);
    EXPECT_EQ(mlock(A + 2 * PG, PG), -ENOMEM) << "nothing at the start";
    EXPECT_EQ(munlock(A, 5 * PG), -ENOMEM);
    EXPECT_EQ(mm->locked_vm, 0u);
}

TEST_F(Mlock, ArgumentErrors)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    EXPECT_EQ(mlock2(A, PG, 0x2), -EINVAL);
    EXPECT_EQ(mlock(0xfffff000, 2 * PG), -EINVAL) << "wraps";
    EXPECT_EQ(mlock(A, 0), 0);
    EXPECT_EQ(mlockall(0), -EINVAL);
    // MCL_ONFAULT only modifies the other two flags, and by itself it names no mappings to lock.
    EXPECT_EQ(mlockall(MCL_ONFAULT), -EINVAL);
    EXPECT_EQ(mlockall(MCL_CURRENT | 0x10000), -EINVAL);
    drop_cap(CAP_IPC_LOCK);
    // A limit of 0 means no right to lock at all and gives -EPERM. A limit that is merely too
    // small, as set further down, gives -ENOMEM.
    set_limit(8, 0, 0);
    EXPECT_EQ(mlock(A, PG), -EPERM);
    EXPECT_EQ(mlockall(MCL_CURRENT), -EPERM);
    EXPECT_EQ(munlock(A, PG), 0) << "unlocking needs no right";
    set_limit(8, PG, PG);
    EXPECT_EQ(mlockall(MCL_CURRENT), -ENOMEM) << "two pages over a one-page limit";
}

TEST_F(Mlock, LockingFaultsThePagesInAndMakesThemUnevictable)
{
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    // One page is present before the lock and three are not, so the call has to handle an existing
    // page as well as fault new ones in.
    fill(A, 1, 9);
    lru_add_drain();
    page* before = page_at(A);
    // The qualification is needed: mapcalls_test has an NR_MLOCK of its own, the system call
    // number, and both names are visible here through the using directives.
    unsigned long nr_mlock = global_zone_page_state(orvek::NR_MLOCK);
    EXPECT_EQ(mlock(A, 4 * PG), 0);
    // Changes to a page's locked state and its move between lists can wait in per-CPU batches, so
    // the flags are checked after a drain.
    lru_add_drain();
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(present(A + i * PG)) << i;
        EXPECT_TRUE(mlocked(page_at(A + i * PG))) << i;
        EXPECT_TRUE(unevictable(page_at(A + i * PG))) << i;
    }
    EXPECT_EQ(page_at(A), before);
    EXPECT_EQ(global_zone_page_state(orvek::NR_MLOCK), nr_mlock + 4);
    EXPECT_EQ(munlock(A, 4 * PG), 0);
    lru_add_drain();
    EXPECT_FALSE(mlocked(before));
    EXPECT_FALSE(unevictable(before));
    EXPECT_EQ(global_zone_page_state(orvek::NR_MLOCK), nr_mlock);
}

TEST_F(Mlock, LockOnFaultWaitsForTheFaults)
{
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    EXPECT_EQ(mlock2(A, 4 * PG, MLOCK_ONFAULT), 0);
    // The mask covers VM_LOCKED and the on-fault bit, and both must be set.
    EXPECT_EQ(flags_at(A) & VM_LOCKED_MASK, VM_LOCKED_MASK);
    // locked_vm counts the pages of the mapping, not those present, so it is already 4 with
    // nothing faulted in.
    EXPECT_EQ(mm->locked_vm, 4u);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_FALSE(present(A + i * PG)) << i;
    fill(A + PG, 1, 3);
    lru_add_drain();
    EXPECT_TRUE(mlocked(page_at(A + PG)));
    EXPECT_TRUE(unevictable(page_at(A + PG)));
    // Locking fully keeps the pages and populates the rest.
    EXPECT_EQ(mlock(A, 4 * PG), 0);
    // A plain mlock drops the on-fault bit. The pages were counted before, so the total stays at
    // 4.
    EXPECT_EQ(flags_at(A) & VM_LOCKED_MASK, VM_LOCKED);
    EXPECT_EQ(mm->locked_vm, 4u);
    EXPECT_TRUE(present(A + 3 * PG));
}

TEST_F(Mlock, LockAllCurrentAndFuture)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    ASSERT_EQ(mmap(B, 3 * PG, PROT_READ), long(B));
    EXPECT_EQ(mlockall(MCL_CURRENT), 0);
    EXPECT_EQ(mm->locked_vm, 5u);
    EXPECT_TRUE(present(A + PG));
    EXPECT_TRUE(present(B + 2 * PG));
    // MCL_CURRENT alone leaves the default flags for later mappings untouched.
    EXPECT_EQ(mm->default_vm_flags & VM_LOCKED_MASK, 0u);

    EXPECT_EQ(mlockall(MCL_FUTURE), 0);
    EXPECT_EQ(mm->default_vm_flags & VM_LOCKED_MASK, VM_LOCKED);
    EXPECT_EQ(mm->locked_vm, 5u) << "existing mappings keep their state";
    ASSERT_EQ(mmap(A + 8 * PG, 2 * PG), long(A + 8 * PG));
    EXPECT_TRUE(flags_at(A + 8 * PG) & VM_LOCKED);
    EXPECT_TRUE(present(A + 9 * PG)) << "a locked mapping is populated";
    EXPECT_EQ(mm->locked_vm, 7u);

    EXPECT_EQ(mlockall(MCL_FUTURE | MCL_ONFAULT), 0);
    EXPECT_EQ(mm->default_vm_flags & VM_LOCKED_MASK, VM_LOCKED_MASK);

    EXPECT_EQ(munlockall(), 0);
    EXPECT_EQ(mm->default_vm_flags & VM_LOCKED_MASK, 0u);
    EXPECT_EQ(mm->locked_vm, 0u);
    for (auto& s : layout())
        EXPECT_EQ(s.flags & VM_LOCKED_MASK, 0u) << std::hex << s.start;
    // Mapped after munlockall, this page must not be populated, which shows that the future
    // setting is gone too.
    ASSERT_EQ(mmap(B + 8 * PG, PG), long(B + 8 * PG));
    EXPECT_FALSE(present(B + 8 * PG));
}

TEST_F(Mlock, APageLockedByTwoProcessesStaysUnevictableUntilBothLetGo)
{
    // One file page on the LRU, mapped by this address space and another.
    page* shared = file.pages[0];
    folio_add_lru(page_folio(shared));
    lru_add_drain();
    add_file_vma(A, A + PG, fault_test::RO, &fault_test::file_ops_no_around, 0);
    ASSERT_EQ(read_byte(A), 1);

    mm_struct* other = mm_alloc();
    ASSERT_NE(other, nullptr);
    vm_area_struct* vma = add_vma(other, B, B + PG, fault_test::RO);
    vma->vm_ops = &fault_test::file_ops_no_around;
    vma->vm_pgoff = 0;
    // Runs body as if the other process were current. The address space pointers and the page
    // directory must change together, and the TLB is flushed on each switch so that no translation
    // of the previous address space is used.
    auto in_other = [&](auto&& body) {
        current->mm = other;
        current->active_mm = other;
        current->thread.page_dir = reinterpret_cast<unsigned long>(other->pgd);
        local_flush_tlb_all();
        body();
        current->mm = mm;
        current->active_mm = mm;
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        local_flush_tlb_all();
    };
    // The read faults the file's page into the second address space, giving it two mappings before
    // either is locked.
    in_other([&] { EXPECT_EQ(read_byte(B), 1); });

    EXPECT_EQ(mlock(A, PG), 0);
    in_other([&] { EXPECT_EQ(mlock(B, PG), 0); });
    lru_add_drain();
    EXPECT_TRUE(mlocked(shared));
    EXPECT_TRUE(unevictable(shared));

    EXPECT_EQ(munlock(A, PG), 0);
    lru_add_drain();
    EXPECT_TRUE(mlocked(shared)) << "the other mapping still holds it";
    EXPECT_TRUE(unevictable(shared));

    in_other([&] { EXPECT_EQ(munlock(B, PG), 0); });
    lru_add_drain();
    EXPECT_FALSE(mlocked(shared));
    EXPECT_FALSE(unevictable(shared));
    // The unmapping runs inside the other address space, since munmap acts on the current one. By
    // the time mmput drops the reference, the task is back on its own.
    in_other([&] { EXPECT_EQ(munmap(B, PG), 0); });
    mmput(other);
}

TEST_F(Mlock, SharedMemoryChargesTheOwnersCount)
{
    drop_cap(CAP_IPC_LOCK);
    set_limit(8, 4 * PG, 4 * PG);
    ucounts* uc = current_cred()->ucounts;
    long before = get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK);
    // The size is rounded up to whole pages, so 3 * PG - 1 bytes are charged as 3.
    EXPECT_TRUE(user_shm_lock(3 * PG - 1, uc));
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), before + 3);
    EXPECT_FALSE(user_shm_lock(2 * PG, uc)) << "five pages over a four-page limit";
    // A refused request must leave no charge behind.
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), before + 3);
    // Unlocking has to pass the same size as locking, so that it rounds to the same 3 pages and
    // the count returns to its start.
    user_shm_unlock(3 * PG - 1, uc);
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), before);
    set_limit(8, INF, INF);
    EXPECT_TRUE(user_shm_lock(64 * PG, uc)) << "no limit";
    user_shm_unlock(64 * PG, uc);
}

}  // namespace
