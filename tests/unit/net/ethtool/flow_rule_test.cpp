// Classification rules in the shared offload form: which keys each flow kind
// and mask uses, their values, and the action the ring cookie gives.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/flow_offload.h>

namespace flow_rule_test {
namespace {

using namespace orvek;

// Checks how ethtool receive rules are translated into the flow offload form. Each test fills an
// ethtool_rx_flow_spec, hands it to a rule_holder, which creates the rule and destroys it at the
// end of its scope, and then inspects the result. The tests cover the set of dissector keys in
// use, the key and mask values, the action chosen by the ring cookie, and the refusal of
// unsupported flow kinds. Spec fields are written in network byte order through net16 and net32,
// and results are converted back before they are compared.
u64 bit(flow_dissector_key_id id) { return u64(1) << id; }

// Owns one created rule for the length of a scope. Creation may give an error pointer instead of a
// rule, so flow has to be checked with IS_ERR before rule() or keys() is used, as both follow it.
// A copy would destroy the same rule twice.
struct rule_holder {
    ethtool_rx_flow_rule* flow;
    explicit rule_holder(const ethtool_rx_flow_spec& fs, u32 ctx = 0)
    {
        ethtool_rx_flow_spec_input in{&fs, ctx};
        flow = ethtool_rx_flow_rule_create(&in);
    }
    ~rule_holder()
    {
        // An error pointer carries only an error number and no object, so there is nothing to
        // free.
        if (!IS_ERR(flow))
            ethtool_rx_flow_rule_destroy(flow);
    }
    const flow_rule* rule() const { return flow->rule; }
    u64 keys() const { return flow->rule->match.dissector->used_keys; }
};

// The cast turns the big-endian type into a plain integer that the spec fields take. Masks of all
// ones read the same in both byte orders and are therefore written without it.
u16 net16(u16 v) { return u16(cpu_to_be16(v)); }
u32 net32(u32 v) { return u32(cpu_to_be32(v)); }

TEST(EthtoolFlowRule, kinds_masks_and_keys)
{
    const u64 basic = bit(FLOW_DISSECTOR_KEY_BASIC);
    // One case of the table. The protocol fields are in host order, keys is the exact set expected
    // and not a minimum, and an ip_proto of 0 means that the protocol must not be matched at all.
    struct row {
        const char* what;
        u32 flow_type;
        void (*fill)(ethtool_rx_flow_spec*);
        u64 keys;
        u16 n_proto, n_proto_mask;
        u8 ip_proto;
    };
    const row rows[] = {
        {"TCP/IPv4, no masks", TCP_V4_FLOW, [](ethtool_rx_flow_spec*) {}, basic, 0x0800, 0xffff, 6},
        {"UDP/IPv4, destination address", UDP_V4_FLOW,
         [](ethtool_rx_flow_spec* fs) {
             fs->h_u.udp_ip4_spec.ip4dst = net32(0x0a000001);
             fs->m_u.udp_ip4_spec.ip4dst = 0xffffffff;
         },
         basic | bit(FLOW_DISSECTOR_KEY_IPV4_ADDRS), 0x0800, 0xffff, 17},
        {"TCP/IPv4, ports and tos", TCP_V4_FLOW,
         [](ethtool_rx_flow_spec* fs) {
             fs->h_u.tcp_ip4_spec.pdst = net16(80);
             fs->m_u.tcp_ip4_spec.pdst = 0xffff;
             // The type of service sits in the IP key and the port in the ports key, so this row
             // expects two bits on top of the basic one.
             fs->h_u.tcp_ip4_spec.tos = 0x10;
             fs->m_u.tcp_ip4_spec.tos = 0xfc;
         },
         basic | bit(FLOW_DISSECTOR_KEY_PORTS) | bit(FLOW_DISSECTOR_KEY_IP), 0x0800, 0xffff, 6},
        {"UDP/IPv6, source address and class", UDP_V6_FLOW,
         [](ethtool_rx_flow_spec* fs) {
             fs->h_u.udp_ip6_spec.ip6src[0] = net32(0x20010db8);
             // Masking a single one of the four address words is enough for the rule to use the
             // IPv6 address key.
             fs->m_u.udp_ip6_spec.ip6src[0] = 0xffffffff;
             fs->h_u.udp_ip6_spec.tclass = 0x20;
             fs->m_u.udp_ip6_spec.tclass = 0xff;
         },
         basic | bit(FLOW_DISSECTOR_KEY_IPV6_ADDRS) | bit(FLOW_DISSECTOR_KEY_IP), 0x86dd, 0xffff, 17},
        {"Ethernet, source MAC and type", ETHER_FLOW,
         [](ethtool_rx_flow_spec* fs) {
             std::memset(fs->m_u.ether_spec.h_source, 0xff, 6);
             fs->h_u.ether_spec.h_source[5] = 7;
             // The Ethernet type ends up in the basic key as n_proto, so it adds no key bit of its
             // own; the extra bit in this row comes from the MAC address.
             fs->h_u.ether_spec.h_proto = net16(0x88cc);
             fs->m_u.ether_spec.h_proto = 0xffff;
         },
         basic | bit(FLOW_DISSECTOR_KEY_ETH_ADDRS), 0x88cc, 0xffff, 0},
        {"Ethernet, nothing masked", ETHER_FLOW, [](ethtool_rx_flow_spec*) {}, basic, 0, 0, 0},
        {"TCP/IPv4 with a VLAN tag", u32(TCP_V4_FLOW) | u32(FLOW_EXT),
         [](ethtool_rx_flow_spec* fs) {
             fs->h_ext.vlan_tci = net16(0xb00a);  // priority 5, drop-eligible, id 10
             fs->m_ext.vlan_tci = 0xffff;
         },
         basic | bit(FLOW_DISSECTOR_KEY_VLAN), 0x0800, 0xffff, 6},
        {"UDP/IPv4 with the extension's MAC", UDP_V4_FLOW | FLOW_MAC_EXT,
         [](ethtool_rx_flow_spec* fs) {
             fs->h_ext.h_dest[0] = 0x02;
             std::memset(fs->m_ext.h_dest, 0xff, 6);
         },
         basic | bit(FLOW_DISSECTOR_KEY_ETH_ADDRS), 0x0800, 0xffff, 17},
    };
    for (const row& r : rows) {
        // Starts from all zeros, so a field takes part in the match only if the row's fill
        // function sets its mask.
        ethtool_rx_flow_spec fs{};
        fs.flow_type = r.flow_type;
        r.fill(&fs);
        rule_holder h(fs);
        // Stops the test here on an error pointer, because the checks below read through it. The
        // row's name in the message tells which case failed.
        ASSERT_FALSE(IS_ERR(h.flow)) << r.what;
        EXPECT_EQ(h.keys(), r.keys) << r.what;
        flow_match_basic b;
        flow_rule_match_basic(h.rule(), &b);
        EXPECT_EQ(be16_to_cpu(b.key->n_proto), r.n_proto) << r.what;
        EXPECT_EQ(be16_to_cpu(b.mask->n_proto), r.n_proto_mask) << r.what;
        EXPECT_EQ(b.key->ip_proto, r.ip_proto) << r.what;
        EXPECT_EQ(b.mask->ip_proto, r.ip_proto ? 0xff : 0) << r.what;
    }
}

TEST(EthtoolFlowRule, key_values)
{
    ethtool_rx_flow_spec fs{};
    fs.flow_type = u32(TCP_V4_FLOW) | u32(FLOW_EXT);
    fs.h_u.tcp_ip4_spec.ip4src = net32(0xc0a80001);
    // Not the same in both byte orders, so unlike the all-ones masks it must be converted. It
    // leaves out the last address byte, yet the key is expected to keep that byte's value of 1.
    fs.m_u.tcp_ip4_spec.ip4src = net32(0xffffff00);
    fs.h_u.tcp_ip4_spec.psrc = net16(1234);
    fs.m_u.tcp_ip4_spec.psrc = 0xffff;
    fs.h_ext.vlan_tci = net16(0xb00a);
    // Covers only the low 12 bits, the VLAN id. The priority and drop-eligible bits are present in
    // the key but left out of the mask.
    fs.m_ext.vlan_tci = net16(0x0fff);
    fs.h_ext.vlan_etype = net16(0x8100);
    fs.m_ext.vlan_etype = 0xffff;
    rule_holder h(fs);
    ASSERT_FALSE(IS_ERR(h.flow));
    flow_match_ipv4_addrs a;
    flow_rule_match_ipv4_addrs(h.rule(), &a);
    EXPECT_EQ(be32_to_cpu(a.key->src), 0xc0a80001u);
    EXPECT_EQ(be32_to_cpu(a.mask->src), 0xffffff00u);
    EXPECT_EQ(u32(a.mask->dst), 0u);
    flow_match_ports p;
    flow_rule_match_ports(h.rule(), &p);
    EXPECT_EQ(be16_to_cpu(p.key->src), 1234);
    EXPECT_EQ(be16_to_cpu(p.mask->src), 0xffff);
    flow_match_vlan v;
    flow_rule_match_vlan(h.rule(), &v);
    // 0xb00a is 1011 0000 0000 1010 in binary: the low 12 bits give id 10, the next bit gives
    // drop-eligible 1, and the top three bits, 101, give priority 5.
    EXPECT_EQ(v.key->vlan_id, 10);
    EXPECT_EQ(v.key->vlan_dei, 1);
    EXPECT_EQ(v.key->vlan_priority, 5);
    EXPECT_EQ(v.mask->vlan_id, 0xfff);
    EXPECT_EQ(v.mask->vlan_dei, 0);
    EXPECT_EQ(v.mask->vlan_priority, 0);
    EXPECT_EQ(be16_to_cpu(v.key->vlan_tpid), 0x8100);
}

TEST(EthtoolFlowRule, actions_from_the_ring_cookie)
{
    ethtool_rx_flow_spec fs{};
    fs.flow_type = UDP_V4_FLOW;
    fs.ring_cookie = RX_CLS_FLOW_DISC;
    {
        rule_holder h(fs);
        // Ends the test if there is no entry, since the next line reads the first one.
        ASSERT_EQ(h.rule()->action.num_entries, 1u);
        EXPECT_EQ(h.rule()->action.entries[0].id, u32(FLOW_ACTION_DROP));
    }
    fs.ring_cookie = RX_CLS_FLOW_WAKE;
    {
        rule_holder h(fs);
        EXPECT_EQ(h.rule()->action.entries[0].id, u32(FLOW_ACTION_WAKE));
    }
    // Queue 3 of virtual function 2; the RSS context only with FLOW_RSS.
    fs.ring_cookie = (u64(2) << 32) | 3;
    {
        // Context 9 is passed in, but the flow type lacks FLOW_RSS, so the action must show
        // context 0. The cookie splits at bit 32: the low half gives queue 3, the part above gives
        // 2.
        rule_holder h(fs, 9);
        const flow_action_entry& e = h.rule()->action.entries[0];
        EXPECT_EQ(e.id, u32(FLOW_ACTION_RX_QUEUE_MAPPING));
        EXPECT_EQ(e.rx_queue.index, 3u);
        EXPECT_EQ(e.rx_queue.vf, 2);
        EXPECT_EQ(e.rx_queue.ctx, 0u);
    }
    // The cookie stays the same, so the flag alone makes context 9 appear in the action.
    fs.flow_type |= FLOW_RSS;
    {
        rule_holder h(fs, 9);
        EXPECT_EQ(h.rule()->action.entries[0].rx_queue.ctx, 9u);
    }
}

TEST(EthtoolFlowRule, other_kinds_are_refused)
{
    // SCTP, AH/ESP and user IPv4 over IPv4, and a kind past Ethernet.
    for (u32 kind : {u32(SCTP_V4_FLOW), 0x04u, 0x0du, 0x13u}) {
        ethtool_rx_flow_spec fs{};
        fs.flow_type = kind;
        rule_holder h(fs);
        // The refusal arrives as an error pointer, which the holder's destructor skips. The kind
        // is printed in decimal on failure, so 0x13 shows as 19.
        EXPECT_EQ(PTR_ERR(h.flow), -EINVAL) << kind;
    }
}

}  // namespace
}  // namespace flow_rule_test
