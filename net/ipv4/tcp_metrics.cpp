// The TCP metrics cache: what earlier connections between two addresses
// learned about their path (RTT, RTT variation, thresholds, reordering) and
// the peer's Fast Open data, in one system-wide hash table whose entries
// carry their namespace; and the generic-netlink family "tcp_metrics"
// through which administrators read and delete entries.
//
// Locking: readers walk the chains under RCU; creation, reclaim, deletion
// and flush take tcp_metrics_lock with bottom halves disabled, and unlinked
// entries are freed after a grace period. The Fast Open fields are written
// under fastopen_seqlock and read with retry; the refresh stamp and the
// values are single stores that a reader may see mid-update.
#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/genetlink.h>
#include <orvek/init.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/mmzone.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/vmalloc.h>

#include "tcp_internal.h"

namespace orvek {

tcpm_hash_bucket* tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;

namespace {

// Entries older than this are refreshed from the route before use.
constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;
// A lookup that passes this many other entries reports reclaim.
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
// The chain walk's answer when a creator should reuse the oldest entry.
tcp_metrics_block* const TCP_METRICS_RECLAIM_PTR = reinterpret_cast<tcp_metrics_block*>(uintptr_t(1));

constinit spinlock_t tcp_metrics_lock = {};
constinit seqlock_t fastopen_seqlock = {};

// Buckets asked for with "tcpmhash_entries=" (0: scale with memory).
unsigned int tcpmhash_entries;

int set_tcpmhash_entries(char* str)
{
    if (!str)
        return 0;
    unsigned int n;
    if (kstrtouint(str, 0, &n))
        return 0;
    tcpmhash_entries = n;
    return 1;
}

bool addr_same(const tcpm_addr* a, const tcpm_addr* b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET)
        return a->a4 == b->a4;
    return memcmp(a->a6, b->a6, 16) == 0;
}

u32 addr_hash(const tcpm_addr* a)
{
    if (a->family == AF_INET)
        return u32(a->a4);
    return a->words[0] ^ a->words[1] ^ a->words[2] ^ a->words[3];
}

// The bucket of a remote address in a namespace (golden-ratio hash).
u32 bucket_of(const net* net, const tcpm_addr* daddr)
{
    u32 h = addr_hash(daddr) ^ net->hash_mix;
    return (h * 0x61C88647u) >> (32 - tcp_metrics_hash_log);
}

tcp_metrics_block* chain_head(u32 hash) { return rcu_dereference(tcp_metrics_hash[hash].chain); }

bool metric_locked(const tcp_metrics_block* tm, int idx) { return READ_ONCE(tm->lock_bits) & (1u << idx); }
u32 metric_get(const tcp_metrics_block* tm, int idx) { return READ_ONCE(tm->values[idx]); }
void metric_set(tcp_metrics_block* tm, int idx, u32 val) { WRITE_ONCE(tm->values[idx], val); }

void addr_from_v4(tcpm_addr* a, be32 v4)
{
    memset(a, 0, sizeof(*a));
    a->a4 = v4;
    a->family = AF_INET;
}

void addr_from_v6(tcpm_addr* a, const u8* v6)
{
    memset(a, 0, sizeof(*a));
    memcpy(a->a6, v6, 16);
    a->family = AF_INET6;
}

// The pair of a socket or request: the IPv4 form for an IPv4-mapped peer
// of an IPv6 socket; false for other families.
bool addrs_of(const sock_common* sk, tcpm_addr* saddr, tcpm_addr* daddr)
{
    if (sk->sk_family == AF_INET6) {
        const auto* peer = reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr);
        if (!ipv6_addr_v4mapped(peer)) {
            addr_from_v6(saddr, sk->sk_v6_rcv_saddr);
            addr_from_v6(daddr, sk->sk_v6_daddr);
            return true;
        }
    } else if (sk->sk_family != AF_INET) {
        return false;
    }
    addr_from_v4(saddr, sk->sk_rcv_saddr);
    addr_from_v4(daddr, sk->sk_daddr);
    return true;
}

