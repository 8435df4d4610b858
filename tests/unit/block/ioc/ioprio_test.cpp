// The I/O priority calls on real tasks: the checks on a new value, what is
// stored and read back per thread, group and user, and how fork hands the
// priority on (shared with CLONE_IO, copied otherwise).
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <orvek/blkdev.h>
#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/iocontext.h>
#include <orvek/ioprio.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>

#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

constexpr unsigned long NR_ioprio_set = 273, NR_ioprio_get = 274, NR_setpgid = 57;

long sc(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
{
    return host_syscall(nr, a0, a1, a2, 0, 0, 0);
}
long ioprio_set(int which, int who, int prio)
{
    return sc(NR_ioprio_set, unsigned(which), unsigned(who), unsigned(prio));
}
long ioprio_get(int which, int who) { return sc(NR_ioprio_get, unsigned(which), unsigned(who)); }

constexpr int BE(int level) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, level); }
constexpr int RT(int level) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, level); }
constexpr int IDLE(int level) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, level); }

// Installs credentials with this uid and the given capabilities.
void set_creds(kuid_t uid, u64 caps)
{
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = uid;
    c->cap_effective = c->cap_permitted = caps;
    // The user record a user lookup finds, as a change of uid makes it.
    user_struct* u = alloc_uid(uid);
    ASSERT_NE(u, nullptr);
    free_uid(c->user);
    c->user = u;
    commit_creds(c);
}

// Runs body in a kernel thread of its own (which exits with it) and waits.
void in_thread(std::function<void()> body)
{
    completion done;
    init_completion(&done);
    wq_boot::spawn([&] {
        body();
        complete(&done);
    });
    wait_for_completion(&done);
    wq_boot::run_queued_work();
}

// A child process forked from the calling task with the given extra clone
// flags; it takes a uid, runs first() and waits to be released.
struct child {
    kuid_t uid;
    std::function<void()> first;
    completion ready, release;
    int pid = 0;

    child(unsigned long flags, kuid_t u, std::function<void()> f = nullptr) : uid(u), first(std::move(f))
    {
        init_completion(&ready);
        init_completion(&release);
        kernel_sigaction(SIGCHLD, 0 /* default: children are reaped by wait */);
        pid = user_mode_thread(
            [](void* arg) -> int {
                auto* c = static_cast<child*>(arg);
                set_creds(c->uid, 0);
                if (c->first)
                    c->first();
                complete(&c->ready);
                wait_for_completion(&c->release);
                do_exit(0);
            },
            this, SIGCHLD | flags);
        EXPECT_GT(pid, 0);
        wait_for_completion(&ready);
    }
    task_struct* task() { return find_task_by_vpid(pid); }
    void finish()
    {
        complete(&release);
        int status = -1;
        EXPECT_EQ(kernel_wait(pid, &status), pid);
    }
};

// A record with only the fields the effective priority reads.
struct fake_task {
    alignas(task_struct) unsigned char bytes[sizeof(task_struct)];
    task_struct* t() { return reinterpret_cast<task_struct*>(bytes); }
    fake_task(unsigned policy, int nice)
    {
        std::memset(bytes, 0, sizeof(bytes));
        t()->policy = policy;
        t()->static_prio = 120 + nice;
    }
};

TEST(IoprioEffective, FollowsPolicyAndNiceWithoutAPriorityOfItsOwn)
{
    struct {
        unsigned policy;
        int nice;
        int expect;
    } cases[] = {
        {SCHED_NORMAL, 0, BE(4)},  {SCHED_NORMAL, -20, BE(0)}, {SCHED_NORMAL, -16, BE(0)},
        {SCHED_NORMAL, -15, BE(1)}, {SCHED_NORMAL, 15, BE(7)},  {SCHED_NORMAL, 19, BE(7)},
        {SCHED_BATCH, 5, BE(5)},    {SCHED_IDLE, 0, IDLE(4)},   {SCHED_FIFO, 0, RT(4)},
        {SCHED_RR, -20, RT(0)},     {SCHED_DEADLINE, 19, RT(7)},
    };
    for (auto& c : cases) {
        fake_task f(c.policy, c.nice);
        EXPECT_EQ(__get_task_ioprio(f.t()), c.expect) << c.policy << " nice " << c.nice;
    }
    // A priority set in the context wins; one of class NONE does not.
    fake_task f(SCHED_NORMAL, 0);
    io_context ioc{};
    f.t()->io_context = &ioc;
    ioc.ioprio = u16(IDLE(2));
    EXPECT_EQ(__get_task_ioprio(f.t()), IDLE(2));
    ioc.ioprio = 0;
    EXPECT_EQ(__get_task_ioprio(f.t()), BE(4));
}

