// TCP start-up: the global connection tables sized from memory (or from
// "thash_entries="), the system-wide memory limits and the initial
// namespace's buffer sizes, the orphan timer, Reno and the small-queue
// tasklet. It runs once, from the family's start-up, before any TCP socket
// exists; every failure here stops the system.
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/inet_hashtables.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/timer.h>

#include "tcp_internal.h"

namespace orvek {

// The global hash record.
constinit inet_hashinfo tcp_hashinfo = {};

// The system-wide limits: start-up computes the orphan limit and the
// memory limits from the tables and the memory.
constinit int sysctl_tcp_max_orphans = 8192;
constinit long sysctl_tcp_mem[3] = {};
constinit int sysctl_tcp_low_latency = 0;

namespace {

// Buckets asked for with "thash_entries=" (0: scale with memory).
unsigned long thash_entries;

int set_thash_entries(char* str)
{
    if (!str)
        return 0;
    unsigned long n;
    if (kstrtoul(str, 0, &n))
        return 0;
    thash_entries = n;
    return 1;
}

// One established bucket per 128 KiB, one listener bucket per 2 MiB.
constexpr int TCP_EHASH_SCALE = 17, TCP_LHASH2_SCALE = 21;
constexpr unsigned long TCP_LHASH2_MAX = 64 * 1024, TCP_EHASH_MAX = 512 * 1024, TCP_BHASH_MAX = 64 * 1024;

// Each chain starts empty, ending in the marker of its own bucket.
void tcp_ehash_init_chains(inet_hashinfo* h)
{
    for (unsigned int i = 0; i <= h->ehash_mask; i++)
        h->ehash[i].chain.first = reinterpret_cast<hlist_node*>(uintptr_t((i << 1) | 1));
}

void tcp_bhash_alloc(inet_hashinfo* h)
{
    unsigned int shift = 0;
    // One block: the port table, then the (port, address) table.
    auto* heads = static_cast<hlist_head*>(alloc_large_system_hash("TCP bind", 2 * sizeof(hlist_head),
                                                                   h->ehash_mask + 1, TCP_EHASH_SCALE, 0, &shift,
                                                                   nullptr, 0, TCP_BHASH_MAX));
    h->bhash_size = 1u << shift;
    h->bhash = heads;
    h->bhash2 = heads + h->bhash_size;
    for (unsigned int i = 0; i < 2 * h->bhash_size; i++)
        INIT_HLIST_HEAD(&heads[i]);
}

}  // namespace

__setup("thash_entries=", set_thash_entries);

void tcp_mem_limits(unsigned long free_pages, tcp_mem_sizes* sizes)
{
    // The pressure thresholds: 1/16 of the buffer pages (at least 128),
    // three quarters of it, and twice that.
    unsigned long limit = free_pages / 16;
    if (limit < 128)
        limit = 128;
    sizes->mem[0] = long(limit / 4 * 3);
    sizes->mem[1] = long(limit);
    sizes->mem[2] = sizes->mem[0] * 2;
    // A socket's maximum stays below 1/128 of the memory.
    unsigned long share = free_pages << (PAGE_SHIFT - 7);
    unsigned long wshare = share < 4ul * 1024 * 1024 ? share : 4ul * 1024 * 1024;
    unsigned long rshare = share < 6ul * 1024 * 1024 ? share : 6ul * 1024 * 1024;
    sizes->wmem[0] = int(PAGE_SIZE);
    sizes->wmem[1] = 16 * 1024;
    sizes->wmem[2] = wshare > 64 * 1024 ? int(wshare) : 64 * 1024;
    sizes->rmem[0] = int(PAGE_SIZE);
    sizes->rmem[1] = 131072;
    sizes->rmem[2] = rshare > 131072 ? int(rshare) : 131072;
}

void tcp_init()
{
    tcp_sockets_allocated = 0;
    timer_setup(&tcp_orphan_timer, tcp_orphan_update, TIMER_DEFERRABLE);
    mod_timer(&tcp_orphan_timer, jiffies + 10);

    inet_hashinfo2_init(&tcp_hashinfo, "tcp_listen_portaddr_hash", thash_entries, TCP_LHASH2_SCALE, 0,
                        TCP_LHASH2_MAX);
    tcp_hashinfo.bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0,
                                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    tcp_hashinfo.bind2_bucket_cache = kmem_cache_create("tcp_bind2_bucket", sizeof(inet_bind2_bucket), 0,
                                                        SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);

    // Without the boot option the table follows memory, up to 512 Ki.
    tcp_hashinfo.ehash = static_cast<inet_ehash_bucket*>(
        alloc_large_system_hash("TCP established", sizeof(inet_ehash_bucket), thash_entries, TCP_EHASH_SCALE, 0,
                                nullptr, &tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : TCP_EHASH_MAX));
    tcp_ehash_init_chains(&tcp_hashinfo);
    if (inet_ehash_locks_alloc(&tcp_hashinfo))
        panic("TCP: failed to alloc ehash_locks");
    tcp_bhash_alloc(&tcp_hashinfo);

    tcp_hashinfo.pernet = false;
    unsigned int ehash_buckets = tcp_hashinfo.ehash_mask + 1;
    sysctl_tcp_max_orphans = int(ehash_buckets / 2);
    tcp_mem_sizes sizes;
    tcp_mem_limits(nr_free_buffer_pages(), &sizes);
    for (int i = 0; i < 3; i++) {
        sysctl_tcp_mem[i] = sizes.mem[i];
        init_net.ipv4.sysctl_tcp_wmem[i] = sizes.wmem[i];
        init_net.ipv4.sysctl_tcp_rmem[i] = sizes.rmem[i];
    }
    pr_info("TCP: Hash tables configured (established %u bind %u)\n", ehash_buckets, tcp_hashinfo.bhash_size);

    tcp_v4_init();
    tcp_metrics_init();
    BUG_ON(tcp_register_congestion_control(&tcp_reno) != 0);
    tcp_tasklet_init();
}

}  // namespace orvek
