// A VLAN device on an eTSEC controller model and an lwIP host on the same
// VID, across the simulated wire: datagrams and echo requests both ways,
// every frame tagged; the egress map giving the priority code point the
// kernel sends and the ingress map the priority of what it receives; a
// host on another VID unheard either way; a full-sized datagram passing
// whole; the VLAN device's MTU and offloads taken from the controller. Each
// case runs with the controller's tag insertion and extraction off and on:
// the frames on the wire must not differ. The analyser reads the capture.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/net.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>

#include "net/8021q/vlan_support.h"
#include "support/wire/etsec_wire_end.h"

namespace vlanwire {
namespace {

using namespace orvek;
using namespace testsupport;
using gfartest::pump;

const unsigned char HOST_MAC[6] = {2, 0, 0, 0x77, 0, 2};
constexpr u16 VID = 100;
constexpr unsigned KPORT = 4000, HPORT = 7000;

std::string test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : n)
        if (c == '/')
            c = '_';
    return n;
}

// Every frame reaching one device, with the priority the receive path gave
// it (the ingress map's, on a VLAN device).
struct prio_tap {
    packet_type pt{};
    struct seen {
        std::vector<u8> data;  // from the network header
        u32 priority;
        u32 vlan_all;
    };
    std::vector<seen> got;

    static int func(sk_buff* skb, net_device*, packet_type* pt, net_device*)
    {
        prio_tap* t = reinterpret_cast<prio_tap*>(reinterpret_cast<char*>(pt) - offsetof(prio_tap, pt));
        seen s{std::vector<u8>(skb->len), skb->priority, skb->vlan_all};
        skb_copy_bits(skb, 0, s.data.data(), int(skb->len));
        t->got.push_back(std::move(s));
        kfree_skb(skb);
        return 0;
    }
    void attach(net_device* dev)
    {
        pt.type = cpu_to_be16(ETH_P_ALL);
        pt.dev = dev;
        pt.func = func;
        dev_add_pack(&pt);
    }
    void detach() { dev_remove_pack(&pt); }
};

