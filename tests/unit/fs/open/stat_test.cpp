// The stat family through its system calls on tmpfs: the bytes of each
// layout against the layouts python's struct module builds from their field
// tables, the overflow rules of the narrow layouts, the old-layout warning,
// the at-flags of fstatat and statx, readlink, and the byte counters.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>

#include "lib/test_support.h"
#include "support/own_process.h"
#include "mount.h"
#include "tmpfs_root.h"

namespace {

using namespace orvek;
using opentest::TmpfsRoot;

// Drives the stat calls through their register interface and checks what lands in user memory. The
// layout test reads its cases from a text table, writes each case's values straight into a live
// inode and its superblock, makes one call, puts the saved values back and then compares the
// buffer byte for byte. The buffer is painted with a known byte before each of those calls, so
// bytes left over from an earlier call or written past the end show up. The remaining tests use
// the same fixture to check flags, error returns, readlink and the block and byte counts of an
// inode.
struct layout_case {
    std::string name;
    u64 dev, rdev, ino, mode, nlink, uid, gid, size, blkbits, blocks;
    s64 asec, ansec, msec, mnsec, csec, cnsec;
    // Per layout: the bytes, or empty with the error in errors.
    std::map<std::string, std::vector<unsigned char>> bytes;
    // Holds the negative return value itself, so it is compared directly with what the call
    // returns. A layout found here is not compared by bytes.
    std::map<std::string, long> errors;
};

// Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. A last odd digit is
// dropped, and the bound i + 1 < size also holds for an empty string, where size() - 1 would wrap.
std::vector<unsigned char> unhex(const std::string& s)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// A "case" line starts a new entry, and the "layout.order" lines after it belong to that entry
// until the next "case" line. With the order "big", the key "old.big" files its value under "old".
std::vector<layout_case> load_cases()
{
    std::ifstream in(ORVEK_STAT_LAYOUTS);
    EXPECT_TRUE(in.good()) << ORVEK_STAT_LAYOUTS;
    const std::string order = cpu_is_big_endian ? "big" : "little";
    std::vector<layout_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "case") {
            layout_case c;
            ls >> c.name >> c.dev >> c.rdev >> c.ino >> c.mode >> c.nlink >> c.uid >> c.gid >> c.size >> c.blkbits >>
                c.blocks >> c.asec >> c.ansec >> c.msec >> c.mnsec >> c.csec >> c.cnsec;
            cases.push_back(c);
            continue;
        }
        // Blank lines, keys without a dot and keys of the other byte order are skipped. The
        // cases.empty() test guards the back() calls below against a layout line that comes before
        // the first case.
        size_t dot = key.find('.');
        if (dot == std::string::npos || key.substr(dot + 1) != order || cases.empty())
            continue;
        std::string value;
        ls >> value;
        // Hex digits have no sign, so a leading minus tells an error number from layout bytes:
        // "-22" is stored as the long -22.
        if (value[0] == '-')
            cases.back().errors[key.substr(0, dot)] = std::stol(value);
        else
            cases.back().bytes[key.substr(0, dot)] = unhex(value);
    }
    return cases;
}

class Stat : public TmpfsRoot {
protected:
    // Not zero, so an untouched byte can be told from padding that a call has cleared.
    static constexpr unsigned FILL = 0xa5;

