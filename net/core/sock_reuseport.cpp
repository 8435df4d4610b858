// SO_REUSEPORT groups (see <orvek/sock_reuseport.h>). A group is one block:
// its fields and the member array, listening members at the front and
// closed ones (TCP listeners that stopped, kept so that their requests can
// migrate) at the tail. Every change runs under one lock with bottom halves
// disabled, since bind and hash race with receive; selection runs under
// RCU, reading the listening count before the slots (a member is stored
// before the count grows), and a replaced block is freed after a grace
// period.
#include <orvek/atomic.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/in_abi.h>
#include <orvek/filter.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

constinit spinlock_t reuseport_lock = {};

namespace {

// The processor every member's incoming CPU is compared with: this system
// runs on one.
constexpr int THIS_CPU = 0;

DEFINE_IDA(reuseport_ida);

sock_reuseport* group_of(const struct sock* sk) { return rcu_dereference_protected(sk->sk_reuseport_cb, true); }

sock_reuseport* __reuseport_alloc(unsigned slots)
{
    auto* reuse = static_cast<sock_reuseport*>(
        kzalloc(sizeof(sock_reuseport) + slots * sizeof(struct sock*), GFP_ATOMIC));
    if (reuse)
        reuse->slot_count = u16(slots);
    return reuse;
}

// A new empty group with an id of its own.
int new_group(bool bind_any, sock_reuseport** out)
{
    sock_reuseport* reuse = __reuseport_alloc(REUSEPORT_INIT_SLOTS);
    if (!reuse)
        return -ENOMEM;
    int id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
    if (id < 0) {
        kfree(reuse);
        return id;
    }
    reuse->reuse_group_id = unsigned(id);
    reuse->bind_any = bind_any;
    *out = reuse;
    return 0;
}

}  // namespace

