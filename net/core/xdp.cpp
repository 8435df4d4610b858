// XDP memory models and frames.
//
// The registry maps a model id to its allocator (a page pool) for the
// returns that carry only the id. Ids come cyclically from [1, 65533]. An
// entry lives until its pool is finally released: unregistering a model
// only starts the pool's destruction, and the pool's disconnect callback
// removes the entry, freed after a grace period together with its id. The
// registry is changed under mem_id_lock and read under RCU.
#include <orvek/bpf.h>
#include <orvek/bsearch.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xdp.h>

namespace orvek {

struct xdp_mem_allocator {
    xdp_mem_info mem;
    struct page_pool* page_pool;
    hlist_node node;
    rcu_head rcu;
};

namespace {

constexpr int MEM_ID_MAX = 0xfffe - 1;  // 65533
constexpr unsigned MEM_ID_BUCKETS = 256;

DEFINE_MUTEX(mem_id_lock);
DEFINE_IDA(mem_id_pool);
int mem_id_next = 1;
hlist_head* mem_id_ht;  // created on first use; the hash of an id is the id

u32 xdp_mem_id_hashfn(u32 id) { return id; }

// Non-zero when the entry is not the one of the id.
int xdp_mem_id_cmp(const xdp_mem_allocator* xa, u32 id) { return xa->mem.id != id; }

hlist_head* xdp_mem_bucket(u32 id) { return &mem_id_ht[xdp_mem_id_hashfn(id) % MEM_ID_BUCKETS]; }

xdp_mem_allocator* xdp_mem_lookup(u32 id)
{
    if (!mem_id_ht)
        return nullptr;
    for (xdp_mem_allocator& xa : hlist_entries<&xdp_mem_allocator::node>(xdp_mem_bucket(id)))
        if (!xdp_mem_id_cmp(&xa, id))
            return &xa;
    return nullptr;
}

int mem_id_cyclic_get(gfp_t gfp)
{
    bool retried = false;
    for (;;) {
        int id = ida_alloc_range(&mem_id_pool, unsigned(mem_id_next), MEM_ID_MAX, gfp);
        if (id >= 0) {
            mem_id_next = id + 1;
            return id;
        }
        if (id == -ENOSPC && !retried) {
            // The range past the last id is used up: wrap to the start.
            retried = true;
            mem_id_next = 1;
            continue;
        }
        return id;
    }
}

void __xdp_mem_allocator_rcu_free(rcu_head* rcu)
{
    xdp_mem_allocator* xa = owner_of<&xdp_mem_allocator::rcu>(rcu);
    ida_free(&mem_id_pool, xa->mem.id);
    kfree(xa);
}

// The pool's disconnect: every entry it serves leaves the registry.
void mem_allocator_disconnect(void* allocator)
{
    mutex_guard guard(&mem_id_lock);
    if (!mem_id_ht)
        return;
    for (unsigned b = 0; b < MEM_ID_BUCKETS; b++) {
        hlist_node* n = mem_id_ht[b].first;
        while (n) {
            hlist_node* next = n->next;
            xdp_mem_allocator* xa = owner_of<&xdp_mem_allocator::node>(n);
            if (xa->page_pool == allocator) {
                hlist_del_rcu(&xa->node);
                call_rcu(&xa->rcu, __xdp_mem_allocator_rcu_free);
            }
            n = next;
        }
    }
}

int __xdp_reg_mem_model(xdp_mem_info* mem, u32 type, void* allocator)
{
    if (type >= MEM_TYPE_MAX)
        return -EOPNOTSUPP;
    mem->type = type;
    if (!allocator)
        return type == MEM_TYPE_PAGE_POOL ? -EINVAL : 0;

    mutex_guard guard(&mem_id_lock);
    if (!mem_id_ht) {
        mem_id_ht = static_cast<hlist_head*>(kcalloc(MEM_ID_BUCKETS, sizeof(hlist_head), GFP_KERNEL));
        if (!mem_id_ht)
            return -ENOMEM;
    }
    auto* xa = static_cast<xdp_mem_allocator*>(kzalloc(sizeof(xdp_mem_allocator), GFP_KERNEL));
    if (!xa)
        return -ENOMEM;
    int id = mem_id_cyclic_get(GFP_KERNEL);
    if (id < 0) {
        kfree(xa);
        return id;
    }
    mem->id = u32(id);
    xa->mem = *mem;
    xa->page_pool = static_cast<page_pool*>(allocator);
    hlist_add_head_rcu(&xa->node, xdp_mem_bucket(mem->id));
    if (type == MEM_TYPE_PAGE_POOL)
        page_pool_use_xdp_mem(xa->page_pool, mem_allocator_disconnect, mem);
    return 0;
}

}  // namespace

void __xdp_return(void* data, const xdp_mem_info* mem, bool napi_direct)
{
    switch (mem->type) {
    case MEM_TYPE_PAGE_POOL: {
        page* p = compound_head(virt_to_page(data));
        // A caller that marked the redirect state (a live test run's batch)
        // frees frames that must not go straight back to the pool's cache.
        if (napi_direct && (bpf_net_ctx_get_ri()->kern_flags & BPF_RI_F_RF_NO_DIRECT))
            napi_direct = false;
        page_pool_put_full_page(p->pp, p, napi_direct);
        break;
    }
    case MEM_TYPE_PAGE_SHARED: page_frag_free(data); break;
    case MEM_TYPE_PAGE_ORDER0: put_page(virt_to_page(data)); break;
    case MEM_TYPE_XSK_BUFF_POOL: break;  // the socket's pool takes it back itself
    default: WARN(1, "Incorrect XDP memory type (%d) usage", mem->type); break;
    }
}

namespace {

skb_shared_info* xdp_buff_shinfo(const xdp_buff* xdp)
{
    return reinterpret_cast<skb_shared_info*>(static_cast<unsigned char*>(xdp->data_hard_start) + xdp->frame_sz -
                                              SKB_SHINFO_SIZE);
}

void xdp_return_frame_common(xdp_frame* xdpf, bool napi_direct)
{
    if (xdpf->flags & XDP_FLAGS_HAS_FRAGS) {
        skb_shared_info* sinfo = xdp_frame_shinfo(xdpf);
        for (unsigned i = 0; i < sinfo->nr_frags; i++)
            __xdp_return(skb_frag_address(&sinfo->frags[i]), &xdpf->mem, napi_direct);
    }
    __xdp_return(xdpf->data, &xdpf->mem, napi_direct);
}

page* xdp_copy_page() { return alloc_page(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC); }

}  // namespace

// ---- Receive-queue registration ----

int __xdp_rxq_info_reg(xdp_rxq_info* xdp_rxq, net_device* dev, u32 queue_index, unsigned int napi_id,
                       u32 frag_size)
{
    if (!dev) {
        WARN(1, "Missing net_device from driver");
        return -ENODEV;
    }
    if (xdp_rxq->reg_state == REG_STATE_UNUSED) {
        WARN(1, "Driver promised not to register this");
        return -EINVAL;
    }
    if (xdp_rxq->reg_state == REG_STATE_REGISTERED) {
        WARN(1, "Missing unregister, handled but fix driver");
        xdp_rxq_info_unreg(xdp_rxq);
    }
    xdp_rxq->mem = {};
    xdp_rxq->dev = dev;
    xdp_rxq->queue_index = queue_index;
    xdp_rxq->napi_id = napi_id;
    xdp_rxq->frag_size = frag_size;
    xdp_rxq->reg_state = REG_STATE_REGISTERED;
    return 0;
}

int xdp_rxq_info_reg(xdp_rxq_info* xdp_rxq, net_device* dev, u32 queue_index, unsigned int napi_id)
{
    return __xdp_rxq_info_reg(xdp_rxq, dev, queue_index, napi_id, 0);
}

void xdp_attachment_setup(xdp_attachment_info* info, netdev_bpf* bpf)
{
    if (info->prog)
        bpf_prog_put(info->prog);
    info->prog = bpf->prog;
    info->flags = bpf->flags;
}

void xdp_rxq_info_unreg(xdp_rxq_info* xdp_rxq)
{
    if (xdp_rxq->reg_state == REG_STATE_UNUSED)
        return;
    if (xdp_rxq->reg_state != REG_STATE_REGISTERED) {
        WARN(1, "Missing register, driver bug");
        return;
    }
    xdp_rxq_info_unreg_mem_model(xdp_rxq);
    xdp_rxq->reg_state = REG_STATE_UNREGISTERED;
    xdp_rxq->dev = nullptr;
}

void xdp_rxq_info_unused(xdp_rxq_info* xdp_rxq) { xdp_rxq->reg_state = REG_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(xdp_rxq_info* xdp_rxq) { return xdp_rxq->reg_state == REG_STATE_REGISTERED; }

int xdp_rxq_info_reg_mem_model(xdp_rxq_info* xdp_rxq, u32 type, void* allocator)
{
    if (!xdp_rxq_info_is_reg(xdp_rxq)) {
        WARN(1, "Missing register, driver bug");
        return -EFAULT;
    }
    return __xdp_reg_mem_model(&xdp_rxq->mem, type, allocator);
}

void xdp_rxq_info_unreg_mem_model(xdp_rxq_info* xdp_rxq)
{
    if (!xdp_rxq_info_is_reg(xdp_rxq)) {
        WARN(1, "Missing register, driver bug");
        return;
    }
    xdp_unreg_mem_model(&xdp_rxq->mem);
}

// ---- Memory models ----

int xdp_reg_mem_model(xdp_mem_info* mem, u32 type, void* allocator) { return __xdp_reg_mem_model(mem, type, allocator); }

void xdp_unreg_mem_model(xdp_mem_info* mem)
{
    u32 id = mem->id;
    u32 type = mem->type;
    mem->id = 0;
    mem->type = 0;
    if (!id || type != MEM_TYPE_PAGE_POOL)
        return;
    page_pool* pool = nullptr;
    {
        rcu_read_guard rcu;
        if (xdp_mem_allocator* xa = xdp_mem_lookup(id))
            pool = xa->page_pool;
    }
    // The model's own user reference keeps the entry until this destroy.
    if (pool)
        page_pool_destroy(pool);
}

// ---- Returns ----

void xdp_return_frame(xdp_frame* xdpf) { xdp_return_frame_common(xdpf, false); }

void xdp_return_frame_rx_napi(xdp_frame* xdpf) { xdp_return_frame_common(xdpf, true); }

void xdp_return_buff(xdp_buff* xdp)
{
    if (xdp->flags & XDP_FLAGS_HAS_FRAGS) {
        skb_shared_info* sinfo = xdp_buff_shinfo(xdp);
        for (unsigned i = 0; i < sinfo->nr_frags; i++)
            __xdp_return(skb_frag_address(&sinfo->frags[i]), &xdp->rxq->mem, true);
    }
    __xdp_return(xdp->data, &xdp->rxq->mem, true);
}

void xdp_flush_frame_bulk(xdp_frame_bulk* bq)
{
    if (!bq->count || !bq->xa)
        return;
    page_pool_put_page_bulk(bq->xa->page_pool, bq->q, bq->count);
    bq->count = 0;
}

void xdp_return_frame_bulk(xdp_frame* xdpf, xdp_frame_bulk* bq)
{
    if (xdpf->mem.type != MEM_TYPE_PAGE_POOL) {
        xdp_return_frame(xdpf);
        return;
    }
    if (!bq->xa) {
        bq->xa = xdp_mem_lookup(xdpf->mem.id);
        bq->count = 0;
    }
    if (bq->count == int(XDP_BULK_QUEUE_SIZE))
        xdp_flush_frame_bulk(bq);
    if (!bq->xa || bq->xa->mem.id != xdpf->mem.id) {
        xdp_flush_frame_bulk(bq);
        bq->xa = xdp_mem_lookup(xdpf->mem.id);
    }
    if (xdpf->flags & XDP_FLAGS_HAS_FRAGS) {
        skb_shared_info* sinfo = xdp_frame_shinfo(xdpf);
        for (unsigned i = 0; i < sinfo->nr_frags; i++) {
            bq->q[bq->count++] = skb_frag_address(&sinfo->frags[i]);
            if (bq->count == int(XDP_BULK_QUEUE_SIZE))
                xdp_flush_frame_bulk(bq);
        }
    }
    bq->q[bq->count++] = xdpf->data;
}

// ---- Frame copies and packet buffers ----

xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp)
{
    auto* data = static_cast<unsigned char*>(xdp->data);
    auto* meta = static_cast<unsigned char*>(xdp->data_meta);
    unsigned metasize = meta <= data ? unsigned(data - meta) : 0;
    unsigned totsize = unsigned(static_cast<unsigned char*>(xdp->data_end) - data) + metasize;
    if (sizeof(xdp_frame) + totsize > XDP_FRAME_MAX)
        return nullptr;
    page* p = xdp_copy_page();
    if (!p)
        return nullptr;
    auto* addr = static_cast<unsigned char*>(page_address(p));
    memset(addr, 0, sizeof(xdp_frame));
    memcpy(addr + sizeof(xdp_frame), metasize ? meta : data, totsize);
    auto* xdpf = reinterpret_cast<xdp_frame*>(addr);
    xdpf->data = addr + sizeof(xdp_frame) + metasize;
    xdpf->len = u16(totsize - metasize);
    xdpf->headroom = u16(metasize);
    xdpf->metasize = metasize;
    xdpf->frame_sz = PAGE_SIZE;
    xdpf->mem.type = MEM_TYPE_PAGE_ORDER0;
    // This kernel has no zero-copy socket pool to take the original buffer
    // back, so it stays with the caller.
    return xdpf;
}

xdp_frame* xdpf_clone(xdp_frame* xdpf)
{
    unsigned headroom = xdpf->headroom + unsigned(sizeof(xdp_frame));
    unsigned totalsize = headroom + xdpf->len;
    if (totalsize > XDP_FRAME_MAX)
        return nullptr;
    page* p = xdp_copy_page();
    if (!p)
        return nullptr;
    auto* addr = static_cast<unsigned char*>(page_address(p));
    memcpy(addr, xdpf, totalsize);
    auto* nxdpf = reinterpret_cast<xdp_frame*>(addr);
    nxdpf->data = addr + headroom;
    nxdpf->frame_sz = PAGE_SIZE;
    nxdpf->mem.type = MEM_TYPE_PAGE_ORDER0;
    nxdpf->mem.id = 0;
    return nxdpf;
}

sk_buff* __xdp_build_skb_from_frame(xdp_frame* xdpf, sk_buff* skb, net_device* dev)
{
    unsigned nr_frags = 0;
    skb_shared_info* sinfo = nullptr;
    if (xdpf->flags & XDP_FLAGS_HAS_FRAGS) {
        sinfo = xdp_frame_shinfo(xdpf);
        nr_frags = sinfo->nr_frags;
    }
    // The frame record sits at the hard start of its buffer.
    void* hard_start = xdpf;
    unsigned headroom = unsigned(sizeof(xdp_frame)) + xdpf->headroom;
    unsigned frags_size = sinfo ? sinfo->xdp_frags_size : 0;
    skb = build_skb_around(skb, hard_start, xdpf->frame_sz);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(headroom));
    skb_put(skb, xdpf->len);
    if (xdpf->metasize)
        skb_shinfo(skb)->meta_len = u8(xdpf->metasize);
    if (nr_frags) {
        skb_shinfo(skb)->nr_frags = u8(nr_frags);
        skb->data_len += frags_size;
        skb->len += frags_size;
        skb->truesize += nr_frags * xdpf->frame_sz;
        if (xdpf->flags & XDP_FLAGS_FRAGS_PF_MEMALLOC)
            skb->pfmemalloc = 1;
    }
    skb->protocol = eth_type_trans(skb, dev);
    if (xdpf->mem.type == MEM_TYPE_PAGE_POOL)
        skb->pp_recycle = 1;
    // The record's area is now the packet's headroom.
    xdpf->data = nullptr;
    xdpf->dev_rx = nullptr;
    return skb;
}

