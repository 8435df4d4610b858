// pidfds: pidfd_open's checks, the file (its fdinfo is read through /proc),
// polling for the end of a thread group, CLONE_PIDFD, and pidfd_getfd with
// its access check.
#include <fcntl.h>
#include <sys/epoll.h>

#include <string>

#include <gtest/gtest.h>

#include <orvek/anon_inodes.h>
#include <orvek/arch/pgtable.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/page_layout.h>
#include <orvek/uaccess.h>

#include "task_support.h"

namespace {

using task_test::TaskTest;

// A child that sleeps until its flag is raised, then exits with 3.
int sleep_until_released(void* arg)
{
    // The flag is written by another task, so it is read through a volatile pointer and fetched
    // again on each pass of the loop.
    auto* released = static_cast<volatile bool*>(arg);
    while (!*released) {
        // The state must change before the flag is read again: a wake-up arriving after that read
        // makes the task runnable again, so schedule() returns. With the order reversed, a wake-up
        // between the read and the state change would be lost and the task would sleep on.
        orvek::set_current_state(orvek::TASK_UNINTERRUPTIBLE);
        if (!*released)
            orvek::schedule();
        // Needed for the pass that skips schedule() because the flag rose in between; the task
        // would otherwise go on to do_exit still marked as sleeping.
        orvek::__set_current_state(orvek::TASK_RUNNING);
    }
    // Parents see this code as the wait status 0x300, which is 3 << 8, and as a plain 3 in the
    // siginfo of waitid.
    orvek::do_exit(orvek::exit_status_code(3));
}

// Returns what kernel_clone returns: the child's number, or a negative errno with no child made.
// The argument is handed to fn as it is, so whatever it points to must outlive the child's use of
// it.
long clone_child(orvek::u64 flags, int (*fn)(void*), void* arg, int __user* pidfd = nullptr)
{
    orvek::kernel_clone_args args = {};
    args.flags = flags;
    // A thread sends its parent no signal. A process needs SIGCHLD here, because a wait without
    // special options looks for children that end with that signal.
    args.exit_signal = (flags & CLONE_THREAD) ? 0 : SIGCHLD;
    args.pidfd = pidfd;
    args.fn = fn;
    args.fn_arg = arg;
    // The child starts in fn as a kernel thread and has no user memory of its own.
    args.kthread = 1;
    return orvek::kernel_clone(&args);
}

// Raises the flag before the wake-up, since the sleeper rereads it on waking and would go back to
// sleep if it were still false. A number with no task is passed over.
void release(volatile bool* flag, int nr)
{
    *flag = true;
    orvek::task_struct* t = orvek::find_task_by_vpid(nr);
    if (t)
        orvek::wake_up_process(t);
    // Sleeping for a tick gives the woken task the processor. Callers count on it having exited by
    // the time this returns, as when they check for a zombie or a readable pidfd.
    orvek::schedule_timeout_uninterruptible(1);
}

// Calls the file's poll operation directly, holding a reference to the file meanwhile. Without a
// table it just reads the current mask; with one, the operation also queues the caller through
// queue_proc.
orvek::__poll_t poll_fd(int fd, orvek::poll_table* pt = nullptr)
{
    orvek::file* f = orvek::fget(unsigned(fd));
    EXPECT_NE(f, nullptr);
    if (!f)
        return 0;
    orvek::__poll_t mask = f->f_op->poll(f, pt);
    orvek::fput(f);
    return mask;
}

// Set where a test body ran to its end.
bool body_done;

TEST_F(TaskTest, PidfdOpenChecksItsArguments)
{
    // A failed ASSERT leaves just the lambda, not the test, so the flag is cleared here, set on
    // the body's last line and checked after the run.
    body_done = false;
    run_in_thread([] {
        // Static storage keeps the flags valid for the children even if an ASSERT leaves the
        // lambda early. They are reset by hand because a static is initialised once, not on every
        // run.
        static volatile bool child_go, thread_go;
        child_go = false;
        thread_go = false;
        long child = clone_child(0, sleep_until_released, const_cast<bool*>(&child_go));
        ASSERT_GT(child, 1);
        // CLONE_THREAD requires CLONE_SIGHAND, which in turn requires CLONE_VM. The caller is the
        // test thread, so the new thread joins the test thread's group and not the child's.
        long thread = clone_child(CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, sleep_until_released,
                                  const_cast<bool*>(&thread_go));
        ASSERT_GT(thread, 1);

        struct refusal {
            long pid;
            unsigned flags;
            long expected;
        };
        const refusal refusals[] = {
            {child, 1, -EINVAL},                // an unknown flag
            {child, O_CLOEXEC, -EINVAL},        // always set, never asked for
            {0, 0, -EINVAL},
            {-1, 0, -EINVAL},
            {30000, 0, -ESRCH},                 // no such process
            {thread, 0, -EINVAL},               // a thread that leads no group
        };
        // EXPECT lets the remaining rows run after a mismatch, and the streamed pid and flags tell
        // which row failed.
        for (const refusal& r : refusals)
            EXPECT_EQ(orvek::ksys_pidfd_open(int(r.pid), r.flags), r.expected) << r.pid << " " << r.flags;

        int fd = int(orvek::ksys_pidfd_open(int(child), 0));
        ASSERT_GE(fd, 0);
        // Unlike the two flags refused above, O_NONBLOCK is accepted, and it shows up in f_flags
        // below.
        int nonblock = int(orvek::ksys_pidfd_open(int(child), O_NONBLOCK));
        ASSERT_GE(nonblock, 0);
        orvek::file* f = orvek::fget(unsigned(fd));
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name), "[pidfd]");
        EXPECT_EQ(f->f_flags, unsigned(O_RDWR));
        EXPECT_EQ(f->f_mode, orvek::FMODE_READ | orvek::FMODE_WRITE | orvek::FMODE_OPENED);
        // A pidfd refers to the pid object, not to the task, which is why it can stay open after
        // the task is gone.
        EXPECT_EQ(orvek::pidfd_pid(f), orvek::find_vpid(int(child)));
        orvek::fput(f);
        f = orvek::fget(unsigned(nonblock));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->f_flags, unsigned(O_RDWR | O_NONBLOCK));
        orvek::fput(f);
        orvek::files_struct* files = orvek::current->files;
        // The bitmap's first word has one bit per descriptor, so descriptor 3 is tested with 1u <<
        // 3, or 8. The test needs fd to be below 32.
        EXPECT_TRUE(orvek::files_fdtable(files)->close_on_exec[0] & (1u << fd)) << "pidfds are closed at exec";

