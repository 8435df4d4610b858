// The utime family from simulated user memory: the four time layouts, the
// special nanosecond values and the rights they need, the at-flags, and the
// errors of bad input.
#include <cstring>
#include <string>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/page_layout.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "caller.h"
#include "fs/tree/tree_support.h"

namespace {

using namespace orvek;
using attrtest::as_caller;
using attrtest::CAP;

// Drives the time-setting system call entries through a hand-built register frame and checks the
// inode's timestamps or the returned error. The fixture builds a small tree, maps one user page at
// a fixed address and sets the wall clock to NOW. Name and time pair have separate places in that
// page, so one call can use both, while a new name or pair overwrites the one before. Results are
// compared in whole seconds, so a time of NOW holds while less than a second passes on the clock
// after SetUp().
constexpr s64 NOW = 1700100000;

class Utimes : public treetest::Namespace {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    // First address past the single mapped page. Tests place an argument at or just below it to
    // make the copy from user memory fault.
    static constexpr unsigned long END = BASE + PAGE_SIZE;
    static constexpr unsigned long NAME = BASE;
    // A name has 256 bytes, terminator included, before it would run into the times.
    static constexpr unsigned long TIMES = BASE + 256;
    unsigned long pgdir = 0;

    void prepare() override
    {
        // The "!" is not part of the name: the nodes are found below as "f" and "g".
        dirs({"d", "f!", "g!"});
        walkfs::node* f = root_inst.root.children["f"].get();
        f->uid = 10;
        f->gid = 20;
        f->mode = S_IFREG | 0646;  // others may write
        walkfs::node* g = root_inst.root.children["g"].get();
        g->uid = 10;
        g->mode = S_IFREG | 0644;
        walkfs::add(&root_inst, &root_inst.root, "l", S_IFLNK | 0777, "f");
    }
    void SetUp() override
    {
        Namespace::SetUp();
        pgdir = host_pgdir_alloc();
        // name() and times() copy through the current task's page table, so it must be set and
        // mapped before either is used.
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        timespec64 ts = {NOW, 0};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
    }
    void TearDown() override
    {
        // Detached before the flush, so that no old translation of BASE reaches the next test,
        // which maps the same address in a new table.
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        Namespace::TearDown();
    }
    // Safe to call beside times() in one argument list, whatever the order of evaluation, because
    // the two areas do not overlap.
    static unsigned long name(const char* s)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(NAME), s, std::strlen(s) + 1), 0u);
        return NAME;
    }
    // The access time comes first, then the modification time. T sets the layout and so the size
    // of the copy, which lets one helper serve the 64-bit, 32-bit and timeval entries.
    template <typename T>
    static unsigned long times(const T& a, const T& b)
    {
        T both[2] = {a, b};
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(TIMES), both, sizeof(both)), 0u);
        return TIMES;
    }
    // The entries read their arguments from registers 3 to 6. Arguments a test leaves out are
    // passed as 0.
    static long call(long (*fn)(pt_regs*), unsigned long a0, unsigned long a1, unsigned long a2 = 0,
                     unsigned long a3 = 0)
    {
        pt_regs regs = {};
        regs.gpr[3] = a0;
        regs.gpr[4] = a1;
        regs.gpr[5] = a2;
        regs.gpr[6] = a3;
        return fn(&regs);
    }
    // The path reference is dropped before the return, so the result does not keep the inode alive
    // by itself. With follow false, a final symbolic link gives its own inode.
    static inode* ino(const char* n, bool follow = true)
    {
        path p;
        EXPECT_EQ(kern_path(n, follow ? LOOKUP_FOLLOW : 0, &p), 0);
        inode* i = d_inode(p.dentry);
        path_put(&p);
        return i;
    }
    static void set_all(inode* i, s64 sec)
    {
        i->i_atime = i->i_mtime = i->i_ctime = {sec, 0};
    }
    // AT_FDCWD is negative. Going through long sign-extends it to the full register width, as a
    // real caller would pass it.
    static unsigned long fdcwd() { return static_cast<unsigned long>(long(AT_FDCWD)); }
};

