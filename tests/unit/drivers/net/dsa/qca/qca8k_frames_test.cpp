// The QCA8K frame path: register reads, writes and updates as management
// frames on a conduit whose far end is the switch model, the fall-back to
// MDIO on each acknowledgement fault, and PHY commands over frames.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/host/qca8k_model.h>
#include <orvek/mdio.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sprintf.h>

#include "qca8k.h"
#include "test_nic.h"

namespace {

using namespace orvek;

const qca8k_info_ops ops = {.autocast_mib = qca8k_get_ethtool_stats_eth};
const qca8k_chip_info info = {QCA8K_ID_QCA8337, 0, 41, &ops};

// The rig closes a loop. A request transmitted on the conduit reaches on_wire, which feeds it to
// the switch model, and the model's reply comes back through switch_sends to the driver's
// handlers. The same model also sits behind the MDIO bus, so a right value alone does not show the
// path taken; frames_sent and sw->nlog do. The callbacks hold the rig's address, so it must not be
// copied or moved.
struct frame_rig {
    host_mdio_bus hb{};
    host_qca8k* sw = new host_qca8k;
    host_phy* phy = new host_phy;
    mii_bus* bus = nullptr;
    mii_bus* slave = nullptr;
    qca8k_ctx* priv = new qca8k_ctx{};
    dsa_switch ds{};
    net_device* conduit = nullptr;
    unsigned frames_sent = 0;

    static void switch_sends(void* ctx, const u8* frame, unsigned len)
    {
        auto* r = static_cast<frame_rig*>(ctx);
        // Of the 32 spare bytes, 16 become headroom and 16 stay as tailroom.
        sk_buff* skb = alloc_skb(len + 32, GFP_ATOMIC);
        skb_reserve(skb, 16);
        ::memcpy(skb_put(skb, len), frame, len);
        // Recorded before the pull, so that the MAC header still marks the frame's first byte once
        // the data pointer has moved past it.
        skb_reset_mac_header(skb);
        skb_pull(skb, len < 14 ? len : 14);
        // Bytes 12 and 13 hold the tag in big-endian order, with the frame type in bits 6 to 10:
        // 0x8080 gives type 2, a register acknowledgement, and 0x8040 gives type 1, a MIB frame.
        u16 hdr = u16(frame[12] << 8 | frame[13]);
        if ((hdr >> 6 & 0x1f) == 2)
            qca8k_rw_reg_ack_handler(&r->ds, skb);
        else if ((hdr >> 6 & 0x1f) == 1)
            qca8k_mib_autocast_handler(&r->ds, skb);
        // The rig owns the buffer throughout, so a frame of another type is simply dropped here.
        kfree_skb(skb);
    }
    static void on_wire(const std::vector<uint8_t>& bytes, void* arg)
    {
        auto* r = static_cast<frame_rig*>(arg);
        // Requests alone are counted, before the model sees them, so one whose reply is lost still
        // counts.
        r->frames_sent++;
        host_qca8k_receive(r->sw, bytes.data(), unsigned(bytes.size()));
    }

