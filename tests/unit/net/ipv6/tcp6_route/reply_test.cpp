// The TCP-over-IPv6 replies built from a received segment alone: resets
// with their sequence rules, the segments that get none, the interface a
// link-local peer is answered on, reflected marks and flow labels, the
// ACKs of TIME_WAIT minisockets (with and without a timestamp) and of
// pending requests. Inputs are scapy-built; every reply is read back by
// the protocol analyser with its checksum checks on.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "route_support.h"
#include "support/hex_frames.h"
#include "support/tshark.h"
#include "tcp_ipv6_internal.h"

using namespace orvek;

namespace {

using namespace tcp6route;

// The frames are loaded once, on the first call, and the references stay valid until the program
// ends. An unknown name fails the test but still yields an empty frame, so the caller has
// something to refer to.
const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_TCP6_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

constexpr int ARRIVAL_IF = 4;

// The received segment as the TCP receive path holds it: data at the TCP
// header, its IPv6 parameters in TCP's control block, routed by a route
// with the given flags.
sk_buff* received(const std::string& name, u32 route_flags = RTF_LOCAL)
{
    const bytes& f = frame(name);
    // The 64 spare bytes are 32 of headroom, reserved next, and 32 left over at the tail.
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = init_net.loopback_dev;
    // Both header offsets are taken from the current data pointer, so they are set before the pull
    // moves it from the IPv6 header to the TCP header.
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    skb_pull(skb, sizeof(ipv6hdr));
    tcp_v6_skb_parm(skb)->iif = ARRIVAL_IF;
    // The buffer takes over the route's reference, so kfree_skb in the tests lets go of both. The
    // flags tell the reply code whether the destination is an address of this host.
    skb_dst_set(skb, new_route(route_flags));
    return skb;
}

// The reply as it would leave: an IPv6 header made from its flow, then the
// segment.
bytes datagram(const xmit_seen& x)
{
    // Starts as zeros, so traffic class and flow label stay 0 here; the tests read those from the
    // recorded transmit. The addresses have to be the flow's, because the TCP checksum covers
    // them.
    bytes d(40);
    d[0] = 0x60;
    // The payload length counts the TCP segment only: a bare reset gives 0 and 20.
    d[4] = u8(x.segment.size() >> 8);
    d[5] = u8(x.segment.size());
    d[6] = IPPROTO_TCP;
    d[7] = 64;
    std::memcpy(&d[8], &x.fl6.saddr, 16);
    std::memcpy(&d[24], &x.fl6.daddr, 16);
    d.insert(d.end(), x.segment.begin(), x.segment.end());
    return d;
}

// Returns the values in the order of the fields asked for. If the analyser gives no row, the test
// fails but gets as many empty strings, so indexing the result stays within bounds.
std::vector<std::string> analyse(const xmit_seen& x, const std::vector<std::string>& fields)
{
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {datagram(x)},
                                           {"tcp.check_checksum:TRUE", "tcp.relative_sequence_numbers:FALSE"}, fields);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::vector<std::string>(fields.size()) : rows[0];
}

// Puts a control socket of its own into the namespace, the one replies go out through when no full
// socket is at hand, and turns reflection off, so that a test sees only what it switches on
// itself.
class Tcp6Replies : public ::testing::Test {
protected:
    struct sock* ctl = nullptr;
    struct sock* saved_ctl = nullptr;
    u8 saved_fwmark = 0;
    int saved_reflect = 0;

    void SetUp() override
    {
        w.lookups.clear();
        w.xmits.clear();
        w.lookup_error = 0;
        w.routing_header = false;
        ctl = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(ctl, nullptr);
        ctl->sk_net = &init_net;
        ctl->sk_family = AF_INET6;
        // The namespace's own socket is kept aside and put back in TearDown before ctl is freed,
        // so that the namespace never points at freed memory.
        saved_ctl = init_net.ipv6.tcp_sk;
        init_net.ipv6.tcp_sk = ctl;
        saved_fwmark = init_net.ipv6.sysctl_fwmark_reflect;
        saved_reflect = init_net.ipv6.sysctl_flowlabel_reflect;
        init_net.ipv6.sysctl_fwmark_reflect = 0;
        init_net.ipv6.sysctl_flowlabel_reflect = 0;
    }
    void TearDown() override
    {
        init_net.ipv6.tcp_sk = saved_ctl;
        init_net.ipv6.sysctl_fwmark_reflect = saved_fwmark;
        init_net.ipv6.sysctl_flowlabel_reflect = saved_reflect;
        kfree(ctl);
    }
};

