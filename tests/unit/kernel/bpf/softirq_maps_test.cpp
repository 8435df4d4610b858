// Soft interrupts against system calls on the same map: the simulated
// board's enable-point probe raises an interrupt at one chosen point where a
// command enables interrupts, and the tasklet it schedules changes the map
// with the calls a program's helpers make. Every point of the command is
// tried in turn: a delete batch returns each element once and loses none, a
// next-key walk misses no key that stayed, an LRU update that pops a free
// element and the softirq's own update both succeed. (Ring reservations
// are interrupted the same way in ringbuf_test.cpp.)
#include <map>
#include <set>

#include <orvek/rcupdate.h>

#include "irq_points.h"
#include "real_maps.h"

namespace bpf_softirq_maps_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

constexpr unsigned HASH = orvek::BPF_MAP_TYPE_HASH;
constexpr unsigned LRU_HASH = orvek::BPF_MAP_TYPE_LRU_HASH;

// ---- The softirq's changes, as a program's helper calls make them ------------------------------

orvek::bpf_map* victim_map;
u32 delete_key, insert_key;
long delete_result, insert_result;

void delete_and_insert()
{
    orvek::rcu_read_lock();
    delete_result = victim_map->ops->map_delete_elem(victim_map, &delete_key);
    u64 value = insert_key;
    insert_result = victim_map->ops->map_update_elem(victim_map, &insert_key, &value, orvek::BPF_ANY);
    orvek::rcu_read_unlock();
}

void insert_only()
{
    orvek::rcu_read_lock();
    u64 value = insert_key;
    insert_result = victim_map->ops->map_update_elem(victim_map, &insert_key, &value, orvek::BPF_ANY);
    orvek::rcu_read_unlock();
}

struct SoftirqMaps : RealMaps {
    long filled(unsigned type, u32 max_entries, u32 n)
    {
        long fd = create(map_attr(type, 4, 8, max_entries));
        EXPECT_GE(fd, 0);
        for (u32 k = 0; k < n; k++)
            EXPECT_EQ(map_update(fd, u32_bytes(k), u64_bytes(k)), 0);
        return fd;
    }
    // The keys the map holds, by a walk with nothing interrupting it.
    std::multiset<u32> keys_of(long fd)
    {
        std::multiset<u32> keys;
        bytes next(4);
        long r = map_next_key(fd, nullptr, next);
        while (r == 0) {
            u32 k;
            std::memcpy(&k, next.data(), 4);
            keys.insert(k);
            bytes cur = next;
            r = map_next_key(fd, &cur, next);
        }
        EXPECT_EQ(r, -ENOENT);
        return keys;
    }
    // BPF_MAP_LOOKUP_AND_DELETE_BATCH in calls of count elements until the
    // map reports the end: the keys returned, in order.
    std::vector<u32> delete_batches(long fd, u32 count)
    {
        std::vector<u32> out;
        bool resume = false;
        for (int calls = 0; calls < 1000; calls++) {
            orvek::bpf_attr a{};
            a.batch.map_fd = unsigned(fd);
            a.batch.count = count;
            a.batch.in_batch = resume ? RBIN : 0;
            a.batch.out_batch = RBOUT;
            a.batch.keys = RKEYS;
            a.batch.values = RVALS;
            long r = bpf(orvek::BPF_MAP_LOOKUP_AND_DELETE_BATCH, a);
            orvek::bpf_attr back;
            get_bytes(UBASE, &back, sizeof back);
            EXPECT_TRUE(r == 0 || r == -ENOENT || r == -ENOSPC) << r;
            if (r == -ENOSPC) {
                count *= 2;  // a bucket larger than the count
                continue;
            }
            std::vector<u32> keys(back.batch.count);
            if (!keys.empty())
                get_bytes(RKEYS, keys.data(), keys.size() * 4);
            out.insert(out.end(), keys.begin(), keys.end());
            if (r == -ENOENT)
                return out;
            u32 pos;
            get_bytes(RBOUT, &pos, 4);
            put_bytes(RBIN, &pos, 4);
            resume = true;
        }
        ADD_FAILURE() << "the batches did not end";
        return out;
    }
};

