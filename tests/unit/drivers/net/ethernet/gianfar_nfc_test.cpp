// The eTSEC receive classification on a model of the controller's filer:
// the default table, rules turned into filer entries, insertion and
// deletion with their errors, rule queries, hash options placed into the
// default clusters, the statistics string set, and the coalescing time
// conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool_abi.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/netdevice.h>
#include <orvek/phy.h>

#include "support/console_capture.h"
#include "gianfar.h"

using namespace orvek;

namespace {

// Runs the classification code without a whole controller: a net_device is allocated, its private
// part is filled in by hand, and its registers are mapped onto a small model with 256 filer
// entries. The tests send commands through insert(), del() and hash() and read the resulting
// entries straight from the model. Two tables matter: the hardware one, which rules overwrite, and
// the shadow in ftp_rqfcr and ftp_rqfpr, which rules leave alone and hash options change. Console
// output is collected in the shared console_text, so refusals can be told apart by message. The
// coalescing test at the end needs no device.
constexpr phys_addr_t FILER_BASE = HOST_CCSR_BASE + 0xb0000;

// The controller's register block: the filer entries behind RQFAR, RQFCR
// and RQFPR, every other register kept as written.
struct filer_model {
    u32 regs[1024];
    u32 fcr[256], fpr[256];
    unsigned writes;

    // The low byte of the last RQFAR write picks the entry, so the driver has to write the index
    // before it touches RQFCR or RQFPR: with 231 in RQFAR, reading RQFCR gives fcr[231]. Masking
    // with 0xff keeps the index inside the arrays.
    static u32 read(void* dev, u32 off, unsigned)
    {
        auto* m = static_cast<filer_model*>(dev);
        u32 idx = m->regs[GFAR_RQFAR / 4] & 0xff;
        if (off == GFAR_RQFCR)
            return m->fcr[idx];
        if (off == GFAR_RQFPR)
            return m->fpr[idx];
        return m->regs[off / 4];
    }
    // A write to RQFAR lands in the last branch and so selects the entry for the next access; the
    // index does not advance by itself.
    static void write(void* dev, u32 off, unsigned, u32 v)
    {
        auto* m = static_cast<filer_model*>(dev);
        u32 idx = m->regs[GFAR_RQFAR / 4] & 0xff;
        if (off == GFAR_RQFCR) {
            m->fcr[idx] = v;
            m->writes++;
        } else if (off == GFAR_RQFPR) {
            m->fpr[idx] = v;
        } else {
            m->regs[off / 4] = v;
        }
    }
};
const host_mmio_ops filer_ops = {filer_model::read, filer_model::write};

using test_support::console_capture_write;
using test_support::console_text;

struct entry {
    u32 ctrl, prop;
    bool operator==(const entry& o) const { return ctrl == o.ctrl && prop == o.prop; }
};
// Lets googletest print entries when a comparison fails. The longest text, (0xffffffff,
// 0xffffffff), has 24 characters, so the buffer is large enough.
std::ostream& operator<<(std::ostream& os, const entry& e)
{
    char b[40];
    snprintf(b, sizeof b, "(%#x, %#x)", e.ctrl, e.prop);
    return os << b;
}

// priv lies inside ndev and is valid only until free_netdev(), and m has to outlive the registered
// region that points to it.
struct GianfarNfc : ::testing::Test {
    filer_model* m = new filer_model{};
    net_device* ndev = nullptr;
    gfar_ctrl* priv = nullptr;
    console con = {"nfccap", console_capture_write, CON_ENABLED, 0, nullptr};

