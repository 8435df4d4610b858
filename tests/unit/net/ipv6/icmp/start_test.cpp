// ICMPv6 start-up when its protocol slot cannot be had: the sending socket
// it made goes with the failed start, and nothing is sent through it; a
// start that succeeds afterwards sends again. Each run takes the protocol
// of the ICMPv6 that booted away, so it runs in a process of its own.
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>

#include "icmp6_support.h"
#include "support/own_process.h"

namespace icmp6test {
namespace start_test {
namespace {

int drop_all(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

const inet6_protocol slot_holder = {.handler = drop_all, .err_handler = nullptr, .flags = 0};

using Icmp6StartTest = Icmp6Test;

TEST_F(Icmp6StartTest, AStartThatCannotRegisterLeavesNoSocketBehind)
{
    if (test_support::ran_in_own_process())
        return;
    icmpv6_cleanup();
    ASSERT_EQ(inet6_add_protocol(&slot_holder, IPPROTO_ICMPV6), 0);
    const unsigned passive = refcount_read(&init_net.passive);
    EXPECT_EQ(icmpv6_init(), -EAGAIN);
    // A kernel socket holds its namespace passively until it is freed,
    // after a grace period: the one made is gone.
    rcu_barrier();
    EXPECT_EQ(refcount_read(&init_net.passive), passive);
    st().sent.clear();
    send_error(frame("udp"), 1, 4, 0);
    EXPECT_TRUE(st().sent.empty()) << "ICMPv6 did not start: no error is sent";

    ASSERT_EQ(inet6_del_protocol(&slot_holder, IPPROTO_ICMPV6), 0);
    ASSERT_EQ(icmpv6_init(), 0);
    send_error(frame("udp"), 1, 4, 0);
    EXPECT_EQ(st().sent.size(), 1u);
}

}  // namespace
}  // namespace start_test
}  // namespace icmp6test
