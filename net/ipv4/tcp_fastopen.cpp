// TCP Fast Open: the server's keys and cookies, the child a SYN with data
// creates, the limit on a listener's pending Fast Open requests, and the
// client's decisions (whether a connect may carry data in its SYN, and the
// back-off that turns client Fast Open off for a while after SYNs with data
// seem to be dropped on the way).
//
// A key context holds one or two SipHash keys (primary, then backup). The
// namespace has one once a listener or a key setting needs it; a listener
// may have its own, which takes precedence. A context is replaced whole by
// an exchange of the pointer, and the old one is wiped and freed after a
// grace period, since readers use it without a lock.
#include <orvek/atomic.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/siphash.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

struct tcp_fastopen_context {
    sip_key128 key[TCP_FASTOPEN_KEY_MAX];
    int num;
    rcu_callback rcu;
};

namespace {

// A key as its 16 bytes give it: two words, each read little-endian.
sip_key128 key_from_bytes(const u8* bytes)
{
    sip_key128 k;
    for (int w = 0; w < 2; w++) {
        u64 v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | bytes[w * 8 + i];
        k.key[w] = v;
    }
    return k;
}

void key_to_bytes(const sip_key128& k, u8* bytes)
{
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 8; i++)
            bytes[w * 8 + i] = u8(k.key[w] >> (8 * i));
}

void ctx_free_rcu(rcu_callback* head) { kfree_sensitive(container_of(head, tcp_fastopen_context, rcu)); }

void ctx_free_later(tcp_fastopen_context* ctx)
{
    if (ctx)
        call_rcu(&ctx->rcu, ctx_free_rcu);
}

// The context a listener's cookies are made under: its own, else its
// namespace's, else none.
tcp_fastopen_context* tcp_fastopen_get_ctx(const struct sock* sk)
{
    tcp_fastopen_context* ctx = rcu_dereference(inet_csk(sk)->accept_queue.fastopenq.fastopen_ctx);
    if (!ctx)
        ctx = rcu_dereference(sock_net(sk)->ipv4.tcp_fastopen_ctx);
    return ctx;
}

// The cookie of the SYN's address pair under one key: SipHash-2-4 over the
// addresses as they stand in the header, its result little-endian.
bool cookie_gen(const sk_buff* syn, const sip_key128* key, tcp_fastopen_cookie* foc)
{
    u64 hash;
    u8 version = skb_network_header(syn)[0] >> 4;
    if (version == 4) {
        const iphdr* iph = ip_hdr(syn);
        hash = __siphash_unaligned(&iph->saddr, sizeof(iph->saddr) + sizeof(iph->daddr), key);
    } else if (version == 6) {
        const ipv6hdr* ip6h = ipv6_hdr(syn);
        hash = __siphash_unaligned(&ip6h->saddr, sizeof(ip6h->saddr) + sizeof(ip6h->daddr), key);
    } else {
        return false;
    }
    for (unsigned i = 0; i < TCP_FASTOPEN_COOKIE_SIZE; i++)
        foc->val[i] = u8(hash >> (8 * i));
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    return true;
}

// The cookie under the primary key of the listener's context; false when
// there is no context.
bool cookie_gen_primary(const struct sock* sk, const sk_buff* syn, tcp_fastopen_cookie* foc)
{
    rcu_read_guard rcu;
    tcp_fastopen_context* ctx = tcp_fastopen_get_ctx(sk);
    bool ok = ctx && cookie_gen(syn, &ctx->key[0], foc);
    return ok;
}

// Checks the received cookie under each key in order: the primary key's
// cookie goes to *valid; the result is 1 for a match on the primary key, 2
// for the backup, 0 for none.
int cookie_gen_check(const struct sock* sk, const sk_buff* syn, const tcp_fastopen_cookie* orig,
                     tcp_fastopen_cookie* valid)
{
    int match = 0;
    rcu_read_guard rcu;
    tcp_fastopen_context* ctx = tcp_fastopen_get_ctx(sk);
    if (ctx) {
        for (int i = 0; i < ctx->num; i++) {
            tcp_fastopen_cookie search = {.val = {}, .len = -1, .exp = false};
            tcp_fastopen_cookie* foc = i ? &search : valid;
            if (!cookie_gen(syn, &ctx->key[i], foc))
                break;
            if (foc->len == orig->len && !memcmp(foc->val, orig->val, size_t(foc->len))) {
                match = i + 1;
                break;
            }
        }
    }
    return match;
}

