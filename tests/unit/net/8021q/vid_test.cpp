// The VID state of a real device: random add and delete sequences against
// a model of references (the driver called on the first and last reference
// only, and only for a protocol the device filters; a driver error leaving
// nothing behind), the copies by device with their rollback order, filter
// push and drop, and the lookups.
#include <map>
#include <random>
#include <utility>

#include "vlan_support.h"

using namespace vlantest;

namespace {

// Kept in wire order like CTAG, because the VID calls take the protocol as be16. The random test's
// model holds host-order values and converts at each call.
const be16 STAG = cpu_to_be16(ETH_P_8021AD);

// The same random steps run on three devices that differ just in their filter features. After each
// step the driver calls, the return value and the device's record are compared with a plain map of
// counts.
TEST(vlan_vid, random_sequences_match_a_model_of_references)
{
    struct features_case {
        const char* what;
        netdev_features_t features;
    } cases[] = {
        {"no filter", 0},
        {"customer filter", NETIF_F_HW_VLAN_CTAG_FILTER},
        {"both filters", NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_FILTER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net_device* dev = add_real("vreal0", c.features);
        // The fixed seed makes a failing step number repeatable. No draw depends on the features,
        // so the three cases see the same sequence.
        std::mt19937 rng(42);
        std::map<std::pair<u16, u16>, int> model;  // (proto, vid) -> references
        for (int step = 0; step < 400; step++) {
            u16 proto = rng() % 2 ? ETH_P_8021AD : ETH_P_8021Q;
            u16 vid = u16(rng() % 6);
            // Whether the device filters this protocol decides if driver calls are expected. With
            // just the customer filter, 88a8 VIDs are still counted but the driver must hear
            // nothing of them.
            bool capable = proto == ETH_P_8021Q ? (c.features & NETIF_F_HW_VLAN_CTAG_FILTER)
                                                : (c.features & NETIF_F_HW_VLAN_STAG_FILTER);
            auto key = std::make_pair(proto, vid);
            bool add = rng() % 2;
            bool fail = add && rng() % 8 == 0;
            // The driver compares this with the VID alone, whatever the protocol. -1 matches no
            // VID, since a u16 widened to int is never negative.
            rstate(dev).fail_add_vid = fail ? vid : -1;
            rtnl_lock();
            if (add) {
                int err = vlan_vid_add(dev, cpu_to_be16(proto), vid);
                // Must be worked out before the count goes up below: the driver is expected on the
                // change from 0 to 1, not from 1 to 2. An armed failure therefore has no effect on
                // a VID that already has a reference, and that add still returns 0.
                bool driver_called = capable && model[key] == 0;
                if (fail && driver_called) {
                    EXPECT_EQ(err, -EIO);
                } else {
                    EXPECT_EQ(err, 0);
                    model[key]++;
                }
                std::vector<std::string> want;
                if (driver_called)
                    want.push_back(vid_call("add", cpu_to_be16(proto), vid));
                // take_calls empties the log as it reads it, so each step is compared with its own
                // calls alone.
                EXPECT_EQ(take_calls(dev), want) << "step " << step;
            } else {
                vlan_vid_del(dev, cpu_to_be16(proto), vid);
                std::vector<std::string> want;
                // The order of the tests matters. A count of 0 is not decremented, so deleting an
                // absent VID changes nothing, and capable comes last so that the count drops on
                // unfiltered devices too. Going from 2 to 1 expects no call, from 1 to 0 a kill.
                if (model[key] > 0 && --model[key] == 0 && capable)
                    want.push_back(vid_call("kill", cpu_to_be16(proto), vid));
                EXPECT_EQ(take_calls(dev), want) << "step " << step;
            }
            rtnl_unlock();
            // The record holds exactly the VIDs with references.
            unsigned held = 0;
            // Looking up a key with model[key] leaves entries with count 0 behind, so the map's
            // size would be too large. Counts of 2, 0 and 1 give held = 2.
            for (auto& [k, refs] : model)
                held += refs > 0;
            auto* info = vlan_info_of(dev);
            if (held == 0) {
                EXPECT_EQ(info, nullptr) << "step " << step;
            } else {
                // A failed ASSERT returns from the test at once. Coming after rtnl_unlock, it does
                // not leave the RTNL held.
                ASSERT_NE(info, nullptr) << "step " << step;
                EXPECT_EQ(info->nr_vids, held);
                for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list))
                    EXPECT_EQ(v.refcount, model[std::make_pair(be16_to_cpu(v.proto), v.vid)]);
            }
        }
        rstate(dev).fail_add_vid = -1;
        rtnl_lock();
        // Releases what the random steps left over, one delete for each reference, so that the
        // record must be gone afterwards.
        for (auto& [k, refs] : model)
            while (refs-- > 0)
                vlan_vid_del(dev, cpu_to_be16(k.first), k.second);
        rtnl_unlock();
        EXPECT_EQ(vlan_info_of(dev), nullptr);
        del_real(dev);
    }
}

