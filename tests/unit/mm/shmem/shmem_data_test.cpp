// tmpfs file data: a random walk of writes, reads, truncations, fallocates
// and seeks on a size-limited instance checked against a byte array and the
// set of charged pages; the lookup modes, faults, splicing, writepage and
// eviction; and the unlinked files the kernel sets up for its own users,
// their mappings and SHM_LOCK.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/signal.h>
#include <orvek/task_work.h>
#include <orvek/uio.h>
#include <orvek/user_namespace.h>
#include <orvek/writeback.h>

#include "lib/test_support.h"
#include "shmem_internal.h"
#include "shmem_support.h"

namespace {

using namespace orvek;

// Drives tmpfs file data through the operations of an open file and compares the outcome with what
// is expected. The helpers wrap a byte vector in an iterator and a kiocb; the random walk applies
// each changing step to file_model and to the file, and expect_agrees then compares bytes, pages
// and charges. The TmpfsData fixture mounts an instance with the options a test names and reads
// its counters through sbinfo, while the TmpfsSetup tests only bring tmpfs up. A file's pages and
// charges come back after its last fput followed by settle(), so the checks after a release are
// made in that order.
constexpr size_t PG = 4096;

// Called after the last fput and before counters are read or the instance is unmounted. The queued
// task work runs first, so that whatever it leaves to an RCU grace period is covered by the wait
// that follows; the other order would miss it.
void settle()
{
    task_work_run();
    synchronize_rcu();
}

using shmem_test::boot_tmpfs;
using shmem_test::mount_tmpfs;

// ---- Calls through the file's operations ----

ssize_t write_at(file* f, loff_t pos, const std::vector<u8>& data)
{
    // kvec has a non-const base pointer, hence the cast; ITER_SOURCE makes the iterator one that
    // is read from, so the caller's data stays as it is.
    kvec v{const_cast<u8*>(data.data()), data.size()};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, data.size());
    kiocb kio;
    init_sync_kiocb(&kio, f);
    // The position is set after init_sync_kiocb, which fills in the whole kiocb and would
    // overwrite it.
    kio.ki_pos = pos;
    return f->f_op->write_iter(&kio, &it);
}

