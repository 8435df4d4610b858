// The buffered write path: random writes, reads, truncates and hole
// punches against a byte array that models the file, with writeback of
// everything dirty now and then, which must write each dirtied page exactly
// once and bring the dirty and writeback counters back; a source that
// faults midway; direct writes and their fallback to the cache.
#include <climits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

#include "writefs.h"

namespace {

using namespace orvek;

using WritePath = writefs::File;

// A size change as the test file system makes it: the page cache follows
// the new size and the disk keeps nothing beyond it.
int trim_setattr(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    inode* i = d_inode(d);
    int err = setattr_prepare(idmap, d, attr);
    if (err)
        return err;
    if (attr->ia_valid & ATTR_SIZE) {
        truncate_setsize(i, attr->ia_size);
        // vector::resize both cuts and extends, and extending adds zero bytes, so a file grown by
        // a size change holds zeroes on disk, as its model does.
        writefs::state_of(i->i_mapping)->disk.resize(static_cast<size_t>(attr->ia_size));
    }
    setattr_copy(idmap, i, attr);
    return 0;
}

const inode_operations trim_iops = {
    .setattr = trim_setattr,
};

TEST_F(WritePath, RandomWritesTruncatesPunchesAndReadsAgreeWithAByteArrayAndWriteBackEachDirtyPageOnce)
{
    // The fixed seed makes every run issue the same operations, so a failure repeats.
    std::mt19937 rng(119);
    std::vector<unsigned char> model;
    // Page indexes written since the last flush. As a set it takes a page written twice only once,
    // which matches the single write expected for it.
    std::set<unsigned long> dirtied;
    // Counts dirty pages dropped before being written. It is never reset, because the WB_DIRTIED
    // and WB_WRITTEN totals it is compared with run over the whole test: 3 pages dirtied, 1
    // truncated away and 2 flushed gives 3 == 2 + 1.
    long cancelled = 0;
    // Writes everything back in one of three ways, then compares writes, counters and disk with
    // the model. The ASSERT macros return without a value, so this helper and the ones below must
    // stay void.
    auto flush = [&](int how) {
        int err = 0;
        if (how == 0) {
            err = filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
        } else if (how == 1) {
            err = file_write_and_wait_range(filp, 0, LLONG_MAX);
        } else {
            // This call only starts the writes. The wait that follows is needed before the disk
            // and the counters can be compared.
            err = filemap_fdatawrite(mapping);
            if (!err)
                err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);
        }
        ASSERT_EQ(err, 0);
        std::map<unsigned long, int> expected;
        for (unsigned long i : dirtied)
            expected[i] = 1;
        // The map has to match exactly: a page missing, written twice, or written without being in
        // dirtied fails here.
        ASSERT_EQ(take_writes(), expected);
        dirtied.clear();
        expect_counters_settled();
        // A hole punched past the last written block leaves the disk
        // shorter than the file: what it lacks reads as zeroes.
        ASSERT_LE(st.disk.size(), model.size());
        // The padding goes into a copy, so the disk itself keeps its shorter length for later
        // operations.
        std::vector<unsigned char> stored = st.disk;
        stored.resize(model.size());
        ASSERT_TRUE(stored == model);
        // A dirty page truncated away was dirtied but never written.
        ASSERT_EQ(wb_stat(&bdi->wb, WB_DIRTIED), wb_stat(&bdi->wb, WB_WRITTEN) + cancelled);
    };
    // notify_change reaches trim_setattr through this table. The test puts the usual table back at
    // its end.
    ino->i_op = &trim_iops;
    // Dirty pages wholly inside [from, to] leave the cache unwritten.
    auto drop_dirtied = [&](long long from, long long to) {
        for (auto it = dirtied.begin(); it != dirtied.end();) {
            long long first = static_cast<long long>(*it) * 4096;
            // A page only partly in the range stays dirty, since it still holds bytes to write.
            // With from 5000 and to 12287, page 1 (4096 to 8191) stays and page 2 (8192 to 12287)
            // is dropped.
            if (first >= from && first + 4095 <= to) {
                it = dirtied.erase(it);
                cancelled++;
            } else {
                ++it;
            }
        }
    };
    // The three ways a size change reaches the page cache.
    auto truncate = [&](long long size, int how) {
        if (how == 0) {
            iattr attr = {};
            attr.ia_valid = ATTR_SIZE;
            attr.ia_size = size;
            // notify_change expects its caller to hold the inode lock. On this path trim_setattr
            // resizes the disk; the other two ways do so by hand below.
            inode_lock(ino);
            int err = notify_change(&nop_mnt_idmap, dent, &attr, nullptr);
            inode_unlock(ino);
            ASSERT_EQ(err, 0);
        } else {
            if (how == 1) {
                truncate_setsize(ino, size);
            } else {
                // The new size must be in place before the pages go, or a reader could bring pages
                // beyond the new end back into the cache.
                WRITE_ONCE(ino->i_size, size);
                truncate_pagecache(ino, size);
            }
            st.disk.resize(static_cast<size_t>(size));
        }
        ASSERT_EQ(ino->i_size, size);
        model.resize(static_cast<size_t>(size));
        // Rounds the size up to a page boundary, because the page holding the new end stays
        // cached: size 5000 gives 8192, so page 1 is kept and pages from 2 on go. Size 4096 stays
        // 4096 and page 1 goes too.
        drop_dirtied((size + 4095) / 4096 * 4096, LLONG_MAX);
    };
    for (int op = 0; op < 900; ++op) {
        // Of the 14 equally likely kinds, 0 to 4 write, 5 to 8 read, 9 flushes, 10 and 11 change
        // the size, and 12 and 13 punch a hole.
        unsigned kind = rng() % 14;
        if (kind == 10 || kind == 11) {
            // Shrinking more often than growing keeps the file's pages mixed.
            long long size = rng() % (26 * 4096);
            if (rng() % 3 == 0)
                size &= ~4095ll;
            truncate(size, static_cast<int>(rng() % 3));
        } else if (kind >= 12) {
            long long pos = rng() % (26 * 4096);
            long long end = pos + static_cast<long long>(rng() % (4 * 4096));
            // A third of the holes are widened to whole pages. The end is inclusive, so 5000 to
            // 9000 becomes 4096 to 12287, which is pages 1 and 2.
            if (rng() % 3 == 0) {
                pos &= ~4095ll;
                end |= 4095;
            }
            // The file system frees the blocks of the hole; the cache drops
            // its pages and zeroes the partial ones.
            truncate_pagecache_range(ino, pos, end);
            // A punch never changes the size, so the loop stops at the end of the model. The disk
            // is zeroed here directly, because a partial page zeroed in the cache is not expected
            // to become dirty and be written.
            for (long long b = pos; b <= end && b < static_cast<long long>(model.size()); ++b) {
                model[static_cast<size_t>(b)] = 0;
                if (b < static_cast<long long>(st.disk.size()))
                    st.disk[static_cast<size_t>(b)] = 0;
            }
            drop_dirtied(pos, end);
            ASSERT_EQ(ino->i_size, static_cast<loff_t>(model.size()));
        } else if (kind < 5) {
            size_t len = 1 + rng() % (3 * 4096);
            long long pos = rng() % (24 * 4096);
            std::vector<unsigned char> data(len);
            for (auto& b : data)
                b = static_cast<unsigned char>(rng());
            ASSERT_EQ(write_at(filp, pos, data.data(), len), static_cast<ssize_t>(len));
            // A write starting past the end leaves a gap, which resize fills with the zeroes a
            // read of it must return.
            if (model.size() < pos + len)
                model.resize(pos + len);
            std::copy(data.begin(), data.end(), model.begin() + pos);
            // Goes by the last byte written, not the one after it: 200 bytes at 4000 end at 4199
            // and dirty pages 0 and 1, while 96 bytes at 4000 end at 4095 and dirty page 0 only.
            for (unsigned long i = pos / 4096; i <= (pos + len - 1) / 4096; ++i)
                dirtied.insert(i);
            ASSERT_EQ(ino->i_size, static_cast<loff_t>(model.size()));
        } else if (kind < 9) {
            size_t len = 1 + rng() % (3 * 4096);
            // Writes end within page 26, so starting points up to page 27 also try reads wholly
            // past the end, which must return no bytes.
            long long pos = rng() % (28 * 4096);
            std::vector<unsigned char> got = read_at(pos, len);
            size_t expect = pos >= static_cast<long long>(model.size())
                                ? 0
                                : std::min<size_t>(len, model.size() - static_cast<size_t>(pos));
            ASSERT_EQ(got.size(), expect) << "read at " << pos;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + pos)) << "read at " << pos;
        } else {
            flush(static_cast<int>(rng() % 3));
        }
    }
    // Checks the pages still dirty when the loop ends.
    flush(0);
    ino->i_op = &walkfs::file_iops;
}

