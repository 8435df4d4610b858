// The eTSEC controller's control side: the platform driver "fsl-gianfar"
// that finds each controller in the device tree (one interrupt group, or
// the queue groups of "fsl,etsec2"), the controller's initialisation, MAC
// reset and graceful halt, open and close with the PHY and the interrupt
// lines, start and stop around the rings of the data path, the link
// handler, receive address filtering, the time-stamping configuration and
// the statistics.
//
// Control operations run under RTNL. Reconfigurations (reset work, ring and
// feature changes) take the controller's resetting bit by spinning on it,
// so that the link handler, which skips while it is set, never programs a
// MAC that is being restarted.
#include <orvek/arch/fsl_soc.h>
#include <orvek/atomic64.h>
#include <orvek/bitops.h>
#include <orvek/crc.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/find.h>
#include <orvek/if.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/net_tstamp.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/mdio.h>
#include <orvek/of_mdio.h>
#include <orvek/of_net.h>
#include <orvek/phy.h>
#include <orvek/pkt_sched.h>
#include <orvek/pm_wakeup.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/workqueue.h>

#include "gianfar.h"

namespace orvek {

namespace {

// Registers for settings that apply to the whole controller are reached through group 0's mapping.
// gfar_of_init maps that group first, so nothing may call this before gfar_parse_group has
// succeeded for it, nor after unmap_group_regs.
u8 __iomem* mac_regs(gfar_ctrl* priv) { return priv->gfargrp[0].regs; }

// Reverses the bit order by swapping nibbles, then bit pairs, then neighbouring bits. For 0x01 the
// three steps give 0x10, 0x40 and 0x80.
u8 bitrev8(u8 b)
{
    b = u8((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = u8((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return u8((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

// Reverses all 32 bits by reversing each byte and exchanging the bytes end for end, so 0x00000001
// becomes 0x80000000. gfar_hash_position uses it on the CRC.
u32 bitrev32(u32 x)
{
    return u32(bitrev8(u8(x))) << 24 | u32(bitrev8(u8(x >> 8))) << 16 | u32(bitrev8(u8(x >> 16))) << 8 |
           bitrev8(u8(x >> 24));
}

// Compares two model strings without regard to ASCII case. The whole string has to match: "TSEC"
// differs from "eTSEC" at the first letter, and where one string is a prefix of the other the last
// comparison sets the terminator against a letter and fails. A null model matches nothing.
bool model_is(const char* model, const char* name)
{
    if (!model)
        return false;
    for (; *model && *name; model++, name++) {
        char a = *model, b = *name;
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return *model == *name;
}

// ---- Probe ------------------------------------------------------------------

void free_tx_queues(gfar_ctrl* priv)
{
    // Also used after an allocation that stopped halfway. The entries not reached are still null,
    // which kfree accepts, and clearing the pointers makes a second call harmless.
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        kfree(priv->tx_queue[i]);
        priv->tx_queue[i] = nullptr;
    }
}

void free_rx_queues(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        kfree(priv->rx_queue[i]);
        priv->rx_queue[i] = nullptr;
    }
}

// Walks all MAXGROUPS slots and not num_grps, because gfar_parse_group raises num_grps last: a
// group that failed after its registers were mapped is not counted yet but still has to be
// unmapped.
void unmap_group_regs(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < MAXGROUPS; i++) {
        if (priv->gfargrp[i].regs)
            iounmap(priv->gfargrp[i].regs);
        priv->gfargrp[i].regs = nullptr;
    }
}

// The interrupt records of both group slots, and the device.
void free_gfar_dev(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < MAXGROUPS; i++) {
        for (unsigned j = 0; j < GFAR_NUM_IRQS; j++) {
            gfar_irq_line* line = priv->gfargrp[i].irqinfo[j];
            if (!line)
                continue;
            // An irq of 0 means that the line was not mapped, as for the second and third line of
            // a FEC, so there is no mapping to dispose of.
            if (line->irq)
                irq_dispose_mapping(line->irq);
            kfree(line);
            priv->gfargrp[i].irqinfo[j] = nullptr;
        }
    }
    // This has to come last. priv is the private area of the net_device, so neither priv nor its
    // arrays may be touched after this call.
    free_netdev(priv->ndev);
}

// Allocates one zeroed record per transmit queue. On failure the records made so far stay in
// priv->tx_queue, and the caller releases them with free_tx_queues.
int gfar_alloc_tx_queues(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        auto* q = static_cast<gfar_txq*>(kzalloc(sizeof(gfar_txq), GFP_KERNEL));
        if (!q)
            return -ENOMEM;
        q->qindex = u16(i);
        q->dev = priv->ndev;
        priv->tx_queue[i] = q;
    }
    return 0;
}

// The receive counterpart of gfar_alloc_tx_queues, with the same rule: a partial result is left
// for the caller, who frees it with free_rx_queues.
int gfar_alloc_rx_queues(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        auto* q = static_cast<gfar_rxq*>(kzalloc(sizeof(gfar_rxq), GFP_KERNEL));
        if (!q)
            return -ENOMEM;
        q->qindex = u16(i);
        q->ndev = priv->ndev;
        priv->rx_queue[i] = q;
    }
    return 0;
}

}  // namespace

// Fills the next free group slot from one device-tree node: interrupt records, register mapping,
// interrupt lines and the queues it serves. The mode, the queue counts and the queue records must
// be set beforehand, since the loops below store pointers in both directions. An error leaves the
// slot partly filled, and gfar_of_init's exit path cleans it up.
int gfar_parse_group(device_node* np, gfar_ctrl* priv, const char* model)
{
    gfar_group* grp = &priv->gfargrp[priv->num_grps];
    for (unsigned i = 0; i < GFAR_NUM_IRQS; i++) {
        grp->irqinfo[i] = static_cast<gfar_irq_line*>(kzalloc(sizeof(gfar_irq_line), GFP_KERNEL));
        if (!grp->irqinfo[i])
            return -ENOMEM;
    }
    grp->regs = static_cast<u8 __iomem*>(of_iomap(np, 0));
    if (!grp->regs)
        return -ENOMEM;
    grp->irqinfo[GFAR_TX]->irq = irq_of_parse_and_map(np, 0);
    // A FEC has its one line; the others have three.
    if (!model_is(model, "FEC")) {
        grp->irqinfo[GFAR_RX]->irq = irq_of_parse_and_map(np, 1);
        grp->irqinfo[GFAR_ER]->irq = irq_of_parse_and_map(np, 2);
        if (!grp->irqinfo[GFAR_TX]->irq || !grp->irqinfo[GFAR_RX]->irq || !grp->irqinfo[GFAR_ER]->irq)
            return -EINVAL;
    }
    grp->priv = priv;
    // Group n takes every other queue starting at n; bit i of the map is
    // queue i once the byte is reversed.
    u8 map = priv->mode == MQ_MG_MODE ? u8(0xaa >> priv->num_grps) : 0xff;
    // In multi-group mode group 0 starts from 0xaa, which reversed is 0x55, hence queues 0, 2, 4
    // and 6. Group 1 starts from 0x55, which becomes 0xaa, hence queues 1, 3, 5 and 7. With two
    // queues each group ends up with one. In single-group mode 0xff gives the group all queues.
    grp->rx_bit_map = grp->tx_bit_map = bitrev8(map);
    unsigned long i;
    // The registers number queues from the most significant end, so queue i is the queue 0 bit
    // shifted right by i. The group's rstat collects the bits that gfar_start writes to restart
    // its rings, while priv->rqueue gathers the enable bits of all groups.
    for_each_set_bit(i, &grp->rx_bit_map, priv->num_rx_queues) {
        if (!grp->rx_queue)
            grp->rx_queue = priv->rx_queue[i];
        grp->num_rx_queues++;
        grp->rstat |= RSTAT_CLEAR_RHALT >> i;
        priv->rqueue |= RQUEUE_EN0_EX0 >> i;
        priv->rx_queue[i]->grp = grp;
    }
    // The same for transmit: tstat holds the group's restart bits and priv->tqueue the enable bits
    // of the controller. grp->tx_queue keeps the lowest-numbered queue of the group.
    for_each_set_bit(i, &grp->tx_bit_map, priv->num_tx_queues) {
        if (!grp->tx_queue)
            grp->tx_queue = priv->tx_queue[i];
        grp->num_tx_queues++;
        grp->tstat |= TSTAT_CLEAR_THALT >> i;
        priv->tqueue |= TQUEUE_EN0 >> i;
        priv->tx_queue[i]->grp = grp;
    }
    // Counted only once the group is complete, so loops over num_grps see finished groups.
    priv->num_grps++;
    return 0;
}

namespace {

// The table is built once by a lambda that starts from a zeroed structure, so operations not
// assigned here stay null.
const net_device_ops gfar_netdev_ops = [] {
    net_device_ops o{};
    o.ndo_open = gfar_enet_open;
    o.ndo_stop = gfar_close;
    o.ndo_start_xmit = gfar_start_xmit;
    o.ndo_set_rx_mode = gfar_set_multi;
    o.ndo_set_mac_address = gfar_set_mac_addr;
    o.ndo_validate_addr = eth_validate_addr;
    o.ndo_eth_ioctl = gfar_ioctl;
    o.ndo_change_mtu = gfar_change_mtu;
    o.ndo_tx_timeout = gfar_timeout;
    o.ndo_get_stats64 = gfar_get_stats64;
    o.ndo_poll_controller = gfar_netpoll;
    o.ndo_set_features = gfar_set_features;
    o.ndo_change_carrier = fixed_phy_change_carrier;
    return o;
}();

void gfar_reset_task(work_struct* work);

}  // namespace

// Derives the workaround flags from the processor and system version registers. GFAR_ERRATA_A002
// is set on all chips, and the others are added for matching version pairs. gfar_stop_done and
// gfar_mac_reset act on the result, so probe has to call this before gfar_hw_init.
u32 gfar_detect_errata()
{
    u32 pvr = fsl_read_pvr(), svr = fsl_read_svr();
    u32 errata = GFAR_ERRATA_A002;
    // Clearing this one bit lets both variants of a chip compare equal: 0x80390020 and 0x80310020
    // both give 0x80310020.
    u32 mod = svr & ~0x00080000u;  // the security-engine variant
    // Only the upper half of the processor version is compared in the first branch, so its low 16
    // bits do not matter there. The other two branches require the full value.
    u32 ver = pvr >> 16;
    if (ver == 0x8020 || ver == 0x8021) {
        if (mod == 0x80310020)
            errata |= GFAR_ERRATA_12;
        if ((svr & 0xfff6ffe0) == 0x80e20000)
            errata |= GFAR_ERRATA_76;
        // Accepts low bytes from 0x00 to 0x30. A system version of 0x80310020 therefore collects
        // both GFAR_ERRATA_12 from the test above and GFAR_ERRATA_76 here.
        if ((mod & 0xffffff00) == 0x80310000 && (svr & 0xff) <= 0x30)
            errata |= GFAR_ERRATA_76;
    } else if (pvr == 0x80850010 && ((svr >> 16) & 0xfff6) == 0x80b0) {
        if ((svr & 0xffe0) == 0)
            errata |= GFAR_ERRATA_76 | GFAR_ERRATA_12;
        else
            errata |= GFAR_ERRATA_74 | GFAR_ERRATA_76;
    } else if (pvr == 0x80861010 && ((svr >> 16) & 0xfff0) == 0x80c0) {
        errata |= GFAR_ERRATA_74 | GFAR_ERRATA_76;
    }
    return errata;
}

namespace {

// Works out the PHY interface from the mode bits found in ECNTRL, for trees that do not state one.
// It has to run before gfar_hw_init, which overwrites that register. The tests go from SGMII
// through TBI to the reduced modes, and with none of these bits set the gigabit flag decides
// between GMII and MII.
phy_interface_t gfar_get_interface(gfar_ctrl* priv)
{
    u32 ecntrl = gfar_read(mac_regs(priv), GFAR_ECNTRL);
    if (ecntrl & ECNTRL_SGMII_MODE)
        return PHY_INTERFACE_MODE_SGMII;
    if (ecntrl & ECNTRL_TBI_MODE)
        return (ecntrl & ECNTRL_REDUCED_MODE) ? PHY_INTERFACE_MODE_RTBI : PHY_INTERFACE_MODE_TBI;
    if (ecntrl & ECNTRL_REDUCED_MODE)
        return (ecntrl & ECNTRL_REDUCED_MII_MODE) ? PHY_INTERFACE_MODE_RMII : PHY_INTERFACE_MODE_RGMII;
    return (priv->device_flags & FSL_GIANFAR_DEV_HAS_GIGABIT) ? PHY_INTERFACE_MODE_GMII
                                                             : PHY_INTERFACE_MODE_MII;
}

// Counts by the same test that gfar_of_init uses when it parses the groups, available children
// named "queue-group", so the checked count equals the number of slots filled later.
unsigned count_queue_groups(device_node* np)
{
    unsigned n = 0;
    device_node* child;
    for_each_available_child_of_node(np, child)
        if (of_node_name_eq(child, "queue-group"))
            n++;
    return n;
}

void gfar_set_mac_address(net_device* dev) { gfar_set_mac_for_addr(dev, 0, dev->dev_addr); }

// Device-tree and record set-up (probe steps 1-10); on failure everything
// taken here is released.
int gfar_of_init(platform_device* ofdev, net_device** pdev)
{
    device_node* np = ofdev->dev.of_node;
    if (!np)
        return -ENODEV;
    unsigned num_grps = 1, num_queues = 1;
    u16 mode = SQ_SG_MODE;
    if (of_device_is_compatible(np, "fsl,etsec2")) {
        mode = MQ_MG_MODE;
        num_grps = count_queue_groups(np);
        // The upper bound protects the gfargrp array, which gfar_parse_group indexes by num_grps
        // without a test of its own.
        if (num_grps == 0 || num_grps > MAXGROUPS) {
            dev_err(&ofdev->dev, "Invalid # of int groups(%d)\n", int(num_grps));
            pr_err("gianfar_driver: Cannot do alloc_etherdev, aborting\n");
            return -EINVAL;
        }
        // One transmit and one receive queue per group.
        num_queues = num_grps;
    }
    net_device* dev = alloc_etherdev_mqs(sizeof(gfar_ctrl), num_queues, num_queues);
    if (!dev)
        return -ENOMEM;
    *pdev = dev;
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    priv->ndev = dev;
    priv->mode = mode;
    priv->num_tx_queues = num_queues;
    netif_set_real_num_rx_queues(dev, num_queues);
    priv->num_rx_queues = num_queues;
    int err = gfar_alloc_tx_queues(priv);
    if (err)
        goto tx_alloc_failed;
    err = gfar_alloc_rx_queues(priv);
    if (err)
        goto rx_alloc_failed;
    {
        const char* model = nullptr;
        err = of_property_read_string(np, "model", &model);
        if (err) {
            pr_err("gianfar_driver: Device model property missing, aborting\n");
            goto rx_alloc_failed;
        }
        gfar_init_classification(priv);
        // The groups are parsed after the queue records exist, because each group links itself
        // into the records of its queues.
        if (mode == MQ_MG_MODE) {
            device_node* child;
            for_each_available_child_of_node(np, child) {
                if (!of_node_name_eq(child, "queue-group"))
                    continue;
                err = gfar_parse_group(child, priv, model);
                if (err) {
                    // The iterator holds a reference on the current child and drops it when it
                    // advances. Leaving the loop early means dropping it here.
                    of_node_put(child);
                    goto err_grp_init;
                }
            }
        } else {
            err = gfar_parse_group(np, priv, model);
            if (err)
                goto err_grp_init;
        }
        priv->regs = priv->gfargrp[0].regs;

        if (of_property_read_bool(np, "bd-stash")) {
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_BD_STASHING;
            priv->options |= GFAR_OPT_BD_STASH;
        }
        u32 v = 0;
        if (!of_property_read_u32(np, "rx-stash-len", &v))
            priv->rx_stash_size = v;
        v = 0;
        if (!of_property_read_u32(np, "rx-stash-idx", &v))
            priv->rx_stash_index = v;
        if (priv->rx_stash_size || priv->rx_stash_index)
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_BUF_STASHING;

        // A nonzero result means that the tree has no usable address. The random one then has its
        // multicast bit cleared and its locally administered bit set in the first byte: 0x35
        // becomes 0x34 and then 0x36.
        if (of_get_ethdev_address(np, dev)) {
            u8 addr[ETH_ALEN];
            get_random_bytes(addr, sizeof addr);
            addr[0] = u8((addr[0] & ~0x01) | 0x02);
            eth_hw_addr_set(dev, addr);
            dev->addr_assign_type = NET_ADDR_RANDOM;
            dev_info(&ofdev->dev, "Using random MAC address: %pM\n", dev->dev_addr);
        }

        // The model string decides the capabilities. A model that matches neither name gets none
        // of these flags and so runs with one interrupt handler per group, as register_grp_irqs
        // shows.
        if (model_is(model, "TSEC"))
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_GIGABIT | FSL_GIANFAR_DEV_HAS_COALESCE |
                                  FSL_GIANFAR_DEV_HAS_RMON | FSL_GIANFAR_DEV_HAS_MULTI_INTR;
        if (model_is(model, "eTSEC"))
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_GIGABIT | FSL_GIANFAR_DEV_HAS_COALESCE |
                                  FSL_GIANFAR_DEV_HAS_RMON | FSL_GIANFAR_DEV_HAS_MULTI_INTR |
                                  FSL_GIANFAR_DEV_HAS_CSUM | FSL_GIANFAR_DEV_HAS_VLAN |
                                  FSL_GIANFAR_DEV_HAS_MAGIC_PACKET | FSL_GIANFAR_DEV_HAS_EXTENDED_HASH |
                                  FSL_GIANFAR_DEV_HAS_TIMER | FSL_GIANFAR_DEV_HAS_RX_FILER;

        int mode_dt = 0;
        // The tree's own statement wins. The register is consulted only when the property cannot
        // be read, and for the gigabit choice that needs the capability flags set just above.
        if (of_get_phy_mode(np, &mode_dt) == 0)
            priv->interface = phy_interface_t(mode_dt);
        else
            priv->interface = gfar_get_interface(priv);

        if (of_property_read_bool(np, "fsl,magic-packet"))
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_MAGIC_PACKET;
        if (of_property_read_bool(np, "fsl,wake-on-filer"))
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER;

        priv->phy_node = of_parse_phandle(np, "phy-handle", 0);
        // Without a PHY, a fixed link in the node itself stands in for one.
        if (!priv->phy_node && of_phy_is_fixed_link(np)) {
            err = of_phy_register_fixed_link(np);
            if (err)
                goto err_grp_init;
            // The extra reference lets the exit paths put phy_node in the same way whether it came
            // from a phandle or is the controller's own node.
            priv->phy_node = of_node_get(np);
        }
        priv->tbi_node = of_parse_phandle(np, "tbi-handle", 0);
    }
    return 0;

// The labels fall through in reverse order of set-up. A failure before any group was parsed enters
// below the unmapping, and a failed transmit allocation enters last, since no receive queue exists
// yet. free_gfar_dev ends each path because it frees priv itself.
err_grp_init:
    unmap_group_regs(priv);
rx_alloc_failed:
    free_rx_queues(priv);
    free_tx_queues(priv);
    free_gfar_dev(priv);
    return err;
tx_alloc_failed:
    free_tx_queues(priv);
    free_gfar_dev(priv);
    return err;
}

// Records where the hash table lies. With the extended hash the individual table comes first and
// the group table second, 16 registers for a 9-bit hash; otherwise the group table alone serves an
// 8-bit hash. Without it the upper eight pointers stay null, which gfar_mac_reset tests for.
void gfar_init_addr_hash_table(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH) {
        priv->hash_width = 9;
        for (unsigned i = 0; i < 8; i++) {
            priv->hash_regs[i] = reinterpret_cast<u32 __iomem*>(regs + GFAR_IGADDR0 + 4 * i);
            priv->hash_regs[8 + i] = reinterpret_cast<u32 __iomem*>(regs + GFAR_GADDR0 + 4 * i);
        }
    } else {
        priv->hash_width = 8;
        for (unsigned i = 0; i < 8; i++)
            priv->hash_regs[i] = reinterpret_cast<u32 __iomem*>(regs + GFAR_GADDR0 + 4 * i);
    }
}

// Each register holds 32 hash bits, so 5 of the hash bits choose the bit and the rest the
// register: a width of 8 gives 8 registers and a width of 9 gives 16.
unsigned hash_reg_count(const gfar_ctrl* priv) { return 1u << (priv->hash_width - 5); }

// Tells the controller which queues raise interrupts in which group. Receive queues are marked
// from the top bit down and transmit queues from bit 23 down. With two groups of one queue, group
// 0 gets 0x80800000 and group 1 gets 0x40400000.
void gfar_write_isrg(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    for (unsigned g = 0; g < priv->num_grps; g++) {
        gfar_group* grp = &priv->gfargrp[g];
        u32 isrg = 0;
        unsigned long i;
        for_each_set_bit(i, &grp->rx_bit_map, priv->num_rx_queues)
            isrg |= 0x80000000u >> i;
        for_each_set_bit(i, &grp->tx_bit_map, priv->num_tx_queues)
            isrg |= 0x00800000u >> i;
        gfar_write(regs, GFAR_ISRG0 + 4 * g, isrg);
    }
}

// Brings the controller into a known state once, at probe. Since it runs gfar_mac_reset, the hash
// register pointers, ring sizes, coalescing values, options and features must all be in place
// before the call.
void gfar_hw_init(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    gfar_halt(priv);
    gfar_mac_reset(priv);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
        for (u32 off = 0; off < GFAR_STATS_BYTES; off += 4)
            gfar_write(regs, GFAR_RMON_BASE + off, 0);
        // All ones in the two mask registers keep the counters' carry events from interrupting,
        // and all ones in the two carry registers clear what is pending. Probe later opens a
        // single bit of CAM1.
        gfar_write(regs, GFAR_CAM1, 0xffffffff);
        gfar_write(regs, GFAR_CAM2, 0xffffffff);
        gfar_write(regs, GFAR_CAR1, 0xffffffff);
        gfar_write(regs, GFAR_CAR2, 0xffffffff);
    }
    gfar_write(regs, GFAR_ECNTRL, ECNTRL_INIT_SETTINGS);
    // The stash length goes in the upper half and the index in the lower: a length of 96 with
    // index 0 gives 0x00600000.
    gfar_write(regs, GFAR_ATTRELI, priv->rx_stash_size << 16 | priv->rx_stash_index);
    u32 attr = ATTR_SNOOPING;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_BD_STASHING)
        attr |= ATTR_BDSTASH;
    if (priv->rx_stash_size)
        attr |= ATTR_BUFSTASH;
    gfar_write(regs, GFAR_ATTR, attr);
    gfar_write(regs, GFAR_FIFO_TX_THR, 0x100);
    gfar_write(regs, GFAR_FIFO_TX_STARVE, 0x40);
    gfar_write(regs, GFAR_FIFO_TX_STARVE_SHUTOFF, 0x80);
    if (priv->num_grps > 1)
        gfar_write_isrg(priv);
}

}  // namespace

