// The XDP side: head, metadata and tail adjustments (tables of offsets
// around each limit), multi-buffer frames grown, shrunk and read and
// written across their fragments against a flat model, the redirects
// carried out after the program (by index through generic XDP onto a test
// NIC's wire, and the refusals of the native path), the MTU checks of both
// contexts, the one-time warning for an invalid verdict, and an XDP program
// built by hand that trims its frame and redirects it.
#include <gtest/gtest.h>

#include <random>

#include <orvek/bpf_map_types.h>
#include <orvek/etherdevice.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/xdp.h>

#include "pkt_support.h"
#include "support/console_capture.h"
#include "support/tshark.h"
#include "test_nic.h"

namespace xdp_test {
namespace {

using namespace pkt_test;
using bytes = std::vector<unsigned char>;

// The tests build a one-page XDP buffer with the frame type, or an sk_buff with eth_skb, run a
// helper by number through call(), and compare pointers, lengths and bytes with what they should
// be. A redirect takes two steps: the helper only records the target in the shared
// bpf_redirect_info, and xdp_do_redirect or xdp_do_generic_redirect then carries it out and uses
// the record up. Each redirect must therefore be recorded anew before it is carried out. The
// XdpRedirects fixture registers two test NICs, and a frame sent to one of them is looked for on
// its wire.
constexpr u32 XDP = BPF_PROG_TYPE_XDP;
// The first 32 of these bytes are reserved for the frame record, so a program can use at most 224.
constexpr unsigned HEADROOM = 256;

// One frame in an order-0 page: the headroom, len bytes of data, the
// shared information in the last 256 bytes; fragments in pages of their
// own at the given (offset, length).
struct frame {
    page* pg;
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    std::vector<page*> frag_pages;

