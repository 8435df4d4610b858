// The forwarding database: learning, ageing in virtual time, local and
// sticky entries, administrator adds, the legacy record and the unicast
// filters.
#include "bridge_support.h"

#include <orvek/neighbour.h>
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>

namespace brtest {
namespace {

bytes min_frame(const bytes& dst, const bytes& src) { return eth_frame(dst, src, 0x88b5, dptest::payload_of(46)); }

net_bridge_fdb_entry* find(bridge& b, const bytes& mac)
{
    rcu_read_guard g;
    return br_fdb_find_rcu(b.br, mac.data(), 0);
}

TEST(bridge_fdb, a_learned_entry_ages_out_after_the_ageing_time)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    p1.receive(min_frame(broadcast_mac, host_mac(1)));
    ASSERT_NE(find(b, host_mac(1)), nullptr);
    EXPECT_EQ(fdb_to_nud(b.br, find(b, host_mac(1))), NUD_CONFIRMED);
    sleep_ticks(299 * HZ);
    EXPECT_NE(find(b, host_mac(1)), nullptr) << "still there before 300 s";
    // The ageing work's timer may fire up to an eighth late, as long
    // timers of the wheel do.
    sleep_ticks(40 * HZ);
    EXPECT_EQ(find(b, host_mac(1)), nullptr) << "gone after 300 s";
    EXPECT_NE(find(b, port_mac(1)), nullptr) << "local entries never age";
}

TEST(bridge_fdb, during_a_topology_change_entries_age_after_the_forward_delay)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    p1.receive(min_frame(broadcast_mac, host_mac(1)));
    {
        spin_bh_guard g(&b.br->lock);
        b.br->topology_change = 1;
    }
    sleep_ticks(16 * HZ);
    EXPECT_EQ(find(b, host_mac(1)), nullptr) << "15 s hold time";
}

TEST(bridge_fdb, with_ageing_time_zero_nothing_is_learned_and_old_entries_go)
{
    bridge b;
    port_nic p1(1), p2(2), p3(3);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    ASSERT_EQ(b.add(p3), 0);
    p1.receive(min_frame(broadcast_mac, host_mac(1)));
    ASSERT_NE(find(b, host_mac(1)), nullptr);
    ASSERT_EQ(br_set_ageing_time(b.br, 0), 0);
    sleep_ticks(2);
    EXPECT_EQ(find(b, host_mac(1)), nullptr) << "expired at the next ageing run";
    p1.receive(min_frame(broadcast_mac, host_mac(1)));
    EXPECT_EQ(find(b, host_mac(1)), nullptr);
    p2.take();
    p3.take();
    bytes f = min_frame(host_mac(1), host_mac(2));
    p2.receive(f);
    EXPECT_EQ(p1.take().size(), 1u) << "flooded";
    EXPECT_EQ(p3.take().size(), 1u);
}

TEST(bridge_fdb, the_own_address_as_source_does_not_move_the_local_entry)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    p2.receive(min_frame(broadcast_mac, port_mac(1)));
    net_bridge_fdb_entry* f = find(b, port_mac(1));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, b.port(p1));
    EXPECT_TRUE(test_bit(BR_FDB_LOCAL, &f->flags));
}

TEST(bridge_fdb, a_sticky_entry_stays_on_its_port)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    p1.receive(min_frame(broadcast_mac, host_mac(1)));
    net_bridge_fdb_entry* f = find(b, host_mac(1));
    ASSERT_NE(f, nullptr);
    set_bit(BR_FDB_STICKY, &f->flags);
    p2.receive(min_frame(broadcast_mac, host_mac(1)));
    EXPECT_EQ(find(b, host_mac(1))->dst, b.port(p1));
    clear_bit(BR_FDB_STICKY, &f->flags);
    p2.receive(min_frame(broadcast_mac, host_mac(1)));
    EXPECT_EQ(find(b, host_mac(1))->dst, b.port(p2)) << "a dynamic entry moves";
}

// An entry the switch learned moves when its address turns up behind another
// port: it is no longer the switch's nor locked, and its offload mark stays
// for the switch driver to change.
TEST(bridge_fdb, a_roaming_entry_drops_its_learned_and_locked_marks_only)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    const bytes mac = host_mac(1);
    {
        rtnl lock;
        ASSERT_EQ(br_fdb_external_learn_add(b.br, b.port(p1), mac.data(), 0, false, false), 0);
    }
    br_fdb_offloaded_set(b.br, b.port(p1), mac.data(), 0, true);
    net_bridge_fdb_entry* f = find(b, mac);
    ASSERT_NE(f, nullptr);
    set_bit(BR_FDB_LOCKED, &f->flags);
    p2.receive(min_frame(broadcast_mac, mac));
    ASSERT_EQ(find(b, mac), f);
    EXPECT_EQ(f->dst, b.port(p2));
    EXPECT_FALSE(test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &f->flags));
    EXPECT_FALSE(test_bit(BR_FDB_LOCKED, &f->flags));
    EXPECT_TRUE(test_bit(BR_FDB_OFFLOADED, &f->flags));
}

