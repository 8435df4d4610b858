// ICMPv6 errors quoting a TCP segment: no connection, a TIME_WAIT one, and
// the Packet Too Big rules on an established connection of the table (the
// MTU floor, a listener, the interface and omit modes, a sequence outside
// the send window, the hop-limit floor, and a socket owned by its user,
// where the change waits for the release exactly once), and the backoff an
// unreachable route reverts for the oldest segment only.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/bitops.h>
#include <orvek/icmpv6.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jump_label.h>
#include <orvek/list_nulls.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/timekeeping.h>

#include "route_support.h"
#include "tcp_internal.h"

using namespace orvek;

namespace {

using namespace tcp6route;

// The quoted segment is one this host sent, so LOCAL and LOCAL_PORT are its source and REMOTE and
// RPORT its destination; the socket stores the same pair seen from its own side.
const in6_addr LOCAL = a6("2001:db8:7::1"), REMOTE = a6("2001:db8:7::2");
constexpr u16 LOCAL_PORT = 43000, RPORT = 443;

// The 40 here and the 20-byte TCP header set in SetUp are what an MTU loses on its way to an MSS:
// 1280 leaves 1220, below the 1440 in use.
const inet_connection_sock_af_ops test_af_ops = [] {
    inet_connection_sock_af_ops o{};
    o.net_header_len = 40;
    o.net_frag_header_len = 8;
    o.sockaddr_len = 28;
    return o;
}();

// The ICMPv6 error's payload as the ICMPv6 layer hands it over: the quoted
// IPv6 header of our segment (hop limit hlim) and its first 8 TCP bytes.
int icmp_to_tcp(u8 type, u8 code, u32 seq, u32 info, u8 hlim = 64, u16 sport = LOCAL_PORT)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    // 48 bytes are the IPv6 header and the first 8 of TCP: ports and sequence number, without
    // flags or acknowledgment. Cleared first, so the fields not written below read as zero.
    auto* q = static_cast<u8*>(skb_put(skb, 48));
    std::memset(q, 0, 48);
    q[0] = 0x60;
    q[6] = IPPROTO_TCP;
    q[7] = hlim;
    std::memcpy(q + 8, &LOCAL, 16);
    std::memcpy(q + 24, &REMOTE, 16);
    // Network byte order by hand: port 43000 is 0xa7f8, stored as a7 then f8.
    q[40] = u8(sport >> 8);
    q[41] = u8(sport);
    q[42] = u8(RPORT >> 8);
    q[43] = u8(RPORT);
    q[44] = u8(seq >> 24);
    q[45] = u8(seq >> 16);
    q[46] = u8(seq >> 8);
    q[47] = u8(seq);
    skb->dev = init_net.loopback_dev;
    inet6_skb_parm parm{};
    local_bh_disable();
    // 40 is the offset of the quoted TCP header in the buffer. The MTU goes in as a big-endian
    // word, as it stands in the ICMPv6 header.
    int r = tcp_v6_err(skb, &parm, type, code, 40, cpu_to_be32(info));
    local_bh_enable();
    kfree_skb(skb);
    return r;
}

// Files a real established socket in the connection table for each test, so that the error handler
// has to find it by the quoted addresses and ports.
class Tcp6Err : public ::testing::Test {
protected:
    test_sock6* ts = nullptr;
    struct sock* sk = nullptr;

