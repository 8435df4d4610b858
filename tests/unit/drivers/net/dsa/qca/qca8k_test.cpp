// The QCA8K driver against the switch model on a test MDIO bus: MDIO paging
// and its page cache, register-map reads, writes and updates, the internal
// MDIO master, management acknowledgements, counter autocast, link hooks and
// the address, VLAN and mirror tables.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/host/qca8k_model.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/mdio.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/leds.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tag_qca.h>
#include <orvek/ethtool_abi.h>
#include <orvek/if_bridge.h>
#include <orvek/timekeeping.h>

#include "qca8k.h"

namespace {

using namespace orvek;

// One buffer serves every console_capture, since the console callback gets no pointer to the
// object it belongs to. Keep one capture alive at a time: a second one would empty the text of the
// first, and both callbacks would then append each message.
std::string log_text;
void capture(console*, const char* text, unsigned len) { log_text.append(text, len); }

// Collects console text for the span of a scope. A test creates it just before the call whose
// message it checks, because the text gathered so far is dropped on construction. The console is a
// member, so the object has to stay at one address until the destructor has unregistered it.
struct console_capture {
    console con = {"qca8kcap", capture, CON_ENABLED, 0, nullptr};
    console_capture()
    {
        register_console(&con);
        // Cleared after registering, so text that arrives while the console is being registered is
        // dropped along with what an earlier capture left behind.
        log_text.clear();
    }
    ~console_capture() { unregister_console(&con); }
    bool has(const std::string& s) const { return log_text.find(s) != std::string::npos; }
};

const qca8k_info_ops test_ops = {.autocast_mib = qca8k_get_ethtool_stats_eth};
// The 41 is the counter count: qca8k_get_sset_count returns it and the counter tests size their
// arrays by it. The ID is what qca8k_read_switch_id compares with the model's, so a rig built with
// another id fails that check.
const qca8k_chip_info info_8337 = {QCA8K_ID_QCA8337, 0, 41, &test_ops};

// Frames the model sends to the CPU port go to the driver's handlers, as
// the tagger would hand them over: data after the 14-byte header.
void deliver(void* ctx, const u8* frame, unsigned len);

// A driver context assembled by hand around the switch model, without a probe, so tests can call
// one driver function at a time. The pieces point at each other (ds to priv, dst and ports; priv
// to ds and bus; the model's send context to the rig), so a rig must not be copied or moved.
struct rig {
    host_mdio_bus hb{};
    host_qca8k* sw = new host_qca8k;
    host_phy* phys[5] = {};
    mii_bus* bus = nullptr;
    mii_bus* slave = nullptr;
    qca8k_ctx* priv = new qca8k_ctx{};
    dsa_switch ds{};
    dsa_switch_tree dst{};
    dsa_port ports[QCA8K_NUM_PORTS]{};
    // While false, deliver drops each frame the model sends, so a driver request waiting for a
    // reply runs into its time-out.
    bool deliver_frames = true;

