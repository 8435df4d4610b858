// The SHA-1 compression function: the message schedule lives in the
// caller's 16-word ring, W[t] computed in place from W[t - 3], W[t - 8],
// W[t - 14] and W[t - 16].
#include <orvek/bitops.h>
#include <orvek/byteorder.h>
#include <orvek/crypto/sha1.h>

namespace orvek {

namespace {

inline u32 sha1_schedule(u32* w, unsigned t)
{
    if (t < 16)
        return w[t];
    // Indices wrap modulo 16, so t + 13 stands for t - 3 and t + 2 for t - 14. At t = 16 words 13,
    // 8, 2 and 0 are mixed and word 0 is replaced; t must therefore rise by one, without repeats.
    u32 v = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
}

}  // namespace

void sha1_init(u32* buf)
{
    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;
    buf[4] = 0xc3d2e1f0;
}

void sha1_transform(u32* digest, const u8* data, u32* array)
{
    for (unsigned i = 0; i < 16; ++i)
        array[i] = get_unaligned_be32(data + 4 * i);
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (unsigned t = 0; t < 80; ++t) {
        u32 f, k;
        if (t < 20) {
            // Takes the bit of c where b is 1 and the bit of d where b is 0.
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            // Each result bit is the majority of b, c and d.
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Formed before the shifts below, which overwrite e first.
        u32 tmp = rol32(a, 5) + f + e + k + sha1_schedule(array, t);
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = tmp;
    }
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

}  // namespace orvek
