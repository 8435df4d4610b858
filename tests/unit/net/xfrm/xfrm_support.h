// Shared pieces of the policy tests: a namespace record holding only the
// policy tables, and policies made from a few fields.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "xfrm_policy_internal.h"

#include <orvek/byteorder.h>
#include <orvek/net_namespace.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>

namespace xfrm_test {

using namespace orvek;

// A namespace whose policy tables are set up (the rest of the record is
// zero, which the policy code never reads).
struct spd_net {
    struct net* net;
    spd_net()
    {
        net = static_cast<struct net*>(calloc(1, sizeof(struct net)));
        EXPECT_EQ(xfrm_policy_tables_init(net), 0);
    }
    ~spd_net()
    {
        xfrm_policy_tables_fini(net);
        free(net);
    }
};

// A namespace record of its own for a state database set up by the test
// (the rest of the record is zero, which the state code never reads).
inline struct net* sad_net() { return static_cast<struct net*>(calloc(1, sizeof(struct net))); }

// A state database of its own for the length of a test.
struct test_sad {
    struct net* net = sad_net();
    test_sad() { EXPECT_EQ(xfrm_state_init(net), 0); }
    ~test_sad()
    {
        xfrm_state_fini(net);
        free(net);
    }
};

// Adds a state to its database.
inline void insert(xfrm_state* x)
{
    spin_bh_guard guard(&x->net->xfrm.state_lock);
    __xfrm_state_insert(x);
}

inline xfrm_address_t addr4(u32 host)
{
    xfrm_address_t a{};
    a.a4 = cpu_to_be32(host);
    return a;
}

inline xfrm_address_t addr6(u32 w0, u32 w1, u32 w2, u32 w3)
{
    xfrm_address_t a{};
    a.a6[0] = cpu_to_be32(w0);
    a.a6[1] = cpu_to_be32(w1);
    a.a6[2] = cpu_to_be32(w2);
    a.a6[3] = cpu_to_be32(w3);
    return a;
}

// An IPv4 policy of `net` selecting dst/dplen and src/splen.
inline xfrm_policy* policy4(struct net* net, u32 dst, u8 dplen, u32 src, u8 splen, u32 priority = 0)
{
    xfrm_policy* p = xfrm_policy_alloc(net, GFP_KERNEL);
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.dst_addr = addr4(dst);
    p->selector.dst_prefix_len = dplen;
    p->selector.src_addr = addr4(src);
    p->selector.src_prefix_len = splen;
    p->priority = priority;
    return p;
}

}  // namespace xfrm_test