    // The file's attributes as the case gives them; the originals come back
    // at the end, before the file system lets the inode go.
    struct saved_attrs {
        inode* i;
        orvek::dev_t s_dev, rdev;
        unsigned long ino;
        umode_t mode;
        unsigned nlink;
        loff_t size;
        u64 blocks;
    };
    // The case's 64-bit values are narrowed to the types of the inode fields. The returned copy
    // must reach restore before the next case is applied, or that case would save these values as
    // the originals.
    saved_attrs apply(inode* i, const layout_case& c)
    {
        // Taken before the first assignment below. The initialisers are positional, so they must
        // stay in the order in which saved_attrs declares its fields.
        saved_attrs s{i, i->i_sb->s_dev, i->i_rdev, i->i_ino, i->i_mode, i->i_nlink, i->i_size, i->i_blocks};
        // The device number lives in the superblock, so this changes it for every inode of the
        // mount and not just for i.
        i->i_sb->s_dev = orvek::dev_t(c.dev);
        i->i_rdev = orvek::dev_t(c.rdev);
        i->i_ino = static_cast<unsigned long>(c.ino);
        i->i_mode = umode_t(c.mode);
        set_nlink(i, unsigned(c.nlink));
        i->i_uid = kuid_t(c.uid);
        i->i_gid = kgid_t(c.gid);
        i->i_size = loff_t(c.size);
        i->i_blkbits = u8(c.blkbits);
        i->i_blocks = c.blocks;
        i->i_atime = {c.asec, long(c.ansec)};
        i->i_mtime = {c.msec, long(c.mnsec)};
        i->i_ctime = {c.csec, long(c.cnsec)};
        return s;
    }
    static void restore(const saved_attrs& s)
    {
        inode* i = s.i;
        i->i_sb->s_dev = s.s_dev;
        i->i_rdev = s.rdev;
        i->i_ino = s.ino;
        i->i_mode = s.mode;
        set_nlink(i, s.nlink);
        i->i_size = s.size;
        i->i_blocks = s.blocks;
    }
    // The default of 512 bytes covers the longest read made after it, which is the 256 bytes of
    // statx and one guard byte.
    static void fill_buf(size_t n = 512)
    {
        std::vector<unsigned char> f(n, FILL);
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), f.data(), n), 0u);
    }
    // Goes through the user mapping as the calls do, and always starts at BUF, so a field at some
    // offset needs a read of at least that offset plus its width.
    static std::vector<unsigned char> read_buf(size_t n)
    {
        std::vector<unsigned char> out(n);
        EXPECT_EQ(copy_from_user(out.data(), reinterpret_cast<const void __user*>(BUF), n), 0u);
        return out;
    }
    // The mount id as statx stores it, in the running byte order.
    std::vector<unsigned char> mnt_id_bytes() const
    {
        u64 id = u64(real_mount(m)->mnt_id);
        std::vector<unsigned char> b(8);
        std::memcpy(b.data(), &id, 8);
        return b;
    }
};

// The count is kept from boot on: the case has a process of its own, where
// no other old-layout call came before.
TEST_F(Stat, OldLayoutWarnsOnlyFiveTimes)
{
    if (test_support::ran_in_own_process())
        return;
    ASSERT_EQ(creat("/f"), 0);
    libtest::log_capture log;
    const std::string warning = "VFS: Warning: " + std::string(current->comm) +
                                " using old stat() call. Recompile your binary.";
    // Every old-layout call counts, the failing ones too; the other
    // layouts never warn.
    for (int i = 0; i < 8; ++i) {
        // The eight old-layout calls go three past the limit, so a count of five shows that the
        // warnings stop.
        EXPECT_EQ(call(sys_newstat, uname("/f"), BUF), 0);
        EXPECT_EQ(call(sys_stat, uname("/f"), BUF), 0);
    }
    size_t count = 0;
    // Each search starts one character after the last match, so repeated warnings are counted one
    // by one.
    for (size_t at = log.text().find(warning); at != std::string::npos; at = log.text().find(warning, at + 1))
        count++;
    EXPECT_EQ(count, 5u) << log.text();
    std::string before = log.text();
    // lstat of the old layout draws on the same count as stat, which is used up by now, so the log
    // must not change at all.
    EXPECT_EQ(call(sys_lstat, uname("/f"), BUF), 0);
    EXPECT_EQ(log.text(), before) << "a sixth warning";
}

