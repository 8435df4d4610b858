// Routing netlink: the RTNL mutex that serialises every change of the
// network configuration, the table of request handlers by family and
// message type, the senders that use a namespace's rtnetlink socket, the
// link-kind and address-family registries, and the link messages.
//
// Locking: the RTNL is taken inside pernet_ops_rwsem, never the other way
// round. The handler table is read under RCU and changed under RTNL; a
// record is never changed once published. The kind registry is read and
// changed under RTNL; the family list is changed under RTNL and read under
// RTNL or RCU.
#pragma once

#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct net;
struct net_device;
struct netlink_callback;
struct netlink_ext_ack;
struct nla_policy;
struct nlattr;
struct nlmsghdr;
struct sk_buff;
struct sock;
struct dst_entry;

using rtnl_doit_func = int (*)(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
using rtnl_dumpit_func = int (*)(sk_buff* skb, netlink_callback* cb);

// Handler flags.
constexpr u32 RTNL_HANDLER_UNLOCKED = 1;  // the request handler runs without RTNL
constexpr u32 RTNL_HANDLER_BULK_DEL = 2;  // the request handler takes bulk deletions

constexpr int RTNL_FAMILY_MAX = 129;

// One family's handlers of one message type; immutable once published.
struct rtnl_msg_handler {
    rtnl_doit_func request_fn;
    rtnl_dumpit_func dump_fn;
    ::orvek::module* owner;
    u32 flags;
    rcu_head rcu;
};

// An entry of a table given to __rtnl_register_many.
struct rtnl_handler_spec {
    ::orvek::module* owner;
    int protocol;
    int msgtype;
    rtnl_doit_func request_fn;
    rtnl_dumpit_func dump_fn;
    unsigned int flags;
};

// A link kind ("dummy", "vlan", ...). Only the list link and, when the
// kind creates devices and has none, delete_link_dev are written by the
// registry.
struct rtnl_link_ops {
    list_head list;
    const char* kind_name;
    size_t private_size;
    net_device* (*alloc_link_dev)(nlattr* tb[], const char* ifname, unsigned char name_assign_type,
                                  unsigned int num_tx_queues, unsigned int num_rx_queues);
    void (*setup_link_dev)(net_device* dev);
    bool refund_on_exit;
    unsigned int max_attr;
    const nla_policy* attr_policy;
    int (*check_attrs)(nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
    int (*create_link_dev)(struct net* link_net, net_device* dev, nlattr* tb[], nlattr* data[],
                           netlink_ext_ack* extack);
    int (*change_link_dev)(net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
    void (*delete_link_dev)(net_device* dev, list_head* head);
    size_t (*link_info_size)(const net_device* dev);
    int (*put_link_info)(sk_buff* skb, const net_device* dev);
    size_t (*kind_xstats_size)(const net_device* dev);
    int (*put_kind_xstats)(sk_buff* skb, const net_device* dev);
    unsigned int (*default_tx_queues)();
    unsigned int (*default_rx_queues)();
    unsigned int slave_max_attr;
    const nla_policy* slave_attr_policy;
    int (*change_slave)(net_device* master, net_device* dev, nlattr* tb[], nlattr* data[],
                        netlink_ext_ack* extack);
    size_t (*slave_info_size)(const net_device* master, const net_device* dev);
    int (*put_slave_info)(sk_buff* skb, const net_device* master, const net_device* dev);
    struct net* (*lower_link_net)(const net_device* dev);
    size_t (*link_xstats_size)(const net_device* dev, int attr);
    int (*put_link_xstats)(sk_buff* skb, const net_device* dev, int* prividx, int attr);
};

// The parse buffers of link requests hold this many entries (plus one).
constexpr unsigned RTNL_MAX_TYPE = 50;
constexpr unsigned RTNL_SLAVE_MAX_TYPE = 46;

// One address family's hooks into link messages.
struct rtnl_af_ops {
    list_head list;
    int family;
    int (*put_link_af)(sk_buff* skb, const net_device* dev, u32 ext_filter_mask);
    size_t (*link_af_size)(const net_device* dev, u32 ext_filter_mask);
    int (*check_link_af)(const net_device* dev, const nlattr* attr, netlink_ext_ack* extack);
    int (*apply_link_af)(net_device* dev, const nlattr* attr, netlink_ext_ack* extack);
    int (*put_stats_af)(sk_buff* skb, const net_device* dev);
    size_t (*stats_af_size)(const net_device* dev);
};

ORVEK_C_BEGIN
// Start-up (an initcall): the per-namespace sockets, the device notifier
// and the core handlers. Panics when the sockets cannot be had.
int rtnetlink_init();

// ---- The RTNL ----
void rtnl_lock();
// 0, or -EINTR when a fatal signal came while waiting.
int rtnl_lock_killable();
bool rtnl_trylock();
// Releases the RTNL through the device core's unregistration run, so that
// devices queued for unregistration under the lock finish.
void rtnl_unlock();
// Releases the RTNL without that run, then frees the deferred buffers.
void __rtnl_unlock();
bool rtnl_is_locked();
// Puts the chain head..tail (linked through next) off to be freed after
// the RTNL is released. Caller holds RTNL.
void rtnl_kfree_skbs(sk_buff* head, sk_buff* tail);
// Drops a reference; true with RTNL held when it was the last.
bool refcount_dec_and_rtnl_lock(refcount_t* r);

// ---- Handler registration ----
void rtnl_register(int protocol, int msgtype, rtnl_doit_func request_fn, rtnl_dumpit_func dump_fn,
                   unsigned int flags);
[[nodiscard]] int rtnl_register_module(::orvek::module* owner, int protocol, int msgtype, rtnl_doit_func request_fn,
                                       rtnl_dumpit_func dump_fn, unsigned int flags);
[[nodiscard]] int __rtnl_register_many(const rtnl_handler_spec* handlers, int n);
int rtnl_unregister(int protocol, int msgtype);
void __rtnl_unregister_many(const rtnl_handler_spec* handlers, int n);
void rtnl_unregister_all(int protocol);

// ---- Sending through a namespace's rtnetlink socket ----
void rtnl_notify(sk_buff* skb, struct net* net, u32 pid, u32 group, const nlmsghdr* nlh, gfp_t flags);
int rtnl_unicast(sk_buff* skb, struct net* net, u32 pid);
void rtnl_set_sk_err(struct net* net, u32 group, int error);
int rtnetlink_send(sk_buff* skb, struct net* net, u32 pid, unsigned int group, int echo);

// ---- Namespace access checks ----
// The namespace the socket's namespace knows by netnsid, with a reference:
// -EINVAL when there is none, -EACCES without CAP_NET_ADMIN over it.
struct net* rtnl_get_net_ns_capable(struct sock* sk, int netnsid);
bool rtnl_dev_link_net_capable(const net_device* dev, struct net* net);

// ---- Kinds and families ----
[[nodiscard]] int __rtnl_link_register(rtnl_link_ops* ops);
[[nodiscard]] int rtnl_link_register(rtnl_link_ops* ops);
void __rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);
const rtnl_link_ops* rtnl_link_kind_find(const char* kind);
void rtnl_af_register(rtnl_af_ops* ops);
void rtnl_af_unregister(rtnl_af_ops* ops);
const rtnl_af_ops* rtnl_af_lookup(int family);
// Whether a device of that kind may return to the initial namespace when
// its namespace is dismantled (devices without a kind always may).
bool rtnl_link_refund_allowed(const net_device* dev);

// ---- Route attributes used by the families' route messages ----
// The shortest route message: a netlink header and an rtmsg.
constexpr int RTM_MSG_MIN = NLMSG_HDRLEN + int(sizeof(rtmsg));
// Attribute 12: the entry's cache information (32 bytes).
int rtnl_put_cacheinfo(sk_buff* skb, dst_entry* dst, u32 id, long expires, u32 error);
// Nest 8 with the non-zero metrics of a 17-value array (the congestion-control
// key by its algorithm's name); 0 and nothing put for the shared default
// block, or when no metric is put.
int rtnetlink_put_metrics(sk_buff* skb, u32* metrics);

// ---- Link messages ----
int rtnl_fill_ifinfo(sk_buff* skb, net_device* dev, struct net* src_net, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask, u32 event, int* new_nsid, int new_ifindex,
                     int tgt_netnsid, gfp_t gfp);
size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask);
void rtmsg_ifinfo(int type, net_device* dev, unsigned int change, gfp_t flags, u32 portid, const nlmsghdr* nlh);
sk_buff* rtmsg_ifinfo_build_skb(int type, net_device* dev, unsigned int change, u32 event, gfp_t flags,
                                int* new_nsid, int new_ifindex, u32 portid, const nlmsghdr* nlh);
void rtmsg_ifinfo_send(sk_buff* skb, net_device* dev, gfp_t flags, u32 portid, const nlmsghdr* nlh);
void rtmsg_ifinfo_newnet(int type, net_device* dev, unsigned int change, gfp_t flags, int* new_nsid,
                         int new_ifindex);
int nla_put_ifalias(sk_buff* skb, net_device* dev);
int rtnl_getlink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);

