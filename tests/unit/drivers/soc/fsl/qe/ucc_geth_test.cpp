// The UCC Ethernet driver on the QE model with its Ethernet microcode
// personality: its start-up announcement, probe, the set-up at open (MAC registers, parameter RAM,
// init record, threads), graceful stops around link changes, addresses,
// the packet path with its rings, byte-queue limit and errors, ethtool and
// the transmit time-out rebuild (with link changes at the same time, and
// failing).
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qe_support.h"
#include "support/kernel_log.h"
#include "support/lwip/lwip_peer.h"
#include "support/tshark.h"
#include "ucc_geth.h"

#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/net.h>
#include <orvek/irq.h>
#include <orvek/netdevice.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

using namespace orvek;
using namespace qe_test;

namespace {

using bytes = std::vector<u8>;
constexpr u32 UCC2 = 0x2200;  // UCC number 2 ("cell-index" 3)

// Sleeps so that interrupts, timers and deferred work get to run. Checks on received frames,
// confirmations and link state come after such a wait.
void pump(unsigned ms = 2) { msleep(ms); }

// A packet handler that records whole frames, Ethernet header included, in order of arrival.
struct tap {
    packet_type pt{};
    std::vector<bytes> got;
    static int func(sk_buff* skb, net_device*, packet_type* pt, net_device*)
    {
        // The handler is given the packet_type and not its owner, so the tap's address is found by
        // subtracting the member's offset.
        auto* t = reinterpret_cast<tap*>(reinterpret_cast<char*>(pt) - offsetof(tap, pt));
        // The data pointer is already past the link header here. The header is copied from the mac
        // header pointer first, then the rest is appended with skb_copy_bits, which also copes
        // with data held in fragments.
        unsigned mac_len = unsigned(skb->data - skb_mac_header(skb));
        bytes f(skb_mac_header(skb), skb_mac_header(skb) + mac_len);
        size_t at = f.size();
        f.resize(at + skb->len);
        skb_copy_bits(skb, 0, f.data() + at, int(skb->len));
        t->got.push_back(std::move(f));
        // A packet handler owns the reference it is passed and has to drop it, or each frame seen
        // would leak.
        kfree_skb(skb);
        return 0;
    }
};

const u8 our_mac[6] = {0x02, 0, 0, 0x0e, 0, 0x03};
const u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0x42};
// The peer addresses its frames to a station that is not this port, so
// that this side's IP layer leaves them to the tap.
const u8 elsewhere_mac[6] = {0x02, 0, 0, 0, 0, 0x77};

// Adds big-endian 16-bit words to s without folding. An odd last byte counts as the high half of a
// word, so in a chain of calls only the last block may have an odd length.
u32 sum16(const u8* p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        s += u32(p[n - 1]) << 8;
    return s;
}
// Folds the carries back in until 16 bits remain. One round is not always enough: 0x1ffff gives
// 0x10000, which a second round turns into 1.
u16 fold(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}

// A UDP datagram from 10.5.5.9:5000 to the peer's 10.5.5.2:4000, its
// checksums done.
bytes udp_to_peer(const bytes& payload)
{
    // 42 is 14 bytes of Ethernet header, 20 of IP and 8 of UDP. A payload of up to 1472 bytes
    // keeps the IP packet within 1500.
    bytes f(42 + payload.size());
    std::memcpy(&f[0], peer_mac, 6);
    std::memcpy(&f[6], our_mac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    u8* ip = &f[14];
    size_t iplen = 20 + 8 + payload.size();
    const u8 hdr[20] = {0x45, 0, u8(iplen >> 8), u8(iplen), 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 5, 5, 9, 10, 5, 5, 2};
    std::memcpy(ip, hdr, 20);
    // Summed while the checksum bytes are still zero, as the header's checksum requires, and
    // stored afterwards.
    u16 c = u16(~fold(sum16(ip, 20)));
    ip[10] = u8(c >> 8);
    ip[11] = u8(c);
    u8* udp = ip + 20;
    size_t ulen = 8 + payload.size();
    const u8 uh[8] = {5000 >> 8, 5000 & 0xff, 4000 >> 8, 4000 & 0xff, u8(ulen >> 8), u8(ulen), 0, 0};
    std::memcpy(udp, uh, 8);
    std::memcpy(udp + 8, payload.data(), payload.size());
    // The UDP checksum also covers a pseudo header: both IP addresses (8 bytes from offset 12),
    // protocol 17 and the UDP length.
    u32 pseudo = sum16(ip + 12, 8) + 17 + u32(ulen);
    u16 uc = u16(~fold(sum16(udp, ulen, pseudo)));
    // In UDP over IPv4 a zero checksum means that none was computed, so a result of zero is sent
    // as 0xffff.
    uc = uc ? uc : 0xffff;
    udp[6] = u8(uc >> 8);
    udp[7] = u8(uc);
    // Pads to the Ethernet minimum without FCS, which payloads under 18 bytes need. The padding is
    // in neither length field nor checksum. The resize may move the buffer, so ip and udp must not
    // be used after it.
    if (f.size() < 60)
        f.resize(60);
    return f;
}

// One port on UCC 2, probed in SetUp and destroyed in TearDown. Frames go out through xmit() and
// host_qe_uec_run_tx(), which hands them to on_tx and so to wire. They come in through
// host_qe_uec_receive() and reach t.got once attach_tap() has been called. A case opens the port
// itself; TearDown closes it if the case did not.
class UgethTest : public QeTest {
protected:
    static inline host_qe_uec uec;
    platform_device* pdev = nullptr;
    net_device* ndev = nullptr;
    ucc_geth_priv* ug = nullptr;
    std::vector<bytes> wire;
    tap t;
    // Record what has to be undone, so that TearDown works after a case that stopped at any point.
    bool opened = false, tapped = false;
    std::string probe_log;
    // Free MURAM and SNUMs before the probe, the baseline that leak checks compare with once the
    // port is closed.
    size_t muram_avail = 0;
    unsigned snums_free = 0;

    static void on_tx(void* ctx, const u8* f, size_t len)
    {
        // ctx is the fixture passed when the model was attached. The frame is copied into wire.
        static_cast<UgethTest*>(ctx)->wire.emplace_back(f, f + len);
    }
    static void SetUpTestSuite() { ASSERT_TRUE(qe_mpic_up()); }

    // A set bit in snum_state marks a SNUM that is handed out, so the clear bits below num_snums
    // are the free ones.
    static unsigned count_free_snums()
    {
        unsigned n = 0;
        for (unsigned i = 0; i < qe_core.num_snums; ++i)
            n += !test_bit(i, qe_core.snum_state);
        return n;
    }
    void SetUp() override
    {
        // The order matters: model, library reset, interrupt controller, Ethernet model,
        // baselines, and the probe last. The baselines follow the reset because it takes the SDMA
        // block, which is not given back at a close.
        QeTest::SetUp();
        qe_reset();
        // The port's events reach the MPIC through the QE interrupt
        // controller's low output.
        ASSERT_NE(qe_ic_up(&qe), nullptr);
        host_qe_ic_connect(&qe, 0x80, host_board_mpic(), 61, 60);
        host_qe_uec_attach(&qe, &uec, 2, nullptr, 0, on_tx, this);
        // Source 34 has to agree with the interrupt in the port's node, which the probe case
        // checks as hwirq 34.
        host_qe_uec_via_qeic(&uec, 34);
        muram_avail = gen_pool_avail(muram.pool);
        snums_free = count_free_snums();
        pdev = probe("ucc@2200", &probe_log);
        ASSERT_NE(pdev, nullptr);
        // The platform device exists even if the driver refused the node; missing driver data is
        // what shows the refusal.
        ndev = static_cast<net_device*>(dev_get_drvdata(&pdev->dev));
        ASSERT_NE(ndev, nullptr) << probe_log;
        ug = static_cast<ucc_geth_priv*>(netdev_priv(ndev));
    }
    void TearDown() override
    {
        // The handler record lies inside the fixture and names ndev, so it has to be unlinked
        // while both still exist.
        if (tapped)
            dev_remove_pack(&t.pt);
        close();
        // SetUp may have stopped before the probe, leaving no device to destroy.
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        // The Ethernet model goes after the driver, which still uses its registers while closing,
        // and before the base class detaches the QE model.
        host_qe_uec_detach(&qe);
        QeTest::TearDown();
    }
    // Creates the device for a node under the QE and returns it even when the driver declines it,
    // so callers look at the driver data and at the log.
    static platform_device* probe(const char* name, std::string* log)
    {
        device_node* np = of_find_node_by_path((std::string("/qe@e0100000/") + name).c_str());
        EXPECT_NE(np, nullptr) << name;
        if (!np)
            return nullptr;
        // The capture has to start before the device is created, because the driver's probe runs
        // inside that call.
        console_capture cap;
        platform_device* p = of_platform_device_create(np, nullptr, nullptr);
        *log = test_support::console_text;
        return p;
    }
    int open()
    {
        // dev_open and dev_close must be called with the RTNL lock held.
        rtnl_lock();
        int err = dev_open(ndev, nullptr);
        rtnl_unlock();
        // Set on success alone, which makes close() do nothing after a failed open.
        opened = !err;
        pump(1100);  // the fixed link comes up at the PHY's first poll
        return err;
    }
    void close()
    {
        if (!opened)
            return;
        rtnl_lock();
        dev_close(ndev);
        rtnl_unlock();
        opened = false;
        pump();
    }
    void attach_tap()
    {
        // ETH_P_ALL takes frames of any protocol, and naming the device limits the handler to this
        // port.
        t.pt.type = cpu_to_be16(ETH_P_ALL);
        t.pt.dev = ndev;
        t.pt.func = tap::func;
        dev_add_pack(&t.pt);
        // TearDown relies on this flag, and so does a case that reopens the port: the same record
        // must not be linked twice.
        tapped = true;
    }
    u32 mac(u32 off) { return host_qe_reg(&qe, UCC2 + off); }
    // Reads a big-endian value of up to 4 bytes straight from the model's memory, so the check
    // does not depend on the library's own accessors.
    static u32 mram(u32 off, unsigned size)
    {
        u32 v = 0;
        for (unsigned i = 0; i < size; ++i)
            v = v << 8 | qe.muram[off + i];
        return v;
    }
    // The inverse of mram() for a 32-bit value, most significant byte first.
    static void set_mram(u32 off, u32 v)
    {
        for (unsigned i = 0; i < 4; ++i)
            qe.muram[off + i] = u8(v >> (24 - 8 * i));
    }
    u32 rxg(u32 off, unsigned size) { return mram(uec.rx_glbl + off, size); }
    u32 txg(u32 off, unsigned size) { return mram(uec.tx_glbl + off, size); }

    // Calls the driver's transmit method directly, without the core's queueing. Nothing holds a
    // frame back while the queue is stopped, so a caller that may have filled the ring checks
    // tx_stopped() first.
    int xmit(const bytes& f)
    {
        sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_KERNEL);
        // Half of the 64 spare bytes becomes headroom in front of the frame and the other half
        // stays behind it.
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->dev = ndev;
        skb_reset_mac_header(skb);
        // As the core's transmit does: under the queue's transmit lock, and
        // a frame taken is the queue's latest transmission, which the
        // transmit watchdog measures from.
        netdev_queue* txq = netdev_get_tx_queue(ndev, 0);
        local_bh_disable();
        __netif_tx_lock(txq, 0);
        int rc = ndev->netdev_ops->ndo_start_xmit(skb, ndev);
        if (rc == NETDEV_TX_OK)
            txq_trans_update(txq);
        __netif_tx_unlock(txq);
        local_bh_enable();
        return rc;
    }
    // True for a stop by the driver and also for one by the byte-queue limit, whereas
    // netif_tx_queue_stopped sees the driver's stop alone.
    bool tx_stopped() { return netif_xmit_stopped(netdev_get_tx_queue(ndev, 0)); }
    // Random contents under a valid header addressed to this port. len must be at least 14, since
    // the header bytes are written without a check. The generators have fixed seeds, so a run can
    // be repeated.
    static bytes frame(std::mt19937& rng, size_t len)
    {
        bytes f(len);
        for (auto& b : f)
            b = u8(rng());
        const u8 dst[6] = {0x02, 0, 0, 0x0e, 0, 0x03};
        std::memcpy(f.data(), dst, 6);
        f[6] = 0x02;  // a unicast source
        f[12] = 0x88;  // the local experimental type: no protocol parses it
        f[13] = 0xb5;
        return f;
    }
};

