// The sync calls on descriptors (fsync, fdatasync, syncfs, sync_file_range,
// sync), the emergency sync and "drop_caches", against the recording file
// system and against a pipe.
#include <cstring>
#include <string>

#include <orvek/cred.h>
#include <orvek/errseq.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/libfs.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/ptrace.h>
#include <orvek/syscalls.h>

#include "internal.h"
#include "recfs.h"

#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

using namespace orvek;
using recfs::event;
using recfs::kind;

// Runs the sync entry points against inodes of the recording fixture and judges them by three
// things: the event log, the page cache's dirty tags and i_state. Descriptors pass through
// install, which notes them so that TearDown closes them before the base fixture writes back and
// drops the inodes. The log grows for the whole case, and events and pages_written only read it,
// so a case that must tell one call's events from the next empties it with take_log. Files from
// open_fd use rec_fops, whose generic fsync leads to the recorded writepages and write_inode.
const file_operations rec_fops = {.fsync = generic_file_fsync};

// With 4096-byte pages this is 2^44 / 2^12 = 2^32 pages. The ll suffix is needed, as a shift by 44
// does not fit an int.
constexpr long long TiB16 = 1ll << 44;  // where the page cache's index ends

class SyncCalls : public recfs::Fs {
protected:
    std::vector<int> fds;

    // The open files refer to the inodes and the mount, so they must go before the base fixture
    // puts both. The base call also clears current_state, which record dereferences unchecked, so
    // nothing may be written after it.
    void TearDown() override
    {
        for (int fd : fds)
            close_fd(unsigned(fd));
        fds.clear();
        walkfs::settle();
        recfs::Fs::TearDown();
    }
    // Hands the caller's reference to f over to the descriptor; closing it in TearDown drops that
    // reference. EXPECT is used because gtest's ASSERT macros need a function that returns void.
    int install(file* f)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        fds.push_back(fd);
        return fd;
    }
    int open_fd(inode* ino)
    {
        // The file takes over one inode reference and drops it when closed. The one from make_file
        // belongs to the base TearDown, which ends with iput, so the file needs its own.
        ihold(ino);
        file* f = alloc_file_pseudo(ino, mnt, "file", O_RDWR, &rec_fops);
        EXPECT_FALSE(IS_ERR(f));
        return install(f);
    }
    std::pair<int, int> make_pipe()
    {
        file* ends[2];
        EXPECT_EQ(create_pipe_files(ends, 0), 0);
        // The read end is first. A braced list is evaluated left to right, so it also gets its
        // descriptor first.
        return {install(ends[0]), install(ends[1])};
    }
    // The sys_ functions read their arguments from a register frame: the first one is in gpr[3],
    // and the others are zero here. sys_sync has no argument, so its a0 does not matter.
    static long call(long (*fn)(pt_regs*), unsigned long a0)
    {
        pt_regs regs{};
        regs.gpr[3] = a0;
        return fn(&regs);
    }
    // Asks the mapping's dirty tag, which writeback searches by, and not the folio; an index with
    // no page gives false.
    bool page_dirty(inode* ino, unsigned long index)
    {
        return xa_get_mark(&ino->i_mapping->folios, index, PAGECACHE_TAG_DIRTY);
    }
};

// The calls run while the table is being initialised and are compared afterwards, so one wrong
// result does not hide the others. The last row passes no flags, which succeeds on an open file,
// so its -EBADF shows that the descriptor is checked first.
TEST_F(SyncCalls, DescriptorErrors)
{
    auto [rd, wr] = make_pipe();
    const int bad = 1000;
    struct row {
        const char* what;
        long result;
        long expected;
    } rows[] = {
        {"fsync of a pipe", call(sys_fsync, unsigned(wr)), -EINVAL},
        {"fdatasync of a pipe", call(sys_fdatasync, unsigned(rd)), -EINVAL},
        {"sync_file_range of a pipe", ksys_sync_file_range(wr, 0, 0, SYNC_FILE_RANGE_WRITE), -ESPIPE},
        {"fsync of a closed descriptor", call(sys_fsync, bad), -EBADF},
        {"fdatasync of a closed descriptor", call(sys_fdatasync, bad), -EBADF},
        {"syncfs of a closed descriptor", call(sys_syncfs, bad), -EBADF},
        {"sync_file_range of a closed descriptor", ksys_sync_file_range(bad, 0, 0, SYNC_FILE_RANGE_WRITE), -EBADF},
        {"sync_file_range of a negative descriptor", ksys_sync_file_range(-1, 0, 0, 0), -EBADF},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.result, r.expected) << r.what;
}

