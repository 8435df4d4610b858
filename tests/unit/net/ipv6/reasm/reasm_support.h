// The IPv6 reassembly tests' base: scapy's fragments by name, fragments
// handed to ipv6_frag_rcv as the protocol walk hands them over (data and
// the transport header at the fragment header), the ICMPv6 errors recorded
// instead of sent, and a drain that expires every queue left so that each
// test ends with the directory's memory back at 0.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/inet_frag.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sysctl.h>

#include "net/testnic/test_nic.h"
#include "support/hex_frames.h"

namespace reasmtest {

using namespace orvek;
using bytes = std::vector<u8>;

struct icmp6_rec {
    u8 type, code;
    u32 info;
    bytes quoted;  // the first 48 bytes from the packet's network header
};
// The errors asked for since the last clear (wraps.cpp).
extern std::vector<icmp6_rec> icmps;

inline const std::map<std::string, bytes>& all_frames()
{
    static const auto frames = testsupport::load_hex_frames(ORVEK_REASM6_FRAMES);
    return frames;
}

inline const bytes& frame(const std::string& name)
{
    const auto& frames = all_frames();
    auto it = frames.find(name);
    EXPECT_NE(it, frames.end()) << name;
    static const bytes none;
    return it == frames.end() ? none : it->second;
}

inline std::vector<bytes> fragments(const std::string& name)
{
    std::vector<bytes> v;
    for (int i = 0; all_frames().count(name + "." + std::to_string(i)); i++)
        v.push_back(frame(name + "." + std::to_string(i)));
    return v;
}

// Where the fragment header of a test packet starts and the byte naming it:
// behind the fixed header, or behind one hop-by-hop header.
struct fh_pos {
    unsigned offset;
    unsigned nhoff;
};
inline fh_pos find_fh(const bytes& b)
{
    if (b[6] == 0)
        return {40u + (b[41] + 1u) * 8u, 40};
    return {40, 6};
}

// A received fragment as the protocol walk hands it over: data and the
// transport header at the fragment header.
inline sk_buff* to_skb(const bytes& b, net_device* dev, bool csum_complete = false)
{
    sk_buff* skb = alloc_skb(unsigned(b.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = dev->ifindex;
    if (csum_complete) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
    }
    fh_pos p = find_fh(b);
    skb_pull(skb, p.offset);
    skb_reset_transport_header(skb);
    IP6CB(skb)->nhoff = u16(p.nhoff);
    return skb;
}

inline bytes packet_bytes(sk_buff* skb)
{
    int off = skb_network_offset(skb);
    bytes b(size_t(int(skb->len) - off));
    EXPECT_EQ(skb_copy_bits(skb, off, b.data(), int(b.size())), 0);
    return b;
}

class Reasm : public ::testing::Test {
protected:
    fqdir* dir = nullptr;
    long saved_high = 0, saved_low = 0;
    int saved_timeout = 0;
    net_device* lo = nullptr;
    std::vector<sk_buff*> delivered;

    void SetUp() override
    {
        dir = init_net.ipv6.fqdir;
        ASSERT_NE(dir, nullptr);
        saved_high = dir->mem_high;
        saved_low = dir->mem_low;
        saved_timeout = dir->timeout;
        lo = init_net.loopback_dev;
        icmps.clear();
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
    }

    // ipv6_frag_rcv as the protocol walk calls it; a whole packet is kept.
    int rcv(const bytes& b, net_device* dev = nullptr, sk_buff** out = nullptr, bool csum_complete = false)
    {
        sk_buff* skb = to_skb(b, dev ? dev : lo, csum_complete);
        local_bh_disable();
        int r;
        {
            rcu_read_guard g;
            r = ipv6_frag_rcv(skb);
        }
        local_bh_enable();
        if (r == 1) {
            delivered.push_back(skb);
            if (out)
                *out = skb;
        }
        return r;
    }

    std::vector<inet_frag_queue*> queues()
    {
        std::vector<inet_frag_queue*> v;
        rhashtable_iter it;
        rhashtable_walk_enter(&dir->table, &it);
        rhashtable_walk_start(&it);
        for (void* p; (p = rhashtable_walk_next(&it));)
            if (!IS_ERR(p))
                v.push_back(static_cast<inet_frag_queue*>(p));
        rhashtable_walk_stop(&it);
        rhashtable_walk_exit(&it);
        return v;
    }
    size_t queue_count()
    {
        rcu_read_guard g;
        return queues().size();
    }

    // Lets every queue left expire now.
    void drain()
    {
        for (int round = 0; round < 50; round++) {
            {
                rcu_read_guard g;
                std::vector<inet_frag_queue*> qs = queues();
                if (qs.empty())
                    break;
                local_bh_disable();
                for (inet_frag_queue* q : qs)
                    mod_timer_pending(&q->timer, jiffies);
                local_bh_enable();
            }
            msleep(30);
        }
        icmps.clear();
    }
};

}  // namespace reasmtest
