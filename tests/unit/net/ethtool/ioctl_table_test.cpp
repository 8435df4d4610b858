// One table over the SIOCETHTOOL commands: each runs with and without
// CAP_NET_ADMIN, without its driver slot, on an absent and a missing device,
// with a failing begin hook, with a record that ends before an unmapped page
// at every offset, and announces its change on "monitor".
#include <functional>

#include "eth_fixture.h"
#include "support/as_caller.h"

#include <orvek/capability_abi.h>

namespace ethtest {
namespace {

using test_support::as_caller;
using test_support::CAP;

// Copies the raw bytes of a header and adds "extra" zero bytes for the data that follows it.
// Callers choose extra so that the record ends exactly where the command stops using it, because
// the cut-short case tries every length below the full size.
template <typename T>
std::vector<u8> bytes_of(const T& v, size_t extra = 0)
{
    std::vector<u8> b(sizeof(T) + extra);
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// One row describes a command for all the loops below. A row without has_slot names slot::begin
// just to fill the field, and the loops do not look at it. The ntf numbers are compared in order,
// so a command with two notices has to list them as they are sent.
struct cmd_row {
    u32 cmd;
    bool anyone;                   // needs no capability
    std::vector<u8> (*record)();   // a valid record (its whole size is used)
    int result;                    // what a run with every slot gives
    bool has_slot;                 // a driver slot it needs
    slot needs;
    std::vector<int> ntf;          // notifications after success
};

// Serves commands for which a record of zeros with the command number is valid. The number is a
// template argument so that the function takes no parameters and its address fits the row's record
// pointer.
template <u32 C, typename T>
std::vector<u8> plain()
{
    T v{};
    v.cmd = C;
    return bytes_of(v);
}

// This takes arguments, so the rows wrap it in a lambda without captures, which converts to a
// plain function pointer.
std::vector<u8> value(u32 cmd, u32 data)
{
    ethtool_cmd_value v{cmd, data};
    return bytes_of(v);
}

std::vector<u8> sset_legacy()
{
    ethtool_cmd c{};
    c.cmd = ETHTOOL_SSET;
    c.speed = 100;
    c.duplex = DUPLEX_FULL;
    c.autoneg = AUTONEG_DISABLE;
    return bytes_of(c);
}

std::vector<u8> regs()
{
    // The length equals the fake's 64-byte register dump, and the same number of bytes is added
    // for the data.
    ethtool_regs r{ETHTOOL_GREGS, 0, 64};
    return bytes_of(r, 64);
}

std::vector<u8> swol()
{
    ethtool_wolinfo w{};
    w.cmd = ETHTOOL_SWOL;
    // The wake mode has to differ from the state after a reset: a request equal to the current
    // state returns 0 without a driver call, and the notice the row expects would not come.
    w.wolopts = WAKE_MAGIC;
    return bytes_of(w);
}

std::vector<u8> eeprom(u32 cmd)
{
    // 16 bytes from offset 8 lie well inside the store, and the same record serves the read and
    // the write.
    ethtool_eeprom e{cmd, 0, 8, 16};
    return bytes_of(e, 16);
}

std::vector<u8> scoalesce()
{
    ethtool_coalesce c{};
    c.cmd = ETHTOOL_SCOALESCE;
    // The receive delay is one of the fields the fake declares as supported; a non-zero value in
    // an undeclared one is refused.
    c.rx_coalesce_usecs = 5;
    return bytes_of(c);
}

std::vector<u8> sring()
{
    ethtool_ringparam r{};
    r.cmd = ETHTOOL_SRINGPARAM;
    // Both sizes stay within the fake's maximum, which 2048 would exceed.
    r.rx_pending = 512;
    r.tx_pending = 512;
    return bytes_of(r);
}

std::vector<u8> schannels()
{
    ethtool_channels c{};
    c.cmd = ETHTOOL_SCHANNELS;
    // This has to differ from the current channel count, because equal counts return 0 without a
    // driver call and without a notice.
    c.combined_count = 6;
    return bytes_of(c);
}

std::vector<u8> test_rec()
{
    ethtool_test t{};
    t.cmd = ETHTOOL_TEST;
    // The fake has two self-test results, each a 64-bit number.
    return bytes_of(t, 2 * 8);
}

std::vector<u8> gstrings()
{
    // A count of 0 accepts whatever the set holds; room is added for the three names the fake has.
    ethtool_gstrings g{ETHTOOL_GSTRINGS, ETH_SS_STATS, 0};
    return bytes_of(g, 3 * ETH_GSTRING_LEN);
}

std::vector<u8> gstats()
{
    ethtool_stats s{};
    s.cmd = ETHTOOL_GSTATS;
    return bytes_of(s, 3 * 8);
}

std::vector<u8> gphystats()
{
    ethtool_stats s{};
    s.cmd = ETHTOOL_GPHYSTATS;
    return bytes_of(s, 8);
}

std::vector<u8> permaddr()
{
    // The caller offers room for 32 bytes, but only the 6 address bytes are written, so the record
    // ends after those.
    ethtool_perm_addr p{ETHTOOL_GPERMADDR, 32};
    return bytes_of(p, 6);
}

std::vector<u8> rxnfc(u32 cmd)
{
    ethtool_rxnfc r{};
    r.cmd = cmd;
    // These two commands read just the first 16 bytes when no RSS context is named. A longer
    // record would break the cut-short case: a cut at 16 bytes or later would succeed instead of
    // faulting.
    if (cmd == ETHTOOL_GRXFH || cmd == ETHTOOL_SRXFH) {
        std::vector<u8> b = bytes_of(r);
        b.resize(16);
        return b;
    }
    return bytes_of(r);
}

std::vector<u8> sset_info()
{
    ethtool_sset_info s{};
    s.cmd = ETHTOOL_GSSET_INFO;
    // Two sets are asked for, so two 32-bit sizes follow the header.
    s.sset_mask = (1ull << ETH_SS_STATS) | (1ull << ETH_SS_FEATURES);
    return bytes_of(s, 8);
}

std::vector<u8> rxfh_indir(u32 cmd)
{
    // The 128 zero entries send all traffic to ring 0, so the same record is a valid table for the
    // write.
    ethtool_rxfh_indir r{cmd, 128};
    std::vector<u8> b = bytes_of(r, 128 * 4);
    return b;
}

std::vector<u8> gfeatures()
{
    ethtool_features_get_req g{ETHTOOL_GFEATURES, 2};
    return bytes_of(g, 2 * sizeof(ethtool_get_features_block));
}

std::vector<u8> sfeatures()
{
    std::vector<u8> b(8 + 16);
    // The TSO bit is marked valid and its requested value is 0, which turns TSO off. The second
    // block is empty but has to be there, since a count of 1 is refused.
    u32 words[6] = {ETHTOOL_SFEATURES, 2, u32(NETIF_F_TSO), 0, 0, 0};
    std::memcpy(b.data(), words, sizeof(words));
    return b;
}

std::vector<u8> dump(u32 cmd)
{
    ethtool_dump d{cmd, 0, 0, 40};
    // Just the data command has the 40 bytes after its header; the other two end with the header.
    return bytes_of(d, cmd == ETHTOOL_GET_DUMP_DATA ? 40 : 0);
}

std::vector<u8> rxfh(u32 cmd)
{
    ethtool_rxfh r{};
    r.cmd = cmd;
    if (cmd == ETHTOOL_SRSSH) {
        // The table is left alone and no key is given, so the hash function is the one change
        // asked for. Without it the request would change nothing and be refused.
        r.indir_size = ETH_RXFH_INDIR_NO_CHANGE;
        r.hfunc = 2;
        return bytes_of(r);
    }
    // The reads name the exact sizes, so the reply carries the whole table and the key.
    r.indir_size = 128;
    r.key_size = 40;
    return bytes_of(r, 128 * 4 + 40);
}

std::vector<u8> tunable(u32 cmd, u32 id, u32 type, u32 len)
{
    ethtool_tunable t{cmd, id, type, len};
    // The declared length is also the number of value bytes after the header. It has to match the
    // type, as in 4 for a 32-bit value.
    return bytes_of(t, len);
}

std::vector<u8> per_queue(u32 sub)
{
    // Room for two records, one for each bit set in the mask.
    std::vector<u8> b(sizeof(ethtool_per_queue_op) + 2 * sizeof(ethtool_coalesce));
    auto* op = reinterpret_cast<ethtool_per_queue_op*>(b.data());
    op->cmd = ETHTOOL_PERQUEUE;
    op->sub_command = sub;
    op->queue_mask[0] = 0x5;  // queues 0 and 2
    return b;
}

std::vector<u8> link_settings(u32 cmd)
{
    // 48 bytes of base and three masks of 16 bytes. The count of 4 is right from the start, so no
    // size query comes first.
    std::vector<u8> b(96);
    ethtool_link_settings s{};
    s.cmd = cmd;
    s.link_mode_masks_nwords = 4;
    s.speed = 100;
    s.duplex = DUPLEX_FULL;
    std::memcpy(b.data(), &s, sizeof(s));
    return b;
}

std::vector<u8> sfec()
{
    // A real mode is needed here: an empty choice or the none mode is refused.
    ethtool_fecparam f{ETHTOOL_SFECPARAM, 0, ETHTOOL_FEC_RS, 0};
    return bytes_of(f);
}

std::vector<u8> reset_rec() { return value(ETHTOOL_RESET, 0x3); }

const std::vector<cmd_row>& rows()
{
    // The table is built on first use and then shared by the loops, which must not change it. The
    // per-queue row is open to anyone because its record carries a read as sub-command.
    static const std::vector<cmd_row> r = {
        {0x01, true, plain<0x01, ethtool_cmd>, 0, true, slot::get_link_ksettings, {}},
        {0x02, false, sset_legacy, 0, true, slot::set_link_ksettings, {3, 5}},
        {0x03, true, plain<0x03, ethtool_drvinfo>, 0, true, slot::get_drvinfo, {}},
        {0x04, false, regs, 0, true, slot::get_regs, {}},
        {0x05, false, plain<0x05, ethtool_wolinfo>, 0, true, slot::get_wol, {}},
        {0x06, false, swol, 0, true, slot::set_wol, {10}},
        {0x07, true, [] { return value(0x07, 0); }, 0, true, slot::get_msglevel, {}},
        {0x08, false, [] { return value(0x08, 0x3); }, 0, true, slot::set_msglevel, {8}},
        {0x09, false, [] { return std::vector<u8>{0x09, 0, 0, 0}; }, 0, true, slot::nway_reset, {}},
        {0x0a, true, [] { return value(0x0a, 0); }, 0, true, slot::get_link, {}},
        {0x0b, false, [] { return eeprom(0x0b); }, 0, true, slot::get_eeprom, {}},
        {0x0c, false, [] { return eeprom(0x0c); }, 0, true, slot::set_eeprom, {}},
        {0x0e, true, plain<0x0e, ethtool_coalesce>, 0, true, slot::get_coalesce, {}},
        {0x0f, false, scoalesce, 0, true, slot::set_coalesce, {21}},
        {0x10, true, plain<0x10, ethtool_ringparam>, 0, true, slot::get_ringparam, {}},
        {0x11, false, sring, 0, true, slot::set_ringparam, {17}},
        {0x12, true, plain<0x12, ethtool_pauseparam>, 0, true, slot::get_pauseparam, {}},
        {0x13, false, plain<0x13, ethtool_pauseparam>, 0, true, slot::set_pauseparam, {23}},
        {0x14, true, [] { return value(0x14, 0); }, 0, false, slot::begin, {}},
        {0x15, false, [] { return value(0x15, 1); }, 0, false, slot::begin, {}},
        {0x16, true, [] { return value(0x16, 0); }, 0, false, slot::begin, {}},
        {0x17, false, [] { return value(0x17, 1); }, 0, false, slot::begin, {}},
        {0x18, true, [] { return value(0x18, 0); }, 0, false, slot::begin, {}},
        {0x19, false, [] { return value(0x19, 1); }, 0, false, slot::begin, {}},
        {0x1a, false, test_rec, 0, true, slot::self_test, {}},
        {0x1b, true, gstrings, 0, true, slot::get_strings, {}},
        {0x1c, false, [] { return value(0x1c, 1); }, 0, true, slot::set_phys_id, {}},
        {0x1d, true, gstats, 0, true, slot::get_ethtool_stats, {}},
        {0x1e, true, [] { return value(0x1e, 0); }, 0, false, slot::begin, {}},
        {0x1f, false, [] { return value(0x1f, 1); }, 0, false, slot::begin, {}},
        {0x20, true, permaddr, 0, false, slot::begin, {}},
        {0x21, true, [] { return value(0x21, 0); }, -EOPNOTSUPP, false, slot::begin, {}},
        {0x22, false, [] { return value(0x22, 0); }, -EOPNOTSUPP, false, slot::begin, {}},
        {0x23, true, [] { return value(0x23, 0); }, 0, false, slot::begin, {}},
        {0x24, false, [] { return value(0x24, 1); }, 0, false, slot::begin, {}},
        {0x25, true, [] { return value(0x25, 0); }, 0, false, slot::begin, {}},
        {0x26, false, [] { return value(0x26, ETH_FLAG_TXVLAN); }, 0, false, slot::begin, {}},
        {0x27, true, [] { return value(0x27, 0); }, 0, true, slot::get_priv_flags, {}},
        {0x28, false, [] { return value(0x28, 1); }, 0, true, slot::set_priv_flags, {15}},
        {0x29, true, [] { return rxnfc(0x29); }, 0, true, slot::get_rxnfc, {}},
        {0x2a, false, [] { return rxnfc(0x2a); }, 0, true, slot::set_rxnfc, {}},
        {0x2b, true, [] { return value(0x2b, 0); }, 0, false, slot::begin, {}},
        {0x2c, false, [] { return value(0x2c, 1); }, 0, false, slot::begin, {}},
        {0x2d, true, [] { return rxnfc(0x2d); }, 0, true, slot::get_rxnfc, {}},
        {0x2e, true, [] { return rxnfc(0x2e); }, 0, true, slot::get_rxnfc, {}},
        {0x30, true, [] { return rxnfc(0x30); }, 0, true, slot::get_rxnfc, {}},
        {0x31, false, [] { return rxnfc(0x31); }, 0, true, slot::set_rxnfc, {}},
        {0x32, false, [] { return rxnfc(0x32); }, 0, true, slot::set_rxnfc, {}},
        {0x33, false, plain<0x33, ethtool_flash>, 0, false, slot::begin, {}},
        {0x34, false, reset_rec, 0, true, slot::reset, {}},
        {0x35, false, [] { return value(0x35, 0); }, -EOPNOTSUPP, false, slot::begin, {}},
        {0x36, false, [] { return value(0x36, 0); }, -EOPNOTSUPP, false, slot::begin, {}},
        {0x37, true, sset_info, 0, false, slot::begin, {}},
        {0x38, true, [] { return rxfh_indir(0x38); }, 0, true, slot::get_rxfh, {}},
        {0x39, false, [] { return rxfh_indir(0x39); }, 0, true, slot::set_rxfh, {}},
        {0x3a, true, gfeatures, 0, false, slot::begin, {}},
        {0x3b, false, sfeatures, 0, false, slot::begin, {}},
        {0x3c, true, plain<0x3c, ethtool_channels>, 0, true, slot::get_channels, {}},
        {0x3d, false, schannels, 0, true, slot::set_channels, {19}},
        {0x3e, false, [] { return dump(0x3e); }, 0, true, slot::set_dump, {}},
        {0x3f, false, [] { return dump(0x3f); }, 0, true, slot::get_dump_flag, {}},
        {0x40, false, [] { return dump(0x40); }, 0, true, slot::get_dump_data, {}},
        {0x41, true, plain<0x41, ethtool_ts_info>, 0, false, slot::begin, {}},
        {0x42, false, plain<0x42, ethtool_modinfo>, 0, true, slot::get_module_info, {}},
        {0x44, true, plain<0x44, ethtool_eee>, 0, true, slot::get_eee, {}},
        {0x45, false, plain<0x45, ethtool_eee>, 0, true, slot::set_eee, {25}},
        {0x46, true, [] { return rxfh(0x46); }, 0, true, slot::get_rxfh, {}},
        {0x47, false, [] { return rxfh(0x47); }, 0, true, slot::set_rxfh, {}},
        {0x48, true, [] { return tunable(0x48, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4); }, 0, true,
         slot::get_tunable, {}},
        {0x49, false, [] { return tunable(0x49, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4); }, 0, true,
         slot::set_tunable, {}},
        {0x4a, true, gphystats, 0, true, slot::get_ethtool_phy_stats, {}},
        {0x4b, true, [] { return per_queue(ETHTOOL_GCOALESCE); }, 0, true, slot::get_per_queue_coalesce, {}},
        {0x4c, true, [] { return link_settings(0x4c); }, 0, true, slot::get_link_ksettings, {}},
        {0x4d, false, [] { return link_settings(0x4d); }, 0, true, slot::set_link_ksettings, {3, 5}},
        {0x4e, true, [] { return tunable(0x4e, ETHTOOL_PHY_EDPD, ETHTOOL_TUNABLE_U16, 2); }, 0, true,
         slot::get_phy_tunable, {}},
        {0x4f, false, [] { return tunable(0x4f, ETHTOOL_PHY_EDPD, ETHTOOL_TUNABLE_U16, 2); }, 0, true,
         slot::set_phy_tunable, {}},
        {0x50, true, plain<0x50, ethtool_fecparam>, 0, true, slot::get_fecparam, {}},
        {0x51, false, sfec, 0, true, slot::set_fecparam, {}},
        {0x52, false, [] { return value(0x52, 0); }, -EOPNOTSUPP, false, slot::begin, {}},
    };
    return r;
}

// The per-queue command's rights follow its sub-command.
TEST_F(EthTest, every_command_honours_rights_slots_presence_and_begin)
{
    // The socket is opened before the loop and used for all rows, so each round has to read it
    // empty or its notices would be counted in the next one.
    int mon = genl_socket(true);
    for (const cmd_row& r : rows()) {
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << r.cmd);
        // With the capability: the expected result and notifications.
        reset();
        // The record is built anew for every run, because ethtool_bytes() writes the reply over
        // it.
        std::vector<u8> rec = r.record();
        netdev_features_t before = dev->features;
        EXPECT_EQ(ethtool_bytes(&rec), r.result);
        // A row that is expected to fail must not announce anything.
        std::vector<int> want = r.result == 0 ? r.ntf : std::vector<int>{};
        EXPECT_EQ(ntf_calls(), want);
        // The messages this family serves reach "monitor"; each asks the
        // driver again, inside its own begin/complete.
        std::vector<int> sent;
        int served_msgs = 0;
        for (int n : want) {
            // A notice outside this list is still expected from ntf_calls(), but it neither
            // reaches the socket nor adds a begin.
            if (n == ETHTOOL_MSG_LINKINFO_NTF || n == ETHTOOL_MSG_LINKMODES_NTF || n == ETHTOOL_MSG_DEBUG_NTF ||
                n == ETHTOOL_MSG_WOL_NTF || n == ETHTOOL_MSG_PRIVFLAGS_NTF || n == ETHTOOL_MSG_EEE_NTF ||
                n == ETHTOOL_MSG_RINGS_NTF || n == ETHTOOL_MSG_CHANNELS_NTF || n == ETHTOOL_MSG_COALESCE_NTF ||
                n == ETHTOOL_MSG_PAUSE_NTF || n == ETHTOOL_MSG_FEC_NTF || n == ETHTOOL_MSG_MM_NTF) {
                served_msgs++;
                sent.push_back(n);
            }
        }
        // Any change of the active features is announced after the command,
        // inside its own begin/complete too.
        if (dev->features != before) {
            served_msgs++;
            sent.push_back(ETHTOOL_MSG_FEATURES_NTF);
        }
        EXPECT_EQ(notifications(mon), sent);
        // One begin belongs to the command and one to each message sent; a command with two served
        // notices expects 1 + 2 = 3.
        EXPECT_EQ(fake().begins, 1 + served_msgs);
        EXPECT_EQ(fake().completes, fake().begins);
        // Without it: the same for commands open to anyone, else -EPERM
        // before the driver is asked.
        {
            // The caller keeps the root ids but has an empty capability set, so the result depends
            // on the capability and not on the user id. The block ends the role before the next
            // part.
            as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
            reset();
            rec = r.record();
            EXPECT_EQ(ethtool_bytes(&rec), r.anyone ? r.result : -EPERM);
            EXPECT_EQ(fake().begins, r.anyone ? 1 : 0);
        }
        // Empties the socket, so that the check further down sees just what its own command sends.
        notifications(mon);
        // Without the slot: -EOPNOTSUPP, still inside begin/complete.
        if (r.has_slot) {
            reset();
            // The removal has to follow reset(), which gives the fake its full set of slots for
            // each round.
            fake().remove(r.needs);
            rec = r.record();
            EXPECT_EQ(ethtool_bytes(&rec), -EOPNOTSUPP);
            EXPECT_EQ(fake().completes, 1);
            EXPECT_EQ(ntf_calls(), std::vector<int>{});
            EXPECT_EQ(notifications(mon), std::vector<int>{});
        }
        // A failing begin ends the command: no other slot, no complete.
        reset();
        fake().fail[slot::begin] = -EBUSY;
        rec = r.record();
        EXPECT_EQ(ethtool_bytes(&rec), -EBUSY);
        // The list holds nothing but "begin": a begin that failed is not paired with a complete.
        EXPECT_EQ(fake().calls, std::vector<std::string>{"begin"});
        EXPECT_EQ(fake().completes, 0);
        // No such device: -ENODEV, with or without the capability.
        rec = r.record();
        put_bytes(REC, rec.data(), rec.size());
        EXPECT_EQ(ethtool_at(REC, "nosuch0"), -ENODEV);
        {
            as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
            // The lookup also comes before the rights check, so a caller without the capability
            // gets -ENODEV and not -EPERM.
            EXPECT_EQ(ethtool_at(REC, "nosuch0"), -ENODEV);
        }
    }
}

TEST_F(EthTest, an_absent_device_refuses_after_the_rights_check)
{
    // A detached device is still registered under its name, so the lookup succeeds and the
    // presence check is what refuses the command.
    netif_device_detach(dev);
    for (const cmd_row& r : rows()) {
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << r.cmd);
        reset();
        std::vector<u8> rec = r.record();
        EXPECT_EQ(ethtool_bytes(&rec), -ENODEV);
        // The role lasts to the end of this round, so the next reset() runs with full rights
        // again.
        as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        // Here the rights come first: a privileged command gives -EPERM and never gets as far as
        // the presence check.
        EXPECT_EQ(ethtool_bytes(&rec), r.anyone ? -ENODEV : -EPERM);
        // This covers both calls of the round, since there is no reset between them.
        EXPECT_EQ(fake().begins, 0);
    }
    netif_device_attach(dev);
}

TEST_F(EthTest, per_queue_rights_follow_the_sub_command)
{
    as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
    std::vector<u8> rec = per_queue(ETHTOOL_GCOALESCE);
    EXPECT_EQ(ethtool_bytes(&rec), 0);
    rec = per_queue(ETHTOOL_SCOALESCE);
    EXPECT_EQ(ethtool_bytes(&rec), -EPERM);
    // The one begin belongs to the read; the write was refused before the driver was asked.
    EXPECT_EQ(fake().begins, 1);
}

// A record that ends before an unmapped page at any offset gives -EFAULT.
TEST_F(EthTest, every_command_fails_with_efault_when_its_record_is_cut_short)
{
    for (const cmd_row& r : rows()) {
        // A row that fails even with a complete record could not show -EFAULT, so it is left out.
        if (r.result != 0 || r.cmd == 0x1c)
            continue;
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << r.cmd);
        std::vector<u8> rec = r.record();
        // k stays below the full size because the whole record would succeed. An 8-byte record is
        // tried with 0 to 7 bytes, and trailing data counts too, so faults while the reply is
        // written are covered as well.
        for (size_t k = 0; k < rec.size(); k++) {
            // A command may reach the driver before the copy that faults, so each length starts
            // from a fresh state.
            reset();
            // The record is placed so that its first k bytes end right at the hole; byte k is the
            // first one that cannot be reached. With k = 0 there is nothing to store and the
            // address is the hole itself.
            unsigned long at = HOLE - k;
            if (k)
                put_bytes(at, rec.data(), k);
            EXPECT_EQ(ethtool_at(at), -EFAULT) << "with " << k << " bytes mapped";
        }
    }
}

TEST_F(EthTest, the_socket_ioctl_reaches_the_ethtool_entry)
{
    put(REC, ethtool_cmd_value{ETHTOOL_GLINK, 0});
    ifreq ifr;
    // Zeroing first and copying at most size - 1 characters keeps the name terminated.
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, dev->name, sizeof(ifr.ifr_name) - 1);
    ifr.ifr_data = reinterpret_cast<void __user*>(REC);
    bool copyout = false;
    EXPECT_EQ(dev_ioctl(netns(), SIOCETHTOOL, &ifr, nullptr, &copyout), 0);
    // The answer is in the user's record that ifr_data points to, not in the ifreq, so it is read
    // back from REC.
    ethtool_cmd_value v = get<ethtool_cmd_value>(REC);
    EXPECT_EQ(v.cmd, u32(ETHTOOL_GLINK));
    EXPECT_EQ(v.data, 1u);
}

}  // namespace
}  // namespace ethtest
