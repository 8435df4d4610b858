// Splitting, shifting, coalescing, carving, copy-on-write and building by
// reference, checked against the plain bytes each buffer must hold: random
// geometries per seed (linear part, fragments at odd offsets, frag lists,
// slab or page heads, clones sharing the data), refused allocations, and
// the ledger showing that every object and page comes back.
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "skb_support.h"

namespace {

using namespace orvek;
using bytes_t = std::vector<unsigned char>;

// The range must lie inside b; from equal to the size with n equal to 0 is allowed and gives an
// empty vector.
bytes_t slice(const bytes_t& b, size_t from, size_t n) { return bytes_t(b.begin() + from, b.begin() + from + n); }
bytes_t join(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One generator supplies sizes, contents and choices alike, so an added draw changes what the
// later ones yield. The helpers append what they write to the caller's byte vector, which is the
// model the buffer is checked against, so parts must be added in packet order.
class gen {
public:
    explicit gen(unsigned seed) : rng(seed) {}
    // The result lies in 0 to n - 1, which is why callers that want the upper end too pass n + 1.
    // For n = 0 it returns 0 without a draw.
    unsigned pick(unsigned n) { return n ? unsigned(rng() % n) : 0; }
    bool coin() { return rng() & 1; }

    // Fragments of random size at odd offsets, each on its own page.
    void add_frags(sk_buff* skb, unsigned n, bytes_t& bytes)
    {
        for (unsigned i = 0; i < n; ++i) {
            // The offset is odd and at most 2999, and offset plus length is at most 4095. At
            // offset 2999 the length lies between 1 and 1096, so a fragment stays inside a page of
            // 4096 bytes and leaves at least one byte free behind it.
            unsigned off = pick(3000) | 1, len = 1 + pick(4096 - off - 1);
            add_frag(skb, alloc_page(GFP_KERNEL), off, len, bytes);
        }
    }
    void add_frag(sk_buff* skb, page* p, unsigned off, unsigned len, bytes_t& bytes)
    {
        auto* va = static_cast<unsigned char*>(page_address(p));
        for (unsigned i = 0; i < len; ++i) {
            va[off + i] = static_cast<unsigned char>(rng());
            bytes.push_back(va[off + i]);
        }
        // The fragment goes to the next free slot, and the caller's page reference goes with it. A
        // caller that puts one page into two buffers must take a second reference first.
        skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, int(off), int(len), PAGE_SIZE);
    }
    // A buffer of linear bytes and nfrags fragments; its head a page
    // fragment when page_head, else a slab block.
    sk_buff* buffer(unsigned linear, unsigned nfrags, bool page_head, bytes_t& bytes, unsigned spare = 0)
    {
        sk_buff* skb = page_head ? __netdev_alloc_skb(nullptr, std::max(linear + spare, 400u), GFP_ATOMIC)
                                 : alloc_skb(32 + linear + spare, GFP_KERNEL);
        if (!skb)
            return nullptr;
        // alloc_skb gives no headroom by itself; the 32 bytes reserved here were added to the size
        // above, so linear + spare bytes still fit behind them.
        if (!page_head)
            skb_reserve(skb, 32);
        auto* p = static_cast<unsigned char*>(skb_put(skb, linear));
        for (unsigned i = 0; i < linear; ++i) {
            p[i] = static_cast<unsigned char>(rng());
            bytes.push_back(p[i]);
        }
        add_frags(skb, nfrags, bytes);
        return skb;
    }
    bytes_t random_bytes(unsigned n)
    {
        bytes_t b(n);
        for (auto& x : b)
            x = static_cast<unsigned char>(rng());
        return b;
    }
    std::mt19937 rng;
};

// The buffer holds exactly these bytes and keeps the invariants.
void expect_holds(const sk_buff* skb, const bytes_t& bytes, const char* what)
{
    // A wrong length leaves this helper but not the calling test. The contents are compared inside
    // EXPECT_TRUE, so a mismatch doesn't print thousands of bytes.
    SCOPED_TRACE(what);
    skbtest::expect_invariants(skb);
    ASSERT_EQ(skb->len, bytes.size());
    EXPECT_TRUE(skbtest::flat(skb) == bytes);
}

// Every buffer of the chain is private and linear (what copy-on-write
// promises its caller).
void expect_private_chain(const sk_buff* skb)
{
    // Cloned means that the data area has another user, shared that the buffer itself has another
    // holder; a writer must meet neither in a member. A member may not have a frag list of its own
    // either, so a walk along next reaches everything.
    EXPECT_FALSE(skb_cloned(skb));
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
    for (const sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next) {
        EXPECT_FALSE(skb_cloned(m));
        EXPECT_FALSE(skb_shared(m));
        EXPECT_EQ(skb_shinfo(m)->nr_frags, 0);
        EXPECT_EQ(skb_shinfo(m)->frag_list, nullptr);
    }
}

// Frees a coalesced source. A stolen page head now lives on as a page
// reference of the target, which the ledger's page check covers.
void release_source(sk_buff* from, bool stolen)
{
    // The head must be noted while from still exists, since the partial free below gives the
    // buffer up. Without the note the ledger would still expect the stolen head to come back as a
    // head.
    if (stolen)
        skbtest::note_free(from->head);
    kfree_skb_partial(from, stolen);
}

// A random chain (linear part, fragments, frag list) and, in half the
// rounds, a clone sharing its data area.
struct chain {
    // These are the bytes that skb must hold; other is null when no clone was made.
    bytes_t bytes;
    sk_buff* skb;
    sk_buff* other;
};
chain random_chain(gen& g)
{
    chain c;
    // The length lies between 1 and 9000, so a chain is never empty.
    c.bytes = g.random_bytes(1 + g.pick(9000));
    // The generator itself is handed to the builder, so the split is drawn from the same stream as
    // the bytes.
    c.skb = skbtest::build_split(c.bytes, g.rng, 0, 64, g.coin());
    EXPECT_NE(c.skb, nullptr);
    c.other = c.skb && g.coin() ? skb_clone(c.skb, GFP_ATOMIC) : nullptr;
    return c;
}

// In a third of the rounds one of the next few allocations is refused;
// true when armed.
bool maybe_refuse(gen& g)
{
    if (g.pick(3))
        return false;
    // The value, 0 to 3, sets how many allocations go through before the refusal. An operation may
    // need fewer than that and succeed although armed, so callers accept both outcomes and set the
    // counter back to -1 right after the call.
    skbtest::pass_count = int(g.pick(4));
    return true;
}

class SplitModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(SplitModel, SplitMovesTheTailIntoTheSecondBuffer)
{
    skbtest::ledger ledger;
    gen g(GetParam());
    for (int round = 0; round < 20; ++round) {
        bytes_t bytes;
        sk_buff* skb = g.buffer(g.pick(300), g.pick(6), false, bytes);
        ASSERT_NE(skb, nullptr);
        // Both ends can come up: 0 leaves the front empty, and skb->len leaves the back empty.
        unsigned len = g.pick(skb->len + 1);
        unsigned headlen = skb_headlen(skb);
        // A split at 0 moves the whole linear part over, so the second buffer needs room for
        // headlen bytes.
        sk_buff* skb1 = alloc_skb(headlen, GFP_KERNEL);
        ASSERT_NE(skb1, nullptr);
        skb_split(skb, skb1, len);
        expect_holds(skb, slice(bytes, 0, len), "front");
        expect_holds(skb1, slice(bytes, len, bytes.size() - len), "back");
        // A cut inside the linear part sends all fragments to the back: with 100 linear bytes and
        // len 40, the front keeps 40 and the back gets 60 plus the fragments. A cut at or after
        // its end leaves the back with fragments only.
        if (len < headlen) {
            EXPECT_EQ(skb_headlen(skb), len);
            EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        } else {
            EXPECT_EQ(skb_headlen(skb1), 0u);
        }
        kfree_skb(skb);
        kfree_skb(skb1);
    }
}

TEST_P(SplitModel, ShiftMovesFragmentBytesOrRefusesLeavingBothWhole)
{
    skbtest::ledger ledger;
    gen g(GetParam());
    for (int round = 0; round < 30; ++round) {
        bytes_t tb, sb;
        sk_buff* tgt = g.buffer(g.pick(200), g.pick(MAX_SKB_FRAGS + 1), false, tb);
        // The source has no linear bytes, because a shift moves fragments and refuses a buffer
        // with linear data.
        sk_buff* skb = g.buffer(0, 1 + g.pick(8), false, sb);
        ASSERT_NE(tgt, nullptr);
        ASSERT_NE(skb, nullptr);
        // Sometimes skb's first fragment continues tgt's last on its page.
        if (skb_shinfo(tgt)->nr_frags && g.coin()) {
            skb_frag* last = &skb_shinfo(tgt)->frags[skb_shinfo(tgt)->nr_frags - 1];
            skb_frag* first = &skb_shinfo(skb)->frags[0];
            unsigned end = last->offset + last->len;
            if (end < PAGE_SIZE) {
                // The moved fragment is cut to what the page still holds. If the target's last
                // fragment ends at 4000 of 4096 and the source's first has 500 bytes, 96 stay and
                // 404 leave the buffer and its model.
                unsigned n = std::min(first->len, unsigned(PAGE_SIZE) - end);
                auto* va = static_cast<unsigned char*>(page_address(last->page));
                // The bytes must be copied before the old page is put, since this buffer holds its
                // reference. The source then needs one of its own on the target's page.
                std::memcpy(va + end, skb_frag_address(first), n);
                put_page(first->page);
                get_page(last->page);
                skb->len -= first->len - n;
                skb->data_len -= first->len - n;
                // This has to run before the descriptor is refilled, because it needs the
                // fragment's old length.
                sb.erase(sb.begin() + n, sb.begin() + first->len);
                skb_frag_fill_page_desc(first, last->page, end, n);
            }
        }
        // Clones keep what they saw.
        sk_buff* tclone = g.pick(4) == 0 ? skb_clone(tgt, GFP_ATOMIC) : nullptr;
        // Clones are made only now, after the fragment was rewritten, because a clone shares the
        // fragment table and would have seen it change.
        sk_buff* sclone = g.pick(4) == 0 ? skb_clone(skb, GFP_ATOMIC) : nullptr;
        unsigned shiftlen = g.pick(skb->len + 1);
        unsigned tt = tgt->truesize, st = skb->truesize;
        int moved = skb_shift(tgt, skb, int(shiftlen));
        // A shift moves the full length or nothing, and 0 is the answer for a refusal. A request
        // of 0 bytes ends in the same branch, where both buffers must be unchanged.
        if (moved) {
            ASSERT_EQ(unsigned(moved), shiftlen);
            expect_holds(tgt, join(tb, slice(sb, 0, shiftlen)), "target");
            expect_holds(skb, slice(sb, shiftlen, sb.size() - shiftlen), "source");
            // Truesize follows the bytes one for one, so the sum over the two buffers stays the
            // same.
            EXPECT_EQ(tgt->truesize, tt + shiftlen);
            EXPECT_EQ(skb->truesize, st - shiftlen);
            EXPECT_EQ(tgt->ip_summed, CHECKSUM_PARTIAL);
        } else {
            expect_holds(tgt, tb, "refused target");
            expect_holds(skb, sb, "refused source");
        }
        if (tclone)
            expect_holds(tclone, tb, "target clone");
        if (sclone)
            expect_holds(sclone, sb, "source clone");
        // The clone pointers may be null here; the loop relies on kfree_skb accepting that.
        for (sk_buff* b : {tgt, skb, tclone, sclone})
            kfree_skb(b);
    }
}

TEST_P(SplitModel, CoalesceAppendsOrRefusesAndTheStolenHeadIsFreedOnce)
{
    skbtest::ledger ledger;
    gen g(GetParam());
    for (int round = 0; round < 30; ++round) {
        bytes_t tb, fb;
        // In a third of the rounds the target has no fragments, and in a third it has 500 bytes of
        // spare room. So copying into the tail room, adding fragments and running out of slots can
        // all come up.
        sk_buff* to = g.buffer(g.pick(300), g.pick(3) ? g.pick(MAX_SKB_FRAGS + 1) : 0, g.coin(), tb,
                               g.pick(3) ? 0 : 500);
        sk_buff* from = g.buffer(g.pick(3) ? g.pick(300) : 0, g.pick(6), g.coin(), fb);
        ASSERT_NE(to, nullptr);
        ASSERT_NE(from, nullptr);
        sk_buff* fclone = g.pick(4) == 0 ? skb_clone(from, GFP_ATOMIC) : nullptr;
        // Both outputs start at values that a refusal must not leave behind: stolen has to be
        // written to false even when nothing was merged.
        bool stolen = true;
        int delta = -1;
        unsigned to_truesize = to->truesize;
        bytes_t expect = tb;
        if (skb_try_coalesce(to, from, &stolen, &delta)) {
            expect = join(tb, fb);
            expect_holds(to, expect, "coalesced");
            EXPECT_EQ(to->truesize, to_truesize + unsigned(delta));
            // Only a page head can be stolen, since it can live on as a fragment. The target's
            // truesize grows by the source's less the descriptor, because the descriptor itself
            // isn't handed over.
            if (stolen) {
                EXPECT_TRUE(from->head_frag);
                EXPECT_EQ(delta, int(from->truesize - SKB_DESC_TRUESIZE));
            }
            release_source(from, stolen);
        } else {
            EXPECT_FALSE(stolen);
            expect_holds(to, tb, "refused target");
            expect_holds(from, fb, "refused source");
            kfree_skb(from);
        }
        if (fclone)
            expect_holds(fclone, fb, "source clone");
        // Checked once more after the source is freed: a fragment taken over without its own page
        // reference would only show up now.
        expect_holds(to, expect, "after the source is gone");
        kfree_skb(fclone);
        kfree_skb(to);
    }
}

TEST_P(SplitModel, ExtractHoldsTheRangeAndLeavesTheSourceWhole)
{
    skbtest::ledger ledger;
    gen g(GetParam());
    for (int round = 0; round < 20; ++round) {
        auto [bytes, skb, other] = random_chain(g);
        ASSERT_NE(skb, nullptr);
        // The offset may equal the length, and the range may be empty; offset plus count never
        // passes the end.
        unsigned off = g.pick(unsigned(bytes.size()) + 1);
        unsigned to_copy = g.pick(unsigned(bytes.size()) - off + 1);
        bool refusing = maybe_refuse(g);
        sk_buff* n = pskb_extract(skb, int(off), int(to_copy), GFP_ATOMIC);
        // Refusals are switched off before anything else can allocate, so that an unused one can't
        // strike outside the call under test.
        skbtest::pass_count = -1;
        // Without an armed refusal a valid range must succeed. With one, both results are
        // accepted, and either way the source has to be whole.
        if (!refusing) {
            ASSERT_NE(n, nullptr);
        }
        if (n) {
            expect_holds(n, slice(bytes, off, to_copy), "extract");
            // The extract always has a slab head of its own with a single user, even if the source
            // has a page head or a clone.
            EXPECT_FALSE(n->head_frag);
            EXPECT_EQ(atomic_read(&skb_shinfo(n)->dataref), 1);
        }
        expect_holds(skb, bytes, "source");
        if (other)
            expect_holds(other, bytes, "source clone");
        kfree_skb(n);
        kfree_skb(other);
        kfree_skb(skb);
    }
}

TEST_P(SplitModel, CowDataMakesTheChainPrivateWithTailRoom)
{
    skbtest::ledger ledger;
    gen g(GetParam());
    for (int round = 0; round < 20; ++round) {
        auto [bytes, skb, other] = random_chain(g);
        ASSERT_NE(skb, nullptr);
        // A member that another holder still references must be copied.
        sk_buff* held = nullptr;
        // The extra reference marks the first member as shared. Its bytes are recorded now and
        // compared at the end, to show that copy-on-write replaced the member and did not write to
        // it.
        if (skb_shinfo(skb)->frag_list && g.coin())
            held = skb_get(skb_shinfo(skb)->frag_list);
        bytes_t held_bytes = held ? skbtest::flat(held) : bytes_t{};
        // Counted beforehand, since the call must return the number of buffers in the chain, the
        // head included.
        int members = 0;
        for (sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next)
            ++members;
        int tailbits = int(g.pick(300));
        bool refusing = maybe_refuse(g);
        sk_buff* trailer = nullptr;
        int r = skb_cow_data(skb, tailbits, &trailer);
        skbtest::pass_count = -1;
        if (r == -ENOMEM) {
            ASSERT_TRUE(refusing);
            // A refusal may come after part of the chain was already made private, so what is
            // promised here is the contents, not the structure.
            expect_holds(skb, bytes, "after a refusal");
        } else {
            ASSERT_EQ(r, 1 + members);
            expect_holds(skb, bytes, "after copy-on-write");
            expect_private_chain(skb);
            // The trailer is the last member, or the head buffer itself when there is no list.
            sk_buff* last = skb;
            for (sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next)
                last = m;
            ASSERT_EQ(trailer, last);
            ASSERT_GE(skb_tailroom(trailer), tailbits);
            // The trailer takes the extra bytes.
            bytes_t pad = g.random_bytes(unsigned(tailbits));
            // The trailer is a member of skb, so pskb_put must lengthen both; a plain skb_put on
            // the trailer would leave skb->len short by tailbits.
            auto* at = static_cast<unsigned char*>(pskb_put(skb, trailer, tailbits));
            std::copy(pad.begin(), pad.end(), at);
            expect_holds(skb, join(bytes, pad), "with the trailer");
        }
        if (other)
            expect_holds(other, bytes, "clone");
        if (held)
            expect_holds(held, held_bytes, "held member");
        kfree_skb(held);
        kfree_skb(other);
        kfree_skb(skb);
    }
}

TEST_P(SplitModel, ZerocopyBuildsTheFrontByReference)
{
    skbtest::ledger ledger;
    gen g(GetParam());
    for (int round = 0; round < 30; ++round) {
        bytes_t fb;
        bool page_head = g.pick(4) != 0;
        sk_buff* from = g.buffer(g.pick(400), g.pick(MAX_SKB_FRAGS + 1), page_head, fb);
        ASSERT_NE(from, nullptr);
        // An empty source has nothing to reference, so the round is skipped.
        if (!from->len) {
            kfree_skb(from);
            continue;
        }
        // This is how many bytes must be copied because they can't be referenced; the target is
        // allocated with exactly that much room.
        unsigned hlen = skb_zerocopy_headlen(from);
        if (!page_head) {
            // A slab head can't be held as a page, so its linear bytes have to be copied. If it
            // has none, the whole length is reported.
            EXPECT_EQ(hlen, skb_headlen(from) ? skb_headlen(from) : from->len);
        }
        sk_buff* to = alloc_skb(hlen, GFP_KERNEL);
        ASSERT_NE(to, nullptr);
        // At least the copied header and at most the whole source.
        unsigned len = hlen + g.pick(from->len - hlen + 1);
        if (hlen == from->len)
            len = from->len;
        ASSERT_EQ(skb_zerocopy(to, from, int(len), int(hlen)), 0);
        expect_holds(to, slice(fb, 0, len), "built");
        expect_holds(from, fb, "source");
        // The target must stand on its own page references, so it is compared again after the
        // source has gone.
        kfree_skb(from);
        expect_holds(to, slice(fb, 0, len), "built, source freed");
        kfree_skb(to);
    }
}

// The range excludes its end, so the seeds are 1 to 30.
INSTANTIATE_TEST_SUITE_P(Seeds, SplitModel, ::testing::Range(1u, 31u));

// ---- The cases each operation's callers rely on ----------------------------------------

struct edge_case {
    // Shown in the failure trace, because the tests themselves are only numbered.
    const char* name;
    // Each case builds its own buffers from the generator and frees them before it returns; the
    // ledger is in the calling test.
    std::function<void(gen&)> run;
};

const edge_case edge_cases[] = {
    {"split inside the third fragment shares it, cut at the split position",
     [](gen& g) {
         bytes_t bytes;
         sk_buff* skb = g.buffer(40, 4, false, bytes);
         const skb_shared_info* sh = skb_shinfo(skb);
         unsigned third = 40 + sh->frags[0].len + sh->frags[1].len;
         // With at least 2 bytes, half of the fragment is neither 0 nor all of it, so both sides
         // get a part: 9 bytes split into 4 and 5.
         ASSERT_GT(sh->frags[2].len, 1u);
         unsigned len = third + sh->frags[2].len / 2;
         page* shared = sh->frags[2].page;
         unsigned off = sh->frags[2].offset;
         int refs = page_count(shared);
         // No linear room is needed, because the cut lies behind the linear part and the back gets
         // only fragments.
         sk_buff* skb1 = alloc_skb(0, GFP_KERNEL);
         skb_split(skb, skb1, len);
         EXPECT_EQ(page_count(shared), refs + 1);
         ASSERT_EQ(skb_shinfo(skb)->nr_frags, 3);
         EXPECT_EQ(skb_shinfo(skb)->frags[2].page, shared);
         EXPECT_EQ(skb_shinfo(skb)->frags[2].len, len - third);
         // What is left of the third fragment, then the untouched fourth.
         ASSERT_EQ(skb_shinfo(skb1)->nr_frags, 2);
         EXPECT_EQ(skb_shinfo(skb1)->frags[0].page, shared);
         EXPECT_EQ(skb_shinfo(skb1)->frags[0].offset, off + (len - third));
         expect_holds(skb, slice(bytes, 0, len), "front");
         expect_holds(skb1, slice(bytes, len, bytes.size() - len), "back");
         kfree_skb(skb);
         kfree_skb(skb1);
     }},
    {"shift shorter than a continuing first fragment only adjusts the two",
     [](gen& g) {
         bytes_t tb, sb;
         sk_buff* tgt = g.buffer(0, 0, false, tb);
         sk_buff* skb = g.buffer(0, 0, false, sb);
         page* p = alloc_page(GFP_KERNEL);
         // One reference per buffer, since both fragments lie on the same page: bytes 100 to 299
         // belong to the target and 300 to 799 to the source.
         get_page(p);
         g.add_frag(tgt, p, 100, 200, tb);
         g.add_frag(skb, p, 300, 500, sb);
         // The 120 bytes directly follow the target's fragment, so only lengths and offsets
         // change: 200 + 120 = 320 in the target, and 300 + 120 = 420 as the source's offset with
         // 380 bytes left. No slot is used and no page reference moves.
         ASSERT_EQ(skb_shift(tgt, skb, 120), 120);
         ASSERT_EQ(skb_shinfo(tgt)->nr_frags, 1);
         ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1);
         EXPECT_EQ(skb_shinfo(tgt)->frags[0].len, 320u);
         EXPECT_EQ(skb_shinfo(skb)->frags[0].offset, 420u);
         EXPECT_EQ(skb_shinfo(skb)->frags[0].len, 380u);
         EXPECT_EQ(page_count(p), 2);
         expect_holds(tgt, join(tb, slice(sb, 0, 120)), "target");
         expect_holds(skb, slice(sb, 120, 380), "source");
         kfree_skb(tgt);
         kfree_skb(skb);
     }},
    {"shift refuses a source with linear bytes",
     [](gen& g) {
         bytes_t tb, sb;
         sk_buff* tgt = g.buffer(0, 2, false, tb);
         sk_buff* skb = g.buffer(10, 2, false, sb);
         // The 10 linear bytes have no page to hand over, so nothing moves, even though 5 bytes
         // would be a small request.
         EXPECT_EQ(skb_shift(tgt, skb, 5), 0);
         expect_holds(tgt, tb, "target");
         expect_holds(skb, sb, "source");
         kfree_skb(tgt);
         kfree_skb(skb);
     }},
    {"shift of all of a source that would not fit the free slots refuses",
     [](gen& g) {
         bytes_t tb, sb;
         sk_buff* tgt = g.buffer(0, 15, false, tb);
         sk_buff* skb = g.buffer(0, 3, false, sb);
         // Together 15 + 3 = 18 slots would be needed. The refusal has to come before the first
         // fragment moves, as both buffers must stay whole.
         EXPECT_EQ(skb_shift(tgt, skb, int(skb->len)), 0);
         expect_holds(tgt, tb, "target");
         expect_holds(skb, sb, "source");
         kfree_skb(tgt);
         kfree_skb(skb);
     }},
    {"coalesce of 100 bytes into 100 bytes of tail room copies them, delta 0",
     [](gen& g) {
         sk_buff* to = alloc_skb(200, GFP_KERNEL);
         // alloc_skb may give more room than asked for, so the reserve is worked out from the real
         // tail room: 120 bytes stay, and 20 of them are filled next.
         skb_reserve(to, skb_tailroom(to) - 120);
         bytes_t tb = g.random_bytes(20);
         std::memcpy(skb_put(to, 20), tb.data(), 20);
         ASSERT_EQ(skb_tailroom(to), 100);
         bytes_t fb;
         sk_buff* from = g.buffer(100, 0, true, fb);
         bool stolen = true;
         int delta = -1;
         // The source has a page head that could be stolen, but a copy that just fits comes first.
         // Nothing is taken over then, so the target's truesize doesn't grow and delta is 0.
         ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
         EXPECT_FALSE(stolen);
         EXPECT_EQ(delta, 0);
         EXPECT_FALSE(skb_is_nonlinear(to));
         expect_holds(to, join(tb, fb), "target");
         kfree_skb_partial(from, stolen);
         kfree_skb(to);
     }},
    {"coalesce refuses 16 fragments and a source with linear bytes and one fragment",
     [](gen& g) {
         bytes_t tb, fb;
         sk_buff* to = g.buffer(10, 16, false, tb);
         sk_buff* from = g.buffer(50, 1, true, fb);
         bool stolen = true;
         int delta = -1;
         // The linear bytes would need one slot for the head page and the fragment another, which
         // makes 16 + 2 = 18, one more than in the next case, which succeeds.
         EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
         EXPECT_FALSE(stolen);
         expect_holds(to, tb, "target");
         expect_holds(from, fb, "source");
         kfree_skb(to);
         kfree_skb(from);
     }},
    {"coalesce with 15 fragments takes the source's page head and its fragment",
     [](gen& g) {
         bytes_t tb, fb;
         sk_buff* to = g.buffer(10, 15, false, tb);
         sk_buff* from = g.buffer(50, 1, true, fb);
         // Noted before the merge. The head may lie anywhere in a larger page block, so the
         // block's first page is what can be compared.
         page* head = compound_head(virt_to_page(from->head));
         bool stolen = false;
         int delta = -1;
         ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
         EXPECT_TRUE(stolen);
         EXPECT_EQ(delta, int(from->truesize - SKB_DESC_TRUESIZE));
         // 15 + 2 = 17 slots: the head's page goes to slot 15 and the source's own fragment after
         // it. The source must show no fragments afterwards, or freeing it would put pages that
         // the target now holds.
         ASSERT_EQ(skb_shinfo(to)->nr_frags, 17);
         EXPECT_EQ(compound_head(skb_shinfo(to)->frags[15].page), head);
         EXPECT_EQ(skb_shinfo(from)->nr_frags, 0);
         release_source(from, stolen);
         expect_holds(to, join(tb, fb), "target");
         kfree_skb(to);
     }},
    {"coalesce refuses a slab head with linear bytes and a cloned target",
     [](gen& g) {
         bytes_t tb, fb;
         sk_buff* to = g.buffer(10, 2, false, tb);
         sk_buff* from = g.buffer(50, 1, false, fb);
         bool stolen;
         int delta;
         EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
         sk_buff* page_from = g.buffer(50, 0, true, fb);
         // Cloned only after the first refusal, so that one comes from the slab head alone. A
         // cloned target shares its fragment table, and appending would change what the clone
         // sees.
         sk_buff* clone = skb_clone(to, GFP_ATOMIC);
         EXPECT_FALSE(skb_try_coalesce(to, page_from, &stolen, &delta));
         expect_holds(to, tb, "target");
         for (sk_buff* b : {to, from, page_from, clone})
             kfree_skb(b);
     }},
    {"copy-on-write of a linear buffer with enough tail room returns 1 and the buffer",
     [](gen& g) {
         bytes_t bytes;
         sk_buff* skb = g.buffer(100, 0, false, bytes, 64);
         unsigned char* head = skb->head;
         sk_buff* trailer = nullptr;
         EXPECT_EQ(skb_cow_data(skb, 32, &trailer), 1);
         EXPECT_EQ(trailer, skb);
         // The same head pointer shows that nothing was reallocated: the 64 spare bytes cover the
         // 32 asked for.
         EXPECT_EQ(skb->head, head);
         expect_holds(skb, bytes, "buffer");
         kfree_skb(skb);
     }},
    {"copy-on-write grows a buffer short of tail room by the lack and 128 more",
     [](gen& g) {
         bytes_t bytes;
         sk_buff* skb = g.buffer(100, 2, false, bytes);
         sk_buff* trailer = nullptr;
         EXPECT_EQ(skb_cow_data(skb, 4000, &trailer), 1);
         EXPECT_EQ(trailer, skb);
         // The margin of 128 comes on top of the request, and the two fragments are gathered into
         // the linear part on the way.
         EXPECT_GE(skb_tailroom(skb), 4000 + 128);
         EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
         expect_holds(skb, bytes, "buffer");
         kfree_skb(skb);
     }},
    {"extract at an offset inside the frag list drops the members before it",
     [](gen& g) {
         skbtest::geometry geo;
         geo.linear = 10;
         geo.frags = {{101, 20}};
         for (int i = 0; i < 3; ++i) {
             skbtest::geometry m;
             m.headroom = 16;
             m.linear = 60;
             m.frags = {{11, 40}};
             geo.frag_list.push_back(m);
         }
         bytes_t bytes;
         sk_buff* skb = skbtest::build(geo, bytes, g.rng);
         sk_buff* first = skb_shinfo(skb)->frag_list;
         sk_buff* third = first->next->next;
         // The head buffer holds 30 bytes and each member 100, so offset 200 is 70 bytes into the
         // second member: past its 60 linear bytes and 10 into its fragment of 40.
         unsigned off = 10 + 20 + 100 + 70;  // inside the second member's fragment
         sk_buff* n = pskb_extract(skb, int(off), int(bytes.size() - off), GFP_ATOMIC);
         ASSERT_NE(n, nullptr);
         expect_holds(n, slice(bytes, off, bytes.size() - off), "extract");
         EXPECT_EQ(skb_headlen(n), 0u);
         EXPECT_EQ(skb_shinfo(n)->nr_frags, 0);
         sk_buff* list = skb_shinfo(n)->frag_list;
         ASSERT_NE(list, nullptr);
         EXPECT_NE(list, first);
         // The second member has 100 - 70 = 30 bytes left, in a buffer of its own. The third is
         // needed whole and is not copied but referenced, so it has two holders until the extract
         // is freed.
         EXPECT_EQ(list->len, 30u);
         EXPECT_EQ(list->next, third);
         EXPECT_EQ(refcount_read(&first->users), 1);
         EXPECT_EQ(refcount_read(&third->users), 2);
         expect_holds(skb, bytes, "source");
         kfree_skb(n);
         EXPECT_EQ(refcount_read(&third->users), 1);
         kfree_skb(skb);
     }},
    {"extract inside the linear part copies the rest of it and shares the fragments",
     [](gen& g) {
         bytes_t bytes;
         sk_buff* skb = g.buffer(200, 3, false, bytes);
         page* p = skb_shinfo(skb)->frags[1].page;
         int refs = page_count(p);
         // The range starts at 50 and stops 10 bytes before the end. The 200 - 50 = 150 linear
         // bytes that are left are copied to a new head without headroom, while the fragment pages
         // each gain a reference.
         sk_buff* n = pskb_extract(skb, 50, int(skb->len - 60), GFP_ATOMIC);
         ASSERT_NE(n, nullptr);
         expect_holds(n, slice(bytes, 50, bytes.size() - 60), "extract");
         EXPECT_EQ(skb_headlen(n), 150u);
         EXPECT_EQ(skb_headroom(n), 0u);
         EXPECT_EQ(page_count(p), refs + 1);
         expect_holds(skb, bytes, "source");
         kfree_skb(n);
         EXPECT_EQ(page_count(p), refs);
         kfree_skb(skb);
     }},
    {"extract past the end of the buffer fails and leaves it whole",
     [](gen& g) {
         bytes_t bytes;
         sk_buff* skb = g.buffer(20, 2, false, bytes);
         // The offset alone is beyond the data, so this must fail even for a single byte.
         EXPECT_EQ(pskb_extract(skb, int(skb->len) + 5, 1, GFP_ATOMIC), nullptr);
         expect_holds(skb, bytes, "source");
         kfree_skb(skb);
     }},
    {"zerocopy header length follows the head's kind, its size and the fragments",
     [](gen& g) {
         // A slab head has its linear bytes copied, and so does a page head with only 20 of them
         // or with no slot left beside 17 fragments. A page head with 100 bytes and free slots is
         // referenced, so 0. Without linear bytes, or with a frag list, the whole length is
         // copied.
         struct {
             unsigned linear, nfrags;
             bool page_head, frag_list;
             int expect;  // -1: headlen, -2: len
         } rows[] = {
             {100, 2, false, false, -1}, {0, 2, false, false, -2}, {20, 2, true, false, -1},
             {0, 2, true, false, -2},    {100, 2, true, false, 0}, {100, 17, true, false, -1},
             {100, 2, true, true, -2},
         };
         for (auto& r : rows) {
             bytes_t bytes;
             sk_buff* skb = g.buffer(r.linear, r.nfrags, r.page_head, bytes);
             sk_buff* member = nullptr;
             if (r.frag_list) {
                 member = g.buffer(30, 0, false, bytes);
                 // The member is linked by hand, so len and data_len must be raised by hand too.
                 // It now belongs to skb and is freed with it.
                 skb_shinfo(skb)->frag_list = member;
                 skb->len += member->len;
                 skb->data_len += member->len;
             }
             unsigned want = r.expect == -1 ? skb_headlen(skb) : r.expect == -2 ? skb->len : unsigned(r.expect);
             EXPECT_EQ(skb_zerocopy_headlen(skb), want) << r.linear << " " << r.nfrags << " " << r.page_head;
             kfree_skb(skb);
         }
     }},
    {"zerocopy without a header references the head page and the fragments",
     [](gen& g) {
         bytes_t fb;
         sk_buff* from = g.buffer(100, 3, true, fb);
         page* head = compound_head(virt_to_page(from->head));
         int refs = page_count(head);
         sk_buff* to = alloc_skb(0, GFP_KERNEL);
         // The length covers the 100 head bytes, the first fragment and one byte of the second, so
         // three slots are used, the last with length 1, and the source's third fragment isn't
         // touched.
         unsigned len = 100 + skb_shinfo(from)->frags[0].len + 1;
         ASSERT_EQ(skb_zerocopy(to, from, int(len), 0), 0);
         EXPECT_EQ(page_count(head), refs + 1);
         ASSERT_EQ(skb_shinfo(to)->nr_frags, 3);
         EXPECT_EQ(skb_shinfo(to)->frags[2].len, 1u);
         expect_holds(to, slice(fb, 0, len), "built");
         kfree_skb(from);
         expect_holds(to, slice(fb, 0, len), "built, source freed");
         kfree_skb(to);
     }},
    {"zerocopy of what fits the tail room copies it all",
     [](gen& g) {
         bytes_t fb;
         sk_buff* from = g.buffer(100, 2, true, fb);
         sk_buff* to = alloc_skb(unsigned(fb.size()), GFP_KERNEL);
         // A header length of 0 asks for no copy, but the target has room for everything, so the
         // bytes are copied and no page is referenced.
         ASSERT_EQ(skb_zerocopy(to, from, int(from->len), 0), 0);
         EXPECT_FALSE(skb_is_nonlinear(to));
         expect_holds(to, fb, "copied");
         kfree_skb(from);
         kfree_skb(to);
     }},
    {"zerocopy of more bytes than the source holds fails with -EFAULT",
     [](gen& g) {
         bytes_t fb;
         sk_buff* from = g.buffer(100, 0, true, fb);
         sk_buff* small = alloc_skb(200, GFP_KERNEL);
         EXPECT_EQ(skb_zerocopy(small, from, 150, 0), -EFAULT);  // fits the tail room: one copy
         sk_buff* big = alloc_skb(200, GFP_KERNEL);
         // The request doesn't fit the tail room, so the header is copied first, and 150 header
         // bytes are more than the 100 the source has. After a failure the target still belongs to
         // the caller, so both are freed below.
         EXPECT_EQ(skb_zerocopy(big, from, 4000, 150), -EFAULT);  // the header copy
         expect_holds(from, fb, "source");
         for (sk_buff* b : {from, small, big})
             kfree_skb(b);
     }},
};