// Multicasts the device's offloaded-statistics state to the statistics
// group.
void rtnl_offload_xstats_notify(net_device* dev);

// ---- Bridge databases and ports ----
// The defaults over the device's own address lists (Ethernet devices).
int ndo_dflt_fdb_add(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid);
int ndo_dflt_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int* idx);
int ndo_dflt_bridge_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask, int (*vlan_fill)(sk_buff*, net_device*, u32));
// Multicasts one FDB entry of the device (RTM_NEWNEIGH or RTM_DELNEIGH as
// type, marked self) to the neighbour group, in atomic context; a failure
// is reported to the group's listeners.
void rtnl_fdb_notify(net_device* dev, const u8* addr, u16 vid, int type, u16 ndm_state);
// Multicasts the device's bridge-port state, as its bridge_getlink fills
// it, to the link group in atomic context: 0 when sent or when the device
// puts nothing or has no such operation; -ENOMEM or the fill's error
// otherwise, also reported to the group's listeners.
int rtnl_bridge_notify(net_device* dev);

// ---- Link requests ----
// The namespace attribute 19 (process) or 28 (file) names, else src_net;
// with a reference.
struct net* rtnl_link_get_net(struct net* src_net, nlattr* tb[]);
// A new, unregistered device of the kind with the request's settings.
net_device* rtnl_create_link(struct net* net, const char* ifname, unsigned char name_assign_type,
                             const rtnl_link_ops* ops, nlattr* tb[], netlink_ext_ack* extack);
