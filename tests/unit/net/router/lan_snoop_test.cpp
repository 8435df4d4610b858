// Multicast snooping on the router's LAN: with the bridge as the LAN's
// querier (set over routing netlink), hosts that join a group (IGMP version
// 2 reports for IPv4, MLD version 1 for IPv6, sent by lwIP) get that group's
// datagrams from another host, and the port of a host that did not join
// carries none of them: the bridge's group table, offloaded to the switch,
// sends the group only to the ports that joined.
#include "lan_rig.h"

namespace routertest {
namespace {

// The frames of a capture since a point that carry a datagram to the
// group's MAC address.
long group_frames(const lan_host& h, size_t since, const u8* group_mac)
{
    return std::count_if(h.capture.begin() + long(since), h.capture.end(),
                         [&](const bytes& f) { return std::equal(group_mac, group_mac + 6, f.begin()); });
}

class LanSnoop : public LanSwitch {
protected:
    void SetUp() override
    {
        LanSwitch::SetUp();
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        ASSERT_EQ(ad.bridge_option(br, IFLA_BR_MCAST_QUERIER, 1, 1), 0);
        b.run();
    }
    void TearDown() override
    {
        LanSwitch::TearDown();
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        for (lan_host& h : b.hosts) {
            SCOPED_TRACE(h.addr());
            check_capture6(h.capture);
        }
    }
    // Sends the datagram from the host and counts the copies each host
    // received on its port 5000 and the group frames on each host's wire.
    void send_to_group(lan_host& from, const char* group, const u8* group_mac, long frames[LAN_HOSTS],
                       int got[LAN_HOSTS])
    {
        size_t seen[LAN_HOSTS];
        for (unsigned i = 0; i < LAN_HOSTS; i++) {
            seen[i] = b.hosts[i].capture.size();
            u8 buf[256];
            char src[LWPEER_ADDRSTRLEN];
            unsigned sport, dport;
            while (b.hosts[i].lw->udp_recvfrom(b.hosts[i].peer, buf, sizeof buf, src, &sport, &dport) >= 0) {
            }
        }
        const char text[] = "to the group";
        ASSERT_EQ(from.lw->udp_send(from.peer, 4000, group, 5000, text, sizeof text), 0);
        b.run();
        for (unsigned i = 0; i < LAN_HOSTS; i++) {
            lan_host& h = b.hosts[i];
            frames[i] = group_frames(h, seen[i], group_mac);
            got[i] = 0;
            u8 buf[256];
            char src[LWPEER_ADDRSTRLEN];
            unsigned sport, dport;
            long n;
            while ((n = h.lw->udp_recvfrom(h.peer, buf, sizeof buf, src, &sport, &dport)) >= 0)
                if (size_t(n) == sizeof text && std::memcmp(buf, text, sizeof text) == 0)
                    got[i]++;
        }
    }
};

TEST_F(LanSnoop, AnIpv4GroupReachesOnlyThePortsThatJoinedIt)
{
    if (test_support::ran_in_own_process())
        return;
    // h2 and h4 join 239.1.2.3; h3 listens on the port but does not join.
    for (lan_host& h : b.hosts)
        ASSERT_EQ(h.lw->udp_open(h.peer, 5000), 0);
    ASSERT_EQ(b.hosts[1].lw->igmp_join(b.hosts[1].peer, "239.1.2.3"), 0);
    b.run();
    ASSERT_EQ(b.hosts[3].lw->igmp_join(b.hosts[3].peer, "239.1.2.3"), 0);
    b.run();
    const u8 mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    long frames[LAN_HOSTS] = {};
    int got[LAN_HOSTS] = {};
    send_to_group(b.hosts[0], "239.1.2.3", mac, frames, got);
    // (The hosts' IPv4 sockets are bound to their own addresses: the
    // frames tell where the group's datagram went.)
    EXPECT_EQ(frames[2], 0) << "nothing of the group on lan3";
    EXPECT_EQ(frames[1], 1);
    EXPECT_EQ(frames[3], 1);
    // The switch holds the group on exactly the two ports.
    const host_qca8k_fdb* hw = nullptr;
    for (const host_qca8k_fdb& e : b.sw.fdb)
        if (e.status && std::equal(e.mac, e.mac + 6, mac))
            hw = &e;
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->ports & 0x1e, 1u << 2 | 1u << 4);
}

TEST_F(LanSnoop, AnIpv6GroupReachesOnlyThePortsThatJoinedIt)
{
    if (test_support::ran_in_own_process())
        return;
    for (lan_host& h : b.hosts) {
        ASSERT_EQ(h.lw->ip6_enable(h.peer, 0), 0);
        ASSERT_GE(h.lw->ip6_add(h.peer, ("fd00:1::" + std::to_string(10 + h.port)).c_str()), 1);
        ASSERT_EQ(h.lw->udp_open(h.peer, 5000), 0);
    }
    // Duplicate detection of the hosts' addresses.
    ASSERT_TRUE(b.run_until(
        [&] {
            for (lan_host& h : b.hosts) {
                lwpeer_ip6_addr a[8];
                int n = h.lw->ip6_addrs(h.peer, a, 8);
                if (n < 2)
                    return false;
                for (int k = 0; k < n; k++)
                    if (a[k].state != LWPEER_IP6_PREFERRED)
                        return false;
            }
            return true;
        },
        8000));
    // h1 and h3 join ff15::1:2:3; h2 does not.
    ASSERT_EQ(b.hosts[0].lw->mld_join(b.hosts[0].peer, "ff15::1:2:3"), 0);
    b.run();
    ASSERT_EQ(b.hosts[2].lw->mld_join(b.hosts[2].peer, "ff15::1:2:3"), 0);
    b.run();
    const u8 mac[6] = {0x33, 0x33, 0x00, 0x02, 0x00, 0x03};
    long frames[LAN_HOSTS] = {};
    int got[LAN_HOSTS] = {};
    send_to_group(b.hosts[3], "ff15::1:2:3", mac, frames, got);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2], 1);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(frames[1], 0) << "nothing of the group on lan2";
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[2], 1);
    const host_qca8k_fdb* hw = nullptr;
    for (const host_qca8k_fdb& e : b.sw.fdb)
        if (e.status && std::equal(e.mac, e.mac + 6, mac))
            hw = &e;
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->ports & 0x1e, 1u << 1 | 1u << 3);
}

}  // namespace
}  // namespace routertest