    void SetUp() override
    {
        ASSERT_NE(init_net.ipv4.tcp_death_row.hashinfo, nullptr);
        // These records are global and outlive a test, so each test starts by emptying them.
        w.lookups.clear();
        w.xmits.clear();
        w.lookup_error = 0;
        pmtu_updates.clear();
        ts = static_cast<test_sock6*>(kzalloc(sizeof(test_sock6), GFP_KERNEL));
        ASSERT_NE(ts, nullptr);
        sk = tcp_to_sk(&ts->tp);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET6;
        sk->sk_protocol = IPPROTO_TCP;
        sk->sk_prot = &tcp_prot;
        sk->sk_state = TCP_ESTABLISHED;
        inet_sk(sk)->pinet6 = &ts->np;
        // Addresses and ports must be in place before inet_ehash_insert, which files the socket
        // under them. The remote port is kept in network order, sk_num in host order.
        std::memcpy(sk->sk_v6_daddr, &REMOTE, 16);
        std::memcpy(sk->sk_v6_rcv_saddr, &LOCAL, 16);
        ts->np.src_addr = LOCAL;
        sk->sk_dport = cpu_to_be16(RPORT);
        sk->sk_num = LOCAL_PORT;
        inet_sk(sk)->inet_sport = cpu_to_be16(LOCAL_PORT);
        inet_csk(sk)->af_ops = &test_af_ops;
        ts->tp.tcp_header_len = 20;
        // 1440 is the MSS of a 1500-byte path (1500 - 40 - 20), so the MTUs from 1280 to 1300 used
        // below all mean a smaller one.
        ts->tp.mss_cache = 1440;
        ts->tp.rx_opt.mss_clamp = 1460;
        // Bytes 1000 to 1999 are in flight; the sequence numbers of the tests are chosen around
        // these two edges.
        ts->tp.snd_una = 1000;
        ts->tp.snd_nxt = 2000;
        // One reference, the test's own. A count of 1 after an error shows that the lookup's
        // reference was given back.
        refcount_set(&sk->sk_refcnt, 1);
        local_bh_disable();
        ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
        local_bh_enable();
    }
    void TearDown() override
    {
        local_bh_disable();
        // Unhashed before the memory goes, or the table would keep a pointer to a freed socket for
        // the next test to walk over.
        hlist_nulls_del_init_rcu(&sk->sk_node);
        local_bh_enable();
        sk_dst_reset(sk);
        kfree(ts);
    }
};

// The port is one above the hashed socket's, so the lookup misses and the caller gets -ENOENT
// instead of 0.
TEST_F(Tcp6Err, AnErrorForNoConnectionIsNotOurs)
{
    EXPECT_EQ(icmp_to_tcp(ICMPV6_PKT_TOOBIG, 0, 1500, 1280, 64, LOCAL_PORT + 1), -ENOENT);
}

// One Packet Too Big and the socket it meets. With applied set, mtu_info and the route must both
// show mtu; otherwise neither may change.
struct ptb_case {
    const char* name;
    u32 mtu;
    u8 state;
    unsigned pmtu_mode;
    u32 seq;
    u8 min_hops, hlim;
    bool applied;
};

TEST_F(Tcp6Err, PacketTooBig)
{
    // The limits come in pairs one apart: 1280 and 1279 for the MTU, 2000 and 2001 at snd_nxt, 200
    // and 199 for the hop count. Each refused case differs from an accepted one in a single
    // respect, so a failure points at one rule.
    const ptb_case cases[] = {
        {"1280 is applied", 1280, TCP_ESTABLISHED, 0, 1500, 0, 64, true},
        {"1279 is below the minimum MTU", 1279, TCP_ESTABLISHED, 0, 1500, 0, 64, false},
        {"a listener has no path", 1280, TCP_LISTEN, 0, 1500, 0, 64, false},
        {"the interface mode ignores it", 1280, TCP_ESTABLISHED, 4, 1500, 0, 64, false},
        {"the omit mode ignores it", 1280, TCP_ESTABLISHED, 5, 1500, 0, 64, false},
        {"a sequence past snd_nxt", 1280, TCP_ESTABLISHED, 0, 2001, 0, 64, false},
        {"a sequence before snd_una", 1280, TCP_ESTABLISHED, 0, 999, 0, 64, false},
        {"the edges of the window", 1280, TCP_ESTABLISHED, 0, 2000, 0, 64, true},
        {"below the minimum hop count", 1280, TCP_ESTABLISHED, 0, 1500, 200, 199, false},
        {"at the minimum hop count", 1280, TCP_ESTABLISHED, 0, 1500, 200, 200, true},
    };
    // The hop-count cases need this key on for min_hops to count; the other cases leave min_hops
    // at 0, which no hop limit is below.
    static_key_enable(&ip6_min_hopcount);
    for (const ptb_case& c : cases) {
        SCOPED_TRACE(c.name);
        pmtu_updates.clear();
        // One socket serves all cases, so what an applied case left must go: its route here, its
        // mtu_info below. Otherwise the 1280 of the first case would still stand in the second.
        sk_dst_reset(sk);
        // The state changes while the socket stays in the table, so even the listener case is
        // found by the lookup and is refused for its state.
        sk->sk_state = c.state;
        ts->tp.mtu_info = 0;
        ts->np.opt_flags = u16(c.pmtu_mode << IPV6_OPT_PMTU_MODE_SHIFT);
        ts->np.min_hops = c.min_hops;
        // An ignored error also returns 0: the connection was found, unlike the -ENOENT of a miss.
        EXPECT_EQ(icmp_to_tcp(ICMPV6_PKT_TOOBIG, 0, c.seq, c.mtu, c.hlim), 0);
        EXPECT_EQ(ts->tp.mtu_info, c.applied ? c.mtu : 0u);
        // Applied at once: the socket's route learns the MTU.
        EXPECT_EQ(pmtu_updates, c.applied ? std::vector<u32>{c.mtu} : std::vector<u32>{});
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    }
    ts->np.min_hops = 0;
}