// Room for one more Fast Open request: the limit is not reached, or the
// oldest request parked after a reset has served its time and goes.
bool tcp_fastopen_queue_check(struct sock* sk)
{
    fastopen_queue* fastopenq = &inet_csk(sk)->accept_queue.fastopenq;
    int max_qlen = READ_ONCE(fastopenq->fastopen_max_qlen);
    if (max_qlen == 0)
        return false;
    if (fastopenq->fastopen_qlen >= max_qlen) {
        request_sock* req1 = fastopenq->rskq_rst_head;
        if (!req1 || time_after(req1->rsk_timer.expires, jiffies))
            return false;
        fastopenq->rskq_rst_head = req1->dl_next;
        fastopenq->fastopen_qlen--;
        reqsk_put(req1);
    }
    return true;
}

// The child of a Fast Open SYN: in SYN_RECV, holding its request until the
// handshake completes, with the SYN's data already received.
struct sock* tcp_fastopen_create_child(struct sock* sk, sk_buff* skb, request_sock* req)
{
    request_sock_queue* queue = &inet_csk(sk)->accept_queue;
    bool own_req;
    struct sock* child =
        inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req, nullptr);
    if (!child)
        return nullptr;

    queue->fastopenq.fastopen_qlen++;
    tcp_sock* tp = tcp_sk(child);
    WRITE_ONCE(tp->fastopen_rsk, req);
    tcp_rsk(req)->tfo_listener = true;

    // A SYN's window is never scaled.
    tp->snd_wnd = be16_to_cpu(tcp_hdr(skb)->window);
    tp->max_window = tp->snd_wnd;

    // The SYN-ACK is retransmitted from the child's retransmission timer.
    req->req_timeout = TCP_TIMEOUT_INIT;
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);

    // One reference for the child, one for the accept queue.
    refcount_set(&req->sk_refcnt, 2);

    child->sk_rxhash = skb->hash;
    if (skb_rx_queue_recorded(skb))
        child->sk_rx_queue_mapping = skb_get_rx_queue(skb);

    tcp_init_transfer(child, TCP_SOCK_OPS_PASSIVE_ESTABLISHED, skb);

    tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tcp_fastopen_add_skb(child, skb);
    tcp_rsk(req)->rcv_nxt = tp->rcv_nxt;
    tp->rcv_wup = tp->rcv_nxt;
    // The caller (tcp_conn_request) unlocks and releases the child.
    return child;
}

}  // namespace

