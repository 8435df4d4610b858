// Moving bytes between whole packet buffers without copying them where the
// pages can be shared: splitting one buffer in two, shifting fragments from
// one buffer to the tail of another, coalescing a buffer into the previous
// one, carving the front off a buffer into a new head, making a chain
// privately writable, and building a buffer that references another's data.
//
// Every operation keeps the 17-fragment limit and the clone rules: a cloned
// data area is never changed in place; the buffer is uncloned first, or the
// data is copied.
#include <orvek/string.h>

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

// A zerocopy completion record is attached to the data area.
bool skb_zcopy_attached(const sk_buff* skb) { return skb_shinfo(skb)->flags & SKBFL_ZEROCOPY_ENABLE; }

void skb_len_add(sk_buff* skb, int delta)
{
    skb->len += unsigned(delta);
    skb->data_len += unsigned(delta);
    skb->truesize += unsigned(delta);
}

// Bytes of the page fragments.
unsigned skb_frags_len(const sk_buff* skb)
{
    unsigned n = 0;
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        n += skb_shinfo(skb)->frags[i].len;
    return n;
}

page* skb_head_page(const sk_buff* skb) { return compound_head(virt_to_page(skb->head)); }

unsigned skb_head_page_offset(const sk_buff* skb)
{
    return unsigned(skb->data - static_cast<unsigned char*>(page_address(skb_head_page(skb))));
}

// ---- Split -------------------------------------------------------------------

void skb_split_inside_header(sk_buff* skb, sk_buff* skb1, u32 len, u32 pos)
{
    memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
    skb_shared_info* from = skb_shinfo(skb);
    skb_shared_info* to = skb_shinfo(skb1);
    for (unsigned i = 0; i < from->nr_frags; i++)
        to->frags[i] = from->frags[i];
    to->nr_frags = from->nr_frags;
    from->nr_frags = 0;
    skb1->data_len = skb->data_len;
    skb1->len += skb1->data_len;
    skb->data_len = 0;
    skb->len = len;
    skb->tail = skb->data + len;
}

void skb_split_no_header(sk_buff* skb, sk_buff* skb1, u32 len, u32 pos)
{
    skb_shared_info* from = skb_shinfo(skb);
    skb_shared_info* to = skb_shinfo(skb1);
    unsigned nfrags = from->nr_frags;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - pos;
    unsigned k = 0;
    from->nr_frags = 0;
    for (unsigned i = 0; i < nfrags; i++) {
        u32 size = from->frags[i].len;
        if (pos + size > len) {
            to->frags[k] = from->frags[i];
            if (pos < len) {
                // The fragment holding byte len: both buffers keep a part.
                get_page(from->frags[i].page);
                to->frags[0].offset += len - pos;
                to->frags[0].len -= len - pos;
                from->frags[i].len = len - pos;
                from->nr_frags++;
            }
            k++;
        } else {
            from->nr_frags++;
        }
        pos += size;
    }
    to->nr_frags = u8(k);
}

}  // namespace

void skb_split(sk_buff* skb, sk_buff* skb1, const u32 len)
{
    u32 pos = skb_headlen(skb);
    skb_zcopy_downgrade_managed(skb);
    skb_shinfo(skb1)->flags |= u8(skb_shinfo(skb)->flags & (SKBFL_SHARED_FRAG | SKBFL_PURE_ZEROCOPY));
    skb_zerocopy_clone(skb1, skb, gfp_t{});
    if (len < pos)
        skb_split_inside_header(skb, skb1, len, pos);
    else
        skb_split_no_header(skb, skb1, len, pos);
}

// ---- Shift ---------------------------------------------------------------------

namespace {

// Unclones skb keeping its truesize; true on failure.
bool skb_prepare_for_shift(sk_buff* skb) { return skb_cloned(skb) && __skb_unclone_keeptruesize(skb, GFP_ATOMIC); }

// tgt's fragment slot i - 1 ends where (p, off) begins.
bool skb_frag_continues(const sk_buff* tgt, unsigned i, const page* p, unsigned off)
{
    if (!i)
        return false;
    const skb_frag* last = &skb_shinfo(tgt)->frags[i - 1];
    return last->page == p && off == last->offset + last->len;
}

}  // namespace

