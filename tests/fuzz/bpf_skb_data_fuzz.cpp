// The packet data helpers of traffic-control programs over packet buffers
// of any shape (a linear part, fragments at odd offsets, paged frag-list
// members, optionally shared with a clone), against a flat model of the
// bytes: loads, stores (with the checksum and hash flags), pulls and
// checksum-field replacements. After every call the buffer must hold the
// model's bytes, the cached packet bounds must match the linear data, a
// complete checksum must still sum the bytes, and a clone must keep the
// bytes it saw.
//
// Input: two bytes of packet length, two that seed the split, one of shape
// flags (bit 0: a clone, bit 1: a complete checksum), then operations of
// six bytes each (kind, offset u16, length, flags, value) up to the last
// 16 bytes, which fill the packet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct splitter {
    u32 state;
    u32 next(u32 bound)
    {
        state = state * 1103515245u + 12345u;
        return bound ? (state >> 8) % bound : 0;
    }
};

[[noreturn]] void fail(const char* what, long got, long want)
{
    fprintf(stderr, "bpf_skb_data: %s (got %ld, want %ld)\n", what, got, want);
    abort();
}

page* filled_page(const u8* bytes, unsigned off, unsigned len)
{
    page* p = alloc_page(GFP_KERNEL);
    if (p)
        memcpy(static_cast<u8*>(page_address(p)) + off, bytes, len);
    return p;
}

sk_buff* paged_member(const u8* bytes, unsigned len, splitter& r)
{
    sk_buff* m = alloc_skb(0, GFP_KERNEL);
    if (!m)
        return nullptr;
    for (int slot = 0; len && slot < int(MAX_SKB_FRAGS); ++slot) {
        unsigned n = slot + 1 == int(MAX_SKB_FRAGS) ? len : 1 + r.next(len < 2000 ? len : 2000);
        unsigned off = r.next(4096 - n) | 1;
        if (off + n > 4096)
            off = 4096 - n;
        page* p = filled_page(bytes, off, n);
        if (!p)
            break;
        skb_add_rx_frag(m, slot, p, int(off), int(n), PAGE_SIZE);
        bytes += n;
        len -= n;
    }
    if (len) {
        kfree_skb(m);
        return nullptr;
    }
    return m;
}

sk_buff* build(const u8* bytes, unsigned size, splitter& r)
{
    unsigned linear = r.next(size + 1);
    sk_buff* skb = alloc_skb(64 + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, linear), bytes, linear);
    unsigned at = linear;
    for (int slot = 0; slot < 4 && at < size && r.next(2); ++slot) {
        unsigned n = 1 + r.next(size - at < 3000 ? size - at : 3000);
        unsigned off = r.next(4096 - n) | 1;
        if (off + n > 4096)
            off = 4096 - n;
        page* p = filled_page(bytes + at, off, n);
        if (!p)
            break;
        skb_add_rx_frag(skb, slot, p, int(off), int(n), PAGE_SIZE);
        at += n;
    }
    sk_buff** link = &skb_shinfo(skb)->frag_list;
    while (at < size) {
        unsigned n = 1 + r.next(size - at);
        sk_buff* m = paged_member(bytes + at, n, r);
        if (!m) {
            kfree_skb(skb);
            return nullptr;
        }
        *link = m;
        link = &m->next;
        skb->len += n;
        skb->data_len += n;
        skb->truesize += m->truesize;
        at += n;
    }
    return skb;
}

