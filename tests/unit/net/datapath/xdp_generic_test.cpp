// Generic XDP: how a frame is made flat for a program, what the program's
// moves of data, tail and Ethernet header do to the frame, the verdicts
// through the receive core of the test NIC, and the attachment of programs
// and links with every refusal.
#include <functional>
#include <map>

#include "datapath_support.h"
#include "lib/workqueue_boot.h"

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/fdtable.h>
#include <orvek/netlink.h>
#include <orvek/page_alloc.h>
#include <orvek/task_work.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>

namespace xdp_generic_test {
namespace {

using namespace orvek;
using namespace dptest;

constexpr uint16_t ETH_P_IP = 0x0800, ETH_P_IPV6 = 0x86dd;

// What the native entry of the test programs runs.
std::function<u32(xdp_buff*)> g_body;
// The entry ignores the instructions and hands the context to the current g_body, so all test
// programs share one body at a time. The const is cast away because bodies move the buffer's
// pointers and rewrite the frame. Running a program while g_body is empty throws
// std::bad_function_call.
unsigned run_body(const void* ctx, const bpf_insn*)
{
    return g_body(static_cast<xdp_buff*>(const_cast<void*>(ctx)));
}

// A program of the test: one reference held by the test.
struct test_prog {
    // The destructor drops the one reference made here, which is why copying is deleted: a copy
    // would drop it a second time. Code that keeps the program longer, such as a device slot,
    // needs a reference of its own.
    bpf_prog* p;
    explicit test_prog(u32 type = BPF_PROG_TYPE_XDP) : p(bpf_prog_alloc_native(type, run_body)) {}
    test_prog(const test_prog&) = delete;
    ~test_prog() { bpf_prog_put(p); }
    // Counts all holders including the test itself, so 1 means that nothing else keeps the
    // program.
    int refs() const { return int(atomic64_read(&p->aux->refcnt)); }
    // A reference for a call that takes one over.
    bpf_prog* give()
    {
        // A successful attach or link takes this reference over and the caller must not put it. A
        // refused call leaves it with the caller, so tests that expect a refusal mostly pass the
        // bare pointer p instead.
        bpf_prog_inc(p);
        return p;
    }
};

// A frame with exactly `headroom` bytes before its data once the Ethernet
// classification has pulled the link header, and `tailroom` after it.
sk_buff* frame_with_room(net_device* dev, const bytes& frame, unsigned headroom, unsigned tailroom = 0)
{
    // eth_type_trans() pulls the 14 bytes of link header, so that much less is reserved up front:
    // for a headroom of 300, 286 bytes are reserved and the pull brings it to 300. The headroom
    // must be at least ETH_HLEN, since the subtraction is unsigned and would wrap.
    sk_buff* skb = alloc_skb(headroom - ETH_HLEN + unsigned(frame.size()) + tailroom, GFP_KERNEL);
    skb_reserve(skb, int(headroom - ETH_HLEN));
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    // This records where the link header starts, pulls it, and sets the device and packet type.
    // From here on the frame's data begins at the payload, while a program still gets it from the
    // link header.
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

bytes own_mac(net_device* dev) { return bytes(dev->dev_addr, dev->dev_addr + 6); }

// Attaches prog in generic mode.
void attach_generic(net_device* dev, test_prog& prog)
{
    // dev_xdp_attach() is called with RTNL held throughout these tests. A failed ASSERT here ends
    // only this helper, so the calling test goes on.
    rtnl lock;
    ASSERT_EQ(dev_xdp_attach(dev, nullptr, nullptr, prog.give(), nullptr, XDP_FLAGS_SKB_MODE), 0);
}

void detach_generic(net_device* dev)
{
    rtnl lock;
    // A null program empties the slot. The mode flag still matters, because it selects which slot
    // is meant.
    ASSERT_EQ(dev_xdp_attach(dev, nullptr, nullptr, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
}

// Installs a body for one scope. The bodies capture locals of the test by reference, so the guard
// is declared after what they capture and clears g_body before those locals go. Guards do not
// nest: the inner one leaves no body behind, not the outer one's.
struct body_guard {
    explicit body_guard(std::function<u32(xdp_buff*)> f) { g_body = std::move(f); }
    ~body_guard() { g_body = nullptr; }
};

TEST(generic_xdp, a_frame_is_made_flat_with_full_headroom_first)
{
    struct row {
        const char* what;
        unsigned headroom;
        bool clone;
        unsigned want_headroom;
        bool want_new_head;
    };
    // What is missing to 256 bytes is added in steps of 64. With 64 bytes, 192 are missing, which
    // is three whole steps and gives 256. With 250 bytes only 6 are missing, but a full step is
    // added and gives 314. With 300 bytes nothing is missing, so only sharing forces a new head.
    const row rows[] = {
        {"64 bytes get 192 more", 64, false, 256, true},
        {"250 bytes get a step of 64", 250, false, 314, true},
        {"300 bytes, linear and unshared: untouched", 300, false, 300, false},
        {"300 bytes but cloned: a private head", 300, true, 300, true},
    };
    up_nic nic;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        unsigned seen_headroom = 0;
        body_guard b([&](xdp_buff* x) {
            // The program's data starts at the link header, but skb_headroom() counts up to the
            // data behind it. Adding ETH_HLEN makes both comparable: 286 bytes before the link
            // header are a headroom of 300.
            seen_headroom = unsigned(static_cast<u8*>(x->data) - static_cast<u8*>(x->data_hard_start)) + ETH_HLEN;
            return XDP_PASS;
        });
        test_prog prog;
        bytes frame = eth_frame(own_mac(nic.dev), mac(2), ETH_P_IP, payload_of(60));
        sk_buff* skb = frame_with_room(nic.dev, frame, r.headroom);
        ASSERT_EQ(skb_headroom(skb), r.headroom);
        // A clone shares the head with the original. A program may write to the frame, so the
        // original must get a private copy first, even with room enough.
        sk_buff* clone = r.clone ? skb_clone(skb, GFP_KERNEL) : nullptr;
        // Kept only to compare addresses afterwards; the old head may be freed by the run and must
        // not be read through this pointer.
        unsigned char* head = skb->head;
        EXPECT_EQ(in_bh([&] { return do_xdp_generic(prog.p, skb); }), int(XDP_PASS));
        EXPECT_EQ(seen_headroom, r.want_headroom);
        EXPECT_EQ(skb_headroom(skb), r.want_headroom);
        EXPECT_EQ(skb->head != head, r.want_new_head);
        EXPECT_EQ(skb_bytes(skb), payload_of(60));
        kfree_skb(skb);
        if (clone) {
            EXPECT_EQ(skb_bytes(clone), payload_of(60)) << "the clone keeps the shared bytes";
            kfree_skb(clone);
        }
    }
}

TEST(generic_xdp, a_frame_with_page_fragments_is_pulled_into_its_head)
{
    up_nic nic;
    bytes seen;
    body_guard b([&](xdp_buff* x) {
        // Copies the plain range from data to data_end, so it equals the frame only if fragment
        // bytes were really moved next to the linear ones.
        seen.assign(static_cast<u8*>(x->data), static_cast<u8*>(x->data_end));
        return XDP_PASS;
    });
    test_prog prog;
    bytes frame = eth_frame(own_mac(nic.dev), mac(2), ETH_P_IP, payload_of(1000));
    sk_buff* skb = alloc_skb(300, GFP_KERNEL);
    // The linear part takes the last 64 of the 300 bytes asked for: the 14 bytes of link header
    // and the first 50 of the payload. The headroom is 236 before the link header is pulled and
    // 250 after it, so this frame is short of headroom as well as fragmented.
    skb_reserve(skb, 300 - 64);
    std::memcpy(skb_put(skb, 64), frame.data(), 64);
    page* pg = __alloc_pages(GFP_KERNEL, 0, 0, nullptr);
    std::memcpy(page_address(pg), frame.data() + 64, frame.size() - 64);
    // The other 950 of the 1014 bytes go into one page fragment, accounted as 4096 bytes of
    // memory. The frame takes over the page, so the test does not free it.
    skb_add_rx_frag(skb, 0, pg, 0, int(frame.size() - 64), 4096);
    skb->protocol = eth_type_trans(skb, nic.dev);
    ASSERT_TRUE(skb_is_nonlinear(skb));
    EXPECT_EQ(in_bh([&] { return do_xdp_generic(prog.p, skb); }), int(XDP_PASS));
    EXPECT_EQ(seen, frame) << "the program sees the whole frame from its link header";
    EXPECT_FALSE(skb_is_nonlinear(skb));
    EXPECT_EQ(skb_bytes(skb), payload_of(1000));
    kfree_skb(skb);
}

TEST(generic_xdp, moves_of_data_and_tail_are_applied_to_the_frame)
{
    struct row {
        const char* what;
        int head, tail, meta;  // moves of data, data end and metadata start
    };
    // A positive head move shortens the frame at the front and a negative one lengthens it; the
    // tail works the other way round. Metadata lies before the data, so its move is zero or
    // negative.
    const row rows[] = {
        {"14 bytes pulled", 14, 0, 0},
        {"8 bytes pushed", -8, 0, 0},
        {"tail grown by 6", 0, 6, 0},
        {"tail cut by 20", 0, -20, 0},
        {"both ends and 8 bytes of metadata", 4, -4, -8},
    };
    up_nic nic;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        body_guard b([&](xdp_buff* x) {
            // The start is moved first because the metadata pointer is derived from the new start.
            // With a meta move of 0 both pointers are equal, which stands for metadata of length
            // 0.
            x->data = static_cast<u8*>(x->data) + r.head;
            x->data_meta = static_cast<u8*>(x->data) + r.meta;
            x->data_end = static_cast<u8*>(x->data_end) + r.tail;
            return XDP_PASS;
        });
        test_prog prog;
        bytes payload = payload_of(100);
        bytes frame = eth_frame(own_mac(nic.dev), mac(2), ETH_P_IP, payload);
        // A linear, unshared frame with 300 bytes of headroom keeps its head, so the link pointer
        // taken below stays valid across the run. The 64 bytes of tailroom leave space for the row
        // that grows the tail.
        sk_buff* skb = frame_with_room(nic.dev, frame, 300, 64);
        unsigned char* link = skb_mac_header(skb);
        EXPECT_EQ(in_bh([&] { return do_xdp_generic(prog.p, skb); }), int(XDP_PASS));
        // The frame's data stays behind a link header at the program's data.
        EXPECT_EQ(skb_mac_header(skb), link + r.head);
        if (r.head) {
            EXPECT_EQ(skb_network_header(skb), skb->data) << "a moved start sets the network header";
        }
        EXPECT_EQ(skb->data, link + r.head + ETH_HLEN);
        // The payload is 100 bytes. Pulling 14 leaves 86, pushing 8 makes 108, growing the tail by
        // 6 makes 106, cutting 20 leaves 80, and the last row gives 100 - 4 - 4 = 92.
        EXPECT_EQ(skb->len, unsigned(int(payload.size()) - r.head + r.tail));
        EXPECT_EQ(skb_tail_pointer(skb), skb->data + skb->len) << "tail and length agree";
        EXPECT_EQ(skb_shinfo(skb)->meta_len, unsigned(-r.meta));
        kfree_skb(skb);
    }
}

TEST(generic_xdp, a_rewritten_ethernet_header_classifies_the_frame_again)
{
    struct row {
        const char* what;
        bool to_own_mac;
        uint16_t new_type;
        int want_pkt_type;
        uint16_t want_protocol;
    };
    // The frames start out addressed to mac(9), which is not the device. In the second row only
    // the type changes, so the packet type has to stay PACKET_OTHERHOST while the protocol follows
    // the header.
    const row rows[] = {
        {"destination rewritten to the device's own", true, ETH_P_IP, PACKET_HOST, ETH_P_IP},
        {"EtherType rewritten", false, ETH_P_IPV6, PACKET_OTHERHOST, ETH_P_IPV6},
        {"nothing rewritten", false, ETH_P_IP, PACKET_OTHERHOST, ETH_P_IP},
    };
    up_nic nic;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes mine = own_mac(nic.dev);
        body_guard b([&](xdp_buff* x) {
            auto* eth = static_cast<ethhdr*>(x->data);
            if (r.to_own_mac)
                std::memcpy(eth->h_dest, mine.data(), 6);
            // Written in every row; in those that keep the type it stores the value already there,
            // which must leave the protocol as it was.
            eth->h_proto = cpu_to_be16(r.new_type);
            return XDP_PASS;
        });
        test_prog prog;
        sk_buff* skb = frame_with_room(nic.dev, eth_frame(mac(9), mac(2), ETH_P_IP, payload_of(40)), 300);
        // Without this starting point, PACKET_HOST after the run would not show that the frame was
        // classified again.
        ASSERT_EQ(skb->pkt_type, PACKET_OTHERHOST);
        EXPECT_EQ(in_bh([&] { return do_xdp_generic(prog.p, skb); }), int(XDP_PASS));
        EXPECT_EQ(skb->pkt_type, r.want_pkt_type);
        EXPECT_EQ(be16_to_cpu(skb->protocol), r.want_protocol);
        // Classifying again pulls a link header, so the header must be put back in front first.
        // Otherwise 14 bytes of the payload would be lost here.
        EXPECT_EQ(skb_bytes(skb), payload_of(40));
        kfree_skb(skb);
    }
}

TEST(generic_xdp, a_redirected_frame_or_no_program_passes_untouched)
{
    up_nic nic;
    int runs = 0;
    body_guard b([&](xdp_buff*) {
        runs++;
        return XDP_DROP;
    });
    test_prog prog;
    // A headroom of 64 would make a run replace the head, as the first test shows. An unchanged
    // head therefore proves that neither call even prepared the frame, and the body's XDP_DROP
    // would show up as a verdict other than XDP_PASS.
    sk_buff* skb = frame_with_room(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(40)), 64);
    unsigned char* head = skb->head;
    EXPECT_EQ(in_bh([&] { return do_xdp_generic(nullptr, skb); }), int(XDP_PASS));
    skb->redirected = 1;
    EXPECT_EQ(in_bh([&] { return do_xdp_generic(prog.p, skb); }), int(XDP_PASS));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(skb->head, head);
    kfree_skb(skb);
}

TEST(generic_xdp, the_buffer_names_the_recorded_receive_queue)
{
    struct row {
        const char* what;
        unsigned rxqs;
        u16 queue_mapping;  // recorded queue + 1, 0 for none
        u32 want_queue;
    };
    // The recorded value is one more than the queue: 3 means queue 2, which exists among four. A
    // value of 7 means queue 6, which does not, so queue 0 is used.
    const row rows[] = {
        {"none recorded", 4, 0, 0},
        {"queue 2 of 4", 4, 3, 2},
        {"queue 1 of 1 falls back to the first, silently", 1, 2, 0},
        {"queue 6 of 4 falls back to the first with a warning", 4, 7, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        up_nic nic({.rxqs = r.rxqs});
        const xdp_rxq_info* seen = nullptr;
        u32 frame_sz = 0;
        body_guard b([&](xdp_buff* x) {
            seen = x->rxq;
            frame_sz = x->frame_sz;
            return XDP_PASS;
        });
        test_prog prog;
        // With 300 bytes of headroom the head is not replaced, so the frame size the program saw
        // can be checked against the frame after the run.
        sk_buff* skb = frame_with_room(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(40)), 300);
        skb->queue_mapping = r.queue_mapping;
        libtest::log_capture log;
        EXPECT_EQ(in_bh([&] { return do_xdp_generic(prog.p, skb); }), int(XDP_PASS));
        // For a mapping of 0 the subtraction is done in int and the text looked for names queue
        // -1, which matches no warning. That row thus counts as not warned.
        bool warned = log.text().find(std::string(nic->name) + " received packet on queue " +
                                      std::to_string(r.queue_mapping - 1) + ", but number of RX queues is " +
                                      std::to_string(r.rxqs)) != std::string::npos;
        // A mapping greater than the number of queues is an index past the last one: 7 > 4 warns,
        // 3 > 4 does not. With a single queue the fallback is silent, although 2 > 1.
        EXPECT_EQ(warned, r.rxqs > 1 && r.queue_mapping > r.rxqs) << log.text();
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->dev, nic.dev);
        EXPECT_EQ(seen->queue_index, r.want_queue);
        EXPECT_EQ(frame_sz, unsigned(skb_end_pointer(skb) - skb->head) + 256) << "the shared information counts";
        kfree_skb(skb);
    }
}

