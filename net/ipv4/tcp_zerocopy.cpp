// Zerocopy receive: a reader maps a region of the TCP socket's file and asks
// TCP_ZEROCOPY_RECEIVE to map whole, page-aligned payload pages of the
// receive queue into it; what cannot be mapped (linear data, partial or
// shared pages) is left for copying, and the skip hint says how much.
//
// Runs with the socket lock held (the getsockopt caller takes it); the
// address-space lock is taken for reading around the mapping and released
// before leftovers are copied. Mapped pages stay referenced by the area;
// buffers are freed only when fully consumed.
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/net.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constexpr unsigned ZC_PAGE = 4096;
constexpr unsigned TCP_ZEROCOPY_PAGE_BATCH_SIZE = 32;

// The areas tcp_mmap made are told apart by these (empty) operations.
const vm_operations_struct tcp_vm_ops = {};

// A fragment may be mapped when it is one whole page of its own, neither
// part of a compound page nor of a file's mapping.
bool can_map_frag(const skb_frag* frag)
{
    if (skb_frag_size(frag) != ZC_PAGE || skb_frag_off(frag))
        return false;
    const page* p = skb_frag_page(frag);
    return !PageHead(p) && !PageTail(p) && !p->mapping;
}

// Bytes before the next mappable fragment, within remaining.
u32 find_next_mappable_frag(const skb_frag* frag, u32 remaining)
{
    u32 offset = 0;
    while (offset < remaining && !can_map_frag(frag)) {
        offset += skb_frag_size(frag);
        ++frag;
    }
    return offset;
}

// The fragment holding offset_skb of the buffer (*offset_frag into it), or
// null when the offset lies in the linear part, beyond the data, or the
// buffer has a fragment list.
skb_frag* skb_advance_to_frag(const sk_buff* skb, u32 offset_skb, u32* offset_frag)
{
    if (offset_skb >= skb->len)
        return nullptr;
    if (offset_skb < skb_headlen(skb) || skb_has_frag_list(skb))
        return nullptr;
    offset_skb -= skb_headlen(skb);
    skb_frag* frag = skb_shinfo(skb)->frags;
    while (offset_skb) {
        if (skb_frag_size(frag) > offset_skb) {
            *offset_frag = offset_skb;
            return frag;
        }
        offset_skb -= skb_frag_size(frag);
        ++frag;
    }
    *offset_frag = 0;
    return frag;
}

// After a copying read: how much must be copied before the next page of
// the buffer at offset can be mapped.
void tcp_zerocopy_set_hint_for_skb(struct tcp_zerocopy_receive* zc, const sk_buff* skb, u32 offset)
{
    zc->recv_skip_hint = skb->len - offset;
    u32 frag_offset = 0;
    skb_frag* frag = skb_advance_to_frag(skb, offset, &frag_offset);
    if (!frag)
        return;
    u32 partial = 0;
    if (frag_offset) {
        const skb_shared_info* info = skb_shinfo(skb);
        // Part of the last fragment was read: the rest of the buffer is copied.
        if (frag == &info->frags[info->nr_frags - 1])
            return;
        partial = skb_frag_size(frag) - frag_offset;
        zc->recv_skip_hint -= partial;
        ++frag;
    }
    zc->recv_skip_hint = find_next_mappable_frag(frag, zc->recv_skip_hint) + partial;
}

// Small amounts are copied into the reader's buffer instead of mapped.
int receive_fallback_to_copy(struct sock* sk, struct tcp_zerocopy_receive* zc, int inq,
                             scm_timestamping_internal* tss)
{
    uintptr_t copy_address = uintptr_t(zc->copybuf_address);
    zc->length = 0;
    zc->recv_skip_hint = 0;
    if (u64(copy_address) != zc->copybuf_address)
        return -EINVAL;
    msghdr msg = {};
    int err = import_ubuf(ITER_DEST, reinterpret_cast<void __user*>(copy_address), size_t(inq), &msg.msg_iter);
    if (err)
        return err;
    int cmsg_flags = int(zc->msg_flags);
    err = tcp_recvmsg_locked(sk, &msg, size_t(inq), MSG_DONTWAIT, tss, &cmsg_flags);
    zc->msg_flags = u32(cmsg_flags);
    if (err < 0)
        return err;
    zc->copybuf_len = err;
    if (zc->copybuf_len) {
        u32 offset;
        sk_buff* skb = tcp_recv_skb(sk, tcp_sk(sk)->copied_seq, &offset);
        if (skb)
            tcp_zerocopy_set_hint_for_skb(zc, skb, offset);
    }
    return 0;
}

