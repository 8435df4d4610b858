// The per-family state operations and the transform types they hold.
//
// Locking: registrations change the table and the type slots under
// `xfrm_state_afinfo_lock` (bottom halves disabled); readers use RCU.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

// Maps an address family to its registered record, and a protocol within that record to the
// transform type that handles it. Families register first, since a type is stored in a slot of its
// family's record and is refused with -EAFNOSUPPORT when there is none. Writers are serialised by
// one spinlock, while xfrm_get_type and xfrm_get_type_offload read under RCU and take a module
// reference before they return a type.
constexpr unsigned int XFRM_STATE_AF_SLOTS = 46;  // families 0-45

// Holds pointers to the callers' own records, not copies, so a record must outlive its
// registration. A null slot means the family is not registered.
constinit xfrm_state_afinfo* xfrm_state_afinfo_table[XFRM_STATE_AF_SLOTS];
constinit spinlock_t xfrm_state_afinfo_lock = {};

// The slot of a transform type in a family's record, by protocol.
const xfrm_type** xfrm_type_slot(xfrm_state_afinfo* afinfo, u8 proto)
{
    // Null for a protocol without a slot: registration turns that into a warning and
    // -EPROTONOSUPPORT, while xfrm_get_type just finds no type.
    switch (proto) {
    case IPPROTO_ESP:
        return &afinfo->esp_type;
    case IPPROTO_AH:
        return &afinfo->ah_type;
    case IPPROTO_COMP:
        return &afinfo->comp_type;
    case IPPROTO_IPIP:
        return &afinfo->ipip_type;
    case IPPROTO_IPV6:
        return &afinfo->ipip6_type;
    case 43:  // routing header
        return &afinfo->routing_type;
    case 60:  // destination options
        return &afinfo->dstopts_type;
    default:
        return nullptr;
    }
}

}  // namespace

int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_STATE_AF_SLOTS))
        return -EAFNOSUPPORT;
    spin_bh_guard guard(&xfrm_state_afinfo_lock);
    // An occupied slot is refused even when it already holds this same record.
    if (xfrm_state_afinfo_table[afinfo->family])
        return -EEXIST;
    rcu_assign_pointer(xfrm_state_afinfo_table[afinfo->family], afinfo);
    return 0;
}

int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_STATE_AF_SLOTS))
        return -EAFNOSUPPORT;
    int err = 0;
    {
        spin_bh_guard guard(&xfrm_state_afinfo_lock);
        xfrm_state_afinfo*& slot = xfrm_state_afinfo_table[afinfo->family];
        // Only the record that is registered can clear the slot. An already empty slot counts as
        // success and returns 0.
        if (slot && slot != afinfo)
            err = -EINVAL;
        else if (slot)
            RCU_INIT_POINTER(slot, static_cast<xfrm_state_afinfo*>(nullptr));
    }
    // After this wait no reader that found the record in the table is still using it, so the
    // caller may release it. It sleeps, hence its place outside the lock.
    synchronize_rcu();
    return err;
}

// The pointer carries no reference. It is good only inside the caller's RCU read section or, as in
// the registration functions, while `xfrm_state_afinfo_lock` keeps the table from changing.
xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned int family)
{
    if (family >= XFRM_STATE_AF_SLOTS)
        return nullptr;
    return rcu_dereference(xfrm_state_afinfo_table[family]);
}

xfrm_state_afinfo* xfrm_state_afinfo_get_rcu(unsigned int family) { return xfrm_state_get_afinfo(family); }

int xfrm_register_type(const xfrm_type* type, unsigned short family)
{
    spin_bh_guard guard(&xfrm_state_afinfo_lock);
    // The lock is already held here, so the record cannot be unregistered before the slot is
    // written.
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    const xfrm_type** slot = xfrm_type_slot(afinfo, type->proto);
    if (!slot) {
        WARN_ON(true);
        return -EPROTONOSUPPORT;
    }
    WARN_ON(*slot);  // a second type for the protocol replaces the first
    *slot = type;
    return 0;
}
EXPORT_SYMBOL(xfrm_register_type);

void xfrm_unregister_type(const xfrm_type* type, unsigned short family)
{
    spin_bh_guard guard(&xfrm_state_afinfo_lock);
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return;
    const xfrm_type** slot = xfrm_type_slot(afinfo, type->proto);
    if (!slot) {
        WARN_ON(true);
        return;
    }
    WARN_ON(*slot != type);
    *slot = nullptr;
}
EXPORT_SYMBOL(xfrm_unregister_type);

int xfrm_register_type_offload(const xfrm_type_offload* type, unsigned short family)
{
    spin_bh_guard guard(&xfrm_state_afinfo_lock);
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    // There is one offload slot per family, for ESP, so any other protocol is refused before the
    // slot is touched.
    if (type->proto != IPPROTO_ESP) {
        WARN_ON(true);
        return -EPROTONOSUPPORT;
    }
    WARN_ON(afinfo->esp_offload_type);
    afinfo->esp_offload_type = type;
    return 0;
}

void xfrm_unregister_type_offload(const xfrm_type_offload* type, unsigned short family)
{
    spin_bh_guard guard(&xfrm_state_afinfo_lock);
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return;
    if (type->proto != IPPROTO_ESP) {
        WARN_ON(true);
        return;
    }
    WARN_ON(afinfo->esp_offload_type != type);
    afinfo->esp_offload_type = nullptr;
}

// The registered type of (protocol, family) with a reference on its
// module, or null.
const xfrm_type* xfrm_get_type(u8 proto, unsigned short family)
{
    rcu_read_guard rcu;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return nullptr;
    const xfrm_type** slot = xfrm_type_slot(afinfo, proto);
    const xfrm_type* type = slot ? *slot : nullptr;
    // Taking the reference fails once the module is being unloaded, and the type is then reported
    // as absent. It has to happen inside the read section, before the type can go away. The holder
    // gives it back with module_put on the owner, as xfrm_state_gc_destroy does.
    if (type && !try_module_get(type->owner))
        type = nullptr;
    return type;
}

const xfrm_type_offload* xfrm_get_type_offload(u8 proto, unsigned short family)
{
    rcu_read_guard rcu;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    // A protocol other than ESP is an ordinary miss here and gives null without the warning that
    // registration raises.
    if (!afinfo || proto != IPPROTO_ESP)
        return nullptr;
    const xfrm_type_offload* type = afinfo->esp_offload_type;
    if (type && !try_module_get(type->owner))
        type = nullptr;
    return type;
}

EXPORT_SYMBOL(xfrm_register_type_offload);
EXPORT_SYMBOL(xfrm_state_afinfo_get_rcu);
EXPORT_SYMBOL(xfrm_state_register_afinfo);
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);
EXPORT_SYMBOL(xfrm_unregister_type_offload);

}  // namespace orvek
