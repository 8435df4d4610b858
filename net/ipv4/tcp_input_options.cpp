// TCP header options: the full parser, the MSS-only parser of SYN cookies,
// the Fast Open option, the short cuts of established connections, and the
// timestamp rules the receive paths share (the recent timestamp, PAWS, the
// RTT of an echoed timestamp).
//
// Malformed options never make a segment invalid: the walk stops at the first
// length that cannot be right (what was stored before stays), and an option
// whose length does not fit its kind is skipped. Values are read unaligned in
// network order.
#include <orvek/byteorder.h>
#include <orvek/inet.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

inline u16 get_be16(const u8* p) { return u16(u16(p[0]) << 8 | p[1]); }

// The largest echoed-timestamp delay (ms) whose microsecond form still fits
// a signed 32-bit number.
constexpr u32 TCP_TS_RTT_MAX_MS = 2147483;

// A reset passes PAWS once the recent timestamp is this old (seconds): the
// peer may have restarted since.
constexpr s32 TCP_PAWS_MSL = 60;

// Stores a received Fast Open cookie: only a SYN's, and only an even length
// (an odd one is left alone as not ours to judge).
void tcp_parse_fastopen_option(int len, const u8* cookie, bool syn, tcp_fastopen_cookie* foc, bool exp_opt)
{
    if (!foc || !syn || len < 0 || (len & 1))
        return;
    if (len >= int(TCP_FASTOPEN_COOKIE_MIN) && len <= int(TCP_FASTOPEN_COOKIE_MAX))
        memcpy(foc->val, cookie, size_t(len));
    else if (len != 0)
        len = -1;
    foc->len = s8(len);
    foc->exp = exp_opt;
}

// One option of the full parser; opsize fits the remaining bytes.
void tcp_parse_one_option(const net* net, const sk_buff* skb, const tcphdr* th, const u8* ptr, int opcode,
                          int opsize, tcp_options_received* opt_rx, int estab, tcp_fastopen_cookie* foc)
{
    const bool syn = th->flags & TCPHDR_SYN;
    switch (opcode) {
    case TCPOPT_MSS:
        if (opsize == TCPOLEN_MSS && syn && !estab) {
            u16 in_mss = get_be16(ptr);
            if (in_mss) {
                if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                    in_mss = opt_rx->user_mss;
                opt_rx->mss_clamp = in_mss;
            }
        }
        break;
    case TCPOPT_WINDOW:
        if (opsize == TCPOLEN_WINDOW && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
            u8 snd_wscale = *ptr;
            opt_rx->wscale_ok = 1;
            if (snd_wscale > TCP_MAX_WSCALE) {
                if (net_ratelimit())
                    pr_info("TCP: %s: Illegal window scaling value %d > %u received\n", "tcp_parse_options",
                            snd_wscale, TCP_MAX_WSCALE);
                snd_wscale = TCP_MAX_WSCALE;
            }
            opt_rx->snd_wscale = snd_wscale & 0xf;
        }
        break;
    case TCPOPT_SACK_PERM:
        if (opsize == TCPOLEN_SACK_PERM && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
            opt_rx->sack_ok = 1;
            opt_rx->dsack = 0;
            opt_rx->num_sacks = 0;
        }
        break;
    case TCPOPT_SACK:
        if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
            !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
            TCP_SKB_CB(skb)->sacked = u8((ptr - 2) - reinterpret_cast<const u8*>(th));
        break;
    case TCPOPT_TIMESTAMP:
        if (opsize == TCPOLEN_TIMESTAMP &&
            ((estab && opt_rx->tstamp_ok) || (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
            opt_rx->saw_tstamp = 1;
            opt_rx->rcv_tsval = get_unaligned_be32(ptr);
            opt_rx->rcv_tsecr = get_unaligned_be32(ptr + 4);
        }
        break;
    case TCPOPT_FASTOPEN:
        tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, syn, foc, false);
        break;
    case TCPOPT_EXP:
        // The experimental kind carries Fast Open under its identifier;
        // anything else under it is unknown to us.
        if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
            tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, syn, foc, true);
        else
            opt_rx->saw_unknown = 1;
        break;
    default:
        opt_rx->saw_unknown = 1;
        break;
    }
}

}  // namespace

