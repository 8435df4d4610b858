// Packet socket rings: the block vector, the ring request and its checks,
// the swap of a ring under the ring queue's lock once every receiver has
// left, the status words of frames, and the mapping of both rings into the
// user's address space.
//
// pg_vec_lock serialises ring set-up, mapping and ring transmission;
// map_count and the pending counter are read unlocked as hints and checked
// again under it.
#include <initializer_list>

#include <orvek/bitmap.h>
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

constexpr unsigned RING_HDRLEN_V12 = 52;  // 32 + the 20-byte address
constexpr unsigned RING_HDRLEN_V3 = 68;   // 48 + the 20-byte address

// A block: zeroed contiguous pages without retrying first, then virtual
// memory, then the page allocator trying hard.
char* alloc_one_block(unsigned order)
{
    gfp_t gfp = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
    if (unsigned long a = __get_free_pages(gfp, order))
        return reinterpret_cast<char*>(a);
    if (void* v = vzalloc((1ul << order) * PAGE_SIZE))
        return static_cast<char*>(v);
    return reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, order));
}

packet_pg_vec* alloc_pg_vec(unsigned block_nr, unsigned order, bool tx)
{
    auto* v = static_cast<packet_pg_vec*>(
        kzalloc(sizeof(packet_pg_vec) + block_nr * sizeof(char*), GFP_KERNEL | __GFP_NOWARN));
    if (!v)
        return nullptr;
    v->order = order;
    v->count = block_nr;
    for (unsigned i = 0; i < block_nr; i++) {
        v->blocks[i] = alloc_one_block(order);
        if (!v->blocks[i]) {
            free_pg_vec(v);
            return nullptr;
        }
        if (tx && !v->free_work && is_vmalloc_addr(v->blocks[i])) {
            v->free_work = static_cast<packet_free_work*>(kzalloc(sizeof(packet_free_work), GFP_KERNEL));
            if (!v->free_work) {
                free_pg_vec(v);
                return nullptr;
            }
            INIT_DELAYED_WORK(&v->free_work->dw, packet_free_pg_vec_work);
            v->free_work->vec = v;
        }
    }
    return v;
}

int ring_check_geometry(packet_socket* po, const ring_request_any* r)
{
    const ring_request& req = r->req;
    if (int(req.block_size) <= 0 || req.block_size % PAGE_SIZE)
        return -EINVAL;
    if (po->ring_version == RING_V3) {
        u64 need = u64(BLOCK_HEADER_LEN) + ((u64(r->req3.sizeof_priv) + 7) & ~u64(7)) + po->ring_hdrlen +
                   po->ring_reserve;
        if (u64(req.block_size) < need)
            return -EINVAL;
    }
    if (u64(req.frame_size) < u64(po->ring_hdrlen) + po->ring_reserve || req.frame_size % 16)
        return -EINVAL;
    u32 fpb = req.block_size / req.frame_size;
    if (!fpb)
        return -EINVAL;
    u64 frames = u64(fpb) * req.block_nr;
    if (frames > 0xffffffffu || frames != req.frame_nr)
        return -EINVAL;
    return 0;
}

}  // namespace

page* pgv_to_page(const void* addr)
{
    if (is_vmalloc_addr(addr))
        return vmalloc_to_page(addr);
    return virt_to_page(const_cast<void*>(addr));
}

void free_pg_vec(packet_pg_vec* v)
{
    if (!v)
        return;
    for (unsigned i = 0; i < v->count; i++) {
        if (!v->blocks[i])
            continue;
        if (is_vmalloc_addr(v->blocks[i]))
            vfree(v->blocks[i]);
        else
            free_pages(reinterpret_cast<unsigned long>(v->blocks[i]), v->order);
    }
    kfree(v->free_work);
    kfree(v);
}

