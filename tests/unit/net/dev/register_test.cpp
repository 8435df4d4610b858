// Registration and its unwinding, the two halves of unregistration and the
// todo run, on the test NIC.
#include <cerrno>

#include "dev_support.h"

#include <orvek/delay.h>
#include <orvek/jiffies.h>

using namespace orvek;
using devtest::global_recorder;
using devtest::registered_nic;
using devtest::rtnl;

namespace {

TEST(register_netdevice, registers_with_the_expanded_template_a_fresh_index_and_the_events)
{
    global_recorder rec;
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    EXPECT_EQ(nic->reg_state, NETREG_REGISTERED);
    EXPECT_STREQ(nic->name, "tnic0");
    EXPECT_GT(nic->ifindex, 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "tnic0"), nic.dev);
    EXPECT_EQ(__dev_get_by_index(&init_net, nic->ifindex), nic.dev);
    EXPECT_EQ(netdev_refcnt_read(nic.dev), 2);
    EXPECT_TRUE(netif_device_present(nic.dev));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_POST_INIT tnic0", "NETDEV_REGISTER tnic0"}));
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"init"}));
    int index = nic->ifindex;
    nic.release();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_UNREGISTER tnic0", "NETDEV_PRE_UNINIT tnic0"}));
    EXPECT_EQ(__dev_get_by_index(&init_net, index), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "tnic0"), nullptr);
}

}  // namespace
