// Packet-buffer allocation and freeing: the four caches, descriptors around
// head buffers of the small-head cache, kmalloc or page fragments, the NAPI
// descriptor cache, and every way of releasing a buffer.
//
// Contexts: allocation and freeing run in process, softirq and hard-interrupt
// context. The NAPI cache and its fragment state are touched only with bottom
// halves disabled (or from softirq context); netdev_alloc_cache only with
// interrupts off or in hard-interrupt context.
#include <orvek/export.h>
#include <orvek/string.h>

#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/irqflags.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

#include <orvek/netdevice.h>

#include "skbuff_internal.h"

namespace orvek {

// The caches are null until skb_init has run, so nothing may allocate or free a buffer before it.
// A descriptor must return to the cache it came from; kfree_skbmem tells which by the fclone
// field.
kmem_cache* skbuff_cache;
kmem_cache* skbuff_fclone_cache;
kmem_cache* skb_small_head_cache;
kmem_cache* skbuff_ext_cache;

napi_alloc_cache napi_alloc_cache_state;
page_frag_cache netdev_alloc_cache;

// ---- Drop reasons ---------------------------------------------------------------

namespace {

// Indexed by the reason's value, so the strings must keep the enumerators' order. The array's
// length comes from SKB_DROP_REASON_MAX, not from the strings: a short list would leave null
// entries at the end. Entry 0 is null, so a reader must allow for a missing name.
constexpr const char* drop_reason_names[SKB_DROP_REASON_MAX + 1] = {
    nullptr, "CONSUMED", "NOT_SPECIFIED", "NO_SOCKET", "PKT_TOO_SMALL", "TCP_CSUM", "SOCKET_FILTER", "UDP_CSUM",
    "NETFILTER_DROP", "OTHERHOST", "IP_CSUM", "IP_INHDR", "IP_RPFILTER", "UNICAST_IN_L2_MULTICAST", "XFRM_POLICY",
    "IP_NOPROTO", "SOCKET_RCVBUFF", "PROTO_MEM", "TCP_MD5NOTFOUND", "TCP_MD5UNEXPECTED", "TCP_MD5FAILURE",
    "SOCKET_BACKLOG", "TCP_FLAGS", "TCP_ZEROWINDOW", "TCP_OLD_DATA", "TCP_OVERWINDOW", "TCP_OFOMERGE",
    "TCP_RFC7323_PAWS", "TCP_OLD_SEQUENCE", "TCP_INVALID_SEQUENCE", "TCP_RESET", "TCP_INVALID_SYN", "TCP_CLOSE",
    "TCP_FASTOPEN", "TCP_OLD_ACK", "TCP_TOO_OLD_ACK", "TCP_ACK_UNSENT_DATA", "TCP_OFO_QUEUE_PRUNE", "TCP_OFO_DROP",
    "IP_OUTNOROUTES", "BPF_CGROUP_EGRESS", "IPV6DISABLED", "NEIGH_CREATEFAIL", "NEIGH_FAILED", "NEIGH_QUEUEFULL",
    "NEIGH_DEAD", "TC_EGRESS", "QDISC_DROP", "CPU_BACKLOG", "XDP", "TC_INGRESS", "UNHANDLED_PROTO", "SKB_CSUM",
    "SKB_GSO_SEG", "SKB_UCOPY_FAULT", "DEV_HDR", "DEV_READY", "FULL_RING", "NOMEM", "HDR_TRUNC", "TAP_FILTER",
    "TAP_TXFILTER", "ICMP_CSUM", "INVALID_PROTO", "IP_INADDRERRORS", "IP_INNOROUTES", "PKT_TOO_BIG", "DUP_FRAG",
    "FRAG_REASM_TIMEOUT", "FRAG_TOO_FAR", "TCP_MINTTL", "IPV6_BAD_EXTHDR", "IPV6_NDISC_FRAG",
    "IPV6_NDISC_HOP_LIMIT", "IPV6_NDISC_BAD_CODE", "IPV6_NDISC_BAD_OPTIONS", "IPV6_NDISC_NS_OTHERHOST",
    "QUEUE_PURGE", "TC_COOKIE_ERROR", "PACKET_SOCK_ERROR", "TC_CHAIN_NOTFOUND", "TC_RECLASSIFY_LOOP", "MAX",
};
// Pins SKB_DROP_REASON_MAX at 82. A new reason means changing this number, the count in
// drop_reasons_core and the table together.
static_assert(sizeof(drop_reason_names) / sizeof(drop_reason_names[0]) == 83);

constexpr drop_reason_list drop_reasons_core = {drop_reason_names, 83};

}  // namespace

constinit const drop_reason_list* drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM] = {&drop_reasons_core};

