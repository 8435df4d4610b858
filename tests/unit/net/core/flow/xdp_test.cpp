// XDP receive-queue registration, memory models and their ids, returns by
// type and in bulk, frame copies, frames turned into packet buffers, and
// the device's XDP features with their notification.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "net/testnic/test_nic.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/mm.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/xdp.h>

#include "support/own_process.h"

namespace {

// Sizes of the bulks handed to page_pool_put_page_bulk(), in call order. The wrapper below appends
// to it whichever test is running, so a test clears it just before the returns it wants to count.
std::vector<int> bulk_counts;

}  // namespace

extern "C" {
// The __real_ and __wrap_ prefixes belong to the linker's --wrap option: calls to the symbol land
// in the wrapper, and __real_ reaches the function itself. The rest is the mangled C++ name, which
// encodes namespace and parameter types, so a changed signature needs a changed name here too.
void __real__ZN5orvek23page_pool_put_page_bulkEPNS_9page_poolEPPvi(orvek::page_pool*, void**, int);
void __wrap__ZN5orvek23page_pool_put_page_bulkEPNS_9page_poolEPPvi(orvek::page_pool* pool, void** data, int n)
{
    bulk_counts.push_back(n);
    // Passing the call on lets the pages really reach the pool; the ring counts checked later
    // depend on it.
    __real__ZN5orvek23page_pool_put_page_bulkEPNS_9page_poolEPPvi(pool, data, n);
}
}

namespace xdp_tests {
namespace {

using namespace orvek;
using libtest::log_capture;

bool said(const log_capture& log, const char* what) { return log.text().find(what) != std::string::npos; }

TEST(XdpRxq, RegisteringTwiceWarnsAndLeavesOneCleanRegistration)
{
    net_device* dev = test_nic::alloc();
    xdp_rxq_info rxq{};
    // Queue 3 and fragment size 2048 differ from what the second registration sets, so anything
    // left over from this one shows in the checks below.
    ASSERT_EQ(__xdp_rxq_info_reg(&rxq, dev, 3, 7, 2048), 0);
    EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
    // The model attached here has a nonzero type, so the zero type after the second registration
    // proves that the model was dropped as well.
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    EXPECT_EQ(rxq.mem.type, MEM_TYPE_PAGE_ORDER0);
    {
        log_capture log;
        // Registering over a live registration succeeds with a warning. This form takes no
        // fragment size, which is why frag_size must read 0 afterwards and not 2048.
        EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 4, 0), 0);
        EXPECT_TRUE(said(log, "Missing unregister, handled but fix driver"));
    }
    EXPECT_EQ(rxq.reg_state, REG_STATE_REGISTERED);
    EXPECT_EQ(rxq.queue_index, 4u);
    EXPECT_EQ(rxq.frag_size, 0u);
    EXPECT_EQ(rxq.mem.type, 0u);
    EXPECT_EQ(rxq.mem.id, 0u);
    // One unregister is enough after two registrations, as the second replaced the first. The next
    // one finds nothing registered and warns.
    xdp_rxq_info_unreg(&rxq);
    EXPECT_EQ(rxq.reg_state, REG_STATE_UNREGISTERED);
    EXPECT_EQ(rxq.dev, nullptr);
    {
        log_capture log;
        xdp_rxq_info_unreg(&rxq);
        EXPECT_TRUE(said(log, "Missing register, driver bug"));
    }
    free_netdev(dev);
}

TEST(XdpRxq, UnusedQueuesAndMissingDevices)
{
    net_device* dev = test_nic::alloc();
    xdp_rxq_info rxq{};
    // Marking a queue unused has two effects checked below: registering it is refused, and
    // unregistering it is a silent no-op that keeps the state.
    xdp_rxq_info_unused(&rxq);
    {
        log_capture log;
        EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 0, 0), -EINVAL);
        EXPECT_TRUE(said(log, "Driver promised not to register this"));
    }
    {
        log_capture log;
        xdp_rxq_info_unreg(&rxq);
        EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
        EXPECT_EQ(rxq.reg_state, REG_STATE_UNUSED);
    }
    xdp_rxq_info fresh{};
    {
        log_capture log;
        // The failed registration leaves the queue unregistered, which is why attaching a model
        // right after it gives -EFAULT. One capture collects both messages.
        EXPECT_EQ(xdp_rxq_info_reg(&fresh, nullptr, 0, 0), -ENODEV);
        EXPECT_TRUE(said(log, "Missing net_device from driver"));
        EXPECT_EQ(xdp_rxq_info_reg_mem_model(&fresh, MEM_TYPE_PAGE_ORDER0, nullptr), -EFAULT);
        EXPECT_TRUE(said(log, "Missing register, driver bug"));
    }
    // The device core registers every receive queue of a new device.
    EXPECT_TRUE(xdp_rxq_info_is_reg(&dev->rx_queues[0].xdp_rxq));
    EXPECT_EQ(dev->rx_queues[0].xdp_rxq.dev, dev);
    free_netdev(dev);
}

