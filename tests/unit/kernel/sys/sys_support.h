// Process-wide calls on the booted board: every test runs as PID 1 after
// the initcalls with a 100 Hz tick, user pages mapped at UBASE, and helpers
// that run a body as a thread of its own (with chosen credentials) and wait
// for it.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "lib/workqueue_boot.h"

namespace sys_test {

constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr unsigned long UPAGES = 4;

// The user page directory every test thread uses.
inline unsigned long user_pgdir;

inline long sc(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
               unsigned long a3 = 0, unsigned long a4 = 0)
{
    return orvek::host_syscall(nr, a0, a1, a2, a3, a4);
}

inline void put_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}

template <typename T>
T get(unsigned long at)
{
    T v{};
    EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
    return v;
}

// Lets every runnable task run.
inline void run_tasks() { wq_boot::run_queued_work(); }

// PID 1 sleeps for n ticks of virtual time.
inline void sleep_ticks(long n)
{
    unsigned long until = orvek::jiffies + (unsigned long)n;
    for (long left = n; left > 0; left = long(until - orvek::jiffies))
        orvek::schedule_timeout_uninterruptible(left < 50 ? left : 50);
    run_tasks();
}

// Installs credentials with these ids and either every capability or none.
inline void set_creds(orvek::kuid_t uid, bool privileged)
{
    orvek::cred* c = orvek::prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = uid;
    c->cap_effective = privileged ? orvek::CAP_FULL_SET : 0;
    c->cap_permitted = c->cap_effective;
    orvek::commit_creds(c);
}

// A thread of its own running body (with the user pages), started now; the
// caller waits for it with wait().
struct thread {
    orvek::completion done;
    orvek::task_struct* task = nullptr;
    std::function<void()> body;

    explicit thread(std::function<void()> b) : body(std::move(b))
    {
        orvek::init_completion(&done);
        task = wq_boot::spawn([this] {
            orvek::current->thread.page_dir = user_pgdir;
            body();
            orvek::current->thread.page_dir = 0;
            orvek::complete(&done);
        });
    }
    void wait() { orvek::wait_for_completion(&done); }
};

// Runs body in a thread of its own and waits for it to end.
inline void in_thread(std::function<void()> body)
{
    thread t(std::move(body));
    t.wait();
    run_tasks();
}

// Runs body as a plain user (uid, no capabilities) in a thread of its own.
inline void as_user(orvek::kuid_t uid, std::function<void()> body)
{
    in_thread([uid, &body] {
        set_creds(uid, false);
        body();
    });
}

// Marks SIGKILL pending on t and wakes it from a killable sleep.
inline void kill_task(orvek::task_struct* t)
{
    orvek::sigaddset(&t->pending.signal, SIGKILL);
    orvek::fetch_or(&t->ti.flags, orvek::TIF_SIGPENDING);
    orvek::wake_up_state(t, orvek::TASK_WAKEKILL | orvek::TASK_INTERRUPTIBLE);
}

// What the test's program loader does with a path: exit with a code, fail
// with an error, or run until released and then exit with a code.
struct program {
    enum kind { EXIT, FAIL, BLOCK } what;
    int value;
};
inline std::map<std::string, program> programs;
// Released blocked programs exit; each started program is counted.
inline orvek::completion* block_release;
inline int programs_started;

}  // namespace sys_test
