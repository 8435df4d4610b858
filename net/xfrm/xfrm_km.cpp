// The key-manager registry and the notices sent to key managers.
//
// Locking: registration changes the list under `xfrm_km_lock` (bottom
// halves disabled); notices read it under RCU.
#include "xfrm_policy_internal.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

constinit list_head xfrm_km_list = LIST_HEAD_INIT(xfrm_km_list);
constinit spinlock_t xfrm_km_lock = {};

// Runs `fn` on every manager in list order.
template <typename Fn>
void xfrm_km_for_each(Fn fn)
{
    // The read section spans the whole walk, callbacks included, so a manager's callbacks must not
    // sleep.
    rcu_read_guard rcu;
    list_head* pos;
    list_for_each(pos, &xfrm_km_list)
        fn(owner_of<&xfrm_key_manager::list>(pos));
}

}  // namespace

// Hands out the live list head, so a caller may walk it only under RCU.
list_head* xfrm_km_list_head() { return &xfrm_km_list; }

void xfrm_register_km(xfrm_key_manager* km)
{
    spin_bh_guard guard(&xfrm_km_lock);
    // Adding at the tail makes the list order the registration order, which is the order of all
    // notices.
    list_add_tail_rcu(&km->list, &xfrm_km_list);
}
EXPORT_SYMBOL(xfrm_register_km);

// After the return no notice is still running in this manager, so its record can be freed. The
// wait sleeps and therefore comes after the lock is released.
void xfrm_unregister_km(xfrm_key_manager* km)
{
    {
        spin_bh_guard guard(&xfrm_km_lock);
        list_del_rcu(&km->list);
    }
    synchronize_rcu();
}
EXPORT_SYMBOL(xfrm_unregister_km);

void km_state_notify(xfrm_state* x, const xfrm_km_event* c)
{
    // The state_event hook is optional; managers that leave it null are skipped.
    xfrm_km_for_each([&](xfrm_key_manager* km) {
        if (km->state_event)
            km->state_event(x, c);
    });
}

void km_state_expired(xfrm_state* x, int hard, u32 portid)
{
    xfrm_km_event c = {.value = u32(hard), .port_id = portid, .kind = XFRM_MSG_EXPIRE};
    km_state_notify(x, &c);
}

void km_policy_notify(xfrm_policy* xp, int dir, const xfrm_km_event* c)
{
    xfrm_km_for_each([&](xfrm_key_manager* km) {
        if (km->policy_event)
            km->policy_event(xp, dir, c);
    });
}

void km_policy_expired(xfrm_policy* xp, int dir, int hard, u32 portid)
{
    xfrm_km_event c = {.value = u32(hard), .port_id = portid, .kind = XFRM_MSG_POLEXPIRE};
    km_policy_notify(xp, dir, &c);
}

// Every manager is asked, also after one accepted, so that each can
// start its own negotiation.
int km_query(xfrm_state* x, const xfrm_template* t, const xfrm_policy* pol)
{
    // One acceptance is enough: answers of -1, 0 and -1 give 0. With no managers, or only
    // refusals, -EINVAL remains. Unlike the other hooks, acquire is called without a null test, so
    // every manager must provide it.
    int err = -EINVAL;
    xfrm_km_for_each([&](xfrm_key_manager* km) {
        if (!km->acquire(x, t, pol))
            err = 0;
    });
    return err;
}

int km_report(struct net* net, u8 proto, const xfrm_selector* sel, const xfrm_address_t* addr)
{
    int err = -EINVAL;
    xfrm_km_for_each([&](xfrm_key_manager* km) {
        if (km->report && !km->report(net, proto, sel, addr))
            err = 0;
    });
    return err;
}

bool km_is_alive(const xfrm_km_event* c)
{
    // Walks the list itself because it stops at the first manager that listens, which
    // xfrm_km_for_each cannot do.
    rcu_read_guard rcu;
    list_head* pos;
    list_for_each(pos, &xfrm_km_list) {
        xfrm_key_manager* km = owner_of<&xfrm_key_manager::list>(pos);
        if (km->listening && km->listening(c))
            return true;
    }
    return false;
}

EXPORT_SYMBOL(km_policy_expired);
EXPORT_SYMBOL(km_policy_notify);
EXPORT_SYMBOL(km_query);
EXPORT_SYMBOL(km_report);
EXPORT_SYMBOL(km_state_expired);
EXPORT_SYMBOL(km_state_notify);

}  // namespace orvek
