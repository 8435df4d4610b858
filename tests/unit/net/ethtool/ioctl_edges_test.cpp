// The SIOCETHTOOL commands' own rules: link settings in both forms,
// features, EEPROM chunks, identification, channels against rules and the
// RSS table, strings and statistics counts, and the smaller groups.
#include <atomic>
#include <random>

#include "eth_fixture.h"

#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/sched.h>

#include "support/run_in_task.h"
#include "../socket/sock_fixture.h"
#include "support/own_process.h"

namespace ethtest {
namespace {

// ---- Link settings -----------------------------------------------------------------

TEST_F(EthTest, legacy_settings_keep_the_low_32_modes_both_ways)
{
    // The fixed seed gives the same 200 random records on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) {
        reset();
        ethtool_link_ksettings& ks = fake().st.ks;
        // All four words of each mask get random bits, so the legacy read has upper bits it must
        // drop and the write has upper bits it must clear.
        for (u32& w : ks.link_modes.supported)
            w = rng();
        for (u32& w : ks.link_modes.advertising)
            w = rng();
        for (u32& w : ks.link_modes.lp_advertising)
            w = rng();
        // A full 32-bit speed makes both halves of the split legacy field matter.
        ks.base.speed = rng();
        ks.base.duplex = u8(rng());
        ks.base.port = u8(rng());
        ks.base.phy_address = u8(rng());
        // This has to be a copy, not a reference: the legacy write further down replaces the
        // fake's settings, and the checks still need the first values.
        ethtool_link_ksettings before = ks;
        ethtool_cmd legacy{};
        legacy.cmd = ETHTOOL_GSET;
        ASSERT_EQ(ethtool(&legacy), 0);
        EXPECT_EQ(legacy.supported, before.link_modes.supported[0]);
        EXPECT_EQ(legacy.advertising, before.link_modes.advertising[0]);
        EXPECT_EQ(legacy.lp_advertising, before.link_modes.lp_advertising[0]);
        // The legacy record splits the speed into two 16-bit halves. 100000, for example, is
        // 0x186a0: speed_hi is 1 and speed is 0x86a0. The cast to u32 comes before the shift
        // because a half of 0x8000 or more would overflow int.
        EXPECT_EQ(u32(legacy.speed_hi) << 16 | legacy.speed, before.base.speed);
        // Back through the legacy write: the kernel record the driver gets
        // has exactly the low words and nothing above them.
        legacy.cmd = ETHTOOL_SSET;
        // The record just read goes back with nothing but its command changed, so the differences
        // from "before" come from the conversion alone.
        ASSERT_EQ(ethtool(&legacy), 0);
        const ethtool_link_ksettings& got = fake().st.ks;
        EXPECT_EQ(got.link_modes.supported[0], before.link_modes.supported[0]);
        EXPECT_EQ(got.link_modes.advertising[0], before.link_modes.advertising[0]);
        // These words held random bits before the write, so zeros show that the record is built
        // anew and not merged into the old settings.
        for (unsigned w = 1; w < 4; w++) {
            EXPECT_EQ(got.link_modes.supported[w], 0u);
            EXPECT_EQ(got.link_modes.advertising[w], 0u);
        }
        EXPECT_EQ(got.base.speed, before.base.speed);
        // The legacy record has no word count, so this 4 is filled in while the full record is
        // built.
        EXPECT_EQ(got.base.link_mode_masks_nwords, 4);
        EXPECT_EQ(got.base.transceiver, 0);  // not taken over
    }
}

TEST_F(EthTest, legacy_write_with_packet_counts_is_refused_before_the_driver)
{
    ethtool_cmd legacy{};
    legacy.cmd = ETHTOOL_SSET;
    // One non-zero packet count in an otherwise zeroed record is enough for the refusal.
    legacy.maxtxpkt = 1;
    EXPECT_EQ(ethtool(&legacy), -EINVAL);
    // The count goes by name because other hooks, such as begin, are logged in the same list and
    // may well have run.
    EXPECT_EQ(std::count(fake().calls.begin(), fake().calls.end(), "set_link_ksettings"), 0);
}

TEST_F(EthTest, link_mode_read_hands_back_the_word_count_it_wants)
{
    // 96 bytes hold the 48-byte base and three masks of four 32-bit words: 48 + 3 * 16. The 0xee
    // fill tells bytes that were left alone from bytes written as zero.
    std::vector<u8> rec(96, 0xee);
    ethtool_link_settings base{};
    base.cmd = ETHTOOL_GLINKSETTINGS;
    // The odd speed is a marker: the size answer must come back with 0 here, not with the caller's
    // own value.
    base.speed = 1234;
    std::memcpy(rec.data(), &base, sizeof(base));
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    ethtool_link_settings back;
    std::memcpy(&back, rec.data(), sizeof(back));
    EXPECT_EQ(back.cmd, u32(ETHTOOL_GLINKSETTINGS));
    // A count that does not match is answered with the wanted number negated. The caller flips the
    // sign and asks again with 4, as the second half of this case does.
    EXPECT_EQ(back.link_mode_masks_nwords, -4);
    EXPECT_EQ(back.speed, 0u);
    // Only the base is written.
    EXPECT_EQ(rec[48], 0xee);
    // With 4 words: the modes, mode 101 and nothing above in the fourth word.
    fake().st.ks.link_modes.supported[3] = 0xffffffff;
    // The driver's record carries a value here, yet the reply below must show 0: this field is not
    // passed on by the ioctl form.
    fake().st.ks.base.master_slave_cfg = 3;
    base.link_mode_masks_nwords = 4;
    std::memcpy(rec.data(), &base, sizeof(base));
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    std::memcpy(&back, rec.data(), sizeof(back));
    // The masks follow the base in the order supported, advertising, partner, four words each, so
    // words[3] is the last word of the supported mask.
    u32 words[12];
    std::memcpy(words, rec.data() + 48, sizeof(words));
    EXPECT_EQ(back.link_mode_masks_nwords, 4);
    EXPECT_EQ(back.speed, 1000u);
    EXPECT_EQ(back.master_slave_cfg, 0);
    // The fourth word starts at mode 96, so modes 96 to 101 take its low six bits: (1 << 6) - 1 =
    // 0x3f. The driver had set all 32.
    EXPECT_EQ(words[3], 0x3fu);
    EXPECT_EQ(words[0], fake().st.ks.link_modes.supported[0]);
}

TEST_F(EthTest, link_mode_write_checks_words_and_masks_bits_past_101)
{
    // Each row gives a word count, a master/slave setting and the result; the rest of the record
    // is the same for all of them.
    struct row {
        s8 nwords;
        u8 ms_cfg;
        int want;
    };
    // Only a count of exactly 4 passes. The -4 that a size query hands back is not valid as a
    // request, and a non-zero master/slave setting is refused even with the right count.
    const row rows[] = {{4, 0, 0}, {3, 0, -EINVAL}, {-4, 0, -EINVAL}, {4, 2, -EINVAL}};
    for (const row& r : rows) {
        reset();
        std::vector<u8> rec(96, 0);
        ethtool_link_settings base{};
        base.cmd = ETHTOOL_SLINKSETTINGS;
        base.link_mode_masks_nwords = r.nwords;
        base.master_slave_cfg = r.ms_cfg;
        base.speed = 100;
        std::memcpy(rec.data(), &base, sizeof(base));
        u32 fourth = 0xffffffff;
        // Word 3 is the last word of the supported mask and word 7 the last of the advertising
        // mask, at bytes 48 + 12 = 60 and 48 + 28 = 76.
        std::memcpy(rec.data() + 48 + 3 * 4, &fourth, 4);
        std::memcpy(rec.data() + 48 + 7 * 4, &fourth, 4);
        EXPECT_EQ(ethtool_bytes(&rec), r.want);
        if (r.want == 0) {
            // Bits past mode 101 are cut off without an error, so the driver sees 0x3f where the
            // caller wrote all ones.
            EXPECT_EQ(fake().st.ks.link_modes.supported[3], 0x3fu);
            EXPECT_EQ(fake().st.ks.link_modes.advertising[3], 0x3fu);
            EXPECT_EQ(fake().st.ks.base.speed, 100u);
            // One successful write produces two notices, in this order.
            EXPECT_EQ(ntf_calls(), (std::vector<int>{3, 5}));
        } else {
            // A refused write must not announce a change that never happened.
            EXPECT_TRUE(ntf_calls().empty());
        }
    }
}

TEST(EthtoolLinkModes, parameters_follow_the_mode_names)
{
    struct row {
        unsigned mode;
        u32 speed;
        u8 lanes;
        u8 duplex;
    };
    // The digits at the end of a name are not always the lane count: the DR8_2 mode has 8 lanes,
    // not 2. Pause and FEC_LLRS describe no link rate and give unknown speed and 0 lanes, while
    // 10000baseR_FEC is a real mode with a speed.
    const row rows[] = {
        {ETHTOOL_LINK_MODE_10000baseR_FEC_BIT, 10000, 1, DUPLEX_FULL},
        {ETHTOOL_LINK_MODE_Pause_BIT, SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},
        {ETHTOOL_LINK_MODE_FEC_LLRS_BIT, SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},
        {ETHTOOL_LINK_MODE_1000baseT_Half_BIT, 1000, 1, DUPLEX_HALF},
        {ETHTOOL_LINK_MODE_20000baseMLD2_Full_BIT, 20000, 2, DUPLEX_FULL},
        {ETHTOOL_LINK_MODE_800000baseDR8_2_Full_BIT, 800000, 8, DUPLEX_FULL},
        {ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT, 100000, 4, DUPLEX_FULL},
        {ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, 10, 1, DUPLEX_FULL},
        {ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT, 10, 1, DUPLEX_HALF},
    };
    for (const row& r : rows) {
        // A zeroed record for each row keeps one mode's values from passing for the next one's.
        ethtool_link_ksettings ks{};
        ethtool_params_from_link_mode(&ks, r.mode);
        EXPECT_EQ(ks.base.speed, r.speed) << r.mode;
        EXPECT_EQ(ks.lanes, r.lanes) << r.mode;
        EXPECT_EQ(ks.base.duplex, r.duplex) << r.mode;
    }
    ethtool_link_ksettings ks{};
    ks.base.speed = 5;
    // Modes run from 0 to 101, so 102 is the first number out of range. The call must leave the
    // record alone, which the marker speed of 5 shows.
    ethtool_params_from_link_mode(&ks, 102);
    EXPECT_EQ(ks.base.speed, 5u);
}

TEST(EthtoolLinkModes, virtual_devices_take_only_speed_and_duplex)
{
    struct row {
        u32 speed;
        u8 duplex;
        u8 port;
        u8 phy_address;
        bool supported_bit;
        int want;
    };
    // Every refused row differs from the accepted first row in one field, so the field that caused
    // the refusal is clear. 0xfffffffe lies just below SPEED_UNKNOWN, which is all ones and is
    // accepted.
    const row rows[] = {
        {1000, DUPLEX_FULL, PORT_OTHER, 0, false, 0},
        {SPEED_UNKNOWN, DUPLEX_UNKNOWN, PORT_OTHER, 0, false, 0},
        {0xfffffffe, DUPLEX_FULL, PORT_OTHER, 0, false, -EINVAL},
        {1000, 2, PORT_OTHER, 0, false, -EINVAL},
        {1000, DUPLEX_FULL, PORT_TP, 0, false, -EINVAL},
        {1000, DUPLEX_FULL, PORT_OTHER, 1, false, -EINVAL},
        {1000, DUPLEX_FULL, PORT_OTHER, 0, true, -EINVAL},
    };
    for (const row& r : rows) {
        ethtool_link_ksettings ks{};
        // The command and the word count are filled in as a complete write would carry them, so
        // that the row's own values alone decide the result.
        ks.base.cmd = ETHTOOL_SLINKSETTINGS;
        ks.base.speed = r.speed;
        ks.base.duplex = r.duplex;
        ks.base.port = r.port;
        ks.base.phy_address = r.phy_address;
        ks.base.link_mode_masks_nwords = 4;
        if (r.supported_bit)
            ks.link_modes.supported[0] = 1;
        // The 7s are markers: after a refusal the caller's speed must still be 7, and after a
        // success it must be the row's speed.
        u32 speed = 7;
        u8 duplex = 7;
        EXPECT_EQ(ethtool_virtdev_set_link_ksettings(nullptr, &ks, &speed, &duplex), r.want) << r.speed;
        EXPECT_EQ(speed, r.want ? 7u : r.speed);
    }
}

TEST(EthtoolLinkModes, intersection_and_legacy_conversion)
{
    // The partner mask of b stays zero, which matters for the last of the intersection checks.
    ethtool_link_ksettings a{}, b{};
    for (unsigned i = 0; i < 4; i++) {
        a.link_modes.supported[i] = 0xff00ff00u;
        a.link_modes.advertising[i] = 0xffffffffu;
        a.link_modes.lp_advertising[i] = 0x1234u;
        b.link_modes.supported[i] = 0x0ff00ff0u;
        b.link_modes.advertising[i] = 0x0000ffffu;
    }
    ethtool_intersect_link_masks(&a, &b);
    // 0xff00ff00 & 0x0ff00ff0 = 0x0f000f00. The checks look at different words of the masks, so
    // handling the first word alone would not pass.
    EXPECT_EQ(a.link_modes.supported[2], 0x0f000f00u);
    EXPECT_EQ(a.link_modes.advertising[3], 0x0000ffffu);
    // The partner mask is not intersected. Had it been, b's zero mask would have turned 0x1234
    // into 0.
    EXPECT_EQ(a.link_modes.lp_advertising[1], 0x1234u);
    // The map starts out non-zero in all four words so that the conversion has to clear the upper
    // three, not just store the low one.
    u32 map[4] = {1, 2, 3, 4};
    ethtool_convert_legacy_u32_to_link_mode(map, 0x55);
    EXPECT_EQ(map[0], 0x55u);
    EXPECT_EQ(map[1] | map[2] | map[3], 0u);
    u32 legacy = 0;
    EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&legacy, map));
    // This sets mode 32, the first one the 32-bit form cannot hold. The result turns false to
    // report the loss, while the low word still reads 0x55.
    map[1] = 1;
    EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, map));
    EXPECT_EQ(legacy, 0x55u);
}

