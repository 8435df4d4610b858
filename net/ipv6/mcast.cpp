// MLD group membership and source filters: the groups each AF_INET6 socket
// has joined with its RFC 3678 filter, the groups each device has joined
// with the merged interface filter of all its joiners (RFC 3810 section
// 4.2), the receive-side filter checks, and the MLD steps of the device
// life cycle.
//
// Every join counts in one of two modes; a group is in EXCLUDE mode as soon
// as one join is. A source is listed in the interface filter when every
// EXCLUDE join blocks it and no INCLUDE join asks for it (EXCLUDE mode), or
// when some INCLUDE join names it (INCLUDE mode). Each change of the merged
// filter becomes pending report state (per-group and per-source change
// counts, deleted-source copies) that mcast_report.cpp sends.
//
// Locking: socket memberships change under RTNL and the socket lock; a
// device's groups and sources under its mc_lock. Readers walk both under
// RCU; removed records are freed after a grace period.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mld.h>
#include <orvek/mutex.h>
#include <orvek/ndisc.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "mcast_internal.h"

namespace orvek {

namespace {

// Also the amount charged to the socket, so allocation and release have to compute it from the
// same number. Three sources take the list's head plus 3 times 16 bytes.
unsigned source_list_size(unsigned count) { return unsigned(sizeof(ipv6_mc_source_list) + count * sizeof(in6_addr)); }

// Returns a membership's (or list's) charge to the socket and frees it
// after the readers.
void sock_uncharge(struct sock* sk, unsigned size) { atomic_sub(int(size), &sk->sk_omem_alloc); }

// inet6_mc_check may still be walking the list, so it goes through kfree_rcu and the charge is
// given back by hand. The charge is worked out from max, the size the list was allocated for.
void source_list_release(struct sock* sk, ipv6_mc_source_list* psl)
{
    sock_uncharge(sk, source_list_size(psl->max));
    kfree_rcu(psl, rcu);
}

// The count is set at once but the addresses are not filled, so the caller has to write all of
// them before readers can see the list. Null means no memory, or that the socket has used up its
// option memory.
ipv6_mc_source_list* source_list_alloc(struct sock* sk, unsigned count)
{
    auto* psl = static_cast<ipv6_mc_source_list*>(sock_kmalloc(sk, int(source_list_size(count)), GFP_KERNEL));
    if (psl) {
        psl->max = count;
        psl->count = count;
    }
    return psl;
}

// The family is not looked at, so the entries passed in must be IPv6 addresses.
const in6_addr* sockaddr_addr6(const mc_sockaddr_storage* ss)
{
    return &reinterpret_cast<const sockaddr_in6*>(ss)->sin6_addr;
}

// Follows plain pointers without an RCU read section, so mc_lock must be held; the result stays
// valid as long as the lock is kept or a reference is taken.
ipv6_mc_group* mc_find(inet6_dev* idev, const in6_addr* addr)
{
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next)
        if (ipv6_addr_equal(&mc->addr, addr))
            return mc;
    return nullptr;
}

// The device of a join: by index, or with index 0 the device of the route
// to the group; with a reference.
net_device* mc_join_dev(struct net* net, const in6_addr* addr, int ifindex)
{
    if (ifindex)
        return dev_get_by_index(net, ifindex);
    rt6_info* rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
    if (!rt)
        return nullptr;
    // Until dst_release the route is what keeps dev alive, so the device's own reference has to be
    // taken first.
    net_device* dev = rt->dst.device;
    if (dev)
        dev_hold(dev);
    dst_release(&rt->dst);
    return dev;
}

// The IPv6 state of a join's device, with a reference.
inet6_dev* ip6_mc_find_dev(struct net* net, const in6_addr* group, int ifindex)
{
    net_device* dev = mc_join_dev(net, group, ifindex);
    if (!dev)
        return nullptr;
    inet6_dev* idev = nullptr;
    {
        // The read section keeps the memory of cand readable, but its last reference may already
        // be gone. refcount_inc_not_zero refuses such a record, and the join then sees no device.
        rcu_read_guard rcu;
        inet6_dev* cand = __in6_dev_get(dev);
        if (cand && refcount_inc_not_zero(&cand->refcnt))
            idev = cand;
    }
    dev_put(dev);
    return idev;
}

// Notes for each source whether it is listed before a change, for sf_setstate to compare with
// afterwards. Both calls belong in one hold of mc_lock. A source created in between has was_in 0
// from its zeroed allocation, so it counts as not listed before.
void sf_markstate(ipv6_mc_group* mc)
{
    for (ipv6_mc_source* psf = mc->sources; psf; psf = psf->next)
        psf->was_in = mld_sf_listed(mc, psf);
}

// Takes over the address alone. The filter counts stay 0, and the caller sets change_count and
// links the copy into deleted_sources.
ipv6_mc_source* source_copy(const ipv6_mc_source* psf)
{
    auto* copy = static_cast<ipv6_mc_source*>(kzalloc(sizeof(ipv6_mc_source), GFP_KERNEL));
    if (copy)
        copy->addr = psf->addr;
    return copy;
}

// The sources whose listing changed since sf_markstate, with their change
// records set up; returns how many changed.
int sf_setstate(ipv6_mc_group* mc)
{
    // The robustness value says how many times a change is reported, so that a lost packet does
    // not lose the change.
    u8 qrv = mc->idev->mc_robustness;
    int changed = 0;
    for (ipv6_mc_source* psf = mc->sources; psf; psf = psf->next) {
        // With two EXCLUDE joins, a source blocked by one of them is not listed. Once the second
        // join blocks it too, the counts are 2 of 2, now_in turns true and the source gets qrv
        // reports.
        bool now_in = mld_sf_listed(mc, psf);
        if (now_in == bool(psf->was_in))
            continue;
        ipv6_mc_source** pp = &mc->deleted_sources;
        ipv6_mc_source* dpsf;
        // The walk ends with pp at the link that points to the match, or at the list's end with
        // dpsf null, so unlinking needs no separate previous pointer.
        while ((dpsf = *pp) && !ipv6_addr_equal(&dpsf->addr, &psf->addr))
            pp = &dpsf->next;
        if (now_in) {
            // Listed again: its pending deletion records go.
            if (dpsf) {
                *pp = dpsf->next;
                mld_source_free(dpsf);
            }
            psf->change_count = qrv;
        } else {
            psf->change_count = 0;
            if (!dpsf) {
                // Without memory for the copy this change gets no record and is not counted, so by
                // itself it raises no event.
                dpsf = source_copy(psf);
                if (!dpsf)
                    continue;
                dpsf->next = mc->deleted_sources;
                mc->deleted_sources = dpsf;
            }
            dpsf->change_count = qrv;
        }
        changed++;
    }
    return changed;
}

// The interface filter changed mode: every mode-change record is to be
// sent again, source records wait.
void mc_filter_mode_changed(inet6_dev* idev, ipv6_mc_group* mc)
{
    // With neither kind of join left the old mode stays in place.
    if (mc->filter_count[MCAST_EXCLUDE])
        mc->filter_mode = MCAST_EXCLUDE;
    else if (mc->filter_count[MCAST_INCLUDE])
        mc->filter_mode = MCAST_INCLUDE;
    mc->change_count = idev->mc_robustness;
    idev->mc_ifc_count = mc->change_count;
    // The mode-change records take the place of pending source changes: is_in picks their sources
    // by the filter counts and does not look at change_count.
    for (ipv6_mc_source* psf = mc->sources; psf; psf = psf->next)
        psf->change_count = 0;
    mld_ifc_event(idev);
}

// Finds or appends the source and counts one more join of that mode naming it. Several joins share
// one record, so a source named by two INCLUDE joins has a count of 2 and outlives the first one's
// leaving.
int ip6_mc_add1_src(ipv6_mc_group* mc, unsigned mode, const in6_addr* src)
{
    ipv6_mc_source* last = nullptr;
    ipv6_mc_source* psf;
    for (psf = mc->sources; psf; psf = psf->next) {
        if (ipv6_addr_equal(&psf->addr, src))
            break;
        last = psf;
    }
    if (!psf) {
        psf = static_cast<ipv6_mc_source*>(kzalloc(sizeof(ipv6_mc_source), GFP_KERNEL));
        if (!psf)
            return -ENOBUFS;
        // The address has to be set before the record is linked, because ipv6_chk_mcast_addr walks
        // this list under RCU without mc_lock.
        psf->addr = *src;
        if (last)
            rcu_assign_pointer(last->next, psf);
        else
            rcu_assign_pointer(mc->sources, psf);
    }
    psf->count[mode]++;
    return 0;
}

// One join of that mode stops listing the source; 1 when a deleted-source
// copy now carries its change records.
int ip6_mc_del1_src(ipv6_mc_group* mc, unsigned mode, const in6_addr* src)
{
    ipv6_mc_source** pp = &mc->sources;
    ipv6_mc_source* psf;
    while ((psf = *pp) && !ipv6_addr_equal(&psf->addr, src))
        pp = &psf->next;
    if (!psf || psf->count[mode] == 0)
        return -ESRCH;
    psf->count[mode]--;
    // Another join still names the source, so the record stays; whether its listing changed is for
    // sf_setstate to find.
    if (psf->count[MCAST_EXCLUDE] || psf->count[MCAST_INCLUDE])
        return 0;
    inet6_dev* idev = mc->idev;
    // From here sf_setstate can no longer see the source, which is why its deletion copy is made
    // below and why the return value has to tell ip6_mc_del_src about it.
    WRITE_ONCE(*pp, psf->next);
    int rv = 0;
    // A deletion is worth a record when the source was listed, the group is reported at all and
    // the link is not in MLDv1 mode. A copy is queued instead of psf itself, since readers may
    // still follow psf's next pointer into the old list.
    if (psf->was_in && !(mc->flags & MAF_NOREPORT) && !mld_in_v1_mode(idev)) {
        ipv6_mc_source* copy = source_copy(psf);
        if (copy) {
            copy->change_count = idev->mc_robustness;
            copy->next = mc->deleted_sources;
            mc->deleted_sources = copy;
            rv = 1;
        }
    }
    mld_source_free(psf);
    return rv;
}

// mc_lock held: a join of that mode (delta 0) or its n sources (delta 1)
// are added to the device's group.
int ip6_mc_add_src(inet6_dev* idev, const in6_addr* addr, unsigned mode, unsigned n, const in6_addr* srcs, int delta)
{
    if (!idev)
        return -ENODEV;
    ipv6_mc_group* mc = mc_find(idev, addr);
    if (!mc)
        return -ESRCH;
    // Has to run before the mode count changes: one more EXCLUDE join can alter the listing of
    // sources it does not name.
    sf_markstate(mc);
    bool was_exclude = mc->filter_mode == MCAST_EXCLUDE;
    if (!delta)
        mc->filter_count[mode]++;
    unsigned i;
    for (i = 0; i < n; i++)
        if (ip6_mc_add1_src(mc, mode, &srcs[i]))
            break;
    // The sources counted so far are taken out again: if the third of 3 fails, i is 2 and entries
    // 0 and 1 are undone. Records made by this call have was_in 0, so undoing them leaves no
    // deletion copies behind.
    if (i < n) {
        if (!delta)
            mc->filter_count[mode]--;
        for (unsigned j = 0; j < i; j++)
            ip6_mc_del1_src(mc, mode, &srcs[j]);
        return -ENOBUFS;
    }
    // An INCLUDE group that gets its first EXCLUDE join goes from false to true, a mode change. A
    // second EXCLUDE join leaves both sides true, so just the sources are compared; one blocked by
    // 1 of 1 joins is now blocked by 1 of 2 and drops out of the filter.
    if (was_exclude != (mc->filter_count[MCAST_EXCLUDE] != 0))
        mc_filter_mode_changed(idev, mc);
    else if (sf_setstate(mc))
        mld_ifc_event(idev);
    return 0;
}

// mc_lock held: the reverse of ip6_mc_add_src. Only a join's removal
// (delta 0) changes the mode counts; a change of an existing join's
// sources (delta 1) leaves them alone.
int ip6_mc_del_src(inet6_dev* idev, const in6_addr* addr, unsigned mode, unsigned n, const in6_addr* srcs, int delta)
{
    if (!idev)
        return -ENODEV;
    ipv6_mc_group* mc = mc_find(idev, addr);
    if (!mc)
        return -ESRCH;
    sf_markstate(mc);
    if (!delta) {
        if (!mc->filter_count[mode])
            return -EINVAL;
        mc->filter_count[mode]--;
    }
    int err = 0;
    bool changerec = false;
    // An unknown source does not stop the loop: the others are still removed, and the last error
    // is what the caller gets.
    for (unsigned i = 0; i < n; i++) {
        int rv = ip6_mc_del1_src(mc, mode, &srcs[i]);
        if (rv < 0)
            err = rv;
        else if (rv > 0)
            changerec = true;
    }
    // When the last join of both kinds goes, the group keeps its mode. Otherwise losing the last
    // EXCLUDE join while INCLUDE joins remain is the mode change; changerec covers sources already
    // unlinked, which sf_setstate cannot count.
    if (mc->filter_mode == MCAST_EXCLUDE && mc->filter_count[MCAST_EXCLUDE] == 0 && mc->filter_count[MCAST_INCLUDE])
        mc_filter_mode_changed(idev, mc);
    else if (sf_setstate(mc) || changerec)
        mld_ifc_event(idev);
    return err;
}

// Takes a socket membership's filter out of the device's group (mc_lock
// taken here when the device is known) and frees its source list.
int ip6_mc_leave_src(struct sock* sk, ipv6_mc_membership* iml, inet6_dev* idev)
{
    ipv6_mc_source_list* psl = iml->sources;
    int err = 0;
    // The device may be gone by the time a socket leaves; then just the socket's own list is
    // released.
    if (idev) {
        mutex_guard g(&idev->mc_lock);
        err = ip6_mc_del_src(idev, &iml->addr, iml->filter_mode, psl ? psl->count : 0, psl ? psl->addrs : nullptr, 0);
    }
    if (psl) {
        // The pointer is cleared before the list is handed to kfree_rcu, so a reader arriving
        // later finds null and not a list about to be freed.
        WRITE_ONCE(iml->sources, nullptr);
        source_list_release(sk, psl);
    }
    return err;
}

// The membership must already be unlinked from the socket. The size given back matches the
// sock_kmalloc of the join.
void membership_free(struct sock* sk, ipv6_mc_membership* iml)
{
    sock_uncharge(sk, sizeof(*iml));
    kfree_rcu(iml, rcu);
}

// Builds the group for its first join, whose mode is already counted, so the caller must not add
// it again through ip6_mc_add_src. users counts joins, while refcnt counts holders of the pointer
// and starts with the device list's. The caller's reference on idev passes to the group and is
// dropped by ma_put.
ipv6_mc_group* mca_alloc(inet6_dev* idev, const in6_addr* addr, unsigned mode)
{
    auto* mc = static_cast<ipv6_mc_group*>(kzalloc(sizeof(ipv6_mc_group), GFP_KERNEL));
    if (!mc)
        return nullptr;
    INIT_DELAYED_WORK(&mc->report_work, mld_mca_work);
    mc->addr = *addr;
    mc->idev = idev;
    mc->users = 1;
    refcount_set(&mc->refcnt, 1);
    mc->filter_mode = mode;
    mc->filter_count[mode] = 1;
    mc->created = mc->updated = jiffies;
    if (mld_group_unreported(addr))
        mc->flags |= MAF_NOREPORT;
    return mc;
}

// Joins on the device first and links the membership last, so the socket lists no group its device
// refused. The caller holds RTNL and the socket lock.
int __ipv6_sock_mc_join(struct sock* sk, int ifindex, const in6_addr* addr, unsigned mode)
{
    ASSERT_RTNL();
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;
    ipv6_sock_info* np = inet6_sk(sk);
    // Index 0 clashes with a join of the group on whatever device: after a join on device 2, one
    // with index 0 gives -EADDRINUSE even if the route leads to device 3.
    for (ipv6_mc_membership* m = np->mc_memberships; m; m = m->next)
        if ((ifindex == 0 || m->ifindex == ifindex) && ipv6_addr_equal(&m->addr, addr))
            return -EADDRINUSE;
    auto* iml = static_cast<ipv6_mc_membership*>(sock_kmalloc(sk, sizeof(ipv6_mc_membership), GFP_KERNEL));
    if (!iml)
        return -ENOMEM;
    memset(iml, 0, sizeof(*iml));
    iml->addr = *addr;
    net_device* dev = mc_join_dev(sock_net(sk), addr, ifindex);
    if (!dev) {
        sock_kfree_s(sk, iml, sizeof(*iml));
        return -ENODEV;
    }
    // The index found is stored, not the 0 the caller may have passed, so that leaving later
    // reaches the same device even if the route has changed.
    iml->ifindex = dev->ifindex;
    iml->filter_mode = mode;
    int err = __ipv6_dev_mc_inc(dev, addr, mode);
    dev_put(dev);
    if (err) {
        // Not linked yet, so no reader can know the record and it is freed at once, without a
        // grace period.
        sock_kfree_s(sk, iml, sizeof(*iml));
        return err;
    }
    iml->next = np->mc_memberships;
    rcu_assign_pointer(np->mc_memberships, iml);
    return 0;
}

}  // namespace