TEST(generic_xdp, statistics_count_runs_while_on)
{
    up_nic nic;
    body_guard b([](xdp_buff*) { return XDP_PASS; });
    test_prog prog;
    // The order matters: the first run, with statistics off, must leave the count at 0, and the
    // second then brings the same program's count to 1.
    for (bool on : {false, true}) {
        if (on)
            atomic_inc(&bpf_stats_enabled_key.enabled);
        sk_buff* skb = frame_with_room(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(40)), 300);
        in_bh([&] { return do_xdp_generic(prog.p, skb); });
        kfree_skb(skb);
        EXPECT_EQ(prog.p->stats->run_cnt, on ? 1u : 0u);
    }
    // The switch is global, so the one increment of the second round is undone here. The loop uses
    // only EXPECT, so a failed check does not skip this.
    atomic_dec(&bpf_stats_enabled_key.enabled);
}

// ---- Verdicts through the receive core of the test NIC ----

TEST(generic_xdp, verdicts_through_the_receive_core)
{
    struct row {
        const char* what;
        u32 verdict;
        bool stop_queue;
        bool delivered;
        bool on_wire;
        u32 tx_dropped;
    };
    // The delivered column is what the protocol handler sees and the on_wire column what the
    // driver is given to send. A frame that reaches neither was consumed by its verdict, and only
    // the stopped queue turns that into a counted transmit drop.
    const row rows[] = {
        {"pass", XDP_PASS, false, true, false, 0},
        {"drop", XDP_DROP, false, false, false, 0},
        {"aborted", XDP_ABORTED, false, false, false, 0},
        {"transmit", XDP_TX, false, false, true, 0},
        {"transmit on a stopped queue", XDP_TX, true, false, false, 1},
        {"redirect without a target", XDP_REDIRECT, false, false, false, 0},
        {"an invalid verdict", 7, false, false, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // GRO is switched off so that each received frame takes the plain path to the protocol
        // handler.
        up_nic nic({.data = true, .data_opts = {.use_gro = false}});
        std::vector<recorder::call> log;
        recorder ip(&log, "ip", ETH_P_IP);
        ip.add();
        body_guard b([&](xdp_buff*) { return r.verdict; });
        test_prog prog;
        attach_generic(nic.dev, prog);
        // XDP_TX cannot wait for a stopped queue: the frame is dropped and counted in tx_dropped.
        if (r.stop_queue)
            netif_tx_stop_queue(netdev_get_tx_queue(nic.dev, 0));
        bytes frame = eth_frame(own_mac(nic.dev), mac(2), ETH_P_IP, payload_of(80));
        ASSERT_TRUE(test_nic::receive(nic.dev, 0, frame));
        drain();
        auto& d = test_nic::data(nic.dev);
        EXPECT_EQ(log.size(), r.delivered ? 1u : 0u);
        if (r.delivered && !log.empty()) {
            EXPECT_EQ(log[0].data, payload_of(80));
        }
        // An ASSERT, because the next check reads the first frame on the wire.
        ASSERT_EQ(d.wire.size(), r.on_wire ? 1u : 0u);
        if (r.on_wire) {
            EXPECT_EQ(d.wire[0], frame) << "sent back from its link header";
        }
        EXPECT_EQ(core_stats(nic.dev).tx_dropped, r.tx_dropped);
        // The queue is started again before completion and teardown, so the next row begins with a
        // device in its normal state.
        if (r.stop_queue)
            netif_tx_start_queue(netdev_get_tx_queue(nic.dev, 0));
        test_nic::complete_tx(nic.dev, 0);
        detach_generic(nic.dev);
    }
}

TEST(generic_xdp, the_use_count_follows_the_first_and_last_program_and_unregistration)
{
    // The counter is global, so the test compares with its value at the start rather than with
    // fixed numbers.
    int base = atomic_read(&netdev_keys.generic_xdp);
    // Declared outside the device's scope so that the reference counts can still be read after
    // unregistration.
    test_prog p1, p2;
    {
        up_nic nic;
        attach_generic(nic.dev, p1);
        EXPECT_EQ(atomic_read(&netdev_keys.generic_xdp), base + 1);
        EXPECT_EQ(nic->xdp_prog, p1.p);
        attach_generic(nic.dev, p2);  // a replacement keeps the count
        EXPECT_EQ(atomic_read(&netdev_keys.generic_xdp), base + 1);
        EXPECT_EQ(p1.refs(), 1) << "the replaced program's slot and driver references are gone";
        EXPECT_EQ(p2.refs(), 4) << "the test's, the slot's, the driver's and the XDP dispatcher's";
    }
    // Unregistration detaches it.
    EXPECT_EQ(atomic_read(&netdev_keys.generic_xdp), base);
    EXPECT_EQ(p2.refs(), 1);
}

// ---- Attachment ----

// A driver with its own XDP control operation: records each request and
// keeps a reference to the program it runs, as a driver does.
struct drv_state {
    std::vector<std::string> calls;
    // Indexed by whether the request is XDP_SETUP_PROG_HW: 0 for driver mode, 1 for hardware mode.
    // Each entry owns one reference.
    bpf_prog* running[2] = {};  // driver mode, hardware mode
    // A nonzero value is returned for each request instead of carrying it out.
    int fail = 0;
};
// An entry appears at the first lookup of a device and is erased when its drv_nic goes, before the
// device is freed, so a later device at the same address starts with a clean record.
std::map<net_device*, drv_state> g_drv;

// Takes over the request's reference without adding one, and puts that of the program it replaces.
// A null program only empties the slot. On failure nothing is taken, so the reference stays with
// the caller.
int drv_bpf(net_device* dev, netdev_bpf* bpf)
{
    drv_state& s = g_drv[dev];
    // Logged before a possible failure, so refused requests appear too. Entries read "drv 12" for
    // a program with id 12, or "hw none" for a removal.
    s.calls.push_back(std::string(bpf->command == XDP_SETUP_PROG_HW ? "hw " : "drv ") +
                      (bpf->prog ? std::to_string(bpf->prog->aux->id) : "none"));
    if (s.fail)
        return s.fail;
    bpf_prog*& slot = s.running[bpf->command == XDP_SETUP_PROG_HW];
    if (slot)
        bpf_prog_put(slot);
    slot = bpf->prog;
    return 0;
}

const net_device_ops& drv_ops()
{
    // One copy of the test NIC's operations with the XDP entry added. It is static because devices
    // keep a pointer to it.
    static net_device_ops ops = [] {
        net_device_ops o = test_nic::ops;
        o.ndo_bpf = drv_bpf;
        return o;
    }();
    return ops;
}

// A registered test NIC whose driver runs XDP itself.
struct drv_nic {
    net_device* dev;
    drv_nic()
    {
        dev = test_nic::alloc({.name = "xdrv%d"});
        // The operations are replaced before registration, so the device is not visible to others
        // without its XDP operation.
        dev->netdev_ops = &drv_ops();
        EXPECT_EQ(register_netdev(dev), 0);
    }
    drv_nic(const drv_nic&) = delete;
    ~drv_nic()
    {
        // Unregistration comes first because it calls drv_bpf() to remove what is still installed,
        // and that needs the device's entry in g_drv.
        unregister_netdev(dev);
        drv_state& s = g_drv[dev];
        EXPECT_EQ(s.running[0], nullptr) << "unregistration uninstalls the driver's program";
        EXPECT_EQ(s.running[1], nullptr);
        g_drv.erase(dev);
        free_netdev(dev);
    }
};

// A link on prog, not yet attached.
bpf_xdp_link* new_link(net_device* dev, bpf_prog* prog, u32 flags)
{
    // The link takes over the caller's reference on prog, so callers pass give(). It is heap
    // memory because the link is reference counted and its last put frees it.
    auto* l = static_cast<bpf_xdp_link*>(kzalloc(sizeof(bpf_xdp_link), GFP_KERNEL));
    bpf_link_init(&l->link, BPF_LINK_TYPE_XDP, &bpf_xdp_link_lops, prog);
    l->dev = dev;
    l->flags = flags;
    return l;
}

TEST(xdp_attach, every_refusal_with_its_message_leaves_the_device_as_it_was)
{
    // What one row works on. Plain program pointers in the calls are deliberate: a refused attach
    // takes no reference, and the loop checks that the counts did not move.
    struct env {
        up_nic* gen;
        drv_nic* drv;
        up_nic* upper;
        test_prog *a, *b;
        bpf_xdp_link* link;   // not attached, on a
        bpf_xdp_link* extra;  // attached by a set-up
    };
    struct row {
        const char* what;
        std::function<void(env&)> setup;  // under RTNL
        std::function<int(env&, netlink_ext_ack*)> call;
        int err;
        const char* msg;
    };
    // For set-ups that must succeed. It takes over the reference on p, hence give() at its
    // callers.
    auto attach = [](net_device* dev, bpf_prog* p, u32 flags) {
        ASSERT_EQ(dev_xdp_attach(dev, nullptr, nullptr, p, nullptr, flags), 0);
    };
    const row rows[] = {
        {"a link with a program", nullptr,
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, e.link, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EINVAL, nullptr},
        {"a link with flags beyond the modes", nullptr,
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, e.link, nullptr, nullptr, XDP_FLAGS_UPDATE_IF_NOEXIST);
         },
         -EINVAL, "Invalid XDP flags for BPF link attachment"},
        {"two mode flags", nullptr,
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE);
         },
         -EINVAL, "Only one XDP mode flag can be set"},
        {"no mode with programs in two modes",
         [&](env& e) {
             // Generic and hardware programs may be loaded together, so a request without a mode
             // flag cannot tell which one it means.
             attach(e.drv->dev, e.a->give(), XDP_FLAGS_SKB_MODE);
             attach(e.drv->dev, e.b->give(), XDP_FLAGS_HW_MODE);
         },
         [](env& e, netlink_ext_ack* x) { return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, 0); },
         -EINVAL, "More than one program loaded, unset mode is ambiguous"},
        {"an expected program without the replace flag", nullptr,
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, e.b->p, XDP_FLAGS_SKB_MODE);
         },
         -EINVAL, "XDP_FLAGS_REPLACE is not specified"},
        {"a link in the slot",
         [](env& e) {
             // The extra link owns the reference on b and is put after the row; putting it also
             // detaches it.
             e.extra = new_link(e.gen->dev, e.b->give(), XDP_FLAGS_SKB_MODE);
             ASSERT_EQ(dev_xdp_attach(e.gen->dev, nullptr, e.extra, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
         },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EBUSY, "Can't replace active BPF XDP link"},
        {"an upper device with a program",
         [&](env& e) {
             ASSERT_EQ(netdev_upper_dev_link(e.gen->dev, e.upper->dev, nullptr), 0);
             attach(e.upper->dev, e.b->give(), XDP_FLAGS_SKB_MODE);
         },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EEXIST, "Cannot attach when an upper device already has a program"},
        {"a link over a program", [&](env& e) { attach(e.gen->dev, e.b->give(), XDP_FLAGS_SKB_MODE); },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, e.link, nullptr, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EBUSY, "Can't replace active XDP program with BPF link"},
        {"replace with another expected program",
         [&](env& e) { attach(e.gen->dev, e.b->give(), XDP_FLAGS_SKB_MODE); },
         [](env& e, netlink_ext_ack* x) {
             // The active program is b, but the caller expects a.
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, e.a->p, XDP_FLAGS_SKB_MODE | XDP_FLAGS_REPLACE);
         },
         -EEXIST, "Active program does not match expected"},
        {"update only if none attached", [&](env& e) { attach(e.gen->dev, e.b->give(), XDP_FLAGS_SKB_MODE); },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, nullptr,
                                   XDP_FLAGS_SKB_MODE | XDP_FLAGS_UPDATE_IF_NOEXIST);
         },
         -EBUSY, "XDP program already attached"},
        {"generic over a driver-mode program", [&](env& e) { attach(e.drv->dev, e.b->give(), XDP_FLAGS_DRV_MODE); },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EEXIST, "Native and generic XDP can't be active at the same time"},
        {"driver mode over a generic program",
         [&](env& e) { attach(e.drv->dev, e.b->give(), XDP_FLAGS_SKB_MODE); },
         [](env& e, netlink_ext_ack* x) { return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, 0); },
         -EEXIST, "Native and generic XDP can't be active at the same time"},
        {"an offload program in driver mode", [](env& e) { e.a->p->aux->offload_requested = true; },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_DRV_MODE);
         },
         -EINVAL, "Using offloaded program without HW_MODE flag is not supported"},
        {"a program bound to another device",
         [](env& e) {
             // A binding record as loading makes one, freed with the
             // program.
             auto* bound = static_cast<bpf_prog_offload*>(kzalloc(sizeof(bpf_prog_offload), GFP_KERNEL));
             // The record is on no list, so its list head must point to itself for list operations
             // to work on it.
             INIT_LIST_HEAD(&bound->offloads);
             bound->netdev = e.gen->dev;
             e.a->p->aux->dev_bound = true;
             e.a->p->aux->offload = bound;
         },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_DRV_MODE);
         },
         -EINVAL, "Program bound to different device"},
        {"a device-bound program in generic mode",
         [](env& e) {
             // A binding record as loading makes one, freed with the
             // program.
             auto* bound = static_cast<bpf_prog_offload*>(kzalloc(sizeof(bpf_prog_offload), GFP_KERNEL));
             INIT_LIST_HEAD(&bound->offloads);
             // Bound to the very device it is attached to, so that the refusal can come only from
             // generic mode and not from a device mismatch.
             bound->netdev = e.drv->dev;
             e.a->p->aux->dev_bound = true;
             e.a->p->aux->offload = bound;
         },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EINVAL, "Can't attach device-bound programs in generic mode"},
        {"a device-map program", [](env& e) { e.a->p->expected_attach_type = BPF_XDP_DEVMAP; },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EINVAL, "BPF_XDP_DEVMAP programs can not be attached to a device"},
        {"a CPU-map program", [](env& e) { e.a->p->expected_attach_type = BPF_XDP_CPUMAP; },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_SKB_MODE);
         },
         -EINVAL, "BPF_XDP_CPUMAP programs can not be attached to a device"},
        {"driver mode without a driver operation", nullptr,
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.gen->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_DRV_MODE);
         },
         -EOPNOTSUPP, "Underlying driver does not support XDP in native mode"},
        {"the driver refuses", [](env& e) { g_drv[e.drv->dev].fail = -ENOSPC; },
         [](env& e, netlink_ext_ack* x) {
             return dev_xdp_attach(e.drv->dev, x, nullptr, e.a->p, nullptr, XDP_FLAGS_DRV_MODE);
         },
         -ENOSPC, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        up_nic gen, upper({.name = "xup%d"});
        drv_nic drv;
        test_prog a, b;
        env e{&gen, &drv, &upper, &a, &b, nullptr, nullptr};
        // The link takes a second reference on a before the counts are recorded, so it does not
        // disturb the comparison.
        e.link = new_link(gen.dev, a.give(), XDP_FLAGS_SKB_MODE);
        {
            rtnl lock;
            if (r.setup)
                r.setup(e);
            net_device* devs[] = {gen.dev, drv.dev};
            u32 ids[2][3];
            // The state is recorded after the set-up, for both devices and all three modes. A
            // refusal must bring back exactly this, including programs the set-up attached.
            for (int d = 0; d < 2; d++)
                for (int m = 0; m < 3; m++)
                    ids[d][m] = dev_xdp_prog_id(devs[d], bpf_xdp_mode(m));
            int refs_a = a.refs(), refs_b = b.refs();
            size_t drv_calls = g_drv[drv.dev].calls.size();
            netlink_ext_ack ext{};
            EXPECT_EQ(r.call(e, &ext), r.err);
            if (r.msg) {
                EXPECT_STREQ(ext._msg ? ext._msg : "", r.msg);
            } else {
                EXPECT_EQ(ext._msg, nullptr);
            }
            for (int d = 0; d < 2; d++)
                for (int m = 0; m < 3; m++)
                    EXPECT_EQ(dev_xdp_prog_id(devs[d], bpf_xdp_mode(m)), ids[d][m]) << d << " " << m;
            EXPECT_EQ(a.refs(), refs_a);
            EXPECT_EQ(b.refs(), refs_b);
            // All other refusals must be decided before the driver is asked. The row with -ENOSPC
            // reaches the driver, which logs the request before it fails.
            if (r.err != -ENOSPC) {
                EXPECT_EQ(g_drv[drv.dev].calls.size(), drv_calls);
            }
            // Teardown goes through the same driver operation, so the forced failure must not
            // outlast the call.
            g_drv[drv.dev].fail = 0;
            if (netdev_has_upper_dev(gen.dev, upper.dev))
                netdev_upper_dev_unlink(gen.dev, upper.dev);
        }
        // The unattached link goes with its program reference; the attached
        // one detaches first.
        e.link->dev = nullptr;
        bpf_link_put(&e.link->link);
        if (e.extra)
            bpf_link_put(&e.extra->link);
    }
}

