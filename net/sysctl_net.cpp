// The /proc/sys/net root: one set of tables per network namespace, seen only
// by tasks of that namespace and owned by the namespace's root user.
//
// The sets live in a per-namespace block made by the namespace set-up; the
// initial namespace's set exists from the socket layer's start-up on, before
// any subsystem registers a table.
#include <orvek/arch/sections.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/sched/task.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

struct net_sysctl_block {
    ctl_table_set set;
    struct net* net;
};

constinit unsigned int net_sysctl_id = 0;

net_sysctl_block* net_sysctl_of(const struct net* net)
{
    return static_cast<net_sysctl_block*>(net_generic(net, net_sysctl_id));
}

struct net* set_net(ctl_table_set* set) { return container_of(set, net_sysctl_block, set)->net; }

ctl_table_set* net_ctl_header_lookup(ctl_table_root*) { return &net_sysctl_of(current_net())->set; }

int is_seen(ctl_table_set* set) { return &net_sysctl_of(current_net())->set == set; }

// A network administrator of the namespace gets the owner's bits as every
// class; anybody else the entry's own mode.
int net_ctl_permissions(ctl_table_header* head, const ctl_table* table)
{
    struct net* net = set_net(head->set);
    if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN)) {
        int mode = (table->mode >> 6) & 7;
        return (mode << 6) | (mode << 3) | mode;
    }
    return table->mode;
}

void net_ctl_set_ownership(ctl_table_header* head, kuid_t* uid, kgid_t* gid)
{
    struct net* net = set_net(head->set);
    kuid_t ns_root_uid = make_kuid(net->user_ns, 0);
    kgid_t ns_root_gid = make_kgid(net->user_ns, 0);
    if (uid_valid(ns_root_uid))
        *uid = ns_root_uid;
    if (gid_valid(ns_root_gid))
        *gid = ns_root_gid;
}

constinit ctl_table_root net_sysctl_root = {
    .default_set = {},
    .lookup = net_ctl_header_lookup,
    .set_ownership = net_ctl_set_ownership,
    .permissions = net_ctl_permissions,
};

int sysctl_net_init(struct net* net)
{
    net_sysctl_block* b = net_sysctl_of(net);
    b->net = net;
    setup_sysctl_set(&b->set, &net_sysctl_root, is_seen);
    return 0;
}

void sysctl_net_exit(struct net* net) { retire_sysctl_set(&net_sysctl_of(net)->set); }

constinit pernet_operations sysctl_pernet_ops = {
    .list = {},
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
    .id = &net_sysctl_id,
    .size = sizeof(net_sysctl_block),
};

// The kernel's writable data (initialised and zeroed) or a module's.
const char* global_data_owner(const void* data)
{
    unsigned long a = reinterpret_cast<unsigned long>(data);
    if (a >= arch_data_start() && a < arch_data_end())
        return "kernel";
    if (is_module_address(a))
        return "module";
    return nullptr;
}

// A namespace's copy of a table must point into the namespace; an entry
// that still points at a shared global would let one namespace change
// every other's value, so it is made read-only.
void ensure_safe_net_sysctl(struct net* net, const char* path, ctl_table* table, size_t table_size)
{
    for (size_t i = 0; i < table_size && table[i].procname; i++) {
        ctl_table* ent = &table[i];
        if (!(ent->mode & 0222))
            continue;
        const char* where = global_data_owner(ent->data);
        if (!where)
            continue;
        pr_warn("sysctl %s/%s: data points to %s global data: %ps\n", path, ent->procname, where, ent->data);
        ent->mode &= ~0222;
    }
    (void)net;
}

ctl_table empty_net_dir[] = {{}};

}  // namespace

ctl_table_header* register_net_sysctl_sz(struct net* net, const char* path, ctl_table* table, size_t table_size)
{
    size_t count = 0;
    while (count < table_size && table[count].procname)
        count++;
    if (!net_eq(net, &init_net))
        ensure_safe_net_sysctl(net, path, table, count);
    return __register_sysctl_table(&net_sysctl_of(net)->set, path, table, count);
}

void unregister_net_sysctl_table(ctl_table_header* header) { unregister_sysctl_table(header); }

int net_sysctl_init()
{
    // The directory that every namespace's tables appear under, whatever
    // the namespace.
    ctl_table_header* net_header = register_sysctl_sz("net", empty_net_dir, 0);
    if (!net_header)
        return -ENOMEM;
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret) {
        unregister_sysctl_table(net_header);
        return ret;
    }
    return 0;
}

}  // namespace orvek
