// The flow dissector: parses the headers of a packet buffer or of a bare
// byte range into the key records a template asks for, hashes flows and
// finds the payload offset. Templates are fixed tables set up at start-up;
// dissection takes no locks and runs in any context.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/siphash.h>
#include <orvek/types.h>

namespace orvek {

struct flowi6;
struct sk_buff;
struct bpf_prog;
struct bpf_flow_dissector;
struct net;

// ---- Key records ----

// Flags of the control key.
constexpr u32 FLOW_DIS_IS_FRAGMENT = 1u << 0;
constexpr u32 FLOW_DIS_FIRST_FRAG = 1u << 1;
constexpr u32 FLOW_DIS_ENCAPSULATION = 1u << 2;

struct flow_dissector_key_control {
    u16 thoff;
    u16 addr_type;  // the id of the address key filled (2, 3 or 8)
    u32 flags;
};

struct flow_dissector_key_basic {
    be16 n_proto;
    u8 ip_proto;
    u8 padding;
};

// The IPv6 flow label (low 20 bits).
struct flow_dissector_key_tags {
    u32 flow_label;
};

struct flow_dissector_key_vlan {
    union {
        struct {
            u16 vlan_id : 12;
            u16 vlan_dei : 1;
            u16 vlan_priority : 3;
        };
        be16 vlan_tci;
    };
    be16 vlan_tpid;
    be16 vlan_eth_type;
    u16 padding;
};

struct flow_dissector_key_keyid {
    be32 keyid;
};

struct flow_dissector_key_ports {
    union {
        be32 ports;
        struct {
            be16 src;
            be16 dst;
        };
    };
};

struct flow_dissector_key_icmp {
    struct {
        u8 type;
        u8 code;
    };
    u16 id;
};

struct flow_dissector_key_ipv4_addrs {
    be32 src;
    be32 dst;
};

struct flow_dissector_key_ipv6_addrs {
    in6_addr src;
    in6_addr dst;
};

struct flow_dissector_key_tipc {
    be32 key;
};

struct flow_dissector_key_addrs {
    union {
        flow_dissector_key_ipv4_addrs v4addrs;
        flow_dissector_key_ipv6_addrs v6addrs;
        flow_dissector_key_tipc tipckey;
    };
};

struct flow_dissector_key_eth_addrs {
    u8 dst[6];
    u8 src[6];
};

struct flow_dissector_key_arp {
    be32 sip;
    be32 tip;
    u8 op;
    u8 sha[6];
    u8 tha[6];
};

constexpr unsigned FLOW_DIS_MPLS_MAX = 7;
struct flow_dissector_mpls_lse {
    u32 mpls_ttl : 8;
    u32 mpls_bos : 1;
    u32 mpls_tc : 3;
    u32 mpls_label : 20;
};
struct flow_dissector_key_mpls {
    flow_dissector_mpls_lse ls[FLOW_DIS_MPLS_MAX];
    u8 used_lses;  // bit n: entry n filled
};

struct flow_dissector_key_tcp {
    be16 flags;
};

struct flow_dissector_key_ip {
    u8 tos;
    u8 ttl;
};

constexpr unsigned FLOW_DIS_TUN_OPTS_MAX = 255;
struct flow_dissector_key_enc_opts {
    u8 data[FLOW_DIS_TUN_OPTS_MAX];
    u8 len;
    be16 dst_opt_type;
};

struct flow_dissector_key_meta {
    int ingress_ifindex;
};

struct flow_dissector_key_ct {
    u16 ct_state;
    u16 ct_zone;
    u32 ct_mark;
    u32 ct_labels[4];
};

struct flow_dissector_key_hash {
    u32 hash;
};

struct flow_dissector_key_num_of_vlans {
    u8 num_of_vlans;
};

struct flow_dissector_key_pppoe {
    be16 session_id;
    be16 ppp_proto;
    be16 type;
};

struct flow_dissector_key_l2tpv3 {
    be32 session_id;
};

struct flow_dissector_key_cfm {
    u8 mdl_ver;
    u8 opcode;
};

struct flow_dissector_key_ipsec {
    be32 spi;
};

enum flow_dissector_key_id : unsigned {
    FLOW_DISSECTOR_KEY_CONTROL = 0,
    FLOW_DISSECTOR_KEY_BASIC = 1,
    FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
    FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
    FLOW_DISSECTOR_KEY_PORTS = 4,
    FLOW_DISSECTOR_KEY_PORTS_RANGE = 5,
    FLOW_DISSECTOR_KEY_ICMP = 6,
    FLOW_DISSECTOR_KEY_ETH_ADDRS = 7,
    FLOW_DISSECTOR_KEY_TIPC = 8,
    FLOW_DISSECTOR_KEY_ARP = 9,
    FLOW_DISSECTOR_KEY_VLAN = 10,
    FLOW_DISSECTOR_KEY_FLOW_LABEL = 11,
    FLOW_DISSECTOR_KEY_GRE_KEYID = 12,
    FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 13,
    FLOW_DISSECTOR_KEY_ENC_KEYID = 14,
    FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS = 15,
    FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS = 16,
    FLOW_DISSECTOR_KEY_ENC_CONTROL = 17,
    FLOW_DISSECTOR_KEY_ENC_PORTS = 18,
    FLOW_DISSECTOR_KEY_MPLS = 19,
    FLOW_DISSECTOR_KEY_TCP = 20,
    FLOW_DISSECTOR_KEY_IP = 21,
    FLOW_DISSECTOR_KEY_CVLAN = 22,
    FLOW_DISSECTOR_KEY_ENC_IP = 23,
    FLOW_DISSECTOR_KEY_ENC_OPTS = 24,
    FLOW_DISSECTOR_KEY_META = 25,
    FLOW_DISSECTOR_KEY_CT = 26,
    FLOW_DISSECTOR_KEY_HASH = 27,
    FLOW_DISSECTOR_KEY_NUM_OF_VLANS = 28,
    FLOW_DISSECTOR_KEY_PPPOE = 29,
    FLOW_DISSECTOR_KEY_L2TPV3 = 30,
    FLOW_DISSECTOR_KEY_CFM = 31,
    FLOW_DISSECTOR_KEY_IPSEC = 32,
    FLOW_DISSECTOR_KEY_MAX,
};

// Flags of a dissection request.
constexpr unsigned FLOW_DISSECTOR_F_PARSE_1ST_FRAG = 1u << 0;
constexpr unsigned FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL = 1u << 1;
constexpr unsigned FLOW_DISSECTOR_F_STOP_AT_ENCAP = 1u << 2;
constexpr unsigned FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP = 1u << 3;

// A template: the keys wanted and each one's offset in the caller's target.
struct flow_dissector {
    u64 used_keys;
    u16 offset[36];
};

struct flow_dissector_key {
    flow_dissector_key_id key_id;
    size_t offset;
};

// The target of the built-in templates. The hash covers a byte range of it
// from the basic key on, so order and widths are fixed.
struct flow_keys {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_tags tags;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_keyid keyid;
    flow_dissector_key_ports ports;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_addrs addrs;
    u32 padding;
};
static_assert(sizeof(flow_keys) == 80);
static_assert(__builtin_offsetof(flow_keys, basic) == 8);
static_assert(__builtin_offsetof(flow_keys, ports) == 36);
static_assert(__builtin_offsetof(flow_keys, addrs) == 44);

// The template of the basic template's callers (control and basic only).
struct flow_keys_basic {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
};

// A 16-byte summary of dissected keys.
struct flow_keys_digest {
    u8 data[16];
};

extern flow_dissector flow_keys_dissector;
extern flow_dissector flow_keys_dissector_symmetric;
extern flow_dissector flow_keys_basic_dissector;

// The BPF program's record of flow keys.
struct bpf_flow_keys {
    u16 nhoff;
    u16 thoff;
    be16 addr_proto;
    u8 is_frag;
    u8 is_first_frag;
    u8 is_encap;
    u8 ip_proto;
    be16 n_proto;
    be16 sport;
    be16 dport;
    union {
        struct {
            be32 ipv4_src;
            be32 ipv4_dst;
        };
        struct {
            u32 ipv6_src[4];
            u32 ipv6_dst[4];
        };
    };
    u32 flags;
    be32 flow_label;
};

// Whether the template asks for key id.
inline bool dissector_uses_key(const flow_dissector* d, flow_dissector_key_id id)
{
    return d->used_keys & (u64(1) << id);
}
// The address of key id's record inside target.
inline void* skb_flow_dissector_target(const flow_dissector* d, flow_dissector_key_id id, void* target)
{
    return static_cast<char*>(target) + d->offset[id];
}

struct bpf_prog;
struct bpf_flow_dissector;

ORVEK_C_BEGIN
// 0, or -EEXIST when a flow-dissector program for net would conflict with
// another namespace's: the root namespace's applies to all of them.
int flow_dissector_bpf_prog_attach_check(struct net* net, bpf_prog* prog);
// Runs a flow-dissector program on ctx with its flow keys set up from the
// arguments; the network and transport offsets it leaves are clamped into
// [nhoff, hlen]. Returns the program's result.
u32 bpf_flow_dissect(const bpf_prog* prog, bpf_flow_dissector* ctx, be16 proto, int nhoff, int hlen,
                     unsigned int flags);
// Sets up the three built-in templates (start-up).
int init_default_flow_dissectors();
// Clears d and enters each (id, offset) pair; a bad table stops the system.
void skb_flow_dissector_init(flow_dissector* d, const flow_dissector_key* key, unsigned int key_count);

// Parses the packet (skb, or data up to hlen when given) into target, which
// the caller zeroed. True when parsed as far as wanted; the transport offset
// and the basic key are filled either way.
bool __skb_flow_dissect(const net* net, const sk_buff* skb, flow_dissector* d, void* target, const void* data,
                        be16 proto, int nhoff, int hlen, unsigned int flags);

// Flow hashes (the stored form, __skb_get_hash, is declared with the buffer):
// symmetric (not stored), keyed by the caller (not stored), of given keys.
u32 __skb_get_hash_symmetric(const sk_buff* skb);
u32 skb_get_hash_perturb(const sk_buff* skb, const sip_key128* perturb);
u32 flow_hash_from_keys(flow_keys* keys);
// The hash of an IPv6 routing flow, as the stored hash of a packet of that
// flow comes out: addresses, ports, protocol and flow label. keys receives
// the keys it hashed.
u32 __get_hash_from_flowi6(const flowi6* fl6, flow_keys* keys);
void make_flow_keys_digest(flow_keys_digest* digest, const flow_keys* flow);

u32 flow_get_u32_src(const flow_keys* flow);
u32 flow_get_u32_dst(const flow_keys* flow);

// The 32-bit port word at the transport header, 0 for protocols without
// ports or when it cannot be read.
be32 __skb_flow_get_ports(const sk_buff* skb, int thoff, u8 ip_proto, const void* data, int hlen);
void skb_flow_get_icmp_tci(const sk_buff* skb, flow_dissector_key_icmp* key_icmp, const void* data, int thoff,
                           int hlen);

// Side-data keys, each filled only when the template asks for it.
void skb_flow_dissect_meta(const sk_buff* skb, flow_dissector* d, void* target);
void skb_flow_dissect_hash(const sk_buff* skb, flow_dissector* d, void* target);
void skb_flow_dissect_ct(const sk_buff* skb, flow_dissector* d, void* target, const u16* ctinfo_map,
                         size_t mapsize, bool post_ct, u16 zone);
void skb_flow_dissect_tunnel_info(const sk_buff* skb, flow_dissector* d, void* target);

// The payload offset: the end of the transport header.
u32 __skb_get_poff(const sk_buff* skb, const void* data, const flow_keys_basic* keys, int hlen);
u32 skb_get_poff(const sk_buff* skb);
ORVEK_C_END

// Dissects into flow_keys with the full template.
inline bool skb_flow_dissect_flow_keys(const sk_buff* skb, flow_keys* flow, unsigned int flags)
{
    __builtin_memset(flow, 0, sizeof(*flow));
    return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, flow, nullptr, be16(0), 0, 0, flags);
}
// Dissects a bare byte range (or skb) with the basic template.
inline bool skb_flow_dissect_flow_keys_basic(const net* net, const sk_buff* skb, flow_keys_basic* flow,
                                             const void* data, be16 proto, int nhoff, int hlen, unsigned int flags)
{
    __builtin_memset(flow, 0, sizeof(*flow));
    return __skb_flow_dissect(net, skb, &flow_keys_basic_dissector, flow, data, proto, nhoff, hlen, flags);
}

}  // namespace orvek
