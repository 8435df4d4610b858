// Namespace sets: sharing at fork, the errors of unshare and clone, setns
// through pidfds, and the per-namespace "user" tables.
#include <orvek/anon_inodes.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/sysctl.h>
#include <orvek/utsname.h>

#include "ns_support.h"

namespace {

using ns_test::NsTest;

// Returns the child's pid or a negative error. The low byte of the flags holds the exit signal,
// and SIGCHLD there lets an ordinary wait find the child.
int spawn_child(int (*fn)(void*), void* arg, unsigned long flags)
{
    return orvek::kernel_thread(fn, arg, "nsproxy", flags | SIGCHLD);
}

// Waits until the child has ended and collects it. Tests whose child uses a structure on their
// stack must do this before that structure goes out of scope.
void reap(int nr) { EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr); }

// Shared by parent and child and kept on the parent's stack. The child fills in the first two
// fields, and the parent sets release to let it end.
struct observed {
    orvek::nsproxy* nsp = nullptr;
    int count = 0;
    volatile bool release = false;
};

int look_and_wait(void* arg)
{
    auto* o = static_cast<observed*>(arg);
    o->nsp = orvek::current->nsproxy;
    // Read by the child itself, so the count includes the reference the child holds.
    o->count = int(orvek::refcount_read(&o->nsp->count));
    while (!o->release) {
        orvek::set_current_state(orvek::TASK_INTERRUPTIBLE);
        // The state is set before release is tested again. If the parent sets the flag and wakes
        // the child in between, the state is back to running and schedule() does not leave it
        // asleep for good.
        if (!o->release)
            orvek::schedule();
        orvek::__set_current_state(orvek::TASK_RUNNING);
    }
    orvek::do_exit(0);
}

// The flag is set before the wake-up, or the child could find it still false and go back to sleep.
// The pid stays valid for the lookup because the child has not been reaped yet.
void let_go(observed& o, int nr)
{
    o.release = true;
    orvek::wake_up_process(orvek::find_task_by_vpid(nr));
    reap(nr);
}

TEST_F(NsTest, ForkWithoutNamespaceFlagsSharesTheSet)
{
    run_user([] {
        orvek::nsproxy* mine = orvek::current->nsproxy;
        int before = int(orvek::refcount_read(&mine->count));
        observed o;
        int nr = spawn_child(look_and_wait, &o, 0);
        ASSERT_GT(nr, 1);
        // Sleeping for a tick lets the child run and fill in the structure before it is read.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(o.nsp, mine);
        EXPECT_EQ(o.count, before + 1);
        let_go(o, nr);
        EXPECT_EQ(int(orvek::refcount_read(&mine->count)), before) << "the child's reference went with it";

        // A new set for CLONE_NEWUTS, and the old one keeps its count.
        observed u;
        nr = spawn_child(look_and_wait, &u, CLONE_NEWUTS);
        ASSERT_GT(nr, 1);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_NE(u.nsp, mine);
        // The child alone holds the new set, while the namespaces that no flag named are shared
        // with the old one, as the pid namespace below shows.
        EXPECT_EQ(u.count, 1);
        EXPECT_NE(u.nsp->uts_ns, mine->uts_ns);
        EXPECT_EQ(u.nsp->pid_for_children, mine->pid_for_children);
        EXPECT_EQ(int(orvek::refcount_read(&mine->count)), before);
        let_go(u, nr);
    });
}

// The child ends as soon as it gets to run, so the parent has nothing to release and just reaps
// it.
int never_runs(void*) { orvek::do_exit(0); }

