// Random mmap, munmap, brk and fork on one address space, against a page
// model: after every step the VMAs cover exactly the mapped pages with
// their protections, the counters add up over the VMAs, no two neighbours
// that could be one VMA are left apart, a forked child has the same layout,
// and the commit charge returns to where it began once all is gone.
#include <map>
#include <random>

#include "mmap_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

// Each random operation is applied to the address space and to model_, which has one byte for each
// page of the window at W0; check then walks the VMAs and looks up every window page. The heap
// lies outside the window, so it is covered by the walk and by its own lookup after brk, not by
// model_. The model has to be updated before check runs, and a forked child is held to the same
// model as its parent.
constexpr unsigned long W0 = 0x10000000;
constexpr unsigned long WPAGES = 512;
// The gap of 16 pages keeps a VMA at the end of the window from adjoining the heap, so the two
// can't merge and brk changes no page of the model.
constexpr unsigned long HEAP = W0 + WPAGES * PG + 16 * PG;

class MappingModel : public vma_test::MmapTest {
protected:
    // Per page: 0 free, else the protection + 1.
    unsigned char model_[WPAGES] = {};

    // A failed ASSERT here returns from check alone, so the caller has to ask for failures itself.
    void check(mm_struct* m, const char* what)
    {
        SCOPED_TRACE(what);
        unsigned long total = 0, data = 0, stack = 0, exec = 0;
        int count = 0;
        vm_area_struct* prev = nullptr;
        VMA_ITERATOR(vmi, m, 0);
        vm_area_struct* vma;
        for_each_vma(vmi, vma)
        {
            count++;
            total += vma_pages(vma);
            // A VMA is counted in one class at most, with exec tested first; one that fits none
            // appears only in the total.
            if (is_exec_mapping(vma->vm_flags))
                exec += vma_pages(vma);
            else if (is_stack_mapping(vma->vm_flags))
                stack += vma_pages(vma);
            else if (is_data_mapping(vma->vm_flags))
                data += vma_pages(vma);
            ASSERT_LT(vma->vm_start, vma->vm_end);
            if (prev) {
                ASSERT_LE(prev->vm_end, vma->vm_start);
                // Different anon_vmas still allow a merge when the right VMA has none and the left
                // one's chain has a single entry. The mirrored case, where only the right one has
                // an anon_vma, is not counted as mergeable.
                bool mergeable = prev->vm_end == vma->vm_start && prev->vm_flags == vma->vm_flags &&
                                 prev->vm_pgoff + vma_pages(prev) == vma->vm_pgoff &&
                                 (prev->anon_vma == vma->anon_vma ||
                                  (!vma->anon_vma && list_is_singular(&prev->anon_vma_chain)));
                EXPECT_FALSE(mergeable) << std::hex << prev->vm_start << "-" << prev->vm_end << " "
                                        << vma->vm_start << "-" << vma->vm_end;
            }
            EXPECT_EQ(vma->vm_pgoff, vma->vm_start >> 12);
            prev = vma;
        }
        EXPECT_EQ(count, m->vma_count);
        EXPECT_EQ(total, m->total_vm);
        EXPECT_EQ(data, m->data_vm);
        EXPECT_EQ(stack, m->stack_vm);
        EXPECT_EQ(exec, m->exec_vm);
        for (unsigned long i = 0; i < WPAGES; i++) {
            vm_area_struct* v = vma_lookup(m, W0 + i * PG);
            if (!model_[i]) {
                ASSERT_EQ(v, nullptr) << "page " << i;
                continue;
            }
            ASSERT_NE(v, nullptr) << "page " << i;
            // The stored value is one above the protection so that PROT_NONE, kept as 1, differs
            // from a free page. Read and write together are 3, kept as 4.
            EXPECT_EQ(v->vm_flags & VM_ACCESS_FLAGS, unsigned(model_[i] - 1)) << "page " << i;
        }
    }
};

TEST_F(MappingModel, RandomMapsUnmapsBrkAndFork)
{
    s64 committed = vm_committed_pages();
    mm->brk_start = mm->brk = HEAP;
    bottom_up(W0);
    std::mt19937 rng(7);
    auto pick = [&](unsigned long lo, unsigned long hi) {
        return std::uniform_int_distribution<unsigned long>(lo, hi)(rng);
    };
    unsigned long heap_pages = 0;
    for (int step = 0; step < 800; step++) {
        unsigned op = unsigned(pick(0, 99));
        if (op < 45) {
            unsigned long n = pick(1, 12);
            // Both bounds of pick are inclusive: with n = 12 the highest start is page 500, and
            // the last page mapped is 511.
            unsigned long a = W0 + pick(0, WPAGES - n) * PG;
            static const unsigned long prots[] = {PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE,
                                                  PROT_READ | PROT_EXEC, PROT_NONE};
            unsigned long prot = prots[pick(0, 4)];
            // MAP_FIXED replaces whatever was mapped there, so the model is overwritten without
            // looking at its old values.
            ASSERT_EQ(mmap(a, n * PG, prot, vma_test::ANON_PRIV | MAP_FIXED), long(a));
            for (unsigned long i = 0; i < n; i++)
                model_[(a - W0) / PG + i] = static_cast<unsigned char>(prot + 1);
            // A page is faulted in for about one mapping in four, so that VMAs with and without an
            // anon_vma meet in the merge check. The new range may have merged into an earlier VMA,
            // hence the lookup.
            if (pick(0, 3) == 0)
                fault_anon(vma_lookup(mm, a), a, 1);
        } else if (op < 75) {
            unsigned long n = pick(1, 20);
            unsigned long a = W0 + pick(0, WPAGES - n) * PG;
            // The range may contain holes or nothing at all, and the call must still return 0.
            ASSERT_EQ(munmap(a, n * PG), 0);
            for (unsigned long i = 0; i < n; i++)
                model_[(a - W0) / PG + i] = 0;
        } else if (op < 90) {
            // Zero puts the break back at brk_start, and the heap VMA must then be gone.
            heap_pages = pick(0, 8);
            EXPECT_EQ(brk(HEAP + heap_pages * PG), long(HEAP + heap_pages * PG));
            vm_area_struct* h = vma_lookup(mm, HEAP);
            if (heap_pages) {
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(h->vm_end, HEAP + heap_pages * PG);
            } else {
                EXPECT_EQ(h, nullptr);
            }
        } else {
            mm_struct* child = dup_mm(current, mm);
            ASSERT_NE(child, nullptr);
            check(child, "child");
            EXPECT_EQ(child->total_vm, mm->total_vm);
            mmput(child);
        }
        check(mm, "parent");
        // Stopping at the first bad step keeps its number next to the failure, before later steps
        // build on a wrong state.
        if (HasFatalFailure() || HasFailure()) {
            ADD_FAILURE() << "at step " << step;
            return;
        }
    }
    ASSERT_EQ(munmap(W0, WPAGES * PG), 0);
    EXPECT_EQ(brk(HEAP), long(HEAP));
    EXPECT_EQ(mm->vma_count, 0);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
    EXPECT_EQ(vm_committed_pages(), committed);
}

}  // namespace