// Stores the pointer and copies nothing, so the list and its names must stay valid until
// drop_reasons_unregister_subsys has returned. Index 0 is refused because it holds the core list.
void drop_reasons_register_subsys(int subsys, const drop_reason_list* list)
{
    if (WARN(subsys <= 0 || subsys >= SKB_DROP_REASON_SUBSYS_NUM, "invalid subsystem %d\n", subsys))
        return;
    WRITE_ONCE(drop_reasons_by_subsys[subsys], list);
}

void drop_reasons_unregister_subsys(int subsys)
{
    if (WARN(subsys <= 0 || subsys >= SKB_DROP_REASON_SUBSYS_NUM, "invalid subsystem %d\n", subsys))
        return;
    WRITE_ONCE(drop_reasons_by_subsys[subsys], nullptr);
    // The slot is cleared first, so new readers see null; the wait then lets RCU readers that
    // fetched the old pointer finish. Only after it may the caller free the list. The wait sleeps,
    // so this cannot run in atomic context.
    synchronize_rcu();
}

// ---- Start-up ---------------------------------------------------------------------

void skb_init()
{
    // SLAB_PANIC stops the boot if a cache cannot be created, which is why no result is checked
    // here. The usercopy window admits only the cb array to hardened user-space copies.
    skbuff_cache = kmem_cache_create_usercopy("skbuff_head_cache", sizeof(sk_buff), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_PANIC | CACHE_NO_MERGE,
                                              offsetof(sk_buff, cb), sizeof(sk_buff::cb), nullptr);
    skbuff_fclone_cache =
        kmem_cache_create("skbuff_fclone_cache", sizeof(sk_buff_fclones), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skb_small_head_cache = kmem_cache_create_usercopy("skbuff_small_head", SKB_SMALL_HEAD_CACHE_SIZE, 0,
                                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
                                                      SKB_SMALL_HEAD_HEADROOM, nullptr);
    skbuff_ext_cache =
        kmem_cache_create("skbuff_ext_cache", SKB_EXT_SIZE, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

// ---- Head buffers -----------------------------------------------------------------

void* kmalloc_reserve(unsigned* size, gfp_t gfp, int node, bool* pfmemalloc)
{
    // On entry *size is the wanted data space; on return it is the whole object, shared info
    // included, which is the figure __build_skb_around takes as frag_size.
    unsigned obj_size = SKB_DATA_ALIGN(*size) + SKB_SHINFO_SIZE;
    // The first try may not use the memory reserves and fails quietly. Only if
    // gfp_pfmemalloc_allowed agrees does a second try use the caller's own gfp, and a buffer won
    // that way is reported as pfmemalloc.
    gfp_t first = gfp | __GFP_NOMEMALLOC | __GFP_NOWARN;
    bool reserves = false;
    void* obj;
    if (obj_size <= SKB_SMALL_HEAD_CACHE_SIZE && !(gfp & __GFP_RECLAIMABLE)) {
        obj_size = SKB_SMALL_HEAD_CACHE_SIZE;
        obj = kmem_cache_alloc_node(skb_small_head_cache, first, node);
        if (!obj && gfp_pfmemalloc_allowed(gfp)) {
            obj = kmem_cache_alloc_node(skb_small_head_cache, gfp, node);
            reserves = true;
        }
    } else {
        // Rounding up to the allocator's bucket turns what would be slack behind the shared info
        // into usable room.
        obj_size = unsigned(kmalloc_size_roundup(obj_size));
        obj = __kmalloc_node(obj_size, first, node);
        if (!obj && gfp_pfmemalloc_allowed(gfp)) {
            obj = __kmalloc_node(obj_size, gfp, node);
            reserves = true;
        }
    }
    *size = obj_size;
    if (pfmemalloc)
        *pfmemalloc = obj && reserves;
    return obj;
}

void skb_free_head(sk_buff* skb)
{
    // Fragments and the frag list must be released before this, because the shared info that lists
    // them lies in the memory freed here.
    unsigned char* head = skb->head;
    if (skb->head_frag) {
        // A page-pool page goes back to its pool; if napi_pp_put_page declines, the fragment
        // reference is dropped the ordinary way.
        if (skb->pp_recycle && napi_pp_put_page(compound_head(virt_to_page(head)), false))
            return;
        page_frag_free(head);
    } else {
        kfree(head);  // a small head goes back to its own cache
    }
}

// ---- Descriptors --------------------------------------------------------------------

void __build_skb_around(sk_buff* skb, void* data, unsigned frag_size)
{
    // frag_size covers the whole buffer, with the shared info at its end. For 2048 bytes, end
    // lands at head + 2048 - SKB_SHINFO_SIZE and truesize becomes 2048 + SKB_DESC_TRUESIZE. A size
    // below SKB_SHINFO_SIZE would wrap the subtraction, so callers must rule it out.
    unsigned size = frag_size;
    if (unlikely(!size)) {
        WARN_ONCE(true, "Use slab_build_skb() instead\n");
        size = unsigned(ksize(data));
    }
    size -= SKB_SHINFO_SIZE;
    skb->truesize = size + SKB_SHINFO_SIZE + SKB_DESC_TRUESIZE;
    refcount_set(&skb->users, 1);
    skb->head = static_cast<unsigned char*>(data);
    skb->data = skb->head;
    skb->tail = skb->head;
    skb->end = skb->head + size;
    // 0xffff marks a header offset as not set.
    skb->mac_header = 0xffff;
    skb->transport_header = 0xffff;
    skb->alloc_cpu = 0;
    skb_shared_info* shinfo = skb_shinfo(skb);
    // 32 bytes of an aligned record: word stores in line, not a call.
    __builtin_memset(shinfo, 0, offsetof(skb_shared_info, dataref));
    // The memset stops short of dataref, so the count has to be set by hand; what follows it keeps
    // its old bytes.
    atomic_set(&shinfo->dataref, 1);
}

sk_buff* napi_skb_cache_get()
{
    napi_alloc_cache* nc = &napi_alloc_cache_state;
    // An empty cache is refilled in bulk, and null is returned only if that yields nothing. The
    // descriptor comes back uncleared: callers must clear SKB_CLEAR_BYTES and build it themselves.
    if (unlikely(!nc->skb_count)) {
        nc->skb_count = unsigned(kmem_cache_alloc_bulk(skbuff_cache, GFP_ATOMIC, NAPI_SKB_CACHE_BULK, nc->skb_cache));
        if (unlikely(!nc->skb_count))
            return nullptr;
    }
    return static_cast<sk_buff*>(nc->skb_cache[--nc->skb_count]);
}

void napi_skb_cache_put(sk_buff* skb)
{
    napi_alloc_cache* nc = &napi_alloc_cache_state;
    // There is room for this store because the count never rests at NAPI_SKB_CACHE_SIZE: reaching
    // it flushes the upper half at once. Keeping the lower half stops alternating puts and gets
    // from reaching the slab each time. The descriptor must stem from skbuff_cache, since the
    // flush frees it there.
    nc->skb_cache[nc->skb_count++] = skb;
    if (unlikely(nc->skb_count == NAPI_SKB_CACHE_SIZE)) {
        kmem_cache_free_bulk(skbuff_cache, NAPI_SKB_CACHE_HALF, nc->skb_cache + NAPI_SKB_CACHE_HALF);
        nc->skb_count = NAPI_SKB_CACHE_HALF;
    }
}

sk_buff* __alloc_skb(unsigned int size, gfp_t gfp, int flags, int node)
{
    kmem_cache* cache = (flags & ALLOC_SKB_FCLONE) ? skbuff_fclone_cache : skbuff_cache;
    if (sk_memalloc_socks() && (flags & ALLOC_SKB_RX))
        gfp |= __GFP_MEMALLOC;
    sk_buff* skb;
    // The NAPI cache holds only plain descriptors, so a request for a clone pair bypasses it. On
    // the slab path GFP_DMA is masked off, as it concerns the data buffer and not the descriptor.
    if ((flags & (ALLOC_SKB_FCLONE | ALLOC_SKB_NAPI)) == ALLOC_SKB_NAPI && (node == NUMA_NO_NODE || node == 0))
        skb = napi_skb_cache_get();
    else
        skb = static_cast<sk_buff*>(kmem_cache_alloc_node(cache, gfp & ~GFP_DMA, node));
    if (unlikely(!skb))
        return nullptr;
    bool pfmemalloc = false;
    void* data = kmalloc_reserve(&size, gfp, node, &pfmemalloc);
    if (unlikely(!data)) {
        // This also suits a descriptor from the NAPI cache, because cache is skbuff_cache whenever
        // that source was used.
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    // Clearing must come before pfmemalloc and the fclone state are set. Fields beyond
    // SKB_CLEAR_BYTES keep old contents and need explicit values.
    memset(static_cast<void*>(skb), 0, SKB_CLEAR_BYTES);
    __build_skb_around(skb, data, size);
    skb->pfmemalloc = pfmemalloc;
    if (flags & ALLOC_SKB_FCLONE) {
        auto* fclones = reinterpret_cast<sk_buff_fclones*>(skb);
        skb->fclone = SKB_FCLONE_ORIG;
        // The pair starts with one reference, the original's; kfree_skbmem frees it when the count
        // runs out.
        refcount_set(&fclones->fclone_ref, 1);
    }
    return skb;
}

// On failure data still belongs to the caller. On success head_frag is left clear, so whoever
// passes a page fragment has to set it.
sk_buff* __build_skb(void* data, unsigned int frag_size)
{
    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
    if (unlikely(!skb))
        return nullptr;
    memset(static_cast<void*>(skb), 0, SKB_CLEAR_BYTES);
    __build_skb_around(skb, data, frag_size);
    return skb;
}

// Decides how the head will be freed: with head_frag set skb_free_head drops a page reference,
// otherwise it calls kfree. A zero frag_size means slab memory and leaves the flag clear.
static void skb_mark_frag_head(sk_buff* skb, void* data, unsigned frag_size)
{
    if (frag_size) {
        skb->head_frag = 1;
        if (page_is_pfmemalloc(compound_head(virt_to_page(data))))
            skb->pfmemalloc = 1;
    }
}

sk_buff* build_skb(void* data, unsigned int frag_size)
{
    sk_buff* skb = __build_skb(data, frag_size);
    if (likely(skb))
        skb_mark_frag_head(skb, data, frag_size);
    return skb;
}

// Does not clear the descriptor: only the fields written by the two helpers are fresh, so the
// caller must have cleared the rest.
sk_buff* build_skb_around(sk_buff* skb, void* data, unsigned int frag_size)
{
    if (unlikely(!skb))
        return nullptr;
    __build_skb_around(skb, data, frag_size);
    skb_mark_frag_head(skb, data, frag_size);
    return skb;
}

static sk_buff* __napi_build_skb(void* data, unsigned frag_size)
{
    sk_buff* skb = napi_skb_cache_get();
    if (unlikely(!skb))
        return nullptr;
    memset(static_cast<void*>(skb), 0, SKB_CLEAR_BYTES);
    __build_skb_around(skb, data, frag_size);
    return skb;
}

// Differs from build_skb in taking the descriptor from the NAPI cache, so it needs the context
// that cache demands. On null, data remains the caller's.
sk_buff* napi_build_skb(void* data, unsigned int frag_size)
{
    sk_buff* skb = __napi_build_skb(data, frag_size);
    if (likely(skb))
        skb_mark_frag_head(skb, data, frag_size);
    return skb;
}

// For kmalloc memory: ksize supplies the size, and head_frag stays clear so that the head is later
// freed with kfree. The size check keeps the subtraction in __build_skb_around from wrapping.
sk_buff* slab_build_skb(void* data)
{
    unsigned size = unsigned(ksize(data));
    if (WARN_ON_ONCE(size < SKB_SHINFO_SIZE))
        return nullptr;
    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
    if (unlikely(!skb))
        return nullptr;
    memset(static_cast<void*>(skb), 0, SKB_CLEAR_BYTES);
    __build_skb_around(skb, data, size);
    return skb;
}

// ---- Receive allocation --------------------------------------------------------------

static bool gfp_direct_or_dma(gfp_t gfp) { return bool(gfp & (__GFP_DIRECT_RECLAIM | GFP_DMA)); }

void* __netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
    fragsz = SKB_DATA_ALIGN(fragsz);
    void* data;
    // With interrupts off this code may have interrupted a user of the NAPI fragment state, so it
    // takes the separate netdev cache. Otherwise disabling bottom halves is enough to use the NAPI
    // state alone.
    if (in_hardirq() || irqs_disabled()) {
        data = page_frag_alloc_align(&netdev_alloc_cache, fragsz, GFP_ATOMIC, align_mask);
    } else {
        local_bh_disable();
        data = page_frag_alloc_align(&napi_alloc_cache_state.page, fragsz, GFP_ATOMIC, align_mask);
        local_bh_enable();
    }
    return data;
}

void* __napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
    fragsz = SKB_DATA_ALIGN(fragsz);
    return page_frag_alloc_align(&napi_alloc_cache_state.page, fragsz, GFP_ATOMIC, align_mask);
}

sk_buff* __netdev_alloc_skb_ip_align(net_device* dev, unsigned int length, gfp_t gfp)
{
    // With a NET_IP_ALIGN of 2, a 14-byte Ethernet header ends at 16, which aligns the IP header.
    // Devices flagged IFF_NO_IP_ALIGN skip the reserve, and the extra bytes stay as tailroom.
    sk_buff* skb = __netdev_alloc_skb(dev, length + NET_IP_ALIGN, gfp);
    if (skb && !(dev && (dev->priv_flags & IFF_NO_IP_ALIGN)))
        skb_reserve(skb, NET_IP_ALIGN);
    return skb;
}

sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int len, gfp_t gfp)
{
    len += NET_SKB_PAD;
    sk_buff* skb;
    // The slab path serves requests that fit a small head, those too big for a page fragment, and
    // those whose gfp allows direct reclaim or asks for DMA memory. len already includes
    // NET_SKB_PAD.
    if (len <= SKB_SMALL_HEAD_HEADROOM || len > SKB_MAX_HEAD_FRAG || gfp_direct_or_dma(gfp)) {
        skb = __alloc_skb(len, gfp, ALLOC_SKB_RX, NUMA_NO_NODE);
        if (!skb)
            return nullptr;
    } else {
        len = SKB_DATA_ALIGN(len) + SKB_SHINFO_SIZE;
        if (sk_memalloc_socks())
            gfp |= __GFP_MEMALLOC;
        page_frag_cache* nc;
        void* data;
        if (in_hardirq() || irqs_disabled()) {
            nc = &netdev_alloc_cache;
            data = page_frag_alloc(nc, len, gfp);
        } else {
            local_bh_disable();
            nc = &napi_alloc_cache_state.page;
            data = page_frag_alloc(nc, len, gfp);
            local_bh_enable();
        }
        if (unlikely(!data))
            return nullptr;
        skb = __build_skb(data, len);
        if (unlikely(!skb)) {
            page_frag_free(data);
            return nullptr;
        }
        if (nc->pfmemalloc)
            skb->pfmemalloc = 1;
        // __build_skb leaves this clear; without it skb_free_head would call kfree on a page
        // fragment.
        skb->head_frag = 1;
    }
    skb_reserve(skb, NET_SKB_PAD);
    skb->dev = dev;
    return skb;
}

// A 1 KB head from the quarter-page state: a page yields four, from the top.
static void* napi_small_frag_alloc(napi_small_frag* nc, gfp_t gfp, bool* pfmemalloc)
{
    // With a 4096-byte page the offsets run 3072, 2048, 1024, 0. At 0 the test fails and a new
    // page is taken; the old one needs no release, as its references now belong to the four heads.
    if (nc->va && nc->offset >= SKB_NAPI_SMALL_FRAG) {
        nc->offset -= SKB_NAPI_SMALL_FRAG;
    } else {
        page* p = alloc_page(gfp);
        if (!p)
            return nullptr;
        nc->va = page_address(p);
        nc->pfmemalloc = page_is_pfmemalloc(p);
        // alloc_page gives one reference and three more make one per piece, so the page goes when
        // the last head is freed. The 3 depends on the piece size.
        atomic_add(3, &p->_refcount);
        nc->offset = PAGE_SIZE - SKB_NAPI_SMALL_FRAG;
    }
    *pfmemalloc = nc->pfmemalloc;
    return static_cast<char*>(nc->va) + nc->offset;
}

sk_buff* __napi_alloc_skb(napi_struct* napi, unsigned int len, gfp_t gfp)
{
    len += NET_SKB_PAD + NET_IP_ALIGN;
    sk_buff* skb;
    if (len > SKB_MAX_HEAD_FRAG || gfp_direct_or_dma(gfp)) {
        skb = __alloc_skb(len, gfp, ALLOC_SKB_RX | ALLOC_SKB_NAPI, NUMA_NO_NODE);
        if (!skb)
            return nullptr;
    } else {
        napi_alloc_cache* nc = &napi_alloc_cache_state;
        if (sk_memalloc_socks())
            gfp |= __GFP_MEMALLOC;
        bool pfmemalloc;
        void* data;
        // The test asks whether data and shared info fit one piece. len then becomes the full
        // piece, so truesize charges all 1024 bytes.
        if (len <= SKB_NAPI_SMALL_FRAG - SKB_SHINFO_SIZE) {
            len = SKB_NAPI_SMALL_FRAG;
            data = napi_small_frag_alloc(&nc->page_small, gfp, &pfmemalloc);
        } else {
            len = SKB_DATA_ALIGN(len) + SKB_SHINFO_SIZE;
            data = page_frag_alloc(&nc->page, len, gfp);
            // Read after the allocation, which may have moved the cache to a new page.
            pfmemalloc = nc->page.pfmemalloc;
        }
        if (unlikely(!data))
            return nullptr;
        skb = __napi_build_skb(data, len);
        if (unlikely(!skb)) {
            page_frag_free(data);
            return nullptr;
        }
        if (pfmemalloc)
            skb->pfmemalloc = 1;
        skb->head_frag = 1;
    }
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
    skb->dev = napi ? napi->dev : nullptr;
    return skb;
}

sk_buff* alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int* errcode, gfp_t gfp)
{
    *errcode = -EMSGSIZE;
    // The limit assumes the starting order. Falling back to smaller pages can still use up the
    // fragment slots, which the loop checks. *errcode is not reset on success, so callers must
    // test the returned pointer.
    if (unlikely(data_len > MAX_SKB_FRAGS * (PAGE_SIZE << order)))
        return nullptr;
    *errcode = -ENOBUFS;
    sk_buff* skb = alloc_skb(unsigned(header_len), gfp);
    if (!skb)
        return nullptr;
    int nr_frags = 0;
    while (data_len) {
        if (nr_frags == int(MAX_SKB_FRAGS))
            goto failure;
        // Lowers the order while a block would exceed what is left. With 4 KB pages, order 2 and
        // 10000 bytes, 12288 is below 16384, so an order-1 block takes 8192 bytes and a single
        // page the last 1808; truesize grows by 12288.
        while (order && PAGE_ALIGN(data_len) < (PAGE_SIZE << order))
            order--;
        page* p;
        if (order) {
            // Large blocks are optional: the try forgoes direct reclaim and warnings, and a
            // failure goes round again with a smaller order. Only a failed single page ends the
            // attempt.
            p = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, unsigned(order));
            if (!p) {
                order--;
                continue;
            }
        } else {
            p = alloc_page(gfp);
            if (!p)
                goto failure;
        }
        unsigned long chunk = data_len < (PAGE_SIZE << order) ? data_len : (PAGE_SIZE << order);
        skb_fill_page_desc(skb, nr_frags, p, 0, unsigned(chunk));
        data_len -= chunk;
        skb->len += unsigned(chunk);
        skb->data_len += unsigned(chunk);
        skb->truesize += unsigned(PAGE_SIZE << order);
        nr_frags++;
    }
    return skb;