// ---- Record release ----

void mld_source_free(ipv6_mc_source* psf) { kfree_rcu(psf, rcu); }

// The next pointer is read before the record is handed over, as psf must not be touched once its
// release is queued.
void mld_source_list_free(ipv6_mc_source* psf)
{
    while (psf) {
        ipv6_mc_source* next = psf->next;
        mld_source_free(psf);
        psf = next;
    }
}

// The last holder also gives back the group's reference on the device state, so an inet6_dev
// outlives its groups.
void ma_put(ipv6_mc_group* mc)
{
    if (refcount_dec_and_test(&mc->refcnt)) {
        in6_dev_put(mc->idev);
        kfree_rcu(mc, rcu);
    }
}

// Empties both source lists and leaves one EXCLUDE join without sources, the state mca_alloc gives
// a new any-source group.
void ip6_mc_clear_src(ipv6_mc_group* mc)
{
    mld_source_list_free(mc->deleted_sources);
    mc->deleted_sources = nullptr;
    ipv6_mc_source* psf = mc->sources;
    // The live list is unhooked before its records are queued for freeing, so new readers find it
    // empty.
    WRITE_ONCE(mc->sources, nullptr);
    mld_source_list_free(psf);
    mc->filter_mode = MCAST_EXCLUDE;
    mc->filter_count[MCAST_INCLUDE] = 0;
    mc->filter_count[MCAST_EXCLUDE] = 1;
}