// The level read from the table against the division it stands for, for
// every policy number (and some past the last) and static priorities well
// beyond both ends of the nice range, where the division leaves 0..7.
TEST(IoprioEffective, LevelTableMatchesTheDivisionOverTheWholeRange)
{
    for (unsigned policy = 0; policy < 9; policy++) {
        for (int static_prio = 60; static_prio <= 200; static_prio++) {
            fake_task f(policy, static_prio - 120);
            int cls = policy < 7 ? policy_io_class[policy] : int(IOPRIO_CLASS_BE);
            int level = (static_prio - 120 + 20) / 5;
            int expect = level < 0 || level >= IOPRIO_NR_LEVELS ? IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0)
                                                                 : IOPRIO_PRIO_VALUE(cls, level);
            EXPECT_EQ(__get_task_ioprio(f.t()), expect) << policy << " static_prio " << static_prio;
        }
    }
}

TEST(IoprioSet, ChecksTheValueBeforeTheTarget)
{
    in_thread([] {
        set_creds(1000, 0);
        struct {
            int prio;
            long expect;
            int stored;  // what ioprio_get reads back afterwards
        } cases[] = {
            {RT(0), -EPERM, 0},
            {IOPRIO_PRIO_VALUE(4, 0), -EINVAL, 0},
            {IOPRIO_PRIO_VALUE(7, 0), -EINVAL, 0},
            {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 3), -EINVAL, 0},
            {BE(7), 0, BE(7)},
            {IDLE(0) | (1000 << 3), 0, IDLE(0) | (1000 << 3)},  // the hint is carried
            {0x10000 | BE(2), 0, BE(2)},                          // bits 16 and up are ignored
            {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0) | (5 << 3), 0, 5 << 3},
            {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0), 0, 0},
        };
        for (auto& c : cases) {
            EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, c.prio), c.expect) << std::hex << c.prio;
            EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 0), c.stored) << std::hex << c.prio;
        }
        // Stored as 0, the priority falls back to the nice-derived one.
        EXPECT_EQ(__get_task_ioprio(current), BE(4));
        // The value is checked first: a missing target answers only then.
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 99999, RT(0)), -EPERM);
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 99999, BE(0)), -ESRCH);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 99999), -ESRCH);
        EXPECT_EQ(ioprio_set(0, 0, BE(0)), -EINVAL);
        EXPECT_EQ(ioprio_set(4, 0, BE(0)), -EINVAL);
        EXPECT_EQ(ioprio_get(0, 0), -EINVAL);
        EXPECT_EQ(ioprio_get(4, 0), -EINVAL);
    });
}

TEST(IoprioSet, RealTimeNeedsAdminOrNice)
{
    for (int cap : {CAP_SYS_ADMIN, CAP_SYS_NICE}) {
        in_thread([cap] {
            set_creds(1000, u64(1) << cap);
            EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, RT(3)), 0) << cap;
            EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 0), RT(3));
            EXPECT_EQ(__get_task_ioprio(current), RT(3));
        });
    }
}

TEST(IoprioGet, ANeverSetTaskReadsZeroButIssuesAtItsNiceLevel)
{
    in_thread([] {
        EXPECT_EQ(current->io_context, nullptr);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 0), 0);
        EXPECT_EQ(__get_task_ioprio(current), BE(4));
        EXPECT_EQ(current->io_context, nullptr) << "reading makes no context";
    });
}

TEST(IoprioSet, AnotherUsersTaskNeedsCapSysNice)
{
    in_thread([] {
        set_creds(1000, 0);
        child other(0, 2000), mine(0, 1000);
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, other.pid, BE(1)), -EPERM);
        EXPECT_EQ(other.task()->io_context, nullptr);
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, mine.pid, BE(1)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, mine.pid), BE(1));
        set_creds(1000, u64(1) << CAP_SYS_NICE);
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, other.pid, BE(2)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, other.pid), BE(2));
        other.finish();
        mine.finish();
    });
}

TEST(IoprioSet, AnExitingTaskGetsNothingStored)
{
    in_thread([] {
        child c(0, 0);
        task_struct* t = c.task();
        t->flags |= PF_EXITING;
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, c.pid, BE(1)), 0);
        EXPECT_EQ(t->io_context, nullptr);
        t->flags &= ~PF_EXITING;
        c.finish();
    });
}