TEST_F(SyncCalls, SyncFileRangeChecksItsArguments)
{
    inode* ino = make_file();
    int fd = open_fd(ino);
    // Gives a wrongly accepted call something to write, so that the empty log after the loop means
    // something.
    dirty_pages(ino, 0, 2);
    // The three valid flags are the bits 1, 2 and 4, so 8 is the lowest unknown one. It must be
    // refused alone and beside a valid flag.
    struct row {
        long long offset, nbytes;
        unsigned flags;
        long expected;
    } rows[] = {
        {0, 0, 8, -EINVAL},
        {0, 0, SYNC_FILE_RANGE_WRITE | 8, -EINVAL},
        {-1, 0, SYNC_FILE_RANGE_WRITE, -EINVAL},
        {4096, -8192, SYNC_FILE_RANGE_WRITE, -EINVAL},            // ends before 0
        {LLONG_MAX, 1, SYNC_FILE_RANGE_WRITE, -EINVAL},           // the end overflows
        {TiB16, 4096, SYNC_FILE_RANGE_WRITE_AND_WAIT, 0},         // past the page cache: nothing to do
        {TiB16 + 4096, 0, SYNC_FILE_RANGE_WRITE_AND_WAIT, 0},
        {0, 0, 0, 0},                                             // no flag: nothing to do
    };
    for (const row& r : rows)
        EXPECT_EQ(ksys_sync_file_range(fd, r.offset, r.nbytes, r.flags), r.expected)
            << r.offset << " " << r.nbytes << " " << r.flags;
    EXPECT_TRUE(events(kind::pages).empty());
    EXPECT_TRUE(page_dirty(ino, 0));
}

TEST_F(SyncCalls, SyncFileRangeWritesItsRange)
{
    inode* ino = make_file();
    int fd = open_fd(ino);
    // Pages 0 to 9 are dirty. Offset 3 * 4096 starts at page 3, so the first call leaves 0, 1 and
    // 2.
    dirty_pages(ino, 0, 10);

    // nbytes 0 covers the rest of the file; WRITE alone does not wait.
    ASSERT_EQ(ksys_sync_file_range(fd, 3 * 4096, 0, SYNC_FILE_RANGE_WRITE), 0);
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{3, 4, 5, 6, 7, 8, 9}));
    // take_log also empties the log, so the next pages_written sees the next call alone.
    for (const event& e : take_log())
        EXPECT_EQ(e.sync_mode, WB_SYNC_NONE);
    EXPECT_TRUE(page_dirty(ino, 2));

    // An end at or past 2^44 reaches the end of the file; all three flags
    // write with integrity.
    ASSERT_EQ(ksys_sync_file_range(fd, 4096, TiB16, SYNC_FILE_RANGE_WRITE_AND_WAIT), 0);
    // The range starts at byte 4096, which is page 1. Of the pages still dirty, 0 lies before it,
    // and 1 and 2 are left to write.
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{1, 2}));
    for (const event& e : take_log())
        EXPECT_EQ(e.sync_mode, WB_SYNC_ALL);

    // A bounded range takes only its pages.
    dirty_pages(ino, 4, 3);
    ASSERT_EQ(ksys_sync_file_range(fd, 5 * 4096, 4096, SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER), 0);
    // Bytes 20480 to 24575 are page 5 alone; its dirty neighbours 4 and 6 show that neither end is
    // rounded outwards.
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{5}));
    EXPECT_TRUE(page_dirty(ino, 4));
    EXPECT_TRUE(page_dirty(ino, 6));
}

TEST_F(SyncCalls, FdatasyncLeavesTimestampsAndFsyncWritesThem)
{
    inode* ino = make_file();
    int fd = open_fd(ino);
    __mark_inode_dirty(ino, int(I_DIRTY_TIME));
    // fdatasync has to come first: fsync cleans the inode, and after it there would be no pending
    // timestamp for fdatasync to leave alone.
    EXPECT_EQ(call(sys_fdatasync, unsigned(fd)), 0);
    EXPECT_TRUE(events(kind::write_inode).empty());
    EXPECT_TRUE(ino->i_state & I_DIRTY_TIME);

    EXPECT_EQ(call(sys_fsync, unsigned(fd)), 0);
    auto writes = events(kind::write_inode);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].sync_mode, WB_SYNC_ALL);
    EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
}

