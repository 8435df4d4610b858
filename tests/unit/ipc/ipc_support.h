// System V IPC on the simulated board: each test body runs as a user-like
// thread in an IPC namespace of its own, so objects of one test never meet
// another's, and helper threads get user pages of their own.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <orvek/ipc.h>
#include <orvek/ipc_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/task.h>

#include "kernel/ns/ns_support.h"
#include "util.h"

namespace ipc_test {

using ns_test::UBASE;

inline void __user* uptr(unsigned long at) { return reinterpret_cast<void __user*>(at); }

// Maps user pages for the calling thread (a child made by kernel_thread).
inline void enter_user()
{
    unsigned long pgdir = orvek::host_pgdir_alloc();
    ASSERT_EQ(orvek::host_user_map(pgdir, UBASE, ns_test::UPAGES * 4096, ns_test::USER_RW), 0);
    orvek::current->thread.page_dir = pgdir;
}

inline void leave_user()
{
    orvek::current->thread.page_dir = 0;
    orvek::local_flush_tlb_all();
}

// A child process running fn(arg) with user pages of its own; its exit
// code is fn's result.
struct child_body {
    std::function<int()> fn;
};

inline int child_trampoline(void* arg)
{
    auto* b = static_cast<child_body*>(arg);
    enter_user();
    int code = b->fn();
    delete b;
    leave_user();
    orvek::do_exit(code);
}

inline int spawn_child(std::function<int()> fn, unsigned long flags = 0)
{
    return orvek::kernel_thread(child_trampoline, new child_body{std::move(fn)}, "ipc", flags | SIGCHLD);
}

inline int reap(int nr)
{
    int status = 0;
    EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
    return status;
}

class IpcTest : public ns_test::NsTest {
protected:
    void SetUp() override
    {
        NsTest::SetUp();
        // The boot steps of the initial namespace, once per process.
        if (!orvek::init_ipc_ns.ids[orvek::IPC_MSG_IDS].key_ht.tbl) {
            orvek::ipc_ns_init();
            orvek::sem_init_ns(&orvek::init_ipc_ns);
            orvek::msg_init_ns(&orvek::init_ipc_ns);
            ASSERT_EQ(orvek::ipc_sysctl_init(), 0);
        }
    }
    void TearDown() override
    {
        free_pending_namespaces();
        NsTest::TearDown();
    }
    // Runs the freeing of namespaces whose last reference went, as the
    // system workqueue would.
    static void free_pending_namespaces() { orvek::free_ipc_work.func(&orvek::free_ipc_work); }

    // Runs body in a new IPC namespace of its own.
    void run_ipc(std::function<void()> body)
    {
        run_user([&] {
            ASSERT_EQ(orvek::ksys_unshare(CLONE_NEWIPC), 0);
            body();
        });
        settle();
        free_pending_namespaces();
    }
};

}  // namespace ipc_test