    frame_rig()
    {
        // Gives each rig's bus its own id, as one process builds several rigs.
        static int seq;
        host_qca8k_init(sw, QCA8K_ID_QCA8337, 1);
        host_phy_init(phy, 0x004dd036);
        sw->phy[0] = phy;
        sw->send = switch_sends;
        sw->send_ctx = this;
        host_qca8k_attach(sw, &hb);
        bus = mdiobus_alloc();
        bus->name = "qca8k-frames";
        orvek::snprintf(bus->id, sizeof bus->id, "qframes%d", seq++);
        // Masks all 32 addresses, so registering the bus probes for no PHYs.
        bus->phy_mask = ~0u;
        host_mdio_bus_setup(bus, &hb);
        EXPECT_EQ(mdiobus_register(bus), 0);
        priv->bus = bus;
        priv->dev = &bus->dev;
        priv->info = &info;
        priv->mdio_cache_page = 0xffff;
        priv->ds = &ds;
        ds.priv = priv;
        mutex_init(&priv->reg_mutex);
        mutex_init(&priv->mgmt_eth_data.mutex);
        init_completion(&priv->mgmt_eth_data.rw_done);
        mutex_init(&priv->mib_eth_data.mutex);
        init_completion(&priv->mib_eth_data.rw_done);
        spin_lock_init(&priv->mib_eth_data.lock);
        EXPECT_EQ(qca8k_regmap_create(priv), 0);
        // Never registered: it only carries priv to the internal MDIO calls, so the destructor
        // just frees it.
        slave = mdiobus_alloc();
        slave->priv = priv;
        conduit = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        EXPECT_EQ(register_netdev(conduit), 0);
        test_nic::set_carrier(conduit, true);
        rtnl_lock();
        EXPECT_EQ(dev_open(conduit, nullptr), 0);
        rtnl_unlock();
        // The management exchanges wait for each reply before the next
        // request, so the byte queue limit never holds one back.
        netdev_queue* q = netdev_get_tx_queue(conduit, 0);
        q->dql.limit_min = q->dql.limit = 1u << 24;
        // The ceiling is a running total, so bytes already completed are added: after 1000 of them
        // it is 16777216 + 1000 = 16778216.
        q->dql.room_limit = q->dql.limit + q->dql.completed_total;
        test_nic::data(conduit).on_wire = on_wire;
        test_nic::data(conduit).on_wire_arg = this;
        // Set last, because a non-null conduit turns on the frame path, which needs the open
        // device and the wire hook to get a reply.
        priv->mgmt_master = conduit;
    }
    ~frame_rig()
    {
        // Cleared first, so that register accesses during teardown no longer choose the conduit.
        priv->mgmt_master = nullptr;
        test_nic::complete_tx(conduit, 0);
        unregister_netdev(conduit);
        free_netdev(conduit);
        mdiobus_free(slave);
        mdiobus_unregister(bus);
        mdiobus_free(bus);
        host_phy_stop(phy);
        delete phy;
        delete sw;
        delete priv;
    }
    void settle() { test_nic::complete_tx(conduit, 0); }
};

TEST(Qca8kFrames, OneFramePerRequestAndNoMdio)
{
    frame_rig r;
    ASSERT_EQ(qca8k_write(r.priv, 0x0660, 0x12345678), 0);
    EXPECT_EQ(host_qca8k_reg(r.sw, 0x0660), 0x12345678u);
    u32 v;
    ASSERT_EQ(qca8k_read(r.priv, 0x0000, &v), 0);
    // Chip id 0x13 in the high byte, and the revision 1 given to host_qca8k_init in the low byte.
    EXPECT_EQ(v, 0x1301u);
    EXPECT_EQ(r.frames_sent, 2u);
    EXPECT_EQ(r.sw->nlog, 0u);  // nothing went over MDIO
    // Eight registers in one frame.
    for (u32 i = 0; i < 8; i++)
        host_qca8k_reg_write(r.sw, 0x0400 + 4 * i, 0xc0de0000 + i);
    u32 words[8];
    ASSERT_EQ(regmap_bulk_read(r.priv->map, 0x0400, words, 8), 0);
    EXPECT_EQ(r.frames_sent, 3u);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(words[i], 0xc0de0000 + i);
    // An update is a read and a write.
    ASSERT_EQ(qca8k_rmw(r.priv, 0x0660, 0xff, 0x11), 0);
    // Only the masked byte changes: 0x12345678 without 0xff, or 0x11.
    EXPECT_EQ(host_qca8k_reg(r.sw, 0x0660), 0x12345611u);
    EXPECT_EQ(r.frames_sent, 5u);
    // One number per frame: write, read, bulk read, then two for the update.
    EXPECT_EQ(r.priv->mgmt_eth_data.seq, 5u);
    r.settle();
}

TEST(Qca8kFrames, EachAckFaultFallsBackToMdio)
{
    host_qca8k_ack_fault faults[] = {HOST_QCA8K_ACK_LOST, HOST_QCA8K_ACK_STALE, HOST_QCA8K_ACK_SHORT};
    for (auto f : faults) {
        // A fresh rig per fault starts the MDIO log and the sequence anew.
        frame_rig r;
        host_qca8k_reg_write(r.sw, 0x0660, 0xabcd0001);
        host_qca8k_reg_write(r.sw, 0x0664, 0x0000beef);
        r.sw->ack_fault = f;
        // Two registers: a reply of the header alone lacks the second.
        u32 v[2] = {};
        ASSERT_EQ(regmap_bulk_read(r.priv->map, 0x0660, v, 2), 0) << int(f);
        EXPECT_EQ(v[0], 0xabcd0001u) << int(f);
        EXPECT_EQ(v[1], 0x0000beefu) << int(f);
        EXPECT_GT(r.sw->nlog, 0u) << int(f);  // the values came over MDIO
        // A short reply still carries the first register, so a single-register update need not
        // fall back.
        if (f != HOST_QCA8K_ACK_SHORT) {
            unsigned mdio_before = r.sw->nlog;
            ASSERT_EQ(qca8k_rmw(r.priv, 0x0660, 0xffff, 0x2), 0);
            EXPECT_EQ(host_qca8k_reg(r.sw, 0x0660), 0xabcd0002u) << int(f);
            EXPECT_GT(r.sw->nlog, mdio_before);
        }
        r.settle();
    }
}

TEST(Qca8kFrames, PhyCommandsOverFrames)
{
    frame_rig r;
    EXPECT_EQ(qca8k_internal_mdio_read(r.slave, 0, MII_PHYSID1), 0x004d);
    // Command, one poll, the read itself, and the clearing frame.
    EXPECT_EQ(r.frames_sent, 4u);
    ASSERT_EQ(qca8k_internal_mdio_write(r.slave, 0, MII_ADVERTISE, 0x0061), 0);
    EXPECT_EQ(r.phy->adv & 0x0fff, 0x0061);
    EXPECT_EQ(host_qca8k_reg(r.sw, QCA8K_MDIO_MASTER_CTRL), 0u);  // cleared
    EXPECT_EQ(r.sw->nlog, 0u);
    // PHY registers run from 0 to 31.
    EXPECT_EQ(qca8k_phy_eth_command(r.priv, true, 0, 32, 0), -EINVAL);
    r.settle();
}

TEST(Qca8kFrames, ConduitChangeSelectsThePath)
{
    frame_rig r;
    dsa_port cpu{};
    cpu.index = 6;
    r.conduit->dsa_ptr = &cpu;
    qca8k_master_change(&r.ds, r.conduit, false);
    EXPECT_EQ(r.priv->mgmt_master, r.conduit);  // only the conduit of port 0 counts
    cpu.index = 0;
    qca8k_master_change(&r.ds, r.conduit, false);
    EXPECT_EQ(r.priv->mgmt_master, nullptr);
    u32 v;
    ASSERT_EQ(qca8k_read(r.priv, 0x0000, &v), 0);
    // The read succeeded without a frame, so it went over MDIO.
    EXPECT_EQ(r.frames_sent, 0u);
    qca8k_master_change(&r.ds, r.conduit, true);
    EXPECT_EQ(r.priv->mgmt_master, r.conduit);
    // cpu is declared after the rig and so destroyed before it; the pointer must go before the
    // rig's destructor unregisters the conduit.
    r.conduit->dsa_ptr = nullptr;
    r.settle();
}

}  // namespace