TEST_F(SyncCalls, SyncfsReportsAWritebackErrorOncePerDescriptor)
{
    inode* ino = make_file();
    int first = open_fd(ino);
    int second = open_fd(ino);
    // Both files were opened before the error, so each holds an older sample of s_wb_err.
    // Reporting advances only the sample of the file asked, which is why the second descriptor
    // still gets its -EIO.
    errseq_set(&sb->s_wb_err, -EIO);
    EXPECT_EQ(call(sys_syncfs, unsigned(first)), -EIO);
    EXPECT_EQ(call(sys_syncfs, unsigned(first)), 0);
    EXPECT_EQ(call(sys_syncfs, unsigned(second)), -EIO);
    EXPECT_EQ(call(sys_syncfs, unsigned(second)), 0);

    // The file system's own failure comes first.
    st.sync_fs_error = -EROFS;
    EXPECT_EQ(call(sys_syncfs, unsigned(first)), -EROFS);
    // The base TearDown resets page_ticks and write_inode_error but not this field.
    st.sync_fs_error = 0;
}

// An error the super block recorded, and reported, before a file was
// opened is not that file's to report.
TEST_F(SyncCalls, SyncfsOfAFileOpenedAfterAReportedErrorReportsNothing)
{
    inode* ino = make_file();
    // kernel_file_open takes the operations from the inode, while open_fd passes them itself.
    ino->i_fop = &rec_fops;
    const int first = open_fd(ino);
    errseq_set(&sb->s_wb_err, -EIO);
    // This report marks the error as seen. An error nobody has seen would still be reported to a
    // file opened later.
    EXPECT_EQ(call(sys_syncfs, unsigned(first)), -EIO);
    const path p = {mnt, mnt->mnt_root};
    file* f = kernel_file_open(&p, O_RDONLY, ino, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    const int fd = install(f);
    EXPECT_EQ(call(sys_syncfs, unsigned(fd)), 0);
    // Once seen, the same errno set again counts as a new error, so the later file must report it.
    errseq_set(&sb->s_wb_err, -EIO);
    EXPECT_EQ(call(sys_syncfs, unsigned(fd)), -EIO);
}

TEST_F(SyncCalls, SyncfsWritesTheInodesBetweenTheTwoSyncFsCalls)
{
    inode* ino = make_file();
    int fd = open_fd(ino);
    dirty_pages(ino, 0, 2);
    // Dirty pages alone do not lead to write_inode; the inode itself must be dirty for the log to
    // show one.
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    EXPECT_EQ(call(sys_syncfs, unsigned(fd)), 0);
    EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{0, 1}));

    // Writeback is started before the first sync_fs, which does not wait;
    // the second one waits.
    std::vector<int> sync_fs_waits;
    // SIZE_MAX stands for "not found" and loses every std::min. The check of the two waits proves
    // that a sync_fs was logged, and the ASSERT keeps the log from being indexed with SIZE_MAX.
    size_t first_sync_fs = SIZE_MAX, first_inode_write = SIZE_MAX;
    auto log = take_log();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].what == kind::sync_fs) {
            sync_fs_waits.push_back(log[i].arg);
            first_sync_fs = std::min(first_sync_fs, i);
        }
        if (log[i].what == kind::write_inode)
            first_inode_write = std::min(first_inode_write, i);
    }
    EXPECT_EQ(sync_fs_waits, (std::vector<int>{0, 1}));
    ASSERT_NE(first_inode_write, SIZE_MAX);
    EXPECT_LT(first_inode_write, first_sync_fs);
    EXPECT_EQ(log[first_inode_write].sync_mode, WB_SYNC_NONE);
}

TEST_F(SyncCalls, SyncWritesEveryWritableSuperblock)
{
    inode* ino = make_file();
    dirty_pages(ino, 0, 1);
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));

    // Read-only: no sync_fs.
    sb->s_flags |= SB_RDONLY;
    EXPECT_EQ(call(sys_sync, 0), 0);
    EXPECT_TRUE(events(kind::sync_fs).empty());
    sb->s_flags &= ~SB_RDONLY;

    // Skip-sync: the inodes, but not sync_fs.
    sb->s_iflags |= SB_I_SKIP_SYNC;
    EXPECT_EQ(call(sys_sync, 0), 0);
    EXPECT_TRUE(events(kind::sync_fs).empty());
    EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
    // The log has not been emptied since the case began, so this covers both sync calls so far.
    EXPECT_EQ(pages_written(ino->i_ino), (std::set<unsigned long>{0}));
    sb->s_iflags &= ~SB_I_SKIP_SYNC;

    // Drops the earlier events so that the counts below belong to the last sync alone. Only this
    // superblock has the recording operations, so others add nothing.
    take_log();
    __mark_inode_dirty(ino, int(I_DIRTY_TIME));
    EXPECT_EQ(call(sys_sync, 0), 0);
    std::vector<int> waits;
    for (const event& e : events(kind::sync_fs))
        waits.push_back(e.arg);
    EXPECT_EQ(waits, (std::vector<int>{0, 1}));
    EXPECT_EQ(events(kind::write_inode).size(), 1u) << "sync writes timestamp-only inodes";
}