// Returns what read_iter returned and leaves in out just the bytes it reported. The buffer starts
// as 0xEE, so a byte that was counted as read but not stored differs from the zeros expected of a
// hole.
ssize_t read_at(file* f, loff_t pos, size_t len, std::vector<u8>* out)
{
    out->assign(len, 0xEE);
    kvec v{out->data(), len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
    kiocb kio;
    init_sync_kiocb(&kio, f);
    kio.ki_pos = pos;
    ssize_t n = f->f_op->read_iter(&kio, &it);
    // A negative return empties the vector instead of being converted to a huge size.
    out->resize(n > 0 ? size_t(n) : 0);
    return n;
}

// Takes the route of a truncate call instead of setting i_size, so that the pages beyond the new
// end are dropped as well.
int truncate_to(file* f, loff_t size) { return do_truncate(&nop_mnt_idmap, f->f_path.dentry, size, 0, f); }

// Counts every page in the cache, including those only fallocated, and so corresponds to
// file_model::pages and not to written.
unsigned long pages_cached(inode* ino) { return ino->i_mapping->nr_pages; }

// ---- The model check -------------------------------------------------------------

// What the file should hold: its bytes, the pages charged for it and which
// of them hold data (the others were only fallocated).
struct file_model {
    // The vector's length is the file's size.
    std::vector<u8> bytes;
    // May hold indexes beyond the end of bytes, because a fallocate that keeps the size charges
    // pages there.
    std::set<unsigned long> pages;
    // Stays a subset of pages: an index enters after its page is charged and leaves together with
    // it.
    std::set<unsigned long> written;
    // Must be set after the model is built; a value-initialised model has 0 here and refuses each
    // write that needs a page.
    unsigned long max_pages;

    bool is_data(unsigned long idx) const { return pages.count(idx) && written.count(idx); }

    // Writes page by page until a page cannot be charged: bytes written or
    // -ENOSPC when none.
    long write(loff_t pos, const std::vector<u8>& data)
    {
        // For 200 bytes at position 4000, the first round copies 96 bytes into page 0 and the
        // second 104 into page 1. If page 1 cannot be charged the result is a short write of 96;
        // if page 0 cannot, it is -ENOSPC. The data must not be empty, since nothing done counts
        // as no space.
        size_t done = 0;
        while (done < data.size()) {
            unsigned long idx = static_cast<unsigned long>((pos + loff_t(done)) / PG);
            if (!pages.count(idx)) {
                // Tested for new pages only: a page that is already charged can be written even
                // when the instance is full.
                if (pages.size() >= max_pages)
                    break;
                pages.insert(idx);
            }
            size_t in_page = PG - size_t((pos + loff_t(done)) % PG);
            size_t n = std::min(in_page, data.size() - done);
            if (!written.count(idx)) {
                // The first write of a page shows zeros around it.
                written.insert(idx);
            }
            size_t end = size_t(pos) + done + n;
            // The size grows no further than the bytes really copied, and a gap between the old
            // end and pos fills with zeros.
            if (bytes.size() < end)
                bytes.resize(end, 0);
            memcpy(bytes.data() + size_t(pos) + done, data.data() + done, n);
            done += n;
        }
        return done ? long(done) : -ENOSPC;
    }

    void truncate(loff_t size)
    {
        // Growing, or setting the size it already has, drops no page, so pages fallocated beyond
        // the end survive it.
        if (size_t(size) < bytes.size()) {
            // Rounds up, so the page holding the last byte is kept: size 4097 keeps pages 0 and 1,
            // size 4096 keeps page 0, size 0 keeps none.
            unsigned long keep = static_cast<unsigned long>((size + loff_t(PG) - 1) / loff_t(PG));
            for (auto it = pages.begin(); it != pages.end();) {
                if (*it >= keep) {
                    written.erase(*it);
                    it = pages.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Cutting the vector forgets the old bytes, so a later growth shows zeros in a page that
        // was kept.
        bytes.resize(size_t(size), 0);
    }

    // Bit 1 of the mode keeps the size and bit 2 punches a hole. A punch never changes the size
    // here, so modes 2 and 3 have the same effect.
    long fallocate(int mode, loff_t off, loff_t len)
    {
        unsigned long start = static_cast<unsigned long>(off / loff_t(PG));
        // One past the last page touched: offset 4000 with length 200 gives start 0 and end 2,
        // since both pages hold part of the range.
        unsigned long end = static_cast<unsigned long>((off + len + loff_t(PG) - 1) / loff_t(PG));
        if (mode & 2) {
            loff_t last = off + len - 1;
            for (auto it = pages.begin(); it != pages.end();) {
                loff_t pstart = loff_t(*it) * loff_t(PG);
                // A punch frees just the pages that lie wholly inside the range. For offset 100
                // and length 8192 the last byte is 8291: page 1 goes, while pages 0 and 2 stay
                // charged and have their part of the range zeroed below.
                if (pstart >= off && pstart + loff_t(PG) - 1 <= last) {
                    written.erase(*it);
                    it = pages.erase(it);
                } else {
                    ++it;
                }
            }
            // Stops at the end of the file; the loop above has already freed whole pages beyond
            // it, which have no bytes in the model.
            for (loff_t b = off; b < off + len && size_t(b) < bytes.size(); b++)
                bytes[size_t(b)] = 0;
            return 0;
        }
        // Comes before anything is touched, so a range wider than the whole instance marks no page
        // as written and charges none.
        if (end - start > max_pages)
            return -ENOSPC;
        std::vector<unsigned long> added;
        for (unsigned long idx = start; idx < end; idx++) {
            if (pages.count(idx)) {
                // Found again: zeroed now, so it is no longer this call's to undo.
                written.insert(idx);
                continue;
            }
            // Gives back the pages added by this call alone. Pages found on the way stay, and stay
            // marked as data even though the call failed, which a later seek can see.
            if (pages.size() >= max_pages) {
                for (unsigned long a : added)
                    pages.erase(a);
                return -ENOSPC;
            }
            pages.insert(idx);
            added.push_back(idx);
        }
        // Reached on success only, so a failed call leaves the size alone. The new size is the
        // exact byte end, not a page boundary: 4000 + 200 gives 4200. A range inside the file
        // never shrinks it.
        if (!(mode & 1) && size_t(off + len) > bytes.size())
            bytes.resize(size_t(off + len), 0);
        return 0;
    }

    // Expects an offset that is not negative; an offset at or past the end gives -ENXIO for both
    // kinds of seek.
    loff_t seek(loff_t off, int whence) const
    {
        loff_t size = loff_t(bytes.size());
        if (off >= size)
            return -ENXIO;
        // The first candidate is the offset itself, the later ones are page starts. From 5000,
        // with page 1 a hole and page 2 data, SEEK_DATA goes on to 8192; were page 1 data, it
        // would return 5000 unchanged.
        for (loff_t p = off; p < size; p = (p / loff_t(PG) + 1) * loff_t(PG)) {
            bool data = is_data(static_cast<unsigned long>(p / loff_t(PG)));
            if (data == (whence == SEEK_DATA))
                return p;
        }
        // The end of the file counts as a hole, so SEEK_HOLE finds one even when each page from
        // off on holds data.
        return whence == SEEK_DATA ? -ENXIO : size;
    }
};

class TmpfsData : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    // Points at the instance's private data, so it must not be used once TearDown has unmounted m.
    shmem_sb* sbinfo = nullptr;

    void mount(const char* options)
    {
        m = mount_tmpfs(options);
        // Leaves only this helper when it fails, with the error pointer still in m; TearDown tests
        // for that before unmounting.
        ASSERT_FALSE(IS_ERR(m));
        sbinfo = SHMEM_SB(m->mnt_sb);
    }
    file* make_file(const char* name = "data")
    {
        // The file is set up on the test's own mount, so the limits in its options apply. It has
        // no link, so its last fput leads to eviction.
        file* f = shmem_file_setup_with_mnt(m, name, 0, VM_NORESERVE);
        EXPECT_FALSE(IS_ERR(f));
        return f;
    }
    void TearDown() override
    {
        // Files the test dropped must be released before their instance goes; the second settle()
        // below finishes what the unmount itself deferred.
        settle();
        if (m && !IS_ERR(m)) {
            kern_unmount(m);
            settle();
        }
    }
};

void expect_agrees(file* f, const file_model& model, shmem_sb* sbinfo, const std::string& step)
{
    // Equal counts here, together with the lookup of each modelled index below, show that the
    // cached pages are the same set as the model's.
    inode* ino = file_inode(f);
    ASSERT_EQ(size_t(ino->i_size), model.bytes.size()) << step;
    EXPECT_EQ(pages_cached(ino), model.pages.size()) << step;
    // i_blocks counts units of 512 bytes, which makes 8 for each page.
    EXPECT_EQ(ino->i_blocks, model.pages.size() * (PG / 512)) << step;
    // Holds because this file is the only one charging pages to the instance.
    EXPECT_EQ(sbinfo->used_blocks, model.pages.size()) << step;
    for (unsigned long idx : model.pages) {
        // A page found comes back with a reference, dropped below. A value entry is no folio and
        // has no reference to drop.
        void* e = filemap_get_entry(ino->i_mapping, idx);
        EXPECT_TRUE(e && !xa_is_value(e)) << step << ": page " << idx;
        if (e && !xa_is_value(e))
            folio_put(static_cast<folio*>(e));
    }
    std::vector<u8> got;
    // Asks for one page more than the file holds, so that a read running past the end would show
    // in the count.
    ASSERT_EQ(read_at(f, 0, model.bytes.size() + PG, &got), ssize_t(model.bytes.size())) << step;
    EXPECT_TRUE(got == model.bytes) << step;
}

TEST_F(TmpfsData, RandomOperationsAgreeWithAByteArrayAndChargedPages)
{
    mount("size=64k");  // 16 pages
    ASSERT_EQ(sbinfo->max_blocks, 16u);
    file* f = make_file();
    file_model model{};
    model.max_pages = 16;
    // The fixed seed makes each run take the same steps, so the step number in a failure message
    // can be reached again.
    std::mt19937 rng(2201);
    auto pick = [&](unsigned long lo, unsigned long hi) {
        return std::uniform_int_distribution<unsigned long>(lo, hi)(rng);
    };
    const loff_t span = 24 * PG;  // larger than the instance, to reach -ENOSPC
    for (int step = 0; step < 600; step++) {
        // Writes get four values in ten (0 to 3), then read, truncate, fallocate, punch, SEEK_DATA
        // and SEEK_HOLE get one each, which keeps the small instance near its limit.
        int op = int(pick(0, 9));
        std::string what;
        if (op <= 3) {
            loff_t pos = loff_t(pick(0, span - 1));
            size_t len = size_t(pick(1, 3 * PG));
            std::vector<u8> data(len);
            // Data bytes are never 0, so a write that was lost cannot pass for a hole.
            for (auto& b : data)
                b = u8(pick(1, 255));
            long want = model.write(pos, data);
            what = "write " + std::to_string(pos) + "+" + std::to_string(len);
            EXPECT_EQ(write_at(f, pos, data), want) << what;
        } else if (op == 4) {
            loff_t pos = loff_t(pick(0, span));
            size_t len = size_t(pick(0, 2 * PG));
            what = "read " + std::to_string(pos) + "+" + std::to_string(len);
            unsigned long before = pages_cached(file_inode(f));
            std::vector<u8> got;
            ssize_t n = read_at(f, pos, len, &got);
            size_t size = model.bytes.size();
            // A read starting at or after the end gives 0; one that crosses the end is cut there.
            // The first test also keeps the subtraction from wrapping.
            size_t want = size_t(pos) >= size ? 0 : std::min(len, size - size_t(pos));
            EXPECT_EQ(n, ssize_t(want)) << what;
            if (want) {
                EXPECT_TRUE(std::equal(got.begin(), got.end(), model.bytes.begin() + pos)) << what;
            }
            EXPECT_EQ(pages_cached(file_inode(f)), before) << what << ": a read allocates nothing";
        } else if (op == 5) {
            loff_t size = loff_t(pick(0, span));
            what = "truncate " + std::to_string(size);
            model.truncate(size);
            EXPECT_EQ(truncate_to(f, size), 0) << what;
        } else if (op <= 7) {
            // Op 6 allocates, with or without keeping the size; op 7 punches, with or without the
            // keep-size bit.
            int mode = op == 6 ? int(pick(0, 1)) : int(pick(2, 3));
            loff_t off = loff_t(pick(0, span - 1));
            // Six pages from an unaligned offset touch at most seven, fewer than the 16 of the
            // instance. The failures met here are therefore partial ones that have pages to undo;
            // the next test covers a range too large from the start.
            loff_t len = loff_t(pick(1, 6 * PG));
            what = "fallocate " + std::to_string(mode) + " " + std::to_string(off) + "+" + std::to_string(len);
            long want = model.fallocate(mode, off, len);
            EXPECT_EQ(f->f_op->fallocate(f, mode, off, len), want) << what;
        } else {
            int whence = op == 8 ? SEEK_DATA : SEEK_HOLE;
            loff_t off = loff_t(pick(0, span));
            what = "seek " + std::to_string(whence) + " " + std::to_string(off);
            EXPECT_EQ(f->f_op->llseek(f, off, whence), model.seek(off, whence)) << what;
        }
        expect_agrees(f, model, sbinfo, std::to_string(step) + ": " + what);
        // Stops at the first step that disagrees, since later steps would only repeat the
        // difference.
        if (HasFailure())
            break;
    }
    fput(f);
    settle();
    EXPECT_EQ(sbinfo->used_blocks, 0u) << "eviction gave every page back";
}

TEST_F(TmpfsData, FallocateTooLargeFailsAtOnceAndAPartialOneUndoesOnlyItsOwnPages)
{
    mount("nr_blocks=100");
    file* f = make_file();
    inode* ino = file_inode(f);
    std::vector<u8> sixty(60 * PG, 0x5A);
    ASSERT_EQ(write_at(f, 0, sixty), ssize_t(sixty.size()));
    // Two pages fallocated earlier, beyond the data: the failing call finds
    // them again and zeroes them, so they stay.
    ASSERT_EQ(f->f_op->fallocate(f, 1, 60 * PG, 2 * PG), 0);
    ASSERT_EQ(sbinfo->used_blocks, 62u);

    // 200 pages exceed the limit of 100, so the call is refused before it allocates anything.
    EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 200 * PG), -ENOSPC);
    EXPECT_EQ(sbinfo->used_blocks, 62u) << "nothing was tried";

    // The range is pages 60 to 109. Pages 60 and 61 are found, 62 to 99 bring the use from 62 to
    // 100, and page 100 no longer fits. The 38 new pages are then given back.
    EXPECT_EQ(f->f_op->fallocate(f, 0, 60 * PG, 50 * PG), -ENOSPC);
    EXPECT_EQ(sbinfo->used_blocks, 62u) << "the pages it added are gone, the earlier ones stay";
    EXPECT_EQ(ino->i_size, loff_t(60 * PG)) << "the size is unchanged";
    EXPECT_EQ(pages_cached(ino), 62u);
    // The keep-size call above had moved fallocend to 62, past the data, and the failed call has
    // to bring it back there.
    EXPECT_EQ(SHMEM_I(ino)->fallocend, 62u) << "fallocend restored";
    fput(f);
}

TEST_F(TmpfsData, FallocateInterruptedBySignalUndoesItsPages)
{
    mount("size=1M");
    file* f = make_file();
    std::vector<u8> one(PG, 1);
    ASSERT_EQ(write_at(f, 0, one), ssize_t(PG));
    // The signal is faked by setting the flag on the running task, and cleared before the first
    // check so that nothing later sees it. With 256 pages allowed, lack of space cannot be what
    // ends the call.
    current->ti.flags |= TIF_SIGPENDING;
    long ret = f->f_op->fallocate(f, 0, 0, 8 * PG);
    current->ti.flags &= ~TIF_SIGPENDING;
    EXPECT_EQ(ret, -EINTR);
    // Only page 0 is left, which the write had made before the call.
    EXPECT_EQ(pages_cached(file_inode(f)), 1u);
    EXPECT_EQ(sbinfo->used_blocks, 1u);
    EXPECT_EQ(file_inode(f)->i_size, loff_t(PG));
    fput(f);
}

TEST_F(TmpfsData, FallocateModesAndPunchEdges)
{
    mount(nullptr);
    file* f = make_file();
    inode* ino = file_inode(f);
    const struct {
        int mode;
        long want;
    } modes[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {8, -EOPNOTSUPP}, {0x10, -EOPNOTSUPP}, {0x40, -EOPNOTSUPP}};
    // The rows run in order on the same file. The first gives it a size of one page, and the
    // punches of modes 2 and 3 free that page again.
    for (auto c : modes)
        EXPECT_EQ(f->f_op->fallocate(f, c.mode, 0, PG), c.want) << c.mode;

    std::vector<u8> data(3 * PG, 0x77);
    ASSERT_EQ(write_at(f, 0, data), ssize_t(data.size()));
    // The middle of a page: zeroed, the page kept.
    ASSERT_EQ(f->f_op->fallocate(f, 3, 100, 200), 0);
    EXPECT_EQ(pages_cached(ino), 3u);
    std::vector<u8> got;
    ASSERT_EQ(read_at(f, 0, 400, &got), 400);
    // The punched bytes are 100 to 299; their neighbours in the same page keep 0x77.
    for (size_t i = 0; i < 400; i++)
        ASSERT_EQ(got[i], (i >= 100 && i < 300) ? 0 : 0x77) << i;
    // A whole page: freed, i_blocks lower.
    ASSERT_EQ(f->f_op->fallocate(f, 3, PG, PG), 0);
    EXPECT_EQ(pages_cached(ino), 2u);
    EXPECT_EQ(ino->i_blocks, 2u * 8);

    // Sealed against writes: no punch.
    SHMEM_I(ino)->seals |= F_SEAL_WRITE;
    // The seals are set straight in the inode and taken off again after each check, so that they
    // do not affect the next one.
    EXPECT_EQ(f->f_op->fallocate(f, 3, 0, PG), -EPERM);
    SHMEM_I(ino)->seals &= ~F_SEAL_WRITE;
    SHMEM_I(ino)->seals |= F_SEAL_GROW;
    // Four pages would grow the three-page file, which the grow seal forbids. Two pages lie inside
    // it and are allowed, although page 1 was punched out above and has to be allocated again.
    EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 4 * PG), -EPERM);
    EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 2 * PG), 0);
    SHMEM_I(ino)->seals &= ~F_SEAL_GROW;
    fput(f);
}

