// XDP test runs: the buffer as a driver presents it (head room, metadata
// from the context, the tail in page fragments), the context rules, and
// live frames drawn from a page pool in batches.
#include <gtest/gtest.h>

#include <string>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/page_pool.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/xdp.h>

#include "test_run_env.h"
#include "test_run_frames.h"
#include "test_run_support.h"

namespace {

using namespace test_run;

// Runs XDP programs in the test-run path and compares the outcome with worked-out values. A test
// fills a request with input bytes, flags, counts and, where needed, a context packed by xdp_ctx,
// then passes it to run_fd with a corpus program or to run_direct with a native_prog. A native
// program is a lambda that reads the xdp_buff itself and reports head room, fragments or pool
// state through locals captured by reference, which are declared before the native_prog so that
// they outlive it. Refusals show as a negative errno in ret, while a program's own return value
// comes back in retval.
bytes xdp_ctx(u32 data, u32 data_end, u32 meta = 0, u32 ingress = 0, u32 rxq = 0, u32 egress = 0)
{
    // The fields are filled by position, so the parameters must keep the order of xdp_md. A
    // metadata length is passed in data, as in xdp_ctx(8, n), and not in meta, which the refusal
    // table expects to be rejected when set.
    xdp_md md = {data, data_end, meta, ingress, rxq, egress};
    bytes b(sizeof(md));
    std::memcpy(b.data(), &md, sizeof(md));
    return b;
}

// Turns the JIT off for the length of each test. GoogleTest builds a new fixture object per test,
// so saved_jit is read before SetUp clears the global, and TearDown puts it back even when an
// ASSERT ended the body early.
struct XdpRun : ::testing::Test {
    int saved_jit = bpf_jit_enable;
    void SetUp() override { bpf_jit_enable = 0; }
    void TearDown() override { bpf_jit_enable = saved_jit; }
};

TEST_F(XdpRun, ClangProgramOutputMatchesScapyFrame)
{
    long fd = load_corpus(BPF_PROG_TYPE_XDP, "xdp_swap");
    ASSERT_GE(fd, 0);
    // The guard takes the descriptor only after the check above, so it never holds a negative
    // error code.
    fd_guard g(fd);
    request r;
    r.data_in = udp4();
    result res = run_fd(fd, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, u32(XDP_PASS));
    EXPECT_EQ(res.data_size_out, r.data_in.size());
    EXPECT_EQ(res.data_out, frame(test_run_frames::udp4_swapped, sizeof(test_run_frames::udp4_swapped)));
}

TEST_F(XdpRun, MetadataFromTheContext)
{
    long fd = load_corpus(BPF_PROG_TYPE_XDP, "xdp_swap");
    ASSERT_GE(fd, 0);
    fd_guard g(fd);
    // The first byte decides the return value: 0x2a is 42, so the run must give 100 + 42 = 142.
    // Without metadata the same program returns XDP_PASS, so this number also proves that it found
    // the metadata.
    bytes meta = {0x2a, 1, 2, 3, 4, 5, 6, 7};
    request r;
    r.data_in = meta;
    bytes f = udp4();
    r.data_in.insert(r.data_in.end(), f.begin(), f.end());
    // Offsets count from the start of the input. The value 8 makes the first 8 bytes metadata and
    // starts the packet behind them, and data_end is the whole input length with the metadata
    // included.
    r.ctx_in = xdp_ctx(8, u32(r.data_in.size()));
    r.ctx_out = true;
    r.ctx_size_out = sizeof(xdp_md);
    result res = run_fd(fd, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, 100u + 0x2a);
    // The output starts with the metadata, then the rewritten frame.
    bytes want = meta;
    want.insert(want.end(), test_run_frames::udp4_swapped,
                test_run_frames::udp4_swapped + sizeof(test_run_frames::udp4_swapped));
    EXPECT_EQ(res.data_out, want);
    ASSERT_EQ(res.ctx_out.size(), sizeof(xdp_md));
    xdp_md out;
    std::memcpy(&out, res.ctx_out.data(), sizeof(out));
    // The returned context uses the same offsets as the one passed in, so a program that leaves
    // the bounds alone gives back 8 and the full length.
    EXPECT_EQ(out.data, 8u);
    EXPECT_EQ(out.data_end, u32(r.data_in.size()));
}

TEST_F(XdpRun, TwentyBytesInTwentyOut)
{
    // The layout can be seen only while the program runs, so the checks are folded into its
    // verdict: a mismatch turns XDP_PASS into XDP_ABORTED and fails the retval check below. A
    // data_meta equal to data stands for an empty metadata area.
    native_prog p(BPF_PROG_TYPE_XDP, [](const void* ctx) {
        auto* xdp = static_cast<const xdp_buff*>(ctx);
        // The standard head room and no metadata.
        bool ok = static_cast<u8*>(xdp->data) - static_cast<u8*>(xdp->data_hard_start) == 256 &&
                  xdp->data_meta == xdp->data && xdp->frame_sz == 4096 && !(xdp->flags & XDP_FLAGS_HAS_FRAGS);
        return ok ? u32(XDP_PASS) : u32(XDP_ABORTED);
    });
    request r;
    r.data_in = bytes(20, 0x5a);
    result res = run_direct(bpf_prog_test_run_xdp, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, u32(XDP_PASS));
    EXPECT_EQ(res.data_size_out, 20u);
    EXPECT_EQ(res.data_out, r.data_in);
}

TEST_F(XdpRun, LargePacketGoesIntoAFragment)
{
    u32 linear = 0, nr_frags = 0, frag_len = 0, frags_size = 0;
    bool has_frags = false;
    native_prog p(BPF_PROG_TYPE_XDP, [&](const void* ctx) {
        auto* xdp = static_cast<const xdp_buff*>(ctx);
        linear = u32(static_cast<u8*>(xdp->data_end) - static_cast<u8*>(xdp->data));
        // The shared info is found from the end of the frame, data_hard_start + frame_sz, and not
        // from data_end, since its place does not depend on how long the packet is.
        auto* sinfo = reinterpret_cast<const skb_shared_info*>(static_cast<u8*>(xdp->data_hard_start) +
                                                               xdp->frame_sz - SKB_SHINFO_SIZE);
        nr_frags = sinfo->nr_frags;
        // The first fragment is read only when the count says there is one; otherwise its length
        // is reported as 0.
        frag_len = nr_frags ? sinfo->frags[0].len : 0;
        frags_size = sinfo->xdp_frags_size;
        has_frags = xdp->flags & XDP_FLAGS_HAS_FRAGS;
        return u32(XDP_PASS);
    });
    request r;
    r.data_in.resize(5000);
    // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. A piece copied from an offset wrong by 256 would therefore not compare equal.
    for (size_t i = 0; i < r.data_in.size(); i++)
        r.data_in[i] = u8(i * 7 + i / 256);
    result res = run_direct(bpf_prog_test_run_xdp, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    // Of the 4096-byte frame, 256 bytes are head room and 256 stay free at the end for the shared
    // info, which leaves 3584. The other 5000 - 3584 = 1416 bytes land in the single fragment.
    EXPECT_EQ(linear, 3584u);
    EXPECT_EQ(nr_frags, 1u);
    EXPECT_EQ(frag_len, 1416u);
    EXPECT_EQ(frags_size, 1416u);
    EXPECT_TRUE(has_frags);
    EXPECT_EQ(res.data_size_out, 5000u);
    EXPECT_EQ(res.data_out, r.data_in);

    // An output buffer ending inside the fragment gets what fits.
    request s = r;
    // The copy crosses the border: 3584 bytes come from the linear part and 416 from the fragment.
    // The size reported is still 5000, which tells the caller how large a buffer would have been
    // enough.
    s.data_size_out = 4000;
    result cut = run_direct(bpf_prog_test_run_xdp, p.prog, s);
    EXPECT_EQ(cut.ret, -ENOSPC);
    EXPECT_EQ(cut.data_size_out, 5000u);
    ASSERT_EQ(cut.data_out.size(), 4000u);
    EXPECT_TRUE(std::equal(cut.data_out.begin(), cut.data_out.end(), r.data_in.begin()));
    // Ones ending inside the linear part or at its end: its first bytes.
    for (u32 n : {100u, 3584u}) {
        // 100 stops well inside the linear part. 3584 fills the buffer exactly at its end, the
        // edge case where nothing of the fragment may be added.
        s.data_size_out = n;
        result lin = run_direct(bpf_prog_test_run_xdp, p.prog, s);
        EXPECT_EQ(lin.ret, -ENOSPC) << n;
        ASSERT_EQ(lin.data_out.size(), n);
        EXPECT_TRUE(std::equal(lin.data_out.begin(), lin.data_out.end(), r.data_in.begin())) << n;
    }
}

TEST_F(XdpRun, RequestAndContextRefusals)
{
    native_prog p(BPF_PROG_TYPE_XDP, [](const void*) { return u32(XDP_PASS); });
    bytes f = udp4();
    u32 n = u32(f.size());
    // Most rows break one rule at a time so that the error has one cause. Metadata of 6 is short
    // enough but not a multiple of 4, 36 is a multiple of 4 but above the limit of 32, and 16 is a
    // valid length that lies past a data_end of 12. The two accepted rows at the end pin the
    // limits from the other side.
    struct {
        const char* what;
        bytes ctx;
        u32 flags;
        u32 batch;
        long ret;
    } cases[] = {
        {"metadata 33", xdp_ctx(33, n), 0, 0, -EINVAL},
        {"metadata 6 (not a multiple of 4)", xdp_ctx(6, n), 0, 0, -EINVAL},
        {"metadata 36", xdp_ctx(36, n), 0, 0, -EINVAL},
        {"data_meta set", xdp_ctx(0, n, 4), 0, 0, -EINVAL},
        {"data_end past the input", xdp_ctx(0, n + 1), 0, 0, -EINVAL},
        {"data past data_end", xdp_ctx(16, 12), 0, 0, -EINVAL},
        {"egress index", xdp_ctx(0, n, 0, 0, 0, 1), 0, 0, -EINVAL},
        {"queue without a device", xdp_ctx(0, n, 0, 0, 1), 0, 0, -EINVAL},
        {"unknown ingress device", xdp_ctx(0, n, 0, 0x7fff), 0, 0, -ENODEV},
        {"unknown flag", {}, 0x1, 0, -EINVAL},
        {"checksum flag", {}, 0x4, 0, -EINVAL},
        {"batch without live frames", {}, 0, 8, -EINVAL},
        {"live batch above 256", {}, 0x2, 257, -E2BIG},
        {"metadata 32 accepted", xdp_ctx(32, n), 0, 0, 0},
        {"loopback ingress, queue 0", xdp_ctx(0, n, 0, 1, 0), 0, 0, 0},
    };
    for (auto& c : cases) {
        request r;
        r.data_in = f;
        r.ctx_in = c.ctx;
        r.flags = c.flags;
        r.batch_size = c.batch;
        // Live frames (0x2) refuse an output buffer with -EINVAL, which would hide the -E2BIG
        // expected for a batch of 257.
        r.data_out = !(c.flags & 0x2);
        EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, c.ret) << c.what;
    }
    request shortr;
    // One byte less than the 14 of an Ethernet header.
    shortr.data_in = bytes(13, 0);
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, shortr).ret, -EINVAL);
    // Fewer than 14 bytes after the metadata.
    request meta_short;
    // The 21 bytes would be enough on their own, but 8 of them are metadata and only 13 are left
    // for the packet.
    meta_short.data_in = bytes(8 + 13, 0);
    meta_short.ctx_in = xdp_ctx(8, 21);
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, meta_short).ret, -EINVAL);
}

