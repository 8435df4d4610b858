// Netfilter queueing: handing a packet to the queue handler from the hook
// walk, and resuming the walk when the handler gives its verdict.
//
// Locking: the handler pointer is read under RCU. A queued entry holds
// references on its devices and socket until it is freed.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/inet_hashtables.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_queue.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Parks a packet with a registered handler and later continues its hook walk. nf_queue wraps the
// packet, a copy of the hook state and the hook index in an entry and passes it to the handler's
// outfn. nf_reinject takes the entry back with a verdict, walks the remaining hooks and then
// delivers, drops or queues the packet again. The entry holds references because the packet
// outlives the read section it was queued in.
constinit const nf_queue_handler* queue_handler = nullptr;

constexpr unsigned IPV4_ROUTE_KEY_SIZE = 16;
constexpr unsigned IPV6_ROUTE_KEY_SIZE = 36;

void nf_queue_sock_put(struct sock* sk) { sock_put(sk); }

// The local-output route keys of an IPv4 or IPv6 packet.
void nf_queue_save_route_keys(nf_queue_entry* entry)
{
    // Only locally sent packets get keys; otherwise the area stays zero from kzalloc. Offsets 12
    // and 16 are the IPv4 source and destination, 8 and 24 the IPv6 ones. The IPv6 key is 16 + 16
    // + 4 = 36 bytes.
    sk_buff* skb = entry->skb;
    const u8* nh = skb_network_header(skb);
    if (entry->state.hook != NF_INET_LOCAL_OUT)
        return;
    if (entry->state.pf == NFPROTO_IPV4) {
        ip_rt_info rt;
        memcpy(&rt.daddr, nh + 16, 4);
        memcpy(&rt.saddr, nh + 12, 4);
        rt.tos = nh[1];
        rt.mark = skb->mark;
        memcpy(entry->route_key, &rt, IPV4_ROUTE_KEY_SIZE);
    } else if (entry->state.pf == NFPROTO_IPV6) {
        memcpy(entry->route_key, nh + 24, 16);
        memcpy(entry->route_key + 16, nh + 8, 16);
        memcpy(entry->route_key + 32, &skb->mark, 4);
    }
}

int __nf_queue(sk_buff* skb, const nf_hook_state* state, unsigned int index, unsigned int queuenum)
{
    const nf_queue_handler* qh = rcu_dereference(queue_handler);
    if (!qh)
        return -ESRCH;
    // A socket attached without a reference by early demultiplexing must
    // be held while the packet waits.
    if (skb->destructor == sock_pfree && skb->sk && sk_fullsock(skb->sk) && sock_flag(skb->sk, SOCK_RCU_FREE)) {
        if (!refcount_inc_not_zero(&skb->sk->sk_refcnt))
            return -ENOTCONN;
        // This destructor drops the reference just taken when the packet lets go of the socket.
        skb->destructor = sock_edemux;
    }
    unsigned int route_key_size = 0;
    if (state->pf == NFPROTO_IPV4)
        route_key_size = IPV4_ROUTE_KEY_SIZE;
    else if (state->pf == NFPROTO_IPV6)
        route_key_size = IPV6_ROUTE_KEY_SIZE;
    nf_queue_entry* entry =
        static_cast<nf_queue_entry*>(kzalloc(sizeof(nf_queue_entry) + route_key_size, GFP_ATOMIC));
    if (!entry)
        return -ENOMEM;
    // The packet may carry a route that only RCU keeps alive; waiting in a queue needs a real
    // reference.
    if (skb_dst(skb) && !skb_dst_force(skb)) {
        kfree(entry);
        return -ENETDOWN;
    }
    entry->skb = skb;
    entry->state = *state;
    entry->hook_index = index;
    entry->size = u16(sizeof(*entry) + route_key_size);
    entry->skb_dev = skb->dev;
    // No bridge extension exists on a buffer here, so there are no ports.
    if (!nf_queue_entry_get_refs(entry)) {
        kfree(entry);
        return -ENOTCONN;
    }
    nf_queue_save_route_keys(entry);
    // On success the handler owns the entry until it gives a verdict. On failure the entry is
    // freed here, but the packet stays with the caller.
    int status = qh->outfn(entry, queuenum);
    if (status < 0) {
        nf_queue_entry_free(entry);
        return status;
    }
    return 0;
}

}  // namespace

void nf_register_queue_handler(const nf_queue_handler* qh)
{
    WARN_ON(rcu_dereference(queue_handler));
    rcu_assign_pointer(queue_handler, qh);
}

void nf_unregister_queue_handler()
{
    // Does not wait for readers, so a grace period must pass before the handler may be freed.
    RCU_INIT_POINTER(queue_handler, static_cast<const nf_queue_handler*>(nullptr));
}

