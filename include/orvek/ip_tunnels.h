// IP tunnel metadata: the tunnel key (id, outer addresses, TOS, TTL, flags,
// ports), its encapsulation, the options that follow it (GENEVE, VXLAN or
// ERSPAN), and the lightweight-tunnel states of the IP (2) and IP6 (4)
// encapsulation types that carry it on routes for collect-metadata tunnel
// devices.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/dst_cache.h>
#include <orvek/in6.h>
#include <orvek/iphdr.h>
#include <orvek/lwtunnel.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct nlattr;
struct netlink_ext_ack;
struct dst_entry;
struct metadata_dst;
struct rtable;
struct sk_buff;
struct sock;

// Tunnel flags, kept in network order in the key.
constexpr u16 TUNNEL_GENEVE_OPT = 0x0800;
constexpr u16 TUNNEL_VXLAN_OPT = 0x1000;
constexpr u16 TUNNEL_ERSPAN_OPT = 0x4000;
constexpr u16 TUNNEL_GTP_OPT = 0x8000;
// The options-present bits, which only parsed options set.
constexpr u16 TUNNEL_OPTIONS_PRESENT = TUNNEL_GENEVE_OPT | TUNNEL_VXLAN_OPT | TUNNEL_ERSPAN_OPT | TUNNEL_GTP_OPT;

// Tunnel information modes.
constexpr u8 IP_TUNNEL_INFO_TX = 0x01;
constexpr u8 IP_TUNNEL_INFO_IPV6 = 0x02;
constexpr u8 IP_TUNNEL_INFO_BRIDGE = 0x04;

// Room for options after the information record.
constexpr int IP_TUNNEL_OPTS_MAX = 255;

struct ip_tunnel_key {
    be64 tun_id;
    union {
        struct {
            be32 src;
            be32 dst;
        } ipv4;
        struct {
            in6_addr src;
            in6_addr dst;
        } ipv6;
    } u;
    be16 tun_flags;
    u8 tos;
    u8 ttl;
    be32 label;
    u32 nhid;
    be16 tp_src;
    be16 tp_dst;
    u8 flow_flags;
};

struct ip_tunnel_encap {
    u16 type;
    u16 flags;
    be16 sport;
    be16 dport;
};

struct ip_tunnel_info {
    ip_tunnel_key key;
    ip_tunnel_encap encap;
    struct dst_cache cache;
    u8 options_len;
    u8 mode;
    // options_len option bytes follow, 8-byte aligned.
};

inline void* ip_tunnel_info_opts(ip_tunnel_info* info) { return reinterpret_cast<u8*>(info) + sizeof(*info); }
inline const void* ip_tunnel_info_opts(const ip_tunnel_info* info)
{
    return reinterpret_cast<const u8*>(info) + sizeof(*info);
}

inline bool tunnel_flags_have(be16 flags, u16 bits) { return (be16_to_cpu(flags) & bits) != 0; }

// One GENEVE option: class, type, and a length in 4-byte words (the low five
// bits of the fourth byte), then the data.
struct geneve_opt {
    be16 opt_class;
    u8 type;
    u8 length_bits;
    u8 opt_data[];
};
static_assert(sizeof(geneve_opt) == 4);
inline unsigned geneve_opt_len(const geneve_opt* opt) { return opt->length_bits & 0x1f; }

// The VXLAN group policy: the policy id and the "don't learn" and "policy
// applied" bits.
constexpr u32 VXLAN_GBP_MASK = 0x48FFFF;
struct vxlan_metadata {
    u32 gbp;
};

// ERSPAN options (12 bytes): the version, then for version 1 the session
// index and for version 2 the version-2 fields, whose last two bytes carry
// the direction bit and the 6-bit hardware id (its two upper bits in the
// byte before the direction).
struct erspan_md2 {
    be32 timestamp;
    be16 sgt;
    u8 p_ft_hwid_upper;  // bit 7 P, bits 6-2 frame type, bits 1-0 hardware id bits 5-4
    u8 o_gra_dir_hwid;   // bit 7 O, bits 6-5 granularity, bit 4 direction, bits 3-0 hardware id bits 3-0
};
struct erspan_metadata {
    int version;
    union {
        be32 index;
        erspan_md2 md2;
    } u;
};
static_assert(sizeof(erspan_metadata) == 12);
inline u8 erspan_md2_dir(const erspan_md2* md) { return (md->o_gra_dir_hwid >> 4) & 1; }
inline u8 erspan_md2_hwid(const erspan_md2* md)
{
    return u8((md->p_ft_hwid_upper & 0x3) << 4 | (md->o_gra_dir_hwid & 0xf));
}
inline void erspan_md2_set_dir(erspan_md2* md, u8 dir)
{
    md->o_gra_dir_hwid = u8((md->o_gra_dir_hwid & ~0x10) | (dir & 1) << 4);
}
inline void erspan_md2_set_hwid(erspan_md2* md, u8 hwid)
{
    md->p_ft_hwid_upper = u8((md->p_ft_hwid_upper & ~0x3) | ((hwid >> 4) & 0x3));
    md->o_gra_dir_hwid = u8((md->o_gra_dir_hwid & ~0xf) | (hwid & 0xf));
}

