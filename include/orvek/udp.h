// UDP sockets: the udp_sock record, the port tables through which UDP and
// UDP-Lite sockets are found (primary by local port, secondary by local
// address and port), port binding and the receive lookup.
//
// Locking: a socket enters and leaves the tables with bottom halves
// disabled under its primary slot's lock; the secondary slot's lock nests
// inside it. Readers walk both tables under RCU; sockets in the tables are
// freed only after a grace period.
#pragma once

#include <concepts>

#include <orvek/atomic.h>
#include <orvek/checksum.h>
#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/inet_sock.h>
#include <orvek/jump_label.h>
#include <orvek/l3mdev.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/netdev_features.h>
#include <orvek/netdevice.h>
#include <orvek/poll.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/sockptr.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/udp_abi.h>

namespace orvek {

struct dst_entry;
struct file;
struct seq_file;
struct seq_operations;
struct socket;

// The UDP header.
struct udphdr {
    be16 source;
    be16 dest;
    be16 len;
    u16 check;
};
static_assert(sizeof(udphdr) == 8);
constexpr unsigned UDP_HLEN = sizeof(udphdr);

inline udphdr* udp_hdr(const sk_buff* skb) { return reinterpret_cast<udphdr*>(skb_transport_header(skb)); }

// Socket option levels and the UDP options.
constexpr int SOL_UDP = 17, SOL_UDPLITE = 136;
constexpr int UDP_CORK = 1, UDP_ENCAP = 100,
              UDP_NO_CHECK6_TX = 101, UDP_NO_CHECK6_RX = 102, UDP_SEGMENT = 103, UDP_GRO = 104;
// UDP_ENCAP values.
constexpr int UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_L2TPINUDP = 3;
// Most segments one offloaded send may become.
constexpr unsigned UDP_MAX_SEGMENTS = 128;

// Bits of udp_sock::udp_flags.
enum udp_flags : unsigned {
    UDP_FLAGS_CORKFLAG = 0,
    UDP_FLAGS_NO_CHECK6_TX = 1,
    UDP_FLAGS_NO_CHECK6_RX = 2,
    UDP_FLAGS_GRO_ENABLED = 3,
    UDP_FLAGS_ACCEPT_FRAGLIST = 4,
    UDP_FLAGS_ACCEPT_L4 = 5,
    UDP_FLAGS_ENCAP_ENABLED = 6,
    UDP_FLAGS_UDPLITE_SEND_CC = 7,
    UDP_FLAGS_UDPLITE_RECV_CC = 8,
};

// One UDP or UDP-Lite socket. udp_port_hash is the local port,
// udp_portaddr_hash the secondary hash of the bound address and port, and
// udp_portaddr_node the link of the secondary slot (the primary slot uses
// the sock's sk_node).
struct udp_sock {
    inet_sock inet;
    u16 udp_port_hash;
    u16 udp_portaddr_hash;
    hlist_node udp_portaddr_node;
    unsigned long udp_flags;
    int pending_family;
    u8 encap_type;
    u16 len;
    u16 gso_size;
    u16 pcslen;
    u16 pcrlen;
    int (*encap_rcv)(struct sock* sk, sk_buff* skb);
    void (*encap_err_rcv)(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload);
    int (*encap_err_lookup)(struct sock* sk, sk_buff* skb);
    void (*encap_destroy)(struct sock* sk);
    sk_buff* (*gro_receive)(struct sock* sk, list_head* head, sk_buff* skb);
    int (*gro_complete)(struct sock* sk, sk_buff* skb, int nhoff);
    sk_buff_head reader_queue;
    int forward_deficit;
    int forward_threshold;
};

inline udp_sock* udp_sk(const struct sock* sk) { return const_cast<udp_sock*>(reinterpret_cast<const udp_sock*>(sk)); }
// The receive memory still charged for queued datagrams (what was freed
// but not yet returned excluded).
// Whether datagrams wait in the readers' own queue (the protocols'
// rx_queue_ready).
inline bool udp_rx_queue_ready(const struct sock* sk) { return !skb_queue_empty_lockless(&udp_sk(sk)->reader_queue); }
inline int udp_rqueue_get(const struct sock* sk) { return sk_rmem_alloc_get(sk) - READ_ONCE(udp_sk(sk)->forward_deficit); }
inline bool udp_test_bit(udp_flags bit, const struct sock* sk) { return test_bit(bit, &udp_sk(sk)->udp_flags); }
inline void udp_set_bit(udp_flags bit, struct sock* sk) { set_bit(bit, &udp_sk(sk)->udp_flags); }
inline void udp_clear_bit(udp_flags bit, struct sock* sk) { clear_bit(bit, &udp_sk(sk)->udp_flags); }
// The socket of a secondary-table (address and port) chain entry.
inline struct sock* udp_portaddr_owner(hlist_node* n)
{
    return reinterpret_cast<struct sock*>(owner_of<&udp_sock::udp_portaddr_node>(n));
}
// The socket of a chain entry of the primary table or, with secondary, of
// the secondary table.
inline struct sock* udp_slot_owner(hlist_node* n, bool secondary)
{
    return secondary ? udp_portaddr_owner(n) : sk_of_node(n);
}
// Whether a socket of the socket's reuseport group is connected.
inline bool reuseport_has_conns(struct sock* sk)
{
    rcu_read_guard g;
    sock_reuseport* reuse = rcu_dereference(sk->sk_reuseport_cb);
    return reuse && reuse->has_connected;
}

// One slot of a UDP table: its sockets and their count. lock is taken with
// bottom halves off; binding, rehashing and unhashing take a secondary
// slot's lock inside the primary slot's.
struct udp_hslot {
    hlist_head head;  // lock for changes and for the bind and listing walks; lookups walk it under RCU
    int count;        // lock for writes; the receive paths and the bind shortcut read it unlocked as a hint
    [[no_unique_address]] spinlock_t lock;  // head and count
};
// A table entry (a primary and a secondary slot) is 16 bytes on the board.
static_assert(sizeof(void*) != 4 || 2 * sizeof(udp_hslot) == 16);

// The primary table (mask + 1 slots by port) and the secondary table
// (mask + 1 slots by address and port) of one protocol, in one allocation:
// hash2 starts right after the last primary slot.
struct udp_table {
    udp_hslot* hash;
    udp_hslot* hash2;
    unsigned int mask;
    unsigned int log;
};

// The primary slot of port num (host order) in a table of mask + 1 slots.
inline u32 udp_hashslot_index(const net* net, unsigned int num, unsigned int mask)
{
    return (num + net->hash_mix) & mask;
}

// A primary slot holding more sockets than this is searched through the
// secondary table when the binder has a specific address; the early
// demultiplexer scans no longer multicast slot.
constexpr int UDP_SLOT_SHORTCUT_MIN = 10;
constexpr unsigned UDP_HTABLE_SIZE_MIN = 128;
constexpr unsigned UDP_HTABLE_SIZE_MAX = 65536;
// The size of the port map of one primary slot walk (ports per slot).
constexpr unsigned UDP_PORTMAP_BITS = 65536 / UDP_HTABLE_SIZE_MIN;

// ---- Steps both families take ----

// The UDP-tunnel segmentation kinds (without and with outer checksum).
constexpr u32 UDP_GSO_TUNNEL_TYPES = SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM;

// Whether a GSO datagram is of a kind the socket does not take whole (L4
// or fragment-list aggregates it did not ask for, or, with encap_on, a
// non-tunnel aggregate for its encapsulation handler): it is segmented first.
inline bool udp_unexpected_gso(struct sock* sk, const sk_buff* skb, bool encap_on)
{
    if (!skb_is_gso(skb))
        return false;
    u32 type = skb_shinfo(skb)->gso_type;
    if ((type & SKB_GSO_UDP_L4) && !udp_test_bit(UDP_FLAGS_ACCEPT_L4, sk))
        return true;
    if ((type & SKB_GSO_FRAGLIST) && !udp_test_bit(UDP_FLAGS_ACCEPT_FRAGLIST, sk))
        return true;
    return encap_on && READ_ONCE(udp_sk(sk)->encap_rcv) && !(type & UDP_GSO_TUNNEL_TYPES);
}

// What the checksum of an outgoing datagram asks of a family: its record's
// members, filled by the family for one datagram's addresses.
template <typename Family>
concept udp_csum_fields = requires(const Family& family, unsigned len, __wsum sum) {
    // The field a device or segmenter completes for a datagram of len
    // bytes: the pseudo-header's uncomplemented sum.
    { family.pseudo_field(len) } -> std::same_as<u16>;
    // The checksum field of a datagram of len bytes whose data sum is sum.
    { family.final_field(len, sum) } -> std::same_as<u16>;
};

// The checksum of an outgoing datagram of len bytes whose sum the device
// would complete (either family): primed in the header with the family's
// pseudo-header field for one buffer, summed here over chained ones, as
// hardware sums one buffer.
template <udp_csum_fields Family> void udp_hwcsum_outgoing(sk_buff* skb, int len, const Family& family)
{
    int offset = skb_transport_offset(skb);
    udphdr* uh = udp_hdr(skb);
    if (!skb_has_frag_list(skb)) {
        // The device completes the sum from the header on.
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        skb->ip_summed = CHECKSUM_PARTIAL;
        uh->check = family.pseudo_field(unsigned(len));
        return;
    }
    __wsum csum = 0;
    int hlen = len;
    for (sk_buff* frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
        csum = csum_add(csum, frag->csum);
        hlen -= int(frag->len);
    }
    uh->check = 0;
    csum = skb_checksum(skb, offset, hlen, csum);
    skb->ip_summed = CHECKSUM_NONE;
    uh->check = family.final_field(unsigned(len), csum);
}

// The first socket of the secondary slot of hash2 (an address's port
// hash), or null (RCU).
inline struct sock* udp_hash2_first(const udp_table* table, unsigned int hash2)
{
    hlist_node* n = rcu_dereference(table->hash2[hash2 & table->mask].head.first);
    return n ? udp_portaddr_owner(n) : nullptr;
}

// The interfaces early demultiplexing matches a datagram from dev against:
// the device, or for an L3 slave its master with the slave as sdif.
inline void udp_demux_ifindexes(const net_device* dev, int* dif, int* sdif)
{
    *dif = dev->ifindex;
    *sdif = 0;
    if (netif_is_l3_slave(dev)) {
        *sdif = *dif;
        *dif = l3mdev_master_ifindex_rcu(dev);
    }
}

// Whether a socket bound to bound_dev_if (0: none) takes a datagram that
// arrived on dif through the layer-3 slave sdif (0: none); an unbound
// socket takes one through a slave only when the namespace says so.
inline bool udp_sk_bound_dev_eq(const net* net, int bound_dev_if, int dif, int sdif)
{
    if (!bound_dev_if)
        return !sdif || READ_ONCE(net->ipv4.sysctl_udp_l3mdev_accept);
    return bound_dev_if == dif || bound_dev_if == sdif;
}

// The checksum of an outgoing datagram of len bytes that carries one
// (either family, udp_hwcsum_outgoing's fields): primed for segmentation,
// the outer sum of a datagram whose inner sum the device completes (local
// checksum offload), or primed for the device.
template <udp_csum_fields Family> void udp_set_csum_with(sk_buff* skb, int len, const Family& family)
{
    udphdr* uh = udp_hdr(skb);
    if (skb_is_gso(skb)) {
        uh->check = family.pseudo_field(unsigned(len));
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // Local checksum offload: the outer sum follows from the inner
        // pseudo-sum the device completes.
        uh->check = 0;
        int start = skb_checksum_start_offset(skb);
        __wsum inner = ~csum_partial(skb->data + start + skb->csum_offset, 2, 0);
        __wsum csum =
            csum_partial(skb_transport_header(skb), int(skb->data + start - skb_transport_header(skb)), inner);
        uh->check = family.final_field(unsigned(len), csum);
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = family.pseudo_field(unsigned(len));
    }
}

// What finding a datagram's socket on the secondary table asks of a
// family: its record's members, filled by the family for one datagram.
template <typename Family>
concept udp_lookup_family = requires(const Family& family, struct sock* sk) {
    // The score a socket must beat to be chosen.
    { Family::initial_badness } -> std::convertible_to<int>;
    { family.net } -> std::convertible_to<const net*>;
    // The secondary slot of the destination address (and port).
    { family.slot() } -> std::same_as<udp_hslot*>;
    // How well sk matches the datagram: -1 not at all, higher is better.
    { family.score(sk) } -> std::same_as<int>;
    // The member of sk's reuse-port group the datagram goes to: null for
    // none, an error pointer when the group refuses it.
    { family.reuseport(sk) } -> std::same_as<struct sock*>;
    // The same datagram looked up at the wildcard address.
    { family.wildcard() } -> std::same_as<Family>;
    // Whether the lookup is on the namespace's own UDP table, and the
    // choice of its BPF socket lookup there (null for none).
    { family.own_table() } -> std::convertible_to<bool>;
    { family.sk_lookup() } -> std::same_as<struct sock*>;
};

// The socket of the family's secondary-table slot a datagram goes to: the
// highest score wins (a socket must beat initial_badness), an established
// socket as it is, an unconnected one through its reuse-port group's
// choice, which stands unless the group has connected members, when a
// connected member elsewhere on the slot may still score higher. The
// caller holds the RCU read lock.
template <udp_lookup_family Family> struct sock* udp_lib_lookup_slot(const Family& family)
{
    struct sock* result = nullptr;
    int badness = Family::initial_badness;
    for (hlist_node* n = rcu_dereference(family.slot()->head.first); n; n = rcu_dereference(n->next)) {
        struct sock* sk = udp_portaddr_owner(n);
        int s = family.score(sk);
        if (s <= badness)
            continue;
        badness = s;
        if (sk->sk_state == TCP_ESTABLISHED) {
            result = sk;
            continue;
        }
        result = family.reuseport(sk);
        if (!result) {
            result = sk;
            continue;
        }
        // Without connected members the group's choice stands.
        if (!reuseport_has_conns(sk))
            return result;
        if (IS_ERR(result))
            continue;
        // A connected member elsewhere on the slot may still score higher.
        if (!net_eq(sock_net(result), family.net))
            continue;
        badness = family.score(result);
    }
    return result;
}

// A datagram's socket in either family: the connected or best bound socket
// of the destination address's secondary slot; failing a connected one, the
// choice of the namespace's BPF socket lookup (on its own table); then that
// bound socket, else the best of the wildcard address's slot. Null for
// none.
template <udp_lookup_family Family> struct sock* udp_lib_lookup_with(const Family& family)
{
    struct sock* result = udp_lib_lookup_slot(family);
    if (!IS_ERR_OR_NULL(result) && result->sk_state == TCP_ESTABLISHED)
        return result;
    if (family.own_table()) {
        struct sock* sk = family.sk_lookup();
        if (sk && !IS_ERR(sk))
            return sk;
    }
    if (result)
        return IS_ERR(result) ? nullptr : result;
    result = udp_lib_lookup_slot(family.wildcard());
    return IS_ERR(result) ? nullptr : result;
}

// A datagram dropped on its way to sk (none for a datagram without a
// socket), counted against the socket.
inline void udp_drop(struct sock* sk, sk_buff* skb, skb_drop_reason reason)
{
    if (sk)
        sk_drops_add(sk);
    kfree_skb_reason(skb, reason);
}

ORVEK_C_BEGIN
extern udp_table udp_table;

// UDP-Lite's getfrag: copies user data without summing (the sum over the
// coverage is taken when the datagram is finished). 0 or -EFAULT.
int udplite_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb);
// A corked datagram with a GSO size (either family): 1 when it is to be
// segmented (its GSO fields set; the device sums it), 0 when it goes whole,
// or an error with the buffer freed: -EMSGSIZE for a segment above the
// cork's fragment size, -EINVAL for too many segments or a socket that
// sends without checksums (no_check), -EIO for UDP-Lite or a route of an
// IPsec bundle.
int udp_send_gso_setup(sk_buff* skb, const ipv4_cork* cork, int datalen, bool no_check, bool is_udplite);
// The coverage of a UDP-Lite datagram of len bytes: the socket's send
// coverage when set and below len (the header's length field then carries
// it; 0 is the whole datagram), else len.
int udplite_send_cscov(struct sock* sk, udphdr* uh, int len);

