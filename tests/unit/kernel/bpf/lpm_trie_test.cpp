// The longest-prefix-match trie through bpf(): random prefixes of IPv4,
// IPv6 and the longest keys against a linear longest-prefix scan, the
// next-key walk against a sort that puts a prefix after its extensions,
// and the edge cases of routes, intermediate nodes and limits.
#include <orvek/bpf_map_types.h>

#include <algorithm>
#include <map>
#include <random>

#include "real_maps.h"

namespace bpf_lpm_trie_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

constexpr unsigned LPM = orvek::BPF_MAP_TYPE_LPM_TRIE;
constexpr unsigned NO_PREALLOC = orvek::BPF_F_NO_PREALLOC;

// A prefix: its length and data bits beyond the length cleared.
struct prefix {
    u32 len;
    bytes data;
    // The model map sorts by length first, then by data bytes. This is not the order in which the
    // trie is walked, so the keys are sorted again with walk_before before a walk is compared.
    bool operator<(const prefix& o) const { return std::tie(len, data) < std::tie(o.len, o.data); }
    bool operator==(const prefix& o) const { return len == o.len && data == o.data; }
};

// Bit 0 is the highest bit of the first byte, as in network order. For i = 9 this reads d[1] >> 6,
// the second highest bit of the second byte.
inline u32 bit(const bytes& d, u32 i) { return (d[i / 8] >> (7 - i % 8)) & 1; }

prefix make_prefix(const bytes& data, u32 len)
{
    prefix p{len, data};
    for (u32 i = len; i < data.size() * 8; i++)
        p.data[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
    return p;
}

// The key is the length as a 4-byte integer in host order, followed by the data bytes. That is why
// the IPv4 tries are created with a key size of 8.
bytes key_bytes(const prefix& p)
{
    bytes k(4 + p.data.size());
    std::memcpy(k.data(), &p.len, 4);
    std::memcpy(k.data() + 4, p.data.data(), p.data.size());
    return k;
}

// The inverse of key_bytes. The key must hold at least the 4 length bytes; whatever follows
// becomes the data.
prefix key_prefix(const bytes& k)
{
    prefix p;
    std::memcpy(&p.len, k.data(), 4);
    p.data.assign(k.begin() + 4, k.end());
    return p;
}

bool contains(const prefix& outer, const bytes& data, u32 len)
{
    // A stored prefix longer than the one looked up cannot match, even if all the shared bits
    // agree. With outer.len 0 the loop below does not run, so the default route contains
    // everything.
    if (outer.len > len)
        return false;
    for (u32 i = 0; i < outer.len; i++)
        if (bit(outer.data, i) != bit(data, i))
            return false;
    return true;
}

// The post-order of the trie: at the first differing bit the 0 side
// first; a prefix after every prefix it contains.
bool walk_before(const prefix& a, const prefix& b)
{
    u32 n = std::min(a.len, b.len);
    for (u32 i = 0; i < n; i++)
        if (bit(a.data, i) != bit(b.data, i))
            return bit(a.data, i) < bit(b.data, i);
    return a.len > b.len;
}

struct Trie : RealMaps {
    // The prefix goes in as it stands, without masking or a length check, so a test can also pass
    // a length the trie must refuse.
    long add(long fd, const prefix& p, u64 v, u64 flags = 0) { return map_update(fd, key_bytes(p), u64_bytes(v), flags); }
    // The data may have bits set beyond len, unlike in a prefix from make_prefix. The value is
    // written through v on success only, so callers check the result before they read it.
    long find(long fd, const bytes& data, u32 len, u64* v)
    {
        bytes out(8);
        long r = map_lookup(fd, key_bytes(prefix{len, data}), out);
        if (r == 0)
            std::memcpy(v, out.data(), 8);
        return r;
    }
    std::vector<prefix> walk(long fd, u32 key_size)
    {
        std::vector<prefix> out;
        bytes next(key_size);
        // A null current key asks for the first key; each later call passes the key that came
        // before.
        long r = map_next_key(fd, nullptr, next);
        while (r == 0) {
            out.push_back(key_prefix(next));
            // The key just returned is copied because next is also the output buffer of the
            // following call.
            bytes cur = next;
            r = map_next_key(fd, &cur, next);
            // A walk that runs in a circle would never end by itself. Stopping here leaves r at 0,
            // so the check for -ENOENT below fails instead of the test hanging.
            if (out.size() > 10000)
                break;
        }
        EXPECT_EQ(r, -ENOENT);
        return out;
    }
};

bytes ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return bytes{static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
                 static_cast<unsigned char>(d)};
}

