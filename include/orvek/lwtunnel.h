// Lightweight tunnel states: per-route encapsulation data built, compared,
// dumped and freed through the table registered for its encapsulation type,
// and the redirect functions through which a route entry hands packets to
// the encapsulation. The registry is written by compare-and-swap and read
// under RCU; states are reference counted.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct sock;
struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct module;
struct dst_entry;

enum lwtunnel_encap_types : u16 {
    LWTUNNEL_ENCAP_NONE = 0,
    LWTUNNEL_ENCAP_MPLS = 1,
    LWTUNNEL_ENCAP_IP = 2,
    LWTUNNEL_ENCAP_ILA = 3,
    LWTUNNEL_ENCAP_IP6 = 4,
    LWTUNNEL_ENCAP_SEG6 = 5,
    LWTUNNEL_ENCAP_BPF = 6,
    LWTUNNEL_ENCAP_SEG6_LOCAL = 7,
    LWTUNNEL_ENCAP_RPL = 8,
    LWTUNNEL_ENCAP_IOAM6 = 9,
    LWTUNNEL_ENCAP_XFRM = 10,
};
constexpr u16 LWTUNNEL_ENCAP_MAX = 10;

constexpr u16 LWTUNNEL_STATE_OUTPUT_REDIRECT = 0x1;
constexpr u16 LWTUNNEL_STATE_INPUT_REDIRECT = 0x2;
constexpr u16 LWTUNNEL_STATE_XMIT_REDIRECT = 0x4;

// The result of an xmit redirect that lets normal transmission go on.
constexpr int LWTUNNEL_XMIT_CONTINUE = 0x100;

struct lwtunnel_state {
    u16 encap_type;
    u16 redirect_flags;
    u16 extra_headroom;
    atomic_t refs;
    int (*saved_output)(struct net* net, sock* sk, sk_buff* skb);
    int (*saved_input)(sk_buff* skb);
    rcu_callback rcu_link;
    alignas(8) u8 data[];
};

struct lwtunnel_encap_ops {
    int (*build_state)(struct net* net, nlattr* encap, unsigned int family, const void* cfg, lwtunnel_state** ts,
                       netlink_ext_ack* extack);
    void (*destroy_state)(lwtunnel_state* lws);
    int (*output)(struct net* net, sock* sk, sk_buff* skb);
    int (*input)(sk_buff* skb);
    int (*fill_encap)(sk_buff* skb, lwtunnel_state* lwtstate);
    int (*get_encap_size)(lwtunnel_state* lwtstate);
    int (*cmp_encap)(lwtunnel_state* a, lwtunnel_state* b);
    int (*xmit)(sk_buff* skb);
    module* owner;
};

ORVEK_C_BEGIN
int lwtunnel_encap_add_ops(const lwtunnel_encap_ops* op, unsigned int num);
int lwtunnel_encap_del_ops(const lwtunnel_encap_ops* op, unsigned int num);
// A zeroed state with hdr_len private bytes (atomic), or null.
lwtunnel_state* lwtunnel_state_alloc(int hdr_len);
int lwtunnel_build_state(struct net* net, u16 encap_type, nlattr* encap, unsigned int family, const void* cfg,
                         lwtunnel_state** lws, netlink_ext_ack* extack);
// With the RTNL held; may drop it around a module request.
int lwtunnel_valid_encap_type(u16 encap_type, netlink_ext_ack* extack);
int lwtunnel_valid_encap_type_attr(nlattr* attr, int remaining, netlink_ext_ack* extack);
int lwtunnel_fill_encap(sk_buff* skb, lwtunnel_state* lwtstate, int encap_attr, int encap_type_attr);
int lwtunnel_get_encap_size(lwtunnel_state* lwtstate);
int lwtunnel_cmp_encap(lwtunnel_state* a, lwtunnel_state* b);
void lwtstate_free(lwtunnel_state* lws);
int lwtunnel_output(struct net* net, sock* sk, sk_buff* skb);
int lwtunnel_input(sk_buff* skb);
int lwtunnel_xmit(sk_buff* skb);
// Sends the route entry's output and input through its tunnel state where
// the state redirects them (the entry's own steps saved in the state).
void lwtunnel_set_redirect(dst_entry* dst);
ORVEK_C_END

// What a tunnel that redirects output or transmit adds in front of a
// packet, when that is less than mtu; 0 otherwise (and without state).
inline unsigned int lwtunnel_headroom(const lwtunnel_state* lws, unsigned int mtu)
{
    if (lws && (lws->redirect_flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
        lws->extra_headroom < mtu)
        return lws->extra_headroom;
    return 0;
}

inline lwtunnel_state* lwtstate_get(lwtunnel_state* lws)
{
    if (lws)
        atomic_inc(&lws->refs);
    return lws;
}
inline void lwtstate_put(lwtunnel_state* lws)
{
    if (lws && atomic_dec_and_test(&lws->refs))
        lwtstate_free(lws);
}

// A route message's encapsulation (either family's route config): the
// RTA_ENCAP nest and its RTA_ENCAP_TYPE, whose kind is checked. 0 or the
// check's error.
template <typename Attr>
int lwtunnel_parse_rtm_encap(nlattr* const* tb, Attr** encap, u16* encap_type, netlink_ext_ack* extack)
{
    if (tb[RTA_ENCAP])
        *encap = tb[RTA_ENCAP];
    if (tb[RTA_ENCAP_TYPE]) {
        *encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
        int err = lwtunnel_valid_encap_type(*encap_type, extack);
        if (err < 0)
            return err;
    }
    return 0;
}

}  // namespace orvek