// ---- Tables ----
// Allocates a table of 2^log slots (both halves, empty). 0 or -ENOMEM.
int udp_table_alloc(struct udp_table* table, unsigned int log);
void udp_table_free(struct udp_table* table);
// The socket's table: its proto's when the proto names one, else the
// namespace's UDP table.
struct udp_table* udp_get_table_prot(const struct sock* sk);

// ---- Hashes (host order) ----
// The lookup3 hash of one address word with the namespace's mix, XORed
// with the port; with port 0 the partial value a socket keeps until bound.
u32 ipv4_portaddr_hash(const net* net, be32 saddr, unsigned int port);
// The flow hash of reuse-port selection.
u32 udp_ehashfn(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport);
u32 udp_flow_hashrnd();

// ---- Binding ----
// Claims port (host order), or chooses one for port 0, and inserts the
// socket into both tables. The socket's udp_portaddr_hash holds the partial
// hash of its bound address; hash2_nulladdr is the full hash of the
// wildcard with port. 0 or -EADDRINUSE.
int udp_lib_get_port(struct sock* sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock* sk, unsigned short snum);
void udp_lib_rehash(struct sock* sk, u16 newhash);
void udp_v4_rehash(struct sock* sk);
void udp_lib_unhash(struct sock* sk);
int udp_lib_hash(struct sock* sk);
void udp_lib_close(struct sock* sk, long timeout);
// Forgets the peer (and the address and port unless bind fixed them).
int __udp_disconnect(struct sock* sk, int flags);
int udp_disconnect(struct sock* sk, int flags);

