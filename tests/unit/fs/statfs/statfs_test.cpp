// The statfs family through its system calls: a limited tmpfs instance's
// usage, the bytes of the two layouts and of ustat against the records
// python's struct module builds from their field tables (with the overflow
// rule of the narrow layout), the flags from mount and superblock flags,
// and the errors of each call.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/kdev_t.h>
#include <orvek/statfs.h>
#include <orvek/sysctl.h>
#include <orvek/uidgid.h>

#include "fs/tmpfs_ns.h"
#include "internal.h"

namespace {

using namespace orvek;
using tmpfsns::TmpfsNamespace;

constexpr u32 TMPFS_MAGIC_NUMBER = 0x01021994;
// What a mount made with no flags reports. Relatime is on unless the mount asks for noatime, so it
// belongs to the plain answer.
constexpr u32 PLAIN_FLAGS = ST_VALID | ST_RELATIME;

// One record of the layouts file: answer is what the file system is made to report, and bytes is
// what user memory must then hold. The index into bytes follows the order of layouts[] in
// load_cases and the layout numbers of the callers table, so the three change together.
struct layout_case {
    std::string name;
    kstatfs answer{};
    std::vector<std::vector<unsigned char>> bytes;  // statfs, statfs64, ustat
    // Nonzero when the narrow layout can't hold the answer. Both statfs and fstatfs must then
    // return this value and write nothing, while the wide calls and ustat still succeed.
    long statfs_error = 0;
};

// Turns pairs of hex digits into bytes, so "0aff" gives 0x0a and 0xff. An odd last digit is
// dropped and an empty string gives no bytes.
std::vector<unsigned char> unhex(const std::string& s)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// A "case" line opens a case, and the "<layout>.<order>" lines after it attach to the case opened
// last, so the order of lines in the file matters. A file that can't be opened fails the
// expectation and yields no cases.
std::vector<layout_case> load_cases()
{
    std::ifstream in(ORVEK_STATFS_LAYOUTS);
    EXPECT_TRUE(in.good()) << ORVEK_STATFS_LAYOUTS;
    // The file carries records for both byte orders; only those of the order this test is built
    // for are kept.
    const std::string order = cpu_is_big_endian ? "big" : "little";
    const char* layouts[] = {"statfs", "statfs64", "ustat"};
    std::vector<layout_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "case") {
            layout_case c;
            // The slots exist from the start, so a layout without a line in the file stays an
            // empty vector and can be told apart from a real record.
            c.bytes.resize(3);
            // Read wider than the fields and narrowed by the casts below. A value such as
            // 4294967295 would fail to extract into an s32 and leave the rest of the line unread;
            // this way it becomes -1 in f_fsid.
            long long type, bsize, fsid0, fsid1, namelen, frsize, spare[4];
            unsigned long long blocks, bfree, bavail, files, ffree;
            ls >> c.name >> type >> bsize >> blocks >> bfree >> bavail >> files >> ffree >> fsid0 >> fsid1 >> namelen >>
                frsize >> spare[0] >> spare[1] >> spare[2] >> spare[3];
            kstatfs& a = c.answer;
            a.f_type = u32(type);
            a.f_bsize = s32(bsize);
            a.f_blocks = blocks;
            a.f_bfree = bfree;
            a.f_bavail = bavail;
            a.f_files = files;
            a.f_ffree = ffree;
            a.f_fsid.val[0] = s32(fsid0);
            a.f_fsid.val[1] = s32(fsid1);
            a.f_namelen = s32(namelen);
            a.f_frsize = s32(frsize);
            for (int i = 0; i < 4; i++)
                a.f_spare[i] = s32(spare[i]);
            cases.push_back(c);
            continue;
        }
        size_t dot = key.find('.');
        // Drops blank lines and other keys without a dot, records of the other byte order, and
        // records that come before any case.
        if (dot == std::string::npos || key.substr(dot + 1) != order || cases.empty())
            continue;
        std::string value;
        ls >> value;
        for (int i = 0; i < 3; i++) {
            if (key.substr(0, dot) != layouts[i])
                continue;
            // A leading minus marks a negative errno instead of hex digits. Only the two calls of
            // the narrow layout look at statfs_error.
            if (value[0] == '-')
                cases.back().statfs_error = std::stol(value);
            else
                cases.back().bytes[size_t(i)] = unhex(value);
        }
    }
    return cases;
}