    // frag_size is what the receive queue declares for its fragments, and growing the tail depends
    // on it. headroom can be lowered to bring the reserved bytes within reach of small offsets.
    frame(unsigned len, const std::vector<std::pair<unsigned, unsigned>>& frags = {}, u32 frag_size = 4096,
          unsigned headroom = HEADROOM)
    {
        pg = alloc_page(GFP_KERNEL);
        auto* hard = static_cast<unsigned char*>(page_address(pg));
        std::memset(hard, 0, 4096);
        rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
        rxq.frag_size = frag_size;
        xdp.data_hard_start = hard;
        // data_meta equal to data means that there is no metadata yet. A value above data would
        // mean that metadata is not supported.
        xdp.data = xdp.data_meta = hard + headroom;
        xdp.data_end = hard + headroom + len;
        xdp.frame_sz = 4096;
        xdp.rxq = &rxq;
        // The step of 3 makes the pattern repeat only after 256 bytes, so data shifted by a few
        // bytes does not compare equal.
        for (unsigned i = 0; i < len; i++)
            hard[headroom + i] = u8(i * 3 + 1);
        skb_shared_info* sh = shinfo();
        sh->nr_frags = 0;
        sh->xdp_frags_size = 0;
        for (auto [off, flen] : frags) {
            page* fp = alloc_page(GFP_KERNEL);
            frag_pages.push_back(fp);
            auto* va = static_cast<unsigned char*>(page_address(fp));
            for (unsigned i = 0; i < flen; i++)
                va[off + i] = u8(0x80 + sh->nr_frags * 16 + i);
            skb_frag_fill_page_desc(&sh->frags[sh->nr_frags++], fp, off, flen);
            // Counts fragment bytes only. The whole packet is the linear length plus this sum.
            sh->xdp_frags_size += flen;
        }
        // The flag decides whether the fragment list is looked at, both by the kernel and by
        // flat() and the destructor.
        if (!frags.empty())
            xdp.flags = XDP_FLAGS_HAS_FRAGS;
    }
    // Releases the fragments that the shared information still lists and not those the constructor
    // made, because adjust_tail may already have given some back and cleared the flag. Releasing
    // from the original list would drop those pages twice.
    ~frame()
    {
        skb_shared_info* sh = shinfo();
        for (unsigned i = 0; i < (xdp.flags & XDP_FLAGS_HAS_FRAGS ? sh->nr_frags : 0u); i++)
            put_page(sh->frags[i].page);
        put_page(pg);
    }
    // Must be the place where the kernel looks for the shared information in a 4096-byte frame.
    // The tail limits tested below rest on the same 256 bytes.
    skb_shared_info* shinfo()
    {
        return reinterpret_cast<skb_shared_info*>(static_cast<unsigned char*>(xdp.data_hard_start) + 4096 - 256);
    }
    unsigned char* hard() { return static_cast<unsigned char*>(xdp.data_hard_start); }
    unsigned char* data() { return static_cast<unsigned char*>(xdp.data); }
    // Covers the linear part only. Fragments are counted by xdp_get_buff_len.
    unsigned len() { return unsigned(static_cast<unsigned char*>(xdp.data_end) - data()); }
    // The whole packet, linear part then fragments.
    bytes flat()
    {
        bytes b(data(), data() + len());
        if (xdp.flags & XDP_FLAGS_HAS_FRAGS)
            for (unsigned i = 0; i < shinfo()->nr_frags; i++) {
                auto* p = static_cast<unsigned char*>(skb_frag_address(&shinfo()->frags[i]));
                b.insert(b.end(), p, p + skb_frag_size(&shinfo()->frags[i]));
            }
        return b;
    }
    u64 ctx() { return ptr_arg(&xdp); }
};

TEST(XdpAdjust, HeadMovesDataWithinTheReservedRoomAndTheMinimumFrame)
{
    struct row {
        int metalen;
        int offset;
        s64 ret;
    };
    // With 256 bytes of headroom, -224 puts data at byte 32 and is the limit, and -225 would reach
    // byte 31. With 8 bytes of metadata the limit is -216, which puts data at 40 and the metadata
    // at 32. Forward, 86 of the 100 bytes may go, because 14 must stay.
    const row rows[] = {
        {0, -(int(HEADROOM) - 32), 0},      // down to the 32 reserved bytes
        {0, -(int(HEADROOM) - 31), -EINVAL},  // into them
        {8, -(int(HEADROOM) - 40), 0},      // the metadata moves along and needs its room
        {8, -(int(HEADROOM) - 39), -EINVAL},
        {0, 100 - 14, 0},                   // 14 bytes left
        {0, 100 - 13, -EINVAL},
        {4, 20, 0},
        {0, 0x7fffffff, -EINVAL},  // far past the end, even where data + offset wraps
        {8, 0x7fffffff, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.offset);
        frame f(100);
        // The metadata ends where data begins, so its start is found by going back from data.
        f.xdp.data_meta = f.data() - r.metalen;
        for (int i = 0; i < r.metalen; i++)
            f.data()[i - r.metalen] = u8(0xd0 + i);
        unsigned char* old = f.data();
        // The arguments are 64-bit words, so the negative offset is widened with its sign first.
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_head, f.ctx(), u64(s64(r.offset))), r.ret);
        if (r.ret == 0) {
            EXPECT_EQ(f.data(), old + r.offset);
            EXPECT_EQ(static_cast<unsigned char*>(f.xdp.data_meta), f.data() - r.metalen);
            // Checks the bytes as well as the pointer, since the helper has to move the metadata
            // to its new place in front of data.
            for (int i = 0; i < r.metalen; i++)
                EXPECT_EQ(f.data()[i - r.metalen], u8(0xd0 + i));
        } else {
            EXPECT_EQ(f.data(), old);
        }
    }
}

