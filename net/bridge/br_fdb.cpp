// The forwarding database: which port (or the bridge itself) each MAC
// address and VLAN lives behind. Entries are learned from received frames,
// added by the administrator, or stand for the local addresses of the
// bridge and its ports; dynamic ones age out.
//
// Locking: insertions and deletions take the bridge's FDB lock (bottom
// halves off); the receive path, dumps and the ageing walk read under RCU.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/inet.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "br_private.h"

namespace orvek {

namespace {

// The key is the address together with the VLAN, so one address can have an entry in several
// VLANs. The hash table serves lookups; the same entries are also linked in br->fdb_list, which
// the walks use, and both must be kept in step.
constinit const rhashtable_params br_fdb_rht_params = {
    .key_len = sizeof(net_bridge_fdb_key),
    .key_offset = u16(offsetof(net_bridge_fdb_entry, key)),
    .head_offset = u16(offsetof(net_bridge_fdb_entry, rhnode)),
    .automatic_shrinking = true,
};

// Shared by the bridges. It must exist before the first entry is made, and by the time br_fdb_fini
// destroys it no entry may be left, including those still waiting for fdb_rcu_free.
kmem_cache* br_fdb_cache;

bool has_expired(const net_bridge* br, const net_bridge_fdb_entry* fdb)
{
    // Static and externally learned entries do not age. For the others the comparison copes with
    // jiffies wrapping round. With a hold time of 300 s, an entry last updated at 100 s counts as
    // expired from 400 s on, that moment included.
    return !test_bit(BR_FDB_STATIC, &fdb->flags) && !test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags) &&
           time_before_eq(fdb->updated + hold_time(br), jiffies);
}

net_device* fdb_dev(const net_bridge* br, const net_bridge_fdb_entry* fdb)
{
    // Read once, because br_fdb_update can change the port without the lock; a second read could
    // give a different answer from the one tested.
    net_bridge_port* dst = READ_ONCE(fdb->dst);
    return dst ? dst->dev : br->dev;
}

net_bridge_fdb_entry* fdb_find_rcu(rhashtable* tbl, const unsigned char* addr, u16 vid)
{
    // Keys are compared as raw bytes over their full size, so both fields have to be set before
    // the lookup.
    net_bridge_fdb_key key;
    memcpy(key.addr, addr, ETH_ALEN);
    key.vlan_id = vid;
    return static_cast<net_bridge_fdb_entry*>(rhashtable_lookup(tbl, &key, br_fdb_rht_params));
}

int fdb_fill_info(sk_buff* skb, const net_bridge* br, const net_bridge_fdb_entry* fdb, u32 portid, u32 seq,
                  int type, unsigned int flags)
{
    const net_bridge_port* dst = READ_ONCE(fdb->dst);
    unsigned long now = jiffies;
    // If something does not fit, the half-written message is cancelled at the end, which leaves
    // the messages before it in skb intact. A dump can then send them and start again with this
    // entry.
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, sizeof(neigh_msghdr), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    neigh_msghdr* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    ndm->ndm_family = AF_BRIDGE_FAMILY;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = 0;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dst ? dst->dev->ifindex : br->dev->ifindex;
    ndm->ndm_state = fdb_to_nud(br, fdb);
    if (test_bit(BR_FDB_OFFLOADED, &fdb->flags))
        ndm->ndm_flags |= NTF_HW_OFFLOADED;
    if (test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags))
        ndm->ndm_flags |= NTF_EXTERN_LEARNED;
    if (test_bit(BR_FDB_STICKY, &fdb->flags))
        ndm->ndm_flags |= NTF_STICKY_ENTRY;
    u32 ext_flags = test_bit(BR_FDB_LOCKED, &fdb->flags) ? NTF_EXT_LOCKED_ENTRY : 0;
    nda_cacheinfo ci;
    ci.ndm_confirmed = 0;
    // Ages and not points in time: the jiffies since the last use and update, converted to clock
    // ticks for user space.
    ci.ndm_used = u32(jiffies_to_clock_t(now - fdb->used));
    ci.ndm_updated = u32(jiffies_to_clock_t(now - fdb->updated));
    ci.ndm_refcnt = 0;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, fdb->key.addr) || nla_put_u32(skb, NDA_MASTER, u32(br->dev->ifindex)) ||
        nla_put_u32(skb, NDA_FLAGS_EXT, ext_flags) || nla_put(skb, NDA_CACHEINFO, sizeof ci, &ci))
        goto nla_put_failure;
    // VLAN 0 means the entry has no VLAN, and the attribute is left out.
    if (fdb->key.vlan_id && nla_put(skb, NDA_VLAN, sizeof(u16), &fdb->key.vlan_id))
        goto nla_put_failure;
    // Sent for entries with activity tracking. The inactive bit is added to the notify bit and
    // does not appear without it, the same rule that fdb_add_entry applies to requests.
    if (test_bit(BR_FDB_NOTIFY, &fdb->flags)) {
        nlattr* nest = nla_nest_start(skb, NDA_FDB_EXT_ATTRS);
        u8 notify_bits = FDB_NOTIFY_BIT;
        if (!nest)
            goto nla_put_failure;
        if (test_bit(BR_FDB_NOTIFY_INACTIVE, &fdb->flags))
            notify_bits |= FDB_NOTIFY_INACTIVE_BIT;
        if (nla_put_u8(skb, NFEA_ACTIVITY_NOTIFY, notify_bits)) {
            nla_nest_cancel(skb, nest);
            goto nla_put_failure;
        }
        nla_nest_end(skb, nest);
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

size_t fdb_nlmsg_size()
{
    // Covers the largest message fdb_fill_info writes, with the optional VLAN and activity
    // attributes. Netlink puts a 4-byte header before the data and pads to 4 bytes, so the 6-byte
    // address takes 12 bytes and the activity byte 8. An attribute added there must be counted
    // here too, or fdb_notify runs into its WARN_ON.
    return NLMSG_ALIGN(sizeof(neigh_msghdr)) + nla_total_size(ETH_ALEN) + nla_total_size(sizeof(u32)) +
           nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u16)) + nla_total_size(sizeof(nda_cacheinfo)) +
           nla_total_size(0) + nla_total_size(sizeof(u8));
}