TEST_F(XdpRun, QueueIndexAtTheCountIsRefusedWithoutLeakingTheDevice)
{
    native_prog p(BPF_PROG_TYPE_XDP, [](const void*) { return u32(XDP_PASS); });
    net_device* lo = current->nsproxy->net_ns->loopback_dev;
    int before = netdev_refcnt_read(lo);
    request r;
    r.data_in = udp4();
    // Queue numbers run from 0 to the count less one, so the count itself is the first bad one.
    // The device is valid here, so the refusal comes with the device already named, and the
    // reference count must still return to its old value.
    r.ctx_in = xdp_ctx(0, u32(r.data_in.size()), 0, 1, lo->real_num_rx_queues);
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, -EINVAL);
    EXPECT_EQ(netdev_refcnt_read(lo), before);
    // An accepted ingress device is given back too.
    r.ctx_in = xdp_ctx(0, u32(r.data_in.size()), 0, 1, 0);
    // Asking for the context back makes this run cover both directions, the context read in and
    // the one written out, before the count is compared again.
    r.ctx_out = true;
    r.ctx_size_out = sizeof(xdp_md);
    result res = run_direct(bpf_prog_test_run_xdp, p.prog, r);
    EXPECT_EQ(res.ret, 0);
    EXPECT_EQ(netdev_refcnt_read(lo), before);
}

