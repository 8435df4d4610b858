// MLD over a device's life: the reports after DAD, a leave taken back by a
// new join, the device going down and up again, the device event that asks
// for every report again, and the bounded query queue worked off in
// batches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mld_support.h"

#include <orvek/notifier.h>

namespace {

using namespace mldtest;

TEST(MldLifecycle, ReportsAfterDadRepeatRobustnessTimes)
{
    mld_dev d("mll%d");
    join(d, "ff02::1");
    join(d, "ff05::1");
    test_sock t;
    sock_join_source(t, d, "ff05::2", MCAST_INCLUDE, "2001:db8::1");
    d.collect(3 * HZ);
    ipv6_mc_dad_complete(d.idev);
    auto now = d.collect(0);
    ASSERT_EQ(now.size(), 1u);
    // Every reported group with all its state; all nodes is never reported.
    EXPECT_EQ(v2_records(now[0].data), (std::vector<grec>{{MLD2_ALLOW_NEW_SOURCES, "ff05::2", {"2001:db8::1"}},
                                                          {MLD2_CHANGE_TO_EXCLUDE, "ff05::1", {}}}));
    auto later = d.collect(HZ + 2 + wheel_slack(HZ + 2));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(v2_records(later[0].data), v2_records(now[0].data));
    EXPECT_TRUE(d.collect(3 * HZ).empty());
    sock_close(t);
    d.collect(3 * HZ);
}

TEST(MldLifecycle, JoiningAgainTakesTheLeaveBack)
{
    mld_dev d("mll%d");
    join(d, "ff05::1");
    d.collect(3 * HZ);
    leave(d, "ff05::1");
    ASSERT_NE(d.idev->mc_deleted, nullptr);
    join(d, "ff05::1");
    EXPECT_EQ(d.idev->mc_deleted, nullptr);
    auto msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_CHANGE_TO_EXCLUDE, "ff05::1", {}}}));
}

TEST(MldLifecycle, DownIsSilentAndUpAnnouncesAgain)
{
    mld_dev d("mll%d");
    join(d, "ff05::1");
    d.collect(3 * HZ);
    ipv6_mc_group* mc = d.group("ff05::1");
    ipv6_mc_down(d.idev);
    EXPECT_FALSE(mc->flags & MAF_LOADED);
    EXPECT_TRUE(d.collect(3 * HZ).empty());
    // The group stays joined while the device is down.
    in6_addr g = a6("ff05::1");
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, nullptr));
    ipv6_mc_up(d.idev);
    EXPECT_EQ(d.idev->mc_deleted, nullptr);
    auto msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_CHANGE_TO_EXCLUDE, "ff05::1", {}}}));
}

TEST(MldLifecycle, TheResendEventReportsEveryGroupNow)
{
    mld_dev d("mll%d");
    join(d, "ff05::1");
    join(d, "ff05::2");
    d.collect(3 * HZ);
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, d.dev);
    rtnl_unlock();
    auto msgs = d.collect(0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(v2_records(msgs[0].data), (std::vector<grec>{{MLD2_MODE_IS_EXCLUDE, "ff05::2", {}},
                                                           {MLD2_MODE_IS_EXCLUDE, "ff05::1", {}}}));
    // In MLDv1 mode each group is announced as a join.
    d.idev->conf.force_mld_version = 1;
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, d.dev);
    rtnl_unlock();
    msgs = d.collect(0);
    ASSERT_EQ(msgs.size(), 2u);
    expect_envelopes({msgs[0]}, "ff05::2", "131");
    expect_envelopes({msgs[1]}, "ff05::1", "131");
    d.idev->conf.force_mld_version = 0;
    d.collect(11 * HZ);
}

TEST(MldLifecycle, AtMost32QueriesWaitAndTheyAreWorkedOffInBatches)
{
    mld_dev d("mll%d");
    join(d, "ff05::1");
    d.collect(3 * HZ);
    for (int i = 0; i < 40; i++)
        d.receive(frame("q_v2"));
    EXPECT_EQ(skb_queue_len(&d.idev->mc_query_queue), 32u);
    run_ticks(2);
    EXPECT_EQ(skb_queue_len(&d.idev->mc_query_queue), 0u);
    EXPECT_EQ(d.idev->mc_gq_running, 1);
    // However many queries, one answer.
    auto msgs = d.collect(11 * HZ);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(v2_records(msgs[0].data), (std::vector<grec>{{MLD2_MODE_IS_EXCLUDE, "ff05::1", {}}}));
}

}  // namespace