// The offset moves data_meta, which starts equal to data, so a negative offset sets the metadata
// length. It must be a multiple of 4 and at most 32, and the metadata must stay out of the
// reserved bytes: with 40 bytes of headroom, -8 ends at 32 and -12 would end at 28.
TEST(XdpAdjust, MetadataLengthsAndLimits)
{
    struct row {
        unsigned headroom;
        int offset;
        s64 ret;
    };
    const row rows[] = {
        {HEADROOM, -4, 0}, {HEADROOM, -32, 0}, {HEADROOM, -6, -EACCES}, {HEADROOM, -36, -EACCES},
        {HEADROOM, 4, -EINVAL},  // beyond data
        {40, -8, 0},             // down to the reserved bytes
        {40, -12, -EINVAL},      // into them
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.headroom) + "/" + std::to_string(r.offset));
        frame f(64, {}, 4096, r.headroom);
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_meta, f.ctx(), u64(s64(r.offset))), r.ret);
        // A refused call must leave data_meta equal to data, so the expected distance is then 0.
        EXPECT_EQ(static_cast<unsigned char*>(f.xdp.data_meta), f.data() + (r.ret ? 0 : r.offset));
    }
    frame f(64);
    f.xdp.data_meta = f.data() + 1;  // the driver supports no metadata
    EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_meta, f.ctx(), u64(s64(-4))), -ENOTSUPP);
}

TEST(XdpAdjust, TailOfASingleBuffer)
{
    struct row {
        unsigned len;
        int offset;
        s64 ret;
    };
    // 4096 - 256 - 256 = 3584 bytes lie between the headroom and the shared information. A frame
    // of 100 can grow by 3484 but not by 3485, and can shrink by 86 but not by 87, which would
    // leave 13 bytes.
    const unsigned room = 4096 - 256 - HEADROOM;
    const row rows[] = {
        {100, 50, 0}, {100, int(room - 100), 0}, {100, int(room - 99), -EINVAL}, {100, -86, 0}, {100, -87, -EINVAL},
        {100, 0x7fffffff, -EINVAL},  // far past the frame, even where the end + offset wraps
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.offset);
        frame f(r.len);
        // The constructor zeroed the page, so the free room is painted first. Otherwise zeros
        // after growing would prove nothing. The fill stops just before the shared information.
        std::memset(f.data() + r.len, 0xaa, 4096 - 256 - HEADROOM - r.len);
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), u64(s64(r.offset))), r.ret);
        unsigned want = r.ret ? r.len : unsigned(int(r.len) + r.offset);
        EXPECT_EQ(f.len(), want);
        for (unsigned i = r.len; i < want; i++)
            ASSERT_EQ(f.data()[i], 0) << "grown bytes are zeroed";
        // The length helper must agree after a refusal too, when the old length still holds.
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_get_buff_len, f.ctx()), want);
    }
}

