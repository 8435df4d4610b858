// The test map type: an array of max_entries slots with a presence mark
// each, that fills the optional slots of the operations table and counts
// what the core calls; and the fixture that puts it in place of some type
// numbers and closes what a test left open.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/poll.h>
#include <orvek/rcupdate.h>

#include <algorithm>
#include <vector>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_test {

using orvek::bpf_attr;
using orvek::bpf_map;

struct tmap {
    bpf_map map;
    unsigned char* values;
    bool* present;
};

struct tmap_counts {
    int alloc_check;
    int alloc;
    int free;
    int release;
    int release_uref;
    int alloc_check_error;  // returned by map_alloc_check when non-zero
    int updates;
    bool writer_seen;       // writecnt was raised during an update
    int vanish_key;         // a lookup of this key finds nothing once (-1: none)
    // When watch_gp is set, a free before the RCU grace period of gp_state
    // has ended is counted.
    bool watch_gp;
    unsigned long gp_state;
    int freed_before_gp;
};
inline tmap_counts counts;

inline tmap* tmap_of(bpf_map* map) { return reinterpret_cast<tmap*>(map); }

inline int tmap_alloc_check(bpf_attr*)
{
    counts.alloc_check++;
    return counts.alloc_check_error;
}

inline bpf_map* tmap_alloc(bpf_attr* attr)
{
    auto* t = static_cast<tmap*>(orvek::bpf_map_area_alloc(sizeof(tmap), -1));
    if (!t)
        return orvek::ERR_PTR<bpf_map>(-ENOMEM);
    orvek::bpf_map_init_from_attr(&t->map, attr);
    t->values = static_cast<unsigned char*>(
        orvek::bpf_map_area_alloc(orvek::u64(t->map.value_size) * t->map.max_entries + 1, -1));
    t->present = static_cast<bool*>(orvek::bpf_map_area_alloc(t->map.max_entries + 1, -1));
    counts.alloc++;
    return &t->map;
}

inline void tmap_free(bpf_map* map)
{
    counts.free++;
    if (counts.watch_gp && !orvek::poll_state_synchronize_rcu(counts.gp_state))
        counts.freed_before_gp++;
    orvek::bpf_map_area_free(tmap_of(map)->values);
    orvek::bpf_map_area_free(tmap_of(map)->present);
    orvek::bpf_map_area_free(map);
}

inline void tmap_release(bpf_map*, orvek::file*) { counts.release++; }
inline void tmap_release_uref(bpf_map*) { counts.release_uref++; }
inline orvek::u64 tmap_mem_usage(const bpf_map* map) { return 1000 + map->max_entries; }
inline orvek::__poll_t tmap_poll(bpf_map*, orvek::file*, orvek::poll_table_struct*) { return orvek::EPOLLIN; }

// A key names slot *key; keyless types use slot 0 as a one-value queue.
inline orvek::u32 tmap_slot(const bpf_map* map, const void* key)
{
    return key ? *static_cast<const orvek::u32*>(key) : 0;
}

inline void* tmap_lookup(bpf_map* map, void* key)
{
    orvek::u32 i = tmap_slot(map, key);
    if (i >= map->max_entries || !tmap_of(map)->present[i])
        return nullptr;
    if (counts.vanish_key == int(i)) {
        counts.vanish_key = -1;
        return nullptr;
    }
    return tmap_of(map)->values + size_t(i) * map->value_size;
}

inline long tmap_update(bpf_map* map, void* key, void* value, orvek::u64 flags)
{
    counts.updates++;
    counts.writer_seen = orvek::bpf_map_write_active(map);
    orvek::u32 i = tmap_slot(map, key);
    if (i >= map->max_entries)
        return -E2BIG;
    bool& here = tmap_of(map)->present[i];
    if ((flags == 1 && here) || (flags == 2 && !here))
        return flags == 1 ? -EEXIST : -ENOENT;
    std::memcpy(tmap_of(map)->values + size_t(i) * map->value_size, value, map->value_size);
    here = true;
    return 0;
}

inline long tmap_delete(bpf_map* map, void* key)
{
    orvek::u32 i = tmap_slot(map, key);
    if (i >= map->max_entries || !tmap_of(map)->present[i])
        return -ENOENT;
    tmap_of(map)->present[i] = false;
    return 0;
}