// Attributes of the IP (2) and IP6 (4) encapsulations, nested in a route's
// encapsulation attribute.
enum {
    LWTUNNEL_IP_UNSPEC = 0,
    LWTUNNEL_IP_ID = 1,
    LWTUNNEL_IP_DST = 2,
    LWTUNNEL_IP_SRC = 3,
    LWTUNNEL_IP_TTL = 4,
    LWTUNNEL_IP_TOS = 5,
    LWTUNNEL_IP_FLAGS = 6,
    LWTUNNEL_IP_PAD = 7,
    LWTUNNEL_IP_OPTS = 8,
};
constexpr int LWTUNNEL_IP_MAX = 8;
enum {
    LWTUNNEL_IP6_ID = 1,
    LWTUNNEL_IP6_DST = 2,
    LWTUNNEL_IP6_SRC = 3,
    LWTUNNEL_IP6_HOPLIMIT = 4,
    LWTUNNEL_IP6_TC = 5,
    LWTUNNEL_IP6_FLAGS = 6,
    LWTUNNEL_IP6_PAD = 7,
    LWTUNNEL_IP6_OPTS = 8,
};
constexpr int LWTUNNEL_IP6_MAX = 8;
// Inside LWTUNNEL_IP_OPTS.
enum {
    LWTUNNEL_IP_OPTS_GENEVE = 1,
    LWTUNNEL_IP_OPTS_VXLAN = 2,
    LWTUNNEL_IP_OPTS_ERSPAN = 3,
};
constexpr int LWTUNNEL_IP_OPTS_MAX = 3;
enum {
    LWTUNNEL_IP_OPT_GENEVE_CLASS = 1,
    LWTUNNEL_IP_OPT_GENEVE_TYPE = 2,
    LWTUNNEL_IP_OPT_GENEVE_DATA = 3,
};
constexpr int LWTUNNEL_IP_OPT_GENEVE_MAX = 3;
enum {
    LWTUNNEL_IP_OPT_VXLAN_GBP = 1,
};
constexpr int LWTUNNEL_IP_OPT_VXLAN_MAX = 1;
enum {
    LWTUNNEL_IP_OPT_ERSPAN_VER = 1,
    LWTUNNEL_IP_OPT_ERSPAN_INDEX = 2,
    LWTUNNEL_IP_OPT_ERSPAN_DIR = 3,
    LWTUNNEL_IP_OPT_ERSPAN_HWID = 4,
};
constexpr int LWTUNNEL_IP_OPT_ERSPAN_MAX = 4;

// A tunnel device's parameters: its name, the underlying link, the input
// and output GRE flags and keys, and the template of its outer IPv4 header.
struct ip_tunnel_parm {
    char name[16];
    int link;
    be16 i_flags;
    be16 o_flags;
    be32 i_key;
    be32 o_key;
    iphdr iph;
};

// Tunnel configuration requests.
constexpr int SIOCADDTUNNEL = 0x89F1;

// Tunnel link attributes.
enum {
    IFLA_IPTUN_UNSPEC = 0,
    IFLA_IPTUN_LINK = 1,
    IFLA_IPTUN_LOCAL = 2,
    IFLA_IPTUN_REMOTE = 3,
    IFLA_IPTUN_TTL = 4,
    IFLA_IPTUN_TOS = 5,
    IFLA_IPTUN_ENCAP_LIMIT = 6,
    IFLA_IPTUN_FLOWINFO = 7,
    IFLA_IPTUN_FLAGS = 8,
    IFLA_IPTUN_PROTO = 9,
    IFLA_IPTUN_PMTUDISC = 10,
    IFLA_IPTUN_6RD_PREFIX = 11,
    IFLA_IPTUN_6RD_RELAY_PREFIX = 12,
    IFLA_IPTUN_6RD_PREFIXLEN = 13,
    IFLA_IPTUN_6RD_RELAY_PREFIXLEN = 14,
    IFLA_IPTUN_ENCAP_TYPE = 15,
    IFLA_IPTUN_ENCAP_FLAGS = 16,
    IFLA_IPTUN_ENCAP_SPORT = 17,
    IFLA_IPTUN_ENCAP_DPORT = 18,
};
constexpr int IFLA_IPTUN_MAX = 18;

