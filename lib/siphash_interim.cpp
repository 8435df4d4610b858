// TODO(interim): SipHash-2-4 over a byte string, for the pointer hash and the
// stand-in random generator, until the hash library exists.
#include <orvek/siphash.h>

namespace orvek {

namespace {

// Computes a 64-bit keyed hash of a byte string by absorbing eight bytes at a time into a
// four-word state, then a last block with the length on top. The one-word form spells its argument
// out as bytes and goes through the same path. The rotation needs a count from 1 to 63, since a
// shift by 64 is undefined.
constexpr u64 rotl64(u64 x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
    u64 v0, v1, v2, v3;

    void round()
    {
        v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
        v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
    }
    void absorb(u64 m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// With n below 8 the upper bytes stay 0, leaving the top byte free for the length; n of 0 gives 0.
u64 load_le64(const u8* p, size_t n)
{
    u64 v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= u64(p[i]) << (8 * i);
    return v;
}

}  // namespace

u64 __siphash_unaligned(const void* data, size_t len, const sip_key128* key)
{
    const auto* p = static_cast<const u8*>(data);
    sip_state s{0x736f6d6570736575ull ^ key->key[0], 0x646f72616e646f6dull ^ key->key[1],
                0x6c7967656e657261ull ^ key->key[0], 0x7465646279746573ull ^ key->key[1]};
    size_t left = len;
    for (; left >= 8; left -= 8, p += 8)
        s.absorb(load_le64(p, 8));
    s.absorb(load_le64(p, left) | (u64(len) << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

u64 siphash_1u32(u32 a, const sip_key128* key)
{
    // Taking the bytes by shifts, lowest first, gives the same hash on machines of either byte
    // order.
    const u8 bytes[4] = {u8(a), u8(a >> 8), u8(a >> 16), u8(a >> 24)};
    return __siphash_unaligned(bytes, sizeof bytes, key);
}

}  // namespace orvek
