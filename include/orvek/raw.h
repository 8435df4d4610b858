// Raw IPv4 sockets: the socket record, the table of raw sockets by protocol
// and what the IPv4 receive path and the AF_INET start-up call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/inet_sock.h>
#include <orvek/list.h>
#include <orvek/raw_abi.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>

namespace orvek {

struct seq_file;

// Buckets of the raw table: the top 8 bits of the multiplicative hash.
constexpr unsigned RAW_HTABLE_LOG = 8;
constexpr unsigned RAW_HTABLE_SIZE = 1u << RAW_HTABLE_LOG;

// The level of the ICMP type filter (ICMP_FILTER).
constexpr int SOL_RAW = 255;

// Raw sockets by (namespace, protocol). Writers take the lock with bottom
// halves disabled; readers walk a bucket under RCU.
struct raw_hashinfo {
    spinlock_t lock;
    hlist_head ht[RAW_HTABLE_SIZE];
};

// A raw IPv4 socket: the inet_sock and the ICMP type filter (bit n set: type
// n is not delivered). The filter is the only part user memory may reach.
struct raw_inet_sock {
    inet_sock inet;
    u32 filter;
};

inline raw_inet_sock* raw_sk(const struct sock* sk) { return reinterpret_cast<raw_inet_sock*>(const_cast<struct sock*>(sk)); }

// The bucket of (namespace hash mix, protocol).
inline unsigned raw_hashfunc(u32 hash_mix, int protocol)
{
    return ((hash_mix ^ u32(protocol)) * 0x61C88647u) >> (32 - RAW_HTABLE_LOG);
}

ORVEK_C_BEGIN
extern raw_hashinfo raw_v4_hashinfo;
extern proto raw_prot;
ORVEK_C_END

ORVEK_C_BEGIN
// Offers the packet to the raw sockets bound to protocol; non-zero when one
// of them matched (even if its filter refused the packet). The packet stays
// the caller's.
int raw_local_deliver(sk_buff* skb, int protocol);
// Queues a packet on a raw socket, consuming it.
int raw_rcv(struct sock* sk, sk_buff* skb);
// Reports an ICMP error (skb's data at the quoted IPv4 header) to the raw
// sockets of the quoted protocol.
void raw_icmp_error(sk_buff* skb, int protocol, u32 info);
ORVEK_C_END

// The private block of a /proc/net raw file; the file's entry data is the
// raw table it walks.
struct raw_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    int bucket;
};

ORVEK_C_BEGIN
bool raw_v4_match(struct net* net, const struct sock* sk, unsigned short num, be32 raddr, be32 laddr, int dif,
                  int sdif);
int raw_hash_sk(struct sock* sk);
// The queue requests of raw sockets of both families: the length of the
// first datagram waiting (0x4004667F) and the bytes not yet sent
// (0x40047473); -ENOIOCTLCMD for others.
int raw_ioctl(struct sock* sk, int cmd, int* karg);
void raw_unhash_sk(struct sock* sk);
void* raw_seq_start(seq_file* seq, loff_t* pos);
void* raw_seq_next(seq_file* seq, void* v, loff_t* pos);
void raw_seq_stop(seq_file* seq, void* v);
ORVEK_C_END

// Start-up: the initial namespace's settings and the per-namespace ones.
void raw_init();
// The per-namespace /proc/net/raw files.
int raw_proc_init();
void raw_proc_exit();

}  // namespace orvek
