// The multi-buffer helpers of XDP programs (tail adjustment, byte loads and
// stores across fragments, the buffer length) over frames of any layout: a
// linear part behind any head room and up to 17 fragments at any offset of
// their pages, with a fragment size that allows growing the tail or not.
// A flat model holds the bytes and the fragment layout; after every call
// the frame must hold the model's bytes in the model's layout (fragment
// count, sizes, total fragment size, the fragments flag), and every result
// must be the one the model gives. Fragments a shrink releases go back to
// the page allocator; the memory check catches a page kept.
//
// A dynamic pointer made over the whole frame before the first operation
// reads, writes and slices it too: its size stays what the frame had, so
// after a tail adjustment the record's range check and the frame's own
// bounds both decide, and a slice is the frame's bytes or none.
//
// Input: two bytes that seed the layout, one of shape flags (bits 0-1: the
// fragment size, 4096, none or larger than the frame), then operations of
// six bytes each (kind, offset u16, length, flags, value) up to the last
// 16 bytes, which fill the frame. Kinds 0-3 are the helpers, 4-7 the
// dynamic pointer's read, write and slices with and without a buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/xdp.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr unsigned FRAME = 4096;
constexpr unsigned SHINFO_ROOM = 256;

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
    fprintf(stderr, "bpf_xdp_frags: %s (got %ld, want %ld)\n", what, got, want);
    abort();
}

struct model_frag {
    u32 off, len;
};

// What the frame must be: its bytes, its linear length and its fragments.
struct model {
    std::vector<u8> bytes;
    u32 linear;
    std::vector<model_frag> frags;
};

struct frame {
    page* pg = nullptr;
    xdp_rxq_info rxq{};
    xdp_buff xdp{};

    skb_shared_info* shinfo()
    {
        return reinterpret_cast<skb_shared_info*>(static_cast<u8*>(xdp.data_hard_start) + FRAME - SHINFO_ROOM);
    }
    u32 linear() { return u32(static_cast<u8*>(xdp.data_end) - static_cast<u8*>(xdp.data)); }
    bool has_frags() { return xdp.flags & XDP_FLAGS_HAS_FRAGS; }
    std::vector<u8> flat()
    {
        auto* d = static_cast<u8*>(xdp.data);
        std::vector<u8> b(d, d + linear());
        if (has_frags())
            for (unsigned i = 0; i < shinfo()->nr_frags; i++) {
                auto* p = static_cast<u8*>(skb_frag_address(&shinfo()->frags[i]));
                b.insert(b.end(), p, p + skb_frag_size(&shinfo()->frags[i]));
            }
        return b;
    }
    ~frame()
    {
        if (!pg)
            return;
        if (has_frags())
            for (unsigned i = 0; i < shinfo()->nr_frags; i++)
                put_page(shinfo()->frags[i].page);
        put_page(pg);
    }
};

// Lays the frame out from the seed, filling it from fill; false when memory
// ran short.
bool build(frame& f, model& m, splitter& r, u32 frag_size, const u8* fill)
{
    f.pg = alloc_page(GFP_KERNEL);
    if (!f.pg)
        return false;
    auto* hard = static_cast<u8*>(page_address(f.pg));
    memset(hard, 0, FRAME);
    unsigned headroom = r.next(769);
    unsigned max_linear = FRAME - SHINFO_ROOM - headroom;
    m.linear = 14 + r.next(max_linear - 14 + 1);
    f.rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
    f.rxq.frag_size = frag_size;
    f.xdp.data_hard_start = hard;
    f.xdp.data = f.xdp.data_meta = hard + headroom;
    f.xdp.data_end = hard + headroom + m.linear;
    f.xdp.frame_sz = FRAME;
    f.xdp.rxq = &f.rxq;
    unsigned total = m.linear;
    skb_shared_info* sh = f.shinfo();
    sh->nr_frags = 0;
    sh->xdp_frags_size = 0;
    unsigned nfrags = r.next(MAX_SKB_FRAGS + 1);
    for (unsigned i = 0; i < nfrags; i++) {
        u32 len = 1 + r.next(FRAME);
        u32 off = r.next(FRAME - len + 1);
        page* p = alloc_page(GFP_KERNEL);
        if (!p)
            break;
        skb_frag_fill_page_desc(&sh->frags[sh->nr_frags++], p, off, len);
        sh->xdp_frags_size += len;
        m.frags.push_back({off, len});
        total += len;
    }
    if (sh->nr_frags)
        f.xdp.flags = XDP_FLAGS_HAS_FRAGS;
    m.bytes.resize(total);
    for (unsigned i = 0; i < total; i++)
        m.bytes[i] = u8(fill[i % 16] + i / 16);
    // Into the frame through the model's layout.
    memcpy(f.xdp.data, m.bytes.data(), m.linear);
    unsigned at = m.linear;
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        memcpy(skb_frag_address(&sh->frags[i]), m.bytes.data() + at, m.frags[i].len);
        at += m.frags[i].len;
    }
    return true;
}

