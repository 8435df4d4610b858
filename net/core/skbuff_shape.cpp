// Changing the shape of a packet buffer: clones and copies, growing the head
// buffer, moving bytes between the linear and the paged part, adding and
// removing bytes at either end, and byte access at any offset.
//
// Writability: a shared buffer (users != 1) is never changed. A cloned data
// area is never written except the first hdr_len bytes by a clone whose
// header is not cloned; anything else unclones first (pskb_expand_head).
#include <orvek/export.h>
#include <orvek/string.h>

#include <orvek/errno.h>
#include <orvek/inet_hashtables.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "skbuff_internal.h"

namespace orvek {

// ---- Header state -------------------------------------------------------------------

void __copy_skb_header(sk_buff* n, const sk_buff* old)
{
    // Fields outside the SKB_HEADERS_START to SKB_HEADERS_END span are copied singly, since some
    // carry references that must be counted. Lengths and buffer pointers are left to the callers.
    n->tstamp = old->tstamp;
    n->dev = old->dev;
    memcpy(n->cb, old->cb, sizeof(old->cb));
    skb_dst_copy(n, old);
    n->active_extensions = old->active_extensions;
    if (old->active_extensions) {
        // The extension block is shared, not duplicated; the count keeps it alive until its last
        // holder lets go.
        refcount_inc(&old->extensions->refcnt);
        n->extensions = old->extensions;
    }
    // The copy holds its own reference to the connection entry.
    n->ct_ref = old->ct_ref;
    nf_conntrack_get(skb_nfct(old));
    n->queue_mapping = old->queue_mapping;
    memcpy(reinterpret_cast<char*>(n) + SKB_HEADERS_START, reinterpret_cast<const char*>(old) + SKB_HEADERS_START,
                SKB_HEADERS_END - SKB_HEADERS_START);
    if (n->dst_ref)
        n->gro_slow_path = 1;
}

// For packets with a trailer of their own: the segmentation fields live there, so
// __copy_skb_header misses them. A clone shares the trailer and needs no such copy.
void skb_copy_header(sk_buff* n, const sk_buff* old)
{
    __copy_skb_header(n, old);
    skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// Header positions are 16-bit offsets from head, so they shift when the packet's bytes move
// relative to head. With 64 bytes of new headroom a network_header of 80 becomes 144; off is
// negative when a copy has less headroom.
void skb_headers_offset_update(sk_buff* skb, int off)
{
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->csum_start = u16(skb->csum_start + off);
    skb->transport_header = u16(skb->transport_header + off);
    skb->network_header = u16(skb->network_header + off);
    // An unset MAC header is marked by a special value, and shifting that would make it look set.
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header + off);
    skb->inner_transport_header = u16(skb->inner_transport_header + off);
    skb->inner_network_header = u16(skb->inner_network_header + off);
    skb->inner_mac_header = u16(skb->inner_mac_header + off);
}

// With xnet false, mark and tstamp survive. With xnet true, mark is cleared as well, and tstamp
// unless mono_tstamp is set.
void skb_scrub_packet(sk_buff* skb, bool xnet)
{
    skb->iif = 0;
    skb->pkt_type = PACKET_HOST;
    skb->ignore_df = 0;
    skb_dst_drop(skb);
    skb_ext_put(skb);
    // The bits must go together with the reference just dropped, or __copy_skb_header would later
    // count a reference on a released block.
    skb->active_extensions = 0;
    nf_reset_ct(skb);
    skb->ipvs_mark = 0;
    skb->nf_trace_mark = 0;
    skb->offload_fwd_mark = 0;
    skb->offload_l3_fwd_mark = 0;
    if (!xnet)
        return;
    skb->mark = 0;
    if (!skb->mono_tstamp)
        skb->tstamp = 0;
}

// ---- Clones ---------------------------------------------------------------------------

// Steps 3 and 4 of a clone: n becomes a second descriptor of skb's data.
static sk_buff* __skb_clone(sk_buff* n, sk_buff* skb)
{
    n->next = n->prev = nullptr;
    // A clone starts without an owner. Copying sk and destructor would release the original's
    // charge twice, so a caller that wants ownership sets both afterwards, as skb_clone_sk does.
    n->sk = nullptr;
    __copy_skb_header(n, skb);
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mac_len = skb->mac_len;
    // hdr_len bounds, counted from head, what skb_ensure_writable lets a clone change in place.
    // For a payload_only source the bound is the headroom: with 128 bytes of it, the clone may
    // write ahead of data but not from data on.
    n->hdr_len = skb->payload_only ? u16(skb_headroom(skb)) : skb->hdr_len;
    n->cloned = 1;
    n->payload_only = 0;
    n->peeked = 0;
    n->pfmemalloc = skb->pfmemalloc;
    n->pp_recycle = skb->pp_recycle;
    n->head_frag = skb->head_frag;
    n->destructor = nullptr;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->data = skb->data;
    n->truesize = skb->truesize;
    refcount_set(&n->users, 1);
    // The count sits in the trailer both descriptors share, and both carry the cloned mark, so
    // whichever one is to be changed first can tell that it needs a private area.
    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

// The caller keeps its reference to skb whether or not the clone succeeds. Null means that memory
// ran out.
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp)
{
    // Must precede the clone, because it may replace fragments in the trailer that both
    // descriptors are about to share.
    if (skb_orphan_frags(skb, gfp))
        return nullptr;
    sk_buff* n;
    auto* fclones = reinterpret_cast<sk_buff_fclones*>(skb);
    // A count of 1 means only the original of the pair is in use, so skb2 is free and no one else
    // can change the count; a plain set to 2 is enough.
    if (skb->fclone == SKB_FCLONE_ORIG && refcount_read(&fclones->fclone_ref) == 1) {
        n = &fclones->skb2;
        refcount_set(&fclones->fclone_ref, 2);
        n->fclone = SKB_FCLONE_CLONE;
    } else {
        if (skb->pfmemalloc)
            gfp |= __GFP_MEMALLOC;
        n = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_cache, gfp));
        if (!n)
            return nullptr;
        n->fclone = SKB_FCLONE_UNAVAILABLE;
    }
    return __skb_clone(n, skb);
}