TEST_F(UgethTest, ProbeTakesTheNodesConfiguration)
{
    ucc_geth_config* ui = ug->ug_info;
    EXPECT_EQ(ui->uf_info.ucc_num, 2);
    // Clock names count from 1, so QE_CLK1 + 8 is CLK9 and QE_CLK1 + 9 is CLK10, the pair the open
    // case finds in the clock routing register.
    EXPECT_EQ(ui->uf_info.rx_clock, QE_CLK1 + 8);
    EXPECT_EQ(ui->uf_info.tx_clock, QE_CLK1 + 9);
    EXPECT_EQ(ui->uf_info.regs, u32(QE_PHYS + UCC2));
    EXPECT_EQ(ndev->watchdog_timeo, 100) << "a transmit queue stopped for a second times out";
    // "RGMII-ID" in capitals: RGMII-ID at 1000 with the gigabit FIFOs and
    // four transmit threads; 46 SNUMs give six receive threads.
    EXPECT_EQ(ug->phy_interface, PHY_INTERFACE_MODE_RGMII_ID);
    EXPECT_EQ(ug->max_speed, 1000);
    EXPECT_EQ(ui->uf_info.urfs, 4096);
    EXPECT_EQ(ui->uf_info.utftt, 4096);
    EXPECT_EQ(ui->uf_info.ufpt, 256);
    // These are codes and not counts: 0 stands for four threads and 3 for six.
    EXPECT_EQ(ui->num_threads_tx, 0);
    EXPECT_EQ(ui->num_threads_rx, 3);
    EXPECT_EQ(ui->uf_info.uccm_mask, 0x7f010001u);
    EXPECT_EQ(ug->msg_enable, 63u);
    const u8 want[6] = {0x02, 0, 0, 0x0e, 0, 0x03};
    EXPECT_EQ(std::memcmp(ndev->dev_addr, want, 6), 0);
    EXPECT_FALSE(netif_carrier_ok(ndev));
    EXPECT_TRUE(probe_log.find("ucc_geth_driver: UCC3 at 0x") != std::string::npos) << probe_log;
    // The interrupt is the QE interrupt controller's source 34.
    irq_data* d = irq_get_irq_data(unsigned(ui->uf_info.irq));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->hwirq, 34ul);
    EXPECT_STREQ(d->chip->name, "QEIC");

    struct {
        const char* node;
        const char* message;
    } refused[] = {
        {"ucc-cell0@2400", nullptr},
        {"ucc-cell9@2400", nullptr},
        {"ucc-noclock@2400", "ucc_geth_driver: missing rx-clock-name property"},
        {"ucc-badclock@2400", "ucc_geth_driver: invalid rx-clock property"},
    };
    for (auto& c : refused) {
        std::string log;
        platform_device* p = probe(c.node, &log);
        // A refused node still yields a platform device, which has to be destroyed at the end of
        // the pass.
        ASSERT_NE(p, nullptr) << c.node;
        EXPECT_EQ(dev_get_drvdata(&p->dev), nullptr) << c.node;
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.node << ": " << log;
        }
        of_platform_device_destroy(&p->dev, nullptr);
    }
    // A value n from 0 to 31 sets the n lowest bits, so 3 gives 7. Values outside that range, here
    // -1 and 32, give the default of six bits, 63.
    struct {
        int debug;
        u32 bits;
    } msg[] = {{-1, 63}, {32, 63}, {0, 0}, {3, 7}, {31, 0x7fffffff}};
    for (auto& m : msg)
        EXPECT_EQ(ucc_geth_msg_bits(m.debug), m.bits) << m.debug;
}