void fastopen_clear(tcp_metrics_block* tm)
{
    write_seqlock(&fastopen_seqlock);
    tm->fo_mss = 0;
    tm->fo_syn_loss = 0;
    tm->fo_try_exp = 0;
    tm->fo_cookie.len = 0;
    tm->fo_cookie.exp = false;
    write_sequnlock(&fastopen_seqlock);
}

// Takes the route's metrics (milliseconds of RTT to microseconds) and its
// locks; with fastopen_clear the peer's Fast Open data is forgotten too.
void refresh_from_route(tcp_metrics_block* tm, const dst_entry* dst, bool clear_fastopen)
{
    WRITE_ONCE(tm->refresh_stamp, jiffies);
    u32 locks = 0;
    constexpr int route_metric[TCP_METRIC_MAX_KERNEL + 1] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
                                                             RTAX_REORDERING};
    for (int i = 0; i <= TCP_METRIC_MAX_KERNEL; i++)
        if (dst_metric_locked(dst, route_metric[i]))
            locks |= 1u << i;
    WRITE_ONCE(tm->lock_bits, locks);
    metric_set(tm, TCP_METRIC_RTT, dst_metric_raw(dst, RTAX_RTT) * USEC_PER_MSEC);
    metric_set(tm, TCP_METRIC_RTTVAR, dst_metric_raw(dst, RTAX_RTTVAR) * USEC_PER_MSEC);
    metric_set(tm, TCP_METRIC_SSTHRESH, dst_metric_raw(dst, RTAX_SSTHRESH));
    metric_set(tm, TCP_METRIC_CWND, dst_metric_raw(dst, RTAX_CWND));
    metric_set(tm, TCP_METRIC_REORDERING, dst_metric_raw(dst, RTAX_REORDERING));
    if (clear_fastopen)
        fastopen_clear(tm);
}

void refresh_if_old(tcp_metrics_block* tm, const dst_entry* dst)
{
    if (tm && time_after(jiffies, READ_ONCE(tm->refresh_stamp) + TCP_METRICS_TIMEOUT))
        refresh_from_route(tm, dst, false);
}

// Under RCU: the entry, none, or TCP_METRICS_RECLAIM_PTR after passing
// more than the reclaim depth of other entries.
tcp_metrics_block* lookup(const tcpm_addr* saddr, const tcpm_addr* daddr, const net* net, u32 hash)
{
    int depth = 0;
    for (tcp_metrics_block* tm = chain_head(hash); tm; tm = rcu_dereference(tm->chain_next)) {
        if (addr_same(&tm->local_addr, saddr) && addr_same(&tm->remote_addr, daddr) &&
            net_eq(tm->owner_net, net))
            return tm;
        depth++;
    }
    return depth > TCP_METRICS_RECLAIM_DEPTH ? TCP_METRICS_RECLAIM_PTR : nullptr;
}

// The bucket's entry refreshed longest ago (the first among equals).
tcp_metrics_block* oldest_of(u32 hash)
{
    tcp_metrics_block* oldest = chain_head(hash);
    for (tcp_metrics_block* tm = oldest; tm; tm = rcu_dereference(tm->chain_next))
        if (time_before(tm->refresh_stamp, oldest->refresh_stamp))
            oldest = tm;
    return oldest;
}

tcp_metrics_block* create(const dst_entry* dst, const tcpm_addr* saddr, const tcpm_addr* daddr, u32 hash)
{
    net* net = dev_net(dst->device);
    spin_bh_guard g(&tcp_metrics_lock);
    // Another creator may have come first.
    tcp_metrics_block* tm = lookup(saddr, daddr, net, hash);
    if (tm && tm != TCP_METRICS_RECLAIM_PTR) {
        refresh_if_old(tm, dst);
        return tm;
    }
    if (tm == TCP_METRICS_RECLAIM_PTR) {
        tm = oldest_of(hash);
        tm->owner_net = net;
        tm->local_addr = *saddr;
        tm->remote_addr = *daddr;
        refresh_from_route(tm, dst, true);
        return tm;
    }
    tm = static_cast<tcp_metrics_block*>(kzalloc(sizeof(*tm), GFP_ATOMIC));
    if (!tm)
        return nullptr;
    tm->owner_net = net;
    tm->local_addr = *saddr;
    tm->remote_addr = *daddr;
    refresh_from_route(tm, dst, false);
    tm->chain_next = tcp_metrics_hash[hash].chain;
    rcu_assign_pointer(tcp_metrics_hash[hash].chain, tm);
    return tm;
}