namespace {

void reuseport_free_rcu(rcu_head* head)
{
    sock_reuseport* reuse = container_of(head, sock_reuseport, rcu);
    sk_reuseport_prog_free(reuse->select_prog);
    ida_free(&reuseport_ida, reuse->reuse_group_id);
    kfree(reuse);
}

// A block replaced by growth: the new one keeps its program and id.
void reuseport_free_replaced_rcu(rcu_head* head) { kfree(container_of(head, sock_reuseport, rcu)); }

bool cpu_bound(const struct sock* sk) { return READ_ONCE(sk->sk_incoming_cpu) >= 0; }

void __reuseport_add_sock(struct sock* sk, sock_reuseport* reuse)
{
    reuse->members[reuse->nr_listening] = sk;
    // Readers see the member before the count that covers it.
    smp_wmb();
    WRITE_ONCE(reuse->nr_listening, u16(reuse->nr_listening + 1));
    if (cpu_bound(sk))
        reuse->nr_cpu_bound++;
}

bool __reuseport_detach_sock(struct sock* sk, sock_reuseport* reuse)
{
    for (unsigned i = 0; i < reuse->nr_listening; i++) {
        if (reuse->members[i] != sk)
            continue;
        reuse->members[i] = reuse->members[reuse->nr_listening - 1];
        WRITE_ONCE(reuse->nr_listening, u16(reuse->nr_listening - 1));
        if (cpu_bound(sk))
            reuse->nr_cpu_bound--;
        return true;
    }
    return false;
}

void __reuseport_add_closed_sock(struct sock* sk, sock_reuseport* reuse)
{
    reuse->members[reuse->slot_count - reuse->nr_closed - 1] = sk;
    WRITE_ONCE(reuse->nr_closed, u16(reuse->nr_closed + 1));
    if (cpu_bound(sk))
        reuse->nr_cpu_bound++;
}

bool __reuseport_detach_closed_sock(struct sock* sk, sock_reuseport* reuse)
{
    unsigned first = unsigned(reuse->slot_count) - reuse->nr_closed;
    for (unsigned i = first; i < reuse->slot_count; i++) {
        if (reuse->members[i] != sk)
            continue;
        reuse->members[i] = reuse->members[first];
        WRITE_ONCE(reuse->nr_closed, u16(reuse->nr_closed - 1));
        if (cpu_bound(sk))
            reuse->nr_cpu_bound--;
        return true;
    }
    return false;
}

bool full(const sock_reuseport* reuse) { return reuse->nr_listening + reuse->nr_closed >= reuse->slot_count; }
bool empty(const sock_reuseport* reuse) { return reuse->nr_listening + reuse->nr_closed == 0; }

// Room for one more member: a block of twice the slots, or, at the largest
// size, the first closed member dropped. Null when neither is possible.
sock_reuseport* reuseport_grow(sock_reuseport* reuse)
{
    unsigned more = 2u * reuse->slot_count;
    if (more > REUSEPORT_MAX_SLOTS) {
        if (!reuse->nr_closed)
            return nullptr;
        struct sock* sk = reuse->members[reuse->slot_count - reuse->nr_closed];
        RCU_INIT_POINTER(sk->sk_reuseport_cb, static_cast<sock_reuseport*>(nullptr));
        __reuseport_detach_closed_sock(sk, reuse);
        return reuse;
    }
    sock_reuseport* more_reuse = __reuseport_alloc(more);
    if (!more_reuse)
        return nullptr;
    more_reuse->nr_listening = reuse->nr_listening;
    more_reuse->nr_closed = reuse->nr_closed;
    more_reuse->select_prog = reuse->select_prog;
    more_reuse->reuse_group_id = reuse->reuse_group_id;
    more_reuse->bind_any = reuse->bind_any;
    more_reuse->has_connected = reuse->has_connected;
    more_reuse->nr_cpu_bound = reuse->nr_cpu_bound;
    more_reuse->synq_overflow_stamp = reuse->synq_overflow_stamp;
    memcpy(more_reuse->members, reuse->members, reuse->nr_listening * sizeof(struct sock*));
    memcpy(more_reuse->members + more_reuse->slot_count - more_reuse->nr_closed,
           reuse->members + reuse->slot_count - reuse->nr_closed, reuse->nr_closed * sizeof(struct sock*));
    for (unsigned i = 0; i < reuse->slot_count; ++i) {
        bool member = i < reuse->nr_listening || i >= unsigned(reuse->slot_count) - reuse->nr_closed;
        if (member)
            rcu_assign_pointer(reuse->members[i]->sk_reuseport_cb, more_reuse);
    }
    call_rcu(&reuse->rcu, reuseport_free_replaced_rcu);
    return more_reuse;
}

// A shut-down listener that listens again leaves old_reuse's closed section
// for the listening section of reuse: its old group itself, a new group
// (reuse null), or another group.
int reuseport_resurrect(struct sock* sk, sock_reuseport* old_reuse, sock_reuseport* reuse, bool bind_any)
{
    if (old_reuse == reuse) {
        __reuseport_detach_closed_sock(sk, old_reuse);
        __reuseport_add_sock(sk, old_reuse);
        return 0;
    }
    if (!reuse) {
        int err = new_group(bind_any, &reuse);
        if (err)
            return err;
    } else if (full(reuse)) {
        reuse = reuseport_grow(reuse);
        if (!reuse)
            return -ENOMEM;
    }
    __reuseport_detach_closed_sock(sk, old_reuse);
    __reuseport_add_sock(sk, reuse);
    rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
    if (empty(old_reuse))
        call_rcu(&old_reuse->rcu, reuseport_free_rcu);
    return 0;
}

// The member the hash chooses: from (hash x n) >> 32 onwards, cyclically, a
// member not connected, on this processor when some member is bound to one.
struct sock* reuseport_select_sock_by_hash(sock_reuseport* reuse, u32 hash, u16 num_socks)
{
    struct sock* first_valid = nullptr;
    unsigned i = unsigned((u64(hash) * num_socks) >> 32), j = i;
    do {
        struct sock* sk = reuse->members[i];
        if (sk->sk_state != TCP_ESTABLISHED) {
            if (!READ_ONCE(reuse->nr_cpu_bound))
                return sk;
            if (READ_ONCE(sk->sk_incoming_cpu) == THIS_CPU)
                return sk;
            if (!first_valid)
                first_valid = sk;
        }
        if (++i >= num_socks)
            i = 0;
    } while (i != j);
    return first_valid;
}

}  // namespace