// Sets up in a fixed order: tree and records first, then features, ring defaults and options, then
// the hardware, and registration near the end because the interface can be opened from that moment
// on. If gfar_of_init fails it has already released everything, so there is nothing to undo here.
int gfar_probe(platform_device* ofdev)
{
    net_device* dev = nullptr;
    int err = gfar_of_init(ofdev, &dev);
    if (err)
        return err;
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    priv->ndev = dev;
    priv->ofdev = ofdev;
    priv->dev = &ofdev->dev;
    dev->dev.parent = &ofdev->dev;
    INIT_WORK(&priv->reset_task, gfar_reset_task);
    platform_set_drvdata(ofdev, priv);
    priv->errata = gfar_detect_errata();
    if (priv->errata)
        dev_info(&ofdev->dev, "enabled errata workarounds, flags: 0x%x\n", priv->errata);

    dev->base_addr = reinterpret_cast<unsigned long>(priv->gfargrp[0].regs);
    // A transmit queue that makes no progress for five seconds leads the network core to call
    // gfar_timeout.
    dev->watchdog_timeo = 5 * HZ;
    dev->mtu = 1500;
    dev->min_mtu = 50;
    dev->max_mtu = DEFAULT_MAXFRM - ETH_HLEN;
    dev->netdev_ops = &gfar_netdev_ops;
    dev->ethtool_ops = &gfar_ethtool_ops;
    // Every group has separate receive and transmit polling contexts. The transmit one is marked
    // as not available for busy polling.
    for (unsigned i = 0; i < priv->num_grps; i++) {
        netif_napi_add_weight(dev, &priv->gfargrp[i].napi_rx, gfar_poll_rx_sq, GFAR_DEV_WEIGHT);
        netif_napi_add_weight(dev, &priv->gfargrp[i].napi_tx, gfar_poll_tx_sq, 2);
        set_bit(NAPI_STATE_NO_BUSY_POLL, &priv->gfargrp[i].napi_tx.state);
    }

    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_CSUM) {
        dev->hw_features = NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_RXCSUM;
        dev->features |= NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_RXCSUM | NETIF_F_HIGHDMA;
        // The control block takes its offsets from the frame's headers, so
        // a tagged frame is summed as well: VLAN devices keep these.
        dev->vlan_features = NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_RXCSUM | NETIF_F_HIGHDMA;
    }
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_VLAN) {
        dev->hw_features |= NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
        dev->features |= NETIF_F_HW_VLAN_CTAG_RX;
    }
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER) {
        // These 10 bytes are the padding that gfar_mac_reset programs into RCTRL.
        priv->padding = 8 + 2;  // time stamp and alignment
        dev->needed_headroom = GMAC_TXTS_LEN;
    } else if (dev->features & NETIF_F_IP_CSUM) {
        dev->needed_headroom = GMAC_TXTS_LEN;
    }

    gfar_init_addr_hash_table(priv);
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        gfar_txq* q = priv->tx_queue[i];
        q->tx_ring_size = DEFAULT_RING_SIZE;
        q->num_txbdfree = DEFAULT_RING_SIZE;
        q->txcoalescing = 1;
        q->txic = DEFAULT_TXIC;
    }
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        gfar_rxq* q = priv->rx_queue[i];
        q->rx_ring_size = DEFAULT_RING_SIZE;
        q->rxcoalescing = 0;
        q->rxic = DEFAULT_RXIC;
    }
    priv->msg_enable = GFAR_MSG_DEFAULT;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RX_FILER)
        priv->options |= GFAR_OPT_RX_FILER;
    // Priority scheduling is chosen when there is a single transmit queue. With several,
    // gfar_mac_reset programs the weighted scheduler instead.
    if (priv->num_tx_queues == 1)
        priv->options |= GFAR_OPT_PRIO_SCHED;
    // The controller counts as down until startup_gfar clears this bit.
    set_bit(GFAR_DOWN, &priv->state);

    gfar_hw_init(priv);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
        priv->rmon_overflow_imask = IMASK_CARRY;
        u8 __iomem* regs = mac_regs(priv);
        // This must follow gfar_hw_init, which sets all of CAM1. Clearing bit 0 turns 0xffffffff
        // into 0xfffffffe and leaves that one carry free to interrupt; gfar_ints_enable adds the
        // matching IMASK bit from rmon_overflow_imask.
        gfar_write(regs, GFAR_CAM1, gfar_read(regs, GFAR_CAM1) & ~1u);  // RDRP carries interrupt
    }

    netif_carrier_off(dev);
    err = register_netdev(dev);
    // Undoes gfar_of_init by hand: fixed link, node references, mappings and queues, and at the
    // very end the device, whose memory holds priv.
    if (err) {
        pr_err("gianfar_driver: %s: Cannot register net device, aborting\n", dev->name);
        if (of_phy_is_fixed_link(ofdev->dev.of_node))
            of_phy_deregister_fixed_link(ofdev->dev.of_node);
        of_node_put(priv->phy_node);
        of_node_put(priv->tbi_node);
        unmap_group_regs(priv);
        free_rx_queues(priv);
        free_tx_queues(priv);
        platform_set_drvdata(ofdev, nullptr);
        free_gfar_dev(priv);
        return err;
    }

    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET)
        priv->wol_supported |= GFAR_WOL_MAGIC;
    // Waking by filer needs the property in the tree and a receive filer in use. The filer option
    // follows from the model, so the property alone does not enable it.
    if ((priv->device_flags & FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER) && (priv->options & GFAR_OPT_RX_FILER))
        priv->wol_supported |= GFAR_WOL_FILER_UCAST;
    device_set_wakeup_capable(&ofdev->dev, priv->wol_supported != 0);

    // The names are composed after registration, when the device has its final name. Group 1 of
    // eth0 gets "eth0_g1_tx", "eth0_g1_rx" and "eth0_g1_er"; a controller with one line uses the
    // plain device name.
    for (unsigned i = 0; i < priv->num_grps; i++) {
        gfar_group* grp = &priv->gfargrp[i];
        if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            static const char* const suffix[GFAR_NUM_IRQS] = {"_tx", "_rx", "_er"};
            for (unsigned j = 0; j < GFAR_NUM_IRQS; j++)
                snprintf(grp->irqinfo[j]->name, GFAR_INT_NAME_MAX, "%s%s%c%s", dev->name, "_g", char('0' + i),
                         suffix[j]);
        } else {
            strscpy(grp->irqinfo[GFAR_TX]->name, dev->name, GFAR_INT_NAME_MAX);
        }
    }

    gfar_init_filer_table(priv);
    netdev_info(dev, "mac: %pM\n", dev->dev_addr);
    netdev_info(dev, "Running with NAPI enabled\n");
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        netdev_info(dev, "RX BD ring size for Q[%d]: %d\n", int(i), priv->rx_queue[i]->rx_ring_size);
    for (unsigned i = 0; i < priv->num_tx_queues; i++)
        netdev_info(dev, "TX BD ring size for Q[%d]: %d\n", int(i), priv->tx_queue[i]->tx_ring_size);
    return 0;
}

