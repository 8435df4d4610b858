// What a CPU map's replaced or deleted entries leave behind. Each old entry
// is freed by work queued after a grace period, and that work waits in its
// worker for the entry's thread to stop, so a burst of such frees makes the
// per-CPU pool start a worker for each waiting free. Those workers are the
// only memory the burst keeps, and only until the pool's idle limit (five
// minutes) has passed: then free memory and the workers are back to where
// they were, however many bursts came before.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/workqueue.h>

#include "slab.h"

namespace bpf_cpumap_free_tests {
namespace {

struct cpu_map_request {
    orvek::u32 qsize;
    orvek::s32 fd;
};

// Gives each of n new CPU maps an entry with a one-frame queue, then
// deletes them all within one read section, so that their frees are queued
// together after the same grace period; frees the maps and lets the
// deferred frees run.
void free_in_a_burst(int n)
{
    orvek::bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_create.map_type = orvek::BPF_MAP_TYPE_CPUMAP;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 8;
    attr.map_create.max_entries = 1;
    std::vector<orvek::bpf_map*> maps;
    for (int i = 0; i < n; i++) {
        orvek::bpf_map* map = orvek::cpu_map_ops.map_alloc(&attr);
        ASSERT_FALSE(orvek::IS_ERR(map));
        map->ops = &orvek::cpu_map_ops;
        maps.push_back(map);
        orvek::u32 key = 0;
        cpu_map_request v = {1, 0};
        ASSERT_EQ(map->ops->map_update_elem(map, &key, &v, 0), 0) << "map " << i;
    }
    orvek::rcu_read_lock();
    for (orvek::bpf_map* map : maps) {
        orvek::u32 key = 0;
        EXPECT_EQ(map->ops->map_delete_elem(map, &key), 0);
    }
    orvek::rcu_read_unlock();
    for (orvek::bpf_map* map : maps)
        map->ops->map_free(map);
    orvek::rcu_barrier();
    orvek::flush_workqueue(orvek::system_wq);
}

// Workers of the per-CPU pools ("kworker/0:N"; the high-priority pool's
// names end in "H").
int bound_workers()
{
    int n = 0;
    orvek::task_struct* t;
    orvek::rcu_read_lock();
    list_for_each_entry(t, &orvek::init_task.tasks, tasks) {
        std::string comm = t->comm;
        if (comm.rfind("kworker/0:", 0) == 0 && comm.back() != 'H')
            n++;
    }
    orvek::rcu_read_unlock();
    return n;
}

// Lets the time pass beyond the idle limit (and the 512-tick granularity of
// a timer that far ahead); the culled workers' records go after a grace
// period.
void pass_the_idle_limit()
{
    orvek::msleep(310 * 1000);
    orvek::rcu_barrier();
}

// Free pages with the slabs' empty partial pages given back first, so that
// what the count shows is the workers' memory rather than where the slab
// caches happen to stand.
unsigned long free_pages()
{
    {
        orvek::mutex_guard guard(&orvek::slab_caches_mutex);
        orvek::kmem_cache* s;
        list_for_each_entry(s, &orvek::slab_cache_list, cache_list_link)
            orvek::kmem_cache_shrink(s);
    }
    orvek::drain_local_pages(nullptr);
    return orvek::global_zone_page_state(orvek::NR_FREE_PAGES);
}

TEST(CpuMapFree, the_workers_a_burst_of_entry_frees_started_go_once_idle_long_enough)
{
    free_in_a_burst(20);
    pass_the_idle_limit();
    int workers = bound_workers();
    unsigned long pages = free_pages();
    int most = workers;
    for (int round = 0; round < 4; round++) {
        free_in_a_burst(20 + 10 * round);
        most = std::max(most, bound_workers());
        pass_the_idle_limit();
        EXPECT_EQ(bound_workers(), workers) << "round " << round;
        // Less than the stack of one worker (THREAD_SIZE) may differ.
        EXPECT_LT(pages - std::min(pages, free_pages()), orvek::THREAD_SIZE / orvek::PAGE_SIZE) << "round " << round;
    }
    EXPECT_GT(most, workers) << "the bursts made the pool start workers";
}

}  // namespace
}  // namespace bpf_cpumap_free_tests