failure:
    kfree_skb(skb);
    return nullptr;
}

// Hangs first under a new skb as its frag list, so len and data_len are equal. Freeing the wrapper
// also drops its reference to first, which keeps its own destructor. On null, first is untouched.
sk_buff* alloc_skb_for_msg(sk_buff* first)
{
    sk_buff* n = alloc_skb(0, GFP_ATOMIC);
    if (!n)
        return nullptr;
    n->len = first->len;
    n->data_len = first->len;
    n->truesize = first->truesize;
    skb_shinfo(n)->frag_list = first;
    __copy_skb_header(n, first);
    n->destructor = nullptr;
    return n;
}

// ---- Freeing --------------------------------------------------------------------------

void skb_frag_unref(sk_buff* skb, int i)
{
    // Only the reference is dropped; the slot and nr_frags stay as they are, so the caller must
    // see that the slot is not released again.
    page* p = compound_head(skb_shinfo(skb)->frags[i].page);
    if (skb->pp_recycle && napi_pp_put_page(p, false))
        return;
    put_page(p);
}

void skb_frag_ref_all(sk_buff* skb)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++)
        get_page(shinfo->frags[i].page);
}

void skb_release_head_state(sk_buff* skb)
{
    // Clearing destructor and active_extensions afterwards keeps a second pass over the descriptor
    // from releasing them twice.
    skb_dst_drop(skb);
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
    }
    nf_reset_ct(skb);
    skb_ext_put(skb);
    skb->active_extensions = 0;
}