// Tells whether a source belongs in a report record of the given type. gdeleted marks a group that
// has been left, sdeleted a source taken from deleted_sources. Apart from pending changes the
// answer rests on the counts: an EXCLUDE record carries a source that all EXCLUDE joins block and
// no INCLUDE join wants.
bool is_in(const ipv6_mc_group* mc, const ipv6_mc_source* psf, int type, bool gdeleted, bool sdeleted)
{
    switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // While MAF_GSQUERY is set, the answer is confined to the sources marked in gs_response.
        if ((mc->flags & MAF_GSQUERY) && !psf->gs_response)
            return false;
        if (mc->filter_mode == MCAST_INCLUDE)
            return true;
        if (psf->count[MCAST_INCLUDE])
            return type == MLD2_MODE_IS_INCLUDE;
        // With two EXCLUDE joins a source blocked by both gives 2 == 2 and is listed; blocked by
        // one it gives 1 == 2 and is left out, since the other join wants its packets.
        return psf->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE];
    case MLD2_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->count[MCAST_INCLUDE] != 0;
    case MLD2_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (mc->filter_count[MCAST_EXCLUDE] == 0 || psf->count[MCAST_INCLUDE])
            return false;
        return psf->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE];
    case MLD2_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->change_count)
            return false;
        // True for a live source of an INCLUDE group and for a deleted source of an EXCLUDE group:
        // no longer blocking a source is the same as allowing it.
        return (mc->filter_mode == MCAST_INCLUDE) ^ sdeleted;
    case MLD2_BLOCK_OLD_SOURCES:
        // The mirror image: an INCLUDE group blocks what it no longer names, and with the group
        // gone that is its whole list. An EXCLUDE group blocks sources that newly joined its list.
        if (mc->filter_mode == MCAST_INCLUDE)
            return gdeleted || (psf->change_count && sdeleted);
        return psf->change_count && !gdeleted && !sdeleted;
    default:
        return false;
    }
}