TEST_F(TmpfsData, FallocatedPagesReadAsZerosAndSeekAsHoles)
{
    mount(nullptr);
    file* f = make_file();
    ASSERT_EQ(f->f_op->fallocate(f, 0, 0, 4 * PG), 0);
    EXPECT_EQ(file_inode(f)->i_size, loff_t(4 * PG));
    std::vector<u8> got;
    ASSERT_EQ(read_at(f, 0, 4 * PG, &got), ssize_t(4 * PG));
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), ssize_t(4 * PG));
    // The four pages are charged and cached, yet the read has not turned them into data, as the
    // seeks below confirm.
    EXPECT_EQ(pages_cached(file_inode(f)), 4u);
    EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_DATA), -ENXIO);
    EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_HOLE), 0);
    // One byte makes its whole page data: SEEK_DATA from 0 finds the page start 8192, not 8197,
    // and the next hole starts at 12288.
    ASSERT_EQ(write_at(f, 2 * PG + 5, std::vector<u8>(1, 9)), 1);
    EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_DATA), loff_t(2 * PG));
    EXPECT_EQ(f->f_op->llseek(f, 2 * PG, SEEK_HOLE), loff_t(3 * PG));
    EXPECT_EQ(f->f_op->llseek(f, -1, SEEK_DATA), -ENXIO);
    EXPECT_EQ(f->f_op->llseek(f, 4 * PG, SEEK_HOLE), -ENXIO) << "at the end";
    // Reads at and beyond the end.
    EXPECT_EQ(read_at(f, 4 * PG, 10, &got), 0);
    EXPECT_EQ(read_at(f, 9 * PG, 10, &got), 0);
    fput(f);
}

