// File locks on the simulated board: a 256-byte file in a tmpfs root,
// descriptors for it, the fcntl and flock calls made on their handlers,
// a view of the inode's lock lists, and kernel threads that wait for locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/kthread.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/timekeeping.h>

#include "fs/open/tmpfs_root.h"
#include "locks_internal.h"
#include "support/run_in_task.h"

namespace lockstest {

using namespace orvek;

// The record cache, and how many more records it hands out (-1: no limit).
extern kmem_cache* lock_cache;
// A test sets this just before the call it wants to starve and back to -1 right after. SetUp and
// TearDown reset it too, so a limit does not carry over into the next test.
extern int lock_allocs_left;

// Lock ends are inclusive, and an end of MAX means the lock runs to the end of the file however
// far that grows.
constexpr s64 MAX = LOCK_OFFSET_MAX;

// One held lock as the context lists show it.
struct held {
    void* owner;
    int type;
    s64 start;
    s64 end;
    unsigned flags;
    // Compares all five fields, so comparing two vectors of held also checks flags and list order.
    bool operator==(const held&) const = default;
};

class LocksTest : public opentest::TmpfsRoot {
protected:
    static constexpr unsigned long REC = BUF;  // the user's lock record
    std::vector<int> fds;
    // Each entry carries a task reference taken by spawn and given back in TearDown.
    std::vector<task_struct*> threads;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        ASSERT_EQ(filelock_init(), 0);
        ASSERT_EQ(creat("/f", 0666), 0);
        // The size is set directly in the inode; no data is written.
        ino("/f")->i_size = 256;
        lock_allocs_left = -1;
    }
    void TearDown() override
    {
        lock_allocs_left = -1;
        // Threads are stopped before the descriptors are closed, because their bodies may use file
        // pointers that only a descriptor keeps alive.
        for (task_struct* t : threads)
            EXPECT_EQ(kthread_stop_put(t), 0);
        threads.clear();
        // Closes directly and not through close_fd, which would erase from fds while this loop
        // walks it.
        for (int fd : fds)
            call(sys_close, unsigned(fd));
        fds.clear();
        clear_signals();
        settle();
        TmpfsRoot::TearDown();
    }

    // ---- Descriptors ----
    int open_fd(unsigned flags = O_RDWR, const std::string& name = "/f")
    {
        int err = 0;
        file* f = open(name, flags, &err);
        EXPECT_EQ(err, 0) << name;
        if (!f)
            return -1;
        int fd = install(f);
        fds.push_back(fd);
        return fd;
    }
    long close_fd(int fd)
    {
        // The number is forgotten before the close. Otherwise TearDown would close it a second
        // time, when it may already belong to another file.
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (*it == fd) {
                fds.erase(it);
                break;
            }
        long r = call(sys_close, unsigned(fd));
        settle();
        return r;
    }
    static file* file_at(int fd)
    {
        // The reference is dropped again at once, so the result is borrowed: it stays valid only
        // while the descriptor, or another reference, keeps the file open. An unused descriptor
        // gives null.
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }

    // ---- The calls ----
    static long fcntl64(int fd, unsigned cmd, const flock64& in, flock64* out = nullptr)
    {
        // Every call goes through the one user buffer at REC, so its content lasts only until the
        // next call. The record is copied back whole when the caller passes out, whether or not
        // the call succeeded.
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(REC), &in, sizeof in), 0u);
        long r = call(sys_fcntl64, unsigned(fd), cmd, REC);
        if (out) {
            EXPECT_EQ(copy_from_user(out, reinterpret_cast<const void __user*>(REC), sizeof *out), 0u);
        }
        return r;
    }
    static long fcntl32(int fd, unsigned cmd, const flock& in, flock* out = nullptr)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(REC), &in, sizeof in), 0u);
        long r = call(sys_fcntl, unsigned(fd), cmd, REC);
        if (out) {
            EXPECT_EQ(copy_from_user(out, reinterpret_cast<const void __user*>(REC), sizeof *out), 0u);
        }
        return r;
    }
    // A length of 0 means up to the end of the file, so rec(F_WRLCK, 0, 10) covers bytes 0 to 9
    // and rec(F_WRLCK, 0, 0) the whole file.
    static flock64 rec(int type, s64 start, s64 len, int whence = SEEK_SET, int pid = 0)
    {
        flock64 l{};
        l.l_type = s16(type);
        l.l_whence = s16(whence);
        l.l_start = start;
        l.l_len = len;
        l.l_pid = pid;
        return l;
    }
    static long setlk(int fd, int type, s64 start, s64 len, unsigned cmd = F_SETLK64)
    {
        return fcntl64(fd, cmd, rec(type, start, len));
    }
    static long do_flock(int fd, unsigned cmd) { return call(sys_flock, unsigned(fd), cmd); }

    // ---- The lists ----
    static std::vector<held> list_of(list_head* head)
    {
        std::vector<held> v;
        // The list is circular with head as its sentinel, so an empty one gives an empty vector.
        // Waiting requests are not linked through fl_list here and do not show up.
        for (list_head* n = head->next; n != head; n = n->next) {
            file_lock* fl = container_of(n, file_lock, fl_list);
            v.push_back({fl->fl_owner, fl->fl_type, fl->fl_start, fl->fl_end, fl->fl_flags});
        }
        return v;
    }
    std::vector<held> posix_list() const
    {
        file_lock_ctx* ctx = locks_inode_context(ino("/f"));
        // An inode without a lock context reads the same as one whose lists are empty.
        return ctx ? list_of(&ctx->flc_posix) : std::vector<held>{};
    }
    std::vector<held> flock_list() const
    {
        file_lock_ctx* ctx = locks_inode_context(ino("/f"));
        return ctx ? list_of(&ctx->flc_flock) : std::vector<held>{};
    }

public:
    // A kernel-side POSIX request of an owner on the file (not yet taken).
    static file_lock* request(file* f, void* owner, int type, s64 start, s64 end, unsigned extra = 0)
    {
        // The caller owns the record and frees it with locks_free_lock. It comes from the limited
        // record supply, so a test calls this before it lowers lock_allocs_left.
        file_lock* fl = locks_alloc_lock();
        EXPECT_NE(fl, nullptr);
        fl->fl_owner = owner;
        fl->fl_file = f;
        fl->fl_pid = current->tgid;
        fl->fl_flags = FL_POSIX | extra;
        fl->fl_type = u8(type);
        fl->fl_start = start;
        fl->fl_end = end;
        return fl;
    }
    // Takes (or fails) a POSIX lock through the core: 0 or the error.
    static int posix(file* f, void* owner, int type, s64 start, s64 end, unsigned extra = 0)
    {
        file_lock* fl = request(f, owner, type, start, end, extra);
        // The core stores a copy of its own, so the request can be freed whatever the result. Do
        // not pass FL_SLEEP: a deferred request would still be queued when it is freed.
        int r = posix_lock_file(f, fl, nullptr);
        locks_free_lock(fl);
        return r;
    }

protected:
    // ---- Threads and signals ----
    task_struct* spawn(std::function<void()> body, const char* name = "locks-test")
    {
        task_struct* t = test_support::spawn_kthread(std::move(body), name, true);
        EXPECT_NE(t, nullptr);
        if (t) {
            // The extra reference keeps the task valid after its body has returned, until
            // kthread_stop_put in TearDown.
            get_task_struct(t);
            threads.push_back(t);
        }
        return t;
    }
    // The added tick makes up for the current one being partly over. The sleep is uninterruptible,
    // so a signal pending on the test does not cut it short.
    static void sleep_ms(unsigned ms) { schedule_timeout_uninterruptible(long(msecs_to_jiffies(ms)) + 1); }
    // Marks a signal pending on t and wakes it, as a sender does.
    static void poke(task_struct* t)
    {
        // The signal and the flag are set before the wake-up; a task woken first could find
        // nothing pending and go back to sleep.
        sigaddset(&t->pending.signal, SIGUSR1);
        orvek::fetch_or(&t->ti.flags, TIF_SIGPENDING);
        wake_up_state(t, TASK_INTERRUPTIBLE);
    }
    static void clear_signals()
    {
        sigemptyset(&current->pending.signal);
        sigemptyset(&current->signal->shared_pending.signal);
        orvek::fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
    }
};

}  // namespace lockstest
