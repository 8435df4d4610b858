// IPv6 reassembly on the fragment queue engine: fragments addressed to this
// host are queued per (source, destination, identification, interface for
// link-local and multicast destinations), checked on arrival (RFC 8200), and
// joined into one packet whose protocol walk continues; a queue that does
// not complete in time answers its first fragment with a time exceeded. One
// directory per namespace with the three ip6frag sysctls.
#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/inet_frag.h>
#include <orvek/ipv6.h>
#include <orvek/jhash.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>

namespace orvek {

namespace {

constexpr long IP6FRAG_HIGH_THRESH_DEFAULT = 4 * 1024 * 1024;
constexpr long IP6FRAG_LOW_THRESH_DEFAULT = 3 * 1024 * 1024;
constexpr int IP6FRAG_TIMEOUT_DEFAULT = 60 * HZ;

inet_frags ip6_frags;

// Read by nothing: kept for the sysctl's sake.
int sysctl_ip6frag_secret_interval_unused;
ctl_table_header* ip6_frags_global_hdr;

frag_queue* to_fq(inet_frag_queue* q) { return container_of(q, frag_queue, q); }

u8 ip6_frag_ecn(const ipv6hdr* ipv6h) { return u8(1 << (ipv6_get_dsfield(ipv6h) & 3)); }

void ip6frag_init(inet_frag_queue* q, const void* a)
{
    frag_queue* fq = to_fq(q);
    q->key.v6 = *static_cast<const frag_v6_compare_key*>(a);
    fq->ecn = 0;
}

u32 ip6frag_key_hashfn(const void* data, u32, u32 seed)
{
    return jhash2(static_cast<const u32*>(data), sizeof(frag_v6_compare_key) / sizeof(u32), seed);
}

u32 ip6frag_obj_hashfn(const void* data, u32, u32 seed)
{
    const auto* fq = static_cast<const inet_frag_queue*>(data);
    return jhash2(reinterpret_cast<const u32*>(&fq->key.v6), sizeof(frag_v6_compare_key) / sizeof(u32), seed);
}

int ip6frag_obj_cmpfn(rhashtable_compare_arg* arg, const void* ptr)
{
    const auto* key = static_cast<const frag_v6_compare_key*>(arg->key);
    const auto* fq = static_cast<const inet_frag_queue*>(ptr);
    return memcmp(&fq->key.v6, key, sizeof(*key));
}

// With the queue lock held: kills the expired queue and pulls its first
// fragment into *head when the sender is to hear of the timeout.
void ip6frag_expire_locked(frag_queue* fq, struct net* net, sk_buff** head, int* refs)
{
    if (fq->q.flags & FRAGQ_COMPLETE)
        return;
    fq->q.flags |= FRAGQ_DROP;
    inet_frag_kill(&fq->q, refs);
    net_device* dev = dev_get_by_index_rcu(net, fq->iif);
    if (!dev || !(fq->q.flags & FRAGQ_FIRST_IN))
        return;
    sk_buff* skb = inet_frag_pull_head(&fq->q);
    if (!skb)
        return;
    skb->dev = dev;
    *head = skb;
}

frag_queue* fq_find(struct net* net, be32 id, const ipv6hdr* hdr, int iif)
{
    frag_v6_compare_key key{};
    key.saddr = hdr->saddr;
    key.daddr = hdr->daddr;
    key.id = id;
    key.user = 0;
    key.iif = (ipv6_addr_type(&hdr->daddr) & (ADDR_TYPE_MULTICAST | ADDR_TYPE_LINKLOCAL)) ? iif : 0;
    inet_frag_queue* q = inet_frag_find(net->ipv6.fqdir, &key);
    return q ? to_fq(q) : nullptr;
}

// Joins the complete datagram into skb (the last fragment to arrive); 1, or
// -1 after killing the queue (skb stays the caller's).
int ip6_frag_reasm(frag_queue* fq, sk_buff* skb, sk_buff* prev_tail, net_device* dev, int* refs)
{
    inet_frag_kill(&fq->q, refs);
    u8 ecn = ip_frag_ecn_table[fq->ecn];
    if (unlikely(ecn == 0xff))
        goto out_fail;
    {
        void* reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
        if (!reasm_data)
            goto out_fail;
        unsigned int payload_len = unsigned(skb->data - skb_network_header(skb)) - sizeof(ipv6hdr) +
                                   unsigned(fq->q.len) - sizeof(frag_hdr);
        if (payload_len > IPV6_MAXPLEN)
            goto out_fail;
        // The fragment header's next header goes where the fragment header
        // was named; the headers in front of it close the gap.
        skb_network_header(skb)[fq->nhoffset] = skb_transport_header(skb)[0];
        memmove(skb->head + sizeof(frag_hdr), skb->head, size_t(skb->data - skb->head) - sizeof(frag_hdr));
        if (skb_mac_header_was_set(skb))
            skb->mac_header = u16(skb->mac_header + sizeof(frag_hdr));
        skb->network_header = u16(skb->network_header + sizeof(frag_hdr));
        skb_reset_transport_header(skb);
        inet_frag_reasm_finish(&fq->q, skb, reasm_data, true);
        skb->dev = dev;
        ipv6hdr* hdr = ipv6_hdr(skb);
        hdr->payload_len = cpu_to_be16(u16(payload_len));
        // The traffic class keeps its ECN bits; a CE among ECN-capable
        // fragments marks the datagram.
        u32 word = get_unaligned_be32(hdr) | (u32(ecn) << IPV6_TCLASS_SHIFT);
        put_unaligned_be32(word, hdr);
        IP6CB(skb)->nhoff = fq->nhoffset;
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        IP6CB(skb)->frag_max_size = fq->q.max_size;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_add(skb->csum, csum_partial(skb_network_header(skb),
                                                         int(skb_transport_header(skb) - skb_network_header(skb)), 0));
        fq->q.rb_fragments = RB_ROOT;
        fq->q.fragments_tail = nullptr;
        fq->q.last_run_head = nullptr;
        return 1;
    }
out_fail:
    inet_frag_kill(&fq->q, refs);
    return -1;
}

// Adds a fragment to its queue; the queue lock is held. *prob_offs is set
// when a parameter problem is to be sent (the caller sends it, which frees
// the packet).
int ip6_frag_queue(frag_queue* fq, sk_buff* skb, const frag_hdr* fhdr, int nhoff, u32* prob_offs, int* refs)
{
    int err = -ENOENT;
    skb_drop_reason reason = SKB_DROP_REASON_DUP_FRAG;
    if (fq->q.flags & FRAGQ_COMPLETE)
        goto err;
    reason = SKB_DROP_REASON_NOT_SPECIFIED;
    err = -EINVAL;
    {
        int offset = be16_to_cpu(fhdr->frag_off) & ~0x7;
        int hdrs = int(reinterpret_cast<const u8*>(fhdr + 1) - (skb_network_header(skb) + sizeof(ipv6hdr)));
        int end = offset + int(be16_to_cpu(ipv6_hdr(skb)->payload_len)) - hdrs;
        if (unsigned(end) > IPV6_MAXPLEN) {
            *prob_offs = u32(reinterpret_cast<const u8*>(&fhdr->frag_off) - skb_network_header(skb));
            return -1;
        }
        u8 ecn = ip6_frag_ecn(ipv6_hdr(skb));
        if (skb->ip_summed == CHECKSUM_COMPLETE) {
            const unsigned char* nh = skb_network_header(skb);
            skb->csum = csum_sub(skb->csum, csum_partial(nh, int(reinterpret_cast<const u8*>(fhdr + 1) - nh), 0));
        }
        if (!(be16_to_cpu(fhdr->frag_off) & IP6_MF)) {
            // The last fragment: its end must not be below bytes already
            // received, and no other last fragment may disagree.
            if (end < fq->q.len || ((fq->q.flags & FRAGQ_LAST_IN) && end != fq->q.len))
                goto discard_fq;
            fq->q.flags |= FRAGQ_LAST_IN;
            fq->q.len = end;
        } else {
            // Every fragment but the last carries whole 8-byte units.
            if (end & 0x7) {
                *prob_offs = u32(offsetof(ipv6hdr, payload_len));
                return -1;
            }
            if (end > fq->q.len) {
                if (fq->q.flags & FRAGQ_LAST_IN)
                    goto discard_fq;
                fq->q.len = end;
            }
        }
        if (end == offset)
            goto discard_fq;
        err = inet_frag_pull_trim(skb, unsigned(reinterpret_cast<const u8*>(fhdr + 1) - skb->data), end - offset);
        if (err)
            goto discard_fq;
        // The device field shares its place with the tree links.
        net_device* dev = skb->dev;
        sk_buff* prev_tail;
        err = inet_frag_queue_add(&fq->q, skb, offset, end, &fq->iif, &prev_tail);
        if (err)
            goto insert_error;
        fq->ecn |= ecn;
        unsigned int fragsize = unsigned(-skb_network_offset(skb)) + skb->len;
        if (fragsize > fq->q.max_size)
            fq->q.max_size = u16(fragsize);
        if (offset == 0) {
            fq->nhoffset = u16(nhoff);
            fq->q.flags |= FRAGQ_FIRST_IN;
        }
        if (fq->q.flags == (FRAGQ_FIRST_IN | FRAGQ_LAST_IN) && fq->q.meat == fq->q.len) {
            unsigned long orefdst = skb->dst_ref;
            skb->dst_ref = 0;
            err = ip6_frag_reasm(fq, skb, prev_tail, dev, refs);
            skb->dst_ref = orefdst;
            return err;
        }
        skb_dst_drop(skb);
        return -EINPROGRESS;
    }

insert_error:
    if (err == FRAGQ_DUP) {
        kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
        return -EINVAL;
    }
    err = -EINVAL;
discard_fq:
    inet_frag_kill(&fq->q, refs);
err:
    kfree_skb_reason(skb, reason);
    return err;
}

// RFC 8200 section 4.5: a first fragment carries the whole header chain up
// to and including the upper-layer header. True when it does not.
bool ipv6frag_thdr_truncated(const sk_buff* skb)
{
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    be16 frag_off;
    int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + int(sizeof(ipv6hdr)), &nexthdr, &frag_off);
    if (offset < 0 || (be16_to_cpu(frag_off) & ~0x7u))
        return false;
    unsigned int need;
    switch (nexthdr) {
    case NEXTHDR_TCP:
        need = 20;
        break;
    case NEXTHDR_UDP:
        need = 8;
        break;
    case NEXTHDR_ICMP:
        need = 8;
        break;
    default:
        need = 1;
        break;
    }
    return unsigned(offset) + need > skb->len;
}

const inet6_protocol frag_protocol = {
    .handler = ipv6_frag_rcv,
    .flags = INET6_PROTO_NOPOLICY,
};

// ---- Sysctls ----

// The thresholds bound each other: the min/max pointers are set to the
// other field of the same directory.
ctl_table ip6_frags_ns_ctl_table[] = {
    {"ip6frag_high_thresh", nullptr, sizeof(long), 0644, 0, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(long), 0644, 0, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, 0, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
};

ctl_table ip6_frags_ctl_table[] = {
    {"ip6frag_secret_interval", &sysctl_ip6frag_secret_interval_unused, sizeof(int), 0644, 0,
     proc_dointvec_jiffies, nullptr, nullptr, nullptr},
};

pernet_operations ip6_frags_ops = {
    .init = ipv6_frags_init_net,
    .pre_exit = ipv6_frags_pre_exit_net,
    .exit = ipv6_frags_exit_net,
};

}  // namespace

// The queue's timer: the datagram did not complete in time.
void ip6_frag_expire(timer* t)
{
    inet_frag_queue* frag = container_of(t, inet_frag_queue, timer);
    frag_queue* fq = to_fq(frag);
    struct net* net = fq->q.fqdir->net;
    sk_buff* head = nullptr;
    int refs = 1;  // the timer's
    {
        rcu_read_guard rcu;
        if (!READ_ONCE(fq->q.fqdir->dead)) {
            {
                spin_guard lock(&fq->q.lock);
                ip6frag_expire_locked(fq, net, &head, &refs);
            }
            if (head)
                icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
        }
    }
    kfree_skb_reason(head, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
    inet_frag_putn(&fq->q, refs);
}

int ipv6_frag_rcv(sk_buff* skb)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) || hdr->payload_len == be16(0) ||
        !pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(frag_hdr))) {
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(skb_transport_header(skb) - skb_network_header(skb)));
        return -1;
    }
    hdr = ipv6_hdr(skb);
    const frag_hdr* fhdr = reinterpret_cast<const frag_hdr*>(skb_transport_header(skb));
    if (!(be16_to_cpu(fhdr->frag_off) & (IP6_OFFSET | IP6_MF))) {
        // An atomic fragment: the datagram is whole already.
        skb->transport_header = u16(skb->transport_header + sizeof(frag_hdr));
        IP6CB(skb)->nhoff = u16(reinterpret_cast<const u8*>(fhdr) - skb_network_header(skb));
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        IP6CB(skb)->frag_max_size = u16(be16_to_cpu(hdr->payload_len) + sizeof(ipv6hdr));
        return 1;
    }
    if (ipv6frag_thdr_truncated(skb)) {
        icmpv6_param_prob(skb, ICMPV6_HDR_INCOMP, 0);
        return -1;
    }
    struct net* net = dev_net(skb->dev);
    int iif = skb->dev ? skb->dev->ifindex : 0;
    rcu_read_guard rcu;
    frag_queue* fq = fq_find(net, fhdr->identification, hdr, iif);
    if (!fq) {
        kfree_skb(skb);
        return -1;
    }
    u32 prob_offs = 0;
    int refs = 0;
    int ret;
    {
        spin_guard lock(&fq->q.lock);
        fq->iif = iif;
        ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff, &prob_offs, &refs);
    }
    inet_frag_putn(&fq->q, refs);
    if (prob_offs)
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(prob_offs));
    return ret;
}