    // cpu: the CPU ports' bit map; the rest are user ports.
    explicit rig(u32 cpu = 1u << 0, u8 id = 0x13, u8 rev = 1)
    {
        // Bus ids must differ because two rigs can be alive in one test, as in the identity test;
        // the counter gives qtest0, qtest1 and so on.
        static int seq;
        host_qca8k_init(sw, id, rev);
        for (int i = 0; i < 5; i++) {
            phys[i] = new host_phy;
            host_phy_init(phys[i], 0x004dd036);
            sw->phy[i] = phys[i];
        }
        host_qca8k_attach(sw, &hb);
        sw->send = deliver;
        sw->send_ctx = this;
        bus = mdiobus_alloc();
        bus->name = "qca8k-test";
        snprintf(bus->id, sizeof bus->id, "qtest%d", seq++);
        // Masks out all addresses, so registering the bus scans for no PHYs and creates no devices
        // on it.
        bus->phy_mask = ~0u;
        host_mdio_bus_setup(bus, &hb);
        EXPECT_EQ(mdiobus_register(bus), 0);
        priv->bus = bus;
        priv->dev = &bus->dev;
        priv->info = &info_8337;
        // Stands for "no page selected yet". Starting at 0 would make a first access to register
        // 0x0000, which lies on page 0, skip its page write. The failed page select test also
        // relies on this value staying in place.
        priv->mdio_cache_page = 0xffff;
        // No probe runs in this rig, so the locks and completions the register, management and
        // counter paths use have to be initialised here, before the first driver call.
        mutex_init(&priv->reg_mutex);
        mutex_init(&priv->mgmt_eth_data.mutex);
        init_completion(&priv->mgmt_eth_data.rw_done);
        mutex_init(&priv->mib_eth_data.mutex);
        init_completion(&priv->mib_eth_data.rw_done);
        spin_lock_init(&priv->mib_eth_data.lock);
        EXPECT_EQ(qca8k_regmap_create(priv), 0);
        // Allocated but not registered: the internal MDIO functions are called directly with this
        // bus and find the driver context through its priv pointer. The destructor therefore frees
        // it without unregistering.
        slave = mdiobus_alloc();
        slave->priv = priv;
        // The switch tree: CPU ports as given, user ports 1-5.
        INIT_LIST_HEAD(&dst.ports);
        ds.dst = &dst;
        ds.priv = priv;
        ds.dev = priv->dev;
        ds.num_ports = QCA8K_NUM_PORTS;
        priv->ds = &ds;
        int first_cpu = -1;
        for (int p = 0; p < QCA8K_NUM_PORTS; p++) {
            ports[p].ds = &ds;
            ports[p].index = unsigned(p);
            // With cpu = 0x41, ports 0 and 6 are CPU ports and 1 to 5 user ports; with the default
            // 0x1, port 6 is unused. The CPU bit is tested first, so it would also win for a port
            // from 1 to 5.
            ports[p].type = cpu & (1u << p) ? DSA_PORT_TYPE_CPU
                            : (p >= 1 && p <= 5) ? DSA_PORT_TYPE_USER : DSA_PORT_TYPE_UNUSED;
            if (ports[p].type == DSA_PORT_TYPE_CPU && first_cpu < 0)
                first_cpu = p;
            list_add_tail(&ports[p].list, &dst.ports);
        }
        // A second pass, because the lowest CPU port is known only once all ports have been typed.
        // Each port, CPU ports included, points at that one; with cpu = 0 they all get null, which
        // is the case the setup test needs.
        for (auto& p : ports)
            p.cpu_dp = first_cpu >= 0 ? &ports[first_cpu] : nullptr;
        // Forgets the accesses made while building the rig, so the exact counts in the tests, such
        // as three log entries for one register write, cover the test's own calls.
        sw->nlog = 0;
        sw->page_writes = 0;
    }
    // The bus is taken down first, while the model and the PHYs behind it still exist. Each PHY is
    // stopped before it is deleted, and the context goes last because the bus and the switch
    // structure refer to it.
    ~rig()
    {
        mdiobus_free(slave);
        mdiobus_unregister(bus);
        mdiobus_free(bus);
        for (host_phy* p : phys) {
            host_phy_stop(p);
            delete p;
        }
        delete sw;
        delete priv;
    }
    // Asks the model directly instead of reading through the driver, so the check does not depend
    // on the driver's page cache or on injected MDIO errors.
    u32 reg(u32 r) const { return host_qca8k_reg(sw, r); }
};

// Builds a buffer as the handlers expect it: the MAC header marks the frame start and data begins
// 14 bytes later, so the header fields stay reachable behind the data pointer. A 60-byte frame
// leaves 46 bytes of data. A frame under 14 bytes is pulled by its whole length. The caller frees
// the buffer.
sk_buff* frame_skb(const u8* frame, unsigned len)
{
    sk_buff* skb = alloc_skb(len + 32, GFP_KERNEL);
    skb_reserve(skb, 16);
    ::memcpy(skb_put(skb, len), frame, len);
    skb_reset_mac_header(skb);
    skb_pull(skb, len < 14 ? len : 14);
    return skb;
}

void deliver(void* ctx, const u8* frame, unsigned len)
{
    auto* r = static_cast<rig*>(ctx);
    if (!r->deliver_frames)
        return;
    // Bytes 12 and 13 form a big-endian header whose type sits in bits 6 to 10. For example 0x8080
    // gives type 2, a register acknowledgement, and 0x8041 gives type 1, a counter frame. Other
    // types are dropped. The frame needs at least 14 bytes.
    u16 hdr = u16(frame[12] << 8 | frame[13]);
    sk_buff* skb = frame_skb(frame, len);
    if ((hdr >> 6 & 0x1f) == 2)
        qca8k_rw_reg_ack_handler(&r->ds, skb);
    else if ((hdr >> 6 & 0x1f) == 1)
        qca8k_mib_autocast_handler(&r->ds, skb);
    // The handlers do not take the buffer over; it is released here for every type, including the
    // ones no handler saw.
    kfree_skb(skb);
}

TEST(Qca8kPaging, SplitsRegisterIntoPageAddressAndHalves)
{
    // The expected values follow from halving the register number and cutting it up: the low 5
    // bits, the next 3 bits, then the page. 0x0660 halves to 0x330, giving 0x10, 1 and page 3;
    // 0x16ac halves to 0xb56, giving 0x16, 2 and page 0xb.
    struct { u32 reg; u16 lo, addr, page; } cases[] = {
        {0x0660, 0x10, 0x1, 3}, {0x0000, 0x00, 0x0, 0}, {0x003c, 0x1e, 0x0, 0}, {0x16ac, 0x16, 0x2, 0xb},
    };
    for (auto& c : cases) {
        u16 r1, r2, page;
        qca8k_split_addr(c.reg, &r1, &r2, &page);
        EXPECT_EQ(r1, c.lo) << c.reg;
        EXPECT_EQ(r2, c.addr) << c.reg;
        EXPECT_EQ(page, c.page) << c.reg;
    }
}

TEST(Qca8kRegs, WriteGoesThroughPageThenLowThenHigh)
{
    rig r;
    ASSERT_EQ(qca8k_write(r.priv, 0x0660, 0x12345678), 0);
    EXPECT_EQ(r.reg(0x0660), 0x12345678u);
    // One 32-bit write takes three bus writes. Register 0x0660 is on page 3, so 3 goes to address
    // 0x18 first; the halves then go to address 0x11, which is 0x10 plus the address part 1, low
    // half at register 0x10 and high half at 0x11.
    ASSERT_EQ(r.sw->nlog, 3u);
    EXPECT_TRUE(r.sw->log[0].write);
    EXPECT_EQ(r.sw->log[0].addr, 0x18);
    EXPECT_EQ(r.sw->log[0].val, 3);
    EXPECT_EQ(r.sw->log[1].addr, 0x11);
    EXPECT_EQ(r.sw->log[1].reg, 0x10);
    EXPECT_EQ(r.sw->log[1].val, 0x5678);
    EXPECT_EQ(r.sw->log[2].reg, 0x11);
    EXPECT_EQ(r.sw->log[2].val, 0x1234);
}

TEST(Qca8kRegs, PageCacheSkipsRepeatedPageWrites)
{
    rig r;
    u32 v;
    ASSERT_EQ(qca8k_read(r.priv, 0x0000, &v), 0);
    // The rig's default id 0x13 in the upper byte and revision 1 in the lower one.
    EXPECT_EQ(v, 0x1301u);
    ASSERT_EQ(qca8k_read(r.priv, 0x0004, &v), 0);
    // Registers 0x0000 and 0x0004 share page 0, so the second read finds its page cached. 0x0660
    // lies on page 3 and brings the count to two.
    EXPECT_EQ(r.sw->page_writes, 1u);
    ASSERT_EQ(qca8k_read(r.priv, 0x0660, &v), 0);
    EXPECT_EQ(r.sw->page_writes, 2u);
    EXPECT_EQ(r.priv->mdio_cache_page, 3);
}

TEST(Qca8kRegs, FailedPageSelectKeepsCacheAndReportsError)
{
    rig r;
    console_capture cap;
    r.sw->mdio_write_error = -EIO;
    u32 v;
    EXPECT_EQ(qca8k_read(r.priv, 0x0660, &v), -EIO);
    // The cache may take the new page only after the select has succeeded. Were it updated here,
    // the next access to page 3 would skip the select and reach whatever page the switch still
    // has.
    EXPECT_EQ(r.priv->mdio_cache_page, 0xffff);
    EXPECT_TRUE(cap.has("failed to set qca8k page"));
}

TEST(Qca8kRegs, FailedHalfWriteIsReported)
{
    rig r;
    u32 v;
    // With page 3 cached, the writes below begin directly with the data halves, so the injected
    // error cannot be taken for a failed page select.
    ASSERT_EQ(qca8k_read(r.priv, 0x0660, &v), 0);  // page already selected
    console_capture cap;
    r.sw->mdio_write_error = -EIO;
    r.sw->mdio_write_error_reg = 0x11;  // the high half
    EXPECT_EQ(qca8k_write(r.priv, 0x0660, 0xffff0000), -EIO);
    EXPECT_TRUE(cap.has("failed to write qca8k 32bit hi register"));
    // Clears nothing and sets bit 16, which lies in the high half, so the update has to write
    // register 0x11 and its error must come back through the read-modify-write path too.
    EXPECT_EQ(qca8k_rmw(r.priv, 0x0660, 0, 0x10000), -EIO);
}

TEST(Qca8kRegs, FailedLowReadSkipsHighHalf)
{
    rig r;
    u32 v = 1;
    r.sw->mdio_read_error = -EIO;
    EXPECT_EQ(qca8k_read(r.priv, 0x0000, &v), -EIO);
    // Counts the reads in the model's log; the page select is logged as a write and so does not
    // count. One read means the driver gave up after the low half.
    unsigned reads = 0;
    for (unsigned i = 0; i < r.sw->nlog; i++)
        reads += !r.sw->log[i].write;
    EXPECT_EQ(reads, 1u);
}

TEST(Qca8kRegs, UpdateBitsOverMdioWithoutConduit)
{
    rig r;
    host_qca8k_reg_write(r.sw, 0x0620, 0xf0);
    // The mask is cleared before the value is set: 0xf0 loses its four bits and becomes 0x30.
    // Setting bit 10 afterwards keeps the rest, which gives 0x430. The rig has no conduit, so
    // these updates travel over MDIO.
    ASSERT_EQ(qca8k_rmw(r.priv, 0x0620, 0xf0, 0x30), 0);
    EXPECT_EQ(r.reg(0x0620), 0x30u);
    ASSERT_EQ(qca8k_reg_set(r.priv, 0x0620, 1u << 10), 0);
    EXPECT_EQ(r.reg(0x0620), 0x430u);
}

TEST(Qca8kRegs, BulkReadOfEightRegisters)
{
    rig r;
    for (u32 i = 0; i < 8; i++)
        host_qca8k_reg_write(r.sw, 0x0600 + 4 * i, 0x1000 + i);
    u32 v[8];
    // The count is in registers, not bytes: 8 values come from 0x0600 to 0x061c in steps of 4.
    ASSERT_EQ(regmap_bulk_read(r.priv->map, 0x0600, v, 8), 0);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(v[i], 0x1000 + i);
}

TEST(Qca8kIdentity, MatchAndMismatch)
{
    rig r;
    ASSERT_EQ(qca8k_read_switch_id(r.priv), 0);
    EXPECT_EQ(r.priv->switch_id, 0x13);
    EXPECT_EQ(r.priv->switch_revision, 1);
    // Both rigs are alive at once. This model reports id 0x12 while the context still carries the
    // description of the 0x13 chip, so identification is refused. Clearing info below covers a
    // context with no chip description, which is refused with the same error.
    rig other(1, 0x12, 2);
    console_capture cap;
    EXPECT_EQ(qca8k_read_switch_id(other.priv), -ENODEV);
    EXPECT_TRUE(cap.has("Switch id detected 12 but expected 13"));
    other.priv->info = nullptr;
    EXPECT_EQ(qca8k_read_switch_id(other.priv), -ENODEV);
}

TEST(Qca8kInternalMdio, ReadsAndWritesThePortPhys)
{
    rig r;
    // The rig's PHYs carry the id 0x004dd036, so the first id register holds 0x004d and the second
    // 0xd036. The next line checks the same data through the legacy accessor on another port.
    EXPECT_EQ(qca8k_internal_mdio_read(r.slave, 2, MII_PHYSID1), 0x004d);
    EXPECT_EQ(qca8k_legacy_mdio_read(r.slave, 3, MII_PHYSID2), 0xd036);
    ASSERT_EQ(qca8k_internal_mdio_write(r.slave, 1, MII_ADVERTISE, 0x01e1), 0);
    EXPECT_EQ(r.phys[1]->adv & 0x01e1, 0x01e1);
    // The master is switched off after every command.
    EXPECT_EQ(r.reg(QCA8K_MDIO_MASTER_CTRL) >> 16, 0u);
    // Register 32 does not reach the bus.
    unsigned before = r.sw->nlog;
    EXPECT_EQ(qca8k_internal_mdio_read(r.slave, 1, 32), 0xffff);
    EXPECT_EQ(qca8k_internal_mdio_write(r.slave, 1, 32, 0), -EINVAL);
    EXPECT_EQ(r.sw->nlog, before);
}

TEST(Qca8kInternalMdio, StuckBusyTimesOut)
{
    rig r;
    r.sw->mdio_busy_stuck = true;
    s64 t0 = ktime_get();
    EXPECT_EQ(qca8k_internal_mdio_write(r.slave, 1, MII_BMCR, 0), -ETIMEDOUT);
    // The limit is 2 seconds in nanoseconds: the write has to keep polling at least that long
    // before it reports the time-out. The read below has no error code to give and returns all
    // ones, as it does for register 32.
    EXPECT_GE(ktime_get() - t0, 2000000000ll);
    EXPECT_EQ(qca8k_internal_mdio_read(r.slave, 1, MII_BMCR), 0xffff);
}

// An acknowledgement as the switch sends it.
std::vector<u8> ack_frame(u32 seq, bool read, unsigned code, unsigned len = 60)
{
    std::vector<u8> f(len, 0);
    // The command word of a read with length code 15 is 0xb0f00600: marker 5 in the top three
    // bits, the read flag in bit 28, the length code from bit 20 and the register address at the
    // bottom. The frame must have at least 14 bytes for the fields written below.
    u32 cmd = 5u << 29 | (read ? 1u << 28 : 0) | code << 20 | 0x0600;
    put_unaligned_le32(cmd, f.data());
    put_unaligned_le32(seq, f.data() + 4);
    put_unaligned_le32(0xa0a0a0a0, f.data() + 8);
    f[12] = 0x80;
    f[13] = 0x80;  // type 2
    // Whole words only: a 60-byte frame has room for 11 after the header, 0xb0000000 to
    // 0xb000000a, and its last two bytes stay zero. At 14 bytes the loop writes nothing.
    for (unsigned i = 0; 14 + 4 * i + 4 <= len; i++)
        put_unaligned_le32(0xb0000000 + i, f.data() + 14 + 4 * i);
    return f;
}

TEST(Qca8kAck, MatchingReadReplyFillsData)
{
    rig r;
    r.priv->mgmt_eth_data.seq = 7;
    auto f = ack_frame(7, true, 15);
    sk_buff* skb = frame_skb(f.data(), unsigned(f.size()));
    qca8k_rw_reg_ack_handler(&r.ds, skb);
    kfree_skb(skb);
    EXPECT_TRUE(r.priv->mgmt_eth_data.ack);
    // The first data word travels inside the 14-byte header, at byte 8, and the other seven follow
    // it. The handler must therefore join two places into one array of eight words.
    EXPECT_EQ(r.priv->mgmt_eth_data.data[0], 0xa0a0a0a0u);
    for (u32 i = 0; i < 7; i++)
        EXPECT_EQ(r.priv->mgmt_eth_data.data[1 + i], 0xb0000000 + i);
    EXPECT_EQ(r.priv->mgmt_eth_data.rw_done.done, 1u);
}

TEST(Qca8kAck, StaleOrShortRepliesAreNotAcknowledged)
{
    // The cases are a sequence number that does not match, a reply with no data after the header,
    // and one with 16 of the 28 bytes that length code 15 calls for.
    struct { u32 seq; unsigned len; } cases[] = {{6, 60}, {7, 14}, {7, 30}};
    for (auto& c : cases) {
        rig r;
        r.priv->mgmt_eth_data.seq = 7;
        r.priv->mgmt_eth_data.data[3] = 0x55;
        auto f = ack_frame(c.seq, true, 15, c.len);
        sk_buff* skb = frame_skb(f.data(), unsigned(f.size()));
        qca8k_rw_reg_ack_handler(&r.ds, skb);
        kfree_skb(skb);
        EXPECT_FALSE(r.priv->mgmt_eth_data.ack) << c.seq << " " << c.len;
        // In the 30-byte case the word meant for data[3] lies at bytes 22 to 25, inside the frame,
        // and still must not be stored: a reply that is too short is rejected as a whole, not
        // copied as far as it goes.
        EXPECT_EQ(r.priv->mgmt_eth_data.data[3], 0x55u);  // nothing read past the frame
        EXPECT_EQ(r.priv->mgmt_eth_data.rw_done.done, 1u);  // the waiter still wakes
    }
}

TEST(Qca8kAutocast, EqualsTheRegisterPath)
{
    rig r;
    // There are 44 words for 41 counters because some counters span two words. Each word gets its
    // own value, so a counter read from the wrong offset or with its halves swapped would show.
    for (unsigned w = 0; w < 44; w++)
        host_qca8k_set_counter(r.sw, 2, 4 * w, 0x100 * w + 7);
    u64 eth[41] = {}, mdio[41] = {};
    // A positive result means the frames arrived in time; zero is the time-out result, as the next
    // test shows.
    EXPECT_GT(qca8k_get_ethtool_stats_eth(&r.ds, 2, eth), 0);
    qca8k_get_ethtool_stats(&r.ds, 2, mdio);  // no conduit: registers
    for (int i = 0; i < 41; i++)
        EXPECT_EQ(eth[i], mdio[i]) << ar8327_mib[i].name;
    // Counter 15 spans words 15 and 16, low word first: 0x0f07 and 0x1007 combine to
    // 0x0000100700000f07.
    EXPECT_EQ(mdio[15], (u64(0x100 * 16 + 7) << 32) | (0x100 * 15 + 7));
    // The destination pointer is withdrawn when the request ends. It refers to the caller's array,
    // which may be gone by the time a late frame comes in.
    EXPECT_EQ(r.priv->mib_eth_data.data, nullptr);
}

TEST(Qca8kAutocast, LateFramesAfterTimeOutWriteNothing)
{
    rig r;
    r.deliver_frames = false;
    host_qca8k_set_counter(r.sw, 1, 0, 99);
    u64* c = new u64[41]();
    // With the frames dropped the request times out and returns 0. The array is kept until the
    // late frame has been handled, so that any write into it can be seen.
    EXPECT_EQ(qca8k_get_ethtool_stats_eth(&r.ds, 1, c), 0);
    r.deliver_frames = true;
    // A frame arriving now only finds the request withdrawn.
    r.priv->mib_eth_data.req_port = 1;
    // A full-length frame, so its size gives the handler no reason to reject it. The first counter
    // sits at the start of the header, and 0x40 | 1 in byte 13 means a counter frame of type 1 for
    // port 1, the requested port.
    u8 f[14 + 41 * 4] = {};
    put_unaligned_le32(99, f);
    f[12] = 0x80;
    f[13] = 0x40 | 1;
    sk_buff* skb = frame_skb(f, sizeof f);
    qca8k_mib_autocast_handler(&r.ds, skb);
    kfree_skb(skb);
    EXPECT_EQ(c[0], 0u);
    delete[] c;
}

TEST(Qca8kAutocast, ShortFrameOnlyCountsDown)
{
    rig r;
    u64 c[41] = {};
    // Sets up by hand what a running request would have: a destination, a port, and one frame
    // still outstanding. The completion fires when the outstanding count reaches zero, so this
    // single frame has to end the wait even though its counters are unusable.
    r.priv->mib_eth_data.data = c;
    r.priv->mib_eth_data.req_port = 3;
    atomic_set(&r.priv->mib_eth_data.port_parsed, 1);
    u8 f[14 + 8] = {};
    put_unaligned_le32(5, f);
    f[12] = 0x80;
    f[13] = 0x40 | 3;
    sk_buff* skb = frame_skb(f, sizeof f);
    qca8k_mib_autocast_handler(&r.ds, skb);
    kfree_skb(skb);
    // The value 5 was in the header and could have been read, but nothing is stored from a frame
    // whose data part is too short.
    EXPECT_EQ(c[0], 0u);
    EXPECT_EQ(r.priv->mib_eth_data.rw_done.done, 1u);
}

TEST(Qca8kTag, ProtocolAndConnect)
{
    rig r;
    EXPECT_EQ(qca8k_get_tag_protocol(&r.ds, 0, DSA_TAG_PROTO_NONE), DSA_TAG_PROTO_QCA);
    // The tagger's handler table has to be in place before connecting, since the driver stores its
    // two callbacks there. It is a local, so the pointer is cleared again at the end of the test.
    qca_tag_handlers h{};
    r.ds.tagger_data = &h;
    EXPECT_EQ(qca8k_connect_tag_protocol(&r.ds, DSA_TAG_PROTO_NONE), -EOPNOTSUPP);
    EXPECT_EQ(qca8k_connect_tag_protocol(&r.ds, DSA_TAG_PROTO_QCA), 0);
    EXPECT_EQ(h.rw_reg_ack_handler, qca8k_rw_reg_ack_handler);
    EXPECT_EQ(h.mib_autocast_handler, qca8k_mib_autocast_handler);
    r.ds.tagger_data = nullptr;
}

TEST(Qca8kLinks, LinkUpStatusWords)
{
    rig r;
    qca8k_phylink_mac_link_up(&r.ds, 2, MLO_AN_PHY, PHY_INTERFACE_MODE_INTERNAL, nullptr, SPEED_1000, DUPLEX_FULL,
                              false, false);
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_STATUS(2)), 0x4eu);
    qca8k_phylink_mac_link_up(&r.ds, 0, MLO_AN_FIXED, PHY_INTERFACE_MODE_RGMII, nullptr, SPEED_1000, DUPLEX_FULL,
                              false, false);
    // A CPU port gets 0x30 on top of the 0x4e of a user port with the same speed and duplex. Those
    // are the two pause bits the PCS test below reads, and they are set here although both pause
    // arguments are false.
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_STATUS(0)), 0x7eu);
    qca8k_phylink_mac_link_up(&r.ds, 3, MLO_AN_INBAND, PHY_INTERFACE_MODE_SGMII, nullptr, SPEED_1000, DUPLEX_FULL,
                              true, true);
    // In-band mode leaves the link parameters out of the word: the full-duplex bit 0x40 and the
    // pause bits 0x30 are missing although the call passes full duplex and both pauses as true.
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_STATUS(3)), 0x20cu);
    qca8k_phylink_mac_link_down(&r.ds, 3, MLO_AN_INBAND, PHY_INTERFACE_MODE_SGMII);
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_STATUS(3)), 0u);
}

