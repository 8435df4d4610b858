// ramfs as a process sees it: an instance made the task's root, names made
// and opened through the system calls, file data through the page-cache
// read and write paths, the "mode" option, statfs, and the choice of ramfs
// for the initial root file system.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/host/platform.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/page_layout.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/ramfs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/shmem_fs.h>
#include <orvek/start.h>
#include <orvek/statfs.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "lib/test_support.h"
#include "mount.h"

namespace {

using namespace orvek;

// Exercises ramfs from the side of a running task. The fixture mounts a new instance, makes it the
// task's root and working directory, and maps two pages of user memory for the names and buffers
// the system-call functions take. Names travel through those calls, while file data goes straight
// to the file's read_iter and write_iter with kernel memory. Registering the file systems is done
// once and shared by the tests; the mount, the fs_struct and the page directory belong to one test
// and are undone in a fixed order. The last test has no fixture and switches rootfs_is_tmpfs
// itself.
constexpr unsigned long TMPFS_MAGIC_VALUE = 0x01021994;

void bring_up()
{
    static bool done = false;
    if (done)
        return;
    // shmem_init runs only while there is no internal mount, so a program that has already set it
    // up does not do so twice.
    if (!shmem_internal_mount())
        shmem_init();
    ASSERT_EQ(init_ramfs_fs(), 0);
    // Set last: a failed ASSERT above returns early, so the next caller tries again.
    done = true;
}

void settle()
{
    // Task work goes first because it can drop the last references to closed files; the grace
    // period then covers what that work let go.
    task_work_run();
    synchronize_rcu();
}

// On failure returns null with the negative error in *err. Success leaves *err as it was, so a
// caller that compares it has to set it to 0 first.
vfsmount* mount_ramfs(const char* options, int* err = nullptr)
{
    fs_type* t = get_fs_type("ramfs");
    EXPECT_NE(t, nullptr);
    if (!t)
        return nullptr;
    // The options are passed from a writable copy, so a parser that cuts the string in place
    // cannot touch the caller's literal. A null pointer stays null instead of becoming an empty
    // string.
    std::string opts = options ? options : "";
    vfsmount* m = vfs_kern_mount(t, 0, "ramfs", options ? opts.data() : nullptr);
    // Dropped before the result is looked at, so both outcomes release the type once.
    put_filesystem(t);
    if (IS_ERR(m)) {
        if (err)
            *err = int(PTR_ERR(m));
        return nullptr;
    }
    return m;
}

// The text show_options gives for the mount.
std::string shown_options(vfsmount* m)
{
    char buf[128] = {};
    seq_file s = {};
    s.buf = buf;
    s.size = sizeof buf;
    // Calls the operation on a seq_file set up by hand with only a buffer and its size. count
    // starts at 0 and ends as the length of the text, so no terminating zero is needed.
    EXPECT_EQ(m->mnt_sb->s_op->show_options(&s, m->mnt_root), 0);
    return std::string(buf, s.count);
}

class Ramfs : public ::testing::Test {
protected:
    // The first page holds two names 0x800 (2048) bytes apart, the second page is a data buffer. A
    // string of 2048 characters or more at NAME would run into NAME2.
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long NAME = BASE;
    static constexpr unsigned long NAME2 = BASE + 0x800;
    static constexpr unsigned long BUF = BASE + 0x1000;

    vfsmount* m = nullptr;
    // Part of the fixture object, so current->fs must point elsewhere again before the fixture is
    // destroyed.
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;
    unsigned long pgdir = 0;

    void SetUp() override
    {
        bring_up();
        m = mount_ramfs(nullptr);
        ASSERT_NE(m, nullptr);
        fs.users = 1;
        fs.umask = 022;
        // The pointers are copied without taking references; the mount has to outlive the time
        // this fs_struct is in use.
        fs.root = fs.pwd = {m, m->mnt_root};
        saved_fs = current->fs;
        current->fs = &fs;
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        // Has to follow the page_dir assignment's directory: until these two pages are mapped,
        // uname() has nowhere to copy a name to.
        ASSERT_EQ(host_user_map(pgdir, BASE, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED),
                  0);
    }
    void TearDown() override
    {
        // A file open for writing counts as a writer of its mount until its final release, which
        // may wait in task work. Without this step the check below could see a stale count.
        settle();
        EXPECT_EQ(real_mount(m)->mnt_writers, 0);
        current->thread.page_dir = 0;
        // Translations of the old page directory could otherwise still be used by the next test,
        // which maps the same addresses.
        local_flush_tlb_all();
        // Put back before the unmount, while the root and working directory still point at a live
        // mount.
        current->fs = saved_fs;
        kern_unmount(m);
        settle();
    }