sk_buff* skb_clone_sk(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    // A socket whose count has reached zero is being torn down and must not be revived. The
    // reference taken here passes to the clone and is dropped by sock_efree, or at once if cloning
    // fails.
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
        return nullptr;
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        sock_put(sk);
        return nullptr;
    }
    clone->sk = sk;
    clone->destructor = sock_efree;
    return clone;
}

// Reuses the descriptor dst as a clone of src. Its old contents are released but its memory and
// fclone kind stay, so it is later freed the way it was allocated. dst must have a single holder,
// as users is set to 1.
sk_buff* skb_morph(sk_buff* dst, sk_buff* src)
{
    skb_release_all(dst, SKB_CONSUMED, false);
    return __skb_clone(dst, src);
}

// ---- Copies ----------------------------------------------------------------------------

static int skb_alloc_rx_flag(const sk_buff* skb) { return skb->pfmemalloc ? ALLOC_SKB_RX : 0; }

sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp)
{
    // Packets of this type keep their segments as frag-list members, and flattening them would
    // lose the segment boundaries.
    if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    int headerlen = int(skb_headroom(skb));
    // The old linear area plus the paged bytes, which become linear in the copy. An end offset of
    // 384 with 1000 paged bytes asks for 1384, which keeps the old headroom and at least the old
    // tailroom.
    unsigned size = skb_end_offset(skb) + skb->data_len;
    sk_buff* n = __alloc_skb(size, gfp, skb_alloc_rx_flag(skb), NUMA_NO_NODE);
    if (!n)
        return nullptr;
    skb_reserve(n, headerlen);
    skb_put(n, skb->len);
    // The negative offset starts the copy in the headroom, so headers already pulled come along.
    // They land at the same distance from head, which is why no offset update follows.
    BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + int(skb->len)));
    skb_copy_header(n, skb);
    return n;
}

sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp)
{
    if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    int oldheadroom = int(skb_headroom(skb));
    sk_buff* n =
        __alloc_skb(unsigned(newheadroom) + skb->len + unsigned(newtailroom), gfp, skb_alloc_rx_flag(skb), NUMA_NO_NODE);
    if (!n)
        return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    // Only headroom that both buffers have is copied. Going from 32 to 96 bytes puts 32 bytes at
    // offset 64 and shifts the header offsets by 64; going from 96 to 32 keeps the 32 bytes
    // nearest data, at offset 0.
    int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
    int head_copy_off = newheadroom - head_copy_len;
    BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, int(skb->len) + head_copy_len));
    skb_copy_header(n, skb);
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

// Copies only the linear part and shares fragments and frag-list members by reference. The
// result's linear bytes may be rewritten, but its paged bytes must be treated as read-only.
sk_buff* __pskb_copy_fclone(sk_buff* skb, int headroom, gfp_t gfp, bool fclone)
{
    unsigned size = skb_headlen(skb) + unsigned(headroom);
    int flags = skb_alloc_rx_flag(skb) | (fclone ? ALLOC_SKB_FCLONE : 0);
    sk_buff* n = __alloc_skb(size, gfp, flags, NUMA_NO_NODE);
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    memcpy(n->data, skb->data, skb_headlen(skb));
    // skb_put counted just the linear bytes, so the paged ones are added to the totals by hand.
    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;
    skb_shared_info* from = skb_shinfo(skb);
    skb_shared_info* to = skb_shinfo(n);
    if (from->nr_frags) {
        // The copy's nr_frags is still 0 here, so freeing it on failure drops no page reference
        // that was never taken.
        if (skb_orphan_frags(skb, gfp) || skb_zerocopy_clone(n, skb, gfp)) {
            kfree_skb(n);
            return nullptr;
        }
        for (int i = 0; i < from->nr_frags; i++) {
            to->frags[i] = from->frags[i];
            get_page(from->frags[i].page);
        }
        to->nr_frags = from->nr_frags;
        to->flags = u8(to->flags | (from->flags & SKBFL_SHARED_FRAG));
    }
    if (from->frag_list) {
        // Both packets now use the same members and the same next links. That is why the pull and
        // trim code swaps a shared member for a clone before changing it.
        to->frag_list = from->frag_list;
        for (sk_buff* list = to->frag_list; list; list = list->next)
            skb_get(list);
    }
    skb_copy_header(n, skb);
    return n;
}

// ---- The head buffer ------------------------------------------------------------------

void skb_shinfo_copy(skb_shared_info* to, const skb_shared_info* from)
{
    memcpy(static_cast<void*>(to), from, skb_shinfo_used_bytes(from->nr_frags));
}