TEST(Qca8kLinks, PcsState)
{
    rig r;
    r.priv->pcs_port_0.priv = r.priv;
    r.priv->pcs_port_0.port = 0;
    // The first two words differ in 0x10, the transmit pause bit; 0x20 is receive pause. The last
    // word has no link, so the speed must come back as unknown whatever its speed bits hold.
    struct { u32 reg; bool link; int speed; int pause; } cases[] = {
        {0x17e, true, SPEED_1000, MLO_PAUSE_RX | MLO_PAUSE_TX},
        {0x16e, true, SPEED_1000, MLO_PAUSE_RX},
        {0x003, false, int(SPEED_UNKNOWN), 0},
    };
    // Despite its name, this holds the PCS object that pcs_get_state takes. It is offered for port
    // 0 in SGMII mode; a user port, or port 0 in RGMII mode, gets null.
    auto* ops = qca8k_phylink_mac_select_pcs(&r.ds, 0, PHY_INTERFACE_MODE_SGMII);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(qca8k_phylink_mac_select_pcs(&r.ds, 3, PHY_INTERFACE_MODE_SGMII), nullptr);
    EXPECT_EQ(qca8k_phylink_mac_select_pcs(&r.ds, 0, PHY_INTERFACE_MODE_RGMII), nullptr);
    r.priv->pcs_port_0.pcs.ops = &qca8k_pcs_ops;
    for (auto& c : cases) {
        host_qca8k_reg_write(r.sw, QCA8K_REG_PORT_STATUS(0), c.reg);
        phylink_link_state st{};
        qca8k_pcs_ops.pcs_get_state(ops, &st);
        EXPECT_EQ(bool(st.link), c.link) << c.reg;
        EXPECT_EQ(bool(st.an_complete), c.link) << c.reg;
        EXPECT_EQ(st.speed, c.speed) << c.reg;
        EXPECT_EQ(st.pause, c.pause) << c.reg;
        EXPECT_EQ(st.duplex, c.reg & 0x40 ? DUPLEX_FULL : DUPLEX_HALF);
    }
}

