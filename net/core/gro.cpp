// Generic receive offload: the offload registry, the per-context buckets
// of held frames, merging frames of one flow by page fragments or chains,
// completion and flushing, fragment-built frames through the spare frame,
// and the batched hand-over of finished frames to the receive path.
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/printk.h>
#include <orvek/string.h>

#include "dev_internal.h"
#include "skbuff_internal.h"

namespace orvek {

// Kept in ascending priority order. Writers hold offload_lock, while the receive and completion
// paths walk it under RCU.
constinit list_head offload_base = LIST_HEAD_INIT(offload_base);

namespace {

constinit spinlock_t offload_lock = {};
constexpr unsigned GRO_MAX_HEAD = 304;
constexpr unsigned GRO_SPARE_RESERVE = NET_SKB_PAD + NET_IP_ALIGN;

page* virt_to_head_page(const void* p) { return compound_head(virt_to_page(p)); }
void __skb_push(sk_buff* skb, unsigned len)
{
    skb->data -= len;
    skb->len += len;
}

// Queues a finished frame for the stack. The batch limit counts segments, not frames, so a merged
// frame of 10 segments advances rx_count by 10 and may trigger the hand-over by itself.
void gro_normal_one(napi_struct* napi, sk_buff* skb, int segs)
{
    list_add_tail(&skb->list, &napi->rx_list);
    napi->rx_count += segs;
    if (napi->rx_count >= READ_ONCE(netdev_core.gro_normal_batch))
        gro_normal_list(napi);
}

// Finishes a frame that has already left its bucket and passes it on or frees it; the caller must
// not touch it afterwards. The bucket's count is left to the caller.
void napi_gro_complete(napi_struct* napi, sk_buff* skb)
{
    if (NAPI_GRO_CB(skb)->count == 1) {
        // Nothing was merged, so the segment size set when the frame was held is cleared and it
        // travels on as an ordinary frame.
        skb_shinfo(skb)->gso_size = 0;
        gro_normal_one(napi, skb, 1);
        return;
    }
    skb->encapsulation = 0;
    int err = -ENOENT;
    {
        rcu_read_guard rcu;
        for (packet_offload& ptype : list_entries<&packet_offload::list>(&offload_base)) {
            if (ptype.type != skb->protocol || !ptype.callbacks.gro_complete)
                continue;
            err = ptype.callbacks.gro_complete(skb, 0);
            break;
        }
    }
    // Without a successful callback the headers do not describe the merged data, so the frame is
    // dropped rather than delivered.
    if (err) {
        WARN_ON(err == -ENOENT);
        kfree_skb(skb);
        return;
    }
    gro_normal_one(napi, skb, NAPI_GRO_CB(skb)->count);
}

// Completes the frames of one bucket. With flush_old set, frames that arrived in the current jiffy
// stay. Since the list is ordered by age, the first such frame ends the walk, and the bucket's bit
// stays set because its count is not zero.
void __napi_gro_flush_chain(napi_struct* napi, u32 index, bool flush_old)
{
    list_head* head = &napi->gro_hash[index].list;
    // Oldest first: the list holds the newest at its head.
    while (!list_empty(head)) {
        sk_buff* skb = owner_of<&sk_buff::list>(head->prev);
        if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
            return;
        list_del(&skb->list);
        skb->next = nullptr;
        napi_gro_complete(napi, skb);
        napi->gro_hash[index].count--;
    }
    if (!napi->gro_hash[index].count)
        __clear_bit(index, &napi->gro_bitmask);
}

// Metadata lies directly in front of the MAC header, hence the comparison starting la bytes before
// it. Two frames without metadata count as equal.
bool skb_metadata_differs(const sk_buff* a, const sk_buff* b)
{
    u8 la = skb_shinfo(a)->meta_len, lb = skb_shinfo(b)->meta_len;
    if (la != lb)
        return true;
    if (!la)
        return false;
    return memcmp(skb_mac_header(a) - la, skb_mac_header(b) - lb, la) != 0;
}

// Marks each held frame as a candidate for the new one or not, before the protocol callbacks run.
// The hash is only a quick filter: equal hashes still need the same device, VLAN tag, metadata and
// link header.
void gro_list_prepare(list_head* head, const sk_buff* skb)
{
    unsigned maclen = skb->dev->hard_header_len;
    u32 hash = skb_get_hash_raw(skb);
    for (sk_buff& p : list_entries<&sk_buff::list>(head)) {
        NAPI_GRO_CB(&p)->flush = 0;
        if (hash != skb_get_hash_raw(&p)) {
            NAPI_GRO_CB(&p)->same_flow = 0;
            continue;
        }
        bool diffs = p.dev != skb->dev;
        diffs |= p.vlan_all != skb->vlan_all;
        diffs |= skb_metadata_differs(&p, skb);
        if (maclen == ETH_HLEN) {
            // The usual Ethernet length gets a comparison of constant size, done without a branch
            // on diffs. Other header lengths are compared only when nothing else differed.
            diffs |= memcmp(skb_mac_header(&p), skb_mac_header(skb), ETH_HLEN) != 0;
        } else if (!diffs) {
            diffs = memcmp(skb_mac_header(&p), skb_mac_header(skb), maclen) != 0;
        }
        // Sockets, metadata routes and connection tracking are never
        // attached on receive in this build, so the slow comparison has
        // nothing more to look at.
        if (!diffs && (p.gro_slow_path || skb->gro_slow_path))
            diffs = p.sk != skb->sk || p.ct_ref != skb->ct_ref || p.dst_ref != skb->dst_ref;
        NAPI_GRO_CB(&p)->same_flow = !diffs;
    }
}

// Sets up frag0, a direct view of the first fragment that lets headers be parsed without copying.
// It is used only if the linear area is empty and the data after nhoff is aligned to 4 bytes: with
// nhoff 14, a fragment offset of 2 qualifies and 0 does not.
void skb_gro_reset_offset(sk_buff* skb, u32 nhoff)
{
    const skb_shared_info* pinfo = skb_shinfo(skb);
    NAPI_GRO_CB(skb)->network_offset = 0;
    NAPI_GRO_CB(skb)->data_offset = 0;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    if (!skb_headlen(skb) && pinfo->nr_frags && ((pinfo->frags[0].offset + nhoff) & 3) == 0) {
        NAPI_GRO_CB(skb)->frag0 = skb_frag_address(&pinfo->frags[0]);
        // Headers read through frag0 are later copied into the linear area, so the view is no
        // longer than the room there. This keeps the BUG_ON in gro_pull_from_frag0 from firing for
        // headers parsed through it.
        unsigned room = unsigned(skb->end - skb->tail);
        NAPI_GRO_CB(skb)->frag0_len = pinfo->frags[0].len < room ? pinfo->frags[0].len : room;
    }
}

// Moves the first grow bytes from the fragment into the linear area. skb->len stays the same
// because the bytes only change place; data_len shrinks and the tail advances by the same amount.
void gro_pull_from_frag0(sk_buff* skb, int grow)
{
    skb_shared_info* pinfo = skb_shinfo(skb);
    BUG_ON(skb->end - skb->tail < grow);
    memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, size_t(grow));
    skb->data_len -= unsigned(grow);
    skb->tail += grow;
    pinfo->frags[0].offset += unsigned(grow);
    pinfo->frags[0].len -= unsigned(grow);
    // An emptied fragment gives up its page reference, and the rest move down so that frags[0]
    // again holds the next data.
    if (unlikely(!pinfo->frags[0].len)) {
        skb_frag_unref(skb, 0);
        memmove(pinfo->frags, pinfo->frags + 1, --pinfo->nr_frags * sizeof(pinfo->frags[0]));
    }
}

// A frame whose parsing gave up frag0 (a header it needed was not all in
// the first fragment, and pulling failed) keeps its bytes where they are:
// there is nothing to copy from.
void gro_try_pull_from_frag0(sk_buff* skb)
{
    // Parsed header bytes that are not yet linear: with data_offset 54 and 14 linear bytes, 40 are
    // copied.
    int grow = NAPI_GRO_CB(skb)->data_offset - int(skb_headlen(skb));
    if (grow > 0 && NAPI_GRO_CB(skb)->frag0)
        gro_pull_from_frag0(skb, grow);
}

void gro_flush_oldest(napi_struct* napi, list_head* head)
{
    sk_buff* oldest = owner_of<&sk_buff::list>(head->prev);
    if (WARN_ON_ONCE(!oldest))
        return;
    // Taken out and completed; the new frame takes its place in the count.
    list_del(&oldest->list);
    oldest->next = nullptr;
    napi_gro_complete(napi, oldest);
}

// Runs one frame through its protocol's GRO callback and decides its fate: merged into a held
// frame, held itself, consumed by the callback or returned as normal. The callers finish the job
// according to the result, including freeing a merged frame. Every exit passes through ok, which
// brings the bucket's bit in gro_bitmask in line with its count.
gro_result dev_gro_receive(napi_struct* napi, sk_buff* skb)
{
    u32 bucket = skb_get_hash_raw(skb) & (GRO_HASH_BUCKETS - 1);
    gro_list* gro_list = &napi->gro_hash[bucket];
    list_head* gro_head = &gro_list->list;
    packet_offload* found = nullptr;
    sk_buff* pp = nullptr;
    gro_result ret;
    int same_flow;

    if (netif_elide_gro(skb->dev))
        goto normal;
    gro_list_prepare(gro_head, skb);
    {
        rcu_read_guard rcu;
        for (packet_offload& ptype : list_entries<&packet_offload::list>(&offload_base)) {
            if (ptype.type == skb->protocol && ptype.callbacks.gro_receive) {
                found = &ptype;
                break;
            }
        }
        if (!found)
            goto normal;
        skb_set_network_header(skb, NAPI_GRO_CB(skb)->data_offset);
        skb_reset_mac_len(skb);
        NAPI_GRO_CB(skb)->zeroed = 0;
        // A frame that already carries a chain cannot be held, so it starts out marked for
        // flushing.
        NAPI_GRO_CB(skb)->flush = skb_has_frag_list(skb);
        NAPI_GRO_CB(skb)->is_atomic = 1;
        NAPI_GRO_CB(skb)->count = 1;
        if (unlikely(skb_is_gso(skb))) {
            // A frame that arrives already aggregated counts as all its segments. Only TCP
            // aggregates without SKB_GSO_DODGY may stay; others are flushed.
            NAPI_GRO_CB(skb)->count = skb_shinfo(skb)->gso_segs;
            u32 t = skb_shinfo(skb)->gso_type;
            if (!((t & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) && !(t & SKB_GSO_DODGY)))
                NAPI_GRO_CB(skb)->flush = 1;
        }
        switch (skb->ip_summed) {
        case CHECKSUM_COMPLETE:
            NAPI_GRO_CB(skb)->csum = skb->csum;
            NAPI_GRO_CB(skb)->csum_valid = 1;
            break;
        case CHECKSUM_UNNECESSARY:
            // csum_level counts from zero, so level 0 means one verified checksum and gives a
            // count of 1.
            NAPI_GRO_CB(skb)->csum_cnt = u16(skb->csum_level + 1);
            break;
        }
        pp = found->callbacks.gro_receive(gro_head, skb);
    }
    // The callback has kept the frame for itself, so nothing in it may be read from here on.
    if (IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS) {
        ret = GRO_CONSUMED;
        goto ok;
    }
    same_flow = NAPI_GRO_CB(skb)->same_flow;
    ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
    // The callback returned a held frame that must be completed now. It has to leave the list
    // first, since completion may queue it on rx_list through the same list member.
    if (pp) {
        list_del(&pp->list);
        pp->next = nullptr;
        napi_gro_complete(napi, pp);
        gro_list->count--;
    }
    // The frame has been merged and must not be held as well.
    if (same_flow)
        goto ok;
    if (NAPI_GRO_CB(skb)->flush)
        goto normal;
    // A full bucket gives up its oldest frame and takes the new one, so its count does not change.
    if (unlikely(gro_list->count >= MAX_GRO_SKBS))
        gro_flush_oldest(napi, gro_head);
    else
        gro_list->count++;
    // A held frame needs its parsed headers in the linear area, where later merging and completion
    // expect them.
    gro_try_pull_from_frag0(skb);
    NAPI_GRO_CB(skb)->age = jiffies;
    NAPI_GRO_CB(skb)->last = skb;
    // The payload length of the first frame becomes the segment size of the aggregate; an existing
    // GSO frame keeps its own.
    if (!skb_is_gso(skb))
        skb_shinfo(skb)->gso_size = u16(skb_gro_len(skb));
    // Inserting at the head keeps the newest first, the order on which flushing from the tail
    // relies.
    list_add(&skb->list, gro_head);
    ret = GRO_HELD;
ok:
    if (gro_list->count)
        __set_bit(bucket, &napi->gro_bitmask);
    else if (test_bit(bucket, &napi->gro_bitmask))
        __clear_bit(bucket, &napi->gro_bitmask);
    return ret;
normal:
    ret = GRO_NORMAL;
    gro_try_pull_from_frag0(skb);
    goto ok;
}

// Returns a frame to napi->skb so that the next napi_get_frags can use it again without
// allocating.
void napi_reuse_skb(napi_struct* napi, sk_buff* skb)
{
    // A frame from the emergency memory reserves is released rather than kept, so the reserves are
    // not tied up.
    if (unlikely(skb->pfmemalloc)) {
        consume_skb(skb);
        return;
    }
    // A frame given back unmerged (too short to hold its Ethernet header)
    // still has its fragments; they must not prefix the next frame built in
    // the spare one.
    skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++)
        skb_frag_unref(skb, i);
    shinfo->nr_frags = 0;
    if (shinfo->frag_list) {
        kfree_skb_list(shinfo->frag_list);
        shinfo->frag_list = nullptr;
    }
    // With the fragments gone, the length must again cover just the linear bytes. The pull then
    // empties those, and the reserve moves data back to its initial headroom.
    skb->len -= skb->data_len;
    skb->data_len = 0;
    __skb_pull(skb, skb_headlen(skb));
    skb_reserve(skb, int(GRO_SPARE_RESERVE) - int(skb_headroom(skb)));
    skb->vlan_all = 0;
    skb->dev = napi->dev;
    skb->iif = 0;
    skb->encapsulation = 0;
    // eth_type_trans changes pkt_type only for frames not addressed to this host, so it relies on
    // finding PACKET_HOST here.
    skb->pkt_type = PACKET_HOST;
    skb_shinfo(skb)->gso_type = 0;
    skb_shinfo(skb)->gso_size = 0;
    if (unlikely(skb->gro_slow_path)) {
        skb_orphan(skb);
        skb_ext_put(skb);
        skb->active_extensions = 0;
        skb->gro_slow_path = 0;
        nf_reset_ct(skb);
    }
    napi->skb = skb;
}