TEST(XdpAdjust, TailOfAMultiBufferFrame)
{
    // Growing into the last fragment's room: 4096 - 1000 - 100.
    {
        frame f(60, {{0, 500}, {100, 1000}});
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), 2996), 0);
        // Growing extends the last fragment, 1000 + 2996 = 3996, and leaves both the linear part
        // and the first fragment as they were.
        EXPECT_EQ(skb_frag_size(&f.shinfo()->frags[1]), 3996u);
        EXPECT_EQ(f.shinfo()->xdp_frags_size, 4496u);
        bytes all = f.flat();
        EXPECT_EQ(std::count(all.end() - 2996, all.end(), 0), 2996);
        // The last fragment now ends at 100 + 3996 = 4096, the end of its declared size, so even
        // one more byte is refused.
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), 1), -EINVAL);
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_get_buff_len, f.ctx()), 60 + 500 + 3996);
    }
    {
        // Growing needs to know how much room a fragment has. A queue that declares 0, or 8192
        // against a frame of 4096, gets -EOPNOTSUPP even for 4 bytes.
        frame f(60, {{0, 500}}, 0);
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), 4), -EOPNOTSUPP);
        frame g(60, {{0, 500}}, 8192);
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, g.ctx(), 4), -EOPNOTSUPP);
    }
    // Shrinking past the last fragment releases it and goes on.
    {
        frame f(60, {{0, 500}, {100, 300}});
        page* last = f.shinfo()->frags[1].page;
        // The extra reference keeps the page alive after the frame gives it up, so that its count
        // can be read. A count of 1 then means that only this reference is left.
        get_page(last);
        bytes before = f.flat();
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), u64(s64(-400))), 0);
        EXPECT_EQ(f.shinfo()->nr_frags, 1);
        // Of the 400 bytes, 300 take the whole last fragment and the other 100 come off the first,
        // 500 - 100 = 400.
        EXPECT_EQ(f.shinfo()->xdp_frags_size, 400u);
        EXPECT_EQ(page_count(last), 1) << "the released fragment's page went back";
        put_page(last);
        bytes after = f.flat();
        EXPECT_EQ(after, bytes(before.begin(), before.end() - 400));
        // All the fragments and into the linear part: the frame is linear again.
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), u64(s64(-420))), 0);
        // The packet had 60 + 400 bytes. Taking 420 uses up the fragment and 20 linear bytes,
        // which leaves 40 and no fragments, so the flag must go as well.
        EXPECT_EQ(f.xdp.flags & XDP_FLAGS_HAS_FRAGS, 0u);
        EXPECT_EQ(f.len(), 40u);
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_get_buff_len, f.ctx()), 40);
    }
    {
        frame f(20, {{0, 100}});
        // The minimum counts the whole packet: 120 - 107 = 13 is too short and 120 - 106 = 14 is
        // just enough. The refused call must change nothing, or the next one would fail.
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), u64(s64(-107))), -EINVAL) << "14 bytes must stay";
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), u64(s64(-106))), 0);
    }
    {
        frame f(20, {{0, 100}});
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_adjust_tail, f.ctx(), u64(s64(INT_MIN))), -EINVAL) << "the most negative offset";
        EXPECT_EQ(call(XDP, BPF_FUNC_xdp_get_buff_len, f.ctx()), 120);
    }
}

// Random loads and stores run both on the frame and on a flat copy of its bytes. A range that ends
// within the packet must succeed and match the copy, and one that goes past the end must fail with
// nothing changed.
TEST(XdpBytes, LoadsAndStoresAcrossFragmentsFollowTheFlatModel)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        std::vector<std::pair<unsigned, unsigned>> frags;
        unsigned nfrags = rng() % 5;
        for (unsigned i = 0; i < nfrags; i++) {
            unsigned flen = 1 + rng() % 700;
            // The offset is drawn so that the fragment stays inside its own page: with flen 700 it
            // is at most 3395.
            frags.push_back({unsigned(rng() % (4096 - flen)), flen});
        }
        frame f(14 + rng() % 600, frags);
        bytes model = f.flat();
        for (int op = 0; op < 8; op++) {
            // Offsets reach up to 19 bytes past the end, so that the refusals are exercised along
            // with the accepted ranges.
            u32 off = u32(rng() % (model.size() + 20));
            u32 len = 1 + u32(rng() % 256);
            unsigned char buf[256];
            if (rng() % 2) {
                std::memset(buf, 0x5a, sizeof buf);
                s64 r = call(XDP, BPF_FUNC_xdp_load_bytes, f.ctx(), off, ptr_arg(buf), len);
                // The sum is widened to 64 bits before the comparison. The same test is used for
                // loads and stores.
                if (u64(off) + len <= model.size()) {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(std::memcmp(buf, model.data() + off, len), 0);
                } else {
                    ASSERT_EQ(r, -EINVAL);
                }
            } else {
                for (auto& c : buf)
                    c = u8(rng());
                s64 r = call(XDP, BPF_FUNC_xdp_store_bytes, f.ctx(), off, ptr_arg(buf), len);
                if (u64(off) + len <= model.size()) {
                    ASSERT_EQ(r, 0);
                    std::memcpy(model.data() + off, buf, len);
                } else {
                    ASSERT_EQ(r, -EINVAL);
                }
            }
        }
        // Comparing the whole packet also finds bytes a store wrote outside its range, and bytes a
        // refused store wrote before it failed.
        EXPECT_EQ(f.flat(), model);
    }
    frame f(100, {{0, 100}});
    unsigned char buf[8];
    // An offset of 0x10000 is turned down with -EFAULT, unlike the -EINVAL for a range that merely
    // runs past the packet.
    EXPECT_EQ(call(XDP, BPF_FUNC_xdp_load_bytes, f.ctx(), 0x10000, ptr_arg(buf), 4), -EFAULT);
    // A range in one piece is addressed directly, one across pieces is not.
    EXPECT_EQ(bpf_xdp_pointer(&f.xdp, 10, 20), f.data() + 10);
    // Offset 110 is 10 bytes into the fragment, since the linear part holds 100. The range 90 to
    // 110 below crosses that border and has no single address.
    EXPECT_EQ(bpf_xdp_pointer(&f.xdp, 110, 20), static_cast<unsigned char*>(skb_frag_address(&f.shinfo()->frags[0])) + 10);
    EXPECT_EQ(bpf_xdp_pointer(&f.xdp, 90, 20), nullptr);
}