int gfar_remove(platform_device* ofdev)
{
    auto* priv = static_cast<gfar_ctrl*>(platform_get_drvdata(ofdev));
    device_node* np = ofdev->dev.of_node;
    of_node_put(priv->phy_node);
    of_node_put(priv->tbi_node);
    // Unregistering closes an interface that is still up, and gfar_close then uses the registers,
    // rings and interrupt records. They may be released only after this call returns.
    unregister_netdev(priv->ndev);
    if (of_phy_is_fixed_link(np))
        of_phy_deregister_fixed_link(np);
    gfar_free_classification(priv);
    unmap_group_regs(priv);
    free_rx_queues(priv);
    free_tx_queues(priv);
    platform_set_drvdata(ofdev, nullptr);
    free_gfar_dev(priv);
    return 0;
}

// ---- Halt, MAC reset, start and stop ----------------------------------------------

namespace {

// Requires both the receive and the transmit stop event; one of them alone gives false.
bool both_stops_done(u32 ievent) { return (ievent & (IEVENT_GRSC | IEVENT_GTSC)) == (IEVENT_GRSC | IEVENT_GTSC); }

// The graceful stop has ended when both events are there, or the receive
// event alone; under erratum A002 also when the two halves of the internal
// status register agree.
bool gfar_stop_done(gfar_ctrl* priv, u32 ievent)
{
    if (both_stops_done(ievent) || (ievent & IEVENT_GRSC))
        return true;
    if (priv->errata & GFAR_ERRATA_A002) {
        u32 st = gfar_read(mac_regs(priv), GFAR_INTSTAT);
        // Compares bits 7 to 14 of each half. A status of 0x01000100 counts as stopped, while
        // 0x01000000 does not, because its lower half lacks the bit.
        return ((st >> 16) & 0x7f80) == (st & 0x7f80);
    }
    return false;
}

// Acknowledges pending events and masks all sources in each group. Writing ones to IEVENT clears
// it, and gfar_halt relies on that to recognise the events of its own stop request.
void gfar_ints_disable(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_grps && i < MAXGROUPS; i++) {
        gfar_write(priv->gfargrp[i].regs, GFAR_IEVENT, 0xffffffff);
        gfar_write(priv->gfargrp[i].regs, GFAR_IMASK, 0);
    }
}

}  // namespace

