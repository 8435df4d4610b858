// The hash of the hash maps and the bloom filter against an independent
// lookup3 model (tests/fixtures/bpf/lookup3.py, run at build time): with
// the zero seed, a next-key walk visits buckets in index order and each
// chain newest first, a bloom filter sets exactly the bits the model's k
// hashes name, and the element iterators walk (and resume) in that order.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/mutex.h>
#include <orvek/seq_file.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kernel/bpf/iter_support.h"
#include "real_maps.h"

namespace bpf_lookup3_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

struct model_key {
    bytes key;
    u32 hash[5];  // seeds 0 .. 4
};

// The model's keys of one size, in the order the file lists them.
std::vector<model_key> model_keys(u32 size)
{
    std::ifstream in(ORVEK_BPF_LOOKUP3);
    EXPECT_TRUE(in.good()) << ORVEK_BPF_LOOKUP3;
    std::vector<model_key> out;
    std::map<std::string, size_t> at;
    u32 sz, seed;
    std::string hex, hash;
    while (in >> sz >> seed >> hex >> hash) {
        if (sz != size)
            continue;
        if (!at.count(hex)) {
            at[hex] = out.size();
            model_key k{};
            for (size_t i = 0; i < hex.size(); i += 2)
                k.key.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            out.push_back(k);
        }
        out[at[hex]].hash[seed] = u32(std::stoul(hash, nullptr, 16));
    }
    return out;
}

struct Lookup3 : RealMaps {};

TEST_F(Lookup3, ZeroSeedWalkOrderFollowsTheModelsBuckets)
{
    for (u32 key_size : {4u, 7u, 16u, 1u, 13u}) {
        auto keys = model_keys(key_size);
        ASSERT_EQ(keys.size(), 40u);
        long fd = create(map_attr(orvek::BPF_MAP_TYPE_HASH, key_size, 8, 64, orvek::BPF_F_ZERO_SEED));
        ASSERT_GE(fd, 0);
        std::vector<std::vector<bytes>> buckets(64);
        for (auto& k : keys) {
            ASSERT_EQ(map_update(fd, k.key, u64_bytes(1)), 0);
            auto& chain = buckets[k.hash[0] & 63];
            chain.insert(chain.begin(), k.key);  // the newest first
        }
        std::vector<bytes> want;
        for (auto& chain : buckets)
            want.insert(want.end(), chain.begin(), chain.end());
        std::vector<bytes> walked;
        bytes next(key_size);
        long r = map_next_key(fd, nullptr, next);
        while (r == 0) {
            walked.push_back(next);
            bytes cur = next;
            r = map_next_key(fd, &cur, next);
        }
        EXPECT_EQ(r, -ENOENT);
        EXPECT_EQ(walked, want) << "key size " << key_size;
        close_fd(fd);
    }
}

// The filter's record as its map type lays it out: the common record, the
// mask, the seed, the hash count and the bit words.
struct bloom_view {
    orvek::bpf_map map;
    u32 bitset_mask;
    u32 hash_seed;
    u32 nr_hash_funcs;
    unsigned long bitset[];
};

TEST_F(Lookup3, BloomSetsTheModelsBits)
{
    for (u32 value_size : {4u, 7u}) {
        auto values = model_keys(value_size);
        for (u32 k : {1u, 3u, 5u}) {
            orvek::bpf_attr a = map_attr(orvek::BPF_MAP_TYPE_BLOOM_FILTER, 0, value_size, 100, orvek::BPF_F_ZERO_SEED);
            a.map_create.map_extra = k;
            long fd = create(a);
            ASSERT_GE(fd, 0);
            auto* view = reinterpret_cast<bloom_view*>(real_map(fd));
            // 100 * k * 7 / 5 bits, rounded up to a power of two.
            u32 bits = (100 * k / 5) * 7;
            u32 nbits = 32;
            while (nbits < bits)
                nbits *= 2;
            ASSERT_EQ(view->bitset_mask, nbits - 1) << k;
            std::vector<bool> want(nbits);
            for (size_t i = 0; i < 10; i++) {
                ASSERT_EQ(map_update(fd, bytes(), values[i].key), 0);
                for (u32 s = 0; s < k; s++)
                    want[values[i].hash[s] & (nbits - 1)] = true;
            }
            for (u32 bit = 0; bit < nbits; bit++)
                ASSERT_EQ(bool((view->bitset[bit / 32] >> (bit % 32)) & 1), want[bit])
                    << "bit " << bit << " k " << k << " value size " << value_size;
            // No false negative; an answer of absent means a model bit is clear.
            for (size_t i = 0; i < values.size(); i++) {
                // The value to test goes in the value buffer.
                put_bytes(RVAL, values[i].key.data(), value_size);
                long r = elem_cmd(orvek::BPF_MAP_LOOKUP_ELEM, fd, 0, RVAL, 0);
                bool all = true;
                for (u32 s = 0; s < k; s++)
                    all = all && want[values[i].hash[s] & (nbits - 1)];
                EXPECT_EQ(r, all ? 0 : -ENOENT) << i;
                if (i < 10) {
                    EXPECT_EQ(r, 0);
                }
            }
            close_fd(fd);
        }
    }
}

}  // namespace
}  // namespace bpf_lookup3_tests

