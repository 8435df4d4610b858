// The eTSEC data path on the controller model: frames of every size both
// ways between the device and an lwIP host on the model's wire (checksum
// and VLAN offloads, scatter-gather, the rings wrapping), the transmit ring
// filling up and waking, the erratum checksum fall-back, time-stamped
// frames, and the receive ring's edge cases: frames cut short, error
// descriptors, allocation failure.
#include <algorithm>
#include <random>

#include <orvek/dma_mapping.h>
#include <orvek/errqueue.h>
#include <orvek/ethtool.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>

#include "gianfar_support.h"
#include "support/lwip/lwip_peer.h"

// Page allocations the driver makes for its receive ring (atomic, from the
// emergency reserves) fail while this is set.
namespace gfartest {
bool fail_rx_pages;
}
extern "C" orvek::page* __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(orvek::gfp_t gfp, unsigned order, int nid,
                                                                       void* nm);
extern "C" orvek::page* __wrap__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(orvek::gfp_t gfp, unsigned order, int nid,
                                                                       void* nm)
{
    if (gfartest::fail_rx_pages && (gfp & orvek::__GFP_MEMALLOC))
        return nullptr;
    return __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp, order, nid, nm);
}

// Transmit mappings (towards the device): while recording, each one made
// and undone is noted, and the mapping refuse_map_at counts down to (0: the
// next one) is refused.
namespace gfartest {
struct dma_span {
    orvek::dma_addr_t addr;
    size_t size;
    bool operator==(const dma_span&) const = default;
};
bool record_tx_maps;
int refuse_map_at = -1;
std::vector<dma_span> tx_mapped, tx_unmapped;
}  // namespace gfartest
extern "C" orvek::dma_addr_t __real__ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm(
    orvek::device* dev, orvek::page* p, size_t offset, size_t size, orvek::dma_data_direction dir, unsigned long attrs);
extern "C" orvek::dma_addr_t __wrap__ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm(
    orvek::device* dev, orvek::page* p, size_t offset, size_t size, orvek::dma_data_direction dir, unsigned long attrs)
{
    using namespace gfartest;
    bool recorded = record_tx_maps && dir == orvek::DMADIR_TO_DEVICE;
    if (recorded && refuse_map_at >= 0 && refuse_map_at-- == 0)
        return orvek::DMA_ADDR_INVALID;
    orvek::dma_addr_t a =
        __real__ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm(dev, p, offset, size,
                                                                                              dir, attrs);
    if (recorded && a != orvek::DMA_ADDR_INVALID)
        tx_mapped.push_back({a, size});
    return a;
}
extern "C" void __real__ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm(
    orvek::device* dev, orvek::dma_addr_t addr, size_t size, orvek::dma_data_direction dir, unsigned long attrs);
extern "C" void __wrap__ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm(
    orvek::device* dev, orvek::dma_addr_t addr, size_t size, orvek::dma_data_direction dir, unsigned long attrs)
{
    using namespace gfartest;
    if (record_tx_maps && dir == orvek::DMADIR_TO_DEVICE)
        tx_unmapped.push_back({addr, size});
    __real__ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm(dev, addr, size, dir, attrs);
}

namespace gfartest {
namespace {

const u8 our_mac[6] = {2, 0, 0, 0, 0, 2};  // ethernet@81000
const u8 peer_mac[6] = {2, 0, 0, 0, 0, 0x42};
constexpr u32 OUR_IP = 0x0a050509, PEER_IP = 0x0a050502;

u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

u32 sum16(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    return sum;
}

// An Ethernet frame of `len` bytes carrying IPv4/UDP; `partial`: the UDP
// checksum field holds the pseudo-header sum, as the stack leaves it for
// the hardware; else the full checksum.
bytes udp_frame(const u8* dst, const u8* src, u32 sip, u32 dip, size_t len, std::mt19937& rng, bool partial)
{
    bytes f(len);
    std::copy(dst, dst + 6, f.begin());
    std::copy(src, src + 6, f.begin() + 6);
    put16(&f[12], 0x0800);
    u8* ip = &f[14];
    size_t iplen = len - 14, udplen = iplen - 20;
    ip[0] = 0x45;
    put16(ip + 2, u16(iplen));
    put16(ip + 4, u16(rng()));
    ip[8] = 64;
    ip[9] = 17;
    put32(ip + 12, sip);
    put32(ip + 16, dip);
    put16(ip + 10, u16(~fold(sum16(ip, 20))));
    u8* udp = ip + 20;
    put16(udp, 4000);
    put16(udp + 2, 5000);
    put16(udp + 4, u16(udplen));
    for (size_t i = 8; i < udplen; i++)
        udp[i] = u8(rng());
    u32 pseudo = sum16(ip + 12, 8) + 17 + u32(udplen);
    if (partial) {
        put16(udp + 6, fold(pseudo));
    } else {
        u16 c = u16(~fold(sum16(udp, udplen, pseudo)));
        put16(udp + 6, c ? c : 0xffff);
    }
    return f;
}

// The frame with its UDP checksum completed.
bytes completed(bytes f)
{
    u8* ip = &f[14];
    u8* udp = ip + 20;
    size_t udplen = (u32(udp[4]) << 8) | udp[5];
    u32 pseudo = sum16(ip + 12, 8) + 17 + u32(udplen);
    udp[6] = udp[7] = 0;
    u16 c = u16(~fold(sum16(udp, udplen, pseudo)));
    put16(udp + 6, c ? c : 0xffff);
    return f;
}

bytes with_tag(const bytes& f, u16 tci)
{
    bytes t(f.begin(), f.begin() + 12);
    t.push_back(0x81);
    t.push_back(0x00);
    t.push_back(u8(tci >> 8));
    t.push_back(u8(tci));
    t.insert(t.end(), f.begin() + 12, f.end());
    return t;
}

// A buffer for the frame: `head` bytes linear, the rest in page fragments.
sk_buff* make_skb(net_device* dev, const bytes& f, size_t head, bool partial)
{
    head = std::min(head, f.size());
    sk_buff* skb = alloc_skb(unsigned(head + 128), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(head)), f.data(), head);
    size_t off = head;
    int i = 0;
    while (off < f.size()) {
        page* pg = alloc_page(GFP_KERNEL);
        size_t n = std::min<size_t>(PAGE_SIZE, f.size() - off);
        std::memcpy(page_address(pg), f.data() + off, n);
        skb_add_rx_frag(skb, i++, pg, 0, int(n), PAGE_SIZE);
        off += n;
    }
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    if (partial) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_headroom(skb) + 34);
        skb->csum_offset = 6;
    }
    return skb;
}