// The UDP and UDP-Lite transports of AF_INET datagram sockets, and the
// page count and limits their receive and send memory is charged against.
extern proto udp_prot;
extern proto udplite_prot;
extern atomic_t udp_memory_allocated;
// The per-processor forward-allocation reserve (one processor).
extern int udp_memory_per_cpu_fw_alloc;
extern long sysctl_udp_mem[3];
extern struct udp_table udplite_table;

// ---- Lookup ----
// The socket a datagram (saddr:sport -> daddr:dport) goes to, without a
// reference (valid under RCU), or null.
struct sock* __udp4_lib_lookup(const net* net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif, int sdif,
                               struct udp_table* tbl, sk_buff* skb);
// The same on the namespace's table with a reference, or null.
struct sock* udp4_lib_lookup(const net* net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif);
// The socket of a datagram being coalesced, without a reference (valid
// under RCU), or null.
struct sock* udp4_lib_lookup_skb(const sk_buff* skb, be16 sport, be16 dport);
// Attaches the exact connected socket of a received unicast datagram (and
// its cached receive route) before routing. Returns 0.
int udp_v4_early_demux(sk_buff* skb);

// ---- Receive and ICMP errors ----
// The encapsulation switch: on while a socket uses encapsulation or UDP_GRO.
extern static_key udp_encap_needed_key;
void udp_encap_enable();
void udp_encap_disable();
// Receive of protocol 17 (and, through udplite_rcv, 136): 0, or a negative
// protocol number to deliver the buffer again as.
int udp_rcv(sk_buff* skb);
int udp_err(sk_buff* skb, u32 info);
int __udp4_lib_rcv(sk_buff* skb, struct udp_table* table, int proto);
int __udp4_lib_err(sk_buff* skb, u32 info, struct udp_table* table);
// Per-socket processing: 0 (consumed or dropped), -1 (dropped) or a
// protocol to deliver again as.
int udp_queue_rcv_skb(struct sock* sk, sk_buff* skb);
// Charges and queues a datagram: 0, -ENOMEM or -ENOBUFS.
int __udp_enqueue_schedule_skb(struct sock* sk, sk_buff* skb);

