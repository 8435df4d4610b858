// A page-cache file on the test file system with helpers to add, evict and
// re-read its folios, and the node's counters, for the generation and
// working-set tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/xarray.h>

#include "fs/walkfs.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

namespace lrugen_test {

using namespace orvek;

inline pglist_data* node() { return &contig_page_data; }
inline lruvec* node_lruvec() { return folio_lruvec(nullptr); }
inline lru_gen_folio* lrugen() { return &node_lruvec()->lrugen; }
inline long node_count(node_stat_item item) { return long(node_page_state(node(), item)); }
inline unsigned long events(vm_event_item item)
{
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}

// Pages of a type in one generation slot, over both zones.
inline long gen_size(int gen, int type)
{
    long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; ++z)
        n += lrugen()->nr_pages[gen][type][z];
    return n;
}

inline scan_control request(int priority, gfp_t gfp = GFP_KERNEL)
{
    scan_control sc{};
    sc.nr_to_reclaim = ~0ul >> 1;
    sc.gfp_mask = gfp;
    sc.priority = s8(priority);
    sc.reclaim_idx = s8(MAX_NR_ZONES - 1);
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    return sc;
}

class CacheFile : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;
    unsigned long next_index = 0;
    std::vector<folio*> loose;

    // Every test starts on a fresh generation record with the layer in the
    // state it asks for.
    void start(bool generations)
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        ino = new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        set_nlink(ino, 1);
        mapping = ino->i_mapping;
        lru_add_drain();
        lru_gen_change_state(false);
        for (int lru = 0; lru < NR_LRU_LISTS; ++lru)
            ASSERT_EQ(node_count(node_stat_item(NR_INACTIVE_ANON + lru)), 0) << "list " << lru;
        lru_gen_init_lruvec(node_lruvec());
        lru_gen_change_state(generations);
    }
    void TearDown() override
    {
        lru_add_drain();
        truncate_inode_pages(mapping, 0);
        for (folio* f : loose) {
            f->pg.mapping = nullptr;
            folio_put(f);
        }
        lru_add_drain();
        for (int lru = 0; lru < NR_LRU_LISTS; ++lru)
            EXPECT_EQ(node_count(node_stat_item(NR_INACTIVE_ANON + lru)), 0) << "list " << lru;
        for (int g = 0; g < int(MAX_NR_GENS); ++g)
            for (int t = 0; t < 2; ++t)
                EXPECT_EQ(gen_size(g, t), 0) << "generation " << g << " type " << t;
        iput(ino);
        mntput(mnt);
        walkfs::settle();
        lru_gen_change_state(true);
    }

    // A clean page-cache folio at index, on the LRU, held by the cache only.
    folio* add_at(unsigned long index, bool fault = false)
    {
        folio* f = filemap_alloc_folio(GFP_KERNEL, 0);
        EXPECT_NE(f, nullptr);
        current->in_lru_fault = fault;
        EXPECT_EQ(filemap_add_folio(mapping, f, index, GFP_KERNEL), 0);
        current->in_lru_fault = false;
        folio_set_flag(f, PG_uptodate);
        folio_unlock(f);
        folio_put(f);
        lru_add_drain();
        return f;
    }
    folio* add(bool fault = false) { return add_at(next_index++, fault); }
    std::vector<folio*> add_n(int n)
    {
        std::vector<folio*> v;
        for (int i = 0; i < n; ++i)
            v.push_back(add());
        return v;
    }
    // An anonymous-type folio outside the page cache, on the LRU.
    folio* add_anon()
    {
        folio* f = folio_alloc(GFP_KERNEL, 0);
        EXPECT_NE(f, nullptr);
        folio_set_flag(f, PG_swapbacked);
        folio_add_lru(f);
        lru_add_drain();
        loose.push_back(f);
        return f;
    }
    folio* lookup(unsigned long index)
    {
        void* e = xa_load(&mapping->folios, index);
        return e && !xa_is_value(e) ? static_cast<folio*>(e) : nullptr;
    }
    // Runs the freeing chain on the folio alone, as reclaim does: it leaves
    // a shadow entry behind. True when it was freed.
    bool evict(folio* f)
    {
        scan_control sc = request(0);
        list_head l;
        INIT_LIST_HEAD(&l);
        EXPECT_TRUE(folio_isolate_lru(f));
        list_add(&f->pg.list, &l);
        reclaim_stat stat;
        unsigned n = shrink_folio_list(&l, node(), &sc, &stat, true);
        while (!list_empty(&l)) {
            folio* s = reinterpret_cast<folio*>(container_of(l.next, page, list));
            list_del(&s->pg.list);
            folio_putback_lru(s);
        }
        lru_add_drain();
        return n == 1;
    }
};

}  // namespace lrugen_test
