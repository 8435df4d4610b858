// The debug, wake-on-LAN, private-flag, EEE, time-stamping, PHC virtual
// clock and RSS messages over user sockets: one table of GET and SET cases
// per message (driver state, request, reply attributes, error and its
// text, the notification or its absence), and two properties over random
// driver states: every reply fits the size it announced, and a SET of what
// a GET returned changes and notifies nothing.
#include <functional>
#include <random>

#include "msg_table.h"

#include "../socket/sock_fixture.h"

#include <orvek/mutex.h>
#include <orvek/phy.h>
#include <orvek/slab.h>

namespace ethtest {
namespace {

using socktest::console_capture;

// Adds nothing to the table runner. It gives these tests their own suite name and serves as the
// base of SettingsPhyTest, which adds a PHY.
class SettingsMsgTest : public MsgTableTest {};

// The message level has no set of supported classes to report, so its bitset comes back as a plain
// list without a mask.
TEST_F(SettingsMsgTest, debug)
{
    // Each row reads: name, driver state to prepare, message, request attributes, header flags,
    // expected error, error text, check of the reply, expected notifications, check afterwards
    // and, in some rows, the attribute the error points at. Rows do not build on each other: the
    // unknown-class row expects level 0x7 although an earlier row moved it to 0xd.
    run({
        {"GET lists the level's classes by name", [] { fake().st.msglevel = 0x5; }, ETHTOOL_MSG_DEBUG_GET, nullptr,
         0, 0, "",
         [](const std::vector<attr_view>& a) {
             bits b = bits_of(*at(a, ETHTOOL_A_DEBUG_MSGMASK));
             EXPECT_TRUE(b.nomask);
             EXPECT_EQ(b.val, 0x5u);
             // 0x5 has bits 0 and 2 set, which are "drv" and "link". Bit 1, "probe", is off and so
             // is not listed.
             EXPECT_EQ(b.names, (std::vector<std::string>{"drv", "link"}));
         },
         {}, nullptr},
        {"GET compact", [] { fake().st.msglevel = 0x4001; }, ETHTOOL_MSG_DEBUG_GET, nullptr,
         ETHTOOL_FLAG_COMPACT_BITSETS, 0, "",
         [](const std::vector<attr_view>& a) {
             bits b = bits_of(*at(a, ETHTOOL_A_DEBUG_MSGMASK));
             EXPECT_TRUE(b.nomask);
             // 0x4001 sets bit 0 and bit 14, the lowest and the highest of the 15 classes, so a
             // bitset cut short at either end would show.
             EXPECT_EQ(b.val, 0x4001u);
         },
         {}, nullptr},
        {"GET without get_msglevel", [] { fake().remove(slot::get_msglevel); }, ETHTOOL_MSG_DEBUG_GET, nullptr, 0,
         -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET by name changes the level and notifies", nullptr, ETHTOOL_MSG_DEBUG_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_DEBUG_MSGMASK, named_set({"timer", "-probe"})); }, 0, 0, "",
         nullptr, {ETHTOOL_MSG_DEBUG_NTF}, [&] {
             // A named set changes just the bits it names. From the starting level 0x7, "timer"
             // adds 0x8 and "-probe" takes away 0x2, which gives 0xd; "drv" and "link" keep their
             // state.
             EXPECT_EQ(fake().st.msglevel, 0xdu);
             // The assertion stops this check before the next line dereferences a null attribute.
             ASSERT_NE(at(last_ntf, ETHTOOL_A_DEBUG_MSGMASK), nullptr);
             EXPECT_EQ(bits_of(*at(last_ntf, ETHTOOL_A_DEBUG_MSGMASK)).val, 0xdu);
         }},
        {"SET of the current level does nothing", nullptr, ETHTOOL_MSG_DEBUG_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_DEBUG_MSGMASK, compact_set(0x7, 0x7, 15)); }, 0, 0, "", nullptr, {},
         [] {
             // Other calls are allowed in the log, since the handler has to read the current level
             // before it can tell that nothing changes. Just the setter must be absent.
             for (const std::string& c : fake().calls)
                 EXPECT_NE(c, "set_msglevel");
         }},
        {"SET of an unknown class", nullptr, ETHTOOL_MSG_DEBUG_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_DEBUG_MSGMASK, named_set({"no-such-class"})); }, 0, -EOPNOTSUPP,
         "bit name not found", nullptr, {}, [] { EXPECT_EQ(fake().st.msglevel, 0x7u); }},
        {"SET without set_msglevel", [] { fake().remove(slot::set_msglevel); }, ETHTOOL_MSG_DEBUG_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_DEBUG_MSGMASK, compact_set(0, 0x7, 15)); }, 0, -EOPNOTSUPP, "",
         nullptr, {}, nullptr},
    });
}

// Two rules run through these rows. The password is shown or set when the device supports
// MagicSecure, whether or not that mode is enabled, and dev->wol_enabled follows whether a SET
// left at least one mode on.
TEST_F(SettingsMsgTest, wake_on_lan)
{
    const u8 pass[6] = {1, 2, 3, 4, 5, 6};
    // Adds MagicSecure to the supported modes and stores a password, but enables no mode. The
    // array is captured by value, so the lambda carries its own copy.
    auto secure = [pass] {
        fake().st.wol.supported = WAKE_MAGIC | WAKE_MAGICSECURE | WAKE_UCAST;
        std::memcpy(fake().st.wol.sopass, pass, 6);
    };
    run({
        {"GET: enabled and supported modes, no password without MagicSecure",
         [] { fake().st.wol.wolopts = WAKE_MAGIC; }, ETHTOOL_MSG_WOL_GET, nullptr, ETHTOOL_FLAG_COMPACT_BITSETS, 0,
         "",
         [](const std::vector<attr_view>& a) {
             // The value holds the enabled modes and the mask the supported ones, so unlike the
             // debug message this bitset does carry a mask.
             bits b = bits_of(*at(a, ETHTOOL_A_WOL_MODES));
             EXPECT_FALSE(b.nomask);
             EXPECT_EQ(b.val, u32(WAKE_MAGIC));
             // The default driver supports magic and unicast wake-up. MagicSecure is not among
             // them, which is why the password attribute is left out below.
             EXPECT_EQ(b.mask, u32(WAKE_MAGIC | WAKE_UCAST));
             EXPECT_EQ(at(a, ETHTOOL_A_WOL_SOPASS), nullptr);
         },
         {}, nullptr},
        {"GET shows the password with MagicSecure", secure, ETHTOOL_MSG_WOL_GET, nullptr, 0, 0, "",
         [pass](const std::vector<attr_view>& a) {
             // The secure state has no mode enabled, yet the password is there: support for
             // MagicSecure decides, not its use.
             const attr_view* p = at(a, ETHTOOL_A_WOL_SOPASS);
             ASSERT_NE(p, nullptr);
             EXPECT_EQ(p->data, std::vector<u8>(pass, pass + 6));
         },
         {}, nullptr},
        {"GET without get_wol", [] { fake().remove(slot::get_wol); }, ETHTOOL_MSG_WOL_GET, nullptr, 0, -EOPNOTSUPP,
         "", nullptr, {}, nullptr},
        {"SET of an unsupported mode", nullptr, ETHTOOL_MSG_WOL_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_WOL_MODES, named_set({"phy"})); }, 0, -EINVAL,
         "cannot enable unsupported WoL mode", nullptr, {}, [] { EXPECT_EQ(fake().st.wol.wolopts, 0u); }},
        {"SET of a password without MagicSecure", nullptr, ETHTOOL_MSG_WOL_SET,
         [pass](attrs_builder& a) { a.attr(ETHTOOL_A_WOL_SOPASS, pass, 6); }, 0, -EINVAL,
         "magicsecure not supported, cannot set password", nullptr, {}, nullptr},
        {"SET magic: the device wakes, the notification has no password", secure, ETHTOOL_MSG_WOL_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_WOL_MODES, named_set({"magic"})); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_WOL_NTF}, [&] {
             EXPECT_EQ(fake().st.wol.wolopts, u32(WAKE_MAGIC));
             // The core derives this flag from the modes that the driver accepted. The row with a
             // failing driver checks the other side: after -EIO the flag has to stay false.
             EXPECT_TRUE(dev->wol_enabled);
             EXPECT_NE(at(last_ntf, ETHTOOL_A_WOL_MODES), nullptr);
             // Notifications go out to listening sockets, so the password is kept out of them even
             // though a GET on the same device would show it.
             EXPECT_EQ(at(last_ntf, ETHTOOL_A_WOL_SOPASS), nullptr);
         }},
        {"SET clearing every mode", [] { fake().st.wol.wolopts = WAKE_UCAST; }, ETHTOOL_MSG_WOL_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_WOL_MODES, compact_set(0, 0xff, 8)); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_WOL_NTF}, [&] {
             // The compact set has value 0 and a mask over 8 bits. The mask is what clears: a bit
             // outside it would keep its old state.
             EXPECT_EQ(fake().st.wol.wolopts, 0u);
             EXPECT_FALSE(dev->wol_enabled);
         }},
        {"SET of a short password changes its first bytes", secure, ETHTOOL_MSG_WOL_SET,
         [](attrs_builder& a) {
             // Two bytes overwrite the front of the stored password and the remaining four stay,
             // so 1 2 3 4 5 6 becomes 9 9 3 4 5 6.
             const u8 two[2] = {9, 9};
             a.attr(ETHTOOL_A_WOL_SOPASS, two, 2);
         },
         0, 0, "", nullptr, {ETHTOOL_MSG_WOL_NTF},
         [] { EXPECT_EQ(std::vector<u8>(fake().st.wol.sopass, fake().st.wol.sopass + 6),
                        (std::vector<u8>{9, 9, 3, 4, 5, 6})); }},
        {"SET of the same password does nothing", secure, ETHTOOL_MSG_WOL_SET,
         [pass](attrs_builder& a) { a.attr(ETHTOOL_A_WOL_SOPASS, pass, 6); }, 0, 0, "", nullptr, {}, nullptr},
        {"SET when the driver fails", [] { fake().fail[slot::set_wol] = -EIO; }, ETHTOOL_MSG_WOL_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_WOL_MODES, named_set({"ucast"})); }, 0, -EIO, "", nullptr, {},
         [&] { EXPECT_FALSE(dev->wol_enabled); }},
    });
}

