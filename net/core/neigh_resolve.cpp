// Neighbour resolution: the state machine that starts resolution when a
// packet needs a link-layer address, queues packets meanwhile, probes
// through the family's operations, ages confirmed addresses and gives up
// after the configured probes; neigh_update; the output functions.
//
// Each step runs under the entry lock with bottom halves off; the family's
// solicit and error_report and the replay of queued packets run with it
// released. The state timer holds one reference while pending.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

#include "neigh_internal.h"

namespace orvek {

namespace {

// confirmed_at is kept within this many jiffies behind now.
constexpr unsigned long NEIGH_CONFIRMED_WINDOW = 2138843647ul;

// The floor of one jiffy keeps every deadline built from this value in the future, even when the
// configured interval is 0.
unsigned long neigh_retrans(const neighbour* n)
{
    unsigned long r = unsigned(neigh_var(n->params, NEIGH_VAR_RETRANS_TIME));
    return r > 1 ? r : 1;
}

// The total depends on the state. With 3 unicast, 0 app, 3 multicast and 0 multicast re-solicit
// probes, a RESOLVING entry may reach a count of 6 but a PROBING one only 3. __neigh_event_send
// starts the count at the unicast share, so a fresh resolution has 3 probes left of its 6.
int neigh_max_probes(const neighbour* n)
{
    const neigh_parms* p = n->params;
    return neigh_var(p, NEIGH_VAR_UCAST_SOLICIT) + neigh_var(p, NEIGH_VAR_APP_SOLICIT) +
           ((n->state & NUD_PROBING) ? neigh_var(p, NEIGH_VAR_MCAST_RESOLICIT)
                                     : neigh_var(p, NEIGH_VAR_MCAST_SOLICIT));
}

// Entered with the entry lock held (taken with bottom halves off when bh);
// leaves it released.
void neigh_probe(neighbour* neigh, bool bh)
{
    // The newest queued packet serves as the model for the probe. It is cloned because the
    // original stays on the queue and may be dropped or sent as soon as the lock is released; the
    // clone must be atomic since the lock is still held. With an empty queue or a failed clone,
    // solicit gets a null packet.
    sk_buff* skb = skb_peek_tail(&neigh->pending);
    if (skb)
        skb = skb_clone(skb, GFP_ATOMIC);
    if (bh)
        write_unlock_bh(&neigh->entry_lock);
    else
        write_unlock(&neigh->entry_lock);
    if (neigh->family_ops->solicit)
        neigh->family_ops->solicit(neigh, skb);
    // Counted after solicit, which therefore sees the number of earlier probes. Counting also
    // happens when the family has no solicit, so the entry still reaches its limit and fails.
    atomic_inc(&neigh->probe_count);
    if (skb)
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

// These two swap the function that senders call through output_fn. Senders read it with READ_ONCE
// and without the entry lock, hence the WRITE_ONCE.
void neigh_connect(neighbour* neigh) { WRITE_ONCE(neigh->output_fn, neigh->family_ops->connected_output); }
void neigh_suspect(neighbour* neigh) { WRITE_ONCE(neigh->output_fn, neigh->family_ops->output); }

// Builds the link header from the entry's address, retrying while it changes.
int neigh_build_header(neighbour* neigh, sk_buff* skb)
{
    net_device* dev = neigh->device;
    unsigned int seq;
    int err;
    do {
        // Back to the network header: a retry rebuilds from there.
        skb_pull(skb, unsigned(skb_network_offset(skb)));
        // ha_seq is written around the address copy in __neigh_update, so a header built from a
        // half-copied address is detected and built again.
        seq = read_seqbegin(&neigh->ha_seq);
        // A device without a create operation yields 0, which neigh_finish_output takes as
        // success: the packet goes out with no header added.
        err = dev->header_ops && dev->header_ops->create
                  ? dev->header_ops->create(skb, dev, u16(be16_to_cpu(skb->protocol)), neigh->ha, nullptr, skb->len)
                  : 0;
    } while (read_seqretry(&neigh->ha_seq, seq));
    return err;
}

// Consumes the packet either way. A negative err frees it and comes back as -EINVAL, whatever the
// original code was.
int neigh_finish_output(sk_buff* skb, int err)
{
    if (err >= 0)
        return dev_queue_xmit(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return -EINVAL;
}

// Entry lock held: the cached header, once, when the device can cache.
void neigh_hh_init(neighbour* n)
{
    net_device* dev = n->device;
    be16 prot = n->table->link_protocol;
    hh_cache* hh = &n->header_cache;
    // The lock is taken here, so the caller must not hold it already; neigh_resolve_output calls
    // in without it.
    write_lock_bh(&n->entry_lock);
    // Another sender may have filled it meanwhile.
    if (!hh->hh_len)
        dev->header_ops->cache(n, hh, u16(be16_to_cpu(prot)));
    write_unlock_bh(&n->entry_lock);
}

// Entered and left with the entry lock held, but the lock is dropped around each packet. The state
// is therefore tested again on each turn, and packets still queued once the entry stops being
// usable are purged rather than sent.
void neigh_replay_pending(neighbour* neigh)
{
    sk_buff* skb;
    while ((neigh->state & NUD_USABLE) && (skb = __skb_dequeue(&neigh->pending)) != nullptr) {
        neighbour* n1 = neigh;
        neighbour* looked_up = nullptr;
        write_unlock_bh(&neigh->entry_lock);
        {
            rcu_read_guard rcu;
            // The packet's own route may lead to a different next hop by now.
            dst_entry* dst = skb_dst(skb);
            if (dst && dst->validity != DST_OBSOLETE_DEAD && dst->family_ops->neigh_lookup) {
                looked_up = dst->family_ops->neigh_lookup(dst, skb, nullptr);
                if (looked_up)
                    n1 = looked_up;
            }
            // Sending goes through the chosen entry's own output function. If that is another,
            // still unresolved entry, the packet may simply be queued there, which is one reason
            // the lock of this entry cannot be held here.
            READ_ONCE(n1->output_fn)(n1, skb);
            if (looked_up)
                neigh_release(looked_up);
        }
        write_lock_bh(&neigh->entry_lock);
    }
    skb_queue_purge_reason(&neigh->pending, SKB_DROP_REASON_QUEUE_PURGE);
    neigh->queue_bytes = 0;
}

// Entry lock held: queues skb, dropping the oldest beyond the byte limit.
void neigh_queue_pending(neighbour* neigh, sk_buff* skb)
{
    unsigned int limit = unsigned(neigh_var(neigh->params, NEIGH_VAR_QUEUE_LEN_BYTES));
    // With a limit of 1000 and two packets of 400 queued, a new one of 300 would make 1100, so the
    // oldest goes and the total becomes 700. A packet larger than the whole limit empties the
    // queue and is then queued all the same, through the break.
    while (neigh->queue_bytes + skb->truesize > limit) {
        sk_buff* buff = __skb_dequeue(&neigh->pending);
        if (!buff)
            break;
        neigh->queue_bytes -= buff->truesize;
        kfree_skb_reason(buff, SKB_DROP_REASON_NEIGH_QUEUEFULL);
        NEIGH_CACHE_STAT_INC(neigh->table, unresolved_discards);
    }
    // The route may be attached without a reference, valid only in the sender's RCU section. The
    // queued packet outlives that section, so it needs a real one.
    skb_dst_force(skb);
    __skb_queue_tail(&neigh->pending, skb);
    neigh->queue_bytes += skb->truesize;
}

// The ARP table keys by the 32-bit address, 0 on loopback and
// point-to-point devices.
const void* neigh_xmit_key(int index, const void* addr, const net_device* dev, u32* buf)
{
    // Other tables use the caller's key as it is. For ARP the result points into buf, so it is
    // valid only as long as the caller's buffer.
    if (index != NEIGH_TBL_ARP)
        return addr;
    memcpy(buf, addr, sizeof(*buf));
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        *buf = 0;
    return buf;
}

// Under RCU: the entry without a reference.
neighbour* neigh_lookup_noref(neigh_table* tbl, const void* key, net_device* dev)
{
    // The result may be used only inside the RCU section in which it was found; a caller that
    // wants to keep it longer has to take a reference.
    neigh_hash_set* nht = rcu_dereference(tbl->hash_set);
    u32 hash = neigh_hash_bucket(tbl, nht, key, dev);
    for (neighbour* n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->chain_next))
        if (n->device == dev && tbl->key_equal(n, key))
            return n;
    return nullptr;
}

}  // namespace

// Callers hold the entry lock and come here with no timer pending, after neigh_del_timer where the
// old state could have had one.
void neigh_add_timer(neighbour* n, unsigned long when)
{
    // The timer's reference keeps the entry alive while it is pending.
    neigh_clone(n);
    unsigned long now = jiffies;
    // Jiffies are compared by signed difference, so a very old stamp would in time look like a
    // future one. A stamp outside the window, too old or ahead of now, is pulled to its far edge,
    // where it still counts as long past.
    if (!time_in_range(n->confirmed_at, now - NEIGH_CONFIRMED_WINDOW, now))
        n->confirmed_at = now - NEIGH_CONFIRMED_WINDOW;
    if (time_before(n->used_at, n->confirmed_at))
        n->used_at = n->confirmed_at;
    // A nonzero result means the timer was already pending and already had its reference, so the
    // one taken above is surplus.
    if (unlikely(mod_timer(&n->state_timer, when))) {
        pr_warn("NEIGH: BUG, double timer add, state is %x\n", n->state);
        dump_stack();
    }
}

// Call this before changing the state, because the test reads the state the timer was armed under.
// The reference is dropped only if a pending timer was really removed; a handler that has already
// started drops that reference itself.
bool neigh_del_timer(neighbour* n)
{
    if ((n->state & NUD_TIMED) && timer_delete(&n->state_timer)) {
        neigh_release(n);
        return true;
    }
    return false;
}

// Entered and left with the entry lock held. bh must match how the caller took it: false from the
// timer handler, true from __neigh_update.
void neigh_invalidate(neighbour* neigh, bool bh)
{
    NEIGH_CACHE_STAT_INC(neigh->table, res_failed);
    neigh->updated_at = jiffies;
    sk_buff* skb;
    // error_report runs unlocked, so the entry may leave NUD_UNREACHABLE meanwhile. The loop then
    // stops and the purge below takes what is left.
    while (neigh->state == NUD_UNREACHABLE && (skb = __skb_dequeue(&neigh->pending)) != nullptr) {
        if (bh)
            write_unlock_bh(&neigh->entry_lock);
        else
            write_unlock(&neigh->entry_lock);
        neigh->family_ops->error_report(neigh, skb);
        if (bh)
            write_lock_bh(&neigh->entry_lock);
        else
            write_lock(&neigh->entry_lock);
    }
    skb_queue_purge_reason(&neigh->pending, SKB_DROP_REASON_QUEUE_PURGE);
    neigh->queue_bytes = 0;
}

void neigh_update_notify(neighbour* neigh, u32 nlmsg_pid)
{
    call_netevent_notifiers(NETEV_NEIGH_UPDATE, neigh);
    __neigh_notify(neigh, RTM_NEWNEIGH, 0, nlmsg_pid);
}

// The handler owns the reference of the timer that fired and drops it at the end. It first picks
// the new state and deadline, then checks the probe limit, then arms the timer and probes.
void neigh_timer_handler(timer* t)
{
    neighbour* neigh = owner_of<&neighbour::state_timer>(t);
    unsigned long next;
    unsigned long now = jiffies;
    bool notify = false;

    write_lock(&neigh->entry_lock);
    unsigned state = neigh->state;
    // The state may have changed between the timer firing and the lock being taken; an entry that
    // no longer needs a timer only loses the reference.
    if (!(state & NUD_TIMED))
        goto out;
    {
        const neigh_parms* p = neigh->params;
        unsigned long delay_probe = unsigned(neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME));
        // Take confirmed_at 1000, reachable_jiffies 500 and a delay of 100. At 1400 the entry
        // stays confirmed and the timer is set for 1500. At 1600 with used_at 1550 it is still in
        // use (1600 <= 1650) and moves to WAITING until 1700; with used_at 1200 it becomes AGED.
        if (state & NUD_CONFIRMED) {
            if (time_before_eq(now, neigh->confirmed_at + unsigned(p->reachable_jiffies))) {
                next = neigh->confirmed_at + unsigned(p->reachable_jiffies);
            } else if (time_before_eq(now, neigh->used_at + delay_probe)) {
                WRITE_ONCE(neigh->state, NUD_WAITING);
                neigh->updated_at = jiffies;
                neigh_suspect(neigh);
                next = now + delay_probe;
            } else {
                WRITE_ONCE(neigh->state, NUD_AGED);
                neigh->updated_at = jiffies;
                neigh_suspect(neigh);
                notify = true;
                next = now + neigh_retrans(neigh);
            }
        } else if (state & NUD_WAITING) {
            // A confirmation that arrived during the wait has moved confirmed_at forward, so the
            // entry returns to CONFIRMED without a single probe. Otherwise active probing begins
            // with a count of zero.
            if (time_before_eq(now, neigh->confirmed_at + delay_probe)) {
                WRITE_ONCE(neigh->state, NUD_CONFIRMED);
                neigh->updated_at = jiffies;
                neigh_connect(neigh);
                notify = true;
                next = neigh->confirmed_at + unsigned(p->reachable_jiffies);
            } else {
                WRITE_ONCE(neigh->state, NUD_PROBING);
                neigh->updated_at = jiffies;
                atomic_set(&neigh->probe_count, 0);
                notify = true;
                next = now + neigh_retrans(neigh);
            }
        } else {
            // RESOLVING or PROBING.
            next = now + neigh_retrans(neigh);
        }
        // Tested against the state just chosen, so an entry that has entered PROBING with a limit
        // of 0 fails at once, before any probe is sent.
        if ((neigh->state & (NUD_RESOLVING | NUD_PROBING)) &&
            atomic_read(&neigh->probe_count) >= neigh_max_probes(neigh)) {
            WRITE_ONCE(neigh->state, NUD_UNREACHABLE);
            notify = true;
            neigh_invalidate(neigh, false);
            // neigh_invalidate returns with the lock held again, so the normal unlock applies. The
            // timer is not armed any more.
            goto out;
        }
        if (neigh->state & NUD_TIMED) {
            // A deadline computed from old stamps can already have passed; at least one jiffy
            // ahead stops the handler from firing again immediately.
            if (time_before(next, jiffies + 1))
                next = jiffies + 1;
            // A zero result means the timer was idle and is now newly armed, so it needs its own
            // reference. If someone armed it while the handler waited for the lock, that reference
            // exists already.
            if (!mod_timer(&neigh->state_timer, next))
                neigh_clone(neigh);
        }
        if (neigh->state & (NUD_RESOLVING | NUD_PROBING)) {
            // neigh_probe releases the entry lock itself, hence the jump past the unlock.
            neigh_probe(neigh, false);
            goto unlocked;
        }
    }
out:
    write_unlock(&neigh->entry_lock);
unlocked:
    // Notifiers run only after the entry lock is released; the reference still held keeps the
    // entry alive for them.
    if (notify)
        neigh_update_notify(neigh, 0);
    neigh_release(neigh);
}

// Returns 0 when the caller may send skb now, with the address the entry has, and 1 when the
// packet was queued or freed here and must not be touched again. skb may be null, as in
// neigh_managed_work, which only wants resolution started.
int __neigh_event_send(neighbour* neigh, sk_buff* skb, bool immediate_ok)
{
    bool immediate_probe = false;
    write_lock_bh(&neigh->entry_lock);
    int rc = 0;
    if (neigh->state & NUD_SEND_NOW)
        goto out_unlock_bh;
    if (neigh->is_dead)
        goto out_dead;
    // Neither ready to send, nor aged, nor already resolving: resolution starts from scratch.
    if (!(neigh->state & (NUD_AGED | NUD_RESOLVING))) {
        const neigh_parms* p = neigh->params;
        // Unicast probes are left out of this test since a new resolution skips them. With no
        // multicast or app probes configured nothing could ever be asked, so the entry fails right
        // away.
        if (neigh_var(p, NEIGH_VAR_MCAST_SOLICIT) + neigh_var(p, NEIGH_VAR_APP_SOLICIT)) {
            // Starting at the unicast share uses up those probes in advance, leaving the app and
            // multicast ones.
            atomic_set(&neigh->probe_count, neigh_var(p, NEIGH_VAR_UCAST_SOLICIT));
            neigh_del_timer(neigh);
            WRITE_ONCE(neigh->state, NUD_RESOLVING);
            neigh->updated_at = jiffies;
            unsigned long next;
            // Without immediate_ok the first probe is left to the timer on the next jiffy, so
            // solicit does not run in the caller's context. With it, the probe is sent below and
            // the timer covers the retry.
            if (!immediate_ok) {
                next = jiffies + 1;
            } else {
                immediate_probe = true;
                next = jiffies + neigh_retrans(neigh);
            }
            neigh_add_timer(neigh, next);
        } else {
            WRITE_ONCE(neigh->state, NUD_UNREACHABLE);
            neigh->updated_at = jiffies;
            write_unlock_bh(&neigh->entry_lock);
            kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
            return 1;
        }
    } else if (neigh->state & NUD_AGED) {
        // An aged address is still used: rc stays 0 and the packet goes out. The timer gives a
        // confirmation the delay time to arrive before probing begins.
        neigh_del_timer(neigh);
        WRITE_ONCE(neigh->state, NUD_WAITING);
        neigh->updated_at = jiffies;
        neigh_add_timer(neigh, jiffies + unsigned(neigh_var(neigh->params, NEIGH_VAR_DELAY_PROBE_TIME)));
    }
    if (neigh->state == NUD_RESOLVING) {
        if (skb)
            neigh_queue_pending(neigh, skb);
        rc = 1;
    }
out_unlock_bh:
    // The packet was queued above, so neigh_probe finds it at the tail and models the first probe
    // on it. Exactly one of the two branches releases the lock, since neigh_probe does so itself.
    if (immediate_probe) {
        neigh_probe(neigh, true);
    } else {
        write_unlock_bh(&neigh->entry_lock);
    }
    return rc;

// A dead entry never starts resolving, but one that is aged still holds an address and lets the
// packet through; otherwise the packet is dropped.
out_dead:
    if (neigh->state & NUD_AGED)
        goto out_unlock_bh;
    write_unlock_bh(&neigh->entry_lock);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_DEAD);
    return 1;
}