// Under RCU: the entry of a pair on the route's namespace, refreshed when
// old; created when asked (none when that fails or the family is neither).
tcp_metrics_block* get_for_pair(const dst_entry* dst, const tcpm_addr* saddr, const tcpm_addr* daddr, bool create_it)
{
    net* net = dev_net(dst->device);
    u32 hash = bucket_of(net, daddr);
    tcp_metrics_block* tm = lookup(saddr, daddr, net, hash);
    if (tm == TCP_METRICS_RECLAIM_PTR)
        tm = nullptr;
    if (tm) {
        refresh_if_old(tm, dst);
        return tm;
    }
    return create_it ? create(dst, saddr, daddr, hash) : nullptr;
}

void free_rcu(rcu_head* head) { kfree(container_of(head, tcp_metrics_block, rcu)); }

// Under tcp_metrics_lock: unlinks and frees (after a grace period) every
// entry of a chain the predicate picks; the number removed.
template <typename Pred>
int unlink_matching(tcp_metrics_block** pp, Pred pick)
{
    int found = 0;
    for (tcp_metrics_block* tm; (tm = *pp) != nullptr;) {
        if (pick(tm)) {
            rcu_assign_pointer(*pp, tm->chain_next);
            call_rcu(&tm->rcu, free_rcu);
            found++;
        } else {
            pp = &tm->chain_next;
        }
    }
    return found;
}

}  // namespace

tcp_metrics_block* tcp_get_metrics(struct sock* sk, dst_entry* dst, bool create_it)
{
    tcpm_addr saddr, daddr;
    if (!dst || !addrs_of(sk, &saddr, &daddr))
        return nullptr;
    return get_for_pair(dst, &saddr, &daddr, create_it);
}

int tcp_metrics_hash_log_for(unsigned long entries, unsigned long pages)
{
    unsigned long slots = entries ? entries : (pages >= 128 * 1024 ? 16384 : 8192);
    // At least one bit: a 32-bit shift is not a hash. A table whose size
    // would not fit 32 bits is refused like a failed allocation.
    int log = order_base_2(slots);
    if (log < 1)
        log = 1;
    if (log > 29)
        return -1;
    return log;
}

