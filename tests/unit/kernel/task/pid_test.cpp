// PID numbers: the first number, the wrap past pid_max to 300, wanted ids
// and the errors of allocation.
#include <vector>

#include <gtest/gtest.h>

#include "lib/fault_inject.h"
#include "task_support.h"

extern "C" bool __wrap__ZN5orvek7capableEi(int) { return task_test::caller_capable; }

namespace {
// When set, the caller holds its capabilities in this user namespace only.
orvek::user_namespace* capable_in = nullptr;
}  // namespace

extern "C" bool __real__ZN5orvek10ns_capableEPNS_14user_namespaceEi(orvek::user_namespace* ns, int cap);
extern "C" bool __wrap__ZN5orvek10ns_capableEPNS_14user_namespaceEi(orvek::user_namespace* ns, int cap)
{
    if (capable_in)
        return ns == capable_in;
    if (ns == &orvek::init_user_ns)
        return task_test::caller_capable;
    return __real__ZN5orvek10ns_capableEPNS_14user_namespaceEi(ns, cap);
}

namespace {

using task_test::TaskTest;

// A namespace of its own, at level 0, sharing the PID cache.
struct test_ns {
    orvek::pid_namespace ns{};
    test_ns()
    {
        orvek::idr_init(&ns.idr);
        ns.pid_allocated = orvek::PIDNS_ADDING;
        ns.pid_cachep = orvek::init_pid_ns.pid_cachep;
        ns.child_reaper = &orvek::init_task;
        ns.user_ns = &orvek::init_user_ns;
    }
};

TEST_F(TaskTest, NumbersStartAtOneAndWrapTo300)
{
    test_ns t;
    std::vector<orvek::pid*> pids;
    orvek::pid* first = orvek::alloc_pid(&t.ns, nullptr, 0);
    ASSERT_FALSE(orvek::IS_ERR(first));
    EXPECT_EQ(orvek::pid_nr(first), 1);
    pids.push_back(first);
    for (int nr = 2; nr < orvek::pid_max; ++nr) {
        orvek::pid* p = orvek::alloc_pid(&t.ns, nullptr, 0);
        ASSERT_FALSE(orvek::IS_ERR(p));
        ASSERT_EQ(orvek::pid_nr(p), nr);
        pids.push_back(p);
    }
    EXPECT_EQ(orvek::find_pid_ns(32767, &t.ns), pids.back());
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, nullptr, 0)), -EAGAIN) << "every number in use";

    // Free a number below 300 and one above: the wrap skips the reserved ones.
    orvek::free_pid(pids[4]);    // 5
    orvek::free_pid(pids[349]);  // 350
    orvek::pid* wrapped = orvek::alloc_pid(&t.ns, nullptr, 0);
    ASSERT_FALSE(orvek::IS_ERR(wrapped));
    EXPECT_EQ(orvek::pid_nr(wrapped), 350);
    pids[349] = wrapped;
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, nullptr, 0)), -EAGAIN);

    t.ns.child_reaper = nullptr;  // the namespace's init is gone first
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i != 4)
            orvek::free_pid(pids[i]);
    }
    grace_period();
    orvek::idr_destroy(&t.ns.idr);
}

// The id map's nodes come from a reserve filled, by requests that may sleep,
// before the interrupts-off step: a shortage of memory that cannot wait
// does not fail the allocation.
TEST_F(TaskTest, ANumberIsHadWhenOnlyRequestsThatMaySleepSucceed)
{
    test_ns t;
    orvek::radix_tree_cpu_dead(0);  // no reserve left over by earlier callers
    orvek::pid* p;
    {
        fault::non_sleeping_scope atomic_memory_exhausted;
        p = orvek::alloc_pid(&t.ns, nullptr, 0);
    }
    ASSERT_FALSE(orvek::IS_ERR(p)) << orvek::PTR_ERR(p);
    EXPECT_EQ(orvek::pid_nr(p), 1);
    EXPECT_EQ(orvek::preempt_count(), 0);
    t.ns.child_reaper = nullptr;
    orvek::free_pid(p);
    grace_period();
    orvek::idr_destroy(&t.ns.idr);
}

