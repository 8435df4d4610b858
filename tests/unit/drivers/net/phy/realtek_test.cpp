// The Realtek PHY records on the PHY model: binding by identifier and by
// match function, the interrupt hooks, the RTL8211F delays, clock output,
// wake-on-LAN and LEDs, the PHY status word, the RTL822x SerDes set-up and
// the RTL9000A master/slave handling.
#include "vendor_support.h"

#include <map>
#include <utility>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool_abi.h>
#include <orvek/interrupt.h>

using namespace orvek;
using namespace phy_test;

namespace {

// Each test binds a Realtek record to a PHY model and drives its hooks directly, or looks a record
// up by name and calls its match function. Realtek registers are paged through register 31, so
// scripted reads are keyed by page and register, and the model's log is turned into
// "page.register=value" text for comparison. The model itself has few page slots, so some pages
// share storage and tests prepare a slot just before the call that uses it. Time limits are
// measured in virtual time.
constexpr int VEND1 = 30;

// Paged registers answering chosen values: (page, register) -> value, the
// page being the one last written to register 31. Optionally the SerDes
// set-up of vendor-1 register 0x7587 completes (bit 0 reads clear).
struct page_script {
    // Values are plain int, so a negative errno can be scripted to make a single register fail.
    std::map<std::pair<int, int>, int> regs;
    bool serdes_done = false;