TEST(Qca8kLinks, MtuOnlyForCpuPortAndEeeBitPerPort)
{
    rig r;
    host_qca8k_reg_write(r.sw, QCA8K_MAX_FRAME_SIZE, 1518);
    EXPECT_EQ(qca8k_port_change_mtu(&r.ds, 2, 2000), 0);
    EXPECT_EQ(r.reg(QCA8K_MAX_FRAME_SIZE), 1518u);
    EXPECT_EQ(qca8k_port_change_mtu(&r.ds, 0, 2000), 0);
    // The register holds a frame size, which is the MTU plus 18 bytes: 2000 becomes 2018. It is
    // one setting for the whole switch, so the call for user port 2 above returns success and
    // leaves 1518 alone.
    EXPECT_EQ(r.reg(QCA8K_MAX_FRAME_SIZE), 2018u);
    EXPECT_EQ(qca8k_port_max_mtu(&r.ds, 0), 9000);
    ethtool_eee e{};
    e.eee_enabled = 1;
    for (int p = 0; p < 5; p++)
        ASSERT_EQ(qca8k_set_mac_eee(&r.ds, p, &e), 0);
    // Port p has bit 2p + 2, from 0x4 for port 0 to 0x400 for port 4. Disabling port 1 must then
    // clear 0x10 and leave the other four.
    EXPECT_EQ(r.reg(QCA8K_REG_EEE_CTRL), 0x4 | 0x10 | 0x40 | 0x100 | 0x400u);
    e.eee_enabled = 0;
    ASSERT_EQ(qca8k_set_mac_eee(&r.ds, 1, &e), 0);
    EXPECT_EQ(r.reg(QCA8K_REG_EEE_CTRL), 0x4 | 0x40 | 0x100 | 0x400u);
}

struct dumped {
    u8 mac[6];
    u16 vid;
    bool is_static;
};

// Called once per dumped entry, with data being the vector the test passed to the dump. Returning
// 0 lets the dump go on.
int collect(const unsigned char* addr, u16 vid, bool is_static, void* data)
{
    auto* v = static_cast<std::vector<dumped>*>(data);
    dumped d{};
    ::memcpy(d.mac, addr, 6);
    d.vid = vid;
    d.is_static = is_static;
    v->push_back(d);
    return 0;
}