    void SetUp() override
    {
        // The region comes before ioremap() and the init calls, because gfar_init_filer_table()
        // already writes entries through priv->regs.
        ASSERT_EQ(host_mmio_register(FILER_BASE, 0x1000, &filer_ops, m), 0);
        ndev = alloc_etherdev(sizeof(gfar_ctrl));
        ASSERT_NE(ndev, nullptr);
        priv = static_cast<gfar_ctrl*>(netdev_priv(ndev));
        priv->ndev = ndev;
        priv->regs = static_cast<u8 __iomem*>(ioremap(FILER_BASE, 0x1000));
        ASSERT_NE(priv->regs, nullptr);
        priv->num_rx_queues = 2;
        gfar_init_classification(priv);
        gfar_init_filer_table(priv);
        // The first insertion checks the parser bits in RCTRL and is refused when they are
        // missing, so the rule tests depend on this value.
        m->regs[GFAR_RCTRL / 4] = RCTRL_PRSDEP_INIT;
        register_console(&con);
        // The text outlives the fixture; left as it was, logged() could find a message from an
        // earlier test.
        console_text.clear();
    }
    // Takes things down in the reverse of their setup: the console goes while con still exists,
    // the mapping while priv can still be read, and the model last, when no region refers to it.
    void TearDown() override
    {
        unregister_console(&con);
        gfar_free_classification(priv);
        iounmap(priv->regs);
        free_netdev(ndev);
        host_mmio_unregister(FILER_BASE);
        delete m;
    }
    // Searches everything since the last clear, so a test that expects the same message twice has
    // to empty console_text in between.
    bool logged(const char* s) const { return console_text.find(s) != std::string::npos; }
    // Reads the model's arrays directly, which leaves the index in RQFAR as the driver set it.
    entry hw(unsigned i) const { return {m->fcr[i], m->fpr[i]}; }
    std::vector<entry> hw_from(unsigned first, unsigned n) const
    {
        std::vector<entry> v;
        for (unsigned i = first; i < first + n; i++)
            v.push_back(hw(i));
        return v;
    }
    int insert(ethtool_rx_flow_spec fs)
    {
        ethtool_rxnfc cmd{};
        cmd.cmd = ETHTOOL_SRXCLSRLINS;
        cmd.fs = fs;
        return gfar_set_nfc(ndev, &cmd);
    }
    int del(u32 loc)
    {
        ethtool_rxnfc cmd{};
        cmd.cmd = ETHTOOL_SRXCLSRLDEL;
        cmd.fs.location = loc;
        return gfar_set_nfc(ndev, &cmd);
    }
    int hash(u32 flow_class, u64 fields)
    {
        ethtool_rxnfc cmd{};
        cmd.cmd = ETHTOOL_SRXFH;
        cmd.flow_type = flow_class;
        cmd.data = fields;
        return gfar_set_nfc(ndev, &cmd);
    }
};

constexpr u32 ALL = 0xffffffff;

// A TCP/IPv4 rule to a destination address and port.
ethtool_rx_flow_spec tcp_rule(u32 loc, u64 queue, u32 dst, u16 port)
{
    // Fields whose mask stays zero produce no entries. That leaves the parse result, the address
    // and the port, two entries each: six per rule, a size that later tests count on.
    ethtool_rx_flow_spec fs{};
    fs.flow_type = TCP_V4_FLOW;
    fs.h_u.tcp_ip4_spec.ip4dst = u32(cpu_to_be32(dst));
    fs.m_u.tcp_ip4_spec.ip4dst = ALL;
    fs.h_u.tcp_ip4_spec.pdst = u16(cpu_to_be16(port));
    fs.m_u.tcp_ip4_spec.pdst = 0xffff;
    fs.ring_cookie = queue;
    fs.location = loc;
    return fs;
}

TEST_F(GianfarNfc, DefaultTable)
{
    // Six classes of four entries lie directly below entry 255: 255 - 6 * 4 = 231, the lowest
    // index in use.
    EXPECT_EQ(priv->cur_filer_idx, 231u);
    EXPECT_EQ(hw(255), (entry{0x20, ALL}));
    const u32 classes[] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
    for (int c = 0; c < 6; c++) {
        // The clusters are laid downwards in the order of classes: c = 0 takes entries 251-254 and
        // c = 5 takes 231-234.
        unsigned top = 254 - 4 * c;
        EXPECT_EQ(hw_from(top - 3, 4), (std::vector<entry>{{0x80, classes[c]}, {0x281, classes[c]}, {0x60, ALL},
                                                            {0x200, ALL}}))
            << std::hex << classes[c];
    }
    for (unsigned i = 0; i < 231; i++)
        ASSERT_EQ(hw(i), (entry{0x60, ALL})) << i;
    for (unsigned i = 0; i < 256; i++)
        ASSERT_EQ(hw(i), (entry{priv->ftp_rqfcr[i], priv->ftp_rqfpr[i]})) << "the shadow follows " << i;
}

// entries is the exact content expected from entry 0 upwards. What follows, up to entry 254, must
// be filler, so an extra entry fails the test as well.
struct rule_case {
    const char* what;
    ethtool_rx_flow_spec fs;
    std::vector<entry> entries;
};

TEST_F(GianfarNfc, RulesBecomeFilerEntries)
{
    // Entries come in pairs, a mask under control word 0x80 and then the value. Every entry of a
    // rule but its last carries 0x80; the last holds the outcome, the queue number shifted left by
    // 10 or 0x100 to reject. Rules longer than one pair also have 0x200 on their second and last
    // entries. For queue 1 the port entry is thus 0x400 | 0x200 | 0x0e = 0x60e.
    std::vector<rule_case> cases;
    cases.push_back({"tcp to 10.0.0.1:80, queue 1", tcp_rule(0, 1, 0x0a000001, 80),
                     {{0x80, 0x220}, {0x281, 0x220}, {0x80, ALL}, {0x8c, 0x0a000001}, {0x80, ALL}, {0x60e, 80}}});
    {
        ethtool_rx_flow_spec fs{};
        fs.flow_type = ETHER_FLOW;
        std::memset(fs.h_u.ether_spec.h_dest, 0xff, 6);
        std::memset(fs.m_u.ether_spec.h_dest, 0xff, 6);
        fs.ring_cookie = RX_CLS_FLOW_DISC;
        // The broadcast address is tested through a single parse bit, 0x8000, instead of two
        // address halves. One pair is enough, so 0x200 does not appear.
        cases.push_back({"broadcast dropped", fs, {{0x80, 0x8000}, {0x101, 0x8000}}});
    }
    {
        ethtool_rx_flow_spec fs{};
        fs.flow_type = ETHER_FLOW;
        fs.ring_cookie = 1;
        // A rule without masks still needs an entry that decides: 0x420 is the 0x20 of the
        // catch-all entry 255 joined with queue 1.
        cases.push_back({"nothing to compare", fs, {{0x80, ALL}, {0x420, 0}}});
    }
    {
        ethtool_rx_flow_spec fs{};
        fs.flow_type = ETHER_FLOW;
        // Six bytes do not fit one property word, so the address is split into 24-bit halves: the
        // first three bytes give 0x00049f under 0x285, the last three 0x010203 under 0x86.
        const u8 src[6] = {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03};
        std::memcpy(fs.h_u.ether_spec.h_source, src, 6);
        std::memset(fs.m_u.ether_spec.h_source, 0xff, 6);
        fs.h_u.ether_spec.h_proto = u16(cpu_to_be16(0x0800));
        fs.m_u.ether_spec.h_proto = 0xffff;
        fs.ring_cookie = 0;
        cases.push_back({"source address and EtherType",
                         fs,
                         {{0x80, 0xff000000}, {0x285, 0x00049f}, {0x80, 0xff000000}, {0x86, 0x010203}, {0x80, ALL},
                          {0x207, 0x0800}}});
    }
    {
        ethtool_rx_flow_spec fs{};
        // FLOW_EXT makes the driver look at h_ext and m_ext. The parse value grows from the 0x210
        // of plain UDP to 0x4210, and the VLAN id gets a pair of its own.
        fs.flow_type = UDP_V4_FLOW | FLOW_EXT;
        fs.h_ext.vlan_tci = u16(cpu_to_be16(5));
        fs.m_ext.vlan_tci = u16(cpu_to_be16(0x0fff));
        fs.ring_cookie = 0;
        cases.push_back({"udp on VLAN 5",
                         fs,
                         {{0x80, 0x6210}, {0x281, 0x4210}, {0x80, 0xfffff000}, {0x88, 5}, {0x80, ALL}, {0x209, 0}}});
    }
    {
        ethtool_rx_flow_spec fs{};
        fs.flow_type = SCTP_V4_FLOW;
        fs.ring_cookie = 1;
        cases.push_back({"sctp", fs, {{0x80, 0x200}, {0x281, 0x200}, {0x80, ALL}, {0x60b, 132}}});
    }
    {
        ethtool_rx_flow_spec fs{};
        fs.flow_type = 0x0d;  // raw IPv4
        // The raw specification is filled in by byte offset: 8-11 are the layer-4 bytes, 13 the IP
        // version and 14 the protocol.
        fs.h_u.hdata[13] = 1;  // IPv4
        fs.h_u.hdata[14] = 17;
        fs.m_u.hdata[14] = 0xff;
        fs.ring_cookie = 0;
        // Layer-4 bytes left out of the rule are not compared.
        cases.push_back({"raw IPv4, protocol 17", fs, {{0x80, 0x200}, {0x281, 0x200}, {0x80, ALL}, {0x20b, 17}}});
        // Layer-4 bytes compared whole: the mask is all ones.
        const u8 l4[4] = {0x12, 0x34, 0x56, 0x78};
        std::memcpy(&fs.h_u.hdata[8], l4, 4);
        std::memset(&fs.m_u.hdata[8], 0xff, 4);
        // cases holds its own copy of the rule pushed before, so fs can be extended and reused.
        fs.location = 1;
        cases.push_back({"raw IPv4, protocol 17 and ports",
                         fs,
                         {{0x80, 0x200}, {0x281, 0x200}, {0x80, ALL}, {0x8b, 17}, {0x80, ALL}, {0x202, 0x12345678}}});
    }
    for (const rule_case& c : cases) {
        ASSERT_EQ(insert(c.fs), 0) << c.what;
        EXPECT_EQ(hw_from(0, unsigned(c.entries.size())), c.entries) << c.what;
        for (unsigned i = unsigned(c.entries.size()); i < 255; i++)
            ASSERT_EQ(hw(i), (entry{0x60, ALL})) << c.what << " " << i;
        // The catch-all has property 0 once rules are loaded, where the default table has all
        // ones, so this entry tells the two tables apart.
        EXPECT_EQ(hw(255), (entry{0x20, 0})) << c.what;
        // An empty rule list lets the next case start at entry 0 again, and leftovers of a longer
        // case would show up among its filler.
        ASSERT_EQ(del(c.fs.location), 0) << c.what;
    }
    EXPECT_EQ(m->regs[GFAR_RBIFX / 4], 0xc0c1c2c3u);
    // The default table's shadow is untouched by rules.
    EXPECT_EQ(priv->ftp_rqfcr[252], 0x281u);
    EXPECT_EQ(priv->ftp_rqfcr[255], 0x20u);
}

TEST_F(GianfarNfc, InsertionErrors)
{
    // Valid locations run from 0 to 254, the 255 places that ETHTOOL_GRXCLSRLALL reports as the
    // table size.
    auto fs = tcp_rule(255, 0, 1, 1);
    EXPECT_EQ(insert(fs), -EINVAL) << "location past the table";
    fs = tcp_rule(3, 2, 1, 1);
    EXPECT_EQ(insert(fs), -EINVAL) << "no queue 2";
    EXPECT_EQ(priv->rx_list_count, 0u);

    // The parser must run to layer 4 for the first rule.
    m->regs[GFAR_RCTRL / 4] = 0x40;
    EXPECT_EQ(insert(tcp_rule(3, 0, 1, 1)), -EOPNOTSUPP);
    EXPECT_TRUE(logged("Receive Queue Filtering disabled")) << console_text;
    m->regs[GFAR_ECNTRL / 4] = ECNTRL_FIFM;
    m->regs[GFAR_RCTRL / 4] = 0xc0;
    console_text.clear();
    EXPECT_EQ(insert(tcp_rule(3, 0, 1, 1)), -EOPNOTSUPP) << "FIFO mode needs the parser's FIFO bit too";
    EXPECT_TRUE(logged("Interface in FIFO mode")) << console_text;
    // Bit 0x20 is the one difference between the attempt refused above with 0xc0 and this accepted
    // one.
    m->regs[GFAR_RCTRL / 4] = 0xe0;
    console_text.clear();
    EXPECT_EQ(insert(tcp_rule(3, 0, 1, 1)), 0);
    EXPECT_TRUE(logged("Receive Queue Filtering enabled")) << console_text;

    // A taken location is not overwritten: replacing a rule takes a deletion first.
    EXPECT_EQ(insert(tcp_rule(3, 1, 2, 2)), -EBUSY);
    EXPECT_TRUE(logged("Rule not added: ID 3 not free!")) << console_text;
    EXPECT_EQ(priv->rx_list_count, 1u);

    // A flow type the filer cannot express leaves the rules as they were.
    std::vector<entry> before = hw_from(0, 256);
    ethtool_rx_flow_spec v6{};
    v6.flow_type = TCP_V6_FLOW;
    v6.location = 9;
    EXPECT_EQ(insert(v6), -1);
    EXPECT_TRUE(logged("Rule not added: Unsupported Flow-type!")) << console_text;
    EXPECT_EQ(priv->rx_list_count, 1u);
    EXPECT_EQ(hw_from(0, 256), before);

    // Location 4 is free and the rule is valid, so -EBUSY can only come from the reset bit.
    set_bit(GFAR_RESETTING, &priv->state);
    EXPECT_EQ(insert(tcp_rule(4, 0, 1, 1)), -EBUSY);
    clear_bit(GFAR_RESETTING, &priv->state);

    EXPECT_EQ(del(77), -EINVAL);
    ethtool_rxnfc other{};
    other.cmd = ETHTOOL_GRXFH;
    EXPECT_EQ(gfar_set_nfc(ndev, &other), -EINVAL);
}

TEST_F(GianfarNfc, WarningsDoNotRefuseTheRule)
{
    ethtool_rx_flow_spec fs{};
    fs.flow_type = TCP_V4_FLOW | FLOW_EXT;
    // Set masks in m_ext are enough to draw the warnings, though the values in h_ext stay zero.
    fs.m_ext.data[1] = 0x1;
    fs.m_ext.vlan_etype = 0xffff;
    fs.location = 1;
    EXPECT_EQ(insert(fs), 0);
    EXPECT_TRUE(logged("User-specific data not supported!")) << console_text;
    EXPECT_TRUE(logged("VLAN-etype not supported!")) << console_text;
    ethtool_rx_flow_spec raw{};
    raw.flow_type = 0x0d;
    raw.h_u.hdata[13] = 2;
    raw.location = 2;
    EXPECT_EQ(insert(raw), 0);
    EXPECT_TRUE(logged("IP-Version differing from IPv4 not supported!")) << console_text;
    EXPECT_EQ(priv->rx_list_count, 2u);
}

TEST_F(GianfarNfc, RulesKeepLocationOrderAndCanBeQueried)
{
    // Inserted out of order, the rules still fill entries 0-5, 6-11 and 12-17 by location. Within
    // a rule the address is the fourth entry and the port the sixth, which gives the indexes 3, 9,
    // 11 and 17 used below.
    ASSERT_EQ(insert(tcp_rule(5, 1, 0x0a000005, 5)), 0);
    ASSERT_EQ(insert(tcp_rule(2, 0, 0x0a000002, 2)), 0);
    ASSERT_EQ(insert(tcp_rule(9, RX_CLS_FLOW_DISC, 0x0a000009, 9)), 0);
    // Location 2's rule comes first in the filer, then 5, then 9.
    EXPECT_EQ(hw(3), (entry{0x8c, 0x0a000002}));
    EXPECT_EQ(hw(9), (entry{0x8c, 0x0a000005}));
    EXPECT_EQ(hw(11), (entry{0x60e, 5}));
    EXPECT_EQ(hw(17), (entry{0x30e, 9})) << "dropped: reject instead of a queue";

    ethtool_rxnfc cmd{};
    cmd.cmd = ETHTOOL_GRXRINGS;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, nullptr), 0);
    EXPECT_EQ(cmd.data, 2u);
    cmd.cmd = ETHTOOL_GRXCLSRLCNT;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, nullptr), 0);
    EXPECT_EQ(cmd.rule_cnt, 3u);

    cmd = {};
    cmd.cmd = ETHTOOL_GRXCLSRULE;
    cmd.fs.location = 5;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, nullptr), 0);
    EXPECT_EQ(cmd.fs.m_u.tcp_ip4_spec.ip4dst, ALL) << "masks as given";
    EXPECT_EQ(cmd.fs.m_u.tcp_ip4_spec.ip4src, 0u);
    EXPECT_EQ(cmd.fs.ring_cookie, 1u);
    cmd.fs.location = 6;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, nullptr), -EINVAL);

    u32 locs[3] = {};
    cmd = {};
    cmd.cmd = ETHTOOL_GRXCLSRLALL;
    // rule_cnt is the capacity of locs on the way in and the number of rules on the way out. Two
    // places for three rules fail the call.
    cmd.rule_cnt = 2;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, locs), -EMSGSIZE);
    cmd.rule_cnt = 3;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, locs), 0);
    EXPECT_EQ(cmd.rule_cnt, 3u);
    EXPECT_EQ(cmd.data, 255u);
    EXPECT_EQ(locs[0], 2u);
    EXPECT_EQ(locs[1], 5u);
    EXPECT_EQ(locs[2], 9u);

    // Rule 5 moves from entries 6-11 to 0-5, so its address goes from entry 9 to entry 3.
    EXPECT_EQ(del(2), 0);
    EXPECT_EQ(hw(3), (entry{0x8c, 0x0a000005})) << "the filer is rebuilt";
    cmd = {};
    cmd.cmd = ETHTOOL_GRXFH;
    EXPECT_EQ(gfar_get_nfc(ndev, &cmd, nullptr), -EINVAL);
}

