// Random sequences of shape changes on buffers with a linear part,
// fragments at odd offsets and frag lists, checked step by step against a
// plain byte array per buffer: the bytes (headroom included), the
// invariants, the isolation of clones and what skb_cloned reports.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/skbuff.h>

#include "skb_support.h"

namespace {

using namespace orvek;

// A byte the model does not know (headroom that a new head buffer left
// uninitialised).
constexpr int UNKNOWN = -1;

// Bytes are held as int so that UNKNOWN (-1) can sit beside the real values 0 to 255. The data
// vector is the flat view across linear part, fragments and frag list.
struct entry {
    sk_buff* skb;
    std::vector<int> headroom;  // bytes before data, nearest last
    std::vector<int> data;
    int area;                   // data areas shared by clones have one id
};

class model {
public:
    explicit model(unsigned seed) : rng_(seed) {}

    // The model owns one reference to each buffer in entries_, and clones are separate entries, so
    // each is freed once.
    ~model()
    {
        for (entry& e : entries_)
            kfree_skb(e.skb);
    }

    void add_random_buffer()
    {
        skbtest::geometry g = random_geometry(true);
        std::vector<unsigned char> bytes;
        sk_buff* skb = skbtest::build(g, bytes, rng_);
        ASSERT_NE(skb, nullptr);
        entry e{skb, {}, {bytes.begin(), bytes.end()}, next_area_++};
        // Index 0 is the byte farthest from data, which gives the nearest-last order that push and
        // pull rely on.
        for (unsigned i = 0; i < skb_headroom(skb); ++i)
            e.headroom.push_back(skb->head[i]);
        entries_.push_back(std::move(e));
    }

    // Needs at least one entry. An operation may append to or erase from entries_, so the
    // reference e must not be used after the call.
    void step()
    {
        entry& e = entries_[pick(entries_.size())];
        switch (pick(15)) {
        case 0: put(e); break;
        case 1: push(e); break;
        case 2: pull(e); break;
        case 3: trim(e); break;
        case 4: pskb_trim_to(e); break;
        case 5: pull_tail(e); break;
        case 6: clone(e); break;
        case 7: copy(e); break;
        case 8: pcopy(e); break;
        case 9: copy_expand(e); break;
        case 10: expand_head(e); break;
        case 11: ensure_writable(e); break;
        case 12: store(e); break;
        case 13: add_frag(e); break;
        case 14: drop(e); break;
        }
    }

    void check_all()
    {
        for (entry& e : entries_)
            check(e);
    }

    size_t size() const { return entries_.size(); }

    // Frees buffers at random until n are left.
    void shrink_to(size_t n)
    {
        // n must be at least 1, since drop refuses to remove the last entry and the loop would not
        // end.
        while (entries_.size() > n)
            drop(entries_[pick(entries_.size())]);
    }

private:
    // Yields 0 to n - 1, and 0 for an empty range without drawing from the generator. Callers add
    // 1 to either n or the result depending on whether zero is a wanted outcome.
    unsigned pick(size_t n) { return n ? unsigned(rng_() % n) : 0; }

    skbtest::geometry random_geometry(bool with_list)
    {
        skbtest::geometry g;
        g.headroom = pick(80);
        g.linear = pick(400);
        unsigned nfrags = pick(5);
        for (unsigned i = 0; i < nfrags; ++i) {
            unsigned off = pick(3000) | 1;  // odd offsets
            // Keeps a fragment inside its 4096 bytes: with off = 2999, pick(1096) gives at most
            // 1095, so len is at most 1096 and the end is at most 4095.
            g.frags.push_back({off, 1 + pick(4096 - off - 1)});
        }
        if (with_list)
            for (unsigned i = pick(3); i > 0; --i)
                g.frag_list.push_back(random_geometry(false));
        return g;
    }

    bool shared_area(const entry& e) const
    {
        int n = 0;
        for (const entry& o : entries_)
            n += o.area == e.area;
        return n > 1;
    }

    // Only this entry gets a fresh id. If two clones hold id 3 and one moves to 9, both now count
    // as unshared, which is what skb_cloned must report for each.
    void unshare(entry& e) { e.area = next_area_++; }