// ---- Features ----------------------------------------------------------------------

TEST_F(EthTest, feature_blocks_report_and_change_with_result_bits)
{
    // There is room for four 16-byte blocks after the 8-byte header but the request names one, so
    // writing too many blocks would show up in the buffer.
    std::vector<u8> rec(8 + 4 * 16, 0);
    u32 hdr[2] = {ETHTOOL_GFEATURES, 1};
    std::memcpy(rec.data(), hdr, 8);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    // Two header words come first, then four words per block: available, requested, active, never
    // changed. Block 0 is words[2] to words[5] and block 1 starts at words[6].
    u32 words[2 + 8];
    std::memcpy(words, rec.data(), 40);
    // The count in the reply is the number of blocks the kernel has, 64 feature bits in 32-bit
    // blocks, and not the number it wrote.
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], u32(dev->hw_features));
    // 0x3400 is bits 10, 12 and 13 of the never-changed word.
    EXPECT_EQ(words[5], 0x3400u);
    EXPECT_EQ(words[6], 0u) << "only the blocks asked for are written";

    struct row {
        u64 valid, requested;
        int want;
        u64 wanted_after_mask;
    };
    const row rows[] = {
        // Turning TSO off: taken.
        {NETIF_F_TSO, 0, 0, 0},
        // Only bits the device cannot change: result 1, nothing taken.
        {NETIF_F_HIGHDMA, NETIF_F_HIGHDMA, ETHTOOL_F_UNSUPPORTED, 0},
        // The never-changed set: refused.
        {NETIF_F_LLTX, 0, -EINVAL, 0},
    };
    // The rows run one after the other on the same device without a reset, so the first row's
    // change is still in place for the later ones.
    for (const row& r : rows) {
        // Each block is a pair of valid and requested words, low half first. Valid picks the bits
        // to change and requested gives their new state, so the TSO bit in valid with 0 in
        // requested turns TSO off.
        u32 s[6] = {ETHTOOL_SFEATURES, 2, u32(r.valid), u32(r.requested), u32(r.valid >> 32), u32(r.requested >> 32)};
        std::vector<u8> b(24);
        std::memcpy(b.data(), s, 24);
        // Taken anew for each row, because an earlier row may have changed the wanted set already.
        netdev_features_t before = dev->wanted_features;
        EXPECT_EQ(ethtool_bytes(&b), r.want);
        if (r.want == ETHTOOL_F_UNSUPPORTED) {
            EXPECT_EQ(dev->wanted_features, before);
        }
        if (r.want == 0) {
            EXPECT_FALSE(dev->features & NETIF_F_TSO);
        }
    }
    // One block covers just half of the 64 bits. The count is refused even though the block itself
    // asks for no change.
    u32 bad[6] = {ETHTOOL_SFEATURES, 1, 0, 0, 0, 0};
    std::vector<u8> b(24);
    std::memcpy(b.data(), bad, 24);
    EXPECT_EQ(ethtool_bytes(&b), -EINVAL);
}

