// The sk_msg data helpers: the sender's limits (apply and cork bytes), and
// pulling, pushing and popping bytes of a message's scatter ring. Each
// reshaping helper leaves curr at the last element in use and recomputes
// what the program sees directly (data, data_end).
#include <orvek/bpf.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skmsg.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

using bpf_helper_args::arg_ptr;

void sk_msg_reset_curr(sk_msg* msg)
{
    if (!msg->sg.size) {
        msg->sg.curr = msg->sg.start;
        msg->sg.copybreak = 0;
    } else {
        u32 i = sk_msg_iter_prev(msg->sg.end);
        msg->sg.curr = i;
        msg->sg.copybreak = msg->sg.data[i].length;
    }
}

// A block of pages for len bytes, or null.
page* msg_alloc_block(u64 len)
{
    unsigned order = unsigned(order_base_2((len + PAGE_SIZE - 1) / PAGE_SIZE));
    return alloc_pages(GFP_ATOMIC | __GFP_COMP | __GFP_NOWARN, order);
}

u8* block_addr(page* p) { return static_cast<u8*>(page_address(p)); }

u64 bpf_msg_apply_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    arg_ptr<sk_msg>(msg)->apply_bytes = u32(bytes);
    return 0;
}

u64 bpf_msg_cork_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    arg_ptr<sk_msg>(msg)->cork_bytes = u32(bytes);
    return 0;
}

// Moves the elements from slot i up to the ring end down by shift slots
// (their copy bits with them), zeroes the vacated slots, and moves end back.
void sk_msg_shift_left(sk_msg* msg, u32 i, u32 shift)
{
    for (u32 k = 0; k < shift; k++) {
        u32 prev = i, j = i;
        sk_msg_iter_var_next(j);
        // Slide everything after prev down by one.
        while (j != msg->sg.end) {
            msg->sg.data[prev] = msg->sg.data[j];
            if (test_bit(int(j), &msg->sg.copy))
                __set_bit(int(prev), &msg->sg.copy);
            else
                __clear_bit(int(prev), &msg->sg.copy);
            prev = j;
            sk_msg_iter_var_next(j);
        }
        memset(&msg->sg.data[prev], 0, sizeof(scatterlist));
        __clear_bit(int(prev), &msg->sg.copy);
        sk_msg_iter_var_prev(msg->sg.end);
    }
}

// Opens one empty slot at i: the elements from i to the ring end move up
// one slot and end moves forward.
void sk_msg_shift_right(sk_msg* msg, u32 i)
{
    u32 j = msg->sg.end;
    sk_msg_iter_var_next(msg->sg.end);
    while (j != i) {
        u32 prev = sk_msg_iter_prev(j);
        msg->sg.data[j] = msg->sg.data[prev];
        if (test_bit(int(prev), &msg->sg.copy))
            __set_bit(int(j), &msg->sg.copy);
        else
            __clear_bit(int(j), &msg->sg.copy);
        j = prev;
    }
    memset(&msg->sg.data[i], 0, sizeof(scatterlist));
    __clear_bit(int(i), &msg->sg.copy);
}

// The element holding byte start: its index with the bytes before it and
// its length; i is the ring end when start lies past every element.
void sk_msg_find(const sk_msg* msg, u32 start, u32* pi, u32* poffset, u32* plen)
{
    u32 i = msg->sg.start, offset = 0, len = 0;
    do {
        offset += len;
        len = msg->sg.data[i].length;
        if (start < offset + len)
            break;
        sk_msg_iter_var_next(i);
    } while (i != msg->sg.end);
    *pi = i;
    *poffset = offset;
    *plen = len;
}