// Moves the linear area to a new block with nhead more bytes in front and at least ntail more
// behind, and leaves the packet with an unshared data area. Calling it with 0 and 0 is how other
// methods here unclone. After success, pointers into the old head are stale and must be reloaded.
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp)
{
    BUG_ON(nhead < 0);
    BUG_ON(skb_shared(skb));
    skb_shared_info* old_shinfo = skb_shinfo(skb);
    // Managed fragments hold no page references of their own. Real ones are taken before the
    // trailer is copied, so that both the old and the new trailer can be released in the normal
    // way.
    if (old_shinfo->flags & SKBFL_MANAGED_FRAG_REFS) {
        skb_frag_ref_all(skb);
        old_shinfo->flags &= u8(~SKBFL_MANAGED_FRAG_REFS);
    }
    unsigned osize = skb_end_offset(skb);
    unsigned size = osize + unsigned(nhead) + unsigned(ntail);
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    auto* data = static_cast<unsigned char*>(kmalloc_reserve(&size, gfp, NUMA_NO_NODE, nullptr));
    if (!data)
        return -ENOMEM;
    // The allocator may give more than was asked for; whatever the trailer does not need becomes
    // extra tailroom.
    size -= SKB_SHINFO_SIZE;
    // The headroom moves along with the data, but bytes beyond tail are not carried over.
    memcpy(data + nhead, skb->head, size_t(skb->tail - skb->head));
    skb_shinfo_copy(reinterpret_cast<skb_shared_info*>(data + size), old_shinfo);
    // When others still use the old area, the new trailer needs its own references to pages and
    // members. They are taken before skb_release_data, which could otherwise drop the last ones.
    // Without clones the references simply move over with the trailer, so just the head block is
    // freed.
    if (skb_cloned(skb)) {
        if (skb_orphan_frags(skb, gfp)) {
            kfree(data);
            return -ENOMEM;
        }
        // The new area carries the record too.
        if (skb_zcopy(skb))
            net_zcopy_get(skb_zcopy(skb));
        skb_frag_ref_all(skb);
        for (sk_buff* list = old_shinfo->frag_list; list; list = list->next)
            skb_get(list);
        skb_release_data(skb, SKB_CONSUMED, false);
    } else {
        skb_free_head(skb);
    }
    // Pointers move by the distance between the blocks plus nhead, whereas header offsets move by
    // nhead alone. With nhead 64, data that was 32 bytes past the old head is 96 past the new one.
    // Must be computed before head is overwritten.
    long off = long(data + nhead - skb->head);
    skb->head = data;
    skb->head_frag = 0;
    skb->data += off;
    skb->end = skb->head + size;
    skb->tail += off;
    skb_headers_offset_update(skb, nhead);
    skb->cloned = 0;
    skb->hdr_len = 0;
    skb->payload_only = 0;
    // The copied trailer brought the old count along, but the new area has one holder.
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    skb_shinfo(skb)->meta_len = 0;
    // Only a buffer no socket is charged for, or one held through TCP's
    // early-demux release, which charges nothing, grows its true size.
    if (!skb->sk || skb->destructor == sock_edemux)
        skb->truesize += size - osize;
    return 0;
}

// Gives the packet a private data area without changing truesize, for callers whose accounting
// already includes the old value.
int __skb_unclone_keeptruesize(sk_buff* skb, gfp_t gfp)
{
    unsigned saved_end_offset = skb_end_offset(skb);
    unsigned saved_truesize = skb->truesize;
    int res = pskb_expand_head(skb, 0, 0, gfp);
    if (res)
        return res;
    skb->truesize = saved_truesize;
    if (likely(skb_end_offset(skb) == saved_end_offset))
        return 0;
    // A small head's end offset marks it as one: never move to or from it.
    if (saved_end_offset == SKB_SMALL_HEAD_HEADROOM || skb_end_offset(skb) == SKB_SMALL_HEAD_HEADROOM) {
        // Once per boot, a once-only flag re-armed with the others.
        ORVEK_DATA_ONCE static bool reported;
        if (!reported) {
            reported = true;
            pr_err("skbuff: __skb_unclone_keeptruesize() skb_end_offset() %u -> %u\n", saved_end_offset,
                   skb_end_offset(skb));
            WARN_ON_ONCE(true);
        }
        return 0;
    }
    // The new block can be larger than the old one. Moving the trailer down to the old end hides
    // the surplus, so the end offset still matches the restored truesize. end changes only after
    // the move, because the trailer is found through it.
    skb_shared_info* shinfo = skb_shinfo(skb);
    memmove(skb->head + saved_end_offset, shinfo, skb_shinfo_used_bytes(shinfo->nr_frags));
    skb->end = skb->head + saved_end_offset;
    return 0;
}

// Leaves skb with the caller and returns a separate packet or null. With enough headroom a copy
// with its own head will do; otherwise a clone is expanded, which gives it a private head and
// leaves skb's bytes alone.
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom)
{
    int delta = int(headroom) - int(skb_headroom(skb));
    if (delta <= 0)
        return pskb_copy(skb, GFP_ATOMIC);
    sk_buff* n = skb_clone(skb, GFP_ATOMIC);
    if (n && pskb_expand_head(n, int(SKB_DATA_ALIGN(unsigned(delta))), 0, GFP_ATOMIC)) {
        kfree_skb(n);
        n = nullptr;
    }
    return n;
}