void tcp_update_metrics(struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net* net = sock_net(sk);
    sk_dst_confirm(sk);
    dst_entry* dst = __sk_dst_get(sk);
    if (READ_ONCE(net->ipv4.sysctl_tcp_nometrics_save) || !dst)
        return;

    rcu_read_lock();
    if (icsk->backoff || !tp->srtt_us) {
        // A backed-off connection's RTT is not trusted: forget the stored
        // one and learn nothing else.
        tcp_metrics_block* tm = tcp_get_metrics(sk, dst, false);
        if (tm && !metric_locked(tm, TCP_METRIC_RTT))
            metric_set(tm, TCP_METRIC_RTT, 0);
        rcu_read_unlock();
        return;
    }
    tcp_metrics_block* tm = tcp_get_metrics(sk, dst, true);
    if (!tm) {
        rcu_read_unlock();
        return;
    }

    u32 rtt = metric_get(tm, TCP_METRIC_RTT);
    long m = long(rtt) - long(tp->srtt_us);
    if (!metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = tp->srtt_us;
        else
            rtt -= u32(m >> 3);
        metric_set(tm, TCP_METRIC_RTT, rtt);
    }
    if (!metric_locked(tm, TCP_METRIC_RTTVAR)) {
        if (m < 0)
            m = -m;
        // The deviation moves up at once and down by a quarter.
        m >>= 1;
        if (m < long(tp->mdev_us))
            m = long(tp->mdev_us);
        u32 var = metric_get(tm, TCP_METRIC_RTTVAR);
        if (u32(m) >= var)
            var = u32(m);
        else
            var -= (var - u32(m)) >> 2;
        metric_set(tm, TCP_METRIC_RTTVAR, var);
    }

    bool ssthresh_save = !READ_ONCE(net->ipv4.sysctl_tcp_no_ssthresh_metrics_save) &&
                         !metric_locked(tm, TCP_METRIC_SSTHRESH);
    u32 cwnd = tcp_snd_cwnd(tp);
    if (tcp_in_initial_slowstart(tp)) {
        u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
        if (ssthresh_save && val && (cwnd >> 1) > val)
            metric_set(tm, TCP_METRIC_SSTHRESH, cwnd >> 1);
        if (!metric_locked(tm, TCP_METRIC_CWND) && cwnd > metric_get(tm, TCP_METRIC_CWND))
            metric_set(tm, TCP_METRIC_CWND, cwnd);
    } else if (!tcp_in_slow_start(tp) && icsk->ca_state == TCP_CA_Open) {
        // Congestion avoidance: the window is as good as it gets.
        if (ssthresh_save)
            metric_set(tm, TCP_METRIC_SSTHRESH, max(cwnd >> 1, tp->snd_ssthresh));
        if (!metric_locked(tm, TCP_METRIC_CWND))
            metric_set(tm, TCP_METRIC_CWND, (metric_get(tm, TCP_METRIC_CWND) + cwnd) >> 1);
    } else {
        // Recovery or an interrupted slow start: the threshold is the
        // better guess of the path's capacity.
        if (!metric_locked(tm, TCP_METRIC_CWND))
            metric_set(tm, TCP_METRIC_CWND, (metric_get(tm, TCP_METRIC_CWND) + tp->snd_ssthresh) >> 1);
        u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
        if (ssthresh_save && val && tp->snd_ssthresh > val)
            metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
        if (!metric_locked(tm, TCP_METRIC_REORDERING)) {
            val = metric_get(tm, TCP_METRIC_REORDERING);
            if (val < tp->reordering && tp->reordering != u32(READ_ONCE(net->ipv4.sysctl_tcp_reordering)))
                metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
        }
    }
    WRITE_ONCE(tm->refresh_stamp, jiffies);
    rcu_read_unlock();
}

void tcp_init_metrics(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net* net = sock_net(sk);
    dst_entry* dst = __sk_dst_get(sk);
    u32 crtt = 0;
    sk_dst_confirm(sk);
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    rcu_read_lock();
    tcp_metrics_block* tm = dst ? tcp_get_metrics(sk, dst, false) : nullptr;
    if (tm) {
        if (metric_locked(tm, TCP_METRIC_CWND))
            tp->snd_cwnd_clamp = metric_get(tm, TCP_METRIC_CWND);
        u32 val = READ_ONCE(net->ipv4.sysctl_tcp_no_ssthresh_metrics_save) ? 0 : metric_get(tm, TCP_METRIC_SSTHRESH);
        if (val)
            tp->snd_ssthresh = min(val, tp->snd_cwnd_clamp);
        val = metric_get(tm, TCP_METRIC_REORDERING);
        if (val && tp->reordering != val)
            tp->reordering = val;
        crtt = metric_get(tm, TCP_METRIC_RTT);
    }
    rcu_read_unlock();

    if (crtt > tp->srtt_us) {
        // The stored RTT (µs scaled by 8) in jiffies; the RTO guesses
        // from it until this connection measures its own.
        crtt /= 8 * USEC_PER_SEC / HZ;
        inet_csk(sk)->rto = crtt + max(2 * crtt, tcp_rto_min(sk));
    } else if (!tp->srtt_us) {
        // No sample from the handshake (it was retransmitted or the clock
        // did not move): start from the conservative three seconds.
        tp->rttvar_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
        tp->mdev_us = tp->mdev_max_us = tp->rttvar_us;
        inet_csk(sk)->rto = TCP_TIMEOUT_FALLBACK;
    }
}