s64 call(u32 id, u64 a, u64 b = 0, u64 c = 0, u64 d = 0)
{
    const bpf_func_proto* p = xdp_func_proto(id, nullptr);
    if (!p)
        fail("no prototype", id, 0);
    return s64(p->func(a, b, c, d, 0));
}
u64 arg(const void* p) { return u64(reinterpret_cast<unsigned long>(p)); }

void check_state(frame& f, const model& m)
{
    if (f.linear() != m.linear)
        fail("linear length", f.linear(), m.linear);
    if (f.has_frags() != !m.frags.empty())
        fail("the fragments flag", f.has_frags(), !m.frags.empty());
    if (f.has_frags()) {
        skb_shared_info* sh = f.shinfo();
        if (sh->nr_frags != m.frags.size())
            fail("fragment count", sh->nr_frags, long(m.frags.size()));
        u32 sum = 0;
        for (unsigned i = 0; i < sh->nr_frags; i++) {
            if (skb_frag_size(&sh->frags[i]) != m.frags[i].len || skb_frag_off(&sh->frags[i]) != m.frags[i].off)
                fail("fragment layout", long(skb_frag_size(&sh->frags[i])), long(m.frags[i].len));
            sum += m.frags[i].len;
        }
        if (sh->xdp_frags_size != sum)
            fail("total fragment size", sh->xdp_frags_size, sum);
    }
    if (f.flat() != m.bytes)
        fail("the bytes differ from the model", 0, 0);
}

// What a tail adjustment by delta must give, applied to the model.
long model_tail(model& m, unsigned headroom, u32 frag_size, int delta)
{
    if (!m.frags.empty()) {
        if (delta >= 0) {
            if (!frag_size || frag_size > FRAME)
                return -EOPNOTSUPP;
            model_frag& last = m.frags.back();
            long room = long(frag_size) - long(last.len) - long(last.off % frag_size);
            if (delta > room)
                return -EINVAL;
            last.len += u32(delta);
            m.bytes.insert(m.bytes.end(), size_t(delta), 0);
            return 0;
        }
        u32 cut = u32(-delta);
        if (cut > m.bytes.size() - 14)
            return -EINVAL;
        m.bytes.resize(m.bytes.size() - cut);
        while (cut && !m.frags.empty()) {
            model_frag& last = m.frags.back();
            u32 n = last.len < cut ? last.len : cut;
            cut -= n;
            if (n == last.len)
                m.frags.pop_back();
            else {
                last.len -= n;
                break;
            }
        }
        if (m.frags.empty())
            m.linear -= cut;
        return 0;
    }
    long len = long(m.linear) + delta;
    if (long(headroom) + len > long(FRAME - SHINFO_ROOM) || len < 14)
        return -EINVAL;
    if (delta > 0)
        m.bytes.insert(m.bytes.end(), size_t(delta), 0);
    else
        m.bytes.resize(size_t(len));
    m.linear = u32(len);
    return 0;
}

u8 buf[0x10000 + 256];

