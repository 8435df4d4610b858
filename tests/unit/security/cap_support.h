// The capability rules on the simulated board: test bodies run as kernel
// threads with mapped user pages and credentials of their choosing, and
// hand-made user namespaces whose uid maps a test writes itself.
#pragma once

#include <cstring>
#include <functional>
#include <initializer_list>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/security.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "../kernel/task/task_support.h"

namespace cap_test {

constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr unsigned long UPAGES = 4;
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
constexpr orvek::u64 ALL = orvek::CAP_VALID_MASK;

constexpr orvek::u64 bit(int cap) { return orvek::cap_to_mask(cap); }

// A user namespace below parent whose uid and gid maps are the given
// extents (inner first, outer first, length). It is never freed: its count
// stays high.
struct test_user_ns {
    orvek::user_namespace ns{};
    test_user_ns(orvek::user_namespace* parent, orvek::kuid_t owner,
                 std::initializer_list<orvek::id_extent> extents)
    {
        ns.parent = parent;
        ns.level = parent->level + 1;
        ns.owner = owner;
        orvek::refcount_set(&ns.ns_base.count, 1000000);
        unsigned i = 0;
        for (const orvek::id_extent& e : extents) {
            ns.uid_map.inline_extents[i] = e;
            ns.gid_map.inline_extents[i] = e;
            ++i;
        }
        ns.uid_map.extent_count = i;
        ns.gid_map.extent_count = i;
    }
};

// The fields of the caller's credentials a test sets.
struct cred_ids {
    orvek::kuid_t uid = 0, euid = 0, suid = 0, fsuid = 0;
    orvek::kgid_t gid = 0, egid = 0;
    orvek::u64 effective = ALL, permitted = ALL, inheritable = 0, bounding = ALL, ambient = 0;
    unsigned securebits = 0;
    orvek::user_namespace* ns = &orvek::init_user_ns;
};

inline void fill_cred(orvek::cred* c, const cred_ids& s)
{
    c->uid = s.uid;
    c->euid = s.euid;
    c->suid = s.suid;
    c->fsuid = s.fsuid;
    c->gid = s.gid;
    c->egid = s.egid;
    c->sgid = s.egid;
    c->fsgid = s.egid;
    c->cap_effective = s.effective;
    c->cap_permitted = s.permitted;
    c->cap_inheritable = s.inheritable;
    c->cap_bounding = s.bounding;
    c->cap_ambient = s.ambient;
    c->securebits = s.securebits;
    if (c->user_ns != s.ns) {
        orvek::put_user_ns(c->user_ns);
        c->user_ns = orvek::get_user_ns(s.ns);
    }
}

// Installs credentials with the given ids and sets as the caller's own.
inline void become(const cred_ids& s)
{
    orvek::cred* c = orvek::prepare_creds();
    ASSERT_NE(c, nullptr);
    fill_cred(c, s);
    orvek::commit_creds(c);
}

// A copy of the caller's credentials changed to the given ids and sets,
// not installed; the caller drops it with put_cred or abort_creds.
inline orvek::cred* make_cred(const cred_ids& s)
{
    orvek::cred* c = orvek::prepare_creds();
    EXPECT_NE(c, nullptr);
    if (c)
        fill_cred(c, s);
    return c;
}

class CapTest : public task_test::TaskTest {
protected:
    // Runs body as a user-like thread (user pages mapped) until it ends.
    void run(std::function<void()> body)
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
        for (int i = 0; i < 4; ++i)
            context_switch(), grace_period();
    }
};

}  // namespace cap_test