        release(&thread_go, int(thread));
        release(&child_go, int(child));
        // A zombie still has its pidfds and may get new ones.
        int zombie_fd = int(orvek::ksys_pidfd_open(int(child), 0));
        EXPECT_GE(zombie_fd, 0);
        int status = 0;
        EXPECT_EQ(orvek::kernel_wait4(int(child), &status, 0, nullptr), child);
        // The exit code sits in bits 8 to 15, so 3 becomes 0x300; the zero low bits mean that no
        // signal ended the child.
        EXPECT_EQ(status, 0x300);
        // Reaping frees the number for lookups even though three pidfds of the child are still
        // open.
        EXPECT_EQ(orvek::ksys_pidfd_open(int(child), 0), -ESRCH) << "reaped";

        for (int d : {fd, nonblock, zombie_fd})
            EXPECT_EQ(orvek::close_fd(unsigned(d)), 0);
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), -EBADF);
        body_done = true;
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

// A poller's wait entry on the pidfd's queue, and whether it was woken.
struct poller {
    // The table and the wait entry are embedded so that the callbacks, which are handed a pointer
    // to one of them, can get back to the poller with container_of. The poller must outlive its
    // place on the queue.
    orvek::poll_table pt;
    orvek::wait_entry entry;
    orvek::waitqueue_head* queue = nullptr;
    bool woken = false;
};