// ---- Lookup modes, faults, splicing, writepage -------------------------------------------

TEST_F(TmpfsData, LookupModesTable)
{
    mount(nullptr);
    file* f = make_file();
    inode* ino = file_inode(f);
    // Pages 0 and 1 are inside the file, so index 2 is the first one past the end.
    ASSERT_EQ(truncate_to(f, 2 * PG), 0);
    // The rows depend on their order: the last finds the page that SHMEM_GET_CACHE made at index
    // 0, where the first row saw a hole. For a hole, SHMEM_GET_READ succeeds without a folio while
    // SHMEM_GET_NOALLOC returns -ENOENT. SHMEM_GET_WRITE and SHMEM_GET_FALLOC allocate even past
    // the end and hand the folio over not yet up to date.
    const struct {
        int sgp;
        unsigned long index;
        int want;
        bool folio;
        bool uptodate;
    } cases[] = {
        {SHMEM_GET_READ, 0, 0, false, false},     {SHMEM_GET_NOALLOC, 0, -ENOENT, false, false},
        {SHMEM_GET_READ, 2, -EINVAL, false, false}, {SHMEM_GET_NOALLOC, 2, -EINVAL, false, false},
        {SHMEM_GET_CACHE, 2, -EINVAL, false, false}, {SHMEM_GET_CACHE, 0, 0, true, true},
        {SHMEM_GET_WRITE, 5, 0, true, false},      {SHMEM_GET_FALLOC, 7, 0, true, false},
        {SHMEM_GET_READ, 0, 0, true, true},
    };
    for (const auto& c : cases) {
        // Starts as a non-null value that is no folio, so the hole case passes only if the lookup
        // stores null itself.
        folio* fo = reinterpret_cast<folio*>(1);
        int ret = shmem_get_folio(ino, c.index, &fo, c.sgp);
        EXPECT_EQ(ret, c.want) << c.sgp << "@" << c.index;
        if (ret)
            continue;
        EXPECT_EQ(fo != nullptr, c.folio) << c.sgp << "@" << c.index;
        if (fo) {
            // A folio comes back locked and with a reference; both must be dropped before the next
            // row.
            EXPECT_TRUE(folio_test_locked(fo));
            EXPECT_EQ(folio_test_uptodate(fo), c.uptodate) << c.sgp << "@" << c.index;
            folio_unlock(fo);
            folio_put(fo);
        }
    }
    // Pages 0, 5 and 7, the rows that were allowed to allocate.
    EXPECT_EQ(pages_cached(ino), 3u);
    EXPECT_EQ(sbinfo->used_blocks, 3u);
    fput(f);
    settle();
    EXPECT_EQ(sbinfo->used_blocks, 0u);
}

