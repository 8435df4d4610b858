// The "ethtool" generic-netlink family over user sockets: string sets, the
// link messages, header parsing, dumps, notifications, and the reply sizes
// over random driver states.
#include <random>

#include "bitset.h"
#include "msg_table.h"

#include "../socket/sock_fixture.h"
#include "support/as_caller.h"

namespace ethtest {
namespace {

using socktest::console_capture;

// The request carries no attributes, which asks for every set that needs no device. The expected
// counts are the sizes of the kernel's own name tables, so adding a feature bit, link mode or
// statistic there means changing the numbers here as well.
TEST_F(EthTest, string_sets_without_a_header_are_the_global_tables)
{
    int fd = genl_socket();
    auto r = request(fd, genl_msg(ETHTOOL_MSG_STRSET_GET, attrs_builder{}));
    ASSERT_EQ(ack_of(r), 0);
    auto rep = replies(r, ETHTOOL_MSG_STRSET_GET_REPLY);
    ASSERT_EQ(rep.size(), 1u);
    auto sets = sets_of(rep[0]);
    // Checked before the lookups below: operator[] on a map inserts an entry for an absent key and
    // would raise the size.
    EXPECT_EQ(sets.size(), 16u);
    EXPECT_EQ(sets[ETH_SS_FEATURES].count, 64u);
    // A bit with no name still takes a place in the list as an empty string, so that a string's
    // index stays equal to its bit number. Dropping the empty ones would shift
    // "tx-tcp-segmentation" away from 16.
    EXPECT_EQ(sets[ETH_SS_FEATURES].names[2], "");
    EXPECT_EQ(sets[ETH_SS_FEATURES].names[32], "");
    EXPECT_EQ(sets[ETH_SS_FEATURES].names[16], "tx-tcp-segmentation");
    EXPECT_EQ(sets[ETH_SS_LINK_MODES].count, 102u);
    // With 102 modes, index 101 is the last one, so this also shows that the table was not cut
    // short.
    EXPECT_EQ(sets[ETH_SS_LINK_MODES].names[101], "10baseT1S_P2MP/Half");
    EXPECT_EQ(sets[ETH_SS_RSS_HASH_FUNCS].names, (std::vector<std::string>{"toeplitz", "xor", "crc32"}));
    EXPECT_EQ(sets[ETH_SS_STATS_ETH_MAC].count, 22u);
    EXPECT_EQ(sets[ETH_SS_STATS_ETH_MAC].names[21], "FrameTooLongErrors");
    EXPECT_EQ(sets[ETH_SS_SOF_TIMESTAMPING].names[16], "option-id-tcp");
    // Sets that cannot be served without a device are left out of the full list and cause no
    // error. Asking for either of them by id does fail, as the error rows of the next test show.
    EXPECT_EQ(sets.count(ETH_SS_NTUPLE_FILTERS), 0u);
    EXPECT_EQ(sets.count(ETH_SS_STATS), 0u);
}

TEST_F(EthTest, string_set_requests)
{
    int fd = genl_socket();
    // Returns the contents of the STRINGSETS nest with a single entry in it. The caller may append
    // further entries before nesting the result, which is how two sets are requested at once
    // below.
    auto one_set = [](u32 id) {
        attrs_builder set;
        set.u32a(ETHTOOL_A_STRINGSET_ID, id);
        attrs_builder list;
        list.nest(ETHTOOL_A_STRINGSETS_STRINGSET, set);
        return list;
    };
    // A device without a list: the per-device sets it has.
    attrs_builder a;
    a.nest(ETHTOOL_A_STRSET_HEADER, header());
    auto r = request(fd, genl_msg(ETHTOOL_MSG_STRSET_GET, a));
    ASSERT_EQ(ack_of(r), 0);
    auto sets = sets_of(replies(r, ETHTOOL_MSG_STRSET_GET_REPLY).at(0));
    EXPECT_EQ(sets.size(), 4u);
    // The names come from the fake driver's own list, so this compares the reply with the driver's
    // state and not with a fixed table.
    EXPECT_EQ(sets[ETH_SS_STATS].names, fake().st.stats_names);
    EXPECT_EQ(sets[ETH_SS_PHY_STATS].count, 1u);
    // Counts only for sets 4 and 9.
    attrs_builder list = one_set(ETH_SS_FEATURES);
    attrs_builder nine;
    nine.u32a(ETHTOOL_A_STRINGSET_ID, ETH_SS_LINK_MODES);
    list.nest(ETHTOOL_A_STRINGSETS_STRINGSET, nine);
    attrs_builder c;
    // With the flag each set reports its size and sends no strings, so names stays empty while
    // count is still filled in.
    c.nest(ETHTOOL_A_STRSET_STRINGSETS, list).flag(ETHTOOL_A_STRSET_COUNTS_ONLY);
    r = request(fd, genl_msg(ETHTOOL_MSG_STRSET_GET, c));
    ASSERT_EQ(ack_of(r), 0);
    sets = sets_of(replies(r, ETHTOOL_MSG_STRSET_GET_REPLY).at(0));
    EXPECT_EQ(sets[ETH_SS_FEATURES].count, 64u);
    EXPECT_EQ(sets[ETH_SS_LINK_MODES].count, 102u);
    EXPECT_TRUE(sets[ETH_SS_LINK_MODES].names.empty());
    // Errors.
    struct row {
        u32 id;
        int err;
        const char* msg;
    };
    // Each row asks for a single set without naming a device. The three ids fail for different
    // reasons: a set that belongs to a device, an id with no strings to serve, and an id past the
    // known sets.
    const row rows[] = {
        {ETH_SS_STATS, -EINVAL, "requested per device strings without dev"},
        {ETH_SS_NTUPLE_FILTERS, -EOPNOTSUPP, ""},
        {21, -EOPNOTSUPP, "unknown string set id"},
    };
    for (const row& x : rows) {
        attrs_builder q;
        q.nest(ETHTOOL_A_STRSET_STRINGSETS, one_set(x.id));
        r = request(fd, genl_msg(ETHTOOL_MSG_STRSET_GET, q));
        EXPECT_EQ(ack_of(r), x.err) << x.id;
        // An empty msg means that the row makes no claim about the text; only the error code is
        // checked then.
        if (*x.msg) {
            EXPECT_EQ(ack_msg(r), x.msg);
        }
    }
}

// The link-modes reply of one device: (autoneg, advertised, supported,
// speed, duplex).
struct linkmodes {
    u8 autoneg = 0xff;
    // Four 32-bit words give 128 bits, enough for the 102 link modes; three words would stop at
    // 96. adv receives the bitset's value and sup its mask.
    u32 adv[4] = {}, sup[4] = {};
    u32 speed = 0;
    u8 duplex = 0xff;
    // Records only whether the reply had a PEER attribute; its contents are not parsed.
    bool peer = false;
};
// The reply must hold the AUTONEG, SPEED, DUPLEX and OURS attributes, since their lookups are
// dereferenced without a test. PEER alone may be absent.
linkmodes parse_linkmodes(const nl_msg& m)
{
    linkmodes out;
    auto a = msg_attrs(m);
    out.autoneg = nltest::find_attr(a, ETHTOOL_A_LINKMODES_AUTONEG)->data[0];
    out.speed = nltest::find_attr(a, ETHTOOL_A_LINKMODES_SPEED)->u32v();
    out.duplex = nltest::find_attr(a, ETHTOOL_A_LINKMODES_DUPLEX)->data[0];
    out.peer = nltest::find_attr(a, ETHTOOL_A_LINKMODES_PEER) != nullptr;
    const attr_view* ours = nltest::find_attr(a, ETHTOOL_A_LINKMODES_OURS);
    // Both forms are read back by the kernel's own parser.
    std::vector<u8> raw(ours->data.size() + 4);
    // attr_view keeps the payload without its header, while the kernel's parser wants a whole
    // attribute, so the 4-byte header is built again in front. The length counts the header too: a
    // 40-byte payload gives a length of 44.
    u16 h[2] = {u16(raw.size()), u16(ETHTOOL_A_LINKMODES_OURS | NLA_F_NESTED)};
    std::memcpy(raw.data(), h, 4);
    std::memcpy(raw.data() + 4, ours->data.data(), ours->data.size());
    // The parser accepts the compact and the verbose form alike, so the callers need not say which
    // one they asked for. The name table lets it check or resolve modes listed by name.
    EXPECT_EQ(ethnl_parse_bitset(out.adv, out.sup, ETHTOOL_LINK_MODE_NBITS,
                                 reinterpret_cast<const nlattr*>(raw.data()), link_mode_names, nullptr),
              0);
    return out;
}

TEST_F(EthTest, link_modes_get_in_both_forms_matches_the_ioctl)
{
    int fd = genl_socket();
    // The fixed seed makes every run draw the same states, so a failing round can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 40; i++) {
        reset();
        ethtool_link_ksettings& ks = fake().st.ks;
        for (unsigned w = 0; w < 4; w++) {
            ks.link_modes.supported[w] = rng();
            // The reply sends the advertised modes as the bitset's value and the supported modes
            // as its mask. Keeping the first within the second keeps the value inside the mask, so
            // both can be read back exactly.
            ks.link_modes.advertising[w] = rng() & ks.link_modes.supported[w];
        }
        // The fourth word starts at bit 96 and the last mode is bit 101, so 102 - 96 = 6 bits are
        // in use there, which is 0x3f. Higher bits stand for no mode and could not come back in
        // the reply.
        ks.link_modes.supported[3] &= 0x3f;
        ks.link_modes.advertising[3] &= 0x3f;
        ks.base.speed = rng() % 3 ? 1000 : 100;
        ks.base.autoneg = u8(i & 1);
        // Bit 0 of i picks autonegotiation and bit 1 the bitset form, so any four rounds in a row
        // cover all four combinations, and the 40 rounds cover each one ten times.
        u32 flags = (i & 2) ? ETHTOOL_FLAG_COMPACT_BITSETS : 0;
        attrs_builder a;
        a.nest(ETHTOOL_A_LINKMODES_HEADER, header(flags));
        auto r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_GET, a));
        ASSERT_EQ(ack_of(r), 0);
        linkmodes lm = parse_linkmodes(replies(r, ETHTOOL_MSG_LINKMODES_GET_REPLY).at(0));
        EXPECT_EQ(std::memcmp(lm.adv, ks.link_modes.advertising, 16), 0);
        EXPECT_EQ(std::memcmp(lm.sup, ks.link_modes.supported, 16), 0);
        // This loop never fills the link partner's modes, so the reply has nothing to put in a
        // PEER attribute.
        EXPECT_FALSE(lm.peer);
        // The ioctl reports the same state.
        std::vector<u8> rec(96, 0);
        ethtool_link_settings base{};
        base.cmd = ETHTOOL_GLINKSETTINGS;
        // The ioctl's record states the width of its masks: 4 words of 32 bits, the size that
        // holds 102 modes. The 96-byte buffer is the 48-byte settings plus three such masks of 16
        // bytes each.
        base.link_mode_masks_nwords = 4;
        std::memcpy(rec.data(), &base, sizeof(base));
        ASSERT_EQ(ethtool_bytes(&rec), 0);
        // The ioctl has rewritten the buffer in place, so the fixed part is copied out again
        // before its fields are compared.
        std::memcpy(&base, rec.data(), sizeof(base));
        EXPECT_EQ(base.speed, lm.speed);
        EXPECT_EQ(base.duplex, lm.duplex);
        EXPECT_EQ(base.autoneg, lm.autoneg);
        // The masks follow the 48-byte settings in the order supported, advertised, link partner.
        // The advertised one therefore starts at 48 + 16 = 64.
        EXPECT_EQ(std::memcmp(rec.data() + 48 + 16, lm.adv, 16), 0);
    }
}

