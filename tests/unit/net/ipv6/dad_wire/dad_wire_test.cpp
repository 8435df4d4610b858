// Duplicate address detection against an independent IPv6 stack. The
// kernel's eTSEC controller (02:00:00:00:00:02, not promiscuous, so that
// what reaches it from the wire passes its address and group hash filters)
// is on end 0 of the wire with its own IPv6 state; lwIP is on end 1.
//   - An address lwIP holds fails the kernel's detection: a permanent one
//     stays, tentative and marked failed; one made from a prefix is deleted.
//   - lwIP's solicitations to the kernel's solicited-node groups are
//     answered, so its echo requests to the kernel's addresses come back.
//   - The kernel sends as many solicitations as "dad_transmits" says, none
//     with "accept_dad" 0, and the address is then usable.
//   - With "accept_dad" 2, the kernel's MAC-based link-local address failing
//     detection disables IPv6 on the device.
//   - Both sides forming one address from the same router advertisement at
//     once (lwIP given the kernel's MAC, so that its identifier is the
//     same) each see the other's solicitation and give the address up.
// Every capture is read back by the protocol analyser.
#include <cstring>
#include <string>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/workqueue.h>

#include "support/hex_frames.h"
#include "support/wire/etsec_wire_end.h"
#include "support/wire/wire_check.h"

namespace dadwire {
namespace {

using namespace orvek;
using namespace testsupport;
using bytes = std::vector<u8>;

const unsigned char PEER_MAC[6] = {2, 0, 0, 0x78, 0, 2};
const unsigned char KERNEL_MAC[6] = {2, 0, 0, 0, 0, 2};

const std::map<std::string, bytes>& frames()
{
    static const auto f = load_hex_frames(ORVEK_DAD_WIRE_FRAMES);
    return f;
}

std::string test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : n)
        if (c == '/')
            c = '_';
    return n;
}

// Lets the board (its timers, the wire and lwIP's clock) run for ms.
void run_ms(unsigned ms) { msleep(ms); }

in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The neighbour solicitations of a capture the kernel sent for duplicate
// detection of target: from the unspecified address.
unsigned probes_in(const std::string& pcap, const in6_addr& target)
{
    unsigned n = 0;
    for (const captured_frame& f : read_capture(pcap)) {
        const bytes& d = f.data;
        if (d.size() < 78 || std::memcmp(&d[6], KERNEL_MAC, 6) != 0 || d[12] != 0x86 || d[13] != 0xdd)
            continue;
        static const u8 zero[16] = {};
        if (d[20] == 58 && d[54] == 135 && !std::memcmp(&d[22], zero, 16) && !std::memcmp(&d[62], target.s6_addr, 16))
            n++;
    }
    return n;
}

class DadWire : public ::testing::Test {
protected:
    std::unique_ptr<impaired_wire> wire;
    std::unique_ptr<etsec_wire_end> nic;
    std::unique_ptr<lwip_end> host;
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;

