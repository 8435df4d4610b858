// Internet checksums over packet buffers: a walk over the linear part, the
// fragments and the frag list with a pair of operations; keeping a
// CHECKSUM_COMPLETE sum right across pulls and trims; verifying received
// sums; and preparing injected packets for checksum offload.
//
// Sums are 32-bit one's-complement partial sums in the board's byte order;
// checksum fields in packets are read and written big-endian explicitly, so
// the same code gives the same bytes on every target.
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/netdevice.h>
#include <orvek/string.h>

#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

__wsum csum_partial_ext(const void* buff, int len, __wsum sum) { return csum_partial(buff, len, sum); }
// A block at an odd offset has its bytes in the opposite halves of the 16-bit words, so
// csum_block_add rotates its sum by 8 bits first. The length is not needed here, though a CRC
// would need it.
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int) { return csum_block_add(csum, csum2, size_t(offset)); }

constexpr skb_checksum_ops default_crc_ops = {
    .update = csum_partial_ext,
    .combine = csum_block_add_ext,
};

// Logs at a limited rate and returns 0, which is no usable checksum.
__wsum warn_crc32c_csum_update(const void*, int, __wsum)
{
    pr_warn_ratelimited("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", "warn_crc32c_csum_update");
    return 0;
}

__wsum warn_crc32c_csum_combine(__wsum, __wsum, int, int)
{
    pr_warn_ratelimited("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", "warn_crc32c_csum_combine");
    return 0;
}

constexpr skb_checksum_ops default_crc32c_ops = {
    .update = warn_crc32c_csum_update,
    .combine = warn_crc32c_csum_combine,
};

}  // namespace

// Starts at the warning pair rather than null, so a walk through it works before a provider has
// installed its own table.
constinit const skb_checksum_ops* crc32c_csum_stub = &default_crc32c_ops;

// ---- The walk ------------------------------------------------------------------------