TEST_F(EthTest, link_modes_set_recomputes_the_advertised_modes)
{
    int fd = genl_socket();
    // This socket collects the notifications. It has to be open before the change is made, because
    // a multicast message is not kept for sockets that join later.
    int mon = genl_socket(true);
    // Speed 1000 only, autonegotiation on, 10/100/1000 half and full.
    attrs_builder a;
    a.nest(ETHTOOL_A_LINKMODES_HEADER, header()).u32a(ETHTOOL_A_LINKMODES_SPEED, 1000);
    auto r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_SET, a));
    ASSERT_EQ(ack_of(r), 0);
    // No duplex was given, so both 1000 modes stay. Autoneg and Pause are not speeds and are
    // carried over, while the 10 and 100 modes drop out. The result is bits 4, 5, 6 and 13, or
    // 0x2070.
    u32 want = (1u << ETHTOOL_LINK_MODE_1000baseT_Half_BIT) | (1u << ETHTOOL_LINK_MODE_1000baseT_Full_BIT) |
               (1u << ETHTOOL_LINK_MODE_Autoneg_BIT) | (1u << ETHTOOL_LINK_MODE_Pause_BIT);
    EXPECT_EQ(fake().st.ks.link_modes.advertising[0], want);
    // Reading the notifications here also uses them up, so the emptiness check further down sees
    // only what the next request sent.
    EXPECT_EQ(notifications(mon), std::vector<int>{ETHTOOL_MSG_LINKMODES_NTF});
    // The same speed and duplex with autonegotiation off: only that change.
    fake().st.ks.base.autoneg = AUTONEG_DISABLE;
    // Autonegotiation was switched off in the driver's state directly and is not part of this
    // request. The request names the speed and duplex already in force, so there is nothing to
    // hand to the driver.
    attrs_builder same;
    same.nest(ETHTOOL_A_LINKMODES_HEADER, header())
        .u32a(ETHTOOL_A_LINKMODES_SPEED, 1000)
        .u8a(ETHTOOL_A_LINKMODES_DUPLEX, DUPLEX_FULL);
    // The call log is emptied first so that the count below covers this request alone and not the
    // change made above.
    fake().calls.clear();
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_SET, same));
    ASSERT_EQ(ack_of(r), 0);
    EXPECT_EQ(std::count(fake().calls.begin(), fake().calls.end(), "set_link_ksettings"), 0);
    EXPECT_TRUE(notifications(mon).empty());
    // Lanes without autonegotiation on a driver without the lane capability.
    attrs_builder lanes;
    lanes.nest(ETHTOOL_A_LINKMODES_HEADER, header()).u32a(ETHTOOL_A_LINKMODES_LANES, 2);
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_SET, lanes));
    EXPECT_EQ(ack_of(r), -EOPNOTSUPP);
    EXPECT_EQ(ack_msg(r), "lanes configuration not supported by device");
    struct row {
        attrs_builder extra;
        int err;
        const char* msg;
    };
    std::vector<row> rows;
    // Two lanes got as far as the device's capability above, while three are refused for the value
    // itself. The device is the same, so the value is checked before the capability.
    rows.push_back({attrs_builder{}.u32a(ETHTOOL_A_LINKMODES_LANES, 3), -EINVAL, "lanes value is invalid"});
    rows.push_back({attrs_builder{}.u8a(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, 1), -EOPNOTSUPP,
                    "master/slave value is invalid"});
    // Both master/slave rows return the same error code, so only the message tells a value that is
    // never accepted (1) from one that this device cannot take (2).
    rows.push_back({attrs_builder{}.u8a(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, 2), -EOPNOTSUPP,
                    "master/slave configuration not supported by device"});
    for (row& x : rows) {
        attrs_builder q;
        q.nest(ETHTOOL_A_LINKMODES_HEADER, header());
        // extra already holds encoded attributes, so its bytes can follow the header nest directly
        // and become top-level attributes of the same message.
        q.b.insert(q.b.end(), x.extra.b.begin(), x.extra.b.end());
        r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_SET, q));
        EXPECT_EQ(ack_of(r), x.err) << x.msg;
        EXPECT_EQ(ack_msg(r), x.msg);
    }
    // A verbose list of modes sets exactly those.
    attrs_builder bit;
    bit.str(ETHTOOL_A_BITSET_BIT_NAME, "100baseT/Full");
    attrs_builder bits;
    bits.nest(ETHTOOL_A_BITSET_BITS_BIT, bit);
    attrs_builder set;
    // NOMASK turns the list into the complete set of modes. Without it the list would be a change
    // to the named bits, and the modes advertised before would stay.
    set.flag(ETHTOOL_A_BITSET_NOMASK).nest(ETHTOOL_A_BITSET_BITS, bits);
    attrs_builder modes;
    modes.nest(ETHTOOL_A_LINKMODES_HEADER, header()).nest(ETHTOOL_A_LINKMODES_OURS, set);
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_SET, modes));
    ASSERT_EQ(ack_of(r), 0);
    // Bit 3 is 100baseT/Full. The whole word is compared, so this also shows that the 1000,
    // Autoneg and Pause bits from the first request are gone.
    EXPECT_EQ(fake().st.ks.link_modes.advertising[0], 1u << 3);
    // Unprivileged: refused by the family.
    test_support::as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
    // This is the request that was acknowledged with 0 earlier. The caller still has root's user
    // and group ids, so the refusal rests on the capabilities it lacks and not on who it is.
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_SET, same));
    EXPECT_EQ(ack_of(r), -EPERM);
}

