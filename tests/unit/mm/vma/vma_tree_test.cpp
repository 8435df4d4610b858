// The VMA tree and its four look-ups against a model of the address space
// under random insertions and removals; linking, statistics and protection.
#include <map>
#include <random>

#include "vma_support.h"

namespace {

using orvek::vm_area_struct;

// The same changes go into mm's tree and into the model, and the look-ups are then compared. The
// model is keyed by vm_start, so a VMA must keep its start while it is in there.
class VmaTree : public vma_test::MmTest {
protected:
    // start -> VMA, the model of mm's tree.
    std::map<unsigned long, vm_area_struct*> model;

    // upper_bound yields the first VMA starting above addr, so only the one before it can hold
    // addr. With VMAs at 0x10000-0x12000 and 0x20000-0x21000, 0x11000 gives the first, and
    // 0x15000, past the first one's end, gives the second.
    vm_area_struct* model_find(unsigned long addr)
    {
        auto it = model.upper_bound(addr);
        if (it != model.begin()) {
            auto prev = std::prev(it);
            if (prev->second->vm_end > addr)
                return prev->second;
        }
        return it == model.end() ? nullptr : it->second;
    }
    vm_area_struct* model_prev(unsigned long addr)
    {
        // The VMA before the position of addr: before the one holding it,
        // else the last one ending at or below it.
        auto it = model.upper_bound(addr);
        if (it == model.begin())
            return nullptr;
        auto prev = std::prev(it);
        // With the same two VMAs, 0x20800 lies in the second, so the first is returned; 0x15000
        // lies in the gap and also gives the first. An address inside the lowest VMA has none
        // before it.
        if (prev->second->vm_end > addr)
            return prev == model.begin() ? nullptr : std::prev(prev)->second;
        return prev->second;
    }

