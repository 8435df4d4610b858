// Namespaces and identity on the simulated board: test bodies run as kernel
// threads with four mapped user pages, so system calls see real user
// memory, and helpers set the caller's credentials.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/ipc_namespace.h>
#include <orvek/mqueue.h>
#include <orvek/net_namespace.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>
#include <orvek/utsname.h>

#include "../task/task_support.h"

namespace ns_test {

constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr unsigned long UPAGES = 4;
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

inline long call(long (*fn)(orvek::pt_regs*), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
{
    orvek::pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    return fn(&r);
}

inline void put_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}

inline void put_str(unsigned long at, const std::string& s) { put_bytes(at, s.data(), s.size()); }

template <typename T>
T get(unsigned long at)
{
    T v{};
    EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
    return v;
}

inline const char __user* ustr(unsigned long at) { return reinterpret_cast<const char __user*>(at); }

// Installs credentials with these ids (all four of each kind) and either
// every capability or none.
inline void set_creds(orvek::kuid_t r, orvek::kuid_t e, orvek::kuid_t s, orvek::kuid_t fs, bool privileged)
{
    orvek::cred* c = orvek::prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = r;
    c->euid = e;
    c->suid = s;
    c->fsuid = fs;
    c->gid = r;
    c->egid = e;
    c->sgid = s;
    c->fsgid = fs;
    c->cap_effective = privileged ? orvek::CAP_FULL_SET : 0;
    c->cap_permitted = c->cap_effective;
    // The records follow the ids, as the identity calls keep them.
    orvek::user_struct* u = orvek::alloc_uid(r);
    ASSERT_NE(u, nullptr);
    orvek::free_uid(c->user);
    c->user = u;
    ASSERT_EQ(orvek::set_cred_ucounts(c), 0);
    orvek::commit_creds(c);
}

// User namespaces whose last reference went, in order; drain_user_ns_frees
// runs their freeing work as the system workqueue would.
std::vector<orvek::user_namespace*>& queued_user_ns_frees();
void drain_user_ns_frees();

class NsTest : public task_test::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // The network namespaces' start-up, which this bring-up leaves out:
        // their cache, their workqueue and the initial namespace.
        if (!orvek::init_net.gen)
            orvek::net_ns_init();
        // The "kernel" sysctl directory of the root set, which the board's
        // initcalls make before any IPC namespace adds its own table there.
        orvek::utsname_sysctl_init();
        // The message-queue file system, which every new IPC namespace
        // mounts.
        if (!orvek::init_ipc_ns.mq_mnt) {
            ASSERT_EQ(orvek::init_mqueue_fs(), 0);
        }
    }
    // Runs body as a user-like thread (no PF_KTHREAD, user pages mapped)
    // until it ends.
    void run_user(std::function<void()> body)
    {
        bool done = false;
        run_in_thread([&] {
            orvek::task_struct* self = orvek::current;
            unsigned long pgdir = orvek::host_pgdir_alloc();
            ASSERT_EQ(orvek::host_user_map(pgdir, UBASE, UPAGES * 4096, USER_RW), 0);
            self->thread.page_dir = pgdir;
            body();
            orvek::flush_signals(self);
            self->thread.page_dir = 0;
            orvek::local_flush_tlb_all();
            done = true;
        });
        for (int i = 0; i < 400 && !done; ++i)
            run_ticks(1);
        EXPECT_TRUE(done);
        settle();
    }
    // Credentials freed after grace periods drop their namespaces, whose
    // freeing then runs.
    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            context_switch(), grace_period();
            drain_user_ns_frees();
        }
    }
};

}  // namespace ns_test

namespace ns_test {

// Makes a child of the caller's user namespace and moves the caller into
// it (credentials committed); the new namespace.
// Its uid and gid maps are the identity over the parent's ids, so ids keep
// their numbers inside.
inline orvek::user_namespace* enter_new_user_ns()
{
    orvek::cred* c = orvek::prepare_creds();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(orvek::create_user_ns(c), 0);
    std::string all = "0 0 4294967295";
    put_str(UBASE, all);
    orvek::loff_t pos = 0;
    EXPECT_EQ(orvek::proc_uid_map_write(c->user_ns, orvek::current_cred(), ustr(UBASE), all.size(), &pos),
              long(all.size()));
    pos = 0;
    EXPECT_EQ(orvek::proc_gid_map_write(c->user_ns, orvek::current_cred(), ustr(UBASE), all.size(), &pos),
              long(all.size()));
    EXPECT_EQ(orvek::set_cred_ucounts(c), 0);
    orvek::user_namespace* ns = c->user_ns;
    orvek::commit_creds(c);
    return ns;
}

}  // namespace ns_test