TEST_F(Stat, EveryLayoutHoldsTheBytesOfItsFieldTable)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(symlink("/l", "f"), 0);
    int err = 0;
    file* f = open("/f", O_RDONLY, &err);
    ASSERT_NE(f, nullptr);
    const unsigned long fd = unsigned(install(f));
    std::vector<layout_case> cases = load_cases();
    // Without this an unreadable or nearly empty table would leave the loops below with little or
    // nothing to compare.
    ASSERT_GE(cases.size(), 5u);

    // layout is the key into a case's bytes and errors, how selects the argument list in the
    // switch below, and size is the exact length the call may write.
    struct caller {
        const char* layout;
        const char* what;
        long (*fn)(pt_regs*);
        enum { NAME, LINK_NOFOLLOW, FD, AT, STATX } how;
        size_t size;
    } callers[] = {
        {"old", "stat", sys_stat, caller::NAME, 32},
        {"old", "lstat of a link", sys_lstat, caller::LINK_NOFOLLOW, 32},
        {"old", "fstat", sys_fstat, caller::FD, 32},
        {"new", "newstat", sys_newstat, caller::NAME, 72},
        {"new", "newlstat of a link", sys_newlstat, caller::LINK_NOFOLLOW, 72},
        {"new", "newfstat", sys_newfstat, caller::FD, 72},
        {"stat64", "stat64", sys_stat64, caller::NAME, 104},
        {"stat64", "lstat64 of a link", sys_lstat64, caller::LINK_NOFOLLOW, 104},
        {"stat64", "fstat64", sys_fstat64, caller::FD, 104},
        {"stat64", "fstatat64", sys_fstatat64, caller::AT, 104},
        {"statx", "statx", sys_statx, caller::STATX, 256},
    };
    // ino drops its path reference before it returns, so the pointer is only borrowed; the open
    // descriptor keeps the inode of /f in place. The false in the next line stops the walk at the
    // link itself.
    inode* file_ino = ino("/f");
    inode* link_ino = ino("/l", false);
    for (const layout_case& c : cases) {
        for (const caller& k : callers) {
            // The lstat forms describe the link itself: give it the case's
            // attributes (a link keeps its type bits).
            inode* target = k.how == caller::LINK_NOFOLLOW ? link_ino : file_ino;
            // A copy, because c must keep the table's mode for the comparison at the end. A mode
            // of 0100644 becomes 0120644 here: the permission bits stay and the type turns into a
            // link.
            layout_case cc = c;
            if (target == link_ino)
                cc.mode = (c.mode & 07777) | S_IFLNK;
            saved_attrs s = apply(target, cc);
            // Repeated for each call, since the bytes of the previous caller could otherwise pass
            // for this one's.
            fill_buf();
            long ret;
            switch (k.how) {
            case caller::NAME:
                ret = call(k.fn, uname("/f"), BUF);
                break;
            case caller::LINK_NOFOLLOW:
                ret = call(k.fn, uname("/l"), BUF);
                break;
            case caller::FD:
                ret = call(k.fn, fd, BUF);
                break;
            case caller::AT:
                // The name is relative and resolves from the working directory, which the fixture
                // has set to the root of the mount.
                ret = call(k.fn, ularg(AT_FDCWD), uname("f"), BUF, 0);
                break;
            default:
                ret = call(k.fn, ularg(AT_FDCWD), uname("/f"), 0, STATX_BASIC_STATS, BUF);
                break;
            }
            // Comes before any check, because a failed ASSERT leaves the test at once and would
            // leave the case's values in the inode.
            restore(s);
            auto e = c.errors.find(k.layout);
            if (e != c.errors.end()) {
                EXPECT_EQ(ret, e->second) << c.name << ": " << k.what;
                EXPECT_EQ(read_buf(1)[0], FILL) << c.name << ": " << k.what << " wrote on failure";
                continue;
            }
            ASSERT_EQ(ret, 0) << c.name << ": " << k.what;
            // at() throws when the table has neither bytes nor an error for this layout, so a gap
            // in it fails the test instead of passing unnoticed.
            std::vector<unsigned char> want = c.bytes.at(k.layout);
            // Reads one byte more than the layout holds; that byte must still be the fill value
            // and is then removed.
            std::vector<unsigned char> got = read_buf(k.size + 1);
            EXPECT_EQ(got.back(), FILL) << c.name << ": " << k.what << " wrote past its layout";
            got.pop_back();
            if (std::string(k.layout) == "statx") {
                // The mount id depends on the running system and cannot stand in a table. It is
                // checked by itself and then cleared, so the expected bytes must be zero at 0x90
                // to 0x97.
                std::vector<unsigned char> id(got.begin() + 0x90, got.begin() + 0x98);
                EXPECT_EQ(id, mnt_id_bytes()) << c.name;
                std::fill(got.begin() + 0x90, got.begin() + 0x98, 0);
            }
            if (target == link_ino) {
                // Only the type bits of the mode differ from the table's
                // regular file; compare with them put back.
                umode_t reg = umode_t(c.mode), lnk = umode_t(cc.mode);
                // The mode is 2 bytes at offset 4 in the old layout and 4 bytes at offset 8 in the
                // new one. Offset 16 serves stat64, the only other layout with a caller that takes
                // the link.
                size_t at = std::string(k.layout) == "old" ? 4 : std::string(k.layout) == "new" ? 8 : 16;
                size_t w = std::string(k.layout) == "old" ? 2 : 4;
                std::vector<unsigned char> mode_got(got.begin() + long(at), got.begin() + long(at + w));
                std::vector<unsigned char> mode_lnk(w), mode_reg(w);
                // Both widths are kept as variables of their own, since copying two bytes out of a
                // u32 would pick the upper half on a big-endian machine.
                u32 l32 = lnk, r32 = reg;
                u16 l16 = lnk, r16 = reg;
                std::memcpy(mode_lnk.data(), w == 2 ? static_cast<void*>(&l16) : static_cast<void*>(&l32), w);
                std::memcpy(mode_reg.data(), w == 2 ? static_cast<void*>(&r16) : static_cast<void*>(&r32), w);
                EXPECT_EQ(mode_got, mode_lnk) << c.name << ": " << k.what;
                std::copy(mode_reg.begin(), mode_reg.end(), got.begin() + long(at));
            }
            EXPECT_EQ(got, want) << c.name << ": " << k.what;
        }
    }
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
}

