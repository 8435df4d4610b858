// The metrics cache as connections use it: entries made from the route,
// learned at the end of a connection, seeding the next one, the proven-peer
// test of the passive open, the Fast Open client data, reclaim in a full
// chain, namespaces kept apart and flushed when they die, and the table's
// sizing rule.
#include <cstring>

#include <orvek/inet_connection_sock.h>
#include <orvek/jiffies.h>
#include <orvek/request_sock.h>
#include <orvek/workqueue.h>

#include "metrics_fixture.h"
#include "net_namespace_internal.h"

namespace tcpmtest {
namespace {

const be32 LOCAL = ip4(192, 168, 1, 1), PEER = ip4(192, 168, 1, 2);

TEST(MetricsHashSize, BucketCountGivesTheTableBits)
{
    struct {
        unsigned long entries, pages;
        int log;
    } cases[] = {
        {0, 131072, 14},            // large memory: 16384 buckets
        {0, 131071, 13},            // else 8192
        {1, 0, 1},                  // one bucket still hashes with one bit
        {2, 0, 1},
        {1000, 0, 10},              // rounded up to a power of two
        {1024, 0, 10},
        {1ul << 29, 0, 29},
        {(1ul << 29) + 1, 0, -1},   // 2^30 chains would not fit 32 bits
        {0xffffffff, 0, -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(tcp_metrics_hash_log_for(c.entries, c.pages), c.log) << c.entries << " " << c.pages;
}

TEST_F(MetricsTest, EntryIsMadeFromTheRouteAndFoundAgain)
{
    test_route rt(init_net.loopback_dev);
    rt.set(RTAX_RTT, 80);  // milliseconds
    rt.set(RTAX_RTTVAR, 5);
    rt.set(RTAX_SSTHRESH, 8);
    rt.set(RTAX_CWND, 12);
    rt.set(RTAX_REORDERING, 4);
    rt.lock(RTAX_CWND);
    sock* sk = pair_sock(LOCAL, PEER, &rt);
    EXPECT_EQ(entry(sk, false), nullptr);
    tcp_metrics_block* tm = entry(sk, true);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(entry(sk, false), tm);
    EXPECT_EQ(tm->owner_net, &init_net);
    EXPECT_EQ(tm->remote_addr.a4, PEER);
    EXPECT_EQ(tm->local_addr.a4, LOCAL);
    EXPECT_EQ(tm->values[TCP_METRIC_RTT], 80000u);
    EXPECT_EQ(tm->values[TCP_METRIC_RTTVAR], 5000u);
    EXPECT_EQ(tm->values[TCP_METRIC_SSTHRESH], 8u);
    EXPECT_EQ(tm->values[TCP_METRIC_CWND], 12u);
    EXPECT_EQ(tm->values[TCP_METRIC_REORDERING], 4u);
    EXPECT_EQ(tm->lock_bits, 1u << TCP_METRIC_CWND);
    // Another source address is another entry.
    sock* other = pair_sock(ip4(192, 168, 1, 9), PEER, &rt);
    EXPECT_EQ(entry(other, false), nullptr);
    // No route, no entry.
    EXPECT_EQ(entry(pair_sock(LOCAL, PEER, nullptr), true), nullptr);
}

TEST_F(MetricsTest, IpFamilySocketsKeyByTheirAddresses)
{
    test_route rt(init_net.loopback_dev);
    // An IPv6 socket whose peer is IPv4-mapped shares the IPv4 entry.
    tcp_metrics_block* v4 = entry(pair_sock(LOCAL, PEER, &rt), true);
    ASSERT_NE(v4, nullptr);
    sock* mapped = pair_sock(LOCAL, PEER, &rt);
    mapped->sk_family = AF_INET6;
    const u8 peer_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2};
    std::memcpy(mapped->sk_v6_daddr, peer_mapped, 16);
    EXPECT_EQ(entry(mapped, false), v4);
    // A native IPv6 pair is an entry of its own family.
    sock* six = pair_sock(be32(0), be32(0), &rt);
    six->sk_family = AF_INET6;
    const u8 l6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 p6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::memcpy(six->sk_v6_rcv_saddr, l6, 16);
    std::memcpy(six->sk_v6_daddr, p6, 16);
    tcp_metrics_block* tm = entry(six, true);
    ASSERT_NE(tm, nullptr);
    EXPECT_NE(tm, v4);
    EXPECT_EQ(tm->remote_addr.family, AF_INET6);
    EXPECT_EQ(std::memcmp(tm->remote_addr.a6, p6, 16), 0);
    EXPECT_EQ(std::memcmp(tm->local_addr.a6, l6, 16), 0);
    // Other families have no entry.
    sock* other = pair_sock(LOCAL, PEER, &rt);
    other->sk_family = AF_UNIX;
    EXPECT_EQ(entry(other, true), nullptr);
}

TEST_F(MetricsTest, OldEntryIsRefreshedFromTheRouteBeforeUse)
{
    test_route rt(init_net.loopback_dev);
    rt.set(RTAX_RTT, 10);
    sock* sk = pair_sock(LOCAL, PEER, &rt);
    tcp_metrics_block* tm = entry(sk, true);
    ASSERT_NE(tm, nullptr);
    tm->values[TCP_METRIC_RTT] = 1234;
    tm->refresh_stamp = jiffies - 360000 + 50;  // not yet an hour
    EXPECT_EQ(entry(sk, false)->values[TCP_METRIC_RTT], 1234u);
    tm->refresh_stamp = jiffies - 360001;
    EXPECT_EQ(entry(sk, false)->values[TCP_METRIC_RTT], 10000u);
}

// The end of a connection: each row is a stored entry (from the route) and
// the connection's state, and what the entry holds afterwards.
TEST_F(MetricsTest, EndOfConnectionLearnsByWindowState)
{
    struct {
        const char* what;
        u32 rtt_ms, var_ms, ssth, cwnd, reord;  // route, hence stored
        u32 lock;                               // route lock bits (RTAX_)
        u32 srtt, mdev, snd_cwnd, snd_ssthresh, reordering;
        u8 ca_state, backoff;
        u32 rtt, var, ssth_after, cwnd_after, reord_after;
    } cases[] = {
        {"avoidance: averages the window, keeps the larger threshold", 80, 10, 20, 30, 3, 0, 40000, 5000, 40, 30, 3,
         TCP_CA_Open, 0, 80000 - 40000 / 8, 20000, 30, 35, 3},
        {"slower than stored: takes the new RTT at once", 80, 0, 8, 10, 3, 0, 100000, 3000, 40, TCP_INFINITE_SSTHRESH,
         3, TCP_CA_Open, 0, 100000, 10000, 20, 40, 3},
        {"recovery: threshold and reordering", 80, 40, 8, 30, 3, 0, 80000, 1000, 10, 16, 9, TCP_CA_Recovery, 0,
         80000, 40000 - (40000 - 1000) / 4, 16, 23, 9},
        {"locked metrics are never learned", 80, 10, 20, 30, 3, (1u << RTAX_RTT) | (1u << RTAX_CWND), 40000, 5000, 40,
         30, 3, TCP_CA_Open, 0, 80000, 20000, 30, 30, 3},
        {"a backoff clears the RTT and learns nothing else", 80, 10, 20, 30, 3, 0, 40000, 5000, 40, 30, 3,
         TCP_CA_Open, 1, 0, 10000, 20, 30, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_metrics_flush_all(&init_net);
        test_route rt(init_net.loopback_dev);
        rt.set(RTAX_RTT, c.rtt_ms);
        rt.set(RTAX_RTTVAR, c.var_ms);
        rt.set(RTAX_SSTHRESH, c.ssth);
        rt.set(RTAX_CWND, c.cwnd);
        rt.set(RTAX_REORDERING, c.reord);
        rt.mb.metrics[RTAX_LOCK - 1] = c.lock;
        sock* sk = pair_sock(LOCAL, PEER, &rt);
        tcp_metrics_block* tm = entry(sk, true);
        ASSERT_NE(tm, nullptr);
        tcp_sock* tp = tcp_sk(sk);
        tp->srtt_us = c.srtt;
        tp->mdev_us = c.mdev;
        tcp_snd_cwnd_set(tp, c.snd_cwnd);
        tp->snd_ssthresh = c.snd_ssthresh;
        tp->reordering = c.reordering;
        inet_csk(sk)->ca_state = c.ca_state;
        inet_csk(sk)->backoff = c.backoff;
        tm->refresh_stamp = jiffies - 100;
        tcp_update_metrics(sk);
        EXPECT_EQ(tm->values[TCP_METRIC_RTT], c.rtt);
        EXPECT_EQ(tm->values[TCP_METRIC_RTTVAR], c.var);
        EXPECT_EQ(tm->values[TCP_METRIC_SSTHRESH], c.ssth_after);
        EXPECT_EQ(tm->values[TCP_METRIC_CWND], c.cwnd_after);
        EXPECT_EQ(tm->values[TCP_METRIC_REORDERING], c.reord_after);
        EXPECT_EQ(sk->sk_dst_pending_confirm, 1u);
        if (!c.backoff) {
            EXPECT_EQ(tm->refresh_stamp, jiffies);
        }
    }
}

TEST_F(MetricsTest, EndOfConnectionMakesTheEntryUnlessSavingIsOff)
{
    test_route rt(init_net.loopback_dev);
    sock* sk = pair_sock(LOCAL, PEER, &rt);
    tcp_sock* tp = tcp_sk(sk);
    tp->srtt_us = 24000;
    tcp_snd_cwnd_set(tp, 10);
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    init_net.ipv4.sysctl_tcp_nometrics_save = 1;
    tcp_update_metrics(sk);
    init_net.ipv4.sysctl_tcp_nometrics_save = 0;
    EXPECT_EQ(entry(sk, false), nullptr);
    tcp_update_metrics(sk);
    tcp_metrics_block* tm = entry(sk, false);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->values[TCP_METRIC_RTT], 24000u);
    EXPECT_EQ(tm->values[TCP_METRIC_CWND], 10u);
    // Without an RTT sample nothing is made.
    sock* quiet = pair_sock(LOCAL, ip4(192, 168, 1, 3), &rt);
    tcp_update_metrics(quiet);
    EXPECT_EQ(entry(quiet, false), nullptr);
}

TEST_F(MetricsTest, NewConnectionIsSeededFromTheEntry)
{
    test_route rt(init_net.loopback_dev);
    sock* sk = pair_sock(LOCAL, PEER, &rt);
    tcp_metrics_block* tm = entry(sk, true);
    ASSERT_NE(tm, nullptr);
    tm->values[TCP_METRIC_RTT] = 800000;  // 100 ms scaled by 8: 10 jiffies
    tm->values[TCP_METRIC_SSTHRESH] = 12;
    tm->values[TCP_METRIC_REORDERING] = 7;
    tcp_sock* tp = tcp_sk(sk);
    tp->srtt_us = 0;
    tcp_init_metrics(sk);
    EXPECT_EQ(tp->snd_ssthresh, 12u);
    EXPECT_EQ(tp->reordering, 7u);
    EXPECT_EQ(inet_csk(sk)->rto, 10u + 2 * 10u);  // c + max(2c, 20)
    EXPECT_EQ(sk->sk_dst_pending_confirm, 1u);

    // A locked window clamps, and the threshold stays below the clamp.
    tm->lock_bits = 1u << TCP_METRIC_CWND;
    tm->values[TCP_METRIC_CWND] = 5;
    tm->values[TCP_METRIC_RTT] = 80000;  // 1 jiffy: the minimum RTO rules
    tcp_init_metrics(sk);
    EXPECT_EQ(tp->snd_cwnd_clamp, 5u);
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    EXPECT_EQ(inet_csk(sk)->rto, 1u + TCP_RTO_MIN);

    init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 1;
    tcp_init_metrics(sk);
    init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 0;
    EXPECT_EQ(tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
}

TEST_F(MetricsTest, NewConnectionWithoutSampleOrEntryFallsBackToThreeSeconds)
{
    sock* sk = pair_sock(LOCAL, PEER, nullptr);
    tcp_sock* tp = tcp_sk(sk);
    tp->srtt_us = 0;
    tp->snd_ssthresh = 10;
    tcp_init_metrics(sk);
    EXPECT_EQ(tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
    EXPECT_EQ(inet_csk(sk)->rto, 300u);
    EXPECT_EQ(tp->rttvar_us, 3000000u);
    EXPECT_EQ(tp->mdev_us, 3000000u);
    EXPECT_EQ(tp->mdev_max_us, 3000000u);

    // A handshake sample above the stored RTT keeps the connection's RTO.
    test_route rt(init_net.loopback_dev);
    sock* measured = pair_sock(LOCAL, PEER, &rt);
    entry(measured, true)->values[TCP_METRIC_RTT] = 800000;
    tcp_sk(measured)->srtt_us = 900000;
    inet_csk(measured)->rto = 77;
    tcp_init_metrics(measured);
    EXPECT_EQ(inet_csk(measured)->rto, 77u);
}

TEST_F(MetricsTest, PeerIsProvenOnlyWithAStoredRtt)
{
    test_route bare(init_net.loopback_dev);
    request_sock req{};
    req.sk_family = AF_INET;
    req.sk_rcv_saddr = LOCAL;
    req.sk_daddr = PEER;
    EXPECT_FALSE(tcp_peer_is_proven(&req, &bare.dst));
    // From a route without RTT metrics: RTT 0, not proven.
    ASSERT_NE(entry(pair_sock(LOCAL, PEER, &bare), true), nullptr);
    EXPECT_FALSE(tcp_peer_is_proven(&req, &bare.dst));
    tcp_metrics_block* tm = entry(pair_sock(LOCAL, PEER, &bare), false);
    tm->values[TCP_METRIC_RTT] = 1;
    EXPECT_TRUE(tcp_peer_is_proven(&req, &bare.dst));
    EXPECT_FALSE(tcp_peer_is_proven(&req, nullptr));
}

TEST_F(MetricsTest, FastOpenDataIsKeptAndReadBack)
{
    test_route rt(init_net.loopback_dev);
    sock* sk = pair_sock(LOCAL, PEER, &rt);
    u16 mss = 0;
    tcp_fastopen_cookie got{};
    got.len = -1;
    tcp_fastopen_cache_get(sk, &mss, &got);  // no entry: nothing read
    EXPECT_EQ(mss, 0u);
    EXPECT_EQ(got.len, -1);

    // No cookie yet: the experimental option is tried, and a lost SYN counted.
    tcp_fastopen_cache_set(sk, 1400, nullptr, true, 1);
    tcp_fastopen_cache_get(sk, &mss, &got);
    EXPECT_EQ(mss, 1400u);
    EXPECT_LE(got.len, 0);
    EXPECT_TRUE(got.exp);
    tcp_metrics_block* tm = entry(sk, false);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->fo_syn_loss, 1u);
    EXPECT_EQ(tm->fo_last_syn_loss, jiffies);

    tcp_fastopen_cookie c{};
    c.len = 8;
    for (int i = 0; i < 8; i++)
        c.val[i] = u8(0xa0 + i);
    tcp_fastopen_cache_set(sk, 0, &c, false, 0);
    tcp_fastopen_cookie back{};
    mss = 0;
    tcp_fastopen_cache_get(sk, &mss, &back);
    EXPECT_EQ(mss, 1400u);  // an MSS of 0 kept the stored one
    ASSERT_EQ(back.len, 8);
    EXPECT_EQ(std::memcmp(back.val, c.val, 8), 0);
    EXPECT_FALSE(back.exp);
    EXPECT_EQ(tm->fo_syn_loss, 0u);  // a SYN that got through resets the count

    // The loss count wraps at 1024.
    tm->fo_syn_loss = 1023;
    tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
    EXPECT_EQ(tm->fo_syn_loss, 0u);
}

TEST_F(MetricsTest, SeventhDestinationOfAFullChainReplacesTheOldest)
{
    // Seven destinations of one bucket.
    std::vector<be32> dests;
    u32 bucket = bucket_of(&init_net, ip4(10, 1, 0, 1));
    for (u32 i = 1; dests.size() < 7 && i < 0x1000000; i++) {
        be32 d = cpu_to_be32(0x0a000000u | i);
        if (bucket_of(&init_net, d) == bucket)
            dests.push_back(d);
    }
    ASSERT_EQ(dests.size(), 7u);
    ASSERT_EQ(chain_length(bucket), 0);
    test_route rt(init_net.loopback_dev);
    std::vector<tcp_metrics_block*> made;
    for (int i = 0; i < 6; i++) {
        made.push_back(entry(pair_sock(LOCAL, dests[size_t(i)], &rt), true));
        ASSERT_NE(made.back(), nullptr);
        made.back()->refresh_stamp = jiffies - 50;
    }
    ASSERT_EQ(chain_length(bucket), 6);
    // The third is the oldest, and has Fast Open data.
    tcp_fastopen_cache_set(pair_sock(LOCAL, dests[2], &rt), 1300, nullptr, true, 1);
    made[2]->refresh_stamp = jiffies - 90;
    // A lookup without creating passes six others: not found.
    sock* newcomer = pair_sock(LOCAL, dests[6], &rt);
    EXPECT_EQ(entry(newcomer, false), nullptr);
    tcp_metrics_block* tm = entry(newcomer, true);
    EXPECT_EQ(tm, made[2]);
    EXPECT_EQ(chain_length(bucket), 6);
    EXPECT_EQ(tm->remote_addr.a4, dests[6]);
    EXPECT_EQ(tm->fo_mss, 0u);
    EXPECT_EQ(tm->fo_syn_loss, 0u);
    EXPECT_EQ(tm->fo_try_exp, 0u);
    EXPECT_EQ(tm->refresh_stamp, jiffies);
    EXPECT_EQ(entry(pair_sock(LOCAL, dests[2], &rt), false), nullptr);
    for (int i : {0, 1, 3, 4, 5})
        EXPECT_EQ(entry(pair_sock(LOCAL, dests[size_t(i)], &rt), false), made[size_t(i)]);
}

TEST_F(MetricsTest, NamespacesAreApartAndADeadOnesEntriesGo)
{
    net* ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(ns));
    test_route here(init_net.loopback_dev), there(ns->loopback_dev);
    here.set(RTAX_RTT, 1);
    there.set(RTAX_RTT, 2);
    tcp_metrics_block* a = entry(pair_sock(LOCAL, PEER, &here), true);
    tcp_metrics_block* b = entry(pair_sock(LOCAL, PEER, &there), true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->owner_net, ns);
    EXPECT_EQ(b->values[TCP_METRIC_RTT], 2000u);
    // A flush of the initial namespace leaves the other's entry.
    tcp_metrics_flush_all(&init_net);
    EXPECT_EQ(entry(pair_sock(LOCAL, PEER, &here), false), nullptr);
    EXPECT_EQ(entry(pair_sock(LOCAL, PEER, &there), false), b);
    // The namespace's exit takes its entries with it.
    u32 bucket = bucket_of(ns, PEER);
    put_net(ns);
    flush_workqueue(netns_workqueue);
    rcu_barrier();
    bool left = false;
    for (tcp_metrics_block* tm = tcp_metrics_hash[bucket].chain; tm; tm = tm->chain_next)
        left |= tm->owner_net == ns;
    EXPECT_FALSE(left);
}

}  // namespace
}  // namespace tcpmtest
