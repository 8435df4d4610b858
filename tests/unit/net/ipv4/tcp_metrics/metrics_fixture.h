// The metrics cache tests' fixture: bare TCP socks between two IPv4
// addresses on a route the test makes (its metrics block and device, hence
// its namespace, are the test's), and the cache emptied around each test.
#pragma once

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/tcp.h>

#include "net/ipv4/tcp_bare_sock.h"
#include "tcp_internal.h"

namespace tcpmtest {

using namespace orvek;

inline be32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d); }

// A route through a device with its own metrics (all 0 until set).
struct test_route {
    metrics_block mb{};
    dst_entry dst{};
    explicit test_route(net_device* dev)
    {
        dst.device = dev;
        dst.metrics_word = reinterpret_cast<unsigned long>(&mb) | metrics_read_only;
    }
    void set(int metric, u32 v) { mb.metrics[metric - 1] = v; }
    void lock(int metric) { mb.metrics[RTAX_LOCK - 1] |= 1u << metric; }
};

// The bucket a remote IPv4 address falls in for a namespace.
inline u32 bucket_of(const net* n, be32 daddr)
{
    return ((u32(daddr) ^ n->hash_mix) * 0x61C88647u) >> (32 - tcp_metrics_hash_log);
}

inline int chain_length(u32 bucket)
{
    int n = 0;
    for (tcp_metrics_block* tm = tcp_metrics_hash[bucket].chain; tm; tm = tm->chain_next)
        n++;
    return n;
}

class MetricsTest : public ::testing::Test {
protected:
    std::vector<sock*> socks;
    u8 saved_no_ssthresh = 0;

    // Thresholds are learned here unless a test turns it off (the
    // namespace's default is not to).
    void SetUp() override
    {
        tcp_metrics_flush_all(&init_net);
        saved_no_ssthresh = init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save;
        init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 0;
    }
    void TearDown() override
    {
        init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = saved_no_ssthresh;
        for (sock* sk : socks) {
            sk->sk_dst_cache = nullptr;
            tcp_bare::free_sock(sk);
        }
        socks.clear();
        tcp_metrics_flush_all(&init_net);
        rcu_barrier();
    }
    // A sock from saddr to daddr on the route (not connected).
    sock* pair_sock(be32 saddr, be32 daddr, test_route* rt)
    {
        sock* sk = tcp_bare::new_sock();
        EXPECT_NE(sk, nullptr);
        sk->sk_rcv_saddr = saddr;
        sk->sk_daddr = daddr;
        sk->sk_dst_cache = rt ? &rt->dst : nullptr;
        socks.push_back(sk);
        return sk;
    }
    static tcp_metrics_block* entry(sock* sk, bool create)
    {
        rcu_read_lock();
        tcp_metrics_block* tm = tcp_get_metrics(sk, __sk_dst_get(sk), create);
        rcu_read_unlock();
        return tm;
    }
};

}  // namespace tcpmtest