    void SetUp() override
    {
        std::string name = test_name();
        wire = std::make_unique<impaired_wire>(name, wire_seed(name));
        wire->impair(0).delay_ns = wire->impair(1).delay_ns = 100000;
        nic = std::make_unique<etsec_wire_end>();
        nic->start("ethernet@81000", *wire, 0, false);
        dev = nic->r.ndev;
        ASSERT_EQ(std::memcmp(dev->dev_addr, KERNEL_MAC, 6), 0);
        run_ms(3000);  // the fixed link comes up; the link-local address passes detection
        ASSERT_TRUE(netif_carrier_ok(dev));
        ASSERT_FALSE(dev->flags & IFF_PROMISC);
        idev = __in6_dev_get(dev);
        ASSERT_NE(idev, nullptr) << "IPv6 comes up with the device";
    }
    void TearDown() override
    {
        if (HasFailure() && wire)
            std::fprintf(stderr, "dad wire %s: seed %llu, capture %s\n", test_name().c_str(),
                         static_cast<unsigned long long>(wire->seed()), wire->capture_path().c_str());
        host.reset();
        if (wire)
            wire->attach(1, nullptr, nullptr);
        nic.reset();
        flush_workqueue(addrconf_wq);
        wire.reset();
    }
    void start_host(const unsigned char* mac = PEER_MAC, int autoconfig = 0)
    {
        host = std::make_unique<lwip_end>(*wire, 1, lwip_copy_a(), mac, "10.78.0.2", "255.255.255.0");
        ASSERT_NE(host->peer, nullptr);
        ASSERT_EQ(host->copy.ip6_enable(host->peer, autoconfig), 0);
    }
    // lwIP's state of an address, or -1 when it has none.
    int host_state(const char* text)
    {
        std::vector<lwpeer_ip6_addr> a(8);
        int n = host->copy.ip6_addrs(host->peer, a.data(), unsigned(a.size()));
        for (int i = 0; i < n; i++)
            if (!std::strcmp(a[i].text, text))
                return a[i].state;
        return -1;
    }
    int add(const char* text, u32 valid = INFINITY_LIFE_TIME)
    {
        in6_addr a = a6(text);
        ifa6_config cfg = {.pfx = &a,
                           .plen = 64,
                           .ifa_proto = 0,
                           .peer_pfx = nullptr,
                           .rt_priority = 0,
                           .ifa_flags = 0,
                           .preferred_lft = valid,
                           .valid_lft = valid,
                           .scope = 0};
        rtnl_lock();
        int err = inet6_addr_add(&init_net, dev->ifindex, &cfg, nullptr);
        rtnl_unlock();
        return err;
    }
    // The kernel's flags of an address on the device, or -1 when it has
    // none.
    long flags_of(const char* text)
    {
        in6_addr a = a6(text);
        inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &a, dev, 1);
        if (!ifp)
            return -1;
        long f = long(ifp->flags);
        in6_ifa_put(ifp);
        return f;
    }
    // The kernel's link-local address goes from the device.
    void drop_link_local()
    {
        in6_addr ll = a6("fe80::ff:fe00:2");
        inet6_ifaddr* own = ipv6_get_ifaddr(&init_net, &ll, dev, 1);
        ASSERT_NE(own, nullptr);
        rtnl_lock();
        ipv6_del_addr(own);
        rtnl_unlock();
    }
    // A frame from the wire's other end into the controller's receive path.
    void receive(const bytes& f)
    {
        sk_buff* skb = netdev_alloc_skb(dev, unsigned(f.size() + NET_IP_ALIGN));
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, NET_IP_ALIGN);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->protocol = eth_type_trans(skb, dev);
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    // The kernel's detection probes for target on the wire so far.
    unsigned dad_probes(const in6_addr& target)
    {
        wire->flush();
        return probes_in(wire->capture_path(), target);
    }
    void expect_clean_capture()
    {
        wire_check_result r = wire_check(*wire);
        EXPECT_TRUE(r.ok()) << "seed " << wire->seed() << "\n" << r.report();
    }
};

TEST_F(DadWire, APermanentAddressThePeerHoldsStaysTentativeAndFailed)
{
    start_host();
    ASSERT_GE(host->copy.ip6_add(host->peer, "fd00:78::5"), 1);
    run_ms(3000);
    ASSERT_EQ(host_state("fd00:78::5"), LWPEER_IP6_PREFERRED);
    ASSERT_EQ(add("fd00:78::5"), 0);
    run_ms(3000);
    long f = flags_of("fd00:78::5");
    ASSERT_GE(f, 0);
    EXPECT_TRUE(f & IFA_F_DADFAILED) << std::hex << f;
    EXPECT_TRUE(f & IFA_F_TENTATIVE) << std::hex << f;
    EXPECT_TRUE(f & IFA_F_PERMANENT) << std::hex << f;
    EXPECT_EQ(host_state("fd00:78::5"), LWPEER_IP6_PREFERRED) << "the peer keeps its address";
    EXPECT_GE(dad_probes(a6("fd00:78::5")), 1u);
    expect_clean_capture();
}