int reuseport_alloc(struct sock* sk, bool bind_any)
{
    spin_bh_guard g(&reuseport_lock);
    int ret = 0;
    sock_reuseport* reuse = group_of(sk);
    if (reuse) {
        if (reuse->nr_closed)
            ret = reuseport_resurrect(sk, reuse, nullptr, bind_any);
        else if (bind_any)
            reuse->bind_any = 1;
    } else {
        ret = new_group(bind_any, &reuse);
        if (!ret) {
            reuse->members[0] = sk;
            reuse->nr_listening = 1;
            if (cpu_bound(sk))
                reuse->nr_cpu_bound = 1;
            rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
        }
    }
    return ret;
}

int reuseport_add_sock(struct sock* sk, struct sock* sk2, bool bind_any)
{
    if (!READ_ONCE(sk2->sk_reuseport_cb)) {
        int err = reuseport_alloc(sk2, bind_any);
        if (err)
            return err;
    }
    sock_reuseport* old_reuse;
    {
        spin_bh_guard lock(&reuseport_lock);
        sock_reuseport* reuse = group_of(sk2);
        old_reuse = group_of(sk);
        if (old_reuse && old_reuse->nr_closed)
            return reuseport_resurrect(sk, old_reuse, reuse, reuse->bind_any);
        if (old_reuse && old_reuse->nr_listening != 1)
            return -EBUSY;
        if (full(reuse)) {
            reuse = reuseport_grow(reuse);
            if (!reuse)
                return -ENOMEM;
        }
        __reuseport_add_sock(sk, reuse);
        rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
    }
    if (old_reuse)
        call_rcu(&old_reuse->rcu, reuseport_free_rcu);
    return 0;
}

void reuseport_detach_sock(struct sock* sk)
{
    spin_bh_guard g(&reuseport_lock);
    sock_reuseport* reuse = group_of(sk);
    // Growth may have dropped a closed member already.
    if (reuse) {
        bpf_sk_reuseport_detach(sk);
        RCU_INIT_POINTER(sk->sk_reuseport_cb, static_cast<sock_reuseport*>(nullptr));
        if (!__reuseport_detach_closed_sock(sk, reuse))
            __reuseport_detach_sock(sk, reuse);
        if (empty(reuse))
            call_rcu(&reuse->rcu, reuseport_free_rcu);
    }
}

void reuseport_stop_listen_sock(struct sock* sk)
{
    if (sk->sk_protocol == IPPROTO_TCP) {
        spin_bh_guard lock(&reuseport_lock);
        sock_reuseport* reuse = group_of(sk);
        bpf_prog* prog = reuse ? rcu_dereference_protected(reuse->select_prog, true) : nullptr;
        if (reuse && (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_migrate_req) ||
                      (prog && prog->expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE))) {
            // Kept, closed, so that its requests can move to a listener.
            bpf_sk_reuseport_detach(sk);
            __reuseport_detach_sock(sk, reuse);
            __reuseport_add_closed_sock(sk, reuse);
            return;
        }
    }
    reuseport_detach_sock(sk);
}

namespace {

// The member a classic or socket-filter program picks by its result, run
// on the packet past the transport header; none for a result beyond the
// listeners or when the packet cannot be prepared.
struct sock* run_bpf_filter(sock_reuseport* reuse, u16 socks, bpf_prog* prog, sk_buff* skb, int hdr_len)
{
    sk_buff* nskb = nullptr;
    if (skb_shared(skb)) {
        nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (!pskb_pull(skb, unsigned(hdr_len))) {
        kfree_skb(nskb);
        return nullptr;
    }
    u32 index = bpf_prog_run_save_cb(prog, skb);
    skb_push(skb, unsigned(hdr_len));
    consume_skb(nskb);
    if (index >= socks)
        return nullptr;
    return reuse->members[index];
}

}  // namespace

struct sock* reuseport_select_sock(struct sock* sk, u32 hash, sk_buff* skb, int hdr_len)
{
    struct sock* sk2 = nullptr;
    rcu_read_guard rcu;
    sock_reuseport* reuse = rcu_dereference(sk->sk_reuseport_cb);
    if (reuse) {
        u16 socks = READ_ONCE(reuse->nr_listening);
        if (socks) {
            smp_rmb();
            bpf_prog* prog = rcu_dereference(reuse->select_prog);
            if (prog && skb) {
                if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT)
                    sk2 = bpf_run_sk_reuseport(reuse, sk, prog, skb, nullptr, hash);
                else
                    sk2 = run_bpf_filter(reuse, socks, prog, skb, hdr_len);
            }
            // Without a program or a choice, the hash chooses.
            if (!sk2)
                sk2 = reuseport_select_sock_by_hash(reuse, hash, socks);
        }
    }
    return sk2;
}

