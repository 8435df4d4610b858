// Fixed cases of the shape changes: the edges a caller relies on.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "../../lib/test_support.h"
#include "support/ct_tracker.h"
#include "skb_support.h"

namespace {

using namespace orvek;

// A buffer of linear bytes followed by fragments of the given sizes, each
// at offset 8 of its own page.
sk_buff* with_frags(unsigned linear, std::initializer_list<unsigned> frags, std::vector<page*>* pages = nullptr)
{
    // The 64 bytes of headroom are part of what the tests count on: CopyBits expects offset -65 to
    // fall before the head, and Realloc expects 64 - 20 = 44 bytes left after a push.
    sk_buff* skb = alloc_skb(linear + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* p = static_cast<unsigned char*>(skb_put(skb, linear));
    for (unsigned i = 0; i < linear; ++i)
        p[i] = static_cast<unsigned char>(i);
    int slot = 0;
    for (unsigned n : frags) {
        page* pg = alloc_page(GFP_KERNEL);
        // The fill value tells the fragments apart: the first holds 0x10, the second 0x11.
        std::memset(static_cast<char*>(page_address(pg)) + 8, 0x10 + slot, n);
        // The page's reference passes to the buffer here. The pointers gathered in pages take none
        // of their own; they serve to watch the counts.
        skb_add_rx_frag(skb, slot++, pg, 8, int(n), PAGE_SIZE);
        if (pages)
            pages->push_back(pg);
    }
    return skb;
}

TEST(ExpandHead, UncloningGivesEachClonePrivateHeadsAndSharedFragments)
{
    skbtest::ledger ledger;
    std::vector<page*> pages;
    sk_buff* a = with_frags(100, {300, 200}, &pages);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    // Growing by 0 on both sides leaves one effect, a private head for a. The fragment pages
    // aren't copied: the new head takes its own reference on them, so their count goes from 1 to 2
    // and falls back to 1 when a is freed.
    ASSERT_EQ(pskb_expand_head(a, 0, 0, GFP_ATOMIC), 0);
    EXPECT_NE(a->head, b->head);
    EXPECT_EQ(atomic_read(&skb_shinfo(a)->dataref), 1);
    EXPECT_EQ(atomic_read(&skb_shinfo(b)->dataref), 1);
    EXPECT_FALSE(skb_cloned(a));
    EXPECT_FALSE(skb_cloned(b));
    for (page* p : pages)
        EXPECT_EQ(page_count(p), 2);
    EXPECT_EQ(skbtest::flat(a), skbtest::flat(b));
    kfree_skb(a);
    for (page* p : pages)
        EXPECT_EQ(page_count(p), 1);
    kfree_skb(b);
}

TEST(Pull, ExactlyTheLinearPartAndNoMore)
{
    skbtest::ledger ledger;
    sk_buff* skb = with_frags(100, {50});
    // All 100 linear bytes may go, which leaves the 50 paged ones as the whole length.
    EXPECT_NE(skb_pull(skb, 100), nullptr);
    EXPECT_EQ(skb->len, 50u);
    sk_buff* small = alloc_skb(20, GFP_KERNEL);
    skb_put(small, 20);
    unsigned char* data = small->data;
    // One byte more than the buffer holds is refused, and neither data nor len may have moved by
    // then.
    EXPECT_EQ(skb_pull(small, 21), nullptr);
    EXPECT_EQ(small->data, data);
    EXPECT_EQ(small->len, 20u);
    // This variant returns where the pulled bytes start, the old data pointer, not the new one.
    EXPECT_EQ(skb_pull_data(small, 5), data);
    EXPECT_EQ(small->data, data + 5);
    kfree_skb(small);
    kfree_skb(skb);
}

TEST(PullTail, EatsTheFirstFragmentAndCutsTheSecond)
{
    skbtest::ledger ledger;
    std::vector<page*> pages;
    sk_buff* skb = with_frags(10, {40, 200}, &pages);
    std::vector<unsigned char> before = skbtest::flat(skb);
    // Of the 100 bytes pulled, 40 use up the first fragment and 60 come from the second. That one
    // moves down to slot 0 with 200 - 60 = 140 bytes at offset 8 + 60 = 68, the linear part grows
    // to 110, and the first page loses its last reference.
    ASSERT_NE(__pskb_pull_tail(skb, 100), nullptr);
    const skb_shared_info* sh = skb_shinfo(skb);
    ASSERT_EQ(sh->nr_frags, 1);
    EXPECT_EQ(sh->frags[0].page, pages[1]);
    EXPECT_EQ(sh->frags[0].len, 140u);
    EXPECT_EQ(sh->frags[0].offset, 8u + 60);
    EXPECT_EQ(skb_headlen(skb), 110u);
    EXPECT_EQ(page_count(pages[0]), 0);
    EXPECT_EQ(skbtest::flat(skb), before);
    kfree_skb(skb);
}

TEST(PullTail, ReachesIntoTheFragList)
{
    skbtest::ledger ledger;
    std::mt19937 rng(7);
    skbtest::geometry g;
    g.linear = 20;
    g.frags = {{3, 30}};
    skbtest::geometry m1, m2;
    m1.linear = 15;
    m2.linear = 5;
    m2.frags = {{1, 40}};
    // The packet is 20 linear bytes, a fragment of 30, a member of 15 and a member of 5 + 40, 110
    // bytes in all.
    g.frag_list = {m1, m2};
    std::vector<unsigned char> bytes;
    sk_buff* skb = skbtest::build(g, bytes, rng);
    skb_get(skb_shinfo(skb)->frag_list->next);  // the second member is shared
    sk_buff* held = skb_shinfo(skb)->frag_list->next;
    // Pulling 75 bytes uses up the first member and takes 10 bytes of the second: its 5 linear
    // ones and 5 of its fragment. Since another holder references that member, it can't be cut in
    // place: a clone is cut to 35 bytes and held keeps its 45.
    ASSERT_TRUE(pskb_may_pull(skb, 20 + 30 + 15 + 10));
    EXPECT_EQ(skbtest::flat(skb), bytes);
    EXPECT_EQ(skb_headlen(skb), 75u);
    EXPECT_NE(skb_shinfo(skb)->frag_list, held);  // a clone took its place
    EXPECT_EQ(skb_shinfo(skb)->frag_list->len, 35u);
    EXPECT_EQ(held->len, 45u);
    skbtest::expect_invariants(skb);
    kfree_skb(held);
    kfree_skb(skb);
}

TEST(Trim, IntoTheLinearPartDropsEverythingPaged)
{
    skbtest::ledger ledger;
    std::mt19937 rng(3);
    skbtest::geometry g;
    g.linear = 100;
    g.frags = {{5, 100}, {7, 100}};
    g.frag_list = {skbtest::geometry{.linear = 50}};
    std::vector<unsigned char> bytes;
    sk_buff* skb = skbtest::build(g, bytes, rng);
    // Length 60 lies inside the 100 linear bytes, so both fragments and the frag list must be
    // released, and truesize must stop counting them.
    ASSERT_EQ(___pskb_trim(skb, 60), 0);
    EXPECT_EQ(skb->data_len, 0u);
    EXPECT_EQ(skb->len, 60u);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
    EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
    EXPECT_EQ(skb->truesize, skb_end_offset(skb) + 448);  // condensed
    kfree_skb(skb);
}

TEST(Trim, InsideAFragmentAndInsideTheFragList)
{
    skbtest::ledger ledger;
    std::mt19937 rng(4);
    skbtest::geometry g;
    g.linear = 10;
    g.frags = {{5, 100}, {7, 100}};
    g.frag_list = {skbtest::geometry{.linear = 50}, skbtest::geometry{.linear = 50}};
    // The parts end at 10, 110, 210, 260 and 310. So 150 cuts the second fragment, 210 drops the
    // whole list, 211 keeps one byte of the first member, 260 ends exactly with that member, and
    // 300 leaves 40 bytes in the last one. Trimming destroys the buffer, hence a fresh one per
    // length.
    for (unsigned len : {150u, 210u, 211u, 260u, 300u}) {
        std::vector<unsigned char> bytes;
        sk_buff* skb = skbtest::build(g, bytes, rng);
        ASSERT_EQ(pskb_trim(skb, len), 0);
        bytes.resize(len);
        EXPECT_EQ(skbtest::flat(skb), bytes) << len;
        skbtest::expect_invariants(skb);
        kfree_skb(skb);
    }
}

TEST(ExpandHeadroom, NoIncreaseWarnsOnceAndReturnsTheSameBuffer)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    skb_reserve(skb, 40);
    libtest::log_capture log;
    // The headroom is already 40, so asking for 40 is no increase, and neither is the 10 asked for
    // below.
    EXPECT_EQ(skb_expand_head(skb, 40), skb);
    EXPECT_NE(log.text().find("skb_expand_head is expecting an increase in the headroom"), std::string::npos);
    // Without clearing the log, the search after the second call would find the first call's
    // warning again.
    log.clear();
    EXPECT_EQ(skb_expand_head(skb, 10), skb);
    EXPECT_EQ(log.text().find("expecting"), std::string::npos);
    // From here on only the returned pointer counts as the buffer, and it alone is freed.
    sk_buff* grown = skb_expand_head(skb, 100);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(skb_headroom(grown), 100u);
    kfree_skb(grown);
}

// A buffer charged as its socket's write memory grows in place and its
// charge with it; a shared one, or one its socket merely holds, is replaced
// by a clone charged to the same socket. Every charge comes back with the
// buffers.
TEST(ExpandHeadroom, WriteMemoryFollowsTheGrownBuffer)
{
    skbtest::ledger ledger;
    sock* sk = skbtest::owner_sock();
    auto small = [] {
        sk_buff* skb = alloc_skb(100, GFP_KERNEL);
        skb_reserve(skb, 16);
        std::memset(skb_put(skb, 20), 0x5a, 20);
        return skb;
    };
    // First case: one holder, and the destructor set by skb_set_owner_w. The socket's write memory
    // reads 1 with no buffer charged, so the expected values are 1 plus the truesize of what is
    // charged.
    sk_buff* skb = small();
    skb_set_owner_w(skb, sk);
    unsigned before = skb->truesize;
    sk_buff* grown = skb_expand_head(skb, 200);
    ASSERT_EQ(grown, skb);
    EXPECT_GE(skb_headroom(grown), 200u);
    EXPECT_GT(grown->truesize, before);
    EXPECT_EQ(skbtest::wmem(sk), 1 + grown->truesize);
    kfree_skb(grown);
    EXPECT_EQ(skbtest::wmem(sk), 1u);

    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "held by its socket only");
        sk_buff* b = small();
        if (shared) {
            skb_set_owner_w(b, sk);
            // The second reference makes b shared. The expand call uses up one of the two, so b is
            // still there afterwards with its own charge, which the sum below includes, and the
            // test frees it.
            skb_get(b);
        } else {
            // Here the buffer only keeps the socket alive: sock_efree gives back the reference
            // taken by sock_hold, and no write memory is charged. The expand call consumes b's
            // only reference, so b must not be read after it; the sum below looks at b->truesize
            // in the shared case alone.
            sock_hold(sk);
            b->sk = sk;
            b->destructor = sock_efree;
        }
        sk_buff* n = skb_expand_head(b, 200);
        ASSERT_NE(n, nullptr);
        EXPECT_NE(n, b);
        EXPECT_EQ(n->sk, sk);
        EXPECT_EQ(n->destructor, sock_wfree);
        EXPECT_EQ(skbtest::flat(n), std::vector<unsigned char>(20, 0x5a));
        EXPECT_EQ(skbtest::wmem(sk), 1 + n->truesize + (shared ? b->truesize : 0));
        if (shared)
            kfree_skb(b);
        kfree_skb(n);
        EXPECT_EQ(skbtest::wmem(sk), 1u);
    }
    // The reference from sock_hold must be gone too, which shows that the replaced buffer ran its
    // destructor.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    sk_free(sk);
}

