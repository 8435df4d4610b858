// Moving 16 MiB of populated anonymous memory with mremap against copying
// 16 MiB into a fresh mapping (each page faulted in and written), in the
// same run. The move carries the page-table entries across without touching
// a page; the copy is what growing a buffer costs without it. Building and
// tearing down the address space stay outside the timing.
#include <benchmark/benchmark.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/page_alloc.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/uaccess.h>

#include <cstdlib>
#include <vector>

#include "../../tests/unit/mm/boot_memory.h"

namespace {

constexpr unsigned long SRC = 0x10000000;
constexpr unsigned long DST = 0x30000000;
constexpr unsigned long SIZE = 16ul << 20;
constexpr unsigned long NR_MREMAP = 163;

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

void add_anon(orvek::mm_struct* mm, unsigned long start)
{
    orvek::vm_area_struct* vma = orvek::vm_area_alloc(mm);
    vma->vm_start = start;
    vma->vm_end = start + SIZE;
    vma->vm_flags = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD | orvek::VM_MAYWRITE;
    vma->vm_ops = nullptr;
    vma->vm_page_prot = orvek::vm_get_page_prot(vma->vm_flags);
    if (orvek::insert_vm_struct(mm, vma))
        std::abort();
    orvek::vm_stat_account(mm, vma->vm_flags, long(SIZE >> orvek::PAGE_SHIFT));
}

void enter(orvek::mm_struct* mm)
{
    orvek::current->flags &= ~orvek::PF_KTHREAD;
    orvek::current->mm = mm;
    orvek::current->active_mm = mm;
    orvek::current->thread.page_dir = mm ? reinterpret_cast<unsigned long>(mm->pgd) : 0;
    orvek::local_flush_tlb_all();
}

// An address space with SIZE bytes of written anonymous memory at SRC.
orvek::mm_struct* make_populated_space()
{
    orvek::mm_struct* mm = orvek::mm_alloc();
    mm->map_base = 0x40000000;
    mm->get_area = orvek::arch_get_unmapped_area;
    add_anon(mm, SRC);
    enter(mm);
    for (unsigned long off = 0; off < SIZE; off += orvek::PAGE_SIZE) {
        unsigned char v = static_cast<unsigned char>(off >> orvek::PAGE_SHIFT);
        if (orvek::copy_to_user(reinterpret_cast<void __user*>(SRC + off), &v, 1))
            std::abort();
    }
    return mm;
}

void leave(orvek::mm_struct* mm)
{
    enter(nullptr);
    orvek::mmput(mm);
}

void BM_MremapMove16MiB(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        orvek::mm_struct* mm = make_populated_space();
        state.ResumeTiming();
        long ret = orvek::host_syscall(NR_MREMAP, SRC, SIZE, SIZE, orvek::MREMAP_MAYMOVE | orvek::MREMAP_FIXED, DST);
        state.PauseTiming();
        if (ret != long(DST))
            std::abort();
        leave(mm);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * long(SIZE));
}

void BM_MemcpyIntoFreshMapping16MiB(benchmark::State& state)
{
    std::vector<unsigned char> chunk(orvek::PAGE_SIZE);
    for (auto _ : state) {
        state.PauseTiming();
        orvek::mm_struct* mm = make_populated_space();
        add_anon(mm, DST);
        state.ResumeTiming();
        // Page by page from the populated range into the fresh one.
        for (unsigned long off = 0; off < SIZE; off += orvek::PAGE_SIZE) {
            if (orvek::copy_from_user(chunk.data(), reinterpret_cast<const void __user*>(SRC + off), chunk.size()) ||
                orvek::copy_to_user(reinterpret_cast<void __user*>(DST + off), chunk.data(), chunk.size()))
                std::abort();
        }
        state.PauseTiming();
        leave(mm);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * long(SIZE));
}

}  // namespace

// Fixed counts: each address space built and torn down here leaves a few
// pages for later release, which this program never reaches, so the run is
// bounded to stay within the host's 128 MiB.
BENCHMARK(BM_MremapMove16MiB)->Iterations(200);
BENCHMARK(BM_MemcpyIntoFreshMapping16MiB)->Iterations(20);

int main(int argc, char** argv)
{
    boot_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
