// A file system that records what writeback hands it: writepages logs the
// inode, the time and the request (and every page it writes), write_inode
// and sync_fs log their calls, dirty_inode the flags it is told. Its files
// live on a walkfs instance whose superblock has a registered backing device
// of its own, so the flusher of that device does the writing. Writing a page
// may take a number of ticks, so that writeback takes virtual time.
#pragma once

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/pagemap.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "fs/walkfs.h"
#include "internal.h"

namespace recfs {

using namespace orvek;

enum class kind { pages, write_inode, sync_fs, dirty_inode };

struct event {
    kind what;
    unsigned long ino = 0;
    unsigned long when = 0;  // jiffies
    long nr_to_write = 0;
    writeback_sync_modes sync_mode = WB_SYNC_NONE;
    bool for_kupdate = false, for_background = false, for_sync = false, tagged = false;
    std::vector<unsigned long> pages;  // pages: the indices written
    int arg = 0;                       // sync_fs: wait; dirty_inode: flags
};

struct state {
    std::vector<event> log;
    int page_ticks = 0;  // ticks each written page takes
    bool keep_writeback = false;     // leave written pages under writeback
    std::vector<folio*> in_flight;   // the pages left so
    int write_inode_error = 0;
    int sync_fs_error = 0;
    spinlock_t lock;  // the log is written by the flusher, kernel threads and the test
};

inline state* current_state;

inline void record(event ev)
{
    state* st = current_state;
    spin_guard g(&st->lock);
    st->log.push_back(std::move(ev));
}

inline event request_event(kind what, inode* ino, writeback_control* wbc)
{
    event ev{what};
    ev.ino = ino->i_ino;
    ev.when = jiffies;
    ev.nr_to_write = wbc->nr_to_write;
    ev.sync_mode = wbc->sync_mode;
    ev.for_kupdate = wbc->for_kupdate;
    ev.for_background = wbc->for_background;
    ev.for_sync = wbc->for_sync;
    ev.tagged = wbc->tagged_writepages;
    return ev;
}

inline int write_one(folio* f, writeback_control*, void* data)
{
    static_cast<event*>(data)->pages.push_back(folio_index(f));
    set_page_writeback(&f->pg);
    folio_unlock(f);
    if (current_state->keep_writeback)
        current_state->in_flight.push_back(f);
    else
        folio_end_writeback(f);
    if (current_state->page_ticks)
        schedule_timeout_uninterruptible(current_state->page_ticks);
    return 0;
}

inline int writepages(address_space* mapping, writeback_control* wbc)
{
    event ev = request_event(kind::pages, mapping->host, wbc);
    int ret = write_cache_pages(mapping, wbc, write_one, &ev);
    record(std::move(ev));
    return ret;
}

inline int write_inode(inode* ino, writeback_control* wbc)
{
    record(request_event(kind::write_inode, ino, wbc));
    return current_state->write_inode_error;
}

inline void dirty_inode(inode* ino, int flags)
{
    event ev{kind::dirty_inode};
    ev.ino = ino->i_ino;
    ev.when = jiffies;
    ev.arg = flags;
    record(std::move(ev));
}

inline int sync_fs(superblock*, int wait)
{
    event ev{kind::sync_fs};
    ev.when = jiffies;
    ev.arg = wait;
    record(std::move(ev));
    return current_state->sync_fs_error;
}

inline const address_space_operations aops = {
    .writepages = writepages,
    .dirty_folio = filemap_dirty_folio,
};

inline const superblock_operations sops = {
    .dirty_inode = dirty_inode,
    .write_inode = write_inode,
    .sync_fs = sync_fs,
};

class Fs : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    superblock* sb = nullptr;
    backing_dev_info* bdi = nullptr;
    state st;
    std::vector<inode*> files;
    unsigned long next_ino = 100;

