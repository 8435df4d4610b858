// ICMPv6: the message header on the wire, its types and codes, the one
// generator of ICMPv6 errors (icmp6_send) and the receive, notification and
// sending services of the layer.
//
// Errors are sent from one kernel socket switched into the triggering
// packet's namespace with bottom halves off, which serialises all users.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct ctl_table;
struct net;
struct net_device;
struct sock;

// The 8-byte ICMPv6 header; data holds the MTU, the pointer, or identifier
// and sequence.
struct icmp6hdr {
    u8 icmp6_type;
    u8 icmp6_code;
    be16 icmp6_cksum;
    union {
        be32 icmp6_un_data32;
        be16 icmp6_un_data16[2];
        u8 icmp6_un_data8[4];
    };
};
static_assert(sizeof(icmp6hdr) == 8);

inline icmp6hdr* icmp6_hdr(const sk_buff* skb) { return reinterpret_cast<icmp6hdr*>(skb_transport_header(skb)); }

// Types.
constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PKT_TOOBIG = 2, ICMPV6_TIME_EXCEED = 3, ICMPV6_PARAMPROB = 4;
constexpr u8 ICMPV6_ERRMSG_MAX = 127, ICMPV6_INFOMSG_MASK = 0x80;
constexpr u8 ICMPV6_ECHO_REQUEST = 128, ICMPV6_ECHO_REPLY = 129, ICMPV6_MGM_QUERY = 130, ICMPV6_MGM_REPORT = 131,
             ICMPV6_MGM_REDUCTION = 132, ICMPV6_NI_QUERY = 139, ICMPV6_NI_REPLY = 140, ICMPV6_MLD2_REPORT = 143,
             ICMPV6_DHAAD_REQUEST = 144, ICMPV6_DHAAD_REPLY = 145, ICMPV6_MOBILE_PREFIX_SOL = 146,
             ICMPV6_MOBILE_PREFIX_ADV = 147, ICMPV6_EXT_ECHO_REQUEST = 160, ICMPV6_EXT_ECHO_REPLY = 161;
constexpr u8 NDISC_ROUTER_SOLICITATION = 133, NDISC_ROUTER_ADVERTISEMENT = 134, NDISC_NEIGHBOUR_SOLICITATION = 135,
             NDISC_NEIGHBOUR_ADVERTISEMENT = 136, NDISC_REDIRECT = 137;
// Destination unreachable codes.
constexpr u8 ICMPV6_NOROUTE = 0, ICMPV6_ADM_PROHIBITED = 1, ICMPV6_NOT_NEIGHBOUR = 2, ICMPV6_ADDR_UNREACH = 3,
             ICMPV6_PORT_UNREACH = 4, ICMPV6_POLICY_FAIL = 5, ICMPV6_REJECT_ROUTE = 6;
// Time exceeded codes.
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0, ICMPV6_EXC_FRAGTIME = 1;
// Parameter problem codes.
constexpr u8 ICMPV6_HDR_FIELD = 0, ICMPV6_UNK_NEXTHDR = 1, ICMPV6_UNK_OPTION = 2, ICMPV6_HDR_INCOMP = 3;

ORVEK_C_BEGIN
// Sends an ICMPv6 error or message about a packet (force_saddr: a source
// to use, or null; parm: the packet's control block).
void icmp6_send(sk_buff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr,
                const inet6_skb_parm* parm);
// Parameter problem about the packet, which is then freed with the reason.
void icmpv6_param_prob_reason(sk_buff* skb, u8 code, int pos, skb_drop_reason reason);
// 0 sent, 1 not.
int ip6_err_gen_icmpv6_unreach(sk_buff* skb, int nhs, int type, unsigned int data_len);
void icmpv6_ndo_send(sk_buff* skb_in, u8 type, u8 code, be32 info);
// Hands an error to the protocol and raw sockets of the quoted packet.
skb_drop_reason icmpv6_notify(sk_buff* skb, u8 type, u8 code, be32 info);
// True when the error is fatal; *err the errno.
int icmpv6_err_convert(u8 type, u8 code, int* err);
void icmpv6_flow_init(const struct sock* sk, flowi6* fl6, u8 type, const in6_addr* saddr, const in6_addr* daddr,
                      int oif);
int icmpv6_push_pending_frames(struct sock* sk, flowi6* fl6, icmp6hdr* thdr, int len);
int icmpv6_rcv(sk_buff* skb);
int icmpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info);
int icmpv6_init();
void icmpv6_cleanup();
ctl_table* ipv6_icmp_sysctl_init(struct net* net);
size_t ipv6_icmp_sysctl_table_size();
ORVEK_C_END

inline void icmpv6_send(sk_buff* skb, u8 type, u8 code, u32 info)
{
    icmp6_send(skb, type, code, info, nullptr, IP6CB(skb));
}
inline void icmpv6_param_prob(sk_buff* skb, u8 code, int pos)
{
    icmpv6_param_prob_reason(skb, code, pos, SKB_DROP_REASON_NOT_SPECIFIED);
}

}  // namespace orvek