int tcp_fastopen_reset_cipher(struct net* net, struct sock* sk, const void* primary_key, const void* backup_key)
{
    auto* ctx = static_cast<tcp_fastopen_context*>(kzalloc(sizeof(tcp_fastopen_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->key[0] = key_from_bytes(static_cast<const u8*>(primary_key));
    ctx->num = 1;
    if (backup_key) {
        ctx->key[1] = key_from_bytes(static_cast<const u8*>(backup_key));
        ctx->num = 2;
    }
    tcp_fastopen_context* old;
    if (sk)
        old = xchg(&inet_csk(sk)->accept_queue.fastopenq.fastopen_ctx, ctx);
    else
        old = xchg(&net->ipv4.tcp_fastopen_ctx, ctx);
    ctx_free_later(old);
    return 0;
}

void tcp_fastopen_init_key_once(struct net* net)
{
    if (READ_ONCE(net->ipv4.tcp_fastopen_ctx))
        return;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof(key));
    // A failed allocation leaves the namespace without a key: no cookie is
    // given out, and every Fast Open SYN takes the normal handshake.
    tcp_fastopen_reset_cipher(net, nullptr, key, nullptr);
    memzero_explicit(key, sizeof(key));
}

int tcp_fastopen_get_cipher(struct net* net, struct sock* sk, u64* key)
{
    int n = 0;
    rcu_read_guard rcu;
    tcp_fastopen_context* ctx = sk ? rcu_dereference(inet_csk(sk)->accept_queue.fastopenq.fastopen_ctx)
                                   : rcu_dereference(net->ipv4.tcp_fastopen_ctx);
    if (ctx) {
        n = ctx->num;
        for (int i = 0; i < n; i++)
            key_to_bytes(ctx->key[i], reinterpret_cast<u8*>(key) + size_t(i) * TCP_FASTOPEN_KEY_LENGTH);
    }
    return n;
}

void tcp_fastopen_destroy_cipher(struct sock* sk)
{
    ctx_free_later(xchg(&inet_csk(sk)->accept_queue.fastopenq.fastopen_ctx, nullptr));
}

void tcp_fastopen_ctx_destroy(struct net* net) { ctx_free_later(xchg(&net->ipv4.tcp_fastopen_ctx, nullptr)); }

void tcp_fastopen_add_skb(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->end_seq == tp->rcv_nxt)
        return;
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    // Queued data keeps neither the route nor the security path.
    skb_dst_drop(skb);
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    // The segment was counted on the listener; it counts again here, on
    // the connection it belongs to.
    tp->segs_in = 0;
    tcp_segs_in(tp, skb);
    skb_pull(skb, tcp_hdrlen(skb));
    sk_forced_mem_schedule(sk, int(skb->truesize));
    skb_set_owner_r(skb, sk);

    TCP_SKB_CB(skb)->seq++;
    TCP_SKB_CB(skb)->tcp_flags &= u8(~TCPHDR_SYN);
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    tp->syn_data_acked = 1;
    // The SYN's own sequence number is not data.
    tp->bytes_received = skb->len;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        tcp_fin(sk);
}

bool tcp_fastopen_no_cookie(const struct sock* sk, const dst_entry* dst, int flag)
{
    return (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & flag) || tcp_sk(sk)->fastopen_no_cookie ||
           (dst && dst_metric(dst, RTAX_FASTOPEN_NO_COOKIE));
}

struct sock* tcp_try_fastopen(struct sock* sk, sk_buff* skb, request_sock* req, tcp_fastopen_cookie* foc,
                              const dst_entry* dst)
{
    bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
    int tcp_fastopen = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen);
    tcp_fastopen_cookie valid_foc = {.val = {}, .len = -1, .exp = false};
    int ret = 0;

    if (!((tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) && tcp_fastopen_queue_check(sk))) {
        foc->len = -1;
        return nullptr;
    }

    bool create = false;
    if (tcp_fastopen_no_cookie(sk, dst, TFO_SERVER_COOKIE_NOT_REQD)) {
        create = true;
    } else if (foc->len == 0) {
        // The client asks for a cookie: it gets one, its data waits.
        cookie_gen_primary(sk, skb, &valid_foc);
    } else if (foc->len > 0) {
        ret = cookie_gen_check(sk, skb, foc, &valid_foc);
        create = ret != 0;
    }
    if (create) {
        if (struct sock* child = tcp_fastopen_create_child(sk, skb, req)) {
            if (ret == 2) {
                // Accepted under the backup key: the client learns the
                // primary key's cookie.
                valid_foc.exp = foc->exp;
                *foc = valid_foc;
            } else {
                foc->len = -1;
            }
            return child;
        }
    }
    // A normal handshake; the SYN-ACK carries the cookie, if any.
    valid_foc.exp = foc->exp;
    *foc = valid_foc;
    return nullptr;
}

bool tcp_fastopen_cookie_check(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie)
{
    tcp_fastopen_cache_get(sk, mss, cookie);
    // Fast Open is off for a while after a blackhole was seen.
    if (tcp_fastopen_active_should_disable(sk)) {
        cookie->len = -1;
        return false;
    }
    if (tcp_fastopen_no_cookie(sk, __sk_dst_get(sk), TFO_CLIENT_NO_COOKIE)) {
        cookie->len = -1;
        return true;
    }
    if (cookie->len > 0)
        return true;
    tcp_sk(sk)->fastopen_client_fail = TFO_COOKIE_UNAVAILABLE;
    return false;
}

