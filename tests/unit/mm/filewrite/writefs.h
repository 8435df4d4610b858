// A regular file on a walkfs instance whose data lives on a simulated disk
// (a byte array): write_begin reads a partly written page in from the disk,
// write_end refuses a short copy into a page that is not up to date, and
// writepage records every page it writes and copies it to the disk. It can
// be told to fail a page, to keep a page under writeback, to give a page
// back, or to sleep while writing. The backing device writes back with
// accounting.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/swap.h>
#include <orvek/timer.h>
#include <orvek/uio.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "fs/walkfs.h"

namespace writefs {

struct state {
    std::vector<unsigned char> disk;           // what writeback has stored
    std::map<unsigned long, int> writes;       // page -> writepage calls
    std::map<unsigned long, int> fail;         // page -> error writepage returns
    std::vector<unsigned long> activate;       // pages given back still locked
    bool keep_writeback = false;               // leave written pages under writeback
    std::vector<orvek::folio*> in_flight;      // pages kept under writeback
    bool sleep_in_writepage = false;           // one tick per page written
    int direct_writes = 0;                     // direct_IO calls
    int kill_after = 0;                        // pages written before SIGKILL arrives
    bool keep_private = false;                 // private data that refuses to be released
    int unplugged_writes = 0;                  // pages written outside a block plug
};

inline state* state_of(orvek::address_space* m) { return static_cast<state*>(m->host->i_private); }

inline void read_from_disk(state* s, orvek::folio* f)
{
    auto* p = static_cast<unsigned char*>(orvek::page_address(&f->pg));
    size_t base = orvek::folio_index(f) * 4096ul;
    std::memset(p, 0, 4096);
    if (base < s->disk.size())
        std::memcpy(p, s->disk.data() + base, std::min<size_t>(4096, s->disk.size() - base));
}

inline int read_folio(orvek::file*, orvek::folio* f)
{
    read_from_disk(state_of(orvek::folio_mapping_raw(f)), f);
    orvek::folio_set_flag(f, orvek::PG_uptodate);
    orvek::folio_unlock(f);
    return 0;
}

inline int write_begin(orvek::file*, orvek::address_space* mapping, orvek::loff_t pos, unsigned len,
                       orvek::page** pagep, void**)
{
    orvek::page* pg = orvek::grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> 12));
    if (!pg)
        return -ENOMEM;
    orvek::folio* f = orvek::page_folio(pg);
    // A whole-page write needs nothing of the old contents.
    if (!orvek::folio_test_uptodate(f) && len != 4096) {
        read_from_disk(state_of(mapping), f);
        orvek::folio_set_flag(f, orvek::PG_uptodate);
    }
    *pagep = pg;
    return 0;
}

inline int write_end(orvek::file*, orvek::address_space* mapping, orvek::loff_t pos, unsigned len, unsigned copied,
                     orvek::page* pg, void*)
{
    orvek::folio* f = orvek::page_folio(pg);
    if (!orvek::folio_test_uptodate(f)) {
        if (copied < len) {
            // The rest of the page would be garbage: take nothing.
            orvek::folio_unlock(f);
            orvek::folio_put(f);
            return 0;
        }
        orvek::folio_set_flag(f, orvek::PG_uptodate);
    }
    if (pos + copied > mapping->host->i_size)
        mapping->host->i_size = pos + copied;
    if (copied)
        orvek::folio_mark_dirty(f);
    orvek::folio_unlock(f);
    orvek::folio_put(f);
    state* s = state_of(mapping);
    if (s->kill_after > 0 && --s->kill_after == 0) {
        orvek::sigaddset(&orvek::current->pending.signal, SIGKILL);
        orvek::current->ti.flags |= orvek::TIF_SIGPENDING;
    }
    return static_cast<int>(copied);
}