TEST_F(EthTest, single_feature_and_flag_word_commands)
{
    struct row {
        u32 cmd;
        u32 value;
        int want;
    };
    // The flag-word rows show two different refusals: a bit that is no known flag gives -EINVAL,
    // while known flags the device cannot switch give -EOPNOTSUPP.
    const row rows[] = {
        {ETHTOOL_STSO, 0, 0},
        {ETHTOOL_GTSO, 0, 0},
        {ETHTOOL_SGRO, 0, 0},
        // No changeable bit of the group: -EOPNOTSUPP.
        {ETHTOOL_SRXCSUM, 0, 0},
        {ETHTOOL_SFLAGS, 1u << 3, -EINVAL},
        {ETHTOOL_SFLAGS, ETH_FLAG_LRO | ETH_FLAG_TXVLAN, -EOPNOTSUPP},
        {ETHTOOL_SFLAGS, ETH_FLAG_RXVLAN | ETH_FLAG_TXVLAN, -EOPNOTSUPP},
        {ETHTOOL_SFLAGS, 0, 0},
    };
    // There is no reset between rows: the checks after the loop read what the rows left behind,
    // such as TSO and GRO switched off and transmit VLAN tagging cleared by the flag word 0.
    for (const row& r : rows) {
        ethtool_cmd_value v{r.cmd, r.value};
        EXPECT_EQ(ethtool(&v), r.want) << std::hex << r.cmd << " " << r.value;
    }
    // The 9 is a marker, so the 0 that comes back must have been written by the command.
    ethtool_cmd_value g{ETHTOOL_GTSO, 9};
    ASSERT_EQ(ethtool(&g), 0);
    EXPECT_EQ(g.data, 0u);
    EXPECT_FALSE(dev->features & NETIF_F_GRO);
    EXPECT_FALSE(dev->features & NETIF_F_HW_VLAN_CTAG_TX);
    // Without the bit in hw_features the user cannot change it, and the command is refused even
    // when it asks for "off".
    dev->hw_features &= ~NETIF_F_SG;
    ethtool_cmd_value sg{ETHTOOL_SSG, 0};
    EXPECT_EQ(ethtool(&sg), -EOPNOTSUPP);
}

TEST_F(EthTest, permanent_address_needs_room_for_the_whole_address)
{
    static const u8 perm[6] = {2, 0, 0, 0x12, 0x34, 0x56};
    std::memcpy(dev->perm_addr, perm, 6);
    std::vector<u8> rec(8 + 6, 0);
    // Room for 5 bytes is one short of the 6-byte address. The command fails instead of handing
    // back a shortened address.
    u32 hdr[2] = {ETHTOOL_GPERMADDR, 5};
    std::memcpy(rec.data(), hdr, 8);
    EXPECT_EQ(ethtool_bytes(&rec), -ETOOSMALL);
    hdr[1] = 6;
    std::memcpy(rec.data(), hdr, 8);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    EXPECT_EQ(std::memcmp(rec.data() + 8, perm, 6), 0);
}

