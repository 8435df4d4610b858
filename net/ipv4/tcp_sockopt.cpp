// TCP socket options (level 6), TCP_INFO and the statistics record of
// transmit-timestamp reports.
//
// The lockless options store single words that their readers tolerate;
// every other option runs under the socket lock. TCP_INFO reads the
// lockless fields first and the rest under the fast form of the lock.
#include <orvek/bottom_half.h>
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/jiffies.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/scm.h>
#include <orvek/slab.h>
#include <orvek/sockptr.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include <cstddef>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The address reuse a repaired socket forces, so that it may rebind the
// port of the connection it restores.
constexpr u8 SK_NO_REUSE = 0;
// Mask of the bits a caller may set in msg_flags of a zerocopy receive record;
// tcp_getsockopt_zerocopy answers -EINVAL for a bit outside it.
constexpr u32 TCP_VALID_ZC_MSG_FLAGS = TCP_CMSG_TS;

// ---- Small conversions ----

// TCP_DEFER_ACCEPT: seconds to a count of SYN-ACK retransmissions whose
// backed-off timeouts add up to at least that long, and back.
u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
    u8 res = 0;
    // Zero or negative seconds give 0, which retrans_to_secs turns back into 0 seconds.
    if (seconds > 0) {
        int period = timeout;
        res = 1;
        // Adds one doubled, capped timeout per step until the sum covers the request. With timeout
        // 1, rto_max 120 and seconds 5 the sums run 1, 3, 7, so the result is 3. The 255 bound
        // keeps the u8 count from wrapping to 0.
        while (seconds > period && res < 255) {
            res++;
            timeout <<= 1;
            // Without the cap the doubling would overflow int within the 255 steps. For 200
            // seconds (timeout 1, rto_max 120) the eighth timeout is 120 and not 128, giving sums
            // of 127 and then 247.
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return res;
}

// Must repeat the doubling and the cap of secs_to_retrans step for step, or a stored count would
// read back as another time. The round trip rounds up: 5 seconds are stored as 3 and reported as 1
// + 2 + 4 = 7.
int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
    int period = 0;
    if (retrans > 0) {
        period = timeout;
        // The first timeout is already in period, so the pre-decrement leaves retrans - 1 rounds.
        // The check above keeps 0 out, which would wrap to 255 here.
        while (--retrans) {
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return period;
}

// The capability is checked against the user namespace that owns the socket's network namespace,
// so an administrator of a container may repair its sockets. A listener is refused because it has
// no connection to restore.
bool tcp_can_repair_sock(const struct sock* sk)
{
    return sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) && sk->sk_state != TCP_LISTEN;
}

// ---- The locked setters ----

void __tcp_sock_set_nodelay(struct sock* sk, bool on)
{
    tcp_sock* tp = tcp_sk(sk);
    if (on) {
        // OFF is the lasting choice that the getter reports, while PUSH asks for what is queued
        // now to go out, even on a corked socket. The flags must be set before the push, which
        // reads them.
        tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
        tcp_push_pending_frames(sk);
    } else {
        // CORK keeps its value here, as nodelay and cork are independent bits of the same word.
        // Nothing is pushed, since switching Nagle back on gives queued data no new reason to
        // leave.
        tp->nonagle &= u8(~TCP_NAGLE_OFF);
    }
}

// Setting the cork just marks the socket and holds back partial segments from then on. Clearing it
// has to push, or a partial segment held by the cork might wait for some later event. Callers hold
// the socket lock.
void __tcp_sock_set_cork(struct sock* sk, bool on)
{
    tcp_sock* tp = tcp_sk(sk);
    if (on) {
        tp->nonagle |= TCP_NAGLE_CORK;
        return;
    }
    tp->nonagle &= u8(~TCP_NAGLE_CORK);
    // With nodelay also set, the last partial segment must not wait for outstanding ACKs once the
    // cork is gone, so the push that follows is told to send it at once.
    if (tp->nonagle & TCP_NAGLE_OFF)
        tp->nonagle |= TCP_NAGLE_PUSH;
    tcp_push_pending_frames(sk);
}

// Zero selects delayed ACKs (pingpong mode) and any other value leaves that mode. Bit 0 decides
// how long this lasts when an ACK is waiting: 1 flushes it and stays in quick mode, while 2
// flushes it and goes back to pingpong.
void __tcp_sock_set_quickack(struct sock* sk, int val)
{
    if (!val) {
        inet_csk_enter_pingpong_mode(sk);
        return;
    }
    inet_csk_exit_pingpong_mode(sk);
    if (((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) && inet_csk_ack_scheduled(sk)) {
        // Marking the pending ACK as pushed makes the cleanup call below send it now and not leave
        // it to the delayed-ACK timer. Without a scheduled ACK, or in another state, there is
        // nothing to flush.
        inet_csk(sk)->ack.pending |= ICSK_ACK_PUSHED;
        tcp_cleanup_rbuf(sk, 1);
        if (!(val & 1))
            inet_csk_enter_pingpong_mode(sk);
    }
}

// Turns the static key on at the first nonzero TCP_TX_DELAY of any socket. This code has no path
// that turns it off again, so sockets that set the delay back to 0 leave the key enabled.
void tcp_enable_tx_delay()
{
    static constinit int enabled = 0;
    if (static_key_enabled(&tcp_tx_delay_enabled))
        return;
    // Two sockets may get here together, each under its own lock, so the exchange picks a single
    // winner to enable the key and print the message.
    if (cmpxchg(&enabled, 0, 1) == 0) {
        static_key_enable(&tcp_tx_delay_enabled);
        pr_info("TCP: TCP_TX_DELAY enabled\n");
    }
}

// Walks an array of code and value records. Records before a failing one stay applied, as nothing
// is rolled back, and a tail shorter than one record is ignored. The caller has checked repair
// mode, the established state and that no bytes were sent.
int tcp_repair_options_est(struct sock* sk, sockptr_t optbuf, unsigned int len)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_repair_opt opt;
    size_t offset = 0;
    while (len >= sizeof(opt)) {
        if (copy_from_sockptr_offset(&opt, optbuf, offset, sizeof(opt)))
            return -EFAULT;
        offset += sizeof(opt);
        len -= sizeof(opt);
        switch (opt.opt_code) {
        case TCPOPT_REPAIR_MSS:
            tp->rx_opt.mss_clamp = u16(opt.opt_val);
            // The path MTU probing state is derived from the MSS clamp, so it is set up again
            // after the clamp changes.
            tcp_mtup_init(sk);
            break;
        case TCPOPT_REPAIR_WINDOW: {
            // The low half holds the peer's shift and the high half ours: 0x00080007 gives
            // snd_wscale 7 and rcv_wscale 8. Both are checked at full 16-bit width before the cut
            // to four bits, so that 0x10 is refused and not stored as 0.
            u32 snd_wscale = opt.opt_val & 0xffff;
            u32 rcv_wscale = opt.opt_val >> 16;
            if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                return -EFBIG;
            tp->rx_opt.snd_wscale = u16(snd_wscale) & 0xf;
            tp->rx_opt.rcv_wscale = u16(rcv_wscale) & 0xf;
            tp->rx_opt.wscale_ok = 1;
            break;
        }
        case TCPOPT_REPAIR_SACK_PERM:
            // This option and the timestamp one are plain switches whose value must be 0, so a
            // nonzero value is an error and not silently dropped.
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.sack_ok |= 1;
            break;
        case TCPOPT_REPAIR_TIMESTAMP:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.tstamp_ok = 1;
            break;
        // An unknown code is skipped without an error.
        default:
            break;
        }
    }
    return 0;
}

// Restores the five window fields as one set. All checks come before the first store, so a refused
// record leaves the socket as it was. TCP_REPAIR_WINDOW of getsockopt fills the same record.
int tcp_repair_set_window(tcp_sock* tp, sockptr_t optbuf, unsigned int len)
{
    tcp_repair_window opt;
    if (!tp->repair)
        return -EPERM;
    if (len != sizeof(opt))
        return -EINVAL;
    if (copy_from_sockptr(&opt, optbuf, sizeof(opt)))
        return -EFAULT;
    // The largest window the peer ever offered cannot be below the one it offers now.
    if (opt.max_window < opt.snd_wnd)
        return -EINVAL;
    // The comparisons use after(), which works modulo 2^32 and so holds across sequence wrap.
    // snd_wl1 is a sequence number of the peer and may not lie past the right edge of our window,
    // and rcv_wup may not be ahead of what has been received.
    if (after(opt.snd_wl1, tp->rcv_nxt + opt.rcv_wnd))
        return -EINVAL;
    if (after(opt.rcv_wup, tp->rcv_nxt))
        return -EINVAL;
    tp->snd_wl1 = opt.snd_wl1;
    tp->snd_wnd = opt.snd_wnd;
    tp->max_window = opt.max_window;
    tp->rcv_wnd = opt.rcv_wnd;
    tp->rcv_wup = opt.rcv_wup;
    return 0;
}

// Reads a name option of at most max bytes (NUL-terminated).
int tcp_copy_name(char* name, size_t room, sockptr_t optval, unsigned int optlen)
{
    if (optlen < 1)
        return -EINVAL;
    // One byte of room is kept for the terminator, so a longer name is cut and not refused: with
    // room 16 at most 15 bytes are copied. The user's bytes need no NUL of their own, because the
    // one at name[n] ends the string.
    size_t n = optlen < room - 1 ? optlen : room - 1;
    if (copy_from_sockptr(name, optval, n))
        return -EFAULT;
    name[n] = '\0';
    return 0;
}

// The options that may be changed without the socket lock.
bool tcp_lockless_setsockopt(struct sock* sk, int optname, int val, int* err)
{
    tcp_sock* tp = tcp_sk(sk);
    // Returns true when the option was handled here, with the outcome in *err. On false *err is
    // left unset, and do_tcp_setsockopt goes on to take the lock and overwrite it.
    switch (optname) {
    case TCP_SYNCNT:
        *err = tcp_sock_set_syncnt(sk, val);
        return true;
    case TCP_USER_TIMEOUT:
        *err = tcp_sock_set_user_timeout(sk, val);
        return true;
    case TCP_KEEPINTVL:
        *err = tcp_sock_set_keepintvl(sk, val);
        return true;
    case TCP_KEEPCNT:
        *err = tcp_sock_set_keepcnt(sk, val);
        return true;
    case TCP_LINGER2:
        // Stores jiffies: -1 for any negative value, the maximum for too large a one, else seconds
        // times HZ. Comparing in seconds first keeps the product from overflowing. A stored 0
        // means the namespace default, as the getter shows.
        if (val < 0)
            WRITE_ONCE(tp->linger2, -1);
        else if (val > int(TCP_FIN_TIMEOUT_MAX / HZ))
            WRITE_ONCE(tp->linger2, s32(TCP_FIN_TIMEOUT_MAX));
        else
            WRITE_ONCE(tp->linger2, val * int(HZ));
        *err = 0;
        return true;
    case TCP_DEFER_ACCEPT:
        // The value is kept as a retransmission count, not as seconds, so reading it back may give
        // a larger number than was set.
        WRITE_ONCE(inet_csk(sk)->accept_queue.rskq_defer_accept,
                   secs_to_retrans(val, int(TCP_TIMEOUT_INIT / HZ), int(TCP_RTO_MAX / HZ)));
        *err = 0;
        return true;
    default:
        return false;
    }
}

// Runs with the socket lock held by do_tcp_setsockopt. val is the first int of the option; the
// repair options and repair window cases ignore it and copy their structured value from optval
// again.
int tcp_locked_setsockopt(struct sock* sk, int optname, int val, sockptr_t optval, unsigned int optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    net* net = sock_net(sk);
    switch (optname) {
    case TCP_MAXSEG:
        // Zero passes the range check and clears the user's MSS, so that the getter falls back to
        // the cached one.
        if (val && (val < int(TCP_MIN_MSS) || val > int(MAX_TCP_WINDOW)))
            return -EINVAL;
        tp->rx_opt.user_mss = u16(val);
        return 0;
    case TCP_NODELAY:
        __tcp_sock_set_nodelay(sk, val);
        return 0;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->thin_lto = val;
        return 0;
    case TCP_THIN_DUPACK:
        // Accepted for 0 and 1 but stored nowhere; the getter reports 0.
        return val < 0 || val > 1 ? -EINVAL : 0;
    case TCP_REPAIR:
        if (!tcp_can_repair_sock(sk))
            return -EPERM;
        if (val == TCP_REPAIR_ON) {
            tp->repair = 1;
            sk->sk_reuse = SK_FORCE_REUSE;
            // Entering repair selects no queue, so TCP_QUEUE_SEQ fails with -EINVAL until
            // TCP_REPAIR_QUEUE has picked one.
            tp->repair_queue = TCP_NO_QUEUE;
        } else if (val == TCP_REPAIR_OFF) {
            tp->repair = 0;
            sk->sk_reuse = SK_NO_REUSE;
            // Repair must already be off when the probe goes out. The probe lets the restored
            // connection learn the peer's current window; TCP_REPAIR_OFF_NO_WP does the same
            // without sending anything.
            tcp_send_window_probe(sk);
        } else if (val == TCP_REPAIR_OFF_NO_WP) {
            tp->repair = 0;
            sk->sk_reuse = SK_NO_REUSE;
        } else {
            return -EINVAL;
        }
        return 0;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            return -EPERM;
        if (val < 0 || val >= TCP_QUEUES_NR)
            return -EINVAL;
        tp->repair_queue = u8(val);
        return 0;
    case TCP_QUEUE_SEQ:
        // Sequence numbers may be set just while the socket is closed, before the restored
        // connection is put in place.
        if (sk->sk_state != TCP_CLOSE)
            return -EPERM;
        if (tp->repair_queue == TCP_SEND_QUEUE) {
            // Segments in the retransmit queue carry numbers based on the old write_seq, so moving
            // it under them would break the sequence space.
            if (!tcp_rtx_queue_empty(sk))
                return -EPERM;
            WRITE_ONCE(tp->write_seq, u32(val));
            return 0;
        }
        if (tp->repair_queue == TCP_RECV_QUEUE) {
            // Unread data would be counted wrongly after a jump. Both fields move together so that
            // the receive queue still looks empty. The cast lets sequence numbers from 2^31 up
            // arrive as negative ints.
            if (tp->rcv_nxt != tp->copied_seq)
                return -EPERM;
            WRITE_ONCE(tp->rcv_nxt, u32(val));
            WRITE_ONCE(tp->copied_seq, u32(val));
            return 0;
        }
        return -EINVAL;
    case TCP_REPAIR_OPTIONS:
        if (!tp->repair)
            return -EINVAL;
        // Options are negotiated at the handshake, so they can be restored just until the first
        // byte has been sent with them.
        if (sk->sk_state != TCP_ESTABLISHED || tp->bytes_sent)
            return -EPERM;
        return tcp_repair_options_est(sk, optval, optlen);
    case TCP_CORK:
        __tcp_sock_set_cork(sk, val);
        return 0;
    case TCP_KEEPIDLE:
        return tcp_sock_set_keepidle_locked(sk, val);
    case TCP_SAVE_SYN:
        if (val < 0 || val > 2)
            return -EINVAL;
        tp->save_syn = u8(val);
        return 0;
    case TCP_WINDOW_CLAMP:
        return tcp_set_window_clamp(sk, val);
    case TCP_QUICKACK:
        __tcp_sock_set_quickack(sk, val);
        return 0;
    case TCP_FASTOPEN:
        // The queue length belongs to a listener or to a socket that may still become one.
        if (val < 0 || !((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            return -EINVAL;
        // The namespace needs a key before cookies can be made, so one is set up before the queue
        // length goes above 0.
        tcp_fastopen_init_key_once(net);
        // The request is silently cut to somaxconn: 5000 with a limit of 4096 stores 4096, and the
        // getter then reports 4096.
        WRITE_ONCE(inet_csk(sk)->accept_queue.fastopenq.fastopen_max_qlen,
                   min(val, READ_ONCE(net->sysctl_somaxconn)));
        return 0;
    case TCP_FASTOPEN_CONNECT:
        if (val < 0 || val > 1)
            return -EINVAL;
        if (!(READ_ONCE(net->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE))
            return -EOPNOTSUPP;
        if (sk->sk_state != TCP_CLOSE)
            return -EINVAL;
        tp->fastopen_connect = val;
        return 0;
    case TCP_FASTOPEN_NO_COOKIE:
        if (val < 0 || val > 1 || !((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            return -EINVAL;
        tp->fastopen_no_cookie = val;
        return 0;
    case TCP_TIMESTAMP:
        if (!tp->repair)
            return -EPERM;
        // Picks the offset so that the timestamp clock reads val at this moment. With a raw clock
        // of 1000 and val 400 the offset is -600 modulo 2^32, and at raw 1050 the getter returns
        // 450.
        WRITE_ONCE(tp->tsoffset, u32(val) - tcp_time_stamp_raw());
        return 0;
    case TCP_REPAIR_WINDOW:
        return tcp_repair_set_window(tp, optval, optlen);
    case TCP_NOTSENT_LOWAT:
        WRITE_ONCE(tp->notsent_lowat, u32(val));
        // A higher limit may make the socket writable at once, so sleeping writers are woken to
        // test the new value.
        sk->sk_write_space(sk);
        return 0;
    case TCP_INQ:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->recvmsg_inq = val;
        return 0;
    case TCP_TX_DELAY:
        // The key is enabled before the delay is stored, so the delay code is already active when
        // the value becomes visible. Setting 0 does not enable it.
        if (val)
            tcp_enable_tx_delay();
        WRITE_ONCE(tp->tcp_tx_delay, u32(val));
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

}  // namespace

// ---- Setters for kernel users (locking) ----

int tcp_sock_set_keepidle_locked(struct sock* sk, int val)
{
    tcp_sock* tp = tcp_sk(sk);
    if (val < 1 || val > int(TCP_MAX_KEEPIDLE))
        return -EINVAL;
    // Both the range check and the product are in whole seconds; the field itself holds jiffies.
    // The store is marked because keepalive_time may be read without the lock.
    WRITE_ONCE(tp->keepalive_time, u32(val) * HZ);
    // A running keepalive timer was armed with the old idle time and has to be moved. Closed and
    // listening sockets have no connection to probe.
    if (sock_flag(sk, SOCK_KEEPOPEN) && !((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
        u32 elapsed = keepalive_time_elapsed(tp);
        // Time already spent idle counts: a new limit of 60 seconds after 25 idle ones leaves 35.
        // If the idle time has passed the new limit, the result is 0 and not a wrapped unsigned
        // value, so the timer is due at once.
        elapsed = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
        inet_csk_reset_keepalive_timer(sk, elapsed);
    }
    return 0;
}

void tcp_sock_set_nodelay(struct sock* sk)
{
    sock_owner_guard g(sk);
    __tcp_sock_set_nodelay(sk, true);
}

void tcp_sock_set_cork(struct sock* sk, bool on)
{
    sock_owner_guard g(sk);
    __tcp_sock_set_cork(sk, on);
}

void tcp_sock_set_quickack(struct sock* sk, int val)
{
    sock_owner_guard g(sk);
    __tcp_sock_set_quickack(sk, val);
}

int tcp_sock_set_keepidle(struct sock* sk, int val)
{
    sock_owner_guard g(sk);
    int err = tcp_sock_set_keepidle_locked(sk, val);
    return err;
}

int tcp_set_window_clamp(struct sock* sk, int val)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!val) {
        // A clamp of 0 means no clamp, and it may be restored just on a closed socket.
        if (sk->sk_state != TCP_CLOSE)
            return -EINVAL;
        WRITE_ONCE(tp->window_clamp, 0u);
        return 0;
    }
    u32 old_clamp = tp->window_clamp;
    // Small and negative requests are raised to half the minimum receive buffer. The max is taken
    // on signed ints, since a negative val cast first would become a huge clamp.
    u32 new_clamp = u32(max(int(SOCK_MIN_RCVBUF / 2), val));
    if (new_clamp == old_clamp)
        return 0;
    WRITE_ONCE(tp->window_clamp, new_clamp);
    // Shrinking: with ssthresh 50000 and a clamp of 20000, ssthresh drops to 20000, and unused
    // reserved memory worth 30000 lifts it back to 30000.
    if (new_clamp < old_clamp) {
        // Reserved memory keeps the window it was reserved for.
        tp->rcv_ssthresh = min(tp->rcv_ssthresh, new_clamp);
        int unused = sk_unused_reserved_mem(sk);
        if (unused)
            tp->rcv_ssthresh = max(tp->rcv_ssthresh, u32(tcp_win_from_space(sk, unused)));
    } else {
        // Growing raises ssthresh to the window already offered, but not past the clamp: ssthresh
        // 20000, rcv_wnd 40000 and clamp 80000 give 40000. It does not jump to the clamp itself.
        tp->rcv_ssthresh = max(tp->rcv_ssthresh, min(tp->rcv_wnd, new_clamp));
    }
    return 0;
}

// Milliseconds cut to 32 bits, so the value wraps after about 49.7 days and must be used through
// unsigned differences.
u32 tcp_time_stamp_raw() { return u32(ktime_get_ns() / 1000000); }

// ---- setsockopt ----

int do_tcp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    net* net = sock_net(sk);
    // These options carry names or keys and are handled before the int check below, which would
    // refuse a three-byte name. User memory is copied before the lock is taken, so a page fault
    // here does not stall the socket.
    switch (optname) {
    case TCP_CONGESTION: {
        char name[TCP_CA_NAME_MAX];
        int err = tcp_copy_name(name, sizeof(name), optval, optlen);
        if (err)
            return err;
        sockopt_lock_sock(sk);
        // A BPF program never makes a module load happen.
        err = tcp_set_congestion_control(sk, name, !has_current_bpf_ctx(),
                                         sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN));
        sockopt_release_sock(sk);
        return err;
    }
    case TCP_ULP: {
        char name[TCP_ULP_NAME_MAX];
        int err = tcp_copy_name(name, sizeof(name), optval, optlen);
        if (err)
            return err;
        sockopt_lock_sock(sk);
        err = tcp_set_ulp(sk, name);
        sockopt_release_sock(sk);
        return err;
    }
    case TCP_FASTOPEN_KEY: {
        u8 key[TCP_FASTOPEN_KEY_LENGTH * TCP_FASTOPEN_KEY_MAX];
        // Either one key or a primary followed by a backup is accepted, and no length in between.
        // The second half of the buffer is used just when it was filled.
        if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != sizeof(key))
            return -EINVAL;
        if (copy_from_sockptr(key, optval, optlen))
            return -EFAULT;
        const u8* backup = optlen == sizeof(key) ? key + TCP_FASTOPEN_KEY_LENGTH : nullptr;
        int err = tcp_fastopen_reset_cipher(net, sk, key, backup);
        // memzero_explicit is not dropped as a dead store, unlike a plain memset of a buffer about
        // to go out of scope, so the key does not linger on the stack.
        memzero_explicit(key, sizeof(key));
        return err;
    }
    default:
        break;
    }

    // This applies to the structured repair options too, which get -EINVAL for under four bytes
    // before their own checks run.
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    int err;
    if (tcp_lockless_setsockopt(sk, optname, val, &err))
        return err;
    sockopt_lock_sock(sk);
    err = tcp_locked_setsockopt(sk, optname, val, optval, optlen);
    sockopt_release_sock(sk);
    return err;
}

int tcp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    // Other levels belong to the address family below. The operations pointer is loaded once, so
    // the call goes through one consistent table even if it is replaced meanwhile.
    if (level != SOL_TCP)
        return READ_ONCE(inet_csk(sk)->af_ops)->setsockopt(sk, level, optname, optval, optlen);
    return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}

// ---- TCP_INFO ----

namespace {

// All ones means no limit. Where long has 32 bits, plain widening would turn that into a finite
// rate of 4294967295, so the marker is widened by hand.
u64 tcp_rate_u64(unsigned long rate) { return rate == ~0ul ? ~0ull : u64(rate); }

// Packets times MSS over the sample interval, in bytes per second: 10 packets of 1460 bytes in
// 20000 µs give 730000. The first factor is widened to u64 because the product soon exceeds 32
// bits. No sample, or a zero interval, gives 0 and avoids the division.
u64 tcp_compute_delivery_rate(const tcp_sock* tp)
{
    u32 rate = READ_ONCE(tp->rate_delivered);
    u32 intv = READ_ONCE(tp->rate_interval_us);
    if (!rate || !intv)
        return 0;
    return u64(rate) * tp->mss_cache * 1000000ull / intv;
}

// The three chronograph totals in µs, the running one brought up to now.
void tcp_get_info_chrono_stats(const tcp_sock* tp, tcp_info* info)
{
    u64 stats[__TCP_CHRONO_MAX];
    u64 total = 0;
    for (int i = TCP_CHRONO_BUSY; i < __TCP_CHRONO_MAX; ++i) {
        // Type 0 stands for no running chronograph and has no slot, hence the index shifted by
        // one.
        stats[i] = tp->chrono_stat[i - 1];
        // The stored total lacks the stretch still running, so it is added for the active type.
        // The 32-bit difference stays right across a jiffies wrap.
        if (i == tp->chrono_type)
            stats[i] += tcp_jiffies32() - tp->chrono_start;
        stats[i] *= jiffies_to_usecs(1);
        total += stats[i];
    }
    // One chronograph runs at a time, so the time limited by the receive window or the send buffer
    // is not in the plain busy slot. Busy time is therefore reported as the sum: slots of 10, 3
    // and 2 ms give 15 ms.
    info->tcpi_busy_time = total;
    info->tcpi_rwnd_limited = stats[TCP_CHRONO_RWND_LIMITED];
    info->tcpi_sndbuf_limited = stats[TCP_CHRONO_SNDBUF_LIMITED];
}

u32 tcp_total_rto_time(const tcp_sock* tp)
{
    u32 t = tp->total_rto_time;
    // A nonzero stamp marks a recovery still in progress, whose time so far is added to the
    // finished ones.
    if (tp->rto_stamp)
        t += tcp_time_stamp_raw() - tp->rto_stamp;
    return t;
}

}  // namespace

void tcp_get_info(struct sock* sk, tcp_info* info)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    // The whole record is cleared first because getsockopt copies it to user space, and padding or
    // unset fields would otherwise carry old stack contents. A socket that is not a stream gets
    // this zeroed record.
    memset(info, 0, sizeof(*info));
    if (sk->sk_type != SOCK_STREAM)
        return;

    // The state is read once, so the listener test below and the reported state agree even if it
    // changes meanwhile.
    int state = inet_sk_state_load(sk);
    info->tcpi_state = u8(state);
    info->tcpi_pacing_rate = tcp_rate_u64(READ_ONCE(sk->sk_pacing_rate));
    info->tcpi_max_pacing_rate = tcp_rate_u64(READ_ONCE(sk->sk_max_pacing_rate));
    info->tcpi_reordering = tp->reordering;
    info->tcpi_snd_cwnd = tcp_snd_cwnd(tp);
    if (state == TCP_LISTEN) {
        // A listener reports its accept backlog and its limit.
        info->tcpi_unacked = READ_ONCE(sk->sk_ack_backlog);
        info->tcpi_sacked = READ_ONCE(sk->sk_max_ack_backlog);
        // Returns before the lock is taken, so querying a listener does not contend with incoming
        // connections. The remaining fields stay 0.
        return;
    }

    // The result tells how the lock was taken and must be kept for the release at the end. False
    // means the fast path, which leaves bottom halves disabled and not the socket owned.
    bool slow = __lock_sock_fast(sk);
    // Read after the lock is taken, so that stamps written by an earlier holder are not ahead of
    // it and the differences below do not wrap.
    u32 now = tcp_jiffies32();
    info->tcpi_ca_state = icsk->ca_state;
    info->tcpi_retransmits = icsk->retransmits;
    info->tcpi_probes = icsk->probes_out;
    info->tcpi_backoff = icsk->backoff;
    if (tp->rx_opt.tstamp_ok)
        info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tp->rx_opt.sack_ok)
        info->tcpi_options |= TCPI_OPT_SACK;
    if (tp->rx_opt.wscale_ok) {
        info->tcpi_options |= TCPI_OPT_WSCALE;
        info->tcpi_wscale = u8(tp->rx_opt.snd_wscale << 4 | tp->rx_opt.rcv_wscale);
    }
    if (tp->ecn_flags & TCP_ECN_OK)
        info->tcpi_options |= TCPI_OPT_ECN;
    if (tp->ecn_flags & TCP_ECN_SEEN)
        info->tcpi_options |= TCPI_OPT_ECN_SEEN;
    if (tp->syn_data_acked)
        info->tcpi_options |= TCPI_OPT_SYN_DATA;
    info->tcpi_flags = u8((tp->rate_app_limited ? 0x80 : 0) | (tp->fastopen_client_fail & 3) << 5);

    info->tcpi_rto = jiffies_to_usecs(icsk->rto);
    info->tcpi_ato = jiffies_to_usecs(min(icsk->ack.ato, tcp_delack_max(sk)));
    info->tcpi_snd_mss = tp->mss_cache;
    info->tcpi_rcv_mss = icsk->ack.rcv_mss;
    info->tcpi_unacked = tp->packets_out;
    info->tcpi_sacked = tp->sacked_out;
    info->tcpi_lost = tp->lost_out;
    info->tcpi_retrans = tp->retrans_out;
    info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
    info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->ack.lrcvtime);
    info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);
    info->tcpi_pmtu = icsk->pmtu_cookie;
    info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
    // The smoothed RTT is kept as eight times its value and the deviation as four times: 80000 >>
    // 3 reports 10000 µs.
    info->tcpi_rtt = tp->srtt_us >> 3;
    info->tcpi_rttvar = tp->mdev_us >> 2;
    info->tcpi_snd_ssthresh = tp->snd_ssthresh;
    info->tcpi_advmss = tp->advmss;
    info->tcpi_rcv_rtt = tp->rcv_rtt_est.rtt_us >> 3;
    info->tcpi_rcv_space = tp->rcvq_space.space;
    info->tcpi_total_retrans = tp->total_retrans;
    info->tcpi_bytes_acked = tp->bytes_acked;
    info->tcpi_bytes_received = tp->bytes_received;
    // The unsigned difference is right across sequence wrap: write_seq 0x100 and snd_nxt
    // 0xffffff00 give 512. Read as signed, a snd_nxt ahead of write_seq turns negative and is
    // reported as 0.
    int notsent = int(tp->write_seq - tp->snd_nxt);
    info->tcpi_notsent_bytes = u32(max(notsent, 0));
    tcp_get_info_chrono_stats(tp, info);
    info->tcpi_segs_out = tp->segs_out;
    info->tcpi_segs_in = READ_ONCE(tp->segs_in);
    info->tcpi_min_rtt = tcp_min_rtt(tp);
    info->tcpi_data_segs_in = READ_ONCE(tp->data_segs_in);
    info->tcpi_data_segs_out = tp->data_segs_out;
    info->tcpi_delivery_rate = tcp_compute_delivery_rate(tp);
    info->tcpi_delivered = tp->delivered;
    info->tcpi_delivered_ce = tp->delivered_ce;
    info->tcpi_bytes_sent = tp->bytes_sent;
    info->tcpi_bytes_retrans = tp->bytes_retrans;
    info->tcpi_dsack_dups = tp->dsack_dups;
    info->tcpi_reord_seen = tp->reord_seen;
    info->tcpi_rcv_ooopack = tp->rcv_ooopack;
    info->tcpi_snd_wnd = tp->snd_wnd;
    info->tcpi_rcv_wnd = tp->rcv_wnd;
    info->tcpi_rehash = tp->plb_rehash + tp->timeout_rehash;
    info->tcpi_total_rto = tp->total_rto;
    info->tcpi_total_rto_recoveries = tp->total_rto_recoveries;
    info->tcpi_total_rto_time = tcp_total_rto_time(tp);
    // The release has to match the path taken above: release_sock gives up ownership, while the
    // fast path just enables bottom halves again.
    if (slow)
        release_sock(sk);
    else
        local_bh_enable();
}

sk_buff* tcp_get_timestamping_opt_stats(const struct sock* sk, const sk_buff* orig_skb, const sk_buff* ack_skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    // An atomic allocation, as the caller may be in a context that cannot sleep. On failure there
    // is no record and the caller gets null.
    sk_buff* stats = alloc_skb(256, GFP_ATOMIC);
    if (!stats)
        return nullptr;
    // Left uninitialized on purpose: the helper sets three fields, and just those three are read.
    tcp_info info;
    tcp_get_info_chrono_stats(tp, &info);
    nla_put_u64_64bit(stats, TCP_NLA_BUSY, info.tcpi_busy_time, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_RWND_LIMITED, info.tcpi_rwnd_limited, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_SNDBUF_LIMITED, info.tcpi_sndbuf_limited, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_DATA_SEGS_OUT, tp->data_segs_out, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_TOTAL_RETRANS, tp->total_retrans, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_PACING_RATE, tcp_rate_u64(READ_ONCE(sk->sk_pacing_rate)), TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_DELIVERY_RATE, tcp_compute_delivery_rate(tp), TCP_NLA_PAD);
    nla_put_u32(stats, TCP_NLA_SND_CWND, tcp_snd_cwnd(tp));
    nla_put_u32(stats, TCP_NLA_REORDERING, tp->reordering);
    nla_put_u32(stats, TCP_NLA_MIN_RTT, tcp_min_rtt(tp));
    nla_put_u8(stats, TCP_NLA_RECUR_RETRANS, READ_ONCE(inet_csk(sk)->retransmits));
    nla_put_u8(stats, TCP_NLA_DELIVERY_RATE_APP_LMT, !!tp->rate_app_limited);
    nla_put_u32(stats, TCP_NLA_SND_SSTHRESH, tp->snd_ssthresh);
    nla_put_u32(stats, TCP_NLA_DELIVERED, tp->delivered);
    nla_put_u32(stats, TCP_NLA_DELIVERED_CE, tp->delivered_ce);
    // Counts everything not yet acknowledged, sent or not, while TCP_NLA_BYTES_NOTSENT below
    // counts the unsent part. With snd_una 4000, snd_nxt 7000 and write_seq 9000 they are 5000 and
    // 2000.
    nla_put_u32(stats, TCP_NLA_SNDQ_SIZE, tp->write_seq - tp->snd_una);
    nla_put_u8(stats, TCP_NLA_CA_STATE, inet_csk(sk)->ca_state);
    nla_put_u64_64bit(stats, TCP_NLA_BYTES_SENT, tp->bytes_sent, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_BYTES_RETRANS, tp->bytes_retrans, TCP_NLA_PAD);
    nla_put_u32(stats, TCP_NLA_DSACK_DUPS, tp->dsack_dups);
    nla_put_u32(stats, TCP_NLA_REORD_SEEN, tp->reord_seen);
    nla_put_u32(stats, TCP_NLA_SRTT, tp->srtt_us >> 3);
    nla_put_u16(stats, TCP_NLA_TIMEOUT_REHASH, tp->timeout_rehash);
    int notsent = int(tp->write_seq - tp->snd_nxt);
    nla_put_u32(stats, TCP_NLA_BYTES_NOTSENT, u32(max(notsent, 0)));
    nla_put_u64_64bit(stats, TCP_NLA_EDT, u64(orig_skb->tstamp), TCP_NLA_PAD);
    // The TTL comes from the packet that brought the ACK, so without one the attribute is left
    // out. For a protocol other than IPv4 and IPv6 it is present with the value 0.
    if (ack_skb) {
        u8 ttl = 0;
        if (ack_skb->protocol == cpu_to_be16(ETH_P_IP))
            ttl = ip_hdr(ack_skb)->ttl;
        else if (ack_skb->protocol == cpu_to_be16(ETH_P_IPV6))
            ttl = skb_network_header(ack_skb)[7];  // the IPv6 hop limit
        nla_put_u8(stats, TCP_NLA_TTL, ttl);
    }
    nla_put_u32(stats, TCP_NLA_REHASH, tp->plb_rehash + tp->timeout_rehash);
    return stats;
}

bool tcp_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_TCP && optname == TCP_ZEROCOPY_RECEIVE; }