inline int writepage(orvek::page* pg, orvek::writeback_control*)
{
    orvek::folio* f = orvek::page_folio(pg);
    orvek::address_space* mapping = orvek::folio_mapping_raw(f);
    state* s = state_of(mapping);
    unsigned long index = orvek::folio_index(f);
    s->writes[index]++;
    if (!orvek::current->plug)
        s->unplugged_writes++;
    if (std::find(s->activate.begin(), s->activate.end(), index) != s->activate.end())
        return orvek::WRITEPAGE_ACTIVATE;
    auto failing = s->fail.find(index);
    if (failing != s->fail.end()) {
        orvek::folio_unlock(f);
        return failing->second;
    }
    orvek::set_page_writeback(pg);
    size_t base = index * 4096ul;
    size_t size = static_cast<size_t>(mapping->host->i_size);
    if (base < size) {
        size_t n = std::min<size_t>(4096, size - base);
        if (s->disk.size() < base + n)
            s->disk.resize(base + n);
        std::memcpy(s->disk.data() + base, orvek::page_address(pg), n);
    }
    orvek::folio_unlock(f);
    if (s->keep_writeback)
        s->in_flight.push_back(f);
    else
        orvek::folio_end_writeback(f);
    if (s->sleep_in_writepage)
        orvek::schedule_timeout_uninterruptible(1);
    return 0;
}

// Direct writes go to the disk, as a device would take them.
inline ssize_t direct_io(orvek::kiocb* iocb, orvek::iov_iter* from)
{
    state* s = state_of(iocb->ki_filp->f_mapping);
    s->direct_writes++;
    size_t n = orvek::iov_iter_count(from);
    size_t pos = static_cast<size_t>(iocb->ki_pos);
    if (s->disk.size() < pos + n)
        s->disk.resize(pos + n);
    return static_cast<ssize_t>(orvek::copy_from_iter(s->disk.data() + pos, n, from));
}

// Private data of a folio is released unless the state keeps it.
inline bool release_folio(orvek::folio* f, orvek::gfp_t)
{
    if (state_of(orvek::folio_mapping_raw(f))->keep_private)
        return false;
    orvek::folio_clear_flag(f, orvek::PG_private);
    return true;
}

inline const orvek::address_space_operations aops = {
    .writepage = writepage,
    .read_folio = read_folio,
    .dirty_folio = orvek::filemap_dirty_folio,
    .write_begin = write_begin,
    .write_end = write_end,
    .release_folio = release_folio,
    .direct_IO = direct_io,
};

// The counters that must return to where they were once everything
// dirtied has been written.
struct counters {
    long dirty, writeback, write_pending;
    static counters now()
    {
        return {static_cast<long>(orvek::global_node_page_state(orvek::NR_FILE_DIRTY)),
                static_cast<long>(orvek::global_node_page_state(orvek::NR_WRITEBACK)),
                static_cast<long>(orvek::global_zone_page_state(orvek::NR_ZONE_WRITE_PENDING))};
    }
};

class File : public ::testing::Test {
protected:
    walkfs::instance inst;
    orvek::vfsmount* mnt = nullptr;
    orvek::inode* ino = nullptr;
    orvek::address_space* mapping = nullptr;
    orvek::dentry* dent = nullptr;
    orvek::backing_dev_info* bdi = nullptr;
    state st;
    orvek::file* filp = nullptr;
    counters base{};