// A clone made for the buffer's socket holds a reference on the socket
// until it is freed; a buffer without a socket, a socket already going
// away or a refused allocation gives none, and takes no reference.
TEST(Clone, ForTheSocketHoldsTheSocketUntilFreed)
{
    skbtest::ledger ledger;
    sock* sk = skbtest::owner_sock();
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, 10);
    EXPECT_EQ(skb_clone_sk(skb), nullptr);
    skb_set_owner_w(skb, sk);
    sk_buff* c = skb_clone_sk(skb);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sk, sk);
    EXPECT_EQ(c->destructor, sock_efree);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    EXPECT_EQ(skbtest::wmem(sk), 1 + skb->truesize);  // a clone is not write memory
    kfree_skb(c);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    // A pass_count of 0 has the clone's allocation refused, and -1 turns refusals off again. The
    // socket's count must be back at 1 after the failure.
    skbtest::pass_count = 0;
    EXPECT_EQ(skb_clone_sk(skb), nullptr);
    skbtest::pass_count = -1;
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    // A count of 0 stands for a socket on its way out, from which no new reference may be taken.
    // It is set back to 1 so that the frees below find the socket in its normal state.
    refcount_set(&sk->sk_refcnt, 0);
    EXPECT_EQ(skb_clone_sk(skb), nullptr);
    refcount_set(&sk->sk_refcnt, 1);
    kfree_skb(skb);
    sk_free(sk);
}

