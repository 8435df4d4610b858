// Per-socket IPsec policies on TCP's receive path: a listener's own inbound
// policy judges the SYN and the segment that completes a request, an
// established socket's judges its data, although the namespace (which has
// no policy) lets everything in; and an accepted child carries copies of
// its listener's policies, its own, deleted when it closes. The listener is
// a kernel socket on 127.0.0.1; the peer, 127.0.0.2, speaks in segments
// scapy builds.
#include <orvek/fcntl.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/request_sock.h>
#include <orvek/sockptr.h>
#include <orvek/xfrm.h>

#include <algorithm>

#include "tcp4_support.h"

namespace tcp4test {
namespace sk_policy_test {
namespace {

constexpr u32 PEER_ISN = 500000;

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
    p->family = AF_INET;
    p->selector.family = AF_INET;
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

// The socket's policy for dir, through the socket option.
void give_policy(struct sock* sk, int dir, bool block)
{
    u8 text[2] = {u8(dir), u8(block)};
    EXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, KERNEL_SOCKPTR(text), 2), 0);
}

xfrm_policy* policy_of(const struct sock* sk, int dir) { return static_cast<xfrm_policy*>(sk->sk_policy[dir]); }

unsigned socket_policies(int dir) { return init_net.xfrm.policy_counts[XFRM_POLICY_MAX + dir]; }

class SocketPolicy : public Tcp4Test {
protected:
    socket_km km;
    std::vector<socket*> socks;  // released at the end
    u16 lport = 0;

    void SetUp() override
    {
        Tcp4Test::SetUp();
        static u16 next = 6600;
        lport = next++;
    }
    void TearDown() override
    {
        for (socket* so : socks)
            release(so);
        EXPECT_EQ(socket_policies(XFRM_POLICY_IN) + socket_policies(XFRM_POLICY_OUT), 0u);
        Tcp4Test::TearDown();
    }
    static void release(socket* so)
    {
        // Accepted children go with a reset, not an orphaned FIN.
        sock_set_flag(so->sk, SOCK_LINGER);
        so->sk->sk_lingertime = 0;
        sock_release(so);
    }
    void close(socket* so)
    {
        socks.erase(std::find(socks.begin(), socks.end(), so));
        release(so);
    }
    socket* listener()
    {
        int err = 0;
        socket* so = bound_tcp_socket(ip(127, 0, 0, 1), lport, &err);
        EXPECT_NE(so, nullptr) << err;
        if (!so)
            return nullptr;
        EXPECT_EQ(kernel_listen(so, 8), 0);
        socks.push_back(so);
        return so;
    }
    bytes build(u16 pport, const char* flags, u32 seq, u32 ack, unsigned len = 0) const
    {
        return oracle_segments({{pport, lport, flags, seq, ack, len}})[0];
    }
    // The request or connection the peer's port has here (its listener for
    // a request), or null.
    struct sock* lookup(u16 pport, bool* is_request) const
    {
        local_bh_disable();
        struct sock* found = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo,
                                                       ip(127, 0, 0, 2), port(pport), ip(127, 0, 0, 1), lport, 0, 0);
        local_bh_enable();
        if (!found)
            return nullptr;
        *is_request = found->sk_state == TCP_NEW_SYN_RECV;
        sock_gen_put(found);
        return found;
    }
    // The ISN of the SYN-ACK the request for the peer's port sent.
    u32 request_isn(u16 pport) const
    {
        bool is_request = false;
        struct sock* found = lookup(pport, &is_request);
        EXPECT_TRUE(found && is_request);
        return found && is_request ? tcp_rsk(inet_reqsk(found))->snt_isn : 0;
    }
    socket* accept_one(socket* so)
    {
        socket* child = nullptr;
        int err = kernel_accept(so, &child, O_NONBLOCK);
        if (err)
            return nullptr;
        socks.push_back(child);
        return child;
    }
    static bool dropped_by_policy()
    {
        return std::count(st().drops.begin(), st().drops.end(), int(SKB_DROP_REASON_XFRM_POLICY)) > 0;
    }
};

enum class where { listener_before_syn, listener_before_ack, child_before_data };

struct refusal_case {
    const char* name;
    where at;
    bool block;
};