// The driver's registration announces the controller when bit 0 of the
// "debug" parameter is set, as in the default -1. The announcement is made
// once at start-up: the case reads the log of a fresh boot.
TEST(UgethStartUp, RegistrationAnnouncesTheController)
{
    // True in the process that handed the case over to a fresh one; the checks below run in the
    // fresh process.
    if (test_support::ran_in_own_process())
        return;
    std::string log = test_support::kernel_log();
    const std::string announced = "ucc_geth_driver: QE UCC Gigabit Ethernet Controller\n";
    size_t at = log.find(announced);
    ASSERT_NE(at, std::string::npos) << log;
    // Searching again from one character past the first hit finds a second announcement if there
    // is one.
    EXPECT_EQ(log.find(announced, at + 1), std::string::npos) << "once";
}

TEST_F(UgethTest, OpenProgramsTheMacAndTheParameterRam)
{
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(uec.inits, 1u);
    EXPECT_EQ(uec.bad_inits, 0u);
    EXPECT_EQ(uec.rx_thread_code, 3u);
    EXPECT_EQ(uec.tx_thread_code, 0u);
    EXPECT_EQ(uec.rx_entries, 7u);  // six threads and the first entry
    EXPECT_EQ(uec.tx_entries, 4u);
    // The 7 receive and 4 transmit entries take one SNUM each, 11 in all.
    EXPECT_EQ(count_free_snums(), snums_free - 11);
    EXPECT_EQ(mac(UGETH_MACCFG1), MACCFG1_TX_EN | MACCFG1_RX_EN | MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
    // Byte interface, pad and CRC option, preamble 7; full duplex from the
    // fixed link's 1000/full.
    EXPECT_EQ(mac(UGETH_MACCFG2), 0x7000u | MACCFG2_INTERFACE_BYTE | 0x4 | MACCFG2_INIT | MACCFG2_FDX);
    EXPECT_EQ(mac(UGETH_IPGIFG), 0x40605060u);
    EXPECT_EQ(mac(UGETH_HAFDUP), 0x00a1f037u);
    EXPECT_EQ(mac(UGETH_UEMPR), 0u);
    EXPECT_EQ(host_qe_read(&qe, UCC2 + UGETH_UESCR, 2), 0x4000u);
    EXPECT_EQ(mac(0x04), UPSMR_INIT | UPSMR_HSE | UPSMR_RPM);
    // The address goes in last byte first: 02:00:00:0e:00:03 puts 03 00 0e 00 in the first
    // register and 00 02 in the upper half of the second.
    EXPECT_EQ(mac(UGETH_MACSTNADDR1), 0x03000e00u);
    EXPECT_EQ(mac(UGETH_MACSTNADDR2), 0x00020000u);
    // UCC 2: CLK9 (5) receive and CLK10 (6) transmit in CMXUCR1's low half.
    EXPECT_EQ(host_qe_reg(&qe, QE_CMXUCR1) & 0xff, 0x56u);
    EXPECT_EQ(mac(0x00) & 0x30, 0x30u);  // both directions enabled

    EXPECT_EQ(rxg(RXG_MRBLR, 2), 1536u);
    EXPECT_EQ(rxg(RXG_MFLR, 2), 1534u);
    EXPECT_EQ(rxg(RXG_MINFLR, 2), 64u);  // 64 < 1536 - 4
    EXPECT_EQ(rxg(RXG_MAXD1, 2), 1536u);
    EXPECT_EQ(rxg(RXG_TYPEORLEN, 2), 3072u);
    EXPECT_EQ(rxg(RXG_RSTATE, 1), 0x30u);
    EXPECT_EQ(rxg(RXG_REMODER, 4), 0x1000u);
    EXPECT_EQ(rxg(RXG_VLANTYPE, 2), 0x8100u);
    EXPECT_EQ(rxg(RXG_GADDR_H, 4), 0u);
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_EQ(rxg(RXG_STATION0 + 8 * k, 2), 0xffffu);
    EXPECT_EQ(txg(TXG_TEMODER, 2), 0xc100u);
    EXPECT_EQ(txg(TXG_TSTATE, 4), 0x30000000u);
    // The parameter holds a MURAM offset, which is followed here to read the two coalescing words
    // it points at.
    u32 coal = rxg(RXG_INTCOALESCINGPTR, 4);
    EXPECT_EQ(mram(coal, 4), 1u);
    EXPECT_EQ(mram(coal + 4, 4), 1u);
    // The send queue names the ring's first and last BDs.
    u32 sq = txg(TXG_SQPTR, 4);
    EXPECT_EQ(mram(sq, 4), u32(__pa(ug->tx_ring)));
    // A BD takes 8 bytes and the default ring has 16, so the last one starts 8 * 15 = 120 bytes
    // after the first.
    EXPECT_EQ(mram(sq + 12, 4), u32(__pa(ug->tx_ring + 8 * 15)));

    // 100 open and close cycles leave MURAM and the SNUMs as they were.
    for (int i = 0; i < 100; ++i) {
        close();
        ASSERT_EQ(gen_pool_avail(muram.pool), muram_avail) << i;
        ASSERT_EQ(count_free_snums(), snums_free) << i;
        ASSERT_EQ(open(), 0) << i;
    }
    close();
    EXPECT_EQ(gen_pool_avail(muram.pool), muram_avail);
    EXPECT_EQ(count_free_snums(), snums_free);
}

TEST_F(UgethTest, BadConfigurationsAreRefusedAtOpen)
{
    // Each row spoils one setting of an otherwise valid configuration and names the message that
    // must result. The edits capture nothing, so they fit a plain function pointer.
    struct {
        void (*edit)(ucc_geth_config&);
        const char* message;
    } cases[] = {
        {[](ucc_geth_config& u) { u.bd_ring_len_rx = 30; },
         "ucc_geth_driver: Rx BD ring length must be multiple of 4, no smaller than 8"},
        {[](ucc_geth_config& u) { u.bd_ring_len_tx = 1; }, "ucc_geth_driver: Tx BD ring length must be no smaller than 2"},
        {[](ucc_geth_config& u) { u.uf_info.max_rx_buf_length = 1500; },
         "ucc_geth_driver: max_rx_buf_length must be non-zero multiple of 128"},
        {[](ucc_geth_config& u) { u.l3qt[5] = 1; },
         "ucc_geth_driver: IP priority table entry must not be larger than number of Rx queues"},
        {[](ucc_geth_config& u) { u.ipg_part1 = 0x70; }, "ucc_geth_driver: IPGIFG initialization parameter too large"},
        {[](ucc_geth_config& u) { u.collision_window = 64; },
         "ucc_geth_driver: Half Duplex initialization parameter too large"},
        {[](ucc_geth_config& u) { u.largest_external_lookup_key_size = 7; },
         "ucc_geth_driver: Invalid largest External Lookup Key Size"},
        {[](ucc_geth_config& u) { u.prel = 2; }, "ucc_geth_driver: Preamble length must be between 3 and 7 inclusive"},
        {[](ucc_geth_config& u) { u.num_threads_rx = 5; }, "ucc_geth_driver: Bad number of Rx threads value"},
    };
    const ucc_geth_config saved = *ug->ug_info;
    for (auto& c : cases) {
        *ug->ug_info = saved;
        // The configuration was put back just before, so that a row fails for its own fault and
        // not for one left by an earlier row.
        c.edit(*ug->ug_info);
        console_capture cap;
        EXPECT_NE(open(), 0) << c.message;
        EXPECT_TRUE(cap.has(c.message)) << c.message;
        EXPECT_FALSE(cap.has("called from state")) << c.message << ": the PHY was never started";
        // A refusal must return whatever the set-up had taken by then, at whichever step it came.
        EXPECT_EQ(gen_pool_avail(muram.pool), muram_avail) << c.message;
        EXPECT_EQ(count_free_snums(), snums_free) << c.message;
        // Does nothing after the expected refusal. It closes the port if an open went through, so
        // that later rows still start from a closed one.
        close();
    }
    *ug->ug_info = saved;
    // With the good configuration back, the same device must still open after all the refusals.
    EXPECT_EQ(open(), 0);
}

// An open whose interrupt is taken fails after the whole set-up: the
// controller goes, the PHY (never started) is left free without a
// warning, and the next open once the interrupt is free succeeds.
TEST_F(UgethTest, AnOpenWithoutItsInterruptLeavesNothingBehind)
{
    // Its address serves as the handler's identity, and free_irq must be given the same one.
    static int holder;
    const unsigned irq = unsigned(ug->ug_info->uf_info.irq);
    // Requested without the sharing flag, so the driver's own request for this line is refused
    // with -EBUSY.
    ASSERT_EQ(request_irq(irq, [](int, void*) { return IRQ_RET_HANDLED; }, 0, "holder", &holder), 0);
    {
        console_capture cap;
        EXPECT_EQ(open(), -EBUSY);
        EXPECT_TRUE(cap.has("Cannot get IRQ for net device, aborting"));
        EXPECT_FALSE(cap.has("called from state"));
    }
    EXPECT_EQ(gen_pool_avail(muram.pool), muram_avail);
    EXPECT_EQ(count_free_snums(), snums_free);
    // The PHY must be detached as well, or the next open could not attach it.
    EXPECT_EQ(ndev->phydev, nullptr);
    free_irq(irq, &holder);
    EXPECT_EQ(open(), 0);
}

TEST_F(UgethTest, FramesCrossBothWaysWithOddRings)
{
    // The default sizes, then transmit rings of 3 and 5, where an index wrapped by masking would
    // go wrong. Receive sizes stay multiples of 4, which the driver demands.
    struct {
        u16 tx, rx;
    } rings[] = {{16, 32}, {3, 12}, {5, 20}};
    std::mt19937 rng(201);
    for (auto& r : rings) {
        ethtool_ringparam rp{};
        rp.rx_pending = r.rx;
        rp.tx_pending = r.tx;
        // Sizes can be changed while the port is down only; a running port answers -EBUSY. Hence
        // the set-up before open() and the close at the end of each round.
        ASSERT_EQ(ndev->ethtool_ops->set_ringparam(ndev, &rp, nullptr, nullptr), 0);
        ASSERT_EQ(open(), 0);
        // The handler stays linked across close and open, so it is added in the first round alone.
        if (!tapped)
            attach_tap();
        t.got.clear();
        wire.clear();
        std::vector<bytes> sent, received;
        for (int i = 0; i < 2000; ++i) {
            // Lengths run from 60 to 1514, the largest Ethernet frame without FCS.
            bytes f = frame(rng, 60 + rng() % 1455);
            // Lets the model send what is queued, and the confirmations then reopen the queue.
            if (tx_stopped()) {
                host_qe_uec_run_tx(&uec);
                pump(1);
            }
            ASSERT_FALSE(tx_stopped()) << i;
            ASSERT_EQ(xmit(f), NETDEV_TX_OK);
            sent.push_back(f);
            // Running the transmitter after about one frame in three leaves backlogs of varying
            // length, so the ring fills and empties at different positions.
            if (rng() % 3 == 0) {
                host_qe_uec_run_tx(&uec);
                pump(1);
            }
            // Lengths run from 60 to 1530, which with the 4-byte FCS reaches the 1534 limit
            // programmed at open.
            bytes g = frame(rng, 60 + rng() % 1471);
            ASSERT_EQ(host_qe_uec_receive(&uec, g.data(), g.size()), 0) << i;
            received.push_back(g);
            // Received BDs are handed back during this wait, so the ring does not fill up and no
            // frame is refused.
            pump(1);
        }
        host_qe_uec_run_tx(&uec);
        pump(2);
        // Comparing the whole lists catches lost, repeated and reordered frames as well as damaged
        // ones.
        EXPECT_EQ(wire, sent) << r.tx << "/" << r.rx;
        EXPECT_EQ(t.got, received) << r.tx << "/" << r.rx;
        EXPECT_EQ(ndev->stats.rx_packets, received.size());
        EXPECT_EQ(ndev->stats.rx_dropped, 0ul);
        // Everything sent was confirmed.
        EXPECT_EQ(ug->conf_tx, ug->cur_tx);
        // Equal indices mean that no sent buffer is still waiting to be freed.
        EXPECT_EQ(ug->skb_dirtytx, ug->skb_curtx);
        close();
        // The next round compares the packet count with its own frames, so the counters restart at
        // zero.
        ndev->stats = {};
    }
}

TEST_F(UgethTest, AFullRingStopsTheQueueUntilTheFirstConfirmation)
{
    ASSERT_EQ(open(), 0);
    std::mt19937 rng(7);
    // The default ring has 16 BDs. 15 frames leave one free and the queue open; the next frame
    // takes the last BD and must stop it.
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(xmit(frame(rng, 60)), NETDEV_TX_OK);
        EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(ndev, 0))) << i;
    }
    ASSERT_EQ(xmit(frame(rng, 60)), NETDEV_TX_OK);
    EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(ndev, 0)));
    host_qe_uec_run_tx(&uec);
    pump(2);
    EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(ndev, 0)));
    EXPECT_EQ(wire.size(), 16u);
    EXPECT_EQ(ndev->stats.tx_packets, 16ul);
    // The byte-queue limit saw every byte confirmed.
    netdev_queue* q = netdev_get_tx_queue(ndev, 0);
    EXPECT_EQ(q->dql.queued_total, q->dql.completed_total);
}