// ---- Redirects of XDP ---------------------------------------------------------------------------

struct XdpRedirects : ::testing::Test {
    net_device* a = nullptr;
    net_device* b = nullptr;
    // Makes a registered device that is up and has a carrier, with an empty wire. The address is
    // passed as a string literal with zero bytes in it, so it is read as six raw bytes and not up
    // to a terminator.
    net_device* nic(const char* mac)
    {
        test_nic::options o;
        o.data = true;
        net_device* dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        dev->hard_header_len = ETH_HLEN;
        // register_netdevice and dev_open both require the RTNL lock to be held by the caller.
        rtnl_lock();
        eth_hw_addr_set(dev, reinterpret_cast<const u8*>(mac));
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        // Lets the work queued by the carrier change run now. The wire is cleared only afterwards,
        // so that frames sent while the device came up are not counted by a test.
        test_nic::run_pending();
        test_nic::data(dev).wire.clear();
        return dev;
    }
    void SetUp() override
    {
        a = nic("\x02\x00\x00\x00\x0a\x02");
        b = nic("\x02\x00\x00\x00\x0b\x02");
    }
    void TearDown() override
    {
        for (net_device* dev : {a, b}) {
            // Outstanding transmissions are completed before the device is unregistered, and the
            // device is freed only after that.
            test_nic::complete_tx(dev, 0);
            unregister_netdev(dev);
            free_netdev(dev);
        }
    }
};