// What the answering file system below reports, and how often it was
// asked.
kstatfs chosen_answer;
// Counts every call, stale ones included. A test that compares it sets it to 0 first.
int answers;

int stale_answers;  // answered -ESTALE before the record

// Stands in for a superblock's statfs operation. It takes its orders from the globals above, so a
// test sets them before making the call.
int answer_statfs(dentry*, kstatfs* buf)
{
    answers++;
    // One failure is used up per call: with 1 the first call fails and the second gets the record.
    if (stale_answers > 0) {
        stale_answers--;
        return -ESTALE;
    }
    // The record reaches the file system zeroed.
    for (size_t i = 0; i < sizeof(*buf); i++)
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(buf)[i], 0) << "byte " << i;
    *buf = chosen_answer;
    return 0;
}

// Fixture for calls made with user memory. A test fills the buffer at BUF with a pattern, makes
// the call and reads the buffer back, so both the bytes written and the bytes left alone can be
// checked.
class Statfs : public TmpfsNamespace {
protected:
    // Not zero, so a call that wrongly clears memory shows up as well as one that writes data.
    static constexpr unsigned char FILL = 0xa5;

    // The base sets up the namespace first, since /t is made inside it.
    void SetUp() override
    {
        TmpfsNamespace::SetUp();
        ASSERT_EQ(init_mkdir("/t", 0755), 0);
    }

    // The default length runs well past an 88-byte record, which lets the tests look for writes
    // beyond its end. A failed ASSERT here leaves only this helper; the calling test goes on.
    static void fill_buf(size_t n = 256)
    {
        std::vector<unsigned char> f(n, FILL);
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), f.data(), n), 0u);
    }
    // copy_from_user returns the number of bytes it could not copy, so 0 means the whole range was
    // read.
    static std::vector<unsigned char> read_buf(size_t n)
    {
        std::vector<unsigned char> out(n);
        EXPECT_EQ(copy_from_user(out.data(), reinterpret_cast<const void __user*>(BUF), n), 0u);
        return out;
    }
    // The 88-byte record of the name, decoded; the call's result in *err.
    static kstatfs statfs64_of(const std::string& name, long* err)
    {
        // Refilled before each call, so a failed one decodes to the fill pattern and not to an
        // earlier answer. Callers look at *err before using the fields.
        fill_buf();
        *err = call(sys_statfs64, uname(name), 88, BUF);
        kstatfs st{};
        std::vector<unsigned char> b = read_buf(88);
        // Takes sizeof(kstatfs) bytes from an 88-byte vector, so the structure must not grow
        // beyond 88 bytes.
        std::memcpy(&st, b.data(), sizeof(st));
        return st;
    }
    static u32 flags_of(const std::string& name)
    {
        long err = 0;
        kstatfs st = statfs64_of(name, &err);
        EXPECT_EQ(err, 0) << name;
        return st.f_flags;
    }
    // A descriptor open on the name (read-only).
    static int open_fd(const std::string& name)
    {
        open_flags op{};
        const open_how how = build_open_how(O_RDONLY, 0);
        EXPECT_EQ(build_open_flags(&how, &op), 0);
        filename* fn = getname_kernel(name.c_str());
        file* f = do_filp_open(AT_FDCWD, fn, &op);
        putname(fn);
        EXPECT_FALSE(IS_ERR(f)) << name;
        if (IS_ERR(f))
            return -1;
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        // From here the descriptor table owns the file, so it is released by closing the
        // descriptor and not by a put here.
        fd_install(unsigned(fd), f);
        return fd;
    }
    static void close(int fd)
    {
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
        walkfs::settle();
    }
};

