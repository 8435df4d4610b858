// Hash maps through bpf(): random command sequences on each type, with
// and without preallocation and with several key sizes, against a model
// map; the creation checks; the full-table rules; next-key walks; batches
// with their resume positions; for-each; and LRU eviction.
#include <orvek/bpf_map_types.h>
#include <orvek/capability_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "real_maps.h"

namespace bpf_hashtab_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

constexpr unsigned HASH = orvek::BPF_MAP_TYPE_HASH;
constexpr unsigned PERCPU_HASH = orvek::BPF_MAP_TYPE_PERCPU_HASH;
constexpr unsigned LRU_HASH = orvek::BPF_MAP_TYPE_LRU_HASH;
constexpr unsigned LRU_PERCPU_HASH = orvek::BPF_MAP_TYPE_LRU_PERCPU_HASH;
constexpr unsigned NO_PREALLOC = orvek::BPF_F_NO_PREALLOC;

// Commands exchange data with the test through fixed user addresses: keys at RKEYS, values at
// RVALS, the resume position in at RBIN and out at RBOUT. Each batch call overwrites what the one
// before it left there, so results have to be copied out before the next call.
struct Hashes : RealMaps {
    // A batch command; count in and out through *count, the resume
    // position through RBIN / RBOUT.
    long batch(int cmd, long fd, u32* count, bool resume, u64 elem_flags = 0)
    {
        orvek::bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.batch.map_fd = unsigned(fd);
        a.batch.count = *count;
        // A zero in_batch starts at the first bucket. With resume set, the caller must already
        // have put the position at RBIN; nothing here copies it over from RBOUT.
        a.batch.in_batch = resume ? RBIN : 0;
        a.batch.out_batch = RBOUT;
        a.batch.keys = RKEYS;
        a.batch.values = RVALS;
        a.batch.elem_flags = elem_flags;
        long r = bpf(cmd, a);
        orvek::bpf_attr back;
        // The count comes back in the user copy of the attributes at UBASE, not in the local one.
        // It is read whatever the result, since callers also check the count after -ENOSPC and
        // -ENOENT.
        get_bytes(UBASE, &back, sizeof(back));
        *count = back.batch.count;
        return r;
    }
    // Every element through batches of the command, count per call from
    // counts (grown when a bucket does not fit).
    std::map<bytes, bytes> batch_all(int cmd, long fd, u32 key_size, u32 value_size, std::mt19937& rng)
    {
        std::map<bytes, bytes> seen;
        bool resume = false;
        // The cap turns a walk that makes no progress into a test failure instead of a hang. It
        // also bounds the retries: a bucket holding three elements is refused until a draw of
        // three or more comes up.
        for (int calls = 0; calls < 1000; calls++) {
            u32 want = 1 + rng() % 6;
            u32 count = want;
            long r = batch(cmd, fd, &count, resume);
            EXPECT_TRUE(r == 0 || r == -ENOENT || r == -ENOSPC) << r;
            // Neither RBIN nor resume is touched here, so the retry asks for the same bucket again
            // with a freshly drawn count.
            if (r == -ENOSPC) {
                EXPECT_EQ(count, 0u);
                continue;  // a bigger count next time
            }
            EXPECT_LE(count, want);
            bytes keys(count * key_size), vals(count * value_size);
            // The last call may report the end with no elements at all; the vectors are then empty
            // and there is nothing to copy.
            if (count) {
                get_bytes(RKEYS, keys.data(), keys.size());
                get_bytes(RVALS, vals.data(), vals.size());
            }
            for (u32 i = 0; i < count; i++) {
                bytes k(keys.begin() + i * key_size, keys.begin() + (i + 1) * key_size);
                bytes v(vals.begin() + i * value_size, vals.begin() + (i + 1) * value_size);
                EXPECT_TRUE(seen.emplace(k, v).second) << "each element once";
            }
            // The end is tested only after the elements are stored, because -ENOENT can come
            // together with a last portion of data. Returning earlier would lose those elements.
            if (r == -ENOENT)
                return seen;
            // The position is a four-byte bucket number. It is carried from the output slot to the
            // input slot only after a successful call, which is what moves the walk forward.
            bytes pos(4);
            get_bytes(RBOUT, pos.data(), 4);
            put_bytes(RBIN, pos.data(), 4);
            resume = true;
        }
        ADD_FAILURE() << "the walk did not end";
        return seen;
    }
};

