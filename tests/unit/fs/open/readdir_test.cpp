// Directory listing through getdents64, getdents and readdir on tmpfs and
// on a directory whose listing the test makes up: the record layouts, the
// positions, buffers of every size, and the errors.
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <stdlib.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <orvek/dirent.h>
#include <orvek/signal.h>

#include "lib/test_support.h"
#include "tmpfs_root.h"

namespace {

using namespace orvek;
using opentest::TmpfsRoot;

// Each value is the file type of the mode shifted right by 12 bits: S_IFDIR is 0x4000 and gives 4,
// S_IFREG is 0x8000 and gives 8.
constexpr unsigned DT_FIFO = 1, DT_DIR = 4, DT_REG = 8, DT_LNK = 10;

// One form for both layouts. From the 32-bit one, ino and off are widened without sign, so off
// there is only the low half of a position.
struct record {
    u64 ino;
    s64 off;
    unsigned reclen;
    unsigned type;
    std::string name;
};

// Copies the bytes out, so a field may lie at any alignment. There is no bounds check: the caller
// has to keep the whole value inside b.
template <typename T>
T load(const std::vector<u8>& b, size_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Splits what a call wrote into records, checking each record's framing.
std::vector<record> parse64(const std::vector<u8>& b)
{
    std::vector<record> out;
    for (size_t at = 0; at < b.size();) {
        record r;
        // The layout is inode at byte 0, next position at 8, record length at 16, type at 18 and
        // the name with its NUL from 19 on.
        r.ino = load<u64>(b, at);
        r.off = load<s64>(b, at + 8);
        r.reclen = load<u16>(b, at + 16);
        r.type = b[at + 18];
        r.name = reinterpret_cast<const char*>(b.data() + at + 19);
        EXPECT_EQ(r.reclen % 8, 0u) << r.name;
        // The length is 19 bytes of header, the name and its NUL, rounded up to 8. A 4-letter name
        // needs 24 and gets 24; a 5-letter one needs 25 and gets 32.
        EXPECT_EQ(r.reclen, (r.name.size() + 27) & ~7u) << r.name;
        EXPECT_LE(at + r.reclen, b.size());
        // A length of zero would never move the loop forward.
        if (r.reclen == 0)
            break;
        out.push_back(r);
        at += r.reclen;
    }
    return out;
}

std::vector<record> parse32(const std::vector<u8>& b)
{
    std::vector<record> out;
    for (size_t at = 0; at < b.size();) {
        record r;
        // Here the inode is at byte 0, the position at 4, the length at 8 and the name from 10 on.
        r.ino = load<u32>(b, at);
        r.off = load<u32>(b, at + 4);
        r.reclen = load<u16>(b, at + 8);
        r.name = reinterpret_cast<const char*>(b.data() + at + 10);
        EXPECT_EQ(r.reclen % 4, 0u) << r.name;
        // The size counts 10 bytes of header, the name, its NUL and the type byte, rounded up to
        // 4. For "abc" that is 15, which becomes 16.
        EXPECT_EQ(r.reclen, (r.name.size() + 15) & ~3u) << r.name;
        // This has to come before the type is read, because the type is found by counting back
        // from the record's end.
        if (r.reclen == 0)
            break;
        r.type = b[at + r.reclen - 1];
        out.push_back(r);
        at += r.reclen;
    }
    return out;
}

class Readdir : public TmpfsRoot {
protected:
    // -1 means that no directory is open. TearDown closes whatever is left here, so a test that
    // closes the descriptor itself must set it back to -1.
    long dirfd = -1;

    void TearDown() override
    {
        if (dirfd >= 0) {
            EXPECT_EQ(close_fd(unsigned(dirfd)), 0);
        }
        TmpfsRoot::TearDown();
    }
    long open_dir(const std::string& name)
    {
        int err = 0;
        file* f = open(name, O_RDONLY | O_DIRECTORY, &err);
        EXPECT_NE(f, nullptr) << err;
        // The descriptor table takes over the file, and close_fd on the returned number is what
        // releases it.
        return f ? install(f) : -1;
    }
    // One call of fn with a buffer of count bytes at BUF: its result, and
    // the bytes it wrote through out.
    static long list(long (*fn)(pt_regs*), long fd, unsigned count, std::vector<u8>* out = nullptr,
                     unsigned long at = BUF)
    {
        // The buffer is filled with a known non-zero pattern first, so bytes the call leaves alone
        // do not look like zeros it wrote. This is done only for the standard address and for at
        // most one page.
        std::vector<u8> junk(count, 0xa5);
        if (at == BUF && count && count <= PAGE_SIZE) {
            EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), junk.data(), count), 0u);
        }
        long r = call(fn, ularg(fd), at, count);
        if (out) {
            // On an error or at the end of the directory out becomes empty, so no records of an
            // earlier call remain in it.
            out->assign(r > 0 ? size_t(r) : 0, 0);
            if (r > 0) {
                // The bytes are read back from BUF whatever address was passed, so out is of use
                // only with the default one.
                EXPECT_EQ(copy_from_user(out->data(), reinterpret_cast<const void __user*>(BUF), size_t(r)), 0u);
            }
        }
        return r;
    }
    // Every record of the directory in calls of count bytes; the calls
    // made are counted in calls.
    template <typename Parse>
    static std::vector<record> list_all(long (*fn)(pt_regs*), long fd, unsigned count, Parse parse, int* calls)
    {
        // Calls are repeated from wherever the file's position stands until one returns 0 or an
        // error. That last call is not counted in calls.
        std::vector<record> all;
        *calls = 0;
        for (;;) {
            std::vector<u8> b;
            long r = list(fn, fd, count, &b);
            EXPECT_GE(r, 0);
            if (r <= 0)
                break;
            ++*calls;
            for (auto& rec : parse(b))
                all.push_back(rec);
            EXPECT_LT(*calls, 1000);
        }
        return all;
    }
    // The reference is dropped before the pointer is returned. The pointer stays good only while
    // the descriptor is open, as the table holds a reference of its own.
    static file* at(long fd)
    {
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
};