TEST(xdp_attach, the_same_program_again_keeps_it_without_the_driver)
{
    drv_nic drv;
    test_prog p;
    // Declared last, so RTNL is released before the drv_nic destructor runs: unregister_netdev()
    // takes RTNL itself and would deadlock otherwise.
    rtnl lock;
    ASSERT_EQ(dev_xdp_attach(drv.dev, nullptr, nullptr, p.give(), nullptr, XDP_FLAGS_DRV_MODE), 0);
    EXPECT_EQ(g_drv[drv.dev].calls, std::vector<std::string>{"drv " + std::to_string(p.p->aux->id)});
    EXPECT_EQ(p.refs(), 4) << "the test's, the slot's, the driver's and the XDP dispatcher's";
    // Without a mode flag this again selects driver mode. The core finds the same program in the
    // slot, leaves the driver alone and drops the extra reference, so the count stays at 4.
    EXPECT_EQ(dev_xdp_attach(drv.dev, nullptr, nullptr, p.give(), nullptr, 0), 0);
    EXPECT_EQ(g_drv[drv.dev].calls.size(), 1u);
    EXPECT_EQ(p.refs(), 4);
    EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_DRV), p.p->aux->id);
    EXPECT_EQ(dev_xdp_prog_count(drv.dev), 1);
    // By descriptor: none names a program yet; a detach needs none.
    netlink_ext_ack ext{};
    // The arguments after the extended ack are the new descriptor, the expected one and the flags.
    // Descriptor 3 names no program here. In the next call the expected descriptor is looked up
    // because XDP_FLAGS_REPLACE is set.
    EXPECT_EQ(dev_change_xdp_fd(drv.dev, &ext, 3, -1, 0), -EBADF);
    EXPECT_EQ(dev_change_xdp_fd(drv.dev, &ext, -1, 3, XDP_FLAGS_REPLACE), -EBADF);
    EXPECT_EQ(p.refs(), 4);
    EXPECT_EQ(dev_change_xdp_fd(drv.dev, &ext, -1, -1, 0), 0);
    EXPECT_EQ(g_drv[drv.dev].calls.back(), "drv none");
    EXPECT_EQ(dev_xdp_prog_count(drv.dev), 0);
    EXPECT_EQ(p.refs(), 1);
}