TEST_F(WritePath, DirtyPagesCarryTheMarkAndLeaveItWhenWritten)
{
    ASSERT_EQ(fill(0, 3 * 4096, 0x5a), 3 * 4096);
    for (unsigned long i = 0; i < 3; ++i) {
        ASSERT_NE(cached(i), nullptr);
        EXPECT_TRUE(folio_test_dirty(cached(i)));
        EXPECT_TRUE(tagged(i, PAGECACHE_TAG_DIRTY));
    }
    // Compared with the base snapshot because this counter may not start at zero.
    EXPECT_EQ(writefs::counters::now().dirty - base.dirty, 3);
    EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 3);
    EXPECT_TRUE(ino->i_state & I_DIRTY_PAGES);
    ASSERT_EQ(filemap_write_and_wait_range(mapping, 0, LLONG_MAX), 0);
    for (unsigned long i = 0; i < 3; ++i) {
        EXPECT_FALSE(folio_test_dirty(cached(i)));
        EXPECT_FALSE(tagged(i, PAGECACHE_TAG_DIRTY));
        EXPECT_FALSE(tagged(i, PAGECACHE_TAG_TOWRITE));
        EXPECT_FALSE(tagged(i, PAGECACHE_TAG_WRITEBACK));
    }
    EXPECT_EQ(wb_stat(&bdi->wb, WB_WRITTEN), 3);
}

