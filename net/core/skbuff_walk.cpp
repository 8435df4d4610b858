// Walks over a packet buffer's bytes that change nothing: splicing into a
// pipe, page ranges added as fragments, the sequential reader with the text
// search over it, scatterlists and the dump. Every walk visits the linear
// part, then the page fragments, then the frag-list members in order.
#include <orvek/checksum.h>
#include <orvek/hexdump.h>
#include <orvek/kernel.h>
#include <orvek/net.h>
#include <orvek/uio.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/netdevice.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/printk.h>
#include <orvek/scatterlist.h>
#include <orvek/skbuff_walk.h>
#include <orvek/sock.h>
#include <orvek/splice.h>
#include <orvek/textsearch.h>

#include "skbuff_internal.h"

namespace orvek {

// ---- Splicing into a pipe -------------------------------------------------------------

namespace {

void sock_spd_release(splice_page_batch* spd, unsigned int i) { put_page(spd->pages[i]); }

struct spd_state {
    splice_page_batch* spd;
    struct sock* sk;
};

// Copies a piece of a locked head into the page fragment the sock sends from
// (sk_page_frag): the page and offset to splice from, or null when no
// fragment could be had.
page* linear_to_page(spd_state* s, unsigned* len, unsigned* offset, const u8* from)
{
    struct sock* sk = s->sk;
    sock_page_frag* pfrag = sk_page_frag(sk);
    if (!sk_page_frag_refill(sk, pfrag))
        return nullptr;
    unsigned room = pfrag->size - pfrag->offset;
    if (*len > room)
        *len = room;
    memcpy(static_cast<u8*>(page_address(pfrag->page)) + pfrag->offset, from, *len);
    *offset = pfrag->offset;
    pfrag->offset = u16(pfrag->offset + *len);
    return pfrag->page;
}

// Adds one piece to the batch, merging with the last entry when it
// continues it; false when the batch is full.
bool spd_fill_page(spd_state* s, page* p, unsigned* len, unsigned offset, bool linear, const u8* from)
{
    splice_page_batch* spd = s->spd;
    if (spd->nr_pages == MAX_SKB_FRAGS)
        return false;
    if (linear) {
        p = linear_to_page(s, len, &offset, from);
        if (!p)
            return false;
    }
    if (spd->nr_pages && spd->pages[spd->nr_pages - 1] == p &&
        spd->partials[spd->nr_pages - 1].offset + spd->partials[spd->nr_pages - 1].len == offset) {
        spd->partials[spd->nr_pages - 1].len += *len;
        return true;
    }
    get_page(p);
    spd->pages[spd->nr_pages] = p;
    spd->partials[spd->nr_pages].len = *len;
    spd->partials[spd->nr_pages].offset = offset;
    spd->nr_pages++;
    return true;
}

// One piece of [poff, poff + plen): true when the walk must stop.
bool splice_piece(spd_state* s, page* p, unsigned poff, unsigned plen, unsigned* off, unsigned* len, bool linear,
                  const u8* base)
{
    if (!*len)
        return true;
    if (*off >= plen) {
        *off -= plen;
        return false;
    }
    poff += *off;
    plen -= *off;
    *off = 0;
    do {
        unsigned flen = plen < *len ? plen : *len;
        if (!spd_fill_page(s, p, &flen, poff, linear, base ? base + (poff - 0) : nullptr))
            return true;
        poff += flen;
        plen -= flen;
        *len -= flen;
    } while (*len && plen);
    return false;
}

bool splice_walk(spd_state* s, const sk_buff* skb, unsigned* offset, unsigned* len)
{
    // A head that is a slab block, or shared by a clone, is locked: its
    // bytes are copied instead of sharing the page.
    bool locked = !skb->head_frag || skb_cloned(skb);
    const u8* data = skb->data;
    if (locked) {
        if (splice_piece(s, nullptr, 0, skb_headlen(skb), offset, len, true, data))
            return true;
    } else {
        page* p = virt_to_page(data);
        unsigned poff = unsigned(reinterpret_cast<unsigned long>(data) & (PAGE_SIZE - 1));
        if (splice_piece(s, p, poff, skb_headlen(skb), offset, len, false, nullptr))
            return true;
    }
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag* f = &skb_shinfo(skb)->frags[i];
        if (splice_piece(s, skb_frag_page(f), skb_frag_off(f), skb_frag_size(f), offset, len, false, nullptr))
            return true;
    }
    for (const sk_buff* iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next) {
        if (*offset >= iter->len) {
            *offset -= iter->len;
            continue;
        }
        if (splice_walk(s, iter, offset, len))
            return true;
    }
    return false;
}

}  // namespace

