// Open files: where the last reference is released (task work of a user
// task, the delayed list from kernel threads and interrupt context, at once
// for the synchronous put), the "file-max" limit with its message and the
// CAP_SYS_ADMIN exemption, the counters of "file-nr", the "file-max" and
// "nr_open" bounds, files whose open never completed, and pseudo files.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/printk.h>
#include <orvek/shmem_fs.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>

#include "file_support.h"
#include "mount.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "support/own_process.h"

namespace file_table_test {
namespace {

using namespace orvek;
using filetest::FileTest;
using filetest::tracked;

// Each test drops references from one particular context and then reads the flags that
// count_release stored in the tracked entry. A test that gives away its own reference clears
// test_ref first, because TearDown puts each file whose test_ref is still set and then expects
// every tracked file to be released. The fixture restores only the descriptor limit and
// sysctl_nr_open, so a test that changes other global state, such as files_stat.max_files or
// console_loglevel, has to put it back itself.
class FileTable : public FileTest {};

TEST_F(FileTable, AUserTaskReleasesOnItsWayBackToUserMode)
{
    tracked* t = track();
    t->test_ref = false;
    fput(t->f);
    EXPECT_FALSE(t->released) << "not in the caller's stack";
    task_work_run();
    // The tracked entry lives in the fixture's deque and not in the file, so it stays readable
    // after the file is gone.
    EXPECT_TRUE(t->released);
    EXPECT_EQ(t->releaser, current);
}

TEST_F(FileTable, TheSynchronousPutReleasesAtOnce)
{
    tracked* t = track();
    // The count goes from 1 to 2, so the first synchronous put leaves 1 and the second reaches 0.
    // That one runs the release inside the call, with no task_work_run() needed.
    get_file(t->f);
    __fput_sync(t->f);
    EXPECT_FALSE(t->released) << "another reference is left";
    t->test_ref = false;
    __fput_sync(t->f);
    EXPECT_TRUE(t->released);
}

TEST_F(FileTable, AKernelThreadHandsTheFileToTheDelayedWork)
{
    tracked* t = track();
    t->test_ref = false;
    bool dropped = false, released_in_thread = true;
    task_struct* thread = nullptr;
    // The lambda captures this frame by reference, so the test must not leave before the thread is
    // done with it. The thread sets dropped last, which makes released_in_thread valid once the
    // loop below sees it.
    thread = wq_boot::spawn(
        [&] {
            fput(t->f);
            released_in_thread = t->released;
            dropped = true;
        },
        "dropper");
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < 100 && !dropped; i++)
        yield();
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(released_in_thread);
    wait_for_delayed_release();
    EXPECT_TRUE(t->released);
    EXPECT_NE(t->releaser, thread);
    EXPECT_TRUE(t->released_by_worker) << "a workqueue worker released it";
    EXPECT_FALSE(t->released_in_interrupt);
}

// The timer is embedded so that the handler can get from the timer pointer back to the files and
// result flags around it.
struct irq_put {
    timer tm;
    file* files[2];
    bool ran = false;
    bool released_in_handler = false;
};

void put_from_timer(timer* tm)
{
    auto* p = container_of(tm, irq_put, tm);
    // Both files are put in one handler run, so the delayed work has to cope with more than one
    // pending file.
    for (file* f : p->files)
        fput(f);
    p->released_in_handler = static_cast<tracked*>(p->files[0]->private_data)->released;
    // Set last, because the test polls this flag and reads released_in_handler once it is true.
    p->ran = true;
}

TEST_F(FileTable, InterruptContextHandsFilesToTheDelayedWork)
{
    tracked* a = track();
    tracked* b = track();
    a->test_ref = b->test_ref = false;
    irq_put p;
    p.files[0] = a->f;
    p.files[1] = b->f;
    timer_setup(&p.tm, put_from_timer, 0);
    mod_timer(&p.tm, jiffies + 1);
    // The timer is due after one tick; the bound of 20 sleeps turns a timer that never fires into
    // a failure instead of a hang.
    for (int i = 0; i < 20 && !p.ran; i++)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(p.ran);
    EXPECT_FALSE(p.released_in_handler);
    wait_for_delayed_release();
    for (tracked* t : {a, b}) {
        EXPECT_TRUE(t->released);
        EXPECT_FALSE(t->released_in_interrupt);
        EXPECT_TRUE(t->released_by_worker);
    }
    // The timer sits in this stack frame, so a handler that is still returning must be finished
    // before the frame goes away.
    timer_delete_sync(&p.tm);
}

TEST_F(FileTable, FlushDelayedFputReleasesTheListNow)
{
    tracked* t = track();
    t->test_ref = false;
    bool dropped = false, by_self = false;
    ASSERT_NE(wq_boot::spawn(
                  [&] {
                      fput(t->f);
                      // The flush runs the pending releases in the calling thread, so the releaser
                      // is this thread and not a worker, and the result can be checked right away
                      // without waiting for the delayed work.
                      flush_delayed_fput();
                      by_self = t->released && t->releaser == current;
                      dropped = true;
                  },
                  "flusher"),
              nullptr);
    for (int i = 0; i < 100 && !dropped; i++)
        yield();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(by_self) << "released by the flushing thread itself";
}

// As an unprivileged caller (no capabilities at all).
struct no_caps {
    const cred* old;
    cred* c;
    no_caps()
    {
        // prepare_creds() gives a private copy, so clearing the effective set leaves the task's
        // own credentials untouched.
        c = prepare_creds();
        c->cap_effective = 0;
        old = override_creds(c);
    }
    ~no_caps()
    {
        // The old credentials go back in place before the reference to the copy is dropped, so the
        // task never runs on credentials it has let go.
        revert_creds(old);
        put_cred(c);
    }
};

// Each count is reported once in a boot, and only above the last reported
// one: the case has a process of its own.
TEST_F(FileTable, FileMaxRefusesUnprivilegedOpensOnce)
{
    if (test_support::ran_in_own_process())
        return;
    const unsigned long saved_max = files_stat.max_files;
    tracked* a = track();
    (void)a;
    // Leaves room for exactly one more counted file. With 5 files open the limit is 6: the first
    // allocation below brings the count to 6, and the next finds the limit reached and gets
    // -ENFILE.
    files_stat.max_files = static_cast<unsigned long>(nr_files) + 1;
    libtest::log_capture log;
    const int saved_level = console_loglevel;
    // Level 8 lets messages of every kernel log level, 0 to 7, through to the console.
    console_loglevel = 8;
    {
        no_caps nc;
        file* one = alloc_empty_file(O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(one));
        EXPECT_EQ(alloc_empty_file(O_RDONLY, current_cred()), ERR_PTR<file>(-ENFILE));
        const std::string want = "VFS: file-max limit " + std::to_string(files_stat.max_files) + " reached";
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        // Clearing the capture leaves only what the second refusal prints. The file count has not
        // moved since the first one, so no new message is due.
        log.clear();
        EXPECT_EQ(alloc_empty_file(O_RDONLY, current_cred()), ERR_PTR<file>(-ENFILE));
        EXPECT_EQ(log.text().find("file-max"), std::string::npos) << "the same count is reported once";

        // Files outside the count are not limited.
        file* quiet = alloc_empty_file_noaccount(O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(quiet));
        fput(quiet);
        fput(one);
        task_work_run();
    }
    // An administrator is exempt.
    files_stat.max_files = static_cast<unsigned long>(nr_files);
    file* admin = alloc_empty_file(O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(admin));
    fput(admin);
    settle();
    console_loglevel = saved_level;
    files_stat.max_files = saved_max;
}

// The handler takes the buffer size in len and stores the number of bytes produced there, so the
// string is built from len and does not depend on a terminator.
std::string read_sysctl(ctl_table* t)
{
    char buf[128];
    size_t len = sizeof(buf) - 1;
    loff_t pos = 0;
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

int write_sysctl(ctl_table* t, const std::string& v)
{
    // The handler takes a writable buffer, hence the copy of the constant argument.
    std::string text = v;
    size_t len = text.size();
    loff_t pos = 0;
    return t->proc_handler(t, 1, text.data(), &len, &pos);
}

TEST_F(FileTable, SysctlsCountAndBound)
{
    // The boot's registration of the table, once in the program.
    static const bool registered = (init_fs_stat_sysctls(), true);
    (void)registered;
    ctl_table* nr = find_sysctl_entry("fs", "file-nr");
    ctl_table* max = find_sysctl_entry("fs", "file-max");
    ctl_table* nr_open = find_sysctl_entry("fs", "nr_open");
    ASSERT_TRUE(nr && max && nr_open);
    EXPECT_EQ(nr->mode, 0444);
    EXPECT_EQ(max->mode, 0644);
    EXPECT_EQ(nr_open->mode, 0644);

    // free_files starts at 1 so that the check for 0 proves the field was really parsed.
    unsigned long count = 0, free_files = 1, limit = 0;
    ASSERT_EQ(std::sscanf(read_sysctl(nr).c_str(), "%lu %lu %lu", &count, &free_files, &limit), 3);
    EXPECT_EQ(free_files, 0ul);
    EXPECT_EQ(limit, files_stat.max_files);
    EXPECT_GE(limit, 8192ul);
    // One counted and one uncounted file are added; a count of 10 must therefore read 11 and not
    // 12.
    track();
    file* hidden = alloc_empty_file_noaccount(O_RDONLY, current_cred());
    unsigned long count2 = 0;
    ASSERT_EQ(std::sscanf(read_sysctl(nr).c_str(), "%lu", &count2), 1);
    EXPECT_EQ(count2, count + 1) << "files outside the count do not show";
    fput(hidden);
    settle();

    const unsigned long saved_max = files_stat.max_files;
    // Both bounds are inclusive: 0 and 2147483647 are accepted, while one more is refused and
    // leaves the stored value as it was.
    EXPECT_EQ(write_sysctl(max, "0"), 0);
    EXPECT_EQ(files_stat.max_files, 0ul);
    EXPECT_EQ(write_sysctl(max, "2147483647"), 0);
    EXPECT_EQ(write_sysctl(max, "2147483648"), -EINVAL);
    EXPECT_EQ(files_stat.max_files, 2147483647ul);
    files_stat.max_files = saved_max;

    const unsigned saved_nr_open = sysctl_nr_open;
    EXPECT_EQ(read_sysctl(nr_open), "1048576\n");
    // These lie one below and one above the accepted range, whose ends 32 and 1073741792
    // (0x3fffffe0) are written afterwards. A refused write must not change the value.
    for (const char* bad : {"31", "1073741793"}) {
        EXPECT_EQ(write_sysctl(nr_open, bad), -EINVAL) << bad;
        EXPECT_EQ(sysctl_nr_open, saved_nr_open);
    }
    EXPECT_EQ(write_sysctl(nr_open, "32"), 0);
    EXPECT_EQ(sysctl_nr_open, 32u);
    EXPECT_EQ(write_sysctl(nr_open, "1073741792"), 0);
    EXPECT_EQ(sysctl_nr_open, 0x3fffffe0u);
    sysctl_nr_open = saved_nr_open;
}

int never_release(inode*, file*)
{
    ADD_FAILURE() << "a file whose open failed ran its release";
    return 0;
}
const file_operations unopened_fops = {.release = never_release};

TEST_F(FileTable, AFileWhoseOpenFailedIsOnlyFreed)
{
    const s64 before = nr_files;
    file* f = alloc_empty_file(O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(nr_files, before + 1);
    EXPECT_EQ(file_count(f), 1);
    // The exact comparison also shows that FMODE_OPENED is not set, which is why the last put
    // frees the file without calling its release.
    EXPECT_EQ(f->f_mode, FMODE_READ);
    // Installed only so that a wrongly called release is noticed.
    f->f_op = &unopened_fops;
    fput(f);
    settle();
    EXPECT_EQ(nr_files, before);
}

// The expected access bits follow (flags + 1) & 3: O_RDONLY 0 gives 1 for read, O_WRONLY 1 gives 2
// for write, O_RDWR 2 gives both, and 3 wraps to 0. FMODE_NONOTIFY passes from the flags into the
// mode, while f_flags keeps the value as given.
TEST_F(FileTable, TheAccessModeGivesTheOpenModes)
{
    struct {
        int flags;
        unsigned mode;
    } cases[] = {{O_RDONLY, FMODE_READ},
                 {O_WRONLY, FMODE_WRITE},
                 {O_RDWR, FMODE_READ | FMODE_WRITE},
                 {3, 0},
                 {int(O_RDONLY | FMODE_NONOTIFY), FMODE_READ | FMODE_NONOTIFY}};
    for (auto& c : cases) {
        file* f = alloc_empty_file(c.flags, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->f_mode, c.mode) << c.flags;
        EXPECT_EQ(f->f_flags, unsigned(c.flags));
        EXPECT_EQ(f->f_cred, current_cred());
        fput(f);
    }
    file* b = alloc_empty_backing_file(O_RDWR, current_cred());
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(b->f_mode, FMODE_READ | FMODE_WRITE | FMODE_BACKING | FMODE_NOACCOUNT);
    // The real path of a new backing file is empty until its user fills it in.
    EXPECT_EQ(backing_file_real_path(b)->dentry, nullptr);
    fput(b);
    settle();
}

// Its presence in the table is what earns a readable file FMODE_CAN_READ; the test never reads
// through it.
ssize_t read_stub(file*, char __user*, size_t, loff_t*) { return 0; }
int pseudo_releases = 0;
int pseudo_release(inode*, file*)
{
    pseudo_releases++;
    return 0;
}
const file_operations pseudo_fops = {.release = pseudo_release, .read = read_stub};

TEST_F(FileTable, PseudoFilesHoldTheirDentryMountAndReadCount)
{
    static vfsmount* mnt = nullptr;
    // The internal mount may already exist in this process, so shmem_init() runs only when there
    // is none.
    if (!mnt) {
        mnt = shmem_internal_mount();
        if (!mnt) {
            shmem_init();
            mnt = shmem_internal_mount();
        }
    }
    ASSERT_NE(mnt, nullptr);
    const int mounts_before = mnt_get_count(real_mount(mnt));
    inode* ino = new_inode(mnt->mnt_sb);
    ASSERT_NE(ino, nullptr);
    ino->i_mode = S_IFREG | 0600;
    // On success the file's dentry takes over the inode reference from new_inode(), so the test
    // has no iput() of its own.
    file* f = alloc_file_pseudo(ino, mnt, "[pseudo]", O_RDONLY, &pseudo_fops);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_inode, ino);
    EXPECT_EQ(f->f_mapping, ino->i_mapping);
    EXPECT_EQ(f->f_mode, FMODE_READ | FMODE_CAN_READ | FMODE_OPENED);
    EXPECT_EQ(atomic_read(&ino->i_readcount), 1) << "a read-only file counts as a reader";
    EXPECT_EQ(f->f_path.mnt, mnt);
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), mounts_before + 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name), "[pseudo]");
    char buf[64];
    // The path is built from the end of the buffer backwards, so the returned pointer is the start
    // of the name and buf itself is not.
    char* name = file_path(f, buf, sizeof(buf));
    ASSERT_FALSE(IS_ERR(name));
    EXPECT_NE(std::string(name).find("[pseudo]"), std::string::npos) << name;

    // The clone shares the path of f but holds its own mount reference, hence the count of two
    // below. It is write-only, so it cannot read, and the table has no write operation, so it
    // cannot write either.
    file* clone = alloc_file_clone(f, O_WRONLY, &pseudo_fops);
    ASSERT_FALSE(IS_ERR(clone));
    EXPECT_EQ(clone->f_mapping, f->f_mapping);
    EXPECT_EQ(clone->f_mode & (FMODE_CAN_READ | FMODE_CAN_WRITE), 0u) << "no write operation";
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), mounts_before + 2);

    const int releases = pseudo_releases;
    fput(clone);
    fput(f);
    settle();
    // Compared as a difference because the counter is global; both files share the table, so each
    // adds one release.
    EXPECT_EQ(pseudo_releases, releases + 2);
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), mounts_before);
}

}  // namespace
}  // namespace file_table_test