TEST_F(Statfs, LimitedTmpfsReportsItsSizeAndInodes)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0, "size=64k,nr_inodes=10"), 0);
    long err = 0;
    kstatfs st = statfs64_of("/t", &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(st.f_type, TMPFS_MAGIC_NUMBER);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_frsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
    // 64 KiB in blocks of 4096 bytes is 65536 / 4096 = 16. Nothing holds data yet, so the free and
    // available counts equal the total.
    EXPECT_EQ(st.f_blocks, 16u);
    EXPECT_EQ(st.f_bfree, 16u);
    EXPECT_EQ(st.f_bavail, 16u);
    EXPECT_EQ(st.f_files, 10u);
    // Kept as a baseline: the check after the new file compares the difference of one, not a fixed
    // number of inodes used by an empty instance.
    const u64 ffree = st.f_ffree;
    EXPECT_LT(ffree, 10u) << "the root takes an inode";
    EXPECT_EQ(st.f_flags, PLAIN_FLAGS);

    // A new file takes one more inode; the limits stay.
    ASSERT_EQ(init_mknod("/t/fifo", S_IFIFO | 0644, 0), 0);
    // Asked through the file's own name, which must give the record of the mount that holds it.
    st = statfs64_of("/t/fifo", &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(st.f_files, 10u);
    EXPECT_EQ(st.f_ffree, ffree - 1);

    // The unlimited root instance leaves the counts at 0, and the narrow
    // layout takes them.
    fill_buf();
    ASSERT_EQ(call(sys_statfs, uname("/"), BUF), 0);
    std::vector<unsigned char> b = read_buf(64);
    // The narrow record as sixteen 32-bit words: the type is word 0, the flags are word 11 and the
    // spare words are 12 to 15.
    u32 words[16];
    std::memcpy(words, b.data(), 64);
    EXPECT_EQ(words[0], TMPFS_MAGIC_NUMBER);
    EXPECT_EQ(words[11], ST_VALID) << "the namespace's root was mounted without relatime";
    for (int w : {12, 13, 14, 15})
        EXPECT_EQ(words[w], 0u) << "spare word " << w;
}

TEST_F(Statfs, EveryLayoutHoldsTheBytesOfItsFieldTable)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    superblock* sb = mnt_of("/t")->mnt_sb;
    // The instance answers with the case's record, its other operations
    // kept.
    superblock_operations ops = *sb->s_op;
    // Only statfs is replaced in the copy, so opening and closing /t still go through the
    // instance's own operations.
    ops.statfs = answer_statfs;
    const superblock_operations* saved = sb->s_op;
    sb->s_op = &ops;
    const int fd = open_fd("/t");
    // ustat finds the instance by its device number in the user form.
    const unsigned long udev =
        (MINOR(sb->s_dev) & 0xff) | (MAJOR(sb->s_dev) << 8) | ((MINOR(sb->s_dev) & ~0xffu) << 12);

    std::vector<layout_case> cases = load_cases();
    // Keeps a missing or cut-off layouts file from passing the loop below with little or nothing
    // compared.
    ASSERT_GE(cases.size(), 10u);
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        chosen_answer = c.answer;
        // by_fd picks the first argument, the descriptor or the name. layout picks the expected
        // bytes and also the call's form: layout 1 takes the record size, 88, between target and
        // buffer.
        struct caller {
            const char* what;
            long (*fn)(pt_regs*);
            bool by_fd;
            size_t layout;
        } callers[] = {
            {"statfs", sys_statfs, false, 0},
            {"fstatfs", sys_fstatfs, true, 0},
            {"statfs64", sys_statfs64, false, 1},
            {"fstatfs64", sys_fstatfs64, true, 1},
        };
        for (const caller& k : callers) {
            SCOPED_TRACE(k.what);
            fill_buf();
            const unsigned long target = k.by_fd ? unsigned(fd) : uname("/t");
            const long ret = k.layout == 0 ? call(k.fn, target, BUF) : call(k.fn, target, 88, BUF);
            const std::vector<unsigned char>& want = c.bytes[k.layout];
            if (k.layout == 0 && c.statfs_error) {
                EXPECT_EQ(ret, c.statfs_error);
                EXPECT_EQ(read_buf(64), std::vector<unsigned char>(64, FILL)) << "nothing is written";
                continue;
            }
            ASSERT_EQ(ret, 0);
            // An empty vector means the file had no record of this layout for this byte order;
            // comparing zero bytes would prove nothing.
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(read_buf(want.size()), want);
            // Reads eight bytes more and looks at the last of them: for an 88-byte record that is
            // byte 95.
            EXPECT_EQ(read_buf(want.size() + 8).back(), FILL) << "nothing past the record";
        }
        fill_buf();
        // Made for every case, also those the narrow statfs refuses: ustat must succeed there too.
        // Its record is 20 bytes, and byte 21 must keep the fill.
        ASSERT_EQ(call(sys_ustat, udev, BUF), 0);
        EXPECT_EQ(read_buf(20), c.bytes[2]);
        EXPECT_EQ(read_buf(21).back(), FILL);

        kernel_fsid_t fsid{};
        EXPECT_EQ(vfs_get_fsid(sb->s_root, &fsid), 0);
        EXPECT_EQ(fsid.val[0], c.answer.f_fsid.val[0]);
        EXPECT_EQ(fsid.val[1], c.answer.f_fsid.val[1]);
    }
    close(fd);
    // ops lives in this stack frame while the superblock is still mounted, so the pointer has to
    // be back on the old table before the frame is gone.
    sb->s_op = saved;
}

