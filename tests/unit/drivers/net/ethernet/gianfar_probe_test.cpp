// The eTSEC control side on the controller model: probe over the fixture
// nodes (capabilities, queue groups and their maps, interrupt names, the
// hardware set-up, the default filer) and the refusals, errata from the chip
// versions, receive filtering against zlib's CRC-32, the link handler's
// programming of MACCFG1, MACCFG2 and ECNTRL, halt and the statistics.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <orvek/host/platform.h>
#include <orvek/if.h>

#include "gianfar_support.h"

namespace gfartest {
namespace {

// One row per fixture node. A row with a nonzero err stands for a refused probe, and then none of
// the later fields is read, which is why those rows hold zeros. In the other rows queues is
// checked against both the receive and the transmit count.
struct probe_case {
    const char* node;
    int err;
    // Compared for equality with device_flags, so a capability bit added to or removed from the
    // driver has to be reflected in these rows.
    u32 flags;
    unsigned groups, queues;
    u16 mode;
    u32 rqueue, tqueue;
    int interface;
};

// The TSEC bits are a subset of the eTSEC ones. Rows OR in what a single node adds: ethernet@80000
// expects 0x297f | 0x0200 | 0x0400 = 0x2f7f.
constexpr u32 ETSEC_FLAGS = 0x297f, TSEC_FLAGS = 0x000f;

TEST(GianfarProbe, NodesGiveTheirCapabilitiesGroupsAndQueueMaps)
{
    const probe_case cases[] = {
        {"ethernet@80000", 0, ETSEC_FLAGS | 0x0200 | 0x0400, 1, 1, 0, 0x00800080, 0x8000,
         PHY_INTERFACE_MODE_RGMII_ID},
        {"ethernet@81000", 0, ETSEC_FLAGS | 0x1000, 1, 1, 0, 0x00800080, 0x8000, PHY_INTERFACE_MODE_GMII},
        {"ethernet@82000", 0, TSEC_FLAGS, 1, 1, 0, 0x00800080, 0x8000, PHY_INTERFACE_MODE_GMII},
        {"ethernet@83000", 0, ETSEC_FLAGS, 1, 1, 0, 0x00800080, 0x8000, PHY_INTERFACE_MODE_SGMII},
        {"ethernet@84000", 0, 0, 1, 1, 0, 0x00800080, 0x8000, PHY_INTERFACE_MODE_MII},
        {"ethernet@85000", -EINVAL, 0, 0, 0, 0, 0, 0, 0},
        {"ethernet@86000", -EINVAL, 0, 0, 0, 0, 0, 0, 0},
        {"ethernet@88000", 0, ETSEC_FLAGS, 1, 1, 1, 0x00800080, 0x8000, PHY_INTERFACE_MODE_GMII},
        {"ethernet@8a000", 0, ETSEC_FLAGS, 2, 2, 1, 0x00c000c0, 0xc000, PHY_INTERFACE_MODE_GMII},
        {"ethernet@8c000", -EINVAL, 0, 0, 0, 0, 0, 0, 0},
    };
    // A fresh rig per row keeps one node's device state out of the next. SCOPED_TRACE puts the
    // node name into failure messages, as the checks themselves don't show it.
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.node);
        rig r;
        r.start(c.node);
        // A refused probe must leave the platform device unbound. The row ends here because
        // everything below dereferences priv.
        if (c.err) {
            EXPECT_EQ(r.priv, nullptr);
            EXPECT_EQ(r.pdev->dev.driver, nullptr);
            continue;
        }
        ASSERT_NE(r.priv, nullptr) << r.log;
        gfar_ctrl* p = r.priv;
        EXPECT_STREQ(r.pdev->dev.driver->name, "fsl-gianfar");
        EXPECT_EQ(p->device_flags, c.flags);
        EXPECT_EQ(p->num_grps, c.groups);
        EXPECT_EQ(p->num_rx_queues, c.queues);
        EXPECT_EQ(p->num_tx_queues, c.queues);
        EXPECT_EQ(r.ndev->real_num_rx_queues, c.queues);
        EXPECT_EQ(p->mode, c.mode);
        EXPECT_EQ(p->rqueue, c.rqueue);
        EXPECT_EQ(p->tqueue, c.tqueue);
        EXPECT_EQ(int(p->interface), c.interface);
        EXPECT_TRUE(test_bit(GFAR_DOWN, &p->state));
        EXPECT_EQ(r.ndev->reg_state, NETREG_REGISTERED);
        // The errata come from the processor and system versions, not from the node, so one value
        // holds for each row. It relies on the default host versions, which is why tests that
        // change them put them back.
        EXPECT_EQ(p->errata, GFAR_ERRATA_A002);
        EXPECT_NE(r.log.find("enabled errata workarounds, flags: 0x4"), std::string::npos);
        EXPECT_NE(r.log.find("Running with NAPI enabled"), std::string::npos);
        EXPECT_NE(r.log.find("RX BD ring size for Q[0]: 256"), std::string::npos);
        EXPECT_NE(r.log.find("TX BD ring size for Q[0]: 256"), std::string::npos);
        // Queue i sits in group i % groups; each group clears its own halts.
        for (unsigned g = 0; g < c.groups; g++) {
            // Relies on queues being equal to groups in each accepted row, so queue g is the one
            // queue of group g. Group 1 gets 0x40000000 here and 0x00400000 in rstat. The
            // device-wide maps join the groups' bits: with two groups tqueue is 0x8000 | 0x4000 =
            // 0xc000.
            EXPECT_EQ(p->gfargrp[g].tstat, 0x80000000u >> g);
            EXPECT_EQ(p->gfargrp[g].rstat, 0x00800000u >> g);
            EXPECT_EQ(p->gfargrp[g].tx_queue, p->tx_queue[g]);
            EXPECT_EQ(p->gfargrp[g].num_rx_queues, 1u);
            EXPECT_EQ(p->rx_queue[g]->grp, &p->gfargrp[g]);
        }
        if (c.groups == 2) {
            // Each group's steering register holds its transmit and receive bits together:
            // 0x80000000 | 0x00800000 for group 0, and both shifted right by one for group 1.
            EXPECT_EQ(r.reg(GFAR_ISRG0), 0x80800000u);
            EXPECT_EQ(r.reg(GFAR_ISRG0 + 4), 0x40400000u);
        }
        // Interrupt names: per line with separate lines, else the device's.
        char want[32];
        if (c.flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            snprintf(want, sizeof want, "%s_g0_er", r.ndev->name);
            EXPECT_STREQ(p->gfargrp[0].irqinfo[GFAR_ER]->name, want);
            // Looks at the last group, so the two-group node proves that the number in the name
            // follows the group (g1), while a one-group node yields g0 again.
            snprintf(want, sizeof want, "%s_g%u_rx", r.ndev->name, c.groups - 1);
            EXPECT_STREQ(p->gfargrp[c.groups - 1].irqinfo[GFAR_RX]->name, want);
        } else {
            EXPECT_STREQ(p->gfargrp[0].irqinfo[GFAR_TX]->name, r.ndev->name);
        }
        // Queue records and ring defaults.
        EXPECT_EQ(p->tx_queue[0]->txic, DEFAULT_TXIC);
        EXPECT_EQ(p->tx_queue[0]->txcoalescing, 1u);
        // The receive record carries its default coalescing value although receive coalescing is
        // off. That is why the set-up test finds DEFAULT_TXIC in the TXIC register but 0 in RXIC.
        EXPECT_EQ(p->rx_queue[0]->rxic, DEFAULT_RXIC);
        EXPECT_EQ(p->rx_queue[0]->rxcoalescing, 0);
        EXPECT_EQ(p->msg_enable, 63u);
    }
}