// Records the wake-up and leaves the entry queued, so whoever added it has to remove it. Returning
// 0 reports that no task was woken.
int poller_wake(orvek::wait_entry* e, unsigned, int, void*)
{
    container_of(e, poller, entry)->woken = true;
    return 0;
}

// Called from inside the file's poll operation with the queue to wait on. The queue is remembered
// so that the test can check which one it was and later take the entry off it.
void poller_queue(orvek::file*, orvek::waitqueue_head* q, orvek::poll_table* pt)
{
    auto* p = container_of(pt, poller, pt);
    p->queue = q;
    orvek::init_waitqueue_func_entry(&p->entry, poller_wake);
    orvek::add_wait_queue(q, &p->entry);
}

// A process whose leader starts a thread and exits at once.
volatile bool last_thread_go;
// The clone is made by the child itself, so the thread joins the child's group. The check is an
// EXPECT because ASSERT returns without a value and would not compile in a function returning int.
int leader_leaves_a_thread(void*)
{
    long t = clone_child(CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, sleep_until_released,
                         const_cast<bool*>(&last_thread_go));
    EXPECT_GT(t, 1);
    // Ends the calling task alone: the leader becomes a zombie while its thread sleeps on, keeping
    // the group alive.
    orvek::do_exit(0);
}