TEST_F(Readdir, Getdents64ListsEveryNameOnceWithItsType)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/a"), 0);
    ASSERT_EQ(mkdir("/d/sub"), 0);
    ASSERT_EQ(symlink("/d/link", "a"), 0);
    ASSERT_EQ(mknod("/d/fifo", S_IFIFO | 0644), 0);
    const std::map<std::string, unsigned> want = {{".", DT_DIR},    {"..", DT_DIR},    {"a", DT_REG},
                                                  {"sub", DT_DIR}, {"link", DT_LNK}, {"fifo", DT_FIFO}};
    // Every name here fits a 24-byte record.
    for (unsigned count : {4096u, 24u, 47u, 100u}) {
        dirfd = open_dir("/d");
        int calls = 0;
        auto recs = list_all(sys_getdents64, dirfd, count, parse64, &calls);
        std::map<std::string, unsigned> got;
        for (auto& r : recs) {
            // emplace reports false for a name already present, so an entry repeated where one
            // call ends and the next begins is caught here.
            EXPECT_TRUE(got.emplace(r.name, r.type).second) << "listed twice: " << r.name;
            if (r.name != "." && r.name != "..") {
                // The false keeps "link" from being followed, since the listing gives the inode of
                // the link and not of its target.
                EXPECT_EQ(r.ino, ino("/d/" + r.name, false)->i_ino) << r.name;
            }
        }
        EXPECT_EQ(got, want) << count;
        // This is the total size divided by the bytes used per call, rounded up. For 100 bytes, 6
        // records make 144 and a call uses 96, so (144 + 96 - 1) / 96 gives 2 calls.
        EXPECT_EQ(calls, int((want.size() * 24 + (count / 24 * 24) - 1) / (count / 24 * 24))) << count;
        EXPECT_EQ(close_fd(unsigned(dirfd)), 0);
        dirfd = -1;
    }
}