// Unlike skb_realloc_headroom, this takes over the caller's reference: null means skb has been
// released, and on success the returned pointer may differ from skb.
sk_buff* skb_expand_head(sk_buff* skb, unsigned int headroom)
{
    int delta = int(headroom) - int(skb_headroom(skb));
    if (WARN_ONCE(delta <= 0, "%s is expecting an increase in the headroom\n", "skb_expand_head"))
        return skb;
    delta = int(SKB_DATA_ALIGN(unsigned(delta)));
    unsigned osize = skb_end_offset(skb);
    struct sock* sk = skb->sk;
    // A buffer charged as its socket's write memory keeps its identity and
    // its charge grows; any other is replaced by a private clone, charged to
    // the same socket.
    if (skb_shared(skb) || !is_skb_wmem(skb)) {
        sk_buff* n = skb_clone(skb, GFP_ATOMIC);
        if (unlikely(!n)) {
            kfree_skb(skb);
            return nullptr;
        }
        // The clone is charged before the old packet is consumed, because that packet's charge may
        // be what keeps the socket alive.
        if (sk)
            skb_set_owner_w(n, sk);
        consume_skb(skb);
        skb = n;
    }
    if (pskb_expand_head(skb, delta, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return nullptr;
    }
    // pskb_expand_head leaves truesize alone for such a packet, so the growth is added here to
    // both the packet and the socket. If an end offset goes from 512 to 640, each rises by 128;
    // unequal amounts would unbalance the later release.
    if (sk && is_skb_wmem(skb)) {
        unsigned grown = skb_end_offset(skb) - osize;
        refcount_add(int(grown), &sk->sk_wmem_alloc);
        skb->truesize += grown;
    }
    return skb;
}

// On success the first write_len bytes are linear and may be written. Both steps can replace the
// head, so callers must reload their header pointers.
int skb_ensure_writable(sk_buff* skb, unsigned int write_len)
{
    if (!pskb_may_pull(skb, write_len))
        return -ENOMEM;
    // A clone may write in place if its header is not cloned and the range ends within hdr_len.
    // With headroom 64 and hdr_len 128, writing 40 bytes passes as 104, while 80 gives 144 and
    // forces a private copy.
    if (!skb_cloned(skb) || (!skb_header_cloned(skb) && skb_headroom(skb) + write_len <= skb->hdr_len))
        return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

// ---- Put, push, pull, trim ----------------------------------------------------------------

void skb_panic(sk_buff* skb, unsigned int sz, void* addr, const char msg[])
{
    pr_emerg("skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr,
             int(skb->len), int(sz), skb->head, skb->data, static_cast<unsigned long>(skb->tail - skb->head),
             static_cast<unsigned long>(skb->end - skb->head), skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

void skb_over_panic(sk_buff* skb, unsigned int len)
{
    BUG_ON(skb_is_nonlinear(skb));
    skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
}

void skb_under_panic(sk_buff* skb, unsigned int len)
{
    skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
}

// tail is skb itself or a member of its frag list. A member's bytes are paged data from skb's
// view, so the outer totals grow here and skb_put grows the member's own.
void* pskb_put(sk_buff* skb, sk_buff* tail, int len)
{
    if (tail != skb) {
        skb->data_len += unsigned(len);
        skb->len += unsigned(len);
    }
    return skb_put(tail, unsigned(len));
}

// Returns the start of the removed bytes, which stay in the buffer ahead of data, or null with
// nothing pulled when the packet is shorter than len.
void* skb_pull_data(sk_buff* skb, size_t len)
{
    void* data = skb->data;
    if (skb->len < len)
        return nullptr;
    skb_pull(skb, unsigned(len));
    return data;
}

// Shortens linear packets only, and a len at or above the present one changes nothing. Paged data
// has to go through ___pskb_trim, which releases fragments.
void skb_trim(sk_buff* skb, unsigned int len)
{
    if (skb->len <= len)
        return;
    if (WARN_ON(skb_is_nonlinear(skb)))
        return;
    skb->len = len;
    skb->tail = skb->data + len;
}

// Drops whole frag-list members covered by eat and pulls the first partly
// eaten one; null on failure (nothing changed then).
static bool pskb_pull_frag_list(sk_buff* skb, int eat)
{
    sk_buff* list = skb_shinfo(skb)->frag_list;
    sk_buff* clone = nullptr;
    sk_buff* insp = nullptr;
    // This pass finds insp, the first member to keep, and relinks nothing, so a failure leaves the
    // list whole. With members of 100 and 200 bytes and eat 150, the first is passed over and the
    // second is pulled by 50.
    do {
        if (int(list->len) <= eat) {
            eat -= int(list->len);
            list = list->next;
            insp = list;
        } else {
            if (skb_is_gso(skb) && !list->head_frag && skb_headlen(list))
                skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
            if (skb_shared(list)) {
                clone = skb_clone(list, GFP_ATOMIC);
                if (!clone)
                    return false;
                // Another holder still needs the shared member as it is, so a clone is pulled in
                // its place. insp points past the original, which makes the loop below drop it
                // before the clone takes its slot.
                insp = list->next;
                list = clone;
            } else {
                insp = list;
            }
            if (!pskb_pull(list, unsigned(eat))) {
                kfree_skb(clone);
                return false;
            }
            break;
        }
    } while (eat);
    while ((list = skb_shinfo(skb)->frag_list) != insp) {
        skb_shinfo(skb)->frag_list = list->next;
        consume_skb(list);
    }
    if (clone) {
        clone->next = list;
        skb_shinfo(skb)->frag_list = clone;
    }
    return true;
}

// Moves delta bytes from the paged part to the linear tail, so len stays the same while data_len
// shrinks. delta must not exceed data_len, or the copy fails and hits the BUG_ON. Pointers into
// the head may be stale afterwards.
void* __pskb_pull_tail(sk_buff* skb, int delta)
{
    // The bytes the tailroom lacks: with 20 free and delta 50, eat is 30 and the block grows by
    // 158, the extra 128 leaving room for further pulls. A cloned area is replaced even if the
    // bytes fit, because the tail is written.
    int eat = int(skb->tail + delta - skb->end);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
            return nullptr;
    }
    BUG_ON(skb_copy_bits(skb, int(skb_headlen(skb)), skb->tail, delta));
    skb_shared_info* shinfo = skb_shinfo(skb);
    if (!skb_has_frag_list(skb))
        goto pull_pages;
    eat = delta;
    // The frag list is touched only if the fragments cannot cover delta, and before them, since
    // pulling it can fail and the fragments are then still intact.
    for (int i = 0; i < shinfo->nr_frags; i++) {
        int size = int(shinfo->frags[i].len);
        if (size >= eat)
            goto pull_pages;
        eat -= size;
    }
    if (eat && !pskb_pull_frag_list(skb, eat))
        return nullptr;

pull_pages:
    eat = delta;
    {
        // i reads and k writes, closing the gaps left by used-up fragments. For fragments of 300
        // and 500 bytes and delta 400, the first is released and the second moves to slot 0 with
        // its offset raised by 100 and 400 bytes left.
        int k = 0;
        bool managed = shinfo->flags & SKBFL_MANAGED_FRAG_REFS;
        for (int i = 0; i < shinfo->nr_frags; i++) {
            int size = int(shinfo->frags[i].len);
            if (size <= eat) {
                if (!managed)
                    skb_frag_unref(skb, i);
                eat -= size;
            } else {
                skb_frag* frag = &shinfo->frags[k];
                *frag = shinfo->frags[i];
                if (eat) {
                    frag->offset += unsigned(eat);
                    frag->len -= unsigned(eat);
                    eat = 0;
                }
                k++;
            }
        }
        shinfo->nr_frags = u8(k);
    }
    skb->tail += delta;
    skb->data_len -= unsigned(delta);
    if (!skb->data_len)
        skb_zcopy_clear(skb, false);
    return skb->tail;
}

// Drops fragments from slot i on and the whole frag list.
static void pskb_trim_drop_from(sk_buff* skb, int i)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    int nfrags = shinfo->nr_frags;
    shinfo->nr_frags = u8(i);
    for (; i < nfrags; i++)
        skb_frag_unref(skb, i);
    if (skb_has_frag_list(skb)) {
        kfree_skb_list(shinfo->frag_list);
        shinfo->frag_list = nullptr;
    }
}

// Trims the frag list so that it ends at len (offset: where it starts).
static int pskb_trim_frag_list(sk_buff* skb, unsigned offset, unsigned len)
{
    sk_buff** fragp;
    sk_buff* frag;
    // fragp is the link that leads to frag, so a clone can be put in a shared member's place
    // without tracking its predecessor.
    for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp); fragp = &frag->next) {
        unsigned end = offset + frag->len;
        if (skb_shared(frag)) {
            sk_buff* nfrag = skb_clone(frag, GFP_ATOMIC);
            if (unlikely(!nfrag))
                return -ENOMEM;
            nfrag->next = frag->next;
            consume_skb(frag);
            frag = nfrag;
            *fragp = frag;
        }
        if (end < len) {
            offset = end;
            continue;
        }
        int err;
        // With offset 1000, a member of 300 bytes and len 1200, the member is cut to 200 and those
        // after it are freed. A member ending exactly at len stays whole.
        if (end > len && unlikely((err = pskb_trim(frag, len - offset))))
            return err;
        if (frag->next) {
            kfree_skb_list(frag->next);
            frag->next = nullptr;
        }
        break;
    }
    return 0;
}