TEST_F(EthTest, link_information_and_state)
{
    int fd = genl_socket();
    int mon = genl_socket(true);
    // No header: a missing attribute.
    auto r = request(fd, genl_msg(ETHTOOL_MSG_LINKINFO_GET, attrs_builder{}));
    EXPECT_EQ(ack_of(r), -EINVAL);
    attrs_builder a;
    a.nest(ETHTOOL_A_LINKINFO_HEADER, header(0, false));
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKINFO_GET, a));
    ASSERT_EQ(ack_of(r), 0);
    auto info = msg_attrs(replies(r, ETHTOOL_MSG_LINKINFO_GET_REPLY).at(0));
    EXPECT_EQ(nltest::find_attr(info, ETHTOOL_A_LINKINFO_PORT)->data[0], PORT_TP);
    EXPECT_NE(nltest::find_attr(info, ETHTOOL_A_LINKINFO_TRANSCEIVER), nullptr);
    attrs_builder s;
    s.nest(ETHTOOL_A_LINKINFO_HEADER, header()).u8a(ETHTOOL_A_LINKINFO_PORT, PORT_FIBRE);
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKINFO_SET, s));
    ASSERT_EQ(ack_of(r), 0);
    EXPECT_EQ(fake().st.ks.base.port, PORT_FIBRE);
    EXPECT_EQ(notifications(mon), std::vector<int>{ETHTOOL_MSG_LINKINFO_NTF});
    // The same request again finds the port already set to fibre. A SET that changes nothing must
    // stay silent, or listeners would be woken for no reason.
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKINFO_SET, s));
    EXPECT_TRUE(notifications(mon).empty()) << "unchanged";
    // Link state without a PHY: the link only; the counter with the flag.
    attrs_builder st;
    st.nest(ETHTOOL_A_LINKSTATE_HEADER, header());
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKSTATE_GET, st));
    ASSERT_EQ(ack_of(r), 0);
    auto ls = msg_attrs(replies(r, ETHTOOL_MSG_LINKSTATE_GET_REPLY).at(0));
    // The two attributes are the reply header and the link itself. Anything more would mean that
    // the kernel reported a value this driver does not supply.
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_LINK)->data[0], 1);
    // The counter is set after the first GET, and the second GET asks for statistics, which is
    // what brings the EXT_DOWN_CNT attribute into the reply.
    fake().st.link_down_events = 4;
    attrs_builder st2;
    st2.nest(ETHTOOL_A_LINKSTATE_HEADER, header(ETHTOOL_FLAG_STATS));
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKSTATE_GET, st2));
    ASSERT_EQ(ack_of(r), 0);
    ls = msg_attrs(replies(r, ETHTOOL_MSG_LINKSTATE_GET_REPLY).at(0));
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT)->u32v(), 4u);
    // The statistics flag is refused where the message does not take it.
    attrs_builder li;
    li.nest(ETHTOOL_A_LINKINFO_HEADER, header(ETHTOOL_FLAG_STATS));
    r = request(fd, genl_msg(ETHTOOL_MSG_LINKINFO_GET, li));
    EXPECT_EQ(ack_of(r), -EINVAL);
}