    // A negative devad marks a Clause-22 read. Scripted registers are answered directly, and
    // register 31 is exempt so that the page itself comes from the model.
    static int hook(host_phy* phy, int devad, int reg, void* ctx)
    {
        auto* s = static_cast<page_script*>(ctx);
        if (devad < 0 && reg != 31) {
            auto it = s->regs.find({phy->page, reg});
            if (it != s->regs.end())
                return it->second;
        }
        // The model is asked for the real value with the hook taken off, since its read function
        // would otherwise call the hook again without end. That inner read adds a log entry of its
        // own, so one is removed to keep a single entry per bus cycle.
        phy->read_hook = nullptr;
        int val = devad < 0 ? host_phy_read(phy, reg) : host_phy_read_c45(phy, devad, reg);
        phy->nlog--;
        phy->read_hook = hook;
        // A Clause-22 access to an MMD register goes through the data register, so the target is
        // recognised by the device number in the low five bits of the control word and the address
        // latched for that device.
        if (s->serdes_done && devad < 0 && reg == MII_MMD_DATA && (phy->mmd_ctrl & 0x1f) == VEND1 &&
            phy->mmd_addr[VEND1] == 0x7587)
            val &= ~1;
        return val;
    }
    void install(host_phy* phy)
    {
        // The model keeps a bare pointer to the script. Either the script must outlive the model's
        // reads or the hook must be taken off first.
        phy->read_hook = hook;
        phy->hook_ctx = this;
    }
};

// Clause-22 writes of the log as "page.reg=value" (page from register 31).
std::string paged_writes(const host_phy* m)
{
    std::string s;
    int page = 0;
    char b[40];
    for (unsigned i = 0; i < m->nlog; i++) {
        const host_phy_access& a = m->log[i];
        if (a.op != HOST_PHY_WRITE)
            continue;
        if (a.reg == 31) {
            page = a.val;
            continue;
        }
        snprintf(b, sizeof b, "%x.%u=%04x", page, a.reg, unsigned(a.val) & 0xffff);
        if (!s.empty())
            s += ' ';
        s += b;
    }
    return s;
}

// Finds a driver record by its exact name on the MDIO bus, which gives the tests access to records
// that are not bound to the current PHY. Returns null when no such driver is registered.
const phy_driver* record(const char* name)
{
    device_driver* d = driver_find(name, &mdio_bus_type);
    return d ? to_phy_driver(d) : nullptr;
}

// These sixteen records bind through the identifier alone. The ten that use a match function are
// merely looked up here; the tests after this one exercise their matching.
TEST(Realtek, RecordsBindByIdentifier)
{
    const struct {
        u32 id;
        const char* name;
    } cases[] = {
        {0x00008201, "RTL8201CP Ethernet"},
        {0x001cc816, "RTL8201F Fast Ethernet"},
        {0x001cc885, "RTL8208 Fast Ethernet"},  // the low nibble is masked
        {0x001cc910, "RTL8211 Gigabit Ethernet"},
        {0x001cc912, "RTL8211B Gigabit Ethernet"},
        {0x001cc913, "RTL8211C Gigabit Ethernet"},
        {0x001cc914, "RTL8211DN Gigabit Ethernet"},
        {0x001cc915, "RTL8211E Gigabit Ethernet"},
        {0x001cc916, "RTL8211F Gigabit Ethernet"},
        {0x001cc878, "RTL8211F-VD Gigabit Ethernet"},
        {0x001cc838, "RTL8226-CG 2.5Gbps PHY"},
        {0x001cc848, "RTL8226B-CG_RTL8221B-CG 2.5Gbps PHY"},
        {0x001cc961, "RTL8366RB Gigabit Ethernet"},
        {0x001ccb00, "RTL9000AA_RTL9000AN Ethernet"},
        {0x001cc942, "RTL8365MB-VC Gigabit Ethernet"},
        {0x001cc960, "RTL8366S Gigabit Ethernet"},
    };
    for (const auto& c : cases) {
        vendor_phy v;
        v.make(c.id);
        EXPECT_STREQ(v.driver_name(), c.name) << std::hex << c.id;
    }
    // All 26 records are registered.
    const char* by_match[] = {"Generic FE-GE Realtek PHY",
                              "RTL8226 2.5Gbps PHY",
                              "RTL8226B_RTL8221B 2.5Gbps PHY",
                              "RTL8221B-VB-CG 2.5Gbps PHY (C22)",
                              "RTL8221B-VB-CG 2.5Gbps PHY (C45)",
                              "RTL8221B-VM-CG 2.5Gbps PHY (C22)",
                              "RTL8221B-VN-CG 2.5Gbps PHY (C45)",
                              "RTL8251B 5Gbps PHY",
                              "Realtek Internal NBASE-T PHY",
                              "RTL8224 2.5Gbps PHY"};
    for (const char* n : by_match)
        EXPECT_NE(record(n), nullptr) << n;
}

// A model answering the 2.5G capability bit and the MMD probe as asked.
struct ident_case {
    u32 id;
    bool g25;
    u16 mmd;  // what the EEE-ability MMD register reads
    const char* name;
};

TEST(Realtek, RecordsBindByMatchFunction)
{
    const char* c22_by_match[] = {"Generic FE-GE Realtek PHY",        "RTL8226 2.5Gbps PHY",
                                  "RTL8226B_RTL8221B 2.5Gbps PHY",    "RTL8221B-VB-CG 2.5Gbps PHY (C22)",
                                  "RTL8221B-VM-CG 2.5Gbps PHY (C22)", "Realtek Internal NBASE-T PHY"};
    const ident_case cases[] = {
        {0x001cc800, false, 0x0006, "Generic FE-GE Realtek PHY"},
        {0x001cc800, true, 0x0006, "RTL8226 2.5Gbps PHY"},
        {0x001cc800, true, 0x0000, "Realtek Internal NBASE-T PHY"},
        {0x001cc840, false, 0x0006, "RTL8226B_RTL8221B 2.5Gbps PHY"},
        {0x001cc841, true, 0x0000, "Realtek Internal NBASE-T PHY"},
        {0x001cc890, true, 0x0000, "Realtek Internal NBASE-T PHY"},
        {0x001cc849, false, 0x0006, "RTL8221B-VB-CG 2.5Gbps PHY (C22)"},
        {0x001cc84a, false, 0x0006, "RTL8221B-VM-CG 2.5Gbps PHY (C22)"},
    };
    for (const auto& c : cases) {
        // Declared before the PHY and therefore destroyed after it, so the hook still has its
        // script while the PHY is torn down.
        page_script s;
        if (c.g25)
            s.regs[{0xa61, 19}] = 0x2000;
        vendor_phy v;
        // The callback prepares the model before the bus is scanned, because the match functions
        // read these registers while a driver is being chosen.
        v.make(c.id, [&](host_phy* m) {
            host_phy_mmd_set(m, 3, 0x14, c.mmd);
            s.install(m);
        });
        // Of the Clause-22 records found by function exactly the one
        // expected claims the PHY. (The NBASE-T record's probe needs
        // Clause-45 cycles, which this bus lacks, so it is not bound here.)
        for (const char* n : c22_by_match) {
            const phy_driver* d = record(n);
            ASSERT_NE(d, nullptr) << n;
            EXPECT_EQ(d->match_phy_device(v.phydev), std::string(n) == c.name ? 1 : 0)
                << n << ": " << std::hex << c.id << " g25 " << c.g25 << " mmd " << c.mmd;
        }
        if (std::string(c.name) != "Realtek Internal NBASE-T PHY") {
            EXPECT_STREQ(v.driver_name(), c.name) << std::hex << c.id;
        }
        if (v.model)
            v.model->read_hook = nullptr;
    }
}

// The PHY is bound as a Clause-22 device, then the record is edited by hand to play a Clause-45
// one. This shows that the C22 and C45 records for the same identifier exclude each other through
// is_c45, and that the C45 ones compare device_ids[1], the identifier of MMD 1.
TEST(Realtek, Clause45VariantsMatchOnThePmaIdentifier)
{
    const phy_driver* vb = record("RTL8221B-VB-CG 2.5Gbps PHY (C45)");
    const phy_driver* vn = record("RTL8221B-VN-CG 2.5Gbps PHY (C45)");
    const phy_driver* b51 = record("RTL8251B 5Gbps PHY");
    const phy_driver* c22 = record("RTL8221B-VB-CG 2.5Gbps PHY (C22)");
    ASSERT_TRUE(vb && vn && b51 && c22);
    vendor_phy v;
    v.make(0x001cc849);
    phy_device* p = v.phydev;
    EXPECT_EQ(c22->match_phy_device(p), 1);
    EXPECT_EQ(vb->match_phy_device(p), 0) << "not a Clause-45 device";

    p->is_c45 = 1;
    EXPECT_EQ(c22->match_phy_device(p), 0);
    p->c45_ids.device_ids[1] = 0x001cc849;
    EXPECT_EQ(vb->match_phy_device(p), 1);
    EXPECT_EQ(vn->match_phy_device(p), 0);
    p->c45_ids.device_ids[1] = 0x001cc862;
    EXPECT_EQ(b51->match_phy_device(p), 1);
    // All ones, and the bus has no Clause-45 cycles: no record matches.
    p->c45_ids.device_ids[1] = 0xffffffff;
    // The all-ones case relies on the bus offering no other way to obtain an identifier, so this
    // premise is checked first.
    ASSERT_EQ(p->mdio.bus->read_c45, nullptr);
    for (const phy_driver* d : {vb, vn, b51})
        EXPECT_EQ(d->match_phy_device(p), 0) << d->name;
    // The device was registered as Clause 22, so the flag goes back before the teardown.
    p->is_c45 = 0;
}

// The transmit delay is bit 0x0100 of register 17 and the receive delay bit 0x0008 of register 21,
// both on page 0xd08. A register is written when its bit changes, so with both starting at 0 the
// RXID mode shows the receive write alone. Just the RGMII cases of the RTL8211F restore the clock
// bit and follow it with a soft reset; the F-VD has the delays but neither of those.
TEST(Realtek, Rtl8211fDelaysAndClockOutput)
{
    const struct {
        u32 id;
        phy_interface_t iface;
        const char* writes;
        bool reset;
    } cases[] = {
        // Clock output kept on, EEE bit and power-saving bits as read.
        {0x001cc916, PHY_INTERFACE_MODE_MII, "", false},
        {0x001cc916, PHY_INTERFACE_MODE_RGMII_RXID, "d08.21=0008 a43.25=0001", true},
        {0x001cc916, PHY_INTERFACE_MODE_RGMII_TXID, "d08.17=0100 a43.25=0001", true},
        {0x001cc916, PHY_INTERFACE_MODE_RGMII_ID, "d08.17=0100 d08.21=0008 a43.25=0001", true},
        {0x001cc878, PHY_INTERFACE_MODE_RGMII_ID, "d08.17=0100 d08.21=0008", false},
    };
    for (const auto& c : cases) {
        vendor_phy v;
        // The pages alias in the model (page 0xa43 is slot 3): the probe
        // keeps the clock output on; turned off afterwards, config_init
        // writes it back where the PHY has the register.
        v.make(c.id, [](host_phy* m) { m->paged[3][25 - 16] = 0x0001; }, c.iface);
        v.model->paged[3][25 - 16] = 0;
        // Both delay bits start cleared, so a delay that is wanted shows up as a write and one
        // that is not leaves no trace.
        v.model->paged[0][17 - 16] = 0;
        v.model->paged[0][21 - 16] = 0;
        v.clear_log();
        EXPECT_EQ(v.phydev->drv->config_init(v.phydev), 0);
        std::string w = paged_writes(v.model);
        std::string delays_and_clock;
        // config_init also writes registers that do not matter here, so the text is split at the
        // spaces and just the delay and clock entries are kept, in their order.
        for (size_t pos = 0; pos < w.size();) {
            size_t end = w.find(' ', pos);
            std::string one = w.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (one.rfind("d08.", 0) == 0 || one.rfind("a43.25", 0) == 0)
                delays_and_clock += (delays_and_clock.empty() ? "" : " ") + one;
            pos = end == std::string::npos ? w.size() : end + 1;
        }
        EXPECT_EQ(delays_and_clock, c.writes) << std::hex << c.id << " " << c.iface << ": " << w;
        // Register 0 on page 0 is the control register, and a write to it here is the soft reset
        // that makes the clock setting take effect.
        EXPECT_EQ(w.find("0.0=") != std::string::npos, c.reset) << "soft reset: " << w;
    }
}

// Bit 0x0008 is full duplex and 0x0800 is master. The speed code is spread over 0x0030 and 0x0600:
// 0x0218 has 0x0200 and 0x0010 set, which is 2500, while 0x0010 alone is 100. The master or slave
// role is reported from 1000 upwards and is unsupported below.
TEST(Realtek, PhyStatusWord)
{
    const struct {
        int physr;
        int speed, duplex;
        u8 ms;
    } cases[] = {
        {0x0008, 10, DUPLEX_FULL, MASTER_SLAVE_STATE_UNSUPPORTED},
        {0x0010, 100, DUPLEX_HALF, MASTER_SLAVE_STATE_UNSUPPORTED},
        {0x0828, 1000, DUPLEX_FULL, MASTER_SLAVE_STATE_MASTER},
        {0x0218, 2500, DUPLEX_FULL, MASTER_SLAVE_STATE_SLAVE},
        {0x0228, 5000, DUPLEX_FULL, MASTER_SLAVE_STATE_SLAVE},
        {0x0a08, 10000, DUPLEX_FULL, MASTER_SLAVE_STATE_MASTER},
        {0x0618, 100, DUPLEX_FULL, MASTER_SLAVE_STATE_UNSUPPORTED},  // unknown code: the speed stays
    };
    for (const auto& c : cases) {
        page_script s;
        s.regs[{0xa43, 18}] = c.physr;
        vendor_phy v;
        v.make(0x001cc916);
        // A forced 100 Mbit/s link in loopback, so that the link reads up.
        v.phydev->autoneg = AUTONEG_DISABLE;
        v.model->bmcr = BMCR_LOOPBACK | BMCR_SPEED100;
        s.install(v.model);
        ASSERT_EQ(v.phydev->drv->read_status(v.phydev), 0);
        ASSERT_EQ(v.phydev->link, 1u);
        // The word overrides the forced 100 Mbit/s, as the 10 Mbit/s case shows. With the unknown
        // code 0x0610 the forced 100 is what remains.
        EXPECT_EQ(v.phydev->speed, c.speed) << std::hex << c.physr;
        EXPECT_EQ(v.phydev->duplex, c.duplex) << std::hex << c.physr;
        EXPECT_EQ(v.phydev->master_slave_state, c.ms) << std::hex << c.physr;
        v.model->read_hook = nullptr;
    }
}

// These handlers differ in where the status is read and which bit counts. Each is given its own
// bit, then either a neighbouring bit that must be ignored or a read error that must not be taken
// for an interrupt.
TEST(Realtek, InterruptHooks)
{
    const struct {
        u32 id;
        int page, reg;  // where the status is read
        int status;
        unsigned handled;
    } cases[] = {
        {0x001cc816, 0, 30, 0x0800, IRQ_RET_HANDLED},
        {0x001cc816, 0, 30, 0x0400, IRQ_RET_NONE},
        {0x001cc916, 0xa43, 29, 0x0010, IRQ_RET_HANDLED},
        {0x001cc916, 0xa43, 29, 0x0008, IRQ_RET_NONE},
        {0x001ccb00, 0, 29, 0x0010, IRQ_RET_HANDLED},
        {0x001ccb00, 0, 29, -EIO, IRQ_RET_NONE},
    };
    for (const auto& c : cases) {
        vendor_phy v;
        v.make(c.id);
        page_script s;
        s.regs[{c.page, c.reg}] = c.status;
        s.install(v.model);
        EXPECT_EQ(v.phydev->drv->handle_interrupt(v.phydev), c.handled) << std::hex << c.id << " " << c.status;
        v.model->read_hook = nullptr;
        // The state is put back by hand, whatever the handler left behind, before the PHY is torn
        // down.
        v.phydev->state = PHY_READY;
    }
    // The RTL8211B/E form: status against the enable register.
    vendor_phy e;
    e.make(0x001cc915);
    // Here the status is masked with the enable register and not with a fixed bit, so status
    // 0x0001 is ignored because just 0x0400 is enabled.
    e.model->irq_enable = 0x0400;
    e.model->irq_status = 0x0400;
    EXPECT_EQ(e.phydev->drv->handle_interrupt(e.phydev), unsigned(IRQ_RET_HANDLED));
    e.model->irq_status = 0x0001;
    EXPECT_EQ(e.phydev->drv->handle_interrupt(e.phydev), unsigned(IRQ_RET_NONE));

    // Set-up orders: the RTL9000A writes its mask twice; the RTL8201F
    // enables on page 7.
    vendor_phy a;
    a.make(0x001ccb00);
    a.phydev->interrupts = 1;
    a.clear_log();
    EXPECT_EQ(a.phydev->drv->config_intr(a.phydev), 0);
    // The mask is inverted: a cleared bit enables its source. 0xffef clears just 0x0010, the bit
    // the handler above reacts to, and 0xffff switches everything off.
    EXPECT_EQ(paged_writes(a.model), "a42.20=ffef a42.20=ffef");
    a.phydev->interrupts = 0;
    a.clear_log();
    EXPECT_EQ(a.phydev->drv->config_intr(a.phydev), 0);
    EXPECT_EQ(paged_writes(a.model), "a42.20=ffff a42.20=ffff");
    vendor_phy f;
    f.make(0x001cc816);
    f.phydev->interrupts = 1;
    f.clear_log();
    EXPECT_EQ(f.phydev->drv->config_intr(f.phydev), 0);
    // Enabling starts with a read of the status register, which discards an old event before the
    // sources are switched on.
    EXPECT_EQ(f.log().substr(0, 3), "r30");
    EXPECT_EQ(paged_writes(f.model), "7.19=3800");
}

// The address is stored with the second byte of each pair on top, so 02:11 becomes 0x1102.
// Enabling writes the address, then the packet match on page 0xd8a, and the pin setting on page
// 0xd40 last. Disabling starts with the pin, so it is off before the match is taken away.
TEST(Realtek, Rtl8211fWakeOnLan)
{
    vendor_phy v;
    v.make(0x001cc916);
    ethtool_wolinfo wol{};
    wol.wolopts = WAKE_MAGIC;
    EXPECT_EQ(v.phydev->drv->set_wol(v.phydev, &wol), -ENODEV) << "no network device";
    net_device* ndev = alloc_etherdev(0);
    ASSERT_NE(ndev, nullptr);
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    eth_hw_addr_set(ndev, mac);
    v.phydev->attached_dev = ndev;
    // The text form of the log assumes page 0 at the start, and the check that the page is
    // restored needs a known one to return to.
    v.model->page = 0;
    v.clear_log();
    EXPECT_EQ(v.phydev->drv->set_wol(v.phydev, &wol), 0);
    EXPECT_EQ(paged_writes(v.model),
              "d8c.16=1102 d8c.17=3322 d8c.18=5544 d8a.16=1000 d8a.17=9fff d40.22=0020");
    EXPECT_EQ(v.model->page, 0) << "the page is restored";
    ethtool_wolinfo got{};
    page_script s;
    s.regs[{0xd8a, 16}] = 0x1000;
    s.install(v.model);
    v.phydev->drv->get_wol(v.phydev, &got);
    EXPECT_EQ(got.supported, unsigned(WAKE_MAGIC));
    EXPECT_EQ(got.wolopts, unsigned(WAKE_MAGIC));
    // -EIO has bit 0x1000 set (-5 & 0x1000 is 0x1000), so a getter that masked the value without
    // testing for an error would report wake-up as enabled.
    s.regs[{0xd8a, 16}] = -EIO;
    v.phydev->drv->get_wol(v.phydev, &got);
    EXPECT_EQ(got.wolopts, 0u) << "a failed read reports nothing enabled";
    v.model->read_hook = nullptr;

    wol.wolopts = 0;
    v.model->paged[0][22 - 16] = 0x0020;  // page 0xd40 aliases slot 0
    v.clear_log();
    EXPECT_EQ(v.phydev->drv->set_wol(v.phydev, &wol), 0);
    EXPECT_EQ(paged_writes(v.model), "d40.22=0000 d8a.16=0000 d8a.17=9fff");
    // The PHY record outlives the network device, so the pointer is dropped before the device is
    // freed.
    v.phydev->attached_dev = nullptr;
    free_netdev(ndev);
}

// The hardware has one activity bit per LED for both directions. TX or RX alone is therefore
// refused, the two together are accepted, and reading back yields both. Indexes run from 0 to 2,
// and a wrong index is -EINVAL while an impossible rule is -EOPNOTSUPP.
TEST(Realtek, LedRules)
{
    constexpr unsigned long L10 = 1ul << 1, L100 = 1ul << 2, L1000 = 1ul << 3, TX = 1ul << 9, RX = 1ul << 10;
    vendor_phy f;
    f.make(0x001cc916);
    const phy_driver* d = f.phydev->drv;
    const struct {
        u8 index;
        unsigned long rules;
        int ret;
    } support[] = {
        {0, L10 | L100 | L1000 | TX | RX, 0}, {2, L1000, 0},          {3, L10, -EINVAL},
        {0, TX, -EOPNOTSUPP},                 {1, RX | L100, -EOPNOTSUPP}, {0, 1ul << 0, -EOPNOTSUPP},
    };
    for (const auto& c : support)
        EXPECT_EQ(d->led_hw_is_supported(f.phydev, c.index, c.rules), c.ret) << int(c.index) << " " << c.rules;

    // RTL8211F: 5 bits per LED on page 0xd04 register 16 (slot 4 of the model).
    f.model->paged[4][0] = 0;
    EXPECT_EQ(d->led_hw_control_set(f.phydev, 1, L100 | TX | RX), 0);
    // LED 1 starts at bit 5. Its field is 0x10 for activity plus 0x02 for 100 Mbit/s, so 0x12 << 5
    // = 0x0240, and with 0x8000 the register holds 0x8240.
    EXPECT_EQ(f.model->paged[4][0], 0x8000 | (0x12 << 5));
    unsigned long rules = 0;
    EXPECT_EQ(d->led_hw_control_get(f.phydev, 1, &rules), 0);
    EXPECT_EQ(rules, L100 | TX | RX);
    // The variable still holds the rules of LED 1, so reading 0 shows that the getter overwrites
    // its output and takes the bits of the chosen LED alone.
    EXPECT_EQ(d->led_hw_control_get(f.phydev, 0, &rules), 0);
    EXPECT_EQ(rules, 0ul);
    EXPECT_EQ(d->led_hw_control_set(f.phydev, 3, L10), -EINVAL);

    // RTL8211E: extension page 0x2c, activity in 26, links in 28.
    vendor_phy e;
    e.make(0x001cc915);
    const phy_driver* de = e.phydev->drv;
    e.clear_log();
    EXPECT_EQ(de->led_hw_control_set(e.phydev, 2, L10 | L1000 | TX | RX), 0);
    // For LED 2 the activity bit is 0x0040, and its two link bits for 10 and 1000 sit eight places
    // up, 0x5 << 8 = 0x0500. The extension page is selected through register 30 before either is
    // touched.
    EXPECT_EQ(paged_writes(e.model), "7.30=002c 7.26=0040 7.28=0500");
    EXPECT_EQ(de->led_hw_control_get(e.phydev, 2, &rules), 0);
    EXPECT_EQ(rules, L10 | L1000 | TX | RX);
    EXPECT_EQ(e.model->page, 0) << "the page is restored";
}

// With 2500BASE-X as the interface the PHY has to run every speed over a 2.5G link, so it uses
// pause frames for rate matching and mode 2. With SGMII it follows the link speed, uses mode 0 and
// needs no rate matching.
TEST(Realtek, SerdesSetUpAndItsRetry)
{
    const phy_driver* war = record("RTL8221B-VB-CG 2.5Gbps PHY (C45)");
    ASSERT_NE(war, nullptr);
    for (phy_interface_t iface : {PHY_INTERFACE_MODE_2500BASEX, PHY_INTERFACE_MODE_SGMII}) {
        page_script s;
        // Lets bit 0 of register 0x7587 read clear, without which the wait inside config_init
        // would run into its time limit already during attachment.
        s.serdes_done = true;
        vendor_phy v;
        v.make(0x001cc848, [&](host_phy* m) { s.install(m); }, iface);  // attaching runs config_init
        EXPECT_EQ(v.phydev->drv->config_init(v.phydev), 0);
        bool only_2500 = iface == PHY_INTERFACE_MODE_2500BASEX;
        EXPECT_EQ(host_phy_mmd_get(v.model, VEND1, 0x697a) & 0x3f, only_2500 ? 2 : 0);
        EXPECT_EQ(v.phydev->rate_matching, only_2500 ? RATE_MATCH_PAUSE : RATE_MATCH_NONE);
        EXPECT_EQ(v.phydev->drv->get_rate_matching(v.phydev, iface), only_2500 ? RATE_MATCH_PAUSE : RATE_MATCH_NONE);
        EXPECT_EQ(host_phy_mmd_get(v.model, VEND1, 0x6f10), 0xd455);
        EXPECT_EQ(host_phy_mmd_get(v.model, VEND1, 0x7589), 0x71d0);
        EXPECT_TRUE(test_bit(iface, v.phydev->possible_interfaces));
        v.model->read_hook = nullptr;
    }

    // Neither SerDes interface possible: nothing is set up.
    {
        vendor_phy v;
        v.make(0x001cc848, PHY_INTERFACE_MODE_RGMII);
        // The marker is planted after attachment; if the set-up ran, it would be replaced by
        // 0xd455.
        host_phy_mmd_set(v.model, VEND1, 0x6f10, 0x1111);
        EXPECT_EQ(v.phydev->drv->config_init(v.phydev), 0);
        EXPECT_EQ(host_phy_mmd_get(v.model, VEND1, 0x6f10), 0x1111);
    }

    // A SerDes that never finishes: one retry after a reset pulse, then
    // -ETIMEDOUT.
    vendor_phy v;
    // Attaching with RGMII avoids the SerDes set-up, so the PHY binds without delay. The interface
    // is switched to SGMII afterwards, and the failing set-up then runs once, inside the measured
    // call.
    v.make(0x001cc848, PHY_INTERFACE_MODE_RGMII);
    v.phydev->interface = PHY_INTERFACE_MODE_SGMII;
    console_capture cap;
    u64 t0 = now_ns();
    EXPECT_EQ(war->config_init(v.phydev), -ETIMEDOUT);
    // The lower bound covers both attempts together.
    EXPECT_GE(now_ns() - t0, 200ull * 1000 * 1000);
    EXPECT_TRUE(cap.has("SerDes setup timed out, retrying")) << log_text;
    // The failure message has to appear twice, once per attempt, so the second search starts just
    // behind the first hit. The retry message must appear once.
    size_t first = log_text.find("rtl822xb_config_init failed: -110");
    ASSERT_NE(first, std::string::npos) << log_text;
    EXPECT_NE(log_text.find("rtl822xb_config_init failed: -110", first + 1), std::string::npos) << log_text;
    size_t retry = log_text.find("retrying");
    EXPECT_EQ(log_text.find("retrying", retry + 1), std::string::npos) << "one retry only";
}

constexpr u32 RTL_8226_CG_ID = 0x001cc838;

TEST(Realtek, MultigigAdvertisementFollowsTheModes)
{
    // The 2.5G, 5G and 10G bits of 0xA5D4 follow what is advertised: a
    // mode no longer advertised is cleared, 10G included.
    vendor_phy v;
    v.make(RTL_8226_CG_ID, PHY_INTERFACE_MODE_2500BASEX);
    ASSERT_EQ(std::string(v.phydev->drv->name), "RTL8226-CG 2.5Gbps PHY");
    v.phydev->autoneg = AUTONEG_ENABLE;
    // The modes go into the supported set as well as the advertised one, so that the PHY does not
    // advertise something it does not claim to support.
    for (int bit : {ETHTOOL_LINK_MODE_2500baseT_Full_BIT, ETHTOOL_LINK_MODE_10000baseT_Full_BIT}) {
        set_bit(bit, v.phydev->supported);
        set_bit(bit, v.phydev->advertising);
    }
    EXPECT_GE(v.phydev->drv->config_aneg(v.phydev), 0);
    // The mask covers three modes: 0x0080 is 2.5G, 0x0100 is 5G and 0x1000 is 10G. With 2.5G and
    // 10G advertised the result is 0x1080, and the 5G bit has to stay clear.
    EXPECT_EQ(host_phy_mmd_get(v.model, 31, 0xa5d4) & 0x1180, 0x1080);
    clear_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, v.phydev->advertising);
    EXPECT_GE(v.phydev->drv->config_aneg(v.phydev), 0);
    EXPECT_EQ(host_phy_mmd_get(v.model, 31, 0xa5d4) & 0x1180, 0x0080);
}

