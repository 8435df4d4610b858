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

#include <map>
#include <memory>
#include <random>
#include <sstream>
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

// A freed number is stale: it is handed out again only after the whole TLB
// has been invalidated, once, when no number is left clear.
TEST_F(Contexts, FreedNumberComesBackOnlyAfterOneWholeInvalidate)
{
    std::vector<orvek::mm_struct*> mms;
    for (unsigned i = 1; i <= 255; ++i)
        switch_to(mms.emplace_back(new_space()));
    orvek::destroy_context(mms[9]);    // number 10
    orvek::destroy_context(mms[199]);  // number 200
    EXPECT_TRUE(orvek::test_bit(10, bitmap));
    EXPECT_EQ(orvek::free_context_count, 2u);
    mm_fakes::hw.calls.clear();
    // Nothing is stolen while stale numbers are left: one invalidate frees
    // both, and the search from the hint on finds them in order.
    EXPECT_EQ(switch_to(new_space()), 10u);
    EXPECT_EQ(mm_fakes::hw.calls, (std::vector<std::string>{"tlbil_all", "pid 10"}));
    EXPECT_FALSE(orvek::test_bit(200, bitmap));
    mm_fakes::hw.calls.clear();
    EXPECT_EQ(switch_to(new_space()), 200u);
    EXPECT_EQ(mm_fakes::hw.calls, (std::vector<std::string>{"pid 200"}));
    for (size_t i = 0; i < mms.size(); ++i) {
        if (i != 9 && i != 199) {
            EXPECT_NE(mms[i]->arch_context.id, orvek::MMU_NO_CONTEXT) << i;
        }
    }
    // Now every number is owned again: the next one is stolen.
    EXPECT_EQ(orvek::free_context_count, 0u);
    mm_fakes::hw.calls.clear();
    switch_to(new_space());
    EXPECT_EQ(mm_fakes::hw.calls.front().rfind("tlbil_pid ", 0), 0u);
}

// Every switch to a space moves the hint past its number, so a new space's
// search starts after the space that ran last.
TEST_F(Contexts, SwitchToANumberedSpaceMovesTheHintPastIt)
{
    std::vector<orvek::mm_struct*> mms;
    for (unsigned i = 1; i <= 255; ++i)
        switch_to(mms.emplace_back(new_space()));
    orvek::destroy_context(mms[6]);    // number 7
    orvek::destroy_context(mms[99]);   // number 100
    orvek::destroy_context(mms[199]);  // number 200
    EXPECT_EQ(switch_to(new_space()), 7u);
    EXPECT_EQ(orvek::next_context_hint, 8u);
    EXPECT_EQ(switch_to(mms[149]), 150u);
    EXPECT_EQ(orvek::next_context_hint, 151u);
    EXPECT_EQ(switch_to(new_space()), 200u) << "the first free number after 150, not 100";
}

// Spaces are made, run, torn down and freed in a random order until the
// numbers have run out many times. A simulated TLB keeps the entries each
// run leaves, tagged with the number and the space that made them; the
// invalidates the code asks for remove them (a per-number one only that
// number's, which is less than the core does). Whenever a space starts to
// run, no entry tagged with its number may belong to another space.
TEST_F(Contexts, ReusedNumberNeverMeetsEntriesOfItsOldOwner)
{
    std::multimap<unsigned, orvek::mm_struct*> tlb;
    auto apply_invalidates = [&] {
        for (const std::string& call : mm_fakes::hw.calls) {
            std::istringstream in(call);
            std::string what;
            unsigned pid = 0;
            in >> what >> pid;
            if (what == "tlbil_all")
                tlb.clear();
            else if (what == "tlbil_pid")
                tlb.erase(pid);
            else
                ASSERT_EQ(what, "pid") << call;
        }
        mm_fakes::hw.calls.clear();
    };
    // The teardown's gather over a space without users.
    auto tear_down = [&](orvek::mm_struct* mm) {
        orvek::atomic_set(&mm->users, 0);
        orvek::mmu_gather gather{};
        gather.mm = mm;
        gather.fullmm = 1;
        orvek::tlb_flush(&gather);
        EXPECT_TRUE(mm_fakes::hw.calls.empty()) << "the teardown invalidated";
        apply_invalidates();
        orvek::destroy_context(mm);
    };

    unsigned reuses = 0, invalidates = 0, steals = 0;
    std::vector<bool> seen(256);
    auto run = [&](orvek::mm_struct* mm, int step) {
        bool had_number = mm->arch_context.id != orvek::MMU_NO_CONTEXT;
        unsigned id = switch_to(mm);
        for (const std::string& call : mm_fakes::hw.calls) {
            invalidates += call == "tlbil_all";
            steals += call.rfind("tlbil_pid", 0) == 0;
        }
        apply_invalidates();
        ASSERT_GE(id, 1u);
        ASSERT_LE(id, 255u);
        ASSERT_EQ(owners[id], mm);
        if (!had_number) {
            reuses += seen[id];
            seen[id] = true;
        }
        auto [first, last] = tlb.equal_range(id);
        for (auto it = first; it != last; ++it)
            ASSERT_EQ(it->second, mm) << "number " << id << " handed out with an old owner's entry, step " << step;
        tlb.emplace(id, mm);
    };

    std::mt19937 rng(20261231u);
    std::vector<orvek::mm_struct*> live;
    for (int step = 0; step < 20000; ++step) {
        unsigned choice = rng() % 8;
        if (live.empty() || choice < 3) {
            live.push_back(new_space());
            orvek::atomic_set(&live.back()->users, 1);
        } else if (choice < 5 && live.size() > 1) {
            size_t i = rng() % live.size();
            tear_down(live[i]);
            live.erase(live.begin() + long(i));
            continue;
        }
        run(live[rng() % live.size()], step);
        // Keep the live set below the numbers most of the time, with bursts
        // above them in which every space runs, which makes steals.
        if (live.size() > 300) {
            for (orvek::mm_struct* mm : live)
                run(mm, step);
            while (live.size() > 100) {
                tear_down(live.back());
                live.pop_back();
            }
        }
    }
    EXPECT_GT(reuses, 1000u);
    EXPECT_GT(invalidates, 10u);
    EXPECT_GT(steals, 10u);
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

// Only a whole-space gather over a space without users leaves its entries
// to the invalidate that precedes the number's reuse.
TEST(TlbFlush, OnlyTheTeardownOfASpaceWithoutUsersSkipsTheFlush)
{
    struct Case {
        bool fullmm;
        int users;
        bool flushed;
    };
    for (const Case& c : {Case{true, 0, false}, Case{true, 1, true}, Case{false, 0, true}, Case{false, 2, true}}) {
        mm_fakes::reset();
        orvek::mm_struct mm{};
        mm.arch_context.id = 9;
        orvek::atomic_set(&mm.users, c.users);
        orvek::mmu_gather batch{};
        batch.mm = &mm;
        batch.fullmm = c.fullmm;
        orvek::tlb_flush(&batch);
        EXPECT_EQ(mm_fakes::hw.calls, c.flushed ? std::vector<std::string>{"tlbil_pid 9"} : std::vector<std::string>{})
            << "fullmm " << c.fullmm << " users " << c.users;
    }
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
