// /proc files as a process uses them: seq-file and single-show entries read
// through open and read, the results of the wrapped calls, and removal
// while calls run and files are open.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/page_layout.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/splice.h>
#include <orvek/sprintf.h>
#include <orvek/uaccess.h>

#include "fs/procfs_read.h"
#include "fs/walkfs.h"
#include "internal.h"
#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

// ---- A seq-file generator: "line N" for N below the entry's data ---------------------

void* lines_start(seq_file* m, loff_t* pos)
{
    // The iterator is pos itself: lines_show reads the record number through the pointer returned
    // here, and null ends the sequence. The limit is read through the entry's data pointer at each
    // call, so it must live as long as the entry can be read.
    auto limit = *static_cast<const loff_t*>(pde_data(file_inode(m->file)));
    return *pos < limit ? pos : nullptr;
}
void* lines_next(seq_file* m, void* v, loff_t* pos)
{
    // The position has to advance even after the last record, or the next read would show that
    // record again. With a limit of 3, records 0 to 2 are shown, then the position becomes 3 and
    // null is returned.
    ++*pos;
    return lines_start(m, pos);
}
void lines_stop(seq_file*, void*) {}
int lines_show(seq_file* m, void* v)
{
    // The private block is zeroed at open: count the records shown through it.
    if (m->private_)
        ++*static_cast<long*>(m->private_);
    seq_printf(m, "line %lld\n", *static_cast<loff_t*>(v));
    return 0;
}
constexpr seq_operations lines_ops = {.start = lines_start, .stop = lines_stop, .next = lines_next, .show = lines_show};

int greeting_show(seq_file* m, void*)
{
    // Here private_ is the data pointer given when the entry was created, not a zeroed block of
    // the open as in lines_show.
    seq_printf(m, "hello %s\n", static_cast<const char*>(m->private_));
    return 0;
}

std::string expected_lines(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

// Gives each test its own proc mount and an "opentest" directory. Entries a test leaves there are
// removed with the directory, so their data has to outlive the test body.
class ProcFiles : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    proc_dir_entry* dir = nullptr;
    void SetUp() override
    {
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
        dir = proc_mkdir("opentest", nullptr);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(remove_proc_subtree("opentest", nullptr), 0);
        kern_unmount(m);
        walkfs::settle();
    }
    file* open(const char* name, int flags = O_RDONLY)
    {
        path root = {m, m->mnt_root};
        // A failure comes back as an error pointer, not as null. On success the caller owns the
        // reference and must drop it with fput.
        return file_open_root(&root, name, flags, 0);
    }
    static std::string read_some(file* f, size_t len, ssize_t* result = nullptr)
    {
        std::string buf(len, '\0');
        // kernel_read advances this copy, which is stored back only when bytes arrived, so
        // successive calls continue where the last one stopped. End of file and errors both give
        // an empty string; result tells them apart.
        loff_t pos = f->f_pos;
        ssize_t n = kernel_read(f, buf.data(), len, &pos);
        if (result)
            *result = n;
        if (n > 0)
            f->f_pos = pos;
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
};

TEST_F(ProcFiles, SeqEntriesReadThroughOpenInAnyChunkSize)
{
    // Static because the entries keep its address until TearDown, which runs after the locals of
    // the test body are gone.
    static const loff_t limit = 300;
    // A state size of 0 gives the open no private block, so lines_show skips its counting.
    // "counted" asks for room for one long.
    ASSERT_NE(proc_create_seq_private("lines", 0, dir, &lines_ops, 0, const_cast<loff_t*>(&limit)), nullptr);
    ASSERT_NE(proc_create_seq_private("counted", 0400, dir, &lines_ops, sizeof(long), const_cast<loff_t*>(&limit)),
              nullptr);
    const std::string want = expected_lines(int(limit));
    // The 300 lines make 2590 bytes. Chunks of 1, 7 and 100 need many reads and cut through
    // records, while 4096 and 65536 can hold the whole text.
    for (size_t chunk : {size_t(1), size_t(7), size_t(100), size_t(4096), size_t(65536)})
        EXPECT_EQ(procfs_read::read_file(m, "opentest/lines", chunk), want) << chunk;
    EXPECT_EQ(procfs_read::read_file(m, "opentest/counted"), want);

    // The private block belongs to the open: a fresh, zeroed one each time.
    file* f = open("opentest/counted");
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read_some(f, 12), "line 0\nline ");
    auto* sf = static_cast<seq_file*>(f->private_data);
    ASSERT_NE(sf->private_, nullptr);
    // The 12 bytes end inside the second line (7 + 5), so at least two records were shown. More
    // may have been formatted ahead into the buffer, so the upper bound is the limit.
    EXPECT_GE(*static_cast<long*>(sf->private_), 2);
    EXPECT_LE(*static_cast<long*>(sf->private_), limit);
    // Seekable: back to the start.
    EXPECT_TRUE(f->f_mode & FMODE_LSEEK);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
    f->f_pos = 0;
    EXPECT_EQ(read_some(f, 7), "line 0\n");
    fput(f);

    inode* ino = nullptr;
    {
        path p{};
        ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/counted", 0, &p), 0);
        ino = d_inode(p.dentry);
        EXPECT_EQ(ino->i_mode, S_IFREG | 0400);
        EXPECT_EQ(ino->i_ino, PDE(ino)->ino);
        EXPECT_EQ(ino->i_fop, &proc_iter_file_ops);
        EXPECT_EQ(pde_data(ino), &limit);
        // The directory was made without data of its own.
        EXPECT_EQ(proc_get_parent_data(ino), nullptr);
        path_put(&p);
    }
}