// A lookup by name is repeated once after -ESTALE, and no more than once. The answers counter
// tells one retry from none or from a loop.
TEST_F(Statfs, AStaleAnswerIsAskedOnceMore)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    superblock* sb = mnt_of("/t")->mnt_sb;
    superblock_operations ops = *sb->s_op;
    ops.statfs = answer_statfs;
    const superblock_operations* saved = sb->s_op;
    sb->s_op = &ops;
    chosen_answer = kstatfs{};
    chosen_answer.f_bsize = 512;
    const int fd = open_fd("/t");
    struct row {
        const char* what;
        int stale;
        long want;
        int asked;
    } rows[] = {{"by name, once stale", 1, 0, 2}, {"by name, always stale", 5, -ESTALE, 2}};
    for (const row& r : rows) {
        answers = 0;
        // Set anew for each row, as the second row uses up only two of its five stale answers.
        stale_answers = r.stale;
        EXPECT_EQ(call(sys_statfs64, uname("/t"), 88, BUF), r.want) << r.what;
        EXPECT_EQ(answers, r.asked) << r.what;
    }
    // A descriptor has nothing to look up again.
    answers = 0;
    stale_answers = 1;
    EXPECT_EQ(call(sys_fstatfs64, unsigned(fd), 88, BUF), -ESTALE);
    EXPECT_EQ(answers, 1);
    stale_answers = 0;
    close(fd);
    sb->s_op = saved;
}

TEST_F(Statfs, FileSystemWithoutStatfsAnswersEnosys)
{
    walkfs::instance inst;
    vfsmount* w = walkfs::mount_instance(&inst);
    ASSERT_FALSE(IS_ERR(w));
    // The path is put together by hand from the mount and its root, so no name lookup is involved.
    path p = {w, w->mnt_root};
    // Left unset because only the error is looked at.
    kstatfs st;
    EXPECT_EQ(vfs_statfs(&p, &st), -ENOSYS);
    kernel_fsid_t fsid;
    EXPECT_EQ(vfs_get_fsid(w->mnt_root, &fsid), -ENOSYS);
    // Qualified because the C library has a global dev_t too, which the using directive would make
    // ambiguous.
    const orvek::dev_t dev = w->mnt_sb->s_dev;
    const unsigned long udev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
    fill_buf();
    EXPECT_EQ(call(sys_ustat, udev, BUF), -ENOSYS);
    EXPECT_EQ(read_buf(20), std::vector<unsigned char>(20, FILL));
    // Gives up the mount taken at the start. The kill count is compared only after settle, and
    // must be exactly 1.
    mntput(w);
    walkfs::settle();
    EXPECT_EQ(inst.kills, 1);
}