TEST(Qca8kFdb, AddDumpDeleteAndFull)
{
    rig r;
    const u8 a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, b[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
    dsa_db db{};
    ASSERT_EQ(qca8k_port_fdb_add(&r.ds, 2, a, 0, db), 0);
    ASSERT_EQ(qca8k_port_fdb_add(&r.ds, 3, b, 10, db), 0);
    EXPECT_EQ(r.sw->fdb[0].vid, 1);  // VLAN 0 becomes 1
    EXPECT_EQ(r.sw->fdb[0].ports, 1u << 2);
    EXPECT_EQ(r.sw->fdb[0].status, 15);
    std::vector<dumped> got;
    // Two addresses are stored but the dump is for port 3, so the entry of port 2 must not appear.
    // VLAN 10 is kept as given, unlike the 0 that was turned into 1.
    ASSERT_EQ(qca8k_port_fdb_dump(&r.ds, 3, collect, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(::memcmp(got[0].mac, b, 6), 0);
    EXPECT_EQ(got[0].vid, 10);
    EXPECT_TRUE(got[0].is_static);
    ASSERT_EQ(qca8k_port_fdb_del(&r.ds, 2, a, 0, db), 0);
    EXPECT_EQ(r.sw->fdb[0].status, 0);
    for (unsigned i = 0; i < HOST_QCA8K_FDB_SIZE; i++)
        r.sw->fdb[i] = {{0x04, 0, 0, 0, 0, u8(i)}, 1, 1, 15};
    // Every slot is now in use, so there is no room for a new address, and the full table is
    // reported as -1. With the busy flag stuck, the flush after it has to end in a time-out
    // instead of waiting forever.
    EXPECT_EQ(qca8k_port_fdb_add(&r.ds, 2, a, 0, db), -1);
    r.sw->fdb_busy_stuck = true;
    EXPECT_EQ(qca8k_fdb_flush(r.priv), -ETIMEDOUT);
}

TEST(Qca8kFdb, MulticastGroupsGainAndLosePorts)
{
    rig r;
    switchdev_obj_port_mdb mdb{};
    const u8 g[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    ::memcpy(mdb.addr, g, 6);
    dsa_db db{};
    ASSERT_EQ(qca8k_port_mdb_add(&r.ds, 1, &mdb, db), 0);
    ASSERT_EQ(qca8k_port_mdb_add(&r.ds, 4, &mdb, db), 0);
    int used = 0;
    for (auto& e : r.sw->fdb)
        if (e.status) {
            used++;
            EXPECT_EQ(e.ports, (1u << 1) | (1u << 4));
            EXPECT_EQ(e.vid, 1);
        }
    // The second add must find the group's entry and extend its port mask to 0x12, not create a
    // second entry. The entry disappears once its last port is removed, so one more removal finds
    // nothing and returns -EINVAL.
    EXPECT_EQ(used, 1);
    ASSERT_EQ(qca8k_port_mdb_del(&r.ds, 1, &mdb, db), 0);
    ASSERT_EQ(qca8k_port_mdb_del(&r.ds, 4, &mdb, db), 0);
    for (auto& e : r.sw->fdb)
        EXPECT_EQ(e.status, 0);
    EXPECT_EQ(qca8k_port_mdb_del(&r.ds, 4, &mdb, db), -EINVAL);
}

TEST(Qca8kVlan, AddTaggedUntaggedPvidAndPurge)
{
    rig r;
    switchdev_obj_port_vlan v{};
    v.vid = 100;
    v.flags = BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_PVID;
    ASSERT_EQ(qca8k_port_vlan_add(&r.ds, 1, &v, nullptr), 0);
    v.flags = 0;
    ASSERT_EQ(qca8k_port_vlan_add(&r.ds, 0, &v, nullptr), 0);
    // Points into the model's own table, so the later checks see the entry change as ports leave.
    // Bit 20 marks an entry as valid.
    const host_qca8k_vlan* e = nullptr;
    for (auto& x : r.sw->vlan)
        if ((x.data & (1u << 20)) && x.vid == 100)
            e = &x;
    ASSERT_NE(e, nullptr);
    // Each port has a two-bit field starting at bit 4 + 2p: 2 is tagged, 1 untagged and 3 not a
    // member.
    EXPECT_EQ(e->data >> 4 & 3, 2u);  // port 0 tagged
    EXPECT_EQ(e->data >> 6 & 3, 1u);  // port 1 untagged
    EXPECT_TRUE(e->data & (1u << 19));
    // 0x64 is VLAN 100; the port's default VLAN is written to both halves of the register. Port
    // 1's egress default sits in the upper half of its own register.
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_VLAN_CTRL0(1)), 0x00640064u);
    EXPECT_EQ(r.reg(QCA8K_EGRESS_VLAN(1)) >> 16 & 0xfff, 100u);
    // Removing every member purges the VLAN (the other fields read as not members).
    u32 data = e->data;
    for (int p = 2; p < 7; p++)
        data |= 3u << (4 + 2 * p);
    const_cast<host_qca8k_vlan*>(e)->data = data;
    ASSERT_EQ(qca8k_port_vlan_del(&r.ds, 0, &v), 0);
    EXPECT_TRUE(e->data & (1u << 20));
    ASSERT_EQ(qca8k_port_vlan_del(&r.ds, 1, &v), 0);
    EXPECT_FALSE(e->data & (1u << 20));
    // A full table.
    for (unsigned i = 0; i < HOST_QCA8K_VLAN_SIZE; i++)
        r.sw->vlan[i] = {u16(200 + i), 1u << 20};
    console_capture cap;
    v.vid = 50;
    // VLAN 50 is not among the ids from 200 upwards that now fill the table, so it would need a
    // free entry. The 12 in the message is the number of -ENOMEM.
    EXPECT_EQ(qca8k_port_vlan_add(&r.ds, 1, &v, nullptr), -ENOMEM);
    EXPECT_TRUE(cap.has("Failed to add VLAN to port 1 (-12)"));
}

TEST(Qca8kMirror, OneMonitorPortBothDirections)
{
    rig r;
    dsa_mall_mirror_tc_entry m{5, true};
    ASSERT_EQ(qca8k_port_mirror_add(&r.ds, 1, &m, true, nullptr), 0);
    EXPECT_EQ(qca8k_port_mirror_add(&r.ds, 1, &m, true, nullptr), -EEXIST);
    EXPECT_EQ(r.reg(0x0620) >> 4 & 0xf, 5u);
    EXPECT_TRUE(r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & (1u << 25));
    dsa_mall_mirror_tc_entry other{4, false};
    // The switch has a single monitor port, held in bits 4 to 7 of 0x0620. While port 5 is in use
    // there, a mirror to port 4 is refused; one to port 5 is accepted, also for the other
    // direction.
    EXPECT_EQ(qca8k_port_mirror_add(&r.ds, 2, &other, false, nullptr), -EEXIST);
    dsa_mall_mirror_tc_entry eg{5, false};
    ASSERT_EQ(qca8k_port_mirror_add(&r.ds, 2, &eg, false, nullptr), 0);
    EXPECT_TRUE(r.reg(0x0974 + 16) & (1u << 16));
    qca8k_port_mirror_del(&r.ds, 1, &m);
    // The monitor port must outlive the first removal because port 2 still mirrors to it. After
    // the last mirror is gone the field goes to 0xf, meaning none.
    EXPECT_EQ(r.reg(0x0620) >> 4 & 0xf, 5u);
    qca8k_port_mirror_del(&r.ds, 2, &eg);
    EXPECT_EQ(r.reg(0x0620) >> 4 & 0xf, 0xfu);
}

TEST(Qca8kBridge, StpStatesAndFlags)
{
    rig r;
    // The bridge numbers its states differently from the switch: blocking is 4 there and 1 here,
    // forwarding 3 there and 4 here. An unknown state such as 9 is treated as forwarding. Learning
    // is on only in the learning and forwarding states, and depends on the port's own learning
    // flag set below.
    struct { u8 br; u32 hw; bool learn; } cases[] = {
        {0, 0, false}, {4, 1, false}, {1, 2, false}, {2, 3, true}, {3, 4, true}, {9, 4, true},
    };
    r.ports[2].learning = 1;
    for (auto& c : cases) {
        qca8k_port_stp_state_set(&r.ds, 2, c.br);
        u32 v = r.reg(QCA8K_PORT_LOOKUP_CTRL(2));
        EXPECT_EQ(v >> 16 & 7, c.hw) << int(c.br);
        EXPECT_EQ(!!(v & QCA8K_PORT_LOOKUP_LEARN), c.learn) << int(c.br);
    }
    EXPECT_EQ(qca8k_port_pre_bridge_flags(&r.ds, 2, {0x20, 0x20}, nullptr), 0);
    EXPECT_EQ(qca8k_port_pre_bridge_flags(&r.ds, 2, {0, 0x4}, nullptr), -EINVAL);
    EXPECT_EQ(qca8k_set_ageing_time(&r.ds, 300000), 0);
    // The register counts in steps of 7 seconds, rounded down: 300000 ms is 42 steps. The 10 ms
    // below would round to 0 and is raised to 1.
    EXPECT_EQ(r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, 42u);
    EXPECT_EQ(qca8k_set_ageing_time(&r.ds, 10), 0);
    EXPECT_EQ(r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, 1u);
}

TEST(Qca8kCounters, NamesAndCounts)
{
    rig r;
    EXPECT_EQ(qca8k_get_sset_count(&r.ds, 1, ETH_SS_STATS), 41);
    EXPECT_EQ(qca8k_get_sset_count(&r.ds, 1, 0), 0);
    // Prefilled with 0xff so the last check can tell that the driver wrote the final byte of the
    // first name's fixed-width slot, and did not merely find a zero there.
    std::vector<u8> names(41 * ETH_GSTRING_LEN, 0xff);
    qca8k_get_strings(&r.ds, 1, ETH_SS_STATS, names.data());
    EXPECT_STREQ(reinterpret_cast<char*>(names.data()), "RxBroad");
    EXPECT_STREQ(reinterpret_cast<char*>(names.data() + 40 * ETH_GSTRING_LEN), "TXUnicast");
    EXPECT_EQ(names[ETH_GSTRING_LEN - 1], 0);
}

}  // namespace

namespace {

TEST(Qca8kBridge, JoinLeaveAndIsolation)
{
    rig r;
    dsa_bridge br{};
    // An address that serves as the bridge's identity and nothing more. There is no device behind
    // it, so code reached from here must not dereference it.
    net_device* fake = reinterpret_cast<net_device*>(0x1000);
    br.dev = fake;
    for (int p = 1; p <= 3; p++) {
        // The port's bridge pointer is set before the join hook runs, because the driver finds the
        // other members by comparing the ports' bridges.
        r.ports[p].bridge = &br;
        ASSERT_EQ(qca8k_port_bridge_join(&r.ds, p, br, nullptr, nullptr), 0);
    }
    // The low seven bits hold one bit per port this port may send to. A port never has its own
    // bit: port 1 in a bridge with 2 and 3 shows 0xd, which is the CPU port 0 plus ports 2 and 3.
    auto members = [&](int p) { return r.reg(QCA8K_PORT_LOOKUP_CTRL(p)) & 0x7f; };
    EXPECT_EQ(members(1), 0x1u | 0x4 | 0x8);
    EXPECT_EQ(members(3), 0x1u | 0x2 | 0x4);
    // Two isolated ports stop seeing each other; the third still sees both.
    ASSERT_EQ(qca8k_port_bridge_flags(&r.ds, 1, {0x10000, 0x10000}, nullptr), 0);
    ASSERT_EQ(qca8k_port_bridge_flags(&r.ds, 2, {0x10000, 0x10000}, nullptr), 0);
    EXPECT_EQ(members(1), 0x1u | 0x8);
    EXPECT_EQ(members(2), 0x1u | 0x8);
    EXPECT_EQ(members(3), 0x1u | 0x2 | 0x4);
    qca8k_port_bridge_leave(&r.ds, 3, br);
    r.ports[3].bridge = nullptr;
    EXPECT_EQ(members(3), 0x1u);
    // Port 3 has left and port 2 is isolated like port 1, so the CPU port is all that port 1 can
    // still reach.
    EXPECT_EQ(members(1), 0x1u);
    // Learning through the flags.
    ASSERT_EQ(qca8k_port_bridge_flags(&r.ds, 2, {0x20, 0x20}, nullptr), 0);
    EXPECT_TRUE(r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) & QCA8K_PORT_LOOKUP_LEARN);
    ASSERT_EQ(qca8k_port_vlan_filtering(&r.ds, 2, true, nullptr), 0);
    EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) >> 8 & 3, 3u);
}