TEST(GianfarProbe, RefusalsSayWhy)
{
    {
        rig r;
        console_capture cap;
        r.start("ethernet@8c000");
        EXPECT_NE(r.log.find("Invalid # of int groups(3)"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("gianfar_driver: Cannot do alloc_etherdev, aborting"), std::string::npos);
    }
    {
        rig r;
        r.start("ethernet@85000");
        EXPECT_NE(r.log.find("gianfar_driver: Device model property missing, aborting"), std::string::npos)
            << r.log;
    }
}

// Reads the registers as probe leaves them, with no open in between. The terms ORed into the
// expected RCTRL value overlap in bits 0xc0 and come to 0xa77c2, so the value without one feature
// can't be had by subtracting its term.
TEST(GianfarProbe, HardwareSetUpAndDefaultFiler)
{
    rig r;
    r.start("ethernet@80000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    EXPECT_EQ(r.reg(GFAR_ECNTRL), ECNTRL_INIT_SETTINGS);
    EXPECT_EQ(r.reg(GFAR_ATTR), ATTR_SNOOPING | ATTR_BDSTASH | ATTR_BUFSTASH);
    EXPECT_EQ(r.reg(GFAR_ATTRELI), 96u << 16);
    EXPECT_EQ(r.reg(GFAR_FIFO_TX_THR), 0x100u);
    EXPECT_EQ(r.reg(GFAR_FIFO_TX_STARVE), 0x40u);
    EXPECT_EQ(r.reg(GFAR_FIFO_TX_STARVE_SHUTOFF), 0x80u);
    // A set bit masks a carry interrupt. The one clear bit, bit 0, is the same position the
    // statistics test sets in CAR1 to signal a carry of RDRP.
    EXPECT_EQ(r.reg(GFAR_CAM1), 0xfffffffeu);  // RDRP's carry interrupts
    EXPECT_EQ(r.reg(GFAR_CAM2), 0xffffffffu);
    EXPECT_EQ(r.priv->rmon_overflow_imask, IMASK_CARRY);
    EXPECT_EQ(r.reg(GFAR_MACCFG2), MACCFG2_INIT_SETTINGS);
    EXPECT_EQ(r.reg(GFAR_MAXFRM), 9600u);
    EXPECT_EQ(r.reg(GFAR_MRBLR), 1728u);
    EXPECT_EQ(r.reg(GFAR_MINFLR), 64u);
    EXPECT_EQ(r.reg(GFAR_PTV), 4u);
    EXPECT_EQ(r.reg(GFAR_RIR0), RIR0_DEFAULT);
    // Filer, checksums, extended hash, 10 bytes of pad, VLAN extraction,
    // lossless flow control.
    EXPECT_EQ(r.reg(GFAR_RCTRL), 0x10c0u | 0x3c0u | 0x402u | (10u << 16) | 0x20c0u | 0x4000u);
    EXPECT_EQ(r.reg(GFAR_TCTRL), TCTRL_INIT_CSUM | TCTRL_TXSCHED_PRIO);
    // The low part is the receive ring size of 256 that probe also logs, so a different default
    // ring size changes this value too.
    EXPECT_EQ(r.reg(GFAR_RQPRM0), 256u | 0x10000000u);
    EXPECT_EQ(r.reg(GFAR_TXIC), DEFAULT_TXIC);
    EXPECT_EQ(r.reg(GFAR_RXIC), 0u);
    // Station address 02:00:00:00:00:01.
    EXPECT_EQ(r.reg(GFAR_MAC0ADDR1), 0x01000000u);
    // The address is stored last byte first: bytes 5 to 2 fill the first register, giving
    // 0x01000000, and bytes 1 and 0 fill the upper half of the second, giving 0x00020000.
    EXPECT_EQ(r.reg(GFAR_MAC0ADDR1 + 4), 0x00020000u);
    // The same 10 bytes that RCTRL carries from bit 16 upwards. The two must agree, or the driver
    // would look for the frame at a different offset from where the controller puts it.
    EXPECT_EQ(r.priv->padding, 10);
    EXPECT_EQ(r.ndev->needed_headroom, 24);
    // The frame limits less the 14-byte Ethernet header: 9600 - 14 = 9586 here, and 64 - 14 = 50
    // for the minimum.
    EXPECT_EQ(r.ndev->max_mtu, 9586u);
    EXPECT_EQ(r.ndev->min_mtu, 50u);
    EXPECT_EQ(r.ndev->watchdog_timeo, 500);  // before any open starts the watchdog
    // The mask includes transmit VLAN insertion but the expected value doesn't: it starts switched
    // off, yet hw_features below offers it, so a user can turn it on.
    EXPECT_EQ(r.ndev->features & (NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_RXCSUM | NETIF_F_HIGHDMA |
                                  NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_HW_VLAN_CTAG_TX),
              NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_RXCSUM | NETIF_F_HIGHDMA | NETIF_F_HW_VLAN_CTAG_RX);
    constexpr netdev_features_t changeable = NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_RXCSUM |
                                             NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
    EXPECT_EQ(r.ndev->hw_features & changeable, changeable);
    EXPECT_TRUE(r.ndev->priv_flags & IFF_LIVE_ADDR_CHANGE);
    // Default filer: masked entries, 24 cluster entries, accept-all last.
    gfar_ctrl* p = r.priv;
    // Six classes of four entries lie below the final entry: 255 - 24 = 231. Entries 0 to 230 are
    // the masked ones, and the index marks where the used part begins.
    EXPECT_EQ(p->cur_filer_idx, 231u);
    for (unsigned i = 0; i < 231; i++)
        ASSERT_TRUE(p->ftp_rqfcr[i] == 0x60 && p->ftp_rqfpr[i] == 0xffffffff) << i;
    const u32 classes[] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
    // Clusters are laid out downwards from the last entry. Class 0x100 takes entries 251 to 254,
    // and class 0x220, the sixth, takes 231 to 234, which meets cur_filer_idx. The order of
    // classes is therefore part of what is checked.
    unsigned idx = 255;
    for (u32 cls : classes) {
        EXPECT_EQ(p->ftp_rqfcr[idx - 1], 0x200u);
        EXPECT_EQ(p->ftp_rqfcr[idx - 2], 0x60u);
        EXPECT_EQ(p->ftp_rqfcr[idx - 3], 0x281u);
        EXPECT_EQ(p->ftp_rqfpr[idx - 3], cls);
        EXPECT_EQ(p->ftp_rqfcr[idx - 4], 0x80u);
        EXPECT_EQ(p->ftp_rqfpr[idx - 4], cls);
        idx -= 4;
    }
    EXPECT_EQ(p->ftp_rqfcr[255], 0x20u);
    EXPECT_EQ(p->ftp_rqfpr[255], 0xffffffffu);
    // Hash registers: IGADDR0-7 then GADDR0-7.
    EXPECT_EQ(p->hash_width, 9);
    EXPECT_EQ(reinterpret_cast<u8 __iomem*>(p->hash_regs[8]) - p->regs, int(GFAR_GADDR0));
    // Stopped: the halt left the queues off and the MAC disabled.
    EXPECT_EQ(r.reg(GFAR_RQUEUE), 0u);
    EXPECT_EQ(r.reg(GFAR_TQUEUE), 0u);
    // 0x05 is the pair of MACCFG1 bits that open sets and halt clears; the open and halt tests use
    // the same mask.
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & 0x05u, 0u);
}

TEST(GianfarProbe, NodeWithoutAddressGetsARandomLocalOne)
{
    rig r;
    r.start("ethernet@84000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    // In the first octet bit 0x02 marks a locally administered address and bit 0x01 a multicast
    // one. A usable random station address has the first set and the second clear; the other bits
    // vary.
    EXPECT_EQ(r.ndev->dev_addr[0] & 0x03, 0x02);
    EXPECT_EQ(r.ndev->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_NE(r.log.find("Using random MAC address: "), std::string::npos) << r.log;
    EXPECT_EQ(r.priv->hash_width, 8);  // no extended hash
    EXPECT_EQ(r.priv->padding, 0);
}

TEST(GianfarProbe, InterfaceFromEcntrlWithoutPhyMode)
{
    // TBI and reduced mode are read in combination: both together mean RTBI, reduced alone means
    // RGMII, and reduced with the reduced MII bit means RMII. GMII is what remains when none of
    // the bits is set.
    struct {
        u32 ecntrl;
        int want;
    } const cases[] = {
        {ECNTRL_SGMII_MODE, PHY_INTERFACE_MODE_SGMII},
        {ECNTRL_TBI_MODE, PHY_INTERFACE_MODE_TBI},
        {ECNTRL_TBI_MODE | ECNTRL_REDUCED_MODE, PHY_INTERFACE_MODE_RTBI},
        {ECNTRL_REDUCED_MODE, PHY_INTERFACE_MODE_RGMII},
        {ECNTRL_REDUCED_MODE | ECNTRL_REDUCED_MII_MODE, PHY_INTERFACE_MODE_RMII},
        {0, PHY_INTERFACE_MODE_GMII},
    };
    for (const auto& c : cases) {
        rig r;
        r.start("ethernet@81000", c.ecntrl);
        ASSERT_NE(r.priv, nullptr);
        EXPECT_EQ(int(r.priv->interface), c.want) << std::hex << c.ecntrl;
    }
}

TEST(GianfarProbe, WakeUpSupportFromTheNode)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.priv, nullptr);
    EXPECT_EQ(r.priv->wol_supported, GFAR_WOL_MAGIC | GFAR_WOL_FILER_UCAST);
    // Both rigs are alive at once, which works because they sit on different nodes.
    rig t;
    t.start("ethernet@82000");
    ASSERT_NE(t.priv, nullptr);
    EXPECT_EQ(t.priv->wol_supported, 0);
}

struct errata_case {
    // The expected mask is exact. 0x4 (A002) is in each row; 0x1 is erratum 74, 0x2 erratum 76 and
    // 0x8 erratum 12.
    u32 pvr, svr, want;
};

TEST(GianfarErrata, FromTheProcessorAndSystemVersions)
{
    // Pairs of rows that differ only in the low half of svr pin the revision limits. With 0x8031,
    // revision 0x30 still has erratum 76 and 0x31 doesn't, so the limit is inclusive; erratum 12
    // is present at 0x20 but gone by 0x30.
    const errata_case cases[] = {
        {0x80211051, 0x80e40010, 0x4},         // P1020: none beyond A002
        {0x80210030, 0x80310020, 0x4 | 0x8 | 0x2},  // erratum 12, and 76 by revision
        {0x80210030, 0x80390020, 0x4 | 0x8 | 0x2},  // the same with the security engine
        {0x80200020, 0x80e20010, 0x4 | 0x2},   // erratum 76 by family
        {0x80210030, 0x80310030, 0x4 | 0x2},   // revision at most 0x30
        {0x80210030, 0x80310031, 0x4},
        {0x80850010, 0x80b00010, 0x4 | 0x2 | 0x8},
        {0x80850010, 0x80b00020, 0x4 | 0x1 | 0x2},
        {0x80861010, 0x80c00010, 0x4 | 0x1 | 0x2},
        {0x80861010, 0x80d00010, 0x4},
    };
    // The versions are globals shared with the other tests, so they are saved here and restored
    // after the loop. The loop uses EXPECT, which carries on after a failure and so still reaches
    // the restore.
    u32 pvr = host_cpu_pvr, svr = host_cpu_svr;
    for (const errata_case& c : cases) {
        host_cpu_pvr = c.pvr;
        host_cpu_svr = c.svr;
        EXPECT_EQ(gfar_detect_errata(), c.want) << std::hex << c.pvr << " " << c.svr;
    }
    host_cpu_pvr = pvr;
    host_cpu_svr = svr;
}

TEST(GianfarErrata, Erratum74SetsHugeFrameAndLengthCheck)
{
    u32 pvr = host_cpu_pvr, svr = host_cpu_svr;
    // Must be set before the rig starts, because probe detects the errata and programs MACCFG2
    // accordingly. This pair is also a table row above: 0x4 | 0x1 | 0x2 gives the logged 0x7.
    host_cpu_pvr = 0x80861010;
    host_cpu_svr = 0x80c00010;
    {
        rig r;
        r.start("ethernet@81000");
        ASSERT_NE(r.priv, nullptr);
        EXPECT_EQ(r.reg(GFAR_MACCFG2), 0x7235u);
        EXPECT_NE(r.log.find("enabled errata workarounds, flags: 0x7"), std::string::npos) << r.log;
    }
    host_cpu_pvr = pvr;
    host_cpu_svr = svr;
}

// ---- Receive filtering ----------------------------------------------------------

struct hash_entry {
    u8 addr[6];
    // Register index and bit for the 8-bit and the 9-bit hash. Bits count from the top, so bit 0
    // is 0x80000000 and bit 31 is 1. For the 9-bit hash, registers 0 to 7 are IGADDR and 8 to 15
    // are GADDR.
    unsigned reg8, bit8, reg9, bit9;
};

// Each record is twelve hex digits followed by four decimal numbers. Reading stops at the first
// record that doesn't parse, and a file that can't be opened gives an empty table; the caller's
// check for 40 entries catches both.
std::vector<hash_entry> load_hash_table()
{
    std::vector<hash_entry> v;
    std::ifstream in(ORVEK_ETH_FIXTURES "/gfar_hash.txt");
    std::string hex;
    hash_entry e;
    while (in >> hex >> e.reg8 >> e.bit8 >> e.reg9 >> e.bit9) {
        for (int i = 0; i < 6; i++)
            e.addr[i] = u8(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        v.push_back(e);
    }
    return v;
}

// Replaces the device's multicast list with the first n table entries; n must not exceed the
// table's size. It only changes the list, so the caller has to run gfar_set_multi for the
// registers to follow.
void mc_set(net_device* dev, const std::vector<hash_entry>& table, size_t n)
{
    // Straight into the list the filter reads, in order.
    netdev_hw_addr* ha;
    netdev_hw_addr* tmp;
    // The safe form keeps the next entry in tmp, since ha is freed inside the loop.
    list_for_each_entry_safe(ha, tmp, &dev->mc_list.list, list) {
        list_del(&ha->list);
        kfree(ha);
    }
    dev->mc_list.count = 0;
    for (size_t i = 0; i < n; i++) {
        auto* a = static_cast<netdev_hw_addr*>(kzalloc(sizeof(netdev_hw_addr), GFP_KERNEL));
        std::memcpy(a->addr, table[i].addr, 6);
        // Added at the tail because order matters: with the extended hash the first 15 list
        // entries get exact-match slots and only the rest are hashed.
        list_add_tail(&a->list, &dev->mc_list.list);
        dev->mc_list.count++;
    }
}

TEST(GianfarMulticast, ExactMatchThenHashBitsAsZlibCrcGives)
{
    std::vector<hash_entry> table = load_hash_table();
    ASSERT_EQ(table.size(), 40u);
    for (const char* node : {"ethernet@80000", "ethernet@82000"}) {
        rig r;
        r.start(node);
        ASSERT_NE(r.priv, nullptr);
        bool ext = r.priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH;
        // The sizes surround the 15 exact-match slots: 15 just fills them, 16 sends the first
        // address to the hash, and 40 uses the whole table.
        for (size_t n : {0u, 1u, 15u, 16u, 17u, 40u}) {
            SCOPED_TRACE(std::string(node) + " n=" + std::to_string(n));
            mc_set(r.ndev, table, n);
            gfar_set_multi(r.ndev);
            u32 want[16] = {};
            // With the extended hash and n = 17, entries 0 to 14 match exactly and entries 15 and
            // 16 are hashed. Without it exact is 0 and each address goes to the hash.
            size_t exact = ext ? std::min<size_t>(n, 15) : 0;
            for (size_t i = exact; i < n; i++) {
                unsigned reg = ext ? table[i].reg9 : table[i].reg8, bit = ext ? table[i].bit9 : table[i].bit8;
                // ORed in, because several addresses may share a register or even a bit.
                want[reg] |= 0x80000000u >> bit;
            }
            for (unsigned i = 0; i < 8; i++) {
                if (ext) {
                    EXPECT_EQ(r.reg(GFAR_IGADDR0 + 4 * i), want[i]) << "IGADDR" << i;
                    EXPECT_EQ(r.reg(GFAR_GADDR0 + 4 * i), want[8 + i]) << "GADDR" << i;
                } else {
                    EXPECT_EQ(r.reg(GFAR_GADDR0 + 4 * i), want[i]) << "GADDR" << i;
                }
            }
            // Slot 0 holds the station address, so the exact-match slots run from 1 to 15, eight
            // bytes apart, and table entry e - 1 belongs in slot e. The ext test skips the loop
            // for controllers without these slots.
            for (unsigned e = 1; ext && e < 16; e++) {
                u32 w1 = r.reg(GFAR_MAC0ADDR1 + 8 * e), w2 = r.reg(GFAR_MAC0ADDR1 + 8 * e + 4);
                if (e <= exact) {
                    const u8* a = table[e - 1].addr;
                    EXPECT_EQ(w1, u32(a[5]) << 24 | u32(a[4]) << 16 | u32(a[3]) << 8 | a[2]) << e;
                    EXPECT_EQ(w2, u32(a[1]) << 24 | u32(a[0]) << 16) << e;
                } else {
                    // Slots beyond the listed addresses must read zero in both registers, so no
                    // leftover address goes on matching.
                    EXPECT_EQ(w1 | w2, 0u) << e;
                }
            }
        }
        // Frees the entries mc_set allocated before the rig goes away.
        mc_set(r.ndev, table, 0);
    }
}

TEST(GianfarMulticast, AllMulticastAndPromiscuous)
{
    rig r;
    r.start("ethernet@80000");
    ASSERT_NE(r.priv, nullptr);
    // The flags are set directly on the device, so the filter has to be reprogrammed by hand
    // afterwards. The multicast list is empty throughout, which is why the hash returns to 0 once
    // both flags are cleared.
    r.ndev->flags |= IFF_ALLMULTI | IFF_PROMISC;
    gfar_set_multi(r.ndev);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(r.reg(GFAR_IGADDR0 + 4 * i), 0xffffffffu);
        EXPECT_EQ(r.reg(GFAR_GADDR0 + 4 * i), 0xffffffffu);
    }
    EXPECT_TRUE(r.reg(GFAR_RCTRL) & RCTRL_PROM);
    r.ndev->flags &= ~(IFF_ALLMULTI | IFF_PROMISC);
    gfar_set_multi(r.ndev);
    EXPECT_FALSE(r.reg(GFAR_RCTRL) & RCTRL_PROM);
    EXPECT_EQ(r.reg(GFAR_GADDR0), 0u);
}

TEST(GianfarAddress, StationAddressRegisters)
{
    rig r;
    r.start("ethernet@80000");
    ASSERT_NE(r.priv, nullptr);
    const u8 a[6] = {0x00, 0x04, 0x9f, 0x11, 0x22, 0x33};
    gfar_set_mac_for_addr(r.ndev, 3, a);
    // Slot 3 lies 3 * 8 = 24 bytes after slot 0. Bytes 33 22 11 9f go into the first register and
    // 04 00 into the upper half of the second.
    EXPECT_EQ(r.reg(GFAR_MAC0ADDR1 + 24), 0x3322119fu);
    EXPECT_EQ(r.reg(GFAR_MAC0ADDR1 + 28), 0x04000000u);
    sockaddr sa{};
    sa.sa_family = 1;
    std::memcpy(sa.sa_data, a, 6);
    // Address changes are made under the RTNL lock, as the network core does when it calls this
    // operation.
    rtnl_lock();
    EXPECT_EQ(gfar_set_mac_addr(r.ndev, &sa), 0);
    rtnl_unlock();
    EXPECT_EQ(r.reg(GFAR_MAC0ADDR1), 0x3322119fu);
    EXPECT_EQ(std::memcmp(r.ndev->dev_addr, a, 6), 0);
}

// ---- Link changes -------------------------------------------------------------------

struct link_case {
    const char* what;
    int link, speed, duplex;
    u32 maccfg2_if, maccfg2_fd, ecntrl_r100;  // ~0u: left as it was
    bool warns;
};

TEST(GianfarLink, ChangesReachMaccfgAndEcntrl)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.priv, nullptr);
    ASSERT_EQ(r.open(), 0);
    auto* phydev = static_cast<phy_device*>(r.ndev->phydev);
    ASSERT_NE(phydev, nullptr);
    // The fixed link came up at 1000 full.
    EXPECT_EQ(r.priv->oldlink, 1);
    EXPECT_EQ(r.reg(GFAR_MACCFG2) & MACCFG2_IF, MACCFG2_BYTE);
    EXPECT_TRUE(r.reg(GFAR_MACCFG2) & MACCFG2_FULL_DUPLEX);
    EXPECT_TRUE(netif_carrier_ok(r.ndev));
    const link_case cases[] = {
        {"100 half", 1, 100, 0, MACCFG2_NIBBLE, 0, ECNTRL_R100, false},
        {"10 full", 1, 10, 1, MACCFG2_NIBBLE, 1, 0, false},
        {"1000 full", 1, 1000, 1, MACCFG2_BYTE, 1, 0, false},
        {"100 full", 1, 100, 1, MACCFG2_NIBBLE, 1, ECNTRL_R100, false},
        {"2500 full keeps the interface", 1, 2500, 1, MACCFG2_NIBBLE, 1, ECNTRL_R100, true},
        {"10 half", 1, 10, 0, MACCFG2_NIBBLE, 0, 0, false},
    };
    // The rows build on each other and can't be reordered freely: 2500 is not a speed the MAC can
    // be set to, so that row expects the nibble interface and the R100 bit left by the 100 full
    // row before it.
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Renewed for each row, so the warning from the 2500 row isn't found again in the next
        // one.
        console_capture cap;
        phydev->link = c.link;
        phydev->speed = c.speed;
        phydev->duplex = c.duplex;
        adjust_link(r.ndev);
        EXPECT_EQ(r.reg(GFAR_MACCFG2) & MACCFG2_IF, c.maccfg2_if);
        // The full duplex bit has the value 1, so the masked register compares directly with the 0
        // or 1 in the row.
        EXPECT_EQ(r.reg(GFAR_MACCFG2) & MACCFG2_FULL_DUPLEX, c.maccfg2_fd);
        EXPECT_EQ(r.reg(GFAR_ECNTRL) & ECNTRL_R100, c.ecntrl_r100);
        EXPECT_EQ(cap.has("Ack!  Speed (2500) is not 10/100/1000!"), c.warns);
        // The speed is remembered even when it was refused with a warning, so 2500 is what the
        // next change is compared with.
        EXPECT_EQ(r.priv->oldspeed, c.speed);
        EXPECT_EQ(r.priv->oldduplex, c.duplex);
        // The rest of MACCFG2 stays.
        EXPECT_EQ(r.reg(GFAR_MACCFG2) & ~(MACCFG2_IF | MACCFG2_FULL_DUPLEX), MACCFG2_INIT_SETTINGS & ~0x301u);
    }
    // Link down forgets speed and duplex and leaves the MAC alone.
    u32 cfg2 = r.reg(GFAR_MACCFG2);
    phydev->link = 0;
    adjust_link(r.ndev);
    EXPECT_EQ(r.priv->oldlink, 0);
    EXPECT_EQ(r.priv->oldspeed, 0);
    // -1 is neither half (0) nor full (1), so whatever duplex the link returns with counts as a
    // change.
    EXPECT_EQ(r.priv->oldduplex, -1);
    EXPECT_EQ(r.reg(GFAR_MACCFG2), cfg2);
    // While resetting nothing is programmed.
    set_bit(GFAR_RESETTING, &r.priv->state);
    phydev->link = 1;
    phydev->speed = 1000;
    phydev->duplex = 1;
    adjust_link(r.ndev);
    EXPECT_EQ(r.reg(GFAR_MACCFG2), cfg2);
    // The skipped event must not be recorded either. As oldlink is still 0, the same PHY state is
    // seen as a change once the resetting bit is cleared, and the call after it programs 1000
    // full.
    EXPECT_EQ(r.priv->oldlink, 0);
    clear_bit(GFAR_RESETTING, &r.priv->state);
    adjust_link(r.ndev);
    EXPECT_EQ(r.reg(GFAR_MACCFG2) & MACCFG2_IF, MACCFG2_BYTE);
    r.close();
}

