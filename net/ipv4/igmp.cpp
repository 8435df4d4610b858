// The groups each device has joined and their merged source filters.
//
// Every join of a group counts in one of two modes; the group is in
// exclude mode as soon as one join is, and the per-source counters decide
// which sources are listed (the interface-state rules of IGMPv3 hosts): in
// exclude mode a source is listed when every exclude join blocks it and no
// include join asks for it, in include mode when any include join names it.
//
// Locking: the group list changes under RTNL and is read under RCU; the
// source lists and counters change under the group lock with bottom
// halves disabled. A group record is freed after a grace period when its
// last reference (the list's, a pending report timer's) goes.
#include <orvek/export.h>
#include <orvek/igmp.h>

#include <orvek/errno.h>
#include <orvek/inetdevice.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "igmp_internal.h"

namespace orvek {

namespace {

// Runs after the grace period ip_ma_put asks for, when no RCU reader can still stand on the record
// through mc_list or a hash chain.
void ip_ma_free_rcu(rcu_head* head)
{
    ip_mc_list* im = owner_of<&ip_mc_list::rcu>(head);
    kfree(im);
}

// im must already be on mc_list and counted in mc_count, because a table built here picks it up
// only through the walk over that list. If the allocation fails, lookups keep using the list and
// the next join tries again.
void ip_mc_hash_add(in_device* in_dev, ip_mc_list* im)
{
    ip_mc_list** mc_hash = in_dev->mc_hash;
    if (mc_hash) {
        u32 hash = ip_mc_hash(im->group);
        // The link is set before the bucket points at im, so a reader that meets im can go on down
        // the chain.
        im->next_hash = mc_hash[hash];
        rcu_assign_pointer(mc_hash[hash], im);
        return;
    }
    // The hash is made once the fourth group is on the list.
    if (in_dev->mc_count < 4)
        return;
    mc_hash = static_cast<ip_mc_list**>(kzalloc(sizeof(ip_mc_list*) * IP_MC_HASH_BUCKETS, GFP_KERNEL));
    if (!mc_hash)
        return;
    for (ip_mc_list* i = in_dev->mc_list; i; i = i->next) {
        u32 hash = ip_mc_hash(i->group);
        i->next_hash = mc_hash[hash];
        mc_hash[hash] = i;
    }
    // Published only once it is filled: ip_mc_find_group takes a miss in the table as final and
    // does not go back to the list.
    rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(in_device* in_dev, ip_mc_list* im)
{
    ip_mc_list** mc_hash = in_dev->mc_hash;
    if (!mc_hash)
        return;
    // The walk has no end test, so im must be in its bucket; every group on mc_list is, once a
    // table exists. im keeps its own next_hash so that a reader standing on it can finish.
    ip_mc_list** pp = &mc_hash[ip_mc_hash(im->group)];
    while (*pp != im)
        pp = &(*pp)->next_hash;
    *pp = im->next_hash;
}

// Moves the group's exclude state to what the mode counts say now and
// starts the filter-mode change reports.
void ip_mc_filter_mode_changed(in_device* in_dev, ip_mc_list* pmc)
{
    // When neither mode has a join left, filter_mode keeps its last value.
    if (pmc->mode_count[MCAST_EXCLUDE])
        pmc->filter_mode = MCAST_EXCLUDE;
    else if (pmc->mode_count[MCAST_INCLUDE])
        pmc->filter_mode = MCAST_INCLUDE;
    // The group's and the device's counts both start from the robustness value; with a qrv of 2
    // each becomes 2.
    pmc->crcount = u8(igmp_dev_qrv(in_dev));
    atomic_set(&in_dev->ifc_count, pmc->crcount);
    // The change of mode takes the place of pending changes to single sources, so their counts are
    // dropped.
    for (ip_sf_entry* psf = pmc->sources; psf; psf = psf->next)
        psf->crcount = 0;
    igmp_ifc_event(in_dev);
}

// Takes the picture from before the change that sf_setstate and ip_mc_del1_src compare against. It
// has to run under the group lock before a mode or source counter moves.
void sf_markstate(ip_mc_list* pmc)
{
    for (ip_sf_entry* psf = pmc->sources; psf; psf = psf->next)
        psf->oldin = ip_sf_in_list(pmc, psf);
}

// prev is written only on a hit, and gets null when the hit is the head of the list; the caller
// must then move the head pointer itself.
ip_sf_entry* ip_sf_find(ip_sf_entry* list, be32 addr, ip_sf_entry** prev)
{
    ip_sf_entry* before = nullptr;
    for (ip_sf_entry* psf = list; psf; before = psf, psf = psf->next)
        if (psf->addr == addr) {
            if (prev)
                *prev = before;
            return psf;
        }
    return nullptr;
}

// Reconciles the tomb with the sources that entered or left the list
// since sf_markstate; returns the number of changes.
int sf_setstate(ip_mc_list* pmc)
{
    int qrv = pmc->interface->qrv;
    int rv = 0;
    for (ip_sf_entry* psf = pmc->sources; psf; psf = psf->next) {
        bool new_in = ip_sf_in_list(pmc, psf);
        if (new_in && !psf->oldin) {
            ip_sf_entry* prev;
            // A source that is listed again cancels its own removal, so a matching tomb entry is
            // unlinked and freed.
            ip_sf_entry* dpsf = ip_sf_find(pmc->tomb, psf->addr, &prev);
            if (dpsf) {
                if (prev)
                    prev->next = dpsf->next;
                else
                    pmc->tomb = dpsf->next;
                kfree(dpsf);
            }
            psf->crcount = u8(qrv);
            rv++;
        } else if (!new_in && psf->oldin) {
            // A source can leave the list while joins still name it. Say one exclude join blocks
            // it, count 1 of 1, so it is listed; a second exclude join without it makes that 1 of
            // 2, and it drops out. It must stay on sources for its counter, so the tomb gets a
            // copy.
            psf->crcount = 0;
            ip_sf_entry* dpsf = ip_sf_find(pmc->tomb, psf->addr, nullptr);
            if (!dpsf) {
                // The group lock is held, so the allocation may not sleep. If it fails, this
                // removal is neither recorded nor counted.
                dpsf = static_cast<ip_sf_entry*>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                dpsf->next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->crcount = u8(qrv);
            rv++;
        }
    }
    return rv;
}

// Group lock held: one join of that mode no longer names the source.
// 1 when the source went to the tomb, 0, or -ESRCH.
int ip_mc_del1_src(ip_mc_list* pmc, int sfmode, be32 addr)
{
    ip_sf_entry* prev = nullptr;
    ip_sf_entry* psf = ip_sf_find(pmc->sources, addr, &prev);
    // A source that no join of this mode names is an error, which also keeps the counter from
    // going below zero.
    if (!psf || psf->count[sfmode] == 0)
        return -ESRCH;
    psf->count[sfmode]--;
    // Only the first and the last join of a mode to name a source flush the routes; counts in
    // between do not.
    if (psf->count[sfmode] == 0)
        rt_cache_flush(igmp_net(pmc->interface));
    if (psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE])
        return 0;
    in_device* in_dev = pmc->interface;
    if (prev)
        prev->next = psf->next;
    else
        pmc->sources = psf->next;
    // No join names the source any more. If it was listed before and no IGMPv1 or v2 version is in
    // force, the entry itself moves to the tomb. oldin is the value sf_markstate left, so that
    // must have run under the same lock hold.
    if (psf->oldin && !igmp_v1_seen(in_dev) && !igmp_v2_seen(in_dev)) {
        psf->crcount = u8(igmp_dev_qrv(in_dev));
        psf->next = pmc->tomb;
        pmc->tomb = psf;
        // The entry is off sources, where sf_setstate cannot see it, so the return value has to
        // tell ip_mc_del_src about the change.
        return 1;
    }
    kfree(psf);
    return 0;
}

// Group lock held: one more join of that mode names the source.
int ip_mc_add1_src(ip_mc_list* pmc, int sfmode, be32 addr)
{
    ip_sf_entry* last = nullptr;
    ip_sf_entry* psf = pmc->sources;
    for (; psf; last = psf, psf = psf->next)
        if (psf->addr == addr)
            break;
    if (!psf) {
        // Zeroed memory leaves oldin false, so sf_setstate sees a new source as not listed before.
        // The entry goes at the tail, found by the search above.
        psf = static_cast<ip_sf_entry*>(kzalloc(sizeof(*psf), GFP_ATOMIC));
        if (!psf)
            return -ENOBUFS;
        psf->addr = addr;
        if (last)
            last->next = psf;
        else
            pmc->sources = psf;
    }
    psf->count[sfmode]++;
    if (psf->count[sfmode] == 1)
        rt_cache_flush(igmp_net(pmc->interface));
    return 0;
}

}  // namespace

void ip_sf_list_clear_all(ip_sf_entry* psf)
{
    while (psf) {
        ip_sf_entry* next = psf->next;
        kfree(psf);
        psf = next;
    }
}

// Leaves the group as one exclude join without sources would: every source is accepted. The lists
// are unhooked under the lock and freed after it is dropped, as lock holders can no longer reach
// them.
void ip_mc_clear_src(ip_mc_list* pmc)
{
    ip_sf_entry* tomb;
    ip_sf_entry* sources;
    {
        spin_bh_guard g(&pmc->lock);
        tomb = pmc->tomb;
        pmc->tomb = nullptr;
        sources = pmc->sources;
        pmc->sources = nullptr;
        pmc->filter_mode = MCAST_EXCLUDE;
        pmc->mode_count[MCAST_INCLUDE] = 0;
        pmc->mode_count[MCAST_EXCLUDE] = 1;
    }
    ip_sf_list_clear_all(tomb);
    ip_sf_list_clear_all(sources);
}

// The result is good only while the caller's RCU section or RTNL lasts, since no reference is
// taken.
ip_mc_list* ip_mc_find_group(in_device* in_dev, be32 group)
{
    ip_mc_list** mc_hash = rcu_dereference(in_dev->mc_hash);
    if (mc_hash) {
        for (ip_mc_list* im = rcu_dereference(mc_hash[ip_mc_hash(group)]); im; im = rcu_dereference(im->next_hash))
            if (im->group == group)
                return im;
        return nullptr;
    }
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next))
        if (im->group == group)
            return im;
    return nullptr;
}