// Straight into the driver's transmit function, as the core calls it.
int xmit(sk_buff* skb, net_device* dev)
{
    local_bh_disable();
    int rc = gfar_start_xmit(skb, dev);
    local_bh_enable();
    return rc;
}

struct Data : ::testing::Test {
    rig r;
    rx_tap tap;
    lwpeer* peer = nullptr;
    std::vector<bytes> from_peer;
    bool tapped = false;

    static void peer_tx(void* ctx, const void* frame, size_t len)
    {
        auto* v = static_cast<std::vector<bytes>*>(ctx);
        const u8* p = static_cast<const u8*>(frame);
        v->emplace_back(p, p + len);
    }
    void SetUp() override
    {
        r.start("ethernet@81000");
        ASSERT_NE(r.priv, nullptr) << r.log;
        r.ndev->features |= NETIF_F_HW_VLAN_CTAG_TX;
        ASSERT_EQ(r.open(), 0);
        tap.attach(r.ndev);
        tapped = true;
    }
    void TearDown() override
    {
        if (tapped)
            tap.detach();
        if (peer)
            lwpeer_free(peer);
        r.close();
    }
    void start_peer()
    {
        peer = lwpeer_new(peer_mac, "10.5.5.2", "255.255.255.0", nullptr, 9586, peer_tx, &from_peer);
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(lwpeer_arp_add("10.5.5.9", our_mac), 0);
        ASSERT_EQ(lwpeer_udp_open(peer, 5000), 0);
    }
    gfar_txq* txq() { return r.priv->tx_queue[0]; }
    gfar_rxq* rxq() { return r.priv->rx_queue[0]; }
    netdev_queue* nq() { return netdev_get_tx_queue(r.ndev, 0); }
};

TEST_F(Data, FramesOfEverySizeReachThePeerWithTheirChecksumsDone)
{
    start_peer();
    std::mt19937 rng(41);
    struct lwpeer_counts before;
    lwpeer_counts(&before);
    for (int i = 0; i < 300; i++) {  // more than a ring's worth
        SCOPED_TRACE(i);
        size_t len = i == 0 ? 60 : i == 1 ? 9586 : 60 + rng() % (9586 - 60 + 1);
        bool vlan = i % 5 == 3;
        bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, len, rng, true);
        size_t head = i % 3 == 0 ? len : 42 + rng() % 200;
        sk_buff* skb = make_skb(r.ndev, f, head, true);
        ASSERT_NE(skb, nullptr);
        if (vlan) {
            skb->vlan_proto = cpu_to_be16(0x8100);
            skb->vlan_tci = u16(100 + i);
        }
        r.wire.clear();
        ASSERT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
        pump(1);
        ASSERT_EQ(r.wire.size(), 1u);
        bytes want = completed(f);
        if (vlan) {
            EXPECT_TRUE(r.wire[0] == with_tag(want, u16(100 + i)));
            continue;
        }
        ASSERT_EQ(r.wire[0].size(), want.size());
        EXPECT_TRUE(r.wire[0] == want);
        ASSERT_EQ(lwpeer_input(peer, r.wire[0].data(), r.wire[0].size()), 0);
        u8 got[9600];
        char src[16];
        unsigned sport, dport;
        long n = lwpeer_udp_recv(peer, got, sizeof got, src, &sport, &dport);
        ASSERT_EQ(n, long(len - 42));
        EXPECT_EQ(std::memcmp(got, &f[42], size_t(n)), 0);
        EXPECT_STREQ(src, "10.5.5.9");
    }
    struct lwpeer_counts after;
    lwpeer_counts(&after);
    EXPECT_EQ(after.udp_chkerr, before.udp_chkerr);
    EXPECT_EQ(after.ip_chkerr, before.ip_chkerr);
    pump(5);
    // Every frame was reclaimed; the last descriptor kept WRAP.
    EXPECT_EQ(txq()->num_txbdfree, 256u);
    EXPECT_TRUE(be32_to_cpu(txq()->tx_bd_base[255].lstatus) & BD_LFLAG(TXBD_WRAP));
    EXPECT_EQ(txq()->tx_packets, 300u);
    EXPECT_EQ(r.m->ownership_faults, 0u);
}

