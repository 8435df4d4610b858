// The netlink core's private records: the socket, the protocol table and
// the calls its files share.
#pragma once

#include <orvek/mutex.h>
#include <orvek/netlink.h>
#include <orvek/rhashtable.h>
#include <orvek/sock.h>
#include <orvek/wait.h>

// netlink_sock begins with a sock, which is not a standard-layout record;
// both compilers lay it out as a plain one, so the offsets the hash and
// the lists take of its members are well defined here.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace orvek {

// netlink_sock::flags bits.
enum : unsigned {
    NETLINK_F_KERNEL_SOCKET = 0,
    NETLINK_F_RECV_PKTINFO = 1,
    NETLINK_F_BROADCAST_SEND_ERROR = 2,
    NETLINK_F_RECV_NO_ENOBUFS = 3,
    NETLINK_F_LISTEN_ALL_NSID = 4,
    NETLINK_F_CAP_ACK = 5,
    NETLINK_F_EXT_ACK = 6,
    NETLINK_F_STRICT_CHK = 7,
};
// netlink_sock::state bits.
constexpr unsigned NETLINK_S_CONGESTED = 0;

// The hash key: namespace and port id, 8 bytes.
struct netlink_compare_arg {
    net* pnet;
    u32 portid;
};
static_assert(sizeof(netlink_compare_arg) == 8);

struct netlink_sock {
    struct sock sk;
    unsigned long flags;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 subscriptions;
    u32 ngroups;
    unsigned long* groups;
    unsigned long state;
    size_t max_recvmsg_len;
    waitqueue_head wait;
    bool bound;
    bool cb_running;      // nl_cb_mutex; read without it to restart a dump
    int dump_done_errno;  // nl_cb_mutex
    netlink_callback cb;  // nl_cb_mutex: the running dump
    struct mutex nl_cb_mutex;  // the socket's dump, one step at a time
    struct mutex* dump_cb_mutex;  // the protocol's, held around each dump callback, or null
    void (*netlink_rcv)(sk_buff* skb);
    int (*netlink_bind)(net* net, int group);
    void (*netlink_unbind)(net* net, int group);
    void (*netlink_release)(struct sock* sk, unsigned long* groups);
    ::orvek::module* module;
    netlink_compare_arg key;
    rhash_head node;
    list_head mc_node;  // on the protocol's multicast list
    rcu_callback rcu;
};

inline netlink_sock* nlk_sk(const struct sock* sk)
{
    return reinterpret_cast<netlink_sock*>(const_cast<struct sock*>(sk));
}

struct listeners {
    rcu_callback rcu;
    unsigned long masks[];
};

struct netlink_protocol_entry {
    rhashtable hash;
    list_head mc_list;
    listeners* listeners_;  // RCU
    unsigned int flags;
    unsigned int groups;
    struct mutex* cb_mutex;
    ::orvek::module* module;
    int (*bind)(net* net, int group);
    void (*unbind)(net* net, int group);
    void (*release)(struct sock* sk, unsigned long* groups);
    int registered;
};

extern netlink_protocol_entry* netlink_protocol_table;
// The count of protocol-16 sockets being released, and its waiters (the
// generic registry's unregistration waits for 0).
extern atomic_t genl_sk_destroy_count;
extern waitqueue_head genl_sk_destroy_waitq;
extern const rhashtable_params netlink_rhashtable_params;

inline size_t NLGRPSZ(unsigned x) { return ((x + 31) / 32) * 4; }
inline size_t NLGRPLONGS(unsigned x) { return NLGRPSZ(x) / sizeof(unsigned long); }

// Runs one step of a running dump; lock_taken when nl_cb_mutex is held.
int netlink_dump(struct sock* sk, bool lock_taken);
// Copies a message to the namespace's taps.
void __netlink_deliver_tap(net* net, sk_buff* skb);
// Looks a bound socket up by namespace, protocol and port id, with a
// reference, or null.
struct sock* netlink_lookup(net* net, int protocol, u32 portid);
// Queues a buffer to a user socket (taps, receive queue, data ready).
int __netlink_sendskb(struct sock* sk, sk_buff* skb);
// Takes the buffer's true size on the socket's receive memory.
void netlink_skb_set_owner_r(sk_buff* skb, struct sock* sk);
// The taps' and listing's per-namespace start-up (af_netlink_diag.cpp).
int netlink_tap_init();
// The BPF iterator target "netlink" over the same walk as the listing.
int netlink_bpf_iter_register();

}  // namespace orvek