TEST_F(NsTest, UnshareAndCloneErrors)
{
    run_user([] {
        // The two calls are listed apart because they read the flags differently: unshare rejects
        // bits it does not know, while clone takes the low byte as a signal number.
        struct case_ {
            unsigned long flags;
            long unshare_result;
            long clone_result;  // 1: a child is made
        } cases[] = {
            {CLONE_NEWTIME, -EINVAL, 1},  // for clone the bit is part of the exit signal
            {CLONE_NEWIPC, 0, 1},
            {CLONE_NEWNET, 0, 1},
            {CLONE_NEWNS, 0, 1},  // the fixture has the VFS with the initial mount namespace
            {CLONE_NEWIPC | CLONE_SYSVSEM, 0, -EINVAL},  // an undo list belongs to one namespace
            {CLONE_NEWCGROUP, 0, 1},
            {0x1, -EINVAL, 1},
        };
        for (const case_& k : cases) {
            // Read again for every row, because each successful unshare gives the caller another
            // set and the following rows start from it.
            orvek::nsproxy* before = orvek::current->nsproxy;
            EXPECT_EQ(orvek::ksys_unshare(k.flags), k.unshare_result) << std::hex << k.flags;
            if (k.unshare_result) {
                EXPECT_EQ(orvek::current->nsproxy, before) << "nothing changed";
            }
            // The low byte is masked out to leave room for SIGCHLD, so a row whose bits all lie
            // there, such as 0x1, makes a plain child.
            int nr = spawn_child(never_runs, nullptr, k.flags & ~0xffUL);
            if (k.clone_result == 1) {
                ASSERT_GT(nr, 1) << std::hex << k.flags;
                reap(nr);
            } else {
                EXPECT_EQ(nr, k.clone_result) << std::hex << k.flags;
            }
        }
        // A new mount namespace refused at a later step leaves the
        // caller's root and working directory where they were.
        orvek::vfsmount* root = orvek::current->fs->root.mnt;
        orvek::vfsmount* pwd = orvek::current->fs->pwd.mnt;
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWNS | CLONE_NEWTIME), -EINVAL);
        EXPECT_EQ(orvek::current->fs->root.mnt, root);
        EXPECT_EQ(orvek::current->fs->pwd.mnt, pwd);
        // CLONE_NEWCGROUP alone makes a new set in which nothing changed.
        orvek::nsproxy* before = orvek::current->nsproxy;
        ASSERT_EQ(orvek::ksys_unshare(CLONE_NEWCGROUP), 0);
        orvek::nsproxy* after = orvek::current->nsproxy;
        EXPECT_NE(after, before);
        // No row of the table made a new UTS or pid namespace, so both must still be the initial
        // ones after all these sets.
        EXPECT_EQ(after->uts_ns, &orvek::init_uts_ns);
        EXPECT_EQ(after->pid_for_children, &orvek::init_pid_ns);
    });
}

TEST_F(NsTest, UnshareNeedsCapSysAdminInTheRightNamespace)
{
    run_user([] {
        // All capabilities go, so the first unshare has nothing to rely on in the initial
        // namespace.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWUTS), -EPERM);
        EXPECT_EQ(orvek::current->nsproxy->uts_ns, &orvek::init_uts_ns);
        // Together with a new user namespace the check is made there, where
        // the caller holds every capability.
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWUSER | CLONE_NEWUTS), 0);
        orvek::uts_namespace* uts = orvek::current->nsproxy->uts_ns;
        EXPECT_NE(uts, &orvek::init_uts_ns);
        // The new UTS namespace belongs to the new user namespace, so the user namespace has to be
        // made first when both flags are given.
        EXPECT_EQ(uts->user_ns, orvek::current_user_ns());
        EXPECT_EQ(orvek::current_user_ns()->parent, &orvek::init_user_ns);
        EXPECT_EQ(orvek::current_user_ns()->owner, 1000u);
        EXPECT_EQ(orvek::current_cred()->ucounts->ns, orvek::current_user_ns()) << "accounting rebound";
        // The name it sets is seen in that namespace only.
        ns_test::put_str(ns_test::UBASE, "inside");
        // The name is stored without a terminating zero, and its length of 6 is passed along.
        EXPECT_EQ(ns_test::call(orvek::sys_sethostname, ns_test::UBASE, 6), 0);
        EXPECT_STREQ(orvek::utsname()->nodename, "inside");
        EXPECT_STRNE(orvek::init_uts_ns.name.nodename, "inside");
    });
}