// Takes the spare frame the driver has filled with fragments and makes its Ethernet header linear.
// Clearing napi->skb first hands ownership to this call; a frame too short for the header goes
// back as the spare and the result is null.
sk_buff* napi_frags_skb(napi_struct* napi)
{
    sk_buff* skb = napi->skb;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    skb_gro_reset_offset(skb, ETH_HLEN);
    const unsigned char* eth;
    if (NAPI_GRO_CB(skb)->frag0_len >= ETH_HLEN) {
        eth = static_cast<unsigned char*>(NAPI_GRO_CB(skb)->frag0);
        gro_pull_from_frag0(skb, int(ETH_HLEN));
        NAPI_GRO_CB(skb)->frag0 = static_cast<char*>(NAPI_GRO_CB(skb)->frag0) + ETH_HLEN;
        NAPI_GRO_CB(skb)->frag0_len -= ETH_HLEN;
        eth = skb->data;
    } else {
        // Dropping frag0 matters because pskb_may_pull may move fragment data, after which the
        // direct view would no longer match.
        NAPI_GRO_CB(skb)->frag0 = nullptr;
        NAPI_GRO_CB(skb)->frag0_len = 0;
        if (!pskb_may_pull(skb, ETH_HLEN)) {
            if (net_ratelimit())
                pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
            napi_reuse_skb(napi, skb);
            return nullptr;
        }
        eth = skb->data;
    }
    // Behind the header; the protocol as the header has it.
    __skb_pull(skb, ETH_HLEN);
    // Bytes 08 00 in the header give 0x0800 here. This is enough to find the offload;
    // napi_gro_frags later sets the protocol through eth_type_trans.
    skb->protocol = cpu_to_be16(u16(eth[12] << 8 | eth[13]));
    return skb;
}

}  // namespace

