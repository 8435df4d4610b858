// A user address space for the test task while in scope: a new memory
// descriptor whose page directory maps the test base's user memory, with
// room above it for mmap; the task's own is restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>

namespace test_support {

struct user_space {
    orvek::mm_struct* mm = orvek::mm_alloc();
    orvek::mm_struct* saved_mm = orvek::current->mm;
    orvek::mm_struct* saved_active = orvek::current->active_mm;
    unsigned long saved_dir = orvek::current->thread.page_dir;
    unsigned saved_flags = orvek::current->flags;
    user_space(unsigned long start, unsigned long size)
    {
        using namespace orvek;
        mm->map_base = 0x40000000;
        mm->get_area = arch_get_unmapped_area;
        EXPECT_EQ(host_user_map(reinterpret_cast<unsigned long>(mm->pgd), start, size,
                                _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED),
                  0);
        current->flags &= ~PF_KTHREAD;
        current->mm = mm;
        current->active_mm = mm;
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        local_flush_tlb_all();
    }
    ~user_space()
    {
        using namespace orvek;
        current->mm = saved_mm;
        current->active_mm = saved_active;
        current->thread.page_dir = saved_dir;
        current->flags = saved_flags;
        local_flush_tlb_all();
        mmput(mm);
    }
};

}  // namespace test_support