TEST(Qca8kSetup, NoCpuPortIsRefused)
{
    rig r(0);
    console_capture cap;
    EXPECT_EQ(qca8k_setup(&r.ds), -EINVAL);
    EXPECT_TRUE(cap.has("No cpu port configured in both cpu port0 and port6"));
}

TEST(Qca8kLinks, MacConfigOfCpuPorts)
{
    rig r((1u << 0) | (1u << 6));
    // Set by hand because this test does not run the identification that normally fills it in.
    r.priv->switch_id = QCA8K_ID_QCA8337;
    r.priv->ports_config.rgmii_tx_delay[0] = 1;
    r.priv->ports_config.rgmii_rx_delay[0] = 2;
    phylink_link_state st{};
    st.interface = PHY_INTERFACE_MODE_RGMII_ID;
    qca8k_phylink_mac_config(&r.ds, 0, MLO_AN_FIXED, &st);
    // The delays go into two-bit fields, transmit 1 at bit 22 and receive 2 at bit 20, each with
    // an enable bit, 25 and 24. Configuring port 0 also has to write the pad register of port 5,
    // as the next line checks.
    EXPECT_EQ(r.reg(QCA8K_REG_PORT0_PAD_CTRL), 0x4000000u | 1u << 25 | 1u << 22 | 1u << 24 | 2u << 20);
    EXPECT_EQ(r.reg(QCA8K_REG_PORT5_PAD_CTRL), 0x1000000u);
    st.interface = PHY_INTERFACE_MODE_1000BASEX;
    qca8k_phylink_mac_config(&r.ds, 6, MLO_AN_INBAND, &st);
    EXPECT_EQ(r.reg(QCA8K_REG_PORT6_PAD_CTRL), 0x80u);
    console_capture cap;
    st.interface = PHY_INTERFACE_MODE_SGMII;
    qca8k_phylink_mac_config(&r.ds, 0, MLO_AN_INBAND, &st);
    EXPECT_TRUE(cap.has("qca8k_phylink_mac_config: in-band negotiation unsupported"));
    phylink_config cfg{};
    qca8k_phylink_get_caps(&r.ds, 6, &cfg);
    unsigned m = PHY_INTERFACE_MODE_1000BASEX;
    EXPECT_TRUE(cfg.supported_interfaces[m / BITS_PER_LONG] >> (m % BITS_PER_LONG) & 1);
    EXPECT_FALSE(cfg.mac_capabilities & MAC_CAP_1000HD);
}

}  // namespace

// ---- Link aggregation --------------------------------------------------------------------------------

namespace {

// A tree LAG table of four ids and LAG devices, filled as the DSA core
// would around the driver's join and leave hooks.
struct lag_rig : rig {
    // lags holds a pointer for each LAG in use and null for the others; lag below is the storage
    // behind it. Ids start at 1, so LAG id n lives at index n - 1, and id 0 means the tree
    // assigned none.
    dsa_lag* lags[4] = {};
    dsa_lag lag[4]{};
    net_device* dev[4] = {};