int skb_shift(sk_buff* tgt, sk_buff* skb, int shiftlen)
{
    BUG_ON(unsigned(shiftlen) > skb->len);
    if (skb_headlen(skb) || skb_zcopy_attached(tgt) || skb_zcopy_attached(skb))
        return 0;
    unsigned from = 0, to = skb_shinfo(tgt)->nr_frags;
    int todo = shiftlen;
    int merge = -1;
    const skb_frag* first = &skb_shinfo(skb)->frags[0];
    if (skb_shinfo(skb)->nr_frags && skb_frag_continues(tgt, to, first->page, first->offset)) {
        merge = int(to) - 1;
        todo -= int(first->len);
        if (todo < 0) {
            if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
                return 0;
            skb_shinfo(tgt)->frags[merge].len += unsigned(shiftlen);
            skb_shinfo(skb)->frags[0].len -= unsigned(shiftlen);
            skb_shinfo(skb)->frags[0].offset += unsigned(shiftlen);
            goto onlymerged;
        }
        from++;
    }
    // Moving all of skb must not leave a fragment behind for lack of slots.
    if (unsigned(shiftlen) == skb->len && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
        return 0;
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
        return 0;
    {
        skb_shared_info* src = skb_shinfo(skb);
        skb_shared_info* dst = skb_shinfo(tgt);
        while (todo > 0 && from < src->nr_frags) {
            if (to == MAX_SKB_FRAGS)
                return 0;  // nothing is committed to tgt before the loop ends
            skb_frag* fragfrom = &src->frags[from];
            skb_frag* fragto = &dst->frags[to];
            if (unsigned(todo) >= fragfrom->len) {
                *fragto = *fragfrom;
                todo -= int(fragfrom->len);
                from++;
                to++;
            } else {
                get_page(fragfrom->page);
                fragto->page = fragfrom->page;
                fragto->offset = fragfrom->offset;
                fragto->len = unsigned(todo);
                fragfrom->offset += unsigned(todo);
                fragfrom->len -= unsigned(todo);
                todo = 0;
                to++;
                break;
            }
        }
        dst->nr_frags = u8(to);
        if (merge >= 0) {
            dst->frags[merge].len += src->frags[0].len;
            skb_frag_unref(skb, 0);
        }
        unsigned k = 0;
        while (from < src->nr_frags)
            src->frags[k++] = src->frags[from++];
        src->nr_frags = u8(k);
        BUG_ON(todo > 0 && !src->nr_frags);
    }

onlymerged:
    tgt->ip_summed = CHECKSUM_PARTIAL;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(tgt)->flags |= u8(skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG);
    skb_len_add(skb, -shiftlen);
    skb_len_add(tgt, shiftlen);
    return shiftlen;
}

// ---- Coalesce -----------------------------------------------------------------

bool skb_try_coalesce(sk_buff* to, sk_buff* from, bool* fragstolen, int* delta_truesize)
{
    *fragstolen = false;
    if (skb_cloned(to))
        return false;
    // Page-pool pages and ordinary pages never meet in one buffer.
    if (to->pp_recycle != from->pp_recycle || (from->pp_recycle && skb_cloned(from)))
        return false;
    unsigned len = from->len;
    if (len <= unsigned(skb_tailroom(to))) {
        if (len)
            BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), int(len)));
        *delta_truesize = 0;
        return true;
    }
    skb_shared_info* to_sh = skb_shinfo(to);
    skb_shared_info* from_sh = skb_shinfo(from);
    if (to_sh->frag_list || from_sh->frag_list || skb_zcopy_attached(to) || skb_zcopy_attached(from))
        return false;
    int delta;
    if (skb_headlen(from)) {
        // A slab head or a shared data area cannot be handed over as a page.
        bool head_locked = !from->head_frag || skb_cloned(from);
        if (to_sh->nr_frags + from_sh->nr_frags >= MAX_SKB_FRAGS || head_locked)
            return false;
        delta = int(from->truesize) - int(SKB_DESC_TRUESIZE);
        skb_fill_page_desc(to, to_sh->nr_frags, skb_head_page(from), skb_head_page_offset(from), skb_headlen(from));
        *fragstolen = true;
    } else {
        if (to_sh->nr_frags + from_sh->nr_frags > MAX_SKB_FRAGS)
            return false;
        delta = int(from->truesize) - int(skb_end_offset(from) + SKB_DESC_TRUESIZE + SKB_SHINFO_SIZE);
    }
    WARN_ON_ONCE(delta < int(len));
    memcpy(to_sh->frags + to_sh->nr_frags, from_sh->frags, from_sh->nr_frags * sizeof(skb_frag));
    to_sh->nr_frags = u8(to_sh->nr_frags + from_sh->nr_frags);
    if (from_sh->nr_frags)
        to_sh->flags |= u8(from_sh->flags & SKBFL_SHARED_FRAG);
    if (skb_cloned(from)) {
        for (unsigned i = 0; i < from_sh->nr_frags; i++)
            get_page(from_sh->frags[i].page);
    } else {
        from_sh->nr_frags = 0;
    }
    to->truesize += unsigned(delta);
    to->len += len;
    to->data_len += len;
    *delta_truesize = delta;
    return true;
}

// ---- Carving and extraction ------------------------------------------------------