TEST_F(Data, FramesOfEverySizeFromThePeerArriveUnchanged)
{
    start_peer();
    std::mt19937 rng(43);
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE(i);
        size_t len = i == 0 ? 60 : i == 1 ? 9586 : 60 + rng() % (9586 - 60 + 1);
        bytes payload(len - 42);
        for (u8& b : payload)
            b = u8(rng());
        from_peer.clear();
        ASSERT_EQ(lwpeer_udp_send(peer, 4000, "10.5.5.9", 5000, payload.data(), payload.size()), 0);
        ASSERT_EQ(from_peer.size(), 1u);
        tap.got.clear();
        host_etsec_receive(r.m.get(), from_peer[0].data(), from_peer[0].size());
        pump(1);
        ASSERT_EQ(tap.got.size(), 1u);
        EXPECT_TRUE(tap.got[0].data == from_peer[0]);
        EXPECT_EQ(tap.got[0].ip_summed, CHECKSUM_UNNECESSARY);
        EXPECT_EQ(tap.got[0].vlan_all, 0u);
    }
    // Tagged frames: the tag is taken out and offloaded.
    for (int i = 0; i < 20; i++) {
        size_t len = 64 + rng() % 9000;
        bytes f = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, len, rng, false);
        bytes t = with_tag(f, u16(0x2000 | i));
        tap.got.clear();
        host_etsec_receive(r.m.get(), t.data(), t.size());
        pump(1);
        ASSERT_EQ(tap.got.size(), 1u);
        EXPECT_TRUE(tap.got[0].data == f);
        EXPECT_NE(tap.got[0].vlan_all, 0u);
        EXPECT_EQ(tap.got[0].vlan_tci, u16(0x2000 | i));
    }
    // A corrupted UDP checksum is not marked verified.
    bytes bad = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 300, rng, false);
    bad[100] ^= 0xff;
    tap.got.clear();
    host_etsec_receive(r.m.get(), bad.data(), bad.size());
    pump(1);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_NE(tap.got[0].ip_summed, CHECKSUM_UNNECESSARY);
    EXPECT_EQ(r.m->rx_no_buffer, 0u);
    EXPECT_EQ(r.m->ownership_faults, 0u);
    EXPECT_EQ(rxq()->rx_packets, 321u);
    // The ring's last descriptor kept WRAP through the refills.
    EXPECT_TRUE(be32_to_cpu(rxq()->rx_bd_base[255].lstatus) & BD_LFLAG(RXBD_WRAP));
}

TEST_F(Data, AFullRingStopsTheQueueAndCompletionWakesIt)
{
    std::mt19937 rng(5);
    r.m->tx_hold = true;
    u64 fifo = r.ndev->stats.tx_fifo_errors;
    // 255 one-descriptor frames, then one of two descriptors fits exactly.
    for (int i = 0; i < 254; i++) {
        bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 60, rng, false);
        ASSERT_EQ(xmit(make_skb(r.ndev, f, 60, false), r.ndev), NETDEV_TX_OK);
    }
    EXPECT_EQ(txq()->num_txbdfree, 2u);
    EXPECT_FALSE(netif_tx_queue_stopped(nq()));
    bytes two = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 2000, rng, false);
    ASSERT_EQ(xmit(make_skb(r.ndev, two, 1000, false), r.ndev), NETDEV_TX_OK);
    EXPECT_EQ(txq()->num_txbdfree, 0u);
    EXPECT_TRUE(netif_tx_queue_stopped(nq()));
    EXPECT_EQ(r.ndev->stats.tx_fifo_errors, fifo + 1);
    // Busy: the frame is not taken.
    sk_buff* skb = make_skb(r.ndev, udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 60, rng, false), 60, false);
    EXPECT_EQ(xmit(skb, r.ndev), NETDEV_TX_BUSY);
    EXPECT_EQ(r.ndev->stats.tx_fifo_errors, fifo + 2);
    EXPECT_TRUE(r.wire.empty());
    // The controller sends; completion reclaims and wakes the queue.
    r.m->tx_hold = false;
    host_etsec_run_tx(r.m.get());
    pump(5);
    EXPECT_EQ(r.wire.size(), 255u);
    EXPECT_EQ(txq()->num_txbdfree, 256u);
    EXPECT_FALSE(netif_tx_queue_stopped(nq()));
    EXPECT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
    pump(5);
    EXPECT_EQ(r.wire.size(), 256u);
}