void skb_release_data(sk_buff* skb, skb_drop_reason reason, bool napi_safe)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    // dataref packs two counts: all users of the data in the low part, payload-only users above
    // SKB_DATAREF_SHIFT. A payload-only skb gives back one in each, which is 0x10001 if the shift
    // is 16. A nonzero result means the data is still in use. With cloned clear the atomic is
    // skipped.
    if (skb->cloned && atomic_sub_return(skb->payload_only ? int((1u << SKB_DATAREF_SHIFT) + 1) : 1,
                                         &shinfo->dataref)) {
        // The remaining users still need the pages, so this skb gives up its right to recycle
        // them.
        skb->pp_recycle = 0;
        return;
    }
    bool managed = false;
    // The managed flag is read before skb_zcopy_clear, so the decision does not depend on what
    // that call leaves in flags. Managed fragments carry no reference of this skb and must not be
    // put below.
    if (shinfo->flags & SKBFL_ZEROCOPY_ENABLE) {
        managed = shinfo->flags & SKBFL_MANAGED_FRAG_REFS;
        skb_zcopy_clear(skb, true);
    }
    if (!managed) {
        for (int i = 0; i < shinfo->nr_frags; i++) {
            page* p = compound_head(shinfo->frags[i].page);
            if (skb->pp_recycle && napi_pp_put_page(p, napi_safe))
                continue;
            put_page(p);
        }
    }
    // Must precede skb_free_head, which frees the memory holding shinfo. Nested lists are released
    // by recursion.
    if (shinfo->frag_list)
        kfree_skb_list_reason(shinfo->frag_list, reason);
    skb_free_head(skb);
    skb->pp_recycle = 0;
}

