// Processes for the per-process /proc tests: a task that turns itself into
// a user process (an address space of its own, the credentials it is given)
// and waits until the test lets it exit, and small readers of the files of
// its directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/timer.h>
#include <orvek/uidgid.h>

#include "fs/procfs_read.h"
#include "fs/walkfs.h"
#include "lib/user_memory.h"
#include "lib/workqueue_boot.h"

namespace pid_support {

inline int tgid_of(orvek::task_struct* t) { return orvek::__task_pid_nr_ns(t, orvek::PIDTYPE_TGID, nullptr); }
inline int pid_of(orvek::task_struct* t) { return orvek::__task_pid_nr_ns(t, orvek::PIDTYPE_PID, nullptr); }

// A user process: uid and gid, an address space whose dump mode is
// `dump_mode`, and `setup` run in it before it settles. It exits when the
// object is destroyed (or at release()).
class user_proc {
public:
    explicit user_proc(orvek::kuid_t uid = 1000, unsigned long dump_mode = orvek::SUID_DUMP_USER,
                       std::function<void(orvek::task_struct*)> setup = {})
    {
        orvek::init_completion(&ready_);
        orvek::init_completion(&go_);
        orvek::init_completion(&gone_);
        orvek::init_waitqueue_head(&wq_);
        task_ = wq_boot::spawn(
            [this, uid, dump_mode, setup] {
                orvek::task_struct* self = orvek::current;
                orvek::mm_struct* mm = orvek::mm_alloc();
                self->flags &= ~orvek::PF_KTHREAD;
                if (mm) {
                    self->mm = mm;
                    self->active_mm = mm;
                }
                orvek::cred* c = orvek::prepare_creds();
                c->uid = c->euid = c->suid = c->fsuid = uid;
                c->gid = c->egid = c->sgid = c->fsgid = uid;
                c->cap_effective = c->cap_permitted = 0;
                orvek::commit_creds(c);
                // After the change of ids, which resets the dump mode.
                if (mm)
                    mm->mm_flags = (mm->mm_flags & ~orvek::MMF_DUMP_MODE) | dump_mode;
                if (setup)
                    setup(self);
                orvek::get_task_struct(self);
                orvek::complete(&ready_);
                // Sleeping as a process waiting for input does, running
                // what the test hands over.
                for (;;) {
                    (void)wait_event_interruptible(wq_, job_ || released_);
                    if (job_) {
                        job_(self);
                        job_ = nullptr;
                        orvek::complete(&job_done_);
                        continue;
                    }
                    if (released_)
                        break;
                }
                // Counters a test set by hand are not the mappings' own.
                if (mm)
                    for (int i = 0; i < orvek::NR_MM_COUNTERS; i++)
                        orvek::add_mm_counter(mm, i, -long(orvek::get_mm_counter(mm, i)));
                // It leaves as the kernel thread it was made as.
                self->flags |= orvek::PF_KTHREAD;
                orvek::complete(&gone_);
            },
            "userproc");
        EXPECT_NE(task_, nullptr);
        orvek::wait_for_completion(&ready_);
    }
    ~user_proc() { release(); }
    user_proc(const user_proc&) = delete;
    user_proc& operator=(const user_proc&) = delete;

    // Lets the process exit and waits until it has been reaped.
    void release()
    {
        if (released_)
            return;
        released_ = true;
        orvek::wake_up(&wq_);
        orvek::wait_for_completion(&gone_);
        for (int i = 0; i < 100 && task_->exit_state != orvek::EXIT_DEAD; i++)
            orvek::schedule_timeout_uninterruptible(1);
        orvek::schedule_timeout_uninterruptible(1);
        orvek::put_task_struct(task_);
    }

    // Runs job in the process and waits until it is done.
    void run(std::function<void(orvek::task_struct*)> job)
    {
        orvek::init_completion(&job_done_);
        job_ = std::move(job);
        orvek::wake_up(&wq_);
        orvek::wait_for_completion(&job_done_);
    }