TEST_F(TmpfsData, FaultsGetZeroedPagesBelowTheEndAndBusErrorsBeyond)
{
    mount(nullptr);
    file* f = make_file();
    // One byte into page 1 makes all of that page mappable, while page 2 lies wholly beyond the
    // end.
    ASSERT_EQ(truncate_to(f, PG + 1), 0);
    vm_area_struct vma{};
    vma.vm_file = f;
    vma.vm_mm = current->mm;
    vm_fault vmf{};
    vmf.vma = &vma;
    vmf.pgoff = 1;
    // VM_FAULT_LOCKED hands the page over locked and referenced, and the test takes the fault
    // handler's part in unlocking and releasing it.
    ASSERT_EQ(shmem_fault(&vmf), VM_FAULT_LOCKED);
    ASSERT_NE(vmf.page, nullptr);
    folio* fo = page_folio(vmf.page);
    EXPECT_TRUE(folio_test_uptodate(fo));
    auto* mem = static_cast<u8*>(page_address(vmf.page));
    EXPECT_EQ(std::count(mem, mem + PG, 0), ssize_t(PG));
    folio_unlock(fo);
    folio_put(fo);
    // Cleared so that the page of the first fault does not linger in the second.
    vmf = {};
    vmf.vma = &vma;
    vmf.pgoff = 2;
    EXPECT_EQ(shmem_fault(&vmf), VM_FAULT_SIGBUS);
    fput(f);
}