// A paced controller (a line slower than the MAC) sends a frame while its
// credit is above zero, each taking its length plus 24 bytes of line
// overhead; the rest waits in the ring for more credit.
TEST_F(Data, APacedLineSendsWhatItsCreditCoversAndTheRingHoldsTheRest)
{
    std::mt19937 rng(9);
    r.m->tx_paced = true;
    r.m->tx_credit = 0;
    for (int i = 0; i < 8; i++) {
        bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 60, rng, false);
        ASSERT_EQ(xmit(make_skb(r.ndev, f, 60, false), r.ndev), NETDEV_TX_OK);
    }
    pump(5);
    EXPECT_TRUE(r.wire.empty()) << "no credit, nothing on the line";
    // 200 bytes: 84, 84, then 32 left, still above zero: a third frame.
    r.m->tx_credit = 200;
    host_etsec_run_tx(r.m.get());
    EXPECT_EQ(r.wire.size(), 3u);
    EXPECT_EQ(r.m->tx_credit, 200 - 3 * 84);
    // The overdraft is paid first.
    r.m->tx_credit += 52;
    host_etsec_run_tx(r.m.get());
    EXPECT_EQ(r.wire.size(), 3u);
    r.m->tx_credit += 1;
    host_etsec_run_tx(r.m.get());
    EXPECT_EQ(r.wire.size(), 4u);
    // Unpaced again, the ring empties.
    r.m->tx_paced = false;
    host_etsec_run_tx(r.m.get());
    pump(5);
    EXPECT_EQ(r.wire.size(), 8u);
    EXPECT_EQ(txq()->num_txbdfree, 256u);
}

// A frame with more buffers than a (small) ring has descriptors goes out
// linearised instead of leaving the queue busy for good; a time-stamped
// frame on a ring of one, which no layout fits, is dropped. The queue keeps
// running in both cases.
TEST_F(Data, FramesLargerThanTheWholeRingAreLinearisedOrDropped)
{
    std::mt19937 rng(13);
    auto set_tx_ring = [&](unsigned n) {
        ethtool_ringparam ring{};
        ring.rx_pending = 256;
        ring.tx_pending = n;
        rtnl_lock();
        int err = r.ndev->ethtool_ops->set_ringparam(r.ndev, &ring, nullptr, nullptr);
        rtnl_unlock();
        return err;
    };
    ASSERT_EQ(set_tx_ring(2), 0);
    // 60 linear bytes and three fragments of 100: four descriptors.
    bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 360, rng, false);
    sk_buff* skb = make_skb(r.ndev, bytes(f.begin(), f.begin() + 60), 60, false);
    ASSERT_NE(skb, nullptr);
    for (int i = 0; i < 3; i++) {
        page* pg = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(pg), &f[60 + 100 * size_t(i)], 100);
        skb_add_rx_frag(skb, i, pg, 0, 100, PAGE_SIZE);
    }
    r.wire.clear();
    ASSERT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
    EXPECT_FALSE(netif_tx_queue_stopped(nq()));
    pump(5);
    ASSERT_EQ(r.wire.size(), 1u);
    EXPECT_TRUE(r.wire[0] == completed(f));
    EXPECT_EQ(txq()->num_txbdfree, 2u);

    ASSERT_EQ(set_tx_ring(1), 0);
    r.priv->hwts_tx_en = 1;
    u64 errors = r.ndev->stats.tx_errors;
    skb = make_skb(r.ndev, udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 200, rng, false), 200, false);
    skb_shinfo(skb)->tx_flags |= SKBTX_HW_TSTAMP;
    r.wire.clear();
    ASSERT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
    EXPECT_EQ(r.ndev->stats.tx_errors, errors + 1);
    EXPECT_FALSE(netif_tx_queue_stopped(nq()));
    r.priv->hwts_tx_en = 0;
    bytes plain = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 200, rng, false);
    ASSERT_EQ(xmit(make_skb(r.ndev, plain, 200, false), r.ndev), NETDEV_TX_OK);
    pump(5);
    ASSERT_EQ(r.wire.size(), 1u);
    EXPECT_TRUE(r.wire[0] == completed(plain));
    EXPECT_EQ(r.m->ownership_faults, 0u);
}

