// Device links: a consumer device depending on a supplier device. A managed
// link ties the two devices' binding together (the consumer probes after the
// supplier is bound and is unbound before it; the supplier's sync_state waits
// for its consumers); a stateless link only records the dependency. Every
// link is also a device of the class "devlink".
#pragma once

#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

// Link flags.
constexpr u32 LINK_STATELESS = 0x001;            // the creator deletes the link
constexpr u32 LINK_AUTOREMOVE_CONSUMER = 0x002;  // dropped when the consumer unbinds
constexpr u32 LINK_PM_RUNTIME = 0x004;           // stored and shown only
constexpr u32 LINK_RPM_ACTIVE = 0x008;           // with LINK_PM_RUNTIME: one active count
constexpr u32 LINK_AUTOREMOVE_SUPPLIER = 0x010;  // dropped when the supplier unbinds
constexpr u32 LINK_AUTOPROBE_CONSUMER = 0x020;   // the supplier's bind queues the consumer
constexpr u32 LINK_MANAGED = 0x040;              // set by the core for every stateful link
constexpr u32 LINK_SYNC_STATE_ONLY = 0x080;      // only delays the supplier's sync_state
constexpr u32 LINK_INFERRED = 0x100;             // made from firmware descriptions
constexpr u32 LINK_CYCLE = 0x200;                // part of a dependency cycle

// The flags a caller may pass: all but LINK_MANAGED.
constexpr u32 LINK_ALLOWED_FLAGS = 0x3bf;

enum device_link_state : int {
    LINK_STATE_NONE = -1,
    LINK_STATE_DORMANT = 0,
    LINK_STATE_AVAILABLE = 1,
    LINK_STATE_CONSUMER_PROBE = 2,
    LINK_STATE_ACTIVE = 3,
    LINK_STATE_SUPPLIER_UNBIND = 4,
};

// The list nodes lie at the same offsets modulo 8 as the device's list heads
// they hang from, so that a walk's end (the head taken as an entry) is as
// aligned as the record.
struct device_link {
    device* supplier;            // counted reference
    device* consumer;            // counted reference
    list_head supplier_node;     // in the supplier's links.consumers
    list_head consumer_node;     // in the consumer's links.suppliers
    device link_device;          // of the class "devlink"
    int status;                  // a device_link_state
    u32 flags;
    refcount_t runtime_active_count;
    refcount_t kref;
    work_struct free_work;
    u8 supplier_preactive;
};

// True when, ignoring LINK_MANAGED, LINK_INFERRED and LINK_CYCLE, the flags
// are exactly LINK_SYNC_STATE_ONLY.
inline bool device_link_flag_is_sync_state_only(u32 flags)
{
    return (flags & ~(LINK_MANAGED | LINK_INFERRED | LINK_CYCLE)) == LINK_SYNC_STATE_ONLY;
}

ORVEK_C_BEGIN
// The link (new or updated) from consumer to supplier, or null.
device_link* device_link_add(device* consumer, device* supplier, u32 flags);
// Drop one reference of a stateless link, or a managed link of an
// unregistered consumer.
void device_link_del(device_link* link);
void device_link_remove(device* consumer, device* supplier);
// Waits until every queued link free has run.
void device_link_wait_removal();
// Read-side sections over the link lists.
int device_links_read_lock();
void device_links_read_unlock(int idx);
// sync_state calls wait while the pause count is not 0 (1 at start, dropped
// by a late initcall).
void device_links_supplier_sync_state_pause();
void device_links_supplier_sync_state_resume();
ORVEK_C_END

}  // namespace orvek