// ---- Registry ------------------------------------------------------------------------------------

void dev_add_offload(packet_offload* po)
{
    spin_guard g(&offload_lock);
    // The new entry goes before the first one with a larger priority value, so equal priorities
    // keep their order of registration. Adding 10 to a list of 0, 10, 20 puts it after the
    // existing 10.
    list_head* at = &offload_base;
    for (packet_offload& e : list_entries<&packet_offload::list>(&offload_base)) {
        if (po->priority < e.priority)
            break;
        at = &e.list;
    }
    list_add_rcu(&po->list, at);
}

void dev_remove_offload(packet_offload* po)
{
    {
        spin_guard g(&offload_lock);
        bool found = false;
        for (packet_offload& e : list_entries<&packet_offload::list>(&offload_base)) {
            if (&e == po) {
                list_del_rcu(&po->list);
                found = true;
                break;
            }
        }
        if (!found)
            pr_warn("dev_remove_offload: %p not found\n", static_cast<void*>(po));
    }
    // Waits until receive paths that may still see the entry have finished, so the caller may free
    // it after return. This sleeps and must stay outside the spinlock.
    synchronize_net();
}

// Takes no lock of its own: the caller must be in an RCU read section for the search and for as
// long as it uses the result.
packet_offload* gro_find_receive_by_type(be16 type)
{
    for (packet_offload& e : list_entries<&packet_offload::list>(&offload_base))
        if (e.type == type && e.callbacks.gro_receive)
            return &e;
    return nullptr;
}