// A fragment that cannot be mapped drops its frame: every mapping made for
// it, the head's and the fragments' before, is undone, its descriptors stay
// free, and the next frame goes out.
TEST_F(Data, AFragmentThatCannotBeMappedUndoesTheFramesMappings)
{
    std::mt19937 rng(17);
    bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 360, rng, false);
    sk_buff* skb = make_skb(r.ndev, bytes(f.begin(), f.begin() + 60), 60, false);
    ASSERT_NE(skb, nullptr);
    for (int i = 0; i < 3; i++) {
        page* pg = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(pg), &f[60 + 100 * size_t(i)], 100);
        skb_add_rx_frag(skb, i, pg, 0, 100, PAGE_SIZE);
    }
    unsigned free_bds = txq()->num_txbdfree;
    r.wire.clear();
    tx_mapped.clear();
    tx_unmapped.clear();
    refuse_map_at = 2;  // the head and the first fragment map, the second does not
    record_tx_maps = true;
    int rc = xmit(skb, r.ndev);
    record_tx_maps = false;
    refuse_map_at = -1;
    EXPECT_EQ(rc, NETDEV_TX_OK);
    ASSERT_EQ(tx_mapped.size(), 2u);
    EXPECT_EQ(tx_mapped[0].size, 60u) << "the head";
    std::vector<dma_span> undone = tx_unmapped;
    std::sort(undone.begin(), undone.end(), [](const dma_span& a, const dma_span& b) { return a.addr < b.addr; });
    std::vector<dma_span> made = tx_mapped;
    std::sort(made.begin(), made.end(), [](const dma_span& a, const dma_span& b) { return a.addr < b.addr; });
    EXPECT_TRUE(undone == made) << tx_unmapped.size() << " of " << tx_mapped.size() << " mappings undone";
    EXPECT_EQ(txq()->num_txbdfree, free_bds);
    pump(5);
    EXPECT_TRUE(r.wire.empty()) << "nothing of the frame was sent";

    bytes plain = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 200, rng, false);
    ASSERT_EQ(xmit(make_skb(r.ndev, plain, 200, false), r.ndev), NETDEV_TX_OK);
    pump(5);
    ASSERT_EQ(r.wire.size(), 1u);
    EXPECT_TRUE(r.wire[0] == completed(plain));
    EXPECT_EQ(r.m->ownership_faults, 0u);
}

TEST_F(Data, Erratum76SendsLongFramesWithSoftwareChecksums)
{
    std::mt19937 rng(9);
    r.priv->errata |= GFAR_ERRATA_76;
    r.m->tx_hold = true;
    struct {
        size_t len;
        bool hardware;
    } const cases[] = {{2492, true}, {2493, false}, {100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, c.len, rng, true);
        gfar_bd* bd = txq()->cur_tx;
        ASSERT_EQ(xmit(make_skb(r.ndev, f, c.len, true), r.ndev), NETDEV_TX_OK);
        u32 st = be32_to_cpu(bd->lstatus);
        EXPECT_EQ(bool(st & BD_LFLAG(TXBD_TOE)), c.hardware);
        EXPECT_EQ(st & BD_LENGTH_MASK, c.len + (c.hardware ? 8 : 0));
        r.wire.clear();
        r.m->tx_hold = false;
        host_etsec_run_tx(r.m.get());
        r.m->tx_hold = true;
        ASSERT_EQ(r.wire.size(), 1u);
        EXPECT_TRUE(r.wire[0] == completed(f));
    }
    r.m->tx_hold = false;
    r.priv->errata &= ~GFAR_ERRATA_76;
}

TEST_F(Data, TimeStampedFrameUsesTwoDescriptors)
{
    std::mt19937 rng(11);
    r.priv->hwts_tx_en = 1;
    r.m->tx_hold = true;
    r.m->tx_timestamp = 0x0123456789abcdefull;
    bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 200, rng, false);
    sk_buff* skb = make_skb(r.ndev, f, 200, false);
    skb_shinfo(skb)->tx_flags |= SKBTX_HW_TSTAMP;
    gfar_bd* first = txq()->cur_tx;
    unsigned free_before = txq()->num_txbdfree;
    ASSERT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
    EXPECT_EQ(txq()->num_txbdfree, free_before - 2);
    u32 st0 = be32_to_cpu(first[0].lstatus), st1 = be32_to_cpu(first[1].lstatus);
    EXPECT_EQ(st0 & BD_LENGTH_MASK, 8u);
    EXPECT_FALSE(st0 & BD_LFLAG(TXBD_LAST));
    EXPECT_TRUE(st0 & BD_LFLAG(TXBD_TOE | TXBD_CRC | TXBD_READY));
    EXPECT_EQ(st1 & BD_LENGTH_MASK, 200u);
    EXPECT_TRUE(st1 & BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT | TXBD_READY));
    EXPECT_EQ(be32_to_cpu(first[1].bufPtr), be32_to_cpu(first[0].bufPtr) + 24);
    r.m->tx_hold = false;
    host_etsec_run_tx(r.m.get());
    pump(5);
    ASSERT_EQ(r.wire.size(), 1u);
    EXPECT_TRUE(r.wire[0] == f);
    EXPECT_EQ(txq()->num_txbdfree, 256u);
    r.priv->hwts_tx_en = 0;
}