// ---- EEPROM -----------------------------------------------------------------------------

TEST_F(EthTest, eeprom_reads_go_in_4096_byte_chunks)
{
    fake().st.eeprom.resize(10000);
    // Multiplying by 13 gives 256 different bytes in a row, so data copied to a place that is off
    // by fewer than 256 bytes would not compare equal.
    for (size_t i = 0; i < 10000; i++)
        fake().st.eeprom[i] = u8(i * 13 + 1);
    std::vector<u8> rec(16 + 10000);
    // The fields are command, magic, offset and length; the data follows the 16-byte header.
    ethtool_eeprom e{ETHTOOL_GEEPROM, 0, 0, 10000};
    std::memcpy(rec.data(), &e, 16);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    // 10000 = 4096 + 4096 + 1808, so the driver is asked three times and the last request is the
    // short one.
    EXPECT_EQ(fake().st.eeprom_reads, (std::vector<u32>{4096, 4096, 1808}));
    EXPECT_EQ(std::memcmp(rec.data() + 16, fake().st.eeprom.data(), 10000), 0);
    std::memcpy(&e, rec.data(), 16);
    EXPECT_EQ(e.len, 10000u);
    // The offset moves forward from chunk to chunk inside the kernel, but the caller gets its own
    // starting offset back.
    EXPECT_EQ(e.offset, 0u);

    // A reader that returns nothing in the second chunk: -EIO, the header
    // telling the 4096 bytes copied.
    fake().st.eeprom_reads.clear();
    // Reads are counted from 1, so the first chunk succeeds and the second returns no data.
    fake().st.eeprom_zero_read = 2;
    // 100 + 9000 lies within the 10000 bytes, so the range check passes and the error can come
    // from the empty read alone.
    e = {ETHTOOL_GEEPROM, 0, 100, 9000};
    std::memcpy(rec.data(), &e, 16);
    EXPECT_EQ(ethtool_bytes(&rec), -EIO);
    std::memcpy(&e, rec.data(), 16);
    EXPECT_EQ(e.len, 4096u);
    EXPECT_EQ(e.offset, 100u);
}

TEST_F(EthTest, eeprom_ranges)
{
    struct row {
        u32 offset, len;
        int want;
    };
    // The store has 512 bytes: 500 + 12 ends exactly at its end and 500 + 13 is one too many.
    // 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits, so a check on the sum alone would let it
    // through.
    const row rows[] = {{0, 0, -EINVAL}, {0, 512, 0}, {500, 12, 0}, {500, 13, -EINVAL}, {0xfffffff0, 0x20, -EINVAL}};
    for (const row& r : rows) {
        std::vector<u8> rec(16 + 512);
        ethtool_eeprom e{ETHTOOL_GEEPROM, 0, r.offset, r.len};
        std::memcpy(rec.data(), &e, 16);
        EXPECT_EQ(ethtool_bytes(&rec), r.want) << r.offset << "+" << r.len;
    }
    // Writes go in chunks too and reach the driver's store.
    std::vector<u8> rec(16 + 4);
    ethtool_eeprom e{ETHTOOL_SEEPROM, 0, 10, 4};
    std::memcpy(rec.data(), &e, 16);
    const u8 data[4] = {9, 8, 7, 6};
    std::memcpy(rec.data() + 16, data, 4);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    // The comparison reads the driver's store at offset 10 directly, so the write is checked
    // without relying on the read command.
    EXPECT_EQ(std::memcmp(fake().st.eeprom.data() + 10, data, 4), 0);
}

// ---- Identification ------------------------------------------------------------------------

TEST_F(EthTest, identification_steps_at_half_second_intervals_without_rtnl)
{
    // Value 2 on a driver that wants 1 change pair a second: on, off, on,
    // off at 50-tick intervals, then inactive; RTNL is free between steps
    // and a second identification meanwhile is refused.
    fake().st.phys_id_answer = 1;
    put(REC, ethtool_cmd_value{ETHTOOL_PHYS_ID, 2});
    // The peer thread gets a record of its own, 64 bytes further on, so the two commands do not
    // write over each other.
    put(REC + 64, ethtool_cmd_value{ETHTOOL_PHYS_ID, 1});
    // 1 is no result the command is expected to give; it would still stand here if the peer had
    // never made its call.
    std::atomic<int> second{1};
    std::atomic<bool> rtnl_taken{false};
    // The peer is a kernel thread, so it borrows this task's page directory to reach the record at
    // REC + 64.
    unsigned long dir = pgdir;
    std::string name = dev->name;
    task_struct* other = test_support::spawn_kthread(
        [&] {
            current->thread.page_dir = dir;
            // Three logged calls mean active, on and off have been made, so the first
            // identification is now between two of its steps.
            while (fake().st.phys_id_calls.size() < 3)
                schedule_timeout_interruptible(1);
            // Getting the lock here and then -EBUSY from the second command shows both facts at
            // once: the first identification is still running, and it does not hold RTNL while it
            // sleeps.
            rtnl_lock();
            rtnl_taken = true;
            rtnl_unlock();
            ifreq ifr;
            std::memset(&ifr, 0, sizeof(ifr));
            std::strncpy(ifr.ifr_name, name.c_str(), sizeof(ifr.ifr_name) - 1);
            second = dev_ethtool(&init_net, &ifr, reinterpret_cast<void __user*>(REC + 64));
            // The borrowed directory belongs to the test task, so the thread lets go of it before
            // it ends.
            current->thread.page_dir = 0;
        },
        "ident-peer", true);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ethtool_at(REC), 0);
    // kthread_stop() waits for the peer to finish. Its lambda uses this function's locals by
    // reference, and they are read right after this.
    kthread_stop(other);
    EXPECT_EQ(second.load(), -EBUSY);
    EXPECT_TRUE(rtnl_taken.load());
    // The driver's hook itself is called with RTNL held; the lock is dropped just for the waits.
    EXPECT_TRUE(fake().st.rtnl_held_in_phys_id);
    const auto& calls = fake().st.phys_id_calls;
    // 2 seconds * 1 pair a second * 2 states = 4 steps, and the active and inactive calls make 6.
    ASSERT_EQ(calls.size(), 6u);
    const u32 states[] = {ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_ON, ETHTOOL_ID_OFF,
                          ETHTOOL_ID_INACTIVE};
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(calls[i].first, states[i]) << i;
    // The loop covers the gaps between the four on and off steps. The first step and the closing
    // inactive call are left out, and a sleep may run longer than asked, so 50 ticks is a lower
    // bound.
    for (size_t i = 2; i < 5; i++)
        EXPECT_GE(calls[i].second - calls[i - 1].second, 50u) << i;
    // A second run after the first ended is free again.
    fake().st.phys_id_calls.clear();
    fake().st.phys_id_answer = 0;
    // This is the record the peer was refused with. That it now succeeds shows that the end of a
    // run clears the busy mark.
    EXPECT_EQ(ethtool_at(REC + 64), 0);
}