TEST_F(EthTest, features_get_and_set_with_their_notification)
{
    int fd = genl_socket();
    int mon = genl_socket(true);
    attrs_builder g;
    g.nest(ETHTOOL_A_FEATURES_HEADER, header(ETHTOOL_FLAG_COMPACT_BITSETS));
    auto r = request(fd, genl_msg(ETHTOOL_MSG_FEATURES_GET, g));
    ASSERT_EQ(ack_of(r), 0);
    auto f = msg_attrs(replies(r, ETHTOOL_MSG_FEATURES_GET_REPLY).at(0));
    auto hw = attrs_of(*nltest::find_attr(f, ETHTOOL_A_FEATURES_HW));
    // u32v() reads the first 32-bit word of the bitset, so the wider feature mask is cut down to
    // its low half before comparing.
    EXPECT_EQ(nltest::find_attr(hw, ETHTOOL_A_BITSET_VALUE)->u32v(), u32(dev->hw_features));
    EXPECT_EQ(nltest::find_attr(hw, ETHTOOL_A_BITSET_MASK)->u32v(), ~0u);
    auto nochange = attrs_of(*nltest::find_attr(f, ETHTOOL_A_FEATURES_NOCHANGE));
    // 0x3400 is bits 10, 12 and 13, the features that the reply marks as not changeable.
    EXPECT_EQ(nltest::find_attr(nochange, ETHTOOL_A_BITSET_VALUE)->u32v(), 0x3400u);
    // Turning scatter-gather off by name: the reply and notification 13.
    ASSERT_TRUE(dev->features & NETIF_F_SG);
    // Builds a verbose bitset with one named bit and no NOMASK flag, so every other feature keeps
    // its wanted state. On and off differ only in whether the bit carries the VALUE flag.
    auto set_named = [&](const char* name, bool on) {
        attrs_builder bit;
        bit.str(ETHTOOL_A_BITSET_BIT_NAME, name);
        if (on)
            bit.flag(ETHTOOL_A_BITSET_BIT_VALUE);
        attrs_builder bits;
        bits.nest(ETHTOOL_A_BITSET_BITS_BIT, bit);
        attrs_builder set;
        set.nest(ETHTOOL_A_BITSET_BITS, bits);
        attrs_builder a;
        a.nest(ETHTOOL_A_FEATURES_HEADER, header()).nest(ETHTOOL_A_FEATURES_WANTED, set);
        return request(fd, genl_msg(ETHTOOL_MSG_FEATURES_SET, a));
    };
    r = set_named("tx-scatter-gather", false);
    ASSERT_EQ(ack_of(r), 0);
    EXPECT_FALSE(dev->features & NETIF_F_SG);
    EXPECT_EQ(replies(r, ETHTOOL_MSG_FEATURES_SET_REPLY).size(), 1u);
    EXPECT_EQ(notifications(mon), std::vector<int>{ETHTOOL_MSG_FEATURES_NTF});
    r = set_named("tx-scatter-gather", true);
    ASSERT_EQ(ack_of(r), 0);
    EXPECT_TRUE(dev->features & NETIF_F_SG);
    EXPECT_EQ(notifications(mon), std::vector<int>{ETHTOOL_MSG_FEATURES_NTF});
    // The name is a known feature, so this passes the lookup and is refused because ethtool may
    // not change that bit. The refused request must not notify anyone.
    r = set_named("netns-local", true);
    EXPECT_EQ(ack_of(r), -EINVAL);
    EXPECT_EQ(ack_msg(r), "attempt to change non-ethtool features");
    EXPECT_TRUE(notifications(mon).empty());
}