TEST_F(SocketPolicy, ASocketsOwnInboundPolicyJudgesWhatReachesIt)
{
    const refusal_case cases[] = {
        {"the listener's policy refuses the SYN", where::listener_before_syn, true},
        {"the listener's policy lets the SYN in", where::listener_before_syn, false},
        {"the listener's policy refuses the completing ACK", where::listener_before_ack, true},
        {"the listener's policy lets the completing ACK in", where::listener_before_ack, false},
        {"the connection's policy refuses its data", where::child_before_data, true},
        {"the connection's policy lets its data in", where::child_before_data, false},
    };
    u16 pport = 4300;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        pport++;
        lport++;
        st().drops.clear();
        st().sent.clear();
        socket* l = listener();
        ASSERT_NE(l, nullptr);
        if (c.at == where::listener_before_syn)
            give_policy(l->sk, XFRM_POLICY_IN, c.block);
        inject(build(pport, "S", PEER_ISN, 0));
        bool is_request = false;
        struct sock* found = lookup(pport, &is_request);
        if (c.at == where::listener_before_syn && c.block) {
            EXPECT_TRUE(dropped_by_policy());
            EXPECT_EQ(found, nullptr);
            EXPECT_TRUE(st().sent.empty()) << "no SYN-ACK, so no reset from the peer";
            close(l);
            continue;
        }
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(is_request);
        const u32 isn = request_isn(pport);
        if (c.at == where::listener_before_ack)
            give_policy(l->sk, XFRM_POLICY_IN, c.block);
        inject(build(pport, "A", PEER_ISN + 1, isn + 1));
        socket* child = accept_one(l);
        if (c.at == where::listener_before_ack && c.block) {
            EXPECT_TRUE(dropped_by_policy());
            EXPECT_EQ(child, nullptr);
            // The request waits for a segment the policy lets in: the
            // ACK again, once the listener has no policy.
            EXPECT_NE(lookup(pport, &is_request), nullptr);
            EXPECT_TRUE(is_request);
            EXPECT_EQ(xfrm_user_policy(l->sk, IP_XFRM_POLICY, KERNEL_SOCKPTR(nullptr), 0), 0);
            inject(build(pport, "A", PEER_ISN + 1, isn + 1));
            child = accept_one(l);
            EXPECT_NE(child, nullptr);
            if (child)
                close(child);
            close(l);
            continue;
        }
        ASSERT_NE(child, nullptr);
        if (c.at == where::child_before_data)
            give_policy(child->sk, XFRM_POLICY_IN, c.block);
        inject(build(pport, "PA", PEER_ISN + 1, isn + 1, 100));
        EXPECT_EQ(dropped_by_policy(), c.block);
        EXPECT_EQ(skb_queue_len(&child->sk->sk_receive_queue), c.block ? 0u : 1u);
        close(child);
        close(l);
    }
}

TEST_F(SocketPolicy, AnAcceptedChildCarriesItsOwnCopiesOfTheListenersPolicies)
{
    socket* l = listener();
    ASSERT_NE(l, nullptr);
    give_policy(l->sk, XFRM_POLICY_IN, false);
    give_policy(l->sk, XFRM_POLICY_OUT, false);
    const u16 pport = 4400;
    inject(build(pport, "S", PEER_ISN, 0));
    inject(build(pport, "A", PEER_ISN + 1, request_isn(pport) + 1));
    socket* child = accept_one(l);
    ASSERT_NE(child, nullptr);
    for (int dir : {XFRM_POLICY_IN, XFRM_POLICY_OUT}) {
        SCOPED_TRACE(dir);
        xfrm_policy* mine = policy_of(child->sk, dir);
        xfrm_policy* parents = policy_of(l->sk, dir);
        ASSERT_NE(mine, nullptr);
        // A record of its own, with the parent's index and action; the
        // parent's own holds no reference from the child.
        EXPECT_NE(mine, parents);
        EXPECT_EQ(mine->index, parents->index);
        EXPECT_EQ(mine->action, parents->action);
        EXPECT_EQ(refcount_read(&mine->refcnt), refcount_read(&parents->refcnt));
        EXPECT_EQ(socket_policies(dir), 2u);
    }
    // Closing the child deletes its copies only.
    close(child);
    EXPECT_EQ(socket_policies(XFRM_POLICY_IN), 1u);
    EXPECT_EQ(socket_policies(XFRM_POLICY_OUT), 1u);
    EXPECT_NE(policy_of(l->sk, XFRM_POLICY_IN), nullptr);
    close(l);
    EXPECT_EQ(socket_policies(XFRM_POLICY_IN) + socket_policies(XFRM_POLICY_OUT), 0u);
}

}  // namespace
}  // namespace sk_policy_test
}  // namespace tcp4test