// Tells the switch drivers, if asked to, and then user space. Callers pass false for swdev_notify
// when the news came from a driver or when forwarding has not changed.
void fdb_notify(net_bridge* br, const net_bridge_fdb_entry* fdb, int type, bool swdev_notify)
{
    if (swdev_notify)
        br_switchdev_fdb_notify(br, fdb, type);
    struct net* net = dev_net(br->dev);
    // Atomic, because callers may hold the FDB lock and cannot sleep.
    sk_buff* skb = nlmsg_new(fdb_nlmsg_size(), GFP_ATOMIC);
    int err = -ENOBUFS;
    if (!skb)
        goto errout;
    err = fdb_fill_info(skb, br, fdb, 0, 0, type, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
    return;
errout:
    // The message is lost, so the listening sockets get an error that tells them they have missed
    // a change.
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Writes addr into the unicast filters of every non-promiscuous port.
void fdb_add_hw_addr(net_bridge* br, const unsigned char* addr)
{
    ASSERT_RTNL();
    net_bridge_port* p;
    br_for_each_port(p, br) {
        // A promiscuous port receives frames for the address without a filter entry.
        if (p->flags & BR_PROMISC)
            continue;
        // On failure the inner walk starts at the first port again and stops at p, which did not
        // get the address.
        if (dev_uc_add(p->dev, addr)) {
            // Remove it again from the ports done so far.
            net_bridge_port* q;
            br_for_each_port(q, br) {
                if (q == p)
                    break;
                if (!(q->flags & BR_PROMISC))
                    dev_uc_del(q->dev, addr);
            }
            return;
        }
    }
}

// Uses the same promiscuity test as fdb_add_hw_addr, so additions and removals stay paired.
void fdb_del_hw_addr(net_bridge* br, const unsigned char* addr)
{
    ASSERT_RTNL();
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (!(p->flags & BR_PROMISC))
            dev_uc_del(p->dev, addr);
    }
}

void fdb_rcu_free(rcu_head* head)
{
    net_bridge_fdb_entry* ent = container_of(head, net_bridge_fdb_entry, rcu);
    // The wake-up handler reads the entry without a lock: it must be done.
    timer_delete_sync(&ent->wakeupcall_timer);
    kmem_cache_free(br_fdb_cache, ent);
}

// The caller holds the FDB lock. For a static entry RTNL is needed too, because the port filters
// are changed.
void fdb_delete(net_bridge* br, net_bridge_fdb_entry* f, bool swdev_notify)
{
    if (test_bit(BR_FDB_STATIC, &f->flags))
        fdb_del_hw_addr(br, f->key.addr);
    // Leaves the node marked as unhashed, which br_fdb_cleanup and br_fdb_flush test under the
    // lock so as not to delete an entry twice. Readers already on the entry can still follow its
    // next pointer.
    hlist_del_init_rcu(&f->fdb_node);
    rhashtable_remove_fast(&br->fdb_hash_tbl, &f->rhnode, br_fdb_rht_params);
    // Sent while the entry is still intact. The memory is freed once the RCU readers that may hold
    // it are done.
    fdb_notify(br, f, RTM_DELNEIGH, swdev_notify);
    call_rcu(&f->rcu, fdb_rcu_free);
}

// Called with the FDB lock held, so the allocation must not sleep. Null means either no memory or
// a key already in the table; callers that looked the key up under the same lock can take it as no
// memory.
net_bridge_fdb_entry* fdb_create(net_bridge* br, net_bridge_port* source, const unsigned char* addr, u16 vid,
                                 unsigned long flags)
{
    auto* fdb = static_cast<net_bridge_fdb_entry*>(kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC));
    if (!fdb)
        return nullptr;
    memset(fdb, 0, sizeof *fdb);
    memcpy(fdb->key.addr, addr, ETH_ALEN);
    WRITE_ONCE(fdb->dst, source);
    fdb->key.vlan_id = vid;
    fdb->flags = flags;
    fdb->updated = fdb->used = jiffies;
    timer_setup(&fdb->wakeupcall_timer, br_multicast_send_wakeupcall, 0);
    // The entry is complete before this point, because lookups can find it as soon as it is in.
    // The hash insert detects duplicates and so comes before the list; a rejected entry was not
    // visible to readers and can be freed directly.
    if (rhashtable_lookup_insert_fast(&br->fdb_hash_tbl, &fdb->rhnode, br_fdb_rht_params)) {
        kmem_cache_free(br_fdb_cache, fdb);
        return nullptr;
    }
    hlist_add_head_rcu(&fdb->fdb_node, &br->fdb_list);
    return fdb;
}

// Moves a local entry to another owner of its address, or deletes it.
void fdb_delete_local(net_bridge* br, const net_bridge_port* p, net_bridge_fdb_entry* f)
{
    const unsigned char* addr = f->key.addr;
    const u16 vid = f->key.vlan_id;
    net_bridge_port* op;
    // Another port with the address (and the VLAN) takes the entry over.
    br_for_each_port(op, br) {
        if (op != p && ether_addr_equal(op->dev->dev_addr, addr) &&
            (!vid || br_vlan_find(nbp_vlan_group(op), vid))) {
            // The entry changes owner without a message. The user mark is cleared because the
            // entry now stands for the new owner's own address and should go when that address
            // goes; entries with the mark are skipped by the automatic removal.
            WRITE_ONCE(f->dst, op);
            clear_bit(BR_FDB_ADDED_BY_USER, &f->flags);
            return;
        }
    }
    const net_bridge_vlan* v = br_vlan_find(br_vlan_group(br), vid);
    // The bridge device may have the same address. A null p means the bridge itself is giving the
    // address up, so it cannot take the entry over.
    if (p && ether_addr_equal(br->dev->dev_addr, addr) && (!vid || (v && br_vlan_should_use(v)))) {
        WRITE_ONCE(f->dst, nullptr);
        clear_bit(BR_FDB_ADDED_BY_USER, &f->flags);
        return;
    }
    fdb_delete(br, f, true);
}

// Adds the entry for an address of a port, or of the bridge if source is null, with the FDB lock
// held. Zero and multicast addresses are refused. A learned entry in the way is replaced, because
// frames to this address now belong to the host.
int fdb_add_local(net_bridge* br, net_bridge_port* source, const unsigned char* addr, u16 vid)
{
    if (!is_valid_ether_addr(addr))
        return -EINVAL;
    net_bridge_fdb_entry* fdb = br_fdb_find(br, addr, vid);
    if (fdb) {
        // Several ports may share an address: the first one wins.
        if (test_bit(BR_FDB_LOCAL, &fdb->flags))
            return 0;
        pr_warn("%s: adding interface %s with same address as a received packet (addr:%pM, vlan:%u)\n",
                br->dev->name, source ? source->dev->name : br->dev->name, addr, vid);
        fdb_delete(br, fdb, true);
    }
    // LOCAL marks the address as the host's own. STATIC stops ageing and makes fdb_delete take
    // back what fdb_add_hw_addr does below.
    fdb = fdb_create(br, source, addr, vid, (1ul << BR_FDB_LOCAL) | (1ul << BR_FDB_STATIC));
    if (!fdb)
        return -ENOMEM;
    fdb_add_hw_addr(br, addr);
    fdb_notify(br, fdb, RTM_NEWNEIGH, true);
    return 0;
}