    orvek::task_struct* task() const { return task_; }
    std::string dir() const { return std::to_string(tgid_of(task_)); }

private:
    orvek::task_struct* task_ = nullptr;
    orvek::completion ready_, go_, gone_, job_done_;
    orvek::waitqueue_head wq_;
    std::function<void(orvek::task_struct*)> job_;
    bool released_ = false;
};

// A kernel thread that sleeps uninterruptibly until the object goes.
class kernel_sleeper {
public:
    kernel_sleeper()
    {
        orvek::init_completion(&go_);
        orvek::init_completion(&gone_);
        task_ = wq_boot::spawn([this] {
            orvek::wait_for_completion(&go_);
            orvek::complete(&gone_);
        }, "sleeper");
        EXPECT_NE(task_, nullptr);
        orvek::get_task_struct(task_);
        orvek::schedule_timeout_uninterruptible(1);
    }
    ~kernel_sleeper()
    {
        orvek::complete(&go_);
        orvek::wait_for_completion(&gone_);
        orvek::schedule_timeout_uninterruptible(1);
        orvek::put_task_struct(task_);
    }
    kernel_sleeper(const kernel_sleeper&) = delete;
    kernel_sleeper& operator=(const kernel_sleeper&) = delete;
    orvek::task_struct* task() const { return task_; }
    std::string dir() const { return std::to_string(tgid_of(task_)); }

private:
    orvek::task_struct* task_ = nullptr;
    orvek::completion go_, gone_;
};

// Looks name up below the mount's root: 0 and the path, or the error.
inline int lookup(orvek::vfsmount* m, const std::string& name, orvek::path* p, unsigned flags = 0)
{
    return orvek::vfs_path_lookup(m->mnt_root, m, name.c_str(), flags, p);
}

inline orvek::file* open_at(orvek::vfsmount* m, const std::string& name, int flags)
{
    orvek::path root = {m, m->mnt_root};
    return orvek::file_open_root(&root, name.c_str(), flags, 0);
}

struct dirent_seen {
    std::string name;
    orvek::u64 ino;
    unsigned type;
    orvek::loff_t pos;
};

struct lister {
    orvek::dir_context ctx;
    std::vector<dirent_seen>* out;
    int budget;
};

inline bool list_actor(orvek::dir_context* ctx, const char* name, int len, orvek::loff_t pos, orvek::u64 ino,
                       unsigned type)
{
    auto* l = reinterpret_cast<lister*>(ctx);
    if (l->budget == 0)
        return false;
    l->budget--;
    l->out->push_back({std::string(name, size_t(len)), ino, type, pos});
    return true;
}

// The whole listing of an open directory in calls of at most per_call
// entries; the error of the first call that fails in *err.
inline std::vector<dirent_seen> list_open(orvek::file* f, int per_call, int* err = nullptr)
{
    std::vector<dirent_seen> out;
    for (;;) {
        lister l = {{list_actor, 0}, &out, per_call};
        size_t before = out.size();
        int rc = orvek::iterate_dir(f, &l.ctx);
        if (rc) {
            if (err)
                *err = rc;
            break;
        }
        if (out.size() == before)
            break;
    }
    return out;
}

inline std::vector<std::string> list_names(orvek::vfsmount* m, const std::string& name, int per_call = 1000)
{
    orvek::file* f = open_at(m, name, orvek::O_RDONLY | orvek::O_DIRECTORY);
    EXPECT_FALSE(orvek::IS_ERR(f)) << name;
    if (orvek::IS_ERR(f))
        return {};
    std::vector<std::string> names;
    for (const auto& e : list_open(f, per_call))
        names.push_back(e.name);
    orvek::fput(f);
    return names;
}

// Runs body with the caller's credentials changed to an unprivileged user.
template <typename F>
void as_user(orvek::kuid_t uid, F body)
{
    orvek::cred* c = orvek::prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = uid;
    c->cap_effective = c->cap_permitted = 0;
    const orvek::cred* old = orvek::override_creds(c);
    body();
    orvek::revert_creds(old);
    orvek::put_cred(c);
}

// The text a link reads as (through ubuf, a user buffer of 256 bytes that
// get reads back), or "error N".
template <typename Get>
std::string readlink_text(orvek::vfsmount* m, const std::string& name, char __user* ubuf, Get get)
{
    orvek::path p{};
    int rc = lookup(m, name, &p);
    if (rc)
        return "error " + std::to_string(rc);
    orvek::inode* ino = orvek::d_inode(p.dentry);
    int n = ino->i_op->readlink ? ino->i_op->readlink(p.dentry, ubuf, 256) : -22;
    orvek::path_put(&p);
    return n < 0 ? "error " + std::to_string(n) : get(size_t(n));
}

// Reads an open file to its end through ubuf, a user buffer of `size`
// bytes that get reads back, in calls of at most chunk bytes: the text, and
// the first error in *err (the text up to it is returned).
template <typename Get>
std::string read_all(orvek::file* f, char __user* ubuf, size_t size, Get get, int* err, size_t chunk = 4096)
{
    std::string text;
    orvek::loff_t pos = 0;
    *err = 0;
    if (chunk > size)
        chunk = size;
    for (;;) {
        orvek::ssize_t n = orvek::vfs_read(f, ubuf, chunk, &pos);
        if (n < 0)
            *err = int(n);
        if (n <= 0)
            break;
        text += get(size_t(n));
    }
    return text;
}

// Writes text to an open file at position 0 through ubuf (put stores it
// there): the result of the write.
template <typename Put>
orvek::ssize_t write_text(orvek::file* f, char __user* ubuf, Put put, const std::string& text)
{
    put(text);
    orvek::loff_t pos = 0;
    return orvek::vfs_write(f, ubuf, text.size(), &pos);
}

// A private /proc mount, and one page of user memory of the caller through
// which files are read and written.
class ProcFixture : public libtest::user_memory {
protected:
    void SetUp() override
    {
        user_memory::SetUp();
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        walkfs::settle();
        if (m)
            orvek::kern_unmount(m);
        walkfs::settle();
        user_memory::TearDown();
    }
    std::string readlink_text(orvek::vfsmount* mnt, const std::string& name)
    {
        return pid_support::readlink_text(mnt, name, ustr(BASE), [](size_t n) { return get(BASE, n); });
    }
    // The whole text of the file; the open's or read's error in *err
    // (a test failure when err is null and there is one).
    std::string read(const std::string& name, int* err = nullptr, size_t chunk = 4096)
    {
        return read_via(m, name, err, chunk);
    }
    // The same through another mount of "proc".
    std::string read_via(orvek::vfsmount* mnt, const std::string& name, int* err = nullptr, size_t chunk = 4096)
    {
        orvek::file* f = open_at(mnt, name, orvek::O_RDONLY);
        int e = 0;
        std::string text;
        if (orvek::IS_ERR(f)) {
            e = int(orvek::PTR_ERR(f));
        } else {
            text = read_all(f, ustr(BASE), orvek::PAGE_SIZE, [](size_t n) { return get(BASE, n); }, &e, chunk);
            orvek::fput(f);
        }
        if (err)
            *err = e;
        else
            EXPECT_EQ(e, 0) << name;
        return text;
    }
    // Writes text to the file: the write's result, or the open's error.
    orvek::ssize_t write(const std::string& name, const std::string& text)
    {
        orvek::file* f = open_at(m, name, orvek::O_WRONLY);
        if (orvek::IS_ERR(f))
            return orvek::PTR_ERR(f);
        orvek::ssize_t n = write_text(f, ustr(BASE), [](const std::string& t) { put(BASE, t); }, text);
        orvek::fput(f);
        return n;
    }
    orvek::vfsmount* m = nullptr;
};

}  // namespace pid_support