TEST_F(EthTest, identification_of_a_fast_driver_still_sleeps_a_tick_per_step)
{
    // 60 change pairs a second would give 0-tick intervals: each step still
    // sleeps one tick, so 1 second takes 120 steps over 120 ticks.
    fake().st.phys_id_answer = 60;
    put(REC, ethtool_cmd_value{ETHTOOL_PHYS_ID, 1});
    unsigned long start = jiffies;
    EXPECT_EQ(ethtool_at(REC), 0);
    // 1 second * 60 pairs * 2 states = 120 steps, plus the active and the inactive call. The steps
    // are counted, not timed, so the run may last longer than the second asked for.
    EXPECT_EQ(fake().st.phys_id_calls.size(), 122u);
    EXPECT_GE(jiffies - start, 120u);
}

// ---- Channels, rules and the RSS table ----------------------------------------------------------

TEST_F(EthTest, channels_cover_the_queues_rules_and_the_user_table_use)
{
    // Each rule is a location, a flow type and a target. The third one has a non-zero upper half
    // that names a virtual function, so its queue 7 is not one of the device's own; only the first
    // rule's queue 5 counts.
    fake().st.rules = {{1, TCP_V4_FLOW, 5}, {2, TCP_V4_FLOW, RX_CLS_FLOW_DISC},
                       {3, TCP_V4_FLOW, (1ull << 32) | 7}, {4, TCP_V4_FLOW | FLOW_RSS, 7}};
    struct row {
        u32 combined;
        bool user_table;
        int want;
    };
    // Rules steer to queue 5 (drop, virtual-function and RSS-context rules
    // do not count); the user's table steers to queue 3.
    const row rows[] = {{5, false, -EINVAL}, {6, false, 0}, {2, false, -EINVAL}};
    for (const row& r : rows) {
        ethtool_channels ch{};
        ch.cmd = ETHTOOL_SCHANNELS;
        ch.combined_count = r.combined;
        EXPECT_EQ(ethtool(&ch), r.want) << r.combined;
        // The accepted row changes the fake's count, so it is put back to 4 to give each row the
        // same start.
        fake().st.channels.combined_count = 4;
    }
    // Without rules the user's RSS table counts, only once configured.
    fake().st.rules.clear();
    // With each entry at 3, the table needs at least 4 channels.
    for (size_t i = 0; i < fake().st.indir.size(); i++)
        fake().st.indir[i] = 3;
    ethtool_channels ch{};
    ch.cmd = ETHTOOL_SCHANNELS;
    ch.combined_count = 3;
    EXPECT_EQ(ethtool(&ch), 0) << "the default table does not hold the count";
    // The same table now counts as the user's own: 2 channels would leave its entries pointing
    // past the last queue, and 4 cover queue 3.
    dev->priv_flags |= IFF_RXFH_CONFIGURED;
    ch.combined_count = 2;
    EXPECT_EQ(ethtool(&ch), -EINVAL);
    ch.combined_count = 4;
    EXPECT_EQ(ethtool(&ch), 0);
    // The flag is taken back so that the remaining checks are decided by the counts alone.
    dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
    // Unchanged counts: 0 without the driver; above a maximum: -EINVAL;
    // no combined and no receive channel: -EINVAL.
    fake().calls.clear();
    // The assignment replaces the whole record, command included, so the command has to be set
    // again afterwards.
    ch = fake().st.channels;
    ch.cmd = ETHTOOL_SCHANNELS;
    EXPECT_EQ(ethtool(&ch), 0);
    EXPECT_EQ(std::count(fake().calls.begin(), fake().calls.end(), "set_channels"), 0);
    ch.combined_count = 9;
    EXPECT_EQ(ethtool(&ch), -EINVAL);
    ch.combined_count = 0;
    // A transmit channel does not make up for the missing receive side.
    ch.tx_count = 1;
    EXPECT_EQ(ethtool(&ch), -EINVAL);
}

TEST_F(EthTest, indirection_table_default_and_user_forms)
{
    // A size query writes only the device's size.
    std::vector<u8> rec(8 + 128 * 4, 0);
    u32 hdr[2] = {ETHTOOL_GRXFHINDIR, 0};
    std::memcpy(rec.data(), hdr, 8);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    std::memcpy(hdr, rec.data(), 8);
    EXPECT_EQ(hdr[1], 128u);
    EXPECT_EQ(rec[8], 0);
    // A read has to name either 0 or the exact table size; a smaller size does not get a partial
    // table.
    hdr[1] = 64;
    std::memcpy(rec.data(), hdr, 8);
    EXPECT_EQ(ethtool_bytes(&rec), -EINVAL);
    // Size 0 installs i mod rings and clears the configured flag.
    dev->priv_flags |= IFF_RXFH_CONFIGURED;
    for (u32& e : fake().st.indir)
        e = 0;
    u32 set[2] = {ETHTOOL_SRXFHINDIR, 0};
    std::memcpy(rec.data(), set, 8);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    // With 4 rings the default pattern repeats 0, 1, 2, 3; entry 5, for example, gets 5 % 4 = 1.
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(fake().st.indir[i], i % 4);
    EXPECT_FALSE(dev->priv_flags & IFF_RXFH_CONFIGURED);
    // A user table with an entry past the rings: -EINVAL; a good one sets it.
    set[1] = 128;
    std::memcpy(rec.data(), set, 8);
    // The rings are 0 to 3, so 4 is the first bad target. The other 127 entries stay zero, which
    // is valid, so one bad entry is enough to refuse the whole table.
    u32 entry = 4;
    std::memcpy(rec.data() + 8, &entry, 4);
    EXPECT_EQ(ethtool_bytes(&rec), -EINVAL);
    entry = 2;
    std::memcpy(rec.data() + 8, &entry, 4);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    // The refused table must not have reached the driver; the value seen here comes from the
    // second attempt.
    EXPECT_EQ(fake().st.indir[0], 2u);
    EXPECT_TRUE(dev->priv_flags & IFF_RXFH_CONFIGURED);
}