bool tcp_fastopen_defer_connect(struct sock* sk, int* err)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->fastopen_connect || tp->fastopen_req)
        return false;
    // Empty unless the cache has one: an empty cookie in the SYN asks for
    // one.
    tcp_fastopen_cookie cookie = {.val = {}, .len = 0, .exp = false};
    u16 mss;
    if (tcp_fastopen_cookie_check(sk, &mss, &cookie)) {
        inet_set_bit(INET_FLAGS_DEFER_CONNECT, sk);
        return true;
    }
    // No cookie: the SYN asks for one, and the data waits for the
    // handshake.
    tp->fastopen_req = static_cast<tcp_fastopen_request*>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
    if (tp->fastopen_req)
        tp->fastopen_req->cookie = cookie;
    else
        *err = -ENOBUFS;
    return false;
}

void tcp_fastopen_active_disable(struct sock* sk)
{
    struct net* net = sock_net(sk);
    if (!READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout))
        return;
    // The stamp is written before the count that makes readers look at it.
    WRITE_ONCE(net->ipv4.tfo_active_disable_stamp, jiffies);
    smp_wmb();
    atomic_inc(&net->ipv4.tfo_active_disable_times);
}

bool tcp_fastopen_active_should_disable(struct sock* sk)
{
    struct net* net = sock_net(sk);
    unsigned int timeout = unsigned(READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout));
    int times = atomic_read(&net->ipv4.tfo_active_disable_times);
    if (!timeout || !times)
        return false;
    smp_rmb();
    // Each disable in a row doubles the period, up to 64 times the timeout.
    // The time since the disable is compared with the period in 64 bits:
    // a period past half the 32-bit jiffy range would read as over at once
    // as an end stamp.
    int multiplier = 1 << (times - 1 < 6 ? times - 1 : 6);
    u64 period = u64(multiplier) * timeout * HZ;
    // The stamp first: the clock read after it never lies before it.
    unsigned long stamp = READ_ONCE(net->ipv4.tfo_active_disable_stamp);
    barrier();
    unsigned long elapsed = READ_ONCE(jiffies) - stamp;
    if (u64(elapsed) < period)
        return true;
    // The period is over: this connection may show the path works again.
    tcp_sk(sk)->syn_fastopen_ch = 1;
    return false;
}

void tcp_fastopen_active_disable_ofo_check(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->syn_fastopen)
        return;
    if (!tp->data_segs_in) {
        // Only a FIN came, out of order: the SYN's data was likely eaten
        // on the way.
        rb_node* p = rb_first(&tp->out_of_order_queue);
        if (p && !rb_next(p)) {
            sk_buff* skb = rb_to_skb(p);
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                tcp_fastopen_active_disable(sk);
        }
    } else if (tp->syn_fastopen_ch && atomic_read(&sock_net(sk)->ipv4.tfo_active_disable_times)) {
        // Data came after a disable period: the path works, unless the
        // connection never left this host.
        const dst_entry* dst = __sk_dst_get(sk);
        bool loopback = dst && dst->device && (dst->device->flags & IFF_LOOPBACK);
        if (!loopback)
            atomic_set(&sock_net(sk)->ipv4.tfo_active_disable_times, 0);
    }
}

void tcp_fastopen_active_detect_blackhole(struct sock* sk, bool expired)
{
    tcp_sock* tp = tcp_sk(sk);
    u8 retransmits = inet_csk(sk)->retransmits;
    // The first or second timeout of a connection that used Fast Open.
    if ((tp->syn_fastopen || tp->syn_data || tp->syn_data_acked) &&
        (retransmits == 2 || (retransmits < 2 && expired)))
        tcp_fastopen_active_disable(sk);
}

}  // namespace orvek