// ---- setns ---------------------------------------------------------------

long setns(int fd, unsigned flags) { return ns_test::call(orvek::sys_setns, unsigned(fd), flags); }

// Returns an int, so it cannot use a fatal ASSERT. After a failure the test goes on with a
// negative descriptor.
int pidfd_of(int nr)
{
    long fd = orvek::ksys_pidfd_open(nr, 0);
    EXPECT_GE(fd, 0);
    return int(fd);
}

// What the waiting child reports about itself. The pointers are borrowed from the child's own set
// and credentials, and the tests use them while it is still waiting.
struct target {
    volatile bool release = false;
    orvek::uts_namespace* uts = nullptr;
    orvek::user_namespace* user = nullptr;
    orvek::net* net = nullptr;
};

// A process in its own user and UTS namespaces, waiting.
int target_body(void* arg)
{
    auto* t = static_cast<target*>(arg);
    // A kernel thread has no address space; the verdict a user-dumpable
    // one leaves is what makes it a process another may inspect.
    orvek::current->dumpable_at_exit = true;
    // The fields are filled in before the wait loop, so the parent may read them once it has slept
    // for a tick.
    t->user = orvek::current_user_ns();
    t->uts = orvek::current->nsproxy->uts_ns;
    t->net = orvek::current->nsproxy->net_ns;
    // The same wait as in look_and_wait: state first, then the second look at the flag, so that no
    // wake-up is lost.
    while (!t->release) {
        orvek::set_current_state(orvek::TASK_INTERRUPTIBLE);
        if (!t->release)
            orvek::schedule();
        orvek::__set_current_state(orvek::TASK_RUNNING);
    }
    orvek::do_exit(0);
}

// An empty table that marks a file as neither a namespace file nor a pidfd. It has static storage
// because the open file keeps pointing to it.
const orvek::file_operations plain_fops = {};

TEST_F(NsTest, SetnsErrorTable)
{
    run_user([] {
        target t;
        int nr = spawn_child(target_body, &t, CLONE_NEWUSER | CLONE_NEWUTS);
        ASSERT_GT(nr, 1);
        orvek::schedule_timeout_uninterruptible(1);
        int pfd = pidfd_of(nr);

        EXPECT_EQ(setns(-1, 0), -EBADF);
        EXPECT_EQ(setns(900, 0), -EBADF);
        // An open file gets its descriptor in two steps: a number is reserved, then fd_install
        // puts the file there and the descriptor table takes over the reference.
        orvek::file* f = orvek::anon_inode_getfile("[plain]", &plain_fops, nullptr, 0);
        ASSERT_FALSE(orvek::IS_ERR(f));
        int plain = orvek::get_unused_fd_flags(0);
        ASSERT_GE(plain, 0);
        orvek::fd_install(unsigned(plain), f);
        EXPECT_EQ(setns(plain, CLONE_NEWUTS), -EINVAL) << "not a namespace file or pidfd";
        EXPECT_EQ(setns(pfd, 0), -EINVAL) << "a pidfd needs flags";
        EXPECT_EQ(setns(pfd, CLONE_NEWTIME), -EINVAL);
        // One flag that is not accepted refuses the whole call, even next to a valid one.
        EXPECT_EQ(setns(pfd, CLONE_NEWUTS | CLONE_NEWCGROUP), -EINVAL);

        // Joining the user namespace first gives the capability the UTS
        // join needs there.
        orvek::nsproxy* before = orvek::current->nsproxy;
        EXPECT_EQ(setns(pfd, CLONE_NEWUSER | CLONE_NEWUTS), 0);
        EXPECT_EQ(orvek::current_user_ns(), t.user);
        EXPECT_EQ(orvek::current->nsproxy->uts_ns, t.uts);
        EXPECT_NE(orvek::current->nsproxy, before);
        EXPECT_EQ(setns(pfd, CLONE_NEWUSER), -EINVAL) << "already in that user namespace";

        // The child stays alive up to this point, because the joins above look up its namespaces
        // through the pidfd.
        t.release = true;
        orvek::wake_up_process(orvek::find_task_by_vpid(nr));
        reap(nr);
        // The pidfd is still open after the process was reaped, so the error is about the process
        // and not the descriptor.
        EXPECT_EQ(setns(pfd, CLONE_NEWUTS), -ESRCH) << "the process is gone";
    });
}