int tcp_copy_straggler_data(struct tcp_zerocopy_receive* zc, const sk_buff* skb, u32 copylen, u32* offset, u32* seq)
{
    uintptr_t copy_address = uintptr_t(zc->copybuf_address);
    if (u64(copy_address) != zc->copybuf_address)
        return -EINVAL;
    msghdr msg = {};
    int err = import_ubuf(ITER_DEST, reinterpret_cast<void __user*>(copy_address), copylen, &msg.msg_iter);
    if (err)
        return err;
    err = skb_copy_datagram_msg(skb, int(*offset), &msg, int(copylen));
    if (err)
        return err;
    zc->recv_skip_hint -= copylen;
    *offset += copylen;
    *seq += copylen;
    return int(copylen);
}

// Copies what is left before the next mappable page into the reader's
// buffer: the bytes copied (0 on a copy error, reported in copybuf_len).
u32 tcp_zc_handle_leftover(struct tcp_zerocopy_receive* zc, struct sock* sk, sk_buff* skb, u32* seq,
                           s32 copybuf_len, scm_timestamping_internal* tss)
{
    // A buffer of no room, or of a negative size, takes nothing.
    if (copybuf_len <= 0)
        return 0;
    u32 copylen = min(u32(copybuf_len), zc->recv_skip_hint);
    if (!copylen)
        return 0;
    u32 offset;
    if (skb) {
        offset = *seq - TCP_SKB_CB(skb)->seq;
    } else {
        skb = tcp_recv_skb(sk, *seq, &offset);
        if (!skb)
            return 0;
        if (TCP_SKB_CB(skb)->has_rxtstamp) {
            tcp_update_recv_tstamps(skb, tss);
            zc->msg_flags |= TCP_CMSG_TS;
        }
    }
    zc->copybuf_len = tcp_copy_straggler_data(zc, skb, copylen, &offset, seq);
    return zc->copybuf_len < 0 ? 0 : copylen;
}

int tcp_zerocopy_vm_insert_batch(vm_area_struct* vma, page** pages, unsigned pages_to_map, unsigned long* address,
                                 u32* length, u32* seq, struct tcp_zerocopy_receive* zc, u32 total_bytes_to_map)
{
    unsigned long remaining = pages_to_map;
    int err = vm_insert_pages(vma, *address, pages, &remaining);
    // What was inserted counts even when an error stopped the rest.
    unsigned mapped = pages_to_map - unsigned(remaining);
    *seq += mapped * ZC_PAGE;
    *address += mapped * ZC_PAGE;
    if (!err)
        return 0;
    pages += mapped;
    // A region still mapped by the reader: with its clean hint, unmap what
    // is still to map and try once more.
    if (err == -EBUSY && (zc->flags & TCP_RECEIVE_ZEROCOPY_FLAG_TLB_CLEAN_HINT)) {
        u32 zap_len = total_bytes_to_map - *length + u32(remaining) * ZC_PAGE;
        zap_page_range_single(vma, *address, zap_len, nullptr);
        unsigned long left = remaining;
        err = vm_insert_pages(vma, *address, pages, &remaining);
        unsigned again = unsigned(left - remaining);
        *seq += again * ZC_PAGE;
        *address += again * ZC_PAGE;
    }
    if (err) {
        const u32 not_mapped = u32(remaining) * ZC_PAGE;
        *length -= not_mapped;
        zc->recv_skip_hint += not_mapped;
    }
    return err;
}

// The area at address, made by tcp_mmap, with the address-space lock held
// for reading; null (and no lock) otherwise.
vm_area_struct* find_tcp_vma(mm_struct* mm, unsigned long address)
{
    mmap_read_lock(mm);
    vm_area_struct* vma = vma_lookup(mm, address);
    if (!vma || vma->vm_ops != &tcp_vm_ops) {
        mmap_read_unlock(mm);
        return nullptr;
    }
    return vma;
}

}  // namespace

int tcp_mmap(file* f, socket* sock, vm_area_struct* vma)
{
    if (vma->vm_flags & (VM_WRITE | VM_EXEC))
        return -EPERM;
    vma->vm_flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
    // Pages are inserted without the area lock being taken again.
    vma->vm_flags |= VM_MIXEDMAP;
    vma->vm_ops = &tcp_vm_ops;
    return 0;
}

