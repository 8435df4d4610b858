// The LZO1X-1 compressor, for plain LZO1X and for lzo-rle.
//
// One pass over the input in blocks of at most the far-match limit plus one
// byte, each with a fresh single-probe hash dictionary of the block
// positions of 4-byte sequences. A miss advances the scan by a step that
// grows with the distance since the last instruction, so incompressible
// input is passed over quickly; a hit is extended word by word and encoded
// as a near, medium or far match after the literals pending before it. In
// lzo-rle a run of zero bytes is encoded as a zero-run instruction instead
// of being hashed.
//
// The bounded form checks the room before every write. Short literal runs
// are copied in whole words (4 bytes for 1 to 3 literals, 16 bytes for 4 to
// 16), and it asks for room for the whole word, so it can refuse a stream
// that would just have fitted.
//
// Every multi-byte read and write goes through explicit little-endian
// helpers, so the output is the same on either byte order.
#include <orvek/byteorder.h>
#include <orvek/export.h>
#include <orvek/lzo.h>
#include <orvek/string.h>

#include <bit>

#include "lzo_stream.h"

namespace orvek {

namespace {

constexpr unsigned D_BITS = 13;
constexpr unsigned D_SIZE = 1u << D_BITS;
constexpr u32 D_MUL = 0x1824429d;
constexpr size_t NEAR_MAX_LEN = 8;
constexpr size_t NEAR_MAX_OFFSET = 0x0800;
constexpr size_t MEDIUM_MAX_LEN = 33;
constexpr size_t MEDIUM_MAX_OFFSET = 0x4000;
constexpr size_t FAR_MAX_LEN = 9;
constexpr u8 MEDIUM_MARKER = 0x20;
constexpr u8 FAR_MARKER = 0x10;
constexpr size_t FAR_MAX_OFFSET_V0 = 0xbfff;
constexpr size_t FAR_MAX_OFFSET_V1 = 0xbffe;
constexpr size_t MAX_ZERO_RUN = 2047 + MIN_ZERO_RUN;
// The scan stops this far before a block's end, which covers every word
// read past the scan position.
constexpr size_t TAIL = 20;
constexpr u8 RLE_MARKER = 0x11;
constexpr u8 RLE_VERSION = 1;

static_assert(D_SIZE * sizeof(u16) == LZO1X_1_MEM_COMPRESS);

// The output cursor. Bounded, every write first asks for its room; the
// unbounded form answers yes without looking.
template <bool Bounded>
struct lzo_out {
    u8* op;
    u8* end;
    // The byte holding the last instruction's 2-bit literal count, or null
    // before the first instruction.
    u8* state;