TEST_F(NsTest, SetnsIntoAForeignUtsNamespaceNeedsItsCapability)
{
    run_user([] {
        // t has a UTS namespace of its own, and home keeps the initial one, so its pidfd serves as
        // the way back.
        target t, home;
        int nr = spawn_child(target_body, &t, CLONE_NEWUTS);
        ASSERT_GT(nr, 1);
        // Made before the caller joins the other namespace: a child forked without flags shares
        // the caller's set, which would no longer be the initial one afterwards.
        int home_nr = spawn_child(target_body, &home, 0);
        ASSERT_GT(home_nr, 1);
        orvek::schedule_timeout_uninterruptible(1);
        int pfd = pidfd_of(nr);
        EXPECT_EQ(setns(pfd, CLONE_NEWUTS), 0);
        EXPECT_EQ(orvek::current->nsproxy->uts_ns, t.uts);
        // Without CAP_SYS_ADMIN the caller may not join the initial one
        // back.
        EXPECT_EQ(home.uts, &orvek::init_uts_ns);
        int home_fd = pidfd_of(home_nr);
        orvek::cred* c = orvek::prepare_creds();
        // Clearing the effective set is enough, as the permission check looks at that one.
        c->cap_effective = 0;
        orvek::commit_creds(c);
        EXPECT_EQ(setns(home_fd, CLONE_NEWUTS), -EPERM);
        // The refused join must leave the caller in the namespace it had joined before.
        EXPECT_EQ(orvek::current->nsproxy->uts_ns, t.uts);
        home.release = true;
        orvek::wake_up_process(orvek::find_task_by_vpid(home_nr));
        reap(home_nr);
        t.release = true;
        orvek::wake_up_process(orvek::find_task_by_vpid(nr));
        reap(nr);
    });
}

TEST_F(NsTest, SetnsThroughAPidfdJoinsTheNetworkNamespace)
{
    run_user([] {
        target t, home;
        int nr = spawn_child(target_body, &t, CLONE_NEWNET);
        ASSERT_GT(nr, 1);
        int home_nr = spawn_child(target_body, &home, 0);
        ASSERT_GT(home_nr, 1);
        orvek::schedule_timeout_uninterruptible(1);
        ASSERT_NE(t.net, &orvek::init_net);
        EXPECT_EQ(home.net, &orvek::init_net);
        int pfd = pidfd_of(nr);
        int home_fd = pidfd_of(home_nr);
        // The child was made with CLONE_NEWNET alone and still shares the caller's UTS namespace,
        // so that half of the join changes nothing visible.
        EXPECT_EQ(setns(pfd, CLONE_NEWNET | CLONE_NEWUTS), 0);
        EXPECT_EQ(orvek::current->nsproxy->net_ns, t.net);
        EXPECT_EQ(orvek::refcount_read(&t.net->ns.count), 2u) << "the child's set and the caller's";
        EXPECT_EQ(setns(home_fd, CLONE_NEWNET), 0);
        EXPECT_EQ(orvek::current->nsproxy->net_ns, &orvek::init_net);
        // Going back to the initial namespace drops the caller's reference, and the one left is
        // the waiting child's.
        EXPECT_EQ(orvek::refcount_read(&t.net->ns.count), 1u);
        home.release = true;
        orvek::wake_up_process(orvek::find_task_by_vpid(home_nr));
        reap(home_nr);
        t.release = true;
        orvek::wake_up_process(orvek::find_task_by_vpid(nr));
        reap(nr);
    });
}