// The analyser's fields of every frame of the capture.
std::vector<std::vector<std::string>> read_capture(const std::string& path, const std::vector<std::string>& fields)
{
    std::string cmd = std::string(ORVEK_TSHARK) + " -n -r '" + path + "' -T fields -E separator=/t -E occurrence=f";
    for (const auto& f : fields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return rows;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        std::vector<std::string> row;
        size_t at = 0;
        for (;;) {
            size_t tab = l.find('\t', at);
            row.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        row.resize(fields.size());
        rows.push_back(row);
    }
    pclose(p);
    return rows;
}

int add_address(net_device* dev, const char* addr, const char* brd)
{
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    in_ifaddr* ifa = in_dev ? inet_alloc_ifa() : nullptr;
    int err = -ENOMEM;
    if (ifa) {
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = in_aton(addr);
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        ifa->ifa_broadcast = in_aton(brd);
        std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        err = inet_insert_ifa(ifa);
    }
    rtnl_unlock();
    return err;
}

sockaddr_in sin(const char* addr, unsigned port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(u16(port));
    s.sin_addr.s_addr = in_aton(addr);
    return s;
}

// Param: the controller's tag insertion and extraction on.
struct VlanWire : ::testing::TestWithParam<bool> {
    impaired_wire wire{test_name(), wire_seed(test_name())};
    etsec_wire_end c;
    std::unique_ptr<lwip_end> host;
    net_device* vdev = nullptr;
    prio_tap tap;
    bool tapped = false;
    socket* sock = nullptr;
    unsigned long before_vlan = 0;

    void SetUp() override
    {
        wire.impair(0).delay_ns = wire.impair(1).delay_ns = 100000;
        c.start("ethernet@81000", wire, 0, false);
        pump(1100);
        ASSERT_TRUE(netif_carrier_ok(c.r.ndev));
        net_device* real = c.r.ndev;
        rtnl_lock();
        if (GetParam())
            real->wanted_features |= NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
        else
            real->wanted_features &= ~(NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX);
        netdev_update_features(real);
        rtnl_unlock();
        pump(20);
        ASSERT_EQ(bool(real->features & NETIF_F_HW_VLAN_CTAG_TX), GetParam());
        ASSERT_EQ(bool(real->features & NETIF_F_HW_VLAN_CTAG_RX), GetParam());
        vdev = vlantest::make_vlan(real, ETH_P_8021Q, VID);
        ASSERT_NE(vdev, nullptr);
        ASSERT_EQ(vlantest::set_up(vdev, true), 0);
        ASSERT_EQ(add_address(vdev, "10.77.100.1", "10.77.100.255"), 0);
        // Priority 17 leaves with PCP 5; PCP 3 arrives as priority 9.
        ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 17, 5), 0);
        vlan_dev_set_ingress_priority(vdev, 9, 3);
        tap.attach(vdev);
        tapped = true;
        host = std::make_unique<lwip_end>(wire, 1, lwip_copy_a(), HOST_MAC, "10.77.100.2", "255.255.255.0");
        ASSERT_NE(host->peer, nullptr);
        // The host announces its address untagged as its interface comes
        // up; the frames captured until it joins the VLAN are not read.
        pump(1);
        before_vlan = wire.arrived(0) + wire.arrived(1);
        ASSERT_EQ(host->copy.vlan(host->peer, VID, 3), 0);
        ASSERT_EQ(host->copy.udp_open(host->peer, HPORT), 0);
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
        sockaddr_in local = sin("10.77.100.1", KPORT);
        ASSERT_EQ(kernel_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    }
    void TearDown() override
    {
        if (sock)
            sock_release(sock);
        if (tapped)
            tap.detach();
        if (vdev)
            vlantest::del_vlan(vdev);
        host.reset();
        wire.attach(1, nullptr, nullptr);
    }
    int send_to_host(const std::string& data, int priority)
    {
        if (priority >= 0) {
            int p = priority;
            int err = do_sock_setsockopt(sock, false, SOL_SOCKET, SO_PRIORITY, KERNEL_SOCKPTR(&p), sizeof(p));
            if (err)
                return err;
        }
        sockaddr_in to = sin("10.77.100.2", HPORT);
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kvec v = {const_cast<char*>(data.data()), data.size()};
        return kernel_sendmsg(sock, &m, &v, 1, data.size());
    }
    // The oldest datagram the kernel socket holds, or "" with none.
    std::string recv_kernel()
    {
        static char buf[2048];
        msghdr m{};
        kvec v = {buf, sizeof buf};
        int n = kernel_recvmsg(sock, &m, &v, 1, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    std::string recv_host()
    {
        static char buf[2048];
        char src[16];
        unsigned sport = 0, dport = 0;
        long n = host->copy.udp_recv(host->peer, buf, sizeof buf, src, &sport, &dport);
        if (n < 0)
            return "";
        EXPECT_STREQ(src, "10.77.100.1");
        EXPECT_EQ(sport, KPORT);
        return std::string(buf, size_t(n));
    }
    std::vector<std::vector<std::string>> capture(const std::vector<std::string>& fields)
    {
        wire.flush();
        auto rows = read_capture(wire.capture_path(), fields);
        EXPECT_GE(rows.size(), before_vlan);
        rows.erase(rows.begin(), rows.begin() + long(std::min<size_t>(before_vlan, rows.size())));
        return rows;
    }
};

TEST_P(VlanWire, datagrams_go_both_ways_tagged_with_the_mapped_priorities)
{
    ASSERT_GT(send_to_host("over the vlan", 17), 0);
    pump(20);
    EXPECT_EQ(recv_host(), "over the vlan");
    lwpeer_vlan_tags st{};
    ASSERT_EQ(host->copy.vlan_status(host->peer, &st), 0);
    EXPECT_EQ(st.ignored, 0u);
    EXPECT_EQ(st.last_tci, 5u << 13 | VID);  // the egress map's PCP, no DEI

    ASSERT_EQ(host->copy.udp_send(host->peer, HPORT, "10.77.100.1", KPORT, "and back", 8), 0);
    pump(20);
    EXPECT_EQ(recv_kernel(), "and back");
    // The VLAN device got it untagged, at the ingress map's priority.
    const prio_tap::seen* udp = nullptr;
    for (const auto& s : tap.got)
        if (s.data.size() >= 28 && s.data[9] == 17)
            udp = &s;
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->priority, 9u);
    EXPECT_EQ(udp->vlan_all, 0u);

    // Every frame on the wire is tagged with the VID; the datagrams carry
    // the priorities each side chose, and the kernel's ARP frames priority 0.
    auto rows = capture({"eth.src", "vlan.id", "vlan.priority", "vlan.dei", "vlan.etype", "udp.payload", "arp.opcode"});
    ASSERT_GE(rows.size(), 4u);  // an ARP exchange and the two datagrams
    int udps = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r[1], "100") << r[0];
        EXPECT_EQ(r[3], "0") << r[0];
        bool ours = r[0] == "02:00:00:00:00:02";
        if (!r[5].empty()) {
            udps++;
            EXPECT_EQ(r[4], "0x0800");
            EXPECT_EQ(r[2], ours ? "5" : "3");
        } else if (ours && !r[6].empty()) {
            EXPECT_EQ(r[4], "0x0806");
            EXPECT_EQ(r[2], "0");
        }
    }
    EXPECT_EQ(udps, 2);
    rtnl_link_stats64 s{};
    dev_get_stats(vdev, &s);
    EXPECT_GE(s.rx_packets, 2u);  // the ARP reply and the datagram
    EXPECT_GE(s.tx_packets, 2u);
}