u64 bpf_msg_pull_data(u64 ctx, u64 start64, u64 end64, u64 flags, u64)
{
    auto* msg = arg_ptr<sk_msg>(ctx);
    u32 start = u32(start64), end = u32(end64);
    if (unlikely(flags || end <= start))
        return u64(s64(-EINVAL));
    u32 i, offset, len;
    sk_msg_find(msg, start, &i, &offset, &len);
    u32 first_sge = i;
    if (unlikely(start >= offset + len))
        return u64(s64(-EINVAL));
    u32 bytes = end - start;
    u64 needed = u64(start - offset) + bytes;
    u32 copy = 0;
    // The first element holds the range and its bytes are its own.
    if (!test_bit(int(i), &msg->sg.copy) && likely(needed <= len))
        goto out;
    // The range crosses elements (or the first is shared): gather it.
    do {
        copy += msg->sg.data[i].length;
        sk_msg_iter_var_next(i);
        if (needed <= copy)
            break;
    } while (i != msg->sg.end);
    if (unlikely(needed > copy))
        return u64(s64(-EINVAL));
    {
        u32 last_sge = i;
        page* pg = msg_alloc_block(copy);
        if (unlikely(!pg))
            return u64(s64(-ENOMEM));
        u8* to = block_addr(pg);
        u32 k = first_sge;
        do {
            scatterlist* sge = sk_msg_elem(msg, k);
            memcpy(to, sg_virt(sge), sge->length);
            to += sge->length;
            put_page(sg_page(sge));
            sge->length = 0;
            __clear_bit(int(k), &msg->sg.copy);
            sk_msg_iter_var_next(k);
        } while (k != last_sge);
        sg_set_page(&msg->sg.data[first_sge], pg, copy, 0);
        sg_unmark_end(&msg->sg.data[first_sge]);
        // The summed elements but the first are empty now: close the gap.
        u32 shift = last_sge > first_sge ? last_sge - first_sge - 1 : NR_MSG_FRAG_IDS - first_sge + last_sge - 1;
        WARN_ON_ONCE(last_sge == first_sge);
        if (shift) {
            u32 from = sk_msg_iter_next(first_sge);
            // The slots after first_sge take the elements from last_sge on.
            u32 to_slot = from, src = last_sge;
            while (src != msg->sg.end) {
                msg->sg.data[to_slot] = msg->sg.data[src];
                if (test_bit(int(src), &msg->sg.copy))
                    __set_bit(int(to_slot), &msg->sg.copy);
                else
                    __clear_bit(int(to_slot), &msg->sg.copy);
                sk_msg_iter_var_next(to_slot);
                sk_msg_iter_var_next(src);
            }
            // Zero the vacated slots at the old tail.
            while (to_slot != msg->sg.end) {
                memset(&msg->sg.data[to_slot], 0, sizeof(scatterlist));
                __clear_bit(int(to_slot), &msg->sg.copy);
                sk_msg_iter_var_next(to_slot);
            }
            msg->sg.end = msg->sg.end >= shift ? msg->sg.end - shift : msg->sg.end + NR_MSG_FRAG_IDS - shift;
        }
    }
out:
    __clear_bit(int(first_sge), &msg->sg.copy);
    msg->data = static_cast<u8*>(sg_virt(&msg->sg.data[first_sge])) + start - offset;
    msg->data_end = static_cast<u8*>(msg->data) + bytes;
    sk_msg_reset_curr(msg);
    return 0;
}

u64 bpf_msg_push_data(u64 ctx, u64 start64, u64 len64, u64 flags, u64)
{
    auto* msg = arg_ptr<sk_msg>(ctx);
    u32 start = u32(start64), len = u32(len64);
    if (unlikely(flags))
        return u64(s64(-EINVAL));
    if (unlikely(len == 0))
        return 0;
    u32 i, offset, l;
    sk_msg_find(msg, start, &i, &offset, &l);
    if (start > offset + l)
        return u64(s64(-EINVAL));
    u32 space = MAX_MSG_FRAGS - sk_msg_elem_used(msg);
    u32 copy = 0;
    // With no room for new elements (or room for one while start splits an
    // element) the bytes of element i are copied around the new ones. At
    // the ring end nothing splits: one free slot takes the new block.
    if (!space || (space == 1 && start != offset && i != msg->sg.end)) {
        // Appending at the end copies around the last element.
        if (i == msg->sg.end)
            sk_msg_iter_var_prev(i);
        copy = msg->sg.data[i].length;
    }
    u32 total;
    if (__builtin_add_overflow(copy, len, &total))
        return u64(s64(-EINVAL));
    page* pg = msg_alloc_block(total);
    if (unlikely(!pg))
        return u64(s64(-ENOMEM));
    scatterlist rsge = {};
    bool have_rsge = false;
    u32 new_i;
    if (copy) {
        scatterlist* psge = sk_msg_elem(msg, i);
        u32 front = start - offset;
        u32 back = psge->length - front;
        u8* from = static_cast<u8*>(sg_virt(psge));
        u8* raw = block_addr(pg);
        if (front)
            memcpy(raw, from, front);
        if (back)
            memcpy(raw + front + len, from + front, back);
        put_page(sg_page(psge));
        new_i = i;
        goto place_new;
    }
    // Split the element holding start into a left and a right part.
    if (start != offset && i != msg->sg.end) {
        scatterlist* psge = sk_msg_elem(msg, i);
        rsge = *psge;
        psge->length = start - offset;
        rsge.length -= psge->length;
        rsge.offset += start;
        rsge.offset -= offset;
        sg_unmark_end(psge);
        sg_unmark_end(&rsge);
        have_rsge = true;
        sk_msg_iter_var_next(i);
    }
    // Slot i takes the new block; the rest move up (two slots with a right
    // part, which goes right after it).
    {
        bool right_copy = have_rsge && test_bit(int(sk_msg_iter_prev(i)), &msg->sg.copy);
        if (i == msg->sg.end) {
            sk_msg_iter_var_next(msg->sg.end);
            if (have_rsge)
                sk_msg_iter_var_next(msg->sg.end);
        } else {
            sk_msg_shift_right(msg, i);
            if (have_rsge)
                sk_msg_shift_right(msg, sk_msg_iter_next(i));
        }
        new_i = i;
        if (have_rsge) {
            u32 r = sk_msg_iter_next(new_i);
            msg->sg.data[r] = rsge;
            get_page(sg_page(&rsge));
            if (right_copy)
                __set_bit(int(r), &msg->sg.copy);
            else
                __clear_bit(int(r), &msg->sg.copy);
        }
    }
place_new:
    if (msg->sk)
        sk_mem_charge(msg->sk, int(len));
    msg->sg.size += len;
    __clear_bit(int(new_i), &msg->sg.copy);
    sg_set_page(&msg->sg.data[new_i], pg, len + copy, 0);
    sg_unmark_end(&msg->sg.data[new_i]);
    sk_msg_reset_curr(msg);
    sk_msg_compute_data_pointers(msg);
    return 0;
}