    static unsigned long uname(const std::string& s, unsigned long at = NAME)
    {
        // Copies the terminating zero too. The address is returned so that the call can stand as
        // an argument; two names in one system call need different addresses, or the second would
        // overwrite the first.
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), s.c_str(), s.size() + 1), 0u);
        return at;
    }
    static long call(long (*fn)(pt_regs*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0,
                     unsigned long a3 = 0)
    {
        // Arguments travel in general registers 3 to 6, as in the PowerPC calling convention; the
        // other registers are zero.
        pt_regs regs = {};
        regs.gpr[3] = a0;
        regs.gpr[4] = a1;
        regs.gpr[5] = a2;
        regs.gpr[6] = a3;
        return fn(&regs);
    }
    static long open(const std::string& name, unsigned flags, umode_t mode = 0644)
    {
        return call(sys_open, uname(name), flags, mode);
    }
    static long close(long fd) { return call(sys_close, static_cast<unsigned long>(fd)); }
    static long mkdir(const std::string& name, umode_t mode = 0755) { return call(sys_mkdir, uname(name), mode); }
    static inode* ino(const std::string& name)
    {
        // Flags of 0 leave a final symbolic link unfollowed, so the link's own inode can be looked
        // at.
        path p{};
        if (kern_path(name.c_str(), 0, &p))
            return nullptr;
        inode* i = d_inode(p.dentry);
        // The inode is returned without a reference. It stays usable only while a name or an open
        // file keeps it.
        path_put(&p);
        return i;
    }
    static file* at(long fd)
    {
        // The reference is given back at once; the descriptor table's own keeps the file until the
        // descriptor is closed.
        file* f = fget(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    // Data through the file's own page-cache operations.
    static ssize_t write(long fd, const std::string& data, loff_t pos)
    {
        file* f = at(fd);
        kiocb k;
        init_sync_kiocb(&k, f);
        // The position lives in the kiocb, so these helpers neither use nor move f_pos.
        k.ki_pos = pos;
        kvec v = {const_cast<char*>(data.data()), data.size()};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, data.size());
        return f->f_op->write_iter(&k, &it);
    }
    static std::string read(long fd, size_t len, loff_t pos)
    {
        file* f = at(fd);
        kiocb k;
        init_sync_kiocb(&k, f);
        k.ki_pos = pos;
        // Filled with '?' so that bytes the read claims but does not store cannot pass for the
        // zeros of a hole.
        std::string out(len, '?');
        kvec v = {out.data(), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
        ssize_t n = f->f_op->read_iter(&k, &it);
        EXPECT_GE(n, 0);
        // Cut to the count returned, so comparing the string also checks where the file ends.
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
};

TEST_F(Ramfs, SuperblockAndRoot)
{
    superblock* sb = m->mnt_sb;
    EXPECT_EQ(sb->s_magic, RAMFS_MAGIC);
    EXPECT_EQ(sb->s_blocksize, 4096u);
    EXPECT_EQ(sb->s_blocksize_bits, 12);
    // The largest 32-bit page index times the page size: (2^32 - 1) * 4096 = 2^44 - 4096.
    EXPECT_EQ(sb->s_maxbytes, (loff_t(1) << 44) - 4096);
    EXPECT_EQ(sb->s_time_gran, 1u);
    inode* root = d_inode(m->mnt_root);
    EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(root->i_nlink, 2u);
    EXPECT_EQ(shown_options(m), "") << "the default mode is not shown";

    kstatfs st = {};
    ASSERT_EQ(sb->s_op->statfs(m->mnt_root, &st), 0);
    EXPECT_EQ(st.f_type, RAMFS_MAGIC);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
}

TEST_F(Ramfs, ModeOption)
{
    // err is the mount's result. Rows that fail leave shown null, which is not compared because
    // the loop moves on when there is no mount.
    struct {
        const char* options;
        int err;
        umode_t root_mode;
        const char* shown;
    } cases[] = {
        {"mode=1777", 0, S_IFDIR | 01777, ",mode=1777"},
        {"mode=700", 0, S_IFDIR | 0700, ",mode=700"},
        {"mode=170755", 0, S_IFDIR | 0755, ""},  // only the permission bits count
        {"size=10m,nr_inodes=5", 0, S_IFDIR | 0755, ""},  // options ramfs does not have
        {"mode=9", -EINVAL, 0, nullptr},
        {"mode=abc", -EINVAL, 0, nullptr},
    };
    for (const auto& c : cases) {
        int err = 0;
        vfsmount* mm = mount_ramfs(c.options, &err);
        EXPECT_EQ(err, c.err) << c.options;
        if (!mm)
            continue;
        EXPECT_EQ(d_inode(mm->mnt_root)->i_mode, c.root_mode) << c.options;
        EXPECT_EQ(shown_options(mm), c.shown) << c.options;
        kern_unmount(mm);
    }
}

TEST_F(Ramfs, CreateWriteReadTruncate)
{
    long fd = open("/f", O_CREAT | O_RDWR, 0640);
    ASSERT_GE(fd, 0);
    inode* i = ino("/f");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->i_mode, S_IFREG | 0640);
    EXPECT_EQ(i->i_nlink, 1u);
    EXPECT_EQ(i->i_uid, current_fsuid());
    // The page cache holds the only copy of the data, so reclaim must not drop these pages.
    EXPECT_TRUE(i->i_mapping->flags & (1ul << MAPPING_UNEVICTABLE));
    EXPECT_EQ(mapping_gfp_mask(i->i_mapping), GFP_HIGHUSER);
    file* f = at(fd);
    EXPECT_TRUE(f->f_mode & FMODE_CAN_READ);
    EXPECT_TRUE(f->f_mode & FMODE_CAN_WRITE);
    EXPECT_TRUE(f->f_mode & FMODE_LSEEK);

    // Data across a page boundary, after a hole.
    std::string data;
    for (int k = 0; k < 700; k++)
        data += "line " + std::to_string(k) + "\n";
    ASSERT_GT(data.size(), PAGE_SIZE);
    // The text is 10 * 7 + 90 * 8 + 600 * 9 = 6190 bytes. From 12288 - 100 = 12188 it runs to
    // 18378, touching pages 2, 3 and 4 and leaving pages 0 and 1 as a hole.
    const loff_t at_pos = 3 * PAGE_SIZE - 100;
    ASSERT_EQ(write(fd, data, at_pos), ssize_t(data.size()));
    EXPECT_EQ(i->i_size, at_pos + loff_t(data.size()));
    EXPECT_EQ(read(fd, data.size(), at_pos), data);
    EXPECT_EQ(read(fd, 200, 0), std::string(200, '\0')) << "a hole reads as zeros";
    EXPECT_EQ(read(fd, 10, i->i_size), "") << "end of file";
    // A short write into the middle of a page keeps the rest of it.
    ASSERT_EQ(write(fd, "XY", at_pos + 5), 2);
    EXPECT_EQ(read(fd, 8, at_pos), data.substr(0, 5) + "XY" + data.substr(7, 1));

    // Truncation drops the tail, growing again reads zeros there.
    const loff_t cut = at_pos + 10;
    EXPECT_EQ(call(sys_ftruncate, static_cast<unsigned long>(fd), static_cast<unsigned long>(cut)), 0);
    EXPECT_EQ(i->i_size, cut);
    EXPECT_EQ(read(fd, 100, at_pos), data.substr(0, 5) + "XY" + data.substr(7, 3));
    // Growing by 50 stays inside the page that was cut, at offset 4006. Zeros here mean the tail
    // of that kept page was cleared, not just pages dropped. The read asks for 60 and gets 50.
    EXPECT_EQ(call(sys_truncate, uname("/f"), static_cast<unsigned long>(cut + 50)), 0);
    EXPECT_EQ(read(fd, 60, cut), std::string(50, '\0'));
    EXPECT_EQ(close(fd), 0);

    // The data outlives the descriptor: nothing is behind the cache.
    fd = open("/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, 5, at_pos), data.substr(0, 5));
    EXPECT_EQ(close(fd), 0);
    fd = open("/f", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // i is still valid without an open descriptor because the name /f keeps the inode.
    EXPECT_EQ(i->i_size, 0);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Ramfs, DirectoriesLinksAndRename)
{
    inode* root = d_inode(m->mnt_root);
    ASSERT_EQ(mkdir("/d"), 0);
    inode* d = ino("/d");
    EXPECT_EQ(d->i_nlink, 2u);
    EXPECT_EQ(root->i_nlink, 3u) << "a new directory raises its parent's count";
    EXPECT_EQ(d->i_mode, S_IFDIR | 0755);
    long fd = open("/d/a", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 0), 5);
    EXPECT_EQ(close(fd), 0);
    inode* a = ino("/d/a");

    EXPECT_EQ(call(sys_link, uname("/d/a"), uname("/b", NAME2)), 0);
    EXPECT_EQ(a->i_nlink, 2u);
    EXPECT_EQ(call(sys_rename, uname("/d/a"), uname("/d/c", NAME2)), 0);
    EXPECT_EQ(ino("/d/a"), nullptr);
    EXPECT_EQ(ino("/d/c"), a);
    EXPECT_EQ(call(sys_rename, uname("/d"), uname("/e", NAME2)), 0);
    EXPECT_EQ(ino("/e/c"), a);
    EXPECT_EQ(call(sys_unlink, uname("/e/c")), 0);
    // The link /b keeps the inode, and with it the pointer a, after both of its names under the
    // directory are gone.
    EXPECT_EQ(a->i_nlink, 1u);
    fd = open("/b", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, 10, 0), "hello");
    EXPECT_EQ(close(fd), 0);
    // Succeeds only because its single entry was unlinked above; the root's count then falls from
    // 3 back to 2.
    EXPECT_EQ(call(sys_rmdir, uname("/e")), 0);
    EXPECT_EQ(root->i_nlink, 2u);
    EXPECT_EQ(mkdir("/b"), -EEXIST);
}

TEST_F(Ramfs, SymlinksDevicesAndTmpfiles)
{
    // Too long for a name slot at 2048 bytes, so it goes to BUF, where 3001 bytes fit in the page.
    const std::string target(3000, 't');
    ASSERT_EQ(call(sys_symlink, uname(target, BUF), uname("/l")), 0);
    inode* l = ino("/l");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->i_mode, S_IFLNK | 0777);
    EXPECT_EQ(l->i_size, loff_t(target.size()));
    long n = call(sys_readlink, uname("/l"), BUF, 4096);
    ASSERT_EQ(n, long(target.size()));
    std::string got(target.size(), '\0');
    ASSERT_EQ(copy_from_user(got.data(), reinterpret_cast<const void __user*>(BUF), got.size()), 0u);
    EXPECT_EQ(got, target);

    // mknod: the device number is the user form (major 8 bits up, minor low).
    ASSERT_EQ(call(sys_mknod, uname("/tty"), S_IFCHR | 0620, (5u << 8) | 1), 0);
    inode* c = ino("/tty");
    EXPECT_EQ(c->i_mode, S_IFCHR | 0600) << "less the umask";
    EXPECT_EQ(c->i_rdev, MKDEV(5, 1));
    EXPECT_EQ(c->i_fop, &def_chr_fops);
    ASSERT_EQ(call(sys_mknod, uname("/fifo"), S_IFIFO | 0600, 0), 0);
    EXPECT_EQ(ino("/fifo")->i_fop, &pipe_fops);

    long fd = open("/", O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Reached through the descriptor, as there is no name for ino() to look up.
    inode* t = file_inode(at(fd));
    EXPECT_EQ(t->i_nlink, 0u) << "an unnamed file";
    EXPECT_EQ(t->i_mode, S_IFREG | 0600);
    ASSERT_EQ(write(fd, "tmp", 0), 3);
    EXPECT_EQ(read(fd, 3, 0), "tmp");
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Ramfs, EveryInodeGetsItsOwnNumber)
{
    std::vector<unsigned long> seen;
    for (int k = 0; k < 20; k++) {
        std::string name = "/n" + std::to_string(k);
        long fd = open(name, O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(close(fd), 0);
        // The files are closed but not removed, so all 20 inodes exist together and no number may
        // be handed out twice.
        unsigned long nr = ino(name)->i_ino;
        for (unsigned long s : seen)
            EXPECT_NE(s, nr);
        seen.push_back(nr);
    }
}

TEST(RootfsChoice, RamfsWhenTheBootDoesNotChooseTmpfs)
{
    bring_up();
    init_rootfs();
    EXPECT_TRUE(rootfs_is_tmpfs) << "with neither root= nor rootfstype= the root is a tmpfs";
    // Taken after init_rootfs, which decides the flag from the boot options.
    const bool saved = rootfs_is_tmpfs;
    for (bool tmpfs : {false, true}) {
        // The same rootfs type is mounted under both values; the superblock's magic number tells
        // which file system answered.
        rootfs_is_tmpfs = tmpfs;
        vfsmount* r = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
        ASSERT_FALSE(IS_ERR(r)) << tmpfs;
        EXPECT_EQ(r->mnt_sb->s_magic, tmpfs ? TMPFS_MAGIC_VALUE : RAMFS_MAGIC) << tmpfs;
        kern_unmount(r);
        settle();
    }
    rootfs_is_tmpfs = saved;
}

}  // namespace