// A null p matches the bridge's own entries. The same address behind another port counts as not
// found and stays.
bool __br_fdb_delete(net_bridge* br, const net_bridge_port* p, const u8* addr, u16 vid)
{
    net_bridge_fdb_entry* fdb = br_fdb_find(br, addr, vid);
    if (!fdb || READ_ONCE(fdb->dst) != p)
        return false;
    fdb_delete(br, fdb, true);
    return true;
}

}  // namespace

// The same lookup as br_fdb_find_rcu, for code that holds the FDB lock and goes on to change or
// delete the result.
net_bridge_fdb_entry* br_fdb_find(net_bridge* br, const unsigned char* addr, u16 vid)
{
    return fdb_find_rcu(&br->fdb_hash_tbl, addr, vid);
}

// The order of the tests matters: entries from fdb_add_local are local and static at once and must
// be reported as permanent. fdb_add_entry compares the result with the requested state to see
// whether flags have to change.
u16 fdb_to_nud(const net_bridge* br, const net_bridge_fdb_entry* fdb)
{
    if (test_bit(BR_FDB_LOCAL, &fdb->flags))
        return NUD_PERMANENT;
    if (test_bit(BR_FDB_STATIC, &fdb->flags))
        return NUD_NO_RESOLVE;
    if (test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags))
        return NUD_CONFIRMED;
    return has_expired(br, fdb) ? NUD_AGED : NUD_CONFIRMED;
}

int br_fdb_init()
{
    br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(net_bridge_fdb_entry), 0, SLAB_HWCACHE_ALIGN,
                                     nullptr);
    return br_fdb_cache ? 0 : -ENOMEM;
}

void br_fdb_fini() { kmem_cache_destroy(br_fdb_cache); }

int br_fdb_hash_init(net_bridge* br) { return rhashtable_init(&br->fdb_hash_tbl, &br_fdb_rht_params); }

// Destroys the index and not the entries, so they must have been deleted before.
void br_fdb_hash_fini(net_bridge* br) { rhashtable_destroy(&br->fdb_hash_tbl); }

net_bridge_fdb_entry* br_fdb_find_rcu(net_bridge* br, const unsigned char* addr, u16 vid)
{
    return fdb_find_rcu(&br->fdb_hash_tbl, addr, vid);
}

// Needs RTNL. Null covers three cases: the device is no bridge, the address is unknown, or the
// entry belongs to the bridge itself.
net_device* br_fdb_find_port(const net_device* br_dev, const unsigned char* addr, u16 vid)
{
    ASSERT_RTNL();
    if (!netif_is_bridge_master(br_dev))
        return nullptr;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(br_dev));
    rcu_read_guard guard;
    net_bridge_fdb_entry* f = br_fdb_find_rcu(br, addr, vid);
    return f && f->dst ? f->dst->dev : nullptr;
}

void br_fdb_clear_offload(const net_device* dev, u16 vid)
{
    ASSERT_RTNL();
    if (!netif_is_bridge_port(dev))
        return;
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p)
        return;
    spin_bh_guard guard(&p->br->hash_lock);
    net_bridge_fdb_entry* f;
    hlist_for_each_entry(f, &p->br->fdb_list, fdb_node) {
        // Here a vid of 0 matches entries without a VLAN, unlike in br_fdb_delete_by_port, where
        // it stands for every VLAN.
        if (f->dst == p && f->key.vlan_id == vid)
            clear_bit(BR_FDB_OFFLOADED, &f->flags);
    }
}

void br_fdb_find_delete_local(net_bridge* br, const net_bridge_port* p, const unsigned char* addr, u16 vid)
{
    spin_bh_guard guard(&br->hash_lock);
    net_bridge_fdb_entry* f = br_fdb_find(br, addr, vid);
    // Entries the administrator added are kept even if they match, and so are those that belong to
    // another port or to the bridge.
    if (f && test_bit(BR_FDB_LOCAL, &f->flags) && !test_bit(BR_FDB_ADDED_BY_USER, &f->flags) && f->dst == p)
        fdb_delete_local(br, p, f);
}

// Swaps the port's automatic local entries for ones with the new address. The old address is not
// needed, since the old entries are known by their port and flags. One lock covers the removal and
// the additions, so no other insertion comes in between.
void br_fdb_changeaddr(net_bridge_port* p, const unsigned char* newaddr)
{
    net_bridge* br = p->br;
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    const bool has_vlans = vg && vg->num_vlans;
    spin_bh_guard guard(&br->hash_lock);
    hlist_node* tmp;
    net_bridge_fdb_entry* f;
    hlist_for_each_entry_safe(f, tmp, &br->fdb_list, fdb_node) {
        if (f->dst == p && test_bit(BR_FDB_LOCAL, &f->flags) && !test_bit(BR_FDB_ADDED_BY_USER, &f->flags)) {
            fdb_delete_local(br, p, f);
            // A port without VLANs has one local entry.
            if (!has_vlans)
                break;
        }
    }
    // The entry without a VLAN is made in both cases. A port in VLANs 10 and 20 ends up with three
    // entries, for VLAN 0, 10 and 20.
    fdb_add_local(br, p, newaddr, 0);
    if (!has_vlans)
        return;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist)
        fdb_add_local(br, p, newaddr, v->vid);
}

void br_fdb_change_mac_address(net_bridge* br, const u8* newaddr)
{
    spin_bh_guard guard(&br->hash_lock);
    // The old entry is found through dev_addr, so for a change of address this must run before
    // dev_addr is overwritten. An entry that has a port is that port's and stays.
    net_bridge_fdb_entry* f = br_fdb_find(br, br->dev->dev_addr, 0);
    if (f && test_bit(BR_FDB_LOCAL, &f->flags) && !f->dst && !test_bit(BR_FDB_ADDED_BY_USER, &f->flags))
        fdb_delete_local(br, nullptr, f);
    fdb_add_local(br, nullptr, newaddr, 0);
    net_bridge_vlan_group* vg = br_vlan_group(br);
    if (!vg || !vg->num_vlans)
        return;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        f = br_fdb_find(br, br->dev->dev_addr, v->vid);
        if (f && test_bit(BR_FDB_LOCAL, &f->flags) && !f->dst && !test_bit(BR_FDB_ADDED_BY_USER, &f->flags))
            fdb_delete_local(br, nullptr, f);
        fdb_add_local(br, nullptr, newaddr, v->vid);
    }
}

