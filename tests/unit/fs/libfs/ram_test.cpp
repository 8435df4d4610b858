// Files kept only in the page cache: holes read as zeroes, random writes and
// reads through the cache agree with a byte array, the parts of a new page
// that a write leaves (or a short copy misses) are zero, and nothing is
// accounted as dirty for writeback. The generic fsync: a clean inode is not
// written, a dirty one once (a data-only sync only when the data needs it),
// and errors of the inode write and of writeback reach the caller.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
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
#include <orvek/slab.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"

namespace {

using namespace orvek;

int inode_writes = 0;
int inode_write_error = 0;

// The call is counted before the error is returned, so a failed write shows up in inode_writes as
// well.
int count_write_inode(inode*, writeback_control*)
{
    inode_writes++;
    return inode_write_error;
}

const superblock_operations counting_sops = {
    .write_inode = count_write_inode,
};

// Builds one regular file by hand on a walkfs mount: inode, dentry and open file, with ram_aops as
// the mapping's operations. Tests go through the generic read, write and fsync code, then look at
// the cached pages directly.
class RamFile : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;
    dentry* dent = nullptr;
    file* filp = nullptr;
    const superblock_operations* saved_sops = nullptr;
    unsigned long dirty_before = 0;

    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        mnt->mnt_sb->s_maxbytes = LLONG_MAX;
        // The mount's own operations are kept so that TearDown can put them back before the mount
        // goes. The counting table fills in nothing but write_inode.
        saved_sops = mnt->mnt_sb->s_op;
        mnt->mnt_sb->s_op = &counting_sops;
        inode_writes = 0;
        inode_write_error = 0;
        ino = new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_blkbits = 12;
        set_nlink(ino, 1);
        mapping = ino->i_mapping;
        mapping->ops = &ram_aops;
        // d_make_root consumes the reference it is given, so igrab takes a second one. The
        // dentry's is dropped by dput in TearDown and the fixture's own by iput.
        dent = d_make_root(igrab(ino));
        ASSERT_NE(dent, nullptr);
        // The file is zeroed memory filled in by hand. It takes no references on mnt or dent,
        // which is why TearDown frees it with kfree and not through the normal last put.
        filp = static_cast<file*>(kzalloc(sizeof(file), GFP_KERNEL));
        atomic_set(&filp->f_count, 1);
        filp->f_mode = FMODE_READ | FMODE_WRITE;
        filp->f_path.mnt = mnt;
        filp->f_path.dentry = dent;
        filp->f_inode = ino;
        filp->f_mapping = mapping;
        // Starts the file's error cursor at the mapping's present state, so that an error recorded
        // later counts as new to this file.
        filp->f_wb_err = errseq_sample(&mapping->wb_err);
        file_ra_state_init(&filp->f_ra, mapping);
        // The counter covers the whole node, so tests compare it with this starting value and not
        // with zero.
        dirty_before = global_node_page_state(NR_FILE_DIRTY);
    }
    void TearDown() override
    {
        kfree(filp);
        // Pages waiting in the per-CPU batches still carry references. Draining them first lets
        // the truncation below really free the pages.
        lru_add_drain();
        truncate_inode_pages_final(mapping);
        EXPECT_EQ(mapping->nr_pages, 0u);
        mnt->mnt_sb->s_op = saved_sops;
        // The inode's record was written or cleaned by the tests.
        ino->i_state &= ~I_DIRTY_ALL;
        dput(dent);
        iput(ino);
        mntput(mnt);
        walkfs::settle();
    }
    ssize_t write_iter_at(long long pos, iov_iter* it)
    {
        kiocb iocb;
        init_sync_kiocb(&iocb, filp);
        iocb.ki_pos = pos;
        return generic_file_write_iter(&iocb, it);
    }
    // kvec has no const form, hence the cast. With ITER_SOURCE the buffer is only read from.
    ssize_t write_at(long long pos, const std::vector<unsigned char>& data)
    {
        kvec kv = {const_cast<unsigned char*>(data.data()), data.size()};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, data.size());
        return write_iter_at(pos, &it);
    }
    // Returns just the bytes that were read. End of file and an error both come back as an empty
    // vector, so callers compare the size before the content.
    std::vector<unsigned char> read_at(long long pos, size_t len)
    {
        std::vector<unsigned char> v(len);
        kiocb iocb;
        init_sync_kiocb(&iocb, filp);
        iocb.ki_pos = pos;
        kvec kv = {v.data(), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, len);
        ssize_t n = generic_file_read_iter(&iocb, &it);
        v.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return v;
    }
    // Gives back the reference from filemap_get_entry before returning. The pointer stays usable
    // because the cache holds its own reference, which lasts until the page is truncated. Value
    // entries are not folios and count as absent.
    folio* cached(unsigned long index)
    {
        void* e = filemap_get_entry(mapping, index);
        if (!e || xa_is_value(e))
            return nullptr;
        auto* f = static_cast<folio*>(e);
        folio_put(f);
        return f;
    }
    // A page in the cache that nobody filled: stale bytes, not up to date.
    void plant_stale_page(unsigned long index)
    {
        // The folio comes back locked and with a reference, so both have to be released below. It
        // must be a new one, since a page already up to date would fail the check that follows.
        folio* f = __filemap_get_folio(mapping, index, GET_LOCK | GET_CREATE, mapping_gfp_mask(mapping));
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_FALSE(folio_test_uptodate(f));
        // A nonzero filler makes every byte that later code forgets to clear visible.
        std::memset(page_address(folio_page(f, 0)), 0xAA, PAGE_SIZE);
        // Set on purpose: whoever rewrites the page through the kernel mapping has to clear it
        // again, and the tests check for that.
        folio_set_flag(f, PG_dcache_clean);
        folio_unlock(f);
        folio_put(f);
    }
};