// Each row mounts a new tmpfs with some MS_ flags and compares the whole flag word, so a flag too
// many fails as well as a missing one. "plain" and "relatime" agree because relatime is the
// default; only the two rows with noatime lose it.
TEST_F(Statfs, FlagsComeFromTheMountAndTheSuperblock)
{
    struct row {
        const char* what;
        unsigned long ms_flags;
        u32 want;
    } rows[] = {
        {"plain", 0, ST_VALID | ST_RELATIME},
        {"ro", MS_RDONLY, ST_RDONLY | ST_VALID | ST_RELATIME},
        {"nosuid", MS_NOSUID, ST_NOSUID | ST_VALID | ST_RELATIME},
        {"nodev", MS_NODEV, ST_NODEV | ST_VALID | ST_RELATIME},
        {"noexec", MS_NOEXEC, ST_NOEXEC | ST_VALID | ST_RELATIME},
        {"relatime", MS_RELATIME, ST_VALID | ST_RELATIME},
        {"noatime", MS_NOATIME, ST_NOATIME | ST_VALID},
        {"nodiratime", MS_NODIRATIME, ST_NODIRATIME | ST_VALID | ST_RELATIME},
        {"nosymfollow", MS_NOSYMFOLLOW, ST_NOSYMFOLLOW | ST_VALID | ST_RELATIME},
        {"sync", MS_SYNCHRONOUS, ST_SYNCHRONOUS | ST_VALID | ST_RELATIME},
        {"all", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME,
         ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_NOATIME | ST_VALID},
    };
    int n = 0;
    for (const row& r : rows) {
        // A directory of its own for each row, /m0, /m1 and so on, so no flags carry over from an
        // earlier mount.
        const std::string dir = "/m" + std::to_string(n++);
        ASSERT_EQ(init_mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mount_at("none", dir, "tmpfs", r.ms_flags), 0) << r.what;
        EXPECT_EQ(flags_of(dir), r.want) << r.what;
    }
}

TEST_F(Statfs, ReadOnlyBindAndReadOnlySuperblockBothReportRdonly)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    ASSERT_EQ(init_mkdir("/b", 0755), 0);
    // The bind gives a second mount of the same superblock, which lets the mount's flag and the
    // superblock's flag be set apart from each other.
    ASSERT_EQ(mount_at("/t", "/b", nullptr, MS_BIND), 0);
    // With MS_BIND a remount changes the flags of this one mount; without it, as further down for
    // /t, it changes the superblock.
    ASSERT_EQ(mount_at(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
    EXPECT_EQ(flags_of("/b") & ST_RDONLY, ST_RDONLY) << "the read-only bind";
    EXPECT_EQ(flags_of("/t") & ST_RDONLY, 0u) << "the writable mount of the same superblock";

    // A read-only superblock seen through a mount without the read-only
    // flag.
    ASSERT_EQ(mount_at(nullptr, "/t", nullptr, MS_REMOUNT | MS_RDONLY), 0);
    ASSERT_EQ(mount_at(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND), 0);
    // These two checks establish the setup: the mount is writable and the superblock is not, so
    // the ST_RDONLY expected next can come only from the superblock.
    ASSERT_EQ(mnt_of("/b")->mnt_flags & MNT_READONLY, 0);
    ASSERT_TRUE(mnt_of("/b")->mnt_sb->s_flags & SB_RDONLY);
    EXPECT_EQ(flags_of("/b"), ST_RDONLY | ST_VALID | ST_RELATIME);
}

TEST_F(Statfs, ErrorsOfEachCall)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    const int fd = open_fd("/t");
    // a0 is used only when name is null; the rows that give a name carry a 0 there. Calls with two
    // arguments ignore a2. The sizes 84 and 89 lie on either side of 88, so the size must match
    // exactly and not merely be large enough.
    struct row {
        const char* what;
        long (*fn)(pt_regs*);
        const char* name;  // written to user memory as the first argument
        unsigned long a0, a1, a2;
        long want;
    } rows[] = {
        {"statfs64 of 84 bytes", sys_statfs64, "/t", 0, 84, BUF, -EINVAL},
        {"fstatfs64 of 84 bytes", sys_fstatfs64, nullptr, unsigned(fd), 84, BUF, -EINVAL},
        {"statfs64 of 89 bytes", sys_statfs64, "/t", 0, 89, BUF, -EINVAL},
        {"fstatfs of a closed descriptor", sys_fstatfs, nullptr, 50, BUF, 0, -EBADF},
        {"fstatfs of a negative descriptor", sys_fstatfs, nullptr, ularg(-1), BUF, 0, -EBADF},
        {"fstatfs64 of a closed descriptor", sys_fstatfs64, nullptr, 50, 88, BUF, -EBADF},
        {"statfs of a missing name", sys_statfs, "/t/missing", 0, BUF, 0, -ENOENT},
        {"statfs64 of a missing name", sys_statfs64, "/t/missing", 0, 88, BUF, -ENOENT},
        {"statfs into unmapped memory", sys_statfs, "/t", 0, UNMAPPED, 0, -EFAULT},
        {"fstatfs into unmapped memory", sys_fstatfs, nullptr, unsigned(fd), UNMAPPED, 0, -EFAULT},
        {"statfs64 into unmapped memory", sys_statfs64, "/t", 0, 88, UNMAPPED, -EFAULT},
        {"fstatfs64 into unmapped memory", sys_fstatfs64, nullptr, unsigned(fd), 88, UNMAPPED, -EFAULT},
        {"statfs of an unmapped name", sys_statfs, nullptr, UNMAPPED, BUF, 0, -EFAULT},
        {"ustat of an unmounted device", sys_ustat, nullptr, (250u << 8) | 7, BUF, 0, -EINVAL},
    };
    for (const row& r : rows) {
        fill_buf();
        const unsigned long a0 = r.name ? uname(r.name) : r.a0;
        EXPECT_EQ(call(r.fn, a0, r.a1, r.a2), r.want) << r.what;
        // Checked for every row, also where the target is UNMAPPED: a failing call must leave the
        // buffer at BUF alone.
        EXPECT_EQ(read_buf(88), std::vector<unsigned char>(88, FILL)) << r.what << ": nothing written";
    }
    close(fd);
}

