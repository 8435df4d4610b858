// The route attribute writers of the link-message code that the families'
// route messages use: the metrics nest (the congestion-control key by its
// algorithm's name, the features metric's low bits) and the cache
// information record.
#include <orvek/dst.h>
#include <orvek/jiffies.h>
#include <orvek/tcp.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "rtnl_fixture.h"

namespace rtnltest {
namespace {

// Tests here hand a fresh socket buffer to one attribute writer and check its return value
// together with the bytes it left. The holder frees the buffer when its scope ends, so no table
// row sees the bytes of another. Where a metrics nest is expected, it is decoded into a map from
// attribute type to payload and compared whole, so a surplus attribute fails as a missing one
// does. A metric at index i is expected under type i + 1.
struct skb_holder {
    sk_buff* skb;
    explicit skb_holder(unsigned size) : skb(alloc_skb(size, GFP_KERNEL)) {}
    ~skb_holder() { kfree_skb(skb); }
};

// The nest's attributes by type: their payloads as bytes.
std::map<int, std::string> nest_attrs(const sk_buff* skb)
{
    std::map<int, std::string> out;
    auto* nest = reinterpret_cast<const nlattr*>(skb->data);
    EXPECT_EQ(nla_type(nest), 8);
    // The nest is the only thing in the buffer, so its length, inner padding included, must equal
    // the buffer's.
    EXPECT_EQ(nest->nla_len, skb->len);
    const nlattr* a;
    int rem;
    // The explicit length keeps embedded zero bytes: "reno" with its terminator stays five bytes.
    nla_for_each_nested(a, nest, rem) out[nla_type(a)] = std::string(static_cast<const char*>(nla_data(a)), nla_len(a));
    return out;
}

std::string u32_bytes(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

u32 key_of(const char* name)
{
    bool ecn = false;
    u32 key = tcp_ca_get_key_by_name(&init_net, name, &ecn);
    EXPECT_NE(key, TCP_CA_UNSPEC) << name;
    return key;
}

TEST(RouteAttrs, MetricsNestPutsTheNonZeroMetrics)
{
    struct row {
        const char* what;
        std::map<int, u32> metrics;  // index -> value
        std::map<int, std::string> want;  // attribute -> payload; empty: no nest
    };
    const u32 reno = key_of("reno");
    // Features are masked with 0xf: 0x31 leaves 1, put under type 12, while 0x30 leaves 0, which
    // counts as unset and brings no nest.
    const row rows[] = {
        {"none set", {}, {}},
        {"features 0x30 has no low bits", {{11, 0x30}}, {}},
        {"an unnamed congestion-control key", {{15, 0xdeadbeef}}, {}},
        {"mtu and window", {{1, 1400}, {2, 65535}}, {{2, u32_bytes(1400)}, {3, u32_bytes(65535)}}},
        {"features keep their low four bits", {{11, 0x31}}, {{12, u32_bytes(1)}}},
        {"congestion control by name",
         {{0, 4}, {15, reno}, {16, 7}},
         {{1, u32_bytes(4)}, {16, std::string("reno\0", 5)}, {17, u32_bytes(7)}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        u32 metrics[17] = {};
        for (auto& [i, v] : r.metrics)
            metrics[i] = v;
        skb_holder h(512);
        int ret = rtnetlink_put_metrics(h.skb, metrics);
        if (r.want.empty()) {
            // The row ends here because nest_attrs would read a header that is not there.
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(h.skb->len, 0u) << "the empty nest is removed";
            continue;
        }
        // The buffer's length once the nest is closed.
        EXPECT_EQ(ret, int(h.skb->len));
        EXPECT_EQ(nest_attrs(h.skb), r.want);
    }
}

TEST(RouteAttrs, MetricsOfTheDefaultBlockPutNothing)
{
    skb_holder h(512);
    EXPECT_EQ(rtnetlink_put_metrics(h.skb, default_metrics.metrics), 0);
    EXPECT_EQ(h.skb->len, 0u);
}

TEST(RouteAttrs, MetricsThatDoNotFitRemoveTheNest)
{
    u32 metrics[17] = {};
    metrics[1] = 1400;
    metrics[15] = key_of("reno");
    // Room for the nest header and the first metric only.
    skb_holder h(512);
    // The 12 bytes left hold the nest's 4-byte header and one 8-byte metric; the algorithm's name
    // then fails, and the started nest must be taken back.
    skb_put(h.skb, skb_tailroom(h.skb) - 12);
    unsigned before = h.skb->len;
    EXPECT_EQ(rtnetlink_put_metrics(h.skb, metrics), -EMSGSIZE);
    EXPECT_EQ(h.skb->len, before);
    // No room for the nest header at all.
    skb_put(h.skb, skb_tailroom(h.skb) - 2);
    // Two bytes cannot hold the 4-byte header, so the error differs from that of a nest that was
    // begun and cancelled.
    EXPECT_EQ(rtnetlink_put_metrics(h.skb, metrics), -ENOBUFS);
}

TEST(RouteAttrs, CacheInformationWithoutAnEntry)
{
    struct row {
        long expires;
        s32 want_expires;
    };
    const long hz = long(HZ);
    // Expiry goes in as jiffies and comes out as signed 32-bit clock ticks, clamped to 2147483647
    // either way.
    const row rows[] = {
        {0, 0},
        {hz, s32(jiffies_to_clock_t(HZ))},
        {-hz, -s32(jiffies_to_clock_t(HZ))},
        {LONG_MAX, 2147483647},
        {-LONG_MAX, -2147483647},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expires);
        skb_holder h(128);
        ASSERT_EQ(rtnl_put_cacheinfo(h.skb, nullptr, 9, r.expires, 113), 0);
        auto* a = reinterpret_cast<const nlattr*>(h.skb->data);
        EXPECT_EQ(nla_type(a), 12);
        // The record is eight 32-bit words.
        ASSERT_EQ(nla_len(a), 32);
        u32 w[8];
        std::memcpy(w, nla_data(a), 32);
        EXPECT_EQ(w[0], 0u) << "references";
        EXPECT_EQ(w[1], 0u) << "last use";
        EXPECT_EQ(s32(w[2]), r.want_expires);
        EXPECT_EQ(w[3], 113u) << "error";
        EXPECT_EQ(w[4], 0u) << "used";
        EXPECT_EQ(w[5], 9u) << "id";
        EXPECT_EQ(w[6], 0u);
        EXPECT_EQ(w[7], 0u);
    }
}

}  // namespace
}  // namespace rtnltest