    [[nodiscard]] bool room(size_t n) const
    {
        if constexpr (Bounded)
            return size_t(end - op) >= n;
        return true;
    }
    [[nodiscard]] bool byte(u8 b)
    {
        if (!room(1))
            return false;
        *op++ = b;
        return true;
    }
    // A zero-extended count: a zero byte per 255 above 255, then the rest.
    [[nodiscard]] bool count(size_t n)
    {
        while (n > 255) {
            n -= 255;
            if (!byte(0))
                return false;
        }
        return byte(u8(n));
    }
    // The two distance bytes, the low byte first.
    [[nodiscard]] bool distance(size_t d)
    {
        if (!room(2))
            return false;
        op[0] = u8(d << 2);
        op[1] = u8(d >> 6);
        op += 2;
        return true;
    }
    [[nodiscard]] bool bytes(const u8* src, size_t n)
    {
        if (!room(n))
            return false;
        memcpy(op, src, n);
        op += n;
        return true;
    }
};

// The length of the run of equal bytes at a and b, at least 4 (the hashed
// word) and stopping once the run passes limit (the scan end) without
// adding that last word's leading equal bytes.
size_t match_length(const u8* ip, const u8* m, const u8* limit)
{
    size_t len = 4;
    u32 v = get_unaligned_le32(ip + len) ^ get_unaligned_le32(m + len);
    if (v == 0) {
        do {
            len += 4;
            v = get_unaligned_le32(ip + len) ^ get_unaligned_le32(m + len);
            if (ip + len >= limit)
                return len;
        } while (v == 0);
    }
    return len + unsigned(std::countr_zero(v)) / 8;
}

// The zero run at ip (whose first word is zero), up to limit and at most
// the longest run one instruction holds.
size_t zero_run_length(const u8* ip, const u8* limit)
{
    const u8* ir = ip + 4;
    while (ir < limit && *ir == 0)
        ++ir;
    size_t len = size_t(ir - ip);
    return len > MAX_ZERO_RUN ? MAX_ZERO_RUN : len;
}

// The literals from ii to ip, ahead of the next instruction. Up to 16 of
// them are copied as whole words; a count up to 3 goes into the previous
// instruction's state byte.
template <bool Bounded>
bool emit_literals(lzo_out<Bounded>& o, const u8* ii, size_t t)
{
    if (t <= 3) {
        if (!o.room(4))
            return false;
        if (o.state)
            *o.state |= u8(t);
        memcpy(o.op, ii, 4);
        o.op += t;
        return true;
    }
    if (t <= 16) {
        if (!o.room(17))
            return false;
        *o.op++ = u8(t - 3);
        memcpy(o.op, ii, 16);
        o.op += t;
        return true;
    }
    if (t <= 18) {
        if (!o.byte(u8(t - 3)))
            return false;
    } else if (!o.byte(0) || !o.count(t - 18)) {
        return false;
    }
    return o.bytes(ii, t);
}

// The 4-byte zero-run instruction for a run of len bytes.
template <bool Bounded>
bool emit_zero_run(lzo_out<Bounded>& o, size_t len)
{
    if (!o.room(4))
        return false;
    u32 r = u32(len - MIN_ZERO_RUN);
    put_unaligned_le32((r << 21) | 0xfffc18 | (r & 7), o.op);
    o.op += 4;
    o.state = o.op - 3;
    return true;
}

// A match of len bytes at distance off. In lzo-rle a far match of 261 to
// 264 bytes whose distance bits would read as a zero run is cut to 260,
// and *ip moved back to match.
template <bool Bounded>
bool emit_match(lzo_out<Bounded>& o, size_t len, size_t off, const u8** ip, int version)
{
    if (len <= NEAR_MAX_LEN && off <= NEAR_MAX_OFFSET) {
        off -= 1;
        if (!o.byte(u8(((len - 1) << 5) | ((off & 7) << 2))) || !o.byte(u8(off >> 3)))
            return false;
    } else if (off <= MEDIUM_MAX_OFFSET) {
        off -= 1;
        if (len <= MEDIUM_MAX_LEN) {
            if (!o.byte(u8(MEDIUM_MARKER | (len - 2))))
                return false;
        } else if (!o.byte(MEDIUM_MARKER) || !o.count(len - MEDIUM_MAX_LEN)) {
            return false;
        }
        if (!o.distance(off))
            return false;
    } else {
        off -= 0x4000;
        const u8 high = u8((off >> 11) & 8);
        if (len <= FAR_MAX_LEN) {
            if (!o.byte(u8(FAR_MARKER | high | (len - 2))))
                return false;
        } else {
            if (version && (off & 0x403f) == 0x403f && len >= 261 && len <= 264) {
                *ip -= len - 260;
                len = 260;
            }
            if (!o.byte(u8(FAR_MARKER | high)) || !o.count(len - FAR_MAX_LEN))
                return false;
        }
        if (!o.distance(off))
            return false;
    }
    o.state = o.op - 2;
    return true;
}

// One block of in_len bytes, with *ti literals pending from earlier blocks
// (they lie just before in). On return *ti is the count of bytes from the
// literal start to the block end not yet encoded.
template <bool Bounded>
bool do_compress(lzo_out<Bounded>& o, const u8* in, size_t in_len, size_t* ti, u16* dict, int version)
{
    const u8* const in_end = in + in_len;
    const u8* const ip_end = in + in_len - TAIL;
    const u8* ip = in;
    const u8* ii = ip;
    size_t pending = *ti;
    ip += pending < 4 ? 4 - pending : 0;

    bool advance = true;
    for (;;) {
        if (advance)
            ip += 1 + (size_t(ip - ii) >> 5);
        advance = true;
        if (ip >= ip_end)
            break;
        const u32 dv = get_unaligned_le32(ip);
        size_t run = 0;
        const u8* m_pos = nullptr;
        if (dv == 0 && version) {
            const u8* limit = size_t(ip_end - ip) < MAX_ZERO_RUN + 1 ? ip_end : ip + MAX_ZERO_RUN + 1;
            run = zero_run_length(ip, limit);
        } else {
            const u32 h = (dv * D_MUL) >> (32 - D_BITS);
            m_pos = in + dict[h];
            dict[h] = u16(ip - in);
            if (dv != get_unaligned_le32(m_pos))
                continue;
        }

        ii -= pending;
        pending = 0;
        if (size_t t = size_t(ip - ii); t && !emit_literals(o, ii, t))
            return false;

        if (run) {
            ip += run;
            if (!emit_zero_run(o, run))
                return false;
        } else {
            const size_t len = match_length(ip, m_pos, ip_end);
            const size_t off = size_t(ip - m_pos);
            ip += len;
            if (!emit_match(o, len, off, &ip, version))
                return false;
        }
        ii = ip;
        advance = false;
    }
    *ti = size_t(in_end - (ii - pending));
    return true;
}

// The t literals at the end of the input, then the end marker.
template <bool Bounded>
bool emit_tail(lzo_out<Bounded>& o, const u8* ii, size_t t, const u8* data_start)
{
    if (t > 0) {
        if (o.op == data_start && t <= 238) {
            if (!o.byte(u8(17 + t)))
                return false;
        } else if (t <= 3) {
            if (o.state)
                *o.state |= u8(t);
        } else if (t <= 18) {
            if (!o.byte(u8(t - 3)))
                return false;
        } else if (!o.byte(0) || !o.count(t - 18)) {
            return false;
        }
        if (!o.bytes(ii, t))
            return false;
    }
    static constexpr u8 end_marker[] = {FAR_MARKER | 1, 0, 0};
    return o.bytes(end_marker, sizeof end_marker);
}

template <bool Bounded>
int compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem, int version)
{
    lzo_out<Bounded> o{out, out + (Bounded ? *out_len : 0), nullptr};
    const size_t max_offset = version ? FAR_MAX_OFFSET_V1 : FAR_MAX_OFFSET_V0;
    if (version) {
        if (!o.byte(RLE_MARKER) || !o.byte(RLE_VERSION))
            return LZO_E_OUTPUT_OVERRUN;
    }
    const u8* const data_start = o.op;
    auto* dict = static_cast<u16*>(wrkmem);
    const u8* ip = in;
    size_t l = in_len;
    size_t t = 0;
    while (l > TAIL) {
        const size_t ll = l < max_offset + 1 ? l : max_offset + 1;
        const uintptr_t ll_end = uintptr_t(ip) + ll;
        if (ll_end + ((t + ll) >> 5) <= ll_end)
            break;
        memset(dict, 0, LZO1X_1_MEM_COMPRESS);
        if (!do_compress(o, ip, ll, &t, dict, version))
            return LZO_E_OUTPUT_OVERRUN;
        ip += ll;
        l -= ll;
    }
    t += l;
    if (!emit_tail(o, in + in_len - t, t, data_start))
        return LZO_E_OUTPUT_OVERRUN;
    *out_len = size_t(o.op - out);
    return LZO_E_OK;
}

}  // namespace

int lzogeneric1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem,
                            int bitstream_version)
{
    return compress<false>(in, in_len, out, out_len, wrkmem, bitstream_version);
}

int lzogeneric1x_1_compress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem,
                                 int bitstream_version)
{
    return compress<true>(in, in_len, out, out_len, wrkmem, bitstream_version);
}

int lzo1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem)
{
    return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem)
{
    return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 1);
}

int lzo1x_1_compress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem)
{
    return lzogeneric1x_1_compress_safe(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem)
{
    return lzogeneric1x_1_compress_safe(in, in_len, out, out_len, wrkmem, 1);
}

EXPORT_SYMBOL(lzo1x_1_compress);
EXPORT_SYMBOL(lzo1x_1_compress_safe);
EXPORT_SYMBOL(lzorle1x_1_compress);
EXPORT_SYMBOL(lzorle1x_1_compress_safe);

}  // namespace orvek