// The SET reply's size counts the reply header beside its two bitsets, and
// a GET runs between the driver's begin and complete hooks.
TEST_F(EthTest, features_reply_sizes_and_driver_hooks)
{
    // The kernel reports a reply that outgrows its announced size on the console, so the capture
    // has to begin before the first request.
    console_capture cap;
    int fd = genl_socket();
    attrs_builder bit;
    bit.str(ETHTOOL_A_BITSET_BIT_NAME, "tx-scatter-gather");
    attrs_builder bits;
    bits.nest(ETHTOOL_A_BITSET_BITS_BIT, bit);
    attrs_builder set;
    set.nest(ETHTOOL_A_BITSET_BITS, bits);
    attrs_builder a;
    a.nest(ETHTOOL_A_FEATURES_HEADER, header()).nest(ETHTOOL_A_FEATURES_WANTED, set);
    // The bit has no VALUE flag, so this turns scatter-gather off. That is a real change, which
    // gives the reply's bitsets something to carry.
    auto r = request(fd, genl_msg(ETHTOOL_MSG_FEATURES_SET, a));
    ASSERT_EQ(ack_of(r), 0);
    EXPECT_EQ(replies(r, ETHTOOL_MSG_FEATURES_SET_REPLY).size(), 1u);
    EXPECT_EQ(cap.text().find("calculated"), std::string::npos) << cap.text();

    attrs_builder g;
    g.nest(ETHTOOL_A_FEATURES_HEADER, header());
    // The SET above may have run the hooks too, so both counters start again from zero and the GET
    // alone is counted.
    fake().begins = fake().completes = 0;
    r = request(fd, genl_msg(ETHTOOL_MSG_FEATURES_GET, g));
    ASSERT_EQ(ack_of(r), 0);
    EXPECT_EQ(fake().begins, 1);
    EXPECT_EQ(fake().completes, 1);
    // A begin hook that fails must end the request with its own error and without a reply. The
    // failure stays armed, so this comes last.
    fake().fail[slot::begin] = -EBUSY;
    r = request(fd, genl_msg(ETHTOOL_MSG_FEATURES_GET, g));
    EXPECT_EQ(ack_of(r), -EBUSY);
    EXPECT_TRUE(replies(r, ETHTOOL_MSG_FEATURES_GET_REPLY).empty());
}