void packet_free_pg_vec_work(work_struct* work)
{
    auto* w = owner_of<&packet_free_work::dw>(to_delayed_work(work));
    struct sock* sk = w->sk;
    // Buffers sent from the ring still refer to its pages.
    if (refcount_read(&sk->sk_wmem_alloc) != 1) {
        queue_delayed_work(system_wq, &w->dw, 1);
        return;
    }
    free_pg_vec(w->vec);
    sock_put(sk);
}

bool packet_has_ring(const packet_socket* po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

void* packet_lookup_frame(const packet_ring* rb, unsigned position)
{
    unsigned block = position / rb->frames_per_block;
    unsigned in_block = position % rb->frames_per_block;
    return rb->pg_vec->blocks[block] + in_block * rb->frame_size;
}

u32 __packet_get_status(const packet_socket* po, void* frame)
{
    auto* w = static_cast<u32*>(frame);
    switch (po->ring_version) {
    case RING_V1:
    case RING_V2:
        dcache_page_flush(pgv_to_page(w));
        return READ_ONCE(*w);
    case RING_V3:
        dcache_page_flush(pgv_to_page(w + 5));
        return READ_ONCE(w[5]);
    default:
        WARN(1, "TPACKET version not supported.\n");
        BUG();
    }
}

void __packet_set_status(packet_socket* po, void* frame, u32 status)
{
    auto* w = static_cast<u32*>(frame);
    switch (po->ring_version) {
    case RING_V1:
    case RING_V2:
        WRITE_ONCE(*w, status);
        dcache_page_flush(pgv_to_page(w));
        break;
    case RING_V3:
        WRITE_ONCE(w[5], status);
        dcache_page_flush(pgv_to_page(w + 5));
        break;
    default:
        WARN(1, "TPACKET version not supported.\n");
        BUG();
    }
}

int packet_set_ring(struct sock* sk, ring_request_any* r, bool closing, bool tx_ring)
{
    packet_socket* po = pkt_sk(sk);
    packet_ring* rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    sk_buff_head* rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
    ring_request& req = r->req;
    packet_pg_vec* pg_vec = nullptr;
    unsigned long* bitmap = nullptr;
    unsigned order = 0;
    int err;

    if (!closing && (atomic_read(&po->map_count) || atomic_read(&rb->pending)))
        return -EBUSY;
    if (req.block_nr) {
        if (rb->pg_vec)
            return -EBUSY;
        po->ring_hdrlen = po->ring_version == RING_V3 ? RING_HDRLEN_V3 : RING_HDRLEN_V12;
        if ((err = ring_check_geometry(po, r)))
            return err;
        // A version-3 transmit ring has fixed frames and no block options.
        if (po->ring_version == RING_V3 && tx_ring &&
            (r->req3.retire_blk_tov || r->req3.sizeof_priv || r->req3.feature_req_word))
            return -EINVAL;
        order = get_order(req.block_size);
        pg_vec = alloc_pg_vec(req.block_nr, order, tx_ring);
        if (!pg_vec)
            return -ENOMEM;
        if (!tx_ring && po->ring_version == RING_V3) {
            prb_init_ring(po, pg_vec, &r->req3);
        } else if (!tx_ring) {
            bitmap = bitmap_zalloc(req.frame_nr, GFP_KERNEL);
            if (!bitmap) {
                free_pg_vec(pg_vec);
                return -ENOMEM;
            }
        }
    } else if (req.frame_nr) {
        return -EINVAL;
    }

    bool was_running;
    be16 num;
    {
        spin_guard g(&po->hook_lock);
        was_running = packet_flag(po, PKT_FLAG_RUNNING);
        num = po->bound_proto;
        po->bound_proto = be16{};
        if (was_running)
            __unregister_prot_hook(sk, false);
    }
    synchronize_net();

    err = -EBUSY;
    {
        mutex_guard guard(&po->pg_vec_lock);
        if (closing || (!atomic_read(&po->map_count) && !atomic_read(&rb->pending))) {
            {
                spin_bh_guard lock_g(&rb_queue->lock);
                packet_pg_vec* old = rb->pg_vec;
                if (old && !tx_ring && po->ring_version == RING_V3)
                    prb_stop_timer_locked(&rb->prb);
                rb->pg_vec = pg_vec;
                pg_vec = old;
                unsigned long* old_bitmap = rb->owner_bitmap;
                rb->owner_bitmap = bitmap;
                bitmap = old_bitmap;
                rb->last_frame = req.frame_nr - 1;
                rb->head = 0;
                rb->frame_size = req.frame_size;
                rb->frames_per_block = req.frame_size ? req.block_size / req.frame_size : 0;
                po->rx_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
            }
            rb->block_order = order;
            rb->block_count = req.block_nr;
            rb->block_pages = req.block_size / PAGE_SIZE;
            skb_queue_purge_reason(rb_queue, SKB_DROP_REASON_QUEUE_PURGE);
            if (atomic_read(&po->map_count))
                pr_err("af_packet: packet_mmap: vma is busy: %ld\n", long(atomic_read(&po->map_count)));
            err = 0;
        }
    }

    {
        spin_guard held(&po->hook_lock);
        po->bound_proto = num;
        if (was_running && po->bound_ifindex != -1)
            __register_prot_hook(sk);
    }

    bitmap_free(bitmap);
    if (pg_vec && !tx_ring && po->ring_version == RING_V3) {
        // The replaced (or refused) vector's timer stops before it goes.
        if (err) {
            spin_lock_bh(&rb_queue->lock);
            prb_stop_timer_locked(&rb->prb);
            spin_unlock_bh(&rb_queue->lock);
        }
        del_timer_sync(&rb->prb.retire_timer);
    }
    if (pg_vec && closing && pg_vec->free_work && refcount_read(&sk->sk_wmem_alloc) != 1) {
        pg_vec->free_work->sk = sk;
        sock_hold(sk);
        queue_delayed_work(system_wq, &pg_vec->free_work->dw, 0);
        return err;
    }
    free_pg_vec(pg_vec);
    return err;
}

// ---- Mapping ------------------------------------------------------------------------------

namespace {

packet_socket* packet_of_vma(vm_area_struct* vma)
{
    socket* sock = sock_from_file(vma->vm_file);
    return sock && sock->sk ? pkt_sk(sock->sk) : nullptr;
}

void packet_mm_open(vm_area_struct* vma)
{
    if (packet_socket* po = packet_of_vma(vma))
        atomic_inc(&po->map_count);
}

void packet_mm_close(vm_area_struct* vma)
{
    if (packet_socket* po = packet_of_vma(vma))
        atomic_dec(&po->map_count);
}

const vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

}  // namespace

int packet_mmap(file*, socket* sock, vm_area_struct* vma)
{
    packet_socket* po = pkt_sk(sock->sk);
    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_guard g(&po->pg_vec_lock);
    unsigned long expected = 0;
    for (packet_ring* rb : {&po->rx_ring, &po->tx_ring})
        if (rb->pg_vec)
            expected += rb->block_count * rb->block_pages * PAGE_SIZE;
    if (!expected || vma->vm_end - vma->vm_start != expected)
        return -EINVAL;
    unsigned long start = vma->vm_start;
    for (packet_ring* rb : {&po->rx_ring, &po->tx_ring}) {
        if (!rb->pg_vec)
            continue;
        for (unsigned i = 0; i < rb->block_count; i++) {
            char* kaddr = rb->pg_vec->blocks[i];
            for (unsigned pg = 0; pg < rb->block_pages; pg++, kaddr += PAGE_SIZE, start += PAGE_SIZE)
                if (int err = vm_insert_page(vma, start, pgv_to_page(kaddr)))
                    return err;
        }
    }
    atomic_inc(&po->map_count);
    vma->vm_ops = &packet_mmap_ops;
    return 0;
}

}  // namespace orvek