// The tunnel information a lightweight-tunnel state of type 2 or 4 carries.
inline ip_tunnel_info* lwt_tun_info(lwtunnel_state* lws) { return reinterpret_cast<ip_tunnel_info*>(lws->data); }

// An IP tunnel encapsulation (a tunnel carried in UDP): the slot of its
// table it takes, and its handler of ICMP errors about the datagrams it
// sent, which answers 0 when it takes the error.
constexpr unsigned MAX_IPTUN_ENCAP_OPS = 8;
struct ip_tunnel_encap_ops {
    int (*err_handler)(sk_buff* skb, u32 info);
};
// The table, tried in order by UDP's error handling.
extern const ip_tunnel_encap_ops* iptun_encaps[MAX_IPTUN_ENCAP_OPS];

ORVEK_C_BEGIN
// Registers ops in slot num: 0; -ERANGE past the table; -EEXIST when the
// slot is taken. Removal: 0, or -EINVAL when ops is not in the slot.
int ip_tunnel_encap_add_ops(const ip_tunnel_encap_ops* ops, unsigned int num);
int ip_tunnel_encap_del_ops(const ip_tunnel_encap_ops* ops, unsigned int num);
// Registers the IP and IP6 encapsulation types (start-up).
void ip_tunnel_core_init();
int ip_tun_build_state(struct net* net, nlattr* attr, unsigned int family, const void* cfg, lwtunnel_state** ts,
                       netlink_ext_ack* extack);
void ip_tun_destroy_state(lwtunnel_state* lws);
int ip_tun_fill_encap_info(sk_buff* skb, lwtunnel_state* lwtstate);
int ip_tun_encap_nlsize(lwtunnel_state* lwtstate);
int ip_tun_cmp_encap(lwtunnel_state* a, lwtunnel_state* b);
int ip6_tun_build_state(struct net* net, nlattr* attr, unsigned int family, const void* cfg, lwtunnel_state** ts,
                        netlink_ext_ack* extack);
int ip6_tun_fill_encap_info(sk_buff* skb, lwtunnel_state* lwtstate);
int ip6_tun_encap_nlsize(lwtunnel_state* lwtstate);
// The count of users that need tunnel metadata collected on receive.
void ip_tunnel_need_metadata();
void ip_tunnel_unneed_metadata();
bool ip_tunnel_collect_metadata();

// Sends skb (its data at the inner packet) inside a new outer IPv4 header
// from src to dst over rt, whose reference the buffer takes; the
// don't-fragment bits df are dropped when rt's MTU is locked. The result
// is counted on the buffer's device, when it has one: the inner bytes as
// sent, or a drop when the output path refused the packet.
void iptunnel_xmit(struct sock* sk, rtable* rt, sk_buff* skb, be32 src, be32 dst, u8 proto, u8 tos, u8 ttl,
                   be16 df, bool xnet);
// Strips a received tunnel header of hdr_len bytes and sets the inner
// protocol (for bridged Ethernet, from the inner Ethernet header unless
// raw_proto). 0, or -ENOMEM when the header cannot be read or unshared.
int __iptunnel_pull_header(sk_buff* skb, int hdr_len, be16 inner_proto, bool raw_proto, bool xnet);
// Prepares skb for encapsulation: the encapsulated mark and inner header
// positions, and for a GSO buffer the extra GSO type bits. 0 or an error.
int iptunnel_handle_offloads(sk_buff* skb, u32 gso_type_mask);
// Whether skb fits the encapsulation route less headroom; when it does not
// the buffer's own route learns the smaller MTU and, with reply, skb is
// turned into an ICMP fragmentation-needed (or ICMPv6 packet-too-big)
// message to its sender, headed by an Ethernet header. Returns 0 when
// nothing was built, the new buffer length, or a negative error.
int skb_tunnel_check_pmtu(sk_buff* skb, dst_entry* encap_dst, int headroom, bool reply);
// A transmit metadata route answering the received metadata route md:
// null unless md is IP-tunnel metadata of a received packet.
metadata_dst* iptunnel_metadata_reply(metadata_dst* md, gfp_t flags);
// The ether type of the IP packet at the network header: ETH_P_IP or
// 0x86DD in network order, or 0.
u16 ip_tunnel_parse_protocol(const sk_buff* skb);
// Reads tunnel link attributes (indexed by IFLA_IPTUN_*) into parms; only
// the attributes present change it.
void ip_tunnel_netlink_parms(nlattr* data[], ip_tunnel_parm* parms);
// Reads the encapsulation attributes into encap (cleared first); whether
// any was present.
bool ip_tunnel_netlink_encap_parms(nlattr* data[], ip_tunnel_encap* encap);
ORVEK_C_END

}  // namespace orvek