// The group's hold on its device ends with the last reference, while the record itself waits for
// RCU readers.
void ip_ma_put(ip_mc_list* im)
{
    if (refcount_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        call_rcu(&im->rcu, ip_ma_free_rcu);
    }
}

// With delta 0 a whole join is added and the mode count goes up; otherwise only sources are added
// to a join already counted. It is all or nothing: when one source fails, the mode count and the
// sources before it are put back.
int ip_mc_add_src(in_device* in_dev, be32* pmca, int sfmode, int sfcount, be32* psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    ip_mc_list* pmc;
    {
        // The group is used after this read section ends, so the caller has to keep it on the
        // list, as ____ip_mc_inc_group does by holding RTNL.
        rcu_read_guard rcu;
        pmc = ip_mc_find_group(in_dev, *pmca);
    }
    if (!pmc)
        return -ESRCH;
    spin_bh_guard g(&pmc->lock);
    sf_markstate(pmc);
    bool was_exclude = pmc->mode_count[MCAST_EXCLUDE] != 0;
    if (!delta)
        pmc->mode_count[sfmode]++;
    int err = 0;
    int i;
    for (i = 0; i < sfcount; i++) {
        err = ip_mc_add1_src(pmc, sfmode, psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->mode_count[sfmode]--;
        // Only sources 0 to i - 1 were counted. None of them goes to the tomb here: one that was
        // listed before still has its earlier joins, and a new one has oldin false.
        for (int j = 0; j < i; j++)
            (void)ip_mc_del1_src(pmc, sfmode, psfsrc[j]);
        return err;
    }
    // A switch between include and exclude is reported as a whole; only without one are the
    // sources compared one by one.
    if (was_exclude != (pmc->mode_count[MCAST_EXCLUDE] != 0))
        ip_mc_filter_mode_changed(in_dev, pmc);
    else if (sf_setstate(pmc))
        igmp_ifc_event(in_dev);
    return 0;
}

// The reverse of ip_mc_add_src, but without rollback: an unknown source does not stop the others
// from being removed, and the first error is returned at the end.
int ip_mc_del_src(in_device* in_dev, be32* pmca, int sfmode, int sfcount, be32* psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    ip_mc_list* pmc;
    {
        rcu_read_guard rcu;
        pmc = ip_mc_find_group(in_dev, *pmca);
    }
    if (!pmc)
        return -ESRCH;
    spin_bh_guard g(&pmc->lock);
    sf_markstate(pmc);
    if (!delta) {
        // Checked before anything changes, so a leave without a matching join has no effect on the
        // group.
        if (!pmc->mode_count[sfmode])
            return -EINVAL;
        pmc->mode_count[sfmode]--;
    }
    bool changed = false;
    int err = 0;
    for (int i = 0; i < sfcount; i++) {
        int rv = ip_mc_del1_src(pmc, sfmode, psfsrc[i]);
        changed |= rv > 0;
        if (rv < 0 && !err)
            err = rv;
    }
    // The group turns to include mode only if an include join remains. When the last join of all
    // goes, it keeps exclude mode and takes the other branch.
    if (pmc->filter_mode == MCAST_EXCLUDE && pmc->mode_count[MCAST_EXCLUDE] == 0 &&
        pmc->mode_count[MCAST_INCLUDE]) {
        // sf_setstate stands first in the next test because it must run for its work on the tomb
        // even when changed is already true.
        ip_mc_filter_mode_changed(in_dev, pmc);
    } else if (sf_setstate(pmc) || changed) {
        igmp_ifc_event(in_dev);
    }
    return err;
}

// A repeated join adds a user and one count of its mode, with no sources, which may switch the
// group's mode. A first join makes the record; if memory runs out it returns without one, and the
// caller is not told.
void ____ip_mc_inc_group(in_device* in_dev, be32 addr, unsigned int mode, gfp_t gfp)
{
    ASSERT_RTNL();
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next) {
        if (im->group == addr) {
            im->users++;
            ip_mc_add_src(in_dev, &addr, int(mode), 0, nullptr, 0);
            return;
        }
    }
    auto* im = static_cast<ip_mc_list*>(kzalloc(sizeof(ip_mc_list), gfp));
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->group = addr;
    im->filter_mode = mode;
    // Set directly and without the lock, since nobody else can see the record yet.
    im->mode_count[mode] = 1;
    // This reference belongs to the group list; __ip_mc_dec_group or ip_mc_destroy_dev gives it
    // back.
    refcount_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    timer_setup(&im->report_timer, igmp_timer_expire, 0);
    im->next = in_dev->mc_list;
    // Counted before ip_mc_hash_add, which reads the count: the fourth group raises it to 4 and
    // gets the table built.
    in_dev->mc_count++;
    rcu_assign_pointer(in_dev->mc_list, im);
    ip_mc_hash_add(in_dev, im);
    igmpv3_del_delrec(in_dev, im);
    igmp_group_added(im);
    if (!in_dev->dead)
        rt_cache_flush(igmp_net(in_dev));
}