// ---- Announcing joins and leaves ----

void igmp6_group_added(ipv6_mc_group* mc)
{
    // Scopes below link-local (2) do not leave the node, so ff01::1 needs neither a device filter
    // entry nor a report, while ff02::1 goes on.
    if (ipv6_addr_mc_scope(&mc->addr) < 2)
        return;
    inet6_dev* idev = mc->idev;
    net_device* dev = idev->dev;
    // ipv6_mc_up runs this for groups that may be loaded already; the flag keeps the link-layer
    // address from being added twice, as one dev_mc_del has to undo it.
    if (!(mc->flags & MAF_LOADED)) {
        mc->flags |= MAF_LOADED;
        char buf[MAX_ADDR_LEN];
        if (ndisc_mc_map(&mc->addr, buf, dev, 0) == 0)
            dev_mc_add(dev, reinterpret_cast<const unsigned char*>(buf));
    }
    // The device filter is loaded even while the device is down; the announcement then waits for
    // ipv6_mc_up.
    if (!(dev->flags & IFF_UP) || (mc->flags & MAF_NOREPORT))
        return;
    if (mld_in_v1_mode(idev)) {
        igmp6_join_group(mc);
        return;
    }
    // An INCLUDE group announces its new sources through their own counts.
    if (mc->filter_mode == MCAST_EXCLUDE)
        mc->change_count = idev->mc_robustness;
    mld_ifc_event(idev);
}

void igmp6_group_dropped(ipv6_mc_group* mc)
{
    if (ipv6_addr_mc_scope(&mc->addr) < 2)
        return;
    inet6_dev* idev = mc->idev;
    net_device* dev = idev->dev;
    // Undoes the device filter entry just once, even when ipv6_mc_down and a later leave both come
    // through here.
    if (mc->flags & MAF_LOADED) {
        mc->flags &= ~MAF_LOADED;
        char buf[MAX_ADDR_LEN];
        if (ndisc_mc_map(&mc->addr, buf, dev, 0) == 0)
            dev_mc_del(dev, reinterpret_cast<const unsigned char*>(buf));
    }
    if (mc->flags & MAF_NOREPORT)
        return;
    // A device being taken apart sends no leave. In MLDv1 mode a Done message goes out if this
    // host was the last to report the group; otherwise the group is put on the deleted list so
    // that the leave can still be reported after mc is gone.
    if (!idev->dead) {
        if (mld_in_v1_mode(idev)) {
            if (mc->flags & MAF_LAST_REPORTER)
                igmp6_send(&mc->addr, dev, ICMPV6_MGM_REDUCTION);
        } else {
            mld_add_deleted_group(idev, mc);
            mld_ifc_event(idev);
        }
    }
    mld_cancel_report_work(mc);
}