TEST(XdpMem, ModelTypes)
{
    // A page pool model without its pool is invalid, type 4 is not supported, and the two plain
    // page types register without an allocator.
    struct row {
        u32 type;
        bool allocator;
        int err;
    } rows[] = {{MEM_TYPE_PAGE_POOL, false, -EINVAL},
                {4, false, -EOPNOTSUPP},
                {MEM_TYPE_PAGE_ORDER0, false, 0},
                {MEM_TYPE_PAGE_SHARED, false, 0}};
    for (const row& r : rows) {
        xdp_mem_info mem{};
        EXPECT_EQ(xdp_reg_mem_model(&mem, r.type, nullptr), r.err) << r.type;
        // The id stays 0 on refusal and also for the plain page types, which need no lookup by id.
        EXPECT_EQ(mem.id, 0u);
    }
}

// The caller owns the reference that creation gives and drops it with page_pool_destroy(). A
// failure is reported with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
page_pool* new_pool()
{
    page_pool_params p{};
    p.pool_size = 64;
    p.nid = -1;
    page_pool* pool = page_pool_create(&p);
    EXPECT_FALSE(IS_ERR(pool));
    return pool;
}

TEST(XdpMem, IdsWrapToTheLowestFreeAfter65533)
{
    // A model that comes and goes, so that the id after it is not 1.
    page_pool* z = new_pool();
    xdp_mem_info first{};
    ASSERT_EQ(xdp_reg_mem_model(&first, MEM_TYPE_PAGE_POOL, z), 0);
    xdp_unreg_mem_model(&first);
    page_pool_destroy(z);
    // Waits for the RCU callbacks queued so far, so that deferred parts of the release are over
    // before the next pool registers.
    rcu_barrier();
    // One pool serves every registration, so that its release takes all
    // the entries (and their ids) away at once.
    page_pool* a = new_pool();
    std::vector<u32> ids;
    xdp_mem_info mem{};
    // The same mem is registered again and again, so each round overwrites its id and the vector
    // keeps the history. The size limit ends the loop if 65533 never turns up.
    do {
        ASSERT_EQ(xdp_reg_mem_model(&mem, MEM_TYPE_PAGE_POOL, a), 0);
        ids.push_back(mem.id);
        ASSERT_LE(mem.id, 65533u);
        ASSERT_GE(mem.id, 1u);
    } while (mem.id != 65533 && ids.size() < 70000);
    ASSERT_EQ(ids.back(), 65533u);
    // Ids are handed out upwards from the last one given, so with no other holder in the way they
    // have no gaps.
    for (size_t i = 1; i < ids.size(); i++)
        ASSERT_EQ(ids[i], ids[i - 1] + 1);
    // A pool of its own lets this single registration be dropped while all ids of the first pool
    // stay taken.
    page_pool* b = new_pool();
    xdp_mem_info other{};
    ASSERT_EQ(xdp_reg_mem_model(&other, MEM_TYPE_PAGE_POOL, b), 0);
    // Past 65533 the search starts again at 1: the lowest id no model holds.
    u32 wrapped = other.id;
    // If the first model got id 1, the vector runs from 2 to 65533 and the wrapped search finds 1.
    // Without that first model the vector could start at 1 and leave nothing below it.
    EXPECT_LT(wrapped, ids.front());
    xdp_unreg_mem_model(&other);
    EXPECT_EQ(other.id, 0u);
    page_pool_destroy(b);
    // Each registration holds a reference on the pool, so it takes one destroy per id and one more
    // for the creator's own: 65532 registrations need 65533 calls.
    for (size_t i = 0; i < ids.size(); i++)
        page_pool_destroy(a);
    page_pool_destroy(a);
    rcu_barrier();
    // Every id came back.
    xdp_mem_info again{};
    page_pool* c = new_pool();
    ASSERT_EQ(xdp_reg_mem_model(&again, MEM_TYPE_PAGE_POOL, c), 0);
    // The search goes on behind the last id given instead of restarting at 1. With a wrapped id of
    // 1 this must be 2, the first id the big pool held, so it also shows that the id was released.
    EXPECT_EQ(again.id, wrapped + 1);
    xdp_unreg_mem_model(&again);
    page_pool_destroy(c);
    rcu_barrier();
}