TEST_F(UgethTest, BadReceivedBdsAreCountedAndRefilled)
{
    ASSERT_EQ(open(), 0);
    attach_tap();
    std::mt19937 rng(3);
    // length replaces the BD's length field, and -1 leaves the true one. The field includes the
    // 4-byte FCS, so 64 passes 60 bytes up. 18 is the smallest accepted, a 14-byte header plus
    // FCS, and 1600 exceeds the 1536-byte buffer.
    struct {
        u32 status;
        int length;
        unsigned passed;  // bytes passed up, 0 none
        unsigned long dropped, length_errors;
    } cases[] = {
        {0, -1, 100, 0, 0},
        {0x00010000, -1, 0, 1, 0},  // an error bit
        {0, 64, 60, 0, 0},          // 64 in the length field: 60 bytes up
        {0, 10, 0, 1, 1},           // shorter than a header and FCS
        {0, 17, 0, 1, 1},
        {0, 18, 14, 0, 0},
        {0, 1600, 0, 1, 1},         // longer than the buffer
        {0, 1534, 1530, 0, 0},
    };
    for (auto& c : cases) {
        t.got.clear();
        ndev->stats = {};
        bytes f = frame(rng, 1530);
        uec.rx_extra_status = c.status;
        uec.rx_length = c.length;
        // A frame the length field describes as whole.
        bytes g(f.begin(), f.begin() + (c.length < 0 ? 100 : 1530));
        ASSERT_EQ(host_qe_uec_receive(&uec, g.data(), g.size()), 0);
        pump(2);
        if (c.passed) {
            ASSERT_EQ(t.got.size(), 1u) << c.length;
            EXPECT_EQ(t.got[0].size(), c.passed) << c.length;
            // Checks the bytes passed up against the start of the frame; its size was checked just
            // before.
            EXPECT_TRUE(std::equal(t.got[0].begin(), t.got[0].end(), g.begin())) << c.length;
        } else {
            EXPECT_TRUE(t.got.empty()) << c.length;
        }
        EXPECT_EQ(ndev->stats.rx_dropped, c.dropped) << c.length;
        EXPECT_EQ(ndev->stats.rx_length_errors, c.length_errors) << c.length;
        // The BD is in service again: a good frame follows.
        t.got.clear();
        bytes h = frame(rng, 80);
        // The overrides set above are not cleared here, so the model must apply them to one frame
        // only for this one to arrive whole.
        ASSERT_EQ(host_qe_uec_receive(&uec, h.data(), h.size()), 0);
        pump(2);
        ASSERT_EQ(t.got.size(), 1u);
        EXPECT_EQ(t.got[0], h);
    }
    // With every BD held, the next frame finds the ring busy.
    t.got.clear();
    ndev->stats = {};
    {
        // With interrupts off the driver cannot empty or refill the ring, so 32 frames take the
        // default 32 BDs and the next is refused. The guard has to end before pump(), since
        // sleeping with interrupts off is not allowed.
        irq_save_guard irqs;
        for (unsigned i = 0; i < 32; ++i) {
            bytes h = frame(rng, 70);
            ASSERT_EQ(host_qe_uec_receive(&uec, h.data(), h.size()), 0) << i;
        }
        bytes h = frame(rng, 70);
        EXPECT_EQ(host_qe_uec_receive(&uec, h.data(), h.size()), -EBUSY);
    }
    pump(5);
    EXPECT_EQ(t.got.size(), 32u);
    // The 32 held frames still arrive, and the refused one counts as a single receive error.
    EXPECT_EQ(ndev->stats.rx_errors, 1ul);
    // A transmit error is counted; the handler clears what it took.
    host_qe_uec_raise(&uec, UCCE_TXE);
    pump(1);
    EXPECT_EQ(ndev->stats.tx_errors, 1ul);
    EXPECT_EQ(host_qe_reg(&qe, UCC2 + 0x10) & UCCE_TXE, 0u);
    // Netpoll runs the handler with the line off.
    {
        irq_save_guard irqs;
        host_qe_uec_raise(&uec, UCCE_BSY);
        // The count has to rise inside the call, because the interrupt itself cannot be delivered
        // while the guard is held.
        ndev->netdev_ops->ndo_poll_controller(ndev);
        EXPECT_EQ(ndev->stats.rx_errors, 2ul);
    }
    pump(1);
    // Once interrupts are on again the event must not be counted a second time: the polled handler
    // has already cleared it.
    EXPECT_EQ(ndev->stats.rx_errors, 2ul);
}