// A VLAN match on every tag bit (the mask that the filer build turns from 0
// into 0xFFFF once inverted) reads back as it was given, and the filer it
// makes is the same at every rebuild.
TEST_F(GianfarNfc, AWholeTagMatchReadsBackAsGiven)
{
    ethtool_rx_flow_spec fs = tcp_rule(4, 1, 0x0a000004, 4);
    fs.flow_type |= FLOW_EXT;
    // 0x2005 is priority 1 (0x2005 >> 13) with VLAN id 5.
    fs.h_ext.vlan_tci = u16(cpu_to_be16(0x2005));
    fs.m_ext.vlan_tci = 0xffff;
    ASSERT_EQ(insert(fs), 0);
    unsigned n = 0;
    // Finds the length of the rule by its first filler entry; the bound keeps the search below the
    // catch-all.
    while (n < 255 && !(hw(n) == entry{0x60, ALL}))
        n++;
    ASSERT_GT(n, 2u);
    std::vector<entry> first = hw_from(0, n);
    ethtool_rxnfc cmd{};
    cmd.cmd = ETHTOOL_GRXCLSRULE;
    cmd.fs.location = 4;
    ASSERT_EQ(gfar_get_nfc(ndev, &cmd, nullptr), 0);
    // Compares the whole structure, so a mask left inverted by the filer build would show in any
    // field.
    EXPECT_EQ(std::memcmp(&cmd.fs, &fs, sizeof fs), 0);
    EXPECT_EQ(cmd.fs.m_ext.vlan_tci, 0xffff);
    // Another rule rebuilds the filer: the first rule's entries stay.
    ASSERT_EQ(insert(tcp_rule(9, 0, 0x0a000009, 9)), 0);
    // Location 9 sorts behind 4, so the first rule still begins at entry 0; a location below 4
    // would have moved it.
    std::vector<entry> again = hw_from(0, n);
    EXPECT_EQ(again, first);
}