TEST_F(WritePath, WritingOnlyARangeLeavesTheRestDirty)
{
    ASSERT_EQ(fill(0, 4 * 4096, 1), 4 * 4096);
    // The end is inclusive: byte 8193 is the second byte of page 2, so pages 1 and 2 are both
    // written whole.
    ASSERT_EQ(filemap_write_and_wait_range(mapping, 4096, 2 * 4096 + 1), 0);
    EXPECT_EQ(take_writes(), (std::map<unsigned long, int>{{1, 1}, {2, 1}}));
    EXPECT_TRUE(folio_test_dirty(cached(0)));
    EXPECT_TRUE(folio_test_dirty(cached(3)));
}

TEST_F(WritePath, AFatalSignalBetweenPagesEndsTheWriteWithTheBytesWritten)
{
    st.kill_after = 1;
    std::vector<unsigned char> data(3 * 4096, 4);
    // The first page takes bytes 100 to 4095, and the signal then stops the write, which returns
    // the 3996 bytes done and no error.
    EXPECT_EQ(write_at(filp, 100, data.data(), data.size()), 4096 - 100);
    // The signal is still pending and no byte has been copied yet, so this time the error itself
    // is returned.
    EXPECT_EQ(write_at(filp, 4096, data.data(), data.size()), -EINTR);
    // Both the pending signal and the thread flag have to go, or the signal would still be seen by
    // what runs next in this task.
    sigdelset(&current->pending.signal, SIGKILL);
    current->ti.flags &= ~TIF_SIGPENDING;
    EXPECT_EQ(ino->i_size, 4096);
    EXPECT_EQ(read_at(100, 4096), std::vector<unsigned char>(4096 - 100, 4));
}

// ---- A source that faults ------------------------------------------------------

constexpr unsigned long UBASE = 0x10000000;
// The memory right after these pages stays unmapped, so a copy that runs past them faults.
constexpr unsigned long UPAGES = 4;
constexpr pte_t USER_RW = _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED;

