// PID namespaces: numbers inside a new namespace, the nesting limit, the
// end of a namespace with its init, reboot from inside, setns to PID
// namespaces and vm.memfd_noexec.
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/signal.h>
#include <orvek/sched/task.h>
#include <orvek/sysctl.h>
#include <orvek/uid_calls.h>

#include "ns_support.h"

namespace {

using ns_test::NsTest;

// Starts kernel threads with or without CLONE_NEWPID and compares what they see from inside with
// what the caller sees from outside. A test keeps a record on its own stack and hands its address
// to the child, which fills it in; waiting for the child before the record goes out of scope keeps
// that address valid. Where a test needs a value while the child still lives, it polls a flag or
// sleeps two ticks first. Children that must outlast a check sleep until killed, so a SIGKILL or a
// namespace reboot has to come before the wait.
int spawn_pidns_child(int (*fn)(void*), void* arg, unsigned long flags)
{
    // SIGCHLD is the exit signal; a wait with no options, as in wait_for, collects children that
    // have it.
    return orvek::kernel_thread(fn, arg, "pidns", flags | SIGCHLD);
}

// Returns the raw wait status, not a decoded exit code: a child ended by signal 2 gives 2, and an
// exit code would sit eight bits higher. A failed wait is recorded by the EXPECT, and the caller
// still gets a value back.
int wait_for(int nr)
{
    int status = -1;
    EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
    return status;
}

// Sleeps until a fatal signal arrives.
void wait_for_kill()
{
    while (!orvek::fatal_signal_pending(orvek::current)) {
        // The state changes before the second check. A kill that lands in between either shows up
        // in that check or makes the task runnable again, so the wakeup is not lost.
        orvek::set_current_state(orvek::TASK_INTERRUPTIBLE);
        if (!orvek::fatal_signal_pending(orvek::current))
            orvek::schedule();
        // Needed when the second check skips schedule(): the task would otherwise go on running
        // while marked as asleep.
        orvek::__set_current_state(orvek::TASK_RUNNING);
    }
}

// A thread that sleeps until killed, then ends. Threads end through the
// exit path, never by returning.
int sleep_until_killed(void*)
{
    wait_for_kill();
    orvek::do_exit(0);
}

// The defaults are values no child can report in these tests, so a child that never ran is not
// mistaken for one that saw the right numbers.
struct seen {
    long pid = -1, ppid = -1;
    unsigned level = 99;
};

// The system calls answer in the numbers of the child's own namespace, while the level comes
// straight from the namespace object.
int report_ids(void* arg)
{
    auto* s = static_cast<seen*>(arg);
    s->pid = ns_test::call(orvek::sys_getpid);
    s->ppid = ns_test::call(orvek::sys_getppid);
    s->level = orvek::task_active_pid_ns(orvek::current)->level;
    orvek::do_exit(0);
}

TEST_F(NsTest, ChildInANewPidNamespaceIsItsPidOne)
{
    run_user([] {
        seen s;
        int nr = spawn_pidns_child(report_ids, &s, CLONE_NEWPID);
        // Rejects a negative error and also shows that the caller's number for the child differs
        // from the 1 the child sees.
        ASSERT_GT(nr, 1);
        wait_for(nr);
        EXPECT_EQ(s.pid, 1);
        EXPECT_EQ(s.ppid, 0) << "its parent is outside the namespace";
        EXPECT_EQ(s.level, 1u);
        // CLONE_NEWPID moves the child alone; the caller stays where it was.
        EXPECT_EQ(orvek::task_active_pid_ns(orvek::current), &orvek::init_pid_ns);
    });
}

// A namespace's init that signals itself: the record names the sender as
// the receiver sees it, its own PID 1.
struct self_kill {
    long result = -1;
    int sig = 0;
    int sender = -1;
};

int kill_self_by_one(void* arg)
{
    auto* k = static_cast<self_kill*>(arg);
    orvek::task_struct* self = orvek::current;
    self->flags &= ~orvek::PF_KTHREAD;  // keeps the information of its signals
    // A blocked signal stays queued instead of being acted on or dropped, so it can be taken by
    // hand below. The mask must be in place before the kill.
    orvek::sigset_t blocked{};
    orvek::sigaddset(&blocked, SIGUSR1);
    orvek::set_current_blocked(&blocked);
    // The 1 is looked up in the caller's own namespace, so the signal comes back to this thread
    // and not to the system's init.
    k->result = ns_test::call(orvek::sys_kill, 1, SIGUSR1);
    // The mask given to dequeue_signal lists the signals to leave alone: everything but SIGUSR1.
    orvek::sigset_t others;
    orvek::sigfillset(&others);
    orvek::sigdelset(&others, SIGUSR1);
    orvek::kernel_siginfo info{};
    orvek::pid_type type;
    orvek::local_irq_disable();
    k->sig = orvek::dequeue_signal(self, &others, &info, &type);
    orvek::local_irq_enable();
    k->sender = info.f.kill.pid;
    self->flags |= orvek::PF_KTHREAD;
    orvek::do_exit(0);
}

TEST_F(NsTest, InitOfANewPidNamespaceKillingItselfSeesItsOwnPid)
{
    run_user([] {
        self_kill k;
        int nr = spawn_pidns_child(kill_self_by_one, &k, CLONE_NEWPID);
        ASSERT_GT(nr, 1);
        // The record k is on this stack, so the child must have ended before it is read or goes
        // away.
        wait_for(nr);
        EXPECT_EQ(k.result, 0);
        EXPECT_EQ(k.sig, SIGUSR1);
        EXPECT_EQ(k.sender, 1);
    });
}

// An asynchronous I/O completion signalled to a process in a PID namespace
// below the sender's: the record names no sender, so nothing in it is
// rewritten for the receiver.
struct async_seen {
    // Set by the child once SIGUSR1 is blocked; the sender waits for it.
    bool ready = false;
    int sig = 0;
    int err = 0;
    unsigned addr = 0;
};

// Works as the receiving half of a handshake: block the signal, announce readiness, poll until it
// is pending, then dequeue it and copy out the error and the address.
int take_async_signal(void* arg)
{
    auto* a = static_cast<async_seen*>(arg);
    orvek::task_struct* self = orvek::current;
    self->flags &= ~orvek::PF_KTHREAD;  // keeps the information of its signals
    orvek::sigset_t blocked{};
    orvek::sigaddset(&blocked, SIGUSR1);
    orvek::set_current_blocked(&blocked);
    a->ready = true;
    // The signal is sent to a process, not to one thread, so it is expected in the shared queue.
    while (!orvek::sigismember(&self->signal->shared_pending.signal, SIGUSR1))
        orvek::schedule_timeout_uninterruptible(1);
    orvek::sigset_t others;
    orvek::sigfillset(&others);
    orvek::sigdelset(&others, SIGUSR1);
    orvek::kernel_siginfo info{};
    orvek::pid_type type;
    orvek::local_irq_disable();
    a->sig = orvek::dequeue_signal(self, &others, &info, &type);
    orvek::local_irq_enable();
    a->err = info.si_errno;
    a->addr = info.f.fault.addr;
    self->flags |= orvek::PF_KTHREAD;
    orvek::do_exit(0);
}

TEST_F(NsTest, AnAsyncIoSignalKeepsItsAddressInANamespaceBelowTheSender)
{
    run_user([] {
        async_seen a;
        int nr = spawn_pidns_child(take_async_signal, &a, CLONE_NEWPID);
        ASSERT_GT(nr, 1);
        // Sending earlier could reach the child before it has blocked SIGUSR1, and the signal
        // would not stay queued for it.
        while (!a.ready)
            orvek::schedule_timeout_uninterruptible(1);
        // The error code should arrive in si_errno and the address in the fault part of the
        // record; the child stores them as err and addr.
        EXPECT_EQ(orvek::kill_pid_usb_asyncio(SIGUSR1, -EIO, 0x12345678, orvek::find_vpid(nr), orvek::current_cred()),
                  0);
        wait_for(nr);
        EXPECT_EQ(a.sig, SIGUSR1);
        EXPECT_EQ(a.err, -EIO);
        EXPECT_EQ(a.addr, 0x12345678u);
    });
}

// One record serves every level of the nest. Each level waits for the one below before it exits,
// so the levels do not race on it.
struct nest {
    int depth = 0;
    long last_error = 0;
    int deepest = 0;
};

// Calls itself through a new thread in a new namespace, one level deeper each time, until the
// spawn fails. Each level overwrites deepest on the way down, so the last value is the greatest.
int nest_further(void* arg)
{
    auto* n = static_cast<nest*>(arg);
    int level = int(orvek::task_active_pid_ns(orvek::current)->level);
    n->deepest = level;
    // At level 32 this asks for level 33 and gets -ENOSPC; that thread alone stores last_error,
    // and the levels above then unwind through their waits.
    int nr = spawn_pidns_child(nest_further, arg, CLONE_NEWPID);
    if (nr < 0)
        n->last_error = nr;
    else
        wait_for(nr);
    orvek::do_exit(0);
}

TEST_F(NsTest, ThirtyThirdNestedPidNamespaceIsRefused)
{
    run_user([] {
        nest n;
        int nr = spawn_pidns_child(nest_further, &n, CLONE_NEWPID);
        ASSERT_GT(nr, 1);
        wait_for(nr);
        EXPECT_EQ(n.deepest, 32);
        EXPECT_EQ(n.last_error, -ENOSPC);
    });
}

// Shared by two tests: the exit test uses members, the reboot test uses cmd as input and
// killer_status as output.
struct family {
    int members[2] = {};
    int killer_status = -1;
    unsigned cmd = 0;
};

// A namespace init with two sleeping children; it ends when told to.
int init_with_children(void* arg)
{
    auto* f = static_cast<family*>(arg);
    // With no namespace flag the children join this init's namespace and take the next numbers, 2
    // and 3.
    for (int& m : f->members)
        m = spawn_pidns_child(sleep_until_killed, nullptr, 0);
    // The init does not wait for its children itself, so ending them is left to its exit.
    wait_for_kill();
    orvek::do_exit(0);
}

TEST_F(NsTest, InitExitKillsAndReapsItsNamespace)
{
    run_user([] {
        family f;
        int nr = spawn_pidns_child(init_with_children, &f, CLONE_NEWPID);
        ASSERT_GT(nr, 1);
        // Lets the init create both children and go to sleep before their numbers are read.
        orvek::schedule_timeout_uninterruptible(2);
        orvek::pid_namespace* ns = orvek::task_active_pid_ns(orvek::find_task_by_vpid(nr));
        ASSERT_NE(ns, &orvek::init_pid_ns);
        EXPECT_EQ(f.members[0], 2) << "numbers in the init's namespace";
        EXPECT_EQ(f.members[1], 3);
        // The field holds a flag and a count together: PIDNS_ADDING says new processes are still
        // admitted, and 3 counts the init and its two children.
        EXPECT_EQ(ns->pid_allocated, orvek::PIDNS_ADDING | 3u);
        // The init alone is told to go.
        orvek::send_sig(SIGKILL, orvek::find_task_by_vpid(nr), 1);
        wait_for(nr);
        // Its children went with it: nothing is left of the namespace.
        int left = 0;
        // A process in a nested namespace also has a number in the initial one, so this walk over
        // the initial numbers would find any that were left. ns_of_pid gives the deepest namespace
        // of each.
        for (orvek::pid* p = orvek::find_ge_pid(1, &orvek::init_pid_ns); p;
             p = orvek::find_ge_pid(orvek::pid_nr(p) + 1, &orvek::init_pid_ns))
            if (orvek::ns_of_pid(p) != &orvek::init_pid_ns)
                ++left;
        EXPECT_EQ(left, 0);
    });
}

int reboot_from_inside(void* arg)
{
    auto* f = static_cast<family*>(arg);
    orvek::pid_namespace* ns = orvek::task_active_pid_ns(orvek::current);
    // A refused command must leave the namespace running, or the second call would never be made.
    f->killer_status = orvek::reboot_pid_ns(ns, 0x12345);  // not a command
    orvek::reboot_pid_ns(ns, int(f->cmd));
    orvek::do_exit(1);  // not reached: the reboot ends the caller
}

int init_with_rebooter(void* arg)
{
    // The caller of the reboot is an ordinary member, so the init is ended from outside its own
    // thread while it sleeps.
    spawn_pidns_child(reboot_from_inside, arg, 0);
    wait_for_kill();
    orvek::do_exit(0);
}

TEST_F(NsTest, RebootInsideAChildNamespaceEndsItsInit)
{
    // Pairs each command with the signal the init's parent should see in the wait status.
    struct case_ {
        unsigned cmd;
        int signal;
    } cases[] = {{0x01234567u, SIGHUP}, {0xA1B2C3D4u, SIGHUP}, {0xCDEF0123u, SIGINT}, {0x4321FEDCu, SIGINT}};
    for (const case_& k : cases) {
        run_user([&] {
            family f;
            f.cmd = k.cmd;
            int nr = spawn_pidns_child(init_with_rebooter, &f, CLONE_NEWPID);
            ASSERT_GT(nr, 1);
            // The init leaves through do_exit(0), yet its status is the recorded signal:
            // 0xCDEF0123 gives SIGINT, so status is 2 and not 0.
            int status = wait_for(nr);
            EXPECT_EQ(f.killer_status, -EINVAL);
            EXPECT_EQ(status, k.signal) << "the init's exit reports the reboot's signal";
        });
    }
    // In the initial namespace the call returns 0 and ends nobody, so the caller carries on.
    run_user([] { EXPECT_EQ(orvek::reboot_pid_ns(&orvek::init_pid_ns, 0x01234567), 0); });
}

TEST_F(NsTest, CloneNewPidAfterUnshareAndChildrenNamespaceBeforeItsInit)
{
    run_user([] {
        // Unsharing changes where later children go; the caller keeps its own number and
        // namespace.
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWPID), 0);
        orvek::nsproxy* nsp = orvek::current->nsproxy;
        EXPECT_NE(nsp->pid_for_children, orvek::task_active_pid_ns(orvek::current));
        EXPECT_EQ(orvek::pidns_for_children_operations.get(orvek::current), nullptr) << "no init there yet";
        EXPECT_EQ(orvek::pidns_operations.get(orvek::current), &orvek::init_pid_ns.ns_base);
        // A second new namespace is refused while the one for children differs from the active
        // one. The null argument is never used, because report_ids does not start.
        EXPECT_EQ(spawn_pidns_child(report_ids, nullptr, CLONE_NEWPID), -EINVAL);
        seen s;
        // No CLONE_NEWPID here: the child enters the namespace made by the unshare.
        int nr = spawn_pidns_child(report_ids, &s, 0);
        ASSERT_GT(nr, 1);
        wait_for(nr);
        EXPECT_EQ(s.pid, 1) << "the first child is the new namespace's init";
    });
}