int skb_splice_bits(sk_buff* skb, struct sock* sk, unsigned int offset, pipe_info* pipe, unsigned int tlen,
                    unsigned int flags)
{
    (void)flags;
    page* pages[MAX_SKB_FRAGS];
    splice_partial partial[MAX_SKB_FRAGS];
    splice_page_batch spd = {pages, partial, 0, MAX_SKB_FRAGS, &nosteal_pipe_buf_ops, sock_spd_release};
    spd_state s = {&spd, sk};
    splice_walk(&s, skb, &offset, &tlen);
    if (!spd.nr_pages)
        return 0;
    return int(splice_to_pipe(pipe, &spd));
}

int skb_append_pagefrags(sk_buff* skb, page* p, int offset, size_t size, size_t max_frags)
{
    unsigned i = skb_shinfo(skb)->nr_frags;
    if (!(skb_shinfo(skb)->flags & SKBFL_ZEROCOPY_ENABLE) && i) {
        skb_frag* last = &skb_shinfo(skb)->frags[i - 1];
        if (skb_frag_page(last) == p && skb_frag_off(last) + skb_frag_size(last) == unsigned(offset)) {
            last->len += unsigned(size);
            return 0;
        }
    }
    if (i >= max_frags)
        return -EMSGSIZE;
    skb_zcopy_downgrade_managed(skb);
    get_page(p);
    skb_fill_page_desc(skb, int(i), p, unsigned(offset), unsigned(size));
    return 0;
}

// ---- Pages of an iterator, and sending to a socket -----------------------------------------

namespace {

// A page that may be handed on by reference: not slab memory, referenced.
bool sendpage_ok(const page* p) { return !page_flag(p, PG_slab) && page_count(p) >= 1; }

}  // namespace

ssize_t skb_splice_from_iter(sk_buff* skb, iov_iter* iter, ssize_t maxsize, gfp_t gfp)
{
    (void)gfp;
    const size_t frag_limit = size_t(READ_ONCE(net_core.max_skb_frags));
    ssize_t spliced = 0, ret = 0;
    while (iov_iter_count(iter) > 0) {
        ssize_t space = ssize_t(frag_limit) - skb_shinfo(skb)->nr_frags;
        if (space < 0) {
            ret = -EMSGSIZE;
            break;
        }
        space = clamp<ssize_t>(space, 1, 8);
        page* pages[8];
        page** ppages = pages;
        size_t off = 0;
        ssize_t len = iov_iter_extract_pages(iter, &ppages, size_t(maxsize), unsigned(space), 0, &off);
        if (len <= 0) {
            ret = len ? len : -EIO;
            break;
        }
        for (int i = 0; len > 0; i++) {
            page* p = ppages[i];
            size_t part = min<size_t>(PAGE_SIZE - off, size_t(len));
            if (WARN_ON_ONCE(!sendpage_ok(p))) {
                iov_iter_revert(iter, size_t(len));
                ret = -EIO;
                goto out;
            }
            ret = skb_append_pagefrags(skb, p, int(off), part, frag_limit);
            if (ret < 0) {
                // What was not added goes back to the iterator.
                iov_iter_revert(iter, size_t(len));
                goto out;
            }
            if (skb->ip_summed == CHECKSUM_NONE) {
                // The sum of a part is placed at its offset in the data:
                // after the bytes already there and those added before it.
                __wsum sum = csum_partial(static_cast<const u8*>(page_address(p)) + off, int(part), 0);
                skb->csum = csum_block_add(skb->csum, sum, skb->len + size_t(spliced));
            }
            off = 0;
            spliced += ssize_t(part);
            maxsize -= ssize_t(part);
            len -= ssize_t(part);
        }
        if (maxsize <= 0)
            break;
    }
out:
    skb->len += unsigned(spliced);
    skb->data_len += unsigned(spliced);
    skb->truesize += unsigned(spliced);
    return spliced ? spliced : ret;
}