TEST(CopyBits, TheEndOfThePacket)
{
    skbtest::ledger ledger;
    sk_buff* skb = with_frags(10, {20});
    unsigned char b;
    // The buffer is 10 + 20 = 30 bytes long. Offset 30 is valid for an empty copy only; offset 29
    // is the last byte, from the first fragment and so 0x10.
    EXPECT_EQ(skb_copy_bits(skb, 30, &b, 0), 0);
    EXPECT_EQ(skb_copy_bits(skb, 30, &b, 1), -EFAULT);
    EXPECT_EQ(skb_copy_bits(skb, 29, &b, 1), 0);
    EXPECT_EQ(b, 0x10);
    EXPECT_EQ(skb_copy_bits(skb, -65, &b, 1), -EFAULT);  // before the head
    EXPECT_EQ(skb_store_bits(skb, 30, &b, 1), -EFAULT);
    kfree_skb(skb);
}

TEST(UncloneKeepTruesize, KeepsTruesizeAndTheEndOffset)
{
    skbtest::ledger ledger;
    sk_buff* a = alloc_skb(1000, GFP_KERNEL);
    skb_put(a, 1000);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    unsigned end = skb_end_offset(a), truesize = a->truesize;
    // The private copy must look the same from outside: an unchanged truesize means that charges
    // made for the buffer still match it.
    ASSERT_EQ(__skb_unclone_keeptruesize(a, GFP_ATOMIC), 0);
    EXPECT_FALSE(skb_cloned(a));
    EXPECT_EQ(a->truesize, truesize);
    EXPECT_EQ(skb_end_offset(a), end);
    kfree_skb(b);
    kfree_skb(a);
}