struct sock* reuseport_migrate_sock(struct sock* sk, struct sock* migrating_sk, sk_buff* skb)
{
    struct sock* nsk = nullptr;
    rcu_read_guard rcu;
    sock_reuseport* reuse = rcu_dereference(sk->sk_reuseport_cb);
    if (reuse) {
        u16 socks = READ_ONCE(reuse->nr_listening);
        if (socks) {
            smp_rmb();
            u32 hash = migrating_sk->sk_hash;
            bpf_prog* prog = rcu_dereference(reuse->select_prog);
            bool choose = true;
            if (prog && prog->expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE) {
                // The program runs on an empty packet when there is none.
                bool allocated = false;
                if (!skb) {
                    skb = alloc_skb(0, GFP_ATOMIC);
                    allocated = skb != nullptr;
                }
                if (skb) {
                    nsk = bpf_run_sk_reuseport(reuse, sk, prog, skb, migrating_sk, hash);
                    if (allocated)
                        kfree_skb(skb);
                } else {
                    choose = false;
                }
            } else if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_migrate_req)) {
                choose = false;
            }
            if (choose && !nsk)
                nsk = reuseport_select_sock_by_hash(reuse, hash, socks);
            if (!choose || IS_ERR_OR_NULL(nsk) || !refcount_inc_not_zero(&nsk->sk_refcnt))
                nsk = nullptr;
        }
    }
    return nsk;
}

int reuseport_attach_prog(struct sock* sk, bpf_prog* prog)
{
    if (sk_unhashed(sk)) {
        if (!sk->sk_reuseport)
            return -EINVAL;
        int err = reuseport_alloc(sk, false);
        if (err)
            return err;
    } else if (!READ_ONCE(sk->sk_reuseport_cb)) {
        return -EINVAL;
    }
    bpf_prog* old;
    {
        spin_bh_guard g(&reuseport_lock);
        sock_reuseport* reuse = group_of(sk);
        old = reuse->select_prog;
        rcu_assign_pointer(reuse->select_prog, prog);
    }
    sk_reuseport_prog_free(old);
    return 0;
}

int reuseport_detach_prog(struct sock* sk)
{
    bpf_prog* old;
    {
        spin_bh_guard lock(&reuseport_lock);
        sock_reuseport* reuse = group_of(sk);
        if (!reuse)
            return sk->sk_reuseport ? -ENOENT : -EINVAL;
        if (sk_unhashed(sk) && reuse->nr_closed)
            return -ENOENT;
        old = reuse->select_prog;
        RCU_INIT_POINTER(reuse->select_prog, static_cast<bpf_prog*>(nullptr));
    }
    if (!old)
        return -ENOENT;
    sk_reuseport_prog_free(old);
    return 0;
}

void reuseport_has_conns_set(struct sock* sk)
{
    spin_bh_guard g(&reuseport_lock);
    sock_reuseport* reuse = group_of(sk);
    if (reuse)
        reuse->has_connected = 1;
}

void reuseport_update_incoming_cpu(struct sock* sk, int val)
{
    if (!READ_ONCE(sk->sk_reuseport_cb)) {
        WRITE_ONCE(sk->sk_incoming_cpu, val);
        return;
    }
    // Growth reads the members' values while it drops a closed one.
    spin_bh_guard g(&reuseport_lock);
    int old = sk->sk_incoming_cpu;
    WRITE_ONCE(sk->sk_incoming_cpu, val);
    sock_reuseport* reuse = group_of(sk);
    if (reuse) {
        if (old < 0 && val >= 0)
            reuse->nr_cpu_bound++;
        else if (old >= 0 && val < 0)
            reuse->nr_cpu_bound--;
    }
}

EXPORT_SYMBOL(reuseport_alloc);
EXPORT_SYMBOL(reuseport_add_sock);
EXPORT_SYMBOL(reuseport_detach_sock);
EXPORT_SYMBOL(reuseport_stop_listen_sock);
EXPORT_SYMBOL(reuseport_select_sock);
EXPORT_SYMBOL(reuseport_migrate_sock);
EXPORT_SYMBOL(reuseport_attach_prog);
EXPORT_SYMBOL(reuseport_detach_prog);

}  // namespace orvek