void tcp_parse_options(const net* net, const sk_buff* skb, tcp_options_received* opt_rx, int estab,
                       tcp_fastopen_cookie* foc)
{
    const tcphdr* th = tcp_hdr(skb);
    const u8* ptr = reinterpret_cast<const u8*>(th + 1);
    int length = int(__tcp_hdrlen(th)) - int(sizeof(tcphdr));

    opt_rx->saw_tstamp = 0;
    opt_rx->saw_unknown = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return;
        int opsize = *ptr++;
        // A size below 2 would loop for ever; one past the end is partial.
        if (opsize < 2 || opsize > length)
            return;
        tcp_parse_one_option(net, skb, th, ptr, opcode, opsize, opt_rx, estab, foc);
        ptr += opsize - 2;
        length -= opsize;
    }
}

u16 tcp_parse_mss_option(const tcphdr* th, u16 user_mss)
{
    const u8* ptr = reinterpret_cast<const u8*>(th + 1);
    int length = int(__tcp_hdrlen(th)) - int(sizeof(tcphdr));
    u16 mss = 0;

    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return mss;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return mss;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return mss;
        if (opcode == TCPOPT_MSS && opsize == TCPOLEN_MSS) {
            u16 in_mss = get_be16(ptr);
            if (in_mss) {
                if (user_mss && user_mss < in_mss)
                    in_mss = user_mss;
                mss = in_mss;
            }
        }
        ptr += opsize - 2;
        length -= opsize;
    }
    return mss;
}

bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th)
{
    const auto* ptr = reinterpret_cast<const tcp_hdr_word*>(th + 1);
    if (be32_to_cpu(be32(ptr[0])) != TCPOPT_TSTAMP_ALIGNED_WORD)
        return false;
    tp->rx_opt.saw_tstamp = 1;
    tp->rx_opt.rcv_tsval = be32_to_cpu(be32(ptr[1]));
    u32 ecr = be32_to_cpu(be32(ptr[2]));
    // The echo is in the peer's view of our clock: take the offset back.
    tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->tsoffset : 0;
    return true;
}

bool tcp_fast_parse_options(const net* net, const sk_buff* skb, const tcphdr* th, tcp_sock* tp)
{
    if (tcp_hdr_doff(th) == sizeof(tcphdr) / 4) {
        tp->rx_opt.saw_tstamp = 0;
        return false;
    }
    if (tp->rx_opt.tstamp_ok && tcp_hdr_doff(th) == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4 &&
        tcp_parse_aligned_timestamp(tp, th))
        return true;
    tcp_parse_options(net, skb, &tp->rx_opt, 1, nullptr);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    return true;
}

void tcp_store_ts_recent(tcp_sock* tp)
{
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = s32(ktime_get_seconds());
}

bool tcp_paws_check(const tcp_options_received* rx_opt, int paws_win)
{
    if (s32(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    // A recent timestamp older than 24 days says nothing about the peer's
    // clock any more.
    if (s32(u32(ktime_get_seconds()) - u32(rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS)) >= 0)
        return true;
    // Some peers send a zero timestamp in the SYN and real ones after it.
    return rx_opt->ts_recent == 0;
}

bool tcp_paws_reject(const tcp_options_received* rx_opt, int rst)
{
    if (tcp_paws_check(rx_opt, 0))
        return false;
    // A reset whose recent timestamp is a minute old or more is let through:
    // the peer may have rebooted since and lost its clock.
    if (rst && s32(u32(ktime_get_seconds()) - u32(rx_opt->ts_recent_stamp + TCP_PAWS_MSL)) >= 0)
        return false;
    return true;
}

void tcp_replace_ts_recent(tcp_sock* tp, u32 seq)
{
    if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup) && tcp_paws_check(&tp->rx_opt, 0))
        tcp_store_ts_recent(tp);
}

long tcp_rtt_tsopt_us(const tcp_sock* tp)
{
    u32 delta = tcp_time_stamp(tp) - tp->rx_opt.rcv_tsecr;
    if (delta >= TCP_TS_RTT_MAX_MS)
        return -1;
    return long(delta ? delta : 1) * 1000;
}

}  // namespace orvek