TEST(vlan_vid, a_driver_error_on_the_first_vid_leaves_no_record)
{
    net_device* dev = add_real("vreal0", NETIF_F_HW_VLAN_CTAG_FILTER);
    rstate(dev).fail_add_vid = 7;
    // Differs from the default -EIO, so the check below shows that the driver's own error code is
    // what the caller gets.
    rstate(dev).fail_err = -ENOSPC;
    {
        // The scope gives the RTNL back before del_real, whose unregister_netdev takes the lock
        // itself.
        rtnl_held r;
        EXPECT_EQ(vlan_vid_add(dev, CTAG, 7), -ENOSPC);
        EXPECT_EQ(dev->vlan_info, nullptr);
        // A delete of a VID never added does nothing.
        vlan_vid_del(dev, CTAG, 7);
    }
    // One entry proves two things: the refused add is not followed by a kill, and the delete of
    // the unknown VID never reaches the driver.
    EXPECT_EQ(take_calls(dev), (std::vector<std::string>{"add 8100/7"}));
    del_real(dev);
}

TEST(vlan_vid, a_device_that_is_not_present_refuses_a_filtered_vid)
{
    net_device* dev = add_real("vreal0", NETIF_F_HW_VLAN_CTAG_FILTER);
    clear_bit(LINK_STATE_PRESENT, &dev->state);
    {
        rtnl_held r;
        EXPECT_EQ(vlan_vid_add(dev, CTAG, 3), -ENODEV);
        // The service tag is not filtered: no driver call, no presence test.
        EXPECT_EQ(vlan_vid_add(dev, STAG, 3), 0);
        vlan_vid_del(dev, STAG, 3);
    }
    // An empty log shows that the presence test comes before the driver call, as real_add_vid
    // would have logged even a refused VID.
    EXPECT_TRUE(take_calls(dev).empty());
    set_bit(LINK_STATE_PRESENT, &dev->state);
    del_real(dev);
}

TEST(vlan_vid, copies_by_device_take_filtered_vids_and_roll_back_newest_first)
{
    net_device* src = add_real("vsrc0", NETIF_F_HW_VLAN_CTAG_FILTER);
    // The destination filters both tags, so a copied VID 9 would show up in its log as "add
    // 88a8/9". Its absence comes from the source's features.
    net_device* dst = add_real("vdst0", NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_FILTER);
    rtnl_lock();
    for (u16 vid : {1, 2, 3})
        ASSERT_EQ(vlan_vid_add(src, CTAG, vid), 0);
    // The source does not filter service tags: this one is not copied.
    ASSERT_EQ(vlan_vid_add(src, STAG, 9), 0);
    take_calls(src);

    // The list runs newest first (9, 3, 2, 1); VID 1 fails, so 2 and 3 are
    // dropped again, walking back towards the head.
    rstate(dst).fail_add_vid = 1;
    EXPECT_EQ(vlan_vids_add_by_dev(dst, src), -EIO);
    EXPECT_EQ(take_calls(dst),
              (std::vector<std::string>{"add 8100/3", "add 8100/2", "add 8100/1", "kill 8100/2", "kill 8100/3"}));
    // VIDs 3 and 2 had just the reference the copy gave them, so the rollback takes the whole
    // record away.
    EXPECT_EQ(dst->vlan_info, nullptr);

    rstate(dst).fail_add_vid = -1;
    EXPECT_EQ(vlan_vids_add_by_dev(dst, src), 0);
    EXPECT_EQ(vlan_info_of(dst)->nr_vids, 3u);
    take_calls(dst);
    vlan_vids_del_by_dev(dst, src);
    // The kills follow the source's list. The destination got its VIDs in the order 3, 2, 1, so
    // its own list, newest first, would have given 1, 2, 3.
    EXPECT_EQ(take_calls(dst), (std::vector<std::string>{"kill 8100/3", "kill 8100/2", "kill 8100/1"}));
    EXPECT_EQ(dst->vlan_info, nullptr);

    for (u16 vid : {1, 2, 3})
        vlan_vid_del(src, CTAG, vid);
    vlan_vid_del(src, STAG, 9);
    rtnl_unlock();
    del_real(dst);
    del_real(src);
}