// A frame at the start of a page of pool, data 256 bytes in.
xdp_frame* pool_frame(page_pool* pool, const xdp_mem_info& mem)
{
    page* p = page_pool_alloc_pages(pool, GFP_ATOMIC);
    auto* f = static_cast<xdp_frame*>(page_address(p));
    std::memset(f, 0, sizeof(*f));
    // The frame record sits at the start of its own page. The headroom counts just the bytes
    // between the end of the record and the data, hence 256 less the record's size.
    f->data = reinterpret_cast<char*>(f) + 256;
    f->len = 100;
    f->headroom = 256 - sizeof(xdp_frame);
    // The type and id copied here are what a return uses to find the pool, so they must come from
    // a registered model.
    f->mem = mem;
    f->frame_sz = PAGE_SIZE;
    return f;
}

TEST(XdpReturn, BulkHandsOverSixteenThenTheRest)
{
    page_pool* pool = new_pool();
    net_device* dev = test_nic::alloc();
    // The device core has registered this queue already, so just the memory model has to be
    // attached.
    xdp_rxq_info& rxq = dev->rx_queues[0].xdp_rxq;
    ASSERT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_POOL, pool), 0);
    std::vector<xdp_frame*> frames;
    for (int i = 0; i < 17; i++)
        frames.push_back(pool_frame(pool, rxq.mem));
    bulk_counts.clear();
    xdp_frame_bulk bq;
    xdp_frame_bulk_init(&bq);
    {
        // The read lock covers the whole sequence up to the flush, because bq carries queued
        // frames from one call to the next.
        rcu_read_guard rcu;
        for (int i = 0; i < 16; i++)
            xdp_return_frame_bulk(frames[size_t(i)], &bq);
        EXPECT_TRUE(bulk_counts.empty());
        // The queue holds 16 frames. The 17th finds it full, which hands over those 16 and leaves
        // the new one queued for the flush.
        xdp_return_frame_bulk(frames[16], &bq);
        EXPECT_EQ(bulk_counts, std::vector<int>{16});
        xdp_flush_frame_bulk(&bq);
    }
    EXPECT_EQ(bulk_counts, (std::vector<int>{16, 1}));
    EXPECT_EQ(pool->ring.count, 17u);

    // A frame of another type is returned at once; order-0 pages lose a
    // reference.
    page* p = alloc_page(GFP_KERNEL);
    // The second reference keeps the page alive after the return, so that its count can still be
    // read: 2 before, 1 after.
    get_page(p);
    auto* f = static_cast<xdp_frame*>(page_address(p));
    std::memset(f, 0, sizeof(*f));
    f->data = reinterpret_cast<char*>(f) + 64;
    f->mem.type = MEM_TYPE_PAGE_ORDER0;
    xdp_frame_bulk_init(&bq);
    bulk_counts.clear();
    {
        rcu_read_guard rcu;
        xdp_return_frame_bulk(f, &bq);
        xdp_flush_frame_bulk(&bq);
    }
    EXPECT_TRUE(bulk_counts.empty());
    EXPECT_EQ(page_ref_count(p), 1);
    put_page(p);

    // The single returns: to the ring from process context.
    xdp_frame* one = pool_frame(pool, rxq.mem);
    xdp_return_frame(one);
    // The 17 pages from the bulk plus this one; the allocation behind pool_frame() must not have
    // drawn from the ring.
    EXPECT_EQ(pool->ring.count, 18u);
    {
        log_capture log;
        xdp_mem_info bad{9, 0};
        xdp_frame* odd = pool_frame(pool, rxq.mem);
        odd->mem = bad;
        xdp_return_frame(odd);
        EXPECT_TRUE(said(log, "Incorrect XDP memory type (9) usage"));
        // A return with an unknown type does not give the page back, so the true model is restored
        // and the frame returned once more.
        odd->mem = rxq.mem;
        xdp_return_frame(odd);
    }
    // Freeing the device unregisters the model; the pool goes with the
    // driver's own destroy.
    free_netdev(dev);
    page_pool_destroy(pool);
    rcu_barrier();
}

