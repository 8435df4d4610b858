// net.unix.max_dgram_qlen: the datagram queue limit new sockets of the
// namespace take. Every namespace registers its own copy of the table,
// pointing at its own value.
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

const ctl_table unix_sysctl_template[] = {
    {.procname = "max_dgram_qlen", .maxlen = int(sizeof(int)), .mode = 0644, .type = 0, .proc_handler = proc_dointvec},
};

}  // namespace

int unix_sysctl_register(net* n)
{
    unix_net* un = unix_pernet(n);
    auto* table = static_cast<ctl_table*>(kmemdup(unix_sysctl_template, sizeof(unix_sysctl_template), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    table[0].data = &un->max_dgram_qlen;
    un->ctl = register_net_sysctl_sz(n, "net/unix", table, 1);
    if (!un->ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(net* n)
{
    unix_net* un = unix_pernet(n);
    const ctl_table* table = un->ctl->ctl_table_arg;
    unregister_net_sysctl_table(un->ctl);
    un->ctl = nullptr;
    kfree(table);
}

}  // namespace orvek