bool tcp_peer_is_proven(request_sock* req, dst_entry* dst)
{
    tcpm_addr saddr, daddr;
    if (!dst || !addrs_of(req, &saddr, &daddr))
        return false;
    rcu_read_guard rcu;
    tcp_metrics_block* tm = get_for_pair(dst, &saddr, &daddr, false);
    bool proven = tm && metric_get(tm, TCP_METRIC_RTT);
    return proven;
}

void tcp_fastopen_cache_get(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie)
{
    rcu_read_guard rcu;
    tcp_metrics_block* tm = tcp_get_metrics(sk, __sk_dst_get(sk), false);
    if (tm) {
        unsigned int seq;
        do {
            seq = read_seqbegin(&fastopen_seqlock);
            if (tm->fo_mss)
                *mss = tm->fo_mss;
            *cookie = tm->fo_cookie;
            if (cookie->len <= 0 && tm->fo_try_exp == 1)
                cookie->exp = true;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
}

void tcp_fastopen_cache_set(struct sock* sk, u16 mss, tcp_fastopen_cookie* cookie, bool syn_lost, u16 try_exp)
{
    dst_entry* dst = __sk_dst_get(sk);
    if (!dst)
        return;
    rcu_read_guard rcu;
    tcp_metrics_block* tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        local_bh_disable();
        write_seqlock(&fastopen_seqlock);
        if (mss)
            tm->fo_mss = mss;
        if (cookie && cookie->len > 0)
            tm->fo_cookie = *cookie;
        else if (try_exp > tm->fo_try_exp && tm->fo_cookie.len <= 0 && !tm->fo_cookie.exp)
            tm->fo_try_exp = try_exp & 3;
        if (syn_lost) {
            tm->fo_syn_loss = (tm->fo_syn_loss + 1) & 1023;
            tm->fo_last_syn_loss = jiffies;
        } else {
            tm->fo_syn_loss = 0;
        }
        write_sequnlock(&fastopen_seqlock);
        local_bh_enable();
    }
}

void tcp_metrics_flush_all(net* net)
{
    for (u32 row = 0; row < (1u << tcp_metrics_hash_log); row++) {
        spin_bh_guard g(&tcp_metrics_lock);
        unlink_matching(&tcp_metrics_hash[row].chain, [net](const tcp_metrics_block* tm) {
            return net ? net_eq(tm->owner_net, net) : !refcount_read(&tm->owner_net->ns.count);
        });
    }
}

// ---- The generic-netlink family ---------------------------------------------------

namespace {

// Milliseconds for a wire value that must not read as 0 when set.
u32 usecs_to_msecs_at_least_1(u32 us)
{
    u32 ms = us / USEC_PER_MSEC;
    return ms ? ms : 1;
}

int put_addr(sk_buff* msg, const tcpm_addr* a, int v4_attr, int v6_attr)
{
    if (a->family == AF_INET)
        return nla_put(msg, v4_attr, 4, &a->a4);
    if (a->family == AF_INET6)
        return nla_put(msg, v6_attr, 16, a->a6);
    return -EAFNOSUPPORT;
}

int put_values(sk_buff* msg, const tcp_metrics_block* tm)
{
    nlattr* nest = nullptr;
    int n = 0;
    for (int i = 0; i <= TCP_METRIC_MAX_KERNEL; i++) {
        u32 val = metric_get(tm, i);
        if (!val)
            continue;
        if (!nest && !(nest = nla_nest_start_noflag(msg, TCP_METRICS_ATTR_VALS)))
            return -EMSGSIZE;
        // RTT and its variation go out twice: in µs and in milliseconds.
        if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
            int us_attr = (i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US : TCP_METRIC_RTTVAR_US) + 1;
            if (nla_put_u32(msg, us_attr, val) || nla_put_u32(msg, i + 1, usecs_to_msecs_at_least_1(val)))
                return -EMSGSIZE;
        } else if (nla_put_u32(msg, i + 1, val)) {
            return -EMSGSIZE;
        }
        n++;
    }
    if (nest) {
        if (n)
            nla_nest_end(msg, nest);
        else
            nla_nest_cancel(msg, nest);
    }
    return 0;
}

int put_fastopen(sk_buff* msg, const tcp_metrics_block* tm)
{
    u16 mss, syn_loss;
    unsigned long last_loss;
    tcp_fastopen_cookie cookie;
    unsigned int seq;
    do {
        seq = read_seqbegin(&fastopen_seqlock);
        mss = tm->fo_mss;
        syn_loss = tm->fo_syn_loss;
        last_loss = tm->fo_last_syn_loss;
        cookie = tm->fo_cookie;
    } while (read_seqretry(&fastopen_seqlock, seq));
    if (mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, mss))
        return -EMSGSIZE;
    if (syn_loss && (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, syn_loss) ||
                     nla_put_u64_64bit(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
                                       jiffies_to_msecs(jiffies - last_loss), TCP_METRICS_ATTR_PAD)))
        return -EMSGSIZE;
    if (cookie.len > 0 && nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, cookie.len, cookie.val))
        return -EMSGSIZE;
    return 0;
}