// The fake driver starts with two named flags, "fast-path" as bit 0 and "debug-dump" as bit 1.
// Names come from the driver's strings, so without get_strings the message is refused even though
// the flags themselves could be read.
TEST_F(SettingsMsgTest, private_flags)
{
    run({
        {"GET names the driver's flags", [] { fake().st.priv_flags = 0x2; }, ETHTOOL_MSG_PRIVFLAGS_GET, nullptr, 0,
         0, "",
         [](const std::vector<attr_view>& a) {
             bits b = bits_of(*at(a, ETHTOOL_A_PRIVFLAGS_FLAGS));
             EXPECT_FALSE(b.nomask);
             // The mask covers each flag that the driver has, 0x3 for two, while names holds just
             // the one that is on.
             EXPECT_EQ(b.mask, 0x3u);
             EXPECT_EQ(b.names, std::vector<std::string>{"debug-dump"});
         },
         {}, nullptr},
        {"GET without get_strings", [] { fake().remove(slot::get_strings); }, ETHTOOL_MSG_PRIVFLAGS_GET, nullptr, 0,
         -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET by name", nullptr, ETHTOOL_MSG_PRIVFLAGS_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_PRIVFLAGS_FLAGS, named_set({"fast-path"})); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_PRIVFLAGS_NTF}, [] { EXPECT_EQ(fake().st.priv_flags, 0x1u); }},
        {"SET compact of the current flags does nothing", [] { fake().st.priv_flags = 0x3; },
         ETHTOOL_MSG_PRIVFLAGS_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_PRIVFLAGS_FLAGS, compact_set(0x3, 0x3, 2)); }, 0, 0, "", nullptr,
         {}, nullptr},
        {"SET of an unknown name", nullptr, ETHTOOL_MSG_PRIVFLAGS_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_PRIVFLAGS_FLAGS, named_set({"turbo"})); }, 0, -EOPNOTSUPP,
         "bit name not found", nullptr, {}, nullptr},
        {"SET without the flags attribute", nullptr, ETHTOOL_MSG_PRIVFLAGS_SET, nullptr, 0, -EINVAL,
         "missing attribute", nullptr, {}, nullptr},
        {"SET when the driver fails", [] { fake().fail[slot::set_priv_flags] = -EBUSY; }, ETHTOOL_MSG_PRIVFLAGS_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_PRIVFLAGS_FLAGS, named_set({"debug-dump"})); }, 0, -EBUSY, "",
         nullptr, {}, nullptr},
    });
}

// A bitset built from a u32 can carry no more than 32 flags. A driver with 40 gets the first 32
// reported and a console warning that is not repeated with each request.
TEST_F(SettingsMsgTest, private_flags_past_32_are_cut_with_one_warning)
{
    // Capturing starts before the first request, so the warning cannot slip past it.
    console_capture cap;
    fake().st.priv_names.clear();
    // Forty names, flag0 to flag39, put the driver eight over the limit.
    for (int i = 0; i < 40; i++)
        fake().st.priv_names.push_back("flag" + std::to_string(i));
    int fd = genl_socket();
    // Two identical requests are needed to tell "warned once" from "warned on each GET".
    for (int round = 0; round < 2; round++) {
        attrs_builder a;
        a.nest(ETHTOOL_A_PRIVFLAGS_HEADER, header(ETHTOOL_FLAG_COMPACT_BITSETS));
        auto r = request(fd, genl_msg(ETHTOOL_MSG_PRIVFLAGS_GET, a));
        ASSERT_EQ(ack_of(r), 0);
        auto f = msg_attrs(replies(r, ETHTOOL_MSG_PRIVFLAGS_GET_REPLY).at(0));
        auto in = attrs_of(*at(f, ETHTOOL_A_PRIVFLAGS_FLAGS));
        EXPECT_EQ(at(in, ETHTOOL_A_BITSET_SIZE)->u32v(), 32u);
        // All 32 mask bits are set, so the cut falls exactly after flag31 and no earlier flag is
        // lost.
        EXPECT_EQ(at(in, ETHTOOL_A_BITSET_MASK)->u32v(), ~0u);
    }
    std::string warn = std::string("device ") + dev->name + " reports more than 32 private flags (40)";
    size_t first = cap.text().find(warn);
    EXPECT_NE(first, std::string::npos) << cap.text();
    // The second search starts one character after the first hit, so it finds just a repeat. If
    // there was no first hit, npos + 1 wraps to 0 and the search covers the whole text again; the
    // expectation above has then already failed.
    EXPECT_EQ(cap.text().find(warn, first + 1), std::string::npos);
}

// EEE mode masks use the link-mode bit numbers, where bit 3 is 100baseT/Full and bit 5 is
// 1000baseT/Full.
TEST_F(SettingsMsgTest, eee)
{
    // Both ends differ on purpose: this side advertises 0x20 and the partner 0x8, so a reply that
    // mixed them up would fail. tx_lpi_enabled is left alone and is expected to read 0.
    auto st = [] {
        fake().st.eee.supported = 0x28;  // 100baseT/Full, 1000baseT/Full
        fake().st.eee.advertised = 0x20;
        fake().st.eee.lp_advertised = 0x8;
        fake().st.eee.eee_active = 1;
        fake().st.eee.eee_enabled = 1;
        fake().st.eee.tx_lpi_timer = 40;
    };
    run({
        {"GET", st, ETHTOOL_MSG_EEE_GET, nullptr, ETHTOOL_FLAG_COMPACT_BITSETS, 0, "",
         [](const std::vector<attr_view>& a) {
             // Our modes travel as one bitset, with the advertised modes as value and the
             // supported ones as mask. The partner's modes have no supported set, so theirs is a
             // plain list.
             bits ours = bits_of(*at(a, ETHTOOL_A_EEE_MODES_OURS));
             EXPECT_EQ(ours.val, 0x20u);
             EXPECT_EQ(ours.mask, 0x28u);
             bits peer = bits_of(*at(a, ETHTOOL_A_EEE_MODES_PEER));
             EXPECT_TRUE(peer.nomask);
             EXPECT_EQ(peer.val, 0x8u);
             EXPECT_EQ(at(a, ETHTOOL_A_EEE_ACTIVE)->data[0], 1);
             EXPECT_EQ(at(a, ETHTOOL_A_EEE_ENABLED)->data[0], 1);
             EXPECT_EQ(at(a, ETHTOOL_A_EEE_TX_LPI_ENABLED)->data[0], 0);
             EXPECT_EQ(at(a, ETHTOOL_A_EEE_TX_LPI_TIMER)->u32v(), 40u);
         },
         {}, nullptr},
        {"GET when the driver fails", [] { fake().fail[slot::get_eee] = -ENODATA; }, ETHTOOL_MSG_EEE_GET, nullptr,
         0, -ENODATA, "", nullptr, {}, nullptr},
        {"GET without get_eee", [] { fake().remove(slot::get_eee); }, ETHTOOL_MSG_EEE_GET, nullptr, 0, -EOPNOTSUPP,
         "", nullptr, {}, nullptr},
        {"SET of advertised modes, LPI and timer", st, ETHTOOL_MSG_EEE_SET,
         [](attrs_builder& a) {
             // The named set adds to what is advertised: 0x20 with 0x8 becomes 0x28. The LPI flag
             // is sent as 7 to show that a non-zero value is stored as 1.
             a.nest(ETHTOOL_A_EEE_MODES_OURS, named_set({"100baseT/Full"}))
                 .u8a(ETHTOOL_A_EEE_TX_LPI_ENABLED, 7)
                 .u32a(ETHTOOL_A_EEE_TX_LPI_TIMER, 100);
         },
         0, 0, "", nullptr, {ETHTOOL_MSG_EEE_NTF}, [] {
             EXPECT_EQ(fake().st.eee.advertised, 0x28u);
             EXPECT_EQ(fake().st.eee.tx_lpi_enabled, 1u);
             EXPECT_EQ(fake().st.eee.tx_lpi_timer, 100u);
         }},
        {"SET of the current values does nothing", st, ETHTOOL_MSG_EEE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_EEE_ENABLED, 1).u32a(ETHTOOL_A_EEE_TX_LPI_TIMER, 40); }, 0, 0, "",
         nullptr, {}, nullptr},
        {"SET of the active state is refused", st, ETHTOOL_MSG_EEE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_EEE_ACTIVE, 0); }, 0, -EINVAL, "Attribute failed policy validation",
         nullptr, {}, nullptr},
        {"SET without set_eee", [] { fake().remove(slot::set_eee); }, ETHTOOL_MSG_EEE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_EEE_ENABLED, 1); }, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
    });
}