bytes random_bytes(std::mt19937& rng, size_t n)
{
    bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

struct hash_case {
    unsigned type;
    unsigned flags;
};

// Random updates (every flag value and some bad ones), lookups, deletes,
// lookup-and-deletes, next-key walks and batches against a model. LRU
// maps keep one element free, so nothing is evicted.
TEST_F(Hashes, RandomCommandsMatchAModel)
{
    // LRU types appear without NO_PREALLOC because creation refuses that pair, as CreationChecks
    // shows. BPF_F_NO_COMMON_LRU gets a row of its own since its eviction rule, and so its key
    // pool, differs.
    const hash_case cases[] = {{HASH, 0},         {HASH, NO_PREALLOC},        {PERCPU_HASH, 0},
                               {PERCPU_HASH, NO_PREALLOC}, {LRU_HASH, 0}, {LRU_PERCPU_HASH, 0},
                               {LRU_HASH, orvek::BPF_F_NO_COMMON_LRU}};
    // The fixed seed makes the choice of sizes, keys and commands repeat from run to run, so a
    // reported step can be found again.
    std::mt19937 rng(77);
    for (const auto& c : cases) {
        for (u32 key_size : {1u, 4u, 7u, 16u}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " flags " << c.flags << " key " << key_size);
            const bool lru = c.type == LRU_HASH || c.type == LRU_PERCPU_HASH;
            const bool percpu = c.type == PERCPU_HASH || c.type == LRU_PERCPU_HASH;
            const u32 max_entries = 3 + rng() % 30;
            // Five bytes is deliberately not a multiple of eight: per-CPU values are rounded up to
            // whole words, so the commands carry 8 bytes for the one CPU present. Plain values use
            // the same size on both sides.
            const u32 value_size = percpu ? 5 : 8;
            const u32 vsize = percpu ? 8 : value_size;  // as the commands see it
            long fd = create(map_attr(c.type, key_size, value_size, max_entries, c.flags));
            ASSERT_GE(fd, 0);
            // The key pool: more keys than room, unless LRU. A common LRU
            // refills a CPU's free list by its free target (half the
            // entries here) and evicts when fewer are free; the per-CPU LRU
            // evicts only when none is free. An update of a present key
            // holds one more element while it runs.
            u32 lru_room = (c.flags & orvek::BPF_F_NO_COMMON_LRU) ? max_entries : max_entries - max_entries / 2;
            // With max_entries 10, a plain hash gets 14 keys, so the full-table error is reached.
            // A common LRU has room for 10 - 5 = 5 and gets 4 keys, a per-CPU LRU gets 9. The one
            // key held back leaves the spare element that replacing a present key needs. A larger
            // LRU pool would evict elements the model still holds.
            u32 pool_size = lru ? lru_room - 1 : max_entries + 4;
            if (key_size == 1)
                pool_size = std::min(pool_size, 200u);
            // The set drops duplicate draws, so the pool has exactly pool_size different keys.
            // One-byte keys have only 256 values, which is why their pool size is capped: the loop
            // could not end if it asked for more.
            std::set<bytes> pool_set;
            while (pool_set.size() < pool_size)
                pool_set.insert(random_bytes(rng, key_size));
            std::vector<bytes> pool(pool_set.begin(), pool_set.end());
            std::map<bytes, bytes> model;
            for (int step = 0; step < campaign_steps(600); step++) {
                const bytes& key = pool[rng() % pool.size()];
                // Presence is taken from the model before the command runs, and each expected
                // result below is derived from it.
                bool here = model.count(key);
                switch (rng() % 7) {
                case 0:
                case 1: {
                    // Valid flags 0, 1 and 2 are listed twice so that most updates are well
                    // formed. 1ull << 32 has an empty low half: code that cut the flags to 32 bits
                    // would see 0 and accept it.
                    static const u64 flag_values[] = {0, 1, 2, 0, 1, 2, 3, 4, 8, 1ull << 32};
                    u64 flags = flag_values[rng() % std::size(flag_values)];
                    bytes v = random_bytes(rng, vsize);
                    long want;
                    // The order of these tests is the order of precedence expected of the map: bad
                    // flags first, then presence, then room. For example, BPF_EXIST with an absent
                    // key on a full map gives -ENOENT, not -E2BIG, and a present key can be
                    // replaced even when the map is full.
                    if (flags & orvek::BPF_F_LOCK)
                        want = -EINVAL;  // no value holds a spin lock
                    else if (flags > 2)
                        want = -EINVAL;
                    else if (here && flags == 1)
                        want = -EEXIST;
                    else if (!here && flags == 2)
                        want = -ENOENT;
                    else if (!here && model.size() == max_entries)
                        want = -E2BIG;
                    else
                        want = 0;
                    // The model changes only when the update succeeds, so later lookups and walks
                    // also prove that a refused update left the map as it was.
                    ASSERT_EQ(map_update(fd, key, v, flags), want) << "step " << step << " flags " << flags;
                    if (want == 0)
                        model[key] = v;
                    break;
                }
                case 2: {
                    bytes v(vsize);
                    long r = map_lookup(fd, key, v);
                    ASSERT_EQ(r, here ? 0 : -ENOENT) << "step " << step;
                    if (here) {
                        ASSERT_EQ(v, model[key]);
                    }
                    break;
                }
                case 3:
                    ASSERT_EQ(map_delete(fd, key), here ? 0 : -ENOENT) << "step " << step;
                    model.erase(key);
                    break;
                // The value must be handed out and the element removed by one command; erasing it
                // from the model makes later steps check the removal.
                case 4: {
                    bytes v(vsize);
                    long r = map_value_cmd(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, key, v);
                    ASSERT_EQ(r, here ? 0 : -ENOENT) << "step " << step;
                    if (here) {
                        ASSERT_EQ(v, model[key]);
                        model.erase(key);
                    }
                    break;
                }
                case 5: {
                    // A whole next-key walk sees each key once.
                    std::set<bytes> walked;
                    bytes next(key_size);
                    long r = map_next_key(fd, nullptr, next);
                    while (r == 0) {
                        ASSERT_TRUE(walked.insert(next).second);
                        // The current key is copied so that the key passed in and the buffer being
                        // filled are separate objects.
                        bytes cur = next;
                        r = map_next_key(fd, &cur, next);
                    }
                    ASSERT_EQ(r, -ENOENT);
                    std::set<bytes> want;
                    for (auto& [k, v] : model)
                        want.insert(k);
                    ASSERT_EQ(walked, want);
                    break;
                }
                default: {
                    // About one batch walk in three also deletes. Both kinds must return the full
                    // contents, so the comparison comes before the model is cleared.
                    bool del = rng() % 3 == 0;
                    auto got = batch_all(del ? orvek::BPF_MAP_LOOKUP_AND_DELETE_BATCH : orvek::BPF_MAP_LOOKUP_BATCH,
                                         fd, key_size, vsize, rng);
                    ASSERT_EQ(got, model) << "step " << step << (del ? " (delete)" : "");
                    if (del)
                        model.clear();
                }
                }
            }
            // What the map counts is what the model holds.
            orvek::bpf_map* map = real_map(fd);
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(*map->elem_count, orvek::s64(model.size()));
            close_fd(fd);
        }
    }
}