TEST_F(GianfarNfc, AFullFilerRefusesTheRuleAndKeepsTheTable)
{
    // Each rule takes six entries: 42 fit below entry 255, the 43rd does not.
    int ret = 0;
    // 42 * 6 = 252 entries leave only 252-254, three short of another rule. As locations start at
    // 0, loc equals the number of rules stored when the loop stops.
    u32 loc = 0;
    std::vector<entry> before;
    for (; loc < 50; loc++) {
        // Taken before every attempt, so after the break it shows the table just before the
        // refused rule.
        before = hw_from(0, 256);
        ret = insert(tcp_rule(loc, 0, 0x0a000000 + loc, u16(loc + 1)));
        if (ret)
            break;
    }
    EXPECT_EQ(ret, -EBUSY);
    EXPECT_EQ(loc, 42u);
    EXPECT_EQ(priv->rx_list_count, 42u);
    EXPECT_TRUE(logged("Rule not added: No free space!")) << console_text;
    EXPECT_EQ(hw_from(0, 256), before);
}

TEST_F(GianfarNfc, HashOptionsGoIntoTheDefaultCluster)
{
    constexpr u64 RXH_IP_SRC = 1 << 4, RXH_IP_DST = 1 << 5, RXH_L2DA = 1 << 1, RXH_L4_B_2_3 = 1 << 7;
    ASSERT_EQ(hash(TCP_V4_FLOW, RXH_IP_SRC | RXH_IP_DST), 0);
    // The TCP/IPv4 cluster is the lowest one, 231-234.
    EXPECT_EQ(hw(234), (entry{0x20200, ALL})) << "the cluster's end takes the hash table";
    // Each hashed address becomes an entry between the parse entries and the cluster's end. The
    // last digit c is the destination address, as in the 0x8c of the rules. Two fields grow the
    // cluster from four entries to six, now 229-234.
    EXPECT_EQ(hw(233), (entry{0x300ed, ALL}));
    EXPECT_EQ(hw(232), (entry{0x300ec, ALL}));
    // The entries before it follow in their order, two lower.
    EXPECT_EQ(hw_from(228, 4), (std::vector<entry>{{0x60, ALL}, {0x80, 0x220}, {0x281, 0x220}, {0x60, ALL}}));
    EXPECT_EQ(hw(235), (entry{0x80, 0x210})) << "the clusters above stay";
    EXPECT_EQ(priv->cur_filer_idx, 0u);
    EXPECT_EQ(hw(255), (entry{0x20, ALL}));
    for (unsigned i = 0; i < 256; i++)
        ASSERT_EQ(hw(i), (entry{priv->ftp_rqfcr[i], priv->ftp_rqfpr[i]})) << "hardware and shadow " << i;

    // UDP over IPv6 finds its parse rule in the table as it still is; the
    // hash fields go in their fixed order.
    ASSERT_EQ(hash(UDP_V6_FLOW, RXH_L4_B_2_3 | RXH_L2DA), 0);
    // p is the second parse entry of the UDP over IPv6 cluster; its hash entries lie behind it.
    unsigned p = 0;
    while (p < 255 && !(priv->ftp_rqfcr[p] == 0x281 && priv->ftp_rqfpr[p] == 0x110))
        p++;
    ASSERT_LT(p, 255u);
    // Two fields give three entries, because the destination MAC address takes one for each half.
    // Stopping at 0x20200, the cluster's end, keeps the entries of the next cluster out.
    std::vector<entry> hashes;
    for (unsigned i = p + 1; i < 255 && priv->ftp_rqfcr[i] != 0x20200; i++)
        if (priv->ftp_rqfcr[i] & 0x10000)
            hashes.push_back(hw(i));
    EXPECT_EQ(hashes, (std::vector<entry>{{0x300ee, ALL}, {0x300e4, ALL}, {0x300e3, ALL}}));

    EXPECT_EQ(hash(SCTP_V4_FLOW, RXH_IP_SRC), -EINVAL);
    EXPECT_TRUE(logged("Right now this class is not supported")) << console_text;

    // Without the default table there is no parse rule to hang hashes on.
    std::memset(priv->ftp_rqfcr, 0, sizeof priv->ftp_rqfcr);
    // Only the shadow was wiped while the hardware entries remain, so the refusal shows that the
    // parse rule is looked up in the shadow.
    EXPECT_EQ(hash(UDP_V6_FLOW, RXH_IP_SRC), -EINVAL);
    EXPECT_TRUE(logged("No parse rule found, can't create hash rules")) << console_text;
}