// The reply leaves out what the driver does not have: an empty capability set gives no attribute
// instead of an empty bitset, and an index of -1, which means no clock, gives no index.
TEST_F(SettingsMsgTest, time_stamping_and_virtual_clocks)
{
    run({
        {"GET with a clock: capabilities by name, empty sets left out",
         [] {
             // 0x1a sets bits 1, 3 and 4, which are the three software capabilities listed in the
             // check, in bit order.
             fake().st.ts.so_timestamping = 0x1a;
             fake().st.ts.phc_index = 2;
             fake().st.ts.rx_filters = 0x3;
         },
         ETHTOOL_MSG_TSINFO_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             bits ts = bits_of(*at(a, ETHTOOL_A_TSINFO_TIMESTAMPING));
             EXPECT_EQ(ts.names, (std::vector<std::string>{"software-transmit", "software-receive",
                                                           "software-system-clock"}));
             // This state sets no transmit types, so the whole attribute has to be absent.
             EXPECT_EQ(at(a, ETHTOOL_A_TSINFO_TX_TYPES), nullptr);
             EXPECT_EQ(bits_of(*at(a, ETHTOOL_A_TSINFO_RX_FILTERS)).val, 0x3u);
             ASSERT_NE(at(a, ETHTOOL_A_TSINFO_PHC_INDEX), nullptr);
             EXPECT_EQ(at(a, ETHTOOL_A_TSINFO_PHC_INDEX)->u32v(), 2u);
         },
         {}, nullptr},
        {"GET without a clock has no index", [] {
             // The index is signed in the driver's structure but unsigned on the wire. Sent as it
             // is, -1 would look like a huge clock number, so it is left out.
             fake().st.ts.phc_index = -1;
             fake().st.ts.tx_types = 0x2;
         },
         ETHTOOL_MSG_TSINFO_GET, nullptr, ETHTOOL_FLAG_COMPACT_BITSETS, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_TSINFO_PHC_INDEX), nullptr);
             EXPECT_EQ(at(a, ETHTOOL_A_TSINFO_TIMESTAMPING), nullptr);
             EXPECT_EQ(bits_of(*at(a, ETHTOOL_A_TSINFO_TX_TYPES)).val, 0x2u);
         },
         {}, nullptr},
        {"virtual clocks: none, only the header", nullptr, ETHTOOL_MSG_PHC_VCLOCKS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The header alone makes one attribute; a device without virtual clocks reports
             // neither a count nor a list.
             ASSERT_EQ(a.size(), 1u);
             EXPECT_EQ(a[0].type & NLA_TYPE_MASK, ETHTOOL_A_PHC_VCLOCKS_HEADER);
         },
         {}, nullptr},
    });
}

// Covers the default context, an additional one, and drivers that offer just part of the hash
// settings.
TEST_F(SettingsMsgTest, rss)
{
    // The returned lambda holds its own copy of ctx, so it stays usable after with_context has
    // returned.
    auto with_context = [](u32 ctx) {
        return [ctx](attrs_builder& a) { a.u32a(ETHTOOL_A_RSS_CONTEXT, ctx); };
    };
    run({
        {"GET of the default context", [] { fake().st.key.assign(40, 0x5a); }, ETHTOOL_MSG_RSS_GET, nullptr, 0, 0,
         "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_RSS_HFUNC)->u32v(), 1u);
             const attr_view* t = at(a, ETHTOOL_A_RSS_INDIR);
             ASSERT_NE(t, nullptr);
             // The table travels as raw u32 entries: 128 entries of 4 bytes are 512 bytes. The
             // size is asserted because the copy below reads exactly that many.
             ASSERT_EQ(t->data.size(), 128u * 4);
             std::vector<u32> table(128);
             // The attribute's bytes are copied into a u32 vector, which allows a comparison with
             // the driver's table entry by entry.
             std::memcpy(table.data(), t->data.data(), 512);
             EXPECT_EQ(table, fake().st.indir);
             EXPECT_EQ(at(a, ETHTOOL_A_RSS_HKEY)->data, std::vector<u8>(40, 0x5a));
         },
         {}, nullptr},
        {"GET of context 3", nullptr, ETHTOOL_MSG_RSS_GET, with_context(3), 0, 0, "",
         [](const std::vector<attr_view>& a) { EXPECT_NE(at(a, ETHTOOL_A_RSS_INDIR), nullptr); }, {},
         [] { EXPECT_NE(std::find(fake().calls.begin(), fake().calls.end(), "get_rxfh_context"), fake().calls.end()); }},
        {"GET of context 3 without get_rxfh_context", [] { fake().remove(slot::get_rxfh_context); },
         ETHTOOL_MSG_RSS_GET, with_context(3), 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"GET without table, key or function", [] {
             // Without the two size slots there is no table and no key, and a hash function of 0
             // is not reported. Just the header is left, so the reply has one attribute and the
             // request still succeeds.
             fake().remove(slot::get_rxfh_indir_size);
             fake().remove(slot::get_rxfh_key_size);
             fake().st.hfunc = 0;
         },
         ETHTOOL_MSG_RSS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) { EXPECT_EQ(a.size(), 1u); }, {}, nullptr},
        {"GET without get_rxfh", [] { fake().remove(slot::get_rxfh); }, ETHTOOL_MSG_RSS_GET, nullptr, 0,
         -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"GET when the driver fails", [] { fake().fail[slot::get_rxfh] = -EIO; }, ETHTOOL_MSG_RSS_GET, nullptr, 0,
         -EIO, "", nullptr, {}, nullptr},
    });
}

// The other GET messages are asked here for a single device; this one asks RSS for a dump over
// devices, which is refused as a whole with no reply message sent first.
TEST_F(SettingsMsgTest, rss_has_no_dump)
{
    int fd = genl_socket();
    auto r = request(fd, genl_msg(ETHTOOL_MSG_RSS_GET, attrs_builder{}, NLM_F_REQUEST | NLM_F_DUMP));
    EXPECT_EQ(ack_of(r), -EOPNOTSUPP);
    EXPECT_TRUE(replies(r, ETHTOOL_MSG_RSS_GET_REPLY).empty());
}

// Checks the ring message from both sides: what a GET leaves out, and the order in which a SET is
// refused. A value beyond a maximum gives -EINVAL, a setting the driver does not declare gives
// -EOPNOTSUPP, and one outside the attribute's own range gives -ERANGE.
TEST_F(SettingsMsgTest, rings)
{
    // Declares the push mode and its buffer as supported and gives the buffer a size of 32 out of
    // 96. Rows without this state show the same settings being refused.
    auto push = [] {
        fake().ops.supported_ring_params = ETHTOOL_RING_USE_TX_PUSH | ETHTOOL_RING_USE_TX_PUSH_BUF_LEN;
        fake().st.kring.tx_push_buf_max_len = 96;
        fake().st.kring.tx_push_buf_len = 32;
    };
    run({
        {"GET: maximums with their values, push flags always", nullptr, ETHTOOL_MSG_RINGS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_RX_MAX)->u32v(), 1024u);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_RX)->u32v(), 256u);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_TX_MAX)->u32v(), 1024u);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_TX)->u32v(), 256u);
             // A ring kind whose maximum is 0 does not exist on the device, so neither its maximum
             // nor its size is reported. For the same reason a SET of one mini ring exceeds the
             // maximum.
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_RX_MINI_MAX), nullptr);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_RX_MINI), nullptr);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_RX_BUF_LEN), nullptr);
             // The push flags are reported even by a driver that supports neither, with value 0,
             // whereas the push buffer length below needs the driver's support.
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_TX_PUSH)->data[0], 0);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_RX_PUSH)->data[0], 0);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN), nullptr);
         },
         {}, nullptr},
        {"GET with a push buffer", push, ETHTOOL_MSG_RINGS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN)->u32v(), 32u);
             EXPECT_EQ(at(a, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX)->u32v(), 96u);
         },
         {}, nullptr},
        {"GET without get_ringparam", [] { fake().remove(slot::get_ringparam); }, ETHTOOL_MSG_RINGS_GET, nullptr, 0,
         -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET of the receive ring", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX, 512); }, 0, 0, "", nullptr, {ETHTOOL_MSG_RINGS_NTF}, [] {
             // One attribute was sent, so one ring moves to 512 while the transmit ring stays at
             // 256.
             EXPECT_EQ(fake().st.ring.rx_pending, 512u);
             EXPECT_EQ(fake().st.ring.tx_pending, 256u);
         }},
        {"SET repeating the current values", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX, 256).u32a(ETHTOOL_A_RINGS_TX, 256); }, 0, 0, "", nullptr,
         {}, nullptr},
        {"SET above the maximum", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_TX, 1025); }, 0, -EINVAL,
         "requested ring size exceeds maximum", nullptr, {}, [] { EXPECT_EQ(fake().st.ring.tx_pending, 256u); }},
        {"SET above the maximum beside a driver ring already above its own",
         [] { fake().st.ring.rx_pending = 2048; }, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_TX, 1025); }, 0, -EINVAL,
         "requested ring size exceeds maximum", nullptr, {}, [] { EXPECT_EQ(fake().st.ring.tx_pending, 256u); },
         ETHTOOL_A_RINGS_TX},
        {"SET of a mini ring the device lacks", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX_MINI, 1); }, 0, -EINVAL,
         "requested ring size exceeds maximum", nullptr, {}, nullptr},
        {"SET of a push buffer above its maximum", push, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, 97); }, 0, -EINVAL,
         "Requested TX push buffer exceeds the maximum of 96", nullptr, {}, nullptr},
        {"SET of push on", push, ETHTOOL_MSG_RINGS_SET, [](attrs_builder& a) { a.u8a(ETHTOOL_A_RINGS_TX_PUSH, 1); },
         0, 0, "", nullptr, {ETHTOOL_MSG_RINGS_NTF}, [] { EXPECT_EQ(fake().st.kring.tx_push, 1); }},
        {"SET of push 2 fails the policy", push, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_RINGS_TX_PUSH, 2); }, 0, -ERANGE,
         "integer out of range", nullptr, {}, nullptr},
        {"SET of an unsupported receive buffer length", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX_BUF_LEN, 2048); }, 0, -EOPNOTSUPP,
         "setting rx buf len not supported", nullptr, {}, nullptr},
        {"SET of an unsupported completion entry size", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_CQE_SIZE, 64); }, 0, -EOPNOTSUPP,
         "setting cqe size not supported", nullptr, {}, nullptr},
        {"SET of unsupported push", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_RINGS_TX_PUSH, 1); }, 0, -EOPNOTSUPP,
         "setting tx push not supported", nullptr, {}, nullptr},
        {"SET of unsupported receive push", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_RINGS_RX_PUSH, 1); }, 0, -EOPNOTSUPP,
         "setting rx push not supported", nullptr, {}, nullptr},
        {"SET of an unsupported push buffer", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, 8); }, 0, -EOPNOTSUPP,
         "setting tx push buf len is not supported", nullptr, {}, nullptr},
        {"SET without set_ringparam", [] { fake().remove(slot::set_ringparam); }, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX, 512); }, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET when the driver fails", [] { fake().fail[slot::set_ringparam] = -EBUSY; }, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX, 512); }, 0, -EBUSY, "", nullptr, {}, nullptr},
    });
}