void br_fdb_cleanup(work_struct* work)
{
    net_bridge* br = container_of(to_delayed_work(work), net_bridge, gc_work);
    // Read once, so that one walk judges its entries by the same limit even if the setting changes
    // meanwhile.
    const unsigned long hold = hold_time(br);
    unsigned long delay = hold;
    const unsigned long now = jiffies;
    {
        // The walk holds RCU and takes the lock for single expired entries, so learning is not
        // held up for the length of the table. A deleted entry stays readable until the guard
        // ends.
        rcu_read_guard guard;
        net_bridge_fdb_entry* f;
        hlist_node* tmp;
        hlist_for_each_entry_safe(f, tmp, &br->fdb_list, fdb_node) {
            const unsigned long this_timer = f->updated + hold;
            if (test_bit(BR_FDB_STATIC, &f->flags) || test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &f->flags)) {
                // These entries are not removed, but those with activity tracking are reported as
                // inactive after a hold time without traffic. The test-and-set limits this to one
                // message until br_fdb_update clears the mark. The switch drivers are not told,
                // since forwarding stays the same.
                if (test_bit(BR_FDB_NOTIFY, &f->flags)) {
                    if (time_after(this_timer, now))
                        delay = min(delay, this_timer - now);
                    else if (!test_and_set_bit(BR_FDB_NOTIFY_INACTIVE, &f->flags))
                        fdb_notify(br, f, RTM_NEWNEIGH, false);
                }
                continue;
            }
            if (time_after(this_timer, now)) {
                // The next run is due when the first remaining entry expires. With a hold time of
                // 300 s and an entry updated 290 s ago, that is in 10 s.
                delay = min(delay, this_timer - now);
            } else {
                spin_bh_guard lock(&br->hash_lock);
                // Another CPU may have deleted the entry before the lock was taken.
                if (!hlist_unhashed(&f->fdb_node))
                    fdb_delete(br, f, true);
            }
        }
    }
    // The work queues itself again. The lower bound of one jiffy keeps it from running back to
    // back when the hold time is 0.
    queue_delayed_work(system_long_wq, &br->gc_work, max(delay, 1ul));
}

void br_fdb_flush(net_bridge* br, const net_bridge_fdb_flush_desc* desc)
{
    rcu_read_guard guard;
    net_bridge_fdb_entry* f;
    hlist_node* tmp;
    hlist_for_each_entry_safe(f, tmp, &br->fdb_list, fdb_node) {
        // The filters are combined, and one that is zero lets every entry pass. They are tested
        // without the lock, which is taken for matching entries alone.
        if (desc->vlan_id && desc->vlan_id != f->key.vlan_id)
            continue;
        if (desc->port_ifindex && desc->port_ifindex != fdb_dev(br, f)->ifindex)
            continue;
        // Under the mask the flags must be equal: a mask of LOCAL and STATIC with flags STATIC
        // selects static entries that are not local. A bit in flags that is missing from a
        // non-zero mask matches nothing.
        if (desc->flags_mask && (f->flags & desc->flags_mask) != desc->flags)
            continue;
        spin_bh_guard lock(&br->hash_lock);
        if (!hlist_unhashed(&f->fdb_node))
            fdb_delete(br, f, true);
    }
}

void br_fdb_delete_by_port(net_bridge* br, const net_bridge_port* p, u16 vid, int do_all)
{
    spin_bh_guard guard(&br->hash_lock);
    net_bridge_fdb_entry* f;
    hlist_node* tmp;
    hlist_for_each_entry_safe(f, tmp, &br->fdb_list, fdb_node) {
        if (f->dst != p)
            continue;
        if (!do_all) {
            // Without do_all, static entries, external ones without an offload mark and those of
            // other VLANs stay. With do_all these tests are skipped, so vid is ignored.
            if (test_bit(BR_FDB_STATIC, &f->flags) ||
                (test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &f->flags) && !test_bit(BR_FDB_OFFLOADED, &f->flags)) ||
                (vid && f->key.vlan_id != vid))
                continue;
        }
        // A local entry may pass to another port, or to the bridge, with the same address; other
        // entries are simply deleted.
        if (test_bit(BR_FDB_LOCAL, &f->flags))
            fdb_delete_local(br, p, f);
        else
            fdb_delete(br, f, true);
    }
}

int br_fdb_fillbuf(net_bridge* br, void* buf, unsigned long maxnum, unsigned long skip)
{
    u8* out = static_cast<u8*>(buf);
    // The caller provides room for maxnum records. They are cleared first, so bytes not written
    // below do not carry old memory contents to the reader.
    memset(buf, 0, maxnum * BR_FDB_RECORD_SIZE);
    int num = 0;
    rcu_read_guard guard;
    net_bridge_fdb_entry* f;
    hlist_for_each_entry_rcu(f, &br->fdb_list, fdb_node) {
        if (unsigned(num) >= maxnum)
            break;
        if (has_expired(br, f))
            continue;
        net_bridge_port* dst = READ_ONCE(f->dst);
        // Entries of the bridge itself are not reported.
        if (!dst)
            continue;
        // skip counts entries that would be reported, after the expired ones and the bridge's own
        // are filtered out. A caller can therefore read the table in parts by passing the number
        // of records received so far.
        if (skip) {
            --skip;
            continue;
        }
        u8* rec = out + unsigned(num) * BR_FDB_RECORD_SIZE;
        memcpy(rec, f->key.addr, ETH_ALEN);
        // The port number is split over two bytes: port 300, or 0x012c, gives 0x2c here and 1 in
        // byte 12.
        rec[6] = u8(dst->port_no & 0xff);
        rec[7] = test_bit(BR_FDB_LOCAL, &f->flags) ? 1 : 0;
        // Static entries do not age, so they report 0 and not the time since their last update.
        const u32 age = test_bit(BR_FDB_STATIC, &f->flags) ? 0 : u32(jiffies_to_clock_t(jiffies - f->updated));
        put_unaligned_be32(age, rec + 8);
        rec[12] = u8(dst->port_no >> 8);
        ++num;
    }
    return num;
}

