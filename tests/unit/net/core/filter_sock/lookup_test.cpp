// Socket lookups, releases and casts against real sockets: TCP listeners,
// connections over loopback, time-wait and request sockets, and UDP
// sockets, over IPv4 and IPv6; the tuple, flag and namespace-id rules of
// the packet, traffic-control and XDP variants; and the references each
// result holds.
#include <gtest/gtest.h>

#include <orvek/inet_timewait_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/request_sock.h>
#include <orvek/workqueue.h>
#include <orvek/xdp.h>

#include "net_namespace_internal.h"
#include "sock_support.h"

namespace {

using namespace socktests;

class Lookup : public ::testing::Test {
public:
    static u16 next_port()
    {
        static u16 p = 20000;
        return p += 10;
    }
    void SetUp() override { loopback_up(&init_net); }

    // The three variant families of a lookup, for one protocol.
    struct variants {
        const bpf_func_proto* plain;
        const bpf_func_proto* tc;
        const bpf_func_proto* xdp;
    };
    static variants tcp_full() { return {&bpf_sk_lookup_tcp_proto, &bpf_tc_sk_lookup_tcp_proto, &bpf_xdp_sk_lookup_tcp_proto}; }
    static variants tcp_any() { return {&bpf_skc_lookup_tcp_proto, &bpf_tc_skc_lookup_tcp_proto, &bpf_xdp_skc_lookup_tcp_proto}; }
    static variants udp() { return {&bpf_sk_lookup_udp_proto, &bpf_tc_sk_lookup_udp_proto, &bpf_xdp_sk_lookup_udp_proto}; }
};

// Each variant family by its context: a packet on loopback, or an XDP
// buffer received there.
struct contexts {
    ctx_skb pkt;
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    explicit contexts(struct net* net) : pkt(net->loopback_dev)
    {
        rxq.dev = net->loopback_dev;
        xdp.rxq = &rxq;
    }
    u64 of(int kind) { return kind == 2 ? p2u(&xdp) : pkt.arg(); }
};

const bpf_func_proto* pick(const Lookup::variants& v, int kind)
{
    return kind == 0 ? v.plain : kind == 1 ? v.tc : v.xdp;
}

TEST_F(Lookup, ListenersConnectionsAndUdpSocketsOfBothFamilies)
{
    struct fam {
        const char* name;
        endpoint server, client, other;
    };
    u16 p = next_port();
    const fam fams[] = {
        {"IPv4", endpoint::v4(LO4, p), endpoint::v4(LO4, u16(p + 1)), endpoint::v4(0x7f000005, 999)},
        {"IPv6", endpoint::v6("::1", u16(p + 2)), endpoint::v6("::1", u16(p + 3)), endpoint::v6("::5", 999)},
    };
    for (const fam& f : fams) {
        SCOPED_TRACE(f.name);
        socket* l = listener(&init_net, f.server);
        ASSERT_NE(l, nullptr);
        socket* srv = nullptr;
        socket* c = connected(&init_net, f.client, f.server, l, &srv);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(srv, nullptr);
        socket* u = bound(&init_net, f.server, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(u, nullptr);
        contexts cx(&init_net);

        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(kind);
            u32 len;
            // From the client to the server: the accepted socket, with one
            // more reference, which the release gives back.
            bpf_sock_tuple t = tuple_of(f.client, f.server, &len);
            int before = refcount_read(&srv->sk->sk_refcnt);
            struct sock* sk = u2sk(call(*pick(tcp_full(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0));
            EXPECT_EQ(sk, srv->sk);
            EXPECT_EQ(refcount_read(&srv->sk->sk_refcnt), before + 1);
            EXPECT_EQ(call(bpf_sk_release_proto, p2u(sk)), 0u);
            EXPECT_EQ(refcount_read(&srv->sk->sk_refcnt), before);

            // From another peer: the listener, unreferenced; releasing it
            // changes nothing.
            t = tuple_of(f.other, f.server, &len);
            before = refcount_read(&l->sk->sk_refcnt);
            sk = u2sk(call(*pick(tcp_any(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0));
            EXPECT_EQ(sk, l->sk);
            EXPECT_EQ(call(bpf_sk_release_proto, p2u(sk)), 0u);
            EXPECT_EQ(refcount_read(&l->sk->sk_refcnt), before);

            // UDP: the bound socket, unreferenced.
            before = refcount_read(&u->sk->sk_refcnt);
            sk = u2sk(call(*pick(udp(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0));
            EXPECT_EQ(sk, u->sk);
            EXPECT_EQ(refcount_read(&u->sk->sk_refcnt), before);
            EXPECT_EQ(call(bpf_sk_release_proto, p2u(sk)), 0u);

            // Nothing at another port.
            endpoint none = f.server;
            none.port = u16(p + 7);
            t = tuple_of(f.other, none, &len);
            EXPECT_EQ(call(*pick(tcp_any(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0), 0u);
            EXPECT_EQ(call(*pick(udp(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0), 0u);
        }

        // The casts narrow by family and protocol.
        {
            bool v6 = f.server.family == AF_INET6;
            EXPECT_EQ(u2sk(call(bpf_skc_to_tcp_sock_proto, p2u(srv->sk))), srv->sk);
            EXPECT_EQ(u2sk(call(bpf_skc_to_tcp6_sock_proto, p2u(srv->sk))), v6 ? srv->sk : nullptr);
            EXPECT_EQ(u2sk(call(bpf_skc_to_udp6_sock_proto, p2u(u->sk))), v6 ? u->sk : nullptr);
            EXPECT_EQ(call(bpf_skc_to_udp6_sock_proto, p2u(srv->sk)), 0u);
            EXPECT_EQ(call(bpf_skc_to_tcp_sock_proto, p2u(u->sk)), 0u);
            EXPECT_EQ(call(bpf_skc_to_tcp_timewait_sock_proto, p2u(srv->sk)), 0u);
            EXPECT_EQ(call(bpf_skc_to_tcp_request_sock_proto, p2u(l->sk)), 0u);
            EXPECT_EQ(call(bpf_skc_to_unix_sock_proto, p2u(srv->sk)), 0u);
            EXPECT_EQ(call(bpf_skc_to_mptcp_sock_proto, p2u(srv->sk)), 0u);
            EXPECT_EQ(u2sk(call(bpf_sk_fullsock_proto, p2u(srv->sk))), srv->sk);
            EXPECT_EQ(u2sk(call(bpf_tcp_sock_proto, p2u(srv->sk))), srv->sk);
            EXPECT_EQ(call(bpf_tcp_sock_proto, p2u(u->sk)), 0u);
            EXPECT_EQ(u2sk(call(bpf_get_listener_sock_proto, p2u(l->sk))), l->sk);
            EXPECT_EQ(call(bpf_get_listener_sock_proto, p2u(srv->sk)), 0u);
        }

        sock_release(u);
        sock_release(c);
        sock_release(srv);
        sock_release(l);
        wq_boot::run_queued_work();
    }
    // A null argument gives null from every cast.
    for (const bpf_func_proto* cast : {&bpf_skc_to_tcp6_sock_proto, &bpf_skc_to_tcp_sock_proto,
                                       &bpf_skc_to_tcp_timewait_sock_proto, &bpf_skc_to_tcp_request_sock_proto,
                                       &bpf_skc_to_udp6_sock_proto, &bpf_skc_to_unix_sock_proto,
                                       &bpf_skc_to_mptcp_sock_proto})
        EXPECT_EQ(call(*cast, 0), 0u);
    EXPECT_EQ(call(bpf_sk_release_proto, 0), 0u);
}

TEST_F(Lookup, TupleLengthFlagsAndNamespaceIds)
{
    u16 p = next_port();
    endpoint server = endpoint::v4(LO4, p), other = endpoint::v4(0x7f000009, 1234);
    socket* l = listener(&init_net, server);
    ASSERT_NE(l, nullptr);

    // A second namespace with its own listener at the same address, known
    // to the first by an id.
    struct net* ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(ns));
    loopback_up(ns);
    socket* l2 = listener(ns, server);
    ASSERT_NE(l2, nullptr);
    int id = peernet2id_alloc(&init_net, ns, GFP_KERNEL);
    ASSERT_GE(id, 0);

    contexts cx(&init_net);
    u32 len;
    bpf_sock_tuple t = tuple_of(other, server, &len);
    struct row {
        const char* what;
        u32 len;
        u64 netns;
        u64 flags;
        struct sock* plain_tc;  // the packet and traffic-control variants
        struct sock* xdp;
    };
    const u64 two32 = u64(1) << 32;
    const row rows[] = {
        {"the caller's namespace", len, u64(-1), 0, l->sk, l->sk},
        {"any negative id", len, u64(0x80000000), 0, l->sk, l->sk},
        {"the other namespace by its id", len, u64(id), 0, l2->sk, l2->sk},
        {"2^32: no namespace for the packet variants; id 0 for XDP", len, two32, 0, nullptr, id == 0 ? l2->sk : nullptr},
        {"2^32 plus the id", len, two32 + u64(id), 0, nullptr, l2->sk},
        {"an unknown id", len, u64(id + 100), 0, nullptr, nullptr},
        {"a 16-byte tuple", 16, u64(-1), 0, nullptr, nullptr},
        {"flags", len, u64(-1), 1, nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int kind = 0; kind < 3; kind++) {
            struct sock* want = kind == 2 ? r.xdp : r.plain_tc;
            struct sock* sk = u2sk(call(*pick(tcp_any(), kind), cx.of(kind), p2u(&t), r.len, r.netns, r.flags));
            EXPECT_EQ(sk, want) << kind;
            call(bpf_sk_release_proto, p2u(sk));
        }
    }
    // Without a device the packet variants search its socket's namespace;
    // a packet with neither finds nothing.
    {
        ctx_skb bare(nullptr);
        EXPECT_EQ(call(bpf_sk_lookup_tcp_proto, bare.arg(), p2u(&t), len, u64(-1), 0), 0u);
        socket* u2 = new_socket(ns, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(u2, nullptr);
        bare.skb->sk = u2->sk;
        EXPECT_EQ(u2sk(call(bpf_sk_lookup_tcp_proto, bare.arg(), p2u(&t), len, u64(-1), 0)), l2->sk);
        bare.skb->sk = nullptr;
        sock_release(u2);
    }

    // The namespace's reference is dropped after the lookup.
    int ns_refs = refcount_read(&ns->ns.count);
    call(bpf_tc_sk_lookup_tcp_proto, cx.of(1), p2u(&t), len, u64(id), 0);
    EXPECT_EQ(refcount_read(&ns->ns.count), ns_refs);

    sock_release(l2);
    sock_release(l);
    put_net(ns);
    flush_workqueue(netns_workqueue);
}

TEST_F(Lookup, ARequestSocketGivesItsListenerOrItself)
{
    u16 p = next_port();
    endpoint server = endpoint::v4(LO4, p), peer = endpoint::v4(SILENT_PEER, 4444);
    socket* l = listener(&init_net, server);
    ASSERT_NE(l, nullptr);
    // A SYN whose SYN-ACK goes nowhere: the request waits in the table.
    drop_to_silent_peer = true;
    receive_on_loopback(&init_net, tcp4_segment(SILENT_PEER, LO4, 4444, p, 1000, 0, TCPHDR_SYN));
    drop_to_silent_peer = false;

    contexts cx(&init_net);
    u32 len;
    bpf_sock_tuple t = tuple_of(peer, server, &len);
    for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(kind);
        struct sock* req = u2sk(call(*pick(tcp_any(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0));
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->sk_state, TCP_NEW_SYN_RECV);
        EXPECT_EQ(inet_reqsk(req)->rsk_listener, l->sk);
        int req_refs = refcount_read(&req->sk_refcnt);
        EXPECT_EQ(u2sk(call(bpf_skc_to_tcp_request_sock_proto, p2u(req))), req);
        EXPECT_EQ(call(bpf_sk_fullsock_proto, p2u(req)), 0u);
        EXPECT_EQ(call(bpf_skc_to_tcp_sock_proto, p2u(req)), 0u);
        EXPECT_EQ(u2sk(call(bpf_get_listener_sock_proto, p2u(req))), l->sk);
        EXPECT_EQ(call(bpf_sk_release_proto, p2u(req)), 0u);
        EXPECT_EQ(refcount_read(&req->sk_refcnt), req_refs - 1);

        // The full-socket lookup: the listener, and the request's
        // reference given back at once.
        int listener_refs = refcount_read(&l->sk->sk_refcnt);
        req_refs = refcount_read(&req->sk_refcnt);
        EXPECT_EQ(u2sk(call(*pick(tcp_full(), kind), cx.of(kind), p2u(&t), len, u64(-1), 0)), l->sk);
        EXPECT_EQ(refcount_read(&req->sk_refcnt), req_refs);
        EXPECT_EQ(refcount_read(&l->sk->sk_refcnt), listener_refs);
    }
    sock_release(l);
    wq_boot::run_queued_work();
}

TEST_F(Lookup, ATimeWaitSocketIsFoundOnlyByTheAnyKindLookup)
{
    u16 p = next_port();
    endpoint server = endpoint::v4(LO4, p), client = endpoint::v4(LO4, u16(p + 1));
    socket* l = listener(&init_net, server);
    ASSERT_NE(l, nullptr);
    socket* srv = nullptr;
    socket* c = connected(&init_net, client, server, l, &srv);
    ASSERT_NE(c, nullptr);
    // The client closes first and ends in time-wait.
    sock_release(c);
    wq_boot::run_queued_work();
    sock_release(srv);
    wq_boot::run_queued_work();

    contexts cx(&init_net);
    u32 len;
    bpf_sock_tuple t = tuple_of(server, client, &len);
    struct sock* tw = u2sk(call(bpf_tc_skc_lookup_tcp_proto, cx.of(1), p2u(&t), len, u64(-1), 0));
    ASSERT_NE(tw, nullptr);
    EXPECT_EQ(tw->sk_state, TCP_TIME_WAIT);
    EXPECT_EQ(u2sk(call(bpf_skc_to_tcp_timewait_sock_proto, p2u(tw))), tw);
    EXPECT_EQ(call(bpf_skc_to_tcp_request_sock_proto, p2u(tw)), 0u);
    EXPECT_EQ(call(bpf_sk_fullsock_proto, p2u(tw)), 0u);
    EXPECT_EQ(call(bpf_get_listener_sock_proto, p2u(tw)), 0u);
    int refs = refcount_read(&tw->sk_refcnt);
    EXPECT_EQ(call(bpf_sk_release_proto, p2u(tw)), 0u);
    EXPECT_EQ(refcount_read(&tw->sk_refcnt), refs - 1);
    // The full-socket lookup finds nothing and gives the reference back.
    EXPECT_EQ(call(bpf_tc_sk_lookup_tcp_proto, cx.of(1), p2u(&t), len, u64(-1), 0), 0u);
    EXPECT_EQ(refcount_read(&tw->sk_refcnt), refs - 1);
    sock_release(l);
}

TEST_F(Lookup, AUnixSocketIsCastOnlyToItsOwnType)
{
    socket* s = new_socket(&init_net, AF_UNIX, SOCK_STREAM, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(u2sk(call(bpf_skc_to_unix_sock_proto, p2u(s->sk))), s->sk);
    EXPECT_EQ(call(bpf_skc_to_tcp_sock_proto, p2u(s->sk)), 0u);
    EXPECT_EQ(call(bpf_skc_to_udp6_sock_proto, p2u(s->sk)), 0u);
    sock_release(s);
}

}  // namespace