packet_offload* gro_find_complete_by_type(be16 type)
{
    for (packet_offload& e : list_entries<&packet_offload::list>(&offload_base))
        if (e.type == type && e.callbacks.gro_complete)
            return &e;
    return nullptr;
}

// ---- Receive -------------------------------------------------------------------------------------

void gro_normal_list(napi_struct* napi)
{
    if (!napi->rx_count)
        return;
    netif_receive_skb_list_internal(&napi->rx_list);
    INIT_LIST_HEAD(&napi->rx_list);
    napi->rx_count = 0;
}

// Takes ownership of skb whatever the result; the return value only reports what became of it.
gro_result napi_gro_receive(napi_struct* napi, sk_buff* skb)
{
    if (skb->napi_id < 2)
        skb->napi_id = napi->napi_id;
    skb_gro_reset_offset(skb, 0);
    gro_result ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
        gro_normal_one(napi, skb, 1);
        break;
    case GRO_MERGED_FREE:
        // With a stolen head the page now belongs to the merged frame, so only the record may be
        // released. Otherwise the frame still has its head, and a frame from a clone pair must
        // take the general path instead of the NAPI cache.
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
            napi_skb_free_stolen_head(skb);
        else if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
            __kfree_skb(skb);
        else
            __napi_kfree_skb(skb, SKB_CONSUMED);
        break;
    default:
        break;
    }
    return ret;
}