    void check(entry& e)
    {
        sk_buff* skb = e.skb;
        skbtest::expect_invariants(skb);
        ASSERT_EQ(skb->len, e.data.size());
        ASSERT_EQ(skb_headroom(skb), e.headroom.size());
        std::vector<unsigned char> got(e.headroom.size() + e.data.size());
        // A negative offset starts the copy in the headroom, so one call covers both parts. With
        // 64 bytes of headroom and 100 of data it copies 164 bytes from -64, and got[64] is the
        // first data byte.
        ASSERT_EQ(skb_copy_bits(skb, -int(e.headroom.size()), got.data(), int(got.size())), 0);
        for (size_t i = 0; i < e.headroom.size(); ++i) {
            if (e.headroom[i] != UNKNOWN) {
                ASSERT_EQ(got[i], e.headroom[i]) << "headroom byte " << i;
            }
        }
        for (size_t i = 0; i < e.data.size(); ++i) {
            // Data can hold UNKNOWN too, because push moves uninitialised headroom into it.
            if (e.data[i] != UNKNOWN) {
                ASSERT_EQ(got[e.headroom.size() + i], e.data[i]) << "byte " << i << " of " << e.data.size();
            }
        }
        EXPECT_EQ(skb_cloned(skb), shared_area(e));
        EXPECT_EQ(skb_header_cloned(skb), shared_area(e));
    }

    void put(entry& e)
    {
        sk_buff* skb = e.skb;
        // Appending needs a linear buffer whose tail no clone shares, and at least one free byte.
        if (skb_is_nonlinear(skb) || skb_cloned(skb) || skb_tailroom(skb) == 0)
            return;
        unsigned n = 1 + pick(unsigned(skb_tailroom(skb)));
        auto* p = static_cast<unsigned char*>(skb_put(skb, n));
        for (unsigned i = 0; i < n; ++i) {
            p[i] = static_cast<unsigned char>(rng_());
            e.data.push_back(p[i]);
        }
    }

    void push(entry& e)
    {
        unsigned n = pick(e.headroom.size() + 1);
        skb_push(e.skb, n);
        // The n bytes nearest the data become its start: headroom a, b, c with n = 2 leaves a and
        // puts b, c in front.
        e.data.insert(e.data.begin(), e.headroom.end() - n, e.headroom.end());
        e.headroom.resize(e.headroom.size() - n);
    }

    void pull(entry& e)
    {
        // Bounded by the linear part, not by len, because skb_pull only advances the data pointer
        // and cannot step into fragments.
        unsigned n = pick(skb_headlen(e.skb) + 1);
        ASSERT_NE(skb_pull(e.skb, n), nullptr);
        e.headroom.insert(e.headroom.end(), e.data.begin(), e.data.begin() + n);
        e.data.erase(e.data.begin(), e.data.begin() + n);
    }

    void trim(entry& e)
    {
        if (skb_is_nonlinear(e.skb))
            return;
        unsigned n = pick(e.data.size() + 1);
        skb_trim(e.skb, n);
        e.data.resize(n);
    }

    void pskb_trim_to(entry& e)
    {
        unsigned n = pick(e.data.size() + 1);
        // Worked out before the call, which changes both lengths. Shortening a linear buffer only
        // moves its end, so clones go on sharing the area; shortening a nonlinear one needs a
        // private head.
        bool unclones = e.skb->data_len && n < e.skb->len;
        ASSERT_EQ(pskb_trim(e.skb, n), 0);
        if (unclones)
            unshare(e);
        e.data.resize(n);
    }

    void pull_tail(entry& e)
    {
        if (!e.skb->data_len)
            return;
        int delta = 1 + int(pick(e.skb->data_len));
        bool was_shared = shared_area(e);
        // Bytes move from the fragments into the linear part, but their order stays the same, so
        // e.data is left alone and check proves nothing was lost.
        ASSERT_NE(__pskb_pull_tail(e.skb, delta), nullptr);
        if (was_shared)
            unshare(e);
    }

    void clone(entry& e)
    {
        sk_buff* n = skb_clone(e.skb, GFP_ATOMIC);
        ASSERT_NE(n, nullptr);
        entries_.push_back({n, e.headroom, e.data, e.area});
    }

    void copy(entry& e)
    {
        sk_buff* n = skb_copy(e.skb, GFP_ATOMIC);
        ASSERT_NE(n, nullptr);
        EXPECT_FALSE(skb_is_nonlinear(n));
        entry c{n, e.headroom, e.data, next_area_++};
        entries_.push_back(std::move(c));
    }

    void pcopy(entry& e)
    {
        sk_buff* n = pskb_copy(e.skb, GFP_ATOMIC);
        ASSERT_NE(n, nullptr);
        // The headroom keeps its size but its contents are not compared, as only the data is
        // expected to be carried over.
        entry c{n, std::vector<int>(e.headroom.size(), UNKNOWN), e.data, next_area_++};
        entries_.push_back(std::move(c));
    }