TEST(GianfarLink, TransmitPauseKeepsTheLastFreeDescriptor)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.priv, nullptr);
    ASSERT_EQ(r.open(), 0);
    auto* phydev = static_cast<phy_device*>(r.ndev->phydev);
    // Without the autonegotiation option these two settings are forced, whatever the partner
    // offers.
    r.priv->options |= GFAR_OPT_TX_PAUSE | GFAR_OPT_RX_PAUSE;
    phydev->speed = 100;  // a change, so the handler acts
    adjust_link(r.ndev);
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & (MACCFG1_TX_FLOW | MACCFG1_RX_FLOW), MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
    EXPECT_EQ(r.priv->tx_actual_en, 1u);
    gfar_rxq* q = r.priv->rx_queue[0];
    // The pointer names the descriptor before next_to_use, at 8 bytes each: a next_to_use of 255
    // would give base + 254 * 8 = base + 2032. The formula needs next_to_use to be at least 1.
    EXPECT_EQ(r.reg(GFAR_RFBPTR0), u32(q->rx_bd_dma_base + (q->next_to_use - 1) * 8));
    // Half duplex: no pause.
    phydev->duplex = 0;
    adjust_link(r.ndev);
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & (MACCFG1_TX_FLOW | MACCFG1_RX_FLOW), 0u);
    EXPECT_EQ(r.priv->tx_actual_en, 0u);
    // With pause autonegotiation the resolution follows the partner.
    r.priv->options |= GFAR_OPT_PAUSE_AUTONEG;
    // This side advertises symmetric pause and the partner reports it too, which resolves to pause
    // in both directions. Going back to full duplex is needed as well, since half duplex rules
    // pause out.
    __set_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising);
    phydev->duplex = 1;
    phydev->pause = 1;
    phydev->asym_pause = 0;
    adjust_link(r.ndev);
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & (MACCFG1_TX_FLOW | MACCFG1_RX_FLOW), MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
    r.close();
}

