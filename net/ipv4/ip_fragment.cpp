// IPv4 reassembly on the fragment queue engine: one directory per
// namespace with its four sysctls, queues keyed by (source, destination,
// defrag user, L3 master, identification, protocol), the reorder-distance
// check against the source's inet peer, the expiry with its ICMP time
// exceeded and the packet-socket entry point.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/inet_frag.h>
#include <orvek/inetpeer.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/jhash.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

namespace orvek {

// Each fragment goes through ip_defrag, which finds the queue for its key and adds it under the
// queue's lock, inside an RCU read section. A result of 0 means skb has become the whole datagram;
// with any other result the caller has lost the skb. A queue ends by completion, by a fragment
// that contradicts earlier ones, or by its timer in ip_expire. Code that kills a queue counts the
// references to give up in refs, and they are dropped after the lock is released. ipfrag_init has
// to run first, as it fills in the callbacks and hash parameters.
static_assert(sizeof(ip4_skb_cb) <= FRAG_CB_PROTO_SIZE);

namespace {

inet_frags ip4_frags;

// Read by nothing: kept for the sysctl's sake.
int sysctl_ipfrag_secret_interval_unused;
ctl_table_header* ip4_frags_global_hdr;

inline bool is_ipv4_proto(be16 proto) { return be16_to_cpu(proto) == ETH_P_IP; }

unsigned int ip_hdrlen(const sk_buff* skb) { return iph_ihl(ip_hdr(skb)) * 4; }

ip4_frag_queue* to_ip4q(inet_frag_queue* q) { return container_of(q, ip4_frag_queue, q); }

// Gives each of the four ECN codepoints a bit of its own, so that ecn_seen can collect by OR which
// ones occurred. ECT(0), value 2, gives 4 and CE, value 3, gives 8; a queue that saw both holds
// 12, the index ip_frag_reasm uses in its table.
u8 ip4_frag_ecn(u8 tos) { return u8(1 << (tos & 3)); }

// The L3 master's index is part of the key, so equal addresses and identifications in two routing
// domains do not end up in one queue. Without skb->dev the route's device serves instead, and with
// neither the index is 0. Needs an RCU read section.
int ip4_vif(const sk_buff* skb)
{
    net_device* dev = skb->dev;
    if (!dev) {
        dst_entry* dst = skb_dst(skb);
        dev = dst ? dst->device : nullptr;
    }
    return dev ? l3mdev_master_ifindex_rcu(dev) : 0;
}

void ip4_frag_init(inet_frag_queue* q, const void* a)
{
    ip4_frag_queue* qp = to_ip4q(q);
    const auto* key = static_cast<const frag_v4_compare_key*>(a);
    struct net* net = q->fqdir->net;
    q->key.v4 = *key;
    qp->ecn_seen = 0;
    qp->max_df_len = 0;
    qp->last_iif = 0;
    qp->peer_seq = 0;
    qp->src_peer = nullptr;
    // With a distance of 0 no peer is looked up. src_peer is set nowhere else, so such a queue
    // stays exempt from the distance check even if the sysctl is raised during its lifetime.
    if (READ_ONCE(q->fqdir->max_distance)) {
        rcu_read_guard g;
        netns_route* nr = net_route(net);
        inet_peer* p = nr && nr->peers ? inet_getpeer_v4(nr->peers, key->saddr, int(key->vif)) : nullptr;
        // The peer is protected by the read section alone until this takes a reference. A count
        // that has already reached zero must not be revived, so the queue then goes without a
        // peer. ip4_frag_free gives the reference back.
        if (p && refcount_inc_not_zero(&p->refcnt))
            qp->src_peer = p;
    }
}

void ip4_frag_free(inet_frag_queue* q)
{
    ip4_frag_queue* qp = to_ip4q(q);
    if (qp->src_peer)
        inet_putpeer(qp->src_peer);
}

void ipq_kill(ip4_frag_queue* ipq, int* refs) { inet_frag_kill(&ipq->q, refs); }

// Selects the users whose timeouts are not reported unconditionally. Both connection tracking
// ranges include their end values. ip_expire_locked makes the final choice from the user and the
// route type.
bool frag_expire_skip_icmp(u32 user)
{
    return user == IP_DEFRAG_AF_PACKET ||
           (user >= IP_DEFRAG_CONNTRACK_IN && user <= __IP_DEFRAG_CONNTRACK_IN_END) ||
           (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= __IP_DEFRAG_CONNTRACK_BRIDGE_IN_END);
}

// With the queue's lock held, inside a read section: kills the expired
// queue and pulls its head into *head. True when the sender is to hear of
// the timeout.
bool ip_expire_locked(ip4_frag_queue* qp, struct net* net, sk_buff** head, int* refs)
{
    // Nothing is left to expire here, but refs still holds the timer's own reference, which
    // ip_expire drops in any case.
    if (qp->q.flags & FRAGQ_COMPLETE)
        return false;
    qp->q.flags |= FRAGQ_DROP;
    ipq_kill(qp, refs);
    if (READ_ONCE(qp->q.fqdir->dead)) {
        inet_frag_queue_flush(&qp->q, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
        return false;
    }
    // An ICMP error quotes the start of the datagram, so without the fragment at offset 0 there is
    // nothing to send back.
    if (!(qp->q.flags & FRAGQ_FIRST_IN))
        return false;
    sk_buff* skb = inet_frag_pull_head(&qp->q);
    *head = skb;
    if (!skb)
        return false;
    // The stored fragment no longer has a usable device pointer, so the device is looked up from
    // the index saved on arrival. It may have disappeared in the meantime, and then no report is
    // sent.
    skb->dev = dev_get_by_index_rcu(net, qp->last_iif);
    if (!skb->dev)
        return false;
    const iphdr* iph = ip_hdr(skb);
    // ip_frag_queue dropped the fragment's route when it stored it, so the input route is looked
    // up afresh for the ICMP reply and for the rt_type test below.
    if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
        return false;
    // Connection tracking's own queues only report for local routes;
    // packet sockets never do.
    return !(frag_expire_skip_icmp(qp->q.key.v4.user) &&
             (qp->q.key.v4.user == IP_DEFRAG_AF_PACKET || skb_rtable(skb)->rt_type != RTN_LOCAL));
}

// The queue's timer: the datagram did not complete in time.
void ip_expire(timer* t)
{
    inet_frag_queue* frag = container_of(t, inet_frag_queue, timer);
    ip4_frag_queue* qp = to_ip4q(frag);
    struct net* net = qp->q.fqdir->net;
    sk_buff* head = nullptr;
    int refs = 1;  // the timer's
    {
        rcu_read_guard rcu;
        bool report;
        {
            spin_guard lock(&qp->q.lock);
            report = ip_expire_locked(qp, net, &head, &refs);
        }
        // Sent after the queue's lock is released but still inside the read section, because
        // neither the device nor the route set by ip_expire_locked carries a reference.
        if (report)
            icmp_send(head, 11, 1, be32(0));
    }
    kfree_skb_reason(head, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
    // Drops the timer's reference together with those added by the kill. The queue may be freed
    // here, so nothing may use qp afterwards.
    inet_frag_putn(&qp->q, refs);
}

ip4_frag_queue* ip_find(struct net* net, const iphdr* iph, u32 user, int vif)
{
    // Zeroed as a whole because hashing and memcmp cover every byte of the key, any padding
    // included. Stray bytes would send fragments of one datagram to different queues.
    frag_v4_compare_key key{};
    key.saddr = iph->saddr;
    key.daddr = iph->daddr;
    key.user = user;
    key.vif = u32(vif);
    key.id = iph->id;
    key.protocol = iph->protocol;
    inet_frag_queue* q = inet_frag_find(net->ipv4.fqdir, &key);
    return q ? to_ip4q(q) : nullptr;
}

// Whether the queue fell too far behind its source's other datagrams: 0
// to go on, else the queue was restarted (1) or has already expired (-1).
int ip_frag_too_far(ip4_frag_queue* qp)
{
    inet_peer* peer = qp->src_peer;
    unsigned int max = unsigned(READ_ONCE(qp->q.fqdir->max_distance));
    if (!peer || !max)
        return 0;
    unsigned int start = qp->peer_seq;
    // The counter is shared by all queues with this peer, so the difference tells how many of the
    // source's fragments were counted since this queue's last one. With max 64, a queue last seen
    // at 100 whose next fragment counts as 165 is 65 behind and too far. Unsigned subtraction
    // keeps the result right when the counter wraps.
    unsigned int end = unsigned(atomic_inc_return(&peer->frag_seq));
    qp->peer_seq = end;
    // An empty queue is exempt: in a new one peer_seq was still 0, which says nothing about when
    // its last fragment came.
    return qp->q.fragments_tail && end - start > max;
}

// Forgets every fragment of a queue that fell too far behind; 0, or
// -ETIMEDOUT when its timer had already fired.
int ip_frag_reinit(ip4_frag_queue* qp)
{
    // A return of 0 means the timer was no longer pending and has just been armed anew. That
    // arming needs its own reference, since the earlier run drops the one it had. The caller then
    // kills the queue.
    if (!mod_timer(&qp->q.timer, jiffies + unsigned(qp->q.fqdir->timeout))) {
        refcount_inc(&qp->q.refcnt);
        return -ETIMEDOUT;
    }
    // The fragments' true sizes leave the directory's charge with them.
    inet_frag_queue_flush(&qp->q, SKB_DROP_REASON_FRAG_TOO_FAR);
    // The queue starts over with the fragment in hand. Its key, its peer and the peer_seq that
    // ip_frag_too_far has just updated stay in place.
    qp->q.flags = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.rb_fragments = RB_ROOT;
    qp->q.fragments_tail = nullptr;
    qp->q.last_run_head = nullptr;
    qp->last_iif = 0;
    qp->ecn_seen = 0;
    return 0;
}

int ip_frag_reasm(ip4_frag_queue* qp, sk_buff* skb, sk_buff* prev_tail, net_device* dev, int* refs)
{
    struct net* net = qp->q.fqdir->net;
    // Killed before the rebuild, whether that succeeds or not, so that a later fragment with the
    // same key starts a new queue instead of joining this one.
    ipq_kill(qp, refs);
    // The value 0xff rejects a combination of codepoints that must not be merged. Any other entry
    // is ORed into the finished header's tos below.
    u8 ecn = ip_frag_ecn_table[qp->ecn_seen];
    if (unlikely(ecn == 0xff))
        return -EINVAL;
    // The caller holds just the fragment that arrived last, so the datagram is assembled in that
    // very skb, whatever its offset was. From here on ip_hdr(skb) is the header of the whole
    // datagram.
    void* reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
    if (!reasm_data)
        return -ENOMEM;
    // The queue's len counts payload alone, while tot_len also covers the header and has 16 bits.
    // With a 20-byte header at most 65515 bytes of payload fit.
    unsigned int len = unsigned(ip_hdrlen(skb)) + unsigned(qp->q.len);
    if (len > 65535) {
        if (net_ratelimit())
            pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
        return -E2BIG;
    }
    (void)net;
    inet_frag_reasm_finish(&qp->q, skb, reasm_data, qp->q.key.v4.user == IP_DEFRAG_LOCAL_DELIVER);
    skb->dev = dev;
    IPCB(skb)->max_frag_len = u16(qp->max_df_len > qp->q.max_size ? qp->max_df_len : qp->q.max_size);
    iphdr* iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16(u16(len));
    iph->tos |= ecn;
    // A datagram whose largest fragment carried DF keeps DF, and its
    // fragments may not grow on output.
    if (qp->max_df_len == qp->q.max_size) {
        IPCB(skb)->cb_flags |= IP4CB_FRAG_PMTU;
        iph->frag_off = cpu_to_be16(IP_DF);
    } else {
        // Suppose a 1500-byte fragment came without DF and a 600-byte one with it: max_df_len is
        // 600, max_size 1500, and DF is cleared. Had the large one carried DF, both would be 1500
        // and the branch above would keep it.
        iph->frag_off = be16(0);
    }
    // The header checksum covers tot_len, tos and frag_off, so it is computed after all three have
    // their final values.
    ip_send_check(iph);
    // The fragments belong to skb now. Emptying the tree and its pointers keeps the release of the
    // queue from freeing them again.
    qp->q.rb_fragments = RB_ROOT;
    qp->q.fragments_tail = nullptr;
    qp->q.last_run_head = nullptr;
    return 0;
}

// Adds a fragment to its queue; the queue lock is held.
int ip_frag_queue(ip4_frag_queue* qp, sk_buff* skb, int* refs)
{
    int err = -ENOENT;
    skb_drop_reason reason = SKB_DROP_REASON_DUP_FRAG;
    // A fragment can find the queue just before another CPU completes it and then wait for the
    // lock. It comes too late and is dropped.
    if (qp->q.flags & FRAGQ_COMPLETE)
        goto err;
    reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (!(IPCB(skb)->cb_flags & IP4CB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp))) {
        err = ip_frag_reinit(qp);
        if (unlikely(err)) {
            ipq_kill(qp, refs);
            goto err;
        }
    }
    {
        const iphdr* iph = ip_hdr(skb);
        u8 ecn = ip4_frag_ecn(iph->tos);
        u16 frag_off = be16_to_cpu(iph->frag_off);
        bool df = frag_off & IP_DF;
        int offset = (frag_off & IP_OFFSET) << 3;
        int ihl = int(ip_hdrlen(skb));
        // The offset field counts units of eight bytes, so 185 means 1480. A 1500-byte fragment at
        // that offset with a 20-byte header carries 1480 bytes and ends at 2960.
        int end = offset + int(skb->len) - skb_network_offset(skb) - ihl;
        err = -EINVAL;
        if (!(frag_off & IP_MF)) {
            // The last fragment: its end must not be below bytes already
            // received, and no other last fragment may disagree.
            if (end < qp->q.len || ((qp->q.flags & FRAGQ_LAST_IN) && end != qp->q.len))
                goto discard_qp;
            qp->q.flags |= FRAGQ_LAST_IN;
            qp->q.len = end;
        } else {
            // Fragments other than the last have to end on an 8-byte boundary, or no following
            // offset could meet them. The surplus is cut, an end of 1003 becoming 1000, and a
            // checksum taken over the longer data no longer applies.
            if (end & 7) {
                end &= ~7;
                if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                    skb->ip_summed = CHECKSUM_NONE;
            }
            if (end > qp->q.len) {
                // The last fragment has already fixed the length, so data beyond it contradicts
                // the queue, which is discarded as a whole.
                if (qp->q.flags & FRAGQ_LAST_IN)
                    goto discard_qp;
                qp->q.len = end;
            }
        }
        // Also reached by a non-last fragment with fewer than eight bytes of payload, which the
        // rounding above leaves empty. Such a fragment costs the whole queue.
        if (end == offset)
            goto discard_qp;
        err = inet_frag_pull_trim(skb, unsigned(skb_network_offset(skb) + ihl), end - offset);
        if (err)
            goto discard_qp;
        // The device field shares its place with the tree links.
        net_device* dev = skb->dev;
        sk_buff* prev_tail;
        err = inet_frag_queue_add(&qp->q, skb, offset, end, &qp->last_iif, &prev_tail);
        if (err)
            goto insert_error;
        qp->ecn_seen |= ecn;
        if (offset == 0)
            qp->q.flags |= FRAGQ_FIRST_IN;
        // After the pull and trim skb->len is payload alone, so the header length is added to get
        // the fragment's size as a packet.
        unsigned int fragsize = skb->len + unsigned(ihl);
        if (fragsize > qp->q.max_size)
            qp->q.max_size = u16(fragsize);
        if (df && fragsize > qp->max_df_len)
            qp->max_df_len = u16(fragsize);
        // Both ends must have arrived and the bytes received must add up to the full length.
        // Comparing the flags for equality also keeps out a queue with a further flag set, such as
        // FRAGQ_DROP.
        if (qp->q.flags == (FRAGQ_FIRST_IN | FRAGQ_LAST_IN) && qp->q.meat == qp->q.len) {
            // The route reference is set aside while the buffers are rebuilt and put back
            // afterwards, so it stays with the skb the caller holds.
            unsigned long orefdst = skb->dst_ref;
            skb->dst_ref = 0;
            err = ip_frag_reasm(qp, skb, prev_tail, dev, refs);
            skb->dst_ref = orefdst;
            if (err)
                inet_frag_kill(&qp->q, refs);
            return err;
        }
        // A stored fragment outlives the caller's read section, so it must not keep a route that
        // may be unreferenced, nor stay tied to a socket.
        skb_dst_drop(skb);
        skb_orphan(skb);
        return -EINPROGRESS;
    }

insert_error:
    // A duplicate costs just itself and the queue goes on. Any other insertion error falls through
    // and discards the queue.
    if (err == FRAGQ_DUP) {
        kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
        return -EINVAL;
    }
    err = -EINVAL;
discard_qp:
    inet_frag_kill(&qp->q, refs);
err:
    kfree_skb_reason(skb, reason);
    return err;
}

u32 ip4_key_hashfn(const void* data, u32, u32 seed)
{
    return jhash2(static_cast<const u32*>(data), sizeof(frag_v4_compare_key) / sizeof(u32), seed);
}

// Has to give the same value as ip4_key_hashfn for an equal key, or lookups would miss stored
// queues. Both hash the same struct as 32-bit words with the table's seed.
u32 ip4_obj_hashfn(const void* data, u32, u32 seed)
{
    const auto* fq = static_cast<const inet_frag_queue*>(data);
    return jhash2(reinterpret_cast<const u32*>(&fq->key.v4), sizeof(frag_v4_compare_key) / sizeof(u32), seed);
}

int ip4_obj_cmpfn(rhashtable_compare_arg* arg, const void* ptr)
{
    const auto* key = static_cast<const frag_v4_compare_key*>(arg->key);
    const auto* fq = static_cast<const inet_frag_queue*>(ptr);
    return memcmp(&fq->key, key, sizeof(*key));
}

// ---- Sysctls ----

// The thresholds bound each other: the table's min/max pointers are set to
// the other field of the same directory.
ctl_table ip4_frags_ns_ctl_table[] = {
    {"ipfrag_high_thresh", nullptr, sizeof(long), 0644, 0, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_low_thresh", nullptr, sizeof(long), 0644, 0, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_time", nullptr, sizeof(int), 0644, 0, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ipfrag_max_dist", nullptr, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
     const_cast<int*>(SYSCTL_ZERO), nullptr},
};

ctl_table ip4_frags_ctl_table[] = {
    {"ipfrag_secret_interval", &sysctl_ipfrag_secret_interval_unused, sizeof(int), 0644, 0, proc_dointvec_jiffies,
     nullptr, nullptr, nullptr},
};

// The timeout is kept in jiffies, 30 * HZ being thirty seconds; proc_dointvec_jiffies converts, so
// the sysctl is read and written in seconds.
const inet_frags_netns ip4_frags_netns = {
    .frags = &ip4_frags,
    .high_thresh = IPFRAG_HIGH_THRESH_DEFAULT,
    .low_thresh = IPFRAG_LOW_THRESH_DEFAULT,
    .timeout = 30 * HZ,
    .with_max_distance = true,
    .max_distance = IPFRAG_MAX_DIST_DEFAULT,
    .sysctl_path = "net/ipv4",
    .table = ip4_frags_ns_ctl_table,
    .table_len = sizeof(ip4_frags_ns_ctl_table) / sizeof(ip4_frags_ns_ctl_table[0]),
};

int ipv4_frags_init_net(struct net* net)
{
    return inet_frags_netns_init(net, &ip4_frags_netns, &net->ipv4.fqdir, &net->ipv4.frags_hdr);
}

void ipv4_frags_pre_exit_net(struct net* net) { fqdir_pre_exit(net->ipv4.fqdir); }

void ipv4_frags_exit_net(struct net* net)
{
    inet_frags_netns_exit(net, &ip4_frags_netns, &net->ipv4.fqdir, &net->ipv4.frags_hdr);
}

pernet_operations ip4_frags_ops = {
    .init = ipv4_frags_init_net,
    .pre_exit = ipv4_frags_pre_exit_net,
    .exit = ipv4_frags_exit_net,
};

int ipfrag_initcall()
{
    ipfrag_init();
    return 0;
}

}  // namespace

int ip_defrag(struct net* net, sk_buff* skb, u32 user)
{
    rcu_read_guard g;
    int vif = ip4_vif(skb);
    ip4_frag_queue* qp = ip_find(net, ip_hdr(skb), user, vif);
    if (!qp) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    // Starts at 0, unlike in ip_expire, because the lookup leaves no reference to give back; the
    // read section keeps the queue alive. Only a kill adds to it.
    int refs = 0;
    int ret;
    {
        spin_guard guard(&qp->q.lock);
        ret = ip_frag_queue(qp, skb, &refs);
    }
    // Done after the guard's scope, since dropping the last reference may free the queue along
    // with its lock.
    inet_frag_putn(&qp->q, refs);
    return ret;
}

// Serves callers whose packets have not been through ip_rcv_core, so it checks the header itself.
// Packets that are not IPv4, malformed or not fragmented come back unchanged. Null means the skb
// was stored or freed.
sk_buff* ip_check_defrag(struct net* net, sk_buff* skb, u32 user)
{
    if (!is_ipv4_proto(skb->protocol))
        return skb;
    int netoff = skb_network_offset(skb);
    iphdr iph;
    if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
        return skb;
    unsigned int len = be16_to_cpu(iph.tot_len);
    if (iph_ihl(&iph) < 5 || iph_version(&iph) != 4)
        return skb;
    if (skb->len < unsigned(netoff) + len || len < iph_ihl(&iph) * 4)
        return skb;
    if (!(be16_to_cpu(iph.frag_off) & (IP_MF | IP_OFFSET)))
        return skb;
    // Pulling, trimming and clearing the control block would disturb the other holders of a shared
    // skb, so work goes on with a clone. The reference to the original is given up even if cloning
    // fails.
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (!pskb_may_pull(skb, unsigned(netoff) + iph_ihl(&iph) * 4)) {
        kfree_skb(skb);
        return nullptr;
    }
    // ip_frag_queue derives a fragment's end from skb->len, so bytes behind tot_len would be
    // counted as payload.
    if (pskb_trim_rcsum(skb, unsigned(netoff) + len)) {
        kfree_skb(skb);
        return nullptr;
    }
    // The control block may still hold another layer's data, and ip_frag_queue reads cb_flags from
    // it.
    memset(IPCB(skb), 0, sizeof(ip4_skb_cb));
    if (ip_defrag(net, skb, user))
        return nullptr;
    // The stored hash was that of a single fragment. Clearing it lets the hash be computed again
    // from the whole datagram.
    skb->hash = 0;
    skb->l4_hash = 0;
    skb->sw_hash = 0;
    return skb;
}

void ipfrag_init()
{
    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.qsize = sizeof(ip4_frag_queue);
    ip4_frags.frag_expire = ip_expire;
    ip4_frags.frags_cache_name = "ip4-frags";
    ip4_frags.rhash_params = rhashtable_params{};
    ip4_frags.rhash_params.head_offset = u16(offsetof(inet_frag_queue, node));
    ip4_frags.rhash_params.key_offset = u16(offsetof(inet_frag_queue, key));
    ip4_frags.rhash_params.key_len = sizeof(frag_v4_compare_key);
    ip4_frags.rhash_params.hashfn = ip4_key_hashfn;
    ip4_frags.rhash_params.obj_hashfn = ip4_obj_hashfn;
    ip4_frags.rhash_params.obj_cmpfn = ip4_obj_cmpfn;
    ip4_frags.rhash_params.automatic_shrinking = true;
    if (inet_frags_init(&ip4_frags))
        panic("IP: failed to allocate ip4_frags cache\n");
    ip4_frags_global_hdr = register_net_sysctl_sz(&init_net, "net/ipv4", ip4_frags_ctl_table, 1);
    // Comes after inet_frags_init because registering runs ipv4_frags_init_net for the namespaces
    // that already exist, and their directories rely on ip4_frags being ready.
    if (register_pernet_subsys(&ip4_frags_ops))
        panic("IP: failed to register the fragment operations\n");
}

// After the AF_INET start-up of the same level.
fs_initcall(ipfrag_initcall);

}  // namespace orvek
