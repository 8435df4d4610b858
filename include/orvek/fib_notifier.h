// The FIB notifier chain: listeners that mirror a namespace's routing
// tables and rules get a consistent replay of every family's state when
// they register, then every change in order. Families describe themselves
// with a fib_notifier_ops record per namespace.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct module;
struct netlink_ext_ack;

enum fib_event_type {
    FIB_EVENT_ENTRY_REPLACE = 0,
    FIB_EVENT_ENTRY_APPEND = 1,
    FIB_EVENT_ENTRY_ADD = 2,
    FIB_EVENT_ENTRY_DEL = 3,
    FIB_EVENT_RULE_ADD = 4,
    FIB_EVENT_RULE_DEL = 5,
    FIB_EVENT_NH_ADD = 6,
    FIB_EVENT_NH_DEL = 7,
};

// The common header of every event's record.
struct fib_notifier_info {
    int family;
    netlink_ext_ack* extack;
};

struct fib_notifier_ops {
    int family;
    list_head list;  // in the namespace's list (RCU)
    unsigned int (*fib_seq_read)(struct net* net);  // under the RTNL
    int (*fib_dump)(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
    module* owner;
    rcu_callback rcu;
};

ORVEK_C_BEGIN
// 0, the first replay error, or -EBUSY after 5 inconsistent replays.
int register_fib_notifier(struct net* net, notifier_block* nb, void (*cb)(notifier_block* nb),
                          netlink_ext_ack* extack);
int unregister_fib_notifier(struct net* net, notifier_block* nb);
int call_fib_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info);
int call_fib_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info);
// A registered copy of tmpl, or -ENOMEM / -EEXIST as an error pointer.
fib_notifier_ops* fib_notifier_ops_register(const fib_notifier_ops* tmpl, struct net* net);
void fib_notifier_ops_unregister(fib_notifier_ops* ops);
ORVEK_C_END

}  // namespace orvek