TEST(bridge_fdb, administrator_adds_follow_the_state_rules)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    nlattr* tb[NDA_MAX + 1] = {};
    struct {
        const char* what;
        net_device* dev;
        u16 state;
        u8 flags;
        u16 nlflags;
        u8 mac;
        int want;
    } cases[] = {
        {"no valid state", p1.dev, 0x01, 0, NLM_F_CREATE, 10, -EINVAL},
        {"reachable on a forwarding port", p1.dev, NUD_CONFIRMED, 0, NLM_F_CREATE, 10, 0},
        {"exclusive on an existing entry", p1.dev, NUD_CONFIRMED, 0, NLM_F_CREATE | NLM_F_EXCL, 10, -EEXIST},
        {"no create flag", p1.dev, NUD_CONFIRMED, 0, 0, 11, -ENOENT},
        {"sticky and permanent", p1.dev, NUD_PERMANENT, NTF_STICKY_ENTRY, NLM_F_CREATE, 12, -EINVAL},
        {"bridge without permanent", nullptr, NUD_NO_RESOLVE, 0, NLM_F_CREATE, 13, -EINVAL},
        {"bridge permanent", nullptr, NUD_PERMANENT, 0, NLM_F_CREATE, 13, 0},
        {"NTF_USE on the bridge", nullptr, NUD_PERMANENT, NTF_USE, NLM_F_CREATE, 14, -EINVAL},
        {"static on a port", p2.dev, NUD_NO_RESOLVE, 0, NLM_F_CREATE, 15, 0},
    };
    for (auto& c : cases) {
        neigh_msghdr ndm{};
        ndm.ndm_family = 7;
        ndm.ndm_state = c.state;
        ndm.ndm_flags = c.flags;
        bytes mac = host_mac(c.mac);
        rtnl lock;
        EXPECT_EQ(br_fdb_add(&ndm, tb, c.dev ? c.dev : b.dev, mac.data(), 0, c.nlflags, nullptr), c.want) << c.what;
    }
    // The locked mark is the bridge's own: an administrator may not set it.
    {
        struct {
            nlattr hdr;
            u32 value;
        } locked{{u16(sizeof(nlattr) + sizeof(u32)), NDA_FLAGS_EXT}, NTF_EXT_LOCKED_ENTRY};
        nlattr* ltb[NDA_MAX + 1] = {};
        ltb[NDA_FLAGS_EXT] = &locked.hdr;
        neigh_msghdr ndm{};
        ndm.ndm_state = NUD_NO_RESOLVE;
        netlink_ext_ack ext{};
        bytes mac = host_mac(16);
        rtnl lock;
        EXPECT_EQ(br_fdb_add(&ndm, ltb, p2.dev, mac.data(), 0, NLM_F_CREATE, &ext), -EINVAL);
        ASSERT_NE(ext._msg, nullptr);
        EXPECT_STREQ(ext._msg, "bridge: Cannot add FDB entry with \"locked\" flag set");
        EXPECT_EQ(find(b, host_mac(16)), nullptr);
    }
    net_bridge_fdb_entry* st = find(b, host_mac(15));
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(test_bit(BR_FDB_STATIC, &st->flags));
    EXPECT_FALSE(test_bit(BR_FDB_LOCAL, &st->flags));
    EXPECT_EQ(fdb_to_nud(b.br, st), NUD_NO_RESOLVE);
    net_bridge_fdb_entry* local = find(b, host_mac(13));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->dst, nullptr);
    EXPECT_EQ(fdb_to_nud(b.br, local), NUD_PERMANENT);

    // A disabled port takes only static or permanent entries.
    {
        spin_bh_guard g(&b.br->lock);
        br_stp_disable_port(b.port(p1));
    }
    neigh_msghdr ndm{};
    ndm.ndm_state = NUD_CONFIRMED;
    bytes mac = host_mac(20);
    rtnl lock;
    EXPECT_EQ(br_fdb_add(&ndm, tb, p1.dev, mac.data(), 0, NLM_F_CREATE, nullptr), -EPERM);
    ndm.ndm_state = NUD_NO_RESOLVE;
    EXPECT_EQ(br_fdb_add(&ndm, tb, p1.dev, mac.data(), 0, NLM_F_CREATE, nullptr), 0);
    EXPECT_EQ(br_fdb_delete(&ndm, tb, p2.dev, mac.data(), 0, nullptr), -ENOENT) << "not on that port";
    EXPECT_EQ(br_fdb_delete(&ndm, tb, p1.dev, mac.data(), 0, nullptr), 0);
}

