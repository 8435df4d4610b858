// IPv6 socket options as the wire shows them, read by the protocol
// analyser from the capture: unicast and multicast hop limits, the traffic
// class, the outgoing interface of IPV6_UNICAST_IF and IPV6_MULTICAST_IF
// (the controller's wire, or the loopback device, which never reaches it),
// the source and interface of a datagram's IPV6_PKTINFO, and a flow label
// managed by IPV6_FLOWLABEL_MGR and sent with IPV6_FLOWINFO_SEND.
#include <orvek/addrconf.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/netdevice.h>
#include <orvek/sprintf.h>

#include "support/tshark.h"
#include "udp6_wire.h"

namespace udp6wire {
namespace {

// A kernel frame of the wire as the analyser decodes it.
struct wire_datagram {
    unsigned hlim = 0;
    unsigned tclass = 0;
    unsigned flow = 0;
    std::string src, dst;
    unsigned dport = 0;
};

class Udp6OptionsWire : public Udp6Wire {
protected:
    // The kernel's UDP datagrams on the wire, oldest first.
    std::vector<wire_datagram> kernel_datagrams()
    {
        wire->flush();
        std::vector<testsupport::frame_bytes> frames;
        for (const captured_frame& f : read_capture(wire->capture_path()))
            if (f.data.size() >= 14 && std::memcmp(&f.data[6], nic->r.ndev->dev_addr, 6) == 0)
                frames.push_back(f.data);
        std::vector<wire_datagram> out;
        auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                               {"ipv6.hlim", "ipv6.tclass", "ipv6.flow", "ipv6.src", "ipv6.dst",
                                                "udp.dstport"});
        EXPECT_EQ(rows.size(), frames.size()) << "the analyser read every frame";
        for (const auto& r : rows) {
            if (r.size() < 6 || r[5].empty())
                continue;
            wire_datagram d;
            d.hlim = unsigned(std::stoul(r[0], nullptr, 0));
            d.tclass = unsigned(std::stoul(r[1], nullptr, 0));
            d.flow = unsigned(std::stoul(r[2], nullptr, 0));
            d.src = r[3];
            d.dst = r[4];
            d.dport = unsigned(std::stoul(r[5]));
            out.push_back(d);
        }
        return out;
    }

    // The kernel's datagrams to a port, as decoded.
    std::vector<wire_datagram> to_port(unsigned port)
    {
        std::vector<wire_datagram> out;
        for (const wire_datagram& d : kernel_datagrams())
            if (d.dport == port)
                out.push_back(d);
        return out;
    }

    static std::string text(const in6_addr& a)
    {
        char buf[64];
        orvek::snprintf(buf, sizeof buf, "%pI6c", &a);
        return buf;
    }

    int ifindex() const { return nic->r.ndev->ifindex; }
};

TEST_F(Udp6OptionsWire, HopLimitsAndTrafficClassAreThoseTheSocketSet)
{
    kdgram k;
    const bytes one = {'1'};
    in6_addr peer = paddr(), all_nodes = a6("ff02::1");
    ASSERT_EQ(k.send(one, &peer, 7301), 1);  // the defaults first
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_UNICAST_HOPS, 7), 0);
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_TCLASS, 0x28), 0);
    ASSERT_EQ(k.send(one, &peer, 7302), 1);
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_MULTICAST_IF, ifindex()), 0);
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_MULTICAST_HOPS, 3), 0);
    ASSERT_EQ(k.send(one, &all_nodes, 7303), 1);
    run_ms(20);

    auto first = to_port(7301), set = to_port(7302), mcast = to_port(7303);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].hlim, 64u) << "the device's hop limit";
    EXPECT_EQ(first[0].tclass, 0u);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].hlim, 7u);
    EXPECT_EQ(set[0].tclass, 0x28u);
    ASSERT_EQ(mcast.size(), 1u);
    EXPECT_EQ(mcast[0].hlim, 3u);
    EXPECT_EQ(mcast[0].tclass, 0x28u);
    EXPECT_EQ(mcast[0].dst, "ff02::1");
    expect_clean(*wire);
}