TEST_F(EthTest, header_names_one_device)
{
    int fd = genl_socket();
    // The lookup by index takes a reference on the device before the name is compared. The count
    // is read again after the mismatch, because a reference kept on that path would later hold up
    // unregistering the device.
    int before = netdev_refcnt_read(dev);
    attrs_builder h;
    // The index and the name are each valid alone but belong to different devices, so only their
    // disagreement can cause the error.
    h.u32a(ETHTOOL_A_HEADER_DEV_INDEX, u32(dev->ifindex)).str(ETHTOOL_A_HEADER_DEV_NAME, "lo");
    attrs_builder a;
    a.nest(ETHTOOL_A_LINKMODES_HEADER, h);
    auto r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_GET, a));
    EXPECT_EQ(ack_of(r), -ENODEV);
    EXPECT_EQ(ack_msg(r), "ifindex and name do not match");
    EXPECT_EQ(netdev_refcnt_read(dev), before);
    struct row {
        attrs_builder hdr;
        bool nested;
        int err;
        const char* msg;
    };
    std::vector<row> rows;
    rows.push_back({attrs_builder{}.u32a(ETHTOOL_A_HEADER_DEV_INDEX, 999), true, -ENODEV, "no device matches ifindex"});
    rows.push_back({attrs_builder{}.str(ETHTOOL_A_HEADER_DEV_NAME, "nosuch0"), true, -ENODEV, "no device matches name"});
    // A header that holds flags alone is well formed, but this message needs a device, so it is
    // refused for naming none.
    rows.push_back({attrs_builder{}.u32a(ETHTOOL_A_HEADER_FLAGS, 1), true, -EINVAL,
                    "neither ifindex nor name specified"});
    for (row& x : rows) {
        attrs_builder q;
        q.nest(ETHTOOL_A_LINKMODES_HEADER, x.hdr, x.nested);
        r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_GET, q));
        EXPECT_EQ(ack_of(r), x.err) << x.msg;
        EXPECT_EQ(ack_msg(r), x.msg);
    }
}