// hold_namespace writes target and join_other reads it. The initial result of 1 is neither success
// nor an error code.
struct joiner {
    orvek::pid_namespace* target = nullptr;
    int result = 1;
};

// In a sibling namespace: joining another sibling is refused.
int join_other(void* arg)
{
    auto* j = static_cast<joiner*>(arg);
    // Uses the live nsproxy rather than a copy, so the check after the install shows that a
    // refusal leaves it unchanged.
    orvek::nsset nss = {};
    nss.nsproxy = orvek::current->nsproxy;
    nss.cred = orvek::current_cred();
    orvek::pid_namespace* before = nss.nsproxy->pid_for_children;
    j->result = orvek::pidns_operations.install(&nss, &j->target->ns_base);
    EXPECT_EQ(nss.nsproxy->pid_for_children, before);
    orvek::do_exit(0);
}

// Publishes its namespace and then sleeps, which keeps an init alive in it for others to join.
int hold_namespace(void* arg)
{
    auto* j = static_cast<joiner*>(arg);
    j->target = orvek::task_active_pid_ns(orvek::current);
    wait_for_kill();
    orvek::do_exit(0);
}

TEST_F(NsTest, PidNamespaceJoinsOnlyTheActiveOneOrBelow)
{
    run_user([] {
        joiner j;
        int holder = spawn_pidns_child(hold_namespace, &j, CLONE_NEWPID);
        ASSERT_GT(holder, 1);
        orvek::schedule_timeout_uninterruptible(2);
        ASSERT_NE(j.target, nullptr);
        // Both children come from the initial namespace, so they sit side by side at level 1 and
        // neither is below the other.
        int other = spawn_pidns_child(join_other, &j, CLONE_NEWPID);
        wait_for(other);
        EXPECT_EQ(j.result, -EINVAL) << "a sibling namespace";

        // The caller's own descendant may be joined; only later children
        // are affected.
        orvek::get_pid_ns(j.target);
        orvek::nsset nss = {};
        // Flags of 0 give a separate nsproxy with the same namespaces, so the install can change
        // it without touching the one in use until the switch below.
        nss.nsproxy = orvek::create_new_namespaces(0, orvek::current, orvek::current_user_ns(), nullptr);
        ASSERT_FALSE(orvek::IS_ERR(nss.nsproxy));
        nss.cred = orvek::current_cred();
        EXPECT_EQ(orvek::pidns_operations.install(&nss, &j.target->ns_base), 0);
        EXPECT_EQ(nss.nsproxy->pid_for_children, j.target);
        orvek::switch_task_namespaces(orvek::current, nss.nsproxy);
        EXPECT_EQ(orvek::task_active_pid_ns(orvek::current), &orvek::init_pid_ns) << "the caller's pid stays";
        seen s;
        int nr = spawn_pidns_child(report_ids, &s, 0);
        ASSERT_GT(nr, 1);
        wait_for(nr);
        EXPECT_EQ(s.level, 1u);
        // The holder already has number 1 there, so the newcomer gets a larger one.
        EXPECT_GT(s.pid, 1);
        EXPECT_EQ(orvek::pidns_operations.get_parent(&j.target->ns_base), &orvek::init_pid_ns.ns_base);
        orvek::put_pid_ns(j.target);
        // The holder goes last: a namespace whose init has ended takes no new processes.
        orvek::send_sig(SIGKILL, orvek::find_task_by_vpid(holder), 1);
        wait_for(holder);
    });
}