// For shortening only. The cut falls in the linear part, a fragment or the frag list, and what
// lies behind it is released. The area is made private first because the trailer is about to
// change.
int ___pskb_trim(sk_buff* skb, unsigned int len)
{
    unsigned offset = skb_headlen(skb);
    int err;
    if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
        return err;
    skb_shared_info* shinfo = skb_shinfo(skb);
    int nfrags = shinfo->nr_frags;
    int i = 0;
    if (offset >= len) {
        pskb_trim_drop_from(skb, 0);
    } else {
        // With 100 linear bytes, fragments of 200 and 300 and len 350, the first fragment ends at
        // 300 and stays, and the second is cut to 50. Below, data_len then drops from 500 to 250.
        for (; i < nfrags; i++) {
            unsigned end = offset + shinfo->frags[i].len;
            if (end < len) {
                offset = end;
                continue;
            }
            shinfo->frags[i].len = len - offset;
            pskb_trim_drop_from(skb, i + 1);
            break;
        }
        if (i == nfrags && (err = pskb_trim_frag_list(skb, offset, len)))
            return err;
    }
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb->tail = skb->data + len;
    }
    // Likewise only those are condensed.
    if (!skb->sk || skb->destructor == sock_edemux)
        skb_condense(skb);
    return 0;
}

