// Inode flags and file ioctls on a read-write mount: the flag changes and
// reads as one table (flags a file cannot carry are dropped, flags UBIFS
// does not keep are refused, the extended-attribute and encrypted bits
// survive a clear), special files, the encryption commands, the budget of
// an inode that is already dirty, and immutable and append-only files as
// writes and unlinks see them.
#include <cstring>
#include <string>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/namei.h>

#include "dbg_rig.h"
#include "ubifs.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// The tests mount an image read-write and call the flag handlers and the ioctl operation directly,
// then look at what the inode holds. A flag exists in three forms: the word a caller passes, the
// UBIFS bits in ubifs_inode, and the VFS bits in i_flags that ubifs_set_inode_flags derives from
// them. get() turns a path into a dentry and keeps its reference in held until TearDown, so a test
// must mount before calling it.
class UbifsFlags : public UbifsMounted {
protected:
    // The dentry stays valid until TearDown and the caller must not release it. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    dentry* get(const std::string& rel)
    {
        orvek::path p;
        EXPECT_EQ(kern_path((DBG_MNT + "/" + rel).c_str(), 0, &p), 0) << rel;
        held.push_back(p);
        return p.dentry;
    }
    // The references go first: a held path pins the mount, and the unmount in the base class would
    // find it busy.
    void TearDown() override
    {
        for (orvek::path& p : held)
            path_put(&p);
        held.clear();
        UbifsMounted::TearDown();
    }
    // Goes straight to the file system's handler, with no VFS permission check before it, so it
    // can still clear the flags of an immutable file.
    static int set(dentry* d, u32 flags)
    {
        fileattr fa;
        fileattr_fill_flags(&fa, flags);
        return ubifs_fileattr_set(&nop_mnt_idmap, d, &fa);
    }
    static u32 get_flags(dentry* d, int* err = nullptr)
    {
        fileattr fa;
        // Cleared first so that the flags read as 0 when the handler fails without filling them
        // in.
        std::memset(&fa, 0, sizeof fa);
        int e = ubifs_fileattr_get(d, &fa);
        if (err)
            *err = e;
        return fa.flags;
    }
    std::vector<orvek::path> held;
};

TEST_F(UbifsFlags, FlagChangesAndReads)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    ASSERT_EQ(init_mknod((DBG_MNT + "/fifo").c_str(), S_IFIFO | 0644, 0), 0);
    const struct {
        const char* what;
        const char* target;
        // preset and ubifs_after are UBIFS bits, while set and read_after are in the caller's
        // form. Compress and sync go in as 0x4 | 0x8, are kept as 0x03 and read back as 0x4 | 0x8.
        // The VFS sees S_SYNC alone, as it has no flag for compression.
        int preset;  // UBIFS flags put in place first
        u32 set;
        int err;
        int ubifs_after;
        u32 read_after;
        unsigned vfs_after;  // the VFS flags among S_SYNC, S_APPEND, S_IMMUTABLE, S_DIRSYNC, S_ENCRYPTED
    } cases[] = {
        {"compress and sync", "etc/motd", 0, 0x4 | 0x8, 0, 0x03, 0x4 | 0x8, S_SYNC},
        {"immutable and append-only", "etc/motd", 0, 0x10 | 0x20, 0, 0x0c, 0x30, S_IMMUTABLE | S_APPEND},
        {"dirsync on a file is ignored", "etc/motd", 0, 0x10000, 0, 0, 0, 0},
        {"dirsync on a directory", "etc", 0, 0x10000, 0, 0x10, 0x10000, S_DIRSYNC},
        {"encrypted alone changes nothing", "etc/motd", 0, 0x800, 0, 0, 0, 0},
        {"no-atime is refused", "etc/motd", 0, 0x80, -EOPNOTSUPP, 0, 0, 0},
        {"an unknown high flag is refused", "etc/motd", 0x02, 0x40000000, -EOPNOTSUPP, 0x02, 0x8, S_SYNC},
        {"clearing keeps the attribute-inode and encrypted bits", "etc/motd", 0x7f, 0, 0, 0x60, 0x800, S_ENCRYPTED},
        {"a FIFO", "fifo", 0, 0x4, -ENOTTY, 0, 0, 0},
    };
    constexpr unsigned vfs_mask = S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC | S_ENCRYPTED;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        dentry* d = get(k.target);
        inode* ino = d->d_inode;
        ubifs_inode* ui = ubifs_inode_of(ino);
        // Written past the handler, because some of these bits cannot be set through it. The VFS
        // flags are then derived again so that both forms agree before the change.
        ui->flags = k.preset;
        ubifs_set_inode_flags(ino);
        EXPECT_EQ(set(d, k.set), k.err);
        EXPECT_EQ(ui->flags, k.ubifs_after);
        EXPECT_EQ(ino->i_flags & vfs_mask, k.vfs_after);
        int err = 0;
        u32 got = get_flags(d, &err);
        // Reading is refused for a special file just as setting is.
        if (std::string(k.target) == "fifo") {
            EXPECT_EQ(err, -ENOTTY);
        } else {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(got, k.read_after);
        }
        // Most cases share one file. Calling set() with 0 would keep the 0x60 bits, so the field
        // is cleared directly.
        ui->flags = 0;
        ubifs_set_inode_flags(ino);
    }
    // An extended request with an extent size is not UBIFS's.
    {
        dentry* d = get("etc/motd");
        fileattr fa;
        fileattr_fill_xflags(&fa, 0);
        // The flag word is 0, which leaves the extent size as the reason for the refusal.
        fa.fsx_extsize = 4096;
        EXPECT_EQ(ubifs_fileattr_set(&nop_mnt_idmap, d, &fa), -EOPNOTSUPP);
        // Filling the request again resets the extent size to 0, so this time the flag alone is
        // refused.
        fileattr_fill_xflags(&fa, 0x800000);
        EXPECT_EQ(ubifs_fileattr_set(&nop_mnt_idmap, d, &fa), -EOPNOTSUPP);
    }
}