// What python's struct module reads in a call's output: one line per record
// (name, type, inode, next position, length); empty when the reader refused
// the layout.
std::vector<std::string> python_records(const std::vector<u8>& b, const char* layout)
{
    char path[] = "/tmp/orvek-dirents-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    // The stream is a temporary and is closed at the end of this statement, so the data is in the
    // file before the reader starts.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    // The records are in the byte order of the machine, which the reader has to be told.
    const char* order = std::endian::native == std::endian::little ? "little" : "big";
    std::string cmd = std::string(ORVEK_PARSE_DIRENTS) + " " + layout + " " + order + " " + path;
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[8192];
    while (p && fgets(line, sizeof line, p))
        lines.emplace_back(line, strcspn(line, "\n"));
    // The reader's exit status comes back through pclose, and anything but 0 fails the test even
    // if lines were printed.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << "the reader accepted every record";
    ::close(fd);
    ::unlink(path);
    return lines;
}

TEST_F(Readdir, RecordsAsPythonStructReadsThem)
{
    ASSERT_EQ(mkdir("/d"), 0);
    std::map<std::string, std::string> want = {{".", "4"}, {"..", "4"}};
    for (int k = 0; k < 40; k++) {
        // The letters vary the length from 1 to 13, so that the padding varies too, and the number
        // keeps the names distinct. For k = 14 the name is "oo14", a regular file; each k
        // divisible by 3 makes a directory.
        std::string name = std::string(size_t(k % 13 + 1), char('a' + k % 26)) + std::to_string(k);
        ASSERT_EQ(k % 3 ? creat("/d/" + name) : mkdir("/d/" + name), 0);
        want[name] = k % 3 ? "8" : "4";
    }
    for (const char* layout : {"64", "32"}) {
        dirfd = open_dir("/d");
        std::map<std::string, std::string> got;
        long (*fn)(pt_regs*) = layout[0] == '6' ? sys_getdents64 : sys_getdents;
        for (unsigned count : {200u, 4096u}) {
            // Both buffer sizes use the same descriptor, so the listing is rewound before each.
            at(dirfd)->f_pos = 0;
            got.clear();
            for (;;) {
                std::vector<u8> b;
                long r = list(fn, dirfd, count, &b);
                ASSERT_GE(r, 0);
                if (r == 0)
                    break;
                auto lines = python_records(b, layout);
                ASSERT_FALSE(lines.empty());
                for (const auto& l : lines) {
                    std::istringstream in(l);
                    std::string name, type;
                    in >> name >> type;
                    EXPECT_TRUE(got.emplace(name, type).second) << "listed twice: " << name;
                }
            }
            EXPECT_EQ(got, want) << layout << " " << count;
        }
        EXPECT_EQ(close_fd(unsigned(dirfd)), 0);
        dirfd = -1;
    }
}

TEST_F(Readdir, PositionsChainTheRecordsAndTheLastIsTheDirectoryPosition)
{
    ASSERT_EQ(mkdir("/d"), 0);
    for (const char* n : {"/d/x", "/d/y", "/d/z"})
        ASSERT_EQ(creat(n), 0);
    dirfd = open_dir("/d");
    std::vector<u8> b;
    // Room for exactly three 24-byte records out of the five entries ".", "..", "x", "y" and "z".
    // The other two are left for the end of the test.
    ASSERT_GT(list(sys_getdents64, dirfd, 72, &b), 0);  // three records
    auto recs = parse64(b);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs.back().off, at(dirfd)->f_pos);
    // Seeking to a record's d_off resumes after that record.
    const std::string second = recs[1].name;
    // The position stored in a record is that of the entry after it, so going on from the first
    // record must give the second again.
    at(dirfd)->f_pos = recs[0].off;
    ASSERT_GT(list(sys_getdents64, dirfd, 24, &b), 0);
    EXPECT_EQ(parse64(b).at(0).name, second);
    // Read to the end; then 0.
    at(dirfd)->f_pos = recs.back().off;
    int calls = 0;
    auto rest = list_all(sys_getdents64, dirfd, 4096, parse64, &calls);
    // Five entries less the three already read. The position then stays at the end, and one more
    // call returns 0.
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(list(sys_getdents64, dirfd, 4096), 0);
}

