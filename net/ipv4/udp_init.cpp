// UDP start-up: the sizing of the UDP and UDP-Lite tables (with the
// "uhash_entries=" boot option), the memory limits every UDP socket is
// charged against, and the per-namespace settings and tables.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/udp.h>
#include <orvek/vmalloc.h>

#include "udp_internal.h"

namespace orvek {

namespace {

// Slots asked for with "uhash_entries=" (0: scale with memory).
unsigned long uhash_entries;

// The global tables' size bounds.
constexpr unsigned long UDP_HTABLE_GLOBAL_MIN = 256;
constexpr unsigned int UDP_HTABLE_PERNET_MIN = UDP_HTABLE_SIZE_MIN;
// One slot per 2 MiB of memory.
constexpr int UDP_HTABLE_SCALE = 21;

void udp_slots_init(udp_hslot* slots, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        INIT_HLIST_HEAD(&slots[i].head);
        slots[i].count = 0;
        spin_lock_init(&slots[i].lock);
    }
}

int udp_pernet_init(net* net)
{
    net->ipv4.sysctl_udp_l3mdev_accept = 0;
    net->ipv4.sysctl_udp_rmem_min = PAGE_SIZE;
    net->ipv4.sysctl_udp_wmem_min = PAGE_SIZE;
    net->ipv4.udp_table = &udp_table;
    if (net_eq(net, &init_net))
        return 0;
    struct net* parent = current->nsproxy ? current->nsproxy->net_ns : &init_net;
    unsigned int n = parent ? READ_ONCE(parent->ipv4.sysctl_udp_child_hash_entries) : 0;
    if (!n)
        return 0;
    n = n < UDP_HTABLE_PERNET_MIN ? UDP_HTABLE_PERNET_MIN : unsigned(roundup_pow_of_two(n));
    auto* table = static_cast<struct udp_table*>(kmalloc(sizeof(struct udp_table), GFP_KERNEL_ACCOUNT));
    udp_hslot* slots = table ? static_cast<udp_hslot*>(vmalloc_huge(2ul * n * sizeof(udp_hslot), GFP_KERNEL_ACCOUNT))
                             : nullptr;
    if (!slots) {
        kfree(table);
        pr_warn("UDP: Failed to allocate UDP hash table (entries: %u) for a netns, fallback to the global one\n", n);
        return 0;
    }
    udp_slots_init(slots, 2 * n);
    table->hash = slots;
    table->hash2 = slots + n;
    table->log = unsigned(ilog2(n));
    table->mask = n - 1;
    net->ipv4.udp_table = table;
    return 0;
}

void udp_pernet_exit(net* net)
{
    struct udp_table* table = net->ipv4.udp_table;
    if (!table || table == &udp_table)
        return;
    vfree(table->hash);
    kfree(table);
    net->ipv4.udp_table = &udp_table;
}

pernet_operations udp_sysctl_ops = {
    .init = udp_pernet_init,
    .exit = udp_pernet_exit,
};

}  // namespace

int set_uhash_entries(char* str)
{
    if (!str)
        return 0;
    unsigned long n;
    if (kstrtoul(str, 0, &n))
        return 0;
    uhash_entries = (n && n < UDP_HTABLE_GLOBAL_MIN) ? UDP_HTABLE_GLOBAL_MIN : n;
    return 1;
}
__setup("uhash_entries=", set_uhash_entries);

void udp_table_init(struct udp_table* table, const char* name)
{
    unsigned int log = 0, mask = 0;
    auto* slots = static_cast<udp_hslot*>(alloc_large_system_hash(name, 2 * sizeof(udp_hslot), uhash_entries,
                                                                  UDP_HTABLE_SCALE, 0, &log, &mask,
                                                                  UDP_HTABLE_GLOBAL_MIN, UDP_HTABLE_SIZE_MAX));
    table->hash = slots;
    table->log = log;
    table->mask = mask;
    table->hash2 = slots + (mask + 1);
    udp_slots_init(slots, 2 * (mask + 1));
}

void udp_init()
{
    udp_table_init(&udp_table, "UDP");
    unsigned long limit = nr_free_buffer_pages() / 8;
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = long(limit / 4 * 3);
    sysctl_udp_mem[1] = long(limit);
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    // The receivers under memory pressure would serialise on per-processor
    // locks; a lock has no storage on one processor, so the array is empty.
    if (register_pernet_subsys(&udp_sysctl_ops))
        panic("UDP: failed to init sysctl parameters.\n");
    if (udp_bpf_iter_register())
        pr_warn("UDP: Warning: could not register bpf iterator udp\n");
}

}  // namespace orvek
