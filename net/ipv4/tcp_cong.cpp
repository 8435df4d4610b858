// The congestion-control framework: the registry of algorithms, a socket's
// choice of one and its life cycle, the window-growth helpers policies
// share, and Reno.
//
// Locking: the registry is one list in registration order, changed under
// tcp_cong_list_lock and read without a lock inside RCU read sections;
// unregistering waits for a grace period before the record may be reused.
// A socket's ca_ops changes under the socket lock. Each socket and each
// namespace default holds a reference on its record (the providing module's
// count; built-in records need none).
#include <orvek/bpf_struct_ops.h>
#include <orvek/errno.h>
#include <orvek/capability.h>
#include <orvek/export.h>
#include <orvek/inet_ecn.h>
#include <orvek/jhash.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constinit spinlock_t tcp_cong_list_lock = {};
constinit list_head tcp_cong_list = LIST_HEAD_INIT(tcp_cong_list);

tcp_congestion_ops* tcp_ca_find(const char* name)
{
    for (tcp_congestion_ops& e : list_entries<&tcp_congestion_ops::list>(&tcp_cong_list))
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

// The named algorithm; a network administrator's lookup may load the module
// that provides it. Called inside an RCU read section.
tcp_congestion_ops* tcp_ca_find_autoload(const char* name)
{
    tcp_congestion_ops* ca = tcp_ca_find(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        rcu_read_unlock();
        request_module("tcp_%s", name);
        rcu_read_lock();
        ca = tcp_ca_find(name);
    }
    return ca;
}

// The key a name hashes to: lookup3 over the whole name array, seeded with
// the name's length.
u32 tcp_ca_key(const tcp_congestion_ops* ca)
{
    size_t len = strnlen(ca->name, TCP_CA_NAME_MAX);
    BUG_ON(len >= TCP_CA_NAME_MAX);
    return jhash(ca->name, TCP_CA_NAME_MAX, u32(len));
}


// The ECN rule: algorithms that need ECN send ECT(0), the others nothing.
void tcp_ca_apply_ecn(struct sock* sk, const tcp_congestion_ops* ca)
{
    if (ca->flags & TCP_CONG_NEEDS_ECN)
        INET_ECN_xmit(sk);
    else
        INET_ECN_dontxmit(sk);
}

// Replaces the socket's algorithm by ca, whose reference the caller took.
void tcp_reinit_congestion_control(struct sock* sk, const tcp_congestion_ops* ca)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_cleanup_congestion_control(sk);
    icsk->ca_ops = ca;
    icsk->ca_setsockopt = 1;
    memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
    tcp_ca_apply_ecn(sk, ca);
    if (!((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
        tcp_init_congestion_control(sk);
}

// Writes the names of the records that pass keep, separated by blanks; a
// list that fills the buffer ends there.
template <typename Keep>
void tcp_ca_list_names(char* buf, size_t maxlen, Keep keep)
{
    size_t offs = 0;
    if (!maxlen)
        return;
    *buf = '\0';
    rcu_read_guard rcu;
    for (tcp_congestion_ops& ca : list_entries<&tcp_congestion_ops::list>(&tcp_cong_list)) {
        if (!keep(ca))
            continue;
        offs += size_t(snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca.name));
        if (WARN_ON_ONCE(offs >= maxlen))
            break;
    }
}

// The next blank-separated word of *text (which is cut there), or null at
// the end; an empty word ends the list as the end does.
char* tcp_ca_next_name(char** text)
{
    char* word = *text;
    if (!word)
        return nullptr;
    char* blank = strchr(word, ' ');
    if (blank) {
        *blank = '\0';
        *text = blank + 1;
    } else {
        *text = nullptr;
    }
    return *word ? word : nullptr;
}

}  // namespace

// A record a BPF struct_ops map holds is pinned by a reference on the map.
bool tcp_ca_get(const tcp_congestion_ops* ca)
{
    if (ca->owner == bpf_struct_ops_owner())
        return bpf_struct_ops_get(ca);
    return try_module_get(ca->owner);
}
void tcp_ca_put(const tcp_congestion_ops* ca)
{
    if (ca->owner == bpf_struct_ops_owner())
        bpf_struct_ops_put(ca);
    else
        module_put(ca->owner);
}

// ---- The registry ----

int tcp_validate_congestion_control(tcp_congestion_ops* ca)
{
    if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
        pr_err("TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    return 0;
}

int tcp_register_congestion_control(tcp_congestion_ops* ca)
{
    int ret = tcp_validate_congestion_control(ca);
    if (ret)
        return ret;
    ca->key = tcp_ca_key(ca);
    spin_guard g(&tcp_cong_list_lock);
    if (ca->key == TCP_CA_UNSPEC || tcp_ca_find_key(ca->key)) {
        pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
        return -EEXIST;
    }
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
    return 0;
}

void tcp_unregister_congestion_control(tcp_congestion_ops* ca)
{
    {
        spin_guard g(&tcp_cong_list_lock);
        list_del_rcu(&ca->list);
    }
    // Lookups may still stand on the record; it is free only after them.
    synchronize_rcu();
}

int tcp_update_congestion_control(tcp_congestion_ops* ca, tcp_congestion_ops* old_ca)
{
    int ret = tcp_validate_congestion_control(ca);
    if (ret)
        return ret;
    ca->key = tcp_ca_key(ca);
    {
        spin_guard g(&tcp_cong_list_lock);
        tcp_congestion_ops* existing = tcp_ca_find_key(old_ca->key);
        if (ca->key == TCP_CA_UNSPEC || !existing || strcmp(existing->name, ca->name) != 0) {
            pr_notice("TCP: %s not registered or non-unique key\n", ca->name);
            return -EINVAL;
        }
        if (existing != old_ca) {
            pr_notice("TCP: invalid old congestion control algorithm to replace\n");
            return -EINVAL;
        }
        // The new record is listed before the old one goes, so a lookup
        // always finds one of them.
        list_add_tail_rcu(&ca->list, &tcp_cong_list);
        list_del_rcu(&existing->list);
    }
    synchronize_rcu();
    return 0;
}

tcp_congestion_ops* tcp_ca_find_key(u32 key)
{
    for (tcp_congestion_ops& e : list_entries<&tcp_congestion_ops::list>(&tcp_cong_list))
        if (e.key == key)
            return &e;
    return nullptr;
}

u32 tcp_ca_get_key_by_name(struct net*, const char* name, bool* ecn_ca)
{
    u32 key = TCP_CA_UNSPEC;
    *ecn_ca = false;
    rcu_read_guard rcu;
    const tcp_congestion_ops* ca = tcp_ca_find_autoload(name);
    if (ca) {
        key = ca->key;
        *ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
    }
    return key;
}

char* tcp_ca_get_name_by_key(u32 key, char* buffer)
{
    char* ret = nullptr;
    rcu_read_guard rcu;
    const tcp_congestion_ops* ca = tcp_ca_find_key(key);
    if (ca) {
        strncpy(buffer, ca->name, TCP_CA_NAME_MAX);
        ret = buffer;
    }
    return ret;
}

// ---- Defaults and the allowed list ----

int tcp_set_default_congestion_control(struct net* net, const char* name)
{
    int ret;
    rcu_read_guard rcu;
    tcp_congestion_ops* ca = tcp_ca_find_autoload(name);
    if (!ca) {
        ret = -ENOENT;
    } else if (!tcp_ca_get(ca)) {
        ret = -EBUSY;
    } else if (net != &init_net && !(ca->flags & TCP_CONG_NON_RESTRICTED)) {
        // Only the initial namespace may make a restricted algorithm the
        // default (which also opens it to every user).
        tcp_ca_put(ca);
        ret = -EPERM;
    } else {
        tcp_congestion_ops* prev = xchg(&net->ipv4.tcp_congestion_control, ca);
        if (prev)
            tcp_ca_put(prev);
        ca->flags |= TCP_CONG_NON_RESTRICTED;
        ret = 0;
    }
    return ret;
}

void tcp_get_default_congestion_control(struct net* net, char* name)
{
    rcu_read_guard rcu;
    const tcp_congestion_ops* ca = READ_ONCE(net->ipv4.tcp_congestion_control);
    if (ca)
        strncpy(name, ca->name, TCP_CA_NAME_MAX);
    else
        name[0] = '\0';
}

void tcp_get_available_congestion_control(char* buf, size_t maxlen)
{
    tcp_ca_list_names(buf, maxlen, [](const tcp_congestion_ops&) { return true; });
}

void tcp_get_allowed_congestion_control(char* buf, size_t maxlen)
{
    tcp_ca_list_names(buf, maxlen, [](const tcp_congestion_ops& ca) { return ca.flags & TCP_CONG_NON_RESTRICTED; });
}

int tcp_set_allowed_congestion_control(char* val)
{
    char* saved = kstrdup(val, GFP_USER);
    if (!saved)
        return -ENOMEM;
    int ret = 0;
    {
        spin_guard g(&tcp_cong_list_lock);
        // Every name must be known before any flag changes.
        char* text = saved;
        for (char* name; (name = tcp_ca_next_name(&text)) != nullptr;)
            if (!tcp_ca_find(name)) {
                ret = -ENOENT;
                break;
            }
        if (!ret) {
            for (tcp_congestion_ops& ca : list_entries<&tcp_congestion_ops::list>(&tcp_cong_list))
                ca.flags &= ~TCP_CONG_NON_RESTRICTED;
            for (char* name; (name = tcp_ca_next_name(&val)) != nullptr;) {
                tcp_congestion_ops* ca = tcp_ca_find(name);
                WARN_ON_ONCE(!ca);
                if (ca)
                    ca->flags |= TCP_CONG_NON_RESTRICTED;
            }
        }
    }
    kfree(saved);
    return ret;
}

// ---- A socket's algorithm ----

void tcp_assign_congestion_control(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    rcu_read_lock();
    const tcp_congestion_ops* ca = READ_ONCE(sock_net(sk)->ipv4.tcp_congestion_control);
    // A default that cannot be pinned (its module is going) leaves the
    // socket with Reno, which is always there.
    if (!ca || !tcp_ca_get(ca))
        ca = &tcp_reno;
    icsk->ca_ops = ca;
    rcu_read_unlock();
    memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
    tcp_ca_apply_ecn(sk, ca);
}

void tcp_init_congestion_control(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sk(sk)->prior_ssthresh = 0;
    if (icsk->ca_ops->init)
        icsk->ca_ops->init(sk);
    tcp_ca_apply_ecn(sk, icsk->ca_ops);
    icsk->ca_initialized = 1;
}

void tcp_cleanup_congestion_control(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_congestion_ops* ca = icsk->ca_ops;
    if (!ca)
        return;
    if (ca->release)
        ca->release(sk);
    tcp_ca_put(ca);
}

int tcp_set_congestion_control(struct sock* sk, const char* name, bool load, bool cap_net_admin)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->ca_dst_locked)
        return -EPERM;
    int err = 0;
    rcu_read_guard rcu;
    const tcp_congestion_ops* ca = load ? tcp_ca_find_autoload(name) : tcp_ca_find(name);
    if (ca == icsk->ca_ops) {
        // Asking for the algorithm in use is no change, restricted or not.
        icsk->ca_setsockopt = 1;
    } else if (!ca) {
        err = -ENOENT;
    } else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) || cap_net_admin)) {
        err = -EPERM;
    } else if (!tcp_ca_get(ca)) {
        err = -EBUSY;
    } else {
        tcp_reinit_congestion_control(sk, ca);
    }
    return err;
}