// Learns or refreshes an address seen behind source. The caller holds RCU. A known address, the
// common case, is updated without the lock, which is taken to insert a new entry.
void br_fdb_update(net_bridge* br, net_bridge_port* source, const unsigned char* addr, u16 vid, unsigned long flags)
{
    // Nothing is learned while entries would expire at once.
    if (hold_time(br) == 0)
        return;
    net_bridge_fdb_entry* fdb = fdb_find_rcu(&br->fdb_hash_tbl, addr, vid);
    if (likely(fdb)) {
        // The host's own address coming in from outside points to a loop or a duplicate address.
        // The local entry must not move to the port, or the host would lose its traffic. The
        // warning is rate-limited because such frames can arrive in great numbers.
        if (unlikely(test_bit(BR_FDB_LOCAL, &fdb->flags))) {
            if (net_ratelimit())
                pr_warn("%s: received packet on %s with own address as source address (addr:%pM, vlan:%u)\n",
                        br->dev->name, source->dev->name, addr, vid);
            return;
        }
        bool fdb_modified = false;
        const unsigned long now = jiffies;
        // At most one write per jiffy, so a busy sender does not dirty the entry's cache line with
        // every frame. Clearing the inactive mark means the address is active again, which is
        // worth a message.
        if (now != fdb->updated) {
            fdb->updated = now;
            if (test_and_clear_bit(BR_FDB_NOTIFY_INACTIVE, &fdb->flags))
                fdb_modified = true;
        }
        // The address has moved to another port and the entry follows it, unless it is sticky.
        if (unlikely(source != READ_ONCE(fdb->dst) && !test_bit(BR_FDB_STICKY, &fdb->flags))) {
            // The switch drivers forget the entry behind the old port; its
            // offload mark stays theirs to change.
            br_switchdev_fdb_notify(br, fdb, RTM_DELNEIGH);
            WRITE_ONCE(fdb->dst, source);
            fdb_modified = true;
            // From now on the entry rests on what the bridge has seen, so it ages like other
            // learned ones. The lock mark goes as well, as it applied to the old port.
            clear_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags);
            clear_bit(BR_FDB_LOCKED, &fdb->flags);
        }
        // Here flags is the argument and not the entry's field; __br_fdb_add sets the bit in it
        // for NTF_USE requests.
        if (unlikely(test_bit(BR_FDB_ADDED_BY_USER, &flags)))
            set_bit(BR_FDB_ADDED_BY_USER, &fdb->flags);
        if (unlikely(fdb_modified))
            fdb_notify(br, fdb, RTM_NEWNEIGH, true);
        return;
    }
    spin_bh_guard guard(&br->hash_lock);
    fdb = fdb_create(br, source, addr, vid, flags);
    // Losing a race to another insertion is fine.
    if (fdb)
        fdb_notify(br, fdb, RTM_NEWNEIGH, true);
}

int br_fdb_add_local(net_bridge* br, net_bridge_port* source, const unsigned char* addr, u16 vid)
{
    spin_bh_guard guard(&br->hash_lock);
    return fdb_add_local(br, source, addr, vid);
}

// Puts the static addresses into one port's filter, needed when the port is to stop being
// promiscuous, since fdb_add_hw_addr skips promiscuous ports. On failure the additions are taken
// back and the error is returned.
int br_fdb_sync_static(net_bridge* br, net_bridge_port* p)
{
    ASSERT_RTNL();
    rcu_read_guard guard;
    net_bridge_fdb_entry* f;
    hlist_for_each_entry_rcu(f, &br->fdb_list, fdb_node) {
        if (!test_bit(BR_FDB_STATIC, &f->flags))
            continue;
        int err = dev_uc_add(p->dev, f->key.addr);
        if (err) {
            // Remove the ones added so far: they come before f in the list.
            net_bridge_fdb_entry* t;
            hlist_for_each_entry_rcu(t, &br->fdb_list, fdb_node) {
                if (t == f)
                    break;
                if (test_bit(BR_FDB_STATIC, &t->flags))
                    dev_uc_del(p->dev, t->key.addr);
            }
            return err;
        }
    }
    return 0;
}

// The reverse of br_fdb_sync_static. It should follow a successful sync, so that addresses are
// removed as often as they were added.
void br_fdb_unsync_static(net_bridge* br, net_bridge_port* p)
{
    ASSERT_RTNL();
    rcu_read_guard guard;
    net_bridge_fdb_entry* f;
    hlist_for_each_entry_rcu(f, &br->fdb_list, fdb_node) {
        if (test_bit(BR_FDB_STATIC, &f->flags))
            dev_uc_del(p->dev, f->key.addr);
    }
}

// ---- Administrator interface ----