TEST(vlan_vid, filter_push_rolls_back_and_drop_removes_every_vid_of_the_protocol)
{
    net_device* dev = add_real("vreal0", NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_FILTER);
    rtnl_lock();
    for (u16 vid : {10, 20, 30})
        ASSERT_EQ(vlan_vid_add(dev, CTAG, vid), 0);
    ASSERT_EQ(vlan_vid_add(dev, STAG, 5), 0);
    take_calls(dev);
    // Drop tells the driver to forget the VIDs but leaves the record and its references, which is
    // why the push below can walk the same list again. VID 5 has the other protocol and gets no
    // kill.
    vlan_filter_drop_vids(vlan_info_of(dev), CTAG);
    EXPECT_EQ(take_calls(dev), (std::vector<std::string>{"kill 8100/30", "kill 8100/20", "kill 8100/10"}));
    // VID 10 was added first and so comes last in the list. The push fails after two successes,
    // which leaves 20 and 30 to roll back.
    rstate(dev).fail_add_vid = 10;
    EXPECT_EQ(vlan_filter_push_vids(vlan_info_of(dev), CTAG), -EIO);
    EXPECT_EQ(take_calls(dev), (std::vector<std::string>{"add 8100/30", "add 8100/20", "add 8100/10", "kill 8100/20",
                                                         "kill 8100/30"}));
    rstate(dev).fail_add_vid = -1;
    EXPECT_EQ(vlan_filter_push_vids(vlan_info_of(dev), STAG), 0);
    EXPECT_EQ(take_calls(dev), (std::vector<std::string>{"add 88a8/5"}));
    // The references from the adds at the top outlived the drop and the failed push, and are
    // released here.
    for (u16 vid : {10, 20, 30})
        vlan_vid_del(dev, CTAG, vid);
    vlan_vid_del(dev, STAG, 5);
    rtnl_unlock();
    del_real(dev);
}

TEST(vlan_vid, a_failed_kill_warns_and_the_entry_goes_anyway)
{
    net_device* dev = add_real("vreal0", NETIF_F_HW_VLAN_CTAG_FILTER);
    {
        rtnl_held r;
        ASSERT_EQ(vlan_vid_add(dev, CTAG, 4), 0);
        // real_kill_vid logs the call before it returns the error, so the kill is in the log
        // although it failed.
        rstate(dev).fail_kill_vid = 4;
        vlan_vid_del(dev, CTAG, 4);
        EXPECT_EQ(dev->vlan_info, nullptr);
        EXPECT_EQ(take_calls(dev), (std::vector<std::string>{"add 8100/4", "kill 8100/4"}));
    }
    del_real(dev);
}

// Callback for vlan_for_each: arg is the vector to fill, and a VID without a VLAN device arrives
// with a null dev, stored as "-". The pair is stored before the return value is chosen, so VID 99,
// which ends the walk with -7, is recorded too.
int collect(net_device* dev, int vid, void* arg)
{
    auto* out = static_cast<std::vector<std::pair<std::string, int>>*>(arg);
    out->push_back({dev ? dev->name : "-", vid});
    return vid == 99 ? -7 : 0;
}

