// Open and close, interface flag changes, counted promiscuity and
// all-multicast with their log lines, receive filters and the flag word user
// space reads.
#include <cerrno>

#include "dev_support.h"

namespace flags_test {

using namespace orvek;
using devtest::global_recorder;
using devtest::registered_nic;
using devtest::rtnl;
using test_nic::op;

namespace {

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(dev_open, runs_the_driver_in_order_and_tells_the_chain)
{
    global_recorder rec;
    registered_nic nic;
    rec.take();
    test_nic::take_calls(nic.dev);
    rtnl lock;
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    EXPECT_TRUE(nic->flags & IFF_UP);
    EXPECT_TRUE(netif_running(nic.dev));
    // The second receive-mode update is the all-hosts group IPv4 joins on
    // NETDEV_UP.
    EXPECT_EQ(test_nic::take_calls(nic.dev),
              (std::vector<std::string>{"validate_addr", "open", "set_rx_mode", "set_rx_mode"}));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRE_UP tnic0", "NETDEV_UP tnic0"}));
    // Opening an open device does nothing.
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_TRUE(test_nic::take_calls(nic.dev).empty());
    dev_close(nic.dev);
    EXPECT_FALSE(nic->flags & IFF_UP);
    EXPECT_FALSE(netif_running(nic.dev));
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_GOING_DOWN tnic0", "NETDEV_DOWN tnic0"}));
    dev_close(nic.dev);  // closing a closed device does nothing
    EXPECT_TRUE(rec.take().empty());
}

TEST(dev_open, each_failure_leaves_the_device_closed_without_notifications)
{
    const struct {
        const char* what;
        op failing;
        int err;
        bool refuse_pre_up;
        bool detached;
        std::vector<std::string> calls;
    } cases[] = {
        {"refused PRE_UP", op::init, -EPERM, true, false, {}},
        {"address check", op::validate_addr, -EADDRNOTAVAIL, false, false, {"validate_addr"}},
        {"driver open", op::open, -EIO, false, false, {"validate_addr", "open"}},
        {"absent device", op::init, -ENODEV, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        global_recorder rec;
        registered_nic nic;
        rec.take();
        test_nic::take_calls(nic.dev);
        if (c.refuse_pre_up)
            rec.refusals.push_back({NETDEV_PRE_UP, "", c.err});
        else if (!c.detached)
            test_nic::state(nic.dev).fail[c.failing] = c.err;
        if (c.detached)
            netif_device_detach(nic.dev);
        rtnl lock;
        EXPECT_EQ(dev_open(nic.dev, nullptr), c.err);
        EXPECT_FALSE(nic->flags & IFF_UP);
        EXPECT_FALSE(netif_running(nic.dev));
        EXPECT_EQ(test_nic::take_calls(nic.dev), c.calls);
        std::vector<std::string> ev = rec.take();
        EXPECT_TRUE(ev.empty() || (ev.size() == 1 && ev[0] == "NETDEV_PRE_UP tnic0")) << ev.size();
        if (c.detached)
            netif_device_attach(nic.dev);
    }
}

TEST(dev_close_many, one_batch_closes_every_device_that_is_up)
{
    global_recorder rec;
    registered_nic a, b, c;
    {
        rtnl lock;
        ASSERT_EQ(dev_open(a.dev, nullptr), 0);
        ASSERT_EQ(dev_open(c.dev, nullptr), 0);
    }
    rec.take();
    rtnl lock;
    LIST_HEAD(batch);
    for (net_device* d : {a.dev, b.dev, c.dev})
        list_add_tail(&d->close_list, &batch);
    dev_close_many(&batch, true);
    EXPECT_TRUE(list_empty(&batch));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_GOING_DOWN tnic0", "NETDEV_GOING_DOWN tnic2",
                                                    "NETDEV_DOWN tnic0", "NETDEV_DOWN tnic2"}));
}

