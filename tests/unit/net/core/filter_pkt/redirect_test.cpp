// Traffic-control redirects carried out after the program: a program built
// by hand asks for the redirect through the verifier and the interpreter,
// then skb_do_redirect sends the packet on, and the protocol analyser reads
// the frames on the test NICs' wires. Egress to the other NIC, ingress
// delivery on it, the refused targets, the neighbour redirect with and
// without a next hop (its entry resolved first, or asked for by ARP on the
// wire) and to an IPv6 next hop, and a chain of devices whose transmit
// redirects again until the nesting limit stops it with its message.
#include <gtest/gtest.h>

#include <orvek/arp.h>
#include <orvek/delay.h>
#include <orvek/in6.h>
#include <orvek/ndisc.h>
#include <orvek/byteorder.h>
#include <orvek/etherdevice.h>
#include <orvek/if.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>

#include "pkt_support.h"
#include "support/console_capture.h"
#include "support/tshark.h"
#include "test_nic.h"

namespace redirect_test {
namespace {

using namespace pkt_test;
using bytes = std::vector<unsigned char>;

const unsigned char MAC_A[6] = {0x02, 0, 0, 0, 0xa, 0x01};
const unsigned char MAC_B[6] = {0x02, 0, 0, 0, 0xb, 0x01};
const unsigned char MAC_PEER[6] = {0x02, 0, 0, 0, 0xc, 0x07};

// An Ethernet IPv4/UDP frame from 10.0.0.1 to dst, to the first NIC's MAC.
bytes frame_to(u32 dst)
{
    bytes f(14 + 20 + 8 + 12);
    std::memcpy(f.data(), MAC_A, 6);
    const unsigned char src[6] = {0x02, 0, 0, 0, 0x99, 0x01};
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    unsigned char* ip = f.data() + 14;
    const unsigned char iph[12] = {0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 17, 0, 0};
    std::memcpy(ip, iph, 12);
    ip[12] = 10, ip[13] = 0, ip[14] = 0, ip[15] = 1;
    ip[16] = u8(dst >> 24), ip[17] = u8(dst >> 16), ip[18] = u8(dst >> 8), ip[19] = u8(dst);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += u32(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = u8(~sum >> 8), ip[11] = u8(~sum);
    unsigned char* udp = ip + 20;
    udp[0] = 0x04, udp[1] = 0xd2, udp[2] = 0x16, udp[3] = 0x2e, udp[5] = 20;
    for (int i = 0; i < 12; i++)
        udp[8 + i] = u8('a' + i);
    return f;
}

// A received packet on dev as tc ingress sees it: data at the network
// header, the MAC header before it.
sk_buff* ingress_skb(net_device* dev, const bytes& f)
{
    sk_buff* skb = alloc_skb(128 + unsigned(f.size()), GFP_KERNEL);
    skb_reserve(skb, 130);  // the IP header word-aligned
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb->mac_len = 14;
    skb->protocol = cpu_to_be16(0x0800);
    skb->tc_at_ingress = 1;
    skb_pull(skb, 14);
    return skb;
}

// The program: return bpf_redirect(ifindex, flags), or the neighbour form
// with a next-hop block on the stack (plen 0: none).
bpf_prog* redirect_prog(u32 ifindex, u64 flags)
{
    return load_prog(TC, {mov64(1, int(ifindex)), mov64(2, int(flags)), call_helper(BPF_FUNC_redirect), exit_insn()});
}
bpf_prog* neigh_prog(u32 ifindex, u32 family, u32 nh_be, int plen)
{
    std::vector<bpf_insn> p = {
        stw(10, -24, int(family)), stw(10, -20, int(nh_be)), stw(10, -16, 0), stw(10, -12, 0), stw(10, -8, 0),
        mov64(1, int(ifindex)), mov64_reg(2, 10), add64(2, -24), mov64(3, plen), mov64(4, 0),
        call_helper(BPF_FUNC_redirect_neigh), exit_insn()};
    if (!plen)
        p[6] = p[7] = mov64(2, 0);
    return load_prog(TC, p);
}

struct Redirects : ::testing::Test {
    net_device* a = nullptr;
    net_device* b = nullptr;
    std::vector<bpf_prog*> progs;
    int saved_jit = bpf_jit_enable;

    net_device* nic(const unsigned char* mac)
    {
        test_nic::options o;
        o.data = true;
        net_device* dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        dev->hard_header_len = ETH_HLEN;
        std::memset(dev->broadcast, 0xff, 6);
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        test_nic::run_pending();
        return dev;
    }
    void SetUp() override
    {
        bpf_jit_enable = 0;
        a = nic(MAC_A);
        b = nic(MAC_B);
        test_nic::data(a).wire.clear();
        test_nic::data(b).wire.clear();
    }
    void TearDown() override
    {
        for (bpf_prog* p : progs)
            bpf_prog_put(p);
        for (net_device* dev : {a, b}) {
            test_nic::complete_tx(dev, 0);
            unregister_netdev(dev);
            free_netdev(dev);
        }
        bpf_jit_enable = saved_jit;
    }
    bpf_prog* keep(bpf_prog* p)
    {
        EXPECT_NE(p, nullptr);
        progs.push_back(p);
        return p;
    }
    // Runs the program on the packet as the tc hook would and, on a
    // redirect verdict, carries it out: the verdict and the consumer's
    // result.
    std::pair<u32, int> run(bpf_prog* prog, sk_buff* skb)
    {
        bpf_compute_data_pointers(skb);
        u32 verdict = bpf_prog_run(prog, skb);
        int ret = 0;
        if (verdict == TC_ACT_REDIRECT) {
            if (skb->tc_at_ingress)
                skb_push(skb, skb->mac_len);
            rcu_read_lock();
            ret = skb_do_redirect(skb);
            rcu_read_unlock();
        } else {
            kfree_skb(skb);
        }
        // The NICs complete what they sent, so that their queues stay open.
        test_nic::run_pending();
        for (net_device* dev : {a, b})
            test_nic::complete_tx(dev, 0);
        test_nic::run_pending();
        return {verdict, ret};
    }
    std::vector<std::vector<std::string>> wire_fields(net_device* dev, const std::vector<std::string>& fields)
    {
        const auto& w = test_nic::data(dev).wire;
        std::vector<testsupport::frame_bytes> frames(w.begin(), w.end());
        return testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {}, fields);
    }
};

TEST_F(Redirects, EgressSendsThePacketOnTheTargetsWire)
{
    bpf_prog* prog = keep(redirect_prog(u32(b->ifindex), 0));
    auto [verdict, ret] = run(prog, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(verdict, TC_ACT_REDIRECT);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(test_nic::data(a).wire.empty());
    auto rows = wire_fields(b, {"eth.dst", "eth.src", "ip.dst", "udp.dstport", "data.data"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:0a:01", "02:00:00:00:99:01", "10.0.0.2", "5678",
                                                 "6162636465666768696a6b6c"}));
    // The record was consumed.
    EXPECT_EQ(bpf_net_ctx_get_ri()->tgt_index, 0u);
    EXPECT_EQ(bpf_net_ctx_get_ri()->flags, 0u);
}

int tap_count;
net_device* tap_dev;
unsigned tap_len;
int tap_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    tap_count++;
    tap_dev = dev;
    tap_len = skb->len;
    kfree_skb(skb);
    return 0;
}

TEST_F(Redirects, TheIngressFlagDeliversThePacketAsReceivedByTheTarget)
{
    packet_type tap{};
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = b;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    tap_count = 0;
    bpf_prog* prog = keep(redirect_prog(u32(b->ifindex), 1));
    auto [verdict, ret] = run(prog, ingress_skb(a, frame_to(0x0a000002)));
    dev_remove_pack(&tap);
    EXPECT_EQ(verdict, TC_ACT_REDIRECT);
    EXPECT_EQ(ret, NET_RX_SUCCESS);
    EXPECT_EQ(tap_count, 1);
    EXPECT_EQ(tap_dev, b);
    EXPECT_EQ(tap_len, 40u) << "received from the network header on";
    EXPECT_TRUE(test_nic::data(a).wire.empty());
    EXPECT_TRUE(test_nic::data(b).wire.empty());
}

TEST_F(Redirects, RefusedFlagsAndTargets)
{
    // Unknown flags: the program's verdict is a drop and nothing is recorded.
    bpf_prog* bad = keep(redirect_prog(u32(b->ifindex), 2));
    auto [v1, r1] = run(bad, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(v1, u32(TC_ACT_SHOT));
    EXPECT_EQ(call(TC, BPF_FUNC_redirect, u32(b->ifindex), 1ull << 32), TC_ACT_SHOT) << "all 64 bits are flags";
    EXPECT_EQ(call(TC, BPF_FUNC_redirect_peer, u32(b->ifindex), 1), TC_ACT_SHOT);
    EXPECT_EQ(call(TC, BPF_FUNC_redirect_neigh, u32(b->ifindex), 0, 0, 1), TC_ACT_SHOT);
    bpf_prog* short_nh = keep(neigh_prog(u32(b->ifindex), 2, 0, 8));
    auto [v2, r2] = run(short_nh, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(v2, u32(TC_ACT_SHOT));
    // A target that does not exist.
    bpf_prog* none = keep(redirect_prog(0x7ffff, 0));
    auto [v3, r3] = run(none, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(v3, u32(TC_ACT_REDIRECT));
    EXPECT_EQ(r3, -EINVAL);
    // A peer redirect to a device without a peer, and one at egress.
    EXPECT_EQ(call(TC, BPF_FUNC_redirect_peer, u32(b->ifindex), 0), TC_ACT_REDIRECT);
    sk_buff* skb = ingress_skb(a, frame_to(0x0a000002));
    skb_push(skb, 14);
    EXPECT_EQ(skb_do_redirect(skb), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_redirect_peer, u32(b->ifindex), 0), TC_ACT_REDIRECT);
    skb = ingress_skb(a, frame_to(0x0a000002));
    skb_push(skb, 14);
    skb->tc_at_ingress = 0;
    EXPECT_EQ(skb_do_redirect(skb), -EINVAL);
    // A clone redirect with unknown flags, to no device, and to the other
    // NIC, which leaves the program's packet as it was.
    sk_buff* own = ingress_skb(a, frame_to(0x0a000002));
    skb_push(own, 14);
    own->tc_at_ingress = 0;
    EXPECT_EQ(call(TC, BPF_FUNC_clone_redirect, ptr_arg(own), u32(b->ifindex), 1ull << 32), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_clone_redirect, ptr_arg(own), 0x7ffff, 0), -EINVAL);
    sk_buff* other = skb_clone(own, GFP_KERNEL);
    EXPECT_EQ(call(TC, BPF_FUNC_clone_redirect, ptr_arg(own), u32(b->ifindex), 0), 0);
    EXPECT_FALSE(skb_header_cloned(own)) << "the program's packet is writable";
    EXPECT_EQ(own->len, 54u);
    test_nic::run_pending();
    EXPECT_EQ(test_nic::data(b).wire.size(), 1u);
    EXPECT_EQ(test_nic::data(b).wire[0], frame_to(0x0a000002));
    kfree_skb(other);
    kfree_skb(own);
    test_nic::complete_tx(b, 0);
    test_nic::data(b).wire.clear();
    // A packet without a MAC header.
    EXPECT_EQ(call(TC, BPF_FUNC_redirect, u32(b->ifindex), 0), TC_ACT_REDIRECT);
    skb = ingress_skb(a, frame_to(0x0a000002));
    skb->mac_header = 0xffff;
    EXPECT_EQ(skb_do_redirect(skb), -ERANGE);
    test_nic::run_pending();
    EXPECT_TRUE(test_nic::data(b).wire.empty());
}

void add_address(net_device* dev, u32 addr)
{
    ifreq r{};
    std::strncpy(r.ifr_name, dev->name, IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = cpu_to_be32(addr);
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
}

void resolve(net_device* dev, u32 addr, const unsigned char* mac)
{
    u32 key = u32(cpu_to_be32(addr));
    neighbour* n = __neigh_create(&arp_tbl, &key, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
    neigh_release(n);
}

TEST_F(Redirects, NeighbourRedirectWithAGivenNextHop)
{
    resolve(b, 0xc0000237, MAC_PEER);
    bpf_prog* prog = keep(neigh_prog(u32(b->ifindex), 2, u32(cpu_to_be32(0xc0000237)), 20));
    auto [verdict, ret] = run(prog, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(verdict, TC_ACT_REDIRECT);
    EXPECT_EQ(ret, 0);
    auto rows = wire_fields(b, {"eth.dst", "eth.src", "ip.dst", "ip.ttl"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:0c:07", "02:00:00:00:0b:01", "10.0.0.2", "64"}));
    // A next hop of no known family is a counted drop.
    bpf_prog* odd = keep(neigh_prog(u32(b->ifindex), 7, u32(cpu_to_be32(0xc0000237)), 20));
    auto [v2, r2] = run(odd, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(v2, u32(TC_ACT_REDIRECT));
    EXPECT_EQ(r2, 1);
    auto* core = static_cast<netdev_core_stats*>(b->core_stats);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->tx_dropped, 1u);
    EXPECT_EQ(test_nic::data(b).wire.size(), 1u);
}

// An IPv6/UDP frame from 2001:db8::1 to 2001:db8::2.
bytes frame6()
{
    bytes f(14 + 40 + 8 + 4);
    std::memcpy(f.data(), MAC_A, 6);
    f[6] = 2, f[11] = 1;
    f[12] = 0x86, f[13] = 0xdd;
    unsigned char* ip = f.data() + 14;
    ip[0] = 0x60, ip[5] = 12, ip[6] = 17, ip[7] = 64;
    const unsigned char pfx[4] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(ip + 8, pfx, 4);
    ip[23] = 1;
    std::memcpy(ip + 24, pfx, 4);
    ip[39] = 2;
    unsigned char* udp = ip + 40;
    udp[1] = 7, udp[3] = 9, udp[5] = 12;
    return f;
}

sk_buff* ingress_skb6(net_device* dev)
{
    sk_buff* skb = ingress_skb(dev, frame6());
    skb->protocol = cpu_to_be16(0x86dd);
    return skb;
}

// A link-local next hop fe80::7 resolved on the device.
void resolve6(net_device* dev, const unsigned char* mac, in6_addr* addr)
{
    std::memset(addr, 0, sizeof(*addr));
    addr->s6_addr[0] = 0xfe, addr->s6_addr[1] = 0x80, addr->s6_addr[15] = 7;
    neighbour* n = __neigh_create(&nd_tbl, addr, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
    neigh_release(n);
}

// The next-hop block of an IPv6 address on the stack at fp - 24.
bpf_prog* neigh6_prog(u32 ifindex, const in6_addr& nh)
{
    u32 w[4];
    std::memcpy(w, nh.s6_addr, 16);
    return load_prog(TC, {stw(10, -24, 10), stw(10, -20, int(w[0])), stw(10, -16, int(w[1])), stw(10, -12, int(w[2])),
                          stw(10, -8, int(w[3])), mov64(1, int(ifindex)), mov64_reg(2, 10), add64(2, -24), mov64(3, 20),
                          mov64(4, 0), call_helper(BPF_FUNC_redirect_neigh), exit_insn()});
}

TEST_F(Redirects, NeighbourRedirectToAnIpv6NextHop)
{
    in6_addr nh;
    resolve6(b, MAC_PEER, &nh);
    bpf_prog* prog = keep(neigh6_prog(u32(b->ifindex), nh));
    // An IPv6 packet, and an IPv4 one through the IPv6 gateway.
    auto [v1, r1] = run(prog, ingress_skb6(a));
    EXPECT_EQ(v1, u32(TC_ACT_REDIRECT));
    EXPECT_EQ(r1, 0);
    auto [v2, r2] = run(prog, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(v2, u32(TC_ACT_REDIRECT));
    EXPECT_EQ(r2, 0);
    auto rows = wire_fields(b, {"eth.dst", "eth.src", "eth.type", "ipv6.dst", "ip.dst"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:0c:07", "02:00:00:00:0b:01", "0x86dd", "2001:db8::2", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"02:00:00:00:0c:07", "02:00:00:00:0b:01", "0x0800", "", "10.0.0.2"}));
    // An IPv6 packet with an IPv4 next hop is a counted drop.
    bpf_prog* v4nh = keep(neigh_prog(u32(b->ifindex), 2, u32(cpu_to_be32(0xc0000237)), 20));
    auto [v3, r3] = run(v4nh, ingress_skb6(a));
    EXPECT_EQ(r3, 1);
    EXPECT_EQ(test_nic::data(b).wire.size(), 2u);
}

TEST_F(Redirects, NeighbourRedirectThroughTheRoute)
{
    add_address(b, 0x0a000001);
    resolve(b, 0x0a000002, MAC_PEER);
    test_nic::run_pending();
    test_nic::data(b).wire.clear();
    bpf_prog* prog = keep(neigh_prog(u32(b->ifindex), 0, 0, 0));
    auto [verdict, ret] = run(prog, ingress_skb(a, frame_to(0x0a000002)));
    EXPECT_EQ(verdict, TC_ACT_REDIRECT);
    EXPECT_EQ(ret, 0);
    // An unresolved next hop is asked for first.
    auto [v2, r2] = run(prog, ingress_skb(a, frame_to(0x0a000003)));
    EXPECT_EQ(v2, TC_ACT_REDIRECT);
    EXPECT_EQ(r2, 0);
    for (int i = 0; i < 100 && test_nic::data(b).wire.size() < 2; i++) {
        msleep(10);
        test_nic::run_pending();
    }
    auto rows = wire_fields(b, {"eth.dst", "eth.src", "ip.dst", "arp.opcode", "arp.dst.proto_ipv4"});
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:0c:07", "02:00:00:00:0b:01", "10.0.0.2", "", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"ff:ff:ff:ff:ff:ff", "02:00:00:00:0b:01", "", "1", "10.0.0.3"}));
    // A multicast destination MAC is refused.
    bytes mc = frame_to(0x0a000002);
    mc[0] = 0x01;
    auto [v3, r3] = run(prog, ingress_skb(a, mc));
    EXPECT_EQ(r3, -ENOTSUPP);
}

// ---- Nested redirects through transmit paths ----------------------------------------------------------

constexpr int CHAIN = 10;
net_device* chain[CHAIN];
int chain_xmits[CHAIN];
std::vector<int> chain_results;
bpf_prog* chain_prog;

int chain_index(net_device* dev)
{
    for (int i = 0; i < CHAIN; i++)
        if (chain[i] == dev)
            return i;
    return -1;
}

// Each device's transmit runs the program, which redirects to the device
// whose index the mark holds: the next one in the chain.
int chain_xmit(sk_buff* skb, net_device* dev)
{
    int i = chain_index(dev);
    chain_xmits[i]++;
    if (i + 1 == CHAIN) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    skb->mark = u32(chain[i + 1]->ifindex);
    if (bpf_prog_run(chain_prog, skb) == TC_ACT_REDIRECT)
        chain_results.push_back(skb_do_redirect(skb));
    else
        kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops chain_ops = {.ndo_start_xmit = chain_xmit};

TEST(NestedRedirects, StopAtTheTransmitNestingLimitWithTheMessage)
{
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    // return bpf_redirect(ctx->mark, 0)
    chain_prog = load_prog(TC, {ldxw(1, 1, 8), mov64(2, 0), call_helper(BPF_FUNC_redirect), exit_insn()});
    ASSERT_NE(chain_prog, nullptr);
    for (int i = 0; i < CHAIN; i++) {
        chain[i] = alloc_etherdev(0);
        std::strcpy(chain[i]->name, "rchain%d");
        chain[i]->netdev_ops = &chain_ops;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(chain[i]), 0);
        ASSERT_EQ(dev_open(chain[i], nullptr), 0);
        rtnl_unlock();
        netif_carrier_on(chain[i]);
        chain_xmits[i] = 0;
    }
    test_nic::run_pending();
    chain_results.clear();
    test_support::console_capture con;
    // The first redirect, as from a tc hook outside any transmit.
    EXPECT_EQ(call(TC, BPF_FUNC_redirect, u32(chain[0]->ifindex), 0), TC_ACT_REDIRECT);
    bytes f = frame_to(0x0a000002);
    sk_buff* skb = alloc_skb(128 + unsigned(f.size()), GFP_KERNEL);
    skb_reserve(skb, 130);  // the IP header word-aligned
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = chain[0];
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb->protocol = cpu_to_be16(0x0800);
    rcu_read_lock();
    int first = skb_do_redirect(skb);
    rcu_read_unlock();
    test_nic::run_pending();
    EXPECT_EQ(first, 0);
    // Nine redirects go through; the one the ninth device's transmit asks
    // for is past the limit.
    for (int i = 0; i < CHAIN; i++)
        EXPECT_EQ(chain_xmits[i], i < 9 ? 1 : 0) << i;
    // The innermost result comes first.
    ASSERT_EQ(chain_results.size(), 9u);
    EXPECT_EQ(chain_results.front(), -ENETDOWN);
    for (size_t i = 1; i < chain_results.size(); i++)
        EXPECT_EQ(chain_results[i], 0) << i;
    EXPECT_EQ(con.count("bpf: recursion limit reached on datapath, buggy bpf program?"), 1u);
    for (int i = 0; i < CHAIN; i++) {
        unregister_netdev(chain[i]);
        free_netdev(chain[i]);
    }
    bpf_prog_put(chain_prog);
    bpf_jit_enable = saved_jit;
}

}  // namespace
}  // namespace redirect_test