TEST(xdp_attach, a_hardware_program_beside_a_generic_one)
{
    drv_nic drv;
    // These go out of scope before the device does, while still attached. The references held by
    // the attachments keep the programs alive until unregistration removes them.
    test_prog g, h;
    rtnl lock;
    ASSERT_EQ(dev_xdp_attach(drv.dev, nullptr, nullptr, g.give(), nullptr, XDP_FLAGS_SKB_MODE), 0);
    ASSERT_EQ(dev_xdp_attach(drv.dev, nullptr, nullptr, h.give(), nullptr, XDP_FLAGS_HW_MODE), 0);
    // Only the hardware request reaches the driver; the generic program is installed by the core
    // and leaves no entry.
    EXPECT_EQ(g_drv[drv.dev].calls, std::vector<std::string>{"hw " + std::to_string(h.p->aux->id)});
    EXPECT_EQ(dev_xdp_prog_count(drv.dev), 2);
    EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_SKB), g.p->aux->id);
    EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_HW), h.p->aux->id);
    EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_DRV), 0u);
}

TEST(xdp_link, update_release_and_information)
{
    drv_nic drv;
    // The third program has a type other than XDP, for the refusal below.
    test_prog p1, p2, other(BPF_PROG_TYPE_XDP + 1);
    bpf_xdp_link* l = new_link(drv.dev, p1.give(), XDP_FLAGS_DRV_MODE);
    bpf_link* link = &l->link;
    {
        rtnl lock;
        ASSERT_EQ(dev_xdp_attach(drv.dev, nullptr, l, nullptr, nullptr, XDP_FLAGS_DRV_MODE), 0);
    }
    EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_DRV), p1.p->aux->id);
    EXPECT_EQ(p1.refs(), 4) << "the test's, the link's, the driver's and the XDP dispatcher's";
    size_t calls = g_drv[drv.dev].calls.size();

    // Its own program: nothing changes, the extra reference goes.
    EXPECT_EQ(link->ops->update_prog(link, p1.give(), nullptr), 0);
    EXPECT_EQ(g_drv[drv.dev].calls.size(), calls);
    EXPECT_EQ(p1.refs(), 4);
    // Refusals.
    EXPECT_EQ(link->ops->update_prog(link, p2.p, p2.p), -EPERM);
    EXPECT_EQ(link->ops->update_prog(link, other.p, nullptr), -EINVAL);
    EXPECT_EQ(g_drv[drv.dev].calls.size(), calls);
    // Another program replaces it in the driver and in the link.
    EXPECT_EQ(link->ops->update_prog(link, p2.give(), p1.p), 0);
    EXPECT_EQ(g_drv[drv.dev].calls.back(), "drv " + std::to_string(p2.p->aux->id));
    EXPECT_EQ(link->prog, p2.p);
    EXPECT_EQ(p1.refs(), 1);
    EXPECT_EQ(p2.refs(), 4);
    EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_DRV), p2.p->aux->id);

    bpf_link_info info{};
    EXPECT_EQ(link->ops->fill_link_info(link, &info), 0);
    EXPECT_EQ(info.xdp.ifindex, u32(drv.dev->ifindex));

    // Detach: the driver runs nothing, the link forgets its device.
    EXPECT_EQ(link->ops->detach(link), 0);
    EXPECT_EQ(g_drv[drv.dev].calls.back(), "drv none");
    EXPECT_EQ(dev_xdp_prog_count(drv.dev), 0);
    EXPECT_EQ(l->dev, nullptr);
    // A detached link can still be queried and reports interface index 0, but it can no longer be
    // updated.
    EXPECT_EQ(link->ops->fill_link_info(link, &info), 0);
    EXPECT_EQ(info.xdp.ifindex, 0u);
    EXPECT_EQ(link->ops->update_prog(link, p1.p, nullptr), -ENOLINK);
    EXPECT_EQ(p2.refs(), 2) << "the link still holds its program";
    bpf_link_put(link);
    wq_boot::run_queued_work();  // the last put frees the link from a work item
    EXPECT_EQ(p2.refs(), 1);
}