// Gives up whenever the paged bytes do not fit the tailroom or the area is cloned, so the pull
// never has to replace the head.
void skb_condense(sk_buff* skb)
{
    if (skb->data_len) {
        if (skb->data_len > unsigned(skb->end - skb->tail) || skb_cloned(skb))
            return;
        __pskb_pull_tail(skb, int(skb->data_len));
    }
    // Overwrites truesize outright, which would upset the accounting of a packet charged to a
    // socket.
    skb->truesize = skb_end_offset(skb) + SKB_DESC_TRUESIZE + SKB_SHINFO_SIZE;
}

// Zeroes pad bytes after the data but leaves len alone, so the caller must account for them. On
// failure skb is freed only if free_on_error is set.
int __skb_pad(sk_buff* skb, int pad, bool free_on_error)
{
    int err;
    if (likely(!skb_cloned(skb) && skb_tailroom(skb) >= pad)) {
        memset(skb->data + skb->len, 0, size_t(pad));
        return 0;
    }
    // Linearising moves the paged bytes into the tail, so they need room as well as the pad: 100
    // paged bytes, pad 20 and 50 free bytes give 70. At zero or below, only a clone needs a new
    // block.
    int ntail = int(skb->data_len) + pad - int(skb->end - skb->tail);
    if (likely(skb_cloned(skb) || ntail > 0)) {
        err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
        if (unlikely(err))
            goto free_skb;
    }
    err = skb_linearize(skb);
    if (unlikely(err))
        goto free_skb;
    memset(skb->data + skb->len, 0, size_t(pad));
    return 0;

free_skb:
    if (free_on_error)
        kfree_skb(skb);
    return err;
}

