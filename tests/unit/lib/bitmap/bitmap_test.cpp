// Bitmaps against a std::vector<bool> model, at the word boundaries that
// matter, plus the text forms and the region and area searches.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bitmap.h>

namespace {

using Model = std::vector<bool>;

// Checks the bitmap functions against slow bit-by-bit models and against worked constants, on
// words of 32 bits. A model test loads a Map from a Model of random or hand-picked bits, calls the
// function under test on p(), makes the same change to the Model in a plain loop, and compares the
// two through model(). The random generators have constant seeds, so a failure comes back with the
// same data. Text tests use no model: they compare parsed words and printed strings with literals,
// and a few round trips join the two directions.
struct Map {
    // Fill goes into the spare word and the excess bits too. A map of 33 bits gets 2 words plus
    // the spare, so 3 words in all.
    explicit Map(unsigned nbits, unsigned long fill = 0) : bits(nbits), words(orvek::BITS_TO_LONGS(nbits) + 1, fill) {}
    unsigned bits;
    std::vector<unsigned long> words;  // one spare word: nothing may touch it
    unsigned long* p() { return words.data(); }
    // Reads just the bits below the size, so garbage in the excess bits of the last word never
    // shows up in a comparison. Tests that care about those bits look at words directly.
    Model model() const
    {
        Model m(bits);
        for (unsigned i = 0; i < bits; i++)
            m[i] = (words[i / 32] >> (i % 32)) & 1;
        return m;
    }
    // Writes ones and zeros alike, so earlier contents below the size do not matter. The excess
    // bits and the spare word keep their fill. The model must hold at least as many bits as the
    // map.
    void set(const Model& m)
    {
        for (unsigned i = 0; i < bits; i++)
            if (m[i])
                words[i / 32] |= 1ul << (i % 32);
            else
                words[i / 32] &= ~(1ul << (i % 32));
    }
};

// Returns size when nothing matches, also when off is already at size. That is the result the find
// functions are expected to give, so both sides compare directly.
unsigned long model_next(const Model& m, unsigned long size, unsigned long off, bool want)
{
    for (unsigned long i = off; i < size; i++)
        if (m[i] == want)
            return i;
    return size;
}

// Density is a percentage: the draw is 0 to 99, so 0 gives an empty map and 100 a full one.
Model random_model(std::mt19937& rng, unsigned nbits, int density)
{
    Model m(nbits);
    for (unsigned i = 0; i < nbits; i++)
        m[i] = static_cast<int>(rng() % 100) < density;
    return m;
}

// Sizes just below, at and just above whole words, where a mask for the last word goes wrong
// first. 100 leaves 4 bits in the last word.
const unsigned kSizes[] = {1, 31, 32, 33, 63, 64, 65, 96, 100};
// Serve both as start positions and as shift distances; the loop that uses them skips those not
// below the size.
const unsigned kBoundaries[] = {0, 1, 30, 31, 32, 33, 62, 63, 64, 65, 99};

TEST(FindBit, NextSetAndClearMatchTheModelAtWordBoundaries)
{
    std::mt19937 rng(1);
    for (unsigned size : kSizes) {
        for (int density : {0, 3, 50, 97, 100}) {
            // At full density the excess bits are ones as well. With size 33 the second word then
            // has 31 set bits that must not count, and the weight must still be 33.
            Map m(size, density == 100 ? ~0ul : 0);
            Model ref = density == 100 ? Model(size, true) : random_model(rng, size, density);
            m.set(ref);
            // The offset runs up to the size itself, where both searches must return the size.
            for (unsigned long off = 0; off <= size; off++) {
                ASSERT_EQ(orvek::find_next_bit(m.p(), size, off), model_next(ref, size, off, true))
                    << "size " << size << " off " << off;
                ASSERT_EQ(orvek::find_next_zero_bit(m.p(), size, off), model_next(ref, size, off, false))
                    << "size " << size << " off " << off;
            }
            // An empty map leaves this at size, the result expected when no bit is set.
            unsigned long last = size;
            for (unsigned long i = 0; i < size; i++)
                if (ref[i])
                    last = i;
            EXPECT_EQ(orvek::find_last_bit(m.p(), size), last);
            unsigned long weight = std::count(ref.begin(), ref.end(), true);
            EXPECT_EQ(orvek::bitmap_weight(m.p(), size), weight);
            // The index n counts from 0, so n equal to the weight asks for one bit more than there
            // is and must give the size.
            for (unsigned long n = 0; n <= weight; n++) {
                unsigned long want = size, seen = 0;
                // The counter moves on set bits alone, because && skips seen++ for a clear one.
                // With bits 2 and 5 set, n = 0 gives 2, n = 1 gives 5 and n = 2 gives the size.
                for (unsigned long i = 0; i < size; i++)
                    if (ref[i] && seen++ == n) {
                        want = i;
                        break;
                    }
                ASSERT_EQ(orvek::find_nth_bit(m.p(), size, n), want);
            }
        }
    }
}

TEST(FindBit, ExcessBitsAreIgnoredAndEdgesReturnTheSize)
{
    unsigned long w[2] = {0, ~0ul};  // bits 32..63 set, but the map is 32 bits long
    EXPECT_EQ(orvek::find_first_bit(w, 32), 32u);
    // Raising the size to 33 brings bit 32 into the map, so the same word that was ignored above
    // now yields a hit.
    EXPECT_EQ(orvek::find_next_bit(w, 33, 32), 32u);
    EXPECT_EQ(orvek::find_next_bit(w, 33, 33), 33u) << "offset equal to size";
    EXPECT_EQ(orvek::find_last_bit(w, 32), 32u) << "empty map";
    EXPECT_EQ(orvek::find_last_bit(w, 0), 0u);
    // 40 bits take in the low 8 bits of the second word, and all of these are set.
    EXPECT_EQ(orvek::bitmap_weight(w, 40), 8u);
    // a has bits 4 to 7 and 32, b has bits 5, 7 and 32. Hence the first common bit is 5 and the
    // first in a alone is 4. From 8 on a has nothing of its own, since bit 32 is in both.
    unsigned long a[2] = {0x0f0, 0x1}, b[2] = {0x0a0, 0x1};
    EXPECT_EQ(orvek::find_next_and_bit(a, b, 64, 0), 5u);
    EXPECT_EQ(orvek::find_next_andnot_bit(a, b, 64, 0), 4u);
    EXPECT_EQ(orvek::find_next_andnot_bit(a, b, 64, 8), 64u);
    EXPECT_EQ(orvek::find_next_or_bit(a, b, 64, 8), 32u);
    unsigned long c[2] = {0x020, 0};
    // The common bits are 5, 7 and 32; c takes out 5, so number 0 of the rest is 7.
    EXPECT_EQ(orvek::__find_nth_and_andnot_bit(a, b, c, 64, 0), 7u);
    // Bits 4 and 6 are in a but not in b, and number 1 is the second of them.
    EXPECT_EQ(orvek::__find_nth_andnot_bit(a, b, 64, 1), 6u);
}

TEST(FindBit, LittleEndianOrderIsByteWise)
{
    // Bit n of a little-endian bitmap is bit n mod 8 of byte n / 8.
    alignas(4) unsigned char bytes[8] = {};
    for (unsigned n : {0u, 9u, 31u, 32u, 63u})
        bytes[n / 8] |= 1u << (n % 8);
    std::vector<unsigned long> found;
    // Each search starts one past the last hit. After bit 63 the offset is 64, equal to the size,
    // and the returned 64 ends the loop.
    for (unsigned long i = orvek::find_next_bit_le(bytes, 64, 0); i < 64; i = orvek::find_next_bit_le(bytes, 64, i + 1))
        found.push_back(i);
    EXPECT_EQ(found, (std::vector<unsigned long>{0, 9, 31, 32, 63}));
    EXPECT_EQ(orvek::find_first_zero_bit_le(bytes, 64), 1u);
    std::memset(bytes, 0xff, sizeof bytes);
    // Clears bit 32 alone, the lowest bit of byte 4.
    bytes[4] = 0xfe;
    EXPECT_EQ(orvek::find_next_zero_bit_le(bytes, 64, 1), 32u);
    // Here 32 is the size and means that no clear bit was found, while the same number in the
    // check before is a real position.
    EXPECT_EQ(orvek::find_next_zero_bit_le(bytes, 32, 1), 32u);

    unsigned long src[2] = {0x11223344, 0xdeadbeef}, dst[2] = {0, 0x5a5a};
    // 48 bits are one whole word and half of another.
    orvek::bitmap_copy_le(dst, src, 48);
    unsigned char out[4];
    // Reading the result as bytes checks the order in memory: the lowest byte of the value must
    // come first, whatever the host's own order.
    std::memcpy(out, &dst[0], 4);
    EXPECT_EQ(out[0], 0x44);
    EXPECT_EQ(out[3], 0x11);
    EXPECT_EQ(dst[1], 0x5a5au) << "a partial last word is not copied";
}

TEST(FindBit, LittleEndianSearchesMatchAByteModel)
{
    std::mt19937 rng(3);
    for (unsigned size : kSizes) {
        for (int density : {3, 50, 97}) {
            // 16 bytes hold 128 bits, enough for the largest size and some excess after it.
            alignas(4) unsigned char bytes[16] = {};
            Model ref(size);
            for (unsigned i = 0; i < size; i++)
                if (static_cast<int>(rng() % 100) < density) {
                    ref[i] = true;
                    bytes[i / 8] |= 1u << (i % 8);
                }
            // Bits past the size are set, to show that they are ignored.
            for (unsigned i = size; i < 128; i++)
                bytes[i / 8] |= 1u << (i % 8);
            for (unsigned long off = 0; off <= size; off++) {
                ASSERT_EQ(orvek::find_next_bit_le(bytes, size, off), model_next(ref, size, off, true))
                    << "size " << size << " off " << off;
                ASSERT_EQ(orvek::find_next_zero_bit_le(bytes, size, off), model_next(ref, size, off, false))
                    << "size " << size << " off " << off;
            }
            EXPECT_EQ(orvek::find_first_zero_bit_le(bytes, size), model_next(ref, size, 0, false));
        }
    }
}

// One map and one model live through 500 random steps, so each operation meets the fragmented
// state left by the earlier ones. A step finds a free region, allocates a given one or releases
// one.
TEST(Bitmap, RegionsMatchTheModel)
{
    std::mt19937 rng(4);
    const unsigned nbits = 128;
    Map m(nbits);
    Model ref(nbits);
    // The order is the base-2 logarithm of the length: order 3 covers pos to pos + 7.
    auto region_free = [&](unsigned pos, int order) {
        for (unsigned i = pos; i < pos + (1u << order); i++)
            if (ref[i])
                return false;
        return true;
    };
    for (int step = 0; step < 500; step++) {
        int order = static_cast<int>(rng() % 7);  // 1 to 64 bits
        unsigned len = 1u << order;
        if (rng() % 2) {
            int want = -ENOMEM;
            // The model tries multiples of the length from the bottom up, so the lowest free
            // aligned region is the expected one. For order 5 those are 0, 32, 64 and 96.
            for (unsigned pos = 0; pos + len <= nbits; pos += len)
                if (region_free(pos, order)) {
                    want = static_cast<int>(pos);
                    break;
                }
            ASSERT_EQ(orvek::bitmap_find_free_region(m.p(), nbits, order), want);
            // A successful search also marks the region as taken, so the model must follow. After
            // -ENOMEM neither side changes.
            if (want >= 0)
                for (unsigned i = want; i < want + len; i++)
                    ref[i] = true;
        } else {
            // Rounds the position to a multiple of the length: for 8 bits there are 16 slots, from
            // 0 to 120.
            unsigned pos = (rng() % (nbits / len)) * len;
            if (rng() % 2) {
                // A single taken bit makes the whole request busy, and a busy request must leave
                // the map as it was.
                int want = region_free(pos, order) ? 0 : -EBUSY;
                ASSERT_EQ(orvek::bitmap_allocate_region(m.p(), pos, order), want);
                if (!want)
                    for (unsigned i = pos; i < pos + len; i++)
                        ref[i] = true;
            } else {
                // The region may be free, partly taken or taken; releasing it clears the bits in
                // each case.
                orvek::bitmap_release_region(m.p(), pos, order);
                for (unsigned i = pos; i < pos + len; i++)
                    ref[i] = false;
            }
        }
        // Comparing after each step names the first step that went wrong, before later ones can
        // hide it.
        ASSERT_EQ(m.model(), ref) << "step " << step;
        // 128 bits fill four words exactly, so this is the fifth, which a 64-bit region at the top
        // could run into.
        ASSERT_EQ(m.words.back(), 0ul);
    }
}

TEST(FindBit, Clump8)
{
    // Bit 13 is bit 5 of byte 1. The search returns where that byte starts, 8, and stores its
    // value, 0x20.
    unsigned long map[2] = {1ul << 13, 0};
    unsigned long clump = 0;
    EXPECT_EQ(orvek::find_next_clump8(&clump, map, 64, 0), 8u);
    EXPECT_EQ(clump, 0x20u);
    // No byte from bit 16 on has a set bit, so the size comes back.
    EXPECT_EQ(orvek::find_next_clump8(&clump, map, 64, 16), 64u);
}

TEST(Bitmap, SetClearShiftAndLogicAgainstTheModel)
{
    std::mt19937 rng(2);
    for (unsigned size : kSizes) {
        for (unsigned start : kBoundaries) {
            if (start >= size)
                continue;
            // Length 0 must change nothing. The others fill part of a word, a whole word, or cross
            // into the next one, depending on the start.
            for (unsigned len : {0u, 1u, 2u, 31u, 32u, 33u, 64u}) {
                if (start + len > size)
                    continue;
                Model ref = random_model(rng, size, 50);
                Map m(size);
                m.set(ref);
                unsigned long spare = m.words.back();
                orvek::bitmap_set(m.p(), start, len);
                for (unsigned i = start; i < start + len; i++)
                    ref[i] = true;
                ASSERT_EQ(m.model(), ref) << size << " " << start << " " << len;
                // Clears the range that was just set, so each bit in it has to change.
                orvek::bitmap_clear(m.p(), start, len);
                for (unsigned i = start; i < start + len; i++)
                    ref[i] = false;
                ASSERT_EQ(m.model(), ref);
                ASSERT_EQ(m.words.back(), spare);
            }
            // Shifts by every boundary amount.
            Model ref = random_model(rng, size, 50);
            Map m(size), d(size);
            m.set(ref);
            // The start position doubles as the shift distance, and 0 must act as a plain copy.
            orvek::bitmap_shift_right(d.p(), m.p(), start, size);
            Model want(size);
            // A right shift moves bits to lower positions and fills the top with zeros. With size
            // 33 and distance 32, bit 0 takes bit 32 and the rest is clear.
            for (unsigned i = 0; i + start < size; i++)
                want[i] = ref[i + start];
            ASSERT_EQ(d.model(), want) << "right " << size << " by " << start;
            // The target still holds the right shift's result, so a bit that the left shift fails
            // to write would show.
            orvek::bitmap_shift_left(d.p(), m.p(), start, size);
            want.assign(size, false);
            for (unsigned i = start; i < size; i++)
                want[i] = ref[i - start];
            ASSERT_EQ(d.model(), want) << "left " << size << " by " << start;
        }
        Model ra = random_model(rng, size, 50), rb = random_model(rng, size, 50);
        Map a(size), b(size), d(size);
        a.set(ra);
        b.set(rb);
        // The return value tells whether the result has any set bit, checked below against the
        // model's own tally.
        bool any = orvek::bitmap_and(d.p(), a.p(), b.p(), size);
        Model want(size);
        bool want_any = false;
        // The inner assignment fills the model while its value feeds the tally.
        for (unsigned i = 0; i < size; i++)
            want_any |= (want[i] = ra[i] && rb[i]);
        EXPECT_EQ(d.model(), want);
        EXPECT_EQ(any, want_any);
        EXPECT_EQ(orvek::bitmap_intersects(a.p(), b.p(), size), want_any);
        // Relies on d still holding the intersection, so it must come before bitmap_andnot
        // overwrites d.
        EXPECT_TRUE(orvek::bitmap_subset(d.p(), a.p(), size));
        EXPECT_EQ(orvek::__bitmap_weight_and(a.p(), b.p(), size), std::count(want.begin(), want.end(), true));
        orvek::bitmap_andnot(d.p(), a.p(), b.p(), size);
        for (unsigned i = 0; i < size; i++)
            want[i] = ra[i] && !rb[i];
        EXPECT_EQ(d.model(), want);
        EXPECT_TRUE(orvek::bitmap_equal(a.p(), a.p(), size));
    }
}

TEST(Bitmap, EqualAndAndIgnoreExcessBits)
{
    // The two words agree in bits 0 to 7 and differ from bit 8 on, so 8 bits compare equal and 9
    // do not.
    unsigned long a[1] = {0xffffff01}, b[1] = {0x01}, d[1];
    EXPECT_TRUE(orvek::bitmap_equal(a, b, 8));
    EXPECT_FALSE(orvek::bitmap_equal(a, b, 9));
    unsigned long z[1] = {0xffffff00};
    // The full words share bits 8 to 31, but within the 8-bit map there is no common bit, so the
    // answer is false.
    EXPECT_FALSE(orvek::bitmap_and(d, a, z, 8));
    EXPECT_EQ(d[0], 0ul) << "excess bits of the result are cleared";
}

TEST(Bitmap, CutRemovesBitsAndFillsZeros)
{
    Map m(70);
    Model ref(70);
    for (unsigned i : {0u, 5u, 31u, 32u, 40u, 69u})
        ref[i] = true;
    m.set(ref);
    Map d(70);
    // Removes the 27 bits from 5 to 31 and moves the rest down by 27. Bit 0 stays, 5 and 31
    // vanish, and 32, 40 and 69 become 5, 13 and 42.
    orvek::bitmap_cut(d.p(), m.p(), 5, 27, 70);
    // The top 27 positions, 43 to 69, have no source bit and must be zero.
    Model want(70);
    for (unsigned i = 0; i < 70; i++)
        want[i] = i < 5 ? ref[i] : (i + 27 < 70 ? ref[i + 27] : false);
    EXPECT_EQ(d.model(), want);
}

TEST(Bitmap, CutFillsTheTopWithZerosWhateverLiesAboveNbits)
{
    // The source's last word has every bit above nbits set; none of them
    // may move down into the map or stay in the result's excess bits.
    for (unsigned nbits : {40u, 70u}) {
        // A cut of 33 moves the bits by more than a whole word, the smaller ones by less.
        for (unsigned cut : {1u, 5u, 33u}) {
            Map m(nbits);
            Model ref(nbits);
            for (unsigned i = 0; i < nbits; i += 3)
                ref[i] = true;
            m.set(ref);
            const unsigned last = orvek::BITS_TO_LONGS(nbits) - 1;
            // Works because neither size is a multiple of 32; there the shift would be 0 and the
            // line would fill the whole last word of the map.
            m.words[last] |= ~0ul << (nbits % 32);
            // Starting from ones shows that the zeros at the top were really written.
            Map d(nbits, ~0ul);
            orvek::bitmap_cut(d.p(), m.p(), 2, cut, nbits);
            Model want(nbits);
            // With 40 bits and a cut of 33, positions 2 to 6 take bits 35 to 39 and everything
            // from 7 up is zero.
            for (unsigned i = 0; i < nbits; i++)
                want[i] = i < 2 ? ref[i] : (i + cut < nbits ? ref[i + cut] : false);
            EXPECT_EQ(d.model(), want) << nbits << " bits, cut " << cut;
            EXPECT_EQ(d.words[last] & (~0ul << (nbits % 32)), 0ul) << nbits << " bits, cut " << cut;
            EXPECT_EQ(d.words[last + 1], ~0ul) << "the word past the map is untouched";
        }
    }
}

TEST(Bitmap, RegionsTryOnlyAlignedPositions)
{
    unsigned long map[1] = {0x1};
    // Order 3 means 8 bits, so in 20 bits the candidates are 0 and 8. Bit 0 blocks the first,
    // though 1 to 8 would be free.
    EXPECT_EQ(orvek::bitmap_find_free_region(map, 20, 3), 8);
    EXPECT_EQ(map[0], 0x1ul | 0xff00ul);
    EXPECT_EQ(orvek::bitmap_find_free_region(map, 20, 3), -ENOMEM) << "16..23 does not fit in 20 bits";
    EXPECT_EQ(orvek::bitmap_allocate_region(map, 8, 2), -EBUSY);
    // Released with the order it was taken with, which frees all of 8 to 15 and lets the smaller
    // request for 8 to 11 succeed.
    orvek::bitmap_release_region(map, 8, 3);
    EXPECT_EQ(orvek::bitmap_allocate_region(map, 8, 2), 0);
    EXPECT_EQ(map[0], 0xf01ul);
    unsigned long big[4] = {0, 0, 0, 0};
    // Order 6 is 64 bits, two whole words: position 64 fills words 2 and 3 and leaves the lower
    // two free for the last check.
    EXPECT_EQ(orvek::bitmap_allocate_region(big, 64, 6), 0);
    EXPECT_EQ(big[1], 0ul);
    EXPECT_EQ(big[2], ~0ul);
    EXPECT_EQ(big[3], ~0ul);
    EXPECT_EQ(orvek::bitmap_find_free_region(big, 128, 6), 0);
}

TEST(Bitmap, ZeroAreaSearchHonoursAlignment)
{
    unsigned long map[2] = {0x0000000f, 0};
    EXPECT_EQ(orvek::bitmap_find_next_zero_area(map, 64, 0, 4, 0), 4u);
    // The mask 7 asks for a multiple of 8, which passes over the free bits 4 to 7.
    EXPECT_EQ(orvek::bitmap_find_next_zero_area(map, 64, 0, 4, 7), 8u);
    // The offset is added before the alignment is judged: 7 + 1 is a multiple of 8, so 7 is
    // accepted.
    EXPECT_EQ(orvek::bitmap_find_next_zero_area_off(map, 64, 0, 4, 7, 1), 7u);
    // Leaves a gap of 4 bits at 4 to 7, too short for 5, so the area starts in the second word.
    map[0] = 0xffffff0f;
    EXPECT_EQ(orvek::bitmap_find_next_zero_area(map, 64, 0, 5, 0), 32u);
    // Failure gives a value above the size, not the size itself as in the bit searches, so a
    // caller has to test for greater.
    EXPECT_GT(orvek::bitmap_find_next_zero_area(map, 64, 0, 33, 0), 64u) << "no room";
}

TEST(Bitmap, Remap)
{
    // The old map has bits 4 to 7, the new one bits 0 and 8, and the source bits 0, 5 and 7.
    unsigned long oldm[1] = {0x0f0}, newm[1] = {0x101}, src[1] = {0x0a0 | 0x1}, dst[1] = {0};
    // Bit 5 is the second set bit of the old map, so its ordinal is 1; position 3 is not set and
    // has none.
    EXPECT_EQ(orvek::bitmap_pos_to_ord(oldm, 5, 32), 1);
    EXPECT_EQ(orvek::bitmap_pos_to_ord(oldm, 3, 32), -1);
    // Ordinal 1 in the old map goes to ordinal 1 in the new one, bit 8. Bit 6 has ordinal 2, and 2
    // mod 2 brings it to bit 0.
    EXPECT_EQ(orvek::bitmap_bitremap(5, oldm, newm, 32), 8);
    EXPECT_EQ(orvek::bitmap_bitremap(6, oldm, newm, 32), 0) << "n mod weight";
    EXPECT_EQ(orvek::bitmap_bitremap(0, oldm, newm, 32), 0) << "not in old: unchanged";
    // Bits 5 and 7 have ordinals 1 and 3, and both land on bit 8, so three source bits give two.
    orvek::bitmap_remap(dst, src, oldm, newm, 32);
    EXPECT_EQ(dst[0], 0x101ul);
    orvek::bitmap_remap(src, src, oldm, newm, 32);
    EXPECT_EQ(src[0], 0x0a1ul) << "dst equal to src is left unchanged";
}

TEST(Bitmap, Arr64Conversions)
{
    // 72 bits are one full 64-bit element and 8 bits of the next. The low half of an element goes
    // to the lower word.
    orvek::u64 in[2] = {0x1122334455667788ull, 0xffffffffffffffffull};
    unsigned long map[4] = {~0ul, ~0ul, ~0ul, ~0ul};
    orvek::bitmap_from_arr64(map, in, 72);
    EXPECT_EQ(map[0], 0x55667788ul);
    EXPECT_EQ(map[1], 0x11223344ul);
    EXPECT_EQ(map[2], 0xfful);
    EXPECT_EQ(map[3], ~0ul) << "not written";
    orvek::u64 out[2] = {0, 0};
    // Dirties the excess bits, so that the 0xff expected in out[1] proves they are masked on the
    // way out.
    map[2] = ~0ul;
    orvek::bitmap_to_arr64(out, map, 72);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], 0xffull);
}

