// The file helpers of simple file systems: bounded copies to and from user
// memory at their edges (negative positions, the end, a destination that
// faults midway), transaction files, numeric attribute files, the default
// attribute change truncating the page cache, and the change counter.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/uaccess.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"
#include "shmem_internal.h"

namespace {

using namespace orvek;

// Tests share this window of user memory: two pages from 0x10000000 up to 0x10001fff. They compute
// the first unmapped address as UBASE + UPAGES * 4096, here 0x10002000, and place buffers against
// it to make a copy fault at a known byte.
constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 2;  // mapped; the page after them is not
constexpr pte_t USER_RW = _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED;

void __user* uptr(unsigned long addr) { return reinterpret_cast<void __user*>(addr); }

// Gives the current task a page directory with a small user mapping, so that the user copies run
// against real page tables and can really fault. The running task itself is changed, so the old
// directory has to come back after each test.
class UserMemory : public ::testing::Test {
protected:
    unsigned long saved_dir = 0;
    void SetUp() override
    {
        // Saved before anything can fail: TearDown runs even when the ASSERT below ends SetUp
        // early, and it restores this value.
        saved_dir = current->thread.page_dir;
        unsigned long pgdir = host_pgdir_alloc();
        ASSERT_EQ(host_user_map(pgdir, UBASE, UPAGES * 4096, USER_RW), 0);
        current->thread.page_dir = pgdir;
        // Translations cached under the previous directory could otherwise still answer for these
        // addresses.
        local_flush_tlb_all();
    }
    void TearDown() override
    {
        current->thread.page_dir = saved_dir;
        local_flush_tlb_all();
    }
    // Copies the characters without a terminating NUL. A failed ASSERT leaves only this helper,
    // not the calling test.
    void put_user_bytes(unsigned long addr, const std::string& s)
    {
        ASSERT_EQ(copy_to_user(uptr(addr), s.data(), s.size()), 0u);
    }
    std::string user_bytes(unsigned long addr, size_t len)
    {
        std::string v(len, '\0');
        EXPECT_EQ(copy_from_user(v.data(), uptr(addr), len), 0u);
        return v;
    }
};

// ---- Buffer copies ----------------------------------------------------------------

struct copy_case {
    const char* what;
    loff_t pos;
    size_t count;
    ssize_t ret;
    loff_t pos_after;
};

TEST_F(UserMemory, ReadFromBufferEdges)
{
    // The array holds 11 bytes with its NUL, but the calls pass 10 as the amount available, so
    // position 10 is already the end.
    const char src[] = "0123456789";  // 10 bytes offered
    const copy_case cases[] = {
        {"negative position", -1, 4, -EINVAL, -1},
        {"at the end", 10, 4, 0, 10},
        {"past the end", 11, 4, 0, 11},
        {"count 0", 3, 0, 0, 3},
        {"cut at the end", 7, 8, 3, 10},
        {"inside", 2, 4, 4, 6},
    };
    // Each case starts from its own position. "cut at the end" asks for 8 bytes at 7, gets the 3
    // that remain and ends at 10; results of zero or an error leave the position alone.
    for (const copy_case& c : cases) {
        loff_t pos = c.pos;
        EXPECT_EQ(simple_read_from_buffer(uptr(UBASE), c.count, &pos, src, 10), c.ret) << c.what;
        EXPECT_EQ(pos, c.pos_after) << c.what;
        if (c.ret > 0) {
            EXPECT_EQ(user_bytes(UBASE, size_t(c.ret)), std::string(src + c.pos, size_t(c.ret))) << c.what;
        }
    }
}

TEST_F(UserMemory, ReadFromBufferFaults)
{
    std::vector<char> src(64, 'x');
    unsigned long end = UBASE + UPAGES * 4096;
    // Nothing reachable: -EFAULT and the position stays.
    loff_t pos = 0;
    EXPECT_EQ(simple_read_from_buffer(uptr(end), 16, &pos, src.data(), src.size()), -EFAULT);
    EXPECT_EQ(pos, 0);
    // Six bytes before the unmapped page: the part that fits counts.
    pos = 8;
    // From position 8 the source still has 56 bytes, so the unmapped page is what limits this
    // copy: 6 of 16 bytes land and the position moves to 8 + 6 = 14.
    EXPECT_EQ(simple_read_from_buffer(uptr(end - 6), 16, &pos, src.data(), src.size()), 6);
    EXPECT_EQ(pos, 14);
}

TEST_F(UserMemory, WriteToBufferEdgesAndFaults)
{
    put_user_bytes(UBASE, "abcdefgh");
    char dst[6] = {};
    loff_t pos = -3;
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, uptr(UBASE), 4), -EINVAL);
    pos = 6;
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, uptr(UBASE), 4), 0);
    pos = 4;
    // The position indexes the kernel buffer, not the user one. With 6 - 4 = 2 bytes of room, the
    // first two user bytes, "ab", go to dst + 4.
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, uptr(UBASE), 8), 2);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(std::string(dst + 4, 2), "ab");
    pos = 0;
    unsigned long end = UBASE + UPAGES * 4096;
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, uptr(end), 4), -EFAULT);
    EXPECT_EQ(pos, 0);
    put_user_bytes(end - 3, "xyz");
    // Only three of the six requested bytes are mapped, and a partial copy is reported as success
    // with its length.
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, uptr(end - 3), 6), 3);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(std::string(dst, 3), "xyz");
}