// Applies a new address and state under the entry lock, then updates the lists and notifies once
// it is released. A null lladdr means keep the present address. From the address checks onward,
// addr pointing at neigh->ha itself means no change, so the later comparisons are of pointers, not
// of bytes.
int __neigh_update(neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                   netlink_ext_ack* extack)
{
    bool gc_update = false, managed_update = false;
    bool update_isrouter = false;
    bool notify = false;
    int err = 0;
    net_device* dev = neigh->device;
    const u8* addr = lladdr;

    write_lock_bh(&neigh->entry_lock);
    u8 old = neigh->state;
    if (neigh->is_dead) {
        nl_set_err_msg(extack, "Neighbor entry is now dead");
        write_unlock_bh(&neigh->entry_lock);
        return -EPERM;
    }
    // Permanent and no-resolve entries yield only to an administrative update. The lock is already
    // released, so the jump skips the unlock, and no list or notify flag is set yet.
    if (!(flags & NEIGH_UPD_ADMIN) && (old & (NUD_NO_RESOLVE | NUD_PERMANENT))) {
        err = -EPERM;
        write_unlock_bh(&neigh->entry_lock);
        goto out_lists;
    }
    // These two marks follow the flags exactly: an administrative update that leaves a flag out
    // clears the mark. Flipping either has to move the entry on the matching list, which is done
    // after the unlock.
    if (flags & NEIGH_UPD_ADMIN) {
        bool ext = flags & NEIGH_UPD_EXT_LEARNED, was_ext = neigh->ntf_flags & NTF_EXTERN_LEARNED;
        bool mng = flags & NEIGH_UPD_MANAGED, was_mng = neigh->ntf_flags & NTF_MANAGED_ENTRY;
        if (ext != was_ext) {
            neigh->ntf_flags = ext ? neigh->ntf_flags | NTF_EXTERN_LEARNED : neigh->ntf_flags & ~NTF_EXTERN_LEARNED;
            notify = gc_update = true;
        }
        if (mng != was_mng) {
            neigh->ntf_flags = mng ? neigh->ntf_flags | NTF_MANAGED_ENTRY : neigh->ntf_flags & ~NTF_MANAGED_ENTRY;
            notify = managed_update = true;
        }
    }
    if (flags & (NEIGH_UPD_USE | NEIGH_UPD_MANAGED)) {
        // Only the permanent bit is removed; address and timer stay as they are. If the bit was
        // set, the comparison of new_state with old after the unlock refreshes the gc list.
        new_state = old & u8(~NUD_PERMANENT);
        WRITE_ONCE(neigh->state, new_state);
        err = 0;
        goto out;
    }
    // The entry is losing its address or giving up. The timer goes first, while the state still
    // shows whether there was one, and senders move off the connected path.
    if (!(new_state & NUD_USABLE)) {
        neigh_del_timer(neigh);
        if (old & NUD_SETTLED)
            neigh_suspect(neigh);
        WRITE_ONCE(neigh->state, new_state);
        err = 0;
        notify = notify || (old & NUD_USABLE);
        // Resolution was under way, so packets may be waiting; neigh_invalidate reports each as
        // failed instead of leaving it queued.
        if ((old & (NUD_RESOLVING | NUD_PROBING)) && (new_state & NUD_UNREACHABLE)) {
            neigh_invalidate(neigh, true);
            notify = true;
        }
        goto out;
    }

    if (!dev->addr_len) {
        addr = neigh->ha;  // no resolution on this device
    } else if (lladdr) {
        // Equal bytes are replaced by the entry's own pointer, so a repeated address does not
        // count as a change below.
        if ((old & NUD_USABLE) && !memcmp(lladdr, neigh->ha, dev->addr_len))
            addr = neigh->ha;
    } else {
        err = -EINVAL;
        if (!(old & NUD_USABLE)) {
            nl_set_err_msg(extack, "No link layer address given");
            goto out;
        }
        addr = neigh->ha;
    }

    // Stamped before the override rules, so the time moves forward even when they go on to refuse
    // the offered address.
    if (new_state & NUD_SETTLED)
        neigh->confirmed_at = jiffies;

    err = 0;
    update_isrouter = flags & NEIGH_UPD_OVERRIDE_ROUTER;
    if (old & NUD_USABLE) {
        // A different address without the override flag is refused. For a settled entry holding A
        // that is offered B, the weak flag keeps A but marks it AGED, so the next use has it
        // checked; without that flag, state and address both stay.
        if (addr != neigh->ha && !(flags & NEIGH_UPD_OVERRIDE)) {
            update_isrouter = false;
            if ((flags & NEIGH_UPD_WEAK_OVERRIDE) && (old & NUD_SETTLED)) {
                addr = neigh->ha;
                new_state = NUD_AGED;
            } else {
                goto out;
            }
        } else if (addr == neigh->ha && new_state == NUD_AGED && !(flags & NEIGH_UPD_ADMIN)) {
            new_state = old;
        }
    }

    if (new_state != old || addr != neigh->ha)
        neigh->updated_at = jiffies;

    if (new_state != old) {
        // The old timer must go before the new state is written, because neigh_del_timer looks at
        // the old one. CONFIRMED is next examined after reachable_jiffies; the other timed states
        // get a deadline of now, so the handler runs almost at once.
        neigh_del_timer(neigh);
        if (new_state & NUD_PROBING)
            atomic_set(&neigh->probe_count, 0);
        if (new_state & NUD_TIMED)
            neigh_add_timer(neigh,
                            jiffies + ((new_state & NUD_CONFIRMED) ? unsigned(neigh->params->reachable_jiffies) : 0));
        WRITE_ONCE(neigh->state, new_state);
        notify = true;
    }

    if (addr != neigh->ha) {
        // Readers of ha in neigh_build_header retry on this sequence. The cached header holds a
        // copy of the address and has its own lock, which neigh_hh_output reads under, so both
        // must be rewritten.
        write_seqlock(&neigh->ha_seq);
        memcpy(&neigh->ha, addr, dev->addr_len);
        write_sequnlock(&neigh->ha_seq);
        hh_cache* hh = &neigh->header_cache;
        if (READ_ONCE(hh->hh_len) && dev->header_ops && dev->header_ops->cache_update) {
            local_bh_disable();
            write_seqlock(&hh->hh_lock);
            dev->header_ops->cache_update(hh, dev, neigh->ha);
            write_sequnlock(&hh->hh_lock);
            local_bh_enable();
        }
        // A changed address that nobody confirmed must not inherit the old one's confirmation.
        // With a base time of 3000 the stamp is put 6000 jiffies back.
        if (!(new_state & NUD_SETTLED))
            neigh->confirmed_at = jiffies - (unsigned long)(neigh_var(neigh->params, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);
        notify = true;
    }
    // With the state unchanged, the output function is already right and no queue has become
    // sendable.
    if (new_state == old)
        goto out;
    if (new_state & NUD_SETTLED)
        neigh_connect(neigh);
    else
        neigh_suspect(neigh);
    // Packets wait only while there is no usable address, so only this transition has some to
    // send. Replay drops the lock on the way; output_fn was set first so that the packets take the
    // new path.
    if (!(old & NUD_USABLE))
        neigh_replay_pending(neigh);
out:
    if (update_isrouter) {
        u32 nf = (flags & NEIGH_UPD_ROUTER) ? neigh->ntf_flags | NTF_IS_ROUTER : neigh->ntf_flags & ~NTF_IS_ROUTER;
        if (nf != neigh->ntf_flags) {
            neigh->ntf_flags = nf;
            notify = true;
        }
    }
    write_unlock_bh(&neigh->entry_lock);
    // Gc list membership is refreshed when the entry gains or loses permanence, or its externally
    // learned mark flips. This runs after the entry lock is released.
    if (((new_state ^ old) & NUD_PERMANENT) || gc_update)
        neigh_update_gc_list(neigh);
out_lists:
    if (managed_update)
        neigh_update_managed_list(neigh);
    if (notify)
        neigh_update_notify(neigh, nlmsg_pid);
    return err;
}

int neigh_update(neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
    return __neigh_update(neigh, lladdr, new_state, flags, nlmsg_pid, nullptr);
}

// No lock is taken here, so the caller must hold the entry lock. The count starts at its limit:
// the entry waits one retransmit interval in RESOLVING for an answer, and if none came the timer
// handler returns it to NUD_UNREACHABLE without calling solicit.
void __neigh_set_probe_once(neighbour* neigh)
{
    if (neigh->is_dead)
        return;
    neigh->updated_at = jiffies;
    if (!(neigh->state & NUD_UNREACHABLE))
        return;
    WRITE_ONCE(neigh->state, NUD_RESOLVING);
    atomic_set(&neigh->probe_count, neigh_max_probes(neigh));
    neigh_add_timer(neigh, jiffies + neigh_retrans(neigh));
}

// Records the sender of a solicitation as AGED: the address is usable but not confirmed. An
// unknown sender gets an entry only if it gave an address or the device needs none. A non-null
// result carries a reference for the caller to release.
neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev)
{
    neighbour* neigh = neigh_lookup(tbl, saddr, dev);
    if (!neigh && (lladdr || !dev->addr_len)) {
        neigh = __neigh_create(tbl, saddr, dev, true);
        if (IS_ERR(neigh))
            neigh = nullptr;
    }
    if (neigh)
        neigh_update(neigh, lladdr, NUD_AGED, NEIGH_UPD_OVERRIDE, 0);
    return neigh;
}