TEST_F(RamFile, HolesReadAsZeroesFromUptodatePages)
{
    ino->i_size = 3 * 4096;
    // Pages 0 and 2 are missing and page 1 is present but not up to date, so a single read covers
    // both ways of filling a page.
    plant_stale_page(1);
    std::vector<unsigned char> got = read_at(0, 3 * 4096);
    ASSERT_EQ(got.size(), 3u * 4096);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](unsigned char c) { return c == 0; }));
    for (unsigned long i = 0; i < 3; ++i) {
        folio* f = cached(i);
        ASSERT_NE(f, nullptr) << i;
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_FALSE(folio_test_dirty(f));
        EXPECT_FALSE(folio_test_locked(f));
        // Zeroed through the kernel's mapping.
        EXPECT_FALSE(folio_test_flag(f, PG_dcache_clean));
    }
}

TEST_F(RamFile, PartialWriteIntoANewPageZeroesTheRestOfIt)
{
    plant_stale_page(0);
    std::vector<unsigned char> data(200, 0x5C);
    // Bytes 100 to 299 are written, which puts the file size at 300. The 0xAA bytes on both sides
    // of them must turn into zeroes.
    ASSERT_EQ(write_at(100, data), 200);
    EXPECT_EQ(ino->i_size, 300);
    folio* f = cached(0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(folio_test_uptodate(f));
    EXPECT_TRUE(folio_test_dirty(f));
    EXPECT_FALSE(folio_test_flag(f, PG_dcache_clean));
    const auto* p = static_cast<const unsigned char*>(page_address(folio_page(f, 0)));
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], i >= 100 && i < 300 ? 0x5C : 0) << i;
    // Dirty pages of a RAM file are not counted for writeback.
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty_before);
    // The folio itself is dirty, but its index has no dirty tag in the mapping, so a tagged
    // writeback walk would not find it.
    EXPECT_FALSE(xa_get_mark(&mapping->folios, 0, PAGECACHE_TAG_DIRTY));
}

TEST_F(RamFile, ShortCopyZeroesWhatTheCopyMissed)
{
    constexpr unsigned long UBASE = 0x10000000;
    unsigned long saved_dir = current->thread.page_dir;
    unsigned long pgdir = host_pgdir_alloc();
    // Exactly one user page is mapped. The address after it has no translation, so a copy that
    // crosses the boundary faults there.
    ASSERT_EQ(host_user_map(pgdir, UBASE, 4096, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    current->thread.page_dir = pgdir;
    // The page directory was swapped by hand, so translations cached from the old one have to go
    // before user addresses are used.
    local_flush_tlb_all();

    plant_stale_page(0);
    // 50 readable bytes, then the unmapped page.
    unsigned long src = UBASE + 4096 - 50;
    std::vector<unsigned char> pattern(50, 0x77);
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(src), pattern.data(), 50), 0u);
    iovec iov = {reinterpret_cast<void __user*>(src), 200};
    iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, &iov, 1, 200);
    // The source offers 200 bytes but only the last 50 of the page can be copied. The write
    // reports those 50 and no error.
    EXPECT_EQ(write_iter_at(100, &it), 50);

    current->thread.page_dir = saved_dir;
    local_flush_tlb_all();

    // The size follows what was copied, 100 + 50, and not the 200 bytes requested.
    EXPECT_EQ(ino->i_size, 150);
    folio* f = cached(0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(folio_test_uptodate(f));
    const auto* p = static_cast<const unsigned char*>(page_address(folio_page(f, 0)));
    // Bytes 150 to 299 were part of the request but never arrived. They must read as zero, like
    // the rest of the page.
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], i >= 100 && i < 150 ? 0x77 : 0) << i;
}