// ---- The "user" tables -----------------------------------------------------

TEST_F(NsTest, UserTablesAreSeenInTheirNamespaceOnlyAndWritableWithCapSysResource)
{
    run_user([] {
        orvek::user_namespace_sysctl_init();
        // The root is found through the initial namespace's own directory. Lookups below go
        // through this same root and give the table of the namespace the caller is in.
        orvek::ctl_table_root* root = orvek::init_user_ns.sysctl_set.dir.header.root;
        ASSERT_NE(root, nullptr);
        orvek::umode_t mode = 0;
        orvek::ctl_table* t = orvek::sysctl_set_find_entry(root, "user", "max_pid_namespaces", &mode);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data, &orvek::init_user_ns.ucount_max[orvek::UCOUNT_PID_NAMESPACES]);
        EXPECT_EQ(mode, 0666) << "CAP_SYS_RESOURCE: the owner's bits for everyone";
        EXPECT_NE(orvek::sysctl_set_find_entry(root, "user", "max_inotify_watches", &mode), nullptr);

        orvek::cred* c = orvek::prepare_creds();
        c->cap_effective &= ~orvek::cap_to_mask(orvek::CAP_SYS_RESOURCE);
        orvek::commit_creds(c);
        // The mode is worked out for the caller at lookup time, so the entry has to be looked up
        // again after the credentials changed.
        ASSERT_NE(orvek::sysctl_set_find_entry(root, "user", "max_pid_namespaces", &mode), nullptr);
        EXPECT_EQ(mode, 0444) << "read-only without it";
        // A copy, so that the registered table keeps its mode. The others' digit of 0647 is 7, of
        // which the read bit 4 alone is kept and given to all three classes: 0444.
        orvek::ctl_table others_write = *t;
        others_write.mode = 0647;
        EXPECT_EQ(root->permissions(orvek::init_user_ns.sysctl_header, &others_write), 0444)
            << "only the others' read bit is given to all";

        // In a new namespace the task sees that namespace's table only.
        orvek::user_namespace* ns1 = ns_test::enter_new_user_ns();
        t = orvek::sysctl_set_find_entry(root, "user", "max_pid_namespaces", &mode);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data, &ns1->ucount_max[orvek::UCOUNT_PID_NAMESPACES]);
        EXPECT_EQ(mode, 0666);
        // A new namespace starts at the largest int, so it sets no practical limit of its own.
        EXPECT_EQ(ns1->ucount_max[orvek::UCOUNT_PID_NAMESPACES], 2147483647);
        char text[] = "7";
        size_t len = 1;
        orvek::loff_t pos = 0;
        // The second argument makes this a write. Length and position are passed by address and
        // may be changed by the handler, so both are set again before the next call.
        EXPECT_EQ(t->proc_handler(t, 1, text, &len, &pos), 0);
        EXPECT_EQ(ns1->ucount_max[orvek::UCOUNT_PID_NAMESPACES], 7);
        // One more than 2147483647, the largest value the entry accepts.
        char big[] = "2147483648";
        len = 10;
        pos = 0;
        EXPECT_EQ(t->proc_handler(t, 1, big, &len, &pos), -EINVAL) << "above the maximum";
        // Visibility follows the caller's present namespace: it is now in ns1, so the initial set
        // is hidden from it and its own is seen.
        EXPECT_FALSE(ns1->sysctl_set.is_seen(&orvek::init_user_ns.sysctl_set));
        EXPECT_TRUE(ns1->sysctl_set.is_seen(&ns1->sysctl_set));
    });
}

}  // namespace