// The expected values are text, as the analyser prints them. ack is compared only when ack_flag is
// "1", since the field means nothing without the flag.
struct reset_case {
    const char* name;
    const char* in;
    u32 route_flags;
    bool sent;
    const char* rst;
    const char* ack_flag;
    const char* seq;
    const char* ack;
};

TEST_F(Tcp6Replies, ResetsWithoutASocket)
{
    // A segment with ACK gives its acknowledgment, 2000, as the reset's sequence, and the reset
    // carries no ACK. Without one the reset has sequence 0 and acknowledges everything received:
    // 5001 is one past the SYN's sequence, and 7101 counts the data and one more for the FIN.
    const reset_case cases[] = {
        {"an ACK: its acknowledgment as sequence", "in.ack", RTF_LOCAL, true, "1", "0", "2000", "0"},
        {"a SYN: acknowledged", "in.syn", RTF_LOCAL, true, "1", "1", "0", "5001"},
        {"FIN with data: both acknowledged", "in.finpsh", RTF_LOCAL, true, "1", "1", "0", "7101"},
        {"a reset gets none", "in.rst", RTF_LOCAL, false, "", "", "", ""},
        {"not addressed here: none", "in.ack", 0, false, "", "", "", ""},
    };
    const in6_addr peer = a6("2001:db8:5::2"), us = a6("2001:db8:5::1");
    for (const reset_case& c : cases) {
        SCOPED_TRACE(c.name);
        w.xmits.clear();
        w.lookups.clear();
        sk_buff* skb = received(c.in, c.route_flags);
        tcp_v6_send_reset(nullptr, skb);
        kfree_skb(skb);
        // Fatal on a mismatch, because the checks below read the first record.
        ASSERT_EQ(w.xmits.size(), c.sent ? 1u : 0u);
        if (!c.sent)
            continue;
        const xmit_seen& x = w.xmits[0];
        // With no socket given, both the route lookup and the transmit go through the control
        // socket.
        EXPECT_EQ(x.sk, ctl);
        EXPECT_EQ(w.lookups[0].sk, ctl);
        EXPECT_TRUE(same(x.fl6.daddr, peer));
        EXPECT_TRUE(same(x.fl6.saddr, us));
        EXPECT_EQ(x.fl6.flowlabel, be32{});  // not reflected by default
        // The low two bits of 0x28, the ECN bits, are clear; the TIME_WAIT test shows them being
        // masked off.
        EXPECT_EQ(x.tclass, 0x28);
        // A global peer ties the reply to no interface; only the link-local case below does that.
        EXPECT_EQ(x.fl6.flowi6_oif, 0);
        auto f = analyse(x, {"tcp.checksum.status", "tcp.flags.reset", "tcp.flags.ack", "tcp.seq_raw", "tcp.ack_raw",
                             "tcp.hdr_len", "tcp.srcport", "tcp.dstport", "_ws.malformed"});
        // Status 1 is the analyser's word for a good checksum, which it verifies because analyse
        // turns the check on.
        EXPECT_EQ(f[0], "1");
        EXPECT_EQ(f[1], c.rst);
        EXPECT_EQ(f[2], c.ack_flag);
        EXPECT_EQ(f[3], c.seq);
        if (std::string(c.ack_flag) == "1") {
            EXPECT_EQ(f[4], c.ack);
        }
        // 20 bytes is a header without options.
        EXPECT_EQ(f[5], "20");
        // The ports are swapped: the reply leaves from the port the segment was sent to.
        EXPECT_EQ(f[6], "80");
        EXPECT_EQ(f[7], "40000");
        EXPECT_EQ(f[8], "");
    }
}