TEST_F(Hashes, CreationChecks)
{
    struct {
        const char* name;
        // The size limit counts the 24-byte element header: 4 + 0x7fffe3 + 24 is 0x7fffff, just
        // under 8 MiB, and one byte more reaches it. The overflowing row adds 0xffffffff and 2,
        // which is 1 in 32 bits, so the sum has to be made in a wider type to be refused. In the
        // last two rows the bucket count is the problem: 0x80000001 has no power of two above it
        // in 32 bits, and 2^30 buckets of a pointer each exceed a 32-bit byte size.
        unsigned type, key_size, value_size, max_entries, flags;
        bool sys_admin;
        // Zero means that creation must give a descriptor; otherwise it is the exact error
        // expected.
        long err;
    } cases[] = {
        {"plain", HASH, 4, 8, 4, 0, true, 0},
        {"zero seed", HASH, 4, 8, 4, orvek::BPF_F_ZERO_SEED, true, 0},
        {"zero seed without CAP_SYS_ADMIN", HASH, 4, 8, 4, orvek::BPF_F_ZERO_SEED, false, -EPERM},
        {"unknown flag", HASH, 4, 8, 4, 0x20, true, -EINVAL},
        {"mappable", HASH, 4, 8, 4, orvek::BPF_F_MMAPABLE, true, -EINVAL},
        {"both program access flags", HASH, 4, 8, 4, orvek::BPF_F_RDONLY_PROG | orvek::BPF_F_WRONLY_PROG, true,
         -EINVAL},
        {"LRU without preallocation", LRU_HASH, 4, 8, 4, NO_PREALLOC, true, -orvek::ENOTSUPP},
        {"per-CPU lists on a plain hash", HASH, 4, 8, 4, orvek::BPF_F_NO_COMMON_LRU, true, -EINVAL},
        {"per-CPU lists on an LRU", LRU_HASH, 4, 8, 4, orvek::BPF_F_NO_COMMON_LRU, true, 0},
        {"no entries", HASH, 4, 8, 0, 0, true, -EINVAL},
        {"no key", HASH, 0, 8, 4, 0, true, -EINVAL},
        {"no value", HASH, 4, 0, 4, 0, true, -EINVAL},
        {"key and value at the limit", HASH, 4, 0x7fffe3, 1, NO_PREALLOC, true, 0},
        {"key and value past the limit", HASH, 4, 0x7fffe4, 1, NO_PREALLOC, true, -E2BIG},
        {"key and value overflowing", HASH, 0xffffffffu, 2, 1, NO_PREALLOC, true, -E2BIG},
        {"per-CPU 32768", PERCPU_HASH, 4, 32768, 1, 0, true, 0},
        {"per-CPU 32769", PERCPU_HASH, 4, 32769, 1, 0, true, -E2BIG},
        {"more than 2^31 entries", HASH, 4, 8, 0x80000001u, NO_PREALLOC, true, -E2BIG},
        {"2^30 buckets", HASH, 4, 8, 0x40000000u, NO_PREALLOC, true, -E2BIG},
    };
    for (auto& c : cases) {
        // The pointer is declared outside the if so that the reduced capability set still holds
        // during create() and ends with this row.
        std::unique_ptr<with_caps> caps;
        if (!c.sys_admin)
            caps = std::make_unique<with_caps>(std::initializer_list<int>{orvek::CAP_BPF});
        long fd = create(map_attr(c.type, c.key_size, c.value_size, c.max_entries, c.flags));
        if (c.err)
            EXPECT_EQ(fd, c.err) << c.name;
        else
            EXPECT_GE(fd, 0) << c.name;
    }
}