// Ring SETs reach the driver with exactly the requested fields changed.
TEST_F(SettingsMsgTest, ring_sets_change_exactly_the_requested_fields)
{
    int fd = genl_socket();
    // A fixed seed makes each run produce the same 60 cases, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int i = 0; i < 60; i++) {
        // Each round starts from the fixture's defaults; otherwise values stored by the previous
        // SET would carry over.
        reset();
        // All five optional ring settings are declared as supported, so none of the randomly
        // chosen attributes is refused for lack of support.
        fake().ops.supported_ring_params = 0x1f;
        ethtool_ringparam& r = fake().st.ring;
        // The fields in order are the command, four maximums (receive, mini, jumbo, transmit) and
        // the four sizes in the same order. Each size is drawn modulo its maximum plus one, so
        // 1024 itself can occur and nothing starts above its limit.
        r = {0, 1024, 64, 2048, 1024, u32(rng() % 1025), u32(rng() % 65), u32(rng() % 2049), u32(rng() % 1025)};
        kernel_ethtool_ringparam& k = fake().st.kring;
        // The last value, 64, is the push buffer's maximum. The current length is drawn from 0 to
        // 64, and the request further down keeps to the same limit.
        k = {u32(1 + rng() % 4096), u8(rng() % 3), u8(rng() & 1), u8(rng() & 1), u32(1 + rng() % 128),
             u32(rng() % 65), 64};
        // These are copies, while r and k refer to the live driver state. Each requested change is
        // applied to the copies, which makes them the exact prediction of what the driver should
        // receive.
        ethtool_ringparam want = r;
        kernel_ethtool_ringparam kwant = k;
        attrs_builder a;
        a.nest(ETHTOOL_A_RINGS_HEADER, header());
        // Half of the time the field is left alone and no attribute is sent. Otherwise a value
        // from 1 to limit goes both into the prediction and into the request, so the two cannot
        // drift apart.
        auto maybe = [&](int attr, u32* field, u32 limit) {
            if (rng() % 2)
                return;
            *field = 1 + rng() % limit;
            a.u32a(u16(attr), *field);
        };
        maybe(ETHTOOL_A_RINGS_RX, &want.rx_pending, 1024);
        maybe(ETHTOOL_A_RINGS_RX_MINI, &want.rx_mini_pending, 64);
        maybe(ETHTOOL_A_RINGS_RX_JUMBO, &want.rx_jumbo_pending, 2048);
        maybe(ETHTOOL_A_RINGS_TX, &want.tx_pending, 1024);
        maybe(ETHTOOL_A_RINGS_RX_BUF_LEN, &kwant.rx_buf_len, 4096);
        maybe(ETHTOOL_A_RINGS_CQE_SIZE, &kwant.cqe_size, 128);
        maybe(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, &kwant.tx_push_buf_len, 64);
        if (rng() % 2) {
            kwant.tx_push = u8(rng() & 1);
            a.u8a(ETHTOOL_A_RINGS_TX_PUSH, kwant.tx_push);
        }
        // This has to be worked out before the request, because the SET writes through to the
        // state that r and k refer to. A random value can equal the current one, so an attribute
        // in the request does not by itself mean a change.
        bool changed = std::memcmp(&want, &r, sizeof(r)) || std::memcmp(&kwant, &k, sizeof(k));
        // The record of the last call is cleared, so sizes left by an earlier round cannot pass
        // for this one's.
        fake().st.last_ring = {};
        auto res = request(fd, genl_msg(ETHTOOL_MSG_RINGS_SET, a));
        ASSERT_EQ(ack_of(res), 0) << ack_msg(res);
        // A request that changes nothing does not call the driver, so there is no recorded call to
        // compare.
        if (!changed)
            continue;
        const ethtool_ringparam& got = fake().st.last_ring;
        EXPECT_EQ(got.rx_pending, want.rx_pending);
        EXPECT_EQ(got.rx_mini_pending, want.rx_mini_pending);
        EXPECT_EQ(got.rx_jumbo_pending, want.rx_jumbo_pending);
        EXPECT_EQ(got.tx_pending, want.tx_pending);
        // The maximums are handed to the driver along with the sizes, and a SET must not alter
        // them.
        EXPECT_EQ(got.rx_max_pending, want.rx_max_pending);
        const kernel_ethtool_ringparam& kgot = fake().st.last_kring;
        EXPECT_EQ(kgot.rx_buf_len, kwant.rx_buf_len);
        // The request has no attribute for the data split, nor one for receive push, in any round.
        // Both must therefore arrive with the value that the driver reported.
        EXPECT_EQ(kgot.tcp_data_split, kwant.tcp_data_split);
        EXPECT_EQ(kgot.tx_push, kwant.tx_push);
        EXPECT_EQ(kgot.rx_push, kwant.rx_push);
        EXPECT_EQ(kgot.cqe_size, kwant.cqe_size);
        EXPECT_EQ(kgot.tx_push_buf_len, kwant.tx_push_buf_len);
    }
}

// The default device has at most 4 receive, 4 transmit, 1 other and 8 combined channels, with 4
// combined in use.
TEST_F(SettingsMsgTest, channels)
{
    // The refusals concern what the new counts would leave usable. A classification rule that
    // sends to queue 6 blocks a change to 6 combined channels, because those serve queues 0 to 5.
    run({
        {"GET: only the kinds with a maximum", nullptr, ETHTOOL_MSG_CHANNELS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_RX_MAX)->u32v(), 4u);
             // A count of 0 is still reported as long as the kind has a maximum; the row below
             // shows that a maximum of 0 drops both attributes.
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_RX_COUNT)->u32v(), 0u);
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_OTHER_MAX)->u32v(), 1u);
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_COMBINED_MAX)->u32v(), 8u);
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_COMBINED_COUNT)->u32v(), 4u);
         },
         {}, nullptr},
        {"GET: no attributes for a kind without maximum", [] { fake().st.channels.max_other = 0; },
         ETHTOOL_MSG_CHANNELS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_OTHER_MAX), nullptr);
             EXPECT_EQ(at(a, ETHTOOL_A_CHANNELS_OTHER_COUNT), nullptr);
         },
         {}, nullptr},
        {"GET without get_channels", [] { fake().remove(slot::get_channels); }, ETHTOOL_MSG_CHANNELS_GET, nullptr, 0,
         -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET of combined channels", nullptr, ETHTOOL_MSG_CHANNELS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 6); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_CHANNELS_NTF}, [] { EXPECT_EQ(fake().st.channels.combined_count, 6u); }},
        {"SET of the current counts", nullptr, ETHTOOL_MSG_CHANNELS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 4); }, 0, 0, "", nullptr, {}, nullptr},
        {"SET above the maximum", nullptr, ETHTOOL_MSG_CHANNELS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_TX_COUNT, 5); }, 0, -EINVAL,
         "requested channel count exceeds maximum", nullptr, {}, nullptr},
        {"SET leaving no receive channel", nullptr, ETHTOOL_MSG_CHANNELS_SET,
         [](attrs_builder& a) {
             // Each value on its own is within its range. It is the sum that fails: no combined
             // and no receive channel leaves nothing to receive on.
             a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 0).u32a(ETHTOOL_A_CHANNELS_RX_COUNT, 0);
         },
         0, -EINVAL, "requested channel counts would result in no RX or TX channel being configured", nullptr, {},
         [] { EXPECT_EQ(fake().st.channels.combined_count, 4u); }},
        {"SET below the user's indirection table", [&] {
             // This bit marks the indirection table as chosen by the user. With it, going down to
             // 3 channels is refused; without it, the same request succeeds in the row after this
             // one. The row's last step takes the bit off again.
             dev->priv_flags |= IFF_RXFH_CONFIGURED;
         },
         ETHTOOL_MSG_CHANNELS_SET, [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 3); }, 0,
         -EINVAL, "requested channel counts are too low for existing indirection table settings", nullptr, {},
         [&] { dev->priv_flags &= ~IFF_RXFH_CONFIGURED; }},
        {"SET below the table the user did not set", nullptr, ETHTOOL_MSG_CHANNELS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 3); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_CHANNELS_NTF}, nullptr},
        {"SET below a classification rule's queue", [] { fake().st.rules.push_back({1, TCP_V4_FLOW, 6}); },
         ETHTOOL_MSG_CHANNELS_SET, [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 6); }, 0,
         -EINVAL, "requested channel counts are too low for existing ntuple filter settings", nullptr, {}, nullptr},
        {"SET without set_channels", [] { fake().remove(slot::set_channels); }, ETHTOOL_MSG_CHANNELS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 6); }, 0, -EOPNOTSUPP, "", nullptr, {},
         nullptr},
    });
}