TEST(XdpFrame, ZeroCopyBufferIsCopiedWhenItFitsAPage)
{
    // Metadata and data share one limit of 3808 bytes: 8 + 3800 just fits, 8 + 3801 does not.
    struct row {
        unsigned meta;
        unsigned len;
        bool fits;
    } rows[] = {{0, 3808, true}, {0, 3809, false}, {8, 3800, true}, {8, 3801, false}, {0, 60, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        std::vector<unsigned char> buf(256 + r.meta + r.len);
        // As 7 is odd, any 256 neighbouring bytes all differ, so a copy shifted by a few bytes
        // cannot compare equal.
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = static_cast<unsigned char>(i * 7);
        xdp_buff xdp{};
        xdp.data_hard_start = buf.data();
        xdp.data = buf.data() + 256 + r.meta;
        // A data_meta pointer beyond data means that the buffer carries no metadata. The frame
        // must then report a metasize of 0, not a negative difference.
        xdp.data_meta = r.meta ? buf.data() + 256 : static_cast<unsigned char*>(xdp.data) + 1;
        xdp.data_end = static_cast<unsigned char*>(xdp.data) + r.len;
        xdp_frame* f = xdp_convert_zc_to_xdp_frame(&xdp);
        if (!r.fits) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->len, r.len);
        EXPECT_EQ(f->metasize, r.meta);
        // In the new page only the metadata lies between the record and the data, so with 8 bytes
        // of it the headroom is 8 too.
        EXPECT_EQ(f->headroom, r.meta);
        EXPECT_EQ(f->frame_sz, PAGE_SIZE);
        EXPECT_EQ(f->mem.type, MEM_TYPE_PAGE_ORDER0);
        EXPECT_EQ(f->data, reinterpret_cast<char*>(f) + sizeof(xdp_frame) + r.meta);
        EXPECT_EQ(std::memcmp(static_cast<char*>(f->data) - r.meta, buf.data() + 256, r.meta + r.len), 0);
        xdp_return_frame(f);
    }
}

TEST(XdpFrame, CloneCopiesRecordHeadroomAndData)
{
    page* p = alloc_page(GFP_KERNEL);
    auto* f = static_cast<xdp_frame*>(page_address(p));
    std::memset(f, 0, sizeof(*f));
    f->headroom = 64;
    f->data = reinterpret_cast<char*>(f) + sizeof(xdp_frame) + 64;
    f->len = 200;
    f->metasize = 4;
    // The clone lives in a page of its own, so it must not inherit this model; otherwise its
    // return would go looking for pool 42.
    f->mem = {MEM_TYPE_PAGE_POOL, 42};
    f->frame_sz = 2048;
    for (int i = 0; i < 200; i++)
        static_cast<unsigned char*>(f->data)[i] = static_cast<unsigned char>(i);
    xdp_frame* c = xdpf_clone(f);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, f);
    EXPECT_EQ(c->data, reinterpret_cast<char*>(c) + sizeof(xdp_frame) + 64);
    EXPECT_EQ(std::memcmp(c->data, f->data, 200), 0);
    EXPECT_EQ(c->len, 200);
    EXPECT_EQ(c->metasize, 4u);
    EXPECT_EQ(c->headroom, 64);
    EXPECT_EQ(c->frame_sz, PAGE_SIZE);
    EXPECT_EQ(c->mem.type, MEM_TYPE_PAGE_ORDER0);
    EXPECT_EQ(c->mem.id, 0u);
    xdp_return_frame(c);
    // Record, headroom and data now add up to XDP_FRAME_MAX + 1, one byte too many.
    f->len = u16(XDP_FRAME_MAX - sizeof(xdp_frame) - 64 + 1);
    EXPECT_EQ(xdpf_clone(f), nullptr);
    // The page is put directly, since the frame still names a page pool that it does not come
    // from.
    put_page(p);
}