// Returns a frame addressed from NIC a to NIC b, with 64 bytes of headroom and data at the
// Ethernet header. The caller owns it until a redirect succeeds.
sk_buff* eth_skb(net_device* dev, unsigned len)
{
    sk_buff* skb = alloc_skb(64 + len, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* p = static_cast<unsigned char*>(skb_put(skb, len));
    for (unsigned i = 0; i < len; i++)
        p[i] = u8(i);
    const unsigned char eth[14] = {2, 0, 0, 0, 0xb, 2, 2, 0, 0, 0, 0xa, 2, 0x88, 0xb5};
    std::memcpy(p, eth, 14);
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    return skb;
}

TEST_F(XdpRedirects, GenericRedirectByIndexSendsOnTheTarget)
{
    // By-index redirect accepts no flags in XDP, so a flag of 1 gives XDP_ABORTED and not a
    // negative error, because the result is itself a verdict.
    EXPECT_EQ(call(XDP, BPF_FUNC_redirect, u32(b->ifindex), 1), XDP_ABORTED);
    EXPECT_EQ(call(XDP, BPF_FUNC_redirect, u32(b->ifindex), 0), XDP_REDIRECT);
    // This value in map_id marks a redirect by plain interface index. Carrying the redirect out
    // sets it back to 0.
    EXPECT_EQ(bpf_net_ctx_get_ri()->map_id, 0x7fffffffu);
    sk_buff* skb = eth_skb(a, 60);
    rcu_read_lock();
    // On success the packet belongs to the transmit path, so the test does not free it.
    EXPECT_EQ(xdp_do_generic_redirect(a, skb, nullptr, nullptr), 0);
    rcu_read_unlock();
    EXPECT_EQ(bpf_net_ctx_get_ri()->map_id, 0u) << "consumed";
    const auto& w = test_nic::data(b).wire;
    ASSERT_EQ(w.size(), 1u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {w[0]}, {}, {"eth.dst", "eth.type", "frame.len"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:0b:02", "0x88b5", "60"}));
    EXPECT_TRUE(test_nic::data(a).wire.empty());

    // Refusals, each leaving the packet to the caller.
    struct row {
        u32 ifindex;
        unsigned len;
        bool down;
        int ret;
    };
    // The largest frame that passes is 1500 + 14 + 4 = 1518 bytes, and 1519 is too long. The row
    // that closes the device has to come last, because b stays down afterwards.
    const row rows2[] = {{0x7ffff, 60, false, -EINVAL}, {u32(b->ifindex), 1500 + 14 + 5, false, -EMSGSIZE},
                         {u32(b->ifindex), 1500 + 14 + 4, false, 0}, {u32(b->ifindex), 60, true, -ENETDOWN}};
    for (const row& r : rows2) {
        if (r.down) {
            rtnl_lock();
            dev_close(b);
            rtnl_unlock();
        }
        // The previous row used up the record, so each row chooses its target again.
        call(XDP, BPF_FUNC_redirect, r.ifindex, 0);
        sk_buff* s = eth_skb(a, r.len);
        rcu_read_lock();
        int ret = xdp_do_generic_redirect(a, s, nullptr, nullptr);
        rcu_read_unlock();
        EXPECT_EQ(ret, r.ret) << r.ifindex << "/" << r.len;
        if (ret)
            kfree_skb(s);
    }
    // A map type nothing provides, and a record of no redirect at all.
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    // From here the record is filled in by hand, to reach states that the redirect helper does not
    // produce. One packet serves both calls, since a refusal does not take it.
    ri->map_type = 17;
    sk_buff* s = eth_skb(a, 60);
    EXPECT_EQ(xdp_do_generic_redirect(a, s, nullptr, nullptr), -ENOTSUPP);
    ri->map_type = 0;
    ri->map_id = 5;
    EXPECT_EQ(xdp_do_generic_redirect(a, s, nullptr, nullptr), -EBADRQC);
    kfree_skb(s);
}

TEST_F(XdpRedirects, NativeRedirectRefusals)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    {
        frame f(60);
        f.rxq.dev = a;
        call(XDP, BPF_FUNC_redirect, 0x7ffff, 0);
        rcu_read_lock();
        EXPECT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), -EINVAL) << "no such device";
        rcu_read_unlock();
        // The frame record went into the reserved headroom.
        auto* rec = reinterpret_cast<xdp_frame*>(f.hard());
        EXPECT_EQ(rec->data, f.data());
        // The record is written at the start of the page even though the device lookup then fails.
        // Its headroom is 256 - 32 = 224, because the record's own 32 bytes are no longer
        // available.
        EXPECT_EQ(rec->len, 60);
        EXPECT_EQ(rec->headroom, HEADROOM - 32);
    }
    {
        frame f(60, {}, 4096, 40);
        f.rxq.dev = a;
        f.xdp.data_meta = f.data() - 12;  // 40 - 12 < 32: no room for the record
        call(XDP, BPF_FUNC_redirect, u32(b->ifindex), 0);
        EXPECT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), -EOVERFLOW);
    }
    {
        frame f(60);
        f.rxq.dev = a;
        // Data would end at byte 3896, but the shared information starts at 3840. The frame is
        // refused and the problem is reported on the console.
        f.xdp.data_end = f.hard() + 4096 - 200;  // into the shared information
        test_support::console_capture con;
        call(XDP, BPF_FUNC_redirect, u32(b->ifindex), 0);
        EXPECT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), -EOVERFLOW);
        EXPECT_TRUE(con.has("Driver BUG: missing reserved tailroom"));
    }
    {
        // A broadcast whose map was freed since the program chose it.
        frame f(60);
        f.rxq.dev = a;
        // The map is empty because only its address counts: bpf_clear_redirect_map compares it
        // with the one in the record.
        bpf_map fake{};
        for (bool generic : {false, true}) {
            ri->map_type = 14;
            ri->map_id = 3;
            ri->flags = 0x8;
            ri->map = &fake;
            // Only the pointer is cleared; the type, id and broadcast flag remain. Both paths must
            // then answer -ENOENT and not follow a null map.
            bpf_clear_redirect_map(&fake);
            EXPECT_EQ(ri->map, nullptr);
            if (generic) {
                sk_buff* s = eth_skb(a, 60);
                EXPECT_EQ(xdp_do_generic_redirect(a, s, nullptr, nullptr), -ENOENT);
                kfree_skb(s);
            } else {
                EXPECT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), -ENOENT);
            }
        }
        // Clearing another map leaves the record's.
        bpf_map other{};
        ri->map = &fake;
        bpf_clear_redirect_map(&other);
        EXPECT_EQ(ri->map, &fake);
        ri->map = nullptr;
        ri->map_type = 17;
        EXPECT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), -EOPNOTSUPP);
        // A refused redirect uses the record up as well, so the old map type cannot leak into the
        // next packet.
        EXPECT_EQ(ri->map_type, 0u);
        ri->map_type = 99;
        EXPECT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), -EBADRQC);
    }
}