// The channel refusals point at the attribute they are about.
TEST_F(SettingsMsgTest, channel_refusals_point_at_their_attribute)
{
    int fd = genl_socket();
    struct row {
        // Pairs of attribute and count, kept in the order in which they are put in the request.
        std::vector<std::pair<u16, u32>> set;
        u16 pointed;
    };
    // The first row exceeds the receive maximum of 4. The second leaves no receive channel and the
    // third no transmit channel, and both point at the combined count, whether that attribute was
    // sent first or last.
    const row rows[] = {
        {{{ETHTOOL_A_CHANNELS_RX_COUNT, 9}}, ETHTOOL_A_CHANNELS_RX_COUNT},
        {{{ETHTOOL_A_CHANNELS_COMBINED_COUNT, 0}, {ETHTOOL_A_CHANNELS_RX_COUNT, 0}},
         ETHTOOL_A_CHANNELS_COMBINED_COUNT},
        {{{ETHTOOL_A_CHANNELS_RX_COUNT, 2}, {ETHTOOL_A_CHANNELS_COMBINED_COUNT, 0}},
         ETHTOOL_A_CHANNELS_COMBINED_COUNT},
    };
    for (const row& x : rows) {
        // Each row has to meet the default counts. The third one relies on there being no separate
        // transmit channels.
        reset();
        attrs_builder a;
        a.nest(ETHTOOL_A_CHANNELS_HEADER, header());
        for (auto [t, v] : x.set)
            a.u32a(t, v);
        auto r = request(fd, genl_msg(ETHTOOL_MSG_CHANNELS_SET, a));
        ASSERT_EQ(ack_of(r), -EINVAL);
        // The offset attribute (2) of the ack is the pointed attribute's
        // offset within the request.
        u32 off = 0;
        // If no acknowledgement carries an offset, off stays 0. That matches no attribute, since
        // the first one starts at 20, and so the final check fails as it should.
        for (const nl_msg& m : r) {
            if (m.h.nlmsg_type != NLMSG_ERROR)
                continue;
            // The error message holds a 4-byte error code followed by a copy of the request, which
            // begins with its netlink header.
            const nlmsghdr* orig = reinterpret_cast<const nlmsghdr*>(m.payload.data() + 4);
            // Skips the error code and the copied request, rounded up to a multiple of 4 because
            // netlink aligns what follows. A request of 30 bytes would take up 32.
            size_t pos = 4 + ((orig->nlmsg_len + 3) & ~3u);
            auto t = nltest::attrs(m.payload.data() + pos, m.payload.size() - pos);
            if (const attr_view* o = nltest::find_attr(t, 2))
                off = o->u32v();
        }
        // Offsets count from the request's netlink header: 16 + 4 of genl.
        size_t pos = 16 + 4;
        u16 found = 0;
        // Walks the top-level attributes exactly as they were sent and compares each one's start
        // with the reported offset. The type is masked, because a nested attribute carries a flag
        // in its upper bits.
        for (const attr_view& v : nltest::attrs(a.b.data(), a.b.size())) {
            if (pos + v.off == off)
                found = v.type & NLA_TYPE_MASK;
        }
        EXPECT_EQ(found, x.pointed);
    }
}

// The driver's mask of supported parameters governs both directions: a GET leaves out what is not
// in it, and a SET that names such a parameter is refused as a whole.
TEST_F(SettingsMsgTest, coalescing)
{
    // Counting the calls, not just noting them, is what tells a single pass from the two passes
    // that one of the rows expects.
    auto count_sets = [] {
        return std::count(fake().calls.begin(), fake().calls.end(), std::string("set_coalesce"));
    };
    // Supports one value and one mode. The coalesce_mode_resets switch serves the row in which a
    // second pass has to bring the value back after the mode change.
    auto adaptive = [] {
        fake().ops.supported_coalesce_params = ETHTOOL_COALESCE_RX_USECS | ETHTOOL_COALESCE_USE_ADAPTIVE_RX;
        fake().st.coalesce_mode_resets = true;
        fake().st.coalesce.rx_coalesce_usecs = 20;
    };
    run({
        {"GET with mask 0x3: attributes 2 and 3 only",
         [] {
             // Bit n of the mask stands for attribute n + 2, as attribute 1 is the header. 0x3
             // therefore allows attributes 2 and 3, the receive delay and frame count.
             fake().ops.supported_coalesce_params = 0x3;
             fake().st.coalesce.rx_coalesce_usecs = 50;
             fake().st.coalesce.rx_max_coalesced_frames = 8;
             // Set in the driver but not in the mask, so it must not show up in the reply.
             fake().st.coalesce.tx_coalesce_usecs = 70;
         },
         ETHTOOL_MSG_COALESCE_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The header and the two supported values make three.
             ASSERT_EQ(a.size(), 3u);
             EXPECT_EQ(at(a, ETHTOOL_A_COALESCE_RX_USECS)->u32v(), 50u);
             EXPECT_EQ(at(a, ETHTOOL_A_COALESCE_RX_MAX_FRAMES)->u32v(), 8u);
         },
         {}, nullptr},
        {"GET of the modes and aggregation limits",
         [] {
             // By the same rule as above, bit 22 is attribute 24 and bit 26 is attribute 28: the
             // transmit completion mode and the aggregation time.
             fake().ops.supported_coalesce_params = ETHTOOL_COALESCE_USE_ADAPTIVE_TX | (1u << 22) | (1u << 26);
             // The driver holds 5, but the reply has to carry 1, because modes are reported as
             // true or false.
             fake().st.coalesce.use_adaptive_tx_coalesce = 5;
             fake().st.kcoalesce.use_cqe_mode_tx = 1;
             fake().st.kcoalesce.tx_aggr_time_usecs = 300;
         },
         ETHTOOL_MSG_COALESCE_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             ASSERT_EQ(a.size(), 4u);
             EXPECT_EQ(at(a, ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX)->data, std::vector<u8>{1});
             EXPECT_EQ(at(a, ETHTOOL_A_COALESCE_USE_CQE_MODE_TX)->data, std::vector<u8>{1});
             EXPECT_EQ(at(a, ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS)->u32v(), 300u);
         },
         {}, nullptr},
        {"GET when the driver fails", [] { fake().fail[slot::get_coalesce] = -EIO; }, ETHTOOL_MSG_COALESCE_GET,
         nullptr, 0, -EIO, "", nullptr, {}, nullptr},
        {"SET of a supported value", nullptr, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_COALESCE_TX_USECS, 33); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_COALESCE_NTF}, [&] {
             EXPECT_EQ(fake().st.coalesce.tx_coalesce_usecs, 33u);
             EXPECT_EQ(count_sets(), 1);
         }},
        {"SET of the current value", nullptr, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_COALESCE_RX_USECS, 0); }, 0, 0, "", nullptr, {},
         [&] { EXPECT_EQ(count_sets(), 0); }},
        {"SET of an unsupported parameter", nullptr, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_COALESCE_RX_USECS, 1).u32a(ETHTOOL_A_COALESCE_PKT_RATE_HIGH, 9); }, 0,
         -EINVAL, "cannot modify an unsupported parameter", nullptr, {}, [] {
             // The request also named a supported parameter. It keeps its old value of 0, so the
             // check covers the whole request before any of it is applied.
             EXPECT_EQ(fake().st.coalesce.rx_coalesce_usecs, 0u);
         }},
        {"SET of a value and a mode: a second pass restores the value", adaptive, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) {
             a.u32a(ETHTOOL_A_COALESCE_RX_USECS, 64).u8a(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 1);
         },
         0, 0, "", nullptr, {ETHTOOL_MSG_COALESCE_NTF}, [&] {
             // When a request changes a mode together with a value, the driver is called twice, so
             // that the value outlives whatever the mode switch did to it. The end state has to
             // hold both, 64 and the mode. A mode alone needs a single call.
             EXPECT_EQ(count_sets(), 2);
             EXPECT_EQ(fake().st.coalesce.rx_coalesce_usecs, 64u);
             EXPECT_EQ(fake().st.coalesce.use_adaptive_rx_coalesce, 1u);
         }},
        {"SET of a mode alone: one pass", adaptive, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 1); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_COALESCE_NTF}, [&] { EXPECT_EQ(count_sets(), 1); }},
        {"SET when the driver fails", [] { fake().fail[slot::set_coalesce] = -EBUSY; }, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_COALESCE_TX_USECS, 33); }, 0, -EBUSY, "", nullptr, {}, nullptr},
        {"SET without set_coalesce", [] { fake().remove(slot::set_coalesce); }, ETHTOOL_MSG_COALESCE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_COALESCE_TX_USECS, 33); }, 0, -EOPNOTSUPP, "", nullptr, {},
         nullptr},
    });
}