    void remove(vm_area_struct* vma)
    {
        VMA_ITERATOR(vmi, mm, vma->vm_start);
        // The iterator's range names its last byte, hence the - 1, while vma_iter_clear below
        // takes an exclusive end.
        vma_iter_config(&vmi, vma->vm_start, vma->vm_end - 1);
        // Clearing a range can need new tree nodes, so they are reserved first; vma_iter_free
        // gives back what was not used.
        ASSERT_EQ(orvek::vma_iter_prealloc(&vmi, nullptr), 0);
        orvek::vma_iter_clear(&vmi, vma->vm_start, vma->vm_end);
        orvek::vma_iter_free(&vmi);
        mm->vma_count--;
        // The key is read from the VMA, so this has to come before the VMA is freed.
        model.erase(vma->vm_start);
        orvek::vm_area_free(vma);
    }
};

TEST_F(VmaTree, LookupsMatchTheModelUnderRandomChanges)
{
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(203);
    constexpr unsigned long SLOTS = 512;  // pages 0x10 .. 0x10 + SLOTS
    for (int round = 0; round < 3000; ++round) {
        unsigned long first = 0x10 + rng() % SLOTS;
        unsigned long pages = 1 + rng() % 6;
        unsigned long start = first << 12, end = (first + pages) << 12;
        if (rng() % 3 != 0) {
            // Asked before the insertion, because afterwards the new VMA itself would intersect
            // the range.
            bool overlaps = orvek::find_vma_intersection(mm, start, end) != nullptr;
            vm_area_struct* vma = orvek::vm_area_alloc(mm);
            vma->vm_start = start;
            vma->vm_end = end;
            vma->vm_flags = orvek::VM_READ;
            vma->vm_ops = nullptr;
            int err = orvek::insert_vm_struct(mm, vma);
            if (overlaps) {
                EXPECT_EQ(err, -ENOMEM);
                // A refused VMA was not linked and still belongs to the caller.
                orvek::vm_area_free(vma);
            } else {
                ASSERT_EQ(err, 0);
                EXPECT_EQ(vma->vm_pgoff, first);
                model[start] = vma;
            }
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            remove(it->second);
        }
        ASSERT_EQ(mm->vma_count, int(model.size()));
        for (int probe = 0; probe < 8; ++probe) {
            // Probes reach page 0x21f, while the highest VMA can end at page 0x215, so look-ups
            // past the last VMA occur. The random low bits give addresses inside pages.
            unsigned long addr = ((0x10 + rng() % (SLOTS + 16)) << 12) + rng() % 4096;
            EXPECT_EQ(orvek::find_vma(mm, addr), model_find(addr)) << std::hex << addr;
            vm_area_struct* f = model_find(addr);
            EXPECT_EQ(orvek::vma_lookup(mm, addr), f && f->vm_start <= addr ? f : nullptr);
            // A value that is neither null nor a VMA, so that a prev left unwritten is noticed
            // even where null is expected.
            vm_area_struct* prev = reinterpret_cast<vm_area_struct*>(1);
            EXPECT_EQ(orvek::find_vma_prev(mm, addr, &prev), f);
            EXPECT_EQ(prev, model_prev(addr)) << std::hex << addr;
            unsigned long len = (1 + rng() % 8) << 12;
            vm_area_struct* want = model_find(addr);
            // The first VMA ending above addr is the only candidate; it misses the range if it
            // starts at or beyond the exclusive end.
            if (want && want->vm_start >= addr + len)
                want = nullptr;
            EXPECT_EQ(orvek::find_vma_intersection(mm, addr, addr + len), want);
        }
    }
}

TEST_F(VmaTree, EdgesOfTheLookups)
{
    vm_area_struct* a = add_vma(0x10000, 0x12000);
    vm_area_struct* b = add_vma(0x20000, 0x21000);
    EXPECT_EQ(a->vm_pgoff, 0x10u);
    EXPECT_EQ(orvek::find_vma(mm, 0x15000), b);  // a gap: the next VMA above
    // vm_end is exclusive, so 0x21000 is already outside b, and nothing lies above.
    EXPECT_EQ(orvek::find_vma(mm, 0x21000), nullptr);
    EXPECT_EQ(orvek::find_vma_intersection(mm, 0x12000, 0x13000), nullptr);  // a ends exactly at start
    EXPECT_EQ(orvek::find_vma_intersection(mm, 0x11fff, 0x13000), a);
}

TEST(VmStatAccount, CountsEachClassOnce)
{
    // The first row shows the precedence: an executable mapping that grows down counts as stack,
    // not as code.
    struct {
        unsigned long flags;
        unsigned long orvek::mm_struct::*counter;
    } cases[] = {
        {orvek::VM_EXEC | orvek::VM_GROWSDOWN, &orvek::mm_struct::stack_vm},
        {orvek::VM_EXEC | orvek::VM_READ, &orvek::mm_struct::exec_vm},
        {orvek::VM_WRITE, &orvek::mm_struct::data_vm},
        {orvek::VM_WRITE | orvek::VM_GROWSDOWN, &orvek::mm_struct::stack_vm},
    };
    for (auto& c : cases) {
        orvek::mm_struct m{};
        orvek::vm_stat_account(&m, c.flags, 5);
        EXPECT_EQ(m.total_vm, 5u);
        EXPECT_EQ(m.*c.counter, 5u);
        // Together with the check above, this shows that the other two counters stayed at zero.
        EXPECT_EQ(m.exec_vm + m.stack_vm + m.data_vm, 5u);
        orvek::vm_stat_account(&m, c.flags, -5);
        EXPECT_EQ(m.total_vm, 0u);
    }
    orvek::mm_struct m{};
    // Shared writable memory belongs to none of the three classes and shows up in the total only.
    orvek::vm_stat_account(&m, orvek::VM_SHARED | orvek::VM_WRITE, 2);
    EXPECT_EQ(m.total_vm, 2u);
    EXPECT_EQ(m.exec_vm + m.stack_vm + m.data_vm, 0u);
}

TEST(VmaPageProt, WriteNotifyStartsSharedPagesReadOnly)
{
    static orvek::vm_operations_struct notify_ops{};
    notify_ops.page_mkwrite = [](orvek::vm_fault*) -> orvek::vm_fault_t { return 0; };
    orvek::vm_area_struct vma{};
    vma.vm_flags = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_SHARED;
    vma.vm_ops = &notify_ops;
    orvek::vma_set_page_prot(&vma);
    // The protection is that of the flags without VM_SHARED. The first write to a page then
    // faults, which gives page_mkwrite its chance to see it.
    EXPECT_EQ(vma.vm_page_prot, orvek::vm_get_page_prot(orvek::VM_READ | orvek::VM_WRITE));
    EXPECT_FALSE(vma.vm_page_prot & orvek::_PAGE_RW);
    // Without a backer that wants to see writes the table's value stays.
    vma.vm_ops = nullptr;
    // The protection is stored in the VMA, so a change of vm_ops takes effect only when it is
    // computed again.
    orvek::vma_set_page_prot(&vma);
    EXPECT_EQ(vma.vm_page_prot, orvek::vm_get_page_prot(vma.vm_flags));
    EXPECT_TRUE(vma.vm_page_prot & orvek::_PAGE_RW);
    // An uncached protection keeps its cache control.
    EXPECT_EQ(orvek::vm_pgprot_modify(0x2a0, orvek::VM_READ) & orvek::_PAGE_CACHE_CTL, 0x280u);
    // 0x100 has no cache-control bits, and the change must not bring any in.
    EXPECT_EQ(orvek::vm_pgprot_modify(0x100, orvek::VM_READ) & orvek::_PAGE_CACHE_CTL, 0u);
}

}  // namespace