TEST_F(Trie, RandomPrefixesMatchALinearScan)
{
    // The seed is fixed, so the same sequence of commands comes back on each run and a reported
    // step number can be reproduced.
    std::mt19937 rng(31);
    // 256 bytes is the largest data size the trie accepts; CreationChecks shows that 257 is
    // refused.
    for (u32 data_size : {4u, 16u, 256u}) {
        SCOPED_TRACE(testing::Message() << "data size " << data_size);
        const u32 max_entries = 60;
        long fd = create(map_attr(LPM, 4 + data_size, 8, max_entries, NO_PREALLOC));
        ASSERT_GE(fd, 0);
        // Prefixes cluster under a few roots so that they nest and diverge.
        std::vector<bytes> roots;
        for (int i = 0; i < 3; i++) {
            bytes r(data_size);
            for (auto& c : r)
                c = static_cast<unsigned char>(rng());
            roots.push_back(r);
        }
        auto random_data = [&] {
            bytes d = roots[rng() % roots.size()];
            // Flip a few bits at random depths.
            for (int i = 0; i < 3; i++) {
                // Flips stay within the first 40 bits, or 32 for IPv4. The partial lengths below
                // are under 48, so flips deeper in a long key would seldom separate two prefixes.
                // Drawing the same bit twice restores it.
                u32 b = rng() % std::min<u32>(data_size * 8, 40);
                d[b / 8] ^= static_cast<unsigned char>(0x80 >> (b % 8));
            }
            return d;
        };
        // The expected content of the trie. Intermediate nodes have no entry here, so a lookup,
        // delete or walk that exposed one would disagree with the model.
        std::map<prefix, unsigned long long> model;
        for (int step = 0; step < campaign_steps(1500); step++) {
            // One draw in four is a full-length key. The others have lengths 0 to 32 for IPv4 and
            // 0 to 47 for the larger sizes, so the default route turns up too.
            u32 len = rng() % 4 == 0 ? data_size * 8 : rng() % std::min<u32>(data_size * 8 + 1, 48);
            prefix p = make_prefix(random_data(), len);
            switch (rng() % 4) {
            case 0:
            case 1: {
                // 0 inserts or replaces, 1 inserts a new prefix and 2 replaces an existing one.
                u64 flags = rng() % 3;
                u64 v = rng();
                bool here = model.count(p);
                // The order of these cases matters. A replacement of a missing prefix in a full
                // trie is -ENOENT, not -ENOSPC, and a prefix that is already stored can be
                // replaced even when the trie is full.
                long want = (here && flags == 1)    ? -EEXIST
                            : (!here && flags == 2) ? -ENOENT
                            : (!here && model.size() == max_entries) ? -ENOSPC
                                                                    : 0;
                ASSERT_EQ(add(fd, p, v, flags), want) << step;
                if (want == 0)
                    model[p] = v;
                break;
            }
            case 2: {
                bool here = model.count(p);
                ASSERT_EQ(map_delete(fd, key_bytes(p)), here ? 0 : -ENOENT) << step;
                model.erase(p);
                break;
            }
            default: {
                // A full-length lookup: the longest stored prefix containing it.
                bytes data = random_data();
                // Two stored prefixes of the same length that both contain the data would be
                // equal, so there are no ties and the strict comparison finds one answer. The
                // pointer stays valid because the model does not change during a lookup.
                const std::pair<const prefix, unsigned long long>* best = nullptr;
                for (auto& e : model)
                    if (contains(e.first, data, data_size * 8) && (!best || e.first.len > best->first.len))
                        best = &e;
                u64 v = 0;
                long r = find(fd, data, data_size * 8, &v);
                if (best) {
                    ASSERT_EQ(r, 0) << step;
                    ASSERT_EQ(v, best->second) << step;
                } else {
                    ASSERT_EQ(r, -ENOENT) << step;
                }
            }
            }
            if (step % 100 == 99) {
                std::vector<prefix> want;
                for (auto& e : model)
                    want.push_back(e.first);
                // The model yields its keys by length, so they are put in post-order before the
                // comparison with the walk.
                std::sort(want.begin(), want.end(), walk_before);
                ASSERT_EQ(walk(fd, 4 + data_size), want) << step;
            }
        }
        close_fd(fd);
    }
}

