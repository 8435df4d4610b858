// Network namespaces: the start-up of the initial one.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct net;
struct proc_ns_operations;
struct user_namespace;

ORVEK_C_BEGIN
void net_ns_init();
// TODO(interim): network namespaces come with the network core: every set
// shares the initial one (null until it exists), and CLONE_NEWNET is
// -EINVAL rather than a silent share.
struct net* copy_net_ns(unsigned long flags, user_namespace* user_ns, struct net* old_net);
void put_net(struct net* net);
// The namespace type record of network namespaces; none can be got yet.
extern const proc_ns_operations netns_operations;
ORVEK_C_END

}  // namespace orvek
