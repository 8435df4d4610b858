// The child of a passive open over the test's wire, made through an
// address-family table whose child creation passes an initialisation
// callback: the callback runs once, with the child and its listener, after
// the child has its route and before its MSS is synced to it.
#include <orvek/fcntl.h>

#include "fastopen_fixture.h"

namespace fotest {
namespace {

struct child_init_seen {
    int calls = 0;
    const struct sock* child = nullptr;
    const struct sock* listener = nullptr;
    bool had_route = false;
    u32 pmtu_cookie = 0;
};
child_init_seen& seen()
{
    static child_init_seen s;
    return s;
}

void record_child_init(struct sock* newsk, const struct sock* sk)
{
    child_init_seen& s = seen();
    s.calls++;
    s.child = newsk;
    s.listener = sk;
    s.had_route = __sk_dst_get(newsk) != nullptr;
    s.pmtu_cookie = inet_csk(newsk)->pmtu_cookie;
}

struct sock* syn_recv_with_init(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                                request_sock* req_unhash, bool* own_req,
                                void (*)(struct sock* newsk, const struct sock* sk))
{
    return tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req, record_child_init);
}

class ChildInit : public FastOpenTest {};

TEST_F(ChildInit, TheCallbackSeesTheRoutedChildBeforeItsMssIsSynced)
{
    seen() = child_init_seen{};
    socket* lsn = listener(0);
    ASSERT_NE(lsn, nullptr);
    // The child inherits the listener's table, so it outlives the case.
    static inet_connection_sock_af_ops ops;
    ops = *inet_csk(lsn->sk)->af_ops;
    ops.syn_recv_sock = syn_recv_with_init;
    inet_csk(lsn->sk)->af_ops = &ops;

    socket* client = new_sock(&init_net);
    ASSERT_NE(client, nullptr);
    sockaddr_in sin = sin_of(SERVER, SERVER_PORT);
    EXPECT_EQ(kernel_connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK), -EINPROGRESS);
    pump();
    socket* child = accept(lsn);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(seen().calls, 1);
    EXPECT_EQ(seen().child, child->sk);
    EXPECT_EQ(seen().listener, lsn->sk);
    EXPECT_TRUE(seen().had_route);
    EXPECT_EQ(seen().pmtu_cookie, 0u) << "the MSS was synced before the callback";
    EXPECT_NE(inet_csk(child->sk)->pmtu_cookie, 0u);
}

}  // namespace
}  // namespace fotest