__wsum __skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum, const skb_checksum_ops* ops)
{
    // start and end bound the current segment in packet offsets, offset is the next byte to sum,
    // and pos counts the bytes summed so far. With 5 linear bytes, a 6-byte fragment, offset 3 and
    // len 6, the linear part gives 2 bytes and the fragment its first 4, combined at pos 2.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    int pos = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        csum = ops->update(skb->data + offset, copy, csum);
        if ((len -= copy) == 0)
            return csum;
        offset += copy;
        pos = copy;
    }
    const skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++) {
        const skb_frag* frag = &shinfo->frags[i];
        WARN_ON(start > offset + len);
        int end = start + int(frag->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            const auto* p = static_cast<const unsigned char*>(skb_frag_address(frag)) + (offset - start);
            // Each block is summed from 0 and combined at pos, not at its packet offset, since
            // parity counts from the first summed byte. If no linear byte was summed, the caller's
            // csum enters through the first combine.
            __wsum csum2 = ops->update(p, copy, 0);
            csum = ops->combine(csum, csum2, pos, copy);
            if (!(len -= copy))
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const sk_buff* frag_iter = shinfo->frag_list; frag_iter; frag_iter = frag_iter->next) {
        WARN_ON(start > offset + len);
        int end = start + int(frag_iter->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            // A frag-list skb may have fragments and a list of its own, hence the recursion;
            // offset - start is the position inside it.
            __wsum csum2 = __skb_checksum(frag_iter, offset - start, copy, 0, ops);
            csum = ops->combine(csum, csum2, pos, copy);
            if ((len -= copy) == 0)
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    // A remainder means the caller asked for more bytes than the packet holds.
    BUG_ON(len);
    return csum;
}

__wsum skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum)
{
    return __skb_checksum(skb, offset, len, csum, &default_crc_ops);
}

__wsum skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int len)
{
    // Walks like __skb_checksum but copies while summing, with to advancing alongside offset. to
    // must have room for len bytes.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    int pos = 0;
    __wsum csum = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        csum = csum_partial_copy_generic(skb->data + offset, to, copy);
        if ((len -= copy) == 0)
            return csum;
        offset += copy;
        to += copy;
        pos = copy;
    }
    const skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++) {
        const skb_frag* frag = &shinfo->frags[i];
        int end = start + int(frag->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            const auto* p = static_cast<const unsigned char*>(skb_frag_address(frag)) + (offset - start);
            csum = csum_block_add(csum, csum_partial_copy_generic(p, to, copy), size_t(pos));
            if (!(len -= copy))
                return csum;
            offset += copy;
            to += copy;
            pos += copy;
        }
        start = end;
    }
    for (const sk_buff* frag_iter = shinfo->frag_list; frag_iter; frag_iter = frag_iter->next) {
        int end = start + int(frag_iter->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            __wsum csum2 = skb_copy_and_csum_bits(frag_iter, offset - start, to, copy);
            csum = csum_block_add(csum, csum2, size_t(pos));
            if ((len -= copy) == 0)
                return csum;
            offset += copy;
            to += copy;
            pos += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return csum;
}

void skb_copy_and_csum_dev(const sk_buff* skb, u8* to)
{
    // Bytes before csstart are copied unsummed. Without CHECKSUM_PARTIAL that is the whole linear
    // part, and the sum of the rest is discarded.
    unsigned csstart = skb->ip_summed == CHECKSUM_PARTIAL ? unsigned(skb_checksum_start_offset(skb)) : skb_headlen(skb);
    BUG_ON(csstart > skb_headlen(skb));
    memcpy(to, skb->data, csstart);
    __wsum csum = 0;
    if (csstart != skb->len)
        csum = skb_copy_and_csum_bits(skb, int(csstart), to + csstart, int(skb->len - csstart));
    // The field already held the pseudo-header sum, which the walk included, so folding the total
    // gives the final checksum. It is written to the copy only.
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        put_unaligned_be16(csum_fold(csum), to + csstart + skb->csum_offset);
}

// ---- Receive verification ------------------------------------------------------------

u16 __skb_checksum_complete_head(sk_buff* skb, int len)
{
    u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    // Other holders of a shared skb must not see its fields change, so the verdict is then only
    // returned.
    if (!skb_shared(skb))
        skb->csum_valid = !sum;
    return sum;
}

u16 __skb_checksum_complete(sk_buff* skb)
{
    // Summed from 0, with the starting value in skb->csum added separately, so that the plain
    // packet sum can be stored below.
    __wsum csum = skb_checksum(skb, 0, int(skb->len), 0);
    u16 sum = csum_fold(csum_add(skb->csum, csum));
    // A good sum here means the device's CHECKSUM_COMPLETE value was wrong.
    if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb)) {
        skb->csum = csum;
        skb->ip_summed = CHECKSUM_COMPLETE;
        // Records that the sum was made in software, so a later mismatch is not reported as a
        // device fault.
        skb->csum_complete_sw = 1;
        skb->csum_valid = !sum;
    }
    return sum;
}

// ---- Pull and trim ---------------------------------------------------------------------

void* skb_pull_rcsum(sk_buff* skb, unsigned int len)
{
    unsigned char* data = skb->data;
    BUG_ON(len > skb->len);
    skb->len -= len;
    // Only linear bytes may be pulled, so len must not drop below data_len.
    BUG_ON(skb->len < skb->data_len);
    skb->data += len;
    // ~(P + ~C) is C - P in one's complement: for C = 0x30 and P = 0x10, 0xffffffcf + 0x10 is
    // 0xffffffdf, which inverts to 0x20. Nothing is rotated, so len must be even for the sum to
    // match the remaining bytes. A partial checksum whose start was pulled off is dropped.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = ~csum_partial(data, int(len), ~skb->csum);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
    return skb->data;
}

int pskb_trim_rcsum_slow(sk_buff* skb, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        // The tail must be summed while it is still there. Cutting 60 bytes to 46 subtracts bytes
        // 46 to 59; the offset lets csum_block_sub rotate for an odd cut.
        int delta = int(skb->len - len);
        skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, int(len), delta, 0), int(len));
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // The checksum field must survive in the linear part. With a start of 34 and a csum_offset
        // of 16 it ends at 52, so trimming to 51 gives -EINVAL and changes nothing.
        int hdlen = len > skb_headlen(skb) ? int(skb_headlen(skb)) : int(len);
        int offset = skb_checksum_start_offset(skb) + skb->csum_offset;
        if (offset + 2 > hdlen)
            return -EINVAL;
    }
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    skb->len = len;
    skb->tail = skb->data + len;
    return 0;
}

// ---- Offload preparation ---------------------------------------------------------------