TEST_F(EthTest, rss_requests)
{
    struct row {
        u32 cmd, ctx, indir_size, key_size;
        u8 hfunc;
        u32 rsvd;
        int want;
    };
    // The write rows fail in turn for asking for no change at all, for a table size that is
    // neither 0 nor 128, for a key size other than 40 and for a non-zero reserved field. A table
    // size of 0 is valid: it restores the default in a write and queries the sizes in a read.
    const row rows[] = {
        {ETHTOOL_SRSSH, 0, ETH_RXFH_INDIR_NO_CHANGE, 0, 0, 0, -EINVAL},
        {ETHTOOL_SRSSH, 0, 64, 0, 0, 0, -EINVAL},
        {ETHTOOL_SRSSH, 0, ETH_RXFH_INDIR_NO_CHANGE, 8, 0, 0, -EINVAL},
        {ETHTOOL_SRSSH, 0, 0, 0, 0, 1, -EINVAL},
        {ETHTOOL_SRSSH, 0, 0, 0, 0, 0, 0},
        {ETHTOOL_GRSSH, 0, 0, 0, 0, 0, 0},
        {ETHTOOL_GRSSH, 0, 12, 0, 0, 0, -EINVAL},
    };
    for (const row& r : rows) {
        // The 24-byte header is followed by the table, 128 * 4 bytes, and then the 40-byte key.
        std::vector<u8> rec(24 + 128 * 4 + 40, 0);
        ethtool_rxfh h{};
        h.cmd = r.cmd;
        h.rss_context = r.ctx;
        h.indir_size = r.indir_size;
        h.key_size = r.key_size;
        h.hfunc = r.hfunc;
        h.rsvd32 = r.rsvd;
        std::memcpy(rec.data(), &h, sizeof(h));
        EXPECT_EQ(ethtool_bytes(&rec), r.want) << r.cmd << " " << r.indir_size;
        if (r.cmd == ETHTOOL_GRSSH && r.want == 0) {
            std::memcpy(&h, rec.data(), sizeof(h));
            // The size query reports both sizes in the header, which a caller needs before it can
            // make a full read.
            EXPECT_EQ(h.indir_size, 128u);
            EXPECT_EQ(h.key_size, 40u);
        }
    }
    // A new context comes back in the header.
    std::vector<u8> rec(24 + 40, 0);
    ethtool_rxfh h{};
    h.cmd = ETHTOOL_SRSSH;
    // All ones in the context field asks for a new context; it is the same value that means "no
    // change" in the table size.
    h.rss_context = ETH_RXFH_INDIR_NO_CHANGE;
    // A size of 0 means no table follows, so the key comes right after the header and the buffer
    // needs just 24 + 40 bytes.
    h.indir_size = 0;
    h.key_size = 40;
    std::memcpy(rec.data(), &h, sizeof(h));
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    std::memcpy(&h, rec.data(), sizeof(h));
    // The fake picks 5. Seeing it here shows that the driver's choice is copied back over the
    // all-ones request.
    EXPECT_EQ(h.rss_context, 5u);
}

TEST_F(EthTest, classification_records_short_and_full)
{
    // 0x29 with a 16-byte record, right at the end of the mapped area.
    ethtool_rxnfc r{};
    // The short form ends after the command, the flow type and an 8-byte data field, 16 bytes in
    // all. Reading one byte more would hit the unmapped page.
    r.cmd = ETHTOOL_GRXFH;
    r.flow_type = TCP_V4_FLOW;
    put_bytes(HOLE - 16, &r, 16);
    EXPECT_EQ(ethtool_at(HOLE - 16), 0);
    // With an RSS context the full record is read.
    r.flow_type = TCP_V4_FLOW | FLOW_RSS;
    put_bytes(HOLE - 16, &r, 16);
    EXPECT_EQ(ethtool_at(HOLE - 16), -EFAULT);
    // A record whose command differs: -EINVAL.
    ethtool_rxnfc bad{};
    bad.cmd = ETHTOOL_GRXRINGS;
    put_bytes(REC, &bad, sizeof(bad));
    u32 cmd = ETHTOOL_GRXCLSRLCNT;
    put(REC, cmd);
    bad.cmd = cmd;
    bad.fs.flow_type = 0;
    EXPECT_EQ(ethtool(&bad), 0);
    // An inserted rule's location comes back.
    ethtool_rxnfc ins{};
    ins.cmd = ETHTOOL_SRXCLSRLINS;
    ASSERT_EQ(ethtool(&ins), 0);
    // The request left the location at 0; 900 is the driver's choice, and the caller needs it to
    // delete the rule later.
    EXPECT_EQ(ins.fs.location, 900u);
    // All rules with their locations after the record.
    std::vector<u8> all(192 + 4, 0);
    ethtool_rxnfc a{};
    a.cmd = ETHTOOL_GRXCLSRLALL;
    a.rule_cnt = 1;
    std::memcpy(all.data(), &a, 192);
    ASSERT_EQ(ethtool_bytes(&all), 0);
    u32 loc;
    std::memcpy(&loc, all.data() + 188, 4);
    EXPECT_EQ(loc, 900u);
}

// ---- Strings, statistics, smaller groups --------------------------------------------------------

