// Private helpers shared by the packet-buffer files: head-buffer allocation,
// data-area release, the NAPI descriptor cache, and the services of other
// subsystems that buffers call into.
#pragma once

#include <orvek/dst.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>
#include <orvek/preempt.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

namespace orvek {

// The per-CPU receive cache (one instance on this single-CPU board). Touched
// only from softirq context or with bottom halves disabled.
constexpr unsigned NAPI_SKB_CACHE_SIZE = 64;
constexpr unsigned NAPI_SKB_CACHE_BULK = 16;
constexpr unsigned NAPI_SKB_CACHE_HALF = NAPI_SKB_CACHE_SIZE / 2;

struct napi_small_frag {
    void* va;       // current page of 1 KB heads
    unsigned offset;
    bool pfmemalloc;
};

struct napi_alloc_cache {
    page_frag_cache page;
    napi_small_frag page_small;
    unsigned skb_count;
    void* skb_cache[NAPI_SKB_CACHE_SIZE];
};

extern napi_alloc_cache napi_alloc_cache_state;
extern page_frag_cache netdev_alloc_cache;

// A head buffer for *size linear-plus-trailer bytes: from the small-head
// cache when it fits 640 bytes, else the fitting kmalloc class. *size becomes
// the size obtained; *pfmemalloc tells whether reserves were used.
void* kmalloc_reserve(unsigned* size, gfp_t gfp, int node, bool* pfmemalloc);
// Frees a head buffer (slab block or page fragment).
void skb_free_head(sk_buff* skb);
// Drops this descriptor's share of the data area; frees it on the last.
void skb_release_data(sk_buff* skb, skb_drop_reason reason, bool napi_safe);
// Releases head state and data area, not the descriptor.
void skb_release_all(sk_buff* skb, skb_drop_reason reason, bool napi_safe);
// Returns the descriptor to its cache (or its pair).
void kfree_skbmem(sk_buff* skb);
// Sets a cleared descriptor up around a head block of size bytes.
void __build_skb_around(sk_buff* skb, void* data, unsigned frag_size);
sk_buff* napi_skb_cache_get();
void napi_skb_cache_put(sk_buff* skb);
// Drops one reference; true when it was the last.
bool skb_unref(sk_buff* skb);
// Takes one page reference per fragment (for a second holder).
void skb_frag_ref_all(sk_buff* skb);
void skb_frag_unref(sk_buff* skb, int i);
// Copies the trailer from the start up to the last used fragment.
void skb_shinfo_copy(skb_shared_info* to, const skb_shared_info* from);

inline sk_buff_fclones* skb_fclones_of(sk_buff* skb)
{
    return skb->fclone == SKB_FCLONE_CLONE ? reinterpret_cast<sk_buff_fclones*>(skb - 1)
                                           : reinterpret_cast<sk_buff_fclones*>(skb);
}

// Whether any sock may use memory reserves (sk_set_memalloc).
inline bool sk_memalloc_socks() { return memalloc_socks != 0; }

// Offers a page of a recycling buffer to its page pool: false when the page
// belongs to none. Direct recycling into the pool's cache is allowed when
// the pool's NAPI context belongs to this CPU and the caller runs in it
// (napi_safe) or in softirq context.
inline bool napi_pp_put_page(page* p, bool napi_safe)
{
    p = compound_head(p);
    if ((p->pp_magic & ~0x3ul) != PP_SIGNATURE)
        return false;
    page_pool* pp = p->pp;
    napi_struct* napi = pp->p.napi;
    bool allow_direct = napi && napi->list_owner == 0 && (napi_safe || in_softirq());
    page_pool_put_full_page(pp, p, allow_direct);
    return true;
}

// Whether a buffer's layout needs linearising before a device with these
// features can take it: a fragment list it cannot chain, or page fragments
// it cannot gather.
inline bool skb_needs_linearize(const sk_buff* skb, netdev_features_t features)
{
    return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
                                     (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

}  // namespace orvek
