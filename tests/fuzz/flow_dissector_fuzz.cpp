// Random bytes through the flow dissector (every built-in template and one
// that asks for every key the walk fills, with random protocol, network
// offset and flags, over a bare byte range and over a buffer whose head
// ends anywhere) and through the PTP classifier. The byte range is a heap
// block of exactly the given length, so a read past it is caught; the
// transport offset never passes the length, and the hashes are never 0.
//
// Input: flags (low 4 bits), the template, the protocol choice (an index in
// the known protocols, 255 for the frame's own Ethernet type, else with the
// next byte a raw value), the network offset, the head length of the buffer,
// then the frame's bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/flow_dissector.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/ptp_classify.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_frame {
    const u8* p;
    size_t n;
};

struct every_key {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_ipv4_addrs v4;
    flow_dissector_key_ipv6_addrs v6;
    flow_dissector_key_ports ports;
    flow_dissector_key_ports range;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_eth_addrs eth;
    flow_dissector_key_arp arp;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_tags tags;
    flow_dissector_key_keyid keyid;
    flow_dissector_key_keyid entropy;
    flow_dissector_key_mpls mpls;
    flow_dissector_key_tcp tcp;
    flow_dissector_key_ip ip;
    flow_dissector_key_num_of_vlans nvlans;
    flow_dissector_key_pppoe pppoe;
    flow_dissector_key_tipc tipc;
    flow_dissector_key_l2tpv3 l2tp;
    flow_dissector_key_cfm cfm;
    flow_dissector_key_ipsec ipsec;
};

flow_dissector every_key_dissector;

const flow_dissector_key every_key_list[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(every_key, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(every_key, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(every_key, v4)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(every_key, v6)},
    {FLOW_DISSECTOR_KEY_PORTS, offsetof(every_key, ports)},
    {FLOW_DISSECTOR_KEY_PORTS_RANGE, offsetof(every_key, range)},
    {FLOW_DISSECTOR_KEY_ICMP, offsetof(every_key, icmp)},
    {FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(every_key, eth)},
    {FLOW_DISSECTOR_KEY_ARP, offsetof(every_key, arp)},
    {FLOW_DISSECTOR_KEY_VLAN, offsetof(every_key, vlan)},
    {FLOW_DISSECTOR_KEY_CVLAN, offsetof(every_key, cvlan)},
    {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(every_key, tags)},
    {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(every_key, keyid)},
    {FLOW_DISSECTOR_KEY_MPLS_ENTROPY, offsetof(every_key, entropy)},
    {FLOW_DISSECTOR_KEY_MPLS, offsetof(every_key, mpls)},
    {FLOW_DISSECTOR_KEY_TCP, offsetof(every_key, tcp)},
    {FLOW_DISSECTOR_KEY_IP, offsetof(every_key, ip)},
    {FLOW_DISSECTOR_KEY_NUM_OF_VLANS, offsetof(every_key, nvlans)},
    {FLOW_DISSECTOR_KEY_PPPOE, offsetof(every_key, pppoe)},
    {FLOW_DISSECTOR_KEY_TIPC, offsetof(every_key, tipc)},
    {FLOW_DISSECTOR_KEY_L2TPV3, offsetof(every_key, l2tp)},
    {FLOW_DISSECTOR_KEY_CFM, offsetof(every_key, cfm)},
    {FLOW_DISSECTOR_KEY_IPSEC, offsetof(every_key, ipsec)},
};

// The protocols the walk knows, and one it does not.
constexpr u16 protocols[] = {0x0800, 0x86DD, 0x8100, 0x88A8, 0x8864, 0x8847, 0x8848, 0x0806, 0x8035,
                             0x88CA, 0x4305, 0x88FB, 0x892F, 0x88F7, 0x8906, 0x8902, 0x1234};

void setup(void*)
{
    skb_flow_dissector_init(&every_key_dissector, every_key_list, sizeof(every_key_list) / sizeof(every_key_list[0]));
}

sk_buff* build(const u8* b, size_t len, unsigned head)
{
    if (head > len)
        head = unsigned(len);
    sk_buff* skb = alloc_skb(head + 64, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, head), b, head);
    if (len > head) {
        page* p = alloc_page(GFP_ATOMIC);
        if (!p) {
            kfree_skb(skb);
            return nullptr;
        }
        std::memcpy(page_address(p), b + head, len - head);
        skb_add_rx_frag(skb, 0, p, 0, int(len - head), PAGE_SIZE);
    }
    return skb;
}

flow_dissector* pick(unsigned i)
{
    switch (i % 4) {
    case 0: return &flow_keys_dissector;
    case 1: return &flow_keys_dissector_symmetric;
    case 2: return &flow_keys_basic_dissector;
    default: return &every_key_dissector;
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_frame*>(arg);
    unsigned flags = in->p[0] & 0xf;
    flow_dissector* d = pick(in->p[1]);
    unsigned pchoice = in->p[2];
    int nhoff = in->p[3] % 64;
    unsigned head = in->p[4];
    const u8* b = in->p + 5;
    size_t len = in->n - 5;
    u16 proto = u16(pchoice << 8 | in->p[3]);
    if (pchoice < sizeof(protocols) / sizeof(protocols[0]))
        proto = protocols[pchoice];
    else if (pchoice == 0xff && len >= 14)
        proto = u16(b[12] << 8 | b[13]);  // the frame's own Ethernet type

    // A block of exactly len bytes: nothing past it may be read.
    u8* exact = static_cast<u8*>(std::malloc(len ? len : 1));
    std::memcpy(exact, b, len);
    every_key keys;
    std::memset(&keys, 0, sizeof keys);
    __skb_flow_dissect(nullptr, nullptr, d, &keys, exact, cpu_to_be16(proto), nhoff, int(len), flags);
    if (keys.control.thoff > len)
        std::abort();
    flow_keys_basic basic;
    if (skb_flow_dissect_flow_keys_basic(nullptr, nullptr, &basic, exact, cpu_to_be16(proto), nhoff, int(len), flags))
        (void)__skb_get_poff(nullptr, exact, &basic, int(len));
    std::free(exact);

    local_bh_disable();
    if (sk_buff* skb = build(b, len, head)) {
        skb_reset_mac_header(skb);
        skb->protocol = cpu_to_be16(proto);
        skb_set_network_header(skb, nhoff);
        if (skb_network_offset(skb) <= int(skb->len)) {
            std::memset(&keys, 0, sizeof keys);
            __skb_flow_dissect(nullptr, skb, d, &keys, nullptr, be16(0), 0, 0, flags);
            if (keys.control.thoff > skb->len)
                std::abort();
            if (__skb_get_hash_symmetric(skb) == 0)
                std::abort();
            __skb_get_hash(skb);
            if (skb->hash == 0)
                std::abort();
            (void)skb_get_poff(skb);
        }
        skb_reset_network_header(skb);
        unsigned cls = ptp_classify_raw(skb);
        (void)ptp_msg_is_sync(skb, cls);
        (void)ptp_msg_is_sync(skb, in->p[1]);
        kfree_skb(skb);
    }
    local_bh_enable();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_frame in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