TEST_F(ProcFiles, SeqEntriesSpliceIntoAPipe)
{
    // The pipe file system is set up once per run of the test program, even if this test is
    // repeated.
    static bool pipefs_up = false;
    if (!pipefs_up) {
        ASSERT_EQ(init_pipe_fs(), 0);
        pipefs_up = true;
    }
    // Three lines are 21 bytes, less than the 100 asked for below, so the splice has to return the
    // whole text and its count.
    static const loff_t limit = 3;
    ASSERT_NE(proc_create_seq_private("spliced", 0, dir, &lines_ops, 0, const_cast<loff_t*>(&limit)), nullptr);
    file* ends[2];
    ASSERT_EQ(create_pipe_files(ends, 0), 0);
    file* f = open("opentest/spliced");
    ASSERT_FALSE(IS_ERR(f));
    loff_t off = 0;
    const std::string want = expected_lines(int(limit));
    // Checked before the read, which would wait for bytes that never come.
    ASSERT_EQ(do_splice(f, &off, ends[1], nullptr, 100, 0), ssize_t(want.size()));
    std::string buf(64, '\0');
    loff_t pos = 0;
    ssize_t n = kernel_read(ends[0], buf.data(), buf.size(), &pos);
    ASSERT_GT(n, 0);
    buf.resize(size_t(n));
    EXPECT_EQ(buf, want);
    fput(f);
    fput(ends[0]);
    fput(ends[1]);
}

TEST_F(ProcFiles, SingleShowEntryPrintsTheWholeFileFromOneCall)
{
    static char who[] = "world";
    ASSERT_NE(proc_create_single_data("greeting", 0, dir, greeting_show, who), nullptr);
    EXPECT_EQ(procfs_read::read_file(m, "opentest/greeting"), "hello world\n");
    // Reading three bytes at a time must continue within the text, not start it again at each
    // read.
    EXPECT_EQ(procfs_read::read_file(m, "opentest/greeting", 3), "hello world\n");
    int err = 0;
    procfs_read::read_file(m, "opentest/nothing", 16, &err);
    EXPECT_EQ(err, -ENOENT);
}

// ---- A registrant whose callbacks the tests control ----------------------------------