// ---- Socket side ----

int ipv6_sock_mc_join(struct sock* sk, int ifindex, const in6_addr* addr)
{
    return __ipv6_sock_mc_join(sk, ifindex, addr, MCAST_EXCLUDE);
}
EXPORT_SYMBOL(ipv6_sock_mc_join);

int ipv6_sock_mc_join_ssm(struct sock* sk, int ifindex, const in6_addr* addr, unsigned int mode)
{
    // With MCAST_INCLUDE the membership starts without sources, and inet6_mc_check lets nothing
    // through until ip6_mc_source adds one.
    return __ipv6_sock_mc_join(sk, ifindex, addr, mode);
}

int ipv6_sock_mc_drop(struct sock* sk, int ifindex, const in6_addr* addr)
{
    ASSERT_RTNL();
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;
    ipv6_sock_info* np = inet6_sk(sk);
    ipv6_mc_membership** pp = &np->mc_memberships;
    for (ipv6_mc_membership* iml; (iml = *pp); pp = &iml->next) {
        // With index 0 the first membership of the group is dropped, whichever device it is on;
        // further ones on other devices stay.
        if ((ifindex && iml->ifindex != ifindex) || !ipv6_addr_equal(&iml->addr, addr))
            continue;
        WRITE_ONCE(*pp, iml->next);
        net_device* dev = dev_get_by_index(sock_net(sk), iml->ifindex);
        inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
        // The filter has to go before the join count: __ipv6_dev_mc_dec may unlink the group, and
        // ip6_mc_del_src would then not find it.
        ip6_mc_leave_src(sk, iml, idev);
        if (idev)
            __ipv6_dev_mc_dec(idev, &iml->addr);
        if (dev)
            dev_put(dev);
        membership_free(sk, iml);
        return 0;
    }
    return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ipv6_sock_mc_drop);

// Leaves the groups one by one from the head of the list, in the same order of steps as
// ipv6_sock_mc_drop. The caller holds RTNL and the socket lock.
void __ipv6_sock_mc_close(struct sock* sk)
{
    ASSERT_RTNL();
    ipv6_sock_info* np = inet6_sk(sk);
    ipv6_mc_membership* iml;
    while ((iml = np->mc_memberships)) {
        WRITE_ONCE(np->mc_memberships, iml->next);
        net_device* dev = __dev_get_by_index(sock_net(sk), iml->ifindex);
        inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
        ip6_mc_leave_src(sk, iml, idev);
        if (idev)
            __ipv6_dev_mc_dec(idev, &iml->addr);
        membership_free(sk, iml);
    }
}

void ipv6_sock_mc_close(struct sock* sk)
{
    ipv6_sock_info* np = inet6_sk(sk);
    // An unlocked look spares sockets without memberships the RTNL lock.
    if (!np || !READ_ONCE(np->mc_memberships))
        return;
    // RTNL comes before the socket lock; taking them the other way round could deadlock against
    // this path.
    rtnl_lock();
    {
        sock_owner_guard g(sk);
        __ipv6_sock_mc_close(sk);
    }
    rtnl_unlock();
}

// Adds a source to a membership's filter or removes one, in mode omode. The list is not edited in
// place, because inet6_mc_check may be walking it: a new one is built, published and the old one
// freed after the readers. A membership must exist already.
int ip6_mc_source(int add, int omode, struct sock* sk, group_source_req* pgsr)
{
    const in6_addr* source = sockaddr_addr6(&pgsr->gsr_source);
    const in6_addr* group = sockaddr_addr6(&pgsr->gsr_group);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    inet6_dev* idev = ip6_mc_find_dev(sock_net(sk), group, int(pgsr->gsr_interface));
    if (!idev)
        return -ENODEV;
    ipv6_sock_info* np = inet6_sk(sk);
    unsigned mode = unsigned(omode);
    int err = -EADDRNOTAVAIL;
    bool leave_group = false;
    mutex_lock(&idev->mc_lock);
    ipv6_mc_membership* pmc = nullptr;
    if (idev->dead) {
        err = -ENODEV;
        goto done;
    }
    for (pmc = np->mc_memberships; pmc; pmc = pmc->next) {
        if (pgsr->gsr_interface && pmc->ifindex != idev->dev->ifindex)
            continue;
        if (ipv6_addr_equal(&pmc->addr, group))
            break;
    }
    if (!pmc) {
        err = -EINVAL;  // a prior join is required
        goto done;
    }
    if (pmc->sources) {
        // A list holds sources of one mode, so a request in the other mode is refused while
        // sources are set.
        if (pmc->filter_mode != mode) {
            err = -EINVAL;
            goto done;
        }
    } else if (pmc->filter_mode != mode) {
        // An any-source join takes the mode of its first source.
        ip6_mc_add_src(idev, group, mode, 0, nullptr, 0);
        // The new mode is counted by now. For a lone EXCLUDE join turning INCLUDE both counts are
        // 1 here; this call takes EXCLUDE to 0, which is what switches the group's mode.
        ip6_mc_del_src(idev, &pmc->addr, pmc->filter_mode, 0, nullptr, 0);
        pmc->filter_mode = mode;
    }
    {
        ipv6_mc_source_list* psl = pmc->sources;
        unsigned count = psl ? psl->count : 0;
        unsigned i;
        for (i = 0; i < count; i++)
            if (ipv6_addr_equal(&psl->addrs[i], source))
                break;
        if (!add) {
            if (!psl || i == count) {
                err = -EADDRNOTAVAIL;
                goto done;
            }
            // An INCLUDE filter without sources would accept nothing, which amounts to leaving the
            // group. The leave waits until mc_lock is released.
            if (count == 1 && mode == MCAST_INCLUDE) {
                leave_group = true;
                goto done;
            }
            // The old list's charge is returned before the shorter one is allocated, so that a
            // socket at its memory limit can still remove a source. If the allocation fails the
            // charge is put back, and on success the old list needs kfree_rcu alone.
            sock_uncharge(sk, source_list_size(psl->max));
            ipv6_mc_source_list* newpsl = nullptr;
            // Removing the last EXCLUDE source leaves newpsl null, which stands for a join that
            // accepts any source.
            if (count > 1) {
                newpsl = source_list_alloc(sk, count - 1);
                if (!newpsl) {
                    atomic_add(int(source_list_size(psl->max)), &sk->sk_omem_alloc);
                    err = -ENOBUFS;
                    goto done;
                }
                // Copies around entry i: from A, B, C with i 1 the new list is A, C.
                for (unsigned j = 0, k = 0; j < count; j++)
                    if (j != i)
                        newpsl->addrs[k++] = psl->addrs[j];
            }
            ip6_mc_del_src(idev, group, mode, 1, source, 1);
            rcu_assign_pointer(pmc->sources, newpsl);
            kfree_rcu(psl, rcu);
            err = 0;
            goto done;
        }
        // The limit counts the sources already listed: with a limit of 10 the tenth is accepted
        // and the eleventh refused.
        if (psl && count >= unsigned(READ_ONCE(sysctl_mld_max_msf))) {
            err = -ENOBUFS;
            goto done;
        }
        if (i < count) {
            err = -EADDRNOTAVAIL;  // already listed
            goto done;
        }
        ipv6_mc_source_list* newpsl = source_list_alloc(sk, count + 1);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        for (unsigned j = 0; j < count; j++)
            newpsl->addrs[j] = psl->addrs[j];
        newpsl->addrs[count] = *source;
        // A source the device cannot record leaves the socket's list as it
        // was.
        err = ip6_mc_add_src(idev, group, mode, 1, source, 1);
        if (err) {
            source_list_release(sk, newpsl);
            goto done;
        }
        rcu_assign_pointer(pmc->sources, newpsl);
        if (psl)
            source_list_release(sk, psl);
        err = 0;
    }
done:
    mutex_unlock(&idev->mc_lock);
    in6_dev_put(idev);
    // ipv6_sock_mc_drop takes mc_lock itself, so it can run only after the unlock above. It also
    // needs RTNL, which the caller therefore has to hold.
    if (leave_group)
        err = ipv6_sock_mc_drop(sk, int(pgsr->gsr_interface), group);
    return err;
}