inline int tmap_get_next_key(bpf_map* map, void* key, void* next_key)
{
    orvek::u32 i = key ? *static_cast<orvek::u32*>(key) + 1 : 0;
    for (; i < map->max_entries; i++) {
        if (tmap_of(map)->present[i]) {
            *static_cast<orvek::u32*>(next_key) = i;
            return 0;
        }
    }
    return -ENOENT;
}

inline int tmap_lookup_and_delete(bpf_map* map, void* key, void* value, orvek::u64)
{
    void* v = tmap_lookup(map, key);
    if (!v)
        return -ENOENT;
    std::memcpy(value, v, map->value_size);
    return int(tmap_delete(map, key));
}

inline long tmap_push(bpf_map* map, void* value, orvek::u64 flags) { return tmap_update(map, nullptr, value, flags); }
inline long tmap_peek(bpf_map* map, void* value)
{
    void* v = tmap_lookup(map, nullptr);
    if (!v)
        return -ENOENT;
    std::memcpy(value, v, map->value_size);
    return 0;
}
inline long tmap_pop(bpf_map* map, void* value)
{
    long err = tmap_peek(map, value);
    if (!err)
        tmap_of(map)->present[0] = false;
    return err;
}

inline const orvek::bpf_map_ops tmap_ops = {
    .map_alloc_check = tmap_alloc_check,
    .map_alloc = tmap_alloc,
    .map_release = tmap_release,
    .map_free = tmap_free,
    .map_get_next_key = tmap_get_next_key,
    .map_release_uref = tmap_release_uref,
    .map_lookup_batch = orvek::generic_map_lookup_batch,
    .map_lookup_and_delete_elem = tmap_lookup_and_delete,
    .map_update_batch = orvek::generic_map_update_batch,
    .map_delete_batch = orvek::generic_map_delete_batch,
    .map_lookup_elem = tmap_lookup,
    .map_update_elem = tmap_update,
    .map_delete_elem = tmap_delete,
    .map_push_elem = tmap_push,
    .map_pop_elem = tmap_pop,
    .map_peek_elem = tmap_peek,
    .map_poll = tmap_poll,
    .map_mem_usage = tmap_mem_usage,
};

// The test type stands in for these numbers; the others keep the table's.
constexpr unsigned TEST_TYPES[] = {1, 2, 9, 14, 22, 26, 30};

struct Maps : ::testing::Test {
    int saved_sysctl;
    std::vector<int> open_fds;
    void SetUp() override
    {
        for (unsigned t : TEST_TYPES)
            map_types[t] = &tmap_ops;
        counts = {};
        counts.vanish_key = -1;
        saved_sysctl = orvek::sysctl_unprivileged_bpf_disabled;
    }
    void TearDown() override
    {
        for (int fd : open_fds)
            orvek::host_syscall(6, unsigned(fd));  // close
        wq_boot::run_queued_work();
        for (unsigned t : TEST_TYPES)
            map_types[t] = nullptr;
        orvek::sysctl_unprivileged_bpf_disabled = saved_sysctl;
        EXPECT_EQ(counts.alloc, counts.free) << "every allocated map is freed";
    }
    long create(const bpf_attr& a)
    {
        long fd = bpf(orvek::BPF_MAP_CREATE, a);
        if (fd >= 0)
            open_fds.push_back(int(fd));
        return fd;
    }
    void close_fd(int fd)
    {
        ASSERT_EQ(orvek::host_syscall(6, unsigned(fd)), 0);
        std::erase(open_fds, fd);
    }
};

inline bpf_attr array_attr(unsigned type = orvek::BPF_MAP_TYPE_ARRAY)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_create.map_type = type;
    a.map_create.key_size = 4;
    a.map_create.value_size = 8;
    a.map_create.max_entries = 4;
    return a;
}

// The map behind a descriptor, without keeping a reference.
inline bpf_map* map_of(int fd)
{
    bpf_map* map = orvek::bpf_map_get(unsigned(fd));
    if (orvek::IS_ERR(map))
        return nullptr;
    orvek::bpf_map_put(map);
    return map;
}

}  // namespace bpf_test
