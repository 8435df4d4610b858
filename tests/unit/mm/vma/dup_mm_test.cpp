// Duplication of an address space at fork: which VMAs the child gets and
// with which flags, copy-on-write page tables, pinned pages copied at once,
// and a fork killed or refused an allocation half-way leaving nothing behind.
#include <signal.h>

#include <vector>

#include <orvek/binfmts.h>
#include <orvek/maple_tree.h>
#include <orvek/module.h>
#include <orvek/rmap.h>

#include <orvek/signal.h>
#include <orvek/thread_state.h>

#include "lib/fault_inject.h"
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

// The child pins the module of the parent's program format; when that
// module is going away, the fork fails.
TEST_F(DupMm, AFormatModuleThatIsGoingFailsTheFork)
{
    add_vma(0x10000000, 0x10002000, RW);
    alignas(orvek::module) static unsigned char storage[sizeof(orvek::module)];
    auto* mod = reinterpret_cast<orvek::module*>(storage);
    orvek::atomic_set(&mod->refcnt, 1);
    mod->state = orvek::MODSTATE_GOING;
    orvek::binfmt fmt = {};
    fmt.owner = mod;
    mm->exec_format = &fmt;
    EXPECT_EQ(dup(), nullptr);
    child = nullptr;
    EXPECT_EQ(orvek::atomic_read(&mod->refcnt), 1);

    mod->state = orvek::MODSTATE_LIVE;
    ASSERT_NE(dup(), nullptr);
    EXPECT_EQ(child->exec_format, &fmt);
    EXPECT_EQ(orvek::atomic_read(&mod->refcnt), 2);
    orvek::mmput(child);
    child = nullptr;
    EXPECT_EQ(orvek::atomic_read(&mod->refcnt), 1);
    mm->exec_format = nullptr;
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

// The copy walks the source entries and restarts at the entry that needs a
// page of its own: wherever the pinned page sits among empty and shared
// entries, each child entry is that of the parent's at the same address.
TEST_F(DupMm, EveryEntryLandsAtItsAddressAroundAPinnedPage)
{
    constexpr unsigned long BASE = 0x10000000;
    constexpr unsigned PAGES = 48;
    struct Case {
        std::vector<unsigned> pages;  // anonymous pages of the VMA
        unsigned pinned;              // the one copied at once
    };
    const Case cases[] = {
        {{0, 1, 2, 47}, 0},
        {{3, 40, 41, 46}, 40},
        {{2, 9, 33, 34, 35, 47}, 47},
        {{1, 36}, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pinned " << c.pinned);
        if (mm)
            orvek::mmput(mm);
        mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
        vm_area_struct* vma = add_vma(BASE, BASE + PAGES * 4096, RW);
        orvek::page* pinned = nullptr;
        for (unsigned p : c.pages) {
            orvek::page* pg = fault_anon(vma, BASE + p * 4096, static_cast<unsigned char>(p + 1));
            if (p == c.pinned)
                pinned = pg;
        }
        orvek::set_bit(orvek::MMF_HAS_PINNED, &mm->mm_flags);
        orvek::atomic_add(1024, &pinned->_refcount);
        ASSERT_NE(dup(), nullptr);
        for (unsigned p = 0; p < PAGES; ++p) {
            const unsigned long addr = BASE + p * 4096;
            orvek::pte_t parent = *pte_of(mm, addr);
            orvek::pte_t copy = *pte_of(child, addr);
            EXPECT_EQ(copy != 0, parent != 0) << "page " << p;
            if (!copy)
                continue;
            orvek::page* np = orvek::pfn_to_page(orvek::pte_pfn(copy));
            EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(np))[0], p + 1) << "page " << p;
            EXPECT_EQ(orvek::pte_pfn(copy) == orvek::pte_pfn(parent), p != c.pinned) << "page " << p;
        }
        EXPECT_EQ(get_mm_counter(child, orvek::MM_ANONPAGES), c.pages.size());
        orvek::atomic_sub(1024, &pinned->_refcount);
        orvek::mmput(child);
        child = nullptr;
        orvek::mmput(mm);
        mm = nullptr;
    }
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

TEST_F(DupMm, ARefusedAllocationAnywhereLeavesTheParentWhole)
{
    // Enough VMAs for a tree of several levels, with ones the child does
    // not inherit, so that a failure can come before, inside and after the
    // replacement of each leaf's entries.
    std::vector<vm_area_struct*> vmas;
    for (unsigned long i = 0; i < 48; i++) {
        unsigned long start = 0x10000000 + i * 0x100000;
        unsigned long flags = RW;
        if (i % 11 == 5)
            flags |= orvek::VM_DONTCOPY;
        if (i % 13 == 7)
            flags |= orvek::VM_WIPEONFORK;
        vmas.push_back(add_vma(start, start + 0x2000, flags));
    }
    std::vector<orvek::page*> pages;
    for (size_t i : {size_t(0), size_t(20), size_t(47)})
        pages.push_back(fault_anon(vmas[i], vmas[i]->vm_start, 0x30 + i));
    orvek::anon_vma* av0 = vmas[0]->anon_vma;
    const int av_refs = orvek::atomic_read(&av0->refcount);
    const unsigned long av_children = av0->child_count;
    const unsigned long total_vm = mm->total_vm;
    const int vma_count = mm->vma_count;

    int inherited = 0;
    for (vm_area_struct* v : vmas)
        inherited += !(v->vm_flags & orvek::VM_DONTCOPY);

    struct hooks {
        hooks()
        {
            orvek::maple_alloc_fail_hook = [](size_t) { return fault::should_fail(); };
            vma_test::refuse_page = [] { return fault::should_fail(); };
        }
        ~hooks()
        {
            fault::stop_failing();
            orvek::maple_alloc_fail_hook = nullptr;
            vma_test::refuse_page = nullptr;
        }
    } refusals;
    // The allocations of one whole duplication.
    constexpr int unlimited = 1 << 30;
    fault::fail_after(unlimited, 1);
    orvek::mm_struct* whole = orvek::dup_mm(orvek::current, mm);
    const int allocations = unlimited - fault::pass_count;
    fault::stop_failing();
    ASSERT_NE(whole, nullptr);
    orvek::mmput(whole);
    ASSERT_GT(allocations, inherited);

    int failures = 0;
    for (int pass = 0; pass < allocations; pass++) {
        libtest::log_capture log;
        fault::fail_after(pass, 1);
        orvek::mm_struct* c = orvek::dup_mm(orvek::current, mm);
        fault::stop_failing();
        if (c) {
            // A request that has a fallback (a store's first try without
            // waiting) may be refused without failing the copy.
            EXPECT_EQ(c->vma_count, inherited);
            orvek::mmput(c);
        } else {
            failures++;
        }
        EXPECT_EQ(log.text().find("BUG"), std::string::npos) << "pass " << pass << ": " << log.text();
        // The parent's tree and VMAs are as they were.
        VMA_ITERATOR(vmi, mm, 0);
        size_t k = 0;
        while (vm_area_struct* v = orvek::vma_next(&vmi)) {
            ASSERT_LT(k, vmas.size());
            ASSERT_EQ(v, vmas[k]) << "pass " << pass;
            EXPECT_EQ(v->vm_mm, mm);
            EXPECT_EQ(v->vm_end - v->vm_start, 0x2000u);
            k++;
        }
        ASSERT_EQ(k, vmas.size()) << "pass " << pass;
        EXPECT_EQ(mm->vma_count, vma_count);
        EXPECT_EQ(mm->total_vm, total_vm);
        // Nothing of the child holds the pages or the anon_vma.
        for (orvek::page* pg : pages) {
            EXPECT_EQ(orvek::page_mapcount(pg), 1) << "pass " << pass;
            EXPECT_EQ(orvek::page_count(pg), 1) << "pass " << pass;
        }
        EXPECT_EQ(orvek::atomic_read(&av0->refcount), av_refs) << "pass " << pass;
        EXPECT_EQ(av0->child_count, av_children) << "pass " << pass;
    }
    // Every VMA's copy was cut short at least once.
    EXPECT_GT(failures, inherited);
}

}  // namespace
