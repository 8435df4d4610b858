// The hash of the hash maps and the bloom filter against an independent
// lookup3 model (tests/fixtures/bpf/lookup3.py, run at build time): with
// the zero seed, a next-key walk visits buckets in index order and each
// chain newest first, and a bloom filter sets exactly the bits the model's
// k hashes name.
#include <orvek/bpf_map_types.h>

#include <fstream>
#include <map>
#include <sstream>

#include "real_maps.h"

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