sk_buff* xdp_build_skb_from_frame(xdp_frame* xdpf, net_device* dev)
{
    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;
    memset(skb, 0, offsetof(sk_buff, tail));
    sk_buff* built = __xdp_build_skb_from_frame(xdpf, skb, dev);
    if (!built)
        kmem_cache_free(skbuff_cache, skb);
    return built;
}

int xdp_alloc_skb_bulk(void** skbs, int n_skb, gfp_t gfp)
{
    int n = kmem_cache_alloc_bulk(skbuff_cache, gfp, unsigned(n_skb), skbs);
    return n ? 0 : -ENOMEM;
}

// ---- Features ----

void xdp_set_features_flag(net_device* dev, u32 val)
{
    val &= NETDEV_XDP_ACT_MASK;
    if (dev->xdp_features == val)
        return;
    dev->xdp_features = val;
    if (dev->reg_state == NETREG_REGISTERED)
        call_netdevice_notifiers(NETDEV_XDP_FEAT_CHANGE, dev);
}

void xdp_features_set_redirect_target(net_device* dev, bool support_sg)
{
    u32 val = dev->xdp_features | NETDEV_XDP_ACT_NDO_XMIT;
    if (support_sg)
        val |= NETDEV_XDP_ACT_NDO_XMIT_SG;
    xdp_set_features_flag(dev, val);
}