// Gives the current task a page directory of its own with a few patterned user pages, so that
// writes can take their data from user addresses that end in a fault.
class UserSource : public writefs::File {
protected:
    unsigned long saved_dir = 0;
    void SetUp() override
    {
        writefs::File::SetUp();
        // Saved before the steps that can fail, since gtest runs TearDown even after a fatal
        // failure in SetUp.
        saved_dir = current->thread.page_dir;
        unsigned long pgdir = host_pgdir_alloc();
        ASSERT_EQ(host_user_map(pgdir, UBASE, UPAGES * 4096, USER_RW), 0);
        current->thread.page_dir = pgdir;
        // Without the flush, translations cached from the previous directory could still be used.
        local_flush_tlb_all();
        std::vector<unsigned char> pattern(UPAGES * 4096);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<unsigned char>(i * 7 + 3);
        // Returns the number of bytes not copied, so 0 means that the whole pattern arrived.
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UBASE), pattern.data(), pattern.size()), 0u);
    }
    void TearDown() override
    {
        current->thread.page_dir = saved_dir;
        local_flush_tlb_all();
        writefs::File::TearDown();
    }
    ssize_t write_user(long long pos, unsigned long addr, size_t len)
    {
        kiocb iocb;
        init_sync_kiocb(&iocb, filp);
        iocb.ki_pos = pos;
        iov_iter it;
        EXPECT_EQ(import_ubuf(ITER_SOURCE, reinterpret_cast<void __user*>(addr), len, &it), 0);
        return generic_file_write_iter(&iocb, &it);
    }
    // Recomputes the byte SetUp stored at an address: offset 100 gives 703, which is 191 once cut
    // to 8 bits.
    unsigned char user_byte(unsigned long addr) { return static_cast<unsigned char>((addr - UBASE) * 7 + 3); }
};

TEST_F(UserSource, ASourceFaultingMidwayWritesTheBytesBeforeIt)
{
    struct {
        long long pos;
        unsigned long addr;
        size_t len;
        ssize_t expect;
    } cases[] = {
        // The last mapped page, then unmapped memory: a new page past the
        // end whose short copy is first refused, then taken.
        {0, UBASE + (UPAGES - 1) * 4096 + 100, 3 * 4096, 4096 - 100},
        // Crossing file pages inside the readable part.
        {5000, UBASE + (UPAGES - 2) * 4096, 3 * 4096, 2 * 4096},
        // Nothing readable.
        {0, UBASE + UPAGES * 4096, 100, -EFAULT},
    };
    for (const auto& c : cases) {
        // The cases share one file, so the size to compare with is taken anew for each. The second
        // case puts 8192 bytes at 5000, ending at 13192 and touching file pages 1 to 3.
        loff_t before = ino->i_size;
        ASSERT_EQ(write_user(c.pos, c.addr, c.len), c.expect) << "write at " << c.pos;
        if (c.expect < 0) {
            EXPECT_EQ(ino->i_size, before);
            continue;
        }
        std::vector<unsigned char> got = read_at(c.pos, static_cast<size_t>(c.expect));
        ASSERT_EQ(got.size(), static_cast<size_t>(c.expect));
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], user_byte(c.addr + i)) << "byte " << i;
        EXPECT_GE(ino->i_size, c.pos + c.expect);
    }
}

// ---- Direct writes -------------------------------------------------------------------

TEST_F(WritePath, DirectWriteDropsTheCachedPagesAndExtendsTheFile)
{
    ASSERT_EQ(fill(0, 4096, 7), 4096);
    lru_add_drain();  // the LRU batch's reference would keep the page
    std::vector<unsigned char> data(2 * 4096, 9);
    ASSERT_EQ(write_at(filp, 0, data.data(), data.size(), IOCB_DIRECT), 2 * 4096);
    EXPECT_EQ(st.direct_writes, 1);
    EXPECT_EQ(cached(0), nullptr);  // written back first, then dropped
    EXPECT_EQ(ino->i_size, 2 * 4096);
    // A stale cached page would show 7 in the first 4096 bytes.
    EXPECT_EQ(read_at(0, 2 * 4096), data);
}

TEST_F(WritePath, DirectWriteOverAPageThatCannotBeDroppedIsDoneBuffered)
{
    ASSERT_EQ(fill(0, 4096, 7), 4096);
    folio* held = cached(0);
    // This reference keeps the folio valid for the checks and the cleanup below, whatever happens
    // to it in the cache.
    folio_get(held);
    // Private data the file system will not release: the page cannot leave
    // the cache.
    folio_set_flag(held, PG_private);
    st.keep_private = true;
    std::vector<unsigned char> data(4096, 9);
    ASSERT_EQ(write_at(filp, 0, data.data(), data.size(), IOCB_DIRECT), 4096);
    EXPECT_EQ(st.direct_writes, 0);
    // The fallback wrote the bytes back before returning.
    EXPECT_FALSE(folio_test_dirty(held));
    EXPECT_EQ(st.disk, data);
    EXPECT_EQ(cached(0), held);
    st.keep_private = false;
    folio_clear_flag(held, PG_private);
    // Dropped last, as the folio must not be touched through this pointer afterwards.
    folio_put(held);
}

