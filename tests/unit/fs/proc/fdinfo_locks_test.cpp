// The "lock:" lines of fdinfo: one line per lock of the descriptor's open
// file held by the process or the file, numbered across the flock, POSIX
// and lease lists.
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/ptrace.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/sched.h>

#include "internal.h"
#include "pid_support.h"

namespace {

using namespace orvek;
using namespace pid_support;
using ProcFdLocks = ProcFixture;

// The system call reads its arguments from the register set: the first from gpr[3], the second
// from gpr[4]. The descriptor is looked up in the running task's table, so the call must be made
// inside the process that owns it.
long flock_call(unsigned fd, unsigned cmd)
{
    pt_regs regs{};
    regs.gpr[3] = fd;
    regs.gpr[4] = cmd;
    return sys_flock(&regs);
}

TEST_F(ProcFdLocks, FdinfoShowsEachLockOfTheDescriptorsFile)
{
    // Must come before the process is created, because its setup below already takes locks.
    ASSERT_EQ(filelock_init(), 0);
    std::string ino_text;
    std::string status_text;
    user_proc p(1000, SUID_DUMP_USER, [&](task_struct* self) {
        ASSERT_EQ(unshare_files(), 0);
        ASSERT_EQ(__close_range(0, ~0u, 0), 0);
        const std::string dir = std::to_string(tgid_of(self));
        // Two separate opens of one path give two open files on the same inode. The last part of
        // the test needs this: duplicated descriptors would share one file and its locks.
        for (int i = 0; i < 2; i++) {
            file* f = open_at(m, dir + "/oom_score_adj", O_RDWR);
            ASSERT_FALSE(IS_ERR(f));
            int fd = get_unused_fd_flags(0);
            ASSERT_EQ(fd, i);
            fd_install(unsigned(fd), f);
        }
        file* f = fget(0);
        ASSERT_NE(f, nullptr);
        const inode* ino = file_inode(f);
        char buf[64];
        // The middle part of a lock line: the owner's pid, the device's major and minor in hex,
        // and the inode number. Pid 42 on device 0:5 with inode 77 gives "42 00:05:77 ".
        snprintf(buf, sizeof buf, "%d %02x:%02x:%lu ", tgid_of(self), MAJOR(ino->i_sb->s_dev),
                 MINOR(ino->i_sb->s_dev), static_cast<unsigned long>(ino->i_ino));
        ino_text = buf;
        ASSERT_EQ(flock_call(0, LOCK_EX), 0);
        // The zeroed start and whence mean the beginning of the file, so a length of 10 covers
        // bytes 0 to 9, shown as "0 9". A flock lock and a POSIX lock do not conflict, so both can
        // be held at once.
        flock64 l{};
        l.l_type = F_WRLCK;
        l.l_len = 10;
        ASSERT_EQ(fcntl_setlk64(0, f, F_SETLK64, &l), 0);
        fput(f);

        // A read lease needs a file opened read-only, so it gets a descriptor of its own instead
        // of one of the read-write files above.
        file* st = open_at(m, dir + "/status", O_RDONLY);
        ASSERT_FALSE(IS_ERR(st));
        ASSERT_EQ(get_unused_fd_flags(0), 2);
        fd_install(2, st);
        snprintf(buf, sizeof buf, "%d %02x:%02x:%lu ", tgid_of(self), MAJOR(file_inode(st)->i_sb->s_dev),
                 MINOR(file_inode(st)->i_sb->s_dev), static_cast<unsigned long>(file_inode(st)->i_ino));
        status_text = buf;
        ASSERT_EQ(fcntl_setlease(2, st, F_RDLCK), 0);
    });
    const std::string dir = p.dir();
    const std::string text = read(dir + "/fdinfo/0");
    const std::string want = "lock:\t1: FLOCK  ADVISORY  WRITE " + ino_text + "0 EOF\n" +
                             "lock:\t2: POSIX  ADVISORY  WRITE " + ino_text + "0 9\n";
    const size_t at = text.find("lock:");
    ASSERT_NE(at, std::string::npos) << text;
    // Compares to the end of the text, so a third lock line would fail the test as well.
    EXPECT_EQ(text.substr(at), want);
    // Locks belong to the open file they were taken through: the other
    // descriptor's file, on the same inode, shows none.
    const std::string other = read(dir + "/fdinfo/1");
    EXPECT_EQ(other.find("lock:"), std::string::npos) << other;
    const std::string leased = read(dir + "/fdinfo/2");
    const size_t lease_at = leased.find("lock:");
    ASSERT_NE(lease_at, std::string::npos) << leased;
    // The numbering starts again at 1 for each descriptor.
    EXPECT_EQ(leased.substr(lease_at), "lock:\t1: LEASE  ACTIVE    READ " + status_text + "0 EOF\n");
    // Closing the descriptors inside the process gives up its locks and the lease while it still
    // runs.
    p.run([](task_struct*) { ASSERT_EQ(__close_range(0, ~0u, 0), 0); });
}

}  // namespace
