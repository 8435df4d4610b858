// Pipes, FIFOs and polling on the simulated board: "pipefs" mounted once, a
// tmpfs root for FIFO nodes, a stretch of user memory for the calls, system
// calls made straight on their handlers (so a pending signal is left for the
// test to see), and kernel threads that read, write or open at the other end.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/hrtimer.h>
#include <orvek/kthread.h>
#include <orvek/pid.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "fs/open/tmpfs_root.h"
#include "lib/workqueue_boot.h"
#include "support/run_in_task.h"

namespace pipetest {

using namespace orvek;

using syscall_handler = long (*)(pt_regs*);

class PipeTest : public opentest::TmpfsRoot {
protected:
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long UMEM_SIZE = 48 * PAGE_SIZE;
    static constexpr unsigned long HOLE = UMEM + UMEM_SIZE;  // nothing mapped here

    std::vector<int> fds;
    std::vector<task_struct*> threads;
    k_sigaction saved_sigpipe{};

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        static bool pipefs_up = false;
        if (!pipefs_up) {
            ASSERT_EQ(init_pipe_fs(), 0);
            pipefs_up = true;
        }
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        // The test runs as init, which drops signals it has no handler for:
        // a handler makes SIGPIPE visible.
        saved_sigpipe = current->sighand->actions[SIGPIPE - 1];
        current->sighand->actions[SIGPIPE - 1].handler = 0x1000;
    }
    void TearDown() override
    {
        for (task_struct* t : threads)
            EXPECT_EQ(kthread_stop_put(t), 0);
        threads.clear();
        for (int fd : fds)
            close_fd(unsigned(fd));
        fds.clear();
        clear_signals();
        current->sighand->actions[SIGPIPE - 1] = saved_sigpipe;
        settle();
        TmpfsRoot::TearDown();
    }

    // ---- System calls ----
    static long call(syscall_handler fn, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
                     unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
    {
        pt_regs regs{};
        unsigned long args[] = {a0, a1, a2, a3, a4, a5};
        for (unsigned i = 0; i < 6; i++)
            regs.gpr[3 + i] = args[i];
        return fn(&regs);
    }

    // A pipe made by pipe2: {read end, write end}, closed at tear-down.
    std::pair<int, int> make_pipe(int flags = 0)
    {
        long r = call(sys_pipe2, UMEM, unsigned(flags));
        EXPECT_EQ(r, 0);
        int fd[2] = {-1, -1};
        get_bytes(UMEM, fd, sizeof fd);
        fds.push_back(fd[0]);
        fds.push_back(fd[1]);
        return {fd[0], fd[1]};
    }
    void close(int fd)
    {
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (*it == fd) {
                fds.erase(it);
                break;
            }
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
        settle();
    }
    // Bytes through the descriptor calls, with user memory at UMEM.
    long write_fd(int fd, const std::string& bytes)
    {
        EXPECT_LE(bytes.size(), UMEM_SIZE);
        put_bytes(UMEM, bytes.data(), bytes.size());
        return call(sys_write, unsigned(fd), UMEM, bytes.size());
    }
    long read_fd(int fd, size_t n, std::string* out)
    {
        long r = call(sys_read, unsigned(fd), UMEM, n);
        if (r > 0 && out) {
            out->resize(size_t(r));
            get_bytes(UMEM, out->data(), size_t(r));
        }
        return r;
    }
    static file* file_at(int fd)
    {
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    // FIONREAD through the ioctl call.
    long fionread(int fd, int* count)
    {
        long r = call(sys_ioctl, unsigned(fd), FIONREAD, UMEM + UMEM_SIZE - 4);
        *count = get_val<int>(UMEM + UMEM_SIZE - 4);
        return r;
    }

    // ---- User memory ----
    template <typename T>
    static void put_val(unsigned long at, const T& v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    template <typename T>
    static T get_val(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof v), 0u);
        return v;
    }
    static void put_bytes(unsigned long at, const void* p, size_t n)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
    }
    static void get_bytes(unsigned long at, void* p, size_t n)
    {
        ASSERT_EQ(copy_from_user(p, reinterpret_cast<const void __user*>(at), n), 0u);
    }

    // ---- Signals ----
    static bool sigpipe_pending() { return sigismember(&current->pending.signal, SIGPIPE); }
    // Marks a signal pending on t and wakes it from an interruptible sleep,
    // as a sender does; the test removes it again with clear_signals.
    static void poke(task_struct* t)
    {
        sigaddset(&t->pending.signal, SIGUSR1);
        orvek::fetch_or(&t->ti.flags, TIF_SIGPENDING);
        wake_up_state(t, TASK_INTERRUPTIBLE);
    }
    static void clear_signals()
    {
        sigemptyset(&current->pending.signal);
        sigemptyset(&current->signal->shared_pending.signal);
        orvek::fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        restore_saved_sigmask();
    }

    // ---- Threads ----
    // A kernel thread running body, stopped (and waited for) at tear-down.
    task_struct* spawn(std::function<void()> body, const char* name = "pipe-test")
    {
        task_struct* t = test_support::spawn_kthread(std::move(body), name, true);
        EXPECT_NE(t, nullptr);
        if (t) {
            get_task_struct(t);
            threads.push_back(t);
        }
        return t;
    }
    // Lets time pass (the other tasks run meanwhile).
    static void sleep_ms(unsigned ms) { schedule_timeout_uninterruptible(long(msecs_to_jiffies(ms)) + 1); }

    // A FIFO node opened from the tmpfs root, or the open's error.
    file* open_fifo(const std::string& name, unsigned flags, int* err)
    {
        path root = {m, m->mnt_root};
        file* f = file_open_root(&root, name.c_str(), int(flags), 0);
        if (IS_ERR(f)) {
            *err = int(PTR_ERR(f));
            return nullptr;
        }
        *err = 0;
        return f;
    }
    int install(file* f)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        fds.push_back(fd);
        return fd;
    }

    static unsigned long pipe_pages() { return unsigned(atomic_read(&current_cred()->user->pipe_pages)); }
};

// Runs the scope without CAP_SYS_RESOURCE and CAP_SYS_ADMIN.
struct unprivileged {
    const cred* old;
    cred* c;
    unprivileged()
    {
        c = prepare_creds();
        c->cap_effective &= ~((u64(1) << CAP_SYS_RESOURCE) | (u64(1) << CAP_SYS_ADMIN));
        old = override_creds(c);
    }
    ~unprivileged()
    {
        revert_creds(old);
        put_cred(c);
    }
};

}  // namespace pipetest