int fill_info(sk_buff* msg, const tcp_metrics_block* tm)
{
    int err = put_addr(msg, &tm->remote_addr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (!err)
        err = put_addr(msg, &tm->local_addr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (err)
        return err;
    if (nla_put_u64_64bit(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - READ_ONCE(tm->refresh_stamp)),
                          TCP_METRICS_ATTR_PAD))
        return -EMSGSIZE;
    if (put_values(msg, tm))
        return -EMSGSIZE;
    return put_fastopen(msg, tm);
}

int dump_info(sk_buff* skb, netlink_callback* cb, const tcp_metrics_block* tm)
{
    void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                            TCP_METRICS_CMD_GET);
    if (!hdr)
        return -EMSGSIZE;
    if (fill_info(skb, tm) < 0) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

int tcp_metrics_nl_dump(sk_buff* skb, netlink_callback* cb)
{
    net* net = sock_net(skb->sk);
    u32 max_rows = 1u << tcp_metrics_hash_log;
    u32 row = u32(cb->args[0]);
    long s_col = cb->args[1];
    for (; row < max_rows; row++, s_col = 0) {
        long col = 0;
        rcu_read_lock();
        for (tcp_metrics_block* tm = chain_head(row); tm; tm = rcu_dereference(tm->chain_next), col++) {
            if (col < s_col || !net_eq(tm->owner_net, net))
                continue;
            if (dump_info(skb, cb, tm) < 0) {
                rcu_read_unlock();
                cb->args[0] = long(row);
                cb->args[1] = col;
                return int(skb->len);
            }
        }
        rcu_read_unlock();
    }
    cb->args[0] = long(row);
    cb->args[1] = 0;
    return int(skb->len);
}

// One address from an IPv4 attribute or, failing that, an IPv6 one of
// exactly 16 bytes: 0, -EINVAL for a short IPv6 address, -EAFNOSUPPORT
// when neither is there.
int parse_addr(genl_info* info, tcpm_addr* addr, int v4, int v6)
{
    if (const nlattr* a = info->attrs[v4]) {
        be32 v;
        memcpy(&v, nla_data(a), 4);
        addr_from_v4(addr, v);
    } else if (const nlattr* b = info->attrs[v6]) {
        if (nla_len(b) != 16)
            return -EINVAL;
        addr_from_v6(addr, static_cast<const u8*>(nla_data(b)));
    } else {
        return -EAFNOSUPPORT;
    }
    return 0;
}

int parse_pair(genl_info* info, tcpm_addr* saddr, tcpm_addr* daddr, bool* src)
{
    int ret = parse_addr(info, daddr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (ret < 0)
        return ret;
    ret = parse_addr(info, saddr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    *src = ret == 0;
    return ret == -EAFNOSUPPORT ? 0 : ret;
}

bool entry_matches(const tcp_metrics_block* tm, const tcpm_addr* saddr, const tcpm_addr* daddr, bool src,
                   const net* net)
{
    return addr_same(&tm->remote_addr, daddr) && (!src || addr_same(&tm->local_addr, saddr)) &&
           net_eq(tm->owner_net, net);
}

int tcp_metrics_nl_cmd_get(sk_buff* skb, genl_info* info)
{
    tcpm_addr saddr, daddr;
    bool src;
    int ret = parse_pair(info, &saddr, &daddr, &src);
    if (ret < 0)
        return ret;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* reply = genlmsg_put_reply(msg, info, &tcp_metrics_nl_family, 0, info->genlhdr->cmd);
    if (!reply) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    net* net = genl_info_net(info);
    u32 hash = bucket_of(net, &daddr);
    ret = -ESRCH;
    {
        rcu_read_guard rcu;
        for (tcp_metrics_block* tm = chain_head(hash); tm; tm = rcu_dereference(tm->chain_next)) {
            if (entry_matches(tm, &saddr, &daddr, src, net)) {
                ret = fill_info(msg, tm);
                break;
            }
        }
    }
    if (ret < 0) {
        nlmsg_free(msg);
        return ret;
    }
    genlmsg_end(msg, reply);
    return genlmsg_reply(msg, info);
}

int tcp_metrics_nl_cmd_del(sk_buff* skb, genl_info* info)
{
    net* net = genl_info_net(info);
    tcpm_addr saddr, daddr;
    int ret = parse_addr(info, &daddr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (ret < 0) {
        if (ret != -EAFNOSUPPORT)
            return ret;
        // No destination: everything of the caller's namespace goes.
        tcp_metrics_flush_all(net);
        return 0;
    }
    ret = parse_addr(info, &saddr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (ret < 0 && ret != -EAFNOSUPPORT)
        return ret;
    bool src = ret == 0;
    u32 hash = bucket_of(net, &daddr);
    int found;
    {
        spin_bh_guard g(&tcp_metrics_lock);
        found = unlink_matching(&tcp_metrics_hash[hash].chain, [&](const tcp_metrics_block* tm) {
            return entry_matches(tm, &saddr, &daddr, src, net);
        });
    }
    return found ? 0 : -ESRCH;
}

constinit const nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_binary, .len = 16},
    {}, {}, {}, {}, {}, {}, {}, {},
    {.kind = nla_kind_u32},
    {}, {},
};

constinit const genl_small_ops tcp_metrics_nl_ops[] = {
    {.doit = tcp_metrics_nl_cmd_get, .dumpit = tcp_metrics_nl_dump, .cmd = TCP_METRICS_CMD_GET,
     .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {.doit = tcp_metrics_nl_cmd_del, .cmd = TCP_METRICS_CMD_DEL, .flags = GENL_ADMIN_PERM,
     .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
};

void tcp_net_metrics_exit_batch(list_head*) { tcp_metrics_flush_all(nullptr); }

pernet_operations tcp_net_metrics_ops = {
    .exit_batch = tcp_net_metrics_exit_batch,
};

}  // namespace

constinit genl_family tcp_metrics_nl_family = {
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = true,
    .n_small_ops = u8(sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0])),
    .resv_start_op = TCP_METRICS_CMD_DEL + 1,
    .policy = tcp_metrics_nl_policy,
    .small_ops = tcp_metrics_nl_ops,
};

void tcp_metrics_init()
{
    int log = tcp_metrics_hash_log_for(tcpmhash_entries, totalram_pages());
    size_t size = log < 0 ? 0 : sizeof(tcpm_hash_bucket) << log;
    tcp_metrics_hash = size ? static_cast<tcpm_hash_bucket*>(kvzalloc(size, GFP_KERNEL)) : nullptr;
    if (!tcp_metrics_hash)
        panic("Could not allocate the tcp_metrics hash table\n");
    tcp_metrics_hash_log = unsigned(log);

    if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
        panic("Could not register tcp_net_metrics_ops\n");

    if (genl_register_family(&tcp_metrics_nl_family) < 0)
        panic("Could not register tcp_metrics generic netlink\n");
}

__setup("tcpmhash_entries=", set_tcpmhash_entries);

}  // namespace orvek