TEST_F(XdpRun, DevmapAndCpumapProgramsAndBoundProgramsAreRefused)
{
    native_prog p(BPF_PROG_TYPE_XDP, [](const void*) { return u32(XDP_PASS); });
    request r;
    r.data_in = udp4();
    for (u32 t : {u32(BPF_XDP_DEVMAP), u32(BPF_XDP_CPUMAP)}) {
        p.prog->expected_attach_type = t;
        EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, -EINVAL) << t;
    }
    // Cleared so that the next -EINVAL can come only from dev_bound and not from the attach type
    // left by the loop.
    p.prog->expected_attach_type = 0;
    p.prog->aux->dev_bound = true;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, -EINVAL);
    p.prog->aux->dev_bound = false;
}

TEST_F(XdpRun, LiveFramesRunInBatches)
{
    struct {
        u32 verdict;
    } cases[] = {{XDP_DROP}, {XDP_PASS}, {XDP_TX}, {XDP_ABORTED}};
    for (auto& c : cases) {
        std::vector<u32> flags_seen;
        u32 runs = 0;
        bool fresh = true;
        native_prog p(BPF_PROG_TYPE_XDP, [&](const void* ctx) {
            auto* xdp = static_cast<const xdp_buff*>(ctx);
            runs++;
            // The flags are recorded during the run and checked afterwards, because they describe
            // the state around the program and are expected to be gone once the run returns.
            flags_seen.push_back(bpf_net_ctx_get_ri()->kern_flags);
            // Every frame starts as the source packet, at the standard
            // head room of its page's frame area.
            fresh &= std::memcmp(xdp->data, test_run_frames::udp4, sizeof(test_run_frames::udp4)) == 0;
            // The frame area is 64 bytes shorter than the page, unlike the 4096 of an ordinary
            // run.
            fresh &= xdp->frame_sz == 4096 - 64;
            fresh &= static_cast<u8*>(xdp->data) - static_cast<u8*>(xdp->data_hard_start) == 256;
            return c.verdict;
        });
        request r;
        r.data_in = udp4();
        r.data_out = false;
        r.flags = 0x2;
        // 100 is not a multiple of 64, so the run ends with a partial batch of 36 and a loop that
        // counted whole batches would miss the 100 expected runs.
        r.repeat = 100;
        r.batch_size = 64;
        result res = run_direct(bpf_prog_test_run_xdp, p.prog, r);
        EXPECT_EQ(res.ret, 0) << c.verdict;
        // A live verdict is acted on and not reported, so retval is 0 even for XDP_PASS, whose
        // value is not 0.
        EXPECT_EQ(res.retval, 0u) << c.verdict;
        EXPECT_EQ(runs, 100u) << c.verdict;
        EXPECT_TRUE(fresh) << c.verdict;
        // Inside a batch freed frames do not go straight back to the cache.
        for (u32 f : flags_seen)
            EXPECT_TRUE(f & BPF_RI_F_RF_NO_DIRECT);
        EXPECT_FALSE(bpf_net_ctx_get_ri()->kern_flags & BPF_RI_F_RF_NO_DIRECT);
    }
}

