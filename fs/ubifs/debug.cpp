// Self-checks of the debugging layer that need no switch: the free space
// must not change across a switch to read-only and back.
#include <orvek/printk.h>
#include <orvek/spinlock.h>
#include <orvek/stacktrace.h>

#include "ubifs.h"

namespace orvek {

namespace {

// The free space with nothing counted as freeable, as the comparison wants.
long long free_space_for_check(ubifs_info* c)
{
    int freeable_cnt = c->freeable_cnt;
    c->freeable_cnt = 0;
    long long free = ubifs_get_free_space_nolock(c);
    c->freeable_cnt = freeable_cnt;
    return free;
}

void print_lst(const ubifs_lp_stats* lst)
{
    pr_err("\tempty_lebs %d, idx_lebs %d, taken_empty_lebs %d\n", lst->empty_lebs, lst->idx_lebs,
           lst->taken_empty_lebs);
    pr_err("\ttotal_free %lld, total_dirty %lld, total_used %lld, total_dark %lld, total_dead %lld\n",
           lst->total_free, lst->total_dirty, lst->total_used, lst->total_dark, lst->total_dead);
}

void print_bi(const ubifs_budg_info* bi)
{
    pr_err("\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", bi->data_growth,
           bi->dd_growth, bi->idx_growth);
    pr_err("\told_idx_sz %llu, uncommitted_idx %lld, min_idx_lebs %d, nospace %u, nospace_rp %u\n",
           (unsigned long long)bi->old_idx_sz, bi->uncommitted_idx, bi->min_idx_lebs, bi->nospace, bi->nospace_rp);
}

}  // namespace

void dbg_save_space_info(ubifs_info* c)
{
    spin_lock(&c->space_lock);
    c->saved_lst = c->lst;
    c->saved_bi = c->bi;
    c->saved_idx_gc_cnt = c->idx_gc_cnt;
    c->saved_free = free_space_for_check(c);
    spin_unlock(&c->space_lock);
}

int dbg_check_space_info(ubifs_info* c)
{
    spin_lock(&c->space_lock);
    long long free = free_space_for_check(c);
    ubifs_lp_stats lst = c->lst;
    ubifs_budg_info bi = c->bi;
    spin_unlock(&c->space_lock);
    if (free == c->saved_free)
        return 0;
    ubifs_msg(c, "free space changed from %lld to %lld", c->saved_free, free);
    ubifs_msg(c, "saved lprops statistics dump");
    print_lst(&c->saved_lst);
    ubifs_msg(c, "saved budgeting info dump");
    print_bi(&c->saved_bi);
    ubifs_msg(c, "saved idx_gc_cnt %d", c->saved_idx_gc_cnt);
    ubifs_msg(c, "current lprops statistics dump");
    print_lst(&lst);
    ubifs_msg(c, "current budgeting info dump");
    print_bi(&bi);
    dump_stack();
    return -EINVAL;
}

}  // namespace orvek