TEST_F(Readdir, GetdentsPutsTheTypeInTheLastByte)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/abc"), 0);
    dirfd = open_dir("/d");
    int calls = 0;
    auto recs = list_all(sys_getdents, dirfd, 4096, parse32, &calls);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].name, "abc");
    EXPECT_EQ(recs[2].reclen, 16u);
    EXPECT_EQ(recs[2].type, DT_REG);
    EXPECT_EQ(recs[0].type, DT_DIR);
    // The old layout has a narrower position field, so only the low 32 bits can be compared.
    EXPECT_EQ(u32(recs.back().off), u32(at(dirfd)->f_pos));

    // The same entry in the 64-bit layout takes 24 bytes.
    at(dirfd)->f_pos = recs[1].off;
    // The position in the ".." record leads to "abc", so this call lists that one entry. With 3
    // letters its record is (3 + 27) rounded down to a multiple of 8, which is 24.
    std::vector<u8> b;
    EXPECT_EQ(list(sys_getdents64, dirfd, 4096, &b), 24);
}

// The caller's buffer may sit at any address: records written at an odd
// one are byte for byte those written at an aligned one.
TEST_F(Readdir, RecordsGoToAnUnalignedBufferUnchanged)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/name"), 0);
    dirfd = open_dir("/d");
    for (long (*fn)(pt_regs*) : {sys_getdents64, sys_getdents, sys_old_readdir}) {
        // For the old call the count of 1 is no buffer size, and its result is 1 for an entry and
        // not a number of bytes. So the size to compare is fixed below: the name starts at byte
        // 10, and 12 bytes reach to the end of "." and its NUL.
        unsigned count = fn == sys_old_readdir ? 1 : 512;
        at(dirfd)->f_pos = 0;
        long aligned = call(fn, ularg(dirfd), BUF, count);
        ASSERT_GT(aligned, 0);
        std::vector<u8> want(fn == sys_old_readdir ? 12 : size_t(aligned));
        ASSERT_EQ(copy_from_user(want.data(), reinterpret_cast<const void __user*>(BUF), want.size()), 0u);
        // Rewound, so that the second call lists the same entries as the first.
        at(dirfd)->f_pos = 0;
        EXPECT_EQ(call(fn, ularg(dirfd), BUF + 1001, count), aligned);
        std::vector<u8> got(want.size());
        ASSERT_EQ(copy_from_user(got.data(), reinterpret_cast<const void __user*>(BUF + 1001), got.size()), 0u);
        EXPECT_EQ(got, want);
    }
}

TEST_F(Readdir, OldReaddirGivesOneEntryPerCall)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/only"), 0);
    dirfd = open_dir("/d");
    std::vector<std::string> names;
    // Three entries and the call that returns 0 need four rounds. The limit keeps a listing that
    // never ends from hanging the test.
    for (int i = 0; i < 10; i++) {
        long r = call(sys_old_readdir, ularg(dirfd), BUF, 1);
        if (r == 0)
            break;
        ASSERT_EQ(r, 1);
        u8 raw[32];
        ASSERT_EQ(copy_from_user(raw, reinterpret_cast<const void __user*>(BUF), sizeof raw), 0u);
        u16 namlen;
        std::memcpy(&namlen, raw + 8, 2);
        std::string name(reinterpret_cast<const char*>(raw + 10));
        EXPECT_EQ(namlen, name.size());
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "only"}));
}

