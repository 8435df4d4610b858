// Changes of the state database: insertion, adding with the larval state
// it answers, updates, the byte and packet limits, the lifetime timer and
// the payload MTU a state leaves.
//
// Locking: a state's own lock comes before `state_lock`; the timer handler
// and the update's changes of the existing state hold the state's lock.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/crypto/aead.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/kernel.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

namespace orvek {

namespace {

constexpr u32 XFRM_SOFT_EXPIRE = 0x2;  // internal flag: the soft add-expiry is armed
constexpr s64 XFRM_NEVER = 0x7fffffffffffffffll;

bool xfrm_id_is_spi_proto(u8 proto)
{
    return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP || proto == 255;
}

// The live state equal to `x`, with a reference. Under `state_lock`.
xfrm_state* __xfrm_state_locate(const xfrm_state* x, bool use_spi, u16 family)
{
    u32 mark = x->mark.value & x->mark.mask;
    if (use_spi)
        return __xfrm_state_lookup_locked(x->net, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
    return __xfrm_state_lookup_byaddr(x->net, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

bool xfrm_addr_same(const xfrm_address_t* a, const xfrm_address_t* b, u16 family)
{
    return family == AF_INET6 ? !memcmp(a, b, sizeof(*a)) : a->a4 == b->a4;
}

}  // namespace

void xfrm_state_insert(xfrm_state* x)
{
    spin_bh_guard guard(&x->net->xfrm.state_lock);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
}

int xfrm_state_add(xfrm_state* x)
{
    struct net* net = x->net;
    u16 family = x->props.family;
    bool use_spi = xfrm_id_is_spi_proto(x->id.proto);
    u32 mv = x->mark.value & x->mark.mask;
    xfrm_state* x1 = nullptr;
    xfrm_state* to_put = nullptr;
    {
        spin_bh_guard guard(&net->xfrm.state_lock);
        if (xfrm_state* existing = __xfrm_state_locate(x, use_spi, family)) {
            xfrm_state_put(existing);
            return -EEXIST;
        }
        // The larval state this one answers: by acquire number, or by
        // identity.
        if (use_spi && x->walk.seq) {
            x1 = __xfrm_find_acq_byseq(net, mv, x->walk.seq);
            if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_same(&x1->id.daddr, &x->id.daddr, family))) {
                to_put = x1;
                x1 = nullptr;
            }
        }
        if (use_spi && !x1)
            x1 = __find_acq_core(net, &x->mark, x->props.mode, x->props.reqid, x->if_id, x->id.proto, &x->id.daddr,
                                 &x->props.saddr, 0, family);
        __xfrm_state_bump_genids(x);
        __xfrm_state_insert(x);
    }
    if (x1) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    if (to_put)
        xfrm_state_put(to_put);
    return 0;
}
EXPORT_SYMBOL(xfrm_state_add);

int xfrm_state_update(xfrm_state* x)
{
    struct net* net = x->net;
    bool use_spi = xfrm_id_is_spi_proto(x->id.proto);
    xfrm_state* x1;
    {
        spin_bh_guard guard(&net->xfrm.state_lock);
        x1 = __xfrm_state_locate(x, use_spi, x->props.family);
        if (!x1)
            return -ESRCH;
        if (atomic_read(&x1->tunnel_users)) {
            xfrm_state_put(x1);
            return -EEXIST;
        }
        if (x1->walk.state == XFRM_STATE_ACQ) {
            __xfrm_state_insert(x);
            x = nullptr;
        }
    }
    if (!x) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }
    int err = -EINVAL;
    {
        spin_bh_guard guard(&x1->lock);
        if (x1->walk.state == XFRM_STATE_VALID) {
            bool encap_ok = (!x->encap && !x1->encap) ||
                            (x->encap && x1->encap && x->encap->encap_type == x1->encap->encap_type);
            if (encap_ok) {
                if (x->encap)
                    memcpy(x1->encap, x->encap, sizeof(xfrm_encap_tmpl));
                if (x->care_of_addr && x1->care_of_addr)
                    *x1->care_of_addr = *x->care_of_addr;
                if (!use_spi && memcmp(&x1->selector, &x->selector, sizeof(x->selector)))
                    x1->selector = x->selector;
                x1->limits = x->limits;
                x1->walk.dying = 0;
                hrtimer_start(&x1->expiry_timer, ktime_set(1, 0), HRTIMER_MODE_REL_SOFT);
                if (x1->usage.use_time)
                    xfrm_state_check_expire(x1);
                if (x->props.set_mark.value || x->props.set_mark.mask || x->if_id) {
                    spin_bh_guard db(&net->xfrm.state_lock);
                    if (x->props.set_mark.value || x->props.set_mark.mask)
                        x1->props.set_mark = x->props.set_mark;
                    if (x->if_id)
                        x1->if_id = x->if_id;
                    __xfrm_state_bump_genids(x1);
                }
                x->walk.state = XFRM_STATE_DEAD;
                xfrm_state_put(x);
                err = 0;
            }
        }
    }
    xfrm_state_put(x1);
    return err;
}

int xfrm_state_check_expire(xfrm_state* x)
{
    if (!x->usage.use_time)
        x->usage.use_time = u64(xfrm_real_seconds());
    if (x->usage.bytes >= x->limits.hard_byte_limit || x->usage.packets >= x->limits.hard_packet_limit) {
        x->walk.state = XFRM_STATE_EXPIRED;
        hrtimer_start(&x->expiry_timer, 0, HRTIMER_MODE_REL_SOFT);
        return -EINVAL;
    }
    if (!x->walk.dying &&
        (x->usage.bytes >= x->limits.soft_byte_limit || x->usage.packets >= x->limits.soft_packet_limit)) {
        x->walk.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}

namespace {

// Deletes an expired state: a larval one that never got an SPI turns
// expired first.
void xfrm_state_expire_now(xfrm_state* x)
{
    if (x->walk.state == XFRM_STATE_ACQ && x->id.spi == be32{})
        x->walk.state = XFRM_STATE_EXPIRED;
    if (!__xfrm_state_delete(x))
        km_state_expired(x, 1, 0);
}

}  // namespace

hrtimer_restart xfrm_timer_handler(hrtimer* t)
{
    xfrm_state* x = owner_of<&xfrm_state::expiry_timer>(t);
    // A dead state may already be on its way to the collector.
    if (x->walk.state == XFRM_STATE_DEAD)
        return HRTIMER_NORESTART;
    // The deletion below drops the database's reference; keep the record
    // alive until the handler is done with it.
    xfrm_state_hold(x);
    hrtimer_restart ret = HRTIMER_NORESTART;
    {
        spin_bh_guard guard(&x->lock);
        s64 now = xfrm_real_seconds(), next = XFRM_NEVER;
        bool expire = false, warn = false;
        auto base_use = [&] { return x->usage.use_time ? s64(x->usage.use_time) : now; };
        if (x->walk.state == XFRM_STATE_EXPIRED)
            expire = true;
        if (!expire && x->limits.hard_add_expires) {
            s64 tmo = s64(x->limits.hard_add_expires) + s64(x->usage.add_time) - now;
            if (tmo <= 0) {
                if (x->internal_flags & XFRM_SOFT_EXPIRE) {
                    // The wall clock jumped: honour the soft expiry first.
                    x->usage.add_time = u64(now - x->saved_timeout - 1);
                    tmo = s64(x->limits.hard_add_expires) - x->saved_timeout;
                } else {
                    expire = true;
                }
            }
            next = min(next, tmo);
        }
        if (!expire && x->limits.hard_use_expires) {
            s64 tmo = s64(x->limits.hard_use_expires) + base_use() - now;
            if (tmo <= 0)
                expire = true;
            next = min(next, tmo);
        }
        if (expire) {
            xfrm_state_expire_now(x);
        } else {
            if (!x->walk.dying) {
                if (x->limits.soft_add_expires) {
                    s64 tmo = s64(x->limits.soft_add_expires) + s64(x->usage.add_time) - now;
                    if (tmo <= 0) {
                        warn = true;
                        x->internal_flags &= ~XFRM_SOFT_EXPIRE;
                    } else if (tmo < next) {
                        next = tmo;
                        x->internal_flags |= XFRM_SOFT_EXPIRE;
                        x->saved_timeout = long(tmo);
                    }
                }
                if (x->limits.soft_use_expires) {
                    s64 tmo = s64(x->limits.soft_use_expires) + base_use() - now;
                    if (tmo <= 0)
                        warn = true;
                    else
                        next = min(next, tmo);
                }
                x->walk.dying = warn;
                if (warn)
                    km_state_expired(x, 0, 0);
            }
            if (next != XFRM_NEVER) {
                hrtimer_forward(t, ktime_get_boottime(), ktime_set(next, 0));
                ret = HRTIMER_RESTART;
            }
        }
    }
    xfrm_state_put(x);
    return ret;
}

u32 xfrm_state_mtu(xfrm_state* x, int mtu)
{
    // The tag and block of an ESP state come from its AEAD transform, read
    // only where the type says that is what its `data` holds: other data
    // (or none) is the type's own, and such a state is measured by its
    // header alone, as a non-ESP state is.
    if (x->walk.state != XFRM_STATE_VALID || !x->type || x->type->proto != IPPROTO_ESP ||
        !(x->type->flags & XFRM_TYPE_AEAD_DATA) || !x->data)
        return x->props.header_len < mtu ? u32(mtu - x->props.header_len) : 1;
    u32 a = 0;
    switch (x->props.mode) {
    case XFRM_MODE_TUNNEL:
        break;
    case XFRM_MODE_TRANSPORT:
    case XFRM_MODE_BEET:
        a = x->props.family == AF_INET ? 20 : x->props.family == AF_INET6 ? 40 : 0;
        break;
    default:
        WARN_ON_ONCE(true);
        break;
    }
    auto* aead = static_cast<crypto_aead*>(x->data);
    u32 t = crypto_aead_authsize(aead);
    u32 b = (crypto_aead_blocksize(aead) + 3) & ~3u;
    if (u32(x->props.header_len) + t + a >= u32(mtu))
        return 1;
    u32 p = (u32(mtu) - u32(x->props.header_len) - t - a) & ~(b - 1);
    return p <= 2 ? 1 : p + a - 2;
}

EXPORT_SYMBOL(xfrm_state_check_expire);
EXPORT_SYMBOL(xfrm_state_insert);
EXPORT_SYMBOL(xfrm_state_mtu);
EXPORT_SYMBOL(xfrm_state_update);

}  // namespace orvek