void xdp_features_clear_redirect_target(net_device* dev)
{
    xdp_set_features_flag(dev, dev->xdp_features & ~(NETDEV_XDP_ACT_NDO_XMIT | NETDEV_XDP_ACT_NDO_XMIT_SG));
}

void xdp_warn(const char* msg, const char* func, const int line)
{
    WARN(1, "XDP_WARN: %s(line:%d): %s\n", func, line, msg);
}

// The type ids of the metadata kfuncs come from the kernel's own type
// information, which this image does not carry.
u32 bpf_xdp_metadata_kfunc_id(int) { return 0; }

namespace {

// The metadata kfuncs as a kfunc set for XDP programs, sorted by type id;
// without type information of the image's own it names no function.
constinit btf_id_flags_set xdp_metadata_kfunc_ids = {0, 0};
const btf_kfunc_id_set xdp_metadata_kfunc_set = {nullptr, &xdp_metadata_kfunc_ids, nullptr};

}  // namespace

bool bpf_dev_bound_kfunc_id(u32 btf_id)
{
    // Each pair starts with its id, which is what the comparison reads.
    const btf_id_flags_set* set = &xdp_metadata_kfunc_ids;
    return bsearch(&btf_id, set->pairs, set->cnt, sizeof(set->pairs[0]), btf_id_cmp_func);
}

int xdp_metadata_init() { return register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, &xdp_metadata_kfunc_set); }
late_initcall(xdp_metadata_init);

// The generic bodies: no driver metadata to read.
int bpf_xdp_metadata_rx_timestamp(const xdp_md*, u64*) { return -EOPNOTSUPP; }

int bpf_xdp_metadata_rx_hash(const xdp_md*, u32*, u32*) { return -EOPNOTSUPP; }

}  // namespace orvek