TEST_F(NsTest, MemfdNoexecNeverLoosensBelowTheParent)
{
    orvek::pid_namespaces_init();
    orvek::ctl_table* t = orvek::find_sysctl_entry("vm", "memfd_noexec");
    ASSERT_NE(t, nullptr);
    struct body {
        static int run(void* arg)
        {
            auto* table = static_cast<orvek::ctl_table*>(arg);
            char buf[16];
            size_t len = sizeof(buf);
            // The length goes in as the buffer size, 16, and comes back as the bytes produced, 2
            // for the digit and the newline.
            orvek::loff_t pos = 0;
            EXPECT_EQ(table->proc_handler(table, 0, buf, &len, &pos), 0);
            EXPECT_EQ(std::string(buf, len), "1\n") << "at least the parent's scope";
            char zero[] = "0";
            // Length and position are both updated by the handler, so each call starts with them
            // set again; 1 leaves out the terminating zero.
            len = 1;
            pos = 0;
            // 0 is looser than the parent's 1 and is refused, while the 2 written next is stricter
            // and accepted.
            EXPECT_EQ(table->proc_handler(table, 1, zero, &len, &pos), -EINVAL);
            char two[] = "2";
            len = 1;
            pos = 0;
            EXPECT_EQ(table->proc_handler(table, 1, two, &len, &pos), 0);
            EXPECT_EQ(orvek::task_active_pid_ns(orvek::current)->memfd_noexec_scope, 2);
            orvek::do_exit(0);
        }
    };
    run_user([&] {
        // Set before the child's namespace exists, and put back to 0 at the end because the
        // initial namespace is shared with other tests.
        orvek::init_pid_ns.memfd_noexec_scope = 1;
        int nr = spawn_pidns_child(body::run, t, CLONE_NEWPID);
        ASSERT_GT(nr, 1);
        wait_for(nr);
        EXPECT_EQ(orvek::init_pid_ns.memfd_noexec_scope, 1);
        orvek::init_pid_ns.memfd_noexec_scope = 0;
    });
}

}  // namespace