// Both buffers are kernel memory, so this test needs no user mapping and does without the fixture.
TEST(MemoryRead, LimitsOfKernelCopy)
{
    const char src[] = "abcdef";
    char dst[8] = {};
    loff_t pos = -1;
    EXPECT_EQ(memory_read_from_buffer(dst, 4, &pos, src, 6), -EINVAL);
    pos = 6;
    EXPECT_EQ(memory_read_from_buffer(dst, 4, &pos, src, 6), 0);
    pos = 4;
    EXPECT_EQ(memory_read_from_buffer(dst, 4, &pos, src, 6), 2);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(std::string(dst, 2), "ef");
}

// ---- Transaction files ----------------------------------------------------------

TEST_F(UserMemory, TransactionRequestAndResponse)
{
    file f{};
    loff_t pos = 0;
    // No request written yet: nothing to read.
    EXPECT_EQ(simple_transaction_read(&f, static_cast<char __user*>(uptr(UBASE)), 8, &pos), 0);

    // The buffer is one page with a four-byte length in front of the data, and one byte stays
    // spare: 4096 - 4 - 1 = 4091 is the largest request. The size is checked before a buffer is
    // attached, so private_data stays null.
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, static_cast<const char __user*>(uptr(UBASE)), 4092)), -EFBIG);
    EXPECT_EQ(f.private_data, nullptr);

    put_user_bytes(UBASE, "ping");
    char* data = simple_transaction_get(&f, static_cast<const char __user*>(uptr(UBASE)), 4);
    ASSERT_FALSE(IS_ERR(data));
    EXPECT_EQ(std::string(data, 5), std::string("ping\0", 5));  // the page was zeroed
    // One request per open file.
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, static_cast<const char __user*>(uptr(UBASE)), 4)), -EBUSY);
    // The refused second request has not replaced the first buffer, whose header sits just before
    // the data.
    EXPECT_EQ(f.private_data, reinterpret_cast<simple_transaction_argresp*>(data - sizeof(u32)));

    std::memcpy(data, "pong!", 5);
    // The response overwrites the request in the same buffer, and this call sets how many bytes
    // later reads may return. The three reads below then yield 3, 2 and 0 bytes as pos advances.
    simple_transaction_set(&f, 5);
    unsigned long out = UBASE + 64;
    EXPECT_EQ(simple_transaction_read(&f, static_cast<char __user*>(uptr(out)), 3, &pos), 3);
    EXPECT_EQ(simple_transaction_read(&f, static_cast<char __user*>(uptr(out + 3)), 8, &pos), 2);
    EXPECT_EQ(simple_transaction_read(&f, static_cast<char __user*>(uptr(out + 5)), 8, &pos), 0);
    EXPECT_EQ(user_bytes(out, 5), "pong!");
    EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);
}

TEST_F(UserMemory, TransactionLargestRequestAndFault)
{
    file f{};
    char* data = simple_transaction_get(&f, static_cast<const char __user*>(uptr(UBASE)), 4091);
    EXPECT_FALSE(IS_ERR(data));
    EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);

    // A faulting request fails, and the buffer stays attached.
    file g{};
    unsigned long end = UBASE + UPAGES * 4096;
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&g, static_cast<const char __user*>(uptr(end)), 8)), -EFAULT);
    EXPECT_NE(g.private_data, nullptr);
    // Since the failed request left its buffer attached, release is still needed to free it.
    EXPECT_EQ(simple_transaction_release(nullptr, &g), 0);
}

// ---- Attribute files --------------------------------------------------------------