    explicit lag_rig(u32 cpu = 1u << 0) : rig(cpu)
    {
        dst.lags = lags;
        dst.lags_len = 4;
        for (unsigned i = 0; i < 4; i++) {
            char name[8];
            snprintf(name, sizeof name, "bond%u", i);
            // Allocated but never registered: the devices give the LAGs an identity, a name for
            // messages and flags, and are simply freed at the end.
            dev[i] = alloc_netdev(0, name, NET_NAME_ENUM, ether_setup);
            lag[i].dev = dev[i];
            lag[i].id = i + 1;
        }
    }
    ~lag_rig()
    {
        for (net_device* d : dev)
            free_netdev(d);
    }
    // The table and the port's LAG pointer are set before the hook, because the driver works out
    // the members from them. A refused join takes both back, so a failed attempt does not count as
    // a member later.
    int join(int port, unsigned id, u32 tx, u32 hash, netlink_ext_ack* extack = nullptr)
    {
        lags[id - 1] = &lag[id - 1];
        ports[port].lag = &lag[id - 1];
        netdev_lag_upper_info info{netdev_lag_tx_type(tx), netdev_lag_hash(hash)};
        int ret = qca8xxx_port_lag_join(&ds, port, lag[id - 1], &info, extack);
        if (ret)
            leave_core(port, id);
        return ret;
    }
    // The core drops the port (and the LAG with its last port) first.
    void leave_core(int port, unsigned id)
    {
        ports[port].lag = nullptr;
        bool any = false;
        for (auto& p : ports)
            any |= p.lag == &lag[id - 1];
        if (!any)
            lags[id - 1] = nullptr;
    }
    int leave(int port, unsigned id)
    {
        // The membership is dropped before the hook runs, so the driver sees the members that
        // remain. This is the reverse of the order in join.
        leave_core(port, id);
        return qca8xxx_port_lag_leave(&ds, port, lag[id - 1]);
    }
    u32 trunk_byte(unsigned id) const { return reg(QCA8K_REG_GOL_TRUNK_CTRL0) >> (8 * (id - 1)) & 0xff; }
    // Two LAGs share a register: ids 1 and 2 are the low and high half of 0x0704, ids 3 and 4
    // those of 0x0708. Each half has four slots of four bits.
    u32 slots(unsigned id) const { return reg(0x0704 + 4 * ((id - 1) / 2)) >> (16 * ((id - 1) % 2)) & 0xffff; }
};

TEST(Qca8kLag, TrunkBytesSlotsAndHashMode)
{
    lag_rig r;
    ASSERT_EQ(r.join(1, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    ASSERT_EQ(r.join(2, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    EXPECT_EQ(r.reg(QCA8K_TRUNK_HASH_EN_CTRL) & 0xf, 0x3u);
    // A trunk byte is the enable bit 0x80 plus one bit per member port: ports 1 and 2 give 0x86. A
    // used slot is 8 plus the port number, so 0xa9 has port 1 in slot 0 and port 2 in slot 1.
    EXPECT_EQ(r.trunk_byte(1), 0x86u);
    EXPECT_EQ(r.slots(1), 0x00a9u);
    ASSERT_EQ(r.join(3, 2, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    ASSERT_EQ(r.join(4, 3, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    ASSERT_EQ(r.join(5, 4, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    // Read from the top byte down: LAG 4 with port 5, LAG 3 with port 4, LAG 2 with port 3, LAG 1
    // with ports 1 and 2.
    EXPECT_EQ(r.reg(QCA8K_REG_GOL_TRUNK_CTRL0), 0xa0908886u);
    EXPECT_EQ(r.reg(0x0704), 0x000b00a9u);
    EXPECT_EQ(r.reg(0x0708), 0x000d000cu);
    // Leaving frees the port's own slot; the others stay where they are.
    ASSERT_EQ(r.leave(1, 1), 0);
    EXPECT_EQ(r.trunk_byte(1), 0x84u);
    EXPECT_EQ(r.slots(1), 0x00a0u);
    // A new member takes the first free slot.
    ASSERT_EQ(r.join(1, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    EXPECT_EQ(r.slots(1), 0x00a9u);
    ASSERT_EQ(r.leave(2, 1), 0);
    ASSERT_EQ(r.leave(1, 1), 0);
    // The enable bit must go with the last member, so the byte is 0 and not 0x80, while LAG 2
    // keeps its own.
    EXPECT_EQ(r.trunk_byte(1), 0u);
    EXPECT_EQ(r.slots(1), 0u);
    EXPECT_EQ(r.trunk_byte(2), 0x88u);
}

TEST(Qca8kLag, RefusedConfigurationsLeaveTheTrunksAlone)
{
    struct {
        u32 tx, hash;
        const char* msg;
    } cases[] = {
        {4, NETDEV_LAG_HASH_L2, "qca8k: Can only offload LAG using hash TX type"},
        {NETDEV_LAG_TX_TYPE_HASH, 2, "qca8k: Can only offload L2 or L2+L3 TX hash"},
        {NETDEV_LAG_TX_TYPE_HASH, 0, "qca8k: Can only offload L2 or L2+L3 TX hash"},
    };
    for (auto& c : cases) {
        lag_rig r;
        netlink_ext_ack ack{};
        EXPECT_EQ(r.join(1, 1, c.tx, c.hash, &ack), -EOPNOTSUPP) << c.msg;
        ASSERT_NE(ack._msg, nullptr);
        EXPECT_STREQ(ack._msg, c.msg);
        // A refusal has to come before any register write, so both the trunk and the hash register
        // still hold their initial zeros.
        EXPECT_EQ(r.reg(QCA8K_REG_GOL_TRUNK_CTRL0), 0u);
        EXPECT_EQ(r.reg(QCA8K_TRUNK_HASH_EN_CTRL), 0u);
    }
    // A fifth member port of one LAG.
    lag_rig r((1u << 0) | (1u << 6));
    for (int p = 1; p <= 4; p++)
        ASSERT_EQ(r.join(p, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23), 0);
    netlink_ext_ack ack{};
    EXPECT_EQ(r.join(5, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23, &ack), -EOPNOTSUPP);
    EXPECT_STREQ(ack._msg, "qca8k: Cannot offload more than 4 LAG ports");
    // The refused fifth port left no trace: the byte has ports 1 to 4 (0x1e) and the enable bit,
    // and the four slots hold 9, a, b and c for the same ports.
    EXPECT_EQ(r.trunk_byte(1), 0x9eu);
    EXPECT_EQ(r.slots(1), 0xcba9u);
    // A LAG the tree gave no id (a fifth LAG) is left to software.
    r.lag[1].id = 0;
    netdev_lag_upper_info info{NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23};
    r.ports[5].lag = &r.lag[1];
    // Calls the hook directly, since the join helper finds its LAG by id and could not present one
    // whose id is 0.
    EXPECT_EQ(qca8xxx_port_lag_join(&r.ds, 5, r.lag[1], &info, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(r.reg(QCA8K_REG_GOL_TRUNK_CTRL0) >> 8, 0u);
}

TEST(Qca8kLag, HashModeIsSharedWhileAnotherLagExists)
{
    lag_rig r;
    ASSERT_EQ(r.join(1, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    {
        console_capture cap;
        // The switch has one hash setting for all trunks, so a second LAG asking for L2+L3 while
        // the first uses L2 cannot be served. No extack is passed here; the refusal is looked for
        // in the console text instead.
        EXPECT_EQ(r.join(2, 2, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23), -EOPNOTSUPP);
        EXPECT_TRUE(cap.has("Error: Mismatched Hash Mode across different lag is not supported"));
        EXPECT_TRUE(cap.has("bond1"));
    }
    EXPECT_EQ(r.reg(QCA8K_TRUNK_HASH_EN_CTRL) & 0xf, 0x3u);
    EXPECT_EQ(r.trunk_byte(2), 0u);
    // The same mode is fine; once the first LAG is gone a new mode is taken.
    ASSERT_EQ(r.join(2, 2, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
    ASSERT_EQ(r.leave(2, 2), 0);
    ASSERT_EQ(r.leave(1, 1), 0);
    ASSERT_EQ(r.join(3, 2, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23), 0);
    EXPECT_EQ(r.reg(QCA8K_TRUNK_HASH_EN_CTRL) & 0xf, 0xfu);
    EXPECT_EQ(r.priv->lag_hash_mode, 0xf);
}

// The conduit is a LAG's upper device: a bonding master or a team device.
TEST(Qca8kLag, UserPortsOfALagConduitFollowItsCpuPorts)
{
    for (bool team : {false, true}) {
        SCOPED_TRACE(team ? "team device" : "bonding master");
        lag_rig r((1u << 0) | (1u << 6));
        net_device* bond = r.dev[0];
        if (team) {
            bond->priv_flags |= IFF_TEAM;
        } else {
            bond->flags |= IFF_MASTER;
            bond->priv_flags |= IFF_BONDING;
        }
        // Port 0 is already in the bond and the user ports use it as conduit.
        r.lags[0] = &r.lag[0];
        r.ports[0].lag = &r.lag[0];
        for (int p = 1; p <= 5; p++) {
            r.ports[p].cpu_port_in_lag = 1;
            host_qca8k_reg_write(r.sw, QCA8K_PORT_LOOKUP_CTRL(p), 0x1);
        }
        ASSERT_EQ(r.join(6, 1, NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2), 0);
        // The low seven bits now hold both CPU ports, 0 and 6, for each user port, and port 6 in
        // turn reaches ports 1 to 5 (0x3e).
        for (int p = 1; p <= 5; p++)
            EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(p)) & 0x7f, 0x41u) << p;
        EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(6)) & 0x7f, 0x3eu);
        // Only port 6 went through the join hook; port 0 was placed in the LAG by setting the
        // pointers, so its bit is not in the trunk byte.
        EXPECT_EQ(r.trunk_byte(1), 0xc0u);
        // Leaving takes port 6 out of the user ports' conduit again.
        ASSERT_EQ(r.leave(6, 1), 0);
        for (int p = 1; p <= 5; p++)
            EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(p)) & 0x7f, 0x01u) << p;
        EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(6)) & 0x7f, 0u);
    }
}

}  // namespace

// ---- Port LEDs -------------------------------------------------------------------------------------

namespace {

device_node* fixture_root(const char* file)
{
    // The file is read on the first call only; later calls return the same tree whatever name they
    // pass. The bytes are kept for the life of the program because the unflattened tree refers to
    // them.
    static std::vector<char> blob;
    static device_node* root = nullptr;
    if (!root) {
        std::ifstream in(std::string(ORVEK_QCA8K_FIXTURES) + "/" + file, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), {});
        EXPECT_FALSE(blob.empty());
        of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(blob.data()), nullptr, &root);
    }
    return root;
}

// Netdev-trigger rule bits.
constexpr unsigned long T_LINK = 1ul << 0, T_10 = 1ul << 1, T_100 = 1ul << 2, T_1000 = 1ul << 3,
                        T_2500 = 1ul << 4, T_HALF = 1ul << 7, T_FULL = 1ul << 8, T_TX = 1ul << 9,
                        T_RX = 1ul << 10;

struct led_rig : rig {
    // The device node the bus had before the test; it is put back on destruction because the node
    // set here belongs to the shared fixture tree.
    device_node* saved;
    explicit led_rig(const char* node) : rig()
    {
        saved = priv->dev->of_node;
        priv->dev->of_node = of_get_child_by_name(fixture_root("leds.dtb"), node);
        EXPECT_NE(priv->dev->of_node, nullptr);
        // This id becomes the first part of the LED names, as in "qca8k-0.0:00:green:lan", so the
        // name lookups depend on it.
        snprintf(slave->id, sizeof slave->id, "qca8k-0.0");
        ds.slave_mii_bus = slave;
    }
    ~led_rig()
    {
        // The LED class devices are stored inside priv, which the base destructor deletes. They
        // have to be unregistered before that, and a null dev pointer marks those that never were
        // registered.
        for (auto& l : priv->ports_led)
            if (l.cdev.dev)
                devm_led_classdev_unregister(priv->dev, &l.cdev);
        priv->dev->of_node = saved;
    }
    // port_num counts from 0 for switch port 1, with three LEDs per port: LED 2 of switch port 5
    // is led(4, 2), index 14.
    led_classdev* led(int port_num, int led_num) { return &priv->ports_led[port_num * 3 + led_num].cdev; }
};

TEST(Qca8kLeds, RegistersTheTreeLedsWithNamesAndDefaultStates)
{
    led_rig r("leds-switch");
    // Port 1's LED 0 starts off in the rule mode, LED 1 shows on ("keep"),
    // port 2's LED 0 blinks: the default states decide.
    host_qca8k_reg_write(r.sw, QCA8K_LED_CTRL_REG(0), 3u << 14);
    host_qca8k_reg_write(r.sw, QCA8K_LED_CTRL_REG(1), 2u << 14);
    host_qca8k_reg_write(r.sw, QCA8K_LED_CTRL3_REG, 1u << 8);
    console_capture cap;
    ASSERT_EQ(qca8k_setup_led_ctrl(r.priv), 0);
    EXPECT_TRUE(cap.has("Invalid LED reg 3 defined for port 0"));
    EXPECT_NE(led_classdev_find("qca8k-0.0:00:green:lan"), nullptr);
    EXPECT_NE(led_classdev_find("qca8k-0.0:04:red:wan"), nullptr);
    EXPECT_EQ(r.led(0, 0)->brightness, 1u);
    // The two pattern bits read 0 for off, 1 for blinking, 2 for on and 3 for following the rule.
    // LED 0 was seeded with 3 and its default state turns it to 2.
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(0)) >> 14 & 3, 2u);
    EXPECT_EQ(r.led(0, 1)->brightness, 1u);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(1)) >> 14 & 3, 2u);
    EXPECT_EQ(r.led(1, 0)->brightness, 0u);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL3_REG) >> 8 & 3, 0u);
    // The CPU ports' nodes and the bad LED number get no LED.
    int registered = 0;
    for (auto& l : r.priv->ports_led)
        registered += l.cdev.dev != nullptr;
    EXPECT_EQ(registered, 4);
    EXPECT_EQ(r.led(4, 2)->max_brightness, 1u);
    EXPECT_STREQ(r.led(4, 2)->hw_control_trigger, "netdev");
    // Without a user net_device the hardware-control device is none.
    EXPECT_EQ(r.led(0, 0)->hw_control_get_device(r.led(0, 0)), nullptr);
}

TEST(Qca8kLeds, NoPortsNodeRegistersNothing)
{
    led_rig r("no-ports-switch");
    console_capture cap;
    EXPECT_EQ(qca8k_setup_led_ctrl(r.priv), 0);
    EXPECT_TRUE(cap.has("No ports node specified in device tree!"));
}

TEST(Qca8kLeds, TriggerRulesToSwitchRules)
{
    // Every accepted rule has bit 0 set, so no triggers at all give 0x1. 100 Mbit is 0x200 and
    // full duplex 0x2000, half duplex 0x1000. A plain link trigger is refused on its own, but next
    // to full duplex it is accepted and adds no bit. The rule word is compared only when the call
    // succeeds.
    struct {
        unsigned long rules;
        int ret;
        u32 rule;
    } cases[] = {
        {T_LINK, -EOPNOTSUPP, 0},
        {T_2500, -EOPNOTSUPP, 0},
        {T_1000 | T_TX | T_RX, 0, 0x431},
        {T_10 | T_100 | T_HALF | T_FULL, 0, 0x3301},
        {T_HALF, 0, 0x1001},
        {T_LINK | T_FULL, 0, 0x2001},
        {0, 0, 0x1},
    };
    for (auto& c : cases) {
        u32 rule = 0;
        EXPECT_EQ(qca8k_parse_netdev(c.rules, &rule), c.ret) << c.rules;
        if (!c.ret) {
            EXPECT_EQ(rule, c.rule) << c.rules;
        }
    }
}

TEST(Qca8kLeds, BrightnessBlinkAndHardwareControl)
{
    led_rig r("leds-switch");
    ASSERT_EQ(qca8k_setup_led_ctrl(r.priv), 0);
    led_classdev* p1 = r.led(0, 0);  // switch port 1, LED 0
    led_classdev* p2 = r.led(1, 0);  // switch port 2, LED 0
    led_classdev* p5 = r.led(4, 2);  // switch port 5, LED 2
    EXPECT_EQ(p2->brightness_set_blocking(p2, LED_FULL), 0);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL3_REG) >> 8 & 3, 2u);
    EXPECT_EQ(p2->brightness_set_blocking(p2, LED_OFF), 0);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL3_REG) >> 8 & 3, 0u);
    unsigned long on = 0, off = 0;
    // Zero for both delays asks the driver to choose, and it answers with the one rate it
    // supports, 125 each. The request for 100 below is refused, not rounded.
    EXPECT_EQ(p2->blink_set(p2, &on, &off), 0);
    EXPECT_EQ(on, 125u);
    EXPECT_EQ(off, 125u);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL3_REG) >> 8 & 3, 1u);
    on = 100, off = 100;
    EXPECT_EQ(p2->blink_set(p2, &on, &off), -EINVAL);

    // Not in rule mode: nothing to read back.
    unsigned long rules = 0;
    EXPECT_EQ(p1->hw_control_get(p1, &rules), -EINVAL);
    EXPECT_EQ(p1->hw_control_is_supported(p1, T_LINK), -EOPNOTSUPP);
    EXPECT_EQ(p1->hw_control_set(p1, T_LINK), -EOPNOTSUPP);
    ASSERT_EQ(p1->hw_control_set(p1, T_1000 | T_TX | T_RX), 0);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(0)) & 0x3fff, 0x431u);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(0)) >> 14 & 3, 3u);
    // Port 2's LED 0 shares the rule of port 1's LED 0.
    ASSERT_EQ(p2->hw_control_set(p2, T_100 | T_FULL), 0);
    // Switching port 2 to the rule pattern also rewrote the rule shared with port 1, which is why
    // port 1 now reads back 100 Mbit and full duplex instead of the triggers it was given.
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL3_REG) >> 8 & 3, 3u);
    rules = 0;
    ASSERT_EQ(p1->hw_control_get(p1, &rules), 0);
    EXPECT_EQ(rules, T_100 | T_FULL);
    // Read-back only sets bits.
    rules = T_LINK;
    ASSERT_EQ(p1->hw_control_get(p1, &rules), 0);
    EXPECT_EQ(rules, T_LINK | T_100 | T_FULL);
    // Port 5 has its own rule field and pattern bits.
    ASSERT_EQ(p5->hw_control_set(p5, T_TX), 0);
    // Port 5's rule is in the upper half of its register, with the pattern in the top two bits.
    // The shared rule in register 0 must stay at 0x2201, as set through port 2.
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(2)) >> 16 & 0x3fff, 0x11u);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(2)) >> 30, 3u);
    EXPECT_EQ(r.reg(QCA8K_LED_CTRL_REG(0)) & 0x3fff, 0x2201u);
}

}  // namespace