// Returns the spare frame for the driver to attach fragments to, or null if allocation fails.
// Repeated calls give the same frame until napi_gro_frags takes it.
sk_buff* napi_get_frags(napi_struct* napi)
{
    sk_buff* skb = napi->skb;
    if (!skb) {
        skb = __napi_alloc_skb(napi, GRO_MAX_HEAD, GFP_ATOMIC);
        if (skb) {
            skb->dev = napi->dev;
            if (skb->napi_id < 2)
                skb->napi_id = napi->napi_id;
            napi->skb = skb;
        }
    }
    return skb;
}

// Allocates a spare frame and drops it at once. It leaves napi->skb empty, so it must not run
// while a driver is filling that frame.
void napi_get_frags_check(napi_struct* napi)
{
    local_bh_disable();
    napi_get_frags(napi);
    kfree_skb(napi->skb);
    napi->skb = nullptr;
    local_bh_enable();
}

gro_result napi_gro_frags(napi_struct* napi)
{
    sk_buff* skb = napi_frags_skb(napi);
    if (!skb)
        return GRO_CONSUMED;
    gro_result ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        // The Ethernet header was skipped for parsing. It is put back so that eth_type_trans can
        // read it, set protocol and packet type, and skip it again; a held frame therefore keeps
        // the same data position.
        __skb_push(skb, ETH_HLEN);
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL)
            gro_normal_one(napi, skb, 1);
        break;
    case GRO_MERGED_FREE:
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
            napi_skb_free_stolen_head(skb);
        else
            napi_reuse_skb(napi, skb);
        break;
    default:
        break;
    }
    return ret;
}