TEST(UncloneKeepTruesize, MovesTheTrailerBackToTheOldEndOffset)
{
    skbtest::ledger ledger;
    sk_buff* a = __netdev_alloc_skb(nullptr, 321, GFP_ATOMIC);  // a fragment head, end 416
    ASSERT_TRUE(a->head_frag);
    std::memset(skb_put(a, 300), 0x42, 300);
    page* p = alloc_page(GFP_KERNEL);
    skb_add_rx_frag(a, 0, p, 5, 100, 4096);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    unsigned truesize = a->truesize;
    // The new block is larger than the old head, so its trailer would sit further back. It is
    // moved to the old end offset 416, and the fragment recorded in it has to survive the move.
    ASSERT_EQ(__skb_unclone_keeptruesize(a, GFP_ATOMIC), 0);
    EXPECT_FALSE(a->head_frag);  // a kmalloc block of the 1024 class now
    EXPECT_EQ(skb_end_offset(a), 416u);
    EXPECT_EQ(a->truesize, truesize);
    EXPECT_EQ(skb_shinfo(a)->nr_frags, 1);
    EXPECT_EQ(skb_shinfo(a)->frags[0].page, p);
    EXPECT_EQ(skbtest::flat(a), skbtest::flat(b));
    kfree_skb(b);
    kfree_skb(a);
}