TEST_F(Utimes, UtimensatForms)
{
    inode* f = ino("/f");
    struct {
        user_timespec64 a, m;
        s64 atime, mtime;  // after the call; -1: unchanged (100)
    } cases[] = {
        {{1000, 5}, {2000, 7}, 1000, 2000},
        {{1000, UTIME_OMIT}, {2000, 7}, 100, 2000},
        {{1000, 5}, {2000, UTIME_OMIT}, 1000, 100},
        {{0, UTIME_NOW}, {2000, 0}, NOW, 2000},
        {{0, UTIME_NOW}, {0, UTIME_OMIT}, NOW, 100},
        {{0, UTIME_NOW}, {0, UTIME_NOW}, NOW, NOW},
    };
    // Uid 10 owns f and has no capabilities, so ownership alone allows the explicit times.
    as_caller owner(10, 20, 0);
    int n = 0;
    for (auto& c : cases) {
        // Starts each case from 100, so an omitted time must still read 100 and a change time of
        // NOW must come from this call.
        set_all(f, 100);
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), times(c.a, c.m), 0), 0) << "case " << n;
        EXPECT_EQ(f->i_atime.tv_sec, c.atime) << "case " << n;
        EXPECT_EQ(f->i_mtime.tv_sec, c.mtime) << "case " << n;
        // The change time always moves; the superblock keeps whole seconds.
        EXPECT_EQ(f->i_ctime.tv_sec, NOW) << "case " << n;
        EXPECT_EQ(f->i_atime.tv_nsec, 0) << "case " << n;
        n++;
    }
    // No times: both now.
    set_all(f, 100);
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), 0, 0), 0);
    EXPECT_EQ(f->i_atime.tv_sec, NOW);
    EXPECT_EQ(f->i_mtime.tv_sec, NOW);
}

TEST_F(Utimes, BothOmittedLooksAtNothing)
{
    unsigned long t = times(user_timespec64{0, UTIME_OMIT}, user_timespec64{0, UTIME_OMIT});
    // With both times omitted the call succeeds before any lookup or flag check, so neither the
    // missing name nor the odd flags matter.
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/missing"), t, 0), 0);
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/missing"), t, 0x4242), 0);
    t = times(user_timespec64{0, UTIME_OMIT}, user_timespec64{0, 0});
    // One time to set is enough to bring the lookup back.
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/missing"), t, 0), -ENOENT);
}

TEST_F(Utimes, RightsOfNowAndOfExplicitTimes)
{
    inode* f = ino("/f");  // 0646, owner 10
    inode* g = ino("/g");  // 0644, owner 10
    // Access time now, modification time unchanged.
    auto now_omit = [] { return times(user_timespec64{0, UTIME_NOW}, user_timespec64{0, UTIME_OMIT}); };
    {
        // Write permission is enough for both now, not for anything else.
        as_caller other(11, 30, 0);
        set_all(f, 100);
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), 0, 0), 0);
        EXPECT_EQ(f->i_mtime.tv_sec, NOW);
        unsigned long both_now = times(user_timespec64{0, UTIME_NOW}, user_timespec64{0, UTIME_NOW});
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), both_now, 0), 0);
        // One time now and the other omitted counts as setting explicit times, which write
        // permission does not cover.
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), now_omit(), 0), -EPERM);
        // Uid 11 with group 30 falls under "others": 6 in f's mode grants write, 4 in g's does
        // not. A refused "both now" gives -EACCES, a refused explicit change -EPERM.
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/g"), 0, 0), -EACCES);
    }
    {
        as_caller fowner(11, 30, CAP(CAP_FOWNER));
        set_all(g, 100);
        // The caller can neither write g nor owns it, so only CAP_FOWNER lets this pass.
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/g"), now_omit(), 0), 0);
        EXPECT_EQ(g->i_atime.tv_sec, NOW);
        EXPECT_EQ(g->i_mtime.tv_sec, 100);
    }
    // Immutable and append-only files refuse explicit times even to the owner.
    as_caller owner(10, 20, 0);
    g->i_flags |= S_APPEND;
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/g"), now_omit(), 0), -EPERM);
    // Append-only still allows setting both times to now; immutable, below, refuses that too.
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/g"), 0, 0), 0);
    g->i_flags = (g->i_flags & ~S_APPEND) | S_IMMUTABLE;
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/g"), 0, 0), -EPERM);
    g->i_flags &= ~S_IMMUTABLE;
}

TEST_F(Utimes, BadInput)
{
    as_caller owner(10, 20, 0);
    // 1000000000 is one past the largest valid count, and UTIME_NOW + 1 lies just beyond the
    // special values.
    for (s64 ns : {s64(-1), s64(1000000000), s64(UTIME_NOW + 1)}) {
        unsigned long t = times(user_timespec64{0, ns}, user_timespec64{0, 0});
        EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), t, 0), -EINVAL) << ns;
    }
    // Only the low 32 bits of the nanoseconds count.
    unsigned long high = times(user_timespec64{1000, s64(0x100000000ll)}, user_timespec64{2000, 0});
    // 0x100000000 has a low half of 0, so it is taken as 0 nanoseconds.
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), high, 0), 0);
    EXPECT_EQ(ino("/f")->i_atime.tv_sec, 1000);

    unsigned long ok = times(user_timespec64{1000, 0}, user_timespec64{2000, 0});
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), ok, 0x1), -EINVAL);
    // The pair takes 32 bytes. Its first half fits in the last 16 bytes of the page and the second
    // starts at END.
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), END - 16, 0), -EFAULT);
    EXPECT_EQ(call(sys_utimensat, fdcwd(), END, ok, 0), -EFAULT);
    // A null name means the descriptor itself, and 7 is not open. With a flag added, the flag is
    // refused before the descriptor is looked up.
    EXPECT_EQ(call(sys_utimensat, 7, 0, ok, 0), -EBADF);
    EXPECT_EQ(call(sys_utimensat, 7, 0, ok, AT_SYMLINK_NOFOLLOW), -EINVAL);
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name(""), ok, 0), -ENOENT);
}