    void SetUp() override
    {
        base = counters::now();
        bdi = orvek::bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(orvek::IS_ERR(mnt));
        mnt->mnt_sb->s_bdi = bdi;
        mnt->mnt_sb->s_maxbytes = LLONG_MAX;
        ino = orvek::new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_private = &st;
        ino->i_blkbits = 12;
        orvek::set_nlink(ino, 1);
        mapping = ino->i_mapping;
        mapping->ops = &aops;
        dent = orvek::d_make_root(orvek::igrab(ino));
        ASSERT_NE(dent, nullptr);
        filp = open();
    }
    void TearDown() override
    {
        end_in_flight();
        release(filp);
        EXPECT_EQ(orvek::filemap_write_and_wait_range(mapping, 0, LLONG_MAX), 0);
        orvek::lru_add_drain();
        orvek::invalidate_mapping_pages(mapping, 0, ~0ul);
        EXPECT_EQ(mapping->nr_pages, 0u);
        expect_counters_settled();
        orvek::dput(dent);
        orvek::iput(ino);
        mnt->mnt_sb->s_bdi = &orvek::noop_backing_dev_info;
        orvek::mntput(mnt);
        walkfs::settle();
        orvek::bdi_put(bdi);
    }
    // An open file, with its sample of the mapping's writeback errors
    // taken as an open takes it.
    orvek::file* open(unsigned mode = orvek::FMODE_READ | orvek::FMODE_WRITE)
    {
        auto* f = static_cast<orvek::file*>(orvek::kzalloc(sizeof(orvek::file), orvek::GFP_KERNEL));
        orvek::atomic_set(&f->f_count, 1);
        f->f_mode = mode;
        f->f_path.mnt = mnt;
        f->f_path.dentry = dent;
        f->f_inode = ino;
        f->f_mapping = mapping;
        f->f_wb_err = orvek::errseq_sample(&mapping->wb_err);
        orvek::file_ra_state_init(&f->f_ra, mapping);
        return f;
    }
    void release(orvek::file* f) { orvek::kfree(f); }
    void end_in_flight()
    {
        for (orvek::folio* f : st.in_flight)
            orvek::folio_end_writeback(f);
        st.in_flight.clear();
        st.keep_writeback = false;
    }
    void expect_counters_settled()
    {
        counters c = counters::now();
        EXPECT_EQ(c.dirty, base.dirty);
        EXPECT_EQ(c.writeback, base.writeback);
        EXPECT_EQ(c.write_pending, base.write_pending);
        EXPECT_EQ(orvek::wb_stat(&bdi->wb, orvek::WB_RECLAIMABLE), 0);
        EXPECT_EQ(orvek::wb_stat(&bdi->wb, orvek::WB_WRITEBACK), 0);
        EXPECT_EQ(orvek::atomic_read(&bdi->wb.writeback_inodes), 0);
        EXPECT_TRUE(orvek::list_empty(&ino->i_wb_list));
    }
    // A buffered write of bytes at pos from kernel memory.
    ssize_t write_at(orvek::file* f, long long pos, const void* data, size_t len, int flags = 0)
    {
        orvek::kiocb iocb;
        orvek::init_sync_kiocb(&iocb, f);
        iocb.ki_pos = pos;
        iocb.ki_flags = flags;
        orvek::kvec kv = {const_cast<void*>(data), len};
        orvek::iov_iter it;
        orvek::iov_iter_kvec(&it, orvek::ITER_SOURCE, &kv, 1, len);
        ssize_t n = orvek::generic_file_write_iter(&iocb, &it);
        if (n > 0) {
            EXPECT_EQ(iocb.ki_pos, pos + n);
        }
        return n;
    }
    ssize_t fill(long long pos, size_t len, unsigned char byte)
    {
        std::vector<unsigned char> v(len, byte);
        return write_at(filp, pos, v.data(), len);
    }
    std::vector<unsigned char> read_at(long long pos, size_t len)
    {
        std::vector<unsigned char> v(len);
        orvek::kiocb iocb;
        orvek::init_sync_kiocb(&iocb, filp);
        iocb.ki_pos = pos;
        orvek::kvec kv = {v.data(), len};
        orvek::iov_iter it;
        orvek::iov_iter_kvec(&it, orvek::ITER_DEST, &kv, 1, len);
        ssize_t n = orvek::generic_file_read_iter(&iocb, &it);
        v.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return v;
    }
    orvek::folio* cached(unsigned long index)
    {
        void* e = orvek::filemap_get_entry(mapping, index);
        if (!e || orvek::xa_is_value(e))
            return nullptr;
        auto* f = static_cast<orvek::folio*>(e);
        orvek::folio_put(f);
        return f;
    }
    bool tagged(unsigned long index, orvek::xa_mark_t mark)
    {
        return orvek::xa_get_mark(&mapping->folios, index, mark);
    }
    std::map<unsigned long, int> take_writes() { return std::exchange(st.writes, {}); }
};

}  // namespace writefs