TEST(UncloneKeepTruesize, NeverMovesToOrFromTheSmallHeadEnd)
{
    skbtest::ledger ledger;
    void* frag = __netdev_alloc_frag_align(600, ~0u);
    sk_buff* a = build_skb(frag, 600);  // end 344; a private copy fits a small head
    ASSERT_NE(a, nullptr);
    skb_put(a, 10);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    libtest::log_capture log;
    // In this case the old end is not restored: the copy keeps its own end at 384, and the
    // difference from 344 is reported in the log.
    ASSERT_EQ(__skb_unclone_keeptruesize(a, GFP_ATOMIC), 0);
    EXPECT_EQ(skb_end_offset(a), 384u);
    EXPECT_NE(log.text().find("skbuff: __skb_unclone_keeptruesize() skb_end_offset() 344 -> 384"), std::string::npos);
    kfree_skb(b);
    kfree_skb(a);
}

TEST(Condense, PullsASmallPagedPartIntoTheTailRoom)
{
    skbtest::ledger ledger;
    std::vector<page*> pages;
    sk_buff* skb = with_frags(10, {30}, &pages);
    std::vector<unsigned char> before = skbtest::flat(skb);
    // The 30 paged bytes fit behind the 10 linear ones, so they are copied there and the page is
    // released; truesize then counts the head alone.
    skb_condense(skb);
    EXPECT_EQ(skb->data_len, 0u);
    EXPECT_EQ(skb->truesize, skb_end_offset(skb) + 448);
    EXPECT_EQ(skbtest::flat(skb), before);
    EXPECT_EQ(page_count(pages[0]), 0);
    kfree_skb(skb);
}

TEST(Pad, ZeroesBeyondTheDataGrowingWhenNeeded)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(10, GFP_KERNEL);
    skb_put(skb, 10);
    // The area is first filled with 0xee, so that the zeroes found afterwards must come from the
    // padding call. This relies on alloc_skb(10) leaving at least 100 bytes of tail room.
    std::memset(skb->data + 10, 0xee, 100);
    ASSERT_EQ(__skb_pad(skb, 100, true), 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(skb->data[10 + i], 0);
    EXPECT_EQ(skb->len, 10u);
    ASSERT_EQ(__skb_pad(skb, 1000, true), 0);
    EXPECT_GE(unsigned(skb_tailroom(skb)), 1000u);
    sk_buff* paged = with_frags(10, {40});
    // The padding has to follow the packet's last byte, so the 40 paged bytes are first pulled in
    // and the zeroes start at 10 + 40 = 50.
    ASSERT_EQ(__skb_pad(paged, 20, true), 0);
    EXPECT_FALSE(skb_is_nonlinear(paged));
    EXPECT_EQ(paged->data[50], 0);
    skbtest::pass_count = 0;
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(c, nullptr);
    skbtest::pass_count = -1;
    // This clone shares its head with skb, so even 4 bytes of padding need a private copy, and
    // that allocation is refused. The call has then freed d, which is why d isn't freed below.
    sk_buff* d = skb_clone(skb, GFP_ATOMIC);
    skbtest::pass_count = 0;
    EXPECT_EQ(__skb_pad(d, 4, true), -ENOMEM);  // freed on the failure
    skbtest::pass_count = -1;
    kfree_skb(paged);
    kfree_skb(skb);
}

TEST(Realloc, HeadroomByCopyOrGrownClone)
{
    skbtest::ledger ledger;
    sk_buff* skb = with_frags(50, {100});
    // The push leaves 64 - 20 = 44 bytes of headroom: enough for the request of 10, too little for
    // the request of 300.
    skb_push(skb, 20);
    std::vector<unsigned char> bytes = skbtest::flat(skb);
    sk_buff* copy = skb_realloc_headroom(skb, 10);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(skbtest::flat(copy), bytes);
    sk_buff* grown = skb_realloc_headroom(skb, 300);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(skb_headroom(grown), 300u);
    EXPECT_EQ(skbtest::flat(grown), bytes);
    EXPECT_EQ(skb_headroom(skb), 44u);  // the source is untouched
    kfree_skb(copy);
    kfree_skb(grown);
    kfree_skb(skb);
}

TEST(Morph, TheTargetBecomesACloneOfTheSource)
{
    skbtest::ledger ledger;
    sk_buff* src = with_frags(30, {30});
    sk_buff* dst = with_frags(10, {10});
    // The target must let go of its own head and fragment page before it takes over the source's;
    // the ledger covers what it held before.
    skb_morph(dst, src);
    EXPECT_EQ(dst->head, src->head);
    EXPECT_TRUE(skb_cloned(src));
    EXPECT_EQ(skbtest::flat(dst), skbtest::flat(src));
    kfree_skb(dst);
    kfree_skb(src);
}