// ---- Byte access ---------------------------------------------------------------------------

// Walks len bytes from offset over the linear part, the fragments and the
// frag list, handing each piece to fn(piece, at, n); -EFAULT when the
// range leaves the packet.
template <typename Fn>
static int skb_walk_bytes(const sk_buff* skb, int offset, int len, int pos, Fn&& fn)
{
    // start is the packet offset at which the current piece begins. With 100 linear bytes and a
    // 200-byte fragment, 50 bytes from offset 80 reach fn as 20 linear bytes and then 30 from the
    // fragment's start.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        fn(skb->data + offset, pos, copy);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    const skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++) {
        const skb_frag* f = &shinfo->frags[i];
        int end = start + int(f->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            fn(static_cast<unsigned char*>(skb_frag_address(f)) + (offset - start), pos, copy);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const sk_buff* list = shinfo->frag_list; list; list = list->next) {
        int end = start + int(list->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            // Members may have fragments and lists of their own, hence the recursion. Handing on
            // pos keeps the caller's buffer index continuous.
            if (skb_walk_bytes(list, offset - start, copy, pos, fn))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len)
{
    if (offset > int(skb->len) - len || len < 0 || -offset > int(skb_headroom(skb)))
        return -EFAULT;
    auto* out = static_cast<unsigned char*>(to);
    if (offset < 0) {
        // Headroom bytes before data.
        int n = -offset < len ? -offset : len;
        // An offset of -14 with len 54 takes 14 bytes from the headroom here and leaves 40, from
        // data on, to the walk.
        memcpy(out, skb->data + offset, size_t(n));
        out += n;
        len -= n;
        offset = 0;
        if (!len)
            return 0;
    }
    return skb_walk_bytes(skb, offset, len, 0,
                          [out](unsigned char* p, int at, int n) { memcpy(out + at, p, size_t(n)); });
}

// The mirror of skb_copy_bits. It writes straight into the data area without checking for clones,
// so the caller must already hold a private one.
int skb_store_bits(sk_buff* skb, int offset, const void* from, int len)
{
    if (offset > int(skb->len) - len || len < 0 || -offset > int(skb_headroom(skb)))
        return -EFAULT;
    auto* in = static_cast<const unsigned char*>(from);
    if (offset < 0) {
        int n = -offset < len ? -offset : len;
        memcpy(skb->data + offset, in, size_t(n));
        in += n;
        len -= n;
        offset = 0;
        if (!len)
            return 0;
    }
    return skb_walk_bytes(skb, offset, len, 0,
                          [in](unsigned char* p, int at, int n) { memcpy(p, in + at, size_t(n)); });
}

// truesize is the memory the fragment occupies, not its length: 1500 bytes in a 2048-byte piece
// add 1500 to len and data_len but 2048 to truesize.
void skb_add_rx_frag(sk_buff* skb, int i, page* p, int off, int size, unsigned int truesize)
{
    skb_fill_page_desc(skb, i, p, unsigned(off), unsigned(size));
    skb->len += unsigned(size);
    skb->data_len += unsigned(size);
    skb->truesize += truesize;
}

// Lengthens fragment i in place, so the new bytes must directly follow its present end. No page
// reference is taken or dropped here.
void skb_coalesce_rx_frag(sk_buff* skb, int i, int size, unsigned int truesize)
{
    skb_shinfo(skb)->frags[i].len += unsigned(size);
    skb->len += unsigned(size);
    skb->data_len += unsigned(size);
    skb->truesize += truesize;
}

EXPORT_SYMBOL(pskb_expand_head);
EXPORT_SYMBOL(__pskb_pull_tail);
EXPORT_SYMBOL(skb_over_panic);
EXPORT_SYMBOL(skb_under_panic);
EXPORT_SYMBOL(skb_trim);
EXPORT_SYMBOL(skb_copy_bits);

}  // namespace orvek
