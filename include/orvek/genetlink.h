// Generic netlink: families of small control interfaces multiplexed over
// netlink protocol 16, each with a numeric id, its operations, policies
// and multicast groups, and the helpers that build and send their messages.
//
// Locking: genl_cb_rwsem (read around every received buffer, write for
// registration), then the global mutex (genl_lock, around every handler of
// a family without parallel_ops), then the netlink table lock.
#pragma once

#include <orvek/compiler.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct module;

// Validate flags of an operation.
constexpr u8 GENL_DONT_VALIDATE_STRICT = 0x1;
constexpr u8 GENL_DONT_VALIDATE_DUMP = 0x2;
constexpr u8 GENL_DONT_VALIDATE_DUMP_STRICT = 0x4;
// Multicast group flags.
constexpr u8 GENL_MCAST_CAP_NET_ADMIN = 0x1;
constexpr u8 GENL_MCAST_CAP_SYS_ADMIN = 0x2;

struct genl_multicast_group {
    char name[GENL_NAMSIZ];
    u8 flags;
};

struct genl_family;
struct genl_split_ops;

struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    const genl_family* family;
    const nlmsghdr* nlhdr;
    genlmsghdr* genlhdr;
    nlattr** attrs;
    ::orvek::net* _net;
    void* user_ptr[2];
    netlink_ext_ack* extack;
};

struct genl_ops {
    int (*doit)(sk_buff* skb, genl_info* info);
    int (*start)(netlink_callback* cb);
    int (*dumpit)(sk_buff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    const nla_policy* policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_small_ops {
    int (*doit)(sk_buff* skb, genl_info* info);
    int (*dumpit)(sk_buff* skb, netlink_callback* cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_split_ops {
    union {
        struct {
            int (*pre_doit)(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
            int (*doit)(sk_buff* skb, genl_info* info);
            void (*post_doit)(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
        };
        struct {
            int (*start)(netlink_callback* cb);
            int (*dumpit)(sk_buff* skb, netlink_callback* cb);
            int (*done)(netlink_callback* cb);
        };
    };
    const nla_policy* policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_family {
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    bool netnsok : 1;
    bool parallel_ops : 1;
    u8 n_ops;
    u8 n_small_ops;
    u8 n_split_ops;
    u8 n_mcgrps;
    u8 resv_start_op;
    const nla_policy* policy;
    int (*pre_doit)(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
    void (*post_doit)(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
    const genl_ops* ops;
    const genl_small_ops* small_ops;
    const genl_split_ops* split_ops;
    const genl_multicast_group* mcgrps;
    ::orvek::module* module;
    int id;
    unsigned int mcgrp_offset;
};

// Allocated per dump: the selected operation and the request.
struct genl_dumpit_info {
    genl_split_ops op;
    genl_info info;
};

inline const genl_dumpit_info* genl_dumpit_info_of(netlink_callback* cb)
{
    return static_cast<const genl_dumpit_info*>(cb->data);
}
inline const genl_info* genl_info_dump(netlink_callback* cb) { return &genl_dumpit_info_of(cb)->info; }
inline ::orvek::net* genl_info_net(const genl_info* info) { return info->_net; }

// The walk over a family's commands (both forms of each).
struct genl_op_iter {
    const genl_family* family;
    genl_split_ops doit;
    genl_split_ops dumpit;
    int cmd_idx;
    int entry_idx;
    u32 cmd;
    u8 flags;
};

ORVEK_C_BEGIN
int genl_register_family(genl_family* family);
int genl_unregister_family(const genl_family* family);
void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd);
void genl_notify(const genl_family* family, sk_buff* skb, genl_info* info, u32 group, gfp_t flags);
int genlmsg_multicast_allns(const genl_family* family, sk_buff* skb, u32 portid, unsigned int group);
void genl_lock();
void genl_unlock();
// The generic socket of a namespace, or null before it exists.
struct sock* genl_sock_of(const ::orvek::net* net);
// The operation walk: init, then next until it returns false.
bool genl_op_iter_init(const genl_family* family, genl_op_iter* iter);
bool genl_op_iter_next(genl_op_iter* iter);
int genl_op_iter_idx(const genl_op_iter* iter);
// The do or dump form of a command: 0 or -ENOENT.
int genl_get_cmd(u32 cmd, u8 flag, const genl_family* family, genl_split_ops* op);
ORVEK_C_END

inline sk_buff* genlmsg_new(size_t payload, gfp_t flags) { return nlmsg_new(size_t(GENL_HDRLEN) + payload, flags); }
inline void genlmsg_end(sk_buff* skb, void* hdr)
{
    nlmsg_end(skb, reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void genlmsg_cancel(sk_buff* skb, void* hdr)
{
    if (hdr)
        nlmsg_cancel(skb, reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void* genlmsg_put_reply(sk_buff* skb, genl_info* info, const genl_family* family, int flags, u8 cmd)
{
    return genlmsg_put(skb, info->snd_portid, info->snd_seq, family, flags, cmd);
}
inline int genlmsg_unicast(::orvek::net* net, sk_buff* skb, u32 portid)
{
    return nlmsg_unicast(genl_sock_of(net), skb, portid);
}
inline int genlmsg_reply(sk_buff* skb, genl_info* info) { return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid); }
inline int genlmsg_multicast_netns(const genl_family* family, ::orvek::net* net, sk_buff* skb, u32 portid,
                                   unsigned int group, gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return -EINVAL;
    return nlmsg_multicast(genl_sock_of(net), skb, portid, family->mcgrp_offset + group, flags);
}
inline bool genl_has_listeners(const genl_family* family, ::orvek::net* net, unsigned int group)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return false;
    struct sock* sk = genl_sock_of(net);
    return sk && netlink_has_listeners(sk, family->mcgrp_offset + group) != 0;
}

}  // namespace orvek