struct attr_state {
    u64 value = 0;
    // Counting the calls shows whether a read asked the getter again or reused text formatted
    // earlier.
    int gets = 0;
    int sets = 0;
    // When nonzero, attr_set returns this and leaves value unchanged, though the call is still
    // counted.
    int set_error = 0;
};

int attr_get(void* data, u64* val)
{
    auto* s = static_cast<attr_state*>(data);
    ++s->gets;
    *val = s->value;
    return 0;
}

int attr_set(void* data, u64 val)
{
    auto* s = static_cast<attr_state*>(data);
    ++s->sets;
    if (s->set_error)
        return s->set_error;
    s->value = val;
    return 0;
}

// Attribute file over a shared attr_state: the handlers reach it through the inode's private
// pointer, and tests change or inspect it directly. The inode and file are members so that they
// outlive the test body and TearDown can release the open file.
class AttrFile : public UserMemory {
protected:
    attr_state state;
    inode ino{};
    file f{};
    void open(int (*get)(void*, u64*), int (*set)(void*, u64))
    {
        // Must be set before the open, which takes the handlers' data argument from the inode.
        ino.i_private = &state;
        // The seek and positioned-access bits start out set so that the check below can see the
        // open clear them.
        f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
        ASSERT_EQ(simple_attr_open(&ino, &f, get, set, "%llu\n"), 0);
        EXPECT_EQ(f.f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE), 0u);
    }
    void TearDown() override
    {
        // Null when a test opened nothing or has already released the file itself.
        if (f.private_data) {
            EXPECT_EQ(simple_attr_release(&ino, &f), 0);
        }
        UserMemory::TearDown();
    }
    ssize_t read(loff_t* pos, size_t len, unsigned long at = UBASE)
    {
        return simple_attr_read(&f, static_cast<char __user*>(uptr(at)), len, pos);
    }
    ssize_t write(const std::string& text, bool is_signed = false)
    {
        // Input goes 1024 bytes above UBASE, clear of the text that read() places at UBASE by
        // default.
        put_user_bytes(UBASE + 1024, text);
        loff_t pos = 0;
        auto* p = static_cast<const char __user*>(uptr(UBASE + 1024));
        return is_signed ? simple_attr_write_signed(&f, p, text.size(), &pos)
                         : simple_attr_write(&f, p, text.size(), &pos);
    }
};

TEST_F(AttrFile, SplitReadFormatsOnce)
{
    open(attr_get, attr_set);
    state.value = 42;
    loff_t pos = 0;
    // The text "42\n" has three bytes: this read takes two, and the next finds only the newline
    // left.
    EXPECT_EQ(read(&pos, 2), 2);
    state.value = 77;  // a continued read keeps the first text
    EXPECT_EQ(read(&pos, 2, UBASE + 2), 1);
    EXPECT_EQ(state.gets, 1);
    EXPECT_EQ(user_bytes(UBASE, 3), "42\n");
    EXPECT_EQ(read(&pos, 2), 0);
    // A read from the start asks the getter again.
    pos = 0;
    EXPECT_EQ(read(&pos, 8), 3);
    EXPECT_EQ(state.gets, 2);
    EXPECT_EQ(user_bytes(UBASE, 3), "77\n");
}

TEST_F(AttrFile, WritesParseTheValue)
{
    // The cases run in order on one state, so a rejected text expects the value left by the case
    // before it: 12 after "nonsense", 7 after "-1". The prefix picks the base, making "0x10" 16
    // and "010" 8.
    open(attr_get, attr_set);
    struct {
        std::string text;
        ssize_t ret;
        u64 value;
    } cases[] = {
        {"0x10", 4, 16},
        {"010", 3, 8},
        {"12\n", 3, 12},
        {"nonsense", -EINVAL, 12},
        // Judged on the first 23 bytes, and the whole length counts.
        {std::string(22, '0') + "7" + "garbage", 30, 7},
        {"-1", -EINVAL, 7},
    };
    for (auto& c : cases) {
        EXPECT_EQ(write(c.text), c.ret) << c.text;
        EXPECT_EQ(state.value, c.value) << c.text;
    }
    // The signed variant accepts the minus sign, and the setter receives -1 as a u64 with all bits
    // set.
    EXPECT_EQ(write("-1", true), 2);
    EXPECT_EQ(state.value, ~u64(0));
    state.set_error = -EIO;
    EXPECT_EQ(write("5"), -EIO);
}