TEST(xdp_link, unregistration_detaches_it_and_the_link_outlives_the_device)
{
    // Program and link are declared outside the block because both are examined after the device
    // is gone.
    test_prog p;
    bpf_xdp_link* l;
    {
        drv_nic drv;
        l = new_link(drv.dev, p.give(), 0);
        // Released at the end of the block before drv is destroyed, as unregistration needs RTNL.
        rtnl lock;
        ASSERT_EQ(dev_xdp_attach(drv.dev, nullptr, l, nullptr, nullptr, 0), 0);
        EXPECT_EQ(dev_xdp_prog_id(drv.dev, XDP_MODE_DRV), p.p->aux->id);
    }
    EXPECT_EQ(l->dev, nullptr);
    EXPECT_EQ(p.refs(), 2) << "the link keeps its program";
    bpf_link_info info{};
    EXPECT_EQ(l->link.ops->fill_link_info(&l->link, &info), 0);
    EXPECT_EQ(info.xdp.ifindex, 0u);
    bpf_link_put(&l->link);
    wq_boot::run_queued_work();
    EXPECT_EQ(p.refs(), 1);
}

TEST(xdp_link, attach_by_interface_index_and_close_of_its_descriptor)
{
    up_nic nic;
    test_prog p;
    bpf_attr bad{};
    // An index that no device of the test has. The lookup fails before any link exists, so no
    // reference is handed over.
    bad.link_create.target_ifindex = 0x7fff;
    bad.link_create.flags = XDP_FLAGS_SKB_MODE;
    EXPECT_EQ(bpf_xdp_link_attach(&bad, p.p), -EINVAL);
    bpf_attr attr{};
    attr.link_create.target_ifindex = u32(nic->ifindex);
    attr.link_create.flags = XDP_FLAGS_SKB_MODE;
    int dev_refs = netdev_refcnt_read(nic.dev);
    int fd = bpf_xdp_link_attach(&attr, p.give());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev_xdp_prog_id(nic.dev, XDP_MODE_SKB), p.p->aux->id);
    EXPECT_EQ(nic->xdp_prog, p.p);
    EXPECT_EQ(netdev_refcnt_read(nic.dev), dev_refs) << "the link holds no device reference";
    // A second link on the same mode is refused; the request's program
    // reference stays with the caller.
    EXPECT_EQ(bpf_xdp_link_attach(&attr, p.give()), -EBUSY);
    // Work put off to the task is run first, so that what the refused attempt left behind is gone
    // before the references are counted.
    task_work_run();
    // The test's, the link's, the generic slot's, the dispatcher's and the one given to the
    // refused request. The next line puts that last one.
    EXPECT_EQ(p.refs(), 5);
    bpf_prog_put(p.p);
    EXPECT_EQ(netdev_refcnt_read(nic.dev), dev_refs);
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
    // Closing the descriptor only queues the final release of its file. The link detaches when the
    // task work runs, so the checks must come after it.
    task_work_run();
    EXPECT_EQ(dev_xdp_prog_count(nic.dev), 0);
    EXPECT_EQ(nic->xdp_prog, nullptr);
    EXPECT_EQ(p.refs(), 1);
}