TEST_F(TaskTest, PidfdIsReadableOnceTheWholeGroupExited)
{
    body_done = false;
    run_in_thread([] {
        // Cleared before the child exists, because the thread it starts reads the flag as soon as
        // it runs.
        last_thread_go = false;
        long child = clone_child(0, leader_leaves_a_thread, nullptr);
        ASSERT_GT(child, 1);
        int fd = int(orvek::ksys_pidfd_open(int(child), 0));
        ASSERT_GE(fd, 0);
        poller p;
        p.pt = {.queue_proc = poller_queue, .key = 0};
        // The table is passed on this first poll alone. The later polls pass none, so the entry is
        // not queued a second time.
        EXPECT_EQ(poll_fd(fd, &p.pt), 0u);
        EXPECT_EQ(p.queue, &orvek::find_vpid(int(child))->wait_pidfd);

        // One tick lets the child run, start its thread and exit.
        orvek::schedule_timeout_uninterruptible(1);
        orvek::task_struct* leader = orvek::find_task_by_vpid(int(child));
        ASSERT_NE(leader, nullptr);
        EXPECT_EQ(leader->exit_state, orvek::EXIT_ZOMBIE);
        EXPECT_EQ(poll_fd(fd), 0u) << "a thread of the group still runs";
        EXPECT_FALSE(p.woken);

        // The thread's number was returned inside the child, so the test finds the thread by
        // stepping on from the leader, which stays listed while it is a zombie.
        orvek::task_struct* last = orvek::next_thread(leader);
        release(&last_thread_go, last->pid);
        EXPECT_TRUE(p.woken) << "the end of the group wakes the pollers";
        EXPECT_EQ(poll_fd(fd), orvek::__poll_t(EPOLLIN | EPOLLRDNORM));
        // The entry lives on this stack and the queue belongs to the child's pid, so it is
        // unlinked while both still exist.
        orvek::remove_wait_queue(p.queue, &p.entry);

        EXPECT_EQ(orvek::kernel_wait4(int(child), nullptr, 0, nullptr), child);
        EXPECT_EQ(poll_fd(fd), orvek::__poll_t(EPOLLIN | EPOLLRDNORM)) << "and stays so once reaped";
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), 0);
        body_done = true;
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

// Start of the single page that map_user_page maps; tests place their user data at it or at a
// small offset, such as USER_PAGE + 64 = 0x10000040.
constexpr unsigned long USER_PAGE = 0x10000000;

// Gives the running thread one page of user memory at USER_PAGE.
void map_user_page()
{
    // The page directory is installed by hand because the test thread has no address space. Tests
    // that call this set page_dir back to 0 before they end. A failed ASSERT here returns to the
    // caller, which carries on.
    unsigned long pgdir = orvek::host_pgdir_alloc();
    orvek::current->thread.page_dir = pgdir;
    ASSERT_EQ(orvek::host_user_map(pgdir, USER_PAGE, orvek::PAGE_SIZE,
                                   orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED),
              0);
}

TEST_F(TaskTest, ClonePidfdStoresADescriptorForTheChild)
{
    body_done = false;
    run_in_thread([] {
        map_user_page();
        auto* upidfd = reinterpret_cast<int __user*>(USER_PAGE);
        static volatile bool go;
        go = false;

        // The null argument is never used as long as the clone is refused; a child that did start
        // would read its flag through it.
        EXPECT_EQ(clone_child(CLONE_PIDFD | CLONE_DETACHED, sleep_until_released, nullptr, upidfd), -EINVAL);
        EXPECT_EQ(clone_child(CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_PIDFD, sleep_until_released, nullptr,
                              upidfd),
                  -EINVAL);
        // The legacy call passes one address for both the pidfd and the id.
        EXPECT_EQ(orvek::__do_sys_clone(CLONE_PIDFD | CLONE_PARENT_SETTID | SIGCHLD, 0, upidfd, 0, nullptr), -EINVAL);

        // A pidfd address the child cannot be told through: nothing is made.
        int threads_before = orvek::nr_threads;
        // Taking a descriptor and giving it back reveals the next free number. If the failed clone
        // leaked one, the same request afterwards would return a different number.
        int free_fd = orvek::get_unused_fd_flags(0);
        ASSERT_GE(free_fd, 0);
        orvek::put_unused_fd(unsigned(free_fd));
        // The address is outside user memory, so storing the descriptor fails and the clone has to
        // undo what it had set up. The unchanged thread count and free descriptor below show that
        // it did.
        EXPECT_EQ(clone_child(CLONE_PIDFD, sleep_until_released, const_cast<bool*>(&go),
                              reinterpret_cast<int __user*>(0xc0001000)),
                  -EFAULT);
        EXPECT_EQ(orvek::nr_threads, threads_before);
        EXPECT_EQ(orvek::get_unused_fd_flags(0), free_fd) << "the descriptor was given back";
        orvek::put_unused_fd(unsigned(free_fd));

        long child = clone_child(CLONE_PIDFD, sleep_until_released, const_cast<bool*>(&go), upidfd);
        ASSERT_GT(child, 1);
        int fd = -1;
        // fd starts at -1, so a value of 0 or more must have been read from the user page, where
        // the clone stored it.
        ASSERT_EQ(orvek::get_user(fd, upidfd), 0);
        ASSERT_GE(fd, 0);
        orvek::file* f = orvek::fget(unsigned(fd));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(orvek::pidfd_pid(f), orvek::find_vpid(int(child)));
        EXPECT_EQ(f->f_flags, unsigned(O_RDWR));
        orvek::fput(f);
        EXPECT_EQ(poll_fd(fd), 0u);

        release(&go, int(child));
        // The child has no other threads, so its own exit ends the group and the pidfd is readable
        // before the child is reaped.
        EXPECT_EQ(poll_fd(fd), orvek::__poll_t(EPOLLIN | EPOLLRDNORM));
        EXPECT_EQ(orvek::kernel_wait4(int(child), nullptr, 0, nullptr), child);
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), 0);
        orvek::current->thread.page_dir = 0;
        body_done = true;
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

// ---- pidfd_getfd ----------------------------------------------------------

// A child that takes other ids (and no capabilities) first when asked, then
// sleeps until released.
struct target_args {
    // Written by the test thread while the child sleeps, hence volatile.
    volatile bool go = false;
    bool other_user = false;
};

int target_fn(void* arg)
{
    auto* a = static_cast<target_args*>(arg);
    // A kernel thread has no address space; the verdict a user-dumpable
    // one leaves is what makes it a process another may trace.
    orvek::current->dumpable_at_exit = true;
    if (a->other_user) {
        orvek::cred* c = orvek::prepare_creds();
        // Every user id is changed, so none is left that matches the caller's.
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        // Without capabilities the target holds no more than its caller does, which leaves the
        // differing ids as the ground for refusal.
        c->cap_permitted = c->cap_effective = 0;
        orvek::commit_creds(c);
    }
    // Does not return, as sleep_until_released ends in do_exit; the return satisfies the
    // signature.
    return sleep_until_released(const_cast<bool*>(&a->go));
}

// Left empty because these files are opened, compared and closed but never read or polled. It has
// static storage because open files point to it.
orvek::file_operations other_fops = {};

// A file of another kind at a new descriptor.
int open_other_file()
{
    int fd = orvek::get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    orvek::file* f = orvek::anon_inode_getfile("[other]", &other_fops, nullptr, O_RDWR);
    EXPECT_FALSE(orvek::IS_ERR(f));
    // From here the descriptor table owns the file's reference, so closing the descriptor is
    // enough to drop it.
    orvek::fd_install(unsigned(fd), f);
    return fd;
}

TEST_F(TaskTest, PidfdGetfdCopiesADescriptorOfAnotherProcess)
{
    body_done = false;
    run_in_thread([] {
        // The child starts with a copy of this table, holding this file.
        int shared = open_other_file();
        // This extra reference keeps the file alive for the pointer comparison below, whatever
        // happens to the descriptors; it is dropped at the end.
        orvek::file* shared_file = orvek::fget(unsigned(shared));
        ASSERT_NE(shared_file, nullptr);
        static target_args a;
        a = {};
        long child = clone_child(0, target_fn, &a);
        ASSERT_GT(child, 1);
        // The child's copied table still holds the file. With the caller's own descriptor gone,
        // pidfd_getfd can find the file in the target alone, and the caller may reuse the number
        // for something else.
        EXPECT_EQ(orvek::close_fd(unsigned(shared)), 0);
        int pidfd = int(orvek::ksys_pidfd_open(int(child), 0));
        ASSERT_GE(pidfd, 0);
        orvek::schedule_timeout_uninterruptible(1);  // the child records its dumpability
        // Opened after the child was made, so the child's table does not contain it.
        int other = open_other_file();

        struct refusal {
            int pidfd, fd;
            unsigned flags;
            long expected;
        };
        const refusal refusals[] = {
            {pidfd, shared, 1, -EINVAL},   // no flags exist
            {60, shared, 0, -EBADF},       // no descriptor
            {-1, shared, 0, -EBADF},
            {other, shared, 0, -EBADF},    // not a pidfd
            {pidfd, 50, 0, -EBADF},        // nothing open there in the target
            {pidfd, -1, 0, -EBADF},
        };
        for (const refusal& r : refusals)
            EXPECT_EQ(orvek::ksys_pidfd_getfd(r.pidfd, r.fd, r.flags), r.expected) << r.pidfd << " " << r.fd;

        int copy = int(orvek::ksys_pidfd_getfd(pidfd, shared, 0));
        ASSERT_GE(copy, 0);
        orvek::file* f = orvek::fget(unsigned(copy));
        EXPECT_EQ(f, shared_file) << "the target's own open file";
        orvek::fput(f);
        orvek::files_struct* files = orvek::current->files;
        EXPECT_TRUE(orvek::files_fdtable(files)->close_on_exec[0] & (1u << copy));
        EXPECT_EQ(orvek::close_fd(unsigned(copy)), 0);

        release(&a.go, int(child));
        EXPECT_EQ(orvek::ksys_pidfd_getfd(pidfd, shared, 0), -ESRCH) << "a zombie has no descriptors";
        EXPECT_EQ(orvek::kernel_wait4(int(child), nullptr, 0, nullptr), child);
        // The pidfd is still open, but its pid no longer leads to a task.
        EXPECT_EQ(orvek::ksys_pidfd_getfd(pidfd, shared, 0), -ESRCH) << "reaped";

        orvek::fput(shared_file);
        EXPECT_EQ(orvek::close_fd(unsigned(pidfd)), 0);
        EXPECT_EQ(orvek::close_fd(unsigned(other)), 0);
        body_done = true;
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

// Runs check in a test thread with a pidfd of a sleeping child that holds
// the file at descriptor shared (opened before the child was made), then
// lets the child end and reaps it.
void with_target(bool other_user, void (*check)(int pidfd, int shared))
{
    // Opened before the clone so that the child's copy of the table has the file under the same
    // number.
    int shared = open_other_file();
    static target_args a;
    a = {};
    a.other_user = other_user;
    long child = clone_child(0, target_fn, &a);
    ASSERT_GT(child, 1);
    int pidfd = int(orvek::ksys_pidfd_open(int(child), 0));
    ASSERT_GE(pidfd, 0);
    orvek::schedule_timeout_uninterruptible(1);  // the child takes its ids
    // A failed ASSERT inside check returns from check alone, so the child is still released and
    // reaped. check is a plain function pointer, so a lambda passed here cannot capture.
    check(pidfd, shared);
    release(&a.go, int(child));
    EXPECT_EQ(orvek::kernel_wait4(int(child), nullptr, 0, nullptr), child);
    EXPECT_EQ(orvek::close_fd(unsigned(pidfd)), 0);
    EXPECT_EQ(orvek::close_fd(unsigned(shared)), 0);
    body_done = true;
}

TEST_F(TaskTest, PidfdGetfdNeedsTheRightToAttach)
{
    body_done = false;
    run_in_thread([] {
        with_target(true, [](int pidfd, int shared) {
            unsigned flags = 0;
            // The task comes back with a reference that put_task_struct must drop, and the file's
            // flags are stored through the second argument.
            orvek::task_struct* target = orvek::pidfd_get_task(pidfd, &flags);
            ASSERT_FALSE(orvek::IS_ERR(target));
            // Confirms that the child has already changed its ids, without which the refusal below
            // would prove nothing.
            EXPECT_EQ(target->objective_cred->uid, 1000u);
            EXPECT_EQ(flags, unsigned(O_RDWR));
            orvek::put_task_struct(target);
            task_test::caller_capable = false;
            EXPECT_EQ(orvek::ksys_pidfd_getfd(pidfd, shared, 0), -EPERM) << "another user's process";
            task_test::caller_capable = true;  // CAP_SYS_PTRACE
            int copy = int(orvek::ksys_pidfd_getfd(pidfd, shared, 0));
            EXPECT_GE(copy, 0);
            // An if and not an ASSERT, so that a failure does not skip the reset of caller_capable
            // below.
            if (copy >= 0) {
                EXPECT_EQ(orvek::close_fd(unsigned(copy)), 0);
            }
            task_test::caller_capable = false;
        });
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

TEST_F(TaskTest, PidfdGetfdRefusesAProcessWithMoreCapabilities)
{
    body_done = false;
    run_in_thread([] {
        with_target(false, [](int pidfd, int shared) {
            // Same ids, but the caller gives up its capabilities.
            orvek::cred* c = orvek::prepare_creds();
            // The child was cloned earlier and keeps its own credentials, so its capabilities now
            // exceed the caller's while the ids still match.
            c->cap_permitted = c->cap_effective = 0;
            orvek::commit_creds(c);
            EXPECT_EQ(orvek::ksys_pidfd_getfd(pidfd, shared, 0), -EPERM);
        });
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

}  // namespace

namespace {

TEST_F(TaskTest, WaitidThroughAPidfd)
{
    body_done = false;
    run_in_thread([] {
        static volatile bool go;
        go = false;
        long child = clone_child(0, sleep_until_released, const_cast<bool*>(&go));
        ASSERT_GT(child, 1);
        int fd = int(orvek::ksys_pidfd_open(int(child), 0));
        int nonblock = int(orvek::ksys_pidfd_open(int(child), O_NONBLOCK));
        ASSERT_GE(fd, 0);
        ASSERT_GE(nonblock, 0);
        orvek::waitid_info info = {};
        EXPECT_EQ(orvek::kernel_waitid(P_PIDFD, -1, &info, WEXITED, nullptr), -EINVAL);
        EXPECT_EQ(orvek::kernel_waitid(P_PIDFD, 50, &info, WEXITED, nullptr), -EBADF) << "not open";
        // Compare the next call: a non-blocking pidfd reports a living child as -EAGAIN, whereas
        // WNOHANG reports it as success with nothing found.
        EXPECT_EQ(orvek::kernel_waitid(P_PIDFD, nonblock, &info, WEXITED, nullptr), -EAGAIN)
            << "a non-blocking pidfd does not wait for a living child";
        EXPECT_EQ(orvek::kernel_waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG, nullptr), 0);

        // The user siginfo: nothing found yet, then the child's exit.
        map_user_page();
        auto* uinfo = reinterpret_cast<void __user*>(USER_PAGE);
        EXPECT_EQ(orvek::__do_sys_waitid(P_PIDFD, fd, uinfo, WEXITED | WNOHANG, nullptr), 0);
        // Filled with -1 so that a 0 read back must have been written by the call.
        orvek::s32 words[6] = {-1, -1, -1, -1, -1, -1};
        ASSERT_EQ(orvek::copy_from_user(words, uinfo, sizeof(words)), 0u);
        EXPECT_EQ(words[0], 0) << "si_signo 0: no child changed state";
        // The siginfo is written even when there is nothing to report, so a bad address fails a
        // call that would otherwise return 0. Its 128 bytes would run from here to 0xc0000001.
        EXPECT_EQ(orvek::__do_sys_waitid(P_PIDFD, fd, reinterpret_cast<void __user*>(0xbfffff81), WEXITED | WNOHANG,
                                         nullptr),
                  -EFAULT);

        // release() is not used because it would sleep a tick and let the child exit first; here
        // the child is made runnable but gets to run once the wait below sleeps.
        go = true;
        orvek::wake_up_process(orvek::find_task_by_vpid(int(child)));
        // A blocking wait through the pidfd sleeps until the child exits.
        EXPECT_EQ(orvek::__do_sys_waitid(P_PIDFD, fd, uinfo, WEXITED, nullptr), 0);
        ASSERT_EQ(orvek::copy_from_user(words, uinfo, sizeof(words)), 0u);
        EXPECT_EQ(words[0], SIGCHLD);
        EXPECT_EQ(words[1], 0);
        EXPECT_EQ(words[2], orvek::CLD_EXITED);
        EXPECT_EQ(words[3], child);
        EXPECT_EQ(words[4], 0);
        // The siginfo carries the bare exit code 3, where wait4 would report 0x300.
        EXPECT_EQ(words[5], 3);
        // With the child reaped there is nothing left to wait for, so the answer is no longer
        // -EAGAIN.
        EXPECT_EQ(orvek::kernel_waitid(P_PIDFD, nonblock, &info, WEXITED, nullptr), -ECHILD) << "reaped";
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), 0);
        EXPECT_EQ(orvek::close_fd(unsigned(nonblock)), 0);
        orvek::current->thread.page_dir = 0;
        body_done = true;
    });
    run_ticks(4);
    EXPECT_TRUE(body_done);
}

TEST_F(TaskTest, UnshareFilesGivesAPrivateTable)
{
    body_done = false;
    run_in_thread([] {
        orvek::files_struct* own = orvek::current->files;
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(orvek::unshare_files(), 0);
        EXPECT_EQ(orvek::current->files, own) << "not shared: kept";
        int fd = open_other_file();
        // This reference belongs to neither table, so f stays valid through the closing and
        // dropping below.
        orvek::file* f = orvek::fget(unsigned(fd));
        orvek::atomic_inc(&own->count);  // as if a CLONE_FILES sibling held it
        EXPECT_EQ(orvek::ksys_unshare(CLONE_FILES), 0);
        orvek::files_struct* copy = orvek::current->files;
        EXPECT_NE(copy, own);
        EXPECT_EQ(orvek::files_fdtable(copy)->fd[fd], f) << "the copy holds the same open files";
        // The count was raised to 2, and the unshare gave up the caller's share of the old table.
        EXPECT_EQ(orvek::atomic_read(&own->count), 1);
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), 0);
        EXPECT_EQ(orvek::files_fdtable(own)->fd[fd], f) << "the old table keeps its own reference";
        // Gives back the share added by hand. It is the last one, so the old table goes with its
        // reference to the file, and the check above has to come first.
        orvek::put_files_struct(own);
        orvek::fput(f);
        body_done = true;
    });
    EXPECT_TRUE(body_done);
}

}  // namespace

namespace {

// The handlers the system-call table calls read their arguments from the
// saved registers, r3 first.
orvek::pt_regs regs_of(std::initializer_list<unsigned long> args)
{
    // Registers without an argument stay 0. For example, {child, 1} puts child in gpr[3] and 1 in
    // gpr[4].
    orvek::pt_regs regs = {};
    unsigned i = 3;
    for (unsigned long a : args)
        regs.gpr[i++] = a;
    return regs;
}

TEST_F(TaskTest, HandlersTakeTheirArgumentsFromTheFrame)
{
    body_done = false;
    run_in_thread([] {
        map_user_page();
        static volatile bool go;
        go = false;
        long child = clone_child(0, sleep_until_released, const_cast<bool*>(&go));
        ASSERT_GT(child, 1);
        orvek::pt_regs open_bad = regs_of({static_cast<unsigned long>(child), 1});
        EXPECT_EQ(orvek::sys_pidfd_open(&open_bad), -EINVAL) << "flags in r4";
        orvek::pt_regs open = regs_of({static_cast<unsigned long>(child), 0});
        long fd = orvek::sys_pidfd_open(&open);
        ASSERT_GE(fd, 0);
        // The arguments are the pidfd, the target's descriptor 0 and flags 1, so the refusal shows
        // that the third register is read as the flags.
        orvek::pt_regs getfd = regs_of({static_cast<unsigned long>(fd), 0, 1});
        EXPECT_EQ(orvek::sys_pidfd_getfd(&getfd), -EINVAL) << "flags in r5";

        // The child still sleeps, so WNOHANG in r5 makes the call return 0; if it were not read as
        // the options, the wait would block.
        orvek::pt_regs wait_none = regs_of({static_cast<unsigned long>(child), USER_PAGE, WNOHANG, 0});
        EXPECT_EQ(orvek::sys_wait4(&wait_none), 0);
        orvek::pt_regs waitid_bad = regs_of({P_PID, 0, USER_PAGE, WEXITED, 0});
        EXPECT_EQ(orvek::sys_waitid(&waitid_bad), -EINVAL) << "id 0 in r4";
        orvek::pt_regs tid = regs_of({USER_PAGE + 64});
        EXPECT_EQ(orvek::sys_set_tid_address(&tid), orvek::current->pid);
        EXPECT_EQ(orvek::current->clear_child_tid, reinterpret_cast<int __user*>(USER_PAGE + 64));
        // Cleared before the thread ends, because an exiting thread may write to this address, and
        // the page is unmapped from the thread below.
        orvek::current->clear_child_tid = nullptr;
        orvek::pt_regs unshare = regs_of({CLONE_PTRACE});
        EXPECT_EQ(orvek::sys_unshare(&unshare), -EINVAL);

        go = true;
        // As in the waitid test, the child is woken without a pause, so the wait4 below can start
        // before the child has exited.
        orvek::wake_up_process(orvek::find_task_by_vpid(int(child)));
        orvek::pt_regs wait = regs_of({static_cast<unsigned long>(child), USER_PAGE, 0, 0});
        EXPECT_EQ(orvek::sys_wait4(&wait), child);
        int status = 0;
        ASSERT_EQ(orvek::get_user(status, reinterpret_cast<int __user*>(USER_PAGE)), 0);
        EXPECT_EQ(status, 0x300) << "the status stored at r4";
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), 0);
        orvek::current->thread.page_dir = 0;
        body_done = true;
    });
    run_ticks(2);
    EXPECT_TRUE(body_done);
}

}  // namespace