TEST_F(Utimes, SymbolicLinksFollowedUnlessAsked)
{
    // Uid 0 does not own f, which belongs to 10, so the explicit times rest on CAP_FOWNER.
    as_caller root(0, 0, CAP(CAP_FOWNER));
    inode* f = ino("/f");
    inode* l = ino("/l", false);
    set_all(f, 100);
    set_all(l, 100);
    unsigned long t = times(user_timespec64{1000, 0}, user_timespec64{2000, 0});
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/l"), t, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(l->i_mtime.tv_sec, 2000);
    EXPECT_EQ(f->i_mtime.tv_sec, 100);
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/l"), t, 0), 0);
    EXPECT_EQ(f->i_mtime.tv_sec, 2000);
}

TEST_F(Utimes, OldTimeLayouts)
{
    as_caller owner(10, 20, 0);
    inode* f = ino("/f");
    // Keeps single nanoseconds; with whole-second granularity the 7 and 999999000 checked below
    // would read 0.
    root->mnt_sb->s_time_gran = 1;

    // 32-bit timespecs: the seconds are sign-extended.
    unsigned long t = times(old_timespec32{-5, 7}, old_timespec32{2000, UTIME_OMIT});
    set_all(f, 100);
    EXPECT_EQ(call(sys_utimensat_time32, fdcwd(), name("/f"), t, 0), 0);
    EXPECT_EQ(f->i_atime.tv_sec, -5);
    EXPECT_EQ(f->i_atime.tv_nsec, 7);
    EXPECT_EQ(f->i_mtime.tv_sec, 100);
    t = times(old_timespec32{0, UTIME_OMIT}, old_timespec32{0, UTIME_OMIT});
    EXPECT_EQ(call(sys_utimensat_time32, fdcwd(), name("/missing"), t, 0), 0);

    // Timevals: microseconds become nanoseconds, and must be below a second.
    t = times(kernel_old_timeval{1000, 999999}, kernel_old_timeval{2000, 3});
    EXPECT_EQ(call(sys_utimes_time32, name("/f"), t), 0);
    EXPECT_EQ(f->i_atime.tv_nsec, 999999000);
    EXPECT_EQ(f->i_mtime.tv_sec, 2000);
    EXPECT_EQ(f->i_mtime.tv_nsec, 3000);
    // The bad value sits in the second timeval, so the check must cover both, not just the first.
    for (s32 us : {1000000, -1}) {
        t = times(kernel_old_timeval{1000, 0}, kernel_old_timeval{2000, us});
        EXPECT_EQ(call(sys_utimes_time32, name("/f"), t), -EINVAL) << us;
    }
    // futimesat resolves against the directory descriptor (here the working
    // directory).
    t = times(kernel_old_timeval{3000, 0}, kernel_old_timeval{4000, 0});
    EXPECT_EQ(call(sys_futimesat_time32, fdcwd(), name("f"), t), 0);
    EXPECT_EQ(f->i_mtime.tv_sec, 4000);

    // utimbuf: two seconds, nanoseconds 0.
    f->i_atime.tv_nsec = f->i_mtime.tv_nsec = 5;
    s32 buf[2] = {5000, 6000};
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(TIMES), buf, sizeof(buf)), 0u);
    EXPECT_EQ(call(sys_utime32, name("/f"), TIMES), 0);
    EXPECT_EQ(f->i_atime.tv_sec, 5000);
    EXPECT_EQ(f->i_atime.tv_nsec, 0);
    EXPECT_EQ(f->i_mtime.tv_sec, 6000);
    EXPECT_EQ(f->i_mtime.tv_nsec, 0);
    // Only the first of the two 32-bit words is mapped; the second starts at END.
    EXPECT_EQ(call(sys_utime32, name("/f"), END - 4), -EFAULT);
    EXPECT_EQ(call(sys_utime32, name("/f"), 0), 0);
    EXPECT_EQ(f->i_mtime.tv_sec, NOW);
}

TEST_F(Utimes, ReadOnlyMountRefuses)
{
    as_caller owner(10, 20, 0);
    root->mnt_flags |= MNT_READONLY;
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), 0, 0), -EROFS);
    root->mnt_flags &= ~MNT_READONLY;
    // The same call by the same owner now succeeds, so the mount flag alone caused the refusal.
    EXPECT_EQ(call(sys_utimensat, fdcwd(), name("/f"), 0, 0), 0);
}

}  // namespace