TEST(bridge_fdb, a_bulk_flush_with_static_mask_removes_every_dynamic_entry)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    p1.receive(min_frame(broadcast_mac, host_mac(1)));
    p2.receive(min_frame(broadcast_mac, host_mac(2)));
    nlattr* tb[NDA_MAX + 1] = {};
    neigh_msghdr ndm{};
    ndm.ndm_state = NUD_NO_RESOLVE;
    bytes mac = host_mac(3);
    {
        rtnl lock;
        ASSERT_EQ(br_fdb_add(&ndm, tb, p1.dev, mac.data(), 0, NLM_F_CREATE, nullptr), 0);
    }
    net_bridge_fdb_flush_desc desc = {.flags = 0, .flags_mask = 1ul << BR_FDB_STATIC, .port_ifindex = 0, .vlan_id = 0};
    br_fdb_flush(b.br, &desc);
    EXPECT_EQ(find(b, host_mac(1)), nullptr);
    EXPECT_EQ(find(b, host_mac(2)), nullptr);
    EXPECT_NE(find(b, host_mac(3)), nullptr);
    EXPECT_NE(find(b, port_mac(1)), nullptr) << "local entries are static";
}

TEST(bridge_fdb, changing_a_port_address_moves_its_local_entry_or_hands_it_over)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    // p2 takes p1's address as well: the entry stays with p1 (first wins).
    {
        rtnl lock;
        dev_addr_mod(p2.dev, 0, port_mac(1).data(), 6);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, p2.dev);
    }
    EXPECT_EQ(find(b, port_mac(2)), nullptr) << "p2's old address left";
    EXPECT_EQ(find(b, port_mac(1))->dst, b.port(p1));
    // p1 changes away: the shared address passes to p2.
    {
        rtnl lock;
        dev_addr_mod(p1.dev, 0, port_mac(9).data(), 6);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, p1.dev);
    }
    ASSERT_NE(find(b, port_mac(1)), nullptr);
    EXPECT_EQ(find(b, port_mac(1))->dst, b.port(p2));
    ASSERT_NE(find(b, port_mac(9)), nullptr);
    EXPECT_EQ(find(b, port_mac(9))->dst, b.port(p1));
}

TEST(bridge_fdb, the_legacy_record_carries_the_port_number_in_two_bytes)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    b.port(p2)->port_no = 0x123;  // as the 292nd port would be
    p2.receive(min_frame(broadcast_mac, host_mac(1)));
    sleep_ticks(150);
    u8 buf[16 * 8];
    int n = br_fdb_fillbuf(b.br, buf, 8, 0);
    bool found = false;
    for (int i = 0; i < n; i++) {
        const u8* r = buf + 16 * i;
        if (bytes(r, r + 6) != host_mac(1))
            continue;
        found = true;
        EXPECT_EQ(r[6], 0x23);
        EXPECT_EQ(r[7], 0);
        const u32 age = u32(r[8]) << 24 | u32(r[9]) << 16 | u32(r[10]) << 8 | r[11];
        EXPECT_GE(age, 150u);
        EXPECT_LT(age, 200u);
        EXPECT_EQ(r[12], 0x01);
        EXPECT_EQ(r[13], 0);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(n, 5) << "each port's local entry without VID and in the default PVID 1, and the learned one";
    EXPECT_EQ(br_fdb_fillbuf(b.br, buf, 8, 2), 3) << "skipping";
    b.port(p2)->port_no = 2;
}

TEST(bridge_fdb, static_entries_reach_the_filter_only_of_non_promiscuous_ports)
{
    bridge b;
    port_nic p1(1), p2(2, false);
    br_opt_toggle(b.br, BROPT_VLAN_ENABLED, true);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    {
        rtnl lock;
        br_manage_promisc(b.br);
    }
    // Two automatic ports: both stay promiscuous; clear one's automatic flags.
    b.port(p2)->flags &= ~BR_AUTO_MASK;
    {
        rtnl lock;
        br_port_flags_change(b.port(p2), BR_AUTO_MASK);
    }
    EXPECT_FALSE(b.port(p1)->flags & BR_PROMISC) << "the one automatic port filters by address";
    EXPECT_TRUE(b.port(p2)->flags & BR_PROMISC) << "no unicast filter";
    auto in_uc = [](net_device* dev, const bytes& mac) {
        for (netdev_hw_addr& ha : list_entries<&netdev_hw_addr::list>(&dev->uc_list.list))
            if (bytes(ha.addr, ha.addr + 6) == mac)
                return true;
        return false;
    };
    EXPECT_TRUE(in_uc(p1.dev, port_mac(2))) << "p2's local address is static";
    EXPECT_FALSE(in_uc(p2.dev, port_mac(1)));
    br_opt_toggle(b.br, BROPT_VLAN_ENABLED, false);
    {
        rtnl lock;
        br_manage_promisc(b.br);
    }
    EXPECT_TRUE(b.port(p1)->flags & BR_PROMISC);
    EXPECT_FALSE(in_uc(p1.dev, port_mac(2))) << "removed when made promiscuous";
}

}  // namespace
}  // namespace brtest