TEST(Bitmap, Memweight)
{
    // Byte k holds k set bits for 1 to 7, so an unaligned start or a wrong end changes the sum.
    alignas(4) unsigned char buf[12] = {0xff, 0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f, 0xff, 0, 0, 0};
    EXPECT_EQ(orvek::memweight(buf + 1, 7), 1u + 2 + 3 + 4 + 5 + 6 + 7);
    EXPECT_EQ(orvek::memweight(buf, 9), 8u + 28 + 8);
    EXPECT_EQ(orvek::memweight(buf, 0), 0u);
    EXPECT_EQ(orvek::__sw_hweight64(0x8000000000000001ull), 2u);
    EXPECT_EQ(orvek::__sw_hweight16(0xffff), 16u);
    EXPECT_EQ(orvek::__sw_hweight8(0x81), 2u);
}

TEST(Bitmap, AllocationIsWholeWords)
{
    unsigned long* m = orvek::bitmap_zalloc(33, orvek::GFP_KERNEL);
    ASSERT_NE(m, nullptr);
    // 33 bits need two words, and both must be allocated and zeroed for this read to be valid.
    EXPECT_EQ(m[0] | m[1], 0ul);
    orvek::bitmap_free(m);
}

// ---- text forms --------------------------------------------------------------

std::string list_of(const unsigned long* map, int nbits)
{
    char buf[256];
    int n = orvek::bitmap_print_list_to_buf(buf, map, nbits, 0, sizeof buf);
    return std::string(buf, n > 0 ? n - 1 : 0);  // the NUL is part of the copy
}