namespace {

int pskb_carve(sk_buff* skb, u32 off, gfp_t gfp);

// A head buffer of skb's end offset; null on failure. *size: the linear
// size obtained.
unsigned char* pskb_carve_alloc_head(const sk_buff* skb, gfp_t gfp, unsigned* size)
{
    *size = skb_end_offset(skb);
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    auto* data = static_cast<unsigned char*>(kmalloc_reserve(size, gfp, NUMA_NO_NODE, nullptr));
    if (data)
        *size -= SKB_SHINFO_SIZE;
    return data;
}

// Installs the new head block data (linear size size) with new_hlen linear
// bytes at its start.
void pskb_carve_install(sk_buff* skb, unsigned char* data, unsigned size, unsigned new_hlen)
{
    skb->head = data;
    skb->head_frag = 0;
    skb->data = data;
    skb->end = data + size;
    skb->tail = data + new_hlen;
    skb->cloned = 0;
    skb->hdr_len = 0;
    skb->payload_only = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
}

void skb_clone_fraglist(sk_buff* skb)
{
    for (sk_buff* list = skb_shinfo(skb)->frag_list; list; list = list->next)
        skb_get(list);
}

int pskb_carve_inside_header(sk_buff* skb, u32 off, u32 headlen, gfp_t gfp)
{
    unsigned size;
    unsigned char* data = pskb_carve_alloc_head(skb, gfp, &size);
    if (!data)
        return -ENOMEM;
    unsigned new_hlen = headlen - off;
    memcpy(data, skb->data + off, new_hlen);
    skb->len -= off;
    skb_zcopy_downgrade_managed(skb);
    skb_shinfo_copy(reinterpret_cast<skb_shared_info*>(data + size), skb_shinfo(skb));
    if (skb_cloned(skb)) {
        if (skb_orphan_frags(skb, gfp)) {
            kfree(data);
            return -ENOMEM;
        }
        if (skb_zcopy(skb))
            net_zcopy_get(skb_zcopy(skb));
        skb_frag_ref_all(skb);
        skb_clone_fraglist(skb);
        skb_release_data(skb, SKB_CONSUMED, false);
    } else {
        skb_free_head(skb);
    }
    pskb_carve_install(skb, data, size, new_hlen);
    return 0;
}

// Removes eat bytes from the front of the frag list of the new trailer
// shinfo, whose members all carry a reference of its own.
int pskb_carve_frag_list(skb_shared_info* shinfo, int eat, gfp_t gfp)
{
    sk_buff* list = shinfo->frag_list;
    sk_buff* clone = nullptr;
    sk_buff* insp = nullptr;
    do {
        if (!list) {
            pr_err("skbuff: Not enough bytes to eat. Want %d\n", eat);
            return -EFAULT;
        }
        if (int(list->len) <= eat) {
            eat -= int(list->len);
            list = list->next;
            insp = list;
        } else {
            if (skb_shared(list)) {
                clone = skb_clone(list, gfp);
                if (!clone)
                    return -ENOMEM;
                insp = list->next;
                list = clone;
            } else {
                insp = list;
            }
            if (pskb_carve(list, u32(eat), gfp) < 0) {
                kfree_skb(clone);
                return -ENOMEM;
            }
            break;
        }
    } while (eat);
    // Members wholly before the cut (and a member replaced by its carved
    // clone) leave the list.
    while ((list = shinfo->frag_list) != insp) {
        shinfo->frag_list = list->next;
        consume_skb(list);
    }
    if (clone) {
        clone->next = list;
        shinfo->frag_list = clone;
    }
    return 0;
}

int pskb_carve_inside_nonlinear(sk_buff* skb, const u32 off, u32 pos, gfp_t gfp)
{
    unsigned size;
    unsigned char* data = pskb_carve_alloc_head(skb, gfp, &size);
    if (!data)
        return -ENOMEM;
    auto* shinfo = reinterpret_cast<skb_shared_info*>(data + size);
    skb_zcopy_downgrade_managed(skb);
    memcpy(static_cast<void*>(shinfo), skb_shinfo(skb), offsetof(skb_shared_info, frags));
    if (skb_orphan_frags(skb, gfp)) {
        kfree(data);
        return -ENOMEM;
    }
    skb_shared_info* old = skb_shinfo(skb);
    unsigned k = 0;
    for (unsigned i = 0; i < old->nr_frags; i++) {
        u32 fsize = old->frags[i].len;
        if (pos + fsize > off) {
            shinfo->frags[k] = old->frags[i];
            if (pos < off) {
                shinfo->frags[0].offset += off - pos;
                shinfo->frags[0].len -= off - pos;
            }
            get_page(old->frags[i].page);
            k++;
        }
        pos += fsize;
    }
    shinfo->nr_frags = u8(k);
    skb_clone_fraglist(skb);
    // No fragment is left: the cut lies in the frag list.
    if (k == 0 && pskb_carve_frag_list(shinfo, int(off - pos), gfp)) {
        if (old->frag_list)
            kfree_skb_list(old->frag_list);
        kfree(data);
        return -ENOMEM;
    }
    if (skb_zcopy(skb))
        net_zcopy_get(skb_zcopy(skb));
    skb_release_data(skb, SKB_CONSUMED, false);
    pskb_carve_install(skb, data, size, 0);
    skb->len -= off;
    skb->data_len = skb->len;
    return 0;
}

// Removes the first off bytes of skb into a new head buffer.
int pskb_carve(sk_buff* skb, u32 off, gfp_t gfp)
{
    u32 headlen = skb_headlen(skb);
    if (off < headlen)
        return pskb_carve_inside_header(skb, off, headlen, gfp);
    return pskb_carve_inside_nonlinear(skb, off, headlen, gfp);
}

}  // namespace