TEST_F(UbifsFlags, EncryptionCommandsAndOthers)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    file* f = filp_open((DBG_MNT + "/etc/motd").c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    const struct {
        unsigned cmd;
        long want;
    } cmds[] = {
        {0x400C6613, -EOPNOTSUPP}, {0x800C6615, -EOPNOTSUPP}, {0xC0096616, -EOPNOTSUPP},
        {0xC0506617, -EOPNOTSUPP}, {0xC0406618, -EOPNOTSUPP}, {0xC0406619, -EOPNOTSUPP},
        {0xC080661A, -EOPNOTSUPP}, {0x4010661B, -EOPNOTSUPP}, {0x4010661C, -ENOTTY},
        {0x12345678, -ENOTTY},     {0, -ENOTTY},
    };
    for (const auto& k : cmds)
        EXPECT_EQ(f->f_op->unlocked_ioctl(f, k.cmd, 0), k.want) << std::hex << k.cmd;
    filp_close(f, nullptr);
    // Directories answer the same.
    f = filp_open((DBG_MNT + "/etc").c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_op->unlocked_ioctl(f, 0x800C6615, 0), -EOPNOTSUPP);
    filp_close(f, nullptr);
}

TEST_F(UbifsFlags, AnAlreadyDirtyInodeGivesBackItsBudget)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    dentry* d = get("etc/motd");
    ubifs_inode* ui = ubifs_inode_of(d->d_inode);
    // The first change keeps its budget only if the inode is clean at this point.
    ASSERT_FALSE(ui->dirty);
    long long before = c->bi.dd_growth;
    ASSERT_EQ(set(d, 0x4), 0);
    EXPECT_TRUE(ui->dirty);
    long long held_once = c->bi.dd_growth;
    EXPECT_GT(held_once, before) << "the clean inode's change holds a budget";
    // The inode holds one budget until it is written back. A further change reserves another,
    // finds the inode dirty and releases it, so the total stays the same whether the flag is set
    // or cleared.
    ASSERT_EQ(set(d, 0x0), 0);
    EXPECT_EQ(c->bi.dd_growth, held_once) << "the second change released its own";
    ASSERT_EQ(set(d, 0x4), 0);
    EXPECT_EQ(c->bi.dd_growth, held_once);
    ASSERT_EQ(set(d, 0), 0);
}

TEST_F(UbifsFlags, ImmutableAndAppendOnlyAsWritesAndUnlinksSeeThem)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    const std::string motd = DBG_MNT + "/etc/motd";
    dentry* d = get("etc/motd");
    const struct {
        u32 flags;
        int plain_write, append_write, unlink;
    } cases[] = {
        {0x10, -EPERM, -EPERM, -EPERM},
        {0x20, -EPERM, 0, -EPERM},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.flags);
        // Replaces the whole set of flags, so the append-only case no longer carries the immutable
        // flag.
        ASSERT_EQ(set(d, k.flags), 0);
        file* f = filp_open(motd.c_str(), O_WRONLY, 0);
        EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, k.plain_write);
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        f = filp_open(motd.c_str(), O_WRONLY | O_APPEND, 0);
        EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, k.append_write);
        if (!IS_ERR(f)) {
            // An append write goes to the end of the file whatever position is given.
            loff_t pos = 0;
            EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
            filp_close(f, nullptr);
        }
        // Refused in both cases, which also leaves the file in place for the next round.
        EXPECT_EQ(init_unlink(motd.c_str()), k.unlink);
    }
    // With the flags gone the same unlink succeeds, so they were what stood in its way.
    ASSERT_EQ(set(d, 0), 0);
    EXPECT_EQ(init_unlink(motd.c_str()), 0);
}

}  // namespace