// This PHY runs at a fixed 100 Mbit/s full duplex without autonegotiation, so the master or slave
// role has to be set by hand through bit 0x0800 of register 9. Forced roles are accepted,
// preferred ones are refused, and unknown or unsupported leaves the register alone.
TEST(Realtek, Rtl9000aMasterSlave)
{
    vendor_phy v;
    v.make(0x001ccb00);
    const phy_driver* d = v.phydev->drv;
    EXPECT_EQ(d->config_init(v.phydev), 0);
    EXPECT_EQ(v.phydev->autoneg, unsigned(AUTONEG_DISABLE));
    EXPECT_EQ(v.phydev->speed, SPEED_100);
    EXPECT_EQ(v.phydev->duplex, DUPLEX_FULL);
    const struct {
        u8 set;
        u16 before;  // register 9 before
        int ret;
        const char* writes;  // a change is followed by a soft reset
    } cases[] = {
        {MASTER_SLAVE_CFG_MASTER_FORCE, 0x0000, 0, "w9=0800 w0="},
        {MASTER_SLAVE_CFG_MASTER_FORCE, 0x0800, 0, ""},
        {MASTER_SLAVE_CFG_SLAVE_FORCE, 0x0a00, 0, "w9=0200 w0="},
        {MASTER_SLAVE_CFG_UNKNOWN, 0x0000, 0, ""},
        {MASTER_SLAVE_CFG_UNSUPPORTED, 0x0000, 0, ""},
        {MASTER_SLAVE_CFG_MASTER_PREFERRED, 0x0000, -EOPNOTSUPP, ""},
        {MASTER_SLAVE_CFG_SLAVE_PREFERRED, 0x0000, -EOPNOTSUPP, ""},
    };
    for (const auto& c : cases) {
        // The slave case starts from 0x0a00 and ends at 0x0200: the role bit goes and the
        // unrelated bit stays. The second master case starts with the role already set and must
        // cause neither a write nor a reset.
        v.model->ctrl1000 = c.before;
        v.phydev->master_slave_set = c.set;
        v.clear_log();
        EXPECT_EQ(d->config_aneg(v.phydev), c.ret) << int(c.set);
        // Compared as a prefix because the value of the reset write is left open. An empty prefix
        // would match anything, so the cases without writes get a check of their own.
        EXPECT_EQ(v.writes().substr(0, std::string(c.writes).size()), c.writes) << int(c.set) << ": " << v.writes();
        if (!*c.writes) {
            EXPECT_EQ(v.writes(), "") << int(c.set);
        }
    }
    v.model->ctrl1000 = 0x0800;
    // The configured role and the actual one come from different registers. With the status
    // register at 0 the PHY reports slave although it is configured as forced master.
    v.model->stat1000 = 0;
    EXPECT_EQ(d->read_status(v.phydev), 0);
    EXPECT_EQ(v.phydev->master_slave_get, MASTER_SLAVE_CFG_MASTER_FORCE);
    EXPECT_EQ(v.phydev->master_slave_state, MASTER_SLAVE_STATE_SLAVE);
}

}  // namespace
