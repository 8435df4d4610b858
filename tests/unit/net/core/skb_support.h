// Support for the packet-buffer tests: the caches made once, allocation
// failures on demand, a ledger of every object and page the buffers take,
// and buffers of any geometry (linear part, fragments at any offset, frag
// list) with the bytes they are expected to hold.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/net_namespace.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "skbuff_internal.h"

namespace skbtest {

// ---- Failure injection and the ledger ---------------------------------------------

// Allocations to let through before refusing; negative: never refuse.
inline int pass_count = -1;
inline int refused = 0;
// Addresses of live objects (slab objects, kmalloc blocks, page fragments).
inline std::set<const void*> live;
// Pages handed out while tracking.
inline std::vector<orvek::page*> pages_out;
inline bool tracking = false;

inline bool should_fail()
{
    if (pass_count < 0)
        return false;
    if (pass_count > 0) {
        --pass_count;
        return false;
    }
    ++refused;
    return true;
}

inline void note_alloc(const void* p)
{
    if (p && tracking)
        live.insert(p);
}
inline void note_free(const void* p) { live.erase(p); }

// Gives back what the caches of the receive path keep between calls, so
// that everything a test took is visible as still live or freed.
inline void drain_caches()
{
    auto& nc = orvek::napi_alloc_cache_state;
    if (nc.skb_count) {
        orvek::kmem_cache_free_bulk(orvek::skbuff_cache, nc.skb_count, nc.skb_cache);
        nc.skb_count = 0;
    }
    for (orvek::page_frag_cache* fc : {&nc.page, &orvek::netdev_alloc_cache}) {
        if (fc->base) {
            orvek::__page_frag_cache_drain(orvek::virt_to_page(fc->base), fc->ref_bias);
            fc->base = nullptr;
        }
    }
    if (nc.page_small.va) {
        orvek::page* p = orvek::virt_to_page(nc.page_small.va);
        for (unsigned k = 0; k < nc.page_small.offset / 1024; ++k)
            orvek::put_page(p);
        nc.page_small.va = nullptr;
        nc.page_small.offset = 0;
    }
}

// Checks, when it goes out of scope, that every object and page taken in its
// lifetime came back.
class ledger {
public:
    ledger()
    {
        drain_caches();
        live.clear();
        pages_out.clear();
        tracking = true;
    }
    ~ledger()
    {
        pass_count = -1;
        drain_caches();
        tracking = false;
        EXPECT_TRUE(live.empty()) << live.size() << " objects not freed";
        for (orvek::page* p : pages_out) {
            bool slab = p->flags & (1ul << orvek::PG_slab);
            EXPECT_TRUE(slab || orvek::page_count(p) == 0) << "page still holds " << orvek::page_count(p);
        }
        live.clear();
        pages_out.clear();
    }
};

// ---- Buffers of a given geometry ---------------------------------------------------------

struct geometry {
    unsigned headroom = 32;
    unsigned linear = 0;
    std::vector<std::pair<unsigned, unsigned>> frags;  // (offset in page, length)
    std::vector<geometry> frag_list;
};

inline unsigned geometry_len(const geometry& g)
{
    unsigned n = g.linear;
    for (auto& f : g.frags)
        n += f.second;
    for (auto& m : g.frag_list)
        n += geometry_len(m);
    return n;
}

// A buffer of that geometry, its packet bytes (from data) drawn from next.
inline orvek::sk_buff* build(const geometry& g, std::vector<unsigned char>& bytes, std::mt19937& rng)
{
    using namespace orvek;
    sk_buff* skb = alloc_skb(g.headroom + g.linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(g.headroom));
    for (unsigned i = 0; i < g.headroom; ++i)
        skb->head[i] = static_cast<unsigned char>(rng());
    auto* lin = static_cast<unsigned char*>(skb_put(skb, g.linear));
    for (unsigned i = 0; i < g.linear; ++i) {
        lin[i] = static_cast<unsigned char>(rng());
        bytes.push_back(lin[i]);
    }
    int slot = 0;
    for (auto& f : g.frags) {
        page* p = alloc_page(GFP_KERNEL);
        auto* va = static_cast<unsigned char*>(page_address(p));
        for (unsigned i = 0; i < f.second; ++i) {
            va[f.first + i] = static_cast<unsigned char>(rng());
            bytes.push_back(va[f.first + i]);
        }
        skb_add_rx_frag(skb, slot++, p, int(f.first), int(f.second), PAGE_SIZE);
    }
    sk_buff** link = &skb_shinfo(skb)->frag_list;
    for (auto& m : g.frag_list) {
        sk_buff* member = build(m, bytes, rng);
        *link = member;
        link = &member->next;
        unsigned n = member->len;
        skb->len += n;
        skb->data_len += n;
        skb->truesize += member->truesize;
    }
    return skb;
}

// A frag-list member holding len bytes in fragments only (no head bytes).
inline geometry paged_member(unsigned len, std::mt19937& rng)
{
    geometry m;
    m.headroom = 16;
    while (len) {
        unsigned n = std::min(len, 1 + unsigned(rng() % 3000));
        m.frags.push_back({unsigned(rng() % (4096 - n)) | 1, n});
        len -= n;
    }
    return m;
}

// A buffer holding exactly bytes, split at random into a linear part (at
// least min_linear bytes), up to four fragments at odd offsets and
// frag-list members that have fragments of their own (and, unless
// members_paged, head bytes in a slab block).
inline orvek::sk_buff* build_split(const std::vector<unsigned char>& bytes, std::mt19937& rng,
                                   unsigned min_linear = 0, unsigned headroom = 64, bool members_paged = false)
{
    unsigned n = unsigned(bytes.size());
    std::vector<unsigned> cuts{std::min(n, min_linear + unsigned(rng() % (n - std::min(n, min_linear) + 1)))};
    unsigned pieces = unsigned(rng() % 9);
    for (unsigned i = 0; i < pieces; ++i)
        cuts.push_back(cuts[0] + unsigned(rng() % (n - cuts[0] + 1)));
    std::sort(cuts.begin() + 1, cuts.end());
    cuts.push_back(n);
    // cuts: [linear end, piece ends...]; the pieces go to fragments first,
    // then to frag-list members.
    geometry g;
    g.headroom = headroom;
    g.linear = cuts[0];
    size_t piece = 1;
    for (; piece < cuts.size() && piece <= pieces / 2 + 1; ++piece) {
        unsigned len = cuts[piece] - cuts[piece - 1];
        if (members_paged && (len >= 4000 || g.frags.size() == 4 || !g.frag_list.empty())) {
            if (len)
                g.frag_list.push_back(paged_member(len, rng));
        } else if (len >= 4000 || g.frags.size() == 4 || !g.frag_list.empty()) {
            geometry m;
            m.headroom = 16;
            m.linear = len;
            if (len)
                g.frag_list.push_back(m);
        } else if (len) {
            g.frags.push_back({unsigned(rng() % (4096 - len)) | 1, len});
        }
    }
    while (piece < cuts.size() && members_paged) {
        unsigned len = cuts[piece] - cuts[piece - 1];
        if (len)
            g.frag_list.push_back(paged_member(len, rng));
        ++piece;
    }
    while (piece < cuts.size()) {
        geometry m;
        m.headroom = 16;
        unsigned len = cuts[piece] - cuts[piece - 1];
        m.linear = std::max(unsigned(rng() % (len + 1)), len > 4000 ? len - 4000 : 0u);
        if (len - m.linear)
            m.frags.push_back({unsigned(rng() % (4096 - (len - m.linear))) | 1, len - m.linear});
        if (len)
            g.frag_list.push_back(m);
        ++piece;
    }
    std::vector<unsigned char> drawn;
    std::mt19937 filler(1);
    orvek::sk_buff* skb = build(g, drawn, filler);
    if (skb && n) {
        EXPECT_EQ(orvek::skb_store_bits(skb, 0, bytes.data(), int(n)), 0);
    }
    return skb;
}

// Every packet byte, read through skb_copy_bits.
inline std::vector<unsigned char> flat(const orvek::sk_buff* skb)
{
    std::vector<unsigned char> out(skb->len);
    EXPECT_EQ(orvek::skb_copy_bits(skb, 0, out.data(), int(out.size())), 0);
    return out;
}

// The invariants every buffer keeps.
inline void expect_invariants(const orvek::sk_buff* skb)
{
    using namespace orvek;
    EXPECT_LE(skb->head, skb->data);
    EXPECT_LE(skb->data, skb->tail);
    EXPECT_LE(skb->tail, skb->end);
    EXPECT_GE(skb->len, skb->data_len);
    EXPECT_EQ(unsigned(skb->tail - skb->data), skb->len - skb->data_len);
    unsigned paged = 0;
    const skb_shared_info* sh = skb_shinfo(skb);
    EXPECT_LE(sh->nr_frags, MAX_SKB_FRAGS);
    for (unsigned i = 0; i < sh->nr_frags; ++i) {
        paged += sh->frags[i].len;
        EXPECT_LE(sh->frags[i].offset + sh->frags[i].len, PAGE_SIZE << compound_order(compound_head(sh->frags[i].page)));
    }
    for (const sk_buff* m = sh->frag_list; m; m = m->next) {
        paged += m->len;
        expect_invariants(m);
    }
    EXPECT_EQ(paged, skb->data_len);
    if (skb->data_len) {
        EXPECT_EQ(skb_tailroom(skb), 0);
    }
}

// The RFC 1071 sum of the bytes, folded, not complemented.
inline orvek::u16 plain_sum(const unsigned char* p, size_t n)
{
    orvek::u32 sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += orvek::u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += orvek::u32(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return orvek::u16(sum);
}

// Sums are kept in the board's byte order on every target, so folding one
// gives the 16-bit value the wire carries before complementing.
inline orvek::u16 fold_be(orvek::__wsum s) { return orvek::csum_fold16(s); }

// A kernel sock without a socket that buffers can be charged to, of a
// protocol with no cache of its own; its write-memory count starts at 1 and
// sk_free frees it once every charge is gone.
inline orvek::proto& owner_proto()
{
    static orvek::proto p = [] {
        orvek::proto q{};
        q.obj_size = sizeof(orvek::sock);
        std::strcpy(q.name, "SKBOWNER");
        return q;
    }();
    return p;
}
inline orvek::sock* owner_sock()
{
    orvek::sock* sk = orvek::sk_alloc(&orvek::init_net, 0, orvek::GFP_KERNEL, &owner_proto(), 1);
    EXPECT_NE(sk, nullptr);
    orvek::sock_init_data(nullptr, sk);
    return sk;
}
inline unsigned wmem(const orvek::sock* sk) { return orvek::refcount_read(&sk->sk_wmem_alloc); }

// The caches exist once per executable, as after start-up.
class environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        orvek::arch_memory_unavailable();
        if (!orvek::skbuff_cache)
            orvek::skb_init();
    }
};
inline auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

}  // namespace skbtest