// Frames the stack receives on the loopback device, seen by a tap, and the
// order of program runs ('r') and deliveries ('d').
std::vector<bytes> tapped;
// Kept at file scope because tap_rcv is a plain function and cannot capture locals. The test
// clears both before it runs, since they outlast it.
std::string events;
int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    events += 'd';
    // By the time a tap sees a received frame, the link header is pulled and len no longer counts
    // it. Starting at the MAC header and adding mac_len gives the whole frame, comparable with the
    // input.
    tapped.emplace_back(skb_mac_header(skb), skb_mac_header(skb) + skb->len + skb->mac_len);
    // The handler owns the reference it was given and has to release it.
    kfree_skb(skb);
    return 0;
}

TEST_F(XdpRun, LivePassedFramesReachTheStack)
{
    net_device* lo = current->nsproxy->net_ns->loopback_dev;
    packet_type tap = {};
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = lo;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    tapped.clear();
    events.clear();
    native_prog p(BPF_PROG_TYPE_XDP, [](const void*) {
        events += 'r';
        return u32(XDP_PASS);
    });
    request r;
    r.data_in = udp4();
    r.data_out = false;
    r.flags = 0x2;
    r.repeat = 100;
    r.batch_size = 64;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, 0);
    // The tap lives on this stack frame, so it is removed before the first ASSERT that could leave
    // the function. The run above uses EXPECT for the same reason.
    dev_remove_pack(&tap);
    ASSERT_EQ(tapped.size(), 100u);
    for (const bytes& f : tapped)
        EXPECT_EQ(f, r.data_in);
    // A batch of 64 frames delivered together, then one of 36.
    EXPECT_EQ(events, std::string(64, 'r') + std::string(64, 'd') + std::string(36, 'r') + std::string(36, 'd'));
}