TEST_F(XdpRedirects, ATransmitVerdictStaysWithoutAnAggregatingMaster)
{
    frame f(60);
    f.rxq.dev = a;
    rcu_read_lock();
    // The RCU read lock is held around the call because a device's upper device is looked up under
    // it.
    EXPECT_EQ(xdp_master_redirect(&f.xdp), 0u) << "no upper device";
    rcu_read_unlock();
}

TEST_F(XdpRedirects, MtuChecks)
{
    u32 mtu_len = 0;
    // 14 bytes of Ethernet header and 1500 of payload fill the MTU exactly, so a length difference
    // of 1 is enough to exceed it.
    sk_buff* skb = eth_skb(a, 1514);
    // Interface index 0 means the packet's own device. A length of 0 on entry means that the
    // packet's length is used, and on return the variable holds the device's MTU.
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0, ptr_arg(&mtu_len), 0, 0), 0);
    EXPECT_EQ(mtu_len, 1500u);
    mtu_len = 0;
    // Too long is the positive answer 1 and not an error, so the MTU is still reported.
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0, ptr_arg(&mtu_len), 1, 0), 1);
    EXPECT_EQ(mtu_len, 1500u);
    mtu_len = 0;
    // Flag 1 cannot be combined with a length difference, nor, in the next check, with a length
    // passed in by the caller.
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0, ptr_arg(&mtu_len), 1, 1), -EINVAL);
    EXPECT_EQ(mtu_len, 0u) << "an error leaves the length";
    mtu_len = 1400;
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0, ptr_arg(&mtu_len), 0, 1), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0, ptr_arg(&mtu_len), 0, 2), -EINVAL);
    mtu_len = 1501;  // an L3 length
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), u32(b->ifindex), ptr_arg(&mtu_len), 0, 0), 1);
    mtu_len = 0;
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0x7ffff, ptr_arg(&mtu_len), 0, 0), -ENODEV);
    // A segmentation-offload packet above the MTU fits when its segments do.
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = 1;
    mtu_len = 0;
    // 1500 + 100 is over the MTU, but the 1000-byte segment size makes the packet acceptable.
    EXPECT_EQ(call(TC, BPF_FUNC_check_mtu, ptr_arg(skb), 0, ptr_arg(&mtu_len), 100, 0), 0);
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);

    frame f(1514);
    f.rxq.dev = a;
    mtu_len = 0;
    EXPECT_EQ(call(XDP, BPF_FUNC_check_mtu, f.ctx(), 0, ptr_arg(&mtu_len), 0, 0), 0);
    EXPECT_EQ(mtu_len, 1500u);
    mtu_len = 0;
    EXPECT_EQ(call(XDP, BPF_FUNC_check_mtu, f.ctx(), 0, ptr_arg(&mtu_len), 1, 0), 1);
    // Flag 1 is refused for an XDP buffer even without a length difference.
    EXPECT_EQ(call(XDP, BPF_FUNC_check_mtu, f.ctx(), 0, ptr_arg(&mtu_len), 0, 1), -EINVAL);
    mtu_len = 0;
    EXPECT_EQ(call(XDP, BPF_FUNC_check_mtu, f.ctx(), 0, ptr_arg(&mtu_len), u64(s64(-100)), 0), 0);
}