TEST_F(TmpfsData, SpliceHandsFoliosAndZeroPageBuffers)
{
    mount(nullptr);
    file* f = make_file();
    std::vector<u8> data(100, 0x31);
    ASSERT_EQ(write_at(f, 2 * PG, data), 100);  // pages 0 and 1 are holes
    pipe_buf bufs[8] = {};
    pipe_info pipe{};
    pipe.slots = bufs;
    pipe.slot_count = 8;
    pipe.usage_limit = 8;
    loff_t pos = 10;
    // The request of three pages is cut at the end of the file. From position 10 that leaves 4086
    // + 4096 + 100 = 8282 bytes, one buffer for each page touched.
    ssize_t n = f->f_op->splice_read(f, &pos, &pipe, 3 * PG, 0);
    EXPECT_EQ(n, ssize_t(2 * PG - 10 + 100));
    EXPECT_EQ(pos, loff_t(2 * PG + 100));
    ASSERT_EQ(pipe.head, 3u);
    EXPECT_EQ(bufs[0].page, empty_zero_page);
    EXPECT_EQ(bufs[0].offset, 10u);
    EXPECT_EQ(bufs[0].len, unsigned(PG - 10));
    EXPECT_EQ(bufs[1].page, empty_zero_page);
    EXPECT_EQ(bufs[1].len, unsigned(PG));
    EXPECT_NE(bufs[2].page, empty_zero_page);
    EXPECT_EQ(bufs[2].len, 100u);
    EXPECT_EQ(static_cast<u8*>(page_address(bufs[2].page))[0], 0x31);
    // A zero buffer can be shared with another pipe (tee) and refuses to
    // be stolen.
    EXPECT_TRUE(pipe_buf_get(&pipe, &bufs[0]));
    EXPECT_FALSE(pipe_buf_try_steal(&pipe, &bufs[0]));
    EXPECT_EQ(pipe_buf_confirm(&pipe, &bufs[0]), 0);
    // Gives back the extra reference that pipe_buf_get took; the loop below then releases each
    // buffer once for the pipe itself.
    bufs[0].ops->release(&pipe, &bufs[0]);
    for (unsigned i = 0; i < pipe.head; i++)
        bufs[i].ops->release(&pipe, &bufs[i]);
    fput(f);
}

// The bytes left are cut to the request in 64 bits: 4 GB left is not 0
// left, and 4 GB + 100 left is more than 100.
TEST_F(TmpfsData, SpliceFromAFileOverFourGigabytesIsNotCutTo32Bits)
{
    mount(nullptr);
    file* f = make_file();
    for (loff_t size : {0x100000000ll, 0x100000000ll + 100}) {
        // The file remains a single hole, so its 4 GB cost no memory.
        ASSERT_EQ(truncate_to(f, size), 0);
        pipe_buf bufs[4] = {};
        pipe_info pipe{};
        pipe.slots = bufs;
        pipe.slot_count = 4;
        pipe.usage_limit = 4;
        loff_t pos = 0;
        EXPECT_EQ(f->f_op->splice_read(f, &pos, &pipe, 2 * PG, 0), ssize_t(2 * PG)) << size;
        EXPECT_EQ(pos, loff_t(2 * PG));
        for (unsigned i = 0; i < pipe.head; i++)
            bufs[i].ops->release(&pipe, &bufs[i]);
    }
    fput(f);
}

