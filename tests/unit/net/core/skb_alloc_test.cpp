// Packet-buffer allocation and freeing: the sizes each path yields, fast-clone
// pairs, the NAPI descriptor cache, page fragments, refused allocations,
// drop-reason names and extensions.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

#include "../../lib/test_support.h"
#include "skb_support.h"

namespace {

using namespace orvek;

// One allocation path with the request and the layout it has to yield. Head and tail are measured
// in bytes from the start of the data area.
struct alloc_case {
    const char* name;
    sk_buff* (*alloc)(unsigned);
    unsigned size;
    unsigned headroom;   // data - head
    unsigned room;       // end - head
    // The shared info behind the end is not part of the room. It takes 256 bytes, and the
    // descriptor another 192, so in each row truesize is room + 448: 384 gives 832.
    unsigned truesize;
    bool head_frag;
};

// These three bring the allocators to one signature, so that a table row can hold any of them as a
// function pointer. The null device and null NAPI context keep the rows independent of a real
// interface.
sk_buff* plain(unsigned n) { return alloc_skb(n, GFP_KERNEL); }
sk_buff* netdev(unsigned n) { return __netdev_alloc_skb(nullptr, n, GFP_ATOMIC); }
sk_buff* napi(unsigned n) { return __napi_alloc_skb(nullptr, n, GFP_ATOMIC); }

class AllocSizes : public ::testing::TestWithParam<alloc_case> {};

TEST_P(AllocSizes, RoomTruesizeAndHeadKindFollowTheRequest)
{
    const alloc_case& c = GetParam();
    skbtest::ledger ledger;
    sk_buff* skb = c.alloc(c.size);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_headroom(skb), c.headroom);
    EXPECT_EQ(skb_end_offset(skb), c.room);
    EXPECT_EQ(skb->truesize, c.truesize);
    EXPECT_EQ(bool(skb->head_frag), c.head_frag);
    EXPECT_EQ(skb->len, 0u);
    // Nothing has been put in yet, so the tail still stands at the data pointer, behind the
    // reserved headroom.
    EXPECT_EQ(skb->data, skb->tail);
    EXPECT_EQ(refcount_read(&skb->users), 1u);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
    // 0xffff marks a header offset that has not been set; 0 would be a valid offset.
    EXPECT_EQ(skb->mac_header, 0xffff);
    EXPECT_EQ(skb->transport_header, 0xffff);
    EXPECT_GE(unsigned(skb_tailroom(skb)), c.size);
    kfree_skb(skb);
}