// Stops the controller's DMA gracefully and then switches the receiver and transmitter off. The
// queues are disabled first so that no new work starts. The stop request bits stay set in DMACTRL
// until gfar_start clears them.
void gfar_halt(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    gfar_write(regs, GFAR_RQUEUE, 0);
    gfar_write(regs, GFAR_TQUEUE, 0);
    mdelay(10);
    gfar_ints_disable(priv);
    // IEVENT was just cleared, so the events read are those of this stop.
    if (!both_stops_done(gfar_read(regs, GFAR_IEVENT))) {
        gfar_write(regs, GFAR_DMACTRL, gfar_read(regs, GFAR_DMACTRL) | DMACTRL_GRS | DMACTRL_GTS);
        // Polls up to 1000 times for both events and then falls back on the weaker test of
        // gfar_stop_done. If that fails as well, the polling starts again, so the function returns
        // only when one of the tests reports the stop.
        for (;;) {
            u32 ev = 0;
            for (int i = 0; i < 1000; i++) {
                ev = gfar_read(regs, GFAR_IEVENT);
                if (both_stops_done(ev))
                    break;
            }
            if (both_stops_done(ev) || gfar_stop_done(priv, gfar_read(regs, GFAR_IEVENT)))
                break;
        }
    }
    // The enables go off last, after DMA has come to rest, so a frame in progress is not cut off.
    gfar_write(regs, GFAR_MACCFG1, gfar_read(regs, GFAR_MACCFG1) & ~(MACCFG1_RX_EN | MACCFG1_TX_EN));
}