sk_buff* pskb_extract(sk_buff* skb, int off, int to_copy, gfp_t gfp)
{
    sk_buff* clone = skb_clone(skb, gfp);
    if (!clone)
        return nullptr;
    if (pskb_carve(clone, u32(off), gfp) < 0 || pskb_trim(clone, unsigned(to_copy))) {
        kfree_skb(clone);
        return nullptr;
    }
    return clone;
}

// ---- Copy on write ---------------------------------------------------------------------

int skb_cow_data(sk_buff* skb, int tailbits, sk_buff** trailer)
{
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, int(skb_frags_len(skb))))
        return -ENOMEM;
    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    int elt = 1;
    bool copyflag = false;
    sk_buff** skb_p = &skb_shinfo(skb)->frag_list;
    sk_buff* skb1;
    while ((skb1 = *skb_p) != nullptr) {
        // Once a shared member is met, every member after it is copied too.
        if (skb_shared(skb1))
            copyflag = true;
        int ntail = 0;
        if (!skb1->next &&
            (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
            ntail = tailbits + 128;
        if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
            sk_buff* skb2 = ntail == 0 ? skb_copy(skb1, GFP_ATOMIC)
                                       : skb_copy_expand(skb1, int(skb_headroom(skb1)), ntail, GFP_ATOMIC);
            if (unlikely(!skb2))
                return -ENOMEM;
            // The copy is charged to the member's socket in its place.
            if (skb1->sk)
                skb_set_owner_w(skb2, skb1->sk);
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}

// ---- Zerocopy building -------------------------------------------------------------------

unsigned int skb_zerocopy_headlen(const sk_buff* from)
{
    unsigned hlen = 0;
    if (!from->head_frag || skb_headlen(from) < L1_CACHE_BYTES || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS) {
        hlen = skb_headlen(from);
        if (!hlen)
            hlen = from->len;
    }
    if (skb_has_frag_list(from))
        hlen = from->len;
    return hlen;
}

int skb_zerocopy(sk_buff* to, sk_buff* from, int len, int hlen)
{
    // Without a copied header, the head must be a page to reference.
    BUG_ON(!from->head_frag && !hlen);
    if (len <= skb_tailroom(to))
        return skb_copy_bits(from, 0, skb_put(to, unsigned(len)), len);
    int plen = 0;
    unsigned j = 0;
    if (hlen) {
        int ret = skb_copy_bits(from, 0, skb_put(to, unsigned(hlen)), hlen);
        if (ret)
            return ret;
        len -= hlen;
    } else {
        plen = int(skb_headlen(from)) < len ? int(skb_headlen(from)) : len;
        if (plen) {
            page* p = skb_head_page(from);
            __skb_fill_page_desc(to, 0, p, skb_head_page_offset(from), unsigned(plen));
            get_page(p);
            j = 1;
            len -= plen;
        }
    }
    to->len += unsigned(len + plen);
    to->data_len += unsigned(len + plen);
    to->truesize += unsigned(len + plen);
    if (unlikely(skb_orphan_frags(from, GFP_ATOMIC))) {
        skb_tx_error(from);
        return -ENOMEM;
    }
    skb_zerocopy_clone(to, from, GFP_ATOMIC);
    const skb_shared_info* src = skb_shinfo(from);
    skb_shared_info* dst = skb_shinfo(to);
    for (unsigned i = 0; i < src->nr_frags && len; i++) {
        dst->frags[j] = src->frags[i];
        unsigned size = src->frags[i].len < unsigned(len) ? src->frags[i].len : unsigned(len);
        dst->frags[j].len = size;
        len -= int(size);
        get_page(dst->frags[j].page);
        j++;
    }
    dst->nr_frags = u8(j);
    return 0;
}

}  // namespace orvek
