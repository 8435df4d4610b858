// A socket's error queue: extended errors (ICMP errors, transmit timestamps
// and status reports) queued for the sender to read with MSG_ERRQUEUE, and
// the transmit-timestamp reports that fill it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/errqueue_abi.h>
#include <orvek/scm.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct msghdr;
struct sock;

static_assert(sizeof(sock_extended_err) == 16);

// What ext_data holds for an ICMP error with an RFC 4884 extension: the
// extension's offset in the queued payload and its flags.
struct sock_ee_data_rfc4884 {
    u16 len;
    u8 flags;
    u8 reserved;
};
static_assert(sizeof(sock_ee_data_rfc4884) == sizeof(u32));
constexpr u8 SO_EE_RFC4884_FLAG_INVALID = 1;

// The control block of every buffer on an error queue: the protocol's
// header information (for IPv4 the first word is the input interface),
// then the extended error.
struct skb_errqueue_cb {
    u8 header[24];
    sock_extended_err ee;
    u16 addr_offset;
    be16 port;
    u8 opt_stats : 1;
};
static_assert(sizeof(skb_errqueue_cb) <= sizeof(sk_buff::cb));

inline skb_errqueue_cb* SKB_EXT_ERR(sk_buff* skb) { return reinterpret_cast<skb_errqueue_cb*>(skb->cb); }

// Request bits of the trailer's tx_flags: transmit stamps, and the
// wireless acknowledgement status.
enum : u8 {
    SKBTX_HW_TSTAMP = 1 << 0,
    SKBTX_SW_TSTAMP = 1 << 1,
    SKBTX_IN_PROGRESS = 1 << 2,
    SKBTX_HW_TSTAMP_USE_CYCLES = 1 << 3,
    SKBTX_WIFI_STATUS = 1 << 4,  // report the frame's wireless acknowledgement status
    SKBTX_HW_TSTAMP_NETDEV = 1 << 5,  // the stamp is the receiving device's, to be converted by it
    SKBTX_SCHED_TSTAMP = 1 << 6,
    SKBTX_ANY_TSTAMP = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_HW_TSTAMP_USE_CYCLES | SKBTX_SCHED_TSTAMP,
};

// Where a report's time was taken.
enum { SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2 };

// The times a device took.
struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

ORVEK_C_BEGIN
int sock_queue_err_skb(struct sock* sk, sk_buff* skb);
sk_buff* sock_dequeue_err_skb(struct sock* sk);
void skb_errqueue_purge(sk_buff_head* list);
// Whether the packet is one the error queue holds (outgoing, charged by it).
bool skb_is_err_queue(const sk_buff* skb);
// The receive timestamps of an error-queue read, as for ordinary data (or
// the socket's last-receive time), and the transmit status when asked for.
void sock_recv_err_timestamps(msghdr* msg, struct sock* sk, sk_buff* skb);
// The first step of an error-queue read (either family): the next queued
// packet with up to len bytes (*copied; MSG_TRUNC when cut) copied into the
// message and its timestamps given. Null with *err set when the queue is
// empty (-EAGAIN) or the copy fails (the packet then freed).
sk_buff* sock_recv_err_copy(struct sock* sk, msghdr* msg, int len, int* copied, int* err);

void __skb_tstamp_tx(sk_buff* orig_skb, const sk_buff* ack_skb, const skb_shared_hwtstamps* hwtstamps,
                     struct sock* sk, int tstype);
void skb_tstamp_tx(sk_buff* orig_skb, const skb_shared_hwtstamps* hwtstamps);
void skb_complete_tx_timestamp(sk_buff* skb, const skb_shared_hwtstamps* hwtstamps);
void skb_complete_wifi_ack(sk_buff* skb, bool acked);
ORVEK_C_END

// A driver's software transmit stamp, taken as the frame goes to the device
// when the sender asked for one.
inline void skb_tx_timestamp(sk_buff* skb)
{
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}

// ---- Locally raised errors and the end of a read (either family) ----

// A buffer for an error the host raises itself: room for a network header
// of hdrlen bytes, put and made the network header. Null without memory.
inline sk_buff* sock_local_err_skb(unsigned int hdrlen)
{
    sk_buff* skb = alloc_skb(hdrlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_put(skb, hdrlen);
    skb_reset_network_header(skb);
    return skb;
}

// Queues a locally raised error (err, info) on sk's error queue, the
// offending address at addr_offset in the network header, with port; the
// buffer is the queue's, or freed when the queue refuses it.
inline void sock_queue_local_err(struct sock* sk, sk_buff* skb, int err, u32 info, u16 addr_offset, be16 port)
{
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    serr->ee.ext_errno = u32(err);
    serr->ee.ext_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ext_type = 0;
    serr->ee.ext_code = 0;
    serr->ee.ext_pad = 0;
    serr->ee.ext_info = info;
    serr->ee.ext_data = 0;
    serr->addr_offset = addr_offset;
    serr->port = port;
    skb_pull(skb, unsigned(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// The end of an error-queue read: the family's error record (the extended
// error and the offender, len bytes) as its control message (level, type),
// the message marked as of the error queue and the packet consumed. The
// bytes copied.
inline int sock_recv_err_finish(msghdr* msg, sk_buff* skb, int level, int type, const void* errhdr, int len, int copied)
{
    put_cmsg(msg, level, type, len, errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    consume_skb(skb);
    return copied;
}

}  // namespace orvek