// ---- Halt and statistics ------------------------------------------------------------

TEST(GianfarHalt, GracefulStopAndTheErratumA002Way)
{
    rig r;
    r.start("ethernet@80000");
    ASSERT_NE(r.priv, nullptr);
    // Probe halts the controller too, so the check counts from here rather than from zero.
    unsigned before = r.m->graceful_stops;
    // The device was never opened, so the enable bits are set by hand; otherwise their clearing by
    // the halt couldn't be seen.
    gfar_write(r.priv->regs, GFAR_MACCFG1, 0x05);
    gfar_halt(r.priv);
    EXPECT_EQ(r.m->graceful_stops, before + 1);
    EXPECT_EQ(r.reg(GFAR_DMACTRL) & 0x18u, 0x18u);
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & 0x05u, 0u);
    EXPECT_EQ(r.m->imask[0], 0u);
    // The stop never completes, but the internal status says the FIFOs are
    // empty.
    r.m->stop_stuck = true;
    r.m->d1c_equal = true;
    // The first halt left the stop bits 0x18 set. They are cleared, and the MAC is enabled again,
    // so the second halt starts from a running controller.
    gfar_write(r.priv->regs, GFAR_DMACTRL, 0);
    gfar_write(r.priv->regs, GFAR_MACCFG1, 0x05);
    gfar_halt(r.priv);
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & 0x05u, 0u);
    r.m->stop_stuck = false;
}