void neigh_managed_work(work_struct* work)
{
    neigh_table* tbl = owner_of<&neigh_table::managed_probe_work>(to_delayed_work(work));
    write_lock_bh(&tbl->table_lock);
    neighbour* neigh;
    list_for_each_entry (neigh, &tbl->managed_set, managed_link) {
        // Refreshing the use time makes the timer handler treat the entry as busy, so it passes
        // from CONFIRMED to WAITING and gets checked rather than left to age.
        WRITE_ONCE(neigh->used_at, jiffies);
        // False keeps solicit from running here, under the table lock; the entry's timer sends the
        // first probe.
        if (!(READ_ONCE(neigh->state) & NUD_SEND_NOW))
            __neigh_event_send(neigh, nullptr, false);
    }
    queue_delayed_work(system_power_efficient_wq, &tbl->managed_probe_work,
                       unsigned(neigh_var(&tbl->defaults, NEIGH_VAR_INTERVAL_PROBE_TIME_MS)));
    write_unlock_bh(&tbl->table_lock);
}

// ---- Output ----

int neigh_blackhole(neighbour*, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return -ENETDOWN;
}

int neigh_resolve_output(neighbour* neigh, sk_buff* skb)
{
    // A nonzero result means the packet is no longer ours, having been queued or dropped, and the
    // sender is told 0.
    if (neigh_use_entry(neigh, skb, true))
        return 0;
    net_device* dev = neigh->device;
    // The header cache is filled on the first send that gets this far. This unlocked test only
    // avoids the lock; neigh_hh_init checks again under it.
    if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(neigh->header_cache.hh_len))
        neigh_hh_init(neigh);
    return neigh_finish_output(skb, neigh_build_header(neigh, skb));
}

