// TIME_WAIT minisockets: what is left of a closed connection while it
// lingers in TIME_WAIT (or FIN_WAIT2 after an orphaned close) to answer late
// segments, and the per-namespace row that counts them.
//
// A minisocket begins with the common header every sock has (state
// TCP_TIME_WAIT, the connection's addresses, ports and hash), so the
// established lookup finds it; its reference count is the header's
// sk_refcnt. A scheduled and hashed minisocket holds 3 references (its
// bind-bucket links, the established chain, its timer); it is created with 0
// and gets them once fully linked.
//
// Locking: hashing and unhashing run with bottom halves disabled; the timer
// is pinned and the last reference frees the minisocket.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct inet_bind_bucket;
struct inet_bind2_bucket;
struct inet_hashinfo;

struct inet_timewait_sock : sock_common {
    // TIME_WAIT or FIN_WAIT2.
    u8 tw_substate;
    u8 tw_rcv_wscale : 4;
    u8 tw_transparent : 1;
    u8 tw_tos;
    u32 tw_flowlabel : 20;  // host order
    u32 tw_txhash;
    u32 tw_mark;
    u32 tw_priority;
    timer tw_timer;  // pinned
    inet_bind_bucket* tw_tb;
    inet_bind2_bucket* tw_tb2;
    hlist_node tw_bind2_node;  // in tw_tb2's deathrow; tw_tb links sk_bind_node
    inet_timewait_death_row* tw_dr;
};

// The TCP part of a minisocket.
struct tcp_timewait_sock : inet_timewait_sock {
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;  // the window still offered, at least 0
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    u32 tw_last_oow_ack_time;  // 0 at creation
    s32 tw_ts_recent_stamp;    // seconds
    u32 tw_tx_delay;
};

inline inet_timewait_sock* inet_twsk(const struct sock* sk)
{
    return const_cast<inet_timewait_sock*>(static_cast<const inet_timewait_sock*>(static_cast<const sock_common*>(sk)));
}
inline tcp_timewait_sock* tcp_twsk(const struct sock* sk)
{
    return static_cast<tcp_timewait_sock*>(inet_twsk(sk));
}
inline struct sock* tw_to_sk(inet_timewait_sock* tw)
{
    return reinterpret_cast<struct sock*>(static_cast<sock_common*>(tw));
}

// What tcp_timewait_state_process tells its caller to do.
enum tcp_tw_status {
    TCP_TW_SUCCESS = 0,
    TCP_TW_RST = 1,
    TCP_TW_ACK = 2,
    TCP_TW_SYN = 3,
};

ORVEK_C_BEGIN
// A minisocket for sk in state (TIME_WAIT or FIN_WAIT2), or null when the
// row is full or memory is short.
inet_timewait_sock* inet_twsk_alloc(const struct sock* sk, inet_timewait_death_row* dr, int state);
// Moves sk's bind and established links to tw.
void inet_twsk_hashdance(inet_timewait_sock* tw, struct sock* sk, inet_hashinfo* hashinfo);
void __inet_twsk_schedule(inet_timewait_sock* tw, int timeo, bool rearm);
// Stops the timer; if it was pending removes the minisocket; then drops a
// reference.
void inet_twsk_deschedule_put(inet_timewait_sock* tw);
// Drops one reference; the last frees the minisocket.
void inet_twsk_put(inet_timewait_sock* tw);
void inet_twsk_free(inet_timewait_sock* tw);
void inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* hashinfo);
// Removes every minisocket of a dying namespace from hashinfo.
void inet_twsk_purge(inet_hashinfo* hashinfo);
ORVEK_C_END

inline void inet_twsk_schedule(inet_timewait_sock* tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
inline void inet_twsk_reschedule(inet_timewait_sock* tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }

}  // namespace orvek