TEST_F(EthTest, dumps_cover_every_device_and_skip_those_without_the_service)
{
    // This second NIC is made without the fake driver's link settings, so the link-modes dump has
    // a device to pass over. The name is a pattern whose number is filled in at registration.
    test_nic::options o;
    o.name = "plain%d";
    net_device* plain = test_nic::alloc(o);
    ASSERT_NE(plain, nullptr);
    // The namespace must be chosen before registration, which lists the device and picks its name
    // within that namespace.
    dev_net_set(plain, netns());
    ASSERT_EQ(register_netdev(plain), 0);
    int fd = genl_socket();
    attrs_builder a;
    a.nest(ETHTOOL_A_LINKMODES_HEADER, header());
    auto r = request(fd, genl_msg(ETHTOOL_MSG_LINKMODES_GET, a, NLM_F_REQUEST | NLM_F_DUMP));
    auto rep = replies(r, ETHTOOL_MSG_LINKMODES_GET_REPLY);
    std::vector<std::string> names;
    for (const nl_msg& m : rep) {
        auto hdr = attrs_of(*nltest::find_attr(msg_attrs(m), ETHTOOL_A_LINKMODES_HEADER));
        names.push_back(nltest::find_attr(hdr, ETHTOOL_A_HEADER_DEV_NAME)->str());
        EXPECT_TRUE(m.h.nlmsg_flags & NLM_F_MULTI);
    }
    // The loopback and the plain NIC do not answer this message. A dump leaves such devices out
    // and goes on, where a request for one device would return the error.
    EXPECT_EQ(names, std::vector<std::string>{dev->name});
    bool done = false;
    for (const nl_msg& m : r)
        done |= m.h.nlmsg_type == NLMSG_DONE;
    EXPECT_TRUE(done);
    // String sets dump every device's per-device sets (the loopback and the
    // plain NIC have none, so their replies hold no set).
    r = request(fd, genl_msg(ETHTOOL_MSG_STRSET_GET, attrs_builder{}, NLM_F_REQUEST | NLM_F_DUMP));
    // Three is a lower bound (loopback, plain NIC and test NIC), so other devices in the namespace
    // do not upset the test.
    EXPECT_GE(replies(r, ETHTOOL_MSG_STRSET_GET_REPLY).size(), 3u);
    // The test allocated this NIC itself, so it must remove it here, and unregistering has to come
    // before freeing.
    unregister_netdev(plain);
    free_netdev(plain);
}

