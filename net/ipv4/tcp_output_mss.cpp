// The offered receive window and the send MSS: the window that the free
// receive-buffer space allows (never shrinking what was offered, unless the
// namespace allows it with a scaled window), the initial window and scale
// of a new connection, and the conversions between path MTU and MSS with
// the start values of path-MTU probing.
//
// Everything runs under the socket lock of the connection.
#include <orvek/bitops.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Whether the family's fragment header must be counted (IPv6 routes that
// demand fragmentation headers).
bool tcp_counts_frag_header(const struct sock* sk)
{
    if (!inet_csk(sk)->af_ops->net_frag_header_len)
        return false;
    const dst_entry* dst = __sk_dst_get(sk);
    return dst && dst_feature(dst, RTAX_FEATURE_ALLFRAG);
}

// A peer with a tiny window gets segments of half of it (but not absurdly
// small ones), so that a window holds more than one segment.
int tcp_bound_to_half_wnd(const tcp_sock* tp, int pktsize)
{
    u32 cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window >> 1 : tp->max_window;
    if (cutoff && pktsize > int(cutoff)) {
        int floor = 68 - int(tp->tcp_header_len);
        return int(cutoff) > floor ? int(cutoff) : floor;
    }
    return pktsize;
}

}  // namespace

u32 __tcp_select_window(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const u8 wscale = tp->rx_opt.rcv_wscale;
    int mss = icsk->ack.rcv_mss;
    int free_space = tcp_space(sk);
    int allowed_space = tcp_full_space(sk);
    int full_space = int(tp->window_clamp) < allowed_space ? int(tp->window_clamp) : allowed_space;
    if (mss > full_space) {
        mss = full_space;
        if (mss <= 0)
            return 0;
    }

    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_shrink_window) && wscale) {
        // Shrinking allowed: the window is always a whole number of scale
        // units.
        free_space = int(ALIGN_DOWN(u32(free_space), 1u << wscale));
        if (free_space < (full_space >> 1)) {
            icsk->ack.quick = 0;
            if (tcp_under_memory_pressure(sk))
                tcp_adjust_rcv_ssthresh(sk);
            if (free_space < (allowed_space >> 4) || free_space < mss || free_space < (1 << wscale))
                return 0;
        }
        if (free_space > int(tp->rcv_ssthresh))
            free_space = int(ALIGN(tp->rcv_ssthresh, 1u << wscale));
        return u32(free_space);
    }

    if (free_space < (full_space >> 1)) {
        icsk->ack.quick = 0;
        if (tcp_under_memory_pressure(sk))
            tcp_adjust_rcv_ssthresh(sk);
        // Scaling must not round a small window up past the free space.
        free_space = int(ALIGN_DOWN(u32(free_space), 1u << wscale));
        // Too little room: go to a zero window rather than offering
        // crumbs (silly window syndrome).
        if (free_space < (allowed_space >> 4) || free_space < mss)
            return 0;
    }
    if (free_space > int(tp->rcv_ssthresh))
        free_space = int(tp->rcv_ssthresh);
    if (wscale) {
        // Enough that scaling does not cut it to zero.
        return ALIGN(u32(free_space), 1u << wscale);
    }
    // Unscaled: a whole number of segments, keeping the current offer when
    // it is within one segment of the free space.
    int window = int(tp->rcv_wnd);
    if (window <= free_space - mss || window > free_space)
        window = (free_space / mss) * mss;
    else if (mss == full_space && free_space > window + (full_space >> 1))
        window = free_space;
    return u32(window);
}

void tcp_select_initial_window(const struct sock* sk, int space_in, u32 mss, u32* rcv_wnd, u32* window_clamp_io,
                               int wscale_ok, u8* rcv_wscale, u32 init_rcv_wnd)
{
    const net* net = sock_net(sk);
    u32 space = space_in < 0 ? 0 : u32(space_in);
    u32 window_clamp = READ_ONCE(*window_clamp_io);
    // No clamp: the largest window a scale can express.
    if (!window_clamp)
        window_clamp = 65535u << TCP_MAX_WSCALE;
    if (space > window_clamp)
        space = window_clamp;
    if (space > mss)
        space = (space / mss) * mss;
    // Some stacks read the window as signed: the namespace may hold the
    // first offer below 32 KiB.
    u32 max_wnd = READ_ONCE(net->ipv4.sysctl_tcp_workaround_signed_windows) ? MAX_TCP_WINDOW : 65535u;
    *rcv_wnd = space < max_wnd ? space : max_wnd;
    if (init_rcv_wnd && *rcv_wnd > init_rcv_wnd * mss)
        *rcv_wnd = init_rcv_wnd * mss;
    *rcv_wscale = 0;
    if (wscale_ok) {
        // The scale covers the largest buffer the socket may grow to.
        u32 rmem2 = u32(READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]));
        u32 rmem_max = u32(READ_ONCE(net_core.rmem_max));
        if (space < rmem2)
            space = rmem2;
        if (space < rmem_max)
            space = rmem_max;
        if (space > window_clamp)
            space = window_clamp;
        int scale = ilog2(space) - 15;
        *rcv_wscale = u8(clamp(scale, 0, int(TCP_MAX_WSCALE)));
    }
    u32 max_clamp = 65535u << *rcv_wscale;
    WRITE_ONCE(*window_clamp_io, window_clamp < max_clamp ? window_clamp : max_clamp);
}