// The two calls differ only in the buffer. The second one succeeding shows that the device number
// is found, so the -EFAULT of the first comes from the copy to user memory.
TEST_F(Statfs, UstatOfAMountedDeviceIntoUnmappedMemoryFaults)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    const orvek::dev_t dev = mnt_of("/t")->mnt_sb->s_dev;
    // The user form keeps the low 8 bits of the minor in bits 0 to 7, the major from bit 8 and the
    // rest of the minor from bit 20. Major 0 and minor 0x123 give 0x23 | 0x100000 = 0x100023.
    const unsigned long udev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
    EXPECT_EQ(call(sys_ustat, udev, UNMAPPED), -EFAULT);
    EXPECT_EQ(call(sys_ustat, udev, BUF), 0);
}

TEST_F(Statfs, OverflowIdsAreBoundedSettingsOfFs)
{
    // Registered by the early initcalls, which this test program does not
    // run.
    ASSERT_EQ(init_fs_sysctls(), 0);
    struct row {
        const char* name;
        int* data;
    } rows[] = {{"overflowuid", &fs_overflowuid}, {"overflowgid", &fs_overflowgid}};
    for (const row& r : rows) {
        ctl_table* t = find_sysctl_entry("fs", r.name);
        ASSERT_NE(t, nullptr) << r.name;
        // Compares the address, so a write through the table changes the variable itself.
        EXPECT_EQ(t->data, r.data);
        EXPECT_EQ(t->mode, 0644);
        EXPECT_EQ(*r.data, 65534);
        // The writes run in order on the same variable, and value is what it holds afterwards. A
        // refused write leaves it as it was, the bounds 0 and 65535 are both accepted, and the
        // last row puts 65534 back for whatever runs later in this process.
        struct write_case {
            const char* text;
            int result;
            int value;
        } writes[] = {
            {"65536", -EINVAL, 65534}, {"-1", -EINVAL, 65534}, {"0", 0, 0}, {"65535", 0, 65535}, {"65534", 0, 65534}};
        for (const write_case& w : writes) {
            // A writable copy, since the handler takes a plain char pointer. Sixteen bytes hold
            // the longest text, five digits and the NUL.
            char buf[16];
            std::strcpy(buf, w.text);
            size_t len = std::strlen(buf);
            loff_t pos = 0;
            // The second argument, 1, asks for a write. Length and position are passed by address,
            // so each write starts with fresh ones.
            int ret = t->proc_handler(t, 1, buf, &len, &pos);
            EXPECT_EQ(ret, w.result) << r.name << " = " << w.text;
            EXPECT_EQ(*r.data, w.value) << r.name << " = " << w.text;
        }
    }
}

}  // namespace
