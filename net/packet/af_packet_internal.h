// Packet sockets' private records: the socket record, device memberships,
// fanout groups and their rollover state, the per-namespace socket list,
// and the calls the family's files share.
//
// Locking: po->hook_lock orders bind, hook registration and device events
// (a no-op on this single CPU, kept for the order it documents); the
// socket lock covers option changes; the namespace's sklist_lock covers
// the socket list, which the notifier and /proc read under RCU; the
// routing-netlink lock covers memberships and runs the notifier;
// fanout_mutex covers the group list and joins.
#pragma once

#include <orvek/atomic.h>
#include <orvek/completion.h>
#include <orvek/compiler.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/packet_abi.h>
#include <orvek/rculist.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/time.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

namespace orvek {

// The bytes of a version-3 ring block's header.
constexpr unsigned BLOCK_HEADER_LEN = 48;

// Bits of packet_socket::pkt_flags.
enum : unsigned {
    PKT_FLAG_ORIGDEV = 0,
    PKT_FLAG_AUXDATA = 1,
    PKT_FLAG_TX_HAS_OFF = 2,
    PKT_FLAG_TP_LOSS = 3,
    PKT_FLAG_RUNNING = 4,
    PKT_FLAG_PRESSURE = 5,
    PKT_FLAG_QDISC_BYPASS = 6,
};

// Receive-space classes.
enum { ROOM_NONE = 0, ROOM_LOW = 1, ROOM_NORMAL = 2 };

constexpr u32 PKT_RECV_TYPE_DEFAULT = 0xFFFFFFDFu;

struct packet_membership {
    packet_membership* next;
    int ifindex;
    u32 count;
    u16 type;
    u16 alen;
    unsigned char addr[32];
};

struct packet_rollover {
    int last_index;
    atomic_t rolled;
    atomic_t rolled_huge;
    atomic_t roll_failed;
    alignas(32) u32 flow_history[8];
};

struct packet_socket;

struct packet_fanout {
    struct net* group_net;
    u32 num_members;
    u32 max_members;
    u16 group_id;
    u8 group_mode;
    u8 group_flags;
    atomic_t rr_cur;  // the round-robin counter
    list_head list;   // in fanout_list
    refcount_t socket_refs;
    packet_type group_hook;
    struct bpf_prog* prog;  // RCU: the program of modes 6 and 7, or none
    struct sock* member_array[];  // max_members slots, num_members valid
};

// The blocks of a ring: a header of three words, then one address per
// block. Each block is contiguous (page allocator or virtual memory).
struct packet_pg_vec;
struct packet_free_work {
    delayed_work dw;
    struct sock* sk;
    packet_pg_vec* vec;
};
struct packet_pg_vec {
    packet_free_work* free_work;  // transmit rings with virtual-memory blocks, or none
    unsigned order;
    unsigned count;
    char* blocks[];
};

struct packet_socket;

// The version-3 receive block engine's state (in the receive ring).
// Changed under the receive queue's lock, by receivers and the timer.
struct prb_state {
    packet_pg_vec* block_vector;
    u32 feature_word;
    u32 state_hdrlen;
    u8 frozen;
    u8 stop_timer;
    u16 active_block;
    u16 private_size;
    u16 last_active_block;
    char* block_start;
    char* block_end;
    int block_size;
    u32 max_packet_len;
    u32 block_total;
    u64 next_sequence;
    char* previous;
    char* next_slot;
    sk_buff* current_skb;
    u16 retire_tov;
    u16 state_version;
    unsigned long retire_jiffies;
    timer retire_timer;
    packet_socket* owner;
};

// One ring of a socket (receive or transmit). Swapped under the ring
// queue's lock after every receiver has left; read by receivers under it.
struct packet_ring {
    packet_pg_vec* pg_vec;
    unsigned head;
    u32 frames_per_block;
    u32 frame_size;
    u32 last_frame;
    u32 block_order;
    u32 block_pages;
    u32 block_count;
    atomic_t pending;  // transmit ring: frames in flight
    unsigned long* owner_bitmap;  // versions 1 and 2 receive: frames being filled
    prb_state prb;                // version 3 receive
};

struct packet_rx_stats {
    u32 packets;
    u32 reset_only;
    u32 freezes;
};

// The socket record; starts with the generic sock.
struct packet_socket {
    struct sock sk;
    packet_fanout* fanout_group;  // fanout_mutex
    packet_rx_stats rx_stats;
    packet_ring rx_ring;  // pg_vec_lock; swapped under the ring queue's lock
    packet_ring tx_ring;  // pg_vec_lock
    int copy_threshold;
    spinlock_t hook_lock;  // bind, the protocol hook and its device (rx_hook, bound_*)
    mutex pg_vec_lock;     // ring set-up, mapping and ring transmission
    unsigned long pkt_flags;  // atomic bits; the ring-bound ones change under the socket lock
    int bound_ifindex;  // hook_lock; read without it
    u8 vnet_hdr_len;    // the socket lock
    be16 bound_proto;   // hook_lock
    packet_rollover* rollover_state;
    packet_membership* memberships;  // RTNL
    atomic_t map_count;
    int ring_version;  // the socket lock, while no ring is set up
    unsigned ring_hdrlen;
    unsigned ring_reserve;  // the socket lock, while no ring is set up
    unsigned ring_tstamp_flags;
    completion tx_done;  // signalled whenever a ring-sent buffer is released
    net_device* bound_dev;  // hook_lock
    packet_type rx_hook;    // hook_lock
    atomic_t drop_count;
    u32 recv_type_mask;
    list_head sklist_node;  // in the namespace's sklist
};

inline packet_socket* pkt_sk(struct sock* sk) { return reinterpret_cast<packet_socket*>(sk); }
inline bool packet_flag(const packet_socket* po, unsigned bit) { return test_bit(bit, &po->pkt_flags); }
inline void packet_flag_set(packet_socket* po, unsigned bit, bool on)
{
    if (on)
        set_bit(bit, &po->pkt_flags);
    else
        clear_bit(bit, &po->pkt_flags);
}

// The namespace's part: every packet socket of the namespace.
struct packet_net {
    mutex sklist_lock;
    list_head sklist;  // sklist_lock for writers; the notifier and /proc read under RCU
};
ORVEK_C_BEGIN
packet_net* packet_pernet(const struct net* net);
ORVEK_C_END

// The control area of a queued buffer: the address, whose first four bytes
// hold the original length until recvmsg replaces them.
struct packet_skb_cb {
    union {
        sockaddr_ll ll;
        u32 origlen;
    } sa;
};
static_assert(sizeof(packet_skb_cb) <= sizeof(sk_buff::cb));
inline packet_skb_cb* PACKET_SKB_CB(sk_buff* skb) { return reinterpret_cast<packet_skb_cb*>(skb->cb); }

ORVEK_C_BEGIN

extern proto packet_protocol;

// ---- Hooks (af_packet.cpp) ----
void __register_prot_hook(struct sock* sk);
void __unregister_prot_hook(struct sock* sk, bool sync);
int packet_do_bind(struct sock* sk, const char* name, int ifindex, be16 proto);
// The bytes of a frame the socket keeps: the filter result (0: drop), or
// res without a filter.
unsigned int packet_run_filter(sk_buff* skb, const struct sock* sk, unsigned int res);
int packet_mc_add(struct sock* sk, const packet_mreq* mreq);
int packet_mc_drop(struct sock* sk, const packet_mreq* mreq);

// ---- Receive (packet_rcv.cpp) ----
int packet_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_rcv_spkt(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_recvmsg(socket* sock, msghdr* msg, size_t len, int flags);
int __packet_rcv_has_room(packet_socket* po, sk_buff* skb);
// The space class, updating the pressure flag (used by fanout).
int packet_rcv_has_room(packet_socket* po, sk_buff* skb);
void __packet_rcv_try_clear_pressure(packet_socket* po);
u16 vlan_get_tci(sk_buff* skb, net_device* dev);
be16 vlan_get_protocol_dgram(sk_buff* skb);

// ---- Transmit (packet_tx.cpp) ----
int packet_sendmsg(socket* sock, msghdr* msg, size_t len);
int packet_sendmsg_spkt(socket* sock, msghdr* msg, size_t len);
int packet_xmit(packet_socket* po, sk_buff* skb);
void packet_parse_headers(sk_buff* skb, socket* sock);
// The transport offset from the data start found by walking an IPv4 or
// IPv6 header at the network header, with the transport protocol; false
// when the headers cannot be read.
bool packet_find_transport(const sk_buff* skb, int* thoff, u8* ipproto);

// ---- VIRTIO header (vnet_hdr.cpp) ----
int virtio_net_hdr_to_skb(sk_buff* skb, const virtio_net_hdr* hdr);
int virtio_net_hdr_from_skb(const sk_buff* skb, virtio_net_hdr* hdr);
// The header length a checksum request needs (send path step): raised to
// csum_start + csum_offset + 2 when smaller.
void packet_snd_vnet_fix_hdrlen(virtio_net_hdr* hdr);

// ---- Rings (ring.cpp, ring_rcv.cpp) ----
union ring_request_any {
    ring_request req;
    ring_request_v3 req3;
};
int packet_set_ring(struct sock* sk, ring_request_any* req, bool closing, bool tx_ring);
int packet_mmap(file* f, socket* sock, vm_area_struct* vma);
// The frame (versions 1, 2) at an index, or null past the ring.
void* packet_lookup_frame(const packet_ring* rb, unsigned position);
u32 __packet_get_status(const packet_socket* po, void* frame);
void __packet_set_status(packet_socket* po, void* frame, u32 status);
int tpacket_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
u32 tpacket_get_timestamp(const sk_buff* skb, timespec64* ts, unsigned flags);
bool packet_has_ring(const packet_socket* po);
// The page of a ring address, the ring vmalloc'ed or in the linear map.
page* pgv_to_page(const void* addr);
// The space class of a receive ring (the receive-queue lock held or not).
int packet_ring_has_room(const packet_socket* po);
// The version-3 engine (ring_v3.cpp).
void prb_init_ring(packet_socket* po, packet_pg_vec* vec, const ring_request_v3* req);
void prb_stop_timer_locked(prb_state* p);
int prb_has_room(const packet_socket* po);
// A slot for len bytes in the current block, or null (the queue lock held).
void* prb_lookup_slot(packet_socket* po, sk_buff* skb, unsigned len);
u32 prb_block_status(const char* block);
// The ring transmitter (ring_tx.cpp): the bytes sent or an error.
int tpacket_snd(packet_socket* po, msghdr* msg);
void tpacket_destruct_skb(sk_buff* skb);
// The deferred free of a closed socket's transmit ring whose buffers live.
void packet_free_pg_vec_work(work_struct* work);
void free_pg_vec(packet_pg_vec* v);
// Shared with the single-buffer send (packet_tx.cpp).
unsigned packet_ll_reserved_space(const net_device* dev);
bool packet_dev_validate_header(const net_device* dev, const char* ll_header, unsigned len);
bool packet_extra_vlan_len_allowed(const net_device* dev, sk_buff* skb);
net_device* packet_cached_dev_get(packet_socket* po);

// ---- Fanout (fanout.cpp) ----
int fanout_add(struct sock* sk, u16 id, u16 type_flags, u32 max_members);
void fanout_link(struct sock* sk, packet_socket* po);
void fanout_unlink(struct sock* sk, packet_socket* po);
packet_fanout* fanout_release(struct sock* sk);
void fanout_release_data(packet_fanout* f);
int fanout_set_data(packet_socket* po, sockptr_t data, unsigned len);
bool match_fanout_group(packet_type* ptype, struct sock* sk);

// ---- Options (packet_opts.cpp) ----
int packet_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int packet_getsockopt(socket* sock, int level, int optname, char __user* optval, int __user* optlen);

ORVEK_C_END

}  // namespace orvek