// Time stamping switched off (no reset) while a stamped frame is on the
// ring: completion still takes back both of its descriptors.
TEST_F(Data, StampedFrameInFlightWhenStampingStopsGivesBackBothDescriptors)
{
    std::mt19937 rng(12);
    r.priv->hwts_tx_en = 1;
    r.m->tx_hold = true;
    bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 200, rng, false);
    sk_buff* skb = make_skb(r.ndev, f, 200, false);
    skb_shinfo(skb)->tx_flags |= SKBTX_HW_TSTAMP;
    ASSERT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
    EXPECT_EQ(txq()->num_txbdfree, 254u);
    r.priv->hwts_tx_en = 0;
    r.m->tx_hold = false;
    host_etsec_run_tx(r.m.get());
    pump(5);
    ASSERT_EQ(r.wire.size(), 1u);
    EXPECT_TRUE(r.wire[0] == f);
    EXPECT_EQ(txq()->num_txbdfree, 256u);
    EXPECT_EQ(txq()->dirty_tx, txq()->cur_tx);
}

// ---- Receive edge cases -----------------------------------------------------------

// Writes a buffer into the descriptor at the ring's next_to_clean + k as the
// controller would, and raises the receive event.
void fill_rx(gfar_rxq* q, unsigned k, const bytes& data, u16 flags, u16 len)
{
    gfar_bd* bd = &q->rx_bd_base[(q->next_to_clean + k) % q->rx_ring_size];
    u32 st = be32_to_cpu(bd->lstatus) >> 16;
    ASSERT_TRUE(st & RXBD_EMPTY);
    u8* buf = static_cast<u8*>(__va(be32_to_cpu(bd->bufPtr)));
    if (!data.empty())
        std::memcpy(buf, data.data(), data.size());
    st = (st & (RXBD_WRAP | RXBD_INTERRUPT)) | flags;
    bd->lstatus = cpu_to_be32(st << 16 | len);
}

// A frame as the controller writes it here: receive control block, 10
// bytes of pad, the frame and its FCS.
bytes as_received(const bytes& f)
{
    bytes d(18, 0);
    d.insert(d.end(), f.begin(), f.end());
    d.insert(d.end(), 4, 0xee);
    return d;
}

TEST_F(Data, ANewFirstDescriptorDropsThePartialFrame)
{
    std::mt19937 rng(13);
    bytes part(1728, 0x55);
    bytes f = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 100, rng, false);
    bytes d = as_received(f);
    u64 dropped = rxq()->rx_dropped;
    fill_rx(rxq(), 0, part, RXBD_FIRST, 1728);
    fill_rx(rxq(), 1, d, RXBD_FIRST | RXBD_LAST, u16(d.size()));
    host_etsec_raise(r.m.get(), 0, 0x80);
    pump(2);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_TRUE(tap.got[0].data == f);
    EXPECT_EQ(rxq()->rx_dropped, dropped + 1);
}

TEST_F(Data, FramesTooShortToTakeApartAreLengthErrors)
{
    unsigned long len_errors = r.ndev->stats.rx_length_errors;
    // Control block + pad + Ethernet header + FCS is the least: 36 bytes.
    for (size_t n : {1u, 3u, 4u, 20u, 35u}) {
        SCOPED_TRACE(n);
        bytes d(n, 0xab);
        fill_rx(rxq(), 0, d, RXBD_FIRST | RXBD_LAST, u16(n));
        host_etsec_raise(r.m.get(), 0, 0x80);
        pump(1);
        EXPECT_TRUE(tap.got.empty());
    }
    EXPECT_EQ(r.ndev->stats.rx_length_errors, len_errors + 5);
    // 36 bytes: an empty Ethernet frame gets through.
    bytes hdr(our_mac, our_mac + 6);
    hdr.insert(hdr.end(), peer_mac, peer_mac + 6);
    hdr.push_back(0x88);
    hdr.push_back(0xb5);
    bytes d = as_received(hdr);
    ASSERT_EQ(d.size(), 36u);
    fill_rx(rxq(), 0, d, RXBD_FIRST | RXBD_LAST, 36);
    host_etsec_raise(r.m.get(), 0, 0x80);
    pump(1);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_TRUE(tap.got[0].data == hdr);
}

// Descriptors that describe more than their buffers hold, or a first
// buffer too short for the control block, pad and Ethernet header: the
// frame is dropped as a length error and nothing is read past a buffer.
// Each case: the descriptors (bytes written, status, length) of one frame.
struct bad_buf {
    size_t bytes;
    u16 flags;
    u16 len;
};
struct bad_len_case {
    const char* what;
    std::vector<bad_buf> bufs;
};