bool nf_queue_entry_get_refs(nf_queue_entry* entry)
{
    nf_hook_state* state = &entry->state;
    // The socket comes first because it is the only step that can fail: on false nothing is held,
    // and the caller can use plain kfree.
    if (state->sk && !refcount_inc_not_zero(&state->sk->sk_refcnt))
        return false;
    if (state->in)
        dev_hold(state->in);
    if (state->out)
        dev_hold(state->out);
    if (entry->skb_dev)
        dev_hold(entry->skb_dev);
    if (entry->physin)
        dev_hold(entry->physin);
    if (entry->physout)
        dev_hold(entry->physout);
    return true;
}

// Releases the references and the entry, but not the packet.
void nf_queue_entry_free(nf_queue_entry* entry)
{
    nf_hook_state* state = &entry->state;
    if (state->in)
        dev_put(state->in);
    if (state->out)
        dev_put(state->out);
    if (state->sk)
        nf_queue_sock_put(state->sk);
    if (entry->skb_dev)
        dev_put(entry->skb_dev);
    if (entry->physin)
        dev_put(entry->physin);
    if (entry->physout)
        dev_put(entry->physout);
    kfree(entry);
}

int nf_queue(sk_buff* skb, nf_hook_state* state, unsigned int index, unsigned int verdict)
{
    // The queue number sits above the verdict bits: (5 << NF_VERDICT_QBITS) | NF_QUEUE selects
    // queue 5.
    int ret = __nf_queue(skb, state, index, verdict >> NF_VERDICT_QBITS);
    if (ret < 0) {
        // Returning 1 leaves the packet with the caller, which goes on as if the hook had accepted
        // it. Other failures free the packet and return 0, as success does, so the caller must not
        // touch it again.
        if (ret == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
            return 1;
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
    return 0;
}

void nf_queue_nf_hook_drop(struct net* net)
{
    rcu_read_lock();
    const nf_queue_handler* qh = rcu_dereference(queue_handler);
    if (qh)
        qh->nf_hook_drop(net);
    rcu_read_unlock();
}

namespace {

// Runs the hooks after index; the verdict that stopped the walk (accept
// at the end) with *index at the hook that gave it.
unsigned int nf_iterate(sk_buff* skb, nf_hook_state* state, const nf_hook_entries* hooks, unsigned int* index)
{
    unsigned int verdict = NF_ACCEPT;
    // The walk starts at *index itself, so a caller resuming after a hook must step past it first.
    unsigned int i = *index;
    while (i < hooks->num_hook_entries) {
        const nf_hook_entry* hook = &hooks->hooks[i];
        do {
            verdict = unsigned(nf_hook_entry_hookfn(hook, skb, state));
        } while (verdict == NF_REPEAT);
        if (verdict != NF_ACCEPT) {
            *index = i;
            return verdict;
        }
        i++;
    }
    *index = i;
    return NF_ACCEPT;
}

const nf_hook_entries* nf_hook_entries_head(struct net* net, u8 pf, u8 hooknum)
{
    switch (pf) {
    case NFPROTO_BRIDGE:
    case NFPROTO_IPV4:
    case NFPROTO_IPV6:
        return nf_hook_entries_head_rcu(net, pf, hooknum);
    default:
        WARN_ON_ONCE(1);
        return nullptr;
    }
}

}  // namespace

void nf_reinject(nf_queue_entry* entry, unsigned int verdict)
{
    sk_buff* skb = entry->skb;
    nf_hook_state* state = &entry->state;
    rcu_read_lock();
    const nf_hook_entries* hooks = nf_hook_entries_head(state->net, state->pf, state->hook);
    unsigned int i = entry->hook_index;
    if (WARN_ON_ONCE(!hooks || i >= hooks->num_hook_entries)) {
        // The hooks changed while the packet was away.
        rcu_read_unlock();
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        nf_queue_entry_free(entry);
        return;
    }
    const nf_hook_entry* hook_entry = &hooks->hooks[i];
    // The hook that queued the packet is run once more, and its new verdict replaces the
    // handler's.
    if (verdict == NF_REPEAT)
        verdict = unsigned(nf_hook_entry_hookfn(hook_entry, skb, state));
    if (verdict == NF_ACCEPT) {
        if (nf_reroute(skb, entry) < 0)
            verdict = NF_DROP;
    }
next_hook:
    if (verdict == NF_ACCEPT) {
        i++;
        verdict = nf_iterate(skb, state, hooks, &i);
    }
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
        // The entry is still held here, so the devices and socket in its state stay valid during
        // okfn.
        local_bh_disable();
        entry->state.okfn(entry->state.net, entry->state.sk, skb);
        local_bh_enable();
        break;
    case NF_QUEUE: {
        int err = nf_queue(skb, state, i, verdict);
        if (err == 1) {
            // The code at next_hook only moves on for NF_ACCEPT, so the queue verdict must be
            // replaced before the jump.
            verdict = NF_ACCEPT;
            goto next_hook;
        }
        break;
    }
    case NF_STOLEN:
        break;
    default:
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        break;
    }
    rcu_read_unlock();
    // Freed last because okfn and nf_queue use the entry's state; a packet queued again has a new
    // entry with its own references.
    nf_queue_entry_free(entry);
}

}  // namespace orvek
