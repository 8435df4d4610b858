// Space budgeting: every operation reserves a pessimistic estimate of the
// flash it will need before it starts; when the sum of the reservations
// would exceed what is surely available, write-back, garbage collection
// and commit are tried before ENOSPC. The same estimates give statfs's
// free space.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/math64.h>
#include <orvek/rwsem.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/writeback.h>

#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace orvek {

// Pages of dirty data written back per attempt to make space.
constexpr unsigned long NR_TO_WRITE = 16;
// Passes of write-back, garbage collection and commit before ENOSPC.
constexpr int MAX_MKSPC_RETRIES = 3;

static void shrink_liability(ubifs_info* c, unsigned long nr_to_write)
{
    if (!c->vfs_sb)
        return;
    rwsem_read_guard guard(&c->vfs_sb->s_umount);
    writeback_inodes_sb_nr(c->vfs_sb, nr_to_write, WB_REASON_FS_FREE_SPACE);
}

// Garbage collection for free space; a LEB it produced goes back to the
// LEB properties.
static int run_gc(ubifs_info* c)
{
    down_read(&c->commit_sem);
    int lnum = ubifs_garbage_collect(c, 1);
    up_read(&c->commit_sem);
    if (lnum < 0)
        return lnum;
    return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

static long long get_liability(ubifs_info* c)
{
    spin_guard guard(&c->budget_lock);
    return c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth;
}

// One round of trying to make space: -EAGAIN when the caller should try
// budgeting again, -ENOSPC when nothing helped, or another error.
static int make_free_space(ubifs_info* c)
{
    int err, retries = 0;
    do {
        long long liab1 = get_liability(c);
        shrink_liability(c, NR_TO_WRITE);
        long long liab2 = get_liability(c);
        if (liab2 < liab1)
            return -EAGAIN;

        err = run_gc(c);
        if (!err)
            return -EAGAIN;
        if (err != -EAGAIN && err != -ENOSPC)
            return err;

        err = ubifs_run_commit(c);
        if (err)
            return err;
    } while (retries++ < MAX_MKSPC_RETRIES);
    return -ENOSPC;
}

int ubifs_calc_min_idx_lebs(ubifs_info* c)
{
    long long idx_size = c->bi.old_idx_sz + c->bi.idx_growth + c->bi.uncommitted_idx;
    // The index may need three times its size while it is rewritten.
    idx_size *= 3;
    int idx_lebs = int(div_u64(u64(idx_size) + u64(c->idx_leb_size) - 1, u32(c->idx_leb_size)));
    idx_lebs += 1;
    if (idx_lebs < UBIFS_MIN_IDX_LEBS)
        idx_lebs = UBIFS_MIN_IDX_LEBS;
    return idx_lebs;
}

long long ubifs_calc_available(const ubifs_info* c, int min_idx_lebs)
{
    long long available = c->main_bytes - c->lst.total_used;
    // One LEB per journal head and two more are kept back, besides the
    // index's LEBs.
    available -= (long long)c->leb_size * (min_idx_lebs + c->jhead_cnt + 2);
    available -= c->lst.total_dead;
    available -= c->lst.total_dark;
    if (c->lst.idx_lebs > min_idx_lebs)
        available -= (long long)(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
    return available > 0 ? available : 0;
}

static bool can_use_rp(ubifs_info* c)
{
    if (current_fsuid() == c->rp_uid || capable(CAP_SYS_RESOURCE) || (c->rp_gid != 0 && in_group_p(c->rp_gid)))
        return true;
    return false;
}

// Checks the request against the space under budget_lock: 0 and the
// growths added to the sums, or -ENOSPC with the sums unchanged.
static int do_budget_space(ubifs_info* c)
{
    int min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    int rsvd_idx_lebs = min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
    int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    if (rsvd_idx_lebs > lebs)
        return -ENOSPC;

    long long available = ubifs_calc_available(c, min_idx_lebs);
    long long outstanding = c->bi.data_growth + c->bi.dd_growth;
    if (available < outstanding)
        return -ENOSPC;
    if (available - outstanding <= c->rp_size && !can_use_rp(c))
        return -ENOSPC;

    c->bi.min_idx_lebs = min_idx_lebs;
    return 0;
}

static int calc_idx_growth(const ubifs_info* c, const budget_req* req)
{
    int znodes = int(req->new_ino_flag + req->new_page_flag + req->new_dent_flag);
    return znodes * c->max_idx_node_sz;
}

static int calc_data_growth(const ubifs_info* c, const budget_req* req)
{
    int data_growth = req->new_ino_flag ? c->bi.inode_budget : 0;
    if (req->new_page_flag)
        data_growth += c->bi.page_budget;
    if (req->new_dent_flag)
        data_growth += c->bi.dent_budget;
    data_growth += int(req->new_ino_d);
    return data_growth;
}

static int calc_dd_growth(const ubifs_info* c, const budget_req* req)
{
    int dd_growth = req->dirtied_page_flag ? c->bi.page_budget : 0;
    if (req->dirtied_ino)
        dd_growth += c->bi.inode_budget * int(req->dirtied_ino);
    if (req->mod_dent_flag)
        dd_growth += c->bi.dent_budget;
    dd_growth += int(req->dirtied_ino_d);
    return dd_growth;
}

static void check_req(ubifs_info* c, const budget_req* req)
{
    ubifs_assert(c, req->new_ino_d <= UBIFS_MAX_INO_DATA);
    ubifs_assert(c, req->dirtied_ino <= 4);
    ubifs_assert(c, req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
    ubifs_assert(c, !(req->new_ino_d & 7));
    ubifs_assert(c, !(req->dirtied_ino_d & 7));
}

// One attempt at the budget under budget_lock: 0 with the growths added to
// the sums and recorded in the request; -EAGAIN with the sums unchanged when
// the space does not suffice; -ENOSPC when the file system is known full.
static int try_budget_space(ubifs_info* c, budget_req* req, int idx_growth, int data_growth, int dd_growth)
{
    spin_guard lock(&c->budget_lock);
    ubifs_assert(c, c->bi.idx_growth >= 0);
    ubifs_assert(c, c->bi.data_growth >= 0);
    ubifs_assert(c, c->bi.dd_growth >= 0);

    if (c->bi.nospace && (c->bi.nospace_rp || !can_use_rp(c)))
        return -ENOSPC;

    c->bi.idx_growth += idx_growth;
    c->bi.data_growth += data_growth;
    c->bi.dd_growth += dd_growth;

    if (!do_budget_space(c)) {
        req->idx_growth = idx_growth;
        req->data_growth = data_growth;
        req->dd_growth = dd_growth;
        return 0;
    }

    // Not enough space: the request comes back off.
    c->bi.idx_growth -= idx_growth;
    c->bi.data_growth -= data_growth;
    c->bi.dd_growth -= dd_growth;
    return -EAGAIN;
}

int ubifs_budget_space(ubifs_info* c, budget_req* req)
{
    int err, idx_growth, data_growth, dd_growth, retried = 0;

    check_req(c, req);
    data_growth = calc_data_growth(c, req);
    dd_growth = calc_dd_growth(c, req);
    if (!data_growth && !dd_growth)
        return 0;
    idx_growth = calc_idx_growth(c, req);

again:
    err = try_budget_space(c, req, idx_growth, data_growth, dd_growth);
    if (err != -EAGAIN)
        return err;

    // Try to make some space.
    if (req->no_retry)
        return -ENOSPC;

    err = make_free_space(c);
    __cond_resched();
    if (err == -EAGAIN)
        goto again;
    if (err == -ENOSPC) {
        if (!retried) {
            retried = 1;
            goto again;
        }
        c->bi.nospace = 1;
        if (can_use_rp(c) || c->rp_size == 0)
            c->bi.nospace_rp = 1;
        smp_wmb();
        return -ENOSPC;
    }
    ubifs_err(c, "cannot budget space, error %d", err);
    return err;
}

void ubifs_release_budget(ubifs_info* c, budget_req* req)
{
    check_req(c, req);
    if (req->recalc_growth) {
        req->idx_growth = calc_idx_growth(c, req);
        req->data_growth = calc_data_growth(c, req);
        req->dd_growth = calc_dd_growth(c, req);
    } else {
        ubifs_assert(c, req->idx_growth >= 0);
        ubifs_assert(c, req->data_growth >= 0);
        ubifs_assert(c, req->dd_growth >= 0);
    }
    if (!req->data_growth && !req->dd_growth)
        return;

    c->bi.nospace = c->bi.nospace_rp = 0;
    smp_wmb();

    spin_guard guard(&c->budget_lock);
    c->bi.idx_growth -= req->idx_growth;
    c->bi.uncommitted_idx += req->idx_growth;
    c->bi.data_growth -= req->data_growth;
    c->bi.dd_growth -= req->dd_growth;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    ubifs_assert(c, c->bi.idx_growth >= 0);
    ubifs_assert(c, c->bi.data_growth >= 0);
    ubifs_assert(c, c->bi.dd_growth >= 0);
    ubifs_assert(c, c->bi.min_idx_lebs < c->main_lebs);
    ubifs_assert(c, !(c->bi.idx_growth & 7));
    ubifs_assert(c, !(c->bi.data_growth & 7));
    ubifs_assert(c, !(c->bi.dd_growth & 7));
}

void ubifs_convert_page_budget(ubifs_info* c)
{
    spin_guard guard(&c->budget_lock);
    c->bi.idx_growth -= c->max_idx_node_sz;
    c->bi.data_growth -= c->bi.page_budget;
    c->bi.dd_growth += c->bi.page_budget;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

void ubifs_release_dirty_inode_budget(ubifs_info* c, int data_len)
{
    budget_req req{};
    req.dd_growth = c->bi.inode_budget + ubifs_align(data_len, 8);
    ubifs_release_budget(c, &req);
}

long long ubifs_reported_space(const ubifs_info* c, long long free)
{
    int f = c->fanout > 3 ? c->fanout >> 1 : 2;
    int divisor = UBIFS_MAX_DATA_NODE_SZ;
    divisor += (c->max_idx_node_sz * 3) / (f - 1);
    free *= UBIFS_BLOCK_SIZE;
    return div_u64(u64(free), u32(divisor));
}

long long ubifs_get_free_space_nolock(ubifs_info* c)
{
    ubifs_assert(c, c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    long long outstanding = c->bi.data_growth + c->bi.dd_growth;
    long long available = ubifs_calc_available(c, c->bi.min_idx_lebs);

    // The dark space of the LEBs the index will not need is added back as
    // data nodes can fill it.
    int rsvd_idx_lebs = c->bi.min_idx_lebs > c->lst.idx_lebs ? c->bi.min_idx_lebs - c->lst.idx_lebs : 0;
    int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    lebs -= rsvd_idx_lebs;
    available += (long long)lebs * (c->dark_wm - c->leb_overhead);

    if (available > outstanding)
        return ubifs_reported_space(c, available - outstanding);
    return 0;
}

long long ubifs_get_free_space(ubifs_info* c)
{
    spin_guard guard(&c->budget_lock);
    return ubifs_get_free_space_nolock(c);
}

}  // namespace orvek