// Makes no neigh_use_entry call, so sending this way neither starts nor advances resolution.
int neigh_connected_output(neighbour* neigh, sk_buff* skb)
{
    return neigh_finish_output(skb, neigh_build_header(neigh, skb));
}

int neigh_direct_output(neighbour*, sk_buff* skb) { return dev_queue_xmit(skb); }

// Copies the cached header in one aligned block ending at skb->data, then exposes only its real
// length. If HH_DATA_MOD is 16, a 14-byte Ethernet header is copied as 16 bytes, with 2 bytes of
// padding in front, and skb_push takes 14.
int neigh_hh_output(const hh_cache* hh, sk_buff* skb)
{
    unsigned int hh_alen = 0;
    unsigned int seq;
    unsigned int hh_len;
    do {
        seq = read_seqbegin(&hh->hh_lock);
        hh_len = READ_ONCE(hh->hh_len);
        if (likely(hh_len <= HH_DATA_MOD)) {
            hh_alen = HH_DATA_MOD;
            // The usual Ethernet header: a fixed-size copy, in line.
            if (likely(skb_headroom(skb) >= HH_DATA_MOD))
                __builtin_memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
        } else {
            hh_alen = hh_data_align(hh_len);
            if (likely(skb_headroom(skb) >= hh_alen))
                memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqretry(&hh->hh_lock, seq));
    // Headroom must hold the aligned block, not just the header. When it is too small the copy was
    // skipped in the loop, so the packet is dropped here instead of going out with a garbage
    // header.
    if (WARN_ON_ONCE(skb_headroom(skb) < hh_alen)) {
        kfree_skb(skb);
        return 1;
    }
    skb_push(skb, hh_len);
    return dev_queue_xmit(skb);
}

int neigh_xmit(int index, net_device* dev, const void* addr, sk_buff* skb)
{
    int err = -EAFNOSUPPORT;
    if (likely(index >= 0 && index < NEIGH_TBL_SLOTS)) {
        neigh_table* tbl = READ_ONCE(neigh_tables[index]);
        if (!tbl)
            goto out_kfree_skb;
        // The entry is looked up or created without a reference, so this section has to last until
        // its output function has returned.
        rcu_read_guard rcu;
        u32 key_buf;
        const void* key = neigh_xmit_key(index, addr, dev, &key_buf);
        neighbour* neigh = neigh_lookup_noref(tbl, key, dev);
        if (!neigh)
            neigh = __neigh_create(tbl, key, dev, false);
        err = PTR_ERR_OR_ZERO(neigh);
        if (IS_ERR(neigh))
            goto out_kfree_skb;
        err = READ_ONCE(neigh->output_fn)(neigh, skb);
    } else if (index == NEIGH_TBL_LINK) {
        err = dev->header_ops && dev->header_ops->create
                  ? dev->header_ops->create(skb, dev, u16(be16_to_cpu(skb->protocol)), addr, nullptr, skb->len)
                  : 0;
        if (err < 0)
            goto out_kfree_skb;
        err = dev_queue_xmit(skb);
    }
    return err;
out_kfree_skb:
    kfree_skb(skb);
    return err;
}

}  // namespace orvek