void skb_release_all(sk_buff* skb, skb_drop_reason reason, bool napi_safe)
{
    skb_release_head_state(skb);
    if (likely(skb->head))
        skb_release_data(skb, reason, napi_safe);
}

void kfree_skbmem(sk_buff* skb)
{
    // In a pair the clone lies right behind the original, so skb - 1 takes a clone to the start of
    // the pair. The pair is freed once, by whichever half finishes last.
    sk_buff_fclones* fclones;
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_cache, skb);
        return;
    case SKB_FCLONE_ORIG:
        fclones = reinterpret_cast<sk_buff_fclones*>(skb);
        // The pair's clone was never used: no atomic needed.
        if (refcount_read(&fclones->fclone_ref) == 1)
            break;
        if (!refcount_dec_and_test(&fclones->fclone_ref))
            return;
        break;
    default:
        fclones = reinterpret_cast<sk_buff_fclones*>(skb - 1);
        if (!refcount_dec_and_test(&fclones->fclone_ref))
            return;
        break;
    }
    kmem_cache_free(skbuff_fclone_cache, fclones);
}

// Does not look at users: the caller must already hold the last reference.
void __kfree_skb(sk_buff* skb)
{
    skb_release_all(skb, SKB_DROP_REASON_NOT_SPECIFIED, false);
    kfree_skbmem(skb);
}