TEST_F(Hashes, FullTablesRefuseNewKeysButTakeReplacements)
{
    // Both ways of getting elements are tried, since a preallocated map runs out of pool elements
    // while the other has to enforce the limit by counting.
    for (unsigned flags : {0u, NO_PREALLOC}) {
        long fd = create(map_attr(HASH, 4, 8, 2, flags));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(map_update(fd, u32_bytes(1), u64_bytes(10)), 0);
        EXPECT_EQ(map_update(fd, u32_bytes(2), u64_bytes(20)), 0);
        EXPECT_EQ(map_update(fd, u32_bytes(3), u64_bytes(30)), -E2BIG) << flags;
        // Key 2 is already present, so the number of elements stays at two and the limit does not
        // apply.
        EXPECT_EQ(map_update(fd, u32_bytes(2), u64_bytes(21)), 0) << "replacement while full";
        EXPECT_EQ(map_update(fd, u32_bytes(2), u64_bytes(22), orvek::BPF_EXIST), 0);
        bytes v(8);
        ASSERT_EQ(map_lookup(fd, u32_bytes(2), v), 0);
        EXPECT_EQ(v, u64_bytes(22));
        ASSERT_EQ(map_delete(fd, u32_bytes(1)), 0);
        // No grace period is waited for after the delete: the freed place must be usable by the
        // very next update.
        EXPECT_EQ(map_update(fd, u32_bytes(3), u64_bytes(30)), 0) << "room again";
    }
}

// The number of buckets is read from outside through the resume position: a walk that reaches the
// end leaves the position one past the last bucket, which equals the count. Five entries round up
// to 8, and one entry stays at 1.
TEST_F(Hashes, BucketCountIsThePowerOfTwoAtOrAboveMaxEntries)
{
    // max_entries 5: keys whose hashes differ only above bit 2 share a
    // bucket of 8, which the batch returns whole.
    long fd = create(map_attr(HASH, 4, 8, 5, orvek::BPF_F_ZERO_SEED));
    ASSERT_GE(fd, 0);
    u32 count = 5;
    // Empty map: every bucket visited, nothing returned, the end reported.
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, &count, false), -ENOENT);
    EXPECT_EQ(count, 0u);
    bytes pos(4);
    get_bytes(RBOUT, pos.data(), 4);
    EXPECT_EQ(pos, u32_bytes(8)) << "eight buckets";
    long one = create(map_attr(HASH, 4, 8, 1));
    ASSERT_GE(one, 0);
    count = 1;
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, one, &count, false), -ENOENT);
    get_bytes(RBOUT, pos.data(), 4);
    EXPECT_EQ(pos, u32_bytes(1)) << "one bucket";
    // A position past the last bucket.
    put_bytes(RBIN, u32_bytes(1).data(), 4);
    // The count is both input and output, and the previous call left 0 in it. Without setting it
    // again the call would ask for nothing and return 0 instead of -ENOENT.
    count = 1;
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, one, &count, true), -ENOENT);
}