TEST_F(Readdir, Errors)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/a"), 0);
    ASSERT_EQ(creat("/f"), 0);
    dirfd = open_dir("/d");
    // Even "." takes 24 bytes in this layout and 16 in the old one, so neither 10 nor 11 bytes can
    // hold a first record.
    EXPECT_EQ(list(sys_getdents64, dirfd, 10), -EINVAL) << "a buffer too small for one record";
    EXPECT_EQ(list(sys_getdents, dirfd, 11), -EINVAL);
    EXPECT_EQ(list(sys_getdents64, dirfd, 0), -EINVAL);
    EXPECT_EQ(at(dirfd)->f_pos, 0) << "nothing was consumed";
    // The buffer is large enough, but its address is not one the test has mapped, so the failure
    // comes from writing the record.
    EXPECT_EQ(list(sys_getdents64, dirfd, 64, nullptr, 0x20000000), -EFAULT);
    EXPECT_EQ(list(sys_getdents64, 99, 4096), -EBADF);

    int err = 0;
    file* f = open("/f", O_RDONLY, &err);
    ASSERT_NE(f, nullptr);
    long filefd = install(f);
    EXPECT_EQ(list(sys_getdents64, filefd, 4096), -ENOTDIR);
    EXPECT_EQ(list(sys_getdents, filefd, 4096), -ENOTDIR);
    EXPECT_EQ(call(sys_old_readdir, ularg(filefd), BUF, 1), -ENOTDIR);
    EXPECT_EQ(close_fd(unsigned(filefd)), 0);

    // An O_PATH descriptor does name the directory but cannot be read from, so the answer is
    // -EBADF, as for a number that is not open.
    f = open("/d", O_PATH, &err);
    ASSERT_NE(f, nullptr);
    long pathfd = install(f);
    EXPECT_EQ(list(sys_getdents64, pathfd, 4096), -EBADF);
    EXPECT_EQ(close_fd(unsigned(pathfd)), 0);

    // A directory removed while open lists nothing.
    path root = lookup("/");
    path d = lookup("/d");
    inode* dir = d_inode(root.dentry);
    inode_lock(dir);
    dentry* a = lookup_one_len("a", d.dentry, 1);
    ASSERT_FALSE(IS_ERR(a));
    inode_lock(d_inode(d.dentry));
    EXPECT_EQ(vfs_unlink(&nop_mnt_idmap, d_inode(d.dentry), a, nullptr), 0);
    // vfs_rmdir takes the lock of the directory it removes, so this one must be released first.
    // The parent's lock stays held, as the removal needs it.
    inode_unlock(d_inode(d.dentry));
    dput(a);
    EXPECT_EQ(vfs_rmdir(&nop_mnt_idmap, dir, d.dentry), 0);
    inode_unlock(dir);
    path_put(&d);
    path_put(&root);
    // dirfd still holds the removed directory, so the descriptor is valid and the error concerns
    // the directory itself.
    EXPECT_EQ(list(sys_getdents64, dirfd, 4096), -ENOENT);
}

TEST_F(Readdir, PendingSignalEndsTheCallAfterTheFirstRecord)
{
    ASSERT_EQ(mkdir("/d"), 0);
    dirfd = open_dir("/d");
    // The flag is set by hand and no signal is behind it. It is cleared straight after the call,
    // before anything else can act on it.
    current->ti.flags |= TIF_SIGPENDING;
    std::vector<u8> b;
    long r = list(sys_getdents64, dirfd, 4096, &b);
    current->ti.flags &= ~TIF_SIGPENDING;
    // One 24-byte record although 4096 bytes were offered. The first record is always delivered,
    // so a caller that keeps being interrupted still gets on.
    EXPECT_EQ(r, 24);
    auto recs = parse64(b);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, ".");
    EXPECT_EQ(recs[0].off, at(dirfd)->f_pos);
    r = list(sys_getdents64, dirfd, 4096, &b);
    EXPECT_EQ(r, 24) << "the next call goes on with \"..\"";
    EXPECT_EQ(parse64(b).at(0).name, "..");
}

// A directory whose listing the test sets: entries with any name and
// inode number.
struct fake_entry {
    std::string name;
    u64 ino;
};
// The index of an entry is also its position in the directory. Each test fills the list before it
// starts to read.
std::vector<fake_entry> fake_entries;

int fake_iterate(file*, dir_context* ctx)
{
    for (size_t i = size_t(ctx->pos); i < fake_entries.size(); i++) {
        // The position is set before the entry is offered. If the actor refuses it, the position
        // still names that entry and the next call begins with it.
        ctx->pos = loff_t(i);
        const auto& e = fake_entries[i];
        if (!ctx->actor(ctx, e.name.data(), int(e.name.size()), loff_t(i), e.ino, DT_REG))
            return 0;
    }
    // One past the last index, so a further call finds nothing to do and the listing ends.
    ctx->pos = loff_t(fake_entries.size());
    return 0;
}

constexpr file_operations fake_dir_fops = {.iterate_shared = fake_iterate};

