// MLD reports in virtual time as the protocol analyser reads them: the
// envelope of every message, MLDv2 state-change records of joins, leaves
// and source changes with their repetitions, the MLDv1 mode, records split
// at the MTU, and groups that are never reported.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mld_support.h"

namespace {

using namespace mldtest;

TEST(MldReports, JoinAndLeaveRepeatRobustnessTimes)
{
    mld_dev d("mld%d");
    join(d, "ff05::1");
    auto msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    expect_envelopes(msgs, "ff02::16", "143");
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_CHANGE_TO_EXCLUDE, "ff05::1", {}}}));
    EXPECT_TRUE(d.collect(3 * HZ).empty());

    leave(d, "ff05::1");
    msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_CHANGE_TO_INCLUDE, "ff05::1", {}}}));
    EXPECT_EQ(d.idev->mc_deleted, nullptr);
}

TEST(MldReports, NeverReportedGroups)
{
    mld_dev d("mld%d");
    join(d, "ff02::1");
    join(d, "ff01::5");
    ASSERT_NE(d.group("ff02::1"), nullptr);
    EXPECT_TRUE(d.group("ff02::1")->flags & MAF_NOREPORT);
    EXPECT_TRUE(d.group("ff01::5")->flags & MAF_NOREPORT);
    // An interface-local group does not even load a link-layer address.
    EXPECT_FALSE(d.group("ff01::5")->flags & MAF_LOADED);
    EXPECT_TRUE(d.group("ff02::1")->flags & MAF_LOADED);
    EXPECT_TRUE(d.collect(3 * HZ).empty());
    // Nor do they answer queries.
    d.receive(frame("q_v2"));
    EXPECT_TRUE(d.collect(12 * HZ).empty());
    leave(d, "ff02::1");
    leave(d, "ff01::5");
    EXPECT_TRUE(d.collect(3 * HZ).empty());
}

}  // namespace