TEST_F(Tcp6Err, AnOwnedSocketDefersTheMtuOnce)
{
    // Marks the socket as in use by a process, so the handler may only note the MTU and leave the
    // work to the release.
    sk->sk_lock.owned = 1;
    EXPECT_EQ(icmp_to_tcp(ICMPV6_PKT_TOOBIG, 0, 1500, 1300), 0);
    EXPECT_EQ(ts->tp.mtu_info, 1300u);
    EXPECT_TRUE(test_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);  // one for the release callback
    // The flag is already set, so the second error replaces the stored MTU without taking another
    // reference.
    EXPECT_EQ(icmp_to_tcp(ICMPV6_PKT_TOOBIG, 0, 1500, 1290), 0);
    EXPECT_EQ(ts->tp.mtu_info, 1290u);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);  // not twice
    EXPECT_TRUE(pmtu_updates.empty());
    sk->sk_lock.owned = 0;
    // The release runs the deferred change.
    clear_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags);
    // Called directly in place of a release. It reads the stored value, so the route hears of 1290
    // alone and never of 1300.
    tcp_v6_mtu_reduced(sk);
    EXPECT_EQ(pmtu_updates, std::vector<u32>{1290});
    // The reference taken along with the flag is settled by hand, since no release callback ran to
    // drop it.
    refcount_set(&sk->sk_refcnt, 1);
}

TEST_F(Tcp6Err, AnMtuThatKeepsTheMssChangesNothing)
{
    // 1500 - 40 - 20 = 1440, the MSS in use.
    ts->tp.mtu_info = 1500;
    // The MSS would not shrink, so the function returns before it looks up a route; hence no
    // lookup is recorded either.
    tcp_v6_mtu_reduced(sk);
    EXPECT_TRUE(pmtu_updates.empty());
    EXPECT_TRUE(w.lookups.empty());
}

