// Netlink sockets as kernel code sees them: the extended acknowledgement a
// request handler fills, the per-message control block, the configuration
// of a kernel socket, the dump state and the calls that deliver, answer and
// dump messages, with the message-header helpers.
//
// Locking: the protocol table has a shared form (delivery, bind, lookups)
// and an exclusive form (subscriptions, listener bitmaps, group counts,
// registrations); see net/netlink/af_netlink.cpp.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/netlink_abi.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct nlattr;
struct file;
struct sock;
struct nla_policy;
struct net;
struct module;
struct mutex;
struct user_namespace;
struct notifier_block;

constexpr unsigned NETLINK_MAX_COOKIE_LEN = 20;
constexpr unsigned NETLINK_MAX_FMTMSG_LEN = 80;

// What a failed (or warning) request tells its sender beside the error;
// zeroed before each request.
struct netlink_ext_ack {
    const char* _msg;
    const nlattr* bad_attr;
    const nla_policy* policy;
    const nlattr* miss_nest;
    u16 miss_type;
    u8 cookie[NETLINK_MAX_COOKIE_LEN];
    u8 cookie_len;
    char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};

// The control block of a netlink message (in sk_buff::cb).
struct netlink_skb_parms {
    u32 pid;  // sender's credentials
    kuid_t uid;
    kgid_t gid;
    u32 portid;  // sender's port id
    u32 dst_group;
    u32 flags;  // NETLINK_SKB_DST
    struct sock* sk;  // the sending socket of a message to a kernel socket
    bool nsid_is_set;
    int nsid;
};
static_assert(sizeof(netlink_skb_parms) <= sizeof(sk_buff::cb));
constexpr u32 NETLINK_SKB_DST = 0x8;
inline netlink_skb_parms& NETLINK_CB(const sk_buff* skb)
{
    return *reinterpret_cast<netlink_skb_parms*>(const_cast<sk_buff*>(skb)->cb);
}

// Entry flags of a protocol.
constexpr unsigned NETLINK_CFG_NONROOT_RECV = 1u << 0;
constexpr unsigned NETLINK_CFG_NONROOT_SEND = 1u << 1;

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(sk_buff* skb);
    struct mutex* cb_mutex;
    int (*bind)(net* net, int group);
    void (*unbind)(net* net, int group);
    void (*release)(struct sock* sk, unsigned long* groups);
};

// The state of a socket's running dump.
struct netlink_callback {
    sk_buff* skb;
    const nlmsghdr* nlh;
    int (*dump)(sk_buff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    void* data;
    ::orvek::module* module;
    netlink_ext_ack* extack;
    u16 family;
    u16 answer_flags;
    u32 min_dump_alloc;
    unsigned int prev_seq, seq;
    int flags;  // NETLINK_DUMP_*
    bool strict_check;
    union {
        u8 ctx[48];
        long args[6];
    };
};
constexpr int NETLINK_DUMP_NO_CB_MUTEX = 4;

struct netlink_dump_request {
    int (*start)(netlink_callback* cb);
    int (*dump)(sk_buff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    netlink_ext_ack* extack;
    void* data;
    ::orvek::module* module;
    u32 min_dump_alloc;
    int flags;
};

// The record of the released-socket notifier chain (event NETLINK_URELEASE).
constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_notify {
    ::orvek::net* net;
    u32 portid;
    int protocol;
};

// The state of a policy dump (net/netlink/policy.cpp).
struct netlink_policy_dump_state;

// ---- Message helpers ----
constexpr int NLMSG_ALIGN(int len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
constexpr int NLMSG_LENGTH(int len) { return len + NLMSG_HDRLEN; }
constexpr int NLMSG_SPACE(int len) { return NLMSG_ALIGN(NLMSG_LENGTH(len)); }
constexpr unsigned NLMSG_GOODSIZE = 3840;  // a page less the buffer trailer
constexpr unsigned NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
inline void* nlmsg_data(const nlmsghdr* nlh)
{
    return reinterpret_cast<u8*>(const_cast<nlmsghdr*>(nlh)) + NLMSG_HDRLEN;
}
inline int nlmsg_len(const nlmsghdr* nlh) { return int(nlh->nlmsg_len) - NLMSG_HDRLEN; }
inline nlattr* nlmsg_attrdata(const nlmsghdr* nlh, int hdrlen)
{
    return reinterpret_cast<nlattr*>(static_cast<u8*>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen));
}
inline int nlmsg_attrlen(const nlmsghdr* nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }
inline nlmsghdr* nlmsg_hdr(const sk_buff* skb) { return reinterpret_cast<nlmsghdr*>(skb->data); }
inline sk_buff* nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb(unsigned(nlmsg_total_size(int(payload))), flags); }
inline void nlmsg_free(sk_buff* skb) { kfree_skb(skb); }
// Ends a message started at nlh: its length covers everything put since.
inline void nlmsg_end(sk_buff* skb, nlmsghdr* nlh)
{
    nlh->nlmsg_len = u32(skb_tail_pointer(skb) - reinterpret_cast<u8*>(nlh));
}
// Removes everything from mark on.
inline void nlmsg_trim(sk_buff* skb, const void* mark)
{
    if (mark)
        skb_trim(skb, unsigned(static_cast<const u8*>(mark) - skb->data));
}
inline void nlmsg_cancel(sk_buff* skb, nlmsghdr* nlh) { nlmsg_trim(skb, nlh); }

ORVEK_C_BEGIN
// Trace hook for every extended-ack message; no other effect.
void do_trace_netlink_extack(const char* msg);

// ---- Sockets ----
struct sock* __netlink_kernel_create(net* net, int unit, module* module, const netlink_kernel_cfg* cfg);
void netlink_kernel_release(struct sock* sk);
int netlink_unicast(struct sock* ssk, sk_buff* skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock* dsk, sk_buff* skb, void* data), void* filter_data);
int netlink_has_listeners(struct sock* sk, unsigned int group);
int netlink_set_err(struct sock* ssk, u32 portid, u32 group, int code);
int netlink_change_ngroups(struct sock* sk, unsigned int groups);
int __netlink_change_ngroups(struct sock* sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock* sk, unsigned int group);
int netlink_register_notifier(notifier_block* nb);
int netlink_unregister_notifier(notifier_block* nb);
bool __netlink_ns_capable(const netlink_skb_parms* nsp, user_namespace* ns, int cap);
bool netlink_ns_capable(const sk_buff* skb, user_namespace* ns, int cap);
bool netlink_capable(const sk_buff* skb, int cap);
bool netlink_net_capable(const sk_buff* skb, int cap);
// The namespace of the socket that sent a message to a kernel socket.
struct net* netlink_sender_net(const sk_buff* skb);
bool netlink_strict_get_check(sk_buff* skb);
void netlink_table_grab();
void netlink_table_ungrab();
void netlink_table_lock_shared();
void netlink_table_unlock_shared();
// The socket's port id, and whether it is a netlink kernel socket.
u32 nlk_portid(const struct sock* sk);
bool netlink_is_kernel(const struct sock* sk);