TEST_F(TmpfsData, WritepageKeepsTheFolio)
{
    mount(nullptr);
    file* f = make_file();
    ASSERT_EQ(write_at(f, 0, std::vector<u8>(10, 1)), 10);
    folio* fo = nullptr;
    ASSERT_EQ(shmem_get_folio(file_inode(f), 0, &fo, SHMEM_GET_READ), 0);
    ASSERT_NE(fo, nullptr);
    // Cleared so that the dirty flag found after the call must have been set by writepage.
    folio_clear_flag(fo, PG_dirty);
    writeback_control wbc{};
    wbc.for_reclaim = 1;
    // WRITEPAGE_ACTIVATE tells reclaim to keep the folio, and leaves it locked for the caller to
    // unlock.
    EXPECT_EQ(shmem_aops.writepage(&fo->pg, &wbc), WRITEPAGE_ACTIVATE);
    EXPECT_TRUE(folio_test_locked(fo)) << "still locked for reclaim";
    EXPECT_TRUE(folio_test_dirty(fo));
    folio_unlock(fo);
    folio_put(fo);
    std::vector<u8> got;
    EXPECT_EQ(read_at(f, 0, 10, &got), 10);
    EXPECT_EQ(got, std::vector<u8>(10, 1));
    fput(f);
}

TEST_F(TmpfsData, EvictionReturnsPagesAndInodeSpace)
{
    mount("size=64k,nr_inodes=10");
    // Taken after the mount, so the root's inode is already paid for and the difference is the
    // file's alone.
    unsigned long free_before = sbinfo->free_ispace;
    file* f = make_file();
    ASSERT_EQ(write_at(f, 0, std::vector<u8>(5 * PG, 3)), ssize_t(5 * PG));
    EXPECT_EQ(sbinfo->used_blocks, 5u);
    EXPECT_LT(sbinfo->free_ispace, free_before);
    fput(f);
    settle();
    EXPECT_EQ(sbinfo->used_blocks, 0u);
    EXPECT_EQ(sbinfo->free_ispace, free_before);
}

// ---- Set-up, mappings, SHM_LOCK ------------------------------------------------------

TEST(TmpfsSetup, SizeLimitsAndOvercommit)
{
    boot_tmpfs();
    const struct {
        loff_t size;
        unsigned long flags;
        long want;
    } cases[] = {
        {0, 0, 0},
        {0xFFFFFFFF000ll, VM_NORESERVE, 0},
        {0xFFFFFFFF001ll, VM_NORESERVE, -EINVAL},
        {-1, VM_NORESERVE, -EINVAL},
        {0xFFFFFFFF000ll, 0, -ENOMEM},
        {0x80000000ll, 0, -ENOMEM},
    };
    for (const auto& c : cases) {
        // Read anew for each row, so that a charge left by one size is not blamed on the next.
        s64 committed = vm_committed_pages();
        file* f = shmem_file_setup("setup", c.size, c.flags);
        if (c.want) {
            ASSERT_TRUE(IS_ERR(f)) << c.size;
            EXPECT_EQ(PTR_ERR(f), c.want) << c.size;
        } else {
            ASSERT_FALSE(IS_ERR(f)) << c.size;
            EXPECT_EQ(file_inode(f)->i_size, c.size);
            EXPECT_EQ(file_inode(f)->i_nlink, 0u);
            EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
            EXPECT_EQ(f->f_op, &shmem_file_operations);
            fput(f);
            // The charge goes back when the file is really released, so this must precede the
            // comparison below.
            settle();
        }
        EXPECT_EQ(vm_committed_pages(), committed) << "every charge given back: " << c.size;
    }
    // Without no-reserve the size is charged while the file lives.
    s64 committed = vm_committed_pages();
    file* f = shmem_file_setup("charged", 10 * PG, 0);
    ASSERT_FALSE(IS_ERR(f));
    // Ten pages of size are charged at set-up, before any page exists.
    EXPECT_EQ(vm_committed_pages(), committed + 10);
    fput(f);
    settle();
    EXPECT_EQ(vm_committed_pages(), committed);
}

TEST(TmpfsSetup, KernelFilesArePrivateAndZeroSetupGivesAnonymousOperations)
{
    boot_tmpfs();
    file* k = shmem_kernel_file_setup("SYSV00000001", PG, 0);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_TRUE(file_inode(k)->i_flags & S_PRIVATE);
    fput(k);

    vm_area_struct vma{};
    // The range of 0x3000 bytes is three pages, which becomes the size of the file set up below.
    vma.vm_start = 0x20000000;
    vma.vm_end = 0x20003000;
    vma.vm_flags = VM_SHARED | VM_MAYSHARE | VM_READ | VM_WRITE;
    ASSERT_EQ(shmem_zero_setup(&vma), 0);
    ASSERT_NE(vma.vm_file, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vma.vm_file->f_path.dentry->d_name.name)), "dev/zero");
    EXPECT_EQ(file_inode(vma.vm_file)->i_size, loff_t(3 * PG));
    EXPECT_TRUE(file_inode(vma.vm_file)->i_flags & S_PRIVATE);
    EXPECT_EQ(vma.vm_ops, &shmem_unlinked_vm_ops);
    EXPECT_TRUE(vma_is_anon_shmem(&vma));
    // The set-up left its file reference in vm_file. This vma is never unmapped, so the test has
    // to drop it.
    fput(vma.vm_file);

    vm_area_struct plain{};
    // Setting the table alone is enough, because the check tells the two kinds of mapping apart by
    // vm_ops.
    plain.vm_ops = &shmem_file_vm_ops;
    EXPECT_FALSE(vma_is_anon_shmem(&plain));
    settle();
}

