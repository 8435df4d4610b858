// POSIX timers over virtual time: the time core of the system tests, a test
// body run as a process of its own with a page of user memory, and helpers
// that call the system calls and take signals as the return to user mode
// would.
#pragma once

#include <csignal>
#include <functional>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/fs.h>
#include <orvek/posix-timers.h>
#include <orvek/ptrace.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>

#include "../system/time_support.h"
#include "posix_timers.h"

#include <orvek/arch/page.h>
#include <orvek/timex.h>

#include "support/host_macros.h"

#include "lib/anon_inode_support.h"

namespace posix_test {

inline bool privileged;

constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
constexpr unsigned long HANDLER = 0x10003000;  // a user handler address

inline long call(long (*fn)(orvek::pt_regs*), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
                 unsigned long a3 = 0)
{
    orvek::pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    r.gpr[6] = a3;
    return fn(&r);
}

template <typename T>
void put(unsigned long at, const T& v)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof(v)), 0u);
}

template <typename T>
T get(unsigned long at)
{
    T v{};
    EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
    return v;
}

inline orvek::user_itimerspec64 uits(orvek::s64 value_ns, orvek::s64 interval_ns = 0)
{
    return {{interval_ns / orvek::NSEC_PER_SEC, interval_ns % orvek::NSEC_PER_SEC},
            {value_ns / orvek::NSEC_PER_SEC, value_ns % orvek::NSEC_PER_SEC}};
}

inline orvek::s64 ns_of(const orvek::user_timespec64& t) { return t.tv_sec * orvek::NSEC_PER_SEC + t.tv_nsec; }

// Disposition of a signal in the test process.
enum disposition { BLOCKED, IGNORED, HANDLED };

inline void set_disposition(int sig, disposition d)
{
    orvek::task_struct* t = orvek::current;
    orvek::sigset_t blocked = t->blocked;
    if (d == BLOCKED)
        orvek::sigaddset(&blocked, sig);
    else
        orvek::sigdelset(&blocked, sig);
    t->sighand->actions[sig - 1].handler = d == IGNORED ? 1 : (d == HANDLED ? HANDLER : 0);
    orvek::set_current_blocked(&blocked);
}

// Takes one signal the process does not block, as the return to user mode
// would: its number (0 for none) and its record.
inline int take_signal(orvek::kernel_siginfo* info)
{
    orvek::pid_type type;
    orvek::local_irq_disable();
    int sig = orvek::dequeue_signal(orvek::current, &orvek::current->blocked, info, &type);
    orvek::local_irq_enable();
    return sig;
}

// Takes a blocked signal too.
inline int take_any_signal(orvek::kernel_siginfo* info)
{
    orvek::pid_type type;
    orvek::sigset_t none{};
    orvek::local_irq_disable();
    int sig = orvek::dequeue_signal(orvek::current, &none, info, &type);
    orvek::local_irq_enable();
    return sig;
}

inline bool pending(int sig)
{
    orvek::task_struct* t = orvek::current;
    return orvek::sigismember(&t->pending.signal, sig) || orvek::sigismember(&t->signal->shared_pending.signal, sig);
}

inline void advance_ns(orvek::s64 ns) { orvek::host_time_advance_ns(orvek::u64(ns)); }

class PosixTest : public time_test::TimeCore {
protected:
    void SetUp() override
    {
        TimeCore::SetUp();
        orvek::init_posix_timers();
        orvek::files_init();
        anon_test::ensure_anon_inodes(true);
        privileged = false;
    }
    void TearDown() override { privileged = false; }

    // Runs body as a process of its own with user memory at UBASE, to its end.
    void run_process(std::function<void()> body)
    {
        bool done;
        spawn([body] {
            orvek::task_struct* self = orvek::current;
            unsigned long pgdir = orvek::host_pgdir_alloc();
            ASSERT_EQ(orvek::host_user_map(pgdir, UBASE, 4 * orvek::PAGE_SIZE, USER_RW), 0);
            self->thread.page_dir = pgdir;
            // A user task keeps the information of every signal it is sent.
            self->flags &= ~orvek::PF_KTHREAD;
            body();
            orvek::exit_itimers(self);
            orvek::flush_signals(self);
            orvek::flush_signal_handlers(self, 1);
            orvek::sigset_t none{};
            orvek::set_current_blocked(&none);
            self->flags |= orvek::PF_KTHREAD;
            self->thread.page_dir = 0;
            orvek::local_flush_tlb_all();
        }, &done);
        idle_until(&done);
    }
};

}  // namespace posix_test