u64 bpf_msg_pop_data(u64 ctx, u64 start64, u64 len64, u64 flags, u64)
{
    auto* msg = arg_ptr<sk_msg>(ctx);
    u32 start = u32(start64), len = u32(len64);
    if (unlikely(flags))
        return u64(s64(-EINVAL));
    if (unlikely(len == 0))
        return 0;
    u32 i, offset, l;
    sk_msg_find(msg, start, &i, &offset, &l);
    // Bounds checks: start and pop must be inside message.
    if (start >= offset + l || u64(start) + len > msg->sg.size)
        return u64(s64(-EINVAL));
    u32 space = MAX_MSG_FRAGS - sk_msg_elem_used(msg);
    int pop = int(len);
    if (start != offset) {
        scatterlist* sge = sk_msg_elem(msg, i);
        int a = int(start - offset);
        int b = int(sge->length) - pop - a;
        if (b > 0) {
            if (space) {
                // The back part becomes an element of its own after i.
                scatterlist orig = *sge;
                sge->length = u32(a);
                sk_msg_shift_right(msg, sk_msg_iter_next(i));
                u32 n = sk_msg_iter_next(i);
                scatterlist* nsge = sk_msg_elem(msg, n);
                get_page(sg_page(&orig));
                sg_set_page(nsge, sg_page(&orig), u32(b), orig.offset + u32(pop) + u32(a));
                if (test_bit(int(i), &msg->sg.copy))
                    __set_bit(int(n), &msg->sg.copy);
            } else {
                page* pg = msg_alloc_block(u64(a) + u64(b));
                if (unlikely(!pg))
                    return u64(s64(-ENOMEM));
                u8* from = static_cast<u8*>(sg_virt(sge));
                u8* to = block_addr(pg);
                memcpy(to, from, size_t(a));
                memcpy(to + a, from + a + pop, size_t(b));
                put_page(sg_page(sge));
                sg_set_page(sge, pg, u32(a + b), 0);
                __clear_bit(int(i), &msg->sg.copy);
            }
            pop = 0;
        } else {
            pop -= int(sge->length) - a;
            sge->length = u32(a);
            sk_msg_iter_var_next(i);
        }
    }
    // From i on, whole elements go and a longer one loses its front.
    while (pop > 0 && i != msg->sg.end) {
        scatterlist* sge = sk_msg_elem(msg, i);
        if (pop < int(sge->length)) {
            sge->length -= u32(pop);
            sge->offset += u32(pop);
            pop = 0;
        } else {
            pop -= int(sge->length);
            put_page(sg_page(sge));
            sk_msg_shift_left(msg, i, 1);
        }
    }
    if (msg->sk) {
        sk_mem_uncharge(msg->sk, int(len) - pop);
        sk_mem_reclaim(msg->sk);
    }
    msg->sg.size -= u32(int(len) - pop);
    sk_msg_reset_curr(msg);
    sk_msg_compute_data_pointers(msg);
    return 0;
}

}  // namespace

const bpf_func_proto bpf_msg_apply_bytes_proto = {
    .func = bpf_msg_apply_bytes,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING},
};

const bpf_func_proto bpf_msg_cork_bytes_proto = {
    .func = bpf_msg_cork_bytes,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING},
};

const bpf_func_proto bpf_msg_pull_data_proto = {
    .func = bpf_msg_pull_data,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING},
};

const bpf_func_proto bpf_msg_push_data_proto = {
    .func = bpf_msg_push_data,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING},
};

const bpf_func_proto bpf_msg_pop_data_proto = {
    .func = bpf_msg_pop_data,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING},
};

}  // namespace orvek
