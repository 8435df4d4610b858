// Test runs of XDP programs: the buffer with head room and fragments, the
// context, and live frames sent in batches through a page pool.
#include "test_run.h"

#include <orvek/bottom_half.h>
#include <orvek/bpf_test_run.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/xdp.h>

namespace orvek {

namespace {

// An XDP program is run here either repeatedly on one buffer or, in live mode, on frames from a
// page pool whose verdicts are carried out. bpf_prog_test_run_xdp checks the attributes, lays out
// the linear part and its fragments, and applies the context. In live mode bpf_test_run_xdp_live
// then sets up the pool and runs batches until the repeat count is reached or a batch fails. Pool
// pages are recycled, so each one carries a reference copy of its buffer record, from which
// reset_ctx restores the bounds before the next run.
constexpr u32 XDP_TEST_FRAME_SIZE = 4096;
constexpr u32 XDP_TAILROOM = SKB_SHINFO_SIZE;
constexpr u32 TEST_XDP_BATCH_DEFAULT = 64;
constexpr u32 TEST_XDP_MAX_BATCH = 256;
constexpr u32 TEST_XDP_MAX_FRAGS = 17;

// The start of every page of a live run's pool: the buffer as it was made
// (the reference the page is reset to), the buffer the program runs on,
// then the frame area, whose first bytes are the frame record.
struct xdp_page_head {
    xdp_buff orig_ctx;
    xdp_buff ctx;
    union {
        xdp_frame frame[0];
        u8 data[0];
    };
};
static_assert(sizeof(void*) != 4 || sizeof(xdp_page_head) == 64);

// The frame size of a page's buffer: the page less the two buffer records.
constexpr u32 TEST_XDP_PAGE_FRAME_SIZE = 4096 - u32(sizeof(xdp_page_head));

// State of one live run, shared by setup, the page callback and the batches. frames and skbs have
// batch_size entries each; frame_cnt holds the number of frames the latest batch ran and is what
// the timer is advanced by.
struct xdp_test_data {
    xdp_buff* orig_ctx;
    xdp_rxq_info rxq;
    net_device* dev;
    page_pool* pp;
    xdp_frame** frames;
    sk_buff** skbs;
    xdp_mem_info mem;
    u32 batch_size;
    u32 frame_cnt;
};

// The shared info occupies the last XDP_TAILROOM bytes of the frame, so packet data must end at or
// before this address.
void* xdp_data_hard_end(const xdp_buff* xdp)
{
    return static_cast<u8*>(xdp->data_hard_start) + xdp->frame_sz - XDP_TAILROOM;
}

skb_shared_info* xdp_shared_info(const xdp_buff* xdp)
{
    return static_cast<skb_shared_info*>(xdp_data_hard_end(xdp));
}

// The frame record of a buffer, kept at its hard start: -ENOSPC when the
// head room cannot hold it or the tail room is missing.
int xdp_update_frame_from_buff(const xdp_buff* xdp, xdp_frame* frame)
{
    auto* data = static_cast<u8*>(xdp->data);
    int headroom = int(data - static_cast<u8*>(xdp->data_hard_start));
    int metasize = int(data - static_cast<u8*>(xdp->data_meta));
    // A data_meta above data counts as no metadata.
    if (metasize < 0)
        metasize = 0;
    // The record sits at the hard start and must end below the metadata. With 256 bytes of head
    // room and 32 of metadata, 224 bytes are left for it.
    if (headroom - metasize < int(sizeof(xdp_frame)))
        return -ENOSPC;
    if (xdp->data_end > xdp_data_hard_end(xdp)) {
        xdp_warn("Driver BUG: missing reserved tailroom", "xdp_update_frame_from_buff", 282);
        return -ENOSPC;
    }
    frame->data = data;
    frame->len = u16(static_cast<u8*>(xdp->data_end) - data);
    frame->headroom = u16(headroom - int(sizeof(xdp_frame)));
    frame->metasize = u32(metasize);
    frame->frame_sz = xdp->frame_sz;
    frame->flags = xdp->flags;
    return 0;
}

xdp_page_head* page_head(page* p) { return static_cast<xdp_page_head*>(page_address(p)); }

// The pool's set-up of each new page: the source packet copied in at the
// standard head room, the run buffer and the frame built over it, and the
// reference copy of the buffer.
void xdp_test_run_init_page(page* p, void* arg)
{
    auto* xdp = static_cast<xdp_test_data*>(arg);
    xdp_page_head* head = page_head(p);
    const xdp_buff* orig = xdp->orig_ctx;
    // The length counts the metadata as well. With 8 bytes of metadata and a 60-byte packet,
    // frm_len is 68, meta_len 8 and headroom 248, so the packet itself starts at offset 256
    // whatever the metadata length.
    u32 frm_len = u32(static_cast<u8*>(orig->data_end) - static_cast<u8*>(orig->data_meta));
    u32 meta_len = u32(static_cast<u8*>(orig->data) - static_cast<u8*>(orig->data_meta));
    u32 headroom = XDP_PACKET_HEADROOM - meta_len;

    memcpy(head->data + headroom, orig->data_meta, frm_len);
    xdp_buff* ctx = &head->ctx;
    *ctx = {};
    ctx->frame_sz = TEST_XDP_PAGE_FRAME_SIZE;
    ctx->rxq = &xdp->rxq;
    ctx->data_hard_start = head->data;
    ctx->data_meta = head->data + headroom;
    ctx->data = head->data + headroom + meta_len;
    ctx->data_end = head->data + headroom + frm_len;
    ctx->flags = 0;
    xdp_update_frame_from_buff(ctx, head->frame);
    // xdp_update_frame_from_buff does not fill in mem, so it is set here; returning the frame
    // relies on it to find the pool.
    head->frame->mem = ctx->rxq->mem;
    // The copy comes last so that it holds the final bounds.
    memcpy(&head->orig_ctx, ctx, sizeof(head->orig_ctx));
}

// Undoes a successful xdp_test_run_setup. A failed setup has already released its own pieces and
// must not be followed by this.
void xdp_test_run_teardown(xdp_test_data* xdp)
{
    xdp_unreg_mem_model(&xdp->mem);
    page_pool_destroy(xdp->pp);
    kfree(xdp->frames);
    kfree(xdp->skbs);
}

int xdp_test_run_setup(xdp_test_data* xdp, xdp_buff* orig_ctx)
{
    xdp->frames = static_cast<xdp_frame**>(kcalloc(xdp->batch_size, sizeof(void*), GFP_KERNEL));
    xdp->skbs = static_cast<sk_buff**>(kcalloc(xdp->batch_size, sizeof(void*), GFP_KERNEL));
    // Either array may be the one that failed; kfree accepts null for it.
    if (!xdp->frames || !xdp->skbs) {
        kfree(xdp->frames);
        kfree(xdp->skbs);
        return -ENOMEM;
    }
    xdp->orig_ctx = orig_ctx;
    page_pool_params params = {};
    params.order = 0;
    params.flags = 0;
    params.pool_size = xdp->batch_size;
    params.nid = NUMA_NO_NODE;
    // The callback prepares a page when it is new to the pool, not when it is recycled, hence the
    // reset in the batch loop.
    params.init_callback = xdp_test_run_init_page;
    params.init_arg = xdp;
    page_pool* pp = page_pool_create(&params);
    int err;
    if (IS_ERR(pp)) {
        err = int(PTR_ERR(pp));
        goto err_arrays;
    }
    err = xdp_reg_mem_model(&xdp->mem, MEM_TYPE_PAGE_POOL, pp);
    if (err)
        goto err_pool;
    xdp->pp = pp;
    // A receive queue of the test, on the source buffer's device, whose
    // memory model is the pool.
    xdp_rxq_info_reg(&xdp->rxq, orig_ctx->rxq->dev, 0, 0);
    // Pages copy this type and id into their frame records when they are set up, so both must be
    // in place before the first page is allocated.
    xdp->rxq.mem.type = MEM_TYPE_PAGE_POOL;
    xdp->rxq.mem.id = pp->xdp_mem_id;
    xdp->dev = orig_ctx->rxq->dev;
    return 0;

err_pool:
    page_pool_destroy(pp);
err_arrays:
    kfree(xdp->frames);
    kfree(xdp->skbs);
    return err;
}

bool frame_was_changed(const xdp_page_head* head)
{
    // A frame that went through a redirect target or the stack may have had
    // its record rewritten.
    return head->frame->data != head->orig_ctx.data || head->frame->flags != head->orig_ctx.flags;
}

bool ctx_was_changed(const xdp_page_head* head)
{
    return head->orig_ctx.data != head->ctx.data || head->orig_ctx.data_meta != head->ctx.data_meta ||
           head->orig_ctx.data_end != head->ctx.data_end;
}

// Only the bounds and the frame record are put back. Packet bytes the program rewrote stay
// rewritten, so a recycled page can show a later run the output of an earlier one.
void reset_ctx(xdp_page_head* head)
{
    if (!frame_was_changed(head) && !ctx_was_changed(head))
        return;
    head->ctx.data = head->orig_ctx.data;
    head->ctx.data_meta = head->orig_ctx.data_meta;
    head->ctx.data_end = head->orig_ctx.data_end;
    // The frame is rebuilt from the buffer, so the bounds above have to be restored first.
    xdp_update_frame_from_buff(&head->ctx, head->frame);
    head->frame->mem = head->orig_ctx.rxq->mem;
}

// Passed frames become packet buffers on the test device, delivered as one
// list.
int xdp_recv_frames(xdp_frame** frames, int nframes, sk_buff** skbs, net_device* dev)
{
    if (xdp_alloc_skb_bulk(reinterpret_cast<void**>(skbs), nframes, GFP_ATOMIC | __GFP_ZERO)) {
        for (int i = 0; i < nframes; i++)
            xdp_return_frame(frames[i]);
        return -ENOMEM;
    }
    LIST_HEAD(list);
    for (int i = 0; i < nframes; i++) {
        sk_buff* skb = __xdp_build_skb_from_frame(frames[i], skbs[i], dev);
        if (!skb) {
            xdp_return_frame(frames[i]);
            continue;
        }
        list_add_tail(&skb->list, &list);
    }
    netif_receive_skb_list(&list);
    return 0;
}

int xdp_test_run_batch(xdp_test_data* xdp, bpf_prog* prog, u32 repeat)
{
    // With repeat 100 and a batch size of 64, the first batch runs 64 frames and the second,
    // called with the remaining 36, runs 36.
    u32 batch_sz = repeat < xdp->batch_size ? repeat : xdp->batch_size;
    int err = 0, nframes = 0;
    bool redirect = false;
    xdp->frame_cnt = 0;

    local_bh_disable();
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    // The flag keeps returned frames off the pool's direct recycling path. It stays set through
    // the loop, the flush and the delivery, since frames may be returned in each of them.
    ri->kern_flags |= BPF_RI_F_RF_NO_DIRECT;
    for (u32 i = 0; i < batch_sz; i++) {
        page* p = page_pool_alloc_pages(xdp->pp, GFP_ATOMIC | __GFP_NOWARN);
        if (!p) {
            err = -ENOMEM;
            // Frames already run are still flushed and delivered below before the error is
            // reported.
            break;
        }
        xdp_page_head* head = page_head(p);
        reset_ctx(head);
        xdp_buff* ctx = &head->ctx;
        xdp_frame* frm = head->frame;
        // Counted before the verdict, so dropped frames use up the repeat count too.
        xdp->frame_cnt++;

        u32 act = bpf_test_run_xdp_once(prog, ctx);
        // A program that moved the packet's bounds changes its frame too.
        if (ctx_was_changed(head) && xdp_update_frame_from_buff(ctx, frm)) {
            // The moved bounds leave no room for the frame record or the tail room, so the frame
            // is dropped whatever the verdict was.
            xdp_return_buff(ctx);
            continue;
        }
        switch (act) {
        case XDP_TX:
            // Sent back out of the test device through the redirect path.
            ri->tgt_index = u64(xdp->dev->ifindex);
            ri->map_id = 0x7FFFFFFF;
            ri->map_type = 0;
            [[fallthrough]];
        case XDP_REDIRECT:
            // Set even if the redirect below fails; one flush after the loop then serves the whole
            // batch.
            redirect = true;
            if (xdp_do_redirect_frame(xdp->dev, ctx, frm, prog))
                xdp_return_buff(ctx);
            break;
        case XDP_PASS:
            // At most one entry is added per iteration, and batch_sz does not exceed batch_size,
            // so the array cannot overflow.
            xdp->frames[nframes++] = frm;
            break;
        case XDP_DROP:
            xdp_return_buff(ctx);
            break;
        default:
            bpf_warn_invalid_xdp_action(nullptr, prog, act);
            xdp_return_buff(ctx);
            break;
        }
    }
    if (redirect)
        xdp_do_flush();
    if (nframes) {
        int ret = xdp_recv_frames(xdp->frames, nframes, xdp->skbs, xdp->dev);
        if (ret)
            err = ret;
    }
    ri->kern_flags &= ~BPF_RI_F_RF_NO_DIRECT;
    local_bh_enable();
    return err;
}

// Undoes a buffer's device reference taken for the context's ingress
// index.
void xdp_put_ingress(const xdp_md* ctx, xdp_buff* xdp)
{
    // The context's ingress index decides whether a reference is held, so it must not change
    // between the conversion and this call.
    if (ctx && ctx->ingress_ifindex)
        dev_put(xdp->rxq->dev);
}

// The context's view applied to the buffer: the ingress device and queue,
// the metadata length.
int xdp_convert_md_to_buff(const xdp_md* ctx, xdp_buff* xdp)
{
    if (!ctx)
        return 0;
    if (ctx->egress_ifindex)
        return -EINVAL;
    // A queue number has no meaning without a device to apply it to.
    if (!ctx->ingress_ifindex && ctx->rx_queue_index)
        return -EINVAL;
    if (ctx->ingress_ifindex) {
        net_device* dev = dev_get_by_index(caller_net(), int(ctx->ingress_ifindex));
        if (!dev)
            return -ENODEV;
        // Valid queues run from 0 to real_num_rx_queues - 1, and the chosen one must also have its
        // XDP record registered.
        if (ctx->rx_queue_index >= dev->real_num_rx_queues ||
            !xdp_rxq_info_is_reg(&dev->rx_queues[ctx->rx_queue_index].xdp_rxq)) {
            dev_put(dev);
            return -EINVAL;
        }
        // The reference stays with the buffer's queue until the run ends.
        xdp->rxq = &dev->rx_queues[ctx->rx_queue_index].xdp_rxq;
    }
    // In the context, data is the metadata length. With data 8 and data_end 68, data_meta stays at
    // the start of the input, and the 60-byte packet begins 8 bytes later.
    xdp->data = static_cast<u8*>(xdp->data_meta) + ctx->data;
    return 0;
}

// Besides writing the offsets back, this drops the ingress device reference, so it must run
// exactly once after a successful conversion, and xdp_put_ingress must not follow it.
void xdp_convert_buff_to_md(xdp_buff* xdp, xdp_md* ctx)
{
    if (!ctx)
        return;
    ctx->data = u32(static_cast<u8*>(xdp->data) - static_cast<u8*>(xdp->data_meta));
    ctx->data_end = u32(static_cast<u8*>(xdp->data_end) - static_cast<u8*>(xdp->data_meta));
    xdp_put_ingress(ctx, xdp);
}

}  // namespace

int bpf_test_run_xdp_live(bpf_prog* prog, xdp_buff* ctx, u32 repeat, u32 batch_size, u32* time)
{
    xdp_test_data xdp = {};
    xdp.batch_size = batch_size;
    // The remaining count is computed as repeat - t.i in unsigned arithmetic, so zero is turned
    // into one run.
    if (!repeat)
        repeat = 1;
    int ret = xdp_test_run_setup(&xdp, ctx);
    if (ret)
        return ret;
    bpf_test_timer t = {NO_MIGRATE, 0, 0, 0};
    bpf_test_timer_enter(&t);
    do {
        ret = xdp_test_run_batch(&xdp, prog, repeat - t.i);
        if (ret < 0)
            break;
    } while (bpf_test_timer_continue(&t, int(xdp.frame_cnt), repeat, &ret, time));
    bpf_test_timer_leave(&t);
    xdp_test_run_teardown(&xdp);
    return ret;
}

int bpf_prog_test_run_xdp(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    bool do_live = kattr->test.flags & BPF_F_TEST_XDP_LIVE_FRAMES;
    u32 batch_size = kattr->test.batch_size;
    u32 size = kattr->test.data_size_in;
    u32 headroom = XDP_PACKET_HEADROOM;
    u32 repeat = kattr->test.repeat;
    u32 retval = 0, duration = 0;
    u32 linear_sz;

    if (prog->expected_attach_type == BPF_XDP_DEVMAP || prog->expected_attach_type == BPF_XDP_CPUMAP)
        return -EINVAL;
    if (kattr->test.flags & ~BPF_F_TEST_XDP_LIVE_FRAMES)
        return -EINVAL;
    if (bpf_prog_is_dev_bound(prog->aux))
        return -EINVAL;
    if (do_live) {
        if (!batch_size)
            batch_size = TEST_XDP_BATCH_DEFAULT;
        else if (batch_size > TEST_XDP_MAX_BATCH)
            return -E2BIG;
        // A pool page also holds the page head. Counting it as head room lowers the linear limit
        // by the same amount as TEST_XDP_PAGE_FRAME_SIZE, so whatever is accepted here fits a pool
        // page.
        headroom += u32(sizeof(xdp_page_head));
    } else if (batch_size) {
        return -EINVAL;
    }

    void* ctx_buf = bpf_ctx_init(kattr, sizeof(xdp_md));
    if (IS_ERR(ctx_buf))
        return int(PTR_ERR(ctx_buf));
    auto* ctx = static_cast<xdp_md*>(ctx_buf);
    int ret = -EINVAL;
    if (ctx) {
        // Metadata must be a multiple of 4 and at most 32 bytes: 8 passes, 6 and 36 do not.
        // data_end may lie below size, in which case the rest goes to fragments. Live runs produce
        // no output, so asking for it is refused.
        if (ctx->data_meta || ctx->data_end > size || ctx->data > ctx->data_end || (ctx->data & 3) ||
            ctx->data > 32 || (do_live && (kattr->test.data_out || kattr->test.ctx_out)))
            goto free_ctx;
        // The metadata comes out of the head room.
        headroom -= ctx->data;
        linear_sz = ctx->data_end;
    } else {
        linear_sz = size;
    }
    {
        // With 8 bytes of metadata and no live mode, the head room is 248 and the limit is 4096 -
        // 248 = 3848 bytes less the tail room.
        u32 max_linear_sz = XDP_TEST_FRAME_SIZE - headroom - XDP_TAILROOM;
        if (linear_sz > max_linear_sz) {
            // Live pages are filled from the linear part alone, so an oversized one is refused
            // there; otherwise the excess moves to fragments.
            if (do_live)
                goto free_ctx;
            linear_sz = max_linear_sz;
        }
        // Metadata does not count towards the Ethernet header: size 20 with 8 bytes of metadata
        // leaves 12 and is refused. The checks above keep the subtraction from wrapping.
        if (size - (ctx ? ctx->data : 0) < ETH_HLEN)
            goto free_ctx;

        void* data_buf = bpf_test_init(kattr, linear_sz, max_linear_sz, headroom, XDP_TAILROOM);
        if (IS_ERR(data_buf)) {
            ret = int(PTR_ERR(data_buf));
            goto free_ctx;
        }
        auto* data = static_cast<u8*>(data_buf);

        netdev_rx_queue* rxqueue = &caller_net()->loopback_dev->rx_queues[0];
        rxqueue->xdp_rxq.frag_size = XDP_TEST_FRAME_SIZE;
        xdp_buff xdp = {};
        xdp.frame_sz = XDP_TEST_FRAME_SIZE;
        xdp.rxq = &rxqueue->xdp_rxq;
        xdp.data_hard_start = data;
        xdp.data_meta = xdp.data = data + headroom;
        xdp.data_end = data + headroom + linear_sz;
        xdp.flags = 0;
        // The fragment list lives in the tail of data itself, so the fragment pages must be freed
        // before data is.
        skb_shared_info* sinfo = xdp_shared_info(&xdp);
        sinfo->nr_frags = 0;
        sinfo->xdp_frags_size = 0;

        ret = xdp_convert_md_to_buff(ctx, &xdp);
        if (ret)
            goto free_data;

        if (size > linear_sz) {
            // The rest of the packet goes into page fragments.
            const u8 __user* data_in = static_cast<const u8 __user*>(u64_to_bpfptr_addr(kattr->test.data_in));
            u32 off = linear_sz;
            u32 left = size - linear_sz;
            while (left) {
                if (sinfo->nr_frags == TEST_XDP_MAX_FRAGS) {
                    ret = -ENOMEM;
                    goto out_put;
                }
                page* p = alloc_page(GFP_KERNEL);
                if (!p) {
                    ret = -ENOMEM;
                    goto out_put;
                }
                // With 4096-byte pages, 5000 remaining bytes become fragments of 4096 and 904.
                u32 len = left < PAGE_SIZE ? left : u32(PAGE_SIZE);
                // The page is entered in the list before the copy, so a failed copy still has it
                // freed by the cleanup loop.
                skb_frag* frag = &sinfo->frags[sinfo->nr_frags++];
                frag->page = p;
                frag->offset = 0;
                frag->len = len;
                if (copy_from_user(page_address(p), data_in + off, len)) {
                    ret = -EFAULT;
                    goto out_put;
                }
                sinfo->xdp_frags_size += len;
                off += len;
                left -= len;
            }
            xdp.flags |= XDP_FLAGS_HAS_FRAGS;
        }

        // Repeated runs take the dispatcher's direct call.
        if (repeat > 1)
            bpf_prog_change_xdp(nullptr, prog);
        if (do_live)
            ret = bpf_test_run_xdp_live(prog, &xdp, repeat, batch_size, &duration);
        else
            ret = bpf_test_run(prog, &xdp, repeat, &retval, &duration, true);
        // Done before ret is looked at, because the device reference must be dropped after a
        // failed run as well.
        xdp_convert_buff_to_md(&xdp, ctx);
        if (!ret) {
            // The output begins at the metadata and covers it, the linear packet and the
            // fragments.
            u32 out_size = u32(static_cast<u8*>(xdp.data_end) - static_cast<u8*>(xdp.data_meta)) +
                           sinfo->xdp_frags_size;
            ret = bpf_test_finish(kattr, uattr, xdp.data_meta, sinfo, out_size, retval, duration);
            if (!ret)
                ret = bpf_ctx_finish(kattr, uattr, ctx, sizeof(xdp_md));
        }
        // No jump leaves the code between the switch to the direct call and this point, so it is
        // undone after failed runs too.
        if (repeat > 1)
            bpf_prog_change_xdp(prog, nullptr);
        goto free_frags;

    out_put:
        // Reached when building the fragments fails; after a run the reference is already gone,
        // which is why that path enters one label further down.
        xdp_put_ingress(ctx, &xdp);
    free_frags:
        for (unsigned i = 0; i < sinfo->nr_frags; i++)
            __free_page(sinfo->frags[i].page);
    free_data:
        kfree(data);
    }
free_ctx:
    kfree(ctx_buf);
    return ret;
}

}  // namespace orvek
