// Packet-buffer extensions: one block of rarely needed per-packet state,
// shared by clones and copied when a holder wants to change it.
#include <orvek/string.h>

#include <orvek/slab.h>
#include <orvek/xfrm.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

// Size of each kind in 8-byte chunks.
constexpr u8 skb_ext_type_len[SKB_EXT_NUM] = {
    4,                        // bridge netfilter state
    SKB_EXT_SEC_PATH_CHUNKS,  // IPsec security path
};
static_assert(1 + skb_ext_type_len[0] + skb_ext_type_len[1] == SKB_EXT_CHUNKS_TOTAL);
static_assert(sizeof(sec_path) <= SKB_EXT_SEC_PATH_CHUNKS * 8);

void* skb_ext_get_ptr(skb_ext* ext, skb_ext_id id) { return reinterpret_cast<char*>(ext) + ext->offset[id] * 8; }

// Each state a security path lists holds a reference: a copy of the path
// takes its own, and the path's end drops them.
void sec_path_hold_states(skb_ext* ext)
{
    auto* sp = static_cast<sec_path*>(skb_ext_get_ptr(ext, SKB_EXT_SEC_PATH));
    for (int i = 0; i < sp->depth; i++)
        xfrm_state_hold(sp->states[i]);
}
void sec_path_put_states(skb_ext* ext)
{
    auto* sp = static_cast<sec_path*>(skb_ext_get_ptr(ext, SKB_EXT_SEC_PATH));
    for (int i = 0; i < sp->depth; i++)
        xfrm_state_put(sp->states[i]);
    sp->depth = 0;
}

void skb_ext_free(skb_ext* ext)
{
    if (ext->offset[SKB_EXT_SEC_PATH])
        sec_path_put_states(ext);
    kmem_cache_free(skbuff_ext_cache, ext);
}

// A private copy of old for a buffer whose block is shared; drops the
// buffer's reference on old. Null when no block can be had.
skb_ext* skb_ext_maybe_cow(skb_ext* old, unsigned old_active)
{
    if (refcount_read(&old->refcnt) == 1)
        return old;
    auto* n = static_cast<skb_ext*>(kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC));
    if (!n)
        return nullptr;
    memcpy(static_cast<void*>(n), old, size_t(old->chunks) * 8);
    refcount_set(&n->refcnt, 1);
    if (old_active & (1u << SKB_EXT_SEC_PATH))
        sec_path_hold_states(n);
    else if (n->offset[SKB_EXT_SEC_PATH])
        static_cast<sec_path*>(skb_ext_get_ptr(n, SKB_EXT_SEC_PATH))->depth = 0;  // another holder's path
    __skb_ext_put(old);
    return n;
}

}  // namespace

skb_ext* __skb_ext_alloc(gfp_t flags)
{
    auto* ext = static_cast<skb_ext*>(kmem_cache_alloc(skbuff_ext_cache, flags));
    if (ext) {
        memset(ext->offset, 0, sizeof(ext->offset));
        refcount_set(&ext->refcnt, 1);
    }
    return ext;
}

void* skb_ext_add(sk_buff* skb, skb_ext_id id)
{
    skb_ext* ext;
    if (skb->active_extensions) {
        ext = skb_ext_maybe_cow(skb->extensions, skb->active_extensions);
        if (!ext)
            return nullptr;
        if (!ext->offset[id]) {
            ext->offset[id] = ext->chunks;
            ext->chunks = u8(ext->chunks + skb_ext_type_len[id]);
            if (id == SKB_EXT_SEC_PATH)
                static_cast<sec_path*>(skb_ext_get_ptr(ext, id))->depth = 0;
        } else if (id == SKB_EXT_SEC_PATH && !skb_ext_exist(skb, id)) {
            // A path this buffer dropped while the block was shared.
            sec_path_put_states(ext);
        }
    } else {
        ext = __skb_ext_alloc(GFP_ATOMIC);
        if (!ext)
            return nullptr;
        ext->offset[id] = 1;
        ext->chunks = u8(1 + skb_ext_type_len[id]);
        if (id == SKB_EXT_SEC_PATH)
            static_cast<sec_path*>(skb_ext_get_ptr(ext, id))->depth = 0;
    }
    skb->extensions = ext;
    skb->active_extensions = u8(skb->active_extensions | (1u << id));
    skb->gro_slow_path = 1;
    return skb_ext_get_ptr(ext, id);
}

void __skb_ext_del(sk_buff* skb, skb_ext_id id)
{
    skb_ext* ext = skb->extensions;
    skb->active_extensions = u8(skb->active_extensions & ~(1u << id));
    if (!skb->active_extensions) {
        skb->extensions = nullptr;
        __skb_ext_put(ext);
    } else if (id == SKB_EXT_SEC_PATH && refcount_read(&ext->refcnt) == 1) {
        sec_path_put_states(ext);
    }
}

void __skb_ext_put(skb_ext* ext)
{
    // The only holder frees without an atomic step.
    if (refcount_read(&ext->refcnt) == 1 || refcount_dec_and_test(&ext->refcnt))
        skb_ext_free(ext);
}

}  // namespace orvek