TEST_F(GianfarNfc, StatisticsStringSet)
{
    // The driver's own 13 counters are always in the set; the controller's 44 join them only with
    // the RMON flag, 57 in all.
    const struct {
        u32 flags;
        int count;
    } counts[] = {{0, 13}, {FSL_GIANFAR_DEV_HAS_RMON, 57}, {0x2003, 13}};
    for (const auto& c : counts) {
        priv->device_flags = c.flags;
        EXPECT_EQ(gfar_sset_count(ndev, ETH_SS_STATS), c.count) << c.flags;
    }
    EXPECT_EQ(gfar_sset_count(ndev, ETH_SS_STATS_STD), -EOPNOTSUPP);

    priv->device_flags = FSL_GIANFAR_DEV_HAS_RMON;
    // One byte more than the set needs, filled with 0xaa, shows a write past the last name.
    std::vector<u8> names(57 * ETH_GSTRING_LEN + 1, 0xaa);
    gfar_gstrings(ndev, ETH_SS_STATS, names.data());
    auto name = [&](unsigned i) { return std::string(reinterpret_cast<const char*>(&names[i * ETH_GSTRING_LEN])); };
    const struct {
        unsigned index;
        const char* name;
    } some[] = {{0, "rx-allocation-errors"}, {12, "tx-timeout-errors"}, {13, "tx-rx-64-frames"},
                {20, "rx-bytes"},            {49, "reserved"},          {56, "tx-fragmented-frames"}};
    for (const auto& n : some)
        EXPECT_EQ(name(n.index), n.name) << n.index;
    for (unsigned i = 0; i < 57; i++)
        EXPECT_FALSE(name(i).empty()) << i;
    EXPECT_EQ(names[57 * ETH_GSTRING_LEN], 0xaa) << "nothing past the set";

    // Each counter gets a value of its own, so a wrong order shows. The register counters follow
    // the first 13: index 56 is register 56 - 13 = 43, hence 1043.
    for (unsigned i = 0; i < 13; i++)
        generic_atomic64_set(&priv->extra_stats[i], s64(i) + 100);
    for (unsigned i = 0; i < 44; i++)
        m->regs[0x680 / 4 + i] = 1000 + i;
    // The 58th element keeps its 7 only if exactly 57 values are written.
    std::vector<unsigned long long> v(58, 7);
    gfar_fill_stats(ndev, nullptr, reinterpret_cast<u64*>(v.data()));
    EXPECT_EQ(v[0], 100u);
    EXPECT_EQ(v[12], 112u);
    EXPECT_EQ(v[13], 1000u);
    EXPECT_EQ(v[56], 1043u);
    EXPECT_EQ(v[57], 7u);
    priv->device_flags = 0;
    std::vector<unsigned long long> w(14, 7);
    gfar_fill_stats(ndev, nullptr, reinterpret_cast<u64*>(w.data()));
    EXPECT_EQ(w[12], 112u);
    EXPECT_EQ(w[13], 7u) << "without the counters only the 13 values";
}