TEST(GianfarStats, DroppedFramesWithTheirCarries)
{
    rig r;
    r.start("ethernet@80000");
    ASSERT_NE(r.priv, nullptr);
    // Written straight into the model's register array, which is indexed by word, hence the byte
    // offset divided by 4.
    r.m->regs[GFAR_RDRP / 4] = 7;
    r.m->regs[GFAR_CAR1 / 4] = 1;
    rtnl_link_stats64 st{};
    gfar_get_stats64(r.ndev, &st);
    // The drop counter is 16 bits wide, so one carry stands for 65536 frames: 7 + 65536 = 65543.
    EXPECT_EQ(st.rx_missed_errors, 7u + (1u << 16));
    EXPECT_EQ(r.reg(GFAR_CAR1) & 1, 0u);
    // The carry bit was cleared when it was counted, so a second call must not count it again. It
    // also shows that the call overwrites the total in st instead of adding to it.
    gfar_get_stats64(r.ndev, &st);
    EXPECT_EQ(st.rx_missed_errors, 7u + (1u << 16));
    r.priv->rx_queue[0]->rx_packets = 3;
    r.priv->rx_queue[0]->rx_bytes = 300;
    r.priv->tx_queue[0]->tx_packets = 2;
    gfar_get_stats64(r.ndev, &st);
    EXPECT_EQ(st.rx_packets, 3u);
    EXPECT_EQ(st.rx_bytes, 300u);
    EXPECT_EQ(st.tx_packets, 2u);
}