void __ip_mc_inc_group(in_device* in_dev, be32 addr, gfp_t gfp) { ____ip_mc_inc_group(in_dev, addr, MCAST_EXCLUDE, gfp); }

void ip_mc_inc_group(in_device* in_dev, be32 addr) { __ip_mc_inc_group(in_dev, addr, GFP_KERNEL); }

// Only the last user takes the group down. An earlier leave lowers users alone; the mode and
// source counters are ip_mc_del_src's to lower.
void __ip_mc_dec_group(in_device* in_dev, be32 addr, gfp_t gfp)
{
    ASSERT_RTNL();
    for (ip_mc_list** ip = &in_dev->mc_list; *ip; ip = &(*ip)->next) {
        ip_mc_list* i = *ip;
        if (i->group != addr)
            continue;
        if (--i->users == 0) {
            ip_mc_hash_remove(in_dev, i);
            *ip = i->next;
            in_dev->mc_count--;
            // Called while the record still has its source lists, which ip_mc_clear_src then
            // empties. The list's reference goes last, as it may be the one that frees the record.
            __igmp_group_dropped(i, gfp);
            ip_mc_clear_src(i);
            if (!in_dev->dead)
                rt_cache_flush(igmp_net(in_dev));
            ip_ma_put(i);
        }
        return;
    }
}

