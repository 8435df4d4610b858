// SipHash-2-4 and HalfSipHash-1-3.
#include <orvek/byteorder.h>
#include <orvek/siphash.h>

#include <bit>

namespace orvek {

namespace {

// Computes keyed hashes of byte strings and of a few fixed words, 64 bits wide with one state type
// and 32 bits wide with the other. A hash loads the key into four words, mixes in the message
// block by block, adds a last block holding the length and the leftover bytes, and folds the state
// together. The fixed-word forms give the same result as hashing the words' little-endian bytes.
// The state lives on the stack of each call, so calls share nothing.
u64 load_le64(const u8* p)
{
    u64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Writes the lowest byte first on any machine: 0x11223344 becomes 44 33 22 11.
void store_le32(u8* p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = u8(v >> (8 * i));
}

struct sip_state {
    u64 v0, v1, v2, v3;

    // Each step uses the results of those before it, so neither the order nor the rotation counts
    // can change without changing every hash.
    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // The block enters v3 before the two rounds and v0 after them; both halves are needed.
    void compress(u64 m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// The 32-bit counterpart has its own rotation counts, and its caller runs one round for each
// block.
struct hsip_state {
    u32 v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 5);
        v1 ^= v0;
        v0 = std::rotl(v0, 16);
        v2 += v3;
        v3 = std::rotl(v3, 8);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 7);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v2;
        v2 = std::rotl(v2, 16);
    }
};

}  // namespace

namespace {

// Each key word goes into two of the four state words: key[0] into v0 and v2, key[1] into v1 and
// v3.
sip_state sip_init(const sip_key128* key)
{
    return {0x736f6d6570736575ull ^ key->key[0], 0x646f72616e646f6dull ^ key->key[1],
            0x6c7967656e657261ull ^ key->key[0], 0x7465646279746573ull ^ key->key[1]};
}

// The last block (the message's length in its top byte over the bytes left
// over) and the four finishing rounds.
u64 sip_finish(sip_state& s, u64 last)
{
    s.compress(last);
    // This sets the finishing rounds apart from those that absorb message blocks.
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

u64 __siphash_unaligned(const void* data, size_t len, const sip_key128* key)
{
    const u8* p = static_cast<const u8*>(data);
    sip_state s = sip_init(key);
    const size_t left = len & 7;
    const u8* end = p + len - left;
    for (; p != end; p += 8)
        s.compress(load_le64(p));
    // Only the low byte of the length survives the shift. For 19 bytes, two full words are
    // compressed and the last block holds 19 at the top and 3 bytes at the bottom. A length
    // divisible by 8 still gets a last block, with no data bytes.
    u64 b = u64(len) << 56;
    for (size_t i = 0; i < left; ++i)
        b |= u64(p[i]) << (8 * i);
    return sip_finish(s, b);
}

// The fixed-word forms feed the words to the rounds as the little-endian
// message blocks they encode, without going through bytes.
u64 siphash_1u64(u64 a, const sip_key128* key)
{
    sip_state s = sip_init(key);
    s.compress(a);
    // Eight bytes leave no remainder, so the last block is the length alone.
    return sip_finish(s, u64(8) << 56);
}

u64 siphash_2u64(u64 a, u64 b, const sip_key128* key)
{
    sip_state s = sip_init(key);
    s.compress(a);
    s.compress(b);
    return sip_finish(s, u64(16) << 56);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const sip_key128* key)
{
    sip_state s = sip_init(key);
    s.compress(a);
    s.compress(b);
    s.compress(c);
    return sip_finish(s, u64(24) << 56);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const sip_key128* key)
{
    sip_state s = sip_init(key);
    s.compress(a);
    s.compress(b);
    s.compress(c);
    s.compress(d);
    return sip_finish(s, u64(32) << 56);
}

u64 siphash_1u32(u32 a, const sip_key128* key)
{
    sip_state s = sip_init(key);
    // Four bytes fill no 64-bit block, so the word goes straight into the last one.
    return sip_finish(s, u64(4) << 56 | a);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const sip_key128* key)
{
    sip_state s = sip_init(key);
    // The first word is the low half, as its bytes come first in the message; the third shares the
    // last block with the length 12.
    s.compress(u64(b) << 32 | a);
    return sip_finish(s, u64(12) << 56 | c);
}

u32 __hsiphash_unaligned(const void* data, size_t len, const halfsip_key64* key)
{
    const u8* p = static_cast<const u8*>(data);
    hsip_state s = {key->key[0], key->key[1], 0x6c796765u ^ key->key[0], 0x74656462u ^ key->key[1]};
    const size_t left = len & 3;
    const u8* end = p + len - left;
    for (; p != end; p += 4) {
        u32 m = get_unaligned_le32(p);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The same layout in 32 bits: for 7 bytes, one word is absorbed and the last block holds 7 in
    // its top byte over 3 data bytes.
    u32 b = u32(len) << 24;
    for (size_t i = 0; i < left; ++i)
        b |= u32(p[i]) << (8 * i);
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        s.round();
    return s.v1 ^ s.v3;
}

namespace {

u32 hsiphash_words(const u32* w, size_t n, const halfsip_key64* key)
{
    // Sixteen bytes hold four words, so n must not exceed 4.
    u8 m[16];
    for (size_t i = 0; i < n; ++i)
        store_le32(m + 4 * i, w[i]);
    return __hsiphash_unaligned(m, 4 * n, key);
}

}  // namespace

u32 hsiphash_1u32(u32 a, const halfsip_key64* key) { return hsiphash_words(&a, 1, key); }

u32 hsiphash_2u32(u32 a, u32 b, const halfsip_key64* key)
{
    const u32 w[] = {a, b};
    return hsiphash_words(w, 2, key);
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const halfsip_key64* key)
{
    const u32 w[] = {a, b, c};
    return hsiphash_words(w, 3, key);
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const halfsip_key64* key)
{
    const u32 w[] = {a, b, c, d};
    return hsiphash_words(w, 4, key);
}

}  // namespace orvek