TEST(HeaderCopy, ClonesCarryTheHeaderGroupAndScrubClearsForwardingState)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    skb_reserve(skb, 40);
    skb->protocol = cpu_to_be16(0x0800);
    skb->mark = 7;
    skb->priority = 3;
    skb->iif = 4;
    skb->pkt_type = PACKET_OTHERHOST;
    skb->nf_trace_mark = 1;
    skb->offload_fwd_mark = 1;
    skb->tstamp = 99;
    skb_reset_network_header(skb);
    std::memcpy(skb->cb, "control", 8);
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(c->protocol, skb->protocol);
    EXPECT_EQ(c->mark, 7u);
    EXPECT_EQ(c->network_header, skb->network_header);
    EXPECT_STREQ(c->cb, "control");
    // With false the scrub clears what ties the packet to its old path but keeps the mark of 7;
    // with true, below, the mark goes as well.
    skb_scrub_packet(c, false);
    EXPECT_EQ(c->iif, 0);
    EXPECT_EQ(c->pkt_type, PACKET_HOST);
    EXPECT_EQ(c->nf_trace_mark, 0);
    EXPECT_EQ(c->offload_fwd_mark, 0);
    EXPECT_EQ(c->mark, 7u);
    skb_scrub_packet(c, true);
    EXPECT_EQ(c->mark, 0u);
    EXPECT_EQ(c->tstamp, 0);
    sk_buff* e = skb_copy_expand(skb, 100, 0, GFP_ATOMIC);
    // Header positions are offsets from the head. The copy has 100 bytes of headroom where the
    // source has 40, so they shift by 60.
    EXPECT_EQ(e->network_header, skb->network_header + 60);
    kfree_skb(e);
    kfree_skb(c);
    kfree_skb(skb);
}

// Every buffer that points at a connection entry holds one reference to
// it: a header copy takes one, scrubbing and freeing drop theirs, and the
// last one has the tracker destroy the entry.
TEST(HeaderCopy, EveryBufferOfAConnectionHoldsOneReferenceToItsEntry)
{
    test_support::ct_tracker t;
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, 20);
    skb->ct_ref = t.packet_ref();
    orvek::nf_conntrack_put(&t.entry);  // the test's own: the packet's alone is left
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(c->ct_ref, skb->ct_ref);
    sk_buff* e = skb_copy(skb, GFP_ATOMIC);
    EXPECT_EQ(e->ct_ref, skb->ct_ref);
    EXPECT_EQ(t.refs(), 3u);
    // The clone gives up its reference here, not when it is freed: the count drops from 3 to 2
    // now, and freeing c, whose ct_ref is 0, takes nothing more off.
    skb_scrub_packet(c, false);
    EXPECT_EQ(c->ct_ref, 0u);
    EXPECT_EQ(t.refs(), 2u);
    kfree_skb(c);
    kfree_skb(e);
    EXPECT_EQ(t.refs(), 1u);
    EXPECT_EQ(t.destroyed, 0);
    kfree_skb(skb);
    EXPECT_EQ(t.destroyed, 1);
    EXPECT_EQ(t.last, &t.entry);
}

// Writing past the head buffer is fatal, after a report that names the
// buffer's device.
TEST(PutPanicDeathTest, ReportNamesTheDevice)
{
    auto* dev = static_cast<net_device*>(calloc(1, sizeof(net_device)));
    std::strcpy(dev->name, "eth7");
    sk_buff* skb = alloc_skb(0, GFP_KERNEL);
    skb->dev = dev;
    // The statement runs in a child process, so the buffer in this process is unchanged and can be
    // used again for the underrun below.
    EXPECT_DEATH(skb_put(skb, 4096), "skb_over_panic: .* dev:eth7");
    // A buffer without a device must still give a report, with <NULL> in place of the name. The
    // pointer also stays null for the free at the end.
    skb->dev = nullptr;
    EXPECT_DEATH(skb_push(skb, 1), "skb_under_panic: .* dev:<NULL>");
    kfree_skb(skb);
    free(dev);
}

}  // namespace
