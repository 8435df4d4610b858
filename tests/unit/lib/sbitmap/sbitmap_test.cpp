// Scalable bitmaps: the geometry, hint and search rules callers rely on, as a
// table of cases, and a randomised check of every allocation and free
// operation against a plain bit-set model.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/sbitmap.h>
#include <orvek/seq_file.h>

namespace {

using namespace orvek;

// A bitmap queue freed with the fixture.
struct queue {
    sbitmap_queue q{};
    // The initialiser passes &q to the init call, so this member must stay declared after q:
    // members are built in declaration order, and in the other order q{} would wipe the queue just
    // set up.
    int rc;
    queue(unsigned depth, int shift = -1, bool round_robin = false)
        : rc(sbitmap_queue_init_node(&q, depth, shift, round_robin, GFP_KERNEL, -1))
    {
    }
    ~queue()
    {
        // A refused geometry leaves rc non-zero and no queue to release.
        if (rc == 0)
            sbitmap_queue_free(&q);
    }
    sbitmap* sb() { return &q.sb; }
    // The reference goes straight into the map's storage, so a test can plant a hint as well as
    // read it. A queue of depth 0 has a null alloc_hint and must not be asked for one.
    u32& hint() { return *q.sb.alloc_hint; }
};

std::string dump(void (*show)(sbitmap*, seq_file*), sbitmap* sb)
{
    static char buf[4096];
    // Zeroing the record makes count start at 0; afterwards count gives the length of the text, so
    // the result doesn't depend on a terminator in the buffer.
    seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    show(sb, &m);
    return std::string(buf, m.count);
}

TEST(Sbitmap, GeometryFollowsTheDepth)
{
    struct row {
        unsigned depth;
        int shift;
        int rc;
        unsigned want_shift, map_nr, last_word_depth, wake_batch;
    };
    // A shift of -1 lets the library choose. For depth 100 it picks 4, so words hold 16 bits, 100
    // bits need 7 words and the last one keeps 100 - 96 = 4. The wake batches match depth / 8 held
    // between 1 and 8: 100 / 8 = 12 becomes 8, and 7 / 8 = 0 becomes 1.
    const row rows[] = {
        {0, -1, 0, 5, 0, 0, 1},      // no map, one-bit wake batch
        {1, -1, 0, 5, 1, 1, 1},      // below 4 bits: one 32-bit word
        {3, -1, 0, 5, 1, 3, 1},
        {5, -1, 0, 0, 5, 1, 1},      // one bit per word
        {7, -1, 0, 0, 7, 1, 1},
        {16, -1, 0, 2, 4, 4, 2},
        {32, -1, 0, 3, 4, 8, 4},
        {64, -1, 0, 4, 4, 16, 8},
        {100, -1, 0, 4, 7, 4, 8},    // 4 << 5 > 100, 4 << 4 <= 100
        {127, -1, 0, 4, 8, 15, 8},
        {128, -1, 0, 5, 4, 32, 8},   // 32-bit words from 128 bits up
        {300, -1, 0, 5, 10, 12, 8},
        {64, 5, 0, 5, 2, 32, 8},     // an explicit shift is kept
        {64, 0, 0, 0, 64, 1, 8},
        {64, 6, -EINVAL, 0, 0, 0, 0},  // 64-bit words are refused
        {64, 40, -EINVAL, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "depth " << r.depth << " shift " << r.shift);
        queue s(r.depth, r.shift);
        ASSERT_EQ(s.rc, r.rc);
        if (r.rc)
            continue;
        EXPECT_EQ(s.q.sb.shift, r.want_shift);
        EXPECT_EQ(s.q.sb.map_nr, r.map_nr);
        EXPECT_EQ(s.q.wake_batch, r.wake_batch);
        EXPECT_EQ(s.q.min_shallow_depth, 0xFFFFFFFFu);
        // Depth 0 has to leave the loop here: below, map_nr - 1 would wrap around and hint() would
        // follow a null pointer.
        if (r.depth == 0) {
            EXPECT_EQ(s.q.sb.map, nullptr);
            EXPECT_EQ(s.q.sb.alloc_hint, nullptr);
            EXPECT_EQ(__sbitmap_queue_get(&s.q), -1);
            EXPECT_EQ(sbitmap_weight(s.sb()), 0u);
            continue;
        }
        EXPECT_EQ(__map_depth(s.sb(), r.map_nr - 1), r.last_word_depth);
        // The starting hint is checked for range, not value, so the cases below that expect a
        // particular bit from a first-fit map write the hint first.
        EXPECT_LT(s.hint(), r.depth);
    }
}

// Fills every bit of word `index` (one word of a non-round-robin map).
void fill_word(sbitmap* sb, unsigned index)
{
    // Going by __map_depth keeps a short last word from being overrun. With 16-bit words, index 2
    // sets bits 32 to 47.
    for (unsigned b = 0; b < __map_depth(sb, index); ++b)
        sbitmap_set_bit(sb, (index << sb->shift) + b);
}

// The cases are lambdas without captures, which convert to plain function pointers, so they share
// no state and build their own maps. A failed ASSERT inside one returns from that case alone, and
// the loop goes on to the next.
struct edge_case {
    const char* name;
    void (*run)();
};

const edge_case edge_cases[] = {
    {"the hint chooses only the word of a first-fit map",
     [] {
         queue s(100);
         ASSERT_EQ(s.q.sb.shift, 4u);
         // Bit 40 lies in word 2 (40 >> 4), whose lowest free bit is 32. As 32 is not the hinted
         // bit, the hint stays at 40.
         s.hint() = 40;
         EXPECT_EQ(__sbitmap_queue_get(&s.q), 32);
         EXPECT_EQ(s.hint(), 40u);
         // Taking the hinted bit itself moves the hint on.
         s.hint() = 33;
         EXPECT_EQ(__sbitmap_queue_get(&s.q), 33);
         EXPECT_EQ(s.hint(), 34u);
     }},
    {"round robin continues after the last bit and wraps before depth - 1",
     [] {
         // Ten bits give shift 1, since 4 << 1 fits in 10 and 4 << 2 does not: five words of two
         // bits.
         queue s(10, -1, true);
         EXPECT_EQ(s.hint(), 0u);
         for (int want = 0; want <= 8; ++want)
             EXPECT_EQ(__sbitmap_queue_get(&s.q), want);
         EXPECT_EQ(s.hint(), 0u);  // after bit depth - 2, not depth - 1
         // From hint 0 the search passes the full words 0 to 3 and finds bit 9 in the last one, so
         // the early wrap does not lose the last bit.
         EXPECT_EQ(__sbitmap_queue_get(&s.q), 9);
         EXPECT_EQ(__sbitmap_queue_get(&s.q), -1);
         EXPECT_EQ(s.hint(), 0u);  // a failed search restarts at 0
     }},
    {"a freed bit stays parked until its own word is found full",
     [] {
         queue s(64);  // 16 bits per word
         fill_word(s.sb(), 0);
         sbitmap_queue_clear(&s.q, 5, 0);
         EXPECT_EQ(s.q.sb.map[0].cleared, 1u << 5);
         // The parked bit is still set in the word itself, so the weight has to subtract it: 16
         // set less 1 cleared.
         EXPECT_EQ(sbitmap_weight(s.sb()), 15u);
         // A search starting in word 1 takes bits there first.
         s.hint() = 16;
         EXPECT_EQ(__sbitmap_queue_get(&s.q), 16);
         EXPECT_EQ(s.q.sb.map[0].cleared, 1u << 5);
         // A search of word 0 finds it full, folds and finds bit 5.
         s.hint() = 0;
         EXPECT_EQ(__sbitmap_queue_get(&s.q), 5);
         EXPECT_EQ(s.q.sb.map[0].cleared, 0u);
         // Sixteen bits in word 0, full again, and bit 16 in word 1.
         EXPECT_EQ(sbitmap_weight(s.sb()), 17u);
     }},
    {"the free hint points at the freed bit unless round robin",
     [] {
         queue s(64);
         sbitmap_set_bit(s.sb(), 20);
         sbitmap_queue_clear(&s.q, 20, 0);
         EXPECT_EQ(s.hint(), 20u);
         queue r(64, -1, true);
         sbitmap_set_bit(r.sb(), 20);
         sbitmap_queue_clear(&r.q, 20, 0);
         // The hint of a round-robin map starts at 0 and setting a bit directly does not move it,
         // so 0 here means the free left it alone.
         EXPECT_EQ(r.hint(), 0u);
     }},
    {"wake batches follow the depth, the shallow limit and the users",
     [] {
         struct {
             unsigned depth, wake_batch;
         } rows[] = {{64, 8}, {16, 2}, {7, 1}, {8, 1}, {1000, 8}};
         for (auto r : rows) {
             queue s(r.depth);
             EXPECT_EQ(s.q.wake_batch, r.wake_batch) << r.depth;
         }
         queue s(64);
         // Three users share 64 bits, rounded up to 22 each, and 22 / 8 gives a batch of 2.
         sbitmap_queue_recalculate_wake_batch(&s.q, 3);  // share 22
         EXPECT_EQ(s.q.wake_batch, 2u);
         sbitmap_queue_recalculate_wake_batch(&s.q, 1);
         EXPECT_EQ(s.q.wake_batch, 8u);
         // Two usable bits of each 16-bit word: 8 usable bits.
         sbitmap_queue_min_shallow_depth(&s.q, 2);
         EXPECT_EQ(s.q.wake_batch, 1u);
         // Resizing keeps the 16-bit words, so 40 bits span three of them. A queue created with
         // depth 40 would get 8-bit words instead.
         sbitmap_queue_resize(&s.q, 40);
         EXPECT_EQ(s.q.sb.depth, 40u);
         EXPECT_EQ(s.q.sb.map_nr, 3u);
     }},
    {"a wake-up without registered waiters counts nothing",
     [] {
         queue s(16);
         // Five completions exceed the batch of 2 for this depth, so the zeros below come from the
         // lack of waiters and not from an unfinished batch.
         sbitmap_queue_wake_up(&s.q, 5);
         EXPECT_EQ(atomic_read(&s.q.completion_cnt), 0);
         EXPECT_EQ(atomic_read(&s.q.wakeup_cnt), 0);
     }},
    {"a batch counts only the bits it took inside the run",
     [] {
         queue s(64);  // 16 bits per word
         s.hint() = 16;
         for (unsigned b : {16u, 17u, 19u})
             sbitmap_set_bit(s.sb(), b);
         unsigned offset = 0;
         unsigned long got = __sbitmap_queue_get_batch(&s.q, 4, &offset);
         // The first free bit is 18, so the run covers 18 to 21. Bit 19 was already taken, which
         // leaves a hole at position 1 of the mask; the caller owns 18, 20 and 21.
         EXPECT_EQ(got, 0b1101ul);
         EXPECT_EQ(offset, 18u);
         EXPECT_EQ(s.q.sb.map[1].word, 0x3fu);
         // A run that does not fit the rest of a word moves to the next word.
         fill_word(s.sb(), 2);
         // Writing the word directly frees bit 46 without parking it in the cleared mask. It is
         // the first free bit of word 2, but a run of 4 from position 14 would end past 16.
         s.q.sb.map[2].word &= ~(1u << 14);
         s.hint() = 32;
         got = __sbitmap_queue_get_batch(&s.q, 4, &offset);
         EXPECT_EQ(got, 0xful);
         EXPECT_EQ(offset, 48u);
         // A round-robin map never hands out batches.
         queue r(64, -1, true);
         EXPECT_EQ(__sbitmap_queue_get_batch(&r.q, 2, &offset), 0ul);
     }},
    {"a batch free clears the bits at once, word by word",
     [] {
         queue s(64);
         for (unsigned b : {3u, 4u, 20u, 21u, 40u})
             sbitmap_set_bit(s.sb(), b);
         // The call subtracts the offset from each tag, so these name bits 3, 4, 20, 21 and 40,
         // spread over words 0, 1 and 2.
         const int tags[] = {7, 8, 24, 25, 44};  // offset 4
         sbitmap_queue_clear_batch(&s.q, 4, tags, 5);
         for (unsigned i = 0; i < s.q.sb.map_nr; ++i) {
             EXPECT_EQ(s.q.sb.map[i].word, 0u);
             EXPECT_EQ(s.q.sb.map[i].cleared, 0u);
         }
         // The hint ends on the last bit of the list.
         EXPECT_EQ(s.hint(), 40u);
     }},
    {"a shallow search takes only the low bits of each word",
     [] {
         queue s(64);
         // Announcing the limit before the first shallow search sizes the wake batch for the bits
         // such searches can use.
         sbitmap_queue_min_shallow_depth(&s.q, 2);
         std::set<int> got;
         for (int i = 0; i < 8; ++i)
             got.insert(sbitmap_queue_get_shallow(&s.q, 2));
         // Results are compared as a set because the starting hint, and with it the order of the
         // words, is not fixed.
         EXPECT_EQ(got, (std::set<int>{0, 1, 16, 17, 32, 33, 48, 49}));
         EXPECT_EQ(sbitmap_queue_get_shallow(&s.q, 2), -1);
         // A plain search still succeeds, since 14 bits of each word lie above the shallow limit.
         EXPECT_GE(__sbitmap_queue_get(&s.q), 0);
     }},
    {"the bitmap dump packs allocated bits into bytes",
     [] {
         queue s(12);
         for (unsigned b = 0; b < 4; ++b)
             sbitmap_set_bit(s.sb(), b);
         // Depth 12 gives two-bit words, so the byte 0f is put together from two of them, and 12
         // bits round up to two bytes.
         EXPECT_EQ(dump(sbitmap_bitmap_show, s.sb()), "00000000: 0f00\n");
         queue e(12);
         EXPECT_EQ(dump(sbitmap_bitmap_show, e.sb()), "00000000: 0000\n");
         // 300 bits take 38 bytes, hence rows of 16, 16 and 6. Bit 299 is bit 3 of byte 37, shown
         // as 08.
         queue big(300);
         sbitmap_set_bit(big.sb(), 0);
         sbitmap_set_bit(big.sb(), 299);
         sbitmap_set_bit(big.sb(), 136);  // byte 17
         sbitmap_set_bit(big.sb(), 137);
         sbitmap_queue_clear(&big.q, 137, 0);  // deferred: shown free
         EXPECT_EQ(dump(sbitmap_bitmap_show, big.sb()),
                   "00000000: 0100 0000 0000 0000 0000 0000 0000 0000\n"
                   "00000010: 0001 0000 0000 0000 0000 0000 0000 0000\n"
                   "00000020: 0000 0000 0008\n");
     }},
    {"the queue dump lists the counters and every wait queue",
     [] {
         queue s(64);
         s.hint() = 7;
         sbitmap_set_bit(s.sb(), 1);
         sbitmap_set_bit(s.sb(), 2);
         sbitmap_queue_clear(&s.q, 2, 0);
         // The free moved the hint to 2, so it is set again for a predictable dump.
         s.hint() = 7;
         sbq_wait w;
         sbq_wait_init(&w);
         sbitmap_add_wait_queue(&s.q, &s.q.ws[3], &w);
         std::string text;
         {
             // The helper dump() takes functions that show an sbitmap, while this one shows a
             // whole queue, so the buffer is set up by hand.
             static char buf[4096];
             seq_file m{};
             m.buf = buf;
             m.size = sizeof buf;
             sbitmap_queue_show(&s.q, &m);
             text.assign(buf, m.count);
         }
         sbitmap_del_wait_queue(&w);
         // Bit 2 is parked, so it counts under cleared and not under busy. The last figure is the
         // untouched all-ones shallow limit in decimal.
         EXPECT_EQ(text,
                   "depth=64\nbusy=1\ncleared=1\nbits_per_word=16\nmap_nr=4\n"
                   "alloc_hint={7}\nwake_batch=8\nwake_index=0\nws_active=1\nws={\n"
                   "\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=active},\n"
                   "\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
                   "}\nround_robin=0\nmin_shallow_depth=4294967295\n");
         EXPECT_EQ(atomic_read(&s.q.ws_active), 0);
     }},
    {"the set-bit walk starts anywhere and wraps once",
     [] {
         queue s(40);  // 8 bits per word
         for (unsigned b : {1u, 9u, 17u, 30u, 39u})
             sbitmap_set_bit(s.sb(), b);
         sbitmap_queue_clear(&s.q, 30, 0);
         std::vector<unsigned> seen;
         auto collect = [](sbitmap*, unsigned bit, void* data) {
             static_cast<std::vector<unsigned>*>(data)->push_back(bit);
             return true;
         };
         // Bit 12 is position 4 of word 1. Bit 9 is in the same word but below the start, so it
         // comes last, after the wrap; the parked bit 30 is skipped.
         __sbitmap_for_each_set(s.sb(), 12, collect, &seen);
         EXPECT_EQ(seen, (std::vector<unsigned>{17, 39, 1, 9}));
         seen.clear();
         // A start past the depth falls back to bit 0.
         __sbitmap_for_each_set(s.sb(), 500, collect, &seen);
         EXPECT_EQ(seen, (std::vector<unsigned>{1, 9, 17, 39}));
         seen.clear();
         // Returning false ends the walk, here once two bits have been collected.
         auto first_two = [](sbitmap*, unsigned bit, void* data) {
             auto* v = static_cast<std::vector<unsigned>*>(data);
             v->push_back(bit);
             return v->size() < 2;
         };
         sbitmap_for_each_set(s.sb(), first_two, &seen);
         EXPECT_EQ(seen, (std::vector<unsigned>{1, 9}));
     }},
    {"a bitmap without hints refuses to search",
     [] {
         sbitmap sb{};
         ASSERT_EQ(sbitmap_init_node(&sb, 32, -1, GFP_KERNEL, -1, false, false), 0);
         EXPECT_EQ(sb.alloc_hint, nullptr);
         // All 32 bits are free, so the refusal comes from the missing hint alone.
         EXPECT_EQ(sbitmap_get(&sb), -1);
         EXPECT_EQ(sbitmap_get_shallow(&sb, 4), -1);
         sbitmap_set_bit(&sb, 31);
         EXPECT_TRUE(sbitmap_any_bit_set(&sb));
         EXPECT_TRUE(sbitmap_test_bit(&sb, 31));
         sbitmap_deferred_clear_bit(&sb, 31);
         EXPECT_FALSE(sbitmap_any_bit_set(&sb));
         EXPECT_EQ(dump(sbitmap_show, &sb), "depth=32\nbusy=0\ncleared=1\nbits_per_word=8\nmap_nr=4\n");
         sbitmap_resize(&sb, 20);
         // Word 3 is outside the new map_nr, but its storage remains. It reads 0 because the
         // resize folded the parked bit 31 into the word before shrinking.
         EXPECT_EQ(sb.map[3].word, 0u);
         EXPECT_EQ(sb.map_nr, 3u);
         sbitmap_free(&sb);
         EXPECT_EQ(sb.map, nullptr);
     }},
};

TEST(Sbitmap, EdgeCases)
{
    for (const edge_case& c : edge_cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// ---- Model check --------------------------------------------------------------

// Everything allocated, whatever the depth now is; deferred frees count as free.
struct model {
    // Shrinking does not drop bits past the new depth from this set: their owners still hold them,
    // and they come back into range if the depth grows again.
    std::set<unsigned> held;
    unsigned depth;
    unsigned creation_depth;
};

// Runs one operation at a time on the real queue, applies the same change to the model, and
// compares the outcome. The queue, model and generator are held by reference and must outlive the
// checker.
class checker {
public:
    checker(queue& s, model& m, std::mt19937& rng) : s_(s), m_(m), rng_(rng) {}

    void take(int nr, const char* how)
    {
        SCOPED_TRACE(how);
        if (nr < 0)
            return;
        ASSERT_LT(unsigned(nr), m_.depth);
        // Inserting a bit already in the set reports false, which is how a double grant shows up.
        // A failed ASSERT leaves take() only, so the test loop has to look for fatal failures
        // itself.
        ASSERT_TRUE(m_.held.insert(unsigned(nr)).second) << "bit " << nr << " handed out twice";
    }

    // Whether a free bit exists that a search of this kind must find.
    bool free_bit_for(unsigned limit, bool round_robin, u32 hint) const
    {
        const sbitmap* sb = &s_.q.sb;
        // The mask turns a bit number into its position within its word, which is what a shallow
        // limit applies to: with 16-bit words, bit 35 is position 3.
        const unsigned mask = (1u << sb->shift) - 1;
        // After a shrink the hint may lie past the depth. It then no longer marks a starting bit,
        // so no bits are excluded on its account.
        const bool stale = hint >= m_.depth;
        for (unsigned b = 0; b < m_.depth; ++b) {
            if (m_.held.count(b) || (b & mask) >= limit)
                continue;
            // A round-robin search never goes back to the bits below the
            // hint in its first word.
            if (round_robin && !stale && (b >> sb->shift) == (hint >> sb->shift) && b < hint)
                continue;
            return true;
        }
        return false;
    }

    void get()
    {
        // Read before the search, which may move the hint; the check below needs the value the
        // search started from.
        const u32 hint = s_.hint();
        int nr = __sbitmap_queue_get(&s_.q);
        if (nr < 0) {
            // For a round-robin map with a stale hint the real starting bit is unknown, so a miss
            // there cannot be judged. A first-fit search looks at whole words, and the hint
            // doesn't affect whether it finds a bit.
            if (!s_.q.sb.round_robin || hint < m_.depth) {
                EXPECT_FALSE(free_bit_for(~0u, s_.q.sb.round_robin, hint)) << "free bit missed";
            }
            return;
        }
        take(nr, "get");
    }

    void get_shallow()
    {
        // Limits run from 1 to 33, one more than the widest word holds, so limits that restrict
        // nothing are tried too.
        unsigned shallow = 1 + rng_() % 33;
        int nr = sbitmap_queue_get_shallow(&s_.q, shallow);
        if (nr < 0) {
            // Shallow searches begin at the bottom of a word even in a round-robin map, hence the
            // fixed false and 0.
            EXPECT_FALSE(free_bit_for(shallow, false, 0)) << "free shallow bit missed";
            return;
        }
        EXPECT_LT(unsigned(nr) & ((1u << s_.q.sb.shift) - 1), shallow);
        take(nr, "shallow");
    }

    void get_batch()
    {
        const int count = 2 + int(rng_() % 6);
        unsigned offset = ~0u;
        unsigned long got = __sbitmap_queue_get_batch(&s_.q, count, &offset);
        if (!got) {
            EXPECT_TRUE(s_.q.sb.round_robin || !batch_fits(count)) << "batch of " << count << " missed";
            return;
        }
        EXPECT_FALSE(s_.q.sb.round_robin);
        for (int k = 0; k < count; ++k) {
            // A clear bit in the mask belongs to an earlier owner and must not be recorded as
            // newly taken.
            if (got & (1ul << k))
                take(int(offset + unsigned(k)), "batch");
        }
        EXPECT_EQ(got >> count, 0ul);
    }

    void clear_one()
    {
        if (m_.held.empty())
            return;
        // The pick may be past the present depth after a shrink; such a bit is freed like the
        // others.
        unsigned nr = pick();
        m_.held.erase(nr);
        sbitmap_queue_clear(&s_.q, nr, 0);
    }

    void clear_batch()
    {
        std::vector<int> tags;
        const int offset = 3;
        for (unsigned n = 1 + rng_() % 8; n && !m_.held.empty(); --n) {
            unsigned nr = pick();
            // Erasing at once keeps the same bit from being listed twice in one batch.
            m_.held.erase(nr);
            tags.push_back(int(nr) + offset);
        }
        if (!tags.empty())
            sbitmap_queue_clear_batch(&s_.q, offset, tags.data(), int(tags.size()));
    }

    void resize()
    {
        // The depth ranges from 0 up to the creation depth and no further, since the words were
        // allocated for that size.
        unsigned depth = unsigned(rng_() % (m_.creation_depth + 1));
        sbitmap_queue_resize(&s_.q, depth);
        m_.depth = depth;
    }

    void check_counts() const
    {
        unsigned below = unsigned(std::count_if(m_.held.begin(), m_.held.end(), [&](unsigned b) { return b < m_.depth; }));
        EXPECT_EQ(sbitmap_weight(&s_.q.sb), below);
        // This query looks at whole words while the weight stops at the depth. With 16-bit words
        // and a depth cut to 20, a held bit 25 is left out of the weight but still makes this
        // true.
        bool any = std::any_of(m_.held.begin(), m_.held.end(),
                               [&](unsigned b) { return (b >> s_.q.sb.shift) < s_.q.sb.map_nr; });
        EXPECT_EQ(sbitmap_any_bit_set(&s_.q.sb), any);
        std::vector<unsigned> seen;
        sbitmap_for_each_set(
            const_cast<sbitmap*>(&s_.q.sb),
            [](sbitmap*, unsigned bit, void* data) {
                static_cast<std::vector<unsigned>*>(data)->push_back(bit);
                return true;
            },
            &seen);
        std::vector<unsigned> want;
        for (unsigned b : m_.held) {
            if (b < m_.depth)
                want.push_back(b);
        }
        // The order is compared too: the walk starts at bit 0, and a std::set iterates in
        // ascending order.
        EXPECT_EQ(seen, want);
    }

private:
    unsigned pick()
    {
        auto it = m_.held.begin();
        // The set must not be empty, or the remainder would divide by zero; both callers check
        // first.
        std::advance(it, rng_() % m_.held.size());
        return *it;
    }

    // A word whose first free bit leaves room for count bits in the word.
    bool batch_fits(int count) const
    {
        const sbitmap* sb = &s_.q.sb;
        for (unsigned i = 0; i < sb->map_nr; ++i) {
            unsigned d = __map_depth(sb, i);
            for (unsigned b = 0; b < d; ++b) {
                if (!m_.held.count((i << sb->shift) + b)) {
                    if (b + unsigned(count) <= d)
                        return true;
                    // Later free bits of this word start further along, so if the first leaves too
                    // little room they do too.
                    break;
                }
            }
        }
        return false;
    }

    queue& s_;
    model& m_;
    std::mt19937& rng_;
};

TEST(Sbitmap, RandomOperationsAgreeWithABitSetModel)
{
    // A fixed seed repeats the same operations on each run, so a failure can be reproduced.
    std::mt19937 rng(20261229);
    // The fixed depths sit on and around the points where the geometry changes, such as 4, 32, 64
    // and 128.
    std::vector<unsigned> depths{0, 1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 255, 300};
    for (int i = 0; i < 10; ++i)
        depths.push_back(unsigned(rng() % 301));
    for (unsigned depth : depths) {
        for (int shift : {-1, 3, 5}) {
            for (bool round_robin : {false, true}) {
                SCOPED_TRACE(testing::Message() << "depth " << depth << " shift " << shift << " rr " << round_robin);
                queue s(depth, shift, round_robin);
                ASSERT_EQ(s.rc, 0);
                if (depth == 0) {
                    EXPECT_EQ(__sbitmap_queue_get(&s.q), -1);
                    continue;
                }
                // get_shallow() draws limits from 1 upwards, so the smallest is announced before
                // any search.
                sbitmap_queue_min_shallow_depth(&s.q, 1);
                model m{{}, depth, depth};
                checker c(s, m, rng);
                // After a fatal mismatch the model and the queue no longer agree, and further
                // steps would only report follow-on errors.
                for (int step = 0; step < 1500 && !testing::Test::HasFatalFailure(); ++step) {
                    // Out of 100 draws, 55 allocate, 42 free and 3 resize, so the map keeps
                    // filling up and draining.
                    unsigned op = rng() % 100;
                    if (op < 35)
                        c.get();
                    else if (op < 45)
                        c.get_shallow();
                    else if (op < 55)
                        c.get_batch();
                    else if (op < 83)
                        c.clear_one();
                    else if (op < 97)
                        c.clear_batch();
                    else
                        c.resize();
                    // The full comparison walks the whole map, so it runs on one step in sixteen
                    // and once more after the loop.
                    if (step % 16 == 0)
                        c.check_counts();
                }
                c.check_counts();
            }
        }
    }
}

}  // namespace