// True hands the teardown to the caller. At a count of 1 there is no other holder, so the
// decrement is skipped and users stays 1. Null gives false, which is why kfree_skb_reason accepts
// null.
bool skb_unref(sk_buff* skb)
{
    if (unlikely(!skb))
        return false;
    if (likely(refcount_read(&skb->users) == 1))
        return true;
    return refcount_dec_and_test(&skb->users);
}

void kfree_skb_reason(sk_buff* skb, skb_drop_reason reason)
{
    if (!skb_unref(skb))
        return;
    // Nothing reads the reason: every drop frees alike.
    skb_release_all(skb, reason, false);
    kfree_skbmem(skb);
}

void kfree_skb_list_reason(sk_buff* segs, skb_drop_reason reason)
{
    constexpr unsigned BULK = 16;
    void* bulk[BULK];
    unsigned n = 0;
    while (segs) {
        // Read first, because segs may be freed below. An skb that others still hold loses one
        // reference and lives on.
        sk_buff* next = segs->next;
        if (skb_unref(segs)) {
            // A clone pair belongs to another cache and cannot join the batch. For plain
            // descriptors only the memory is batched: 20 of them make one bulk free of 16 and a
            // last one of 4.
            if (segs->fclone != SKB_FCLONE_UNAVAILABLE) {
                skb_release_all(segs, reason, false);
                kfree_skbmem(segs);
            } else {
                skb_release_all(segs, reason, false);
                bulk[n++] = segs;
                if (n == BULK) {
                    kmem_cache_free_bulk(skbuff_cache, n, bulk);
                    n = 0;
                }
            }
        }
        segs = next;
    }
    if (n)
        kmem_cache_free_bulk(skbuff_cache, n, bulk);
}