TEST(GianfarCoalescing, TicksAtEachSpeed)
{
    // A tick lasts 512 ns at 1000 Mb/s, 2560 ns at 100 and 25600 ns at 10, and a part of a tick
    // counts as a whole one: 100000 / 2560 is 39.06 and gives 40. 33554 us would need 65536 ticks
    // and is held at 65535.
    const struct {
        int speed;
        unsigned usecs;
        u32 ticks;
    } to_ticks[] = {
        {SPEED_1000, 0, 0},       {SPEED_1000, 100, 196},  {SPEED_100, 100, 40},
        {SPEED_10, 100, 4},       {SPEED_1000, 33553, 65534}, {SPEED_1000, 33554, 65535},
        {SPEED_1000, 65535, 65535},  // 127999 would not fit the 16-bit field
        {SPEED_10, 65535, 2560},
    };
    for (const auto& c : to_ticks)
        EXPECT_EQ(gfar_usecs2ticks(c.speed, c.usecs), c.ticks) << c.speed << " " << c.usecs;
    // The way back rounds down: 21 ticks of 2560 ns are 53.76 us and give 53.
    const struct {
        int speed;
        u32 ticks;
        unsigned usecs;
    } to_usecs[] = {{SPEED_1000, 196, 100}, {SPEED_100, 21, 53}, {SPEED_10, 65535, 1677696}, {SPEED_1000, 21, 10}};
    for (const auto& c : to_usecs)
        EXPECT_EQ(gfar_ticks2usecs(c.speed, c.ticks), c.usecs) << c.speed << " " << c.ticks;
}

}  // namespace
