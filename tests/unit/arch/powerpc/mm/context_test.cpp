// MMU context numbers and the translation flushes that use them.
#include <gtest/gtest.h>

#include <orvek/arch/cputable.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/bitops.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/tlb.h>

#include <memory>
#include <vector>

#include "fakes.h"

namespace {

struct Contexts : ::testing::Test {
    unsigned long bitmap[256 / 32] = {};
    orvek::mm_struct* owners[256] = {};
    orvek::task_struct task{};
    orvek::cpu_spec cpu{};  // the boot CPU, no MMU features unless a test sets them
    std::vector<std::unique_ptr<orvek::mm_struct>> spaces;

    void SetUp() override
    {
        mm_fakes::reset();
        orvek::cur_cpu_spec = &cpu;
        // The state the boot-time set-up leaves.
        orvek::context_bitmap = bitmap;
        orvek::context_owners = owners;
        orvek::__set_bit(0, bitmap);
        orvek::next_context_hint = 1;
        orvek::free_context_count = 255;
    }
    void TearDown() override { orvek::cur_cpu_spec = nullptr; }

    orvek::mm_struct* new_space()
    {
        spaces.push_back(std::make_unique<orvek::mm_struct>());
        orvek::init_new_context(&task, spaces.back().get());
        return spaces.back().get();
    }
    unsigned switch_to(orvek::mm_struct* mm)
    {
        orvek::switch_mm_irqs_off(nullptr, mm, &task);
        return mm->arch_context.id;
    }
};

TEST_F(Contexts, NumbersRunFromOneAndTheNextSpaceStealsTheHint)
{
    std::vector<orvek::mm_struct*> mms;
    for (unsigned i = 1; i <= 255; ++i) {
        mms.push_back(new_space());
        ASSERT_EQ(switch_to(mms.back()), i);
        EXPECT_EQ(task.thread.user_pid, i);
    }
    mm_fakes::hw.calls.clear();
    orvek::mm_struct* extra = new_space();
    EXPECT_EQ(switch_to(extra), 1u);
    EXPECT_EQ(mms[0]->arch_context.id, orvek::MMU_NO_CONTEXT);
    EXPECT_EQ(owners[1], extra);
    EXPECT_EQ(mm_fakes::hw.calls.front(), "tlbil_pid 1");
    // The robbed space gets a fresh number at its next switch.
    EXPECT_EQ(switch_to(mms[0]), 2u);
    EXPECT_EQ(mms[1]->arch_context.id, orvek::MMU_NO_CONTEXT);
}

TEST_F(Contexts, FreedNumberIsReusedOnlyAfterTheSearchWraps)
{
    std::vector<orvek::mm_struct*> mms;
    for (int i = 0; i < 10; ++i)
        switch_to(mms.emplace_back(new_space()));
    orvek::destroy_context(mms[6]);  // number 7
    EXPECT_EQ(owners[7], nullptr);
    EXPECT_EQ(orvek::free_context_count, 255u - 9u);
    EXPECT_EQ(switch_to(new_space()), 11u);
    // Up to 255 taken from the hint on, the search wraps and finds 7.
    for (unsigned i = 12; i <= 255; ++i)
        switch_to(new_space());
    EXPECT_EQ(switch_to(new_space()), 7u);
}

TEST_F(Contexts, PidIsWrittenOnlyWithoutUserAccessProtection)
{
    orvek::mm_struct* a = new_space();
    switch_to(a);
    EXPECT_EQ(mm_fakes::hw.calls, std::vector<std::string>{"pid 1"});
    mm_fakes::hw.calls.clear();
    cpu.mmu_features = orvek::MMU_FTR_KUAP;
    orvek::mm_struct* b = new_space();
    orvek::switch_mm_irqs_off(a, b, &task);
    EXPECT_TRUE(mm_fakes::hw.calls.empty());
    EXPECT_EQ(task.thread.user_pid, 2u);
    // Switching to the same space only refreshes the task's view.
    orvek::switch_mm_irqs_off(b, b, &task);
    EXPECT_EQ(task.thread.user_pid, 2u);
    EXPECT_EQ(b->cpu_mask, 1ul);
}

TEST_F(Contexts, DestroyWithoutNumberDoesNothing)
{
    orvek::mm_struct* a = new_space();
    orvek::destroy_context(a);
    EXPECT_EQ(orvek::free_context_count, 255u);
}

TEST(TlbFlush, OneAlignedPageByAddressAnythingElseTheWholeSpace)
{
    mm_fakes::reset();
    orvek::mm_struct mm{};
    mm.arch_context.id = 5;
    orvek::vm_area_struct vma{.vm_start = 0x10000000, .vm_end = 0x10010000, .vm_mm = &mm, .vm_flags = 0};
    orvek::flush_tlb_range(&vma, 0x10002000, 0x10003000);
    orvek::flush_tlb_range(&vma, 0x10002000, 0x10004000);
    orvek::flush_tlb_range(&vma, 0x10002800, 0x10003800);
    orvek::mmu_gather batch{};
    batch.mm = &mm;
    orvek::tlb_flush(&batch);
    EXPECT_EQ(mm_fakes::hw.calls,
              (std::vector<std::string>{"tlbil_va 10002000 5", "tlbil_pid 5", "tlbil_pid 5", "tlbil_pid 5"}));
}

TEST(TlbFlush, SpacesWithoutNumberAreNotFlushed)
{
    mm_fakes::reset();
    orvek::mm_struct mm{};
    mm.arch_context.id = orvek::MMU_NO_CONTEXT;
    orvek::vm_area_struct vma{.vm_start = 0, .vm_end = 0x1000, .vm_mm = &mm, .vm_flags = 0};
    orvek::local_flush_tlb_mm(&mm);
    orvek::local_flush_tlb_page(&vma, 0);
    orvek::local_flush_tlb_page(nullptr, 0xd0000000);  // kernel page: PID 0
    orvek::flush_tlb_kernel_range(0xd0000000, 0xd0001000);
    EXPECT_EQ(mm_fakes::hw.calls, (std::vector<std::string>{"tlbil_va d0000000 0", "tlbil_pid 0"}));
}

}  // namespace
