// MLD's surroundings as the tests answer them: every MLD message leaves
// through a test route that records it.
#include "mld_support.h"

#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>

namespace mldtest {

std::vector<sent_msg>& sent()
{
    static std::vector<sent_msg> v;
    return v;
}

namespace {

int record_output(struct net*, struct sock*, sk_buff* skb)
{
    sent_msg m;
    m.data.resize(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, m.data.data(), int(skb->len)), 0);
    m.ifindex = skb->dev ? skb->dev->ifindex : 0;
    m.priority = skb->priority;
    m.at = jiffies;
    sent().push_back(m);
    kfree_skb(skb);
    return 0;
}

dst_ops route_ops{};
dst_entry route{};

}  // namespace

}  // namespace mldtest

using namespace orvek;

// The route of every MLD message: out of the asked device into the record.
extern "C" dst_entry* __wrap__ZN5orvek15icmp6_dst_allocEPNS_10net_deviceEPNS_6flowi6E(net_device* dev, flowi6*)
{
    static bool ready;
    if (!ready) {
        ready = true;
        dst_init(&mldtest::route, &mldtest::route_ops, nullptr, 1 << 30, DST_VALID, DST_FLAG_NOCOUNT);
        mldtest::route.output_fn = mldtest::record_output;
    }
    dst_hold(&mldtest::route);
    return &mldtest::route;
}