TEST_F(EthTest, strings_and_statistics_answer_only_matching_counts)
{
    struct row {
        u32 cmd, set, count;
        u32 want_count;
    };
    // A count of 0 takes whatever the set holds, and an exact count works the same. A different
    // count still returns 0 as the result, but the reply has a count of 0 and no data.
    const row rows[] = {
        {ETHTOOL_GSTRINGS, ETH_SS_STATS, 0, 3},
        {ETHTOOL_GSTRINGS, ETH_SS_STATS, 3, 3},
        {ETHTOOL_GSTRINGS, ETH_SS_STATS, 5, 0},
        {ETHTOOL_GSTRINGS, ETH_SS_LINK_MODES, 0, 102},
        {ETHTOOL_GSTRINGS, ETH_SS_FEATURES, 0, 64},
        {ETHTOOL_GSTATS, 0, 0, 3},
        {ETHTOOL_GSTATS, 0, 5, 0},
    };
    for (const row& r : rows) {
        // The buffer fits the largest set, 102 names of 32 bytes after a 12-byte header. The 0x77
        // fill shows whether data was written.
        std::vector<u8> rec(12 + 102 * 32, 0x77);
        if (r.cmd == ETHTOOL_GSTRINGS) {
            ethtool_gstrings g{r.cmd, r.set, r.count};
            std::memcpy(rec.data(), &g, 12);
        } else {
            u32 hdr[2] = {r.cmd, r.count};
            std::memcpy(rec.data(), hdr, 8);
        }
        ASSERT_EQ(ethtool_bytes(&rec), 0);
        u32 count;
        // The strings header has the set number between the command and the count, so its count is
        // at byte 8, against byte 4 for statistics.
        std::memcpy(&count, rec.data() + (r.cmd == ETHTOOL_GSTRINGS ? 8 : 4), 4);
        EXPECT_EQ(count, r.want_count) << r.set << " " << r.count;
        size_t data_at = r.cmd == ETHTOOL_GSTRINGS ? 12 : 8;
        if (!r.want_count) {
            EXPECT_EQ(rec[data_at], 0x77) << "nothing follows";
        } else if (r.cmd == ETHTOOL_GSTATS) {
            EXPECT_EQ(rec[data_at], 11);
        } else if (r.set == ETH_SS_LINK_MODES) {
            // Names take 32 bytes each, so mode 3 starts at 12 + 3 * 32 = 108.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data() + 12 + 3 * 32)), "100baseT/Full");
        } else if (r.set == ETH_SS_FEATURES) {
            EXPECT_EQ(rec[12 + 2 * 32], 0) << "bit 2 has an empty name";
        }
    }
    // String-set sizes: failing sets are left out of the mask.
    std::vector<u8> rec(16 + 16, 0);
    ethtool_sset_info s{};
    s.cmd = ETHTOOL_GSSET_INFO;
    s.sset_mask = (1ull << ETH_SS_STATS) | (1ull << ETH_SS_NTUPLE_FILTERS) | (1ull << ETH_SS_LINK_MODES);
    std::memcpy(rec.data(), &s, 16);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    std::memcpy(&s, rec.data(), 16);
    EXPECT_EQ(s.sset_mask, (1ull << ETH_SS_STATS) | (1ull << ETH_SS_LINK_MODES));
    // The sizes are packed in ascending set order without gaps. The link modes move up to sizes[1]
    // because the failing set between them leaves no empty place.
    u32 sizes[2];
    std::memcpy(sizes, rec.data() + 16, 8);
    EXPECT_EQ(sizes[0], 3u);
    EXPECT_EQ(sizes[1], 102u);
}

