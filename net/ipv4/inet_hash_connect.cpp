// Connect-time port selection: an active open gets a local port whose
// 4-tuple no other sock of the namespace (TIME_WAIT minisockets included)
// holds, and is put into the established hash in the same step.
//
// The search starts at a keyed hash of (source, destination, destination
// port) plus a counter of table_perturb that advances with every port
// chosen through it, so successive connections to one destination spread
// over the range in an order an outsider cannot predict. Ports taken by
// bind() or listen() are never shared; ports taken by earlier connects are
// shared when the 4-tuple differs.
//
// Runs in process context; bottom halves are disabled around each port's
// bucket work, and the established insertion and the bucket links happen in
// one such section, so the receive path sees no sock or a fully hashed one.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/list_nulls.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/secure_seq.h>
#include <orvek/tcp.h>
#include <orvek/wait.h>

#include "tcp_internal.h"

namespace orvek {

u32* table_perturb;

namespace {

u64 inet_sk_port_offset(const struct sock* sk)
{
    return secure_ipv4_port_ephemeral(sk->sk_rcv_saddr, sk->sk_daddr, sk->sk_dport);
}

// Undoes what the uniqueness check did when the bhash2 bucket could not
// be made.
void inet_hash_connect_unwind(inet_hashinfo* hinfo, struct sock* sk, inet_timewait_sock* tw)
{
    if (sk_unhashed(sk))
        return;
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    hlist_nulls_del_init_rcu(&sk->sk_node);
    sk->sk_hash = 0;
    inet_sk(sk)->inet_sport = be16{};
    sk->sk_num = 0;
    if (tw)
        inet_twsk_bind_unhash(tw, hinfo);
}

}  // namespace

int __inet_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 lport, inet_timewait_sock** twp)
{
    inet_hashinfo* hinfo = death_row->hashinfo;
    net* net = sock_net(sk);
    be32 daddr = sk->sk_rcv_saddr, saddr = sk->sk_daddr;
    be16 dport = sk->sk_dport;
    int dif = sk->sk_bound_dev_if;
    int sdif = l3mdev_master_ifindex_by_index(net, dif);
    return inet_check_established_with(
        hinfo, sk, lport, inet_ehashfn(net, daddr, lport, saddr, dport), twp,
        [&](struct sock* sk2) { return inet_match(net, sk2, saddr, daddr, dport, lport, dif, sdif); });
}

int inet_ehash_connect_insert(struct sock* sk, inet_ehash_bucket* head, u32 hash, u16 lport, inet_timewait_sock* tw,
                              inet_timewait_sock** twp)
{
    sk->sk_num = lport;
    inet_sk(sk)->inet_sport = cpu_to_be16(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_unhashed(sk));
    hlist_nulls_add_head_rcu(&sk->sk_node, &head->chain);
    if (tw) {
        // The chain's reference; the caller's is dropped below or by it.
        hlist_nulls_del_init_rcu(&tw_to_sk(tw)->sk_node);
        WARN_ON_ONCE(refcount_read(&tw->sk_refcnt) == 1);
        __sock_put(tw_to_sk(tw));
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    if (twp)
        *twp = tw;
    else if (tw)
        inet_twsk_deschedule_put(tw);
    return 0;
}

int __inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk, u64 port_offset,
                        inet_hash_check_t* check_established)
{
    inet_hashinfo* hinfo = death_row->hashinfo;
    net* net = sock_net(sk);
    inet_timewait_sock* tw = nullptr;
    int ret;

    if (sk->sk_num) {
        local_bh_disable();
        ret = check_established(death_row, sk, sk->sk_num, nullptr);
        local_bh_enable();
        return ret;
    }

    int l3mdev = inet_sk_bound_l3mdev(sk);
    int low, high;
    inet_sk_get_local_port_range(sk, &low, &high);
    high++;
    u32 remaining = high > low ? u32(high - low) : 0;
    if (remaining > 1)
        remaining &= ~1u;
    if (!remaining)
        return -EADDRNOTAVAIL;

    DO_ONCE_SLEEPABLE(get_random_bytes, table_perturb, INET_TABLE_PERTURB_SIZE * sizeof(*table_perturb));
    u32 index = u32(port_offset) & (INET_TABLE_PERTURB_SIZE - 1);
    u32 offset = READ_ONCE(table_perturb[index]) + u32(port_offset >> 32);
    // The first pass takes low's parity; bind's search starts on the other.
    offset %= remaining;
    offset &= ~1u;

    inet_bind_bucket* tb = nullptr;
    bool tb_created = false;
    int port = 0;
    u32 i = 0;
    for (;;) {
        port = low + int(offset);
        for (i = 0; i < remaining; i += 2, port += 2) {
            if (unlikely(port >= high))
                port -= int(remaining);
            if (inet_is_local_reserved_port(net, u16(port)))
                continue;
            local_bh_disable();
            hlist_head* head = inet_bhash_head(hinfo, net, u16(port));
            tb = inet_bind_bucket_lookup(head, net, u16(port), l3mdev);
            if (!tb) {
                tb = inet_bind_bucket_create(hinfo->bind_bucket_cache, net, head, u16(port), l3mdev);
                if (!tb) {
                    local_bh_enable();
                    return -ENOMEM;
                }
                tb_created = true;
                tb->fastreuse = -1;
                tb->fastreuseport = -1;
                goto ok;
            }
            // Taken by bind() or listen(): never shared.
            if (tb->fastreuse < 0 && tb->fastreuseport < 0) {
                WARN_ON(hlist_empty(&tb->owners));
                if (!check_established(death_row, sk, u16(port), &tw))
                    goto ok;
            }
            local_bh_enable();
            cond_resched();
        }
        offset++;
        if (!(offset & 1) || remaining <= 1)
            return -EADDRNOTAVAIL;
    }

ok : {
    // Bottom halves are still disabled.
    hlist_head* head2 = inet_bhash2_head(hinfo, sk, net, u16(port));
    inet_bind2_bucket* tb2 = inet_bind2_bucket_find(head2, net, u16(port), l3mdev, sk);
    if (!tb2)
        tb2 = inet_bind2_bucket_create(hinfo->bind2_bucket_cache, net, head2, u16(port), l3mdev, sk);
    if (!tb2) {
        inet_hash_connect_unwind(hinfo, sk, tw);
        if (tb_created)
            inet_bind_bucket_destroy(hinfo->bind_bucket_cache, tb);
        if (tw)
            inet_twsk_deschedule_put(tw);
        local_bh_enable();
        return -ENOMEM;
    }
    // A little randomness in where the next search for this counter
    // starts: the most under low load, none when many ports were tried.
    u32 jump = u32(get_random_u8() >> 4) & ~1u;
    if (i < jump)
        i = jump;
    WRITE_ONCE(table_perturb[index], READ_ONCE(table_perturb[index]) + i + 2);

    inet_bind_hash(sk, tb, tb2, u16(port));
    if (sk_unhashed(sk)) {
        inet_sk(sk)->inet_sport = cpu_to_be16(u16(port));
        inet_ehash_nolisten(sk, tw ? tw_to_sk(tw) : nullptr, nullptr);
    }
    if (tw)
        inet_twsk_bind_unhash(tw, hinfo);
    if (tw)
        inet_twsk_deschedule_put(tw);
    local_bh_enable();
    return 0;
}
}

int inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk)
{
    u64 port_offset = sk->sk_num ? 0 : inet_sk_port_offset(sk);
    return __inet_hash_connect(death_row, sk, port_offset, __inet_check_established);
}

}  // namespace orvek