TEST_F(DadWire, AnAddressFromAPrefixThePeerHoldsIsDeleted)
{
    // The kernel's identifier on the advertised prefix: its MAC with the
    // universal bit flipped and ff:fe in the middle.
    start_host();
    ASSERT_GE(host->copy.ip6_add(host->peer, "fd00:78::ff:fe00:2"), 1);
    run_ms(3000);
    ASSERT_EQ(host_state("fd00:78::ff:fe00:2"), LWPEER_IP6_PREFERRED);
    // The advertisement makes the address at once; its detection starts
    // within the solicitation delay.
    receive(frames().at("ra"));
    EXPECT_GE(flags_of("fd00:78::ff:fe00:2"), 0) << "the advertisement made the address";
    run_ms(3000);
    EXPECT_EQ(flags_of("fd00:78::ff:fe00:2"), -1) << "an autoconfigured address that fails is deleted";
    EXPECT_EQ(host_state("fd00:78::ff:fe00:2"), LWPEER_IP6_PREFERRED);
    expect_clean_capture();
}

TEST_F(DadWire, ThePeersSolicitationsToOurGroupsAreAnswered)
{
    ASSERT_EQ(add("fd00:78::1"), 0);
    start_host();
    ASSERT_GE(host->copy.ip6_add(host->peer, "fd00:78::2"), 1);
    run_ms(3000);
    long f = flags_of("fd00:78::1");
    ASSERT_GE(f, 0);
    EXPECT_FALSE(f & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) << std::hex << f;
    // lwIP resolves the kernel's address with a solicitation to
    // ff02::1:ff00:1, which only the controller's group hash lets in.
    for (const char* dst : {"fd00:78::1", "fe80::ff:fe00:2"}) {
        ASSERT_EQ(host->copy.ping(host->peer, dst, 0x78, 1, 32), 0);
        run_ms(500);
        char src[LWPEER_ADDRSTRLEN] = {};
        unsigned id = 0, seq = 0;
        int ok = 0;
        EXPECT_EQ(host->copy.ping_recv(host->peer, src, &id, &seq, &ok), 32) << dst;
        EXPECT_TRUE(ok) << dst;
        EXPECT_STREQ(src, dst);
    }
    expect_clean_capture();
}

struct transmit_case {
    const char* name;
    const char* addr;
    int dad_transmits;
    int accept_dad;
    unsigned probes;
};

class DadTransmits : public DadWire, public ::testing::WithParamInterface<transmit_case> {};

TEST_P(DadTransmits, AsManySolicitationsAsConfigured)
{
    const transmit_case& c = GetParam();
    WRITE_ONCE(idev->conf.dad_transmits, c.dad_transmits);
    WRITE_ONCE(idev->conf.accept_dad, c.accept_dad);
    start_host();
    ASSERT_GE(host->copy.ip6_add(host->peer, "fd00:78::2"), 1);
    run_ms(3000);
    ASSERT_EQ(add(c.addr), 0);
    run_ms(5000);
    long f = flags_of(c.addr);
    ASSERT_GE(f, 0);
    EXPECT_FALSE(f & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) << std::hex << f;
    EXPECT_EQ(dad_probes(a6(c.addr)), c.probes);
    // The address answers: lwIP's echo request comes back.
    ASSERT_EQ(host->copy.ping(host->peer, c.addr, 0x79, 2, 16), 0);
    run_ms(500);
    EXPECT_EQ(host->copy.ping_recv(host->peer, nullptr, nullptr, nullptr, nullptr), 16);
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Table, DadTransmits,
                         ::testing::Values(transmit_case{"none", "fd00:78::10", 0, 1, 0},
                                           transmit_case{"one", "fd00:78::11", 1, 1, 1},
                                           transmit_case{"three", "fd00:78::13", 3, 1, 3},
                                           transmit_case{"not_accepted", "fd00:78::20", 3, 0, 0}),
                         [](const ::testing::TestParamInfo<transmit_case>& i) { return std::string(i.param.name); });