void tcp_set_ca_state(struct sock* sk, u8 ca_state)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->ca_ops->set_state)
        icsk->ca_ops->set_state(sk, ca_state);
    icsk->ca_state = ca_state & 0x1f;
}

// ---- Window growth ----

u32 tcp_slow_start(tcp_sock* tp, u32 acked)
{
    u32 cwnd = tcp_snd_cwnd(tp) + acked;
    if (cwnd > tp->snd_ssthresh)
        cwnd = tp->snd_ssthresh;
    acked -= cwnd - tcp_snd_cwnd(tp);
    tcp_snd_cwnd_set(tp, cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp);
    return acked;
}

void tcp_cong_avoid_ai(tcp_sock* tp, u32 w, u32 acked)
{
    // A step left over from a larger w is taken before counting on.
    if (tp->snd_cwnd_cnt >= w) {
        tp->snd_cwnd_cnt = 0;
        tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + 1);
    }
    tp->snd_cwnd_cnt += acked;
    if (tp->snd_cwnd_cnt >= w) {
        u32 delta = tp->snd_cwnd_cnt / w;
        tp->snd_cwnd_cnt -= delta * w;
        tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + delta);
    }
    u32 cwnd = tcp_snd_cwnd(tp);
    tcp_snd_cwnd_set(tp, cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp);
}

// ---- Reno ----

u32 tcp_reno_ssthresh(struct sock* sk)
{
    u32 half = tcp_snd_cwnd(tcp_sk(sk)) >> 1;
    return half > 2 ? half : 2;
}

void tcp_reno_cong_avoid(struct sock* sk, u32 ack, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    tcp_cong_avoid_ai(tp, tcp_snd_cwnd(tp), acked);
}

u32 tcp_reno_undo_cwnd(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return tcp_snd_cwnd(tp) > tp->prior_cwnd ? tcp_snd_cwnd(tp) : tp->prior_cwnd;
}

constinit tcp_congestion_ops tcp_reno = {
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .name = "reno",
    .flags = TCP_CONG_NON_RESTRICTED,
};

EXPORT_SYMBOL(tcp_reno_cong_avoid);
EXPORT_SYMBOL(tcp_reno_ssthresh);
EXPORT_SYMBOL(tcp_reno_undo_cwnd);

}  // namespace orvek