struct slow_registrant {
    completion entered;     // a read is inside the callback
    // Set just before slow_read returns, so false means that a read may still be inside. The flags
    // are atomic because different threads set and check them.
    std::atomic<bool> read_done{false};
    std::atomic<int> releases{0};
    completion release_entered;
    std::atomic<bool> release_done{false};
    unsigned read_sleep_ms = 0;
    unsigned release_sleep_ms = 0;
};
// The callbacks receive just a file or an inode, so they find the test's state through this
// pointer. It points at a local of the running test and must stay set until the last callback has
// finished.
slow_registrant* reg = nullptr;

ssize_t slow_read(file*, char __user*, size_t, loff_t*)
{
    // Signalled before the sleep, so that a waiting test goes on while the callback is still
    // running.
    complete(&reg->entered);
    if (reg->read_sleep_ms)
        msleep(reg->read_sleep_ms);
    reg->read_done = true;
    return 0;
}
int counting_release(inode*, file*)
{
    complete(&reg->release_entered);
    if (reg->release_sleep_ms)
        msleep(reg->release_sleep_ms);
    // Counted before release_done is set, so whoever sees the flag also sees the count.
    reg->releases++;
    reg->release_done = true;
    return 0;
}
// The other slots stay empty, so calls to them show what the wrappers do by default.
constexpr proc_ops slow_ops = {.proc_read = slow_read, .proc_release = counting_release};