// The pairs sit on either side of a limit. 320 + 64 fills the 384-byte small head; 321 + 64 = 385
// is rounded up to 416 and goes to a fragment. 3776 + 64 + 256 is exactly one 4096-byte page, and
// one byte more takes an 8192-byte block with 7936 left before the shared info. For NAPI 702 + 66
// + 256 = 1024, a quarter page, while 703 leads to 769, rounded up to 800.
INSTANTIATE_TEST_SUITE_P(
    Paths, AllocSizes,
    ::testing::Values(alloc_case{"zero_takes_a_small_head", plain, 0, 0, 384, 832, false},
                      alloc_case{"exactly_384", plain, 384, 0, 384, 832, false},
                      alloc_case{"385_takes_the_1024_class", plain, 385, 0, 768, 1216, false},
                      alloc_case{"netdev_320_from_the_small_head", netdev, 320, 64, 384, 832, false},
                      alloc_case{"netdev_321_from_a_page_fragment", netdev, 321, 64, 416, 864, true},
                      alloc_case{"netdev_3776_largest_fragment", netdev, 3776, 64, 3840, 4288, true},
                      alloc_case{"netdev_3777_back_to_kmalloc", netdev, 3777, 64, 7936, 8384, false},
                      alloc_case{"napi_702_a_quarter_page", napi, 702, 66, 768, 1216, true},
                      alloc_case{"napi_703_a_page_fragment", napi, 703, 66, 800, 1248, true},
                      alloc_case{"napi_small_request_still_a_quarter", napi, 1, 66, 768, 1216, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An IP-aligned receive buffer reserves two bytes more than the device's
// buffers, so that the IP header behind a 14-byte link header is 4-byte
// aligned, unless its device asks for no alignment.
TEST(AllocIpAlign, TwoMoreBytesOfHeadroomUnlessTheDeviceDeclines)
{
    skbtest::ledger ledger;
    // A zeroed structure is enough, since the allocation is steered just by the private flags set
    // in each round.
    auto* dev = static_cast<net_device*>(calloc(1, sizeof(net_device)));
    struct align_case {
        net_device* dev;
        u64 priv_flags;
        // With 66 bytes the IP header starts at 66 + 14 = 80, a multiple of 4; with 64 it would
        // start at 78.
        unsigned headroom;
    } cases[] = {{nullptr, 0, 66}, {dev, 0, 66}, {dev, IFF_NO_IP_ALIGN, 64}};
    for (const align_case& c : cases) {
        SCOPED_TRACE(c.headroom);
        dev->priv_flags = c.priv_flags;
        sk_buff* skb = __netdev_alloc_skb_ip_align(c.dev, 200, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb_headroom(skb), c.headroom);
        EXPECT_GE(unsigned(skb_tailroom(skb)), 200u);
        EXPECT_EQ(skb->dev, c.dev);
        kfree_skb(skb);
    }
    free(dev);
}

TEST(AllocFail, EveryRefusedAllocationGivesNullAndLeaksNothing)
{
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct path {
        const char* name;
        sk_buff* (*alloc)();
    };
    const path paths[] = {
        {"alloc_skb small", [] { return alloc_skb(100, GFP_KERNEL); }},
        {"alloc_skb kmalloc", [] { return alloc_skb(2000, GFP_KERNEL); }},
        {"fclone", [] { return alloc_skb_fclone(100, GFP_KERNEL); }},
        {"netdev frag", [] { return __netdev_alloc_skb(nullptr, 1000, GFP_ATOMIC); }},
        {"netdev small", [] { return __netdev_alloc_skb(nullptr, 100, GFP_ATOMIC); }},
        {"napi quarter", [] { return __napi_alloc_skb(nullptr, 100, GFP_ATOMIC); }},
        {"napi frag", [] { return __napi_alloc_skb(nullptr, 2000, GFP_ATOMIC); }},
        {"napi kmalloc", [] { return __napi_alloc_skb(nullptr, 5000, GFP_ATOMIC); }},
        {"with frags", [] {
             int err;
             return alloc_skb_with_frags(100, 5 * 4096 + 7, 0, &err, GFP_KERNEL);
         }},
        {"with frags order 2", [] {
             // Nine pages at order 2 need two blocks of four pages and a smaller one, so the
             // refusals also hit the change of block size.
             int err;
             return alloc_skb_with_frags(100, 9 * 4096, 2, &err, GFP_KERNEL);
         }},
    };
    for (const path& p : paths) {
        SCOPED_TRACE(p.name);
        bool succeeded = false;
        // Each pass lets that many allocations through and refuses the following ones. A path with
        // three allocations fails at the first, second and third in passes 0 to 2 and runs without
        // refusal in pass 3, which ends the loop. The bound of 64 stops a path that never gets
        // there.
        for (int pass = 0; pass < 64 && !succeeded; ++pass) {
            skbtest::ledger ledger;
            skbtest::refused = 0;
            skbtest::pass_count = pass;
            sk_buff* skb = p.alloc();
            // Refusals are switched off again before the checks and the free, so they affect
            // nothing but the path under test.
            skbtest::pass_count = -1;
            // No refusal means the path had all it asked for, so a null result would now be an
            // error.
            if (skbtest::refused == 0) {
                ASSERT_NE(skb, nullptr);
                succeeded = true;
            }
            // A refusal either fails the call or is absorbed by a fallback;
            // either way nothing stays behind once the buffer is freed.
            kfree_skb(skb);
        }
        EXPECT_TRUE(succeeded);
    }
}

TEST(AllocFrags, SeventeenPagesFitOneByteMoreIsTooBig)
{
    skbtest::ledger ledger;
    int err = 0;
    sk_buff* skb = alloc_skb_with_frags(64, 17 * 4096, 0, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
    EXPECT_EQ(skb->data_len, 17u * 4096);
    EXPECT_EQ(skb->len, 17u * 4096);
    // The 64 bytes of linear room come from the small head, which accounts for 832; the 17 pages
    // are added in full.
    EXPECT_EQ(skb->truesize, 832u + 17 * 4096);
    skbtest::expect_invariants(skb);
    kfree_skb(skb);

    // One more byte needs an 18th page, beyond the 17 fragments a buffer can hold. That is
    // reported as a size error, unlike the refused page below, which gives -ENOBUFS.
    EXPECT_EQ(alloc_skb_with_frags(64, 17 * 4096 + 1, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -EMSGSIZE);
    skbtest::pass_count = 1;  // the head, then no page
    EXPECT_EQ(alloc_skb_with_frags(64, 4096, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -ENOBUFS);
}

TEST(AllocFrags, HigherOrdersShrinkToTheRemainder)
{
    skbtest::ledger ledger;
    int err = 0;
    sk_buff* skb = alloc_skb_with_frags(0, 3 * 16384 + 4096 + 5, 2, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    const skb_shared_info* sh = skb_shinfo(skb);
    // Three order-2 blocks; the 4101 bytes left round up to two pages,
    // which an order-1 block holds.
    ASSERT_EQ(sh->nr_frags, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sh->frags[i].len, 16384u);
    EXPECT_EQ(sh->frags[3].len, 4101u);
    // Truesize counts the memory taken, not the bytes used: the last fragment holds 4101 bytes but
    // adds its whole 8192-byte block.
    EXPECT_EQ(skb->truesize, 832u + 3 * 16384 + 8192);
    kfree_skb(skb);
}

TEST(FastClone, ThePairServesTheFirstCloneAndLivesUntilBothAreFreed)
{
    skbtest::ledger ledger;
    sk_buff* a = alloc_skb_fclone(100, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    // The original is the first member of the pair, so both share one address, and the ledger
    // knows the pair by it.
    auto* pair = reinterpret_cast<sk_buff_fclones*>(a);
    EXPECT_EQ(a->fclone, SKB_FCLONE_ORIG);
    EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    EXPECT_EQ(b, &pair->skb2);
    EXPECT_EQ(b->fclone, SKB_FCLONE_CLONE);
    EXPECT_EQ(refcount_read(&pair->fclone_ref), 2u);
    // The pair's second descriptor is in use, so this clone gets a separate one and leaves
    // fclone_ref at 2.
    sk_buff* c = skb_clone(a, GFP_ATOMIC);
    EXPECT_EQ(c->fclone, SKB_FCLONE_UNAVAILABLE);
    // The data area has a count of its own: the original and both clones, in the pair or not, hold
    // one reference each.
    EXPECT_EQ(atomic_read(&skb_shinfo(a)->dataref), 3);

    // The second of the pair first: the pair stays for the first.
    kfree_skb(b);
    EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
    EXPECT_EQ(skbtest::live.count(pair), 1u);
    kfree_skb(c);
    EXPECT_FALSE(skb_cloned(a));  // the other holders are gone
    // The last of the pair to go releases the block that holds both descriptors.
    kfree_skb(a);
    EXPECT_EQ(skbtest::live.count(pair), 0u);
}

TEST(FastClone, FreeingTheFirstLeavesThePairToTheSecond)
{
    skbtest::ledger ledger;
    sk_buff* a = alloc_skb_fclone(100, GFP_KERNEL);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    kfree_skb(a);
    // The pointer serves just as a key here. The block at this address must outlive the original,
    // because the clone's descriptor lies inside it.
    EXPECT_EQ(skbtest::live.count(a), 1u);
    kfree_skb(b);
    EXPECT_EQ(skbtest::live.count(a), 0u);
}

TEST(Free, AClonesDataOutlivesTheOriginal)
{
    skbtest::ledger ledger;
    sk_buff* a = alloc_skb(200, GFP_KERNEL);
    page* p = alloc_page(GFP_KERNEL);
    // The buffer takes over the reference from alloc_page(), so there is no put_page() in this
    // test.
    skb_add_rx_frag(a, 0, p, 0, 100, 4096);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    // Kept for the lookup below, since the descriptor is gone after the free.
    unsigned char* head = a->head;
    kfree_skb(a);
    // The page belongs to the shared data area and not to each clone, so its count stays 1 until
    // the last clone goes.
    EXPECT_EQ(page_count(p), 1);
    EXPECT_EQ(skbtest::live.count(head), 1u);
    EXPECT_FALSE(skb_cloned(b));
    kfree_skb(b);
    EXPECT_EQ(page_count(p), 0);
}

TEST(Free, NullAndExtraReferences)
{
    skbtest::ledger ledger;
    kfree_skb_reason(nullptr, SKB_CONSUMED);
    sk_buff* a = alloc_skb(10, GFP_KERNEL);
    skb_get(a);
    // Drops one of two references, so the buffer may still be read on the next lines;
    // consume_skb() drops the last.
    kfree_skb(a);
    EXPECT_EQ(refcount_read(&a->users), 1u);
    EXPECT_EQ(skbtest::live.count(a), 1u);
    consume_skb(a);
}

TEST(Free, ListFreesEveryBufferAndSkipsHeldOnes)
{
    skbtest::ledger ledger;
    sk_buff* first = nullptr;
    // Points at the field that the next buffer has to be linked into: first the list head, then
    // the previous buffer's next. The list so keeps the order of allocation.
    sk_buff** link = &first;
    std::vector<sk_buff*> all;
    for (int i = 0; i < 40; ++i) {
        // Indexes 3, 10, 17, 24, 31 and 38 are fast-clone buffers, so both kinds of descriptor are
        // mixed in one list.
        sk_buff* s = (i % 7 == 3) ? alloc_skb_fclone(50, GFP_KERNEL) : alloc_skb(50, GFP_KERNEL);
        all.push_back(s);
        *link = s;
        link = &s->next;
    }
    // The extra reference means that the list free just lowers this buffer's count.
    skb_get(all[5]);
    kfree_skb_list(first);
    EXPECT_EQ(skbtest::live.count(all[5]), 1u);
    EXPECT_EQ(skbtest::live.count(all[6]), 0u);
    // Its neighbours have been freed, so the link is cleared before the buffer itself goes.
    all[5]->next = nullptr;
    kfree_skb(all[5]);
}

TEST(NapiCache, RefillsSixteenAndTrimsToThirtyTwoOnTheSixtyFourth)
{
    skbtest::ledger ledger;
    auto& nc = napi_alloc_cache_state;
    // The counts below assume an empty cache, so the test stops if buffers are left in it.
    ASSERT_EQ(nc.skb_count, 0u);
    sk_buff* first = __napi_alloc_skb(nullptr, 100, GFP_ATOMIC);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(nc.skb_count, 15u);  // a bulk of 16, one handed out
    std::vector<sk_buff*> bufs{first};
    for (int i = 0; i < 63; ++i)
        bufs.push_back(alloc_skb(10, GFP_KERNEL));
    unsigned before = nc.skb_count;
    // With 15 cached, 64 - 15 - 1 = 48 buffers bring the cache to 63, one short of full. The
    // nonzero budget tells napi_consume_skb() that it runs in NAPI context, where descriptors may
    // go to the cache.
    for (unsigned i = 0; i < NAPI_SKB_CACHE_SIZE - before - 1; ++i)
        napi_consume_skb(bufs[i], 64);
    EXPECT_EQ(nc.skb_count, NAPI_SKB_CACHE_SIZE - 1);
    // Reaching 64 releases half of the descriptors in bulk and keeps 32.
    napi_consume_skb(bufs[NAPI_SKB_CACHE_SIZE - before - 1], 64);  // the 64th
    EXPECT_EQ(nc.skb_count, 32u);
    // The 15 buffers left over are freed too; 32 + 15 = 47 stays below the limit, so no second
    // trim happens.
    for (size_t i = NAPI_SKB_CACHE_SIZE - before; i < bufs.size(); ++i)
        __napi_kfree_skb(bufs[i], SKB_DROP_REASON_NOT_SPECIFIED);
}

TEST(NapiCache, AnEmptyRefillFailsTheAllocation)
{
    skbtest::ledger ledger;
    // Refuses the very first allocation, so the bulk refill brings no descriptor and there is
    // nothing to build on.
    skbtest::pass_count = 0;
    EXPECT_EQ(napi_build_skb(nullptr, 1024), nullptr);
    skbtest::pass_count = -1;
}

TEST(Build, AroundFragmentsAndSlabBlocks)
{
    skbtest::ledger ledger;
    // An alignment mask with all bits set asks for no particular alignment.
    void* frag = __netdev_alloc_frag_align(2048, ~0u);
    ASSERT_NE(frag, nullptr);
    sk_buff* a = build_skb(frag, 2048);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->head_frag);
    // The shared info is placed inside the given 2048 bytes, which leaves 1792 for data; truesize
    // adds the 192-byte descriptor to the full size.
    EXPECT_EQ(skb_end_offset(a), 2048u - 256);
    EXPECT_EQ(a->truesize, 2048u + 192);
    kfree_skb(a);

    void* block = kmalloc(1000, GFP_KERNEL);
    // The test allocated this block itself, so it is entered in the ledger by hand before the
    // buffer takes it over.
    skbtest::note_alloc(block);
    sk_buff* b = slab_build_skb(block);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->head_frag);
    // 1000 bytes come from the 1024-byte class, and the buffer may use all of it: 1024 - 256 =
    // 768.
    EXPECT_EQ(skb_end_offset(b), 1024u - 256);
    kfree_skb(b);

    libtest::log_capture log;
    void* block2 = kmalloc(512, GFP_KERNEL);
    skbtest::note_alloc(block2);
    sk_buff* c = __build_skb(block2, 0);  // size taken from the allocator
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(skb_end_offset(c), 512u - 256);
    EXPECT_NE(log.text().find("Use slab_build_skb() instead"), std::string::npos);
    kfree_skb(c);
}

TEST(Build, AMessageHeadHoldsTheChainAsItsFragList)
{
    skbtest::ledger ledger;
    sk_buff* first = alloc_skb(100, GFP_KERNEL);
    skb_put(first, 60);
    first->priority = 5;
    sk_buff* head = alloc_skb_for_msg(first);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(skb_shinfo(head)->frag_list, first);
    EXPECT_EQ(head->len, 60u);
    // The 60 bytes stay in the chain, so they count as non-linear data and the head itself has
    // none.
    EXPECT_EQ(head->data_len, 60u);
    EXPECT_EQ(skb_headlen(head), 0u);
    // Just the chain's truesize is carried over; the new head's own memory is not added.
    EXPECT_EQ(head->truesize, first->truesize);
    EXPECT_EQ(head->priority, 5u);
    EXPECT_EQ(head->destructor, nullptr);
    kfree_skb(head);  // frees the chain too
}

TEST(Free, TransmitErrorClearsTheZerocopyStateOfAPrivateBuffer)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(10, GFP_KERNEL);
    // 0x20 is a bit that the clearing must leave alone. The flags live in the shared data area, so
    // changing them while a clone exists would change them for the clone as well.
    skb_shinfo(skb)->flags = SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN | 0x20;
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    skb_tx_error(skb);  // the data area is cloned: left alone
    EXPECT_EQ(skb_shinfo(skb)->flags, SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN | 0x20);
    kfree_skb(c);
    // With the clone gone the buffer is private, and the two named flags are cleared.
    skb_tx_error(skb);
    EXPECT_EQ(skb_shinfo(skb)->flags, 0x20);
    skb_tx_error(nullptr);
    kfree_skb(skb);
}

TEST(DropReasons, TheCoreTableHoldsEightyThreeNames)
{
    const drop_reason_list* core = drop_reasons_by_subsys[0];
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->n_reasons, 83u);
    // Names are looked up by reason value, and value 0 has none.
    EXPECT_EQ(core->reasons[0], nullptr);
    const std::pair<int, const char*> named[] = {
        {SKB_CONSUMED, "CONSUMED"},
        {SKB_DROP_REASON_NO_SOCKET, "NO_SOCKET"},
        {SKB_DROP_REASON_SKB_GSO_SEG, "SKB_GSO_SEG"},
        {SKB_DROP_REASON_TC_RECLASSIFY_LOOP, "TC_RECLASSIFY_LOOP"},
        {SKB_DROP_REASON_MAX, "MAX"},
    };
    for (auto& [value, name] : named)
        EXPECT_STREQ(core->reasons[value], name);
    // Slots 1 to 3 stay empty until a subsystem registers, so a test that registers one has to
    // unregister it again.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(drop_reasons_by_subsys[i], nullptr);
}

TEST(DropReasons, SubsystemsOneToThreeRegisterOthersWarn)
{
    static const char* const names[] = {"A", "B"};
    // Static, because the table keeps the pointer to this list and does not copy it.
    static const drop_reason_list list = {names, 2};
    // Slot 0 belongs to the core table, and 4 and -1 lie outside the slots. Unregistering such a
    // number must leave the core table as it was, which is checked after the loop.
    for (int bad : {0, 4, -1}) {
        libtest::log_capture log;
        drop_reasons_register_subsys(bad, &list);
        EXPECT_NE(log.text().find("invalid subsystem " + std::to_string(bad)), std::string::npos);
        drop_reasons_unregister_subsys(bad);
    }
    EXPECT_EQ(drop_reasons_by_subsys[0]->n_reasons, 83u);
    drop_reasons_register_subsys(2, &list);
    EXPECT_EQ(drop_reasons_by_subsys[2], &list);
    drop_reasons_unregister_subsys(2);
    EXPECT_EQ(drop_reasons_by_subsys[2], nullptr);
}

TEST(Extensions, SecurityPathFirstTakesNineChunksAtOffsetOne)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(10, GFP_KERNEL);
    void* sp = skb_ext_add(skb, SKB_EXT_SEC_PATH);
    ASSERT_NE(sp, nullptr);
    // Sizes and offsets are in chunks of 8 bytes. The first chunk is the block's header, and the
    // security path takes the next eight: 1 + 8 = 9.
    EXPECT_EQ(skb->extensions->chunks, 9);
    EXPECT_EQ(skb->extensions->offset[SKB_EXT_SEC_PATH], 1);
    EXPECT_EQ(sp, reinterpret_cast<char*>(skb->extensions) + 8);
    EXPECT_TRUE(skb->gro_slow_path);
    void* br = skb_ext_add(skb, SKB_EXT_BRIDGE_NF);
    EXPECT_EQ(skb->extensions->chunks, 13);
    // The next kind is placed behind the first, at chunk 9 or byte 72, and its four chunks bring
    // the total to 13.
    EXPECT_EQ(br, reinterpret_cast<char*>(skb->extensions) + 9 * 8);
    // Another kind is still active, so the block stays.
    __skb_ext_del(skb, SKB_EXT_SEC_PATH);
    EXPECT_NE(skb->extensions, nullptr);
    __skb_ext_del(skb, SKB_EXT_BRIDGE_NF);  // the last kind drops the block
    EXPECT_EQ(skb->extensions, nullptr);
    EXPECT_EQ(skb->active_extensions, 0);
    kfree_skb(skb);
}

TEST(Extensions, AWriterOfASharedBlockGetsAPrivateCopy)
{
    skbtest::ledger ledger;
    sk_buff* a = alloc_skb(10, GFP_KERNEL);
    auto* sp = static_cast<unsigned char*>(skb_ext_add(a, SKB_EXT_SEC_PATH));
    // A recognisable pattern, to see later that the private copy took over the contents.
    std::memset(sp + 4, 0x5a, 8);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    skb_ext* shared = a->extensions;
    EXPECT_EQ(b->extensions, shared);
    // Cloning shares the extension block and raises its count instead of copying it.
    EXPECT_EQ(refcount_read(&shared->refcnt), 2u);

    // Adding a kind writes to the block, so the clone first gets its own copy and gives up its
    // reference to the shared one.
    void* br = skb_ext_add(b, SKB_EXT_BRIDGE_NF);
    ASSERT_NE(br, nullptr);
    EXPECT_NE(b->extensions, shared);
    EXPECT_EQ(refcount_read(&shared->refcnt), 1u);
    EXPECT_EQ(shared->chunks, 9);  // the other clone's block is untouched
    EXPECT_FALSE(skb_ext_exist(a, SKB_EXT_BRIDGE_NF));
    EXPECT_EQ(std::memcmp(static_cast<char*>(skb_ext_find(b, SKB_EXT_SEC_PATH)) + 4, sp + 4, 8), 0);

    // A kind the shared block holds for another clone is reused as it is.
    sk_buff* c = skb_clone(b, GFP_ATOMIC);
    // Removing a kind clears it for this buffer alone. The block is still shared and keeps the
    // space, as the other clone uses it.
    __skb_ext_del(c, SKB_EXT_BRIDGE_NF);
    EXPECT_EQ(c->extensions, b->extensions);
    EXPECT_FALSE(skb_ext_exist(c, SKB_EXT_BRIDGE_NF));
    EXPECT_NE(skb_ext_add(c, SKB_EXT_BRIDGE_NF), nullptr);
    EXPECT_NE(c->extensions, b->extensions);
    // The kind already has its place in the copied block, so no chunks are added; a second
    // placement would give 13 + 4 = 17.
    EXPECT_EQ(c->extensions->chunks, 13);
    EXPECT_EQ(c->extensions->offset[SKB_EXT_BRIDGE_NF], b->extensions->offset[SKB_EXT_BRIDGE_NF]);
    kfree_skb(c);
    kfree_skb(b);
    kfree_skb(a);
}

TEST(Extensions, ARefusedCopyLeavesTheBufferAsItWas)
{
    skbtest::ledger ledger;
    sk_buff* a = alloc_skb(10, GFP_KERNEL);
    ASSERT_NE(skb_ext_add(a, SKB_EXT_SEC_PATH), nullptr);
    sk_buff* b = skb_clone(a, GFP_ATOMIC);
    // The private copy is the first allocation that the add needs, so it is the one refused.
    skbtest::pass_count = 0;
    EXPECT_EQ(skb_ext_add(b, SKB_EXT_BRIDGE_NF), nullptr);
    skbtest::pass_count = -1;
    EXPECT_EQ(b->extensions, a->extensions);
    // The clone still holds its reference, so a failed add neither drops the shared block nor
    // unbalances the two frees below.
    EXPECT_EQ(refcount_read(&a->extensions->refcnt), 2u);
    kfree_skb(a);
    kfree_skb(b);
}

}  // namespace