void run(void* argp)
{
    auto* in = static_cast<fuzz_input*>(argp);
    if (in->size < 3 + 16)
        return;
    const u8* d = in->data;
    splitter r{u32(d[0] | d[1] << 8)};
    static const u32 frag_sizes[4] = {FRAME, 0, 2 * FRAME, FRAME};
    u32 frag_size = frag_sizes[d[2] & 3];
    const u8* fill = in->data + in->size - 16;
    frame f;
    model m;
    if (!build(f, m, r, frag_size, fill))
        return;
    unsigned headroom = unsigned(static_cast<u8*>(f.xdp.data) - static_cast<u8*>(f.xdp.data_hard_start));
    check_state(f, m);
    u64 ctx = arg(&f.xdp);
    bpf_dynptr_kern dp;
    const u32 record_size = u32(m.bytes.size());
    bpf_dynptr_init(&dp, &f.xdp, BPF_DYNPTR_TYPE_XDP, 0, record_size);
    for (const u8* op = d + 3; op + 6 <= fill; op += 6) {
        u32 raw = u32(op[1] | op[2] << 8);
        u8 flags = op[4];
        u32 total = u32(m.bytes.size());
        // Offsets near the end more often than not; now and then beyond
        // 16 bits.
        u64 off = flags & 1 ? raw : raw % (total + 16);
        if ((flags & 0x60) == 0x60)
            off |= 0x10000;
        u64 len = 1 + op[3] + (flags & 0x80 ? u64(raw & 0x1ff) : 0);
        if ((flags & 0x18) == 0x18)
            len = 0x10000;
        long want = off > 0xffff || len > 0xffff ? -EFAULT : off + len > total ? -EINVAL : 0;
        // The record's own check comes first, then the frame's.
        bool in_record = len <= record_size && off <= record_size - len;
        long dynptr_want = in_record ? want : -E2BIG;
        s64 ret;
        switch (op[0] % 8) {
        case 0: {  // load
            memset(buf, 0xa5, size_t(len));
            ret = call(BPF_FUNC_xdp_load_bytes, ctx, off, arg(buf), len);
            if (ret != want)
                fail("load result", long(ret), want);
            for (u64 i = 0; !ret && i < len; i++)
                if (buf[i] != m.bytes[size_t(off + i)])
                    fail("loaded byte", long(i), m.bytes[size_t(off + i)]);
            break;
        }
        case 1: {  // store
            for (u64 i = 0; i < len; i++)
                buf[i] = u8(op[5] + i * 7);
            ret = call(BPF_FUNC_xdp_store_bytes, ctx, off, arg(buf), len);
            if (ret != want)
                fail("store result", long(ret), want);
            if (!ret)
                memcpy(m.bytes.data() + off, buf, size_t(len));
            break;
        }
        case 2: {  // tail adjustment
            int delta = flags & 2 ? int(s8(op[3])) : int(s16(u16(raw)));
            long tail_want = model_tail(m, headroom, frag_size, delta);
            ret = call(BPF_FUNC_xdp_adjust_tail, ctx, u64(s64(delta)));
            if (ret != tail_want)
                fail("tail adjustment result", long(ret), tail_want);
            break;
        }
        case 3:  // the buffer's length
            ret = call(BPF_FUNC_xdp_get_buff_len, ctx);
            if (ret != s64(total))
                fail("buffer length", long(ret), long(total));
            break;
        case 4: {  // dynamic pointer read
            memset(buf, 0xa5, size_t(len));
            ret = s64(bpf_dynptr_read(arg(buf), len, arg(&dp), off, 0));
            if (ret != dynptr_want)
                fail("dynptr read result", long(ret), dynptr_want);
            for (u64 i = 0; !ret && i < len; i++)
                if (buf[i] != m.bytes[size_t(off + i)])
                    fail("dynptr read byte", long(i), m.bytes[size_t(off + i)]);
            break;
        }
        case 5: {  // dynamic pointer write, with a flag now and then
            for (u64 i = 0; i < len; i++)
                buf[i] = u8(op[5] + i * 5);
            u64 wflags = flags & 4 ? 1 : 0;
            long wwant = !in_record ? -E2BIG : wflags ? -EINVAL : want;
            ret = s64(bpf_dynptr_write(arg(&dp), off, arg(buf), len, wflags));
            if (ret != wwant)
                fail("dynptr write result", long(ret), wwant);
            if (!ret)
                memcpy(m.bytes.data() + off, buf, size_t(len));
            break;
        }
        default: {  // slices: with a buffer, the bytes always; without, only in place
            bool with_buffer = op[0] % 8 == 6;
            memset(buf, 0xa5, size_t(len));
            auto* p = static_cast<u8*>(bpf_dynptr_slice(&dp, u32(off), with_buffer ? buf : nullptr, u32(len)));
            if (dynptr_want && p)
                fail("a slice of a refused range", long(off), long(len));
            if (!dynptr_want && with_buffer && !p)
                fail("no slice of a range the frame holds", long(off), long(len));
            for (u64 i = 0; p && i < len; i++)
                if (p[i] != m.bytes[size_t(off + i)])
                    fail("sliced byte", long(i), m.bytes[size_t(off + i)]);
            break;
        }
        }
        check_state(f, m);
    }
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