TEST(XdpFrame, BuildsAPacketBufferAroundTheFrame)
{
    net_device* dev = test_nic::alloc();
    page* p = alloc_page(GFP_KERNEL);
    auto* f = static_cast<xdp_frame*>(page_address(p));
    std::memset(f, 0, sizeof(*f));
    f->headroom = 224;
    f->data = reinterpret_cast<char*>(f) + sizeof(xdp_frame) + 224;
    f->len = 60;
    f->frame_sz = PAGE_SIZE;
    f->mem.type = MEM_TYPE_PAGE_ORDER0;
    f->dev_rx = dev;
    auto* eth = static_cast<unsigned char*>(f->data);
    std::memset(eth, 0, 60);
    std::memcpy(eth, dev->dev_addr, 6);
    eth[6] = 0x02;
    // Bytes 12 and 13 hold the EtherType 0x0800, IPv4, and 0x45 starts an IP header of version 4
    // with five 32-bit words.
    eth[12] = 0x08;
    eth[13] = 0x00;
    eth[14] = 0x45;
    // Saved now because building the buffer clears the frame's own pointer, as checked further
    // down.
    void* data = f->data;
    sk_buff* skb = xdp_build_skb_from_frame(f, dev);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->head, reinterpret_cast<unsigned char*>(f));
    EXPECT_EQ(skb_mac_header(skb), data);
    // The 14-byte link header has been pulled, while the MAC header still points at the frame's
    // first byte.
    EXPECT_EQ(skb->len, 60u - 14);
    EXPECT_EQ(be16_to_cpu(skb->protocol), 0x0800);
    EXPECT_EQ(skb->dev, dev);
    EXPECT_FALSE(skb->pp_recycle);
    EXPECT_EQ(f->data, nullptr);
    EXPECT_EQ(f->dev_rx, nullptr);
    // The buffer took over the page, whose start is its head, so there is no separate put_page().
    kfree_skb(skb);
    free_netdev(dev);
}

int feat_changes = 0;
net_device* watched = nullptr;
int count_feat(notifier_block*, unsigned long event, void* info)
{
    // Events of other devices are ignored, so the count belongs to the watched device alone.
    if (event == NETDEV_XDP_FEAT_CHANGE && netdev_notifier_info_to_dev(info) == watched)
        feat_changes++;
    return NOTIFY_DONE;
}

// The notice is given once in a boot: the case has a process of its own.
TEST(XdpFeatures, RedirectTargetSetsItsBitsAndTellsOnce)
{
    if (test_support::ran_in_own_process())
        return;
    net_device* dev = test_nic::alloc();
    watched = dev;
    notifier_block nb{count_feat, nullptr, 0};
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    // Unregistered: stored without a notification.
    xdp_set_features_flag(dev, 0x183);
    EXPECT_EQ(dev->xdp_features, 0x03u);
    EXPECT_EQ(feat_changes, 0);
    ASSERT_EQ(register_netdev(dev), 0);
    // Changes on a registered device go through the chain, under RTNL.
    rtnl_lock();
    // Adds 0x44 to 0x03. Repeating the call changes no bit and so sends no second event.
    xdp_features_set_redirect_target(dev, true);
    EXPECT_EQ(dev->xdp_features, 0x47u);
    EXPECT_EQ(feat_changes, 1);
    xdp_features_set_redirect_target(dev, true);
    EXPECT_EQ(feat_changes, 1);
    xdp_features_clear_redirect_target(dev);
    // Released before unregister_netdev(), which takes the RTNL lock itself and would deadlock
    // under it.
    rtnl_unlock();
    EXPECT_EQ(dev->xdp_features, 0x03u);
    EXPECT_EQ(feat_changes, 2);
    unregister_netdev(dev);
    unregister_netdevice_notifier(&nb);
    free_netdev(dev);
}

TEST(XdpWarn, NamesFunctionAndLine)
{
    log_capture log;
    xdp_warn("map full", "dev_map_enqueue", 42);
    EXPECT_TRUE(said(log, "XDP_WARN: dev_map_enqueue(line:42): map full"));
}

}  // namespace
}  // namespace xdp_tests