// A driver's attachment record takes over the request's reference and
// gives back the one it held.
TEST(generic_xdp, the_attachment_record_swaps_programs)
{
    test_prog a, b;
    xdp_attachment_info info{};
    netdev_bpf req{};
    req.command = XDP_SETUP_PROG;
    req.flags = XDP_FLAGS_DRV_MODE;
    req.prog = a.give();
    xdp_attachment_setup(&info, &req);
    EXPECT_EQ(info.prog, a.p);
    EXPECT_EQ(info.flags, u32(XDP_FLAGS_DRV_MODE));
    // The test's and the record's: the request's reference was moved, not copied. The next request
    // therefore brings a back to 1.
    EXPECT_EQ(a.refs(), 2);
    req.prog = b.give();
    req.flags = 0;
    xdp_attachment_setup(&info, &req);
    EXPECT_EQ(info.prog, b.p);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(a.refs(), 1);
    EXPECT_EQ(b.refs(), 2);
    // The record does not release its program by itself when it goes out of scope. A request
    // without a program is what gives the last reference back.
    req.prog = nullptr;
    xdp_attachment_setup(&info, &req);
    EXPECT_EQ(info.prog, nullptr);
    EXPECT_EQ(b.refs(), 1);
}

}  // namespace
}  // namespace xdp_generic_test