TEST_F(Stat, AtFlagsAndStatxRules)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(symlink("/l", "f"), 0);
    int err = 0;
    file* f = open("/f", O_RDONLY, &err);
    ASSERT_NE(f, nullptr);
    const long fd = install(f);

    // Reads the buffer afresh each time, so the result belongs to the latest call that wrote to
    // BUF.
    auto u32_at = [](size_t off) {
        std::vector<unsigned char> b = read_buf(off + 8);
        u32 v;
        std::memcpy(&v, b.data() + off, 4);
        return v;
    };
    auto u64_at = [](size_t off) {
        std::vector<unsigned char> b = read_buf(off + 8);
        u64 v;
        std::memcpy(&v, b.data() + off, 8);
        return v;
    };

    // An empty name with AT_EMPTY_PATH is the descriptor, even a file.
    ASSERT_EQ(call(sys_fstatat64, ularg(fd), uname(""), BUF, AT_EMPTY_PATH), 0);
    EXPECT_EQ(u64_at(8), u64(ino("/f")->i_ino));
    EXPECT_EQ(call(sys_fstatat64, ularg(fd), uname(""), BUF, 0), -ENOENT);
    // The descriptor is a regular file, so a name that is not empty has no directory to start
    // from.
    EXPECT_EQ(call(sys_fstatat64, ularg(fd), uname("x"), BUF, 0), -ENOTDIR);
    EXPECT_EQ(call(sys_fstatat64, 99, uname(""), BUF, AT_EMPTY_PATH), -EBADF);
    EXPECT_EQ(call(sys_fstatat64, ularg(AT_FDCWD), uname("/f"), BUF, 0x1), -EINVAL);
    // The at-flag leaves the last link alone.
    ASSERT_EQ(call(sys_fstatat64, ularg(AT_FDCWD), uname("/l"), BUF, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(u32_at(16) & S_IFMT, u32(S_IFLNK));
    ASSERT_EQ(call(sys_fstatat64, ularg(AT_FDCWD), uname("/l"), BUF, 0), 0);
    EXPECT_EQ(u32_at(16) & S_IFMT, u32(S_IFREG));

    // statx: the change cookie is never reported, even where it is kept.
    superblock* sb = m->mnt_sb;
    unsigned long saved_flags = sb->s_flags;
    // Makes the file system count as one that keeps a version, so the missing cookie bit in the
    // result is not just due to there being none.
    sb->s_flags |= SB_I_VERSION;
    ASSERT_EQ(call(sys_statx, ularg(AT_FDCWD), uname("/f"), 0, STATX_BASIC_STATS | STATX_CHANGE_COOKIE, BUF), 0);
    // Inside the kernel the cookie is the version as queried: a change
    // after the query moves it.
    {
        path p{m, nullptr};
        // Borrowed from the open file without a reference of its own, so there is no path_put for
        // p.
        p.dentry = f->f_path.dentry;
        kstat st;
        ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS | STATX_CHANGE_COOKIE, 0), 0);
        ASSERT_TRUE(st.result_mask & STATX_CHANGE_COOKIE);
        const u64 before = st.change_cookie;
        // false asks for a change only if the version was queried since it last moved. The
        // vfs_getattr above was such a query, so this returns true and adds exactly one.
        EXPECT_TRUE(inode_maybe_inc_iversion(d_inode(p.dentry), false));
        ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS | STATX_CHANGE_COOKIE, 0), 0);
        EXPECT_EQ(st.change_cookie, before + 1);
    }
    sb->s_flags = saved_flags;
    // Still looks at the statx result from before the block above, which works on a kernel-side
    // kstat and leaves BUF alone.
    EXPECT_EQ(u32_at(0) & STATX_CHANGE_COOKIE, 0u);
    EXPECT_EQ(u32_at(0) & (STATX_BASIC_STATS | STATX_MNT_ID), STATX_BASIC_STATS | STATX_MNT_ID);
    const u64 always = STATX_ATTR_MOUNT_ROOT | STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
    // The word at 0x38 tells which attributes are supported and the one at 0x08 which are set. For
    // /f the mount-root bit is therefore present in the first and clear in the second.
    EXPECT_EQ(u64_at(0x38) & always, always);
    EXPECT_EQ(u64_at(0x08) & STATX_ATTR_MOUNT_ROOT, 0u);
    ASSERT_EQ(call(sys_statx, ularg(AT_FDCWD), uname("/"), 0, STATX_BASIC_STATS, BUF), 0);
    EXPECT_EQ(u64_at(0x08) & STATX_ATTR_MOUNT_ROOT, STATX_ATTR_MOUNT_ROOT) << "the root of the mount";
    // Through the descriptor, with an empty name.
    ASSERT_EQ(call(sys_statx, ularg(fd), uname(""), AT_EMPTY_PATH, STATX_BASIC_STATS, BUF), 0);
    EXPECT_EQ(u64_at(0x20), u64(ino("/f")->i_ino));

    // The last row is the counterpart that must succeed: one sync flag alone is accepted, while
    // both together are refused.
    struct {
        unsigned flags;
        u32 mask;
        long want;
    } bad[] = {
        {0, STATX__RESERVED, -EINVAL},
        {AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, -EINVAL},
        {0x1, STATX_BASIC_STATS, -EINVAL},
        {AT_STATX_DONT_SYNC, STATX_BASIC_STATS, 0},
    };
    for (auto& b : bad)
        EXPECT_EQ(call(sys_statx, ularg(AT_FDCWD), uname("/f"), b.flags, b.mask, BUF), b.want) << std::hex << b.flags;

    // A buffer the caller cannot write.
    EXPECT_EQ(call(sys_newstat, uname("/f"), END - 8), -EFAULT);
    // Only 16 mapped bytes are left before END, far fewer than the 256 that statx writes, so the
    // copy runs into unmapped memory.
    EXPECT_EQ(call(sys_statx, ularg(AT_FDCWD), uname("/f"), 0, STATX_BASIC_STATS, END - 16), -EFAULT);
    EXPECT_EQ(call(sys_newstat, uname("/missing"), BUF), -ENOENT);
    EXPECT_EQ(call(sys_newfstat, 77, BUF), -EBADF);
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
}