TEST(dev_set_promiscuity, counted_users_log_entering_and_leaving_once)
{
    registered_nic nic;
    libtest::log_capture log;
    rtnl lock;
    test_nic::take_calls(nic.dev);
    ASSERT_EQ(dev_set_promiscuity(nic.dev, 1), 0);
    ASSERT_EQ(dev_set_promiscuity(nic.dev, 1), 0);
    EXPECT_EQ(count_of(log.text(), "tnic0: entered promiscuous mode\n"), 1u) << log.text();
    EXPECT_EQ(nic->promiscuity, 2u);
    ASSERT_EQ(dev_set_promiscuity(nic.dev, -1), 0);
    EXPECT_EQ(count_of(log.text(), "left promiscuous mode"), 0u);
    ASSERT_EQ(dev_set_promiscuity(nic.dev, -1), 0);
    EXPECT_EQ(count_of(log.text(), "tnic0: left promiscuous mode\n"), 1u);
    EXPECT_FALSE(nic->flags & IFF_PROMISC);
    EXPECT_EQ(test_nic::take_calls(nic.dev),
              (std::vector<std::string>{"change_rx_flags 0x100", "change_rx_flags 0x100"}));
}

TEST(dev_set_promiscuity, a_counter_at_its_roof_is_refused_and_unchanged)
{
    registered_nic nic;
    libtest::log_capture log;
    rtnl lock;
    nic->promiscuity = 0xffffffffu;
    nic->flags |= IFF_PROMISC;
    EXPECT_EQ(dev_set_promiscuity(nic.dev, 1), -EOVERFLOW);
    EXPECT_EQ(nic->promiscuity, 0xffffffffu);
    EXPECT_TRUE(nic->flags & IFF_PROMISC);
    EXPECT_NE(log.text().find("promiscuity touches roof, set promiscuity failed. promiscuity feature of device "
                              "might be broken."),
              std::string::npos);
    nic->allmulti = 0xffffffffu;
    nic->flags |= IFF_ALLMULTI;
    EXPECT_EQ(dev_set_allmulti(nic.dev, 1), -EOVERFLOW);
    EXPECT_EQ(nic->allmulti, 0xffffffffu);
    EXPECT_NE(log.text().find("allmulti touches roof, set allmulti failed. allmulti feature of device might be "
                              "broken."),
              std::string::npos);
    nic->promiscuity = 0;
    nic->allmulti = 0;
    nic->flags &= ~(IFF_PROMISC | IFF_ALLMULTI);
}

TEST(dev_set_allmulti, logs_and_pushes_filters_only_on_a_flag_change)
{
    registered_nic nic;
    libtest::log_capture log;
    rtnl lock;
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    test_nic::take_calls(nic.dev);
    ASSERT_EQ(dev_set_allmulti(nic.dev, 1), 0);
    ASSERT_EQ(dev_set_allmulti(nic.dev, 1), 0);
    EXPECT_EQ(count_of(log.text(), "tnic0: entered allmulticast mode\n"), 1u);
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"change_rx_flags 0x200", "set_rx_mode"}));
    ASSERT_EQ(dev_set_allmulti(nic.dev, -2), 0);
    EXPECT_EQ(count_of(log.text(), "tnic0: left allmulticast mode\n"), 1u);
    dev_close(nic.dev);
}

TEST(dev_change_flags, a_user_promiscuous_request_counts_once)
{
    global_recorder rec;
    registered_nic nic;
    libtest::log_capture log;
    rtnl lock;
    unsigned int base = dev_get_flags(nic.dev);
    ASSERT_EQ(dev_change_flags(nic.dev, base | IFF_PROMISC, nullptr), 0);
    ASSERT_EQ(dev_change_flags(nic.dev, base | IFF_PROMISC, nullptr), 0);
    EXPECT_EQ(nic->promiscuity, 1u);
    EXPECT_EQ(count_of(log.text(), "entered promiscuous mode"), 1u);
    EXPECT_TRUE(dev_get_flags(nic.dev) & IFF_PROMISC);
    ASSERT_EQ(dev_change_flags(nic.dev, base, nullptr), 0);
    EXPECT_EQ(nic->promiscuity, 0u);
    EXPECT_FALSE(dev_get_flags(nic.dev) & IFF_PROMISC);
}

TEST(dev_change_flags, volatile_bits_cannot_be_requested)
{
    registered_nic nic;
    rtnl lock;
    unsigned int before = nic->flags;
    ASSERT_EQ(dev_change_flags(nic.dev, before | IFF_LOOPBACK | IFF_RUNNING | IFF_LOWER_UP, nullptr), 0);
    EXPECT_EQ(nic->flags, before);
    ASSERT_EQ(dev_change_flags(nic.dev, before & ~IFF_BROADCAST, nullptr), 0);
    EXPECT_TRUE(nic->flags & IFF_BROADCAST);
}