TEST_F(Trie, RoutesOfTheTextbook)
{
    long fd = create(map_attr(LPM, 8, 8, 16, NO_PREALLOC));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(add(fd, make_prefix(ip4(192, 168, 0, 0), 16), 16), 0);
    ASSERT_EQ(add(fd, make_prefix(ip4(192, 168, 1, 0), 24), 24), 0);
    u64 v;
    ASSERT_EQ(find(fd, ip4(192, 168, 1, 5), 32, &v), 0);
    EXPECT_EQ(v, 24u);
    ASSERT_EQ(find(fd, ip4(192, 168, 2, 5), 32, &v), 0);
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(find(fd, ip4(10, 0, 0, 1), 32, &v), -ENOENT);
    // A lookup with a length beyond the 32 data bits reports a miss, while an update with the same
    // length is refused as invalid.
    EXPECT_EQ(find(fd, ip4(192, 168, 1, 5), 33, &v), -ENOENT) << "longer than the data";
    EXPECT_EQ(add(fd, make_prefix(ip4(1, 0, 0, 0), 8), 1), 0);
    EXPECT_EQ(add(fd, prefix{33, ip4(1, 2, 3, 4)}, 1), -EINVAL);
    // The prefix itself is valid and already stored; the flag value 3 is what gets refused.
    EXPECT_EQ(map_update(fd, key_bytes(make_prefix(ip4(1, 0, 0, 0), 8)), u64_bytes(1), 3), -EINVAL);
    // The default route matches everything else.
    ASSERT_EQ(add(fd, make_prefix(ip4(0, 0, 0, 0), 0), 99), 0);
    ASSERT_EQ(find(fd, ip4(10, 0, 0, 1), 32, &v), 0);
    EXPECT_EQ(v, 99u);
}

TEST_F(Trie, NextKeyIsPostOrder)
{
    long fd = create(map_attr(LPM, 8, 8, 16, NO_PREALLOC));
    ASSERT_GE(fd, 0);
    // The /24 prefixes 0 and 1 first differ at bit 23, and 128 differs from both at bit 16. The
    // walk thus takes 0, then 1, then 128, and last the /16 that contains all three.
    prefix p16 = make_prefix(ip4(192, 168, 0, 0), 16), p0 = make_prefix(ip4(192, 168, 0, 0), 24),
           p1 = make_prefix(ip4(192, 168, 1, 0), 24), p128 = make_prefix(ip4(192, 168, 128, 0), 24);
    for (auto& p : {p16, p0, p1, p128})
        ASSERT_EQ(add(fd, p, p.len), 0);
    EXPECT_EQ(walk(fd, 8), (std::vector<prefix>{p0, p1, p128, p16}));
    // A key that is not stored starts over.
    bytes next(8);
    bytes absent = key_bytes(make_prefix(ip4(10, 0, 0, 0), 8));
    ASSERT_EQ(map_next_key(fd, &absent, next), 0);
    EXPECT_EQ(key_prefix(next), p0);
}