TEST_F(Data, DescriptorsClaimingMoreThanTheirBuffersAreLengthErrors)
{
    std::vector<bad_buf> many;  // more buffers than a frame has fragments
    many.push_back({1728, RXBD_FIRST, 1728});
    for (unsigned i = 0; i < MAX_SKB_FRAGS; i++)
        many.push_back({1728, 0, 1728});
    many.push_back({100, RXBD_LAST, u16((MAX_SKB_FRAGS + 1) * 1728 + 100)});
    const bad_len_case cases[] = {
        {"one buffer of 9000 bytes", {{200, RXBD_FIRST | RXBD_LAST, 9000}}},
        {"a middle buffer of 5000", {{1728, RXBD_FIRST, 1728}, {1728, 0, 5000}, {100, RXBD_LAST, 6828}}},
        {"a last buffer beyond its buffer", {{1728, RXBD_FIRST, 1728}, {1728, RXBD_LAST, 1728 + 4000}}},
        {"an empty first buffer", {{0, RXBD_FIRST, 0}, {200, RXBD_LAST, 200}}},
        {"a first buffer shorter than its header", {{20, RXBD_FIRST, 20}, {200, RXBD_LAST, 220}}},
        {"too many buffers", many},
    };
    std::mt19937 rng(23);
    for (const bad_len_case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long len_errors = r.ndev->stats.rx_length_errors;
        u64 dropped = rxq()->rx_dropped;
        for (size_t k = 0; k < c.bufs.size(); k++) {
            bytes d(c.bufs[k].bytes);
            for (u8& b : d)
                b = u8(rng());
            fill_rx(rxq(), unsigned(k), d, c.bufs[k].flags, c.bufs[k].len);
        }
        host_etsec_raise(r.m.get(), 0, 0x80);
        pump(2);
        EXPECT_TRUE(tap.got.empty());
        EXPECT_EQ(r.ndev->stats.rx_length_errors, len_errors + 1);
        EXPECT_EQ(rxq()->rx_dropped, dropped + 1);
    }
    // A frame after them arrives whole.
    bytes f = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 300, rng, false);
    bytes d = as_received(f);
    fill_rx(rxq(), 0, d, RXBD_FIRST | RXBD_LAST, u16(d.size()));
    host_etsec_raise(r.m.get(), 0, 0x80);
    pump(2);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_TRUE(tap.got[0].data == f);
}

struct err_case {
    u16 bits;
    unsigned long net_device_stats::*counter;
    unsigned extra;  // ethtool counter index
};

TEST_F(Data, ErrorDescriptorsAreCountedAndDropped)
{
    const err_case cases[] = {
        {RXBD_TRUNCATED | RXBD_CRCERR, &net_device_stats::rx_length_errors, 8},
        {RXBD_LARGE, &net_device_stats::rx_length_errors, 1},
        {RXBD_SHORT, &net_device_stats::rx_length_errors, 2},
        {RXBD_NONOCTET, &net_device_stats::rx_frame_errors, 3},
        {RXBD_CRCERR, &net_device_stats::rx_crc_errors, 4},
        {RXBD_OVERRUN, &net_device_stats::rx_over_errors, 5},
    };
    std::mt19937 rng(17);
    for (const err_case& c : cases) {
        SCOPED_TRACE(c.bits);
        unsigned long before = r.ndev->stats.*c.counter;
        s64 extra = atomic64_read(&r.priv->extra_stats[c.extra]);
        u64 dropped = rxq()->rx_dropped;
        r.m->rx_extra_status = c.bits;
        bytes f = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 100, rng, false);
        host_etsec_receive(r.m.get(), f.data(), f.size());
        pump(1);
        EXPECT_TRUE(tap.got.empty());
        EXPECT_EQ(r.ndev->stats.*c.counter, before + 1);
        EXPECT_EQ(atomic64_read(&r.priv->extra_stats[c.extra]), extra + 1);
        EXPECT_EQ(rxq()->rx_dropped, dropped + 1);
    }
}

TEST_F(Data, PagesThatCannotBeHadLeaveTheRingShortUntilTheNextRefill)
{
    std::mt19937 rng(19);
    s64 alloc_errors = atomic64_read(&r.priv->extra_stats[0]);
    // Frames kept by the stack keep their pages out of reuse, so once the
    // ring wraps it needs new pages.
    tap.hold = true;
    fail_rx_pages = true;
    console_capture cap;
    for (int i = 0; i < 200; i++) {
        bytes f = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 3000, rng, false);
        host_etsec_receive(r.m.get(), f.data(), f.size());
        pump(1);
    }
    fail_rx_pages = false;
    tap.hold = false;
    tap.release();
    EXPECT_TRUE(cap.has("Can't alloc RX buffers"));
    EXPECT_GT(atomic64_read(&r.priv->extra_stats[0]), alloc_errors);
    // Frames the short ring could not take were dropped by the controller,
    // never half-delivered.
    EXPECT_EQ(tap.got.size() + r.m->rx_no_buffer, 200u);
    // The next poll refills the ring; nothing is lost after that.
    host_etsec_raise(r.m.get(), 0, 0x80);
    pump(1);
    tap.got.clear();
    unsigned dropped = r.m->rx_no_buffer;
    for (int i = 0; i < 300; i++) {
        bytes f = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 1000 + rng() % 3000, rng, false);
        host_etsec_receive(r.m.get(), f.data(), f.size());
        pump(1);
    }
    EXPECT_EQ(tap.got.size(), 300u);
    EXPECT_EQ(r.m->rx_no_buffer, dropped);
    EXPECT_EQ(r.m->ownership_faults, 0u);
}