TEST_F(SyncCalls, EmergencySyncRunsTwoPassesAndSaysSo)
{
    libtest::log_capture log;
    inode* ino = make_file();
    dirty_pages(ino, 0, 1);
    emergency_sync();
    // The work runs asynchronously, so the case polls for its message: at most 100 sleeps of HZ /
    // 10 ticks, ten seconds of virtual time.
    for (int i = 0; i < 100 && log.text().find("Emergency Sync complete") == std::string::npos; ++i)
        sleep_ticks(HZ / 10);
    const std::string& text = log.text();
    size_t at = text.find("Emergency Sync complete\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("Emergency Sync complete", at + 1), std::string::npos);
    std::vector<int> waits;
    for (const event& e : events(kind::sync_fs))
        waits.push_back(e.arg);
    // Neither pass waits, unlike the second one of sync and syncfs.
    EXPECT_EQ(waits, (std::vector<int>{0, 0}));
    EXPECT_FALSE(ino->i_state & I_DIRTY_ALL);
}

// The cache-drop notice is given once in a boot: the case has a process of
// its own.
TEST_F(SyncCalls, DropCaches)
{
    if (test_support::ran_in_own_process())
        return;
    ctl_table* entry = find_sysctl_entry("vm", "drop_caches");
    ASSERT_NE(entry, nullptr);
    // Writable by the owner and readable by nobody.
    EXPECT_EQ(entry->mode, 0200);

    libtest::log_capture log;
    // 0 and 5 lie just outside the accepted values 1 to 4, all of which are written below.
    for (const char* refused : {"0", "5", "-1"}) {
        EXPECT_EQ(write_sysctl("drop_caches", refused), -EINVAL) << refused;
    }
    EXPECT_EQ(log.text(), "");

    inode* clean = make_file();
    inode* dirty = make_file();
    dirty_pages(clean, 0, 4);
    // Written back, the four pages stay cached but are clean, so they can be dropped.
    ASSERT_EQ(write_inode_now(clean, 1), 0);
    dirty_pages(dirty, 0, 2);
    ASSERT_EQ(clean->i_mapping->nr_pages, 4u);
    // The counters run for the whole boot, so only their growth is compared.
    unsigned long pagecache_drops = vm_event_states.event[DROP_PAGECACHE];
    unsigned long slab_drops = vm_event_states.event[DROP_SLAB];

    // 3: the page cache and the slab caches, and one message.
    EXPECT_EQ(write_sysctl("drop_caches", "3"), 0);
    EXPECT_EQ(sysctl_drop_caches, 3);
    EXPECT_EQ(clean->i_mapping->nr_pages, 0u);
    EXPECT_EQ(dirty->i_mapping->nr_pages, 2u) << "dirty pages stay";
    EXPECT_EQ(vm_event_states.event[DROP_PAGECACHE], pagecache_drops + 1);
    EXPECT_EQ(vm_event_states.event[DROP_SLAB], slab_drops + 1);
    std::string expected = std::string(current->comm) + " (" + std::to_string(current->pid) + "): drop_caches: 3\n";
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    size_t first = log.text().find("drop_caches:");
    EXPECT_EQ(log.text().find("drop_caches:", first + 1), std::string::npos);

    // 2: the slab caches only.
    dirty_pages(clean, 0, 1);
    ASSERT_EQ(write_inode_now(clean, 1), 0);
    EXPECT_EQ(write_sysctl("drop_caches", "2"), 0);
    EXPECT_EQ(clean->i_mapping->nr_pages, 1u);
    EXPECT_EQ(vm_event_states.event[DROP_PAGECACHE], pagecache_drops + 1);

    // 4 prints its own message, then silences every later one.
    log.clear();
    EXPECT_EQ(write_sysctl("drop_caches", "4"), 0);
    EXPECT_NE(log.text().find("drop_caches: 4\n"), std::string::npos);
    log.clear();
    EXPECT_EQ(write_sysctl("drop_caches", "1"), 0);
    // The page survived 2 and 4, as neither has bit 1 set; 1 drops it although its message is
    // silenced.
    EXPECT_EQ(clean->i_mapping->nr_pages, 0u);
    EXPECT_EQ(log.text().find("drop_caches"), std::string::npos);
}

}  // namespace