// Coalescing SETs reach the driver with exactly the requested fields changed.
TEST_F(SettingsMsgTest, coalescing_sets_change_exactly_the_requested_fields)
{
    int fd = genl_socket();
    std::mt19937 rng(23);
    for (int i = 0; i < 60; i++) {
        reset();
        // Bits 0 to 26 are set, so each coalescing parameter is supported and a refusal cannot
        // hide a wrong field.
        fake().ops.supported_coalesce_params = 0x7ffffff;
        ethtool_coalesce& c = fake().st.coalesce;
        // The structure is treated as 23 consecutive u32 words, which lets the loop below address
        // fields by number instead of by name.
        std::vector<u32> words(23);
        for (u32& w : words)
            w = rng() % 1000;
        // Word 0 is the command, not a setting, so it is kept at 0 here and in the comparison.
        words[0] = 0;
        // Words 10 and 11 are the two adaptive modes, which are sent as booleans; other values
        // would not survive the comparison.
        words[10] = rng() & 1;
        words[11] = rng() & 1;
        std::memcpy(&c, words.data(), sizeof(c));
        fake().st.kcoalesce = {u8(rng() & 1), u8(rng() & 1), u32(rng()), u32(rng()), u32(rng())};
        std::vector<u32> want = words;
        kernel_ethtool_coalesce kwant = fake().st.kcoalesce;
        attrs_builder a;
        a.nest(ETHTOOL_A_COALESCE_HEADER, header());
        // Attribute numbers run one ahead of the words: attribute 2, the receive delay, is word 1,
        // and the last one, the sample interval, is word 22.
        for (int attr = ETHTOOL_A_COALESCE_RX_USECS; attr <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL; attr++) {
            // Two draws out of three skip the attribute, so a request typically carries about a
            // third of the fields and the others show whether they were disturbed.
            if (rng() % 3)
                continue;
            bool boolean = attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX || attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX;
            u32 v = boolean ? rng() & 1 : rng() % 1000;
            want[size_t(attr - 1)] = v;
            if (boolean)
                a.u8a(u16(attr), u8(v));
            else
                a.u32a(u16(attr), v);
        }
        // Of the kernel-side settings just this one and the receive completion mode are ever
        // requested. The other three must come through unchanged.
        if (rng() % 2) {
            kwant.tx_aggr_max_frames = rng();
            a.u32a(ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES, kwant.tx_aggr_max_frames);
        }
        if (rng() % 2) {
            kwant.use_cqe_mode_rx = u8(rng() & 1);
            a.u8a(ETHTOOL_A_COALESCE_USE_CQE_MODE_RX, kwant.use_cqe_mode_rx);
        }
        auto r = request(fd, genl_msg(ETHTOOL_MSG_COALESCE_SET, a));
        ASSERT_EQ(ack_of(r), 0) << ack_msg(r);
        std::vector<u32> got(23);
        // The driver's stored state is read here, not a record of its last call. A request that
        // changes nothing therefore needs no special case: the state then already equals the
        // prediction.
        std::memcpy(got.data(), &fake().st.coalesce, sizeof(c));
        // The command word may have been filled in on the way, so it is set back to the 0 that
        // want holds.
        got[0] = 0;
        EXPECT_EQ(got, want);
        const kernel_ethtool_coalesce& k = fake().st.kcoalesce;
        EXPECT_EQ(k.use_cqe_mode_tx, kwant.use_cqe_mode_tx);
        EXPECT_EQ(k.use_cqe_mode_rx, kwant.use_cqe_mode_rx);
        EXPECT_EQ(k.tx_aggr_max_bytes, kwant.tx_aggr_max_bytes);
        EXPECT_EQ(k.tx_aggr_max_frames, kwant.tx_aggr_max_frames);
        EXPECT_EQ(k.tx_aggr_time_usecs, kwant.tx_aggr_time_usecs);
    }
}

// A PHY with PLCA: its configuration (-1 = not supported) and status.
struct plca_phy_state {
    // In order: version, enabled, node id, node count, transmit-opportunity timer, burst count and
    // burst timer. The tests below expect these numbers back.
    phy_plca_cfg cfg = {2, 0, 1, 8, 32, 0, 128};
    bool pst = true;
    bool status_silent = false;  // get_plca_status writes nothing
    // Lets a test tell a request that reached the PHY with unchanged values from one that did not
    // reach it at all.
    int set_calls = 0;
};
// Shared by the hooks and the tests, as the hooks are plain functions. SetUp and each row that
// relies on it put the defaults back.
plca_phy_state& PS()
{
    static plca_phy_state s;
    return s;
}
int t_get_plca_cfg(phy_device*, phy_plca_cfg* cfg)
{
    *cfg = PS().cfg;
    return 0;
}
int t_set_plca_cfg(phy_device*, const phy_plca_cfg* cfg)
{
    PS().set_calls++;
    // Goes through the settable fields by pointer to member. A negative value means that the
    // request did not name the field, so the PHY keeps what it has. The version is not in the
    // list, because it cannot be set.
    for (int phy_plca_cfg::*f : {&phy_plca_cfg::enabled, &phy_plca_cfg::node_id, &phy_plca_cfg::node_cnt,
                                 &phy_plca_cfg::to_tmr, &phy_plca_cfg::burst_cnt, &phy_plca_cfg::burst_tmr})
        if (cfg->*f >= 0)
            PS().cfg.*f = cfg->*f;
    return 0;
}
int t_get_plca_status(phy_device*, phy_plca_status* st)
{
    // When silent, the hook reports success but leaves the caller's structure alone, so the reply
    // shows whatever the core had put there beforehand.
    if (!PS().status_silent)
        st->pst = PS().pst;
    return 0;
}
phy_driver plca_driver()
{
    phy_driver d{};
    d.get_plca_cfg = t_get_plca_cfg;
    d.set_plca_cfg = t_set_plca_cfg;
    d.get_plca_status = t_get_plca_status;
    return d;
}
phy_driver plca_drv = plca_driver();

// The same table runner, on a device that has a PHY with PLCA hooks but no power-sourcing
// controller.
class SettingsPhyTest : public SettingsMsgTest {
protected:
    phy_device* phy = nullptr;
    void SetUp() override
    {
        // The base class has to run first, since it provides the dev that the PHY is attached to
        // below.
        SettingsMsgTest::SetUp();
        PS() = plca_phy_state{};
        // Zeroed, so whatever is not set here, such as a power-sourcing controller, reads as not
        // present.
        phy = static_cast<phy_device*>(kzalloc(sizeof(phy_device), GFP_KERNEL));
        ASSERT_NE(phy, nullptr);
        mutex_init(&phy->lock);
        phy->drv = &plca_drv;
        phy->attached_dev = dev;
        // PLCA belongs to multidrop 10BASE-T1S links, so the PHY lists that mode as supported.
        set_bit(ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT, phy->supported);
        dev->phydev = phy;
    }
    void TearDown() override
    {
        // Detached before it is freed, so the base class's teardown finds a device without a PHY.
        dev->phydev = nullptr;
        kfree(phy);
        SettingsMsgTest::TearDown();
    }
};