TEST_F(TaskTest, WantedIds)
{
    test_ns t;
    int five = 5, one = 1;
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, &five, 1)), -EPERM) << "a wanted id needs privilege";
    task_test::caller_capable = true;
    orvek::pid* p = orvek::alloc_pid(&t.ns, &five, 1);
    ASSERT_FALSE(orvek::IS_ERR(p));
    EXPECT_EQ(orvek::pid_nr(p), 5);
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, &five, 1)), -EEXIST);
    int two[2] = {7, 8};
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, two, 2)), -EINVAL) << "more ids than levels";
    int too_big = orvek::pid_max;
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, &too_big, 1)), -EINVAL);
    t.ns.child_reaper = nullptr;  // a fresh namespace without its init
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, &five, 1)), -EINVAL);
    orvek::pid* init = orvek::alloc_pid(&t.ns, &one, 1);
    ASSERT_FALSE(orvek::IS_ERR(init));
    EXPECT_EQ(orvek::pid_nr(init), 1);
    orvek::free_pid(init);
    orvek::free_pid(p);  // the last process of a namespace without its init
    grace_period();
    orvek::idr_destroy(&t.ns.idr);
}

// A wanted id needs the privilege in the user namespace that owns the PID
// namespace, not in the initial one.
TEST_F(TaskTest, AWantedIdNeedsThePrivilegeOfTheNamespacesOwner)
{
    test_ns t;
    orvek::user_namespace owner{};
    t.ns.user_ns = &owner;
    int five = 5;
    capable_in = &orvek::init_user_ns;
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, &five, 1)), -EPERM);
    capable_in = &owner;
    orvek::pid* p = orvek::alloc_pid(&t.ns, &five, 1);
    capable_in = nullptr;
    ASSERT_FALSE(orvek::IS_ERR(p));
    EXPECT_EQ(orvek::pid_nr(p), 5);
    t.ns.child_reaper = nullptr;
    orvek::free_pid(p);
    grace_period();
    orvek::idr_destroy(&t.ns.idr);
}

TEST_F(TaskTest, ClosedNamespaceRefusesNumbersAndKeepsNoneAllocated)
{
    test_ns t;
    orvek::disable_pid_allocation(&t.ns);
    EXPECT_EQ(orvek::PTR_ERR(orvek::alloc_pid(&t.ns, nullptr, 0)), -ENOMEM);
    EXPECT_TRUE(orvek::idr_is_empty(&t.ns.idr));
    orvek::idr_destroy(&t.ns.idr);
}

TEST_F(TaskTest, TasksAreFoundByTheirNumbersUntilReaped)
{
    run_in_thread([] {
        orvek::task_struct* self = orvek::current;
        EXPECT_EQ(orvek::find_task_by_vpid(self->pid), self);
        EXPECT_EQ(orvek::__task_pid_nr_ns(self, orvek::PIDTYPE_PID, nullptr), self->pid);
        EXPECT_EQ(orvek::__task_pid_nr_ns(self, orvek::PIDTYPE_TGID, &orvek::init_pid_ns), self->tgid);
        EXPECT_EQ(orvek::find_ge_pid(self->pid, &orvek::init_pid_ns), orvek::task_pid(self));
        EXPECT_EQ(orvek::find_ge_pid(self->pid + 1000, &orvek::init_pid_ns), nullptr) << "no higher number in use";
        EXPECT_EQ(orvek::pid_task(orvek::task_pid(self), orvek::PIDTYPE_TGID), self);
        orvek::pid* p = orvek::get_task_pid(self, orvek::PIDTYPE_PID);
        orvek::task_struct* t = orvek::get_pid_task(p, orvek::PIDTYPE_PID);
        EXPECT_EQ(t, self);
        orvek::put_task_struct(t);
        orvek::put_pid(p);
    });
}

}  // namespace