// ---- getsockopt ----

namespace {

// Adds the receive timestamps of a zerocopy receive as control data at the
// record's user addresses, and writes back what it used.
void tcp_zc_finalize_rx_tstamp(struct sock* sk, struct tcp_zerocopy_receive* zc, scm_timestamping_internal* tss)
{
    u64 control = zc->msg_control, controllen = zc->msg_controllen;
    // The record holds addresses and lengths as 64-bit values. If one does not fit the kernel's
    // pointer or size type, truncating it would write elsewhere, so no timestamps are delivered
    // and the flags are cleared.
    if (control != u64(uintptr_t(control)) || controllen != u64(size_t(controllen))) {
        zc->msg_flags = 0;
        return;
    }
    msghdr msg = {};
    msg.msg_control_is_user = true;
    msg.msg_control_user = reinterpret_cast<void __user*>(uintptr_t(control));
    msg.msg_controllen = size_t(controllen);
    tcp_recv_timestamp(&msg, sk, tss);
    // tcp_recv_timestamp moves the control pointer and shrinks the length as it writes, so the
    // caller sees from these fields how much was used.
    zc->msg_control = u64(uintptr_t(msg.msg_control_user));
    zc->msg_controllen = msg.msg_controllen;
    zc->msg_flags = msg.msg_flags;
}

// Whether len bytes at offset of the user's record are all zero: 1, 0, or
// the copy error.
int tcp_check_zeroed(sockptr_t optval, size_t offset, size_t len)
{
    u8 buf[64];
    // Reads in pieces of at most 64 bytes, so the user's length does not set the stack use: 100
    // bytes take a read of 64 and one of 36. A zero length counts as all zero.
    while (len) {
        size_t n = len < sizeof(buf) ? len : sizeof(buf);
        if (copy_from_sockptr_offset(buf, optval, offset, n))
            return -EFAULT;
        for (size_t i = 0; i < n; ++i)
            if (buf[i])
                return 0;
        offset += n;
        len -= n;
    }
    return 1;
}

int tcp_getsockopt_zerocopy(struct sock* sk, sockptr_t optval, sockptr_t optlen)
{
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    // The smallest accepted record ends just before recv_skip_hint. Longer ones are served field
    // by field according to their length, so callers built with an older layout still work.
    constexpr int min_len = int(offsetof(struct tcp_zerocopy_receive, recv_skip_hint));
    if (len < min_len)
        return -EINVAL;
    // Cleared because a short record fills just its beginning; the fields past len then read as 0
    // in the checks and in tcp_zerocopy_receive.
    struct tcp_zerocopy_receive zc = {};
    if (size_t(len) > sizeof(zc)) {
        // A caller with a larger record is accepted as long as the extra bytes are zero, meaning
        // it asks for nothing unknown here. The length written back tells it how much of the
        // record is in use.
        int zeroed = tcp_check_zeroed(optval, sizeof(zc), size_t(len) - sizeof(zc));
        if (zeroed < 1)
            return zeroed == 0 ? -EINVAL : zeroed;
        len = int(sizeof(zc));
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
    }
    if (copy_from_sockptr(&zc, optval, size_t(len)))
        return -EFAULT;
    if (zc.reserved || (zc.msg_flags & ~TCP_VALID_ZC_MSG_FLAGS))
        return -EINVAL;
    scm_timestamping_internal tss = {};
    sockopt_lock_sock(sk);
    int err = tcp_zerocopy_receive(sk, &zc, &tss);
    sockopt_release_sock(sk);
    // Each test compares len with the offset of the member after the one to be filled, so a field
    // is set just when the caller's record holds it completely.
    if (size_t(len) >= offsetof(struct tcp_zerocopy_receive, reserved)) {
        if (zc.msg_flags & TCP_CMSG_TS)
            tcp_zc_finalize_rx_tstamp(sk, &zc, &tss);
        else
            zc.msg_flags = 0;
    }
    // sock_error takes the pending error off the socket. It is therefore fetched just when the
    // record has room to report it and the receive went well, or the error would be lost.
    if (size_t(len) >= offsetof(struct tcp_zerocopy_receive, copybuf_address) && !err)
        zc.err = sock_error(sk);
    if (size_t(len) >= offsetof(struct tcp_zerocopy_receive, err))
        zc.inq = u32(tcp_inq_hint(sk));
    if (!err && copy_to_sockptr(optval, &zc, size_t(len)))
        err = -EFAULT;
    return err;
}

int tcp_getsockopt_saved_syn(struct sock* sk, sockptr_t optval, sockptr_t optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    // The lock covers both the copy and the free, so two readers cannot free the same SYN or copy
    // it after it is gone.
    sockopt_lock_sock(sk);
    int err = 0;
    // No saved SYN is a success with length 0, not an error.
    if (!tp->saved_syn) {
        len = 0;
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            err = -EFAULT;
    } else if (len < int(tcp_saved_syn_len(tp->saved_syn))) {
        // A buffer that is too small gets -EINVAL along with the length needed, and the SYN is
        // kept so that the caller can try again.
        len = int(tcp_saved_syn_len(tp->saved_syn));
        err = copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : -EINVAL;
    } else {
        len = int(tcp_saved_syn_len(tp->saved_syn));
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, tp->saved_syn->data, size_t(len))) {
            err = -EFAULT;
        } else {
            // The SYN is handed out once: after a full copy it is freed, and the next call reports
            // length 0. A failed copy keeps it.
            kfree(tp->saved_syn);
            tp->saved_syn = nullptr;
        }
    }
    sockopt_release_sock(sk);
    return err;
}