// With head_stolen another skb has taken over the data, so just the state and the descriptor are
// released. Neither path checks users; the caller must be the last holder.
void kfree_skb_partial(sk_buff* skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_state(skb);
        kfree_skbmem(skb);
    } else {
        __kfree_skb(skb);
    }
}

// Skips skb_release_head_state, so an skb that still has a dst, destructor, conntrack entry or
// extensions would leak them.
void __consume_stateless_skb(sk_buff* skb)
{
    skb_release_data(skb, SKB_CONSUMED, false);
    kfree_skbmem(skb);
}

void skb_attempt_defer_free(sk_buff* skb)
{
    // One CPU: there is no other CPU to hand the buffer back to.
    WARN_ON_ONCE(skb->alloc_cpu != 0);
    __kfree_skb(skb);
}

// A nonzero budget vouches for NAPI context, on which both the direct page recycling and the
// descriptor cache below rely.
void napi_consume_skb(sk_buff* skb, int budget)
{
    if (unlikely(!budget)) {
        // Outside NAPI: in hard-interrupt context the free is deferred to
        // the transmit softirq.
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        return;
    }
    if (!skb_unref(skb))
        return;
    if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
        __kfree_skb(skb);
        return;
    }
    skb_release_all(skb, SKB_CONSUMED, true);
    napi_skb_cache_put(skb);
}

