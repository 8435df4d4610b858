// Write faults on fresh anonymous memory, one per page through the user
// copy, against allocating and zeroing as many pages directly, in the same
// run. The fault side includes the VMA look-up, the PTE-table allocation
// and the page's accounting; the address space is torn down outside the
// timing. Beside them, user copies of a length known only at run time.
#include <benchmark/benchmark.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

#include <vector>

#include "../../tests/unit/mm/boot_memory.h"

namespace {

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned PAGES = 1024;

void boot_memory()
{
    mmtest::describe_host_memory_and_zones();
    orvek::mm_core_init();
    orvek::setup_per_cpu_pageset();
    orvek::init_per_zone_wmark_min();
    orvek::maple_tree_init();
    orvek::proc_caches_init();
    orvek::anon_vma_init();
    orvek::init_zero_pfn();
}

orvek::mm_struct* make_space()
{
    orvek::mm_struct* mm = orvek::mm_alloc();
    orvek::vm_area_struct* vma = orvek::vm_area_alloc(mm);
    vma->vm_start = BASE;
    vma->vm_end = BASE + PAGES * orvek::PAGE_SIZE;
    vma->vm_flags = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD | orvek::VM_MAYWRITE;
    vma->vm_ops = nullptr;
    vma->vm_page_prot = orvek::vm_get_page_prot(vma->vm_flags);
    if (orvek::insert_vm_struct(mm, vma))
        std::abort();
    return mm;
}

void enter(orvek::mm_struct* mm)
{
    orvek::current->flags &= ~orvek::PF_KTHREAD;
    orvek::current->mm = mm;
    orvek::current->active_mm = mm;
    orvek::current->thread.page_dir = mm ? reinterpret_cast<unsigned long>(mm->pgd) : 0;
    orvek::local_flush_tlb_all();
}

void BM_AnonWriteFaults(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        orvek::mm_struct* mm = make_space();
        enter(mm);
        state.ResumeTiming();
        for (unsigned i = 0; i < PAGES; ++i) {
            unsigned char v = 1;
            if (orvek::copy_to_user(reinterpret_cast<void __user*>(BASE + i * orvek::PAGE_SIZE), &v, 1))
                std::abort();
        }
        state.PauseTiming();
        enter(nullptr);
        orvek::mmput(mm);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * PAGES);
}

void BM_AllocAndZeroPages(benchmark::State& state)
{
    std::vector<orvek::page*> pages(PAGES);
    for (auto _ : state) {
        for (auto& p : pages) {
            p = orvek::alloc_page(orvek::GFP_HIGHUSER_MOVABLE);
            orvek::clear_user_page(orvek::page_address(p), 0, p);
        }
        benchmark::DoNotOptimize(pages.data());
        state.PauseTiming();
        for (auto* p : pages)
            orvek::__free_pages(p, 0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * PAGES);
}

// A user copy of a length known only at run time, into a page already
// mapped, from a slab object (second argument 0) or from a buffer on the
// stack (1); the third argument 0 measures the copy without the check of
// its kernel buffer, for the check's share.
void BM_UserCopyOfARunTimeLength(benchmark::State& state)
{
    orvek::mm_struct* mm = make_space();
    enter(mm);
    unsigned long n = static_cast<unsigned long>(state.range(0));
    char* heap = static_cast<char*>(orvek::kmalloc(n, orvek::GFP_KERNEL));
    char stack[512] = {};
    const char* from = state.range(1) ? stack : heap;
    bool checked = state.range(2);
    auto* to = reinterpret_cast<void __user*>(BASE);
    if (!heap || n > sizeof stack || orvek::copy_to_user(to, from, n))
        std::abort();
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        benchmark::DoNotOptimize(checked ? orvek::copy_to_user(to, from, n) : orvek::_copy_to_user(to, from, n));
    }
    orvek::kfree(heap);
    enter(nullptr);
    orvek::mmput(mm);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_AnonWriteFaults);
BENCHMARK(BM_AllocAndZeroPages);
BENCHMARK(BM_UserCopyOfARunTimeLength)->ArgsProduct({{64, 512}, {0, 1}, {0, 1}});

int main(int argc, char** argv)
{
    boot_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