// The second call repeats the verdict and the third uses another one, yet one line is expected in
// all, so the limit is not kept per verdict. The test needs to be the first in its process to
// trigger this warning.
TEST_F(XdpRedirects, AnInvalidVerdictIsReportedOnce)
{
    test_support::console_capture con;
    bpf_warn_invalid_xdp_action(a, nullptr, 7);
    bpf_warn_invalid_xdp_action(a, nullptr, 7);
    bpf_warn_invalid_xdp_action(a, nullptr, 3);
    EXPECT_EQ(con.count("Illegal XDP return value 7 on prog N/A (id 0) dev " + std::string(a->name) +
                        ", expect packet loss!"),
              1u);
    EXPECT_EQ(con.count("XDP return value"), 1u);
}

// The program saves its context in register 6, because helper calls overwrite registers 1 to 5.
// Its conditional jump skips four instructions, two moves, the redirect call and the exit, to land
// on the drop verdict.
TEST_F(XdpRedirects, AnXdpProgramTrimsItsFrameAndRedirects)
{
    // bpf_xdp_adjust_tail(ctx, -4); bpf_xdp_load_bytes(ctx, 0, fp - 8, 8);
    // return bpf_redirect(b, 0) when the first byte read is 2, else drop.
    std::vector<bpf_insn> p = {
        mov64_reg(6, 1),
        mov64(2, -4), call_helper(BPF_FUNC_xdp_adjust_tail),
        mov64_reg(1, 6), mov64(2, 0), mov64_reg(3, 10), add64(3, -8), mov64(4, 8),
        call_helper(BPF_FUNC_xdp_load_bytes),
        insn(BPF_LDX | BPF_MEM | BPF_B, 7, 10, -8),
        insn(BPF_JMP | BPF_JNE | BPF_K, 7, 0, 4, 2),
        mov64(1, b->ifindex), mov64(2, 0), call_helper(BPF_FUNC_redirect), exit_insn(),
        mov64(0, XDP_DROP), exit_insn(),
    };
    int saved_jit = bpf_jit_enable;
    // The JIT is off only while the program is loaded. The setting is restored before the ASSERT,
    // so a failed load does not leave it changed for later tests.
    bpf_jit_enable = 0;
    bpf_prog* prog = load_prog(XDP, p);
    bpf_jit_enable = saved_jit;
    ASSERT_NE(prog, nullptr);
    frame f(64, {{10, 30}});
    f.rxq.dev = a;
    f.data()[0] = 2;
    EXPECT_EQ(bpf_prog_run_xdp(prog, &f.xdp), u32(XDP_REDIRECT));
    // The 4 bytes come off the fragment, 30 - 4 = 26, and the linear part keeps its 64.
    EXPECT_EQ(f.shinfo()->xdp_frags_size, 26u);
    // Running the program only records the target. Nothing is sent, because no redirect call
    // follows.
    EXPECT_EQ(bpf_net_ctx_get_ri()->tgt_index, u64(b->ifindex));
    // The same frame is used again, so this run trims it once more before reading the first byte,
    // which now leads to the drop.
    f.data()[0] = 3;
    EXPECT_EQ(bpf_prog_run_xdp(prog, &f.xdp), u32(XDP_DROP));
    bpf_prog_put(prog);
}

}  // namespace
}  // namespace xdp_test