TEST_F(WritePath, DirectWriteWithNowaitOverCachedPagesAsksToRetry)
{
    ASSERT_EQ(fill(0, 4096, 7), 4096);
    std::vector<unsigned char> data(4096, 9);
    // The cached page is dirty and would have to be written back first, which a nowait request may
    // not wait for. Nothing is written, and the old bytes remain.
    ASSERT_EQ(write_at(filp, 0, data.data(), data.size(), IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
    EXPECT_EQ(st.direct_writes, 0);
    EXPECT_EQ(read_at(0, 4096), std::vector<unsigned char>(4096, 7));
}

// ---- Error reporting -------------------------------------------------------------

TEST_F(WritePath, LegacyErrorFlagsAreReportedOnceWithEioFirst)
{
    mapping->flags |= (1ul << MAPPING_EIO) | (1ul << MAPPING_ENOSPC);
    EXPECT_EQ(filemap_fdatawait_keep_errors(mapping), -EIO);
    EXPECT_EQ(filemap_fdatawait_keep_errors(mapping), -EIO);  // kept
    // Reports only EIO but clears both flags, so the ENOSPC set with it is not reported later.
    EXPECT_EQ(filemap_check_errors(mapping), -EIO);
    EXPECT_EQ(filemap_check_errors(mapping), 0);  // both cleared
    mapping->flags |= 1ul << MAPPING_ENOSPC;
    EXPECT_EQ(filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX), -ENOSPC);
    EXPECT_EQ(filemap_fdatawait_range(mapping, 0, LLONG_MAX), -ENOSPC);
    EXPECT_EQ(filemap_check_errors(mapping), 0);
}

TEST_F(WritePath, AnEmptyRangeWritesNothingAndChecksNoError)
{
    ASSERT_EQ(fill(0, 4096, 1), 4096);
    mapping->flags |= 1ul << MAPPING_EIO;
    // The end lies one byte before the start, which makes the range empty. The pending error flag
    // must survive for a later call to report.
    EXPECT_EQ(filemap_write_and_wait_range(mapping, 4096, 4095), 0);
    EXPECT_TRUE(mapping->flags & (1ul << MAPPING_EIO));
    EXPECT_TRUE(folio_test_dirty(cached(0)));
    // The flag set earlier is reported although the page itself is written, as the clean folio
    // shows.
    EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, 4095), -EIO);
    EXPECT_FALSE(folio_test_dirty(cached(0)));
}

TEST_F(WritePath, InvalidateLockOfTwoMappingsTakesEachOnce)
{
    inode* other_ino = new_inode(mnt->mnt_sb);
    ASSERT_NE(other_ino, nullptr);
    address_space* other = other_ino->i_mapping;
    // Probes without blocking: a failed trylock means the lock is held, and a successful one is
    // undone at once.
    auto is_locked = [](address_space* m) {
        if (!down_write_trylock(&m->invalidate_lock))
            return true;
        up_write(&m->invalidate_lock);
        return false;
    };
    // The same mapping twice must take it once, or the second take would
    // never return.
    std::pair<address_space*, address_space*> pairs[] = {
        {mapping, mapping}, {mapping, other}, {other, mapping}, {mapping, nullptr}, {nullptr, other}};
    // Covers one mapping given twice, two mappings in both orders, and a null on either side,
    // which is skipped while the other is still locked.
    for (auto [a, b] : pairs) {
        filemap_invalidate_lock_two(a, b);
        EXPECT_EQ(is_locked(mapping), a == mapping || b == mapping);
        EXPECT_EQ(is_locked(other), a == other || b == other);
        filemap_invalidate_unlock_two(a, b);
        EXPECT_FALSE(is_locked(mapping));
        EXPECT_FALSE(is_locked(other));
    }
    iput(other_ino);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Runs after InitGoogleTest, which has to parse the gtest flags first. The result becomes the
    // return value of the program's entry.
    return walkfs::run_all_tests();
}
