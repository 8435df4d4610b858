// System-core hooks: the last calls at restart, halt and power-off, newest
// registration first.
#include <orvek/device.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/start.h>

namespace orvek {

namespace {

LIST_HEAD(syscore_ops_list);
constinit struct mutex syscore_ops_lock = {};

}  // namespace

void register_syscore_ops(syscore_ops* ops)
{
    mutex_guard guard(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(syscore_ops* ops)
{
    mutex_guard guard(&syscore_ops_lock);
    list_del(&ops->node);
}

void syscore_shutdown()
{
    mutex_guard guard(&syscore_ops_lock);
    syscore_ops* ops;
    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (ops->shutdown) {
            if (initcall_debug)
                pr_info("PM: Calling %pS\n", reinterpret_cast<void*>(ops->shutdown));
            ops->shutdown();
        }
    }
}

}  // namespace orvek