// Two keys in one bucket: a batch with room for one gives -ENOSPC and
// count 0, room for two gives both.
TEST_F(Hashes, ABatchReturnsBucketsWhole)
{
    long fd = create(map_attr(HASH, 4, 8, 2, orvek::BPF_F_ZERO_SEED));
    ASSERT_GE(fd, 0);
    bool found = false;
    // Two entries give two buckets, so the loop looks for a key that lands beside key 0. The zero
    // seed fixes the hash, so the same key is found on every run.
    for (u32 k = 1; k < 64 && !found; k++) {
        ASSERT_EQ(map_update(fd, u32_bytes(0), u64_bytes(0)), 0);
        ASSERT_EQ(map_update(fd, u32_bytes(k), u64_bytes(k)), 0);
        u32 count = 1;
        long r = batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, &count, false);
        if (r == -ENOSPC) {
            found = true;
            EXPECT_EQ(count, 0u);
            count = 2;
            // Both elements sit in one bucket, so a call with room for two takes everything and
            // reports the end at once.
            EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, &count, false), -ENOENT);
            EXPECT_EQ(count, 2u);
            count = 2;
            EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_AND_DELETE_BATCH, fd, &count, false), -ENOENT);
            EXPECT_EQ(count, 2u);
            bytes next(4);
            EXPECT_EQ(map_next_key(fd, nullptr, next), -ENOENT) << "emptied";
        } else {
            ASSERT_EQ(r, 0) << "one bucket of one, the other bucket left";
            ASSERT_EQ(count, 1u);
            // The keys did not share a bucket, so both are removed and the next candidate again
            // starts from an empty map. Otherwise the two-entry map would be full and refuse it.
            ASSERT_EQ(map_delete(fd, u32_bytes(0)), 0);
            ASSERT_EQ(map_delete(fd, u32_bytes(k)), 0);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Hashes, BatchFlagChecks)
{
    long fd = create(map_attr(HASH, 4, 8, 4));
    ASSERT_GE(fd, 0);
    // The count is set before each call because batch() overwrites it. A nonzero count matters for
    // the flag checks, as a count of 0 is answered with success.
    u32 count = 4;
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, &count, false, orvek::BPF_F_LOCK), -EINVAL);
    count = 4;
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, &count, false, 1), -EINVAL);
    count = 0;
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, &count, false), 0) << "count 0: nothing";
}

TEST_F(Hashes, NextKeyOfADeletedKeyStartsOver)
{
    long fd = create(map_attr(HASH, 4, 8, 16));
    ASSERT_GE(fd, 0);
    for (u32 k = 0; k < 10; k++)
        ASSERT_EQ(map_update(fd, u32_bytes(k), u64_bytes(k)), 0);
    bytes first(4), next(4);
    ASSERT_EQ(map_next_key(fd, nullptr, first), 0);
    // Key 42 was never inserted; to the map that looks the same as a key deleted during a walk,
    // and both restart from the first element.
    bytes gone = u32_bytes(42);
    ASSERT_EQ(map_next_key(fd, &gone, next), 0);
    EXPECT_EQ(next, first);
}

TEST_F(Hashes, ZeroSeedWalksInTheSameOrderEveryTime)
{
    // Two separate maps get the same keys in the same order. With a random seed their bucket order
    // would normally differ, so equal lists show that the seed is fixed.
    std::vector<bytes> orders[2];
    for (auto& order : orders) {
        long fd = create(map_attr(HASH, 4, 8, 64, orvek::BPF_F_ZERO_SEED));
        ASSERT_GE(fd, 0);
        for (u32 k = 0; k < 40; k++)
            ASSERT_EQ(map_update(fd, u32_bytes(k * 7919), u64_bytes(k)), 0);
        bytes next(4);
        long r = map_next_key(fd, nullptr, next);
        while (r == 0) {
            order.push_back(next);
            bytes cur = next;
            r = map_next_key(fd, &cur, next);
        }
        close_fd(fd);
    }
    // The size check keeps the comparison below from passing on two empty or cut-short walks.
    EXPECT_EQ(orders[0].size(), 40u);
    EXPECT_EQ(orders[0], orders[1]);
}