// The first flag change and announcement of a new device.
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm, u32 portid, const nlmsghdr* nlh);
// For a kind whose data nests a peer's link header and attributes: parses
// the attributes behind the header into tb (IFLA_MAX + 1) with the link
// policy. -EINVAL for a nest shorter than the header or a negative index.
int rtnl_nla_parse_ifinfomsg(nlattr** tb, const nlattr* nla_peer, netlink_ext_ack* extack);
// Deletes the device through its kind: -EOPNOTSUPP when it cannot.
int rtnl_delete_link(net_device* dev, u32 portid, const nlmsghdr* nlh);
int rtnl_dump_ifinfo(sk_buff* skb, netlink_callback* cb);
ORVEK_C_END

// Sends group a notification that fill(skb) puts into a buffer of size
// bytes (0 or an error), echoing nlh to portid; a failure, or a size that
// proves short, is the group's error.
template <typename Fill>
void rtnl_notify_fill(struct net* net, size_t size, gfp_t gfp, u32 portid, u32 group, const nlmsghdr* nlh, Fill fill)
{
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(size, gfp);
    if (!skb)
        goto errout;
    err = fill(skb);
    if (err < 0) {
        // The buffer is sized for every message of the kind.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, portid, group, nlh, gfp);
    return;
errout:
    rtnl_set_sk_err(net, group, err);
}

}  // namespace orvek
