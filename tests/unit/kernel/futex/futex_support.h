// Futexes on the simulated board: real tasks that share one user address
// space with futex words in it, workers that make futex calls on command,
// and a tick that runs timers, so time-outs expire in virtual time.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/fs.h>
#include <orvek/futex.h>
#include <orvek/hrtimer.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/sched/core.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "futex.h"
#include "lib/user_memory.h"
#include "../sched/sleep_support.h"

namespace futex_test {

constexpr unsigned long UBASE = 0x10000000;
constexpr int SCHED_FIFO_POLICY = 1;

inline orvek::u32 __user* uword(unsigned long addr) { return reinterpret_cast<orvek::u32 __user*>(addr); }

// A task that makes one call each time it is handed one, and records the
// result; between calls it sleeps.
struct worker {
    orvek::task_struct* task = nullptr;
    std::function<long()> call;
    long result = 0;
    int calls_done = 0;
    bool busy = false;
};

class FutexTest : public sleep_test::SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        static bool hashed = false;
        if (!hashed) {
            orvek::futex_init();
            hashed = true;
        }
        pgdir_ = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(pgdir_, UBASE, 4 * orvek::PAGE_SIZE, libtest::USER_RW), 0);
        saved_pgdir_ = orvek::current->thread.page_dir;
        orvek::current->thread.page_dir = pgdir_;
        // The address-space record of the test's tasks (the workers share it
        // from their creation): its page directory is the one built above,
        // which the lockless page lookup of a key walks; it has no VMAs, so
        // anything else faults.
        libtest::make_address_space_caches();
        umm_ = orvek::mm_alloc();
        ASSERT_NE(umm_, nullptr);
        own_pgd_ = umm_->pgd;
        umm_->pgd = reinterpret_cast<orvek::pgd_t*>(pgdir_);
        saved_mm_ = orvek::current->mm;
        saved_active_mm_ = orvek::current->active_mm;
        orvek::current->mm = umm_;
        orvek::current->active_mm = umm_;
    }
    void TearDown() override
    {
        stop_workers();
        orvek::current->mm = saved_mm_;
        orvek::current->active_mm = saved_active_mm_;
        orvek::current->thread.page_dir = saved_pgdir_;
        orvek::local_flush_tlb_all();
        if (umm_) {
            umm_->pgd = own_pgd_;
            orvek::mmput(umm_);
        }
        SleepTest::TearDown();
    }

    // A thread in the test's address space, not yet woken.
    orvek::task_struct* create_user(std::function<void()> fn, const char* name = "futex")
    {
        orvek::task_struct* t = create(std::move(fn), name);
        t->thread.page_dir = pgdir_;
        return t;
    }
    orvek::task_struct* spawn_user(std::function<void()> fn, int rt_prio = -1)
    {
        orvek::task_struct* t = create_user(std::move(fn));
        if (rt_prio >= 0)
            make_fifo(t, rt_prio);
        orvek::wake_up_new_task(t);
        return t;
    }
    // SCHED_FIFO with the given effective priority (0 the highest).
    static void make_fifo(orvek::task_struct* t, int effective_prio)
    {
        orvek::sched_param sp = {.sched_priority = 99 - effective_prio};
        ASSERT_EQ(orvek::sched_setscheduler_nocheck(t, SCHED_FIFO_POLICY, &sp), 0);
    }

    // ---- workers ----
    worker* add_worker(int rt_prio = -1)
    {
        auto* w = new worker;
        workers_.push_back(w);
        w->task = spawn_user(
            [this, w] {
                // A user thread as far as futexes go: PI futexes refuse
                // kernel threads as owners.
                orvek::current->flags &= ~orvek::PF_KTHREAD;
                for (;;) {
                    while (!w->call && !stop_)
                        sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
                    if (!w->call) {
                        orvek::current->flags |= orvek::PF_KTHREAD;
                        return;
                    }
                    auto call = std::move(w->call);
                    w->call = nullptr;
                    w->result = call();
                    ++w->calls_done;
                    w->busy = false;
                }
            },
            rt_prio);
        run_until_idle();
        return w;
    }
    // Hands the worker a call and lets it run until it sleeps or returns.
    void order(worker* w, std::function<long()> call)
    {
        ASSERT_FALSE(w->busy);
        w->busy = true;
        w->call = std::move(call);
        orvek::wake_up_process(w->task);
        run_until_idle();
    }
    void stop_workers()
    {
        stop_ = true;
        for (worker* w : workers_) {
            if (!w->busy)
                orvek::wake_up_process(w->task);
        }
        run_until_idle();
        for (worker* w : workers_) {
            EXPECT_FALSE(w->busy) << "a worker is still inside a futex call";
            delete w;
        }
        workers_.clear();
    }

    // ---- user words ----
    static void set_word(unsigned long addr, orvek::u32 v) { ASSERT_EQ(orvek::put_user(v, uword(addr)), 0); }
    static orvek::u32 word(unsigned long addr)
    {
        orvek::u32 v = 0;
        EXPECT_EQ(orvek::get_user(v, uword(addr)), 0);
        return v;
    }
    // The page record behind a mapped user address of the test's space.
    orvek::page* page_at(unsigned long addr)
    {
        orvek::pte_t* pte = orvek::host_user_pte(pgdir_, addr);
        return orvek::pfn_to_page(orvek::pte_pfn(*pte));
    }
    static orvek::u32 tid(orvek::task_struct* t)
    {
        return orvek::u32(orvek::__task_pid_nr_ns(t, orvek::PIDTYPE_PID, nullptr));
    }
    static orvek::ktime_t now() { return orvek::ktime_get(); }

    unsigned long pgdir_ = 0;
    unsigned long saved_pgdir_ = 0;
    orvek::mm_struct* umm_ = nullptr;
    orvek::mm_struct* saved_mm_ = nullptr;
    orvek::mm_struct* saved_active_mm_ = nullptr;
    orvek::pgd_t* own_pgd_ = nullptr;
    bool stop_ = false;
    std::vector<worker*> workers_;
};

// The futex word's flag bits, by their short names.
inline constexpr orvek::u32 WAITERS = orvek::FUTEX_WAITERS, DIED = orvek::FUTEX_OWNER_DIED;

}  // namespace futex_test