// ---- Element iterators ------------------------------------------------------------------------------

namespace bpf_lookup3_tests {
namespace {

// What the iterator program saw: one record per run, the end as a run
// without key.
struct elem_run {
    bool end;
    bytes key;
    bytes value;
};
std::vector<elem_run> elem_runs;
u32 elem_key_size, elem_value_size;

bool elem_write;  // whether the program writes a byte per element

unsigned record_elem(const void* ctx, const orvek::bpf_insn*)
{
    auto* c = static_cast<const orvek::bpf_iter__bpf_map_elem*>(ctx);
    elem_run r{!c->key.get(), {}, {}};
    if (c->key.get()) {
        auto* k = static_cast<const unsigned char*>(c->key.get());
        auto* v = static_cast<const unsigned char*>(c->value.get());
        r.key.assign(k, k + elem_key_size);
        r.value.assign(v, v + elem_value_size);
        if (elem_write)
            orvek::seq_write(c->meta.get()->seq.get(), "e", 1);
    }
    elem_runs.push_back(r);
    return 0;
}

// A map-element iterator link on the map and a file open on it.
struct ElemIter : RealMaps {
    int link_fd = -1, iter = -1;
    // Descriptor 0 names no map to the map-element target: keep it taken.
    void SetUp() override { ASSERT_GE(create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, 4, 1)), 0); }
    void start_walk(long fd, u32 value_size)
    {
        end_walk();
        orvek::bpf_map* map = real_map(fd);
        elem_runs.clear();
        elem_write = false;
        elem_key_size = map->key_size;
        elem_value_size = value_size;
        orvek::bpf_prog* prog = iter_test::iter_prog("bpf_iter_bpf_map_elem", record_elem);
        ASSERT_NE(prog, nullptr);
        orvek::bpf_iter_link_info li{};
        li.map.map_fd = unsigned(fd);
        link_fd = iter_test::iter_link(prog, &li, sizeof(li));
        ASSERT_GE(link_fd, 0);
        iter = iter_test::iter_fd(link_fd);
        ASSERT_GE(iter, 0);
    }
    void end_walk()
    {
        if (iter >= 0)
            iter_test::close_fd(iter);
        if (link_fd >= 0)
            iter_test::close_fd(link_fd);
        iter = link_fd = -1;
    }
    void TearDown() override
    {
        end_walk();
        RealMaps::TearDown();
    }
    // One read of up to size bytes of output.
    long session(size_t size) { return iter_test::iter_read(iter, UBASE + 0x2000, size); }
};

TEST_F(ElemIter, ArraysShowEveryEntryThenTheEnd)
{
    for (unsigned type : {orvek::BPF_MAP_TYPE_ARRAY, orvek::BPF_MAP_TYPE_PERCPU_ARRAY}) {
        long fd = create(map_attr(type, 4, 5, 4));
        ASSERT_GE(fd, 0);
        for (u32 k = 0; k < 4; k++)
            ASSERT_EQ(map_update(fd, u32_bytes(k), bytes{1, 2, 3, 4, static_cast<unsigned char>(k), 0, 0, 0}), 0);
        start_walk(fd, 5);
        EXPECT_EQ(session(64), 0);
        ASSERT_EQ(elem_runs.size(), 5u) << type;
        for (u32 k = 0; k < 4; k++) {
            EXPECT_EQ(elem_runs[k].key, u32_bytes(k));
            EXPECT_EQ(elem_runs[k].value, (bytes{1, 2, 3, 4, static_cast<unsigned char>(k)}));
        }
        EXPECT_TRUE(elem_runs[4].end) << "one run at the end";
        end_walk();
        close_fd(fd);
    }
}

// Three keys of one bucket: a reader that stops after the first resumes
// with the second.
TEST_F(ElemIter, AHashWalkResumesInsideABucket)
{
    auto keys = model_keys(4);
    std::vector<bytes> same;
    for (auto& k : keys) {
        if ((k.hash[0] & 3) == (keys[0].hash[0] & 3))
            same.push_back(k.key);
        if (same.size() == 3)
            break;
    }
    ASSERT_EQ(same.size(), 3u);
    long fd = create(map_attr(orvek::BPF_MAP_TYPE_HASH, 4, 8, 4, orvek::BPF_F_ZERO_SEED));
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < 3; i++)
        ASSERT_EQ(map_update(fd, same[i], u64_bytes(i)), 0);
    start_walk(fd, 8);
    elem_write = true;
    // A one-byte read ends after the first element's output.
    EXPECT_EQ(session(1), 1);
    ASSERT_EQ(elem_runs.size(), 1u);
    EXPECT_EQ(elem_runs[0].key, same[2]) << "the newest first";
    EXPECT_EQ(session(64), 2);
    EXPECT_EQ(session(64), 0);
    ASSERT_EQ(elem_runs.size(), 4u);
    EXPECT_EQ(elem_runs[1].key, same[1]);
    EXPECT_EQ(elem_runs[2].key, same[0]);
    EXPECT_EQ(elem_runs[2].value, u64_bytes(0));
    EXPECT_TRUE(elem_runs[3].end);
}

}  // namespace
}  // namespace bpf_lookup3_tests