namespace {

// Applies one RTM_NEWNEIGH to the table; FDB lock held.
int fdb_add_entry(net_bridge* br, net_bridge_port* source, const u8* addr, const neigh_msghdr* ndm, u16 flags, u16 vid,
                  nlattr* nfea_tb[])
{
    const bool is_sticky = ndm->ndm_flags & NTF_STICKY_ENTRY;
    const u16 state = ndm->ndm_state;
    // An entry that can age is accepted on a port in the learning or forwarding state. Permanent
    // and static entries are accepted in other port states too.
    if (source && !(state & (NUD_PERMANENT | NUD_NO_RESOLVE)) && source->state != BR_STATE_LEARNING &&
        source->state != BR_STATE_FORWARDING)
        return -EPERM;
    // Without a port the entry is for the bridge itself, which must be a permanent one.
    if (!source && !(state & NUD_PERMANENT)) {
        pr_info("bridge: RTM_NEWNEIGH %s without NUD_PERMANENT\n", br->dev->name);
        return -EINVAL;
    }
    // Sticky keeps an entry from moving to another port, and br_fdb_update does not move local
    // entries in the first place.
    if (is_sticky && (state & NUD_PERMANENT))
        return -EINVAL;
    u8 notify = 0;
    bool refresh = true;
    if (nfea_tb && nfea_tb[NFEA_ACTIVITY_NOTIFY]) {
        notify = nla_get_u8(nfea_tb[NFEA_ACTIVITY_NOTIFY]);
        // Allowed are no bits, the notify bit, or both. The inactive bit alone is refused, because
        // it describes an entry whose activity is tracked.
        if (notify & ~(FDB_NOTIFY_BIT | FDB_NOTIFY_INACTIVE_BIT) || notify == FDB_NOTIFY_INACTIVE_BIT)
            return -EINVAL;
    }
    if (nfea_tb && nfea_tb[NFEA_DONT_REFRESH])
        refresh = false;

    bool modified = false;
    net_bridge_fdb_entry* fdb = br_fdb_find(br, addr, vid);
    if (!fdb) {
        if (!(flags & NLM_F_CREATE))
            return -ENOENT;
        // Starts as an ageing entry with the user mark; the state handling below makes it static
        // or local and updates the port filters.
        fdb = fdb_create(br, source, addr, vid, 1ul << BR_FDB_ADDED_BY_USER);
        if (!fdb)
            return -ENOMEM;
        modified = true;
    } else {
        if (flags & NLM_F_EXCL)
            return -EEXIST;
        if (READ_ONCE(fdb->dst) != source) {
            WRITE_ONCE(fdb->dst, source);
            modified = true;
        }
        set_bit(BR_FDB_ADDED_BY_USER, &fdb->flags);
    }
    // Example: a new entry has no static flag and reads as NUD_CONFIRMED. If NUD_PERMANENT was
    // asked for, the states differ, LOCAL and STATIC are set, and the address goes into the
    // filters.
    if (fdb_to_nud(br, fdb) != state) {
        const bool was_static = test_bit(BR_FDB_STATIC, &fdb->flags);
        if (state & NUD_PERMANENT) {
            set_bit(BR_FDB_LOCAL, &fdb->flags);
            set_bit(BR_FDB_STATIC, &fdb->flags);
        } else if (state & NUD_NO_RESOLVE) {
            clear_bit(BR_FDB_LOCAL, &fdb->flags);
            set_bit(BR_FDB_STATIC, &fdb->flags);
        } else {
            clear_bit(BR_FDB_LOCAL, &fdb->flags);
            clear_bit(BR_FDB_STATIC, &fdb->flags);
        }
        const bool now_static = test_bit(BR_FDB_STATIC, &fdb->flags);
        // The filters follow changes of STATIC alone. Going from permanent to no-resolve clears
        // LOCAL but keeps STATIC, so the ports are not touched and additions stay paired with
        // removals.
        if (!was_static && now_static)
            fdb_add_hw_addr(br, addr);
        else if (was_static && !now_static)
            fdb_del_hw_addr(br, addr);
        modified = true;
    }
    if (is_sticky != test_bit(BR_FDB_STICKY, &fdb->flags)) {
        if (is_sticky)
            set_bit(BR_FDB_STICKY, &fdb->flags);
        else
            clear_bit(BR_FDB_STICKY, &fdb->flags);
        modified = true;
    }
    // An entry the administrator sets is no longer locked.
    if (test_and_clear_bit(BR_FDB_LOCKED, &fdb->flags))
        modified = true;
    if (notify & FDB_NOTIFY_INACTIVE_BIT) {
        if (!test_and_set_bit(BR_FDB_NOTIFY_INACTIVE, &fdb->flags))
            modified = true;
    }
    if (notify & FDB_NOTIFY_BIT) {
        if (!test_and_set_bit(BR_FDB_NOTIFY, &fdb->flags))
            modified = true;
    }
    // A request without notify bits ends the tracking, and the inactive mark goes with it.
    if (!notify && test_and_clear_bit(BR_FDB_NOTIFY, &fdb->flags)) {
        clear_bit(BR_FDB_NOTIFY_INACTIVE, &fdb->flags);
        modified = true;
    }
    fdb->used = jiffies;
    // Repeating an identical request changes nothing, so it sends no message and does not prolong
    // the entry's life. NFEA_DONT_REFRESH keeps the old age even when something has changed.
    if (modified) {
        if (refresh)
            fdb->updated = jiffies;
        fdb_notify(br, fdb, RTM_NEWNEIGH, true);
    }
    return 0;
}

int __br_fdb_add(neigh_msghdr* ndm, net_bridge* br, net_bridge_port* p, const unsigned char* addr, u16 nlh_flags, u16 vid,
                 nlattr* nfea_tb[], netlink_ext_ack* extack)
{
    // NTF_USE acts like a frame received from the address: state and create flags are not looked
    // at, and br_fdb_update does the work. On a port that may not learn nothing happens, and the
    // result is still 0.
    if (ndm->ndm_flags & NTF_USE) {
        if (!p) {
            pr_info("bridge: RTM_NEWNEIGH %s with NTF_USE is not supported\n", br->dev->name);
            return -EINVAL;
        }
        if (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) {
            rcu_read_guard rguard;
            br_fdb_update(br, p, addr, vid, 1ul << BR_FDB_ADDED_BY_USER);
        }
        return 0;
    }
    if (ndm->ndm_flags & NTF_EXTERN_LEARNED) {
        if (!p && !(ndm->ndm_state & NUD_PERMANENT)) {
            nl_set_err_msg(extack, "bridge: FDB entry towards bridge must be permanent");
            return -EINVAL;
        }
        // Not locked, and with the switch drivers told, because the request comes from user space
        // and not from them.
        return br_fdb_external_learn_add(br, p, addr, vid, false, true);
    }
    // Taken after the two branches above, because the functions they call take this lock
    // themselves.
    spin_bh_guard guard(&br->hash_lock);
    return fdb_add_entry(br, p, addr, ndm, nlh_flags, vid, nfea_tb);
}

// The bridge a neighbour message on dev (the bridge or one of its ports)
// is for, and the port in *p (none for the bridge); null for other devices.
net_bridge* fdb_target(net_device* dev, net_bridge_port** p)
{
    // This branch does not write *p, so callers must set it to null beforehand.
    if (netif_is_bridge_master(dev))
        return static_cast<net_bridge*>(netdev_priv(dev));
    *p = br_port_get_rtnl(dev);
    return *p ? (*p)->br : nullptr;
}

// Lets the parser check the kind of an attribute before fdb_add_entry reads it, for instance that
// the activity value is one byte.
constexpr nla_policy br_nda_fdb_pol[NFEA_MAX + 1] = {
    {},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_flag},
};

}  // namespace