// Loads the interrupt coalescing values. Each register is set to 0 first and gets its value only
// if coalescing is on for the queue, so a disabled queue stays at 0. Multi-group mode has one
// register per queue, 4 bytes apart; otherwise queue 0 speaks for the controller.
void gfar_configure_coalescing(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    if (priv->mode == MQ_MG_MODE) {
        for (unsigned i = 0; i < priv->num_tx_queues; i++) {
            gfar_write(regs, GFAR_TXIC0 + 4 * i, 0);
            if (priv->tx_queue[i]->txcoalescing)
                gfar_write(regs, GFAR_TXIC0 + 4 * i, priv->tx_queue[i]->txic);
        }
        for (unsigned i = 0; i < priv->num_rx_queues; i++) {
            gfar_write(regs, GFAR_RXIC0 + 4 * i, 0);
            if (priv->rx_queue[i]->rxcoalescing)
                gfar_write(regs, GFAR_RXIC0 + 4 * i, priv->rx_queue[i]->rxic);
        }
        return;
    }
    gfar_write(regs, GFAR_TXIC, 0);
    if (priv->tx_queue[0]->txcoalescing)
        gfar_write(regs, GFAR_TXIC, priv->tx_queue[0]->txic);
    gfar_write(regs, GFAR_RXIC, 0);
    if (priv->rx_queue[0]->rxcoalescing)
        gfar_write(regs, GFAR_RXIC, priv->rx_queue[0]->rxic);
}

namespace {


// Zeroes the exact-match entries 1 to 15. Entry 0 is left out because it holds the station
// address.
void gfar_clear_exact_match(net_device* dev)
{
    static const u8 zero[ETH_ALEN] = {};
    for (int idx = 1; idx < 16; idx++)
        gfar_set_mac_for_addr(dev, idx, zero);
}

// Adds one address to the hash table by read, modify and write, so the bits of addresses added
// earlier survive. Bit 0 is the most significant one: position 7 sets 0x01000000. Addresses that
// hash alike share a bit, so the filter can let other groups through.
void gfar_set_hash_for_addr(net_device* dev, const u8* addr)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    unsigned reg, bit;
    gfar_hash_position(addr, priv->hash_width, &reg, &bit);
    u32 __iomem* r = priv->hash_regs[reg];
    out_be32(r, in_be32(r) | (0x80000000u >> bit));
}

}  // namespace

// Splits the top bits of the reversed CRC into a register number and a bit number. For a reversed
// CRC of 0xc7000000 and a width of 8, the top three bits give register 6 and the next five give
// bit 7. With a width of 9, the top four bits give register 12 and the next five bit 14.
void gfar_hash_position(const u8* addr, int width, unsigned* reg, unsigned* bit)
{
    u32 result = bitrev32(crc32_le(0xffffffff, addr, ETH_ALEN));
    *reg = result >> (32 - width + 5);
    *bit = (result >> (32 - width)) & 0x1f;
}

// Resets the MAC and programs everything again from priv and the device's features and flags. It
// leaves the receiver and transmitter disabled and interrupts masked; gfar_start turns them on.
// Anything that must survive a restart has to be kept in those records, not just in a register.
void gfar_mac_reset(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    net_device* ndev = priv->ndev;
    // The reset bit is set and then cleared by software, with a short wait after each write before
    // other registers are touched.
    gfar_write(regs, GFAR_MACCFG1, MACCFG1_SOFT_RESET);
    udelay(3);
    gfar_write(regs, GFAR_MACCFG1, 0);
    udelay(3);

    // Any one of these features sets the flag. It is worked out on each reset because the features
    // and the time-stamping setting can change between two starts.
    priv->uses_rxfcb = (ndev->features & (NETIF_F_RXCSUM | NETIF_F_HW_VLAN_CTAG_RX)) || priv->hwts_rx_en ||
                               (priv->options & GFAR_OPT_RX_FILER)
                           ? 1
                           : 0;
    gfar_write(regs, GFAR_MAXFRM, DEFAULT_MAXFRM);
    gfar_write(regs, GFAR_MRBLR, DEFAULT_RX_BUFFER_SIZE);
    gfar_write(regs, GFAR_MINFLR, DEFAULT_MINFLR);
    u32 maccfg2 = MACCFG2_INIT_SETTINGS;
    if (priv->errata & GFAR_ERRATA_74)
        maccfg2 |= MACCFG2_HUGEFRAME_LENGTHCHECK;
    gfar_write(regs, GFAR_MACCFG2, maccfg2);

    // The upper eight pointers are null on controllers without the extended hash.
    for (unsigned i = 0; i < 16; i++)
        if (priv->hash_regs[i])
            out_be32(priv->hash_regs[i], 0);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH)
        gfar_clear_exact_match(ndev);

    // RCTRL is built up from 0, so a feature switched off since the last reset drops out by
    // itself. Checksums, VLAN extraction, time stamps and the filer each add the parser bits as
    // well, so the order of the tests does not matter.
    u32 rctrl = 0;
    if (priv->options & GFAR_OPT_RX_FILER) {
        gfar_write(regs, GFAR_RIR0, RIR0_DEFAULT);
        rctrl |= RCTRL_FILREN | RCTRL_PRSDEP_INIT;
    }
    if (ndev->flags & IFF_PROMISC)
        rctrl |= RCTRL_PROM;
    if (ndev->features & NETIF_F_RXCSUM)
        rctrl |= RCTRL_CHECKSUMMING | RCTRL_PRSDEP_INIT;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH)
        rctrl |= RCTRL_EMEN | RCTRL_GHTX;
    // The padding goes in from bit 16 up: 10 bytes give 0x000a0000 before the mask is applied.
    if (priv->padding)
        rctrl |= (u32(priv->padding) << 16) & RCTRL_PAL_MASK;
    if (priv->hwts_rx_en)
        rctrl |= RCTRL_TS_ENABLE | RCTRL_PRSDEP_INIT;
    if (ndev->features & NETIF_F_HW_VLAN_CTAG_RX)
        rctrl |= RCTRL_VLEX | RCTRL_PRSDEP_INIT;
    gfar_write(regs, GFAR_RCTRL, rctrl);
    // RCTRL_LFC is added in a second write, after each ring's size and threshold and the pause
    // time are in place, so that flow control does not start with stale parameters.
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        gfar_write(regs, GFAR_RQPRM0 + 4 * i, priv->rx_queue[i]->rx_ring_size | RQPRM_DEFAULT_THRESHOLD);
    gfar_write(regs, GFAR_PTV, 4);
    gfar_write(regs, GFAR_RCTRL, rctrl | RCTRL_LFC);

    u32 tctrl = 0;
    if (ndev->features & NETIF_F_IP_CSUM)
        tctrl |= TCTRL_INIT_CSUM;
    if (priv->options & GFAR_OPT_PRIO_SCHED) {
        tctrl |= TCTRL_TXSCHED_PRIO;
    } else {
        // The weights matter to the weighted scheduler alone, so they are written in this branch
        // only.
        gfar_write(regs, GFAR_TR03WT, DEFAULT_WRRS_WEIGHT);
        gfar_write(regs, GFAR_TR47WT, DEFAULT_WRRS_WEIGHT);
        tctrl |= TCTRL_TXSCHED_WRRS;
    }
    if (ndev->features & NETIF_F_HW_VLAN_CTAG_TX)
        tctrl |= TCTRL_VLINS;
    gfar_write(regs, GFAR_TCTRL, tctrl);

    gfar_set_mac_address(ndev);
    // gfar_set_multi reads RCTRL back and changes its promiscuous bit, so it has to follow the
    // writes to RCTRL above. It also refills the address filters that were cleared earlier in this
    // function.
    gfar_set_multi(ndev);
    gfar_ints_disable(priv);
    gfar_configure_coalescing(priv);
}

namespace {

void gfar_ints_enable(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_grps; i++)
        gfar_write(priv->gfargrp[i].regs, GFAR_IMASK, IMASK_DEFAULT | priv->rmon_overflow_imask);
}