TEST_F(UgethTest, LinkChangesStopBothDirectionsGracefully)
{
    ASSERT_EQ(open(), 0);
    auto* phydev = static_cast<phy_device*>(ndev->phydev);
    ASSERT_NE(phydev, nullptr);
    // The open left the link at 1000, so the first step is a real change.
    EXPECT_EQ(ug->oldspeed, 1000);
    struct {
        int speed, duplex;
        u32 iface;
        bool r10m;
    } steps[] = {
        {100, 1, MACCFG2_INTERFACE_NIBBLE, false},
        {10, 0, MACCFG2_INTERFACE_NIBBLE, true},
        {1000, 1, MACCFG2_INTERFACE_BYTE, false},
    };
    for (auto& s : steps) {
        // The model counts commands by code: 5 and 26 stop transmit and receive gracefully, 6 and
        // 27 start them again. Each change must issue exactly one of each.
        unsigned stops_tx = uec.commands[5], stops_rx = uec.commands[26];
        unsigned restarts_tx = uec.commands[6], restarts_rx = uec.commands[27];
        // The link state is written by hand and the driver's callback called directly, so a step
        // does not wait for a PHY poll.
        phydev->speed = s.speed;
        phydev->duplex = s.duplex;
        phydev->link = 1;
        // A pending watchdog timer holds a reference to the device. If deleting it found it
        // pending, that reference must be dropped here, because the restart takes a new one.
        if (timer_delete(&ndev->watchdog_timer))  // the change restarts it
            dev_put(ndev);
        phydev->adjust_link(ndev);
        EXPECT_TRUE(timer_pending(&ndev->watchdog_timer)) << s.speed;
        EXPECT_EQ(mac(UGETH_MACCFG2) & MACCFG2_INTERFACE_MASK, s.iface) << s.speed;
        EXPECT_EQ(mac(UGETH_MACCFG2) & MACCFG2_FDX, u32(s.duplex)) << s.speed;
        if (s.speed != 1000) {
            EXPECT_EQ((mac(0x04) & UPSMR_R10M) != 0, s.r10m) << s.speed;
        }
        EXPECT_EQ(uec.commands[5], stops_tx + 1) << s.speed;
        EXPECT_EQ(uec.commands[26], stops_rx + 1) << s.speed;
        EXPECT_EQ(uec.commands[6], restarts_tx + 1) << s.speed;
        EXPECT_EQ(uec.commands[27], restarts_rx + 1) << s.speed;
        EXPECT_EQ(mac(0x00) & 0x30, 0x30u);
        EXPECT_FALSE(uec.tx_stopped || uec.rx_stopped);
    }
    // Frames still flow after the changes.
    std::mt19937 rng(5);
    wire.clear();
    ASSERT_EQ(xmit(frame(rng, 200)), NETDEV_TX_OK);
    host_qe_uec_run_tx(&uec);
    pump(2);
    EXPECT_EQ(wire.size(), 1u);

    // A stop the microcode never acknowledges gives up after ten tries.
    uec.gra_stuck = true;
    unsigned tries = uec.commands[26];
    phydev->speed = 100;
    phydev->adjust_link(ndev);
    // The callback has to return although the stop was not acknowledged, and each try issues the
    // command again.
    EXPECT_EQ(uec.commands[26], tries + 10);
    uec.gra_stuck = false;
    // Link down, then up at the same speed: the controller is paused again.
    phydev->link = 0;
    phydev->adjust_link(ndev);
    // Zero speed and duplex -1 match no real link, so the next link-up counts as a change even at
    // the same speed.
    EXPECT_EQ(ug->oldlink, 0);
    EXPECT_EQ(ug->oldspeed, 0);
    EXPECT_EQ(ug->oldduplex, -1);
}

// The fixed link's speed reaches the controller through the PHY's own
// poll, on the gigabit port and on an MII port of 100 Mb/s, at the open and
// again when the carrier comes back (then read from the emulated
// registers): the interface bits, the 10 Mb/s mode of a reduced interface
// and full duplex follow it, the status names the speed, and frames flow.
TEST_F(UgethTest, TheFixedLinksSpeedReachesTheController)
{
    // The extra byte keeps the terminating zero, which is part of a string property's value in the
    // device tree.
    auto text = [](const char* s) { return std::vector<u8>(s, s + std::strlen(s) + 1); };
    struct {
        const char* type;
        u32 speed;
        u32 iface;
        bool r10m;
        const char* status;
    } cases[] = {
        {"rgmii-id", 100, MACCFG2_INTERFACE_NIBBLE, false, "Link is Up - 100Mbps/Full"},
        {"rgmii-id", 10, MACCFG2_INTERFACE_NIBBLE, true, "Link is Up - 10Mbps/Full"},
        {"mii", 100, MACCFG2_INTERFACE_NIBBLE, false, "Link is Up - 100Mbps/Full"},
        {"RGMII-ID", 1000, MACCFG2_INTERFACE_BYTE, false, "Link is Up - 1Gbps/Full"},
    };
    device_node* np = of_find_node_by_path("/qe@e0100000/ucc@2200");
    device_node* link = of_find_node_by_path("/qe@e0100000/ucc@2200/fixed-link");
    ASSERT_NE(np, nullptr);
    ASSERT_NE(link, nullptr);
    std::mt19937 rng(23);
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " at " << c.speed);
        // The driver reads these properties at probe, so the fixture's port goes first and a new
        // one is probed with them in place.
        of_platform_device_destroy(&pdev->dev, nullptr);
        // Keeps TearDown from destroying the same device twice if an assertion ends the case
        // before the new probe.
        pdev = nullptr;
        qe_property type(np, "phy-connection-type", text(c.type));
        qe_property speed(link, "speed", cell(c.speed));
        pdev = probe("ucc@2200", &probe_log);
        ASSERT_NE(pdev, nullptr);
        // The fixture's pointers move to the new port, because open(), xmit() and close() work
        // through them.
        ndev = static_cast<net_device*>(dev_get_drvdata(&pdev->dev));
        ASSERT_NE(ndev, nullptr) << probe_log;
        ug = static_cast<ucc_geth_priv*>(netdev_priv(ndev));
        // Starts before the open, since the link-up message comes out during the wait inside it.
        console_capture cap;
        ASSERT_EQ(open(), 0);
        auto* phydev = static_cast<phy_device*>(ndev->phydev);
        ASSERT_NE(phydev, nullptr);
        // The first pass checks the state the open left, the second the state after a carrier loss
        // and return.
        for (bool flapped : {false, true}) {
            SCOPED_TRACE(flapped ? "after the carrier came back" : "at the open");
            if (flapped) {
                // Down, then up again by the next poll.
                for (bool carrier : {false, true}) {
                    ASSERT_EQ(fixed_phy_change_carrier(ndev, carrier), 0);
                    // Runs the PHY's state machine at once, so that losing the carrier is noticed
                    // within a few milliseconds. The return gets 1100 ms, as at the open.
                    phy_trigger_machine(phydev);
                    pump(carrier ? 1100 : 5);
                }
                EXPECT_EQ(ug->oldlink, 1);
            }
            // The PHY's view, the driver's remembered speed and the MAC's bits are checked apart,
            // so a failure shows where the speed was lost.
            EXPECT_EQ(phydev->speed, int(c.speed));
            EXPECT_EQ(ug->oldspeed, int(c.speed));
            EXPECT_EQ(mac(UGETH_MACCFG2) & (MACCFG2_INTERFACE_MASK | MACCFG2_FDX), c.iface | MACCFG2_FDX);
            EXPECT_EQ((mac(0x04) & UPSMR_R10M) != 0, c.r10m);
            EXPECT_TRUE(cap.has(c.status));
            EXPECT_FALSE(cap.has("Unknown"));
            EXPECT_FALSE(cap.has("Ack!"));
            wire.clear();
            bytes f = frame(rng, 80);
            ASSERT_EQ(xmit(f), NETDEV_TX_OK);
            host_qe_uec_run_tx(&uec);
            pump(2);
            ASSERT_EQ(wire.size(), 1u);
            EXPECT_EQ(wire[0], f);
        }
        close();
    }
    // Looking up a node by path takes a reference. It is dropped here, after the property objects
    // that use the node are gone.
    of_node_put(link);
    of_node_put(np);
}