const inet_frags_netns ip6_frags_netns = {
    .frags = &ip6_frags,
    .high_thresh = IP6FRAG_HIGH_THRESH_DEFAULT,
    .low_thresh = IP6FRAG_LOW_THRESH_DEFAULT,
    .timeout = IP6FRAG_TIMEOUT_DEFAULT,
    .with_max_distance = false,
    .max_distance = 0,
    .sysctl_path = "net/ipv6",
    .table = ip6_frags_ns_ctl_table,
    .table_len = sizeof(ip6_frags_ns_ctl_table) / sizeof(ip6_frags_ns_ctl_table[0]),
};

int ipv6_frags_init_net(struct net* net)
{
    return inet_frags_netns_init(net, &ip6_frags_netns, &net->ipv6.fqdir, &net->ipv6.sysctl_frags_hdr);
}

void ipv6_frags_pre_exit_net(struct net* net) { fqdir_pre_exit(net->ipv6.fqdir); }

void ipv6_frags_exit_net(struct net* net)
{
    inet_frags_netns_exit(net, &ip6_frags_netns, &net->ipv6.fqdir, &net->ipv6.sysctl_frags_hdr);
}

int ipv6_frag_init()
{
    ip6_frags.constructor = ip6frag_init;
    ip6_frags.destructor = nullptr;
    ip6_frags.qsize = sizeof(frag_queue);
    ip6_frags.frag_expire = ip6_frag_expire;
    ip6_frags.frags_cache_name = "ip6-frags";
    ip6_frags.rhash_params = rhashtable_params{};
    ip6_frags.rhash_params.head_offset = u16(offsetof(inet_frag_queue, node));
    ip6_frags.rhash_params.key_offset = u16(offsetof(inet_frag_queue, key));
    ip6_frags.rhash_params.key_len = sizeof(frag_v6_compare_key);
    ip6_frags.rhash_params.hashfn = ip6frag_key_hashfn;
    ip6_frags.rhash_params.obj_hashfn = ip6frag_obj_hashfn;
    ip6_frags.rhash_params.obj_cmpfn = ip6frag_obj_cmpfn;
    ip6_frags.rhash_params.automatic_shrinking = true;
    int ret = inet_frags_init(&ip6_frags);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    if (ret)
        goto err_protocol;
    ip6_frags_global_hdr = register_net_sysctl_sz(&init_net, "net/ipv6", ip6_frags_ctl_table, 1);
    if (!ip6_frags_global_hdr) {
        ret = -ENOMEM;
        goto err_sysctl;
    }
    ret = register_pernet_subsys(&ip6_frags_ops);
    if (ret)
        goto err_pernet;
    return 0;

err_pernet:
    unregister_net_sysctl_table(ip6_frags_global_hdr);
    ip6_frags_global_hdr = nullptr;
err_sysctl:
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
err_protocol:
    inet_frags_fini(&ip6_frags);
    return ret;
}

void ipv6_frag_exit()
{
    unregister_pernet_subsys(&ip6_frags_ops);
    unregister_net_sysctl_table(ip6_frags_global_hdr);
    ip6_frags_global_hdr = nullptr;
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    inet_frags_fini(&ip6_frags);
}

}  // namespace orvek
