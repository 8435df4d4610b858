// The shrinker of the tree node caches of all mounts: clean znodes are exact
// copies of index nodes on flash and can be dropped and read again. Old ones
// go first, the mounts are visited in turn, no UBIFS lock is waited for, and
// a mount is asked to commit when nothing anywhere is clean.
#include <orvek/sched/core.h>
#include <orvek/shrinker.h>
#include <orvek/timekeeping.h>

#include "journal.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

constinit LIST_HEAD(mounted_ubifs_list);
constinit spinlock_t mounted_ubifs_list_lock = {};

namespace {

constexpr int OLD_ZNODE_AGE = 20;
constexpr int YOUNG_ZNODE_AGE = 5;

unsigned shrink_pass_no;

// Frees clean znodes of at least `age` seconds from one mount (umount_mutex
// and tnc_mutex held); returns the number freed.
int shrink_tnc(ubifs_info* c, int nr, int age, int* contention)
{
    ubifs_assert(c, mutex_is_locked(&c->umount_mutex));
    ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
    long long now = ktime_get_seconds();
    if (!c->zroot.znode || atomic_read(&c->clean_zn_cnt) == 0)
        return 0;
    int total_freed = 0;
    ubifs_znode* znode = ubifs_tnc_levelorder_next(c, c->zroot.znode, nullptr);
    ubifs_znode* zprev = nullptr;
    while (znode && total_freed < nr && atomic_read(&c->clean_zn_cnt) > 0) {
        long long d = now - znode->last_used;
        if (d < 0)
            d = -d;
        if (znode->cnext) {
            // The commit owns it and will soon make it freeable.
            *contention = 1;
        } else if (!ubifs_zn_dirty(znode) && d >= age) {
            if (znode->parent)
                znode->parent->zbranch[znode->iip].znode = nullptr;
            else
                c->zroot.znode = nullptr;
            int freed = int(ubifs_destroy_tnc_subtree(c, znode));
            atomic_sub(freed, &global_clean_zn_cnt);
            atomic_sub(freed, &c->clean_zn_cnt);
            ubifs_assert(c, atomic_read(&c->clean_zn_cnt) >= 0);
            total_freed += freed;
            znode = zprev;
        }
        if (!c->zroot.znode)
            break;
        zprev = znode;
        znode = ubifs_tnc_levelorder_next(c, c->zroot.znode, znode);
        cond_resched();
    }
    return total_freed;
}

// Asks a mount with dirty znodes to commit; SHRINK_STOP when a commit was
// asked for or one is running, 0 when no mount qualifies.
unsigned long kick_a_thread()
{
    spin_lock(&mounted_ubifs_list_lock);
    for (int i = 0; i < 2; i++) {
        list_head* p;
        // The entries only: the list's head lies in no mount record.
        list_for_each(p, &mounted_ubifs_list) {
            ubifs_info* c = list_entry(p, ubifs_info, infos_list);
            if (!mutex_trylock(&c->umount_mutex)) {
                spin_unlock(&mounted_ubifs_list_lock);
                return SHRINK_STOP;
            }
            int dirty_zn_cnt = atomic_read(&c->dirty_zn_cnt);
            if (!dirty_zn_cnt || c->cmt_state == COMMIT_BROKEN || c->ro_mount || c->ro_error) {
                mutex_unlock(&c->umount_mutex);
                continue;
            }
            if (c->cmt_state != COMMIT_IDLE) {
                spin_unlock(&mounted_ubifs_list_lock);
                mutex_unlock(&c->umount_mutex);
                return SHRINK_STOP;
            }
            if (i == 1) {
                list_move_tail(&c->infos_list, &mounted_ubifs_list);
                spin_unlock(&mounted_ubifs_list_lock);
                ubifs_request_bg_commit(c);
                mutex_unlock(&c->umount_mutex);
                return SHRINK_STOP;
            }
            mutex_unlock(&c->umount_mutex);
        }
    }
    spin_unlock(&mounted_ubifs_list_lock);
    return 0;
}

}  // namespace

int shrink_tnc_trees(int nr, int age, int* contention)
{
    int freed = 0;
    spin_lock(&mounted_ubifs_list_lock);
    shrink_pass_no += 1;
    if (shrink_pass_no == 0)
        shrink_pass_no = 1;
    unsigned run_no = shrink_pass_no;
    list_head* p = mounted_ubifs_list.next;
    while (p != &mounted_ubifs_list) {
        ubifs_info* c = list_entry(p, ubifs_info, infos_list);
        if (c->last_shrink_pass == run_no)
            break;
        if (!mutex_trylock(&c->umount_mutex)) {
            // An unmount is running.
            *contention = 1;
            p = p->next;
            continue;
        }
        if (!mutex_trylock(&c->tnc_mutex)) {
            mutex_unlock(&c->umount_mutex);
            *contention = 1;
            p = p->next;
            continue;
        }
        spin_unlock(&mounted_ubifs_list_lock);
        c->last_shrink_pass = run_no;
        freed += shrink_tnc(c, nr, age, contention);
        mutex_unlock(&c->tnc_mutex);
        spin_lock(&mounted_ubifs_list_lock);
        // Visited mounts go to the end, so the next call starts elsewhere.
        p = p->next;
        list_move_tail(&c->infos_list, &mounted_ubifs_list);
        mutex_unlock(&c->umount_mutex);
        if (freed >= nr)
            break;
    }
    spin_unlock(&mounted_ubifs_list_lock);
    return freed;
}

unsigned long ubifs_shrink_scan(shrinker*, shrink_control* sc)
{
    unsigned long nr = sc->nr_to_scan;
    int contention = 0;
    long clean_zn_cnt = atomic_read(&global_clean_zn_cnt);
    if (!clean_zn_cnt)
        return kick_a_thread();
    unsigned long freed = unsigned(shrink_tnc_trees(int(nr), OLD_ZNODE_AGE, &contention));
    if (freed >= nr)
        return freed;
    freed += unsigned(shrink_tnc_trees(int(nr - freed), YOUNG_ZNODE_AGE, &contention));
    if (freed >= nr)
        return freed;
    freed += unsigned(shrink_tnc_trees(int(nr - freed), 0, &contention));
    if (!freed && contention)
        return SHRINK_STOP;
    return freed;
}

unsigned long ubifs_shrink_count(shrinker*, shrink_control*)
{
    long clean_zn_cnt = atomic_read(&global_clean_zn_cnt);
    // The counter is updated without a lock and may be negative a moment.
    return clean_zn_cnt >= 0 ? (unsigned long)clean_zn_cnt : 1;
}

shrinker ubifs_shrinker_info = {
    .count_objects = ubifs_shrink_count,
    .scan_objects = ubifs_shrink_scan,
    .batch = 0,
    .seeks = DEFAULT_SEEKS,
    .flags = 0,
    .list = {},
};

}  // namespace orvek
