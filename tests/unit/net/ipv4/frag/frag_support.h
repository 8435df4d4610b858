// The reassembly tests' base: fragments from the scapy fixture or built
// here, handed to ip_defrag with bottom halves off as the receive path
// would, the test's own input routes, and a drain that
// expires every queue left so that each test ends with the directory's
// memory back at 0.
#pragma once

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/dst.h>
#include <orvek/inet_frag.h>
#include <orvek/inetpeer.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include "support/icmp_send_recorder.h"

namespace fragtest {

using namespace orvek;
using bytes = std::vector<u8>;
using testsupport::icmp_record;
using testsupport::icmp_record_take;
using testsupport::ICMP_RECORD_SLOTS;

// The test doubles behind the wrapped route calls.
struct route_double {
    // Tests set err to make the route lookup fail, and type to choose between a local and a
    // forwarded route.
    int err = 0;
    u16 type = RTN_LOCAL;
    int lookups = 0;
    rtable rt{};
    // Counts by peer pointer. The pointer serves as a plain key, so a count can still be read
    // after the peer itself has gone.
    std::map<inet_peer*, int> putpeer_calls;
};
route_double& routes();

inline const std::map<std::string, bytes>& frames()
{
    // Read once, on the first call. Each entry is a name and a hex string, two digits to a byte,
    // so "4500" becomes the bytes 0x45 and 0x00. If the fixture can't be opened the map stays
    // empty and frame() reports every name as unknown.
    static const std::map<std::string, bytes> m = [] {
        std::map<std::string, bytes> out;
        std::ifstream in(ORVEK_IPFRAG_FRAMES);
        std::string name, hex;
        while (in >> name >> hex) {
            bytes b(hex.size() / 2);
            for (size_t i = 0; i < b.size(); i++)
                b[i] = u8(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
            out[name] = b;
        }
        return out;
    }();
    return m;
}

inline const bytes& frame(const std::string& name)
{
    auto it = frames().find(name);
    EXPECT_NE(it, frames().end()) << name;
    // The empty static gives an unknown name something valid to refer to, after the failure has
    // been recorded.
    static const bytes none;
    return it == frames().end() ? none : it->second;
}

inline be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

// An IPv4 fragment: header of 20 bytes, payload bytes data.
inline bytes make_frag(u16 id, unsigned offset, const bytes& data, bool mf, u8 tos = 0, bool df = false,
                       be32 saddr = ip4(10, 0, 0, 2))
{
    bytes b(20 + data.size());
    iphdr iph{};
    iph.version_ihl = 0x45;
    iph.tos = tos;
    iph.tot_len = cpu_to_be16(u16(b.size()));
    iph.id = cpu_to_be16(id);
    // The header counts offsets in units of 8 bytes: offset 1480 is stored as 185. The shift drops
    // the low three bits, so callers need an offset that is a multiple of 8.
    iph.frag_off = cpu_to_be16(u16((offset >> 3) | (mf ? IP_MF : 0) | (df ? IP_DF : 0)));
    iph.ttl = 64;
    iph.protocol = 17;
    iph.saddr = saddr;
    iph.daddr = ip4(10, 0, 0, 1);
    // The checksum covers the fields set above, so it has to come last.
    ip_send_check(&iph);
    std::memcpy(b.data(), &iph, 20);
    if (!data.empty())
        std::memcpy(b.data() + 20, data.data(), data.size());
    return b;
}

inline sk_buff* to_skb(const bytes& b, net_device* dev = init_net.loopback_dev)
{
    sk_buff* skb = alloc_skb(unsigned(b.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    std::memset(IPCB(skb), 0, sizeof(ip4_skb_cb));
    IPCB(skb)->in_ifindex = skb->dev ? skb->dev->ifindex : 0;
    return skb;
}

inline bytes skb_bytes(sk_buff* skb)
{
    bytes b(skb->len);
    // A reassembled datagram can lie in several chained buffers; skb_copy_bits gathers them, where
    // a memcpy from skb->data would see just the first.
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    return b;
}

class FragTest : public ::testing::Test {
protected:
    fqdir* dir = nullptr;
    long saved_high = 0, saved_low = 0;
    int saved_timeout = 0, saved_dist = 0;
    std::vector<sk_buff*> delivered;

    void SetUp() override
    {
        dir = init_net.ipv4.fqdir;
        ASSERT_NE(dir, nullptr);
        // The directory belongs to init_net and outlives the test, so limits a test changes are
        // saved here and put back in TearDown.
        saved_high = dir->mem_high;
        saved_low = dir->mem_low;
        saved_timeout = dir->timeout;
        saved_dist = dir->max_distance;
        route_double& r = routes();
        r.err = 0;
        r.type = RTN_LOCAL;
        r.lookups = 0;
        icmp_record none[1];
        while (icmp_record_take(none, 1)) {
        }
    }
    void TearDown() override
    {
        for (sk_buff* skb : delivered)
            kfree_skb(skb);
        delivered.clear();
        drain();
        EXPECT_EQ(fqdir_frag_mem(dir), 0);
        dir->mem_high = saved_high;
        dir->mem_low = saved_low;
        dir->timeout = saved_timeout;
        dir->max_distance = saved_dist;
    }

    // ip_defrag as the receive path calls it; a reassembled packet is kept
    // in delivered (and freed at the end).
    int defrag(const bytes& b, u32 user = IP_DEFRAG_LOCAL_DELIVER, sk_buff** out = nullptr)
    {
        // Only a result of 0 leaves skb with the test; otherwise it now belongs to ip_defrag and
        // must not be touched.
        sk_buff* skb = to_skb(b);
        local_bh_disable();
        int r = ip_defrag(&init_net, skb, user);
        local_bh_enable();
        if (r == 0) {
            delivered.push_back(skb);
            if (out)
                *out = skb;
        }
        return r;
    }

    // Every queue of the directory, under the RCU read lock of the caller.
    std::vector<inet_frag_queue*> queues()
    {
        std::vector<inet_frag_queue*> v;
        rhashtable_iter it;
        rhashtable_walk_enter(&dir->table, &it);
        rhashtable_walk_start(&it);
        for (void* p; (p = rhashtable_walk_next(&it));) {
            // The walk hands back an error pointer when the table is being resized, which is no
            // queue.
            if (IS_ERR(p))
                continue;
            v.push_back(static_cast<inet_frag_queue*>(p));
        }
        rhashtable_walk_stop(&it);
        rhashtable_walk_exit(&it);
        return v;
    }

    // Lets every queue left expire now.
    void drain()
    {
        for (int round = 0; round < 50; round++) {
            {
                // The guard's block ends before msleep, since sleeping inside an RCU read section
                // isn't allowed. At most 50 rounds of 30 ms, 1.5 s, are tried.
                rcu_read_guard g;
                std::vector<inet_frag_queue*> qs = queues();
                if (qs.empty())
                    break;
                local_bh_disable();
                // mod_timer_pending moves only a timer still armed, so a queue already being
                // killed isn't given a new one.
                for (inet_frag_queue* q : qs)
                    mod_timer_pending(&q->timer, jiffies);
                local_bh_enable();
            }
            msleep(30);
        }
        // Expiry may have recorded ICMP errors; they are thrown away here, so a test that wants
        // them must call icmp_errors() before drain().
        icmp_record none[1];
        while (icmp_record_take(none, 1)) {
        }
    }

    std::vector<icmp_record> icmp_errors()
    {
        std::vector<icmp_record> v(ICMP_RECORD_SLOTS);
        v.resize(icmp_record_take(v.data(), ICMP_RECORD_SLOTS));
        return v;
    }
};

}  // namespace fragtest