// Checks neither users nor fclone: it needs the last reference and a plain descriptor.
void __napi_kfree_skb(sk_buff* skb, skb_drop_reason reason)
{
    skb_release_all(skb, reason, true);
    napi_skb_cache_put(skb);
}

// The data already belongs to another skb and is not touched. State is released only if
// gro_slow_path is set, so code that attaches any must set that flag too.
void napi_skb_free_stolen_head(sk_buff* skb)
{
    if (unlikely(skb->gro_slow_path)) {
        nf_reset_ct(skb);
        skb_dst_drop(skb);
        skb_ext_put(skb);
        skb->active_extensions = 0;
        BUG_ON(skb->sk && !skb->destructor);
        if (skb->destructor) {
            skb->destructor(skb);
            skb->destructor = nullptr;
        }
        skb->sk = nullptr;
        skb->gro_slow_path = 0;
    }
    napi_skb_cache_put(skb);
}

void skb_tx_error(sk_buff* skb)
{
    // A clone shares the zerocopy state in the shared info, so it is left for the final
    // skb_release_data.
    if (!skb || skb_cloned(skb))
        return;
    skb_shared_info* shinfo = skb_shinfo(skb);
    if (shinfo->flags & SKBFL_MANAGED_FRAG_REFS) {
        // Taken before skb_zcopy_clear, after which the zerocopy owner may let the pages go. With
        // the managed flag off, skb_release_data will put these references.
        skb_frag_ref_all(skb);
        shinfo->flags &= u8(~SKBFL_MANAGED_FRAG_REFS);
    }
    skb_zcopy_clear(skb, true);
    shinfo->flags &= u8(~SKBFL_ALL_ZEROCOPY);
}

bool skb_warn_if_lro(const sk_buff* skb)
{
    const skb_shared_info* shinfo = skb_shinfo(skb);
    // A gso_size without a gso_type marks a packet merged by LRO, which cannot be split again for
    // forwarding.
    if (!skb_is_nonlinear(skb) || !shinfo->gso_size || shinfo->gso_type)
        return false;
    __skb_warn_lro_forwarding(skb->dev);
    return true;
}

void __skb_warn_lro_forwarding(const net_device* dev)
{
    if (net_ratelimit())
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", dev->name);
}

EXPORT_SYMBOL(kfree_skb_reason);
EXPORT_SYMBOL(skb_put);
EXPORT_SYMBOL(skb_push);
EXPORT_SYMBOL(skb_pull);
EXPORT_SYMBOL(__netdev_alloc_skb);
EXPORT_SYMBOL(drop_reasons_by_subsys);

}  // namespace orvek
