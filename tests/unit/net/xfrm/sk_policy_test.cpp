// Per-socket policies through the socket option with a test key manager:
// the option's size and null forms, installing and replacing a socket's
// policy, clones keeping indices, freeing with the socket; NAT-mapping
// reports and their rate limit.
#include <vector>

#include "xfrm_support.h"

#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/delay.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// The initial namespace, whose policy database its start-up made.
struct init_net_spd {
    struct net* net = &init_net;
};

// A key manager that compiles an option into an allow policy whose
// direction is the option's first byte.
xfrm_policy* compile(sock* sk, int, u8* data, int len, int* dir)
{
    if (len < 1 || data[0] > 1) {
        *dir = -EINVAL;
        return nullptr;
    }
    xfrm_policy* p = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
    p->family = AF_INET;
    p->selector.family = AF_INET;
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

sockptr_t kbuf(void* p) { return {{.kernel = p}, true}; }

xfrm_policy* slot(sock* sk, int dir) { return static_cast<xfrm_policy*>(sk->sk_policy[dir]); }

TEST(XfrmSocketPolicy, OptionWithoutKeyManager)
{
    init_net_spd spd;
    socket* so;
    ASSERT_EQ(sock_create_kern(spd.net, AF_INET, SOCK_DGRAM, 0, &so), 0);
    u8 buf[4097] = {};
    EXPECT_EQ(xfrm_user_policy(so->sk, 17, kbuf(buf), 8), -EINVAL);
    EXPECT_EQ(xfrm_user_policy(so->sk, 17, kbuf(buf), 4097), -EMSGSIZE);
    EXPECT_EQ(xfrm_user_policy(so->sk, 17, kbuf(nullptr), 0), 0);
    sock_release(so);
}

TEST(XfrmSocketPolicy, InstallReplaceCloneAndFree)
{
    init_net_spd spd;
    struct net* net = spd.net;
    socket_km km;
    socket* so;
    ASSERT_EQ(sock_create_kern(net, AF_INET, SOCK_DGRAM, 0, &so), 0);
    sock* sk = so->sk;
    u8 out = 1, in = 0, bad = 7;
    EXPECT_EQ(xfrm_user_policy(sk, 17, kbuf(&bad), 1), -EINVAL);
    ASSERT_EQ(xfrm_user_policy(sk, 17, kbuf(&out), 1), 0);
    xfrm_policy* first = slot(sk, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->index & 7, 4u);
    EXPECT_EQ(net->xfrm.policy_counts[4], 1u);
    EXPECT_TRUE(hlist_unhashed(&first->chain_node));  // in no table
    xfrm_pol_hold(first);
    ASSERT_EQ(xfrm_user_policy(sk, 17, kbuf(&out), 1), 0);
    EXPECT_TRUE(first->walk.dead);
    EXPECT_NE(slot(sk, 1), first);
    EXPECT_EQ(net->xfrm.policy_counts[4], 1u);
    xfrm_pol_put(first);
    ASSERT_EQ(xfrm_user_policy(sk, 17, kbuf(&in), 1), 0);
    EXPECT_EQ(slot(sk, 0)->index & 7, 3u);
    // A clone carries copies with the same indices.
    socket* so2;
    ASSERT_EQ(sock_create_kern(net, AF_INET, SOCK_DGRAM, 0, &so2), 0);
    ASSERT_EQ(xfrm_sk_clone_policy(so2->sk, sk), 0);
    EXPECT_NE(slot(so2->sk, 1), slot(sk, 1));
    EXPECT_EQ(slot(so2->sk, 1)->index, slot(sk, 1)->index);
    EXPECT_EQ(slot(so2->sk, 0)->index, slot(sk, 0)->index);
    EXPECT_EQ(net->xfrm.policy_counts[3], 2u);
    EXPECT_EQ(net->xfrm.policy_counts[4], 2u);
    // Closing a socket deletes its policies; the null option removes them.
    sock_release(so2);
    EXPECT_EQ(net->xfrm.policy_counts[4], 1u);
    EXPECT_EQ(xfrm_user_policy(sk, 17, kbuf(nullptr), 0), 0);
    EXPECT_EQ(slot(sk, 0), nullptr);
    EXPECT_EQ(slot(sk, 1), nullptr);
    EXPECT_EQ(net->xfrm.policy_counts[3] + net->xfrm.policy_counts[4], 0u);
    sock_release(so);
    EXPECT_TRUE(list_empty(&net->xfrm.all_policies));
}

std::vector<u16> mapping_ports;

TEST(XfrmKeyManager, NewMappingIsRateLimited)
{
    xfrm_key_manager km{};
    km.acquire = [](xfrm_state*, const xfrm_template*, const xfrm_policy*) { return -EINVAL; };
    km.mapping_change = [](xfrm_state*, const xfrm_address_t*, be16 port) {
        mapping_ports.push_back(be16_to_cpu(port));
        return 0;
    };
    xfrm_state x{};
    xfrm_address_t a = addr4(1);
    EXPECT_EQ(km_new_mapping(&x, &a, cpu_to_be16(4500)), -EINVAL);  // no manager
    xfrm_register_km(&km);
    mapping_ports.clear();
    x.mapping_maxage = 30;
    EXPECT_EQ(km_new_mapping(&x, &a, cpu_to_be16(4500)), 0);
    EXPECT_EQ(km_new_mapping(&x, &a, cpu_to_be16(4500)), 0);  // suppressed
    EXPECT_EQ(km_new_mapping(&x, &a, cpu_to_be16(4501)), 0);  // a new port goes out at once
    msleep(31000);
    EXPECT_EQ(km_new_mapping(&x, &a, cpu_to_be16(4501)), 0);
    EXPECT_EQ(mapping_ports, (std::vector<u16>{4500, 4501, 4501}));
    xfrm_unregister_km(&km);
}

}  // namespace
