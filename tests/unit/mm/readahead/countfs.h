// A regular file of patterned bytes on a walkfs instance, whose read
// operations record every request (first page, pages) and can be told to
// fail, with an open file on it; for the read path, readahead and fadvise.
#pragma once

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/fs.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/swap.h>

#include "fs/walkfs.h"

namespace countfs {

// The byte at position pos of every test file.
inline unsigned char pattern(long long pos) { return static_cast<unsigned char>((pos * 131 + (pos >> 12) * 7) >> 2); }

struct state {
    std::vector<std::pair<unsigned long, unsigned>> reads;  // one entry per request
    std::vector<unsigned long> fail;   // pages the file system fails to read
    unsigned consume = ~0u;            // folios each readahead call takes
    bool locked_reads = false;         // leave read folios locked (I/O in flight)
    std::vector<orvek::folio*> in_flight;
};

inline state* state_of(orvek::folio* f) { return static_cast<state*>(orvek::folio_mapping_raw(f)->host->i_private); }

inline bool fails(state* s, unsigned long index)
{
    for (unsigned long i : s->fail)
        if (i == index)
            return true;
    return false;
}

// The end of a read: up to date unless it fails, unlocked.
inline void finish(state* s, orvek::folio* f)
{
    if (!fails(s, orvek::folio_index(f)))
        orvek::folio_set_flag(f, orvek::PG_uptodate);
    orvek::folio_unlock(f);
}

inline void fill(state* s, orvek::folio* f)
{
    auto* p = static_cast<unsigned char*>(orvek::page_address(&f->pg));
    long long base = static_cast<long long>(orvek::folio_index(f)) * 4096;
    for (int i = 0; i < 4096; ++i)
        p[i] = pattern(base + i);
    if (s->locked_reads)
        s->in_flight.push_back(f);
    else
        finish(s, f);
}

inline int read_folio(orvek::file*, orvek::folio* f)
{
    state* s = state_of(f);
    s->reads.push_back({orvek::folio_index(f), 1});
    fill(s, f);
    return 0;
}

inline void readahead(orvek::readahead_control* rac)
{
    auto* s = static_cast<state*>(rac->mapping->host->i_private);
    s->reads.push_back({orvek::readahead_index(rac), orvek::readahead_count(rac)});
    orvek::folio* f;
    for (unsigned n = 0; n < s->consume && (f = orvek::readahead_folio(rac)) != nullptr; ++n)
        fill(s, f);
}

inline const orvek::address_space_operations folio_aops = {.read_folio = read_folio};
inline const orvek::address_space_operations ra_aops = {.read_folio = read_folio, .readahead = readahead};

// A file of size bytes (readahead operation or only read_folio), open for
// reading, on a backing device with 32-page windows.
class File : public ::testing::Test {
protected:
    walkfs::instance inst;
    orvek::vfsmount* mnt = nullptr;
    orvek::inode* ino = nullptr;
    orvek::address_space* mapping = nullptr;
    orvek::dentry* dent = nullptr;  // the name the open files are reached by
    orvek::backing_dev_info bdi = {.ra_pages = 32, .io_pages = 32};
    state st;
    orvek::file* filp = nullptr;

    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(orvek::IS_ERR(mnt));
        mnt->mnt_sb->s_bdi = &bdi;
        ino = orvek::new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_private = &st;
        orvek::set_nlink(ino, 1);
        mapping = ino->i_mapping;
        mapping->ops = &ra_aops;
        dent = orvek::d_make_root(orvek::igrab(ino));
        ASSERT_NE(dent, nullptr);
        filp = open();
    }
    void TearDown() override
    {
        release(filp);
        orvek::invalidate_mapping_pages(mapping, 0, ~0ul);
        orvek::lru_add_drain();
        orvek::invalidate_mapping_pages(mapping, 0, ~0ul);
        EXPECT_EQ(mapping->nr_pages, 0u);
        mnt->mnt_sb->s_bdi = &orvek::noop_backing_dev_info;
        orvek::dput(dent);
        orvek::iput(ino);
        orvek::mntput(mnt);
        walkfs::settle();
    }
    orvek::file* open(unsigned mode = orvek::FMODE_READ)
    {
        auto* f = static_cast<orvek::file*>(orvek::kzalloc(sizeof(orvek::file), orvek::GFP_KERNEL));
        orvek::atomic_set(&f->f_count, 1);
        f->f_mode = mode;
        f->f_path.mnt = mnt;
        f->f_path.dentry = dent;
        f->f_inode = ino;
        f->f_mapping = mapping;
        orvek::file_ra_state_init(&f->f_ra, mapping);
        return f;
    }
    void release(orvek::file* f) { orvek::kfree(f); }
    void set_size(long long bytes) { ino->i_size = bytes; }
    // Requests since the last call.
    std::vector<std::pair<unsigned long, unsigned>> take_reads() { return std::exchange(st.reads, {}); }
    bool cached(unsigned long index)
    {
        void* e = orvek::filemap_get_entry(mapping, index);
        if (!e || orvek::xa_is_value(e))
            return false;
        orvek::folio_put(static_cast<orvek::folio*>(e));
        return true;
    }
    // The pages below limit that carry the readahead marker.
    std::vector<unsigned long> markers(unsigned long limit)
    {
        std::vector<unsigned long> out;
        for (unsigned long i = 0; i < limit; ++i) {
            void* e = orvek::filemap_get_entry(mapping, i);
            if (!e || orvek::xa_is_value(e))
                continue;
            auto* f = static_cast<orvek::folio*>(e);
            if (orvek::folio_test_readahead(f))
                out.push_back(i);
            orvek::folio_put(f);
        }
        return out;
    }
};

}  // namespace countfs