bool skb_partial_csum_set(sk_buff* skb, u16 start, u16 off)
{
    // start counts from skb->data, but csum_start from the head. Headroom 64, start 34 and off 16
    // give a csum_start of 98 and a csum_end of 52, so 52 linear bytes are needed. The u32 sums
    // cannot wrap as 16-bit ones would.
    u32 csum_end = u32(start) + u32(off) + 2;
    u32 csum_start = skb_headroom(skb) + u32(start);
    // 0xffff is excluded because it marks an unset transport header, and the value is stored there
    // below.
    if (unlikely(csum_start >= 0xffff || csum_end > skb_headlen(skb))) {
        pr_warn_ratelimited("skbuff: bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off,
                            skb_headroom(skb), skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(csum_start);
    skb->csum_offset = off;
    skb->transport_header = u16(csum_start);
    return true;
}

namespace {

// Makes len bytes linear, pulling up to max; -ENOMEM when the pull fails,
// -EPROTO when the packet is still shorter.
int skb_maybe_pull_tail(sk_buff* skb, unsigned len, unsigned max)
{
    if (skb_headlen(skb) >= len)
        return 0;
    // A packet shorter than max is no error, only one shorter than len. With 14 of 60 bytes
    // linear, len 20 and max 128, 46 bytes are pulled. The pull can move the head, so pointers
    // into skb->data must be fetched again.
    if (max > skb->len)
        max = skb->len;
    if (max > skb_headlen(skb) && !__pskb_pull_tail(skb, int(max - skb_headlen(skb))))
        return -ENOMEM;
    if (skb_headlen(skb) < len)
        return -EPROTO;
    return 0;
}

// Sets CHECKSUM_PARTIAL for the transport header at off; the checksum
// field, or an error pointer.
unsigned char* skb_checksum_setup_ip(sk_buff* skb, u8 proto, unsigned off)
{
    int err;
    switch (proto) {
    case IPPROTO_TCP:
        // 20 bytes is the smallest TCP header and 60 the largest, so options are made linear too.
        // The field sits at offset 16 in TCP and 6 in UDP.
        err = skb_maybe_pull_tail(skb, off + 20, off + 60);
        if (!err && !skb_partial_csum_set(skb, u16(off), 16))
            err = -EPROTO;
        return err ? ERR_PTR<unsigned char>(err) : skb->data + off + 16;
    case IPPROTO_UDP:
        err = skb_maybe_pull_tail(skb, off + 8, off + 8);
        if (!err && !skb_partial_csum_set(skb, u16(off), 6))
            err = -EPROTO;
        return err ? ERR_PTR<unsigned char>(err) : skb->data + off + 6;
    }
    return ERR_PTR<unsigned char>(-EPROTO);
}

// The folded (not complemented) sum of a pseudo-header: the addresses, the
// upper-layer length and the protocol.
u16 pseudo_header_sum(const unsigned char* addrs, int addr_bytes, u32 len, u8 proto)
{
    // The IPv6 layout also serves IPv4, because zero bytes add nothing: a UDP length of 8
    // contributes 0x0008 + 0x0011 = 0x0019 in either form.
    unsigned char tail[8] = {u8(len >> 24), u8(len >> 16), u8(len >> 8), u8(len), 0, 0, 0, proto};
    __wsum sum = csum_partial(addrs, addr_bytes, 0);
    return csum_fold16(csum_partial(tail, 8, sum));
}

int skb_checksum_setup_ipv4(sk_buff* skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, 20, 128);
    if (err)
        return err;
    const unsigned char* iph = skb->data;
    if (get_unaligned_be16(iph + 6) & 0x3fff)  // more fragments or a fragment offset
        return -EPROTO;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes.
    unsigned off = unsigned(iph[0] & 0x0f) * 4;
    u8 proto = iph[9];
    unsigned char* csum = skb_checksum_setup_ip(skb, proto, off);
    if (IS_ERR(csum))
        return int(PTR_ERR(csum));
    if (recalculate) {
        // The setup may have pulled data and moved the head, so iph is fetched again; csum was
        // computed after that pull. The field gets the uncomplemented sum, as CHECKSUM_PARTIAL
        // expects.
        iph = skb->data;
        put_unaligned_be16(pseudo_header_sum(iph + 12, 8, skb->len - off, proto), csum);
    }
    return 0;
}

int skb_checksum_setup_ipv6(sk_buff* skb, bool recalculate)
{
    unsigned off = 40;
    int err = skb_maybe_pull_tail(skb, off, 256);
    if (err)
        return err;
    u8 nexthdr = skb->data[6];
    unsigned len = get_unaligned_be16(skb->data + 4) + off;
    bool fragment = false, done = false;
    // Steps over one extension header per round. A chain that runs past len leaves done false and
    // ends in -EPROTO.
    while (off <= len && !done) {
        switch (nexthdr) {
        case IPPROTO_DSTOPTS:
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
            if ((err = skb_maybe_pull_tail(skb, off + 2, off + 2)))
                return err;
            nexthdr = skb->data[off];
            // Counts 8-byte units beyond the first: a length byte of 1 means 16 bytes, so off goes
            // from 40 to 56.
            off += (unsigned(skb->data[off + 1]) + 1) * 8;
            break;
        case IPPROTO_AH:
            if ((err = skb_maybe_pull_tail(skb, off + 12, off + 12)))
                return err;
            nexthdr = skb->data[off];
            // AH counts 4-byte units less two: a length byte of 4 means 24 bytes.
            off += (unsigned(skb->data[off + 1]) + 2) * 4;
            break;
        case IPPROTO_FRAGMENT:
            if ((err = skb_maybe_pull_tail(skb, off + 8, off + 8)))
                return err;
            // A fragment header with offset 0 and no further fragments describes a whole packet
            // and passes.
            if (get_unaligned_be16(skb->data + off + 2) & 0xfff9)  // an offset or more fragments
                fragment = true;
            nexthdr = skb->data[off];
            off += 8;
            break;
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    unsigned char* csum = skb_checksum_setup_ip(skb, nexthdr, off);
    if (IS_ERR(csum))
        return int(PTR_ERR(csum));
    if (recalculate)
        put_unaligned_be16(pseudo_header_sum(skb->data + 8, 32, skb->len - off, nexthdr), csum);
    return 0;
}

}  // namespace

// skb->data must point at the IP header. Without recalculate the checksum field stays as the
// packet brought it.
int skb_checksum_setup(sk_buff* skb, bool recalculate)
{
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_IP:
        return skb_checksum_setup_ipv4(skb, recalculate);
    case ETH_P_IPV6:
        return skb_checksum_setup_ipv6(skb, recalculate);
    }
    return -EPROTO;
}

// Returns skb itself if it already ends with the transport data, otherwise a trimmed clone that
// the caller must free, so the caller has to compare pointers. Null stands for a short packet, a
// failed allocation or a rejected checksum alike.
sk_buff* skb_checksum_trimmed(sk_buff* skb, unsigned int transport_len, u16 (*skb_chkf)(sk_buff* skb))
{
    unsigned offset = unsigned(skb_transport_offset(skb));
    unsigned len = offset + transport_len;
    sk_buff* skb_chk;
    if (skb->len < len)
        return nullptr;
    if (skb->len == len) {
        skb_chk = skb;
    } else {
        skb_chk = skb_clone(skb, GFP_ATOMIC);
        if (!skb_chk)
            return nullptr;
        if (pskb_trim_rcsum(skb_chk, len)) {
            kfree_skb(skb_chk);
            return nullptr;
        }
    }
    if (!pskb_may_pull(skb_chk, offset))
        goto err;
    {
        // skb_chkf gets the packet with its data at the transport header, and a complete sum
        // without the bytes before it.
        skb_pull_rcsum(skb_chk, offset);
        u16 ret = skb_chkf(skb_chk);
        // Put the headers back, and their bytes into a complete sum.
        skb_chk->data -= offset;
        skb_chk->len += offset;
        if (skb_chk->ip_summed == CHECKSUM_COMPLETE)
            skb_chk->csum = csum_partial(skb_chk->data, int(offset), skb_chk->csum);
        // Tested only after the headers are back, because skb_chk may be the caller's own buffer
        // and must be restored on failure too.
        if (ret)
            goto err;
    }
    return skb_chk;

err:
    if (skb_chk != skb)
        kfree_skb(skb_chk);
    return nullptr;
}

EXPORT_SYMBOL(crc32c_csum_stub);

}  // namespace orvek