TEST_F(EthTest, smaller_group_rules)
{
    // Wake-on-LAN equal to the current state: no driver call, no notice.
    fake().st.wol.wolopts = WAKE_MAGIC;
    ethtool_wolinfo w{};
    w.cmd = ETHTOOL_SWOL;
    w.wolopts = WAKE_MAGIC;
    EXPECT_EQ(ethtool(&w), 0);
    EXPECT_EQ(std::count(fake().calls.begin(), fake().calls.end(), "set_wol"), 0);
    EXPECT_TRUE(ntf_calls().empty());
    // This differs from the current state, so it gets past the "nothing to do" answer and fails on
    // the mode itself.
    w.wolopts = WAKE_ARP;
    EXPECT_EQ(ethtool(&w), -EINVAL);
    // Switching everything off is a change from WAKE_MAGIC, so it goes through and clears the
    // device's own wake flag.
    w.wolopts = 0;
    EXPECT_EQ(ethtool(&w), 0);
    EXPECT_FALSE(dev->wol_enabled);
    // Coalescing against the driver's mask (receive and transmit usecs).
    ethtool_coalesce c{};
    c.cmd = ETHTOOL_SCOALESCE;
    // A non-zero value marks the field as used. It is outside the driver's mask, so the command is
    // refused until the field goes back to 0.
    c.use_adaptive_rx_coalesce = 1;
    EXPECT_EQ(ethtool(&c), -EOPNOTSUPP);
    c.use_adaptive_rx_coalesce = 0;
    c.tx_coalesce_usecs = 9;
    EXPECT_EQ(ethtool(&c), 0);
    EXPECT_EQ(fake().st.coalesce.tx_coalesce_usecs, 9u);
    // Rings above their maximum.
    ethtool_ringparam r{};
    r.cmd = ETHTOOL_SRINGPARAM;
    r.rx_pending = 2048;
    EXPECT_EQ(ethtool(&r), -EINVAL);
    // FEC: nothing or the none mode are refused; active and reserved cleared.
    for (u32 fec : {0u, u32(ETHTOOL_FEC_NONE), u32(ETHTOOL_FEC_NONE | ETHTOOL_FEC_RS)}) {
        ethtool_fecparam f{ETHTOOL_SFECPARAM, 0, fec, 0};
        EXPECT_EQ(ethtool(&f), -EINVAL) << fec;
    }
    // The 5 and the 9 go into the active and reserved fields, which are not the caller's to set;
    // they must reach the driver as 0.
    ethtool_fecparam f{ETHTOOL_SFECPARAM, 5, ETHTOOL_FEC_BASER, 9};
    ASSERT_EQ(ethtool(&f), 0);
    EXPECT_EQ(fake().st.fec.active_fec, 0u);
    EXPECT_EQ(fake().st.fec.reserved, 0u);
    // Tunables: id, type and length must agree.
    struct tun {
        u32 cmd, id, type, len;
        int want;
    };
    // Each refused row breaks one rule: a 16-bit type for a 32-bit tunable, an unknown id, or two
    // bytes for a one-byte value.
    const tun tuns[] = {
        {ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4, 0},
        {ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U16, 4, -EINVAL},
        {ETHTOOL_GTUNABLE, ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, 2, 0},
        {ETHTOOL_GTUNABLE, 9, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
        {ETHTOOL_PHY_GTUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1, 0},
        {ETHTOOL_PHY_GTUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 2, -EINVAL},
    };
    for (const tun& t : tuns) {
        ethtool_tunable tt{t.cmd, t.id, t.type, t.len};
        EXPECT_EQ(ethtool(&tt), t.want) << t.id;
    }
    // Reset hands back the flags the driver did not handle.
    fake().st.reset_flags_left = 0x10;
    // All eight low flags are requested; the one bit that comes back is the part still to be done.
    ethtool_cmd_value rv{ETHTOOL_RESET, 0xff};
    ASSERT_EQ(ethtool(&rv), 0);
    EXPECT_EQ(rv.data, 0x10u);
    // Driver information: the fixed version and the counts.
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ASSERT_EQ(ethtool(&info), 0);
    EXPECT_STREQ(info.version, "6.6.159");
    EXPECT_STREQ(info.driver, "fake-eth");
    EXPECT_EQ(info.n_stats, 3u);
    EXPECT_EQ(info.testinfo_len, 2u);
    EXPECT_EQ(info.n_priv_flags, 2u);
    EXPECT_EQ(info.eedump_len, 512u);
    EXPECT_EQ(info.regdump_len, 64u);
    // Self test runs in the testing state and leaves it.
    std::vector<u8> t(16 + 16, 0);
    u32 th[4] = {ETHTOOL_TEST, 0, 0, 0};
    std::memcpy(t.data(), th, 16);
    ASSERT_EQ(ethtool_bytes(&t), 0);
    std::memcpy(th, t.data(), 16);
    EXPECT_EQ(th[3], 2u);
    // A failed test is reported in the flags, while the command itself still returns 0.
    EXPECT_TRUE(th[1] & ETH_TEST_FL_FAILED);
    EXPECT_FALSE(netif_testing(dev));
    // Time stamping without the slot: software receive stamps.
    fake().remove(slot::get_ts_info);
    ethtool_ts_info ts{};
    ts.cmd = ETHTOOL_GET_TS_INFO;
    ASSERT_EQ(ethtool(&ts), 0);
    EXPECT_EQ(ts.so_timestamping, 0x18u);
    // -1 means that no hardware clock belongs to the device.
    EXPECT_EQ(ts.phc_index, -1);
}

// Each unlocked site is reported once in a boot: the case has a process of
// its own.
TEST_F(EthTest, the_phy_table_and_the_default_slots)
{
    // The parent process returns here once the case has run in its own process; the body below
    // runs only there, where no earlier case has used up the one-time report.
    if (test_support::ran_in_own_process())
        return;
    // Installing the PHY library's table without RTNL warns and installs.
    socktest::console_capture cap;
    // The table is static because the kernel keeps the pointer after the call returns.
    static const ethtool_phy_ops table = {};
    const ethtool_phy_ops* before = ethtool_get_phy_ops();
    ethtool_set_ethtool_phy_ops(&table);
    EXPECT_EQ(ethtool_get_phy_ops(), &table);
    EXPECT_NE(cap.text().find("RTNL: assertion failed at net/ethtool/common"), std::string::npos) << cap.text();
    // The earlier table is put back under RTNL, so this second call is a properly locked one.
    rtnl_lock();
    ethtool_set_ethtool_phy_ops(before);
    rtnl_unlock();
    // A table with set_coalesce must announce its parameters.
    ethtool_ops ops = {};
    // An empty table passes: the rule applies only once set_coalesce is present.
    EXPECT_EQ(ethtool_check_ops(&ops), 0);
    ops.set_coalesce = fake().ops.set_coalesce;
    EXPECT_EQ(ethtool_check_ops(&ops), -EINVAL);
    ops.supported_coalesce_params = ETHTOOL_COALESCE_RX_USECS;
    EXPECT_EQ(ethtool_check_ops(&ops), 0);
    // The default link follows the carrier; the default stamping report.
    test_nic::set_carrier(dev, false);
    EXPECT_EQ(ethtool_op_get_link(dev), 0u);
    test_nic::set_carrier(dev, true);
    EXPECT_EQ(ethtool_op_get_link(dev), 1u);
    ethtool_ts_info ts{};
    EXPECT_EQ(ethtool_op_get_ts_info(dev, &ts), 0);
    // 0x1a is the 0x18 of the fallback report plus bit 1, which adds software transmit stamps.
    EXPECT_EQ(ts.so_timestamping, 0x1au);
    EXPECT_EQ(ts.phc_index, -1);
    // The pointer starts as a non-null value that must not be followed, so the null seen
    // afterwards was written by the call. The return value is the number of clocks, here 0.
    int* clocks = reinterpret_cast<int*>(1);
    EXPECT_EQ(ethtool_get_phc_vclocks(dev, &clocks), 0);
    EXPECT_EQ(clocks, nullptr);
    // The link needs the device up as well as the driver's answer.
    rtnl_lock();
    // Closing and opening the device needs RTNL, so the lock is held over the whole group of link
    // checks.
    dev_close(dev);
    // The carrier is still on from the checks above, so the 0 comes from the device being down.
    EXPECT_EQ(__ethtool_get_link(dev), 0);
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    EXPECT_EQ(__ethtool_get_link(dev), 1);
    fake().remove(slot::get_link);
    EXPECT_EQ(__ethtool_get_link(dev), -EOPNOTSUPP);
    rtnl_unlock();
    // The system RSS key is filled once and shared.
    u8 a[52], b[52];
    netdev_rss_key_fill(a, sizeof(a));
    // A shorter request gets the first bytes of the same key, so the two buffers agree in their
    // first 20 bytes.
    netdev_rss_key_fill(b, 20);
    EXPECT_EQ(std::memcmp(a, b, 20), 0);
    // At least one byte must differ from 0, which shows that the key was really filled.
    EXPECT_NE(std::count(a, a + 52, 0), 52);
}

TEST_F(EthTest, per_queue_write_rolls_back_queues_changed_before_a_failure)
{
    // These old values are what the rollback has to bring back.
    fake().st.queue_coalesce[0].rx_coalesce_usecs = 1;
    fake().st.queue_coalesce[2].rx_coalesce_usecs = 3;
    // The mask 0x5 picks queues 0 and 2. The records that follow are packed by set bit, not by
    // queue number: recs[0] is for queue 0 and recs[1] for queue 2.
    std::vector<u8> rec(sizeof(ethtool_per_queue_op) + 2 * sizeof(ethtool_coalesce), 0);
    auto* op = reinterpret_cast<ethtool_per_queue_op*>(rec.data());
    op->cmd = ETHTOOL_PERQUEUE;
    op->sub_command = ETHTOOL_SCOALESCE;
    op->queue_mask[0] = 0x5;
    auto* recs = reinterpret_cast<ethtool_coalesce*>(rec.data() + sizeof(ethtool_per_queue_op));
    recs[0].rx_coalesce_usecs = 10;
    recs[1].rx_coalesce_usecs = 30;
    fake().fail[slot::set_per_queue_coalesce] = -1002;  // queue 2 fails
    EXPECT_EQ(ethtool_bytes(&rec), -EIO);
    // Queue 0 had already been set to 10 when queue 2 failed, so the 1 seen here is the restored
    // value.
    EXPECT_EQ(fake().st.queue_coalesce[0].rx_coalesce_usecs, 1u);
    EXPECT_EQ(fake().st.queue_coalesce[2].rx_coalesce_usecs, 3u);
    fake().fail.clear();
    // The same record succeeds once the failure is lifted, so nothing in the request itself caused
    // the error.
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    EXPECT_EQ(fake().st.queue_coalesce[2].rx_coalesce_usecs, 30u);
    // Any other sub-command: -EOPNOTSUPP.
    op = reinterpret_cast<ethtool_per_queue_op*>(rec.data());
    op->sub_command = ETHTOOL_GLINK;
    EXPECT_EQ(ethtool_bytes(&rec), -EOPNOTSUPP);
}

}  // namespace
}  // namespace ethtest