TEST(BitmapText, ListRoundTrips)
{
    // These texts are already in the printer's own form, with runs joined and in rising order, so
    // printing must give them back with a newline added.
    for (const char* text : {"0-3,8,16-31", "0", "63", "0-63", "1,3,5,32-33,62", "31-32"}) {
        unsigned long map[2];
        ASSERT_EQ(orvek::bitmap_parselist(text, map, 64), 0) << text;
        EXPECT_EQ(list_of(map, 64), std::string(text) + "\n");
    }
    unsigned long map[2];
    ASSERT_EQ(orvek::bitmap_parselist("0-3,8,16-31", map, 64), 0);
    // 0-3 gives 0xf, 8 gives 0x100 and 16-31 gives the upper half.
    EXPECT_EQ(map[0], 0xffff010ful);
    EXPECT_EQ(map[1], 0ul);
}

// Failing cases leave the words empty, so just the error code is checked and the map's contents
// after a failure stay open.
struct ListCase {
    const char* text;
    int nbits;
    int result;
    std::vector<unsigned long> words;
};

TEST(BitmapText, ListParsingCases)
{
    // A newline ends the text. In 0-15:2/4 the first 2 of each 4 bits are set, giving 0x3333, and
    // N is the last bit, 39 of 40. A number too big for 32 bits overflows, while 32 is merely out
    // of range. The literals with \xa0 are split because the escape would otherwise swallow the
    // digit after it.
    const ListCase cases[] = {
        {"", 32, 0, {0}},
        {"\n", 32, 0, {0}},
        {" 1 , 2\n9", 32, 0, {0x6}},
        {"1,\n2", 32, 0, {0x2}},
        {" \n5", 32, 0, {0}},
        {"1\xa0" "2", 32, 0, {0x6}},
        {"0-15:2/4", 32, 0, {0x3333}},
        {"0-15:2/4\n20", 32, 0, {0x3333}},
        {"all:1/2\n3", 32, 0, {0x55555555}},
        {"N", 40, 0, {0, 0x80}},
        {"all:1/2", 32, 0, {0x55555555}},
        {"ALL", 33, 0, {~0ul, 1}},
        {"3-1", 32, -EINVAL, {}},
        {"0-64", 64, -ERANGE, {}},
        {"0-7:0/4", 32, 0, {0}},
        {"1-7:5/4", 32, -EINVAL, {}},
        {"1-7:2/0", 32, -EINVAL, {}},
        {"1-", 32, -EINVAL, {}},
        {"1x", 32, -EINVAL, {}},
        {"1-3:2", 32, -EINVAL, {}},
        {"4294967296", 32, -EOVERFLOW, {}},
        {"32", 32, -ERANGE, {}},
    };
    for (const auto& c : cases) {
        // Starting from ones shows whether a successful parse also clears the bits it does not
        // set.
        unsigned long map[2] = {~0ul, ~0ul};
        EXPECT_EQ(orvek::bitmap_parselist(c.text, map, c.nbits), c.result) << '"' << c.text << '"';
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(map[i], c.words[i]) << '"' << c.text << "\" word " << i;
    }
    unsigned long map[1];
    EXPECT_EQ(orvek::bitmap_parselist(nullptr, map, 32), 0);
}