// Copies min(len, size) bytes of a structured value and writes the length.
int tcp_put_bytes(sockptr_t optval, sockptr_t optlen, int len, const void* src, size_t size)
{
    if (len < 0)
        return -EINVAL;
    // A long buffer gets the whole value and a short one its first bytes: len 100 for an int
    // copies 4, and len 2 copies 2. The user is told the count actually copied.
    size_t n = size_t(len) < size ? size_t(len) : size;
    len = int(n);
    if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, src, n))
        return -EFAULT;
    return 0;
}

// The value of an int option, or false for an option that is not one.
bool tcp_int_option(struct sock* sk, int optname, int* val, int* err)
{
    const tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const net* net = sock_net(sk);
    *err = 0;
    switch (optname) {
    case TCP_MAXSEG:
        *val = int(tp->mss_cache);
        // Later assignments win: the cached MSS is the default, the user's value replaces it on a
        // closed or listening socket, and in repair mode the clamp replaces both, as that is what
        // a restore has to set.
        if (tp->rx_opt.user_mss && ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            *val = tp->rx_opt.user_mss;
        if (tp->repair)
            *val = tp->rx_opt.mss_clamp;
        return true;
    case TCP_NODELAY:
        *val = !!(tp->nonagle & TCP_NAGLE_OFF);
        return true;
    case TCP_CORK:
        *val = !!(tp->nonagle & TCP_NAGLE_CORK);
        return true;
    case TCP_KEEPIDLE:
        *val = int(keepalive_time_when(tp) / HZ);
        return true;
    case TCP_KEEPINTVL:
        *val = int(keepalive_intvl_when(tp) / HZ);
        return true;
    case TCP_KEEPCNT:
        *val = int(keepalive_probes(tp));
        return true;
    case TCP_SYNCNT: {
        u8 n = READ_ONCE(icsk->syn_retries);
        *val = n ? n : READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
        return true;
    }
    case TCP_LINGER2: {
        // Read once into a local, as the option is set without the lock and the tests below must
        // see one value. Negative reads as -1, and 0 as the namespace default converted to
        // seconds.
        int l = READ_ONCE(tp->linger2);
        if (l < 0)
            *val = -1;
        else
            *val = (l ? l : READ_ONCE(net->ipv4.sysctl_tcp_fin_timeout)) / int(HZ);
        return true;
    }
    case TCP_DEFER_ACCEPT:
        *val = retrans_to_secs(READ_ONCE(icsk->accept_queue.rskq_defer_accept), int(TCP_TIMEOUT_INIT / HZ),
                               int(TCP_RTO_MAX / HZ));
        return true;
    case TCP_WINDOW_CLAMP:
        *val = int(READ_ONCE(tp->window_clamp));
        return true;
    case TCP_QUICKACK:
        *val = !inet_csk_in_pingpong_mode(sk);
        return true;
    case TCP_THIN_LINEAR_TIMEOUTS:
        *val = tp->thin_lto;
        return true;
    case TCP_THIN_DUPACK:
        *val = 0;
        return true;
    case TCP_USER_TIMEOUT:
        *val = int(READ_ONCE(icsk->user_timeout));
        return true;
    case TCP_REPAIR:
        *val = tp->repair;
        return true;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            *err = -EINVAL;
        else
            *val = tp->repair_queue;
        return true;
    case TCP_QUEUE_SEQ:
        // The queue chosen by TCP_REPAIR_QUEUE selects the sequence number. With no queue chosen
        // the option was recognized but has no value, so the result is true with -EINVAL in *err.
        if (tp->repair_queue == TCP_SEND_QUEUE)
            *val = int(tp->write_seq);
        else if (tp->repair_queue == TCP_RECV_QUEUE)
            *val = int(tp->rcv_nxt);
        else
            *err = -EINVAL;
        return true;
    case TCP_FASTOPEN:
        *val = READ_ONCE(icsk->accept_queue.fastopenq.fastopen_max_qlen);
        return true;
    case TCP_FASTOPEN_CONNECT:
        *val = tp->fastopen_connect;
        return true;
    case TCP_FASTOPEN_NO_COOKIE:
        *val = tp->fastopen_no_cookie;
        return true;
    case TCP_TIMESTAMP:
        *val = int(tcp_time_stamp_raw() + READ_ONCE(tp->tsoffset));
        return true;
    case TCP_NOTSENT_LOWAT:
        *val = int(READ_ONCE(tp->notsent_lowat));
        return true;
    case TCP_SAVE_SYN:
        *val = tp->save_syn;
        return true;
    case TCP_INQ:
        *val = tp->recvmsg_inq;
        return true;
    case TCP_TX_DELAY:
        *val = int(READ_ONCE(tp->tcp_tx_delay));
        return true;
    default:
        return false;
    }
}

}  // namespace