TEST(IoprioFork, CloneIoSharesThePriorityBothWays)
{
    in_thread([] {
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(6)), 0);
        io_context* mine = current->io_context;
        ASSERT_NE(mine, nullptr);
        child c(CLONE_IO, 0);
        EXPECT_EQ(c.task()->io_context, mine);
        EXPECT_EQ(atomic_read(&mine->active_ref), 2);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, c.pid), BE(6));
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, c.pid, IDLE(1)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 0), IDLE(1)) << "set on the child, seen by the parent";
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(3)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, c.pid), BE(3)) << "set on the parent, seen by the child";
        c.finish();
        EXPECT_EQ(atomic_read(&mine->active_ref), 1) << "the child's share went at its exit";
        EXPECT_EQ(atomic_read(&mine->refcount), 1);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 0), BE(3));
    });
}

TEST(IoprioFork, AChildInheritsASetPriorityInAContextOfItsOwn)
{
    in_thread([] {
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(2)), 0);
        child c(0, 0);
        ASSERT_NE(c.task()->io_context, nullptr);
        EXPECT_NE(c.task()->io_context, current->io_context);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, c.pid), BE(2));
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, c.pid, BE(5)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, 0), BE(2)) << "the parent keeps its own";
        c.finish();
    });
    in_thread([] {
        // A context holding no priority is not passed on.
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, 0), 0);
        ASSERT_NE(current->io_context, nullptr);
        child c(0, 0);
        EXPECT_EQ(c.task()->io_context, nullptr);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, c.pid), 0);
        c.finish();
    });
    in_thread([] {
        child c(0, 0);
        EXPECT_EQ(c.task()->io_context, nullptr) << "a parent without a context";
        c.finish();
    });
}

// A fork that fails after the I/O context step gives the context back: a
// shared one loses the child's share, a copied one goes.
TEST(IoprioFork, AFailedForkUndoesTheContextStep)
{
    in_thread([] {
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(2)), 0);
        io_context* mine = current->io_context;
        for (u64 flags : {u64(CLONE_IO), u64(0)}) {
            int taken[] = {1};  // a PID in use: the PID step fails
            kernel_clone_args args = {};
            args.flags = CLONE_VM | CLONE_UNTRACED | flags;
            args.exit_signal = SIGCHLD;
            args.fn = [](void*) { return 0; };
            args.set_tid = taken;
            args.set_tid_size = 1;
            EXPECT_EQ(kernel_clone(&args), -EEXIST);
            EXPECT_EQ(atomic_read(&mine->active_ref), 1) << flags;
            EXPECT_EQ(atomic_read(&mine->refcount), 1) << flags;
        }
    });
}

TEST(IoprioGroups, GetTakesTheHighestAndSetReachesEveryMember)
{
    in_thread([] {
        set_creds(1000, 0);
        child a(0, 1000, [] { ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(4)), 0); });
        child b(0, 1000);
        ASSERT_EQ(sc(NR_setpgid, unsigned(a.pid), 0), 0);
        ASSERT_EQ(sc(NR_setpgid, unsigned(b.pid), unsigned(a.pid)), 0);
        // b issues at its nice level (0x4004) until it gets 0x2007.
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PGRP, a.pid), BE(4));
        set_creds(1000, u64(1) << CAP_SYS_NICE);
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, b.pid, RT(7)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PGRP, a.pid), RT(7)) << "0x4004 and 0x2007 give 0x2007";
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PGRP, a.pid, IDLE(5)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, a.pid), IDLE(5));
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, b.pid), IDLE(5));
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_PGRP, 99999, BE(0)), -ESRCH);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PGRP, 99999), -ESRCH);
        a.finish();
        b.finish();
    });
}

TEST(IoprioUsers, SetAndGetOverEveryThreadOfTheUser)
{
    in_thread([] {
        set_creds(0, CAP_FULL_SET);
        child a(0, 3001), b(0, 3001), other(0, 3002);
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_USER, 3001, BE(1)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, a.pid), BE(1));
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_PROCESS, b.pid), BE(1));
        EXPECT_EQ(other.task()->io_context, nullptr);
        ASSERT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, b.pid, RT(2)), 0);
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_USER, 3001), RT(2));
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_USER, 3002), BE(4));
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_USER, 4242, BE(0)), -ESRCH) << "no such user";
        EXPECT_EQ(ioprio_get(IOPRIO_WHO_USER, 4242), -ESRCH);
        EXPECT_EQ(ioprio_set(IOPRIO_WHO_USER, -1, BE(0)), -ESRCH) << "no such ID";
        a.finish();
        b.finish();
        other.finish();
    });
}

}  // namespace