    void SetUp() override
    {
        current_state = &st;
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        static int instance_nr;
        ASSERT_EQ(bdi_register(bdi, "recfs-%d", ++instance_nr), 0);
        // A new device has no share of the dirty threshold until it has
        // completed writeback; a guaranteed half keeps the few pages a test
        // dirties from starting background writeback.
        ASSERT_EQ(bdi_set_min_ratio(bdi, 50), 0);
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        sb = mnt->mnt_sb;
        sb->s_bdi = bdi;
        sb->s_op = &sops;
        sb->s_maxbytes = LLONG_MAX;
    }
    void TearDown() override
    {
        end_in_flight();
        st.page_ticks = 0;
        st.write_inode_error = 0;
        for (inode* ino : files) {
            EXPECT_EQ(write_inode_now(ino, 1), 0);
            EXPECT_TRUE(list_empty(&ino->i_io_list));
            iput(ino);
        }
        files.clear();
        EXPECT_FALSE(wb_has_dirty_io(&bdi->wb));
        sb->s_bdi = &noop_backing_dev_info;
        mntput(mnt);
        walkfs::settle();
        bdi_unregister(bdi);
        bdi_put(bdi);
        current_state = nullptr;
    }

    void end_in_flight()
    {
        st.keep_writeback = false;
        for (folio* f : std::exchange(st.in_flight, {}))
            folio_end_writeback(f);
    }

    // A regular file of the instance, hashed so that writeback takes it.
    inode* make_file()
    {
        inode* ino = new_inode(sb);
        EXPECT_NE(ino, nullptr);
        ino->i_ino = next_ino++;
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_size = LLONG_MAX / 2;
        ino->i_mapping->ops = &aops;
        set_nlink(ino, 1);
        insert_inode_hash(ino);
        files.push_back(ino);
        return ino;
    }

    // Dirties pages [first, first + count) of the file's cache.
    void dirty_pages(inode* ino, unsigned long first, unsigned long count)
    {
        for (unsigned long i = first; i < first + count; ++i) {
            folio* f = __filemap_get_folio(ino->i_mapping, i, GET_LOCK | GET_CREATE, GFP_KERNEL);
            ASSERT_FALSE(IS_ERR(f));
            folio_set_flag(f, PG_uptodate);
            folio_mark_dirty(f);
            folio_unlock(f);
            folio_put(f);
        }
    }

    std::vector<event> take_log()
    {
        spin_guard g(&st.lock);
        return std::exchange(st.log, {});
    }
    std::vector<event> events(kind what)
    {
        std::vector<event> out;
        spin_guard g(&st.lock);
        for (const event& e : st.log)
            if (e.what == what)
                out.push_back(e);
        return out;
    }
    // The inode numbers of the events of a kind, in log order, each once.
    std::vector<unsigned long> order_of(kind what)
    {
        std::vector<unsigned long> out;
        for (const event& e : events(what))
            if (std::find(out.begin(), out.end(), e.ino) == out.end())
                out.push_back(e.ino);
        return out;
    }
    // The pages written of one inode.
    std::set<unsigned long> pages_written(unsigned long ino)
    {
        std::set<unsigned long> out;
        for (const event& e : events(kind::pages))
            if (e.ino == ino)
                out.insert(e.pages.begin(), e.pages.end());
        return out;
    }

    // Writes text to the "vm" sysctl name through its handler: its result.
    static int write_sysctl(const char* name, const char* text)
    {
        ctl_table* t = find_sysctl_entry("vm", name);
        EXPECT_NE(t, nullptr) << name;
        if (!t)
            return -ENOENT;
        std::string buf(text);
        size_t len = buf.size();
        loff_t pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }

    void sleep_ticks(long ticks) { schedule_timeout_uninterruptible(ticks); }

    void sync_sb()
    {
        down_read(&sb->s_umount);
        sync_inodes_sb(sb);
        up_read(&sb->s_umount);
    }
};

}  // namespace recfs