// Sets the controller going after gfar_mac_reset and the allocation of the rings. Queues and DMA
// are prepared first, the receiver and transmitter are enabled after them, and interrupts are
// unmasked last.
void gfar_start(gfar_ctrl* priv)
{
    u8 __iomem* regs = mac_regs(priv);
    gfar_write(regs, GFAR_RQUEUE, priv->rqueue);
    gfar_write(regs, GFAR_TQUEUE, priv->tqueue);
    u32 dmactrl = gfar_read(regs, GFAR_DMACTRL) | DMACTRL_INIT_SETTINGS;
    gfar_write(regs, GFAR_DMACTRL, dmactrl);
    // Clearing the two stop requests releases the DMA engine that gfar_halt had stopped.
    gfar_write(regs, GFAR_DMACTRL, dmactrl & ~(DMACTRL_GRS | DMACTRL_GTS));
    for (unsigned i = 0; i < priv->num_grps; i++) {
        // tstat and rstat were collected by gfar_parse_group and hold one bit for each queue of
        // the group. Writing them clears the halt condition of those rings.
        gfar_write(priv->gfargrp[i].regs, GFAR_TSTAT, priv->gfargrp[i].tstat);
        gfar_write(priv->gfargrp[i].regs, GFAR_RSTAT, priv->gfargrp[i].rstat);
    }
    gfar_write(regs, GFAR_MACCFG1, gfar_read(regs, GFAR_MACCFG1) | MACCFG1_RX_EN | MACCFG1_TX_EN);
    gfar_ints_enable(priv);
    // The watchdog counts from now (no transmit lock is held here, so the
    // conditional update would not write).
    for (unsigned i = 0; i < priv->ndev->num_tx_queues; i++)
        WRITE_ONCE(netdev_get_tx_queue(priv->ndev, i)->trans_start, jiffies);
}

// napi_disable waits for a poll that is running, so after this no poll touches the rings. The
// calls must pair with enable_napi, and the function may sleep.
void disable_napi(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_grps; i++) {
        napi_disable(&priv->gfargrp[i].napi_rx);
        napi_disable(&priv->gfargrp[i].napi_tx);
    }
}

void enable_napi(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_grps; i++) {
        napi_enable(&priv->gfargrp[i].napi_rx);
        napi_enable(&priv->gfargrp[i].napi_tx);
    }
}

// Runs the restart in process context on behalf of gfar_timeout. gfar_close waits for this work to
// finish, so it must not wait for a lock that the caller of gfar_close holds.
void gfar_reset_task(work_struct* work)
{
    gfar_ctrl* priv = container_of(work, gfar_ctrl, reset_task);
    reset_gfar(priv->ndev);
}

}  // namespace

// Not recursive: a caller that already holds the bit would spin here for good. reset_gfar takes
// the bit itself and must therefore be called without it, whereas stop_gfar and startup_gfar leave
// it to their callers.
void gfar_lock_resetting(gfar_ctrl* priv)
{
    while (test_and_set_bit(GFAR_RESETTING, &priv->state))
        barrier();
}

void gfar_unlock_resetting(gfar_ctrl* priv) { clear_bit(GFAR_RESETTING, &priv->state); }

// Resets the MAC, allocates the rings and starts traffic. If the allocation fails, it returns with
// GFAR_DOWN still set and the MAC disabled.
int startup_gfar(net_device* ndev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(ndev));
    gfar_mac_reset(priv);
    int err = gfar_alloc_skb_resources(ndev);
    if (err)
        return err;
    clear_bit(GFAR_DOWN, &priv->state);
    gfar_start(priv);
    // The MAC reset wiped the link settings in the registers. Forgetting the old link state makes
    // the next adjust_link call see a change and program speed, duplex and pause again.
    priv->oldlink = 0;
    priv->oldspeed = 0;
    priv->oldduplex = -1;
    if (ndev->phydev)
        phy_start(static_cast<phy_device*>(ndev->phydev));
    enable_napi(priv);
    netif_tx_wake_all_queues(ndev);
    return 0;
}

// Takes the data path down from the top: no new transmits, no polls, then the hardware. The
// buffers are freed last, because until gfar_halt has returned the controller may still read or
// write them.
void stop_gfar(net_device* dev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    netif_tx_stop_all_queues(dev);
    set_bit(GFAR_DOWN, &priv->state);
    disable_napi(priv);
    gfar_halt(priv);
    if (dev->phydev)
        phy_stop(static_cast<phy_device*>(dev->phydev));
    free_skb_resources(priv);
}

void reset_gfar(net_device* ndev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(ndev));
    gfar_lock_resetting(priv);
    stop_gfar(ndev);
    startup_gfar(ndev);
    gfar_unlock_resetting(priv);
}

// ---- Open and close -------------------------------------------------------------

namespace {

// The cookie given to free_irq has to be the one used in register_grp_irqs, the group itself. The
// flag tested is also the same, so the lines freed are those requested.
void free_grp_irqs(gfar_group* grp)
{
    gfar_ctrl* priv = grp->priv;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
        free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
        free_irq(grp->irqinfo[GFAR_RX]->irq, grp);
        free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
    } else {
        free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
    }
}

// Requests the error, transmit and receive lines, or a single shared handler on the first line. On
// failure it releases the lines it obtained, so the caller need not clean up this group.
int register_grp_irqs(gfar_group* grp)
{
    gfar_ctrl* priv = grp->priv;
    net_device* dev = priv->ndev;
    int err;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
        gfar_irq_line* er = grp->irqinfo[GFAR_ER];
        gfar_irq_line* tx = grp->irqinfo[GFAR_TX];
        gfar_irq_line* rx = grp->irqinfo[GFAR_RX];
        err = request_irq(er->irq, gfar_error, 0, er->name, grp);
        if (err) {
            if (priv->msg_enable & NETIF_MSG_INTR)
                netdev_err(dev, "Can't get IRQ %d\n", er->irq);
            return err;
        }
        enable_irq_wake(er->irq);
        err = request_irq(tx->irq, gfar_transmit, 0, tx->name, grp);
        if (err) {
            if (priv->msg_enable & NETIF_MSG_INTR)
                netdev_err(dev, "Can't get IRQ %d\n", tx->irq);
            free_irq(er->irq, grp);
            return err;
        }
        err = request_irq(rx->irq, gfar_receive, 0, rx->name, grp);
        if (err) {
            if (priv->msg_enable & NETIF_MSG_INTR)
                netdev_err(dev, "Can't get IRQ %d\n", rx->irq);
            free_irq(tx->irq, grp);
            free_irq(er->irq, grp);
            return err;
        }
        enable_irq_wake(rx->irq);
        return 0;
    }
    gfar_irq_line* line = grp->irqinfo[GFAR_TX];
    err = request_irq(line->irq, gfar_interrupt, 0, line->name, grp);
    if (err) {
        if (priv->msg_enable & NETIF_MSG_INTR)
            netdev_err(dev, "Can't get IRQ %d\n", line->irq);
        return err;
    }
    enable_irq_wake(line->irq);
    return 0;
}

int gfar_request_irq(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_grps; i++) {
        int err = register_grp_irqs(&priv->gfargrp[i]);
        if (err) {
            // The failing group has already undone itself, so only the groups before it are
            // released.
            for (unsigned j = 0; j < i; j++)
                free_grp_irqs(&priv->gfargrp[j]);
            return err;
        }
    }
    return 0;
}

void gfar_free_irq(gfar_ctrl* priv)
{
    for (unsigned i = 0; i < priv->num_grps; i++)
        free_grp_irqs(&priv->gfargrp[i]);
}

// Sets up the SerDes of an SGMII link through the TBI PHY, unless its link
// is already up.
void gfar_configure_serdes(net_device* dev)
{
    // The TBI PHY is looked up by its node. The lookup takes a reference on the device, which is
    // dropped at the end whether or not the registers were written.
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    if (!priv->tbi_node) {
        dev_warn(&dev->dev, "error: SGMII mode requires that the device tree specify a tbi-handle\n");
        return;
    }
    phy_device* tbiphy = of_phy_find_device(priv->tbi_node);
    if (!tbiphy) {
        dev_err(&dev->dev, "error: Could not get TBI device\n");
        return;
    }
    if (!(phy_read(tbiphy, MII_BMSR) & BMSR_LSTATUS)) {
        phy_write(tbiphy, 17, 0x0020);   // single clock
        phy_write(tbiphy, MII_ADVERTISE, 0x01a0);  // 1000BASE-X full duplex, both pauses
        phy_write(tbiphy, MII_BMCR, 0x1340);  // autonegotiation on and restarted, 1000 full
    }
    put_device(&tbiphy->mdio.dev);
}