TEST_F(Trie, AnIntermediateNodeGoesWithItsLastChild)
{
    long fd = create(map_attr(LPM, 8, 8, 16, NO_PREALLOC));
    ASSERT_GE(fd, 0);
    // The two prefixes share their first 23 bits and differ in the last one, so the trie has to
    // branch at a /23 that nobody stored.
    prefix a = make_prefix(ip4(192, 168, 0, 0), 24), b = make_prefix(ip4(192, 168, 1, 0), 24);
    ASSERT_EQ(add(fd, a, 1), 0);
    ASSERT_EQ(add(fd, b, 2), 0);
    u64 v;
    // The /23 divergence is not a prefix of its own.
    EXPECT_EQ(find(fd, ip4(192, 168, 1, 200), 23, &v), -ENOENT);
    EXPECT_EQ(map_delete(fd, key_bytes(make_prefix(ip4(192, 168, 0, 0), 23))), -ENOENT);
    orvek::bpf_map* map = real_map(fd);
    // Memory usage is read through the map's operations while two prefixes are stored. Exactly
    // half must remain after one delete, so the branching node may not be counted.
    u64 two = map->ops->map_mem_usage(map);
    ASSERT_EQ(map_delete(fd, key_bytes(a)), 0);
    EXPECT_EQ(map->ops->map_mem_usage(map), two / 2) << "one prefix counted";
    EXPECT_EQ(walk(fd, 8), (std::vector<prefix>{b}));
    ASSERT_EQ(find(fd, ip4(192, 168, 1, 7), 32, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(find(fd, ip4(192, 168, 0, 7), 32, &v), -ENOENT);
    // A node with two children that is deleted only stops matching.
    prefix top = make_prefix(ip4(192, 168, 0, 0), 16);
    ASSERT_EQ(add(fd, top, 3), 0);
    ASSERT_EQ(add(fd, a, 1), 0);
    ASSERT_EQ(map_delete(fd, key_bytes(top)), 0);
    EXPECT_EQ(find(fd, ip4(192, 168, 200, 1), 32, &v), -ENOENT);
    EXPECT_EQ(walk(fd, 8), (std::vector<prefix>{a, b}));
}

TEST_F(Trie, OneEntryTrieTakesReplacementsOnly)
{
    long fd = create(map_attr(LPM, 8, 8, 1, NO_PREALLOC));
    ASSERT_GE(fd, 0);
    prefix p = make_prefix(ip4(10, 0, 0, 0), 8);
    ASSERT_EQ(add(fd, p, 1), 0);
    EXPECT_EQ(add(fd, p, 2), 0);
    EXPECT_EQ(add(fd, p, 2, 1), -EEXIST);
    // A second prefix does not fit. With flag 2, on the next line, the same prefix fails as
    // missing before the limit is looked at.
    EXPECT_EQ(add(fd, make_prefix(ip4(11, 0, 0, 0), 8), 3), -ENOSPC);
    EXPECT_EQ(add(fd, make_prefix(ip4(11, 0, 0, 0), 8), 3, 2), -ENOENT);
}

TEST_F(Trie, CreationChecks)
{
    // Each row gives one set of creation values and the expected error, with 0 for success.
    // Neighbouring rows sit on the two sides of a limit: key sizes 260 and 261, or value sizes
    // 0x7ffee8 and 0x7ffee9.
    struct {
        const char* name;
        unsigned key_size, value_size, max_entries, flags;
        long err;
    } cases[] = {
        {"IPv4", 8, 8, 4, NO_PREALLOC, 0},
        {"preallocated", 8, 8, 4, 0, -EINVAL},
        {"no entries", 8, 8, 0, NO_PREALLOC, -EINVAL},
        {"one data byte", 5, 8, 4, NO_PREALLOC, 0},
        {"no data byte", 4, 8, 4, NO_PREALLOC, -EINVAL},
        {"256 data bytes", 260, 8, 4, NO_PREALLOC, 0},
        {"257 data bytes", 261, 8, 4, NO_PREALLOC, -EINVAL},
        {"no value", 8, 0, 4, NO_PREALLOC, -EINVAL},
        {"largest value", 8, 0x7ffee8, 4, NO_PREALLOC, 0},
        {"value too large", 8, 0x7ffee9, 4, NO_PREALLOC, -EINVAL},
        {"zero seed", 8, 8, 4, NO_PREALLOC | orvek::BPF_F_ZERO_SEED, -EINVAL},
    };
    for (auto& c : cases) {
        long fd = create(map_attr(LPM, c.key_size, c.value_size, c.max_entries, c.flags));
        if (c.err)
            EXPECT_EQ(fd, c.err) << c.name;
        else
            EXPECT_GE(fd, 0) << c.name;
    }
}

}  // namespace
}  // namespace bpf_lpm_trie_tests