TEST_F(UgethTest, AddressesAndMulticast)
{
    ASSERT_EQ(open(), 0);
    sockaddr sa{};
    // The lowest bit of the first byte makes this a group address. A station address may be
    // neither that nor all zeros, and both are refused.
    const u8 mc[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    std::memcpy(sa.sa_data, mc, 6);
    EXPECT_EQ(ndev->netdev_ops->ndo_set_mac_address(ndev, &sa), -EADDRNOTAVAIL);
    std::memset(sa.sa_data, 0, 6);
    EXPECT_EQ(ndev->netdev_ops->ndo_set_mac_address(ndev, &sa), -EADDRNOTAVAIL);
    const u8 a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(sa.sa_data, a, 6);
    EXPECT_EQ(ndev->netdev_ops->ndo_set_mac_address(ndev, &sa), 0);
    // The same reversed layout as at open: 55 44 33 22 in the first register, then 11 02 in the
    // upper half of the second.
    EXPECT_EQ(mac(UGETH_MACSTNADDR1), 0x55443322u);
    EXPECT_EQ(mac(UGETH_MACSTNADDR2), 0x11020000u);

    rtnl_lock();
    dev_mc_add(ndev, mc);
    rtnl_unlock();
    pump();
    // At least one, as the stack may have joined groups of its own when the port came up.
    EXPECT_GE(uec.group_addresses, 1u);
    EXPECT_EQ(std::memcmp(uec.last_group, mc, 6), 0);

    unsigned cmds = uec.group_addresses;
    rtnl_lock();
    dev_set_allmulti(ndev, 1);
    rtnl_unlock();
    pump();
    // Accepting all multicast sets the whole 64-bit hash filter directly, so no further group
    // command may be issued.
    EXPECT_EQ(rxg(RXG_GADDR_H, 4), 0xffffffffu);
    EXPECT_EQ(rxg(RXG_GADDR_L, 4), 0xffffffffu);
    EXPECT_EQ(uec.group_addresses, cmds);
    rtnl_lock();
    dev_set_promiscuity(ndev, 1);
    rtnl_unlock();
    pump();
    EXPECT_NE(mac(0x04) & UPSMR_PRO, 0u);
    rtnl_lock();
    // Both settings are counters, so each +1 above needs its -1 for the mode to be left.
    dev_set_promiscuity(ndev, -1);
    dev_set_allmulti(ndev, -1);
    rtnl_unlock();
    pump();
    EXPECT_EQ(mac(0x04) & UPSMR_PRO, 0u);
}

TEST_F(UgethTest, EthtoolReportsRingsPauseAndCounters)
{
    const ethtool_ops* ops = ndev->ethtool_ops;
    ethtool_drvinfo info{};
    ops->get_drvinfo(ndev, &info);
    EXPECT_STREQ(info.driver, "ucc_geth");
    EXPECT_STREQ(info.bus_info, "QUICC ENGINE");
    EXPECT_EQ(ops->get_regs_len(ndev), 512);

    ethtool_ringparam rp{};
    ops->get_ringparam(ndev, &rp, nullptr, nullptr);
    EXPECT_EQ(rp.rx_max_pending, 0xffffu);
    EXPECT_EQ(rp.rx_pending, 32u);
    EXPECT_EQ(rp.rx_jumbo_pending, 32u);
    EXPECT_EQ(rp.tx_pending, 16u);
    // Each row breaks one rule: 4 is a multiple of 4 but under 8, 10 is large enough but no
    // multiple, and 12 is valid beside a transmit ring of 1.
    struct {
        unsigned rx, tx;
        const char* message;
    } bad[] = {{4, 16, "RxBD ring size must be no smaller than 8"},
               {10, 16, "RxBD ring size must be multiple of 4"},
               {12, 1, "TxBD ring size must be no smaller than 2"}};
    for (auto& b : bad) {
        ethtool_ringparam r{};
        r.rx_pending = b.rx;
        r.tx_pending = b.tx;
        console_capture cap;
        EXPECT_EQ(ops->set_ringparam(ndev, &r, nullptr, nullptr), -EINVAL) << b.message;
        EXPECT_TRUE(cap.has(b.message)) << b.message;
    }

    // The 54 counters are three runs: 0 to 17 from the hardware, 18 to 29 from the transmit
    // firmware and 30 to 53 from the receive firmware. The names checked below are the first and
    // last of each run.
    EXPECT_EQ(ops->get_sset_count(ndev, ETH_SS_STATS), 54);
    EXPECT_EQ(ops->get_sset_count(ndev, 0), -EOPNOTSUPP);
    std::vector<u8> names(54 * ETH_GSTRING_LEN);
    ops->get_strings(ndev, ETH_SS_STATS, names.data());
    // Names sit in slots of ETH_GSTRING_LEN bytes, and the string ends at the zero within its
    // slot.
    auto name = [&](int i) { return std::string(reinterpret_cast<const char*>(&names[size_t(i) * ETH_GSTRING_LEN])); };
    EXPECT_EQ(name(0), "tx-64-frames");
    EXPECT_EQ(name(17), "rx-dropped-frames");
    EXPECT_EQ(name(18), "tx-single-collision");
    EXPECT_EQ(name(29), "tx-jumbo-frames");
    EXPECT_EQ(name(30), "rx-crc-errors");
    EXPECT_EQ(name(53), "rx-ip-checksum-errors");

    ASSERT_EQ(open(), 0);
    ethtool_ringparam running{};
    running.rx_pending = 16;
    running.tx_pending = 8;
    EXPECT_EQ(ops->set_ringparam(ndev, &running, nullptr, nullptr), -EBUSY);
    // Plants values at the ends of the runs: hardware words 0 and 17, transmit firmware word 0
    // (index 18) and receive firmware word 23 (30 + 23 = 53). The firmware blocks are in MURAM, so
    // the port has to be open.
    host_qe_write(&qe, UCC2 + UGETH_HW_COUNTERS, 4, 0x1234);
    host_qe_write(&qe, UCC2 + UGETH_HW_COUNTERS + 4 * 17, 4, 77);
    set_mram(u32(ug->tx_fw_stats.offset), 5);
    set_mram(u32(ug->rx_fw_stats.offset) + 4 * 23, 9);
    std::vector<unsigned long long> stats(54);
    ops->get_ethtool_stats(ndev, nullptr, reinterpret_cast<u64*>(stats.data()));
    EXPECT_EQ(stats[0], 0x1234u);
    EXPECT_EQ(stats[17], 77u);
    EXPECT_EQ(stats[18], 5u);
    EXPECT_EQ(stats[53], 9u);
    // 128 words are the 512 bytes that get_regs_len reported; a smaller buffer would be overrun.
    std::vector<u32> regs(128);
    ops->get_regs(ndev, nullptr, regs.data());
    EXPECT_EQ(regs[UGETH_MACCFG1 / 4], mac(UGETH_MACCFG1));

    ethtool_pauseparam pp{};
    ops->get_pauseparam(ndev, &pp);
    EXPECT_EQ(pp.rx_pause, 1u);
    EXPECT_EQ(pp.tx_pause, 1u);
    pp.rx_pause = 0;
    pp.tx_pause = 1;
    EXPECT_EQ(ops->set_pauseparam(ndev, &pp), 0);
    EXPECT_EQ(ug->ug_info->receive_flow_control, 0);
}

TEST_F(UgethTest, TransmitTimeOutRebuildsTheController)
{
    ASSERT_EQ(open(), 0);
    attach_tap();
    std::mt19937 rng(11);
    // The transmitter is not run, so these five frames are still in the ring when the time-out
    // comes.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(xmit(frame(rng, 100)), NETDEV_TX_OK);
    size_t avail_open = gen_pool_avail(muram.pool);
    unsigned inits = uec.inits;
    ndev->netdev_ops->ndo_tx_timeout(ndev, 0);
    // The rebuild may sleep, so it needs time to finish before the checks.
    pump(200);
    EXPECT_EQ(ndev->stats.tx_errors, 1ul);
    EXPECT_EQ(uec.inits, inits + 1);
    // Equal to the amount while open and not to the closed baseline: the rebuild frees one
    // controller's worth of MURAM and takes the same again.
    EXPECT_EQ(gen_pool_avail(muram.pool), avail_open);
    // The frames held at the time-out were freed; new ones flow.
    wire.clear();
    bytes f = frame(rng, 300);
    ASSERT_EQ(xmit(f), NETDEV_TX_OK);
    host_qe_uec_run_tx(&uec);
    pump(2);
    // Exactly one frame: any of the five earlier ones coming out of the new ring would fail here.
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], f);
    bytes g = frame(rng, 400);
    ASSERT_EQ(host_qe_uec_receive(&uec, g.data(), g.size()), 0);
    pump(2);
    ASSERT_EQ(t.got.size(), 1u);
    EXPECT_EQ(t.got[0], g);
}