// Connects the PHY, with adjust_link as its link handler, and limits it to what the MAC can do. It
// runs on each open, before the interrupts are requested, because startup_gfar starts the PHY that
// is attached here.
int init_phy(net_device* dev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    unsigned long mask[PHY_LINKMODE_WORDS] = {};
    const int modes[] = {ETHTOOL_LINK_MODE_10baseT_Half_BIT, ETHTOOL_LINK_MODE_10baseT_Full_BIT,
                         ETHTOOL_LINK_MODE_100baseT_Half_BIT, ETHTOOL_LINK_MODE_100baseT_Full_BIT,
                         ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_MII_BIT};
    for (int m : modes)
        __set_bit(unsigned(m), mask);
    // Half duplex at 1000 Mbit/s is not in the mask, so a gigabit controller offers that speed in
    // full duplex only.
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_GIGABIT)
        __set_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, mask);
    priv->oldlink = 0;
    priv->oldspeed = 0;
    priv->oldduplex = -1;
    phy_device* phydev = of_phy_connect(dev, priv->phy_node, adjust_link, 0, priv->interface);
    if (!phydev) {
        dev_err(&dev->dev, "could not attach to PHY\n");
        return -ENODEV;
    }
    if (priv->interface == PHY_INTERFACE_MODE_SGMII)
        gfar_configure_serdes(dev);
    // A mode stays when both the PHY and the mask have it, and what remains is also what gets
    // advertised. Pause support is added after this step because the mask has no pause bits and
    // would remove them.
    for (unsigned w = 0; w < PHY_LINKMODE_WORDS; w++) {
        phydev->supported[w] &= mask[w];
        phydev->advertising[w] = phydev->supported[w];
    }
    phy_support_asym_pause(phydev);
    // Energy-efficient Ethernet is not advertised.
    for (unsigned w = 0; w < PHY_LINKMODE_WORDS; w++)
        phydev->advertising_eee[w] = 0;
    phydev->eee_enabled = false;
    return 0;
}

}  // namespace

int gfar_enet_open(net_device* dev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    int err = init_phy(dev);
    if (err)
        return err;
    // A failed open leaves the PHY free for the next one.
    err = gfar_request_irq(priv);
    if (err)
        goto err_phy;
    // The handlers are in place by now, since startup_gfar unmasks the interrupts.
    err = startup_gfar(dev);
    if (err)
        goto err_irq;
    return 0;

err_irq:
    gfar_free_irq(priv);
err_phy:
    phy_disconnect(static_cast<phy_device*>(dev->phydev));
    return err;
}

int gfar_close(net_device* dev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    // A reset that is still queued or running has to end first; otherwise it could start the rings
    // again after stop_gfar has freed them.
    cancel_work_sync(&priv->reset_task);
    stop_gfar(dev);
    if (dev->phydev)
        phy_disconnect(static_cast<phy_device*>(dev->phydev));
    // The lines are given back after stop_gfar has masked the sources and freed the rings.
    gfar_free_irq(priv);
    return 0;
}

// ---- Addresses, filtering and the link -------------------------------------------

void gfar_set_mac_for_addr(net_device* dev, int num, const u8* addr)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    u8 __iomem* regs = mac_regs(priv);
    u32 tempval = u32(addr[5]) << 24 | u32(addr[4]) << 16 | u32(addr[3]) << 8 | addr[2];
    gfar_write(regs, GFAR_MAC0ADDR1 + 8 * u32(num), tempval);
    tempval = u32(addr[1]) << 24 | u32(addr[0]) << 16;
    gfar_write(regs, GFAR_MAC0ADDR1 + 8 * u32(num) + 4, tempval);
}

int gfar_set_mac_addr(net_device* dev, void* p)
{
    // eth_mac_addr checks the new address and stores it in the device, so an address it refuses
    // does not reach the hardware.
    int ret = eth_mac_addr(dev, p);
    if (ret)
        return ret;
    gfar_set_mac_for_addr(dev, 0, dev->dev_addr);
    return 0;
}

// Programs promiscuous mode and the multicast filters from the device's flags and address list.
// gfar_mac_reset calls it too, so it must work while the MAC is stopped.
void gfar_set_multi(net_device* dev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    u8 __iomem* regs = mac_regs(priv);
    u32 rctrl = gfar_read(regs, GFAR_RCTRL);
    if (dev->flags & IFF_PROMISC)
        rctrl |= RCTRL_PROM;
    else
        rctrl &= ~RCTRL_PROM;
    gfar_write(regs, GFAR_RCTRL, rctrl);

    unsigned n = hash_reg_count(priv);
    if (dev->flags & IFF_ALLMULTI) {
        // With all hash bits set every multicast address matches, so the list need not be looked
        // at.
        for (unsigned i = 0; i < n; i++)
            out_be32(priv->hash_regs[i], 0xffffffff);
        return;
    }
    for (unsigned i = 0; i < n; i++)
        out_be32(priv->hash_regs[i], 0);
    // Entries 1 to 15 take the first fifteen addresses exactly and the hash takes the rest: of 17
    // addresses, 15 are matched exactly and 2 are hashed. Without the extended hash em_num stays
    // 0, so the first comparison, 1 <= 0, already sends each address to the hash.
    int idx = 1, em_num = 0;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH) {
        em_num = 15;
        gfar_clear_exact_match(dev);
    }
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &dev->mc_list.list, list) {
        if (idx <= em_num) {
            gfar_set_mac_for_addr(dev, idx, ha->addr);
            idx++;
        } else {
            gfar_set_hash_for_addr(dev, ha->addr);
        }
    }
}

namespace {

// The MACCFG1 pause bits for the link just resolved.
u32 gfar_get_flowctrl_cfg(gfar_ctrl* priv, phy_device* phydev)
{
    u32 val = 0;
    // Pause frames are defined for full-duplex links only.
    if (!phydev->duplex)
        return 0;
    // With pause negotiation off, the user's transmit and receive settings apply as they are.
    // Otherwise our advertisement and the partner's two pause bits are resolved together: if both
    // sides announce symmetric pause, both directions are enabled.
    if (!(priv->options & GFAR_OPT_PAUSE_AUTONEG)) {
        if (priv->options & GFAR_OPT_TX_PAUSE)
            val |= MACCFG1_TX_FLOW;
        if (priv->options & GFAR_OPT_RX_PAUSE)
            val |= MACCFG1_RX_FLOW;
        return val;
    }
    bool tx = false, rx = false;
    unsigned long partner[PHY_LINKMODE_WORDS] = {};
    if (phydev->pause)
        __set_bit(ETHTOOL_LINK_MODE_Pause_BIT, partner);
    if (phydev->asym_pause)
        __set_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, partner);
    linkmode_resolve_pause(phydev->advertising, partner, &tx, &rx);
    if (tx)
        val |= MACCFG1_TX_FLOW;
    if (rx)
        val |= MACCFG1_RX_FLOW;
    return val;
}

// Copies the PHY's resolved link into the MAC registers, or forgets the old values when the link
// goes down. The registers are read once, changed in local variables and written back together at
// the end.
void gfar_update_link_state(gfar_ctrl* priv, phy_device* phydev)
{
    u8 __iomem* regs = mac_regs(priv);
    if (phydev->link) {
        u32 tempval1 = gfar_read(regs, GFAR_MACCFG1);
        u32 tempval = gfar_read(regs, GFAR_MACCFG2);
        u32 ecntrl = gfar_read(regs, GFAR_ECNTRL);
        u32 tx_flow_oldval = tempval1 & MACCFG1_TX_FLOW;
        if (phydev->duplex != priv->oldduplex) {
            if (!phydev->duplex)
                tempval &= ~MACCFG2_FULL_DUPLEX;
            else
                tempval |= MACCFG2_FULL_DUPLEX;
            priv->oldduplex = phydev->duplex;
        }
        if (phydev->speed != priv->oldspeed) {
            switch (phydev->speed) {
            case 1000:
                // 1000 Mbit/s uses the byte-wide interface, the two lower speeds the nibble-wide
                // one. ECNTRL_R100 tells those two apart: set for 100, cleared for 10.
                tempval = (tempval & ~MACCFG2_IF) | MACCFG2_BYTE;
                ecntrl &= ~ECNTRL_R100;
                break;
            case 100:
            case 10:
                tempval = (tempval & ~MACCFG2_IF) | MACCFG2_NIBBLE;
                if (phydev->speed == 100)
                    ecntrl |= ECNTRL_R100;
                else
                    ecntrl &= ~ECNTRL_R100;
                break;
            default:
                if (priv->msg_enable & NETIF_MSG_LINK)
                    netdev_warn(priv->ndev, "Ack!  Speed (%d) is not 10/100/1000!\n", phydev->speed);
                break;
            }
            // Stored for an unknown speed too, so the same speed does not cause the warning again
            // while the link stays up.
            priv->oldspeed = phydev->speed;
        }
        tempval1 &= ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
        tempval1 |= gfar_get_flowctrl_cfg(priv, phydev);
        // Transmit pause needs the last free receive descriptor of each ring.
        u32 tx_flow = tempval1 & MACCFG1_TX_FLOW;
        if (tx_flow != tx_flow_oldval) {
            if (tx_flow) {
                for (unsigned i = 0; i < priv->num_rx_queues; i++) {
                    gfar_rxq* rxq = priv->rx_queue[i];
                    // A ring without its pointer register or its descriptors has nothing to
                    // announce and is skipped.
                    if (!rxq->rfbptr || !rxq->rx_bd_base)
                        continue;
                    // The last free descriptor is the one before next_to_use, with a wrap at the
                    // start: in a ring of 256, a next_to_use of 5 gives 4 and a next_to_use of 0
                    // gives 255.
                    unsigned last = rxq->next_to_use ? rxq->next_to_use - 1u : rxq->rx_ring_size - 1u;
                    out_be32(rxq->rfbptr, u32(rxq->rx_bd_dma_base + last * sizeof(gfar_bd)));
                }
                priv->tx_actual_en = 1;
            } else {
                priv->tx_actual_en = 0;
            }
        }
        gfar_write(regs, GFAR_MACCFG1, tempval1);
        gfar_write(regs, GFAR_MACCFG2, tempval);
        gfar_write(regs, GFAR_ECNTRL, ecntrl);
        if (!priv->oldlink)
            priv->oldlink = 1;
    } else if (priv->oldlink) {
        // With these values the next link-up counts as a change in speed and duplex, whatever the
        // new link is.
        priv->oldlink = 0;
        priv->oldspeed = 0;
        priv->oldduplex = -1;
    }
    if (priv->msg_enable & NETIF_MSG_LINK)
        phy_print_status(phydev);
}

}  // namespace