TEST_F(ProcFiles, WrappedCallsWithoutSlotsGiveTheirDefaults)
{
    slow_registrant r;
    init_completion(&r.entered);
    init_completion(&r.release_entered);
    // Published only after both completions are initialised, because a callback may signal them as
    // soon as a file is open.
    reg = &r;
    ASSERT_NE(proc_create("plain", 0666, dir, &slow_ops), nullptr);
    file* f = open("opentest/plain", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_FALSE(f->f_mode & FMODE_LSEEK) << "no proc_lseek: not seekable";
    EXPECT_EQ(vfs_llseek(f, 10, SEEK_SET), -ESPIPE);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
    EXPECT_EQ(f->f_op->unlocked_ioctl(f, 1, 0), -ENOTTY);
    EXPECT_EQ(f->f_op->mmap(f, nullptr), -EIO);
    EXPECT_EQ(f->f_op->get_unmapped_area(f, 0x12340000, 4096, 0, 0), 0x12340000ul)
        << "a kernel thread has no placement of its own: the address stays";
    loff_t pos = 0;
    // The null buffer is not touched: there is no write callback to pass it to, and slow_read
    // ignores its buffer and returns 0.
    EXPECT_EQ(f->f_op->write(f, nullptr, 1, &pos), -EIO);
    EXPECT_EQ(f->f_op->read(f, nullptr, 1, &pos), 0);
    fput(f);
    // The last fput may leave the release to deferred work, so this has to run before the count is
    // checked and before reg is cleared.
    walkfs::settle();
    EXPECT_EQ(r.releases, 1);
    reg = nullptr;
}

TEST_F(ProcFiles, RemovalWaitsForRunningCallsThenFailsLaterOnes)
{
    slow_registrant r;
    init_completion(&r.entered);
    init_completion(&r.release_entered);
    r.read_sleep_ms = 200;
    reg = &r;
    ASSERT_NE(proc_create("slow", 0, dir, &slow_ops), nullptr);
    file* idle = open("opentest/slow");
    file* busy = open("opentest/slow");
    ASSERT_FALSE(IS_ERR(idle));
    ASSERT_FALSE(IS_ERR(busy));
    // An empty list head points to itself, so this asserts that the opens were recorded on the
    // entry. The remover needs the record to release files that are still open.
    ASSERT_TRUE(PDE(file_inode(idle))->openers.next != &PDE(file_inode(idle))->openers);

    task_struct* reader = wq_boot::spawn([busy] {
        loff_t pos = 0;
        EXPECT_EQ(busy->f_op->read(busy, nullptr, 1, &pos), 0);
    });
    ASSERT_NE(reader, nullptr);
    // Makes sure the read is inside the callback before the removal starts. Otherwise the removal
    // could win, and the read would return -EIO instead of 0.
    wait_for_completion(&r.entered);
    const unsigned long before = jiffies;
    remove_proc_entry("slow", dir);
    EXPECT_TRUE(r.read_done) << "the remover returned while a read was still inside the callback";
    // The clock starts after the reader has entered, when part of its 200 ms may have passed, so
    // the bound is 150.
    EXPECT_GE(jiffies - before, msecs_to_jiffies(150));
    EXPECT_EQ(r.releases, 2) << "both open files were released by the remover";

    // The files stay valid; every call into the registrant is refused now.
    loff_t pos = 0;
    // Before the removal, the same call reached slow_read and returned 0.
    EXPECT_EQ(idle->f_op->read(idle, nullptr, 1, &pos), -EIO);
    EXPECT_EQ(idle->f_op->poll(idle, nullptr), 0x145u);
    // Calls the file operation directly. vfs_llseek would stop at the missing seek mode with
    // -ESPIPE, as in the test above, and not get this far.
    EXPECT_EQ(idle->f_op->llseek(idle, 0, SEEK_SET), -EINVAL);
    EXPECT_EQ(idle->f_op->mmap(idle, nullptr), -EIO);
    EXPECT_EQ(idle->f_op->get_unmapped_area(idle, 0x1000, 4096, 0, 0), static_cast<unsigned long>(-EIO));
    EXPECT_EQ(proc_reg_unlocked_ioctl(idle, 1, 0), -ENOTTY);
    EXPECT_EQ(idle->f_op->write(idle, nullptr, 1, &pos), -EIO);
    fput(idle);
    fput(busy);
    walkfs::settle();
    EXPECT_EQ(r.releases, 2) << "proc_release runs once per file";
    int err = 0;
    procfs_read::read_file(m, "opentest/slow", 16, &err);
    EXPECT_EQ(err, -ENOENT);
    reg = nullptr;
}

TEST_F(ProcFiles, CloseRacingTheRemoverReleasesOnceAndWaitsForIt)
{
    slow_registrant r;
    init_completion(&r.entered);
    init_completion(&r.release_entered);
    // The sleep keeps the remover inside proc_release long enough for the close below to meet it
    // there.
    r.release_sleep_ms = 200;
    reg = &r;
    ASSERT_NE(proc_create("racy", 0, dir, &slow_ops), nullptr);
    file* f = open("opentest/racy");
    ASSERT_FALSE(IS_ERR(f));
    completion removed;
    init_completion(&removed);
    task_struct* remover = wq_boot::spawn([this, &removed] {
        remove_proc_entry("racy", dir);
        complete(&removed);
    });
    ASSERT_NE(remover, nullptr);
    // The remover is inside proc_release for the open file; the file's own
    // release must wait for it and must not call proc_release again.
    wait_for_completion(&r.release_entered);
    EXPECT_FALSE(r.release_done);
    // Runs the release within this call instead of deferring it, so that the next line can check
    // what the close waited for.
    __fput_sync(f);
    EXPECT_TRUE(r.release_done) << "the close returned before the remover's release finished";
    EXPECT_EQ(r.releases, 1);
    // The remover's thread uses this local completion and the fixture's directory, so it has to be
    // done before the test returns.
    wait_for_completion(&removed);
    EXPECT_EQ(r.releases, 1);
    walkfs::settle();
    reg = nullptr;
}

TEST_F(ProcFiles, OpenOfAnEntryBeingRemovedFailsWithEnoent)
{
    // Null data is enough, because no open succeeds and lines_start does not run.
    proc_dir_entry* e = proc_create_seq_private("gone", 0, dir, &lines_ops, 0, nullptr);
    ASSERT_NE(e, nullptr);
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/gone", 0, &p), 0);
    remove_proc_entry("gone", dir);
    // The dentry found before the removal is not valid any more, and a
    // direct open through it is refused.
    EXPECT_EQ(p.dentry->d_op->d_revalidate(p.dentry, 0), 0);
    EXPECT_EQ(p.dentry->d_op->d_revalidate(p.dentry, LOOKUP_RCU), -ECHILD);
    // Opens from the dentry without a path walk, so revalidation is skipped and the open itself
    // has to refuse.
    file* f = dentry_open(&p, O_RDONLY, current_cred());
    ASSERT_TRUE(IS_ERR(f));
    EXPECT_EQ(PTR_ERR(f), -ENOENT);
    path_put(&p);
}

TEST_F(ProcFiles, SiblingInvalidationDropsTheDentriesOfEveryListedInode)
{
    ASSERT_NE(proc_mkdir("sib", dir), nullptr);
    // With a null parent the name is taken from the root of /proc, so it has to spell out the
    // whole path.
    ASSERT_NE(proc_create_single_data("opentest/sib/f", 0, nullptr, greeting_show, nullptr), nullptr);
    path pd{}, pf{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/sib", 0, &pd), 0);
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/sib/f", 0, &pf), 0);
    hlist_head list = {};
    spinlock_t lock{};
    // The list holds a directory and the file inside it, so dropping one dentry may affect the
    // other. The paths held in pd and pf keep both dentries and inodes valid for the checks after
    // the call.
    hlist_add_head(&PROC_I(d_inode(pd.dentry))->sibling_inodes, &list);
    hlist_add_head(&PROC_I(d_inode(pf.dentry))->sibling_inodes, &list);
    EXPECT_FALSE(d_unhashed(pd.dentry));
    proc_invalidate_siblings_dcache(&list, &lock);
    EXPECT_EQ(list.first, nullptr) << "each inode is taken off the list";
    EXPECT_TRUE(d_unhashed(pf.dentry));
    EXPECT_TRUE(d_unhashed(pd.dentry));
    path_put(&pf);
    path_put(&pd);
    // A new lookup makes new dentries for the same entries.
    path again{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/sib/f", 0, &again), 0);
    EXPECT_FALSE(d_unhashed(again.dentry));
    path_put(&again);
}

// ---- Simple writes: the user's bytes handed over NUL-terminated ----------------------

std::string written;
// What the next record_write returns; each case sets it before writing.
int write_result = 0;
int record_write(file*, char* buf, size_t len)
{
    // The terminator lies at buf[len], just past the counted bytes, so this read relies on the
    // writer having put it there.
    written.assign(buf, len + 1);  // with the terminator
    return write_result;
}
constexpr proc_ops simple_write_ops = {.proc_write = proc_simple_write};

TEST_F(ProcFiles, SimpleWriteHandsOverTheBytesWithATerminator)
{
    // A fresh page directory is made current so that this user address is mapped during the test.
    // The copy below works only after both the switch and the mapping.
    constexpr unsigned long UBUF = 0x10000000;
    unsigned long pgdir = host_pgdir_alloc();
    const unsigned long saved_pgdir = current->thread.page_dir;
    current->thread.page_dir = pgdir;
    ASSERT_EQ(host_user_map(pgdir, UBUF, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    const std::string text(PAGE_SIZE, 'x');
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UBUF), text.data(), text.size()), 0u);

    proc_dir_entry* e = proc_create("w", 0200, dir, &simple_write_ops);
    ASSERT_NE(e, nullptr);
    file* f = open("opentest/w", O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    // The terminator needs a byte of the page, so PAGE_SIZE - 1 is the largest count accepted, and
    // 0 is refused too. A callback result of 0 becomes the full count; any other value is returned
    // as it is, so 3 gives 3 and -EPERM gives -EPERM. Without a callback the write fails with
    // -EACCES.
    struct {
        bool has_callback;
        size_t count;
        int callback_result;
        ssize_t result;
    } cases[] = {
        {false, 5, 0, -EACCES},
        {true, 0, 0, -EINVAL},
        {true, PAGE_SIZE, 0, -EINVAL},
        {true, PAGE_SIZE - 1, 0, ssize_t(PAGE_SIZE - 1)},
        {true, 5, 0, 5},
        {true, 5, 3, 3},
        {true, 5, -EPERM, -EPERM},
    };
    for (const auto& c : cases) {
        // Changed on the entry while the file stays open, so each write has to look up the
        // callback anew.
        e->write = c.has_callback ? record_write : nullptr;
        write_result = c.callback_result;
        written.clear();
        loff_t pos = 0;
        EXPECT_EQ(f->f_op->write(f, reinterpret_cast<const char __user*>(UBUF), c.count, &pos), c.result)
            << c.count;
        // -EPERM comes only from the callback, while -EACCES and -EINVAL are returned before it
        // would run. In those cases written stays empty, as cleared above.
        const bool called = c.result >= 0 || c.result == -EPERM;
        EXPECT_EQ(written, called ? text.substr(0, c.count) + '\0' : "") << c.count;
    }
    fput(f);
    walkfs::settle();
    // The old page directory goes back first, then the flush drops translations cached from the
    // temporary one.
    current->thread.page_dir = saved_pgdir;
    local_flush_tlb_all();
}

TEST_F(ProcFiles, LinksResolveUntilRemovedAndDirectoriesCountTheirSubdirectories)
{
    ASSERT_NE(proc_symlink("ln", dir, "target/x"), nullptr);
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/ln", 0, &p), 0);
    inode* ino = d_inode(p.dentry);
    EXPECT_EQ(ino->i_mode, S_IFLNK | 0777);
    // The size is the length of the target: "target/x" has 8 characters.
    EXPECT_EQ(ino->i_size, 8);
    delayed_call done{};
    // The returned string belongs to the entry, so get_link keeps the entry in use and stores in
    // done the call that ends that use. The string must not be read after do_delayed_call.
    const char* target = ino->i_op->get_link(p.dentry, ino, &done);
    ASSERT_FALSE(IS_ERR(target));
    EXPECT_STREQ(target, "target/x");
    EXPECT_EQ(atomic_read(&PDE(ino)->in_use), 1) << "the walk holds the entry until it is done";
    do_delayed_call(&done);
    EXPECT_EQ(atomic_read(&PDE(ino)->in_use), 0);
    remove_proc_entry("ln", dir);
    // Cleared so that nothing from the first call is left in it. The path still held keeps the
    // inode valid, so the refusal comes from the removed entry.
    done = {};
    EXPECT_EQ(PTR_ERR(ino->i_op->get_link(p.dentry, ino, &done)), -EINVAL);
    path_put(&p);

    // The directory's link count is read from its entry at every stat.
    path d{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest", 0, &d), 0);
    kstat st{};
    ASSERT_EQ(vfs_getattr(&d, &st, STATX_BASIC_STATS, 0), 0);
    // An empty directory counts 2, and each subdirectory adds one, so two of them give 4 below
    // through the same path, without a new lookup.
    EXPECT_EQ(st.nlink, 2u);
    ASSERT_NE(proc_mkdir("sub1", dir), nullptr);
    ASSERT_NE(proc_mkdir("sub2", dir), nullptr);
    ASSERT_EQ(vfs_getattr(&d, &st, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(st.nlink, 4u);
    EXPECT_EQ(st.mode, S_IFDIR | 0555);
    path_put(&d);
}

TEST_F(ProcFiles, AttributeChangesReachTheEntryAndLaterInodes)
{
    proc_dir_entry* e = proc_create_single_data("attr", 0444, dir, greeting_show, nullptr);
    ASSERT_NE(e, nullptr);
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "opentest/attr", 0, &p), 0);
    iattr attr{};
    attr.ia_valid = ATTR_MODE | ATTR_CTIME;
    attr.ia_mode = S_IFREG | 0640;
    // notify_change expects its caller to hold the inode lock.
    inode_lock(d_inode(p.dentry));
    EXPECT_EQ(notify_change(&nop_mnt_idmap, p.dentry, &attr, nullptr), 0);
    inode_unlock(d_inode(p.dentry));
    EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFREG | 0640);
    EXPECT_EQ(e->mode, S_IFREG | 0640) << "copied back into the entry";
    path_put(&p);

    // Another mount builds its own inode from the entry and sees the change.
    vfsmount* other = procfs_read::mount();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vfs_path_lookup(other->mnt_root, other, "opentest/attr", 0, &p), 0);
    EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFREG | 0640);
    // The path has to be dropped before its mount is taken down.
    path_put(&p);
    kern_unmount(other);
}

}  // namespace