TEST(GianfarIoctl, RefusedWhileDown)
{
    rig r;
    r.start("ethernet@80000");
    ASSERT_NE(r.priv, nullptr);
    ifreq ifr{};
    // The request carries no data pointer either, yet the result is -EINVAL and not the -EFAULT an
    // open device gives: the check for a running device comes first.
    EXPECT_EQ(gfar_ioctl(r.ndev, &ifr, int(SIOCGHWTSTAMP)), -EINVAL);
    EXPECT_EQ(gfar_ioctl(r.ndev, &ifr, int(SIOCSHWTSTAMP)), -EINVAL);
}

}  // namespace
}  // namespace gfartest

namespace gfartest {
namespace {

irqreturn_t busy_handler(int, void*) { return IRQ_RET_HANDLED; }

TEST(GianfarOpen, ATakenLineFailsTheOpenAndReleasesWhatItTook)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.priv, nullptr);
    // Someone else holds the receive line: the error line taken before it
    // is given back, and so is the PHY.
    unsigned rx = r.priv->gfargrp[0].irqinfo[GFAR_RX]->irq;
    // Only its address matters: it identifies this registration, and free_irq must be given the
    // same pointer.
    int cookie;
    ASSERT_EQ(request_irq(rx, busy_handler, 0, "busy", &cookie), 0);
    r.priv->msg_enable |= NETIF_MSG_INTR;  // the message is asked for
    console_capture cap;
    EXPECT_NE(r.open(), 0);
    EXPECT_TRUE(cap.has("Can't get IRQ"));
    EXPECT_EQ(r.ndev->phydev, nullptr);
    free_irq(rx, &cookie);
    // Everything can be had again.
    ASSERT_EQ(r.open(), 0);
    EXPECT_NE(r.ndev->phydev, nullptr);
    // A successful open unmasks the carry interrupts along with the default set, so counter
    // overflows are noticed.
    EXPECT_EQ(r.m->imask[0], IMASK_DEFAULT | IMASK_CARRY);
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & 0x05u, 0x05u);
    // The mask 0xdb is 0xc3 plus the two stop bits 0x18, so this also requires that open has
    // cleared the stop request a halt leaves behind.
    EXPECT_EQ(r.reg(GFAR_DMACTRL) & 0xdbu, 0xc3u);
    r.close();
    EXPECT_EQ(r.ndev->phydev, nullptr);
    EXPECT_TRUE(test_bit(GFAR_DOWN, &r.priv->state));
    EXPECT_EQ(r.reg(GFAR_MACCFG1) & 0x05u, 0u);
}

TEST(GianfarIoctl, TimeStampRequestsNeedTheCallersRecord)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.priv, nullptr);
    ASSERT_EQ(r.open(), 0);
    ifreq ifr{};
    ifr.ifr_data = nullptr;
    EXPECT_EQ(gfar_ioctl(r.ndev, &ifr, int(SIOCSHWTSTAMP)), -EFAULT);
    EXPECT_EQ(gfar_ioctl(r.ndev, &ifr, int(SIOCGHWTSTAMP)), -EFAULT);
    // A request that fails to read the caller's record must leave time stamping as it was, off in
    // both directions.
    EXPECT_EQ(r.priv->hwts_tx_en, 0u);
    EXPECT_EQ(r.priv->hwts_rx_en, 0u);
    r.close();
}

}  // namespace
}  // namespace gfartest