// The backoff falls from 2 to 1 only if the code is 0, the quoted sequence equals snd_una and no
// Fast Open request is pending; each later case breaks one of these.
TEST_F(Tcp6Err, NoRouteRevertsTheBackoffOfTheOldestSegment)
{
    struct revert_case {
        const char* name;
        u8 code;
        u32 seq;
        bool fastopen_pending;
        u8 want_backoff;
    };
    const revert_case cases[] = {
        {"no route for snd_una", 0, 1000, false, 1},
        {"no route for a later segment", 0, 1500, false, 2},
        {"administratively prohibited", 1, 1000, false, 2},
        {"a Fast Open request pending", 0, 1000, true, 2},
    };
    inet_connection_sock* icsk = inet_csk(sk);
    // The fixture's socket is only zeroed memory, and a reverted backoff arms the retransmit timer
    // again, so the timers need setting up first.
    tcp_init_xmit_timers(sk);
    // References the timers may take; the sock is never freed here.
    refcount_set(&sk->sk_refcnt, 10);
    auto* fo = static_cast<tcp_request_sock*>(kzalloc(sizeof(tcp_request_sock), GFP_KERNEL));
    ASSERT_NE(fo, nullptr);
    // Equal to the quoted sequence, so the last case turns on the pending request and not on a
    // sequence mismatch.
    fo->snt_isn = 1000;
    for (const revert_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both must be nonzero for there to be a backoff to revert, and the first case lowers one,
        // so they are set anew each time.
        icsk->retransmits = 2;
        icsk->backoff = 2;
        // srtt_us holds eight times the round-trip time, hence the shift.
        ts->tp.srtt_us = 100000 << 3;  // 100 ms
        ts->tp.rttvar_us = 0;
        ts->tp.fastopen_rsk = c.fastopen_pending ? fo : nullptr;
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        TCP_SKB_CB(skb)->seq = 1000;
        TCP_SKB_CB(skb)->end_seq = 1100;
        // Sent just now, so the shortened timeout has not run out yet and the timer is set again
        // instead of a retransmission starting at once.
        skb->tstamp = s64(ktime_get_ns());
        tcp_rbtree_insert(&ts->tp.tcp_rtx_queue, skb);
        EXPECT_EQ(icmp_to_tcp(ICMPV6_DEST_UNREACH, c.code, c.seq, 0), 0);
        EXPECT_EQ(icsk->backoff, c.want_backoff);
        // The timers stop before the segment is unlinked and freed, or one could fire and look for
        // it in the queue.
        inet_csk_clear_xmit_timers(sk);
        rb_erase(&skb->rbnode, &ts->tp.tcp_rtx_queue);
        kfree_skb(skb);
    }
    ts->tp.fastopen_rsk = nullptr;
    kfree(fo);
    refcount_set(&sk->sk_refcnt, 1);
}

TEST_F(Tcp6Err, ATimeWaitConnectionIgnoresErrors)
{
    auto* tw = static_cast<tcp_timewait_sock*>(kzalloc(sizeof(tcp_timewait_sock), GFP_KERNEL));
    ASSERT_NE(tw, nullptr);
    // The cast goes through the sock_common base first, the part a minisocket shares with a full
    // socket; only those fields are used through twsk.
    struct sock* twsk = reinterpret_cast<struct sock*>(static_cast<sock_common*>(tw));
    twsk->sk_net = &init_net;
    twsk->sk_family = AF_INET6;
    twsk->sk_state = TCP_TIME_WAIT;
    std::memcpy(twsk->sk_v6_daddr, &REMOTE, 16);
    std::memcpy(twsk->sk_v6_rcv_saddr, &LOCAL, 16);
    twsk->sk_dport = cpu_to_be16(RPORT);
    // A port of its own keeps this entry apart from the fixture's socket, which has the same
    // addresses and is hashed at the same time.
    twsk->sk_num = LOCAL_PORT + 2;
    refcount_set(&twsk->sk_refcnt, 1);
    local_bh_disable();
    ASSERT_TRUE(inet_ehash_insert(twsk, nullptr, nullptr));
    local_bh_enable();
    // 0 rather than -ENOENT: the minisocket was found, and the error was dropped because of its
    // state.
    EXPECT_EQ(icmp_to_tcp(ICMPV6_PKT_TOOBIG, 0, 1500, 1280, 64, LOCAL_PORT + 2), 0);
    EXPECT_EQ(refcount_read(&twsk->sk_refcnt), 1u);  // the lookup's reference given back
    local_bh_disable();
    hlist_nulls_del_init_rcu(&twsk->sk_node);
    local_bh_enable();
    kfree(tw);
}

}  // namespace