// ---- Reading ----
void udp_rmem_release(struct sock* sk, int size, int partial, bool rx_queue_lock_held);
void udp_skb_destructor(struct sock* sk, sk_buff* skb);
sk_buff* __skb_recv_udp(struct sock* sk, unsigned int flags, int* off, int* err);
void skb_consume_udp(struct sock* sk, sk_buff* skb, int len);
int udp_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
// The reading step of either family's recvmsg: the next datagram with up to
// len bytes from the peek offset (*off) copied to the message, its checksum
// verified first when it is read in part, peeked or (cov_matters) covers
// part of it; a datagram whose checksum fails is dropped and the next one
// taken. Returns the datagram, *copied bytes copied out of *ulen (MSG_TRUNC
// set when they are fewer), or null with *err: the receive's error or the
// copy's (the datagram then freed and counted as a drop unless peeked).
sk_buff* udp_recv_copy(struct sock* sk, msghdr* msg, size_t len, int flags, bool cov_matters, int* off, int* copied,
                       int* ulen, int* err);
// The GRO segment size of a datagram as a control message, when the socket
// aggregates and the datagram was aggregated.
void udp_recv_gro_cmsg(struct sock* sk, msghdr* msg, const sk_buff* skb);
// The end of a read: the datagram consumed. The bytes read (ulen with
// MSG_TRUNC, else copied).
int udp_recv_done(struct sock* sk, sk_buff* skb, int flags, int copied, int ulen);
int udp_ioctl(struct sock* sk, int cmd, int* karg);
__poll_t udp_poll(file* file, socket* sock, poll_table* wait);
int udp_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*));
void udp_destruct_common(struct sock* sk);
void udp_destruct_sock(struct sock* sk);

