// Stack growth with its guard gap and limits, special mappings, the
// teardown's accounting, remap_file_pages and the all-locks lock.
#include <deque>

#include <orvek/moduleparam.h>
#include <orvek/start.h>

#include <orvek/mm_types.h>
#include "lib/test_support.h"
#include "mmap_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

// Exercises stack growth, special mappings, address-space teardown, remap_file_pages and
// mm_take_all_locks, with one fixture per area on top of MmapTest. Stack tests start from a
// two-page downward-growing VMA at this address and call the growth functions directly, so they
// take the mmap lock themselves. The lock is part of what they check: expand_stack is entered with
// it held for reading and keeps it on success but drops it on failure. SpecialMapping calls its
// VMA's operations directly, without a real fault or move.
constexpr unsigned long S = 0x30000000;  // the stack's start
constexpr unsigned long MIB = 0x100000;

class Stack : public vma_test::MmapTest {
protected:
    void SetUp() override
    {
        MmapTest::SetUp();
        ASSERT_EQ(mmap(S, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED | MAP_GROWSDOWN), long(S));
        stack = vma_lookup(mm, S);
        ASSERT_NE(stack, nullptr);
        ASSERT_TRUE(stack->vm_flags & VM_GROWSDOWN);
    }
    // Growth changes the VMA's start and its place in the tree, so it runs under the write lock.
    // The address need not be aligned, and the result is 0 or a negative error.
    int grow(unsigned long addr)
    {
        mmap_write_lock(mm);
        int r = expand_downwards(stack, addr);
        mmap_write_unlock(mm);
        return r;
    }
    vm_area_struct* stack = nullptr;
};