TEST_F(SoftirqMaps, ADeleteBatchReturnsEachElementOnceWhateverTheSoftirqChanges)
{
    constexpr u32 N = 48;
    // The points of an uninterrupted run.
    long fd = filled(HASH, 128, N);
    int total = irq_points::with_interrupt_at(-1, [&] { delete_batches(fd, 5); });
    close_fd(fd);
    ASSERT_GT(total, 10);
    int fired = 0;
    for (int at = 0; at < total; at++) {
        fd = filled(HASH, 128, N);
        victim_map = real_map(fd);
        delete_key = u32(at) % N;
        insert_key = 1000 + u32(at);
        delete_result = insert_result = 1;
        irq_points::softirq_action = delete_and_insert;
        std::vector<u32> returned;
        irq_points::with_interrupt_at(at, [&] { returned = delete_batches(fd, 5); });
        irq_points::softirq_action = nullptr;
        if (!irq_points::softirq_ran) {
            close_fd(fd);
            continue;  // the run passed fewer points this time
        }
        fired++;
        ASSERT_EQ(insert_result, 0) << at;
        ASSERT_TRUE(delete_result == 0 || delete_result == -ENOENT) << at;
        std::multiset<u32> got(returned.begin(), returned.end());
        std::multiset<u32> left = keys_of(fd);
        for (u32 k : got)
            EXPECT_EQ(got.count(k), 1u) << "returned twice: " << k << " at point " << at;
        // Every key is returned, left in the map, or deleted by the softirq:
        // exactly one of these.
        for (u32 k = 0; k < N; k++) {
            size_t where = got.count(k) + left.count(k) + (k == delete_key && delete_result == 0);
            EXPECT_EQ(where, 1u) << "key " << k << " at point " << at;
        }
        EXPECT_EQ(got.count(insert_key) + left.count(insert_key), 1u) << "the softirq's key, at point " << at;
        EXPECT_EQ(got.size() + left.size(), N + 1 - (delete_result == 0)) << at;
        close_fd(fd);
    }
    EXPECT_GT(fired, total / 2);
}

TEST_F(SoftirqMaps, ANextKeyWalkMissesNoKeyThatStayed)
{
    constexpr u32 N = 40;
    long fd = filled(HASH, 128, N);
    int total = irq_points::with_interrupt_at(-1, [&] { keys_of(fd); });
    close_fd(fd);
    ASSERT_GT(total, 10);
    for (int at = 0; at < total; at++) {
        fd = filled(HASH, 128, N);
        victim_map = real_map(fd);
        delete_key = u32(at * 7) % N;
        insert_key = 2000 + u32(at);
        irq_points::softirq_action = delete_and_insert;
        std::multiset<u32> walked;
        irq_points::with_interrupt_at(at, [&] { walked = keys_of(fd); });
        irq_points::softirq_action = nullptr;
        for (u32 k = 0; k < N; k++)
            if (k != delete_key || !irq_points::softirq_ran) {
                EXPECT_GE(walked.count(k), 1u) << "key " << k << " missed, point " << at;
            }
        close_fd(fd);
    }
}

TEST_F(SoftirqMaps, AnLruUpdateAndASoftirqUpdateBothGetAnElement)
{
    constexpr u32 N = 32;
    long fd = filled(LRU_HASH, N, N);
    int total = irq_points::with_interrupt_at(-1, [&] { EXPECT_EQ(map_update(fd, u32_bytes(500), u64_bytes(500)), 0); });
    close_fd(fd);
    ASSERT_GT(total, 3);
    int fired = 0;
    for (int at = 0; at < total; at++) {
        fd = filled(LRU_HASH, N, N);
        victim_map = real_map(fd);
        insert_key = 3000 + u32(at);
        insert_result = 1;
        irq_points::softirq_action = insert_only;
        long r = 1;
        irq_points::with_interrupt_at(at, [&] { r = map_update(fd, u32_bytes(500), u64_bytes(500)); });
        irq_points::softirq_action = nullptr;
        EXPECT_EQ(r, 0) << at;
        if (irq_points::softirq_ran) {
            fired++;
            EXPECT_EQ(insert_result, 0) << "the softirq's update evicts too, point " << at;
        }
        bytes v(8);
        EXPECT_EQ(map_lookup(fd, u32_bytes(500), v), 0) << "the system call's key stays, point " << at;
        std::multiset<u32> keys = keys_of(fd);
        EXPECT_LE(keys.size(), N) << at;
        for (u32 k : keys)
            EXPECT_EQ(keys.count(k), 1u) << at;
        close_fd(fd);
    }
    EXPECT_GT(fired, 0);
}

}  // namespace
}  // namespace bpf_softirq_maps_tests