TEST_F(Stat, ReadlinkCopiesTheTextWithoutATerminator)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(symlink("/d/l", "../some/target"), 0);
    std::string longer(200, 'x');
    ASSERT_EQ(symlink("/long", longer), 0);

    struct {
        const char* name;
        // Signed so that a row can ask for -1, which ularg passes on with all its bits set.
        long size;
        long want;
        std::string text;
    } cases[] = {
        {"/d/l", 100, 14, "../some/target"},
        {"/d/l", 4, 4, "../s"},
        {"/long", 300, 200, longer},
        {"/f", 100, -EINVAL, ""},
        {"", 100, -ENOENT, ""},
        {"/d/l", 0, -EINVAL, ""},
        {"/d/l", -1, -EINVAL, ""},
        {"/missing", 100, -ENOENT, ""},
    };
    for (auto& c : cases) {
        fill_buf();
        long ret = call(sys_readlink, uname(c.name), BUF, ularg(c.size));
        EXPECT_EQ(ret, c.want) << c.name << " " << c.size;
        // Failed rows have no text to compare. For a size of 4 the call returns 4 and the text is
        // cut to "../s" without an error.
        if (ret > 0) {
            std::vector<unsigned char> got = read_buf(size_t(ret) + 1);
            EXPECT_EQ(std::string(got.begin(), got.end() - 1), c.text);
            EXPECT_EQ(got.back(), FILL) << "no terminator is written";
        }
    }
    // From a directory descriptor.
    int err = 0;
    file* d = open("/d", O_RDONLY | O_DIRECTORY, &err);
    ASSERT_NE(d, nullptr) << err;
    long dfd = install(d);
    EXPECT_EQ(call(sys_readlinkat, ularg(dfd), uname("l"), BUF, 100), 14);
    // An empty name is refused here although the descriptor is valid, because it refers to a
    // directory and not to a link.
    EXPECT_EQ(call(sys_readlinkat, ularg(dfd), uname(""), BUF, 100), -ENOENT);
    EXPECT_EQ(close_fd(unsigned(dfd)), 0);
}