TEST(BitmapText, MaskParsingCases)
{
    // Groups run from the highest word to the lowest, so the last one lands in word 0. Ten digits
    // in one group overflow even when the value is 1, and 1ff needs bit 8, which an 8-bit map
    // lacks.
    struct {
        const char* text;
        int nbits;
        int result;
        std::vector<unsigned long> words;
    } const cases[] = {
        {"ff,0000ff00", 64, 0, {0xff00, 0xff}},
        {"1,00000000", 32, -EOVERFLOW, {}},
        {"0000000001", 64, -EOVERFLOW, {}},
        {"f", 8, 0, {0xf}},
        {"1ff", 8, -EOVERFLOW, {}},
        {"fg", 32, -EINVAL, {}},
        {"x12345678", 64, -EINVAL, {}},
        {"", 64, 0, {0, 0}},
        {"  abc ,\n", 64, 0, {0xabc, 0}},
        {"ff\xa0", 32, 0, {0xff}},
        {"1\xa0" "ff", 64, 0, {0xff, 0x1}},
    };
    for (const auto& c : cases) {
        unsigned long map[2] = {~0ul, ~0ul};
        // 100 is longer than any of the texts, so the terminating NUL has to end the parse.
        EXPECT_EQ(orvek::bitmap_parse(c.text, 100, map, c.nbits), c.result) << '"' << c.text << '"';
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(map[i], c.words[i]) << '"' << c.text << "\" word " << i;
    }
    unsigned long map[1] = {~0ul};
    EXPECT_EQ(orvek::bitmap_parse("12ff", 2, map, 32), 0) << "length limits the text";
    EXPECT_EQ(map[0], 0x12ul);
}