TEST_F(AttrFile, MissingHandlersRefuse)
{
    open(nullptr, attr_set);
    loff_t pos = 0;
    EXPECT_EQ(read(&pos, 4), -EACCES);
    // The file holds one attribute state at a time, so the first is released before the second
    // open. Clearing the pointer keeps TearDown from releasing it twice if that open fails.
    EXPECT_EQ(simple_attr_release(&ino, &f), 0);
    f.private_data = nullptr;
    open(attr_get, nullptr);
    EXPECT_EQ(write("1"), -EACCES);
    // The write was refused before reaching any setter.
    EXPECT_EQ(state.sets, 0);
}

// ---- The change counter -----------------------------------------------------------

TEST(IVersion, QueryAndIncrement)
{
    // A query marks the counter as seen, and an unforced increment takes effect only when that
    // mark is set, clearing it again. The count goes 0 to 1, skips the unseen second attempt, then
    // reaches 3 through two forced increments, the latter of which has no query before it.
    inode ino{};
    EXPECT_EQ(inode_query_iversion(&ino), 0u);
    EXPECT_EQ(ino.i_version & I_VERSION_QUERIED, I_VERSION_QUERIED);
    EXPECT_TRUE(inode_maybe_inc_iversion(&ino, false));
    EXPECT_FALSE(inode_maybe_inc_iversion(&ino, false));  // nobody looked since
    EXPECT_EQ(inode_query_iversion(&ino), 1u);
    EXPECT_TRUE(inode_maybe_inc_iversion(&ino, true));
    EXPECT_TRUE(inode_maybe_inc_iversion(&ino, true));
    EXPECT_EQ(inode_query_iversion(&ino), 3u);
    EXPECT_EQ(inode_query_iversion(&ino), 3u);
}

// ---- The default attribute change -------------------------------------------------

vfsmount* mount_tmpfs()
{
    // Keeps the tmpfs setup to once per process, while each call still makes a new mount that the
    // caller must unmount.
    static bool booted = false;
    if (!booted) {
        if (!shmem_internal_mount())
            shmem_init();
        booted = true;
    }
    return vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
}

TEST(SimpleSetattr, SizeChangeTruncatesTheCache)
{
    vfsmount* m = mount_tmpfs();
    ASSERT_FALSE(IS_ERR(m));
    dentry* r = m->mnt_root;
    dentry* d = d_alloc_name(r, "f");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, d, 0644, false), 0);
    inode* ino = d_inode(d);
    address_space* mapping = ino->i_mapping;
    for (unsigned long i = 0; i < 4; ++i) {
        // The folio comes back locked and with a reference for the caller. Dropping both leaves it
        // held by the page cache alone, where truncation can remove it.
        folio* fo = __filemap_get_folio(mapping, i, GET_LOCK | GET_CREATE, mapping_gfp_mask(mapping));
        ASSERT_FALSE(IS_ERR(fo));
        folio_unlock(fo);
        folio_put(fo);
    }
    // Set by hand because nothing was written through the file; the four cached pages now lie
    // within its size.
    ino->i_size = 4 * 4096;
    EXPECT_EQ(mapping->nr_pages, 4u);

    iattr attr{};
    attr.ia_valid = ATTR_SIZE;
    // Size 4106 ends inside page 1, so pages 0 and 1 stay while 2 and 3 are dropped.
    attr.ia_size = 4096 + 10;
    EXPECT_EQ(simple_setattr(&nop_mnt_idmap, d, &attr), 0);
    EXPECT_EQ(ino->i_size, 4096 + 10);
    EXPECT_EQ(mapping->nr_pages, 2u);  // pages wholly past the end are gone

    // Only fields named in ia_valid are applied, so the ia_size left from the previous change is
    // ignored here.
    attr.ia_valid = ATTR_MODE;
    attr.ia_mode = S_IFREG | 0600;
    EXPECT_EQ(simple_setattr(&nop_mnt_idmap, d, &attr), 0);
    EXPECT_EQ(ino->i_mode, S_IFREG | 0600);
    EXPECT_EQ(ino->i_size, 4096 + 10);

    attr.ia_size = 0;
    attr.ia_valid = ATTR_SIZE;
    EXPECT_EQ(simple_setattr(&nop_mnt_idmap, d, &attr), 0);
    EXPECT_EQ(mapping->nr_pages, 0u);

    // The name is unlinked first, then the dentry reference from d_alloc_name is dropped, all
    // before the mount goes away.
    EXPECT_EQ(shmem_unlink(r->d_inode, d), 0);
    d_delete(d);
    dput(d);
    kern_unmount(m);
    walkfs::settle();
}

}  // namespace

// InitGoogleTest runs first because it takes the framework's own flags out of argc and argv; the
// result of the test run becomes the return value.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
