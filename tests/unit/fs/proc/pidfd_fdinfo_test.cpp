// The fdinfo of a pidfd: the pid's number as the /proc instance the file
// was opened through sees it, then its numbers in the namespaces below;
// -1 once the process has been reaped.
#include <string>

#include <gtest/gtest.h>

#include <orvek/fdtable.h>
#include <orvek/mount.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/syscalls.h>

#include "lib/anon_inode_support.h"
#include "pid_support.h"

namespace {

using namespace orvek;
class ProcPidfd : public pid_support::ProcFixture {
protected:
    void SetUp() override
    {
        ProcFixture::SetUp();
        // pidfds are anonymous-inode files; new PID namespaces take their
        // records from a cache made at the subsystem level of start-up.
        anon_test::ensure_anon_inodes(false);
        pid_namespaces_init();
    }
    // The pidfd's own lines of <pid>/fdinfo/<fd>, after the generic ones,
    // read through mnt.
    std::string pidfd_lines(orvek::vfsmount* mnt, const std::string& pid, long fd)
    {
        std::string text = read_via(mnt, pid + "/fdinfo/" + std::to_string(fd));
        size_t at = text.find("\nPid:");
        return at == std::string::npos ? text : text.substr(at + 1);
    }
};

void wait_for_kill()
{
    while (!fatal_signal_pending(current)) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!fatal_signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

int hold_until_killed(void*)
{
    wait_for_kill();
    do_exit(0);
}

int start(int (*fn)(void*), void* arg, unsigned long flags)
{
    return kernel_thread(fn, arg, "pidfd-fdinfo", flags | SIGCHLD);
}

void kill_and_reap(int nr)
{
    task_struct* t = find_task_by_vpid(nr);
    ASSERT_NE(t, nullptr);
    send_sig(SIGKILL, t, 1);
    EXPECT_EQ(kernel_wait4(nr, nullptr, 0, nullptr), nr);
}

std::string expected(int nr, const std::string& nspid)
{
    return "Pid:\t" + std::to_string(nr) + "\nNSpid:\t" + nspid + "\n";
}

TEST_F(ProcPidfd, ShowsThePidUntilTheProcessIsReaped)
{
    int nr = start(hold_until_killed, nullptr, 0);
    ASSERT_GT(nr, 1);
    long fd = ksys_pidfd_open(nr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pidfd_lines(m, "self", fd), expected(nr, std::to_string(nr)));
    kill_and_reap(nr);
    EXPECT_EQ(pidfd_lines(m, "self", fd), "Pid:\t-1\nNSpid:\t-1\n");
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
}

// The init of a new PID namespace: a child in it, a pidfd of that child,
// and an instance of "proc" made inside the namespace.
struct ns_view {
    int child_nr = 0;
    int child_global_nr = 0;
    long fd = -1;
    vfsmount* proc = nullptr;
    volatile bool ready = false;
};

int ns_init(void* arg)
{
    auto* v = static_cast<ns_view*>(arg);
    v->child_nr = start(hold_until_killed, nullptr, 0);
    task_struct* child = find_task_by_vpid(v->child_nr);
    if (child)
        v->child_global_nr = __task_pid_nr_ns(child, PIDTYPE_PID, &init_pid_ns);
    v->fd = ksys_pidfd_open(v->child_nr, 0);
    v->proc = procfs_read::mount();
    v->ready = true;
    wait_for_kill();
    do_exit(0);
}

TEST_F(ProcPidfd, NumbersFollowTheInstanceTheFileWasOpenedThrough)
{
    ns_view v;
    int nr = start(ns_init, &v, CLONE_NEWPID);
    ASSERT_GT(nr, 1);
    for (int i = 0; i < 1000 && !v.ready; i++)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(v.ready);
    ASSERT_NE(v.proc, nullptr);
    ASSERT_GE(v.fd, 0);
    EXPECT_EQ(v.child_nr, 2) << "the namespace's init is 1";
    // The same descriptor of the namespace's init, read by this task from
    // outside: through the namespace's own instance it is the child's
    // number there, one level; through this task's instance the global
    // number, then the number one level down.
    EXPECT_EQ(pidfd_lines(v.proc, "1", v.fd), expected(2, "2"));
    EXPECT_EQ(pidfd_lines(m, std::to_string(nr), v.fd),
              expected(v.child_global_nr, std::to_string(v.child_global_nr) + "\t2"));
    kern_unmount(v.proc);
    kill_and_reap(nr);
}

}  // namespace