TEST(vlan_vid, for_each_walks_newest_first_with_the_vlan_devices_and_stops_on_an_error)
{
    net_device* dev = add_real("vreal0");
    // make_vlan takes the RTNL itself, so it has to run outside the rtnl_held scope. It names the
    // device after the real one and the VID: "vreal0.5".
    net_device* v5 = make_vlan(dev, ETH_P_8021Q, 5);
    ASSERT_NE(v5, nullptr);
    {
        rtnl_held r;
        ASSERT_EQ(vlan_vid_add(dev, CTAG, 8), 0);  // a VID without a VLAN device (a bridge's)
        std::vector<std::pair<std::string, int>> seen;
        EXPECT_EQ(vlan_for_each(dev, collect, &seen), 0);
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"-", 8}, {"vreal0.5", 5}}));
        ASSERT_EQ(vlan_vid_add(dev, CTAG, 99), 0);
        seen.clear();
        EXPECT_EQ(vlan_for_each(dev, collect, &seen), -7);
        // The list is now 99, 8, 5. The newest entry stops the walk, so 8 and 5 are not visited.
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(vlan_uses_dev(dev));
        // These two references were taken directly and belong to no VLAN device, so del_vlan below
        // would not release them.
        vlan_vid_del(dev, CTAG, 8);
        vlan_vid_del(dev, CTAG, 99);
    }
    EXPECT_EQ(vlan_dev_real_dev(v5), dev);
    EXPECT_EQ(vlan_dev_vlan_id(v5), 5);
    EXPECT_EQ(vlan_dev_vlan_proto(v5), CTAG);
    del_vlan(v5);
    {
        rtnl_held r;
        EXPECT_FALSE(vlan_uses_dev(dev));
    }
    del_real(dev);
}

// The port has no VLAN device of its own; VID 7 exists on the master alone, so a hit through the
// port proves the climb.
TEST(vlan_vid, the_deep_lookup_climbs_to_the_master_of_a_port_without_vlans)
{
    net_device* port = add_real("vport0");
    net_device* master = add_real("vmaster0");
    net_device* v7 = make_vlan(master, ETH_P_8021AD, 7);
    ASSERT_NE(v7, nullptr);
    {
        rtnl_held r;
        ASSERT_EQ(netdev_master_upper_dev_link(port, master, nullptr, nullptr, nullptr), 0);
    }
    {
        rcu_read_guard g;
        EXPECT_EQ(__vlan_find_dev_deep_rcu(port, STAG, 7), v7);
        // The protocol is part of the lookup: the master's VID 7 is service-tagged and must not
        // answer for a customer tag.
        EXPECT_EQ(__vlan_find_dev_deep_rcu(port, CTAG, 7), nullptr);
        EXPECT_EQ(__vlan_find_dev_deep_rcu(port, STAG, 600), nullptr);  // no part array there
        EXPECT_EQ(__vlan_find_dev_deep_rcu(v7, STAG, 7), nullptr);      // no master above
    }
    {
        rtnl_held r;
        netdev_upper_dev_unlink(port, master);
    }
    del_vlan(v7);
    del_real(master);
    del_real(port);
}

TEST(vlan_vid, the_real_device_check_refuses_a_second_device_of_the_same_tag)
{
    net_device* dev = add_real("vreal0");
    net_device* a = make_vlan(dev, ETH_P_8021Q, 5);
    ASSERT_NE(a, nullptr);
    {
        rtnl_held r;
        netlink_ext_ack ack{};
        EXPECT_EQ(vlan_check_real_dev(dev, CTAG, 5, &ack), -EEXIST);
        EXPECT_STREQ(ack._msg, "8021q: VLAN device already exists");
        // The two protocols have separate VID spaces, so VID 5 is still free under the service
        // tag.
        EXPECT_EQ(vlan_check_real_dev(dev, STAG, 5, &ack), 0);
    }
    del_vlan(a);
    del_real(dev);
}

}  // namespace