TEST_P(VlanWire, the_hosts_echo_requests_are_answered_on_the_vlan)
{
    ASSERT_EQ(host->copy.ping(host->peer, "10.77.100.1", 0x4242, 1, 56), 0);
    pump(20);
    char src[LWPEER_ADDRSTRLEN];
    unsigned id = 0, seq = 0;
    int ok = 0;
    EXPECT_EQ(host->copy.ping_recv(host->peer, src, &id, &seq, &ok), 56);
    EXPECT_STREQ(src, "10.77.100.1");
    EXPECT_EQ(id, 0x4242u);
    EXPECT_EQ(seq, 1u);
    EXPECT_TRUE(ok);
    auto rows = capture({"vlan.id", "vlan.priority", "icmp.type"});
    int requests = 0, replies = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r[0], "100");
        if (r[2] == "8") {
            requests++;
            EXPECT_EQ(r[1], "3");
        } else if (r[2] == "0") {
            replies++;
            // The reply's priority is the socket-less default, 0, mapped
            // through the egress map's empty entry.
            EXPECT_EQ(r[1], "0");
        }
    }
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(replies, 1);
}

TEST_P(VlanWire, a_host_on_another_vid_is_not_heard_either_way)
{
    ASSERT_EQ(host->copy.vlan(host->peer, 200, 3), 0);
    // The host knows the kernel's address, so its datagram leaves at once,
    // tagged 200.
    ASSERT_EQ(host->copy.arp_add("10.77.100.1", c.r.ndev->dev_addr), 0);
    rtnl_link_stats64 before{};
    dev_get_stats(vdev, &before);
    ASSERT_EQ(host->copy.udp_send(host->peer, HPORT, "10.77.100.1", KPORT, "wrong vid", 9), 0);
    pump(20);
    EXPECT_EQ(recv_kernel(), "");
    rtnl_link_stats64 after{};
    dev_get_stats(vdev, &after);
    EXPECT_EQ(after.rx_packets, before.rx_packets);
    EXPECT_TRUE(tap.got.empty());
    // The kernel's ARP requests, tagged 100, go unanswered.
    ASSERT_GT(send_to_host("unheard", -1), 0);
    pump(50);
    EXPECT_EQ(recv_host(), "");
    lwpeer_vlan_tags st{};
    ASSERT_EQ(host->copy.vlan_status(host->peer, &st), 0);
    EXPECT_EQ(st.accepted, 0u);
    EXPECT_GE(st.ignored, 1u);
    auto rows = capture({"eth.src", "vlan.id", "arp.opcode", "udp.payload"});
    bool host_frame = false, kernel_request = false;
    for (const auto& r : rows) {
        if (r[0] == "02:00:00:77:00:02") {
            host_frame = true;
            EXPECT_EQ(r[1], "200");
        } else {
            EXPECT_EQ(r[1], "100");
            EXPECT_TRUE(r[3].empty()) << "a datagram left without a resolved neighbour";
            kernel_request |= r[2] == "1";
        }
    }
    EXPECT_TRUE(host_frame);
    EXPECT_TRUE(kernel_request);
}