TEST_F(Hashes, PerCpuValuesAreRoundedWholeWords)
{
    long fd = create(map_attr(PERCPU_HASH, 4, 5, 4));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(orvek::bpf_map_value_size(real_map(fd)), 8u);
    bytes w = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(map_update(fd, u32_bytes(9), w), 0);
    bytes v(8);
    ASSERT_EQ(map_lookup(fd, u32_bytes(9), v), 0);
    EXPECT_EQ(v, w);
    orvek::bpf_map* map = real_map(fd);
    u32 key = 9;
    void* mine = map->ops->map_lookup_elem(map, &key);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(std::memcmp(mine, w.data(), 8), 0);
    // The plain lookup gives the running CPU's value, here the same pointer as for CPU 0. CPU 1
    // does not exist, so asking for it gives null instead of an address outside the value.
    EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 0), mine);
    EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 1), nullptr);
}

struct each_state {
    orvek::bpf_map* map;
    std::vector<u32> keys;
    bool delete_each;
};

// The callback has the five-word form of a program callback, with pointers passed as u64; the
// fourth argument is the context given to the walk. Returning 0 continues the walk.
u64 each_cb(u64 map, u64 key, u64, u64 ctx, u64)
{
    auto* s = reinterpret_cast<each_state*>(uintptr_t(ctx));
    // The key is copied to the stack first, because it is still needed for the delete, which takes
    // the element holding the original out of the table.
    u32 k = *reinterpret_cast<u32*>(uintptr_t(key));
    s->keys.push_back(k);
    if (s->delete_each) {
        EXPECT_EQ(s->map->ops->map_delete_elem(s->map, &k), 0);
    }
    return 0;
}

TEST_F(Hashes, ForEachMayDeleteTheElementItStandsOn)
{
    long fd = create(map_attr(HASH, 4, 8, 8, NO_PREALLOC));
    ASSERT_GE(fd, 0);
    for (u32 k = 0; k < 6; k++)
        ASSERT_EQ(map_update(fd, u32_bytes(k), u64_bytes(k)), 0);
    orvek::bpf_map* map = real_map(fd);
    each_state s{map, {}, true};
    // The walk and the deletes made from its callback run inside one RCU read section, which the
    // walk's traversal of the bucket lists relies on.
    orvek::rcu_read_lock();
    EXPECT_EQ(map->ops->map_for_each_callback(map, reinterpret_cast<void*>(each_cb), &s, 0), 6);
    orvek::rcu_read_unlock();
    // The visiting order follows the seeded hash, so the keys are sorted before comparing.
    std::sort(s.keys.begin(), s.keys.end());
    EXPECT_EQ(s.keys, (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    bytes next(4);
    EXPECT_EQ(map_next_key(fd, nullptr, next), -ENOENT);
    EXPECT_EQ(map->ops->map_for_each_callback(map, reinterpret_cast<void*>(each_cb), &s, 2), -EINVAL);
}

// ---- LRU ----------------------------------------------------------------------------------------------

TEST_F(Hashes, LruEvictsAnElementNotLookedUpRecently)
{
    for (unsigned flags : {0u, unsigned(orvek::BPF_F_NO_COMMON_LRU)}) {
        long fd = create(map_attr(LRU_HASH, 4, 8, 2, flags));
        ASSERT_GE(fd, 0);
        orvek::bpf_map* map = real_map(fd);
        ASSERT_EQ(map_update(fd, u32_bytes(1), u64_bytes(1)), 0);
        ASSERT_EQ(map_update(fd, u32_bytes(2), u64_bytes(2)), 0);
        // A program's lookup marks key 1; the system call's does not.
        u32 k = 1;
        ASSERT_NE(map->ops->map_lookup_elem(map, &k), nullptr);
        // The map holds two elements, so one has to go. Key 1 carries the mark and gets another
        // chance; key 2 has none and is the one evicted.
        ASSERT_EQ(map_update(fd, u32_bytes(3), u64_bytes(3)), 0) << "a third key evicts";
        bytes v(8);
        EXPECT_EQ(map_lookup(fd, u32_bytes(1), v), 0) << flags;
        EXPECT_EQ(map_lookup(fd, u32_bytes(2), v), -ENOENT) << flags;
        EXPECT_EQ(map_lookup(fd, u32_bytes(3), v), 0) << flags;
        // The evicted element must be taken off the count as the new one is added, or the count
        // would reach 3.
        EXPECT_EQ(*map->elem_count, 2);
    }
}

TEST_F(Hashes, LruEvictsEvenWhenEveryElementIsReferenced)
{
    long fd = create(map_attr(LRU_HASH, 4, 8, 4));
    ASSERT_GE(fd, 0);
    orvek::bpf_map* map = real_map(fd);
    for (u32 round = 0; round < 20; round++) {
        u32 k = 100 + round;
        ASSERT_EQ(map_update(fd, u32_bytes(k), u64_bytes(k)), 0) << round;
        // Every key used so far is looked up, which marks all survivors. Keys already evicted give
        // null, which is ignored. The next update then finds no unmarked element and still has to
        // succeed.
        for (u32 j = 0; j <= round; j++) {
            u32 kk = 100 + j;
            map->ops->map_lookup_elem(map, &kk);
        }
        // The check is an upper bound, since a common LRU may evict several elements at once to
        // refill its free list.
        EXPECT_LE(*map->elem_count, 4);
    }
    bytes v(8);
    EXPECT_EQ(map_lookup(fd, u32_bytes(119), v), 0) << "the newest stays";
}

}  // namespace
}  // namespace bpf_hashtab_tests