// ---- Sending ----
int udp_sendmsg(struct sock* sk, msghdr* msg, size_t len);
// Reads UDP_SEGMENT from the control messages: 1 when messages of other
// levels are present, 0, or -EINVAL.
int udp_cmsg_send(struct sock* sk, msghdr* msg, u16* gso_size);
int udp_push_pending_frames(struct sock* sk);
void udp_flush_pending_frames(struct sock* sk);
void udp_splice_eof(socket* sock);
void udp4_hwcsum(sk_buff* skb, be32 src, be32 dst);
void udp_set_csum(bool nocheck, sk_buff* skb, be32 saddr, be32 daddr, int len);

// ---- Operations and options ----
int udp_init_sock(struct sock* sk);
int udp_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
void udp_destroy_sock(struct sock* sk);
// Runs the destroy hook of the encapsulation a socket going away was set
// up for, if it has one.
void udp_encap_destroy_hook(struct sock* sk);
int udp_abort(struct sock* sk, int err);
int udp_lib_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock*));
int udp_lib_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen);
int udp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int udp_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen);

// ---- Segmentation and receive offload ----
// The socket a buffer's UDP header at nhoff goes to (the network header
// just before it gives the addresses), without a reference, or null.
using udp_lookup_t = struct sock* (*)(const sk_buff* skb, int nhoff, be16 sport, be16 dport);
// Splits a GSO buffer whose data starts at the UDP header: UDP
// segmentation, UDP fragmentation or a UDP tunnel. The segments, null when
// the device takes the buffer as it is, or an error pointer.
sk_buff* udp4_ufo_fragment(sk_buff* skb, netdev_features_t features);
sk_buff* __udp_gso_segment(sk_buff* gso_skb, netdev_features_t features, bool is_ipv6);
sk_buff* skb_udp_tunnel_segment(sk_buff* skb, netdev_features_t features, bool is_ipv6);
// Receive coalescing: the held packet to complete now, or null.
sk_buff* udp4_gro_receive(list_head* head, sk_buff* skb);
sk_buff* udp_gro_receive(list_head* head, sk_buff* skb, udphdr* uh, struct sock* sk);
int udp4_gro_complete(sk_buff* skb, int nhoff);
int udp_gro_complete(sk_buff* skb, int nhoff, udp_lookup_t lookup);
// The interfaces of a packet still in receive coalescing (it has no route
// or network-layer control block yet): the device it arrived on, or for an
// L3 slave the master with the slave as second interface.
void udp_gro_iif_sdif(const sk_buff* skb, int* iif, int* sdif);
// The checksum state of a completed chain of whole packets (their sums were
// all checked): verified one level further when it was verified, else
// verified at level 0, as a device's complete sum covered only the first.
void udp_gro_chain_csum(sk_buff* skb);
// Rewrites a segment's address and port (each pointer into the segment's
// headers) to the given ones, keeping its checksums right.
void __udpv4_gso_segment_csum(sk_buff* seg, be32* oldip, const be32* newip, be16* oldport, const be16* newport);
void __udpv6_gso_segment_csum(sk_buff* seg, be32* oldip, const be32* newip, be16* oldport, const be16* newport);
// Installs the IPv4 UDP offload in slot 17: 0, or -1 when the slot is taken.
int udpv4_offload_init();