TEST_F(RamFile, RandomWritesAndReadsAgreeWithAByteArray)
{
    // The fixed seed repeats the same sequence on each run, so a failing op number can be
    // reproduced.
    std::mt19937 rng(136);
    std::vector<unsigned char> model;
    for (int op = 0; op < 400; ++op) {
        // Starts lie within the first 12 pages and lengths run from 1 to 12288 bytes, so one
        // operation can touch up to four pages.
        long long pos = rng() % (12 * 4096);
        size_t len = 1 + rng() % (3 * 4096);
        // About a quarter of the operations become one or two whole aligned pages, a case random
        // offsets would rarely hit.
        if (rng() % 4 == 0) {
            pos &= ~4095ll;
            len = 4096 * (1 + rng() % 2);
        }
        if (rng() % 3) {
            std::vector<unsigned char> data(len);
            // Data bytes run from 1 to 255. A zero in the file can therefore come only from a
            // hole, never from written data.
            for (auto& c : data)
                c = static_cast<unsigned char>(1 + rng() % 255);
            ASSERT_EQ(write_at(pos, data), static_cast<ssize_t>(len));
            // Growing the vector fills the gap with zeroes, just as a write beyond the end of the
            // file leaves a hole.
            if (model.size() < pos + len)
                model.resize(static_cast<size_t>(pos + len));
            std::copy(data.begin(), data.end(), model.begin() + pos);
            ASSERT_EQ(ino->i_size, static_cast<loff_t>(model.size()));
        } else {
            std::vector<unsigned char> got = read_at(pos, len);
            // A read at or past the end gives nothing, and one that crosses the end is cut there.
            // With a size of 1000, reading 300 bytes at 900 gives 100.
            size_t expect = pos >= static_cast<long long>(model.size())
                                ? 0
                                : std::min(len, static_cast<size_t>(model.size() - pos));
            ASSERT_EQ(got.size(), expect) << "op " << op;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + pos)) << "op " << op;
        }
    }
    // Asks for 100 bytes too many. The vector comparison includes the length, so the read has to
    // stop exactly at the file size.
    std::vector<unsigned char> all = read_at(0, model.size() + 100);
    EXPECT_TRUE(all == model);
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty_before);
}

// ---- fsync ------------------------------------------------------------------------

struct fsync_case {
    const char* what;
    // The dirty bits placed in i_state before the sync.
    unsigned long state;
    int datasync;
    int writes;
};

TEST_F(RamFile, FsyncWritesTheInodeOnlyWhenItNeedsIt)
{
    // A data-only sync skips an inode with just I_DIRTY_SYNC and writes one that also has
    // I_DIRTY_DATASYNC. Dirty pages alone do not call for an inode write.
    const fsync_case cases[] = {
        {"clean", 0, 0, 0},
        {"clean, data only", 0, 1, 0},
        {"dirty record", I_DIRTY_SYNC, 0, 1},
        {"dirty record, data only", I_DIRTY_SYNC, 1, 0},
        {"dirty for data", I_DIRTY_SYNC | I_DIRTY_DATASYNC, 1, 1},
        {"dirty times", I_DIRTY_TIME, 0, 1},
        {"dirty pages only, data only", I_DIRTY_PAGES, 1, 0},
    };
    for (const auto& c : cases) {
        // Replaces only the dirty bits and keeps the rest of the state. It also removes what a
        // skipped write in the previous row left set.
        ino->i_state = (ino->i_state & ~I_DIRTY_ALL) | c.state;
        inode_writes = 0;
        EXPECT_EQ(generic_file_fsync(filp, 0, LLONG_MAX, c.datasync), 0) << c.what;
        EXPECT_EQ(inode_writes, c.writes) << c.what;
        if (c.writes) {
            EXPECT_EQ(ino->i_state & (I_DIRTY_INODE | I_DIRTY_TIME), 0u) << c.what;
        }
    }
}

TEST_F(RamFile, FsyncKeepsDirtyPagesAndWritesTheRecord)
{
    std::vector<unsigned char> data(5000, 0x31);
    ASSERT_EQ(write_at(0, data), 5000);
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    EXPECT_EQ(__generic_file_fsync(filp, 0, LLONG_MAX, 0), 0);
    // The 5000 bytes take two pages, 4096 and 904 bytes. The sync writes the inode once and must
    // leave both pages cached.
    EXPECT_EQ(inode_writes, 1);
    // Nothing stands behind the cache, so its pages are the data.
    EXPECT_EQ(mapping->nr_pages, 2u);
    EXPECT_TRUE(read_at(0, 5000) == data);
}

TEST_F(RamFile, FsyncReportsErrors)
{
    // The inode's write fails.
    ino->i_state |= I_DIRTY_SYNC;
    inode_write_error = -EIO;
    EXPECT_EQ(generic_file_fsync(filp, 0, LLONG_MAX, 0), -EIO);
    EXPECT_EQ(inode_writes, 1);
    inode_write_error = 0;

    // A writeback error of the mapping is seen once through this file.
    ino->i_state &= ~I_DIRTY_ALL;
    // The first sync reports the error and moves the file's cursor past it, so the second returns
    // 0. The dirty bits were cleared above to keep the inode write out of the result.
    __filemap_set_wb_err(mapping, -ENOSPC);
    EXPECT_EQ(generic_file_fsync(filp, 0, LLONG_MAX, 0), -ENOSPC);
    EXPECT_EQ(generic_file_fsync(filp, 0, LLONG_MAX, 0), 0);
}

}  // namespace