// The parameter is an index into edge_cases.
class SplitEdge : public ::testing::TestWithParam<size_t> {};

TEST_P(SplitEdge, Holds)
{
    skbtest::ledger ledger;
    // The seed depends on the position in the table, so inserting or moving a case gives the ones
    // after it other random sizes.
    gen g(unsigned(GetParam()) + 7);
    SCOPED_TRACE(edge_cases[GetParam()].name);
    edge_cases[GetParam()].run(g);
}

// The end follows the size of the table, so a new entry is run without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, SplitEdge, ::testing::Range<size_t>(0, std::size(edge_cases)));

// A frag-list member that copy-on-write replaces hands its socket's charge
// to the copy: the copy is charged in its place, and once every buffer is
// gone the socket has all its write memory back.
TEST(CowData, ACopiedMemberIsChargedToItsSocket)
{
    skbtest::ledger ledger;
    sock* sk = skbtest::owner_sock();
    sk_buff* head = alloc_skb(64, GFP_KERNEL);
    std::memset(skb_put(head, 10), 1, 10);
    sk_buff* member = alloc_skb(200, GFP_KERNEL);
    std::memset(skb_put(member, 30), 2, 30);
    skb_set_owner_w(member, sk);
    sk_buff* other = skb_clone(member, GFP_KERNEL);  // the member's data is shared: it must be copied
    // Linked by hand, so the head's lengths must take in the member's 30 bytes. The head now owns
    // the member, and other keeps only the shared data alive.
    skb_shinfo(head)->frag_list = member;
    head->len += member->len;
    head->data_len += member->len;
    sk_buff* trailer = nullptr;
    // Two buffers make up the chain, and no tail room is asked for, so the shared data is the only
    // reason to copy the member.
    ASSERT_EQ(skb_cow_data(head, 0, &trailer), 2);
    sk_buff* copy = skb_shinfo(head)->frag_list;
    ASSERT_NE(copy, member);
    EXPECT_EQ(trailer, copy);
    EXPECT_EQ(copy->sk, sk);
    EXPECT_EQ(copy->destructor, sock_wfree);
    // Just one charge is left: freeing the replaced member gave its own back, and the copy's took
    // its place. The clone in other adds nothing.
    EXPECT_EQ(skbtest::wmem(sk), 1 + copy->truesize);
    EXPECT_EQ(skbtest::flat(head), join(bytes_t(10, 1), bytes_t(30, 2)));
    // The clone is the last user of the old member's data, so this frees that block; the copy's
    // charge goes with the head below.
    kfree_skb(other);
    kfree_skb(head);
    EXPECT_EQ(skbtest::wmem(sk), 1u);
    sk_free(sk);
}

}  // namespace
