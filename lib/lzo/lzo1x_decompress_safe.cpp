// The bounds-checked LZO1X decoder, for plain LZO1X and lzo-rle.
//
// Every instruction is entered with at least 3 input bytes left: the start
// needs 3, and each literal copy (a literal run or the 0 to 3 literals that
// end an instruction) asks for 3 more input bytes than it copies, the size
// of the shortest instruction that can follow. So an instruction's first
// byte and the two after it can be read without a check; every byte past
// those is checked before it is read, every output byte before it is
// written, and every match source against the output start.
//
// Where the room allows, literals and matches move in 16-byte chunks and
// the trailing literals of an instruction as one 4-byte word. Such a copy
// may write past the produced length but never past the capacity, and
// reads no input past its end.
#include <orvek/export.h>
#include <orvek/lzo.h>
#include <orvek/string.h>

#include "lzo_stream.h"

namespace orvek {

namespace {

// The most zero bytes a zero-extended count may have before 255 times
// their number overflows a length.
constexpr size_t MAX_255_COUNT = size_t(~size_t(0)) / 255 - 2;

inline u16 le16_at(const u8* p) { return u16(p[0] | p[1] << 8); }

struct lzo_decoder {
    const u8* ip;
    const u8* const ip_end;
    u8* op;
    u8* const out;
    u8* const op_end;
    bool overlong = false;  // a count too long to hold was met

    bool have_ip(size_t n) const { return size_t(ip_end - ip) >= n; }
    bool have_op(size_t n) const { return size_t(op_end - op) >= n; }

    // Reads the rest of a zero-extended count whose first byte is at ip:
    // 255 per zero byte plus the closing byte. -1 for a count too long to
    // hold, -4 when the input ends first.
    int count(size_t* n)
    {
        const u8* first = ip;
        while (*ip == 0) {
            ++ip;
            if (!have_ip(1))
                return LZO_E_INPUT_OVERRUN;
        }
        size_t zeros = size_t(ip - first);
        if (zeros > MAX_255_COUNT) {
            overlong = true;
            return LZO_E_ERROR;
        }
        *n = zeros * 255 + *ip++;
        return LZO_E_OK;
    }

    // A literal run of t bytes (t >= 4 here); it leaves 3 bytes of input.
    int literal_run(size_t t)
    {
        if (have_ip(t + 15) && have_op(t + 15)) {
            for (size_t done = 0; done < t; done += 16)
                memcpy(op + done, ip + done, 16);
        } else {
            if (!have_op(t))
                return LZO_E_OUTPUT_OVERRUN;
            if (!have_ip(t + 3))
                return LZO_E_INPUT_OVERRUN;
            memcpy(op, ip, t);
        }
        op += t;
        ip += t;
        return LZO_E_OK;
    }

    // The 0 to 3 literals that end an instruction; they too leave 3 bytes.
    int trailing_literals(size_t t)
    {
        if (have_ip(6) && have_op(4)) {
            memcpy(op, ip, 4);
        } else {
            if (!have_ip(t + 3))
                return LZO_E_INPUT_OVERRUN;
            if (!have_op(t))
                return LZO_E_OUTPUT_OVERRUN;
            memcpy(op, ip, t);
        }
        op += t;
        ip += t;
        return LZO_E_OK;
    }

    // Copies len bytes from dist bytes back; overlapping copies repeat the
    // pattern. A source at 8 or more bytes back moves in 8-byte pieces,
    // each of which reads only bytes already written.
    int match(size_t dist, size_t len)
    {
        if (dist > size_t(op - out))
            return LZO_E_LOOKBEHIND_OVERRUN;
        const u8* m = op - dist;
        if (dist >= 8 && have_op(len + 15)) {
            for (size_t done = 0; done < len; done += 8)
                memcpy(op + done, m + done, 8);
        } else {
            if (!have_op(len))
                return LZO_E_OUTPUT_OVERRUN;
            for (size_t i = 0; i < len; ++i)
                op[i] = m[i];
        }
        op += len;
        return LZO_E_OK;
    }

    int run(int version);
};

int lzo_decoder::run(int version)
{
    int err;
    size_t state = 0;
    // A leading literal run: 1 to 3 bytes set the state to their count.
    if (*ip > 17) {
        size_t t = size_t(*ip++ - 17);
        if (t < 4) {
            if ((err = trailing_literals(t)))
                return err;
            state = t;
        } else {
            if ((err = literal_run(t)))
                return err;
            state = 4;
        }
    }
    for (;;) {
        size_t b = *ip++;
        size_t len, dist, next;
        if (b < 16) {
            if (state == 0) {
                size_t t = b + 3;
                if (b == 0) {
                    if ((err = count(&t)))
                        return err;
                    t += 18;
                }
                if ((err = literal_run(t)))
                    return err;
                state = 4;
                continue;
            }
            next = b & 3;
            if (state != 4) {
                dist = 1 + (b >> 2) + (size_t(*ip++) << 2);
                len = 2;
            } else {
                dist = 2049 + (b >> 2) + (size_t(*ip++) << 2);
                len = 3;
            }
        } else if (b >= 64) {
            next = b & 3;
            dist = 1 + ((b >> 2) & 7) + (size_t(*ip++) << 3);
            len = (b >> 5) + 1;
        } else if (b >= 32) {
            len = (b & 31) + 2;
            if (len == 2) {
                if ((err = count(&len)))
                    return err;
                len += 33;
                if (!have_ip(2))
                    return LZO_E_INPUT_OVERRUN;
            }
            const u16 d = le16_at(ip);
            ip += 2;
            dist = 1 + (d >> 2);
            next = d & 3;
        } else {
            const u16 d0 = le16_at(ip);
            if (version && (b & 0xf8) == 0x18 && (d0 & 0xfffc) == 0xfffc) {
                if (!have_ip(3))
                    return LZO_E_INPUT_OVERRUN;
                size_t zeros = ((b & 7) | (size_t(ip[2]) << 3)) + MIN_ZERO_RUN;
                if (!have_op(zeros))
                    return LZO_E_OUTPUT_OVERRUN;
                memset(op, 0, zeros);
                op += zeros;
                ip += 3;
                next = d0 & 3;
                if ((err = trailing_literals(next)))
                    return err;
                state = next;
                continue;
            }
            len = (b & 7) + 2;
            if (len == 2) {
                if ((err = count(&len)))
                    return err;
                len += 9;
                if (!have_ip(2))
                    return LZO_E_INPUT_OVERRUN;
            }
            const u16 d = le16_at(ip);
            ip += 2;
            dist = ((b & 8) << 11) + (d >> 2);
            next = d & 3;
            if (dist == 0) {
                // The end marker.
                if (len != 3)
                    return LZO_E_ERROR;
                if (ip == ip_end)
                    return LZO_E_OK;
                return ip < ip_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;
            }
            dist += 0x4000;
        }
        if ((err = match(dist, len)))
            return err;
        if ((err = trailing_literals(next)))
            return err;
        state = next;
    }
}

}  // namespace

int lzo1x_decompress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len)
{
    if (in_len < 3) {
        *out_len = 0;
        return LZO_E_INPUT_OVERRUN;
    }
    int version = 0;
    const u8* ip = in;
    if (in_len >= 5 && *ip == 17) {
        version = ip[1];
        ip += 2;
    }
    lzo_decoder d{ip, in + in_len, out, out, out + *out_len};
    int err = d.run(version);
    // An over-long count is refused before anything is reported.
    if (!d.overlong)
        *out_len = size_t(d.op - out);
    return err;
}

EXPORT_SYMBOL(lzo1x_decompress_safe);

}  // namespace orvek
