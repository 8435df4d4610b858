// ICMP for IPv4: the message header, the types and codes, the per-type
// table, the error sender and reply sender, the namespace limiter and the
// receive side the IPv4 layer dispatches protocol 1 to.
//
// Sending runs in softirq context or with bottom halves disabled, which
// serialises the single control socket; receiving runs under RCU in the
// receive softirq.
#pragma once

#include <orvek/compiler.h>
#include <orvek/errqueue.h>
#include <orvek/icmpv6.h>  // ICMPV6_EXT_ECHO_REPLY, for probes answered over ICMPv6
#include <orvek/ip.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;  // stored as computed (network order on the wire)
    union {
        struct {
            be16 id;
            be16 sequence;
        } echo;
        be32 gateway;
        struct {
            be16 unused;
            be16 mtu;
        } frag;
        u8 reserved[4];
    } un;
};
static_assert(sizeof(icmphdr) == 8);

inline icmphdr* icmp_hdr(const sk_buff* skb) { return reinterpret_cast<icmphdr*>(skb_transport_header(skb)); }

constexpr int ICMP_ECHOREPLY = 0, ICMP_SOURCE_QUENCH = 4, ICMP_ECHO = 8, ICMP_PARAMETERPROB = 12,
              ICMP_TIMESTAMP = 13, ICMP_TIMESTAMPREPLY = 14, ICMP_INFO_REQUEST = 15, ICMP_INFO_REPLY = 16,
              ICMP_ADDRESS = 17, ICMP_ADDRESSREPLY = 18, NR_ICMP_TYPES = 18, ICMP_EXT_ECHO = 42,
              ICMP_EXT_ECHOREPLY = 43;
// Destination Unreachable codes.
constexpr int ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PORT_UNREACH = 3, NR_ICMP_UNREACH = 15;
// Time Exceeded codes.
constexpr int ICMP_EXC_FRAGTIME = 1;
// Extended Echo codes, status bits and identification classes.
constexpr u8 ICMP_EXT_CODE_MAL_QUERY = 1, ICMP_EXT_CODE_NO_IF = 2;
constexpr u8 ICMP_EXT_ECHOREPLY_ACTIVE = 1 << 2, ICMP_EXT_ECHOREPLY_IPV4 = 1 << 1, ICMP_EXT_ECHOREPLY_IPV6 = 1;
constexpr u8 ICMP_EXT_ECHO_CTYPE_NAME = 1, ICMP_EXT_ECHO_CTYPE_INDEX = 2, ICMP_EXT_ECHO_CTYPE_ADDR = 3;
constexpr u16 ICMP_AFI_IP = 1, ICMP_AFI_IP6 = 2;

// The extension header and the interface-identification object header of
// an Extended Echo request.
struct icmp_extobj_hdr {
    be16 length;
    u8 class_num;
    u8 class_type;
};

// One row of the error conversion table.
struct icmp_err_entry {
    int errno_;
    unsigned fatal : 1;
};

// The send descriptor of one ICMP message.
struct icmp_reply_param {
    sk_buff* skb;   // the bytes quoted
    int offset;     // from skb->data
    int data_len;
    struct {
        icmphdr icmph;
        be32 times[3];
    } data;
    int head_len;
    ip_opts_buf reply_opts;
};

ORVEK_C_BEGIN
extern const icmp_err_entry icmp_err_convert[16];
// ICMP's receive record, added by the IPv4 start-up for protocol 1.
extern const struct net_protocol icmp_protocol;

void icmp_ndo_send(sk_buff* skb_in, int type, int code, be32 info);
void icmp_reply(icmp_reply_param* param, sk_buff* skb);
bool icmp_global_allow(struct net* net);
void icmp_global_consume(struct net* net);
void icmp_out_count(struct net* net, unsigned char type);
// Creates the control socket and registers the namespace defaults.
int icmp_init();
int icmp_sk_init(struct net* net);

// Protocol 1's receive and error handlers.
int icmp_rcv(sk_buff* skb);
int icmp_err(sk_buff* skb, u32 info);
bool icmp_build_probe(sk_buff* skb, icmphdr* icmphdr);
// Reads the RFC 4884 extension structure of a queued ICMP error: its offset
// in the queued payload and whether it is valid go into ext_data (as
// sock_ee_data_rfc4884). thlen is the transport header the caller removed,
// off the quoted-datagram length from the ICMP header.
void ip_icmp_error_rfc4884(const sk_buff* skb, sock_extended_err* ee, int thlen, int off);
ORVEK_C_END

// Whether an ICMP type is an error message (types up to 18).
bool icmp_is_err(int type);

}  // namespace orvek
