// Duplication of an address space at fork: which VMAs the child gets and
// with which flags, copy-on-write page tables, pinned pages copied at once,
// and a fork killed half-way leaving nothing behind.
#include <signal.h>

#include <orvek/signal.h>
#include <orvek/thread_state.h>

#include "lib/test_support.h"
#include "vma_support.h"

namespace {

using orvek::vm_area_struct;

constexpr unsigned long RW = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD | orvek::VM_MAYWRITE;

class DupMm : public vma_test::MmTest {
protected:
    orvek::mm_struct* child = nullptr;
    void TearDown() override
    {
        if (child)
            orvek::mmput(child);
        MmTest::TearDown();
    }
    orvek::mm_struct* dup() { return child = orvek::dup_mm(orvek::current, mm); }
};

TEST_F(DupMm, TheChildGetsWhatItMayInherit)
{
    add_vma(0x10000000, 0x10002000, RW | orvek::VM_DONTCOPY);
    vm_area_struct* wipe = add_vma(0x20000000, 0x20002000, RW | orvek::VM_WIPEONFORK);
    vm_area_struct* locked = add_vma(0x30000000, 0x30001000, RW | orvek::VM_LOCKED);
    fault_anon(wipe, 0x20000000, 0x5a);
    fault_anon(locked, 0x30000000, 1);
    ASSERT_NE(dup(), nullptr);
    EXPECT_EQ(child->vma_count, 2);
    EXPECT_EQ(orvek::find_vma_intersection(child, 0x10000000, 0x10002000), nullptr);
    EXPECT_EQ(child->total_vm, mm->total_vm - 2);
    vm_area_struct* cwipe = orvek::vma_lookup(child, 0x20000000);
    ASSERT_NE(cwipe, nullptr);
    EXPECT_EQ(cwipe->vm_end, 0x20002000u);
    EXPECT_EQ(cwipe->anon_vma, nullptr);
    orvek::pte_t* wpte = pte_of(child, 0x20000000);
    EXPECT_TRUE(!wpte || *wpte == 0);
    vm_area_struct* clocked = orvek::vma_lookup(child, 0x30000000);
    ASSERT_NE(clocked, nullptr);
    EXPECT_EQ(clocked->vm_flags & orvek::VM_LOCKED_MASK, 0u);
    EXPECT_EQ(get_mm_counter(child, orvek::MM_ANONPAGES), 1u);
    EXPECT_EQ(child->peak_rss, 1u);
}

TEST_F(DupMm, WrittenPagesAreSharedCopyOnWrite)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000, RW);
    orvek::page* pg = fault_anon(vma, 0x10001000, 0x42);
    ASSERT_NE(dup(), nullptr);
    orvek::pte_t parent = *pte_of(mm, 0x10001000);
    orvek::pte_t copy = *pte_of(child, 0x10001000);
    EXPECT_EQ(orvek::pte_pfn(parent), orvek::page_to_pfn(pg));
    EXPECT_EQ(orvek::pte_pfn(copy), orvek::page_to_pfn(pg));
    EXPECT_FALSE(parent & orvek::_PAGE_RW);
    EXPECT_FALSE(copy & orvek::_PAGE_RW);
    EXPECT_FALSE(copy & orvek::_PAGE_ACCESSED);
    EXPECT_EQ(orvek::page_mapcount(pg), 2);
    EXPECT_FALSE(orvek::PageAnonExclusive(pg));
    EXPECT_EQ(orvek::page_count(pg), 2);
    // Neither side may write it now; both read the same byte.
    EXPECT_FALSE(orvek::tlb_access_permitted(copy, orvek::tlb_access::store, true));
    EXPECT_EQ(get_mm_counter(child, orvek::MM_ANONPAGES), 1u);
}

TEST_F(DupMm, APinnedPageIsCopiedAtOnce)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000, RW);
    orvek::page* pg = fault_anon(vma, 0x10000000, 0x77);
    orvek::set_bit(orvek::MMF_HAS_PINNED, &mm->mm_flags);
    orvek::atomic_add(1024, &pg->_refcount);  // as a long-term pin holds it
    ASSERT_NE(dup(), nullptr);
    orvek::pte_t parent = *pte_of(mm, 0x10000000);
    orvek::pte_t copy = *pte_of(child, 0x10000000);
    EXPECT_EQ(orvek::pte_pfn(parent), orvek::page_to_pfn(pg));
    EXPECT_TRUE(parent & orvek::_PAGE_RW);  // the parent keeps writing
    ASSERT_NE(orvek::pte_pfn(copy), orvek::page_to_pfn(pg));
    EXPECT_TRUE(copy & orvek::_PAGE_RW);
    orvek::page* np = orvek::pfn_to_page(orvek::pte_pfn(copy));
    EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(np))[0], 0x77);
    EXPECT_EQ(orvek::page_mapcount(pg), 1);
    EXPECT_TRUE(orvek::PageAnonExclusive(pg));
    orvek::atomic_sub(1024, &pg->_refcount);
}

TEST_F(DupMm, AFatalSignalMidCopyFailsAndLeavesNothing)
{
    static orvek::vm_operations_struct kill_on_open{};
    kill_on_open.open = [](vm_area_struct*) {
        orvek::sigaddset(&orvek::current->pending.signal, SIGKILL);
        orvek::current->ti.flags |= orvek::TIF_SIGPENDING;
    };
    vm_area_struct* first = add_vma(0x10000000, 0x10004000, RW);
    first->vm_ops = &kill_on_open;
    vm_area_struct* second = add_vma(0x20000000, 0x20004000, RW);
    for (unsigned long a = 0x10000000; a < 0x10004000; a += 0x1000)
        fault_anon(first, a, 1);
    fault_anon(second, 0x20000000, 2);
    orvek::page* pg = orvek::pfn_to_page(orvek::pte_pfn(*pte_of(mm, 0x10000000)));
    libtest::log_capture log;
    EXPECT_EQ(dup(), nullptr);
    child = nullptr;
    orvek::sigdelset(&orvek::current->pending.signal, SIGKILL);
    orvek::current->ti.flags &= ~orvek::TIF_SIGPENDING;
    EXPECT_EQ(log.text().find("Bad rss-counter"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("pgtables_bytes"), std::string::npos) << log.text();
    // The pages copied before the signal are the parent's alone again.
    EXPECT_EQ(orvek::page_mapcount(pg), 1);
    EXPECT_EQ(orvek::page_count(pg), 1);
}

}  // namespace