// ---- Sockets in socket maps ----
// The psock-update slot of the UDP records: switches the socket to the
// map variant of its family (restore false) or back to the psock's saved
// record (restore true). Returns 0.
int udp_bpf_update_proto(struct sock* sk, void* psock, bool restore);
int udp_bpf_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
int udp_bpf_ioctl(struct sock* sk, int cmd, int* karg);
// The variant records: 0 for IPv4, 1 for IPv6.
const proto* udp_bpf_variant(int index);
int udp_bpf_v4_build_proto();

// ---- UDP-Lite ----
int udplite_rcv(sk_buff* skb);
int udplite_err(sk_buff* skb, u32 info);
int udplite_sk_init(struct sock* sk);
void udplite4_register();

// ---- Start-up and sizing ----
void udp_table_init(struct udp_table* table, const char* name);
void udp_init();
int set_uhash_entries(char* str);
int udp4_proc_init();
void udp4_proc_exit();

// ---- /proc/net/udp and /proc/net/udplite ----
// What one file lists: sockets of `family` (0: any) in `udp_table` (null:
// the namespace's UDP table).
struct udp_seq_afinfo {
    u16 family;
    struct udp_table* udp_table;
};
// The walk state of a UDP /proc file.
struct udp_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    unsigned int bucket;
};
static_assert(sizeof(udp_iter_state) == 8);
extern const seq_operations udp_seq_ops;
void* udp_seq_start(seq_file* seq, loff_t* pos);
void* udp_seq_next(seq_file* seq, void* v, loff_t* pos);
void udp_seq_stop(seq_file* seq, void* v);
int udp4_seq_show(seq_file* seq, void* v);
// Registers the "udp" iterator target: 0 or a negative error.
int udp_bpf_iter_register();
ORVEK_C_END