// Returns nonzero when the group is joined and some join accepts the source. IGMP packets and a
// zero source need only the group.
int ip_check_mc_rcu(in_device* in_dev, be32 mc_addr, be32 src_addr, u8 proto)
{
    ip_mc_list* im = ip_mc_find_group(in_dev, mc_addr);
    if (!im)
        return 0;
    if (proto == 2 /* IGMP */ || !u32(src_addr))
        return 1;
    spin_bh_guard g(&im->lock);
    ip_sf_entry* psf = ip_sf_find(im->sources, src_addr, nullptr);
    // An exclude join that does not block the source accepts it: with two such joins and one
    // blocking, 1 differs from 2 and the packet passes; with both blocking it needs an include
    // join.
    if (psf)
        return psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != im->mode_count[MCAST_EXCLUDE];
    return im->mode_count[MCAST_EXCLUDE] != 0;
}

// ---- The life of the device's IPv4 record ----

namespace {

void ip_mc_reset(in_device* in_dev)
{
    // The usual IGMP values of 125 and 10 seconds, in jiffies; set at the start and again each
    // time the device comes up.
    in_dev->query_interval = 125 * HZ;
    in_dev->query_response_interval = 10 * HZ;
    in_dev->qrv = u8(igmp_net(in_dev)->ipv4.sysctl_igmp_qrv);
}

}  // namespace