void napi_gro_flush(napi_struct* napi, bool flush_old)
{
    // Works on a copy, because flushing a chain clears bits in gro_bitmask. Each set bit stands
    // for a bucket that holds frames.
    unsigned long bitmask = napi->gro_bitmask;
    for (u32 i = 0; bitmask; i++, bitmask >>= 1) {
        if (bitmask & 1)
            __napi_gro_flush_chain(napi, i, flush_old);
    }
}

// ---- Merging -------------------------------------------------------------------------------------

int skb_gro_receive(sk_buff* p, sk_buff* skb)
{
    skb_shared_info* pinfo;
    skb_shared_info* skbinfo = skb_shinfo(skb);
    unsigned headlen = skb_headlen(skb);
    unsigned len = skb_gro_len(skb);
    unsigned offset = unsigned(NAPI_GRO_CB(skb)->data_offset);
    unsigned delta_truesize;
    unsigned gro_max_size;
    unsigned new_truesize;
    sk_buff* lp;
    int segs;

    // Pool pages and user pages cannot be shared with a frame that does not
    // hold them the same way.
    if (p->pp_recycle != skb->pp_recycle || skb_zcopy(p) || skb_zcopy(skb))
        return -ETOOMANYREFS;
    gro_max_size = p->protocol == cpu_to_be16(ETH_P_IPV6) ? READ_ONCE(p->dev->gro_max_size)
                                                            : READ_ONCE(p->dev->gro_ipv4_max_size);
    // The comparison is >=, so the merged length always stays below the device's limit.
    if (unlikely(p->len + len >= gro_max_size || NAPI_GRO_CB(skb)->flush))
        return -E2BIG;
    if (unlikely(p->len + len >= unsigned(GRO_LEGACY_MAX_SIZE))) {
        if (NAPI_GRO_CB(skb)->proto != 6 || NAPI_GRO_CB(skb)->encap_mark ||
            (p->protocol == cpu_to_be16(ETH_P_IPV6) && skb_headroom(p) < 8) || p->encapsulation)
            return -E2BIG;
    }
    segs = NAPI_GRO_CB(skb)->count;
    lp = NAPI_GRO_CB(p)->last;
    pinfo = skb_shinfo(lp);

    // The linear part holds nothing but headers, so the payload is entirely in fragments and only
    // their descriptors move to the last frame of p.
    if (headlen <= offset) {
        int i = skbinfo->nr_frags;
        int nr_frags = pinfo->nr_frags + i;
        if (nr_frags > int(MAX_SKB_FRAGS))
            goto merge;
        offset -= headlen;
        pinfo->nr_frags = u8(nr_frags);
        skbinfo->nr_frags = 0;
        // A frame whose payload is empty brings no fragment to move.
        if (i) {
            skb_frag* frag = pinfo->frags + nr_frags;
            skb_frag* frag2 = skbinfo->frags + i;
            do {
                *--frag = *--frag2;
            } while (--i);
            // The backward copy ends with frag at the first moved fragment, which may still begin
            // with header bytes. With headlen 40 and data_offset 52, 12 bytes are cut from it.
            frag->offset += offset;
            frag->len -= offset;
        }
        // What stays with skb is its record and head. The rest of its memory charge moves to p
        // along with the pages.
        new_truesize = SKB_TRUESIZE(skb_end_offset(skb));
        delta_truesize = skb->truesize - new_truesize;
        skb->truesize = new_truesize;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
        goto done;
    } else if (skb->head_frag) {
        int nr_frags = pinfo->nr_frags;
        skb_frag* frag = pinfo->frags + nr_frags;
        page* pg = virt_to_head_page(skb->head);
        if (nr_frags + 1 + skbinfo->nr_frags > int(MAX_SKB_FRAGS))
            goto merge;
        // The payload in the head is expressed as an offset from the start of its compound page,
        // past the headers.
        unsigned first_offset = unsigned(skb->data - static_cast<unsigned char*>(page_address(pg))) + offset;
        pinfo->nr_frags = u8(nr_frags + 1 + skbinfo->nr_frags);
        skb_frag_fill_page_desc(frag, pg, first_offset, headlen - offset);
        memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);
        // The head now belongs to p: what is left of the frame is the bare
        // record.
        new_truesize = SKB_DESC_TRUESIZE;
        delta_truesize = skb->truesize - new_truesize;
        skb->truesize = new_truesize;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
        goto done;
    }

