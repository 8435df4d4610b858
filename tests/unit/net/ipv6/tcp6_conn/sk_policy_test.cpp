// Per-socket IPsec policies on the TCP-over-IPv6 receive path: a
// listener's own inbound policy judges the SYN and the segment that
// completes a request, an established socket's judges its data, although
// the namespace (which has no policy) lets everything in.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <orvek/inet_connection_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/sockptr.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>
#include <orvek/xfrm.h>

#include "conn_support.h"

namespace tcp6conn {
namespace sk_policy_test {
namespace {

// A key manager that compiles the socket option's two bytes (direction,
// then 1 to block) into a policy of the socket's whole family, blocking or
// letting everything through without a transform.
xfrm_policy* compile(struct sock* sk, int, u8* data, int len, int* dir)
{
    if (len != 2 || data[0] > 1) {
        *dir = -EINVAL;
        return nullptr;
    }
    xfrm_policy* p = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
    if (!p) {
        *dir = -ENOMEM;
        return nullptr;
    }
    p->family = AF_INET6;
    p->selector.family = AF_INET6;
    p->action = data[1] ? XFRM_POLICY_BLOCK : XFRM_POLICY_ALLOW;
    *dir = data[0];
    return p;
}

struct socket_km {
    xfrm_key_manager km{};
    socket_km()
    {
        km.acquire = [](xfrm_state*, const xfrm_template*, const xfrm_policy*) { return -EINVAL; };
        km.socket_policy = compile;
        xfrm_register_km(&km);
    }
    ~socket_km() { xfrm_unregister_km(&km); }
};

void give_policy(socket* so, int dir, bool block)
{
    u8 text[2] = {u8(dir), u8(block)};
    EXPECT_EQ(xfrm_user_policy(so->sk, IPV6_XFRM_POLICY, KERNEL_SOCKPTR(text), 2), 0);
}

int send_data(socket* so)
{
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT;
    char text[] = "data";
    kvec v{text, 4};
    return kernel_sendmsg(so, &m, &v, 1, 4);
}

class Tcp6SocketPolicy : public inettest::InetTest {
protected:
    socket_km km;
    std::vector<socket*> socks;
    u16 lport = 0;

    void SetUp() override
    {
        inettest::InetTest::SetUp();
        w = wire{};
        static u16 next = 7300;
        lport = next;
        next += 16;
    }
    void TearDown() override
    {
        for (auto it = socks.rbegin(); it != socks.rend(); ++it)
            sock_release(*it);
        socks.clear();
        pump();
        inettest::InetTest::TearDown();
    }
    socket* keep(socket* so)
    {
        if (so)
            socks.push_back(so);
        return so;
    }
};

enum class where { listener_before_syn, listener_before_ack, child_before_data };

struct refusal_case {
    const char* name;
    where at;
    bool block;
};

TEST_F(Tcp6SocketPolicy, ASocketsOwnInboundPolicyJudgesWhatReachesIt)
{
    const refusal_case cases[] = {
        {"the listener's policy refuses the SYN", where::listener_before_syn, true},
        {"the listener's policy lets the SYN in", where::listener_before_syn, false},
        {"the listener's policy refuses the completing ACK", where::listener_before_ack, true},
        {"the listener's policy lets the completing ACK in", where::listener_before_ack, false},
        {"the connection's policy refuses its data", where::child_before_data, true},
        {"the connection's policy lets its data in", where::child_before_data, false},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        lport++;
        socket* l = keep(tcp6_socket());
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(bind6(l, "::", lport), 0);
        ASSERT_EQ(kernel_listen(l, 8), 0);
        socket* cl = keep(tcp6_socket());
        ASSERT_NE(cl, nullptr);
        if (c.at == where::listener_before_syn)
            give_policy(l, XFRM_POLICY_IN, c.block);
        ASSERT_EQ(connect6(cl, "::1", lport), -EINPROGRESS);
        pump(1);  // the SYN
        if (c.at == where::listener_before_syn && c.block) {
            EXPECT_TRUE(w.queued.empty()) << "no SYN-ACK";
            EXPECT_EQ(inet_csk_reqsk_queue_len(l->sk), 0u);
            continue;
        }
        ASSERT_EQ(inet_csk_reqsk_queue_len(l->sk), 1u);
        pump(1);  // the SYN-ACK
        EXPECT_EQ(cl->sk->sk_state, TCP_ESTABLISHED);
        if (c.at == where::listener_before_ack)
            give_policy(l, XFRM_POLICY_IN, c.block);
        pump(1);  // the completing ACK
        socket* child = nullptr;
        int err = kernel_accept(l, &child, O_NONBLOCK);
        if (c.at == where::listener_before_ack && c.block) {
            EXPECT_EQ(err, -EAGAIN);
            // The request waits for a segment the policy lets in: the
            // client's data, once the listener has no policy.
            EXPECT_EQ(inet_csk_reqsk_queue_len(l->sk), 1u);
            EXPECT_EQ(xfrm_user_policy(l->sk, IPV6_XFRM_POLICY, KERNEL_SOCKPTR(nullptr), 0), 0);
            ASSERT_EQ(send_data(cl), 4);
            pump(1);
            err = kernel_accept(l, &child, O_NONBLOCK);
            ASSERT_EQ(err, 0);
            keep(child);
            EXPECT_EQ(skb_queue_len(&child->sk->sk_receive_queue), 1u);
            continue;
        }
        ASSERT_EQ(err, 0);
        keep(child);
        if (c.at == where::child_before_data)
            give_policy(child, XFRM_POLICY_IN, c.block);
        ASSERT_EQ(send_data(cl), 4);
        pump(1);
        EXPECT_EQ(skb_queue_len(&child->sk->sk_receive_queue), c.block ? 0u : 1u);
    }
}

}  // namespace
}  // namespace sk_policy_test
}  // namespace tcp6conn