// For message-queue notification: the netlink socket of a socket file with
// a reference, ERR_PTR(-ENOTSOCK) for a file that is not a socket,
// ERR_PTR(-EINVAL) for another family.
struct sock* netlink_getsockbyfilp(file* filp);
// 0 attached, 1 retry, or a negative error (the buffer then freed).
int netlink_attachskb(struct sock* sk, sk_buff* skb, long* timeo, struct sock* ssk);
int netlink_sendskb(struct sock* sk, sk_buff* skb);
void netlink_detachskb(struct sock* sk, sk_buff* skb);

// ---- Requests, acknowledgements and dumps ----
int netlink_rcv_skb(sk_buff* skb, int (*cb)(sk_buff*, nlmsghdr*, netlink_ext_ack*));
void netlink_ack(sk_buff* in_skb, nlmsghdr* nlh, int err, const netlink_ext_ack* extack);
nlmsghdr* __nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int len, int flags);
int __netlink_dump_start(struct sock* ssk, sk_buff* skb, const nlmsghdr* nlh, netlink_dump_request* control);
int nlmsg_notify(struct sock* sk, sk_buff* skb, u32 portid, unsigned int group, int report, gfp_t flags);

// ---- Policy dumps ----
int netlink_policy_dump_add_policy(netlink_policy_dump_state** pstate, const nla_policy* policy,
                                   unsigned int maxtype);
int netlink_policy_dump_get_policy_idx(netlink_policy_dump_state* state, const nla_policy* policy,
                                       unsigned int maxtype);
bool netlink_policy_dump_loop(netlink_policy_dump_state* state);
int netlink_policy_dump_write(sk_buff* skb, netlink_policy_dump_state* state);
int netlink_policy_dump_attr_size_estimate(const nla_policy* pt);
int netlink_policy_dump_write_attr(sk_buff* skb, const nla_policy* pt, int nestattr);
void netlink_policy_dump_free(netlink_policy_dump_state* state);
ORVEK_C_END

inline int netlink_dump_start(struct sock* ssk, sk_buff* skb, const nlmsghdr* nlh, netlink_dump_request* control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}

// Puts a message header, or null without room for it and its payload.
inline nlmsghdr* nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    if (skb_tailroom(skb) < nlmsg_total_size(payload))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
// Marks the dump message interrupted when the data changed between parts.
inline void nl_dump_check_consistent(netlink_callback* cb, nlmsghdr* nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}
inline int nlmsg_unicast(struct sock* sk, sk_buff* skb, u32 portid)
{
    int err = netlink_unicast(sk, skb, portid, 1);
    return err > 0 ? 0 : err;
}
inline int nlmsg_multicast(struct sock* sk, sk_buff* skb, u32 portid, unsigned int group, gfp_t flags)
{
    NETLINK_CB(skb).dst_group = group;
    int err = netlink_broadcast(sk, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}

// ---- Extended-ack setters ----
inline void nl_set_err_msg(netlink_ext_ack* extack, const char* msg)
{
    do_trace_netlink_extack(msg);
    if (extack)
        extack->_msg = msg;
}
inline void nl_set_err_msg_attr_pol(netlink_ext_ack* extack, const nlattr* attr, const nla_policy* pol,
                                    const char* msg)
{
    do_trace_netlink_extack(msg);
    if (extack) {
        extack->_msg = msg;
        extack->bad_attr = attr;
        extack->policy = pol;
    }
}
inline void nl_set_err_msg_attr(netlink_ext_ack* extack, const nlattr* attr, const char* msg)
{
    do_trace_netlink_extack(msg);
    if (extack) {
        extack->_msg = msg;
        extack->bad_attr = attr;
    }
}
inline void nl_set_bad_attr(netlink_ext_ack* extack, const nlattr* attr)
{
    if (extack)
        extack->bad_attr = attr;
}
inline void nl_set_bad_attr_policy(netlink_ext_ack* extack, const nlattr* attr, const nla_policy* pol)
{
    if (extack) {
        extack->bad_attr = attr;
        extack->policy = pol;
    }
}
inline void nl_set_err_attr_missing(netlink_ext_ack* extack, const nlattr* nest, u16 type)
{
    if (extack) {
        extack->miss_nest = nest;
        extack->miss_type = type;
    }
}

}  // namespace orvek