// Replaces a membership's whole filter, mode and sources, in one call. The caller supplies
// gf_numsrc entries in list and holds RTNL and the socket lock.
int ip6_mc_msfilter(struct sock* sk, mc_group_filter* gsf, mc_sockaddr_storage* list)
{
    const in6_addr* group = sockaddr_addr6(&gsf->gf_group);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    // The mode is used as an index into the filter counts, so nothing but these two values may
    // pass.
    if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    inet6_dev* idev = ip6_mc_find_dev(sock_net(sk), group, int(gsf->gf_interface));
    if (!idev)
        return -ENODEV;
    ipv6_sock_info* np = inet6_sk(sk);
    int err = 0;
    bool leave_group = false;
    mutex_lock(&idev->mc_lock);
    ipv6_mc_membership* pmc = nullptr;
    ipv6_mc_source_list* newpsl = nullptr;
    ipv6_mc_source_list* psl;
    if (idev->dead) {
        err = -ENODEV;
        goto done;
    }
    // An empty INCLUDE filter means leaving the group. No membership has been looked up yet, so
    // without one the error is the -EADDRNOTAVAIL of ipv6_sock_mc_drop.
    if (gsf->gf_fmode == MCAST_INCLUDE && gsf->gf_numsrc == 0) {
        leave_group = true;
        goto done;
    }
    for (pmc = np->mc_memberships; pmc; pmc = pmc->next) {
        if (pmc->ifindex != int(gsf->gf_interface))
            continue;
        if (ipv6_addr_equal(&pmc->addr, group))
            break;
    }
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    if (gsf->gf_numsrc) {
        newpsl = source_list_alloc(sk, gsf->gf_numsrc);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        for (unsigned i = 0; i < gsf->gf_numsrc; i++)
            newpsl->addrs[i] = *sockaddr_addr6(&list[i]);
        // The new filter is counted before the old one is taken out, so a source in both goes from
        // 1 to 2 and back to 1: its record survives and no change is reported for it. A failure
        // here leaves the old filter untouched.
        err = ip6_mc_add_src(idev, group, gsf->gf_fmode, newpsl->count, newpsl->addrs, 0);
        if (err) {
            sock_kfree_s(sk, newpsl, int(source_list_size(newpsl->max)));
            goto done;
        }
    } else {
        // Without sources the call still counts the membership under its new mode, to balance the
        // removal of the old one below.
        ip6_mc_add_src(idev, group, gsf->gf_fmode, 0, nullptr, 0);
    }
    psl = pmc->sources;
    if (psl) {
        ip6_mc_del_src(idev, group, pmc->filter_mode, psl->count, psl->addrs, 0);
        source_list_release(sk, psl);
    } else {
        ip6_mc_del_src(idev, group, pmc->filter_mode, 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->sources, newpsl);
    pmc->filter_mode = gsf->gf_fmode;
done:
    mutex_unlock(&idev->mc_lock);
    in6_dev_put(idev);
    if (leave_group)
        err = ipv6_sock_mc_drop(sk, int(gsf->gf_interface), group);
    return err;
}

// The caller holds the socket lock, which keeps the membership and its list in place during the
// copies to user memory.
int ip6_mc_msfget(struct sock* sk, mc_group_filter* gsf, mc_sockaddr_storage __user* p, unsigned long off)
{
    const in6_addr* group = sockaddr_addr6(&gsf->gf_group);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    ipv6_sock_info* np = inet6_sk(sk);
    ipv6_mc_membership* pmc;
    for (pmc = np->mc_memberships; pmc; pmc = pmc->next) {
        if (pmc->ifindex != int(gsf->gf_interface))
            continue;
        if (ipv6_addr_equal(group, &pmc->addr))
            break;
    }
    if (!pmc)
        return -EADDRNOTAVAIL;
    ipv6_mc_source_list* psl = pmc->sources;
    unsigned count = psl ? psl->count : 0;
    // gf_numsrc comes in as the caller's room and goes out as the full count, so it has to be used
    // before it is overwritten.
    unsigned copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
    gsf->gf_fmode = pmc->filter_mode;
    gsf->gf_numsrc = count;
    for (unsigned i = 0; i < copycount; i++) {
        // The zeroed storage makes the port, scope and unused tail of each entry go out as 0.
        mc_sockaddr_storage ss{};
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = psl->addrs[i];
        if (copy_to_user(reinterpret_cast<char __user*>(p) + off + i * sizeof(ss), &ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}

// The per-socket check on reception, without the socket lock: memberships and source lists are
// read under RCU. The group is matched by address alone, so the first membership of it decides,
// whatever its device.
bool inet6_mc_check(const struct sock* sk, const in6_addr* mc_addr, const in6_addr* src_addr)
{
    const ipv6_sock_info* np = inet6_sk(sk);
    bool rv = true;
    rcu_read_lock();
    const ipv6_mc_membership* mc;
    for (mc = rcu_dereference(np->mc_memberships); mc; mc = rcu_dereference(mc->next))
        if (ipv6_addr_equal(&mc->addr, mc_addr))
            break;
    if (!mc) {
        rcu_read_unlock();
        return ipv6_opt_test(np, IPV6_OPT_ALL_MC);
    }
    const ipv6_mc_source_list* psl = rcu_dereference(mc->sources);
    if (!psl) {
        // No list means any source in EXCLUDE mode and no source in INCLUDE mode.
        rv = mc->filter_mode == MCAST_EXCLUDE;
    } else {
        bool found = false;
        for (unsigned i = 0; i < psl->count; i++)
            if (ipv6_addr_equal(&psl->addrs[i], src_addr)) {
                found = true;
                break;
            }
        // For the list A, B a packet from A passes in INCLUDE mode and is refused in EXCLUDE mode;
        // one from C fares the other way round.
        rv = mc->filter_mode == MCAST_INCLUDE ? found : !found;
    }
    rcu_read_unlock();
    return rv;
}

// ---- Device side ----

int __ipv6_dev_mc_inc(net_device* dev, const in6_addr* addr, unsigned int mode)
{
    inet6_dev* idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    mutex_lock(&idev->mc_lock);
    // Tested under mc_lock, so no group is added to a device whose state is already being taken
    // down.
    if (idev->dead) {
        mutex_unlock(&idev->mc_lock);
        in6_dev_put(idev);
        return -ENODEV;
    }
    ipv6_mc_group* mc = mc_find(idev, addr);
    if (mc) {
        mc->users++;
        // A further join changes just the mode counts. The group was found a moment ago and there
        // are no sources to allocate, so the call cannot fail and its result is not needed.
        ip6_mc_add_src(idev, &mc->addr, mode, 0, nullptr, 0);
        mutex_unlock(&idev->mc_lock);
        in6_dev_put(idev);
        return 0;
    }
    mc = mca_alloc(idev, addr, mode);
    if (!mc) {
        mutex_unlock(&idev->mc_lock);
        in6_dev_put(idev);
        return -ENOMEM;
    }
    // The reference taken above is the group's now.
    mc->next = idev->mc_list;
    rcu_assign_pointer(idev->mc_list, mc);
    // Covers the use of mc in this function, beside the device list's own reference; it is dropped
    // after the unlock.
    refcount_inc(&mc->refcnt);
    // Clears a leave of the same group that may still be waiting on the deleted list, before the
    // join is announced.
    mld_del_delrec(idev, mc);
    igmp6_group_added(mc);
    mutex_unlock(&idev->mc_lock);
    ma_put(mc);
    return 0;
}

int ipv6_dev_mc_inc(net_device* dev, const in6_addr* addr) { return __ipv6_dev_mc_inc(dev, addr, MCAST_EXCLUDE); }
EXPORT_SYMBOL(ipv6_dev_mc_inc);

// Works on the inet6_dev itself and takes no reference, so ipv6_mc_destroy_dev can use it too. It
// takes mc_lock, which the caller must not hold.
int __ipv6_dev_mc_dec(inet6_dev* idev, const in6_addr* addr)
{
    mutex_lock(&idev->mc_lock);
    for (ipv6_mc_group** pp = &idev->mc_list; *pp; pp = &(*pp)->next) {
        ipv6_mc_group* mc = *pp;
        if (!ipv6_addr_equal(&mc->addr, addr))
            continue;
        if (--mc->users == 0) {
            WRITE_ONCE(*pp, mc->next);
            // Runs before ip6_mc_clear_src so that the leave is recorded while the group still has
            // its sources and mode.
            igmp6_group_dropped(mc);
            ip6_mc_clear_src(mc);
            mutex_unlock(&idev->mc_lock);
            ma_put(mc);
            return 0;
        }
        mutex_unlock(&idev->mc_lock);
        return 0;
    }
    mutex_unlock(&idev->mc_lock);
    return -ENOENT;
}

int ipv6_dev_mc_dec(net_device* dev, const in6_addr* addr)
{
    inet6_dev* idev = in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    int err = __ipv6_dev_mc_dec(idev, addr);
    in6_dev_put(idev);
    return err;
}
EXPORT_SYMBOL(ipv6_dev_mc_dec);

// The per-device check: true when at least one join on the device may want the packet. It works
// from the merged counts, so inet6_mc_check still has to decide for a given socket.
bool ipv6_chk_mcast_addr(net_device* dev, const in6_addr* group, const in6_addr* src_addr)
{
    bool rv = false;
    rcu_read_guard rcu;
    inet6_dev* idev = __in6_dev_get(dev);
    if (idev) {
        const ipv6_mc_group* mc;
        for (mc = rcu_dereference(idev->mc_list); mc; mc = rcu_dereference(mc->next))
            if (ipv6_addr_equal(&mc->addr, group))
                break;
        if (mc) {
            // Without a usable source address, null or unspecified, membership of the group is
            // enough.
            if (!src_addr || ipv6_addr_any(src_addr)) {
                rv = true;
            } else {
                const ipv6_mc_source* psf;
                for (psf = rcu_dereference(mc->sources); psf; psf = rcu_dereference(psf->next))
                    if (ipv6_addr_equal(&psf->addr, src_addr))
                        break;
                // A listed source passes if an INCLUDE join names it or not all EXCLUDE joins
                // block it: with 1 of 2 blocking it passes, with 2 of 2 it does not. An unlisted
                // source passes if there is an EXCLUDE join.
                if (psf)
                    rv = psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != mc->filter_count[MCAST_EXCLUDE];
                else
                    rv = mc->filter_count[MCAST_EXCLUDE] != 0;
            }
        }
    }
    return rv;
}

// ---- Device life cycle ----

void ipv6_mc_init_dev(inet6_dev* idev)
{
    __mutex_init(&idev->mc_lock, "&idev->mc_lock", nullptr);
    idev->mc_gq_running = 0;
    idev->mc_deleted = nullptr;
    idev->mc_ifc_count = 0;
    INIT_DELAYED_WORK(&idev->mc_gq_work, mld_gq_work);
    INIT_DELAYED_WORK(&idev->mc_ifc_work, mld_ifc_work);
    INIT_DELAYED_WORK(&idev->mc_dad_work, mld_dad_work);
    INIT_DELAYED_WORK(&idev->mc_query_work, mld_query_work);
    INIT_DELAYED_WORK(&idev->mc_report_work, mld_report_work);
    skb_queue_head_init(&idev->mc_query_queue);
    skb_queue_head_init(&idev->mc_report_queue);
    mld_reset(idev);
}

// Joined groups stay on the list while a device is down, so they are announced anew here. Leaves
// recorded by ipv6_mc_down are cleared first, as the groups were in fact kept.
void ipv6_mc_up(inet6_dev* idev)
{
    mld_reset(idev);
    mutex_guard g(&idev->mc_lock);
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next) {
        mld_del_delrec(idev, mc);
        igmp6_group_added(mc);
    }
}

// Follows ipv6_mc_unmap, which cleared MAF_LOADED, so the link-layer addresses are mapped and
// loaded again.
void ipv6_mc_remap(inet6_dev* idev) { ipv6_mc_up(idev); }

void ipv6_mc_down(inet6_dev* idev)
{
    {
        // The groups go first because dropping them raises mld_ifc_event, and the works are to be
        // cancelled after that.
        mutex_guard g(&idev->mc_lock);
        for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next)
            igmp6_group_dropped(mc);
    }
    // The query work's queue is filled from packet reception.
    bool query_cancelled;
    {
        spin_bh_guard guard(&idev->mc_query_queue.lock);
        query_cancelled = cancel_delayed_work(&idev->mc_query_work);
    }
    // A pending work holds a reference on idev. When the cancel stops it from running, the
    // reference has to be given back here; the same holds for the works below.
    if (query_cancelled)
        in6_dev_put(idev);
    // This form waits for a work that is already running, so it is called with mc_lock released: a
    // work needing the lock could otherwise not finish.
    if (cancel_delayed_work_sync(&idev->mc_report_work))
        in6_dev_put(idev);
    {
        mutex_guard lock_g(&idev->mc_lock);
        idev->mc_ifc_count = 0;
        if (cancel_delayed_work(&idev->mc_ifc_work))
            in6_dev_put(idev);
        idev->mc_gq_running = 0;
        if (cancel_delayed_work(&idev->mc_gq_work))
            in6_dev_put(idev);
    }
    if (cancel_delayed_work(&idev->mc_dad_work))
        in6_dev_put(idev);
}

// Takes the groups off the device as ipv6_mc_down does, but leaves the works and queues alone.
void ipv6_mc_unmap(inet6_dev* idev)
{
    mutex_guard g(&idev->mc_lock);
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next)
        igmp6_group_dropped(mc);
}

void ipv6_mc_destroy_dev(inet6_dev* idev)
{
    // The works are stopped before the deleted records and the queues they feed on are emptied.
    ipv6_mc_down(idev);
    {
        mutex_guard g(&idev->mc_lock);
        mld_clear_delrec(idev);
    }
    skb_queue_purge(&idev->mc_query_queue);
    skb_queue_purge(&idev->mc_report_queue);
    // These decrements take mc_lock themselves, so they come before the guard below.
    __ipv6_dev_mc_dec(idev, &in6addr_linklocal_allnodes);
    if (idev->conf.forwarding)
        __ipv6_dev_mc_dec(idev, &in6addr_linklocal_allrouters);
    mutex_guard guard(&idev->mc_lock);
    ipv6_mc_group* mc;
    // Takes what is left off the list whatever its join count. ma_put drops the list's reference,
    // and a group still held elsewhere is freed by its last holder.
    while ((mc = idev->mc_list)) {
        WRITE_ONCE(idev->mc_list, mc->next);
        ip6_mc_clear_src(mc);
        ma_put(mc);
    }
}

int ipv6_mc_netdev_event(notifier_block* nb, unsigned long event, void* ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        return NOTIFY_DONE;
    ASSERT_RTNL();
    mutex_guard g(&idev->mc_lock);
    // MLDv1 needs a message per group, while one call with a null group covers the device's groups
    // in MLDv2.
    if (mld_in_v1_mode(idev)) {
        for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next)
            if (!(mc->flags & MAF_NOREPORT))
                igmp6_join_group(mc);
    } else {
        mld_send_report(idev, nullptr);
    }
    return NOTIFY_DONE;
}

}  // namespace orvek