namespace {

using skb_send_fn = int (*)(struct sock* sk, msghdr* m);

int send_locked(struct sock* sk, msghdr* m)
{
    socket* sock = sk->sk_socket;
    if (!sock)
        return -EINVAL;
    if (!sock->ops->sendmsg_locked)
        return sock_no_sendmsg_locked(sk, m, msg_data_left(m));
    return sock->ops->sendmsg_locked(sk, m, msg_data_left(m));
}

int send_unlocked(struct sock* sk, msghdr* m)
{
    socket* sock = sk->sk_socket;
    if (!sock)
        return -EINVAL;
    return sock_sendmsg(sock, m);
}

int __skb_send_sock(struct sock* sk, sk_buff* skb, int offset, int len, skb_send_fn send)
{
    const int orig_len = len;
    sk_buff* const head = skb;
    int ret = 0;
    for (;;) {
        // The linear part.
        while (offset < int(skb_headlen(skb)) && len) {
            int slen = min(len, int(skb_headlen(skb)) - offset);
            kvec kv = {skb->data + offset, size_t(slen)};
            msghdr m{};
            m.msg_flags = MSG_DONTWAIT;
            iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &kv, 1, size_t(slen));
            ret = send(sk, &m);
            if (ret <= 0)
                goto error;
            offset += ret;
            len -= ret;
        }
        if (!len)
            break;
        // The fragments, from the one holding offset.
        offset -= int(skb_headlen(skb));
        int fragidx = 0;
        const int nr_frags = skb_shinfo(skb)->nr_frags;
        for (; fragidx < nr_frags; fragidx++) {
            const skb_frag* frag = &skb_shinfo(skb)->frags[fragidx];
            if (offset < int(skb_frag_size(frag)))
                break;
            offset -= int(skb_frag_size(frag));
        }
        for (; len && fragidx < nr_frags; fragidx++) {
            const skb_frag* frag = &skb_shinfo(skb)->frags[fragidx];
            int slen = min(len, int(skb_frag_size(frag)) - offset);
            while (slen) {
                bvec bv = {skb_frag_page(frag), u32(slen), u32(skb_frag_off(frag)) + u32(offset)};
                msghdr m{};
                m.msg_flags = MSG_SPLICE_PAGES | MSG_DONTWAIT;
                iov_iter_bvec(&m.msg_iter, ITER_SOURCE, &bv, 1, size_t(slen));
                ret = send(sk, &m);
                if (ret <= 0)
                    goto error;
                len -= ret;
                offset += ret;
                slen -= ret;
            }
            offset = 0;
        }
        if (!len)
            break;
        // Then the frag-list members, in order; offset is now relative to
        // the next one.
        if (skb == head) {
            if (!skb_has_frag_list(skb))
                break;
            skb = skb_shinfo(skb)->frag_list;
        } else {
            if (!skb->next)
                break;
            skb = skb->next;
        }
    }
    return orig_len - len;
error:
    return orig_len == len ? ret : orig_len - len;
}

}  // namespace

int skb_send_sock_locked(struct sock* sk, sk_buff* skb, int offset, int len)
{
    return __skb_send_sock(sk, skb, offset, len, send_locked);
}

int skb_send_sock(struct sock* sk, sk_buff* skb, int offset, int len)
{
    return __skb_send_sock(sk, skb, offset, len, send_unlocked);
}

// ---- Sequential reading and text search ----------------------------------------------------

void skb_prepare_seq_read(sk_buff* skb, unsigned int from, unsigned int to, skb_seq_state* st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
    st->frag_off = 0;
}

unsigned int skb_seq_read(unsigned int consumed, const u8** data, skb_seq_state* st)
{
    unsigned abs_offset = consumed + st->lower_offset;
    if (unlikely(abs_offset >= st->upper_offset)) {
        st->frag_data = nullptr;
        return 0;
    }
    for (;;) {
        unsigned block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
        if (abs_offset < block_limit && !st->frag_data) {
            *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
            return block_limit - abs_offset;
        }
        if (st->frag_idx == 0 && !st->frag_data)
            st->stepped_offset += skb_headlen(st->cur_skb);
        while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
            const skb_frag* frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
            block_limit = skb_frag_size(frag) + st->stepped_offset;
            if (abs_offset < block_limit) {
                if (!st->frag_data)
                    st->frag_data = static_cast<u8*>(page_address(skb_frag_page(frag)));
                *data = st->frag_data + skb_frag_off(frag) + (abs_offset - st->stepped_offset);
                return block_limit - abs_offset;
            }
            st->frag_data = nullptr;
            st->frag_idx++;
            st->stepped_offset += skb_frag_size(frag);
        }
        st->frag_data = nullptr;
        if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
            st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
            st->frag_idx = 0;
        } else if (st->cur_skb->next) {
            st->cur_skb = st->cur_skb->next;
            st->frag_idx = 0;
        } else {
            return 0;
        }
    }
}

void skb_abort_seq_read(skb_seq_state* st) { st->frag_data = nullptr; }

namespace {

// The cursor lives in the search state's scratch area.
static_assert(sizeof(skb_seq_state) <= sizeof(textsearch_state::cb));
inline skb_seq_state* ts_seq(textsearch_state* state) { return reinterpret_cast<skb_seq_state*>(state->cb); }

unsigned int skb_ts_get_next_block(unsigned int offset, const u8** text, textsearch_config*, textsearch_state* state)
{
    return skb_seq_read(offset, text, ts_seq(state));
}

void skb_ts_finish(textsearch_config*, textsearch_state* state) { skb_abort_seq_read(ts_seq(state)); }

}  // namespace