TEST_P(VlanWire, the_mtu_and_offloads_come_from_the_controller_and_full_frames_pass)
{
    net_device* real = c.r.ndev;
    EXPECT_EQ(vdev->mtu, real->mtu);
    EXPECT_EQ(vdev->mtu, 1500u);
    // The device offloads what the controller offers VLAN devices and has
    // on (a protocol checksum offered below is the device's own generic
    // checksum, which the controller completes), segments in software,
    // never takes the tag offloads themselves nor a receive checksum of its
    // own (it offers none to switch on), and takes no lock to send.
    constexpr netdev_features_t csum = NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM;
    constexpr netdev_features_t hw = NETIF_F_SG | csum | NETIF_F_TSO;
    const netdev_features_t lower = real->vlan_features & real->features;
    const netdev_features_t expected = (lower & NETIF_F_SG) | ((lower & csum) ? NETIF_F_HW_CSUM : 0) | NETIF_F_TSO;
    EXPECT_EQ(vdev->features & hw, expected);
    EXPECT_TRUE(vdev->hw_features & NETIF_F_SG);
    EXPECT_FALSE(vdev->hw_features & NETIF_F_RXCSUM);
    EXPECT_FALSE(vdev->features & NETIF_F_RXCSUM);
    EXPECT_EQ(vdev->features & (NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX), 0u);
    EXPECT_TRUE(vdev->features & NETIF_F_LLTX);

    // A datagram filling the MTU leaves in one 1518-byte tagged frame and
    // comes back the same way.
    std::string big(1472, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 26);
    ASSERT_GT(send_to_host(big, 17), 0);
    pump(20);
    EXPECT_EQ(recv_host(), big);
    ASSERT_EQ(host->copy.udp_send(host->peer, HPORT, "10.77.100.1", KPORT, big.data(), big.size()), 0);
    pump(20);
    EXPECT_EQ(recv_kernel(), big);
    struct lwpeer_counts n {};
    host->copy.counts(&n);
    EXPECT_EQ(n.frag_recv, 0u);
    auto rows = capture({"frame.len", "vlan.id", "ip.len", "ip.flags.mf", "ip.frag_offset"});
    int full = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r[1], "100");
        if (r[2] == "1500") {
            full++;
            EXPECT_EQ(r[0], "1518");
            EXPECT_EQ(r[3], "0");  // whole: neither side fragmented
            EXPECT_EQ(r[4], "0");
        }
    }
    EXPECT_EQ(full, 2);
}

TEST_P(VlanWire, without_reorder_header_and_with_gvrp_and_mvrp_datagrams_still_go_tagged_and_no_pdu_is_sent)
{
    constexpr u32 all = VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_MVRP;
    ASSERT_EQ(vlan_dev_change_flags(vdev, VLAN_FLAG_GVRP | VLAN_FLAG_MVRP, all), 0);
    // Taken down and up again with the flags set, then a few seconds for
    // any registration protocol to speak.
    ASSERT_EQ(vlantest::set_up(vdev, false), 0);
    ASSERT_EQ(vlantest::set_up(vdev, true), 0);
    pump(20);
    ASSERT_GT(send_to_host("tag in the header", 17), 0);
    pump(20);
    EXPECT_EQ(recv_host(), "tag in the header");
    ASSERT_EQ(host->copy.udp_send(host->peer, HPORT, "10.77.100.1", KPORT, "and back", 8), 0);
    pump(3000);
    EXPECT_EQ(recv_kernel(), "and back");
    EXPECT_EQ(vlan_dev_priv_of(vdev)->flags, VLAN_FLAG_GVRP | VLAN_FLAG_MVRP);
    auto rows = capture({"frame.protocols", "vlan.id", "vlan.priority", "udp.payload", "eth.src"});
    int udps = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r[0].find("gvrp"), std::string::npos) << r[0];
        EXPECT_EQ(r[0].find("mrp"), std::string::npos) << r[0];
        EXPECT_EQ(r[1], "100");
        if (!r[3].empty()) {
            udps++;
            EXPECT_EQ(r[2], r[4] == "02:00:00:00:00:02" ? "5" : "3");
        }
    }
    EXPECT_EQ(udps, 2);
}

INSTANTIATE_TEST_SUITE_P(tag_offload, VlanWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace vlanwire