TEST(dev_change_flags, up_and_down_through_flags_with_their_events)
{
    global_recorder rec;
    registered_nic nic;
    rec.take();
    rtnl lock;
    unsigned int base = nic->flags;
    ASSERT_EQ(dev_change_flags(nic.dev, base | IFF_UP, nullptr), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRE_UP tnic0", "NETDEV_UP tnic0"}));
    ASSERT_EQ(dev_change_flags(nic.dev, base | IFF_UP | IFF_NOARP, nullptr), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_CHANGE tnic0"}));
    ASSERT_EQ(dev_change_flags(nic.dev, base, nullptr), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_GOING_DOWN tnic0", "NETDEV_DOWN tnic0"}));
}

TEST(dev_change_flags, a_failed_open_still_applies_the_other_bits_and_sends_nothing)
{
    global_recorder rec;
    registered_nic nic;
    rec.take();
    test_nic::state(nic.dev).fail[op::open] = -EIO;
    rtnl lock;
    unsigned int base = nic->flags;
    EXPECT_EQ(dev_change_flags(nic.dev, base | IFF_UP | IFF_PROMISC | IFF_DEBUG, nullptr), -EIO);
    EXPECT_FALSE(nic->flags & IFF_UP);
    EXPECT_TRUE(nic->flags & IFF_DEBUG);
    EXPECT_EQ(nic->promiscuity, 1u);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRE_UP tnic0"}));
    ASSERT_EQ(dev_change_flags(nic.dev, base, nullptr), 0);
}

TEST(dev_get_flags, running_lower_up_and_dormant_follow_state_and_operstate)
{
    registered_nic nic;
    struct row {
        bool running;
        bool nocarrier;
        bool dormant;
        unsigned char operstate;
        unsigned int expect;  // of IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT
    };
    const row rows[] = {
        {false, false, false, IF_OPER_UP, 0},
        {false, true, true, IF_OPER_UNKNOWN, 0},
        {true, false, false, IF_OPER_UP, IFF_RUNNING | IFF_LOWER_UP},
        {true, false, false, IF_OPER_UNKNOWN, IFF_RUNNING | IFF_LOWER_UP},
        {true, true, false, IF_OPER_DOWN, 0},
        {true, false, false, IF_OPER_LOWERLAYERDOWN, IFF_LOWER_UP},
        {true, false, false, IF_OPER_TESTING, IFF_LOWER_UP},
        {true, false, true, IF_OPER_DORMANT, IFF_LOWER_UP | IFF_DORMANT},
        {true, true, true, IF_OPER_NOTPRESENT, IFF_DORMANT},
    };
    unsigned long saved = nic->state;
    for (const row& r : rows) {
        nic->state = saved;
        if (r.running)
            set_bit(LINK_STATE_START, &nic->state);
        if (r.nocarrier)
            set_bit(LINK_STATE_NOCARRIER, &nic->state);
        if (r.dormant)
            set_bit(LINK_STATE_DORMANT, &nic->state);
        nic->operstate = r.operstate;
        unsigned int f = dev_get_flags(nic.dev);
        EXPECT_EQ(f & (IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT), r.expect)
            << r.running << r.nocarrier << r.dormant << int(r.operstate);
    }
    nic->state = saved;
    // The promiscuous and all-multicast bits are the user's, not the count's.
    nic->flags |= IFF_PROMISC;
    EXPECT_FALSE(dev_get_flags(nic.dev) & IFF_PROMISC);
    nic->gflags = IFF_ALLMULTI;
    EXPECT_TRUE(dev_get_flags(nic.dev) & IFF_ALLMULTI);
    nic->flags &= ~IFF_PROMISC;
    nic->gflags = 0;
}

TEST(dev_set_rx_mode, a_device_without_unicast_filtering_is_promiscuous_while_it_has_secondary_addresses)
{
    const unsigned char sec[6] = {0x02, 0, 0, 0, 0, 0x33};
    for (bool filters : {false, true}) {
        SCOPED_TRACE(filters);
        test_nic::options o;
        o.unicast_filter = filters;
        registered_nic nic(o);
        rtnl lock;
        ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
        ASSERT_EQ(dev_uc_add(nic.dev, sec), 0);
        EXPECT_EQ(nic->promiscuity, filters ? 0u : 1u);
        EXPECT_EQ(nic->uc_promisc, !filters);
        ASSERT_EQ(dev_uc_del(nic.dev, sec), 0);
        EXPECT_EQ(nic->promiscuity, 0u);
        EXPECT_FALSE(nic->uc_promisc);
        dev_close(nic.dev);
    }
}

}  // namespace

}  // namespace flags_test
