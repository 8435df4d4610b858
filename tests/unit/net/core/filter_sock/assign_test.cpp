// Assigning sockets: bpf_sk_assign on packets at tc ingress (and its
// refusals elsewhere, across namespaces and for unhashed sockets), and the
// selection rules of socket-lookup programs; the socket and namespace
// cookies, and the owner uid of a packet's socket.
#include <gtest/gtest.h>

#include <orvek/filter.h>
#include <orvek/net_namespace.h>
#include <orvek/skmsg.h>
#include <orvek/uidgid.h>
#include <orvek/workqueue.h>

#include "net_namespace_internal.h"
#include "sock_support.h"

namespace {

using namespace socktests;

// Calls the socket helpers directly on hand-built contexts and checks the returned code together
// with what the call left in the packet, the lookup context or the reference count. Each test
// opens real sockets in init_net, runs the helpers over them and releases what it opened. The
// tests share init_net and one port counter, so sockets left behind would be seen by later tests.
// Sockets of a second namespace have to be released before that namespace is put and its workqueue
// flushed.
class Assign : public ::testing::Test {
protected:
    void SetUp() override { loopback_up(&init_net); }
    static u16 next_port()
    {
        // The counter lives across tests: the first call gives 30010, the next 30020. A caller may
        // use its port and the nine after it; an offset of 10 would run into the next test's
        // range.
        static u16 p = 30000;
        return p += 10;
    }
};

TEST_F(Assign, APacketTakesTheSocketOnlyAtIngressInItsNamespace)
{
    u16 p = next_port();
    endpoint server = endpoint::v4(LO4, p), client = endpoint::v4(LO4, u16(p + 1));
    socket* l = listener(&init_net, server);
    ASSERT_NE(l, nullptr);
    socket* srv = nullptr;
    socket* c = connected(&init_net, client, server, l, &srv);
    ASSERT_NE(c, nullptr);

    {
        // The listener needs no reference; the packet holds it until freed.
        ctx_skb pkt(init_net.loopback_dev);
        int refs = refcount_read(&l->sk->sk_refcnt);
        EXPECT_EQ(call(bpf_sk_assign_proto, pkt.arg(), p2u(l->sk), 0), 0u);
        EXPECT_EQ(pkt.skb->sk, l->sk);
        // The destructor is set although no count was taken, so finding it on a packet does not
        // mean that the packet owns a reference.
        EXPECT_EQ(pkt.skb->destructor, sock_pfree);
        EXPECT_EQ(refcount_read(&l->sk->sk_refcnt), refs);
    }
    {
        // An established socket takes a reference, given back with the
        // packet; a second assignment replaces the first owner.
        int refs = refcount_read(&srv->sk->sk_refcnt);
        {
            // The inner scope frees the packet before the last check. Starting from n, the count
            // goes to n + 1, back to n when the listener takes over, up again with the third call,
            // and returns to n when the packet dies.
            ctx_skb pkt(init_net.loopback_dev);
            EXPECT_EQ(call(bpf_sk_assign_proto, pkt.arg(), p2u(srv->sk), 0), 0u);
            EXPECT_EQ(refcount_read(&srv->sk->sk_refcnt), refs + 1);
            EXPECT_EQ(call(bpf_sk_assign_proto, pkt.arg(), p2u(l->sk), 0), 0u);
            EXPECT_EQ(refcount_read(&srv->sk->sk_refcnt), refs);
            EXPECT_EQ(call(bpf_sk_assign_proto, pkt.arg(), p2u(srv->sk), 0), 0u);
        }
        EXPECT_EQ(refcount_read(&srv->sk->sk_refcnt), refs);
    }

    struct net* ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(ns));
    // Same address and port as l, which does not clash because each namespace has its own port
    // space; the row below thus differs from the good case in the namespace alone.
    socket* elsewhere = listener(ns, server);
    ASSERT_NE(elsewhere, nullptr);
    socket* unhashed = new_socket(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(unhashed, nullptr);

    struct row {
        const char* what;
        bool ingress;
        struct sock* sk;
        u64 flags;
        long want;
    };
    const row rows[] = {
        {"no socket", true, nullptr, 0, -EINVAL},
        {"flags", true, l->sk, 1, -EINVAL},
        {"at egress", false, l->sk, 0, -EOPNOTSUPP},
        {"a socket of another namespace", true, elsewhere->sk, 0, -ENETUNREACH},
        {"an unhashed socket", true, unhashed->sk, 0, -EOPNOTSUPP},
    };
    for (const row& r : rows) {
        // A new packet for each row, so a null owner afterwards shows that the refused call
        // assigned nothing.
        ctx_skb pkt(init_net.loopback_dev, r.ingress);
        EXPECT_EQ(err_of(call(bpf_sk_assign_proto, pkt.arg(), p2u(r.sk), r.flags)), r.want) << r.what;
        EXPECT_EQ(pkt.skb->sk, nullptr) << r.what;
    }

    sock_release(unhashed);
    sock_release(elsewhere);
    put_net(ns);
    flush_workqueue(netns_workqueue);
    sock_release(c);
    sock_release(srv);
    sock_release(l);
    wq_boot::run_queued_work();
}

TEST_F(Assign, ASocketLookupProgramSelectsOnlyUnreferencedSocketsOfItsKind)
{
    u16 p = next_port();
    endpoint server4 = endpoint::v4(LO4, p), client4 = endpoint::v4(LO4, u16(p + 1));
    socket* l4 = listener(&init_net, server4);
    socket* l6 = listener(&init_net, endpoint::v6("::", u16(p + 2)));
    socket* u4 = bound(&init_net, server4, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(l4 && l6 && u4);
    // new_socket stops before bind, so sk_ipv6only can be set first and is in force when the
    // socket binds to :: and listens. l6 above lacks the flag and therefore also serves IPv4.
    socket* l6only = new_socket(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(l6only, nullptr);
    l6only->sk->sk_ipv6only = 1;
    {
        endpoint e = endpoint::v6("::", u16(p + 3));
        sockaddr_storage ss;
        int len = e.to_sockaddr(&ss);
        ASSERT_EQ(kernel_bind(l6only, reinterpret_cast<sockaddr*>(&ss), len), 0);
        ASSERT_EQ(kernel_listen(l6only, 4), 0);
    }
    socket* srv = nullptr;
    socket* c = connected(&init_net, client4, server4, l4, &srv);
    ASSERT_NE(c, nullptr);
    socket* uc = bound(&init_net, endpoint::v4(LO4, u16(p + 4)), SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(uc, nullptr);
    {
        sockaddr_storage ss;
        int len = server4.to_sockaddr(&ss);
        ASSERT_EQ(kernel_connect(uc, reinterpret_cast<sockaddr*>(&ss), len, 0), 0);
    }

    auto ctx_for = [](u16 family, u16 protocol) {
        bpf_sk_lookup_kern k{};
        k.family = family;
        k.protocol = protocol;
        return k;
    };
    struct row {
        const char* what;
        u16 family, protocol;
        struct sock* sk;
        u64 flags;
        long want;
    };
    // Flag 4 is the first bit above the two that the helper takes, 1 and 2, which are passed
    // together as 3 further down. A null socket with no flags succeeds and selects nothing.
    const row rows[] = {
        {"an IPv4 listener", AF_INET, IPPROTO_TCP, l4->sk, 0, 0},
        {"a dual-stack listener for IPv4", AF_INET, IPPROTO_TCP, l6->sk, 0, 0},
        {"an IPv6-only listener for IPv4", AF_INET, IPPROTO_TCP, l6only->sk, 0, -EAFNOSUPPORT},
        {"an IPv4 listener for IPv6", AF_INET6, IPPROTO_TCP, l4->sk, 0, -EAFNOSUPPORT},
        {"a connected TCP socket", AF_INET, IPPROTO_TCP, srv->sk, 0, -ESOCKTNOSUPPORT},
        {"a connected UDP socket", AF_INET, IPPROTO_UDP, uc->sk, 0, -ESOCKTNOSUPPORT},
        {"a UDP socket for TCP", AF_INET, IPPROTO_TCP, u4->sk, 0, -EPROTOTYPE},
        {"a UDP socket for UDP", AF_INET, IPPROTO_UDP, u4->sk, 0, 0},
        {"unknown flags", AF_INET, IPPROTO_TCP, l4->sk, 4, -EINVAL},
        {"no socket", AF_INET, IPPROTO_TCP, nullptr, 0, 0},
    };
    for (const row& r : rows) {
        // Built again for each row: a selection left from an earlier row would turn the next one
        // into -EEXIST.
        bpf_sk_lookup_kern k = ctx_for(r.family, r.protocol);
        EXPECT_EQ(err_of(call(bpf_sk_lookup_assign_proto, p2u(&k), p2u(r.sk), r.flags)), r.want) << r.what;
        EXPECT_EQ(k.selected_sk, r.want == 0 ? r.sk : nullptr) << r.what;
    }

    // A second selection needs the replace flag; null clears; the second
    // flag forbids the reuseport group's choice.
    bpf_sk_lookup_kern k = ctx_for(AF_INET, IPPROTO_TCP);
    EXPECT_EQ(call(bpf_sk_lookup_assign_proto, p2u(&k), p2u(l4->sk), 0), 0u);
    EXPECT_EQ(err_of(call(bpf_sk_lookup_assign_proto, p2u(&k), p2u(l6->sk), 0)), -EEXIST);
    EXPECT_EQ(k.selected_sk, l4->sk);
    EXPECT_EQ(call(bpf_sk_lookup_assign_proto, p2u(&k), p2u(l6->sk), 3), 0u);
    EXPECT_EQ(k.selected_sk, l6->sk);
    EXPECT_TRUE(k.no_reuseport);
    // Flag 1 without 2 also resets no_reuseport, so an accepted call sets that field from its own
    // flags and does not add to what the previous call left.
    EXPECT_EQ(call(bpf_sk_lookup_assign_proto, p2u(&k), 0, 1), 0u);
    EXPECT_EQ(k.selected_sk, nullptr);
    EXPECT_FALSE(k.no_reuseport);

    sock_release(uc);
    sock_release(c);
    sock_release(srv);
    sock_release(l6only);
    sock_release(u4);
    sock_release(l6);
    sock_release(l4);
    wq_boot::run_queued_work();
}

TEST_F(Assign, CookiesAndOwners)
{
    u16 p = next_port();
    socket* u = bound(&init_net, endpoint::v4(LO4, p), SOCK_DGRAM, IPPROTO_UDP);
    socket* l = listener(&init_net, endpoint::v4(LO4, u16(p + 1)));
    ASSERT_TRUE(u && l);

    ctx_skb pkt(init_net.loopback_dev);
    EXPECT_EQ(call(bpf_get_socket_cookie_proto, pkt.arg()), 0u);
    // With no socket on the packet the uid falls back to overflowuid. The cast to u32 comes first
    // so that widening to 64 bits cannot extend a sign bit.
    EXPECT_EQ(call(bpf_get_socket_uid_proto, pkt.arg()), u64(u32(overflowuid)));
    // Written by hand, with no reference taken and no destructor set; the pointer is therefore
    // valid just as long as u is open.
    pkt.skb->sk = u->sk;
    u64 cookie = call(bpf_get_socket_cookie_proto, pkt.arg());
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(call(bpf_get_socket_cookie_proto, pkt.arg()), cookie) << "a socket keeps its cookie";
    EXPECT_EQ(call(bpf_get_socket_ptr_cookie_proto, p2u(u->sk)), cookie);
    EXPECT_NE(call(bpf_get_socket_ptr_cookie_proto, p2u(l->sk)), cookie);
    EXPECT_EQ(call(bpf_get_socket_ptr_cookie_proto, 0), 0u);
    bpf_sock_ops_kern ops{};
    ops.sk = u->sk;
    EXPECT_EQ(call(bpf_get_socket_cookie_sock_ops_proto, p2u(&ops)), cookie);

    u->sk->sk_uid = 4321;
    EXPECT_EQ(call(bpf_get_socket_uid_proto, pkt.arg()), 4321u);
    // pkt lives until the end of the test, past the release of u, so the borrowed pointer has to
    // go before then.
    pkt.skb->sk = nullptr;

    // The namespace cookies: the socket's namespace, or the first one.
    struct net* ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(ns));
    socket* u2 = new_socket(ns, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(u2, nullptr);
    // The checks below tell the two namespaces apart by cookie, so they would prove nothing if
    // both had the same one.
    EXPECT_NE(ns->net_cookie, init_net.net_cookie);
    ops.sk = u2->sk;
    EXPECT_EQ(call(bpf_get_netns_cookie_sock_ops_proto, p2u(&ops)), ns->net_cookie);
    EXPECT_EQ(call(bpf_get_netns_cookie_sock_ops_proto, 0), init_net.net_cookie);
    sk_msg msg{};
    msg.sk = u2->sk;
    EXPECT_EQ(call(bpf_get_netns_cookie_sk_msg_proto, p2u(&msg)), ns->net_cookie);
    msg.sk = nullptr;
    EXPECT_EQ(call(bpf_get_netns_cookie_sk_msg_proto, p2u(&msg)), init_net.net_cookie);
    EXPECT_EQ(call(bpf_get_netns_cookie_sk_msg_proto, 0), init_net.net_cookie);

    sock_release(u2);
    put_net(ns);
    flush_workqueue(netns_workqueue);
    sock_release(l);
    sock_release(u);
}

}  // namespace
