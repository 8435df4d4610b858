// The fixture of the open-file tests: every test runs on a fresh, empty
// descriptor table of its own with the soft RLIMIT_NOFILE and "nr_open"
// restored afterwards; files are anonymous files whose release the test
// sees; one page of simulated user memory takes what calls store.
#pragma once

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include <orvek/anon_inodes.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/page_layout.h>
#include <orvek/rcupdate.h>
#include <orvek/resource.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/task_work.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>

#include "lib/anon_inode_support.h"

namespace filetest {

using namespace orvek;

// One file of a test and what its release saw.
struct tracked {
    int id = 0;
    file* f = nullptr;
    bool released = false;
    task_struct* releaser = nullptr;  // the task that ran the release
    bool released_in_interrupt = false;
    bool released_by_worker = false;  // by a workqueue worker
    // The test holds a reference of its own until its end (the fixture
    // drops it); cleared when the test hands that reference away.
    bool test_ref = true;
};

inline int count_release(inode*, file* f)
{
    auto* t = static_cast<tracked*>(f->private_data);
    t->released = true;
    t->releaser = current;
    t->released_in_interrupt = in_interrupt();
    t->released_by_worker = current->flags & PF_WQ_WORKER;
    return 0;
}

inline const file_operations tracked_fops = {.release = count_release};

class FileTest : public ::testing::Test {
protected:
    static constexpr unsigned long USER_PAGE = 0x30000000;

    files_struct* saved_files = nullptr;
    u32 saved_nofile = 0;
    unsigned saved_nr_open = 0;
    std::deque<tracked> files_;

    void SetUp() override
    {
        static unsigned long pgdir = 0;
        if (!pgdir) {
            pgdir = host_pgdir_alloc();
            ASSERT_EQ(host_user_map(pgdir, USER_PAGE, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED),
                      0);
        }
        current->thread.page_dir = pgdir;
        saved_nofile = current->signal->rlimits[RLIMIT_NOFILE_INDEX][0];
        saved_nr_open = sysctl_nr_open;
        set_nofile(4096);
        anon_test::ensure_anon_inodes(false);
        saved_files = current->files;
        ASSERT_NE(saved_files, nullptr);
        files_struct* fresh = dup_fd(saved_files, nullptr);
        ASSERT_FALSE(IS_ERR(fresh));
        current->files = fresh;
        ASSERT_EQ(__close_range(0, ~0u, 0), 0);
        settle();
        fresh->next_fd = 0;
    }

    void TearDown() override
    {
        files_struct* mine = current->files;
        current->files = saved_files;
        put_files_struct(mine);
        settle();
        wait_for_delayed_release();
        for (tracked& t : files_) {
            if (t.test_ref)
                fput(t.f);
        }
        settle();
        wait_for_delayed_release();
        for (tracked& t : files_)
            EXPECT_TRUE(t.released) << "file " << t.id << " kept a reference";
        set_nofile(saved_nofile);
        sysctl_nr_open = saved_nr_open;
        current->thread.page_dir = 0;
        local_flush_tlb_all();
    }

    static void set_nofile(u32 n) { current->signal->rlimits[RLIMIT_NOFILE_INDEX][0] = n; }

    // Runs the releases a return to user mode would run.
    static void settle()
    {
        task_work_run();
        synchronize_rcu();
    }

    // Lets the delayed release (queued one tick after the first file) run.
    static void wait_for_delayed_release()
    {
        for (int i = 0; i < 4; i++)
            schedule_timeout_uninterruptible(1);
        synchronize_rcu();
    }

    // A new counted anonymous file whose one reference the test holds.
    tracked* track(const file_operations* fops = &tracked_fops)
    {
        files_.emplace_back();
        tracked* t = &files_.back();
        t->id = int(files_.size()) - 1;
        file* f = anon_inode_getfile("[test]", fops, t, O_RDWR);
        EXPECT_FALSE(IS_ERR(f));
        t->f = f;
        return t;
    }

    tracked* by_id(int id) { return &files_[unsigned(id)]; }

    static unsigned long user_word() { return USER_PAGE; }
    static int read_user_word()
    {
        int v = 0;
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(USER_PAGE), sizeof(v)), 0ul);
        return v;
    }
};

}  // namespace filetest