TEST_F(XdpRun, LiveFramesDroppedInABatchGoToThePoolsRing)
{
    // Frames freed inside a batch may not go straight back to the pool's
    // cache: each one dropped before shows in the recycle ring.
    std::vector<unsigned> ring_seen;
    native_prog p(BPF_PROG_TYPE_XDP, [&](const void* ctx) {
        auto* xdp = static_cast<const xdp_buff*>(ctx);
        // The page under the packet leads back to the pool that supplied it, which is not
        // reachable through the request.
        page_pool* pool = virt_to_page(xdp->data)->pp;
        ring_seen.push_back(pool->ring.count);
        return u32(XDP_DROP);
    });
    request r;
    r.data_in = udp4();
    r.data_out = false;
    r.flags = 0x2;
    // With repeat equal to the batch size there is a single batch, so no later one draws pages out
    // of the ring. Frame i then sees the i frames dropped before it, 0 for the first and 7 for the
    // last.
    r.repeat = 8;
    r.batch_size = 8;
    ASSERT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, 0);
    ASSERT_EQ(ring_seen.size(), 8u);
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(ring_seen[i], i) << i;
}

TEST_F(XdpRun, LiveFramesPageReuseResetsMovedBounds)
{
    // A program that eats 4 bytes of every frame: each page's next use
    // starts from the original bounds again.
    u32 runs = 0;
    bool same_len = true;
    native_prog p(BPF_PROG_TYPE_XDP, [&](const void* ctx) {
        // The program is handed a const pointer, but moving data has to change the real buffer for
        // the test to mean anything.
        auto* xdp = const_cast<xdp_buff*>(static_cast<const xdp_buff*>(ctx));
        runs++;
        // Measured before the move below. If a reused page kept its old bounds, its second use
        // would show a packet 4 bytes short.
        same_len &= static_cast<u8*>(xdp->data_end) - static_cast<u8*>(xdp->data) == long(sizeof(test_run_frames::udp4));
        xdp->data = static_cast<u8*>(xdp->data) + 4;
        return u32(XDP_DROP);
    });
    request r;
    r.data_in = udp4();
    r.data_out = false;
    r.flags = 0x2;
    // 40 runs in batches of 4 make ten batches, enough for dropped pages to come round again.
    r.repeat = 40;
    r.batch_size = 4;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, 0);
    EXPECT_EQ(runs, 40u);
    EXPECT_TRUE(same_len);
}

TEST_F(XdpRun, LiveModeRefusals)
{
    native_prog p(BPF_PROG_TYPE_XDP, [](const void*) { return u32(XDP_DROP); });
    // The linear part of a live frame must fit the page after its head.
    u32 most = 4096 - 256 - 64 - 256;
    for (u32 n : {most, most + 1}) {
        request r;
        r.data_in = bytes(n, 1);
        r.data_out = false;
        r.flags = 0x2;
        EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, n == most ? 0 : -EINVAL) << n;
    }
    // No output buffers with live frames.
    request r;
    r.data_in = udp4();
    r.flags = 0x2;
    r.ctx_in = xdp_ctx(0, u32(r.data_in.size()));
    // The two kinds of output are tried one at a time, each being enough for a refusal. The last
    // run keeps ctx_in, which shows that an input context alone is allowed.
    r.data_out = true;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, -EINVAL);
    r.data_out = false;
    r.ctx_out = true;
    r.ctx_size_out = sizeof(xdp_md);
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, -EINVAL);
    r.ctx_out = false;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, 0);
}

TEST_F(XdpRun, RepeatedRunsGoThroughTheDispatcher)
{
    // Starts at a value no count can have, so a program that never ran cannot pass for one that
    // did.
    int seen = -1;
    native_prog p(BPF_PROG_TYPE_XDP, [&](const void*) {
        seen = bpf_dispatcher_xdp.num_progs;
        return u32(XDP_PASS);
    });
    int before = bpf_dispatcher_xdp.num_progs;
    request r;
    r.data_in = udp4();
    r.repeat = 3;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, 0);
    // With more than one repeat the program is in the dispatcher while it runs and is taken out
    // afterwards. The single run further down must leave the count untouched throughout.
    EXPECT_EQ(seen, before + 1);
    EXPECT_EQ(bpf_dispatcher_xdp.num_progs, before);
    r.repeat = 1;
    EXPECT_EQ(run_direct(bpf_prog_test_run_xdp, p.prog, r).ret, 0);
    EXPECT_EQ(seen, before);
}

}  // namespace