TEST_F(Data, ErrorInterruptsCount)
{
    unsigned long txe = r.ndev->stats.tx_errors, win = r.ndev->stats.tx_window_errors,
                  over = r.ndev->stats.rx_over_errors;
    host_etsec_raise(r.m.get(), 0, IEVENT_TXE | IEVENT_LC);
    pump(1);
    EXPECT_EQ(r.ndev->stats.tx_errors, txe + 1);
    EXPECT_EQ(r.ndev->stats.tx_window_errors, win + 1);
    host_etsec_raise(r.m.get(), 0, IEVENT_BSY);
    pump(1);
    EXPECT_EQ(r.ndev->stats.rx_over_errors, over + 1);
    EXPECT_EQ(atomic64_read(&r.priv->extra_stats[6]), 1);
    EXPECT_EQ(r.m->ievent[0] & IEVENT_ERR_MASK, 0u);
}

}  // namespace
}  // namespace gfartest

namespace gfartest {
namespace {

TEST_F(Data, TimeoutResetsTheControllerAndTrafficGoesOn)
{
    std::mt19937 rng(23);
    unsigned long errors = r.ndev->stats.tx_errors;
    gfar_timeout(r.ndev, 0);
    pump(20);
    EXPECT_EQ(r.ndev->stats.tx_errors, errors + 1);
    EXPECT_FALSE(test_bit(GFAR_RESETTING, &r.priv->state));
    EXPECT_FALSE(test_bit(GFAR_DOWN, &r.priv->state));
    bytes f = udp_frame(peer_mac, our_mac, OUR_IP, PEER_IP, 500, rng, false);
    r.wire.clear();
    ASSERT_EQ(xmit(make_skb(r.ndev, f, 500, false), r.ndev), NETDEV_TX_OK);
    pump(2);
    ASSERT_EQ(r.wire.size(), 1u);
    EXPECT_TRUE(r.wire[0] == f);
    bytes g = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 500, rng, false);
    host_etsec_receive(r.m.get(), g.data(), g.size());
    pump(2);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_TRUE(tap.got[0].data == g);
}

TEST_F(Data, NetpollServesTheEventsWithInterruptsOff)
{
    std::mt19937 rng(29);
    bytes g = udp_frame(our_mac, peer_mac, PEER_IP, OUR_IP, 700, rng, false);
    {
        irq_save_guard off;
        host_etsec_receive(r.m.get(), g.data(), g.size());
        gfar_netpoll(r.ndev);
        // The receive events are masked until the poll has run.
        EXPECT_EQ(r.m->imask[0] & 0x80u, 0u);
    }
    pump(2);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_TRUE(tap.got[0].data == g);
    EXPECT_EQ(r.m->imask[0] & IMASK_DEFAULT, IMASK_DEFAULT);
}

TEST(DataGroups, BothQueueGroupsCarryFrames)
{
    rig r;
    r.start("ethernet@8a000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    ASSERT_EQ(r.open(), 0);
    rx_tap tap;
    tap.attach(r.ndev);
    std::mt19937 rng(31);
    const u8 mac8a[6] = {2, 0, 0, 0, 0, 0x0a};
    for (unsigned q = 0; q < 2; q++) {
        SCOPED_TRACE(q);
        for (int i = 0; i < 300; i++) {
            bytes f = udp_frame(peer_mac, mac8a, OUR_IP, PEER_IP, 60 + rng() % 3000, rng, true);
            sk_buff* skb = make_skb(r.ndev, f, 100, true);
            skb->queue_mapping = u16(q);
            r.wire.clear();
            ASSERT_EQ(xmit(skb, r.ndev), NETDEV_TX_OK);
            pump(1);
            ASSERT_EQ(r.wire.size(), 1u);
            EXPECT_TRUE(r.wire[0] == completed(f));
        }
        EXPECT_EQ(r.priv->tx_queue[q]->tx_packets, 300u);
    }
    pump(5);
    EXPECT_EQ(r.priv->tx_queue[0]->num_txbdfree, 256u);
    EXPECT_EQ(r.priv->tx_queue[1]->num_txbdfree, 256u);
    // Per-queue coalescing registers in multi-group mode.
    EXPECT_EQ(r.reg(GFAR_TXIC0), DEFAULT_TXIC);
    EXPECT_EQ(r.reg(GFAR_TXIC0 + 4), DEFAULT_TXIC);
    EXPECT_EQ(r.reg(GFAR_RXIC0), 0u);
    for (int i = 0; i < 50; i++) {
        bytes g = udp_frame(mac8a, peer_mac, PEER_IP, OUR_IP, 60 + rng() % 9000, rng, false);
        tap.got.clear();
        host_etsec_receive(r.m.get(), g.data(), g.size());
        pump(1);
        ASSERT_EQ(tap.got.size(), 1u);
        EXPECT_TRUE(tap.got[0].data == g);
    }
    tap.detach();
    r.close();
}

}  // namespace
}  // namespace gfartest