// Unlike the other SET messages, a PLCA SET does not compare with the current values. Repeating
// the node count 8 still reaches the PHY once and notifies; just a request without any settable
// attribute stops before the hook.
TEST_F(SettingsPhyTest, plca)
{
    // Every case starts from the same PHY.
    auto fresh = [] { PS() = plca_phy_state{}; };
    run({
        {"configuration GET: the fields the PHY reports", [fresh] {
             fresh();
             // A field of -1 tells the core that the PHY does not have it. A GET then leaves the
             // attribute out, and a SET of it is refused by name.
             PS().cfg.burst_cnt = -1;
         },
         ETHTOOL_MSG_PLCA_GET_CFG, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The version is a 16-bit value, so 2 appears as the bytes 2 and 0, low byte first.
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_VERSION)->data, (std::vector<u8>{2, 0}));
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_ENABLED)->data, std::vector<u8>{0});
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_NODE_ID)->u32v(), 1u);
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_NODE_CNT)->u32v(), 8u);
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_TO_TMR)->u32v(), 32u);
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_BURST_CNT), nullptr);
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_BURST_TMR)->u32v(), 128u);
         },
         {}, nullptr},
        {"status GET", fresh, ETHTOOL_MSG_PLCA_GET_STATUS, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The header and the status make two.
             EXPECT_EQ(a.size(), 2u);
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_STATUS)->data, std::vector<u8>{1});
         },
         {}, nullptr},
        {"status GET of a PHY that reports nothing: unknown", [fresh] {
             fresh();
             PS().status_silent = true;
         }, ETHTOOL_MSG_PLCA_GET_STATUS, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // 255 stands for unknown, which a reader can tell from 0 for "off" and 1 for "on". A
             // PHY that writes no status must not be reported as off.
             EXPECT_EQ(at(a, ETHTOOL_A_PLCA_STATUS)->data, std::vector<u8>{255});
         },
         {}, nullptr},
        {"SET enables PLCA and notifies", fresh, ETHTOOL_MSG_PLCA_SET_CFG,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_PLCA_ENABLED, 1).u32a(ETHTOOL_A_PLCA_NODE_ID, 5); }, 0, 0, "",
         nullptr, {ETHTOOL_MSG_PLCA_NTF}, [&] {
             // The request names two fields; the hook leaves the others alone because they reach
             // it as negative values.
             EXPECT_EQ(PS().cfg.enabled, 1);
             EXPECT_EQ(PS().cfg.node_id, 5);
             ASSERT_NE(at(last_ntf, ETHTOOL_A_PLCA_NODE_ID), nullptr);
             EXPECT_EQ(at(last_ntf, ETHTOOL_A_PLCA_NODE_ID)->u32v(), 5u);
         }},
        {"SET of the current values still applies", fresh, ETHTOOL_MSG_PLCA_SET_CFG,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PLCA_NODE_CNT, 8); }, 0, 0, "", nullptr, {ETHTOOL_MSG_PLCA_NTF},
         [] { EXPECT_EQ(PS().set_calls, 1); }},
        {"SET with no settable attribute does not reach the PHY", fresh, ETHTOOL_MSG_PLCA_SET_CFG, nullptr, 0, 0,
         "", nullptr, {}, [] { EXPECT_EQ(PS().set_calls, 0); }},
        {"SET of an attribute the PHY lacks", [fresh] {
             fresh();
             PS().cfg.burst_cnt = -1;
         }, ETHTOOL_MSG_PLCA_SET_CFG,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PLCA_BURST_CNT, 3); }, 0, -EINVAL,
         "PHY does not support changing the PLCA 'burst count' attribute", nullptr, {}, nullptr},
        {"SET of node count 0 fails the policy", fresh, ETHTOOL_MSG_PLCA_SET_CFG,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PLCA_NODE_CNT, 0); }, 0, -ERANGE, "integer out of range", nullptr,
         {}, nullptr},
        {"PSE GET with a PHY but no controller", fresh, ETHTOOL_MSG_PSE_GET, nullptr, 0, -EOPNOTSUPP,
         "No PSE is attached", nullptr, {}, nullptr},
        {"PSE SET", fresh, ETHTOOL_MSG_PSE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 3); }, 0, -EOPNOTSUPP,
         "No PSE is attached", nullptr, {}, nullptr},
        {"PSE SET without control: nothing to do", fresh, ETHTOOL_MSG_PSE_SET, nullptr, 0, 0, "", nullptr, {},
         nullptr},
    });
}

// Here dev has no PHY, and PLCA and PSE requests fail for that reason. The last row gets -ERANGE
// instead: a control of 1 is outside the range 2 to 3, and that check comes before the search for
// a PHY.
TEST_F(SettingsMsgTest, plca_and_pse_without_a_phy)
{
    run({
        {"PLCA configuration", nullptr, ETHTOOL_MSG_PLCA_GET_CFG, nullptr, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"PLCA status", nullptr, ETHTOOL_MSG_PLCA_GET_STATUS, nullptr, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"PLCA SET", nullptr, ETHTOOL_MSG_PLCA_SET_CFG, [](attrs_builder& a) { a.u8a(ETHTOOL_A_PLCA_ENABLED, 1); },
         0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"PSE GET", nullptr, ETHTOOL_MSG_PSE_GET, nullptr, 0, -EOPNOTSUPP, "No PHY is attached", nullptr, {},
         nullptr},
        {"PSE SET of a control outside 2-3", nullptr, ETHTOOL_MSG_PSE_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 1); }, 0, -ERANGE, "integer out of range",
         nullptr, {}, nullptr},
    });
}

// The module's power mode as a driver reports and stores it.
ethtool_module_power_mode_params module_power;
// Counts setter calls, since a SET of the current policy leaves the same state whether or not the
// driver was called.
int module_sets;
int t_get_power(net_device*, ethtool_module_power_mode_params* p, netlink_ext_ack*)
{
    *p = module_power;
    return 0;
}
int t_set_power(net_device*, const ethtool_module_power_mode_params* p, netlink_ext_ack*)
{
    module_sets++;
    // Just the policy is taken over. The mode is what the module reports about itself, and a
    // request cannot set it.
    module_power.policy = p->policy;
    return 0;
}

// The policy can be 1 or 2 and a 3 is refused with -ERANGE. Without the driver hooks a GET still
// succeeds with an empty reply, whereas a SET that names a policy is refused.
TEST_F(SettingsMsgTest, module_power_mode)
{
    // Builds the state step for a row. It installs both hooks and also resets the two globals,
    // which live outside the fake driver's own state. Rows without this step run with no hooks, as
    // the one expecting just a header shows.
    auto with_power = [](u8 policy, u8 mode) {
        return [policy, mode] {
            fake().ops.get_module_power_mode = t_get_power;
            fake().ops.set_module_power_mode = t_set_power;
            module_power = {policy, mode};
            module_sets = 0;
        };
    };
    run({
        {"GET of policy and mode", with_power(2, 1), ETHTOOL_MSG_MODULE_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(at(a, ETHTOOL_A_MODULE_POWER_MODE_POLICY)->data, std::vector<u8>{2});
             EXPECT_EQ(at(a, ETHTOOL_A_MODULE_POWER_MODE)->data, std::vector<u8>{1});
         },
         {}, nullptr},
        {"GET without a driver hook: only the header", nullptr, ETHTOOL_MSG_MODULE_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) { EXPECT_EQ(a.size(), 1u); }, {}, nullptr},
        {"SET of a new policy", with_power(2, 1), ETHTOOL_MSG_MODULE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1); }, 0, 0, "", nullptr,
         {ETHTOOL_MSG_MODULE_NTF}, [] {
             EXPECT_EQ(module_power.policy, 1);
             // One call, and the stored policy moved from 2 to 1, so the change went through the
             // driver's hook.
             EXPECT_EQ(module_sets, 1);
         }},
        {"SET of the current policy", with_power(2, 1), ETHTOOL_MSG_MODULE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 2); }, 0, 0, "", nullptr, {},
         [] { EXPECT_EQ(module_sets, 0); }},
        {"SET without a policy: nothing to do", with_power(2, 1), ETHTOOL_MSG_MODULE_SET, nullptr, 0, 0, "",
         nullptr, {}, [] { EXPECT_EQ(module_sets, 0); }},
        {"SET without driver hooks", nullptr, ETHTOOL_MSG_MODULE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1); }, 0, -EOPNOTSUPP,
         "Setting power mode policy is not supported by this device", nullptr, {}, nullptr},
        {"SET of policy 3 fails the policy check", with_power(2, 1), ETHTOOL_MSG_MODULE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 3); }, 0, -ERANGE, "integer out of range",
         nullptr, {}, nullptr},
    });
}