int __tcp_mtu_to_mss(struct sock* sk, int pmtu)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    int mss_now = pmtu - int(icsk->af_ops->net_header_len) - int(sizeof(tcphdr));
    if (tcp_counts_frag_header(sk))
        mss_now -= icsk->af_ops->net_frag_header_len;
    if (mss_now > int(tp->rx_opt.mss_clamp))
        mss_now = tp->rx_opt.mss_clamp;
    mss_now -= icsk->ext_hdr_len;
    // Room for a full set of options and some data, whatever the path says.
    int min_mss = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss);
    return mss_now > min_mss ? mss_now : min_mss;
}

int tcp_mtu_to_mss(struct sock* sk, int pmtu)
{
    // The usual options are taken off; SACK blocks are not.
    return __tcp_mtu_to_mss(sk, pmtu) - (int(tcp_sk(sk)->tcp_header_len) - int(sizeof(tcphdr)));
}

int tcp_mss_to_mtu(struct sock* sk, int mss)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    int mtu = mss + tcp_sk(sk)->tcp_header_len + icsk->ext_hdr_len + icsk->af_ops->net_header_len;
    if (tcp_counts_frag_header(sk))
        mtu += icsk->af_ops->net_frag_header_len;
    return mtu;
}

void tcp_mtup_init(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const net* net = sock_net(sk);
    icsk->mtup.enabled = READ_ONCE(net->ipv4.sysctl_tcp_mtu_probing) > 1;
    icsk->mtup.search_high = tp->rx_opt.mss_clamp + int(sizeof(tcphdr)) + icsk->af_ops->net_header_len;
    icsk->mtup.search_low = tcp_mss_to_mtu(sk, READ_ONCE(net->ipv4.sysctl_tcp_base_mss));
    icsk->mtup.probe_size = 0;
    if (icsk->mtup.enabled)
        icsk->mtup.probe_timestamp = tcp_jiffies32();
}

unsigned int tcp_sync_mss(struct sock* sk, u32 pmtu)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->mtup.search_high > int(pmtu))
        icsk->mtup.search_high = int(pmtu);
    int mss_now = tcp_mtu_to_mss(sk, int(pmtu));
    mss_now = tcp_bound_to_half_wnd(tp, mss_now);
    icsk->pmtu_cookie = pmtu;
    // While probing, segments stay at the size known to pass.
    if (icsk->mtup.enabled) {
        int probed = tcp_mtu_to_mss(sk, icsk->mtup.search_low);
        if (probed < mss_now)
            mss_now = probed;
    }
    tp->mss_cache = u32(mss_now);
    return u32(mss_now);
}

unsigned int tcp_current_mss(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const dst_entry* dst = __sk_dst_get(sk);
    u32 mss_now = tp->mss_cache;
    if (dst) {
        u32 mtu = dst_mtu(dst);
        if (mtu != inet_csk(sk)->pmtu_cookie)
            mss_now = tcp_sync_mss(sk, mtu);
    }
    // mss_cache allows for the usual options; this segment's (SACK blocks,
    // say) may differ.
    tcp_out_options opts = {};
    unsigned header_len = tcp_established_options(sk, nullptr, &opts) + sizeof(tcphdr);
    if (header_len != tp->tcp_header_len)
        mss_now -= u32(int(header_len) - int(tp->tcp_header_len));
    return mss_now;
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(__tcp_mtu_to_mss);
EXPORT_SYMBOL(tcp_mss_to_mtu);
EXPORT_SYMBOL(tcp_mtu_to_mss);
EXPORT_SYMBOL(tcp_mtup_init);
EXPORT_SYMBOL(tcp_sync_mss);

}  // namespace orvek
