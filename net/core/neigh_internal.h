// What the neighbour engine's files share: the timer rules, the list
// membership rules, statistics and notifications.
#pragma once

#include <orvek/irqflags.h>
#include <orvek/neighbour.h>

namespace orvek {

#define NEIGH_CACHE_STAT_INC(tbl, field)         \
    do {                                         \
        ::orvek::irq_save_guard irq_;            \
        (tbl)->counters->field++;                \
    } while (0)

// The hash chain of (key, device) in a hash set.
inline u32 neigh_hash_bucket(const neigh_table* tbl, const neigh_hash_set* nht, const void* key,
                             const net_device* dev)
{
    return tbl->hash_fn(key, dev, nht->seeds) >> (32 - nht->shift);
}

// Entry lock held: arms the state timer, taking its reference.
void neigh_add_timer(neighbour* n, unsigned long when);
// Entry lock held: stops a pending state timer and drops its reference.
bool neigh_del_timer(neighbour* n);
// Entry lock held (with bottom halves off when bh): gives the pending
// packets to error_report, then purges.
void neigh_invalidate(neighbour* neigh, bool bh);
// Table lock held: unlinked; off the GC and managed lists.
void neigh_mark_dead(neighbour* n);
// The deletion notices (message 29, netevent) and the table's reference.
void neigh_cleanup_and_release(neighbour* neigh);
// GC and managed membership after a change of state or flags.
void neigh_update_gc_list(neighbour* n);
void neigh_update_managed_list(neighbour* n);
// Netevent, then a message of type 28 carrying pid.
void neigh_update_notify(neighbour* neigh, u32 nlmsg_pid);
void neigh_timer_handler(timer* t);
// The proxy timer, and the purge of a proxy queue (namespace null: all).
void neigh_proxy_process(timer* t);
void pneigh_queue_purge(sk_buff_head* list, struct net* net, int family);
// The entry message of type with netlink flags; -EMSGSIZE on overflow.
int neigh_fill_info(sk_buff* skb, neighbour* neigh, u32 pid, u32 seq, int type, unsigned int flags);
// The entry of a registered sysctl set by name, or null.
struct ctl_table* neigh_sysctl_entry(neigh_parms* p, const char* name);
// /proc/net/stat/<table name>.
int neigh_stat_proc_create(neigh_table* tbl);
void neigh_stat_proc_remove(neigh_table* tbl);
void neigh_managed_work(work_struct* work);

}  // namespace orvek