namespace bpf_hashtab_tests {
namespace {

// A value record with one spin lock at offset 0, as the type information
// of a value would give it (the map frees it with itself).
orvek::btf_record* spin_lock_record()
{
    // One field entry is allocated behind the record for the fields array. The memory is zeroed,
    // so only members that differ from zero matter below.
    auto* rec = static_cast<orvek::btf_record*>(
        orvek::kzalloc(sizeof(orvek::btf_record) + sizeof(orvek::btf_field), orvek::GFP_KERNEL));
    rec->cnt = 1;
    rec->field_mask = orvek::BPF_SPIN_LOCK;
    rec->spin_lock_off = 0;
    // A negative offset says the value has no such field. The zero left by the allocation would
    // instead place a timer and a refcount at offset 0, on top of the lock.
    rec->timer_off = -EINVAL;
    rec->refcount_off = -EINVAL;
    rec->fields[0].offset = 0;
    rec->fields[0].size = 4;
    rec->fields[0].type = orvek::BPF_SPIN_LOCK;
    return rec;
}

// An update under the value's lock replaces the value in place: the
// element stays in the table, counted once.
TEST_F(Hashes, LockedUpdatesKeepTheElement)
{
    for (unsigned flags : {0u, NO_PREALLOC}) {
        long fd = create(map_attr(HASH, 4, 8, 4, flags));
        ASSERT_GE(fd, 0);
        orvek::bpf_map* map = real_map(fd);
        // The record is attached before the first update, so every element is written by the rules
        // for values with a lock. It is also what makes BPF_F_LOCK acceptable, which a map without
        // a record answers with -EINVAL.
        map->record = spin_lock_record();
        // The first four bytes are the lock word and the last four the data. The nines in b are
        // there to show up in the lookup if an update copied over the lock.
        bytes a = {0, 0, 0, 0, 1, 2, 3, 4}, b = {9, 9, 9, 9, 5, 6, 7, 8};
        ASSERT_EQ(map_update(fd, u32_bytes(1), a), 0);
        ASSERT_EQ(map_update(fd, u32_bytes(1), b, orvek::BPF_F_LOCK), 0);
        EXPECT_EQ(map_update(fd, u32_bytes(1), b, orvek::BPF_F_LOCK | orvek::BPF_NOEXIST), -EEXIST);
        EXPECT_EQ(map_update(fd, u32_bytes(2), b, orvek::BPF_F_LOCK | orvek::BPF_EXIST), -ENOENT);
        // Waiting for the grace period and pending callbacks lets any delayed release finish
        // first, so an element that was wrongly replaced would not escape the count check.
        orvek::synchronize_rcu();
        orvek::rcu_barrier();
        EXPECT_EQ(*map->elem_count, 1) << flags;
        bytes v(8);
        ASSERT_EQ(map_lookup(fd, u32_bytes(1), v), 0);
        EXPECT_EQ(bytes(v.begin() + 4, v.end()), (bytes{5, 6, 7, 8}));
        EXPECT_EQ(bytes(v.begin(), v.begin() + 4), bytes(4, 0)) << "the lock word never leaves the kernel";
        ASSERT_EQ(map_update(fd, u32_bytes(3), b, orvek::BPF_F_LOCK), 0) << "a new key under the lock flag";
        EXPECT_EQ(*map->elem_count, 2);
        EXPECT_EQ(map_delete(fd, u32_bytes(1)), 0);
        EXPECT_EQ(map_delete(fd, u32_bytes(3)), 0);
        close_fd(fd);
    }
}

}  // namespace
}  // namespace bpf_hashtab_tests