// The transmit time-out's rebuild and link changes fired together, in both
// orders, with the graceful stops answered at once or only after their ten
// tries (so that the link change or the rebuild sleeps in the middle): the
// PHY's lock keeps them apart, and the controller ends programmed for the
// link, both directions running, the queue open and frames flowing.
TEST_F(UgethTest, ATimeOutRebuildAndLinkChangesFiredTogetherEndConsistent)
{
    ASSERT_EQ(open(), 0);
    auto* phydev = static_cast<phy_device*>(ndev->phydev);
    ASSERT_NE(phydev, nullptr);
    struct race_case {
        const char* name;
        bool timeout_first;
        bool stops_stall;
    };
    const race_case cases[] = {
        {"time-out, then the link flaps", true, false},
        {"the link flaps, then the time-out", false, false},
        {"time-out with stalled stops, then the link flaps", true, true},
        {"the link flaps with stalled stops, then the time-out", false, true},
    };
    std::mt19937 rng(13);
    // Runs on through the cases, and each one must add exactly one transmit error.
    unsigned long errors = ndev->stats.tx_errors;
    for (const race_case& c : cases) {
        SCOPED_TRACE(c.name);
        console_capture cap;
        // Unanswered stops make the driver go through its retries, which widens the window in
        // which the other event arrives.
        uec.gra_stuck = c.stops_stall;
        if (c.timeout_first)
            ndev->netdev_ops->ndo_tx_timeout(ndev, 0);
        ASSERT_EQ(fixed_phy_change_carrier(ndev, false), 0);
        phy_trigger_machine(phydev);
        // Short on purpose: long enough for the loss of carrier to start being handled, without
        // letting a slow rebuild finish before the carrier returns.
        pump(5);
        ASSERT_EQ(fixed_phy_change_carrier(ndev, true), 0);
        phy_trigger_machine(phydev);
        if (!c.timeout_first)
            ndev->netdev_ops->ndo_tx_timeout(ndev, 0);
        pump(5);
        // Stops are answered again, and the wait then leaves room for the retries, the rebuild and
        // a full PHY poll before the final state is checked.
        uec.gra_stuck = false;
        pump(1500);
        EXPECT_EQ(ndev->stats.tx_errors, ++errors);
        EXPECT_EQ(phydev->link, 1);
        EXPECT_EQ(ug->oldlink, 1);
        EXPECT_EQ(mac(UGETH_MACCFG2) & (MACCFG2_INTERFACE_MASK | MACCFG2_FDX), MACCFG2_INTERFACE_BYTE | MACCFG2_FDX);
        EXPECT_EQ(mac(0x00) & 0x30, 0x30u) << "both directions enabled";
        EXPECT_FALSE(uec.tx_stopped || uec.rx_stopped);
        // Covers the driver's stop and the byte-queue limit: bytes still counted from before the
        // rebuild could hold the queue closed too.
        EXPECT_FALSE(tx_stopped());
        EXPECT_FALSE(cap.has("called from state"));
        wire.clear();
        bytes f = frame(rng, 120);
        ASSERT_EQ(xmit(f), NETDEV_TX_OK);
        host_qe_uec_run_tx(&uec);
        pump(2);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire[0], f);
    }
}

// A rebuild that cannot set the controller up again leaves the queue
// stopped, so that nothing is handed to rings that are gone; closing and
// opening the device recovers.
TEST_F(UgethTest, AFailedTimeOutRebuildLeavesTheQueueStopped)
{
    ASSERT_EQ(open(), 0);
    const ucc_geth_config saved = *ug->ug_info;
    // The running port is not affected yet. The value matters when the rebuild sets the controller
    // up again and validates the configuration.
    ug->ug_info->prel = 2;  // refused by the set-up
    {
        console_capture cap;
        ndev->netdev_ops->ndo_tx_timeout(ndev, 0);
        pump(1500);
        EXPECT_TRUE(cap.has("ucc_geth_driver: Preamble length must be between 3 and 7 inclusive"));
        EXPECT_FALSE(cap.has("called from state")) << "the PHY was stopped twice";
    }
    EXPECT_TRUE(tx_stopped());
    // Compared with the baseline from before the probe, so the whole of the old controller and any
    // partly built new one must be gone.
    EXPECT_EQ(gen_pool_avail(muram.pool), muram_avail) << "nothing of the controller is left";
    *ug->ug_info = saved;
    {
        console_capture cap;
        // The port still counts as open to the stack, so the close runs the driver's stop with no
        // controller behind it.
        close();
        EXPECT_FALSE(cap.has("called from state")) << "the PHY was left running for the close";
    }
    ASSERT_EQ(open(), 0);
    std::mt19937 rng(17);
    wire.clear();
    bytes f = frame(rng, 100);
    ASSERT_EQ(xmit(f), NETDEV_TX_OK);
    host_qe_uec_run_tx(&uec);
    pump(2);
    ASSERT_EQ(wire.size(), 1u);
}

