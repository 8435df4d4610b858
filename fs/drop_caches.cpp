// "drop_caches": discards clean page-cache pages (1), the reclaimable slab
// objects (2) or both (3) on request; 4 silences the message every later
// request prints.
#include "internal.h"

#include <orvek/init.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/shrinker.h>
#include <orvek/spinlock.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>

namespace orvek {

int sysctl_drop_caches;

namespace {

int drop_caches_quiet;  // set by writing 4: no more messages

// Drops the clean, unmapped page-cache pages of every inode of sb. The
// reference on the current inode keeps its place in the list valid while
// the list lock is dropped.
void drop_pagecache_sb(superblock* sb, void*)
{
    inode* toput = nullptr;
    spin_lock(&sb->s_inode_list_lock);
    for (list_head* p = sb->s_inodes.next; p != &sb->s_inodes; p = p->next) {
        inode* ino = owner_of<&inode::i_sb_list>(p);
        {
            spin_guard il(&ino->i_lock);
            // Nothing to drop from an empty mapping; it is still a place to
            // give the processor up at.
            if ((ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
                (mapping_empty(ino->i_mapping) && !need_resched()))
                continue;
            __iget(ino);
        }
        spin_unlock(&sb->s_inode_list_lock);

        invalidate_mapping_pages(ino->i_mapping, 0, ~0ul);
        if (toput)
            iput(toput);
        toput = ino;
        cond_resched();
        spin_lock(&sb->s_inode_list_lock);
    }
    spin_unlock(&sb->s_inode_list_lock);
    if (toput)
        iput(toput);
}

}  // namespace

int drop_caches_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    if (sysctl_drop_caches & 1) {
        lru_add_drain_all();
        iterate_supers(drop_pagecache_sb, nullptr);
        count_vm_event(DROP_PAGECACHE);
    }
    if (sysctl_drop_caches & 2) {
        drop_slab();
        count_vm_event(DROP_SLAB);
    }
    if (!drop_caches_quiet)
        pr_info("%s (%d): drop_caches: %d\n", current->comm, current->pid, sysctl_drop_caches);
    drop_caches_quiet |= sysctl_drop_caches & 4;
    return 0;
}

namespace {

ctl_table drop_caches_table[] = {
    {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = drop_caches_sysctl_handler, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_FOUR)},
};

int init_vm_drop_caches_sysctls()
{
    register_sysctl_init("vm", drop_caches_table, "drop_caches_table");
    return 0;
}
fs_initcall(init_vm_drop_caches_sysctls);

}  // namespace

}  // namespace orvek