int tcp_zerocopy_receive(struct sock* sk, struct tcp_zerocopy_receive* zc, scm_timestamping_internal* tss)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned long address = unsigned(zc->address);
    s32 copybuf_len = zc->copybuf_len;
    zc->copybuf_len = 0;
    zc->msg_flags = 0;

    if ((address & (ZC_PAGE - 1)) || u64(address) != zc->address)
        return -EINVAL;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    int inq = tcp_inq(sk);
    if (inq < 0)
        return inq;
    if (inq && inq <= copybuf_len)
        return receive_fallback_to_copy(sk, zc, inq, tss);
    if (inq < int(ZC_PAGE)) {
        zc->length = 0;
        zc->recv_skip_hint = u32(inq);
        if (!inq && sock_flag(sk, SOCK_DONE))
            return -EIO;
        return 0;
    }

    mm_struct* mm = current->mm;
    vm_area_struct* vma = mm ? find_tcp_vma(mm, address) : nullptr;
    if (!vma)
        return -EINVAL;

    u32 vma_len = u32(min(u64(zc->length), u64(vma->vm_end - address)));
    u32 avail_len = min(vma_len, u32(inq));
    u32 total_bytes_to_map = avail_len & ~(ZC_PAGE - 1);
    if (total_bytes_to_map) {
        if (!(zc->flags & TCP_RECEIVE_ZEROCOPY_FLAG_TLB_CLEAN_HINT))
            zap_page_range_single(vma, address, total_bytes_to_map, nullptr);
        zc->length = total_bytes_to_map;
        zc->recv_skip_hint = 0;
    } else {
        zc->length = avail_len;
        zc->recv_skip_hint = avail_len;
    }

    page* pages[TCP_ZEROCOPY_PAGE_BATCH_SIZE];
    unsigned pages_to_map = 0;
    u32 length = 0;
    u32 seq = tp->copied_seq;
    u32 offset = 0;
    sk_buff* skb = nullptr;
    const skb_frag* frags = nullptr;
    int ret = 0;
    while (length + ZC_PAGE <= zc->length) {
        if (zc->recv_skip_hint < ZC_PAGE) {
            if (skb) {
                // The rest of this buffer is for copying.
                if (zc->recv_skip_hint > 0)
                    break;
                if (skb->next == skb_queue_as_skb(&sk->sk_receive_queue))
                    break;
                skb = skb->next;
                offset = seq - TCP_SKB_CB(skb)->seq;
            } else {
                skb = tcp_recv_skb(sk, seq, &offset);
                if (!skb)
                    break;
            }
            if (TCP_SKB_CB(skb)->has_rxtstamp) {
                tcp_update_recv_tstamps(skb, tss);
                zc->msg_flags |= TCP_CMSG_TS;
            }
            zc->recv_skip_hint = skb->len - offset;
            u32 offset_frag = 0;
            frags = skb_advance_to_frag(skb, offset, &offset_frag);
            if (!frags || offset_frag)
                break;
        }
        u32 mappable_offset = find_next_mappable_frag(frags, zc->recv_skip_hint);
        if (mappable_offset) {
            zc->recv_skip_hint = mappable_offset;
            break;
        }
        pages[pages_to_map++] = skb_frag_page(frags);
        length += ZC_PAGE;
        zc->recv_skip_hint -= ZC_PAGE;
        frags++;
        if (pages_to_map == TCP_ZEROCOPY_PAGE_BATCH_SIZE || zc->recv_skip_hint < ZC_PAGE) {
            ret = tcp_zerocopy_vm_insert_batch(vma, pages, pages_to_map, &address, &length, &seq, zc,
                                               total_bytes_to_map);
            pages_to_map = 0;
            if (ret)
                break;
        }
    }
    if (pages_to_map && !ret)
        ret = tcp_zerocopy_vm_insert_batch(vma, pages, pages_to_map, &address, &length, &seq, zc,
                                           total_bytes_to_map);
    mmap_read_unlock(mm);

    u32 copylen = 0;
    if (!ret)
        copylen = tcp_zc_handle_leftover(zc, sk, skb, &seq, copybuf_len, tss);
    if (length + copylen) {
        WRITE_ONCE(tp->copied_seq, seq);
        tcp_rcv_space_adjust(sk);
        // Eats what was consumed, then the ACK decision of a read.
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, int(length + copylen));
        ret = 0;
        if (length == zc->length)
            zc->recv_skip_hint = 0;
    } else if (!zc->recv_skip_hint && sock_flag(sk, SOCK_DONE)) {
        ret = -EIO;
    }
    zc->length = length;
    return ret;
}

}  // namespace orvek