TEST(BitmapText, MaskPrinting)
{
    unsigned long map[2] = {(1ul << 0), (1ul << 3)};  // bits 0 and 35
    char buf[64];
    // The top group covers the 8 bits left over from 40 and so has two digits, while the full word
    // has eight. The count includes the NUL.
    int n = orvek::bitmap_print_bitmask_to_buf(buf, map, 40, 0, sizeof buf);
    EXPECT_EQ(std::string(buf, n), std::string("08,00000001\n") + '\0');
    unsigned long all[1] = {~0ul};
    n = orvek::bitmap_print_bitmask_to_buf(buf, all, 32, 0, sizeof buf);
    EXPECT_STREQ(buf, "ffffffff\n");
    // An empty map prints as a lone newline, and the NUL makes the count 2.
    n = orvek::bitmap_print_list_to_buf(buf, all, 0, 0, sizeof buf);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(buf, "\n");
    // The text round-trips through the parser.
    unsigned long back[2];
    ASSERT_EQ(orvek::bitmap_parse("08,00000001", 100, back, 40), 0);
    EXPECT_EQ(back[0], map[0]);
    EXPECT_EQ(back[1], map[1]);
}

TEST(BitmapText, PrintToBufReadsAWindow)
{
    unsigned long map[1] = {0x27};  // 0-2,5
    char buf[8] = {};
    // The whole output is 7 bytes, newline and NUL included. Three bytes from offset 2 are "2,5"
    // with no terminator added, and offset 7 is the end.
    EXPECT_EQ(orvek::bitmap_print_list_to_buf(buf, map, 32, 2, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "2,5");
    EXPECT_EQ(orvek::bitmap_print_list_to_buf(buf, map, 32, 5, 8), 2);  // "\n" and the NUL
    EXPECT_EQ(orvek::bitmap_print_list_to_buf(buf, map, 32, 7, 8), 0);

    // The page alignment matters, since the printer takes its room from the distance to the end of
    // the page.
    alignas(4096) static char page[4096];
    // Unlike the windowed printers, this count leaves out the NUL: five characters and the
    // newline.
    EXPECT_EQ(orvek::bitmap_print_to_pagebuf(true, page, map, 32), 6);
    EXPECT_STREQ(page, "0-2,5\n");
    // Near the end of the page the text is cut to what fits.
    EXPECT_EQ(orvek::bitmap_print_to_pagebuf(false, page + 4093, map, 32), 2);
    EXPECT_STREQ(page + 4093, "00");
}

}  // namespace
