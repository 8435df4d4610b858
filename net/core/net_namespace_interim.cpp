// TODO(interim): network namespaces before the network core: the initial
// one is shared, and no new one is made.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/ns_common.h>
#include <orvek/sched/task.h>

namespace orvek {

struct net* copy_net_ns(unsigned long flags, user_namespace*, struct net* old_net)
{
    if (flags & CLONE_NEWNET)
        return ERR_PTR<struct net>(-EINVAL);
    return old_net;
}

void put_net(struct net*) {}

// Named so that /proc can list the type; there is no record to get.
const proc_ns_operations netns_operations = {
    .name = "net",
    .real_ns_name = nullptr,
    .type = int(CLONE_NEWNET),
    .get = [](task_struct*) -> ns_common* { return nullptr; },
    .put = nullptr,
    .install = nullptr,
    .owner = nullptr,
    .get_parent = nullptr,
};

}  // namespace orvek