// ---- Multicast and broadcast delivery (either family) ----

// What delivering a multicast or broadcast datagram asks of a family: its
// record's members, filled by the family for one datagram.
template <typename Family>
concept udp_mcast_family = requires(const Family& family, struct sock* sk, sk_buff* skb) {
    { family.net } -> std::convertible_to<const net*>;
    { family.table } -> std::convertible_to<const struct udp_table*>;
    // The destination port (host order).
    { family.hnum } -> std::convertible_to<unsigned>;
    // The secondary hashes of the destination address and of the wildcard
    // one, with the port.
    { family.dest_hash() } -> std::convertible_to<unsigned>;
    { family.wildcard_hash() } -> std::convertible_to<unsigned>;
    // Whether sk takes the datagram.
    { family.match(sk) } -> std::convertible_to<bool>;
    // Queues the datagram on sk: above 0 the packet is consumed.
    { Family::queue(sk, skb) } -> std::same_as<int>;
};

// Which table a slot's chain links: the primary or the secondary one.
enum class udp_chain { primary, secondary };

// One multicast or broadcast datagram on its way to every socket that takes
// it: a clone to each but the first found, which gets the datagram itself.
template <udp_mcast_family Family> class udp_mcast_delivery {
public:
    udp_mcast_delivery(sk_buff* skb, const Family& family) : skb_(skb), family_(family) {}

    // The sockets of one chain. A clone that cannot be made counts as the
    // socket's drop.
    void walk(hlist_head* head, udp_chain chain)
    {
        for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
            struct sock* sk = udp_slot_owner(n, chain == udp_chain::secondary);
            if (!family_.match(sk))
                continue;
            if (!first_) {
                first_ = sk;
                continue;
            }
            sk_buff* nskb = skb_clone(skb_, GFP_ATOMIC);
            if (unlikely(!nskb)) {
                atomic_inc(&sk->sk_drops);
                continue;
            }
            if (Family::queue(sk, nskb) > 0)
                consume_skb(nskb);
        }
    }

    // The first socket found gets the datagram itself: false when there was
    // none, the datagram then still the caller's.
    bool finish()
    {
        if (!first_)
            return false;
        if (Family::queue(first_, skb_) > 0)
            consume_skb(skb_);
        return true;
    }