void ip_mc_init_dev(in_device* in_dev)
{
    ASSERT_RTNL();
    spin_lock_init(&in_dev->mc_tomb_lock);
    timer_setup(&in_dev->gq_timer, igmp_gq_timer_expire, 0);
    timer_setup(&in_dev->ifc_timer, igmp_ifc_timer_expire, 0);
    ip_mc_reset(in_dev);
}

void ip_mc_up(in_device* in_dev)
{
    ASSERT_RTNL();
    ip_mc_reset(in_dev);
    ____ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS, MCAST_EXCLUDE, GFP_KERNEL);
    // Groups joined earlier stay on the list while the device is down, so each is started again
    // here.
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
        igmpv3_del_delrec(in_dev, pmc);
        igmp_group_added(pmc);
    }
}

void ip_mc_down(in_device* in_dev)
{
    ASSERT_RTNL();
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next)
        __igmp_group_dropped(pmc, GFP_KERNEL);
    atomic_set(&in_dev->ifc_count, 0);
    // A pending timer holds a reference on the device record. It is dropped here only if the timer
    // was still pending and will now not run.
    if (timer_delete(&in_dev->ifc_timer))
        in_dev_put(in_dev);
    in_dev->gq_running = 0;
    if (timer_delete(&in_dev->gq_timer))
        in_dev_put(in_dev);
    __ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS, GFP_KERNEL);
}

void ip_mc_unmap(in_device* in_dev)
{
    ASSERT_RTNL();
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next)
        __igmp_group_dropped(pmc, GFP_KERNEL);
}

void ip_mc_remap(in_device* in_dev)
{
    ASSERT_RTNL();
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
        igmpv3_del_delrec(in_dev, pmc);
        igmp_group_added(pmc);
    }
}

// Drops each group however many users it has. ip_ma_put may give up a reference on in_dev while
// the loop still reads it, so the caller must hold its own.
void ip_mc_destroy_dev(in_device* in_dev)
{
    ASSERT_RTNL();
    ip_mc_down(in_dev);
    igmpv3_clear_delrec(in_dev);
    while (ip_mc_list* i = in_dev->mc_list) {
        ip_mc_hash_remove(in_dev, i);
        in_dev->mc_list = i->next;
        in_dev->mc_count--;
        ip_mc_clear_src(i);
        ip_ma_put(i);
    }
}

EXPORT_SYMBOL(__ip_mc_dec_group);
EXPORT_SYMBOL(__ip_mc_inc_group);
EXPORT_SYMBOL(ip_mc_inc_group);

}  // namespace orvek