merge:
    // The frame joins the chain; its owner's charge goes with it.
    skb->destructor = nullptr;
    skb->sk = nullptr;
    delta_truesize = skb->truesize;
    // Headers that reach into the first fragment are trimmed there, since __skb_pull below can
    // remove linear bytes only.
    if (offset > headlen) {
        unsigned eat = offset - headlen;
        skbinfo->frags[0].offset += eat;
        skbinfo->frags[0].len -= eat;
        skb->data_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    // The first chained frame hangs off frag_list and later ones are linked through next. The free
    // mark is not set on this path, as the chain now owns skb.
    if (NAPI_GRO_CB(p)->last == p)
        skb_shinfo(p)->frag_list = skb;
    else
        NAPI_GRO_CB(p)->last->next = skb;
    NAPI_GRO_CB(p)->last = skb;
    skb->next = nullptr;
    skb_header_release(skb);
    // The new frame brings its own lengths, so only p's totals grow below. In the fragment cases
    // lp stays the frame that received the data, and if that is a chained one its totals must grow
    // too.
    lp = p;

done:
    NAPI_GRO_CB(p)->count += u16(segs);
    p->data_len += len;
    p->truesize += delta_truesize;
    p->len += len;
    if (lp != p) {
        lp->data_len += len;
        lp->truesize += delta_truesize;
        lp->len += len;
    }
    if (skbinfo->flags & SKBFL_SHARED_FRAG) {
        skb_shinfo(p)->flags |= SKBFL_SHARED_FRAG;
        if (lp != p)
            skb_shinfo(lp)->flags |= SKBFL_SHARED_FRAG;
    }
    // Tells dev_gro_receive that the frame was merged and must be neither held nor delivered.
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}

// Chains whole frames without moving fragments, so each keeps its own boundaries. The size check
// runs before the headers are pulled and so counts them too; the sum must stay below 65536.
int skb_gro_receive_list(sk_buff* p, sk_buff* skb)
{
    if (unlikely(p->len + skb->len >= 65536 || NAPI_GRO_CB(skb)->flush))
        return -E2BIG;
    if (NAPI_GRO_CB(p)->last == p)
        skb_shinfo(p)->frag_list = skb;
    else
        NAPI_GRO_CB(p)->last->next = skb;
    skb_pull(skb, unsigned(NAPI_GRO_CB(skb)->data_offset));
    skb->next = nullptr;
    NAPI_GRO_CB(p)->last = skb;
    NAPI_GRO_CB(p)->count++;
    p->data_len += skb->len;
    skb->destructor = nullptr;
    skb->sk = nullptr;
    p->truesize += skb->truesize;
    p->len += skb->len;
    if (skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG)
        skb_shinfo(p)->flags |= SKBFL_SHARED_FRAG;
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}

// Sums the data from the current offset in software and adds it to the stored checksum. Zero means
// the checksum is right.
u16 __skb_gro_checksum_complete(sk_buff* skb)
{
    int off = NAPI_GRO_CB(skb)->data_offset;
    __wsum wsum = skb_checksum(skb, off, int(skb->len) - off, 0);
    u16 sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
    // The software sum is good although the device's full checksum had not been accepted, so the
    // device's value is reported as faulty.
    if (likely(!sum) && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    // Later checks can build on the computed sum instead of reading the data again.
    NAPI_GRO_CB(skb)->csum = wsum;
    NAPI_GRO_CB(skb)->csum_valid = 1;
    return sum;
}

}  // namespace orvek