TEST_F(Stack, GrowthKeepsTheGuardGapAboveTheMappingBelow)
{
    ASSERT_EQ(mmap(S - MIB - 2 * PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(S - MIB - 2 * PG));
    // The mapping below ends one page under the requested start, far less than the default guard
    // gap, so the stack must stay as it was.
    EXPECT_EQ(grow(S - MIB), -ENOMEM);
    EXPECT_EQ(stack->vm_start, S);
    // A one-page gap leaves room as long as one page stays free.
    stack_guard_gap = PG;
    unsigned long pgoff = stack->vm_pgoff;
    // The address is rounded down to its page, so the start becomes S - MIB.
    ASSERT_EQ(grow(S - MIB + 123), 0);
    EXPECT_EQ(stack->vm_start, S - MIB);
    // The offset moves down with the start, here by 256 pages, so each page already in the stack
    // keeps its own offset.
    EXPECT_EQ(stack->vm_pgoff, pgoff - MIB / PG);
    EXPECT_EQ(mm->stack_vm, 2 + MIB / PG);
    EXPECT_EQ(vma_lookup(mm, S - MIB), stack);
    // One page further and the stack would touch the mapping, leaving no gap at all.
    EXPECT_EQ(grow(S - MIB - PG), -ENOMEM);
}

TEST_F(Stack, AnInaccessibleMappingBelowNeedsNoGap)
{
    // The mapping ends at S - PG, exactly where the stack will start. Growth succeeds although
    // nothing is left between them, because a PROT_NONE mapping is not held to the gap.
    ASSERT_EQ(mmap(S - 2 * PG, PG, PROT_NONE, vma_test::ANON_PRIV | MAP_FIXED), long(S - 2 * PG));
    EXPECT_EQ(grow(S - PG), 0);
}

TEST_F(Stack, LimitsAndLowAddresses)
{
    set_limit(3, 4 * PG, vma_test::INF);
    // From two pages, this would make five under a limit of four. The next call reaches exactly
    // four and passes.
    EXPECT_EQ(grow(S - 3 * PG), -ENOMEM);
    EXPECT_EQ(grow(S - 2 * PG), 0);
    EXPECT_EQ(stack->vm_end - stack->vm_start, 4 * PG);
    mmap_min_addr = S;
    // This request is also over the stack limit, so -EPERM shows that the lowest permitted address
    // is checked first.
    EXPECT_EQ(grow(S - 3 * PG), -EPERM);
    // Put back before the next map, whose address lies below S.
    mmap_min_addr = 4096;

    ASSERT_EQ(mmap(0x20000000, PG), 0x20000000);
    vm_area_struct* plain = vma_lookup(mm, 0x20000000);
    mmap_write_lock(mm);
    // The VMA does not grow downwards. The two functions refuse it with different errors, and both
    // leave it in place.
    EXPECT_EQ(expand_stack_locked(plain, 0x1ffff000), -EINVAL);
    EXPECT_EQ(expand_downwards(plain, 0x1ffff000), -EFAULT);
    mmap_write_unlock(mm);
}

TEST_F(Stack, LoaderAndRemoteLookupsGrowTheStack)
{
    mmap_write_lock(mm);
    EXPECT_EQ(find_extend_vma_locked(mm, S + PG + 5), stack);
    // The address is below the stack, so the lookup extends it down to the page that holds the
    // address and returns the same VMA.
    EXPECT_EQ(find_extend_vma_locked(mm, S - 2 * PG + 5), stack);
    EXPECT_EQ(stack->vm_start, S - 2 * PG);
    // The stack ends here and no VMA follows that could be grown down to this address.
    EXPECT_EQ(find_extend_vma_locked(mm, S + 2 * PG), nullptr);
    mmap_write_unlock(mm);

    mmap_read_lock(mm);
    EXPECT_EQ(expand_stack(mm, S - 3 * PG), stack);
    EXPECT_EQ(stack->vm_start, S - 3 * PG);
    // After a successful expansion the caller still holds the read lock and has to release it.
    mmap_read_unlock(mm);
    mmap_read_lock(mm);
    // Nothing above to grow: the lock is released.
    EXPECT_EQ(expand_stack(mm, S + 4 * PG), nullptr);
    // Taking the lock for writing works only if nobody holds it, which proves the failed call let
    // go of it.
    ASSERT_TRUE(down_write_trylock(&mm->mmap_lock));
    mmap_write_unlock(mm);
}

TEST_F(Stack, GuardGapOptionTakesAPageCount)
{
    auto boot = [](const char* line) {
        // parse_args takes a writable string, so the literal is copied with its terminator.
        std::vector<char> text(line, line + std::strlen(line) + 1);
        parse_args("Booting kernel", text.data(), nullptr, 0, -1, -1, nullptr, unknown_bootoption);
    };
    boot("stack_guard_gap=1");
    EXPECT_EQ(stack_guard_gap, PG);
    // Trailing text makes the whole value invalid, and the earlier gap stays in force.
    boot("stack_guard_gap=12x");
    EXPECT_EQ(stack_guard_gap, PG);
    boot("stack_guard_gap=300");
    EXPECT_EQ(stack_guard_gap, 300 * PG);
    // No count, or one whose size wraps a word, is no value either.
    boot("stack_guard_gap=");
    EXPECT_EQ(stack_guard_gap, 300 * PG);
    // 1048576 pages of 4096 bytes are 2^32 bytes, which wraps to zero. One page fewer gives
    // 0xfffff000, the largest size that fits.
    boot("stack_guard_gap=1048576");
    EXPECT_EQ(stack_guard_gap, 300 * PG);
    boot("stack_guard_gap=1048575");
    EXPECT_EQ(stack_guard_gap, 1048575 * PG);
}

// ---- Special mappings ----

class SpecialMapping : public vma_test::MmapTest {
protected:
    // Three page slots are cleared and two filled, so the null in the third ends the array. The
    // area is also three pages long, which leaves its last page with nothing behind it. The
    // descriptor is a member because the installed VMA goes on using it.
    void SetUp() override
    {
        MmapTest::SetUp();
        for (auto& p : pages_)
            p = nullptr;
        pages_[0] = alloc_page(GFP_KERNEL);
        pages_[1] = alloc_page(GFP_KERNEL);
        desc_ = {"[fixture]", pages_, nullptr, moved};
        mmap_write_lock(mm);
        vma_ = _install_special_mapping(mm, BASE, 3 * PG, VM_READ | VM_MAYREAD, &desc_);
        mmap_write_unlock(mm);
        ASSERT_FALSE(IS_ERR(vma_));
    }
    void TearDown() override
    {
        // The address space is taken down first, and the fixture's own page references are dropped
        // after it.
        MmapTest::TearDown();
        put_page(pages_[0]);
        put_page(pages_[1]);
    }
    // The descriptor holds a plain function pointer, so this is static and reports through a
    // static field.
    static int moved(const vm_special_mapping*, vm_area_struct* new_vma)
    {
        moved_to = new_vma;
        return 0;
    }
    // Calls the fault handler directly for one page offset. On success the handler has taken a
    // reference on the page, which the caller must drop; on failure the page comes back null.
    vm_fault_t fault_at(unsigned long pgoff, page** got)
    {
        vm_fault vmf = {};
        vmf.vma = vma_;
        vmf.pgoff = pgoff;
        vm_fault_t r = vma_->vm_ops->fault(&vmf);
        *got = vmf.page;
        return r;
    }
    static constexpr unsigned long BASE = 0x28000000;
    static inline vm_area_struct* moved_to;
    page* pages_[3];
    vm_special_mapping desc_ = {};
    vm_area_struct* vma_ = nullptr;
};

TEST_F(SpecialMapping, FaultsReachTheArrayAndStopAtItsEnd)
{
    // VM_DONTEXPAND was not requested: the installer adds it.
    EXPECT_EQ(vma_->vm_flags, VM_READ | VM_MAYREAD | VM_DONTEXPAND);
    EXPECT_EQ(mm->total_vm, 3u);
    EXPECT_STREQ(vma_->vm_ops->name(vma_), "[fixture]");
    page* got = nullptr;
    int refs = page_ref_count(pages_[1]);
    EXPECT_EQ(fault_at(0, &got), 0u);
    EXPECT_EQ(got, pages_[0]);
    EXPECT_EQ(fault_at(1, &got), 0u);
    EXPECT_EQ(got, pages_[1]);
    EXPECT_EQ(page_ref_count(pages_[1]), refs + 1);
    put_page(pages_[0]);
    put_page(pages_[1]);
    got = nullptr;
    // Offset 2 meets the null that ends the array, so the fault fails although the address is
    // inside the mapping.
    EXPECT_EQ(fault_at(2, &got), VM_FAULT_SIGBUS);
    EXPECT_EQ(got, nullptr);
}

TEST_F(SpecialMapping, CannotBeSplitOrPartlyUnmapped)
{
    VMA_ITERATOR(vmi, mm, BASE);
    mmap_write_lock(mm);
    EXPECT_EQ(split_vma(&vmi, vma_, BASE + PG, 0), -EINVAL);
    mmap_write_unlock(mm);
    // Removing the middle page would need a split, which this kind of mapping refuses. Unmapping
    // all three pages needs none and succeeds.
    EXPECT_EQ(munmap(BASE + PG, PG), -EINVAL);
    ASSERT_EQ(mm->vma_count, 1);
    EXPECT_EQ(vma_lookup(mm, BASE + 2 * PG), vma_);
    EXPECT_EQ(munmap(BASE, 3 * PG), 0);
    EXPECT_EQ(mm->vma_count, 0);
}

TEST_F(SpecialMapping, AMoveIsReportedToTheDescriptor)
{
    // The field is static and could hold a value from an earlier test.
    moved_to = nullptr;
    EXPECT_EQ(vma_->vm_ops->mremap(vma_), 0);
    EXPECT_EQ(moved_to, vma_);
}

// ---- Teardown, remap_file_pages, all locks ----

class WholeSpace : public vma_test::MmapTest {
protected:
    // A deque keeps references to its elements valid as more are added, which matters because
    // mappings hold pointers into these files.
    vma_test::fixture_file& make(unsigned mode) { return files_.emplace_back(mode); }
    std::deque<vma_test::fixture_file> files_;
};

TEST_F(WholeSpace, TeardownGivesBackTheChargeAndTheTree)
{
    s64 committed = vm_committed_pages();
    ASSERT_GT(mmap(0, 8 * PG), 0);
    ASSERT_GT(mmap(0x20000000, 2 * PG, PROT_READ), 0);
    vm_area_struct* vma = vma_lookup(mm, 0x20000000);
    fault_anon(vma, 0x20000000, 9);
    // Only the eight writable pages are charged.
    EXPECT_EQ(vm_committed_pages(), committed + 8);
    // The task gets its earlier mm back before this one is released, so it never points at a freed
    // one.
    current->mm = saved_mm_;
    mmput(mm);
    mm = nullptr;
    EXPECT_EQ(vm_committed_pages(), committed);
}

TEST_F(WholeSpace, RemapFilePagesRearrangesASharedFileMapping)
{
    constexpr unsigned long A = 0x20000000;
    vma_test::fixture_file& ff = make(FMODE_READ | FMODE_WRITE);
    ASSERT_EQ(vm_mmap_pgoff(&ff.f, A, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0), A);
    ASSERT_EQ(mmap(A + 8 * PG, PG), long(A + 8 * PG));
    // The capture has to start before the first call, since the warning is printed only once.
    libtest::log_capture log;
    // The protection argument must be zero. The next two calls fail for other reasons: one targets
    // a private mapping, the other runs past the end of the shared one.
    EXPECT_EQ(host_syscall(vma_test::NR_REMAP_FILE_PAGES, A, PG, PROT_READ, 7, 0), -EINVAL);
    // The first use warns once, in a message of its own that points at no document.
    EXPECT_NE(log.text().find(" uses deprecated remap_file_pages() syscall.\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("See "), std::string::npos) << log.text();
    EXPECT_EQ(host_syscall(vma_test::NR_REMAP_FILE_PAGES, A + 8 * PG, PG, 0, 7, 0), -EINVAL);
    EXPECT_EQ(host_syscall(vma_test::NR_REMAP_FILE_PAGES, A + 3 * PG, 2 * PG, 0, 7, 0), -EINVAL);
    ASSERT_EQ(host_syscall(vma_test::NR_REMAP_FILE_PAGES, A + PG, PG, 0, 7, 0), 0);
    vm_area_struct* vma = vma_lookup(mm, A + PG);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->vm_start, A + PG);
    EXPECT_EQ(vma->vm_end, A + 2 * PG);
    EXPECT_EQ(vma->vm_pgoff, 7u);
    EXPECT_EQ(vma->vm_file, &ff.f);
    // The page after the remapped one keeps its old file offset.
    EXPECT_EQ(vma_lookup(mm, A + 2 * PG)->vm_pgoff, 2u);
    // The mapping is now three VMAs, page 0, page 1 and pages 2-3, and each counts as one writable
    // mapping of the file.
    EXPECT_EQ(atomic_read(&ff.mapping.writable_mmaps), 3);
}

TEST_F(WholeSpace, AllLocksMarkEveryMappingAndAnonVma)
{
    vma_test::fixture_file& ff = make(FMODE_READ);
    ASSERT_FALSE(IS_ERR_VALUE(vm_mmap_pgoff(&ff.f, 0, 2 * PG, PROT_READ, MAP_PRIVATE, 0)));
    ASSERT_EQ(mmap(0x20000000, PG), 0x20000000);
    // The fault gives the VMA the anon_vma whose lock is tested below.
    fault_anon(vma_lookup(mm, 0x20000000), 0x20000000, 1);
    anon_vma* av = vma_lookup(mm, 0x20000000)->anon_vma;
    mmap_write_lock(mm);
    ASSERT_EQ(mm_take_all_locks(mm), 0);
    EXPECT_TRUE(ff.mapping.flags & (1ul << 2));
    // A failed read attempt shows that the lock is held for writing, since readers would share it.
    EXPECT_FALSE(down_read_trylock(&ff.mapping.i_mmap_rwsem));
    EXPECT_FALSE(down_read_trylock(&av->root->rwsem_));
    mm_drop_all_locks(mm);
    EXPECT_FALSE(ff.mapping.flags & (1ul << 2));
    EXPECT_TRUE(down_read_trylock(&av->root->rwsem_));
    // The successful attempt above took the lock, so it has to be released here.
    up_read(&av->root->rwsem_);
    mmap_write_unlock(mm);
}

}  // namespace