TEST_F(Tcp6Replies, WhatAResetReflects)
{
    // The flow label with bit 2 of flowlabel_reflect; the received mark
    // with fwmark_reflect.
    init_net.ipv6.sysctl_flowlabel_reflect = 2;
    // Two separate settings: the label comes from the frame's IPv6 header, the mark from the
    // buffer.
    init_net.ipv6.sysctl_fwmark_reflect = 1;
    sk_buff* skb = received("in.ack");
    // A mark is not carried on the wire, so the frame cannot bring one and it is set by hand.
    skb->mark = 77;
    tcp_v6_send_reset(nullptr, skb);
    kfree_skb(skb);
    ASSERT_EQ(w.xmits.size(), 1u);
    EXPECT_EQ(be32_to_cpu(w.xmits[0].fl6.flowlabel), 0x12345u);
    // The mark has to arrive twice: in the flow, where it steers the route lookup, and on the
    // transmitted packet itself.
    EXPECT_EQ(w.xmits[0].fl6.flowi6_mark, 77u);
    EXPECT_EQ(w.xmits[0].mark, 77u);

    // A link-local peer is answered where the segment came in.
    w.xmits.clear();
    // A link-local address means something only together with an interface, so the arrival
    // interface from the control block must turn up in the flow.
    skb = received("in.ll");
    tcp_v6_send_reset(nullptr, skb);
    kfree_skb(skb);
    ASSERT_EQ(w.xmits.size(), 1u);
    EXPECT_EQ(w.xmits[0].fl6.flowi6_oif, ARRIVAL_IF);
    EXPECT_EQ(analyse(w.xmits[0], {"tcp.checksum.status"})[0], "1");
}

TEST_F(Tcp6Replies, TheAckOfATimeWaitSocket)
{
    struct tw_case {
        const char* name;
        u32 ts_recent;
        const char* hdr_len;
    };
    // The 12 extra bytes are the 10-byte timestamp option and two of padding, which keep the
    // header a multiple of four.
    const tw_case cases[] = {{"no timestamp kept: no option", 0, "20"}, {"a timestamp echoed", 555, "32"}};
    for (const tw_case& c : cases) {
        SCOPED_TRACE(c.name);
        w.xmits.clear();
        w.lookups.clear();
        auto* tw = static_cast<tcp_timewait_sock*>(kzalloc(sizeof(tcp_timewait_sock), GFP_KERNEL));
        ASSERT_NE(tw, nullptr);
        struct sock* sk = reinterpret_cast<struct sock*>(static_cast<sock_common*>(tw));
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET6;
        sk->sk_state = TCP_TIME_WAIT;
        tw->tw_snd_nxt = 9000;
        tw->tw_rcv_nxt = 1000;
        // The window goes out scaled down: 64000 >> 2 is the 16000 expected below.
        tw->tw_rcv_wnd = 64000;
        tw->tw_rcv_wscale = 2;
        tw->tw_ts_recent = c.ts_recent;
        // An offset for our own timestamp only; the echoed one must still read 555, not 655.
        tw->tw_ts_offset = 100;
        tw->tw_mark = 12;
        tw->tw_priority = 3;
        tw->tw_txhash = 0xabcd;
        // 0x2a is 0x28 with an ECN bit set, so the transmit shows whether that bit is removed.
        tw->tw_tos = 0x2a;
        tw->tw_flowlabel = 0x54321;
        // tcp_v6_timewait_ack drops one reference. The second is the test's, so the minisocket is
        // still there when the count is read and is freed by the test at the end.
        refcount_set(&sk->sk_refcnt, 2);
        sk_buff* skb = received("in.ack");
        tcp_v6_timewait_ack(sk, skb);
        kfree_skb(skb);
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);  // released
        ASSERT_EQ(w.xmits.size(), 1u);
        const xmit_seen& x = w.xmits[0];
        // A minisocket has no route of its own.
        EXPECT_EQ(w.lookups[0].sk, ctl);
        EXPECT_EQ(x.mark, 12u);
        EXPECT_EQ(x.priority, 3u);
        EXPECT_EQ(x.tclass, 0x28);  // the ECN bits cleared
        EXPECT_EQ(be32_to_cpu(x.fl6.flowlabel), 0x54321u);
        // The stored hash is passed on and marked as a transport-level one, so the ACK keeps to
        // the connection's hash.
        EXPECT_TRUE(x.l4_hash);
        EXPECT_EQ(x.hash, 0xabcdu);
        auto f = analyse(x, {"tcp.checksum.status", "tcp.flags.ack", "tcp.flags.reset", "tcp.seq_raw", "tcp.ack_raw",
                             "tcp.window_size_value", "tcp.hdr_len", "tcp.options.timestamp.tsecr"});
        EXPECT_EQ(f[0], "1");
        EXPECT_EQ(f[1], "1");
        EXPECT_EQ(f[2], "0");
        EXPECT_EQ(f[3], "9000");
        EXPECT_EQ(f[4], "1000");
        EXPECT_EQ(f[5], "16000");
        EXPECT_EQ(f[6], c.hdr_len);
        // The analyser leaves a missing option's field empty, which is how the case without a
        // timestamp is told apart.
        EXPECT_EQ(f[7], c.ts_recent ? std::to_string(c.ts_recent) : "");
        kfree(tw);
    }
}