TEST_F(Udp6OptionsWire, TheOutgoingInterfaceOptionsChooseTheWireOrTheLoopback)
{
    const bytes one = {'1'};
    in6_addr peer = paddr(), all_nodes = a6("ff02::1");
    const int lo = init_net.loopback_dev->ifindex;
    {
        kdgram k;
        ASSERT_EQ(k.setint(SOL_IPV6, IPV6_UNICAST_IF, int(cpu_to_be32(u32(ifindex())))), 0);  // in network order
        EXPECT_EQ(k.send(one, &peer, 7311), 1);
    }
    {
        // Bound to the loopback device for unicast, the datagram to the
        // peer never reaches the wire.
        kdgram k;
        ASSERT_EQ(k.setint(SOL_IPV6, IPV6_UNICAST_IF, int(cpu_to_be32(u32(lo)))), 0);
        k.send(one, &peer, 7312);
    }
    {
        kdgram k;
        ASSERT_EQ(k.setint(SOL_IPV6, IPV6_MULTICAST_IF, ifindex()), 0);
        EXPECT_EQ(k.send(one, &all_nodes, 7313), 1);
    }
    {
        kdgram k;
        ASSERT_EQ(k.setint(SOL_IPV6, IPV6_MULTICAST_IF, lo), 0);
        k.send(one, &all_nodes, 7314);
    }
    run_ms(20);
    EXPECT_EQ(to_port(7311).size(), 1u);
    EXPECT_EQ(to_port(7312).size(), 0u);
    EXPECT_EQ(to_port(7313).size(), 1u);
    EXPECT_EQ(to_port(7314).size(), 0u);
}

TEST_F(Udp6OptionsWire, PacketInformationChoosesTheSourceAndTheDevice)
{
    in6_addr ll;
    ASSERT_EQ(ipv6_get_lladdr(nic->r.ndev, &ll, IFA_F_TENTATIVE), 0);
    kdgram k;
    const bytes one = {'1'};
    in6_addr all_nodes = a6("ff02::1"), peer = paddr();
    // Sticky: the link-local source on the controller.
    in6_pktinfo pi{};
    pi.ipi6_addr = ll;
    pi.ipi6_ifindex = ifindex();
    ASSERT_EQ(do_sock_setsockopt(k.s, false, SOL_IPV6, IPV6_PKTINFO, KERNEL_SOCKPTR(&pi), sizeof pi), 0);
    ASSERT_EQ(k.send(one, &all_nodes, 7321), 1);
    // Per datagram: the global address overrides the sticky one.
    alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    c->cmsg_level = SOL_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    in6_pktinfo global{};
    global.ipi6_addr = kaddr();
    global.ipi6_ifindex = ifindex();
    std::memcpy(control + CMSG_LEN(0), &global, sizeof global);
    sockaddr_in6 to = sin6_of(peer, 7322);
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    kvec v = {const_cast<u8*>(one.data()), one.size()};
    ASSERT_EQ(kernel_sendmsg(k.s, &m, &v, 1, 1), 1);
    // A source the host does not have is refused.
    in6_pktinfo bad{};
    bad.ipi6_addr = a6("fd00:0:dead::1");
    std::memcpy(control + CMSG_LEN(0), &bad, sizeof bad);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    EXPECT_EQ(kernel_sendmsg(k.s, &m, &v, 1, 1), -EINVAL);
    run_ms(20);

    auto sticky = to_port(7321), given = to_port(7322);
    ASSERT_EQ(sticky.size(), 1u);
    EXPECT_EQ(sticky[0].src, text(ll));
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].src, text(kaddr()));
    expect_clean(*wire);
}

TEST_F(Udp6OptionsWire, AManagedFlowLabelIsSentWhenTheSocketSendsFlowInformation)
{
    in6_addr peer = paddr();
    kdgram k;
    in6_flowlabel_req req{};
    std::memcpy(req.flr_dst, peer.s6_addr, 16);
    req.flr_label = unsigned(cpu_to_be32(0x12345));
    req.flr_action = IPV6_FL_A_GET;
    req.flr_share = IPV6_FL_S_EXCL;
    req.flr_flags = IPV6_FL_F_CREATE;
    req.flr_linger = 6;
    req.flr_expires = 6;
    ASSERT_EQ(do_sock_setsockopt(k.s, false, SOL_IPV6, IPV6_FLOWLABEL_MGR, KERNEL_SOCKPTR(&req), sizeof req), 0);
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_FLOWINFO_SEND, 1), 0);
    sockaddr_in6 to = sin6_of(peer, 7331);
    to.sin6_flowinfo = cpu_to_be32(0x12345);
    ASSERT_EQ(kernel_connect(k.s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0), 0);
    const bytes one = {'1'};
    ASSERT_EQ(k.send(one), 1);
    ASSERT_EQ(k.send(one), 1);
    // A label the socket does not hold is refused.
    kdgram other;
    sockaddr_in6 to2 = to;
    to2.sin6_flowinfo = cpu_to_be32(0x54321);
    ASSERT_EQ(other.setint(SOL_IPV6, IPV6_FLOWINFO_SEND, 1), 0);
    EXPECT_EQ(kernel_connect(other.s, reinterpret_cast<sockaddr*>(&to2), sizeof to2, 0), -EINVAL);
    run_ms(20);

    auto sent = to_port(7331);
    ASSERT_EQ(sent.size(), 2u);
    for (const wire_datagram& d : sent)
        EXPECT_EQ(d.flow, 0x12345u);
    expect_clean(*wire);
}

}  // namespace
}  // namespace udp6wire
