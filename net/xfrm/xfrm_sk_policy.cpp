// Per-socket policies: installing and removing them, copying them into a
// cloned socket, freeing them with the socket, and the socket option that
// has a key manager compile one; and NAT-mapping reports to key managers.
//
// A socket's two slots (0 inbound, 1 outbound) are read under RCU and
// changed under the namespace's policy lock. Socket policies are on the
// namespace's list of all policies, counted under 3 + direction, and in no
// table.
#include "xfrm_policy_internal.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

constexpr int XFRM_SK_POLICY_MAX_LEN = 4096;

xfrm_policy*& xfrm_sk_slot(sock* sk, int dir) { return reinterpret_cast<xfrm_policy*&>(sk->sk_policy[dir]); }

// A copy of socket policy `old` for a cloned socket, with the same index,
// linked under 3 + dir; null when memory is short.
xfrm_policy* clone_policy(const xfrm_policy* old, int dir)
{
    xfrm_policy* p = xfrm_policy_alloc(old->net, GFP_ATOMIC);
    if (!p)
        return nullptr;
    p->selector = old->selector;
    p->lifetime = old->lifetime;
    p->cur = old->cur;
    p->mark = old->mark;
    p->if_id = old->if_id;
    p->action = old->action;
    p->flags = old->flags;
    p->template_count = old->template_count;
    p->index = old->index;
    p->type = old->type;
    p->family = old->family;
    for (int i = 0; i < p->template_count; i++)
        p->xfrm_vec[i] = old->xfrm_vec[i];
    {
        spin_bh_guard guard(&p->net->xfrm.policy_lock);
        __xfrm_policy_link(p, XFRM_POLICY_MAX + dir);
    }
    xfrm_pol_put(p);
    return p;
}

}  // namespace

int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol)
{
    struct net* net = sock_net(sk);
    xfrm_policy* old;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        old = xfrm_sk_slot(sk, dir);
        if (pol) {
            pol->cur.add_time = u64(xfrm_real_seconds());
            pol->index = xfrm_gen_index(net, XFRM_POLICY_MAX + dir, 0);
            __xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
        }
        rcu_assign_pointer(xfrm_sk_slot(sk, dir), pol);
        if (old) {
            if (pol)
                xfrm_policy_requeue(old, pol);
            __xfrm_policy_unlink(old, XFRM_POLICY_MAX + dir);
        }
    }
    if (old)
        xfrm_policy_kill(old);
    return 0;
}

int __xfrm_sk_clone_policy(sock* sk, const sock* osk)
{
    for (int i = 0; i < 2; i++) {
        const xfrm_policy* p = rcu_dereference(reinterpret_cast<xfrm_policy* const&>(osk->sk_policy[i]));
        if (!p)
            continue;
        xfrm_policy* np = clone_policy(p, i);
        if (!np)
            return -ENOMEM;
        xfrm_sk_slot(sk, i) = np;
    }
    return 0;
}

int xfrm_sk_clone_policy(sock* sk, const sock* osk)
{
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
    if (!osk->sk_policy[0] && !osk->sk_policy[1])
        return 0;
    return __xfrm_sk_clone_policy(sk, osk);
}

void xfrm_sk_free_policy(sock* sk)
{
    for (int i = 0; i < 2; i++) {
        xfrm_policy* p = xfrm_sk_slot(sk, i);
        if (p) {
            xfrm_policy_delete(p, XFRM_POLICY_MAX + i);
            xfrm_sk_slot(sk, i) = nullptr;
        }
    }
}

int xfrm_user_policy(sock* sk, int optname, sockptr_t optval, int optlen)
{
    if (sockptr_is_null(optval) && !optlen) {
        xfrm_sk_policy_insert(sk, XFRM_POLICY_IN, nullptr);
        xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, nullptr);
        __sk_dst_reset(sk);
        return 0;
    }
    if (optlen <= 0 || optlen > XFRM_SK_POLICY_MAX_LEN)
        return -EMSGSIZE;
    auto* data = static_cast<u8*>(kmalloc(size_t(optlen), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    if (copy_from_sockptr(data, optval, size_t(optlen))) {
        kfree(data);
        return -EFAULT;
    }
    int err = -EINVAL;
    xfrm_policy* pol = nullptr;
    {
        rcu_read_guard rcu;
        list_head* pos;
        list_for_each(pos, xfrm_km_list_head()) {
            xfrm_key_manager* km = owner_of<&xfrm_key_manager::list>(pos);
            pol = km->socket_policy(sk, optname, data, optlen, &err);
            if (err >= 0)
                break;
        }
    }
    if (err >= 0) {
        xfrm_sk_policy_insert(sk, err, pol);
        xfrm_pol_put(pol);
        __sk_dst_reset(sk);
        err = 0;
    }
    kfree(data);
    return err;
}

int km_new_mapping(xfrm_state* x, const xfrm_address_t* ipaddr, be16 sport)
{
    if (x->mapping_maxage) {
        u32 now = u32(jiffies / HZ);
        if (now - x->new_mapping <= x->mapping_maxage && x->new_mapping_sport == sport)
            return 0;
        x->new_mapping_sport = sport;
        x->new_mapping = now;
    }
    int ret = -EINVAL;
    rcu_read_guard rcu;
    list_head* pos;
    list_for_each(pos, xfrm_km_list_head()) {
        xfrm_key_manager* km = owner_of<&xfrm_key_manager::list>(pos);
        if (km->mapping_change && (ret = km->mapping_change(x, ipaddr, sport)) == 0)
            break;
    }
    return ret;
}

EXPORT_SYMBOL(km_new_mapping);
EXPORT_SYMBOL(xfrm_user_policy);

}  // namespace orvek