TEST_F(DadWire, AMacBasedLinkLocalAddressFailingWithAcceptDad2DisablesIpv6)
{
    // lwIP takes the kernel's MAC and with it the kernel's link-local
    // address, which the kernel gives up first and then adds again.
    drop_link_local();
    start_host(KERNEL_MAC);
    run_ms(3000);
    ASSERT_EQ(host_state("fe80::ff:fe00:2"), LWPEER_IP6_PREFERRED);
    WRITE_ONCE(idev->conf.accept_dad, 2);
    in6_addr ll = a6("fe80::ff:fe00:2");
    rtnl_lock();
    addrconf_add_linklocal(idev, &ll, 0);
    rtnl_unlock();
    run_ms(3000);
    EXPECT_EQ(READ_ONCE(idev->conf.disable_ipv6), 1);
    EXPECT_EQ(flags_of("fe80::ff:fe00:2"), -1) << "the device's addresses went with IPv6";
    EXPECT_EQ(host_state("fe80::ff:fe00:2"), LWPEER_IP6_PREFERRED);
    EXPECT_GE(dad_probes(ll), 1u);
    // IPv6 comes back on the device for the tests after this one.
    rtnl_lock();
    WRITE_ONCE(idev->conf.disable_ipv6, 0);
    rtnl_unlock();
}

TEST_F(DadWire, BothSidesFormingOneAddressAtOnceSeeADuplicate)
{
    // lwIP takes the kernel's MAC, so that it forms the same identifier; the
    // kernel's link-local address, which lwIP's would duplicate, goes first.
    drop_link_local();
    // Three probes from the first moment: the address stays tentative while
    // lwIP's single probe comes.
    WRITE_ONCE(idev->conf.dad_transmits, 3);
    WRITE_ONCE(idev->conf.router_solicitation_delay, 0);
    start_host(KERNEL_MAC, 1);
    run_ms(3000);
    ASSERT_EQ(host_state("fe80::ff:fe00:2"), LWPEER_IP6_PREFERRED);

    // One advertisement to both "at once": lwIP's probe is sent before the
    // kernel's arrives, and the kernel's is sent before lwIP's arrives.
    // lwIP probes at its next timer tick, so its frames are held on the
    // wire for half a second, and the kernel takes the advertisement the
    // moment lwIP has sent its probe.
    wire->impair(1).delay_ns = 500000000;
    struct lwpeer_counts before{};
    host->copy.counts(&before);
    const bytes& ra = frames().at("ra");
    ASSERT_EQ(host->copy.input(host->peer, ra.data(), ra.size()), 0);
    EXPECT_EQ(host_state("fd00:78::ff:fe00:2"), LWPEER_IP6_TENTATIVE);
    bool probed = false;
    for (int ms = 0; ms < 1500 && !probed; ms++) {
        run_ms(1);
        struct lwpeer_counts now{};
        host->copy.counts(&now);
        probed = now.nd6_xmit > before.nd6_xmit;
    }
    ASSERT_TRUE(probed) << "lwIP sent no solicitation for its tentative address";
    receive(ra);
    EXPECT_GE(flags_of("fd00:78::ff:fe00:2"), 0) << "the advertisement made the kernel's address";
    run_ms(4000);
    EXPECT_EQ(flags_of("fd00:78::ff:fe00:2"), -1) << "the kernel saw lwIP's solicitation";
    EXPECT_EQ(host_state("fd00:78::ff:fe00:2"), LWPEER_IP6_DUPLICATED) << "lwIP saw the kernel's";
    EXPECT_GE(dad_probes(a6("fd00:78::ff:fe00:2")), 1u);
}

}  // namespace
}  // namespace dadwire
