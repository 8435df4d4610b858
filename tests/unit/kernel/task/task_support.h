// Tasks on the simulated board: the RCU fixture (real context switches, a
// tick and grace periods) with the task caches made, PID 1 taken by nobody,
// and helpers that run a test body as a kernel thread, since only a thread
// may sleep (the test's own task is the idle task).
#pragma once

// The host's clone and wait macros: tests name flags by them (their values
// are the kernel's).
#include <sched.h>
#include <sys/wait.h>

#include <functional>

#include <orvek/cred.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/pid.h>
#include <orvek/radix-tree.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/workqueue.h>

#include "../rcu/rcu_support.h"
#include "lib/anon_inode_support.h"

namespace task_test {

// What the wrapped capability check answers.
inline bool caller_capable = false;

class TaskTest : public rcu_test::RcuTest {
protected:
    void SetUp() override
    {
        RcuTest::SetUp();
        // Open files, and the system workqueues that the delayed release of
        // a kernel thread's last reference is queued on.
        orvek::files_init();
        if (!orvek::system_percpu_wq) {
            orvek::radix_tree_init();
            orvek::workqueue_init_early();
        }
        anon_test::ensure_anon_inodes(true);
        // The first thread makes the task caches and keeps the number of
        // the init process taken: no test thread is init.
        spawn([] {}, "first");
        run_until_idle();
        caller_capable = false;
    }
    void TearDown() override
    {
        run_until_idle();
        orvek::flush_delayed_fput();
        RcuTest::TearDown();
    }

    // Runs body as a kernel thread (a child of the boot task, reaped at its
    // exit) until it and everything it woke have finished or sleep. The
    // files its kernel threads dropped are released then, as the delayed
    // work would (these tests run no workqueue workers).
    void run_in_thread(std::function<void()> body)
    {
        spawn(std::move(body), "body");
        run_until_idle();
        orvek::flush_delayed_fput();
    }
};

// A kernel thread function that ends with an exit code carried in arg.
inline int exit_with(void* arg) { orvek::do_exit(long(reinterpret_cast<intptr_t>(arg))); }

inline void* code_arg(long code) { return reinterpret_cast<void*>(intptr_t(code)); }

}  // namespace task_test