    void copy_expand(entry& e)
    {
        unsigned nh = pick(100), nt = pick(100);
        sk_buff* n = skb_copy_expand(e.skb, int(nh), int(nt), GFP_ATOMIC);
        ASSERT_NE(n, nullptr);
        EXPECT_GE(unsigned(skb_tailroom(n)), nt);
        entry c{n, std::vector<int>(nh, UNKNOWN), e.data, next_area_++};
        unsigned keep = std::min<unsigned>(nh, unsigned(e.headroom.size()));
        // Only the bytes nearest the data are expected to survive. With 64 old bytes, nh = 10
        // keeps the last 10, while nh = 80 keeps all 64 behind 16 UNKNOWN ones.
        std::copy(e.headroom.end() - keep, e.headroom.end(), c.headroom.end() - keep);
        entries_.push_back(std::move(c));
    }

    void expand_head(entry& e)
    {
        unsigned nh = pick(3) == 0 ? 0 : pick(200), nt = pick(200);
        unsigned old_end = skb_end_offset(e.skb), old_truesize = e.skb->truesize;
        ASSERT_EQ(pskb_expand_head(e.skb, int(nh), int(nt), GFP_ATOMIC), 0);
        // At least, not exactly, since the allocation may be rounded up; truesize must then grow
        // by the real increase.
        EXPECT_GE(skb_end_offset(e.skb), old_end + nh + nt);
        EXPECT_EQ(e.skb->truesize, old_truesize + skb_end_offset(e.skb) - old_end);
        // New headroom appears at the far end, so the old bytes keep their distance from the data.
        e.headroom.insert(e.headroom.begin(), nh, UNKNOWN);
        unshare(e);
    }

    void ensure_writable(entry& e)
    {
        unsigned n = pick(e.data.size() + 1);
        bool was_shared = shared_area(e);
        ASSERT_EQ(skb_ensure_writable(e.skb, n), 0);
        EXPECT_GE(skb_headlen(e.skb), n);
        if (was_shared)
            unshare(e);
    }

    void store(entry& e)
    {
        if (e.data.empty())
            return;
        unsigned off = pick(e.data.size());
        unsigned len = 1 + pick(e.data.size() - off);
        // The range must be private before it is written. Clones keep their old bytes in the
        // model, so a write that leaked into them shows up in the next check_all.
        ensure_writable_range(e, off + len);
        std::vector<unsigned char> bytes(len);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng_());
        ASSERT_EQ(skb_store_bits(e.skb, int(off), bytes.data(), int(len)), 0);
        std::copy(bytes.begin(), bytes.end(), e.data.begin() + off);
    }

    void ensure_writable_range(entry& e, unsigned n)
    {
        bool was_shared = shared_area(e);
        ASSERT_EQ(skb_ensure_writable(e.skb, n), 0);
        if (was_shared)
            unshare(e);
    }

    void add_frag(entry& e)
    {
        sk_buff* skb = e.skb;
        if (skb_cloned(skb) || skb_shinfo(skb)->nr_frags == MAX_SKB_FRAGS)
            return;
        // The new fragment lands after the linear part and existing fragments but before the frag
        // list. With 100 linear bytes and fragments of 50 and 70, it is inserted at 220, ahead of
        // any list bytes.
        unsigned at = skb_headlen(skb);
        for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; ++i)
            at += skb_shinfo(skb)->frags[i].len;
        page* p = alloc_page(GFP_KERNEL);
        unsigned off = pick(4000) | 1, len = 1 + pick(4096 - off - 1);
        auto* va = static_cast<unsigned char*>(page_address(p));
        std::vector<int> bytes;
        for (unsigned i = 0; i < len; ++i) {
            va[off + i] = static_cast<unsigned char>(rng_());
            bytes.push_back(va[off + i]);
        }
        // The buffer takes over the page reference, so the page is not freed here.
        skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, int(off), int(len), PAGE_SIZE);
        e.data.insert(e.data.begin() + at, bytes.begin(), bytes.end());
    }

    void drop(entry& e)
    {
        if (entries_.size() <= 1)
            return;
        kfree_skb(e.skb);
        // The index comes from the address, so e must be an element of entries_ itself and not a
        // copy.
        entries_.erase(entries_.begin() + (&e - entries_.data()));
    }

    std::mt19937 rng_;
    std::vector<entry> entries_;
    int next_area_ = 1;
};

class ShapeModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(ShapeModel, BytesInvariantsAndSharingFollowThePlainModel)
{
    skbtest::ledger ledger;
    {
        model m(GetParam());
        for (int i = 0; i < 3; ++i)
            m.add_random_buffer();
        // A failed ASSERT only leaves the helper it is in, so the loop has to look for it before
        // going on with a model that may no longer match.
        for (int i = 0; i < 300 && !::testing::Test::HasFatalFailure(); ++i) {
            m.step();
            m.check_all();
            if (m.size() > 12)
                m.shrink_to(4);
        }
    }
}

// The upper bound is excluded, giving seeds 1 to 40; a failing seed replays the same sequence.
INSTANTIATE_TEST_SUITE_P(Seeds, ShapeModel, ::testing::Range(1u, 41u));

}  // namespace