int br_fdb_add(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u16 nlh_flags,
               netlink_ext_ack* extack)
{
    if (!(ndm->ndm_state & (NUD_PERMANENT | NUD_NO_RESOLVE | NUD_CONFIRMED))) {
        pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", ndm->ndm_state);
        return -EINVAL;
    }
    if (is_zero_ether_addr(addr)) {
        pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
        return -EINVAL;
    }
    net_bridge_port* p = nullptr;
    net_bridge* br = fdb_target(dev, &p);
    if (!br) {
        pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
        return -EINVAL;
    }
    // User space may not set the locked flag; such entries come in through
    // br_fdb_external_learn_add with locked set.
    if (tb[NDA_FLAGS_EXT] && (nla_get_u32(tb[NDA_FLAGS_EXT]) & NTF_EXT_LOCKED_ENTRY)) {
        nl_set_err_msg(extack, "bridge: Cannot add FDB entry with \"locked\" flag set");
        return -EINVAL;
    }
    nlattr* nfea_tb[NFEA_MAX + 1];
    // Stays null if the attribute is missing, which fdb_add_entry tests for. nfea_tb is not filled
    // in that case and must not be used.
    nlattr** nfea = nullptr;
    if (tb[NDA_FDB_EXT_ATTRS]) {
        nlattr* attr = tb[NDA_FDB_EXT_ATTRS];
        if (!(attr->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg(extack, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        int err = nla_parse_nested(nfea_tb, NFEA_MAX, attr, br_nda_fdb_pol, extack);
        if (err)
            return err;
        nfea = nfea_tb;
    }
    net_bridge_vlan_group* vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
    if (vid) {
        const net_bridge_vlan* v = br_vlan_find(vg, vid);
        // The VLAN has to exist on the device and be in use there, or the request is refused
        // before the table is touched.
        if (!v || !br_vlan_should_use(v)) {
            pr_info("bridge: RTM_NEWNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
            return -EINVAL;
        }
        return __br_fdb_add(ndm, br, p, addr, nlh_flags, vid, nfea, extack);
    }
    // For a port in VLANs 10 and 20, a request without a VID adds the address for VLAN 0, 10 and
    // 20. If one of them fails, those added before it stay.
    int err = __br_fdb_add(ndm, br, p, addr, nlh_flags, 0, nfea, extack);
    if (err || !vg || !vg->num_vlans)
        return err;
    // Without a VID the entry goes into every VLAN of the device too.
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        err = __br_fdb_add(ndm, br, p, addr, nlh_flags, v->vid, nfea, extack);
        if (err)
            return err;
    }
    return 0;
}

int br_fdb_delete(neigh_msghdr*, nlattr*[], net_device* dev, const unsigned char* addr, u16 vid, netlink_ext_ack*)
{
    net_bridge_port* p = nullptr;
    net_bridge* br = fdb_target(dev, &p);
    if (!br) {
        pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
        return -EINVAL;
    }
    net_bridge_vlan_group* vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
    if (vid) {
        if (!br_vlan_find(vg, vid)) {
            pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
            return -EINVAL;
        }
        spin_bh_guard guard(&br->hash_lock);
        return __br_fdb_delete(br, p, addr, vid) ? 0 : -ENOENT;
    }
    // One lock covers the whole set, so no insertion comes in between. Without a VID it is a
    // success if at least one entry was removed.
    spin_bh_guard guard(&br->hash_lock);
    bool deleted = __br_fdb_delete(br, p, addr, 0);
    if (vg && vg->num_vlans) {
        net_bridge_vlan* v;
        list_for_each_entry(v, &vg->vlan_list, vlist) {
            if (br_vlan_should_use(v) && __br_fdb_delete(br, p, addr, v->vid))
                deleted = true;
        }
    }
    return deleted ? 0 : -ENOENT;
}

int br_fdb_delete_bulk(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, u16 vid, netlink_ext_ack* extack)
{
    net_bridge_port* port = nullptr;
    net_bridge* br = fdb_target(dev, &port);
    if (!br) {
        nl_set_err_msg(extack, "bridge: Device is not a bridge port");
        return -EINVAL;
    }
    // These two bits choose the device that handles the request and say nothing about the entries,
    // so they are not part of the filter.
    const u8 ndm_flags = ndm->ndm_flags & ~(NTF_SELF | NTF_MASTER);
    if (ndm_flags & (NTF_PROXY_ENTRY | NTF_IS_ROUTER)) {
        nl_set_err_msg(extack, "Unsupported fdb flush ndm flag bits set");
        return -EINVAL;
    }
    if (ndm->ndm_state & ~(NUD_PERMANENT | NUD_NO_RESOLVE)) {
        nl_set_err_msg(extack, "Unsupported fdb flush ndm state bits set");
        return -EINVAL;
    }
    auto map_state = [](u16 state) {
        unsigned long f = 0;
        if (state & NUD_PERMANENT)
            f |= 1ul << BR_FDB_LOCAL;
        if (state & NUD_NO_RESOLVE)
            f |= 1ul << BR_FDB_STATIC;
        return f;
    };
    auto map_flags = [](u8 flags) {
        unsigned long f = 0;
        if (flags & NTF_USE)
            f |= 1ul << BR_FDB_ADDED_BY_USER;
        if (flags & NTF_EXTERN_LEARNED)
            f |= 1ul << BR_FDB_ADDED_BY_EXT_LEARN;
        if (flags & NTF_HW_OFFLOADED)
            f |= 1ul << BR_FDB_OFFLOADED;
        if (flags & NTF_STICKY_ENTRY)
            f |= 1ul << BR_FDB_STICKY;
        return f;
    };
    net_bridge_fdb_flush_desc desc = {};
    // The values take effect together with a mask: br_fdb_flush looks at flags if flags_mask is
    // not zero, so state or flag bits sent without a mask attribute do not narrow the selection.
    desc.flags = map_state(ndm->ndm_state) | map_flags(ndm_flags);
    if (tb[NDA_NDM_STATE_MASK])
        desc.flags_mask |= map_state(nla_get_u16(tb[NDA_NDM_STATE_MASK]));
    if (tb[NDA_NDM_FLAGS_MASK])
        desc.flags_mask |= map_flags(nla_get_u8(tb[NDA_NDM_FLAGS_MASK]));
    if (tb[NDA_IFINDEX]) {
        const int ifidx = int(nla_get_u32(tb[NDA_IFINDEX]));
        net_device* pdev = __dev_get_by_index(dev_net(dev), ifidx);
        if (!pdev) {
            nl_set_err_msg(extack, "bridge: Unknown flush device ifindex");
            return -ENODEV;
        }
        if (!netif_is_bridge_master(pdev) && !netif_is_bridge_port(pdev)) {
            nl_set_err_msg(extack, "bridge: Flush device is not a bridge or bridge port");
            return -EINVAL;
        }
        if (netif_is_bridge_master(pdev) && pdev != br->dev) {
            nl_set_err_msg(extack, "bridge: Flush bridge device does not match target bridge device");
            return -EINVAL;
        }
        if (netif_is_bridge_port(pdev)) {
            net_bridge_port* pp = br_port_get_rtnl(pdev);
            if (!pp || pp->br != br) {
                nl_set_err_msg(extack, "bridge: Port belongs to a different bridge device");
                return -EINVAL;
            }
        }
        // The index is the bridge's or one of its ports'. The bridge's own index selects the
        // entries without a port, because fdb_dev returns the bridge device for those.
        desc.port_ifindex = ifidx;
    } else if (!netif_is_bridge_master(dev)) {
        // A request on a port flushes that port. On the bridge without an index the field stays 0,
        // and entries are not filtered by port.
        desc.port_ifindex = dev->ifindex;
    }
    desc.vlan_id = vid;
    br_fdb_flush(br, &desc);
    return 0;
}

int br_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int* idx)
{
    if (!netif_is_bridge_master(dev))
        return 0;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    int err = 0;
    if (!filter_dev) {
        err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
        if (err < 0)
            return err;
    }
    rcu_read_guard guard;
    net_bridge_fdb_entry* f;
    hlist_for_each_entry_rcu(f, &br->fdb_list, fdb_node) {
        // Entries already sent in earlier parts of the dump are counted but not filled in again.
        // When one does not fit, the break below leaves *idx at that entry, so the next part
        // starts with it.
        if (*idx < cb->args[2])
            goto skip;
        {
            net_bridge_port* dst = READ_ONCE(f->dst);
            if (filter_dev && (!dst || dst->dev != filter_dev)) {
                if (filter_dev != dev)
                    goto skip;
                // The bridge as filter also selects its own entries.
                if (dst)
                    goto skip;
            }
            // Without a filter the bridge lists its own entries alone; those behind a port are
            // listed with that port as the filter.
            if (!filter_dev && dst)
                goto skip;
            err = fdb_fill_info(skb, br, f, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                NLM_F_MULTI);
            if (err < 0)
                break;
        }
    skip:
        *idx += 1;
    }
    return err;
}

int br_fdb_get(sk_buff* skb, nlattr*[], net_device* dev, const unsigned char* addr, u16 vid, u32 portid, u32 seq,
               netlink_ext_ack* extack)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    // Held until the entry has been copied into skb, since it may be deleted and freed at the same
    // time.
    rcu_read_guard guard;
    net_bridge_fdb_entry* f = br_fdb_find_rcu(br, addr, vid);
    if (!f) {
        nl_set_err_msg(extack, "Fdb entry not found");
        return -ENOENT;
    }
    return fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, 0);
}