TEST_F(UgethTest, AnLwipHostExchangesDatagramsBothWays)
{
    ASSERT_EQ(open(), 0);
    attach_tap();
    std::vector<bytes> from_peer;
    // Captures nothing, so it converts to the plain callback the peer takes; the list to fill
    // comes in through ctx.
    auto peer_tx = [](void* ctx, const void* frame, size_t len) {
        auto* v = static_cast<std::vector<bytes>*>(ctx);
        auto* p = static_cast<const u8*>(frame);
        v->emplace_back(p, p + len);
    };
    lwpeer* peer = lwpeer_new(peer_mac, "10.5.5.2", "255.255.255.0", nullptr, 1500, peer_tx, &from_peer);
    ASSERT_NE(peer, nullptr);
    // A fixed ARP entry lets the peer send at once. Otherwise its first output would be an ARP
    // request and not the datagram.
    ASSERT_EQ(lwpeer_arp_add("10.5.5.9", elsewhere_mac), 0);
    ASSERT_EQ(lwpeer_udp_open(peer, 4000), 0);
    struct lwpeer_counts before;
    // The counters are not reset for this case, so it compares them before and after.
    lwpeer_counts(&before);
    std::vector<testsupport::frame_bytes> capture;
    std::mt19937 rng(1164);
    for (int i = 0; i < 5000; ++i) {
        SCOPED_TRACE(i);
        // 1 to 1472 bytes: with 8 of UDP and 20 of IP header the largest just fills the 1500-byte
        // MTU.
        bytes payload(1 + rng() % 1472);
        for (auto& b : payload)
            b = u8(rng());
        // To the peer: the datagram arrives whole, its checksums good.
        bytes f = udp_to_peer(payload);
        wire.clear();
        if (tx_stopped()) {
            // Each pass runs the transmitter after its own frame, so nothing is waiting to be sent
            // here; the sleep after it lets the confirmations reopen the queue.
            host_qe_uec_run_tx(&uec);
            pump(1);
        }
        ASSERT_EQ(xmit(f), NETDEV_TX_OK);
        host_qe_uec_run_tx(&uec);
        // No wait is needed: the model calls on_tx while it runs the transmitter.
        ASSERT_EQ(wire.size(), 1u);
        ASSERT_EQ(wire[0], f);
        capture.push_back(wire[0]);
        ASSERT_EQ(lwpeer_input(peer, wire[0].data(), wire[0].size()), 0);
        u8 got[1500];
        char src[16];
        unsigned sport, dport;
        // The length returned must be the payload's, without the padding that short frames carry.
        ASSERT_EQ(lwpeer_udp_recv(peer, got, sizeof got, src, &sport, &dport), long(payload.size()));
        EXPECT_EQ(std::memcmp(got, payload.data(), payload.size()), 0);
        // From the peer: its frame is passed up unchanged.
        from_peer.clear();
        ASSERT_EQ(lwpeer_udp_send(peer, 4000, "10.5.5.9", 5000, payload.data(), payload.size()), 0);
        ASSERT_EQ(from_peer.size(), 1u);
        t.got.clear();
        ASSERT_EQ(host_qe_uec_receive(&uec, from_peer[0].data(), from_peer[0].size()), 0);
        pump(1);
        ASSERT_EQ(t.got.size(), 1u);
        EXPECT_EQ(t.got[0], from_peer[0]);
        capture.push_back(t.got[0]);
    }
    // The analyser reads every frame of both directions as a whole UDP
    // datagram with good checksums.
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, capture, {"ip.check_checksum:TRUE", "udp.check_checksum:TRUE"},
                                           {"udp.length", "ip.checksum.status", "udp.checksum.status", "_ws.malformed"},
                                           {"udp.port==5000,data"});
    // One row per captured frame, 10000 for 5000 passes in two directions.
    ASSERT_EQ(rows.size(), capture.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // The columns come in the order requested: UDP length, IP and UDP checksum status, and the
        // malformed mark, which must be empty.
        ASSERT_EQ(rows[i].size(), 4u) << i;
        EXPECT_FALSE(rows[i][0].empty()) << i;
        EXPECT_EQ(rows[i][1], "1") << i;  // good
        EXPECT_EQ(rows[i][2], "1") << i;
        EXPECT_EQ(rows[i][3], "") << i;
    }
    struct lwpeer_counts after;
    lwpeer_counts(&after);
    EXPECT_EQ(after.udp_chkerr, before.udp_chkerr);
    EXPECT_EQ(after.ip_chkerr, before.ip_chkerr);
    EXPECT_EQ(ndev->stats.rx_dropped, 0ul);
    lwpeer_free(peer);
}

// The interface and speed from "phy-connection-type" (any case), else from
// the PHY node's "interface" index; gigabit interfaces take the larger
// FIFOs and four transmit threads.
TEST_F(UgethTest, TheConnectionTypeSelectsInterfaceAndSpeed)
{
    auto text = [](const char* s) { return std::vector<u8>(s, s + std::strlen(s) + 1); };
    // Names match in any case, and the unknown "xaui" falls back to MII at 100. Without a type the
    // index decides, so 2 is RGMII at 10 and 7 is RGMII at 1000; 10, past the known ones, again
    // gives MII at 100.
    struct {
        const char* type;  // null: none, the index below
        int index;         // -1: no "interface"
        phy_interface_t iface;
        int speed;
    } cases[] = {
        {"mii", -1, PHY_INTERFACE_MODE_MII, 100},        {"RMII", -1, PHY_INTERFACE_MODE_RMII, 100},
        {"gmii", -1, PHY_INTERFACE_MODE_GMII, 1000},     {"tbi", -1, PHY_INTERFACE_MODE_TBI, 1000},
        {"rgmii", -1, PHY_INTERFACE_MODE_RGMII, 1000},   {"Rgmii-TxId", -1, PHY_INTERFACE_MODE_RGMII_TXID, 1000},
        {"rgmii-rxid", -1, PHY_INTERFACE_MODE_RGMII_RXID, 1000},
        {"rtbi", -1, PHY_INTERFACE_MODE_RTBI, 1000},     {"SGMII", -1, PHY_INTERFACE_MODE_SGMII, 1000},
        {"xaui", -1, PHY_INTERFACE_MODE_MII, 100},       {nullptr, -1, PHY_INTERFACE_MODE_MII, 100},
        {nullptr, 0, PHY_INTERFACE_MODE_MII, 10},        {nullptr, 2, PHY_INTERFACE_MODE_RGMII, 10},
        {nullptr, 4, PHY_INTERFACE_MODE_RMII, 100},      {nullptr, 7, PHY_INTERFACE_MODE_RGMII, 1000},
        {nullptr, 9, PHY_INTERFACE_MODE_RTBI, 1000},     {nullptr, 10, PHY_INTERFACE_MODE_MII, 100},
    };
    device_node* np = of_find_node_by_path("/qe@e0100000/ucc@2200");
    ASSERT_NE(np, nullptr);
    // The cases probe the same node, so the fixture's port has to go first. ndev and ug must not
    // be used from here on.
    of_platform_device_destroy(&pdev->dev, nullptr);
    pdev = nullptr;
    for (auto& c : cases) {
        std::string what = c.type ? c.type : "index " + std::to_string(c.index);
        // Held by pointer because a row may need either one, and a replaced property goes back
        // when its object is destroyed at the end of the pass.
        std::unique_ptr<qe_property> type, index;
        if (c.type)
            type = std::make_unique<qe_property>(np, "phy-connection-type", text(c.type));
        else
            ASSERT_EQ(of_remove_property(np, of_find_property(np, "phy-connection-type", nullptr)), 0);
        if (c.index >= 0)
            index = std::make_unique<qe_property>(np, "interface", cell(u32(c.index)));
        std::string log;
        platform_device* p = probe("ucc@2200", &log);
        ASSERT_NE(p, nullptr) << what;
        auto* dev = static_cast<net_device*>(dev_get_drvdata(&p->dev));
        ASSERT_NE(dev, nullptr) << what << ": " << log;
        auto* u = static_cast<ucc_geth_priv*>(netdev_priv(dev));
        EXPECT_EQ(u->phy_interface, c.iface) << what;
        EXPECT_EQ(u->max_speed, c.speed) << what;
        // The speed alone decides the FIFO size and the thread code, where 0 again stands for four
        // threads.
        EXPECT_EQ(u->ug_info->uf_info.urfs, c.speed == 1000 ? 4096 : 512) << what;
        EXPECT_EQ(u->ug_info->num_threads_tx, c.speed == 1000 ? 0 : 1) << what;
        // Frees the UCC for the next row's probe.
        of_platform_device_destroy(&p->dev, nullptr);
        index.reset();
        // No object restores a property that was removed outright. Without this the next row that
        // has no type would find nothing to remove, and later cases would probe a node that lacks
        // its type.
        if (!c.type) {
            // The node's own type back, as a record of its own.
            const char* orig = "RGMII-ID";
            orvek::property* back = qe_property::keep("phy-connection-type",
                                                      std::vector<u8>(orig, orig + std::strlen(orig) + 1));
            EXPECT_EQ(of_add_property(np, back), 0);
        }
    }
}

}  // namespace