int do_tcp_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    // Rejected before the dispatch because later code compares len after a cast to size_t, where a
    // negative one would look huge.
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case TCP_INFO: {
        tcp_info info;
        tcp_get_info(sk, &info);
        return tcp_put_bytes(optval, optlen, len, &info, sizeof(info));
    }
    case TCP_CC_INFO: {
        tcp_cc_info info;
        // Stays 0 when the congestion control has no get_info, so nothing of the uninitialized
        // info is copied out. The min below also bounds a reported size larger than the union.
        size_t sz = 0;
        const tcp_congestion_ops* ca_ops = icsk->ca_ops;
        if (ca_ops && ca_ops->get_info) {
            int attr;
            sz = ca_ops->get_info(sk, ~0u, &attr, &info);
        }
        return tcp_put_bytes(optval, optlen, len, &info, min(sz, sizeof(info)));
    }
    case TCP_CONGESTION: {
        char name[TCP_CA_NAME_MAX] = {};
        if (icsk->ca_ops)
            memcpy(name, icsk->ca_ops->name, sizeof(name));
        return tcp_put_bytes(optval, optlen, len, name, sizeof(name));
    }
    case TCP_ULP: {
        char name[TCP_ULP_NAME_MAX] = {};
        // A socket without an upper layer protocol returns length 0, unlike TCP_CONGESTION, which
        // returns a zeroed name of full size.
        size_t size = 0;
        if (icsk->ulp_ops) {
            memcpy(name, icsk->ulp_ops->name, sizeof(name));
            size = sizeof(name);
        }
        return tcp_put_bytes(optval, optlen, len, name, size);
    }
    case TCP_FASTOPEN_KEY: {
        u64 key[TCP_FASTOPEN_KEY_MAX * TCP_FASTOPEN_KEY_LENGTH / sizeof(u64)];
        int n = tcp_fastopen_get_cipher(sock_net(sk), sk, key);
        // n is the number of keys in use, so with a primary alone just the first key length is
        // copied. The buffer is wiped whether or not the copy succeeded.
        int err = tcp_put_bytes(optval, optlen, len, key, size_t(n) * TCP_FASTOPEN_KEY_LENGTH);
        memzero_explicit(key, sizeof(key));
        return err;
    }
    case TCP_REPAIR_WINDOW: {
        // The length must match exactly here, as the setter demands; a partial window record could
        // not be restored.
        if (len != int(sizeof(tcp_repair_window)))
            return -EINVAL;
        if (!tp->repair)
            return -EPERM;
        tcp_repair_window opt = {
            .snd_wl1 = tp->snd_wl1,
            .snd_wnd = tp->snd_wnd,
            .max_window = tp->max_window,
            .rcv_wnd = tp->rcv_wnd,
            .rcv_wup = tp->rcv_wup,
        };
        return tcp_put_bytes(optval, optlen, len, &opt, sizeof(opt));
    }
    case TCP_SAVED_SYN:
        return tcp_getsockopt_saved_syn(sk, optval, optlen);
    case TCP_ZEROCOPY_RECEIVE:
        return tcp_getsockopt_zerocopy(sk, optval, optlen);
    default:
        break;
    }

    int val = 0, err;
    // False means an unknown option. A known option that has no value in the present state returns
    // true and sets err, so the two cases give different errors.
    if (!tcp_int_option(sk, optname, &val, &err))
        return -ENOPROTOOPT;
    if (err)
        return err;
    return tcp_put_bytes(optval, optlen, len, &val, sizeof(val));
}

int tcp_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level != SOL_TCP)
        return READ_ONCE(inet_csk(sk)->af_ops)->getsockopt(sk, level, optname, optval, optlen);
    return do_tcp_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
}

EXPORT_SYMBOL(tcp_sock_set_cork);
EXPORT_SYMBOL(tcp_sock_set_keepidle);
EXPORT_SYMBOL(tcp_sock_set_nodelay);
EXPORT_SYMBOL(tcp_sock_set_quickack);

}  // namespace orvek