void adjust_link(net_device* dev)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (!phydev)
        return;
    // Speed and duplex are compared only while the link is up. When a restart is in progress the
    // old values are left alone, so the difference is still there for the next call after it.
    if (int(phydev->link) != priv->oldlink ||
        (phydev->link && (phydev->duplex != priv->oldduplex || phydev->speed != priv->oldspeed))) {
        if (!test_bit(GFAR_RESETTING, &priv->state))
            gfar_update_link_state(priv, phydev);
    }
}

// ---- Device operations ----------------------------------------------------------

namespace {

// Takes the user's time-stamping request, applies it and returns the setting actually in force.
// Changing the receive side restarts the controller, because gfar_mac_reset is what programs the
// stamping bit in RCTRL; the transmit side is just a flag here.
int gfar_hwtstamp_set(net_device* netdev, ifreq* ifr)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(netdev));
    hwtstamp_config config;
    if (copy_from_user(&config, ifr->ifr_data, sizeof config))
        return -EFAULT;
    switch (config.tx_type) {
    case 0: priv->hwts_tx_en = 0; break;
    case 1:
        if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER))
            return -ERANGE;
        priv->hwts_tx_en = 1;
        break;
    default: return -ERANGE;
    }
    if (config.rx_filter == 0) {
        if (priv->hwts_rx_en) {
            priv->hwts_rx_en = 0;
            reset_gfar(netdev);
        }
    } else {
        if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER))
            return -ERANGE;
        // The restart is skipped when receive stamping is already on, so repeating a request does
        // not disturb traffic.
        if (!priv->hwts_rx_en) {
            priv->hwts_rx_en = 1;
            reset_gfar(netdev);
        }
        // The hardware cannot narrow the choice, so any nonzero filter is widened and the caller
        // reads the wider value back.
        config.rx_filter = 1;  // every frame
    }
    return copy_to_user(ifr->ifr_data, &config, sizeof config) ? -EFAULT : 0;
}

int gfar_hwtstamp_get(net_device* netdev, ifreq* ifr)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(netdev));
    hwtstamp_config config;
    // The structure starts uninitialised and is copied to the user as a whole, so its fields are
    // filled in first.
    config.flags = 0;
    config.tx_type = priv->hwts_tx_en ? 1 : 0;
    config.rx_filter = priv->hwts_rx_en ? 1 : 0;
    return copy_to_user(ifr->ifr_data, &config, sizeof config) ? -EFAULT : 0;
}

}  // namespace

int gfar_ioctl(net_device* dev, ifreq* rq, int cmd)
{
    if (!netif_running(dev))
        return -EINVAL;
    // The time-stamping requests are answered before the PHY is looked at, so they work without
    // one; the remaining requests go to the PHY layer.
    if (unsigned(cmd) == SIOCSHWTSTAMP)
        return gfar_hwtstamp_set(dev, rq);
    if (unsigned(cmd) == SIOCGHWTSTAMP)
        return gfar_hwtstamp_get(dev, rq);
    if (!dev->phydev)
        return -ENODEV;
    return phy_mii_ioctl(static_cast<phy_device*>(dev->phydev), rq, cmd);
}

int gfar_change_mtu(net_device* dev, int new_mtu)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    // Holding the resetting bit across both halves keeps the link handler away from the stopped
    // MAC. If the interface is down, only the new value is stored.
    gfar_lock_resetting(priv);
    if (dev->flags & IFF_UP)
        stop_gfar(dev);
    dev->mtu = unsigned(new_mtu);
    if (dev->flags & IFF_UP)
        startup_gfar(dev);
    gfar_unlock_resetting(priv);
    return 0;
}

void gfar_timeout(net_device* dev, unsigned int)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    dev->stats.tx_errors++;
    // The watchdog calls this in a context that must not sleep, while a restart waits for polls
    // and the PHY. The work item does the restart later.
    schedule_work(&priv->reset_task);
}

int gfar_set_features(net_device* dev, netdev_features_t features)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    netdev_features_t changed = dev->features ^ features;
    // Only these three features are reflected in RCTRL and TCTRL here; a change to others needs no
    // restart.
    if (!(changed & (NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_RXCSUM)))
        return 0;
    gfar_lock_resetting(priv);
    // Stored before the restart because gfar_mac_reset reads dev->features to build the control
    // registers. When the interface is down, a reset of the MAC is enough.
    dev->features = features;
    if (dev->flags & IFF_UP) {
        stop_gfar(dev);
        startup_gfar(dev);
    } else {
        gfar_mac_reset(priv);
    }
    gfar_unlock_resetting(priv);
    return 0;
}

void gfar_get_stats64(net_device* dev, rtnl_link_stats64* stats)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    // The device's own counters, such as tx_errors from gfar_timeout, form the base, and the queue
    // counters are added to them.
    netdev_stats_to_stats64(stats, &dev->stats);
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        stats->rx_packets += priv->rx_queue[i]->rx_packets;
        stats->rx_bytes += priv->rx_queue[i]->rx_bytes;
        stats->rx_dropped += priv->rx_queue[i]->rx_dropped;
    }
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        stats->tx_bytes += priv->tx_queue[i]->tx_bytes;
        stats->tx_packets += priv->tx_queue[i]->tx_packets;
    }
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
        u8 __iomem* regs = mac_regs(priv);
        // Interrupts stay off on this CPU to the end of the block, so no handler here can come
        // between the carry test and the update of rdrp_carries.
        irq_save_guard guard;
        u32 car = gfar_read(regs, GFAR_CAR1) & 1;
        u32 rdrp, car_before;
        // The counter may wrap between the reads. The loop repeats until the carry bit is the same
        // before and after the counter is read, so both belong to the same side of a wrap.
        do {
            car_before = car;
            rdrp = gfar_read(regs, GFAR_RDRP);
            car = gfar_read(regs, GFAR_CAR1) & 1;
        } while (car != car_before);
        if (car) {
            priv->rdrp_carries++;
            gfar_write(regs, GFAR_CAR1, 1);
        }
        // Each carry stands for 65536 drops: two carries and a counter of 5 give 131077. The value
        // is assigned, not added, because the total is kept by the hardware counter and
        // rdrp_carries.
        stats->rx_missed_errors = rdrp + (priv->rdrp_carries << 16);
    }
}

// ---- Registration ------------------------------------------------------------------

namespace {

// Neither entry carries match data. gfar_of_init tests the compatible string again to tell the
// multi-group controller from the single-group one.
const of_device_id gfar_match[] = {
    {"", "network", "gianfar", nullptr},
    {"", "network", "fsl,etsec2", nullptr},
    {"", "", "", nullptr},
};

platform_driver gfar_driver = {
    .probe = gfar_probe,
    .remove = gfar_remove,
    .driver = {.name = "fsl-gianfar", .of_match_table = gfar_match},
    .no_probe_deferral = false,
};

builtin_platform_driver(gfar_driver);

}  // namespace

}  // namespace orvek