TEST_F(Stat, ByteCountersCarryAndBorrowBetweenBlocksAndBytes)
{
    ASSERT_EQ(creat("/f"), 0);
    inode* i = ino("/f");
    inode_set_bytes(i, 0);
    // Two additions of 511 make 1022, which is one block of 512 and 510 bytes over, so the second
    // one has to carry.
    inode_add_bytes(i, 511);
    inode_add_bytes(i, 511);
    EXPECT_EQ(i->i_blocks, 1u);
    EXPECT_EQ(i->i_bytes, 510u);
    EXPECT_EQ(inode_get_bytes(i), 1022);
    // Taking 511 from 510 spare bytes borrows the block: 510 + 512 - 511 leaves 511 bytes and no
    // block.
    inode_sub_bytes(i, 511);
    EXPECT_EQ(i->i_blocks, 0u);
    EXPECT_EQ(i->i_bytes, 511u);
    // 511 + 4097 is 4608, exactly nine blocks, so the byte part must return to 0 and not stay at
    // 512.
    __inode_add_bytes(i, 4096 + 1);
    EXPECT_EQ(i->i_blocks, 9u);
    EXPECT_EQ(i->i_bytes, 0u);
    // Borrows from a byte part of zero: 4607 is eight blocks and 511 bytes.
    __inode_sub_bytes(i, 1);
    EXPECT_EQ(inode_get_bytes(i), 4096 + 511);
    // A total beyond 32 bits: 2^33 bytes are 2^24 blocks, and 700 adds one more block and 188
    // bytes.
    inode_set_bytes(i, (loff_t(1) << 33) + 700);
    EXPECT_EQ(i->i_blocks, (u64(1) << 24) + 1);
    EXPECT_EQ(i->i_bytes, 188u);
    EXPECT_EQ(inode_get_bytes(i), (loff_t(1) << 33) + 700);
    inode_set_bytes(i, 0);
}

}  // namespace