TEST_F(EthTest, notifications_not_served_warn_once_with_the_device)
{
    console_capture cap;
    // Notifications are sent with the rtnl lock held, as they are on the kernel's own
    // configuration paths, so a direct call has to take it too.
    rtnl_lock();
    ethtool_notify(dev, 27, nullptr);
    rtnl_unlock();
    EXPECT_NE(cap.text().find(std::string("notification 27 not implemented (dev=") + dev->name + ")"),
              std::string::npos)
        << cap.text();
}

// Every GET over random driver states fits the size it announced.
TEST_F(EthTest, replies_fit_their_announced_size)
{
    console_capture cap;
    int fd = genl_socket();
    std::mt19937 rng(3);
    // The bits of i switch the optional parts of the replies independently. Round 29 is 16 + 8 + 4
    // + 1: compact bitsets, lane capability, extended state and a random down counter, and as 29 %
    // 3 is 2 it has link partner modes as well.
    for (int i = 0; i < 60; i++) {
        reset();
        ethtool_link_ksettings& ks = fake().st.ks;
        for (unsigned w = 0; w < 4; w++) {
            ks.link_modes.supported[w] = rng();
            ks.link_modes.advertising[w] = rng();
            // Every third round leaves the link partner's modes empty, so the replies are sized
            // both with and without them.
            ks.link_modes.lp_advertising[w] = (i % 3) ? rng() : 0;
        }
        ks.link_modes.supported[3] &= 0x3f;
        ks.link_modes.advertising[3] &= 0x3f;
        ks.link_modes.lp_advertising[3] &= 0x3f;
        ks.base.master_slave_cfg = u8(rng() % 6);
        ks.base.master_slave_state = u8(rng() % 4);
        ks.lanes = rng() % 9;
        fake().ops.cap_flags = (i & 4) ? ETHTOOL_CAP_LINK_LANES_SUPPORTED : 0;
        fake().st.has_ext_state = i & 8;
        fake().st.ext_state = {u32(rng() % 10), u8(rng() % 3)};
        fake().st.link_down_events = (i & 16) ? rng() : ~0ull;
        // Zero to five names of 0 to 32 letters each. The ends matter most: an empty list, an
        // empty name, and a name of 32 letters that fills its slot with no room for a terminator.
        fake().st.stats_names.resize(rng() % 6);
        for (auto& n : fake().st.stats_names)
            n = std::string(rng() % 33, char('a' + rng() % 26));
        u32 flags = (i & 1) ? ETHTOOL_FLAG_COMPACT_BITSETS : 0;
        for (u8 cmd : {u8(ETHTOOL_MSG_LINKMODES_GET), u8(ETHTOOL_MSG_LINKINFO_GET), u8(ETHTOOL_MSG_LINKSTATE_GET),
                       u8(ETHTOOL_MSG_STRSET_GET)}) {
            attrs_builder a;
            // The header is attribute 1 in all four messages, so one literal serves them all. The
            // statistics flag goes to LINKSTATE alone because other messages, such as LINKINFO,
            // refuse it.
            a.nest(1, header(cmd == ETHTOOL_MSG_LINKSTATE_GET ? flags | ETHTOOL_FLAG_STATS : flags));
            auto r = request(fd, genl_msg(cmd, a));
            EXPECT_EQ(ack_of(r), 0) << int(cmd);
        }
    }
    // Checked once for all 60 rounds. A single size complaint fails the test, and the captured
    // text is printed to show what was reported.
    EXPECT_EQ(cap.text().find("calculated"), std::string::npos) << cap.text();
}

}  // namespace
}  // namespace ethtest