u16 fold_sum(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i < n; i++)
        sum += i & 1 ? p[i] : u32(p[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}
u16 add16(u16 a, u16 b)
{
    u16 r = u16(a + b);
    return u16(r + (r < b));
}
u16 fold32(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

std::vector<u8> flat(const sk_buff* skb)
{
    std::vector<u8> out(skb->len);
    if (skb->len && skb_copy_bits(skb, 0, out.data(), int(skb->len)))
        fail("the buffer cannot be read", 0, 0);
    return out;
}

s64 call(u32 id, u64 a, u64 b, u64 c = 0, u64 d = 0, u64 e = 0)
{
    const bpf_func_proto* p = tc_cls_act_func_proto(id, nullptr);
    if (!p)
        fail("no prototype", id, 0);
    return s64(p->func(a, b, c, d, e));
}
u64 arg(const void* p) { return u64(reinterpret_cast<unsigned long>(p)); }

void check_state(sk_buff* skb, const std::vector<u8>& model)
{
    const auto* cb = reinterpret_cast<const bpf_skb_data_end*>(skb->cb);
    if (cb->data_end != skb->data + skb_headlen(skb))
        fail("the cached end is stale", long(static_cast<unsigned char*>(cb->data_end) - skb->data),
             long(skb_headlen(skb)));
    if (cb->data_meta != skb->data - skb_shinfo(skb)->meta_len)
        fail("the cached metadata pointer is stale", 0, 0);
    if (flat(skb) != model)
        fail("the bytes differ from the model", 0, 0);
    // One's-complement sums are compared up to the two forms of zero.
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        fold32(skb->csum) % 0xffff != fold_sum(model.data(), model.size()) % 0xffff)
        fail("the complete checksum no longer sums the bytes", fold32(skb->csum), fold_sum(model.data(), model.size()));
}

void run(void* argp)
{
    auto* in = static_cast<fuzz_input*>(argp);
    if (in->size < 5 + 16)
        return;
    const u8* d = in->data;
    unsigned len = 1 + (unsigned(d[0] | d[1] << 8) % 6000);
    splitter r{u32(d[2] | d[3] << 8)};
    u8 shape = d[4];
    const u8* fill = in->data + in->size - 16;
    std::vector<u8> model(len);
    for (unsigned i = 0; i < len; i++)
        model[i] = u8(fill[i % 16] + i / 16);
    sk_buff* skb = build(model.data(), len, r);
    if (!skb)
        return;
    sk_buff* clone = (shape & 1) ? skb_clone(skb, GFP_KERNEL) : nullptr;
    std::vector<u8> original = model;
    if (shape & 2) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
    }
    bpf_compute_data_pointers(skb);
    u8 buf[256];
    for (const u8* op = d + 5; op + 6 <= fill; op += 6) {
        u32 off = u32(op[1] | op[2] << 8);
        u32 n = 1 + op[3];
        u8 flags = op[4];
        s64 ret;
        switch (op[0] % 5) {
        case 0: {  // load
            memset(buf, 0xa5, sizeof buf);
            ret = call(BPF_FUNC_skb_load_bytes, arg(skb), off, arg(buf), n);
            bool in_range = u64(off) + n <= model.size();
            if (ret != (in_range ? 0 : -EFAULT))
                fail("load result", long(ret), in_range ? 0 : -EFAULT);
            for (u32 i = 0; i < n; i++)
                if (buf[i] != (in_range ? model[off + i] : 0))
                    fail("loaded byte", i, 0);
            break;
        }
        case 1: {  // store
            for (u32 i = 0; i < n; i++)
                buf[i] = u8(op[5] + i);
            u64 fl = flags & 7;
            ret = call(BPF_FUNC_skb_store_bytes, arg(skb), off, arg(buf), n, fl);
            long want = (fl & ~3ull) ? -EINVAL : u64(off) + n <= model.size() ? 0 : -EFAULT;
            // Memory for a private copy may run short; nothing changes then.
            if (ret == -EFAULT && want == 0)
                break;
            if (ret != want)
                fail("store result", long(ret), want);
            if (!ret) {
                memcpy(model.data() + off, buf, n);
                if (!(fl & 1) && skb->ip_summed == CHECKSUM_COMPLETE)
                    skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
            }
            break;
        }
        case 2: {  // pull
            u32 want_len = off % (model.size() + 64);
            ret = call(BPF_FUNC_skb_pull_data, arg(skb), want_len);
            if (!ret && skb_headlen(skb) < (want_len ? want_len : 0))
                fail("pulled too little", skb_headlen(skb), want_len);
            if (ret && want_len <= model.size() && ret != -ENOMEM)
                fail("pull result", long(ret), 0);
            if (!ret && want_len > model.size())
                fail("pulled beyond the packet", want_len, long(model.size()));
            break;
        }
        case 3: {  // a 2-byte field replaced with its new value through the layer-3 helper
            u32 at = off & ~1u;
            if (u64(at) + 2 > model.size()) {
                ret = call(BPF_FUNC_l3_csum_replace, arg(skb), at, 0, 0, 2);
                if (ret != -EFAULT)
                    fail("out-of-range checksum field", long(ret), -EFAULT);
                break;
            }
            u16 old, to = u16(op[5] << 8 | flags);
            memcpy(&old, model.data() + at, 2);
            u16 from = u16(old ^ op[3]);
            ret = call(BPF_FUNC_l3_csum_replace, arg(skb), at, from, to, 2);
            if (ret == -EFAULT)
                break;  // no memory for a private copy
            if (ret)
                fail("layer-3 result", long(ret), 0);
            // RFC 1624 in 16-bit one's-complement arithmetic on the raw
            // field: ~new = ~old - from + to.
            u16 want = u16(~add16(add16(u16(~old), u16(~from)), to));
            u16 got;
            std::vector<u8> now = flat(skb);
            memcpy(&got, now.data() + at, 2);
            if (got != want && !((got == 0 || got == 0xffff) && (want == 0 || want == 0xffff)))
                fail("layer-3 field", got, want);
            memcpy(model.data() + at, &got, 2);
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
            break;
        }
        default: {  // checksum difference, pure
            u32 fsz = (op[3] & 0x3c), tsz = (flags & 0x3c);
            u8 a[64], b[64];
            for (u32 i = 0; i < 64; i++)
                a[i] = u8(op[5] + i), b[i] = u8(op[5] * 3 + i);
            ret = call(BPF_FUNC_csum_diff, arg(a), fsz, arg(b), tsz, off);
            u8 na[64];
            for (u32 i = 0; i < fsz; i++)
                na[i] = u8(~a[i]);
            // The same sum, up to the two forms of zero.
            u16 want = fold_sum(b, tsz, fold_sum(na, fsz, off));
            if (ret < 0 || fold32(u32(ret)) % 0xffff != want % 0xffff)
                fail("checksum difference", long(ret), want);
            break;
        }
        }
        check_state(skb, model);
    }
    if (clone) {
        if (flat(clone) != original)
            fail("the clone's bytes changed", 0, 0);
        kfree_skb(clone);
    }
    kfree_skb(skb);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