TEST_F(Tcp6Replies, TheAckOfAPendingRequest)
{
    struct listener6 {
        tcp_sock tp;
        ipv6_sock_info np;
    };
    auto* l = static_cast<listener6*>(kzalloc(sizeof(listener6), GFP_KERNEL));
    auto* req = static_cast<tcp_request_sock*>(kzalloc(sizeof(tcp_request_sock), GFP_KERNEL));
    ASSERT_NE(l, nullptr);
    ASSERT_NE(req, nullptr);
    struct sock* sk = tcp_to_sk(&l->tp);
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    // The state matters: for a listener the ACK's sequence is worked out from the request's
    // snt_isn.
    sk->sk_state = TCP_LISTEN;
    sk->sk_priority = 6;
    sk->sk_bound_dev_if = 2;
    inet_sk(sk)->pinet6 = &l->np;
    // Our SYN-ACK used up one sequence number, so the ACK carries 41001, while rcv_nxt is sent as
    // it stands.
    req->snt_isn = 41000;
    req->rcv_nxt = 5001;
    // With a scale of 0 the full 65535 goes out; a larger scale would shift it down as in the
    // TIME_WAIT case.
    req->rsk_rcv_wnd = 65535;
    req->rcv_wscale = 0;
    req->ts_recent = 777;
    req->txhash = 0x1234;
    sk_buff* skb = received("in.ack");
    tcp_v6_reqsk_send_ack(sk, skb, req);
    kfree_skb(skb);
    ASSERT_EQ(w.xmits.size(), 1u);
    const xmit_seen& x = w.xmits[0];
    // Unlike a minisocket, the listener is a full socket, so the lookup uses it and not ctl, and
    // its bound interface and priority shape the reply.
    EXPECT_EQ(w.lookups[0].sk, sk);
    EXPECT_EQ(x.fl6.flowi6_oif, 2);
    EXPECT_EQ(x.priority, 6u);
    // in.ack does carry a label, 0x12345, but it is not taken over here.
    EXPECT_EQ(x.fl6.flowlabel, be32{});
    EXPECT_EQ(x.hash, 0x1234u);
    auto f = analyse(x, {"tcp.checksum.status", "tcp.flags.ack", "tcp.seq_raw", "tcp.ack_raw", "tcp.window_size_value",
                         "tcp.options.timestamp.tsecr"});
    EXPECT_EQ(f[0], "1");
    EXPECT_EQ(f[1], "1");
    EXPECT_EQ(f[2], "41001");
    EXPECT_EQ(f[3], "5001");
    EXPECT_EQ(f[4], "65535");
    EXPECT_EQ(f[5], "777");
    kfree(req);
    kfree(l);
}

TEST_F(Tcp6Replies, AResetForARequestTakesTheRequestsMark)
{
    auto* req = static_cast<tcp_request_sock*>(kzalloc(sizeof(tcp_request_sock), GFP_KERNEL));
    ASSERT_NE(req, nullptr);
    struct sock* sk = req_to_sk(req);
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    // This state tells the reply code that sk is a request and not a full socket, so the mark must
    // be read from req_mark.
    sk->sk_state = TCP_NEW_SYN_RECV;
    sk->sk_bound_dev_if = 3;
    req->req_mark = 55;
    sk_buff* skb = received("in.syn");
    tcp_v6_send_reset(sk, skb);
    kfree_skb(skb);
    ASSERT_EQ(w.xmits.size(), 1u);
    // The buffer's own mark was left alone and reflection is off, so 55 can only have come from
    // the request.
    EXPECT_EQ(w.xmits[0].mark, 55u);
    // The request's bound interface is used, not the arrival interface 4.
    EXPECT_EQ(w.xmits[0].fl6.flowi6_oif, 3);
    EXPECT_EQ(w.xmits[0].fl6.flowlabel, be32{});
    kfree(req);
}

TEST_F(Tcp6Replies, NoRouteSendsNothing)
{
    // Makes the wrapped route lookup fail; SetUp of the next test clears it again.
    w.lookup_error = -ENETUNREACH;
    sk_buff* skb = received("in.syn");
    tcp_v6_send_reset(nullptr, skb);
    kfree_skb(skb);
    EXPECT_TRUE(w.xmits.empty());
    // One recorded lookup shows that the reset was built up to the point of routing and was not
    // refused earlier, as the one for in.rst is.
    EXPECT_EQ(w.lookups.size(), 1u);
}

}  // namespace