namespace bpf_hashtab_tests {
namespace {

// Preallocated maps count their pool; the others what they hold, with the
// allocator's link per element.
TEST_F(Hashes, MemoryUsage)
{
    auto usage = [](long fd) { return real_map(fd)->ops->map_mem_usage(real_map(fd)); };
    // elem_size: 24-byte header + 8 (key) + 8 (value) = 40.
    long a = create(map_attr(HASH, 4, 8, 4));
    long b = create(map_attr(HASH, 4, 8, 8));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Taking the difference of two maps cancels the fixed costs. With 8-byte pointers it is 4 * 8
    // + 4 * 40 = 192 bytes, present although both maps are empty.
    EXPECT_EQ(usage(b) - usage(a), 4u * sizeof(void*) + 4u * 40u) << "four more buckets and pool elements";
    long c = create(map_attr(HASH, 4, 8, 8, NO_PREALLOC));
    ASSERT_GE(c, 0);
    u64 empty = usage(c);
    ASSERT_EQ(map_update(c, u32_bytes(1), u64_bytes(1)), 0);
    ASSERT_EQ(map_update(c, u32_bytes(2), u64_bytes(2)), 0);
    // Measuring against the empty map leaves just the two elements: 2 * (40 + 8) = 96 bytes with
    // 8-byte pointers.
    EXPECT_EQ(usage(c) - empty, 2u * (40u + sizeof(void*)));
    // Per-CPU: the handle word (padded to 8) in the element, the value per CPU.
    long p = create(map_attr(PERCPU_HASH, 4, 5, 4));
    long q = create(map_attr(PERCPU_HASH, 4, 5, 8));
    ASSERT_GE(p, 0);
    ASSERT_GE(q, 0);
    // Each of the four extra elements has the header, the key padded to 8 and the handle, 40 bytes
    // in all, plus a 5-byte value rounded to 8 for the one CPU. With the buckets that is 32 + 160
    // + 32 = 224.
    EXPECT_EQ(usage(q) - usage(p), 4u * sizeof(void*) + 4u * (24u + 8u + 8u) + 4u * 8u);
}

// Runs the map's printer on a hand-made seq_file. The text is cut at m.count, the number of bytes
// written, so it does not depend on a terminating zero.
std::string show(long fd, u32 key)
{
    std::vector<char> buf(256);
    orvek::seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    orvek::bpf_map* map = real_map(fd);
    map->ops->map_seq_show_elem(map, &key, &m);
    return std::string(buf.data(), m.count);
}

TEST_F(Hashes, PrintersFrameEachElement)
{
    long h = create(map_attr(HASH, 4, 8, 4));
    long p = create(map_attr(LRU_PERCPU_HASH, 4, 8, 4));
    ASSERT_GE(h, 0);
    ASSERT_GE(p, 0);
    ASSERT_EQ(map_update(h, u32_bytes(1), u64_bytes(1)), 0);
    ASSERT_EQ(map_update(p, u32_bytes(1), u64_bytes(1)), 0);
    // These maps are created without type information, so the key and value print as nothing and
    // only the frame remains: one line for a plain map, a braced block with a line per CPU for a
    // per-CPU map.
    EXPECT_EQ(show(h, 1), ": \n");
    EXPECT_EQ(show(h, 2), "") << "absent: nothing";
    EXPECT_EQ(show(p, 1), ": {\n\tcpu0: \n}\n");
}

}  // namespace
}  // namespace bpf_hashtab_tests