// Over random driver states: every GET fits its announced size, and a SET
// of exactly what the GET returned reaches no driver setter and sends no
// notification.
TEST_F(SettingsMsgTest, random_states_fit_and_round_trip_silently)
{
    // Open for the whole run, since the size check reports its complaint on the console and not
    // through the request's error.
    console_capture cap;
    int fd = genl_socket();
    // A separate listening socket, so notifications do not mix with the replies on fd.
    int mon = genl_socket(true);
    std::mt19937 rng(11);
    for (int i = 0; i < 40; i++) {
        reset();
        fake().fill();
        fake_state& s = fake().st;
        s.msglevel = rng() & 0x7fff;
        s.wol.supported = rng() & 0xff;
        // The enabled modes are kept within the supported ones. Otherwise the echoed SET would ask
        // for an unsupported mode and be refused.
        s.wol.wolopts = rng() & s.wol.supported;
        for (u8& b : s.wol.sopass)
            b = u8(rng());
        // Between 0 and 32 names. The upper end is the most that the message can carry, so the
        // warning about too many flags does not come into play.
        s.priv_names.resize(rng() % 33);
        // A run of 1 to 31 equal letters varies the length, which feeds into the announced size,
        // and the index at the end makes the names distinct.
        for (size_t k = 0; k < s.priv_names.size(); k++)
            s.priv_names[k] = std::string(1 + rng() % 31, char('a' + k % 26)) + std::to_string(k);
        // The shift is done in 64 bits because there can be 32 names: 1ull << 32 minus 1 gives
        // 0xffffffff, where a 32-bit shift by 32 would be undefined. With 5 names the mask is
        // 0x1f, so no flag without a name is set.
        s.priv_flags = s.priv_names.empty() ? 0 : u32(rng()) & u32((1ull << s.priv_names.size()) - 1);
        s.eee = {};
        s.eee.supported = rng();
        s.eee.advertised = rng() & s.eee.supported;
        s.eee.lp_advertised = rng();
        s.eee.eee_active = rng() & 1;
        s.eee.eee_enabled = rng() & 1;
        s.eee.tx_lpi_enabled = rng() & 1;
        s.eee.tx_lpi_timer = rng();
        s.ts = {};
        s.ts.so_timestamping = rng() & 0x1ffff;
        s.ts.tx_types = rng() & 0xf;
        s.ts.rx_filters = rng() & 0xffff;
        // Gives -1 to 2, so about a quarter of the states have no clock.
        s.ts.phc_index = int(rng() % 4) - 1;
        // About a third of the tables are empty and the others have 1 to 256 entries. The key
        // below follows the same scheme with up to 52 bytes.
        s.indir.resize(rng() % 3 ? 1 + rng() % 256 : 0);
        s.key.resize(rng() % 3 ? 1 + rng() % 52 : 0);
        s.hfunc = u8(rng() % 5);
        fake().ops.supported_ring_params = rng() & 0x1f;
        // The maximums come first and the sizes follow as 0. Mini and jumbo maximums are often 0,
        // which exercises the rings that a reply leaves out.
        s.ring = {0, u32(rng() % 4096), u32(rng() % 3) * 64, u32(rng() % 2) * 4096, u32(rng() % 4096), 0, 0, 0, 0};
        // The size ends up between 0 and the maximum, both included, so the echoed SET does not
        // exceed a limit.
        s.ring.rx_pending = s.ring.rx_max_pending ? u32(rng() % (s.ring.rx_max_pending + 1)) : 0;
        s.ring.rx_mini_pending = s.ring.rx_mini_max_pending ? u32(rng() % (s.ring.rx_mini_max_pending + 1)) : 0;
        s.ring.tx_pending = s.ring.tx_max_pending ? u32(rng() % (s.ring.tx_max_pending + 1)) : 0;
        s.kring = {u32(rng() % 3) * 1024, u8(rng() % 3), u8(rng() & 1), u8(rng() & 1), u32(rng() % 2) * 64, 0, 0};
        s.kring.tx_push_buf_max_len = rng() % 256;
        // The test for 0 guards the remainder: without a push buffer there is nothing to divide
        // by, and the length is simply 0.
        s.kring.tx_push_buf_len = s.kring.tx_push_buf_max_len ? u32(rng() % s.kring.tx_push_buf_max_len) : 0;
        fake().ops.supported_coalesce_params = rng() & 0x7ffffff;
        {
            // The coalescing structure is filled as 23 words again. One word in three is 0, the
            // command stays 0, and the two adaptive modes are cut down to 0 or 1, the values in
            // which a reply reports them.
            std::vector<u32> words(23);
            for (u32& w : words)
                w = rng() % 3 ? rng() : 0;
            words[0] = 0;
            words[10] &= 1;
            words[11] &= 1;
            std::memcpy(&s.coalesce, words.data(), sizeof(s.coalesce));
            s.kcoalesce = {u8(rng() & 1), u8(rng() & 1), u32(rng()), u32(rng()), u32(rng())};
        }
        s.channels = {0, u32(rng() % 5), u32(rng() % 5), u32(rng() % 2), 1 + u32(rng() % 8), 0, 0, 0, 0};
        s.channels.rx_count = s.channels.max_rx ? u32(rng() % (s.channels.max_rx + 1)) : 0;
        s.channels.tx_count = s.channels.max_tx ? u32(rng() % (s.channels.max_tx + 1)) : 0;
        // At least one combined channel is in use in each state. That provides a receive and a
        // transmit channel even when the separate counts are 0, so the echoed SET is not refused
        // for leaving none.
        s.channels.combined_count = 1 + u32(rng() % s.channels.max_combined);
        // Odd rounds ask for compact bitsets and even ones for the list form, so both encodings
        // are measured and echoed.
        u32 flags = (i & 1) ? ETHTOOL_FLAG_COMPACT_BITSETS : 0;
        // Pairs each GET with its SET. A set of 0 marks a message that is just read. Where attr is
        // 0 but set is not, the loop below picks the attributes by message.
        struct msg {
            u8 get, set;
            u16 attr;  // the settable attribute echoed back (0: none)
        };
        const msg msgs[] = {
            {ETHTOOL_MSG_DEBUG_GET, ETHTOOL_MSG_DEBUG_SET, ETHTOOL_A_DEBUG_MSGMASK},
            {ETHTOOL_MSG_WOL_GET, ETHTOOL_MSG_WOL_SET, ETHTOOL_A_WOL_MODES},
            {ETHTOOL_MSG_PRIVFLAGS_GET, ETHTOOL_MSG_PRIVFLAGS_SET, ETHTOOL_A_PRIVFLAGS_FLAGS},
            {ETHTOOL_MSG_EEE_GET, ETHTOOL_MSG_EEE_SET, 0},
            {ETHTOOL_MSG_RINGS_GET, ETHTOOL_MSG_RINGS_SET, 0},
            {ETHTOOL_MSG_CHANNELS_GET, ETHTOOL_MSG_CHANNELS_SET, 0},
            {ETHTOOL_MSG_COALESCE_GET, ETHTOOL_MSG_COALESCE_SET, 0},
            {ETHTOOL_MSG_TSINFO_GET, 0, 0},
            {ETHTOOL_MSG_PHC_VCLOCKS_GET, 0, 0},
            {ETHTOOL_MSG_RSS_GET, 0, 0},
        };
        for (const msg& m : msgs) {
            SCOPED_TRACE(int(m.get));
            attrs_builder a;
            // Attribute 1 is the request header in each of these messages, which is why a plain
            // number will do here.
            a.nest(1, header(flags));
            auto r = request(fd, genl_msg(m.get, a));
            ASSERT_EQ(ack_of(r), 0);
            if (!m.set)
                continue;
            std::vector<attr_view> rep;
            // The response also holds the acknowledgement, which has a different type. Just the
            // message of the ethtool family is taken as the reply.
            for (const nl_msg& x : r)
                if (x.h.nlmsg_type == ethtool_genl_family.id)
                    rep = msg_attrs(x);
            attrs_builder q;
            q.nest(1, header());
            for (const attr_view& v : rep) {
                // The flag bits are masked off, since a nested attribute's raw type would not
                // equal the constants below.
                u16 type = v.type & NLA_TYPE_MASK;
                bool echo = false;
                // Three kinds of attribute stay behind: the header, which the new request already
                // has, values that are just reported, such as maximums, and those that a SET
                // refuses, such as the EEE active state. The wake-on-LAN password does go back, as
                // it can be set.
                if (m.attr)
                    echo = type == m.attr || (m.get == ETHTOOL_MSG_WOL_GET && type == ETHTOOL_A_WOL_SOPASS);
                else if (m.get == ETHTOOL_MSG_EEE_GET)
                    echo = type == ETHTOOL_A_EEE_MODES_OURS || type == ETHTOOL_A_EEE_ENABLED ||
                           type == ETHTOOL_A_EEE_TX_LPI_ENABLED || type == ETHTOOL_A_EEE_TX_LPI_TIMER;
                else if (m.get == ETHTOOL_MSG_RINGS_GET) {
                    // The extra settings go back only where the driver
                    // lets them be set.
                    u32 sup = fake().ops.supported_ring_params;
                    // The sizes follow the maximums in the numbering, so the range from receive to
                    // transmit size leaves the maximums out.
                    echo = (type >= ETHTOOL_A_RINGS_RX && type <= ETHTOOL_A_RINGS_TX) ||
                           (type == ETHTOOL_A_RINGS_RX_BUF_LEN && (sup & ETHTOOL_RING_USE_RX_BUF_LEN)) ||
                           (type == ETHTOOL_A_RINGS_CQE_SIZE && (sup & ETHTOOL_RING_USE_CQE_SIZE)) ||
                           (type == ETHTOOL_A_RINGS_TX_PUSH && (sup & ETHTOOL_RING_USE_TX_PUSH)) ||
                           (type == ETHTOOL_A_RINGS_RX_PUSH && (sup & ETHTOOL_RING_USE_RX_PUSH)) ||
                           (type == ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN && (sup & ETHTOOL_RING_USE_TX_PUSH_BUF_LEN));
                }
                else if (m.get == ETHTOOL_MSG_CHANNELS_GET)
                    echo = type >= ETHTOOL_A_CHANNELS_RX_COUNT;
                else if (m.get == ETHTOOL_MSG_COALESCE_GET)
                    echo = type != ETHTOOL_A_COALESCE_HEADER;
                // The bitsets are attribute 2 of the messages that have one.
                bool bitset = type == 2 && (m.get == ETHTOOL_MSG_DEBUG_GET || m.get == ETHTOOL_MSG_WOL_GET ||
                                            m.get == ETHTOOL_MSG_PRIVFLAGS_GET || m.get == ETHTOOL_MSG_EEE_GET);
                // The payload is copied byte for byte, whichever encoding it has. Masking the type
                // took the nested flag away, so it is put back for the bitsets, which contain
                // further attributes.
                if (echo)
                    q.attr(u16(type | (bitset ? NLA_F_NESTED : 0)), v.data.data(), v.data.size());
            }
            // The GET has left its own calls in the log, and so have the messages before it.
            // Clearing it here ties the check below to this one SET.
            fake().calls.clear();
            r = request(fd, genl_msg(m.set, q));
            // The request has to be accepted, not just be without effect; a refusal would also
            // leave the driver untouched and prove nothing.
            EXPECT_EQ(ack_of(r), 0) << ack_msg(r);
            // Searching backwards from position 0 matches just at the start of the name, so this
            // is a test for the prefix "set_". Getters may appear, as the handler reads the
            // current state to compare with.
            for (const std::string& c : fake().calls)
                EXPECT_EQ(c.rfind("set_", 0), std::string::npos) << c;
        }
        // Checked once per state, after all of its SETs, so a notification from any of them would
        // show.
        EXPECT_TRUE(notifications(mon).empty());
    }
    // The word appears in the console message about a reply that outgrew its announced size. Its
    // absence after 40 states covers each GET above.
    EXPECT_EQ(cap.text().find("calculated"), std::string::npos) << cap.text();
}

}  // namespace
}  // namespace ethtest