private:
    sk_buff* skb_;
    const Family& family_;
    struct sock* first_ = nullptr;
};

// Gives a multicast or broadcast datagram to every socket that takes it on
// its primary slot or, for a slot past the shortcut, on the secondary slots
// of the destination address and then of the wildcard address
// (udp_mcast_delivery). False when no socket took skb, which is then still
// the caller's. The caller holds the RCU read lock.
template <udp_mcast_family Family> bool udp_mcast_deliver(sk_buff* skb, const Family& family)
{
    const struct udp_table* table = family.table;
    udp_hslot* hslot = &table->hash[udp_hashslot_index(family.net, family.hnum, table->mask)];
    udp_mcast_delivery<Family> delivery(skb, family);
    if (hslot->count <= UDP_SLOT_SHORTCUT_MIN) {
        delivery.walk(&hslot->head, udp_chain::primary);
        return delivery.finish();
    }
    unsigned int hash2 = family.dest_hash() & table->mask;
    unsigned int hash2_any = family.wildcard_hash() & table->mask;
    delivery.walk(&table->hash2[hash2].head, udp_chain::secondary);
    // The wildcard's secondary slot next, when it is another slot.
    if (hash2 != hash2_any)
        delivery.walk(&table->hash2[hash2_any].head, udp_chain::secondary);
    return delivery.finish();
}

// ---- Socket options of a family's UDP socket ----
// UDP's own levels (and, on set, the socket level, for the options UDP
// takes there) go to the UDP option calls with the family's way of pushing
// a corked datagram; every other level goes to the family's IP options.
template <int (*push_pending_frames)(struct sock*),
          int (*ip_set)(struct sock*, int, int, sockptr_t, unsigned int)>
int udp_family_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE || level == SOL_SOCKET)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, push_pending_frames);
    return ip_set(sk, level, optname, optval, optlen);
}

template <int (*ip_get)(struct sock*, int, int, char __user*, int __user*)>
int udp_family_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_get(sk, level, optname, optval, optlen);
}

}  // namespace orvek