unsigned int skb_find_text(sk_buff* skb, unsigned int from, unsigned int to, textsearch_config* config)
{
    unsigned patlen = config->ops->get_pattern_len(config);
    textsearch_state state = {};
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, ts_seq(&state));
    state.offset = 0;
    unsigned ret = config->ops->find(config, &state);
    if (config->finish)
        config->finish(config, &state);
    return ret != 0xFFFFFFFFu && ret + patlen <= to - from ? ret : 0xFFFFFFFFu;
}

// ---- Scatterlists -------------------------------------------------------------------------

namespace {

constexpr int MAX_SKB_SGVEC_DEPTH = 24;

int __skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len, int depth)
{
    if (unlikely(depth >= MAX_SKB_SGVEC_DEPTH))
        return -EMSGSIZE;
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    int elt = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        sg_set_buf(sg, skb->data + offset, unsigned(copy));
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag* frag = &skb_shinfo(skb)->frags[i];
        int end = start + int(skb_frag_size(frag));
        if ((copy = end - offset) > 0) {
            if (unlikely(elt && sg_is_last(&sg[elt - 1])))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], skb_frag_page(frag), unsigned(copy), skb_frag_off(frag) + unsigned(offset - start));
            elt++;
            if (!(len -= copy))
                return elt;
            offset += copy;
        }
        start = end;
    }
    for (sk_buff* frag_iter = skb_shinfo(skb)->frag_list; frag_iter; frag_iter = frag_iter->next) {
        int end = start + int(frag_iter->len);
        if ((copy = end - offset) > 0) {
            if (unlikely(elt && sg_is_last(&sg[elt - 1])))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            int ret = __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy, depth + 1);
            if (unlikely(ret < 0))
                return ret;
            elt += ret;
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

}  // namespace

int skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len)
{
    int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);
    if (nsg <= 0)
        return nsg;
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

int skb_to_sgvec_nomark(sk_buff* skb, scatterlist* sg, int offset, int len)
{
    return __skb_to_sgvec(skb, sg, offset, len, 0);
}

// ---- Dump ---------------------------------------------------------------------------------

void skb_dump(const char* level, const sk_buff* skb, bool full_pkt)
{
    skb_shared_info* sh = skb_shinfo(skb);
    net_device* dev = skb->dev;
    struct sock* sk = skb->sk;
    int len = int(skb->len);
    if (!full_pkt && len > 304)
        len = 304;
    int headroom = int(skb_headroom(skb));
    int tailroom = skb_tailroom(skb);
    bool has_mac = skb_mac_header_was_set(skb);
    bool has_trans = skb_transport_header_was_set(skb);
    printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
           "mac=(%d,%d) net=(%d,%d) trans=%d\n"
           "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
           "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
           "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
           level, skb->len, unsigned(headroom), skb_headlen(skb), unsigned(tailroom),
           has_mac ? int(skb->mac_header) : -1, has_mac ? int(skb->network_header) - int(skb->mac_header) : -1,
           int(skb->network_header), has_trans ? int(skb->transport_header) - int(skb->network_header) : -1,
           has_trans ? int(skb->transport_header) : -1, unsigned(sh->tx_flags), unsigned(sh->nr_frags),
           sh->gso_size, sh->gso_type, sh->gso_segs, skb->csum, unsigned(skb->ip_summed),
           unsigned(skb->csum_complete_sw), unsigned(skb->csum_valid), unsigned(skb->csum_level), skb->hash,
           unsigned(skb->sw_hash), unsigned(skb->l4_hash), unsigned(be16_to_cpu(skb->protocol)),
           unsigned(skb->pkt_type), skb->iif);
    if (dev)
        printk("%sdev name=%s feat=%pNF\n", level, dev->name, &dev->features);
    if (sk)
        printk("%ssk family=%hu type=%u proto=%u\n", level, sk->sk_family, unsigned(sk->sk_type),
               unsigned(sk->sk_protocol));
    if (full_pkt && headroom)
        print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, size_t(headroom), false);
    int seg_len = int(skb_headlen(skb)) < len ? int(skb_headlen(skb)) : len;
    if (seg_len)
        print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, size_t(seg_len), false);
    len -= seg_len;
    if (full_pkt && tailroom)
        print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb_tail_pointer(skb), size_t(tailroom),
                       false);
    for (unsigned i = 0; len && i < sh->nr_frags; i++) {
        const skb_frag* frag = &sh->frags[i];
        seg_len = int(skb_frag_size(frag)) < len ? int(skb_frag_size(frag)) : len;
        const u8* vaddr = static_cast<const u8*>(page_address(skb_frag_page(frag))) + skb_frag_off(frag);
        print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1, vaddr, size_t(seg_len), false);
        len -= seg_len;
    }
    if (full_pkt && skb_has_frag_list(skb)) {
        printk("skb fraglist:\n");
        for (const sk_buff* list_skb = sh->frag_list; list_skb; list_skb = list_skb->next)
            skb_dump(level, list_skb, true);
    }
}

}  // namespace orvek