int br_fdb_external_learn_add(net_bridge* br, net_bridge_port* p, const unsigned char* addr, u16 vid, bool locked,
                              bool swdev_notify)
{
    // A locked entry needs a port, and one with BR_PORT_MAB set.
    if (locked && (!p || !(p->flags & BR_PORT_MAB)))
        return -EINVAL;
    spin_bh_guard guard(&br->hash_lock);
    net_bridge_fdb_entry* fdb = br_fdb_find(br, addr, vid);
    if (!fdb) {
        unsigned long flags = 1ul << BR_FDB_ADDED_BY_EXT_LEARN;
        // Here swdev_notify also tells who is asking: user space passes true and the switch driver
        // path false, so the user mark depends on it.
        if (swdev_notify)
            flags |= 1ul << BR_FDB_ADDED_BY_USER;
        if (!p)
            flags |= 1ul << BR_FDB_LOCAL;
        if (locked)
            flags |= 1ul << BR_FDB_LOCKED;
        fdb = fdb_create(br, p, addr, vid, flags);
        if (!fdb)
            return -ENOMEM;
        fdb_notify(br, fdb, RTM_NEWNEIGH, swdev_notify);
        return 0;
    }
    // A locked report may refresh an entry that is already locked on the same port. It may not
    // lock an open entry or pull one over from another port.
    if (locked && (!test_bit(BR_FDB_LOCKED, &fdb->flags) || READ_ONCE(fdb->dst) != p))
        return -EINVAL;
    bool modified = false;
    fdb->updated = jiffies;
    if (READ_ONCE(fdb->dst) != p) {
        WRITE_ONCE(fdb->dst, p);
        modified = true;
    }
    // If the entry was external before, this is a refresh that updates its time of use and sends
    // no message by itself. If not, the entry has changed its kind and listeners are told.
    if (test_and_set_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags))
        fdb->used = jiffies;
    else
        modified = true;
    if (locked != test_bit(BR_FDB_LOCKED, &fdb->flags)) {
        if (locked)
            set_bit(BR_FDB_LOCKED, &fdb->flags);
        else
            clear_bit(BR_FDB_LOCKED, &fdb->flags);
        modified = true;
    }
    if (swdev_notify)
        set_bit(BR_FDB_ADDED_BY_USER, &fdb->flags);
    if (!p)
        set_bit(BR_FDB_LOCAL, &fdb->flags);
    if (modified)
        fdb_notify(br, fdb, RTM_NEWNEIGH, swdev_notify);
    return 0;
}

int br_fdb_external_learn_del(net_bridge* br, net_bridge_port*, const unsigned char* addr, u16 vid,
                              bool swdev_notify)
{
    spin_bh_guard guard(&br->hash_lock);
    net_bridge_fdb_entry* fdb = br_fdb_find(br, addr, vid);
    // Entries without the external mark are not removed through this call and count as not found.
    // The port argument is not compared, since address and VLAN identify the entry.
    if (fdb && test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags)) {
        fdb_delete(br, fdb, swdev_notify);
        return 0;
    }
    return -ENOENT;
}

void br_fdb_offloaded_set(net_bridge* br, net_bridge_port*, const unsigned char* addr, u16 vid, bool offloaded)
{
    spin_bh_guard guard(&br->hash_lock);
    net_bridge_fdb_entry* fdb = br_fdb_find(br, addr, vid);
    // A missing entry is ignored, as it may be gone by the time the driver reports. Flipping the
    // bit is right because the test has shown that it differs from the wanted value.
    if (fdb && offloaded != test_bit(BR_FDB_OFFLOADED, &fdb->flags))
        change_bit(BR_FDB_OFFLOADED, &fdb->flags);
}

EXPORT_SYMBOL(br_fdb_clear_offload);
EXPORT_SYMBOL(br_fdb_find_port);

}  // namespace orvek