class FakeDir : public Readdir {
protected:
    inode* dir = nullptr;
    const file_operations* saved = nullptr;
    void SetUp() override
    {
        Readdir::SetUp();
        ASSERT_EQ(mkdir("/fake"), 0);
        dir = ino("/fake");
        saved = dir->i_fop;
        // This must precede the open, because a file takes its operations from the inode at that
        // moment.
        dir->i_fop = &fake_dir_fops;
        dirfd = open_dir("/fake");
    }
    void TearDown() override
    {
        if (dirfd >= 0) {
            EXPECT_EQ(close_fd(unsigned(dirfd)), 0);
        }
        // The descriptor is already closed, and -1 keeps Readdir::TearDown from closing it a
        // second time.
        dirfd = -1;
        // The release has to finish before the directory gets its old operations back, as the file
        // was opened with the made-up ones.
        settle();
        dir->i_fop = saved;
        Readdir::TearDown();
    }
    // Makes one call with a 4096-byte buffer starting at entry pos, so a test can put any entry
    // first in a call.
    long from(loff_t pos, long (*fn)(pt_regs*), std::vector<u8>* b = nullptr)
    {
        at(dirfd)->f_pos = pos;
        return list(fn, dirfd, 4096, b);
    }
};

TEST_F(FakeDir, MalformedNamesEndTheListing)
{
    // Entry 1 contains a slash, entry 2 is empty and entry 3 is one byte longer than a name may
    // be. Entries 0 and 4 are good.
    fake_entries = {{"ok", 5}, {"a/b", 6}, {"", 7}, {std::string(4096, 'x'), 8}, {std::string(4060, 'y'), 9}};
    std::vector<u8> b;
    EXPECT_EQ(from(0, sys_getdents64, &b), 24) << "the entries before a bad name";
    EXPECT_EQ(parse64(b).size(), 1u);
    for (loff_t bad : {1, 2, 3}) {
        // Placed first, a bad entry has no records before it to return, so its error reaches the
        // caller.
        EXPECT_EQ(from(bad, sys_getdents64), -EIO) << bad;
        EXPECT_EQ(from(bad, sys_getdents), -EIO) << bad;
        at(dirfd)->f_pos = bad;
        EXPECT_EQ(call(sys_old_readdir, ularg(dirfd), BUF, 1), -EIO) << bad;
    }
    // 4060 + 27 is 4087, rounded down to 4080, which just fits the 4096-byte buffer.
    EXPECT_EQ(from(4, sys_getdents64, &b), (4060 + 27) & ~7);
    EXPECT_EQ(parse64(b).at(0).name.size(), 4060u);
    const std::string longest(4095, 'z');
    // The longest name allowed is checked directly, since its record would take 4120 bytes and not
    // fit the buffer.
    EXPECT_EQ(verify_dirent_name(longest.data(), 4095), 0);
    EXPECT_EQ(verify_dirent_name(longest.data(), 0), -EIO);
}

TEST_F(FakeDir, GetdentsRefusesInodeNumbersAbove32Bits)
{
    // The first number is the largest that 32 bits can hold and the second is one more, which
    // would be cut to 0.
    fake_entries = {{"small", 0xffffffffull}, {"big", 0x100000000ull}};
    std::vector<u8> b;
    // "small" takes (5 + 15) rounded down to a multiple of 4, which is 20. As with a bad name, the
    // records already written win over the error, and the next call reports it.
    EXPECT_EQ(from(0, sys_getdents, &b), 20) << "the records before it";
    EXPECT_EQ(parse32(b).at(0).ino, 0xffffffffull);
    EXPECT_EQ(from(1, sys_getdents), -EOVERFLOW);
    at(dirfd)->f_pos = 1;
    EXPECT_EQ(call(sys_old_readdir, ularg(dirfd), BUF, 1), -EOVERFLOW);
    // The 64-bit layout holds both numbers: 32 bytes for "small" and 24 for "big" make 56.
    EXPECT_EQ(from(0, sys_getdents64, &b), 56);
    EXPECT_EQ(parse64(b).at(1).ino, 0x100000000ull);
}

}  // namespace