TEST_F(TmpfsData, MmapPicksTheTableAndHonoursWriteSeals)
{
    mount(nullptr);
    file* f = make_file();
    vm_area_struct vma{};
    vma.vm_file = f;
    vma.vm_flags = VM_SHARED | VM_WRITE | VM_READ;
    ASSERT_EQ(shmem_mmap(f, &vma), 0);
    EXPECT_EQ(vma.vm_ops, &shmem_unlinked_vm_ops) << "an unlinked file maps as anonymous memory";
    // Pretends that the file has a name, to get the other table; the count is cleared again so
    // that the last fput still evicts the inode.
    set_nlink(file_inode(f), 1);
    ASSERT_EQ(shmem_mmap(f, &vma), 0);
    EXPECT_EQ(vma.vm_ops, &shmem_file_vm_ops);
    clear_nlink(file_inode(f));

    const u32 seals[] = {F_SEAL_WRITE, F_SEAL_FUTURE_WRITE};
    for (u32 seal : seals) {
        // Assigned, not or-ed in, so each round tests one seal by itself.
        SHMEM_I(file_inode(f))->seals = seal;
        vma.vm_flags = VM_SHARED | VM_WRITE | VM_READ;
        EXPECT_EQ(shmem_mmap(f, &vma), -EPERM) << seal;
        vma.vm_flags = VM_WRITE | VM_READ;
        EXPECT_EQ(shmem_mmap(f, &vma), 0) << "private and writable: " << seal;
        vma.vm_flags = VM_SHARED | VM_READ;
        EXPECT_EQ(shmem_mmap(f, &vma), 0) << "shared read-only: " << seal;
        EXPECT_EQ(write_at(f, 0, std::vector<u8>(1, 1)), -EPERM) << seal;
    }
    SHMEM_I(file_inode(f))->seals = 0;

    // A large file needs large-file opens.
    file_inode(f)->i_size = 0x80000000ll;
    f->f_flags &= ~O_LARGEFILE;
    EXPECT_EQ(shmem_file_open(file_inode(f), f), -EOVERFLOW);
    f->f_flags |= O_LARGEFILE;
    EXPECT_EQ(shmem_file_open(file_inode(f), f), 0);
    EXPECT_TRUE(f->f_mode & FMODE_CAN_ODIRECT);
    file_inode(f)->i_size = 0;
    // The return type is an address, so the error arrives as its unsigned long value.
    EXPECT_EQ(shmem_get_unmapped_area(f, 0, 0xC0001000ul, 0, 0), static_cast<unsigned long>(-ENOMEM));
    fput(f);
}

TEST(TmpfsSetup, LockChargesOnceAndUnlockNeedsTheCharge)
{
    boot_tmpfs();
    file* f = shmem_file_setup("locked", 3 * PG, VM_NORESERVE);
    ASSERT_FALSE(IS_ERR(f));
    ucounts* uc = current_cred()->ucounts;
    address_space* mapping = f->f_mapping;
    // The count belongs to the user and not to the file, so the checks are relative to its value
    // here.
    long before = atomic_read(&uc->rlimit_counts[UCOUNT_RLIMIT_MEMLOCK]);

    EXPECT_EQ(shmem_lock(f, 1, uc), 0);
    EXPECT_EQ(atomic_read(&uc->rlimit_counts[UCOUNT_RLIMIT_MEMLOCK]), before + 3);
    EXPECT_TRUE(mapping->flags & (1ul << MAPPING_UNEVICTABLE));
    EXPECT_EQ(shmem_lock(f, 1, uc), 0);
    EXPECT_EQ(atomic_read(&uc->rlimit_counts[UCOUNT_RLIMIT_MEMLOCK]), before + 3) << "locking twice charges once";

    // Without a ucounts there is nothing to take the three pages off, so the call reports success
    // but leaves the lock in place.
    EXPECT_EQ(shmem_lock(f, 0, nullptr), 0);
    EXPECT_TRUE(SHMEM_I(file_inode(f))->flags & VM_LOCKED_SHMEM) << "no charge to give back: still locked";
    EXPECT_TRUE(mapping->flags & (1ul << MAPPING_UNEVICTABLE));

    EXPECT_EQ(shmem_lock(f, 0, uc), 0);
    EXPECT_EQ(atomic_read(&uc->rlimit_counts[UCOUNT_RLIMIT_MEMLOCK]), before);
    EXPECT_FALSE(SHMEM_I(file_inode(f))->flags & VM_LOCKED_SHMEM);
    EXPECT_FALSE(mapping->flags & (1ul << MAPPING_UNEVICTABLE));
    // Called after the flag is cleared, as an SHM_UNLOCK would. The file has no pages, so it has
    // to cope with an empty mapping.
    shmem_unlock_mapping(mapping);
    fput(f);
    settle();
}

}  // namespace
