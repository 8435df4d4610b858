// The fake ethtool driver's slots.
#include "fake_driver.h"

#include <cstring>

#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>

namespace ethtest {

namespace {

// Implements the driver half of the ethtool operation table for tests. fill() points each table
// entry at a function here, and those functions read or change the single fake_state record of the
// driver that fake() returns. Before doing its work a function goes through enter(), which logs
// the call by name and looks up a planned failure; set_per_queue_coalesce does both steps itself.
// A test calls reset_fake() first, then adjusts state, failures or removed slots, runs the code
// under test and checks the state and the log.
fake_driver* the_fake;

// Looks the state up through fake() on each use, so the first access from a slot or a test also
// creates the driver.
fake_state& S() { return fake().st; }

// Writes the names back to back in fixed cells of ETH_GSTRING_LEN bytes, so data must have room
// for names.size() cells. A name that fills its cell or is longer is cut there and has no
// terminating zero.
void put_names(const std::vector<std::string>& names, u8* data)
{
    for (const std::string& n : names) {
        // Clearing the whole cell first pads short names with zeros, so no old buffer bytes end up
        // behind the name.
        std::memset(data, 0, ETH_GSTRING_LEN);
        std::memcpy(data, n.data(), std::min<size_t>(n.size(), ETH_GSTRING_LEN));
        data += ETH_GSTRING_LEN;
    }
}

// Logs the call and leaves the calling function with the planned error if there is one. It must
// come first in a slot, so that a failing call changes neither the state nor the caller's record.
// It contains a return, so it fits only functions that return int errors.
#define ENTER(s)                            \
    do {                                    \
        if (int e_ = fake().enter(slot::s)) \
            return e_;                      \
    } while (0)
// For slots that have no error to return: the call is logged, and an error planned for the slot
// has no effect.
#define ENTER_VOID(s) fake().enter(slot::s)

void f_get_drvinfo(net_device*, ethtool_drvinfo* info)
{
    ENTER_VOID(get_drvinfo);
    strscpy(info->driver, "fake-eth", sizeof(info->driver));
    strscpy(info->bus_info, "fake:0", sizeof(info->bus_info));
    strscpy(info->fw_version, "fw 1.2", sizeof(info->fw_version));
}
int f_get_regs_len(net_device*)
{
    ENTER(get_regs_len);
    // The length comes from the same vector that get_regs copies, so a test that resizes regs
    // changes both together.
    return int(S().regs.size());
}
void f_get_regs(net_device*, ethtool_regs* regs, void* buf)
{
    ENTER_VOID(get_regs);
    regs->version = 7;
    // Copies the full register vector, 64 bytes by default, whatever length the caller put in
    // regs. The buffer must be sized from get_regs_len.
    std::memcpy(buf, S().regs.data(), S().regs.size());
}
void f_get_wol(net_device*, ethtool_wolinfo* wol)
{
    ENTER_VOID(get_wol);
    // The structure copy below overwrites the whole record, including the command number the
    // caller filled in, so that number is kept aside and put back. The other getters with a cmd
    // variable do the same.
    u32 cmd = wol->cmd;
    *wol = S().wol;
    wol->cmd = cmd;
}
int f_set_wol(net_device*, ethtool_wolinfo* wol)
{
    ENTER(set_wol);
    // Only the options and the password are taken over. The supported modes a test has put in the
    // state survive a set.
    S().wol.wolopts = wol->wolopts;
    std::memcpy(S().wol.sopass, wol->sopass, sizeof(wol->sopass));
    return 0;
}
u32 f_get_msglevel(net_device*)
{
    ENTER_VOID(get_msglevel);
    return S().msglevel;
}
void f_set_msglevel(net_device*, u32 v)
{
    ENTER_VOID(set_msglevel);
    S().msglevel = v;
}
int f_nway_reset(net_device*)
{
    ENTER(nway_reset);
    return 0;
}
u32 f_get_link(net_device*)
{
    ENTER_VOID(get_link);
    return S().link;
}
int f_get_link_ext_state(net_device*, ethtool_link_ext_state_info* info)
{
    ENTER(get_link_ext_state);
    // Without a prepared state the answer is -ENODATA, which is the default because has_ext_state
    // starts as false.
    if (!S().has_ext_state)
        return -ENODATA;
    *info = S().ext_state;
    return 0;
}
void f_get_link_ext_stats(net_device*, ethtool_link_ext_stats* stats)
{
    ENTER_VOID(get_link_ext_stats);
    // All ones means that the driver has no such counter. The caller's field is then left
    // untouched, so whatever the caller preset there stays visible.
    if (S().link_down_events != ~0ull)
        stats->link_down_events = S().link_down_events;
}
int f_get_eeprom_len(net_device*)
{
    ENTER(get_eeprom_len);
    return int(S().eeprom.size());
}
int f_get_eeprom(net_device*, ethtool_eeprom* ee, u8* data)
{
    ENTER(get_eeprom);
    // The length is logged before the cap below shortens it, so a test sees what was asked for and
    // not what was delivered. A call that fails in ENTER is not logged here.
    S().eeprom_reads.push_back(ee->len);
    // The read being served is already in the list, so the count starts at 1. With
    // eeprom_zero_read = 2 the first read works normally and the second reports success with a
    // length of 0.
    if (S().eeprom_zero_read && int(S().eeprom_reads.size()) == S().eeprom_zero_read) {
        ee->len = 0;
        return 0;
    }
    // Produces short reads: with a cap of 16, a request for 100 bytes comes back with len 16, and
    // the caller has to ask again for the rest. A cap of 0 switches this off.
    if (S().eeprom_read_cap && ee->len > S().eeprom_read_cap)
        ee->len = S().eeprom_read_cap;
    // Offset and length are used as they come, so the caller must keep offset + len within the
    // EEPROM vector, 512 bytes by default.
    std::memcpy(data, S().eeprom.data() + ee->offset, ee->len);
    return 0;
}
int f_set_eeprom(net_device*, ethtool_eeprom* ee, u8* data)
{
    ENTER(set_eeprom);
    std::memcpy(S().eeprom.data() + ee->offset, data, ee->len);
    return 0;
}
int f_get_coalesce(net_device*, ethtool_coalesce* ec, kernel_ethtool_coalesce* kec, netlink_ext_ack*)
{
    ENTER(get_coalesce);
    u32 cmd = ec->cmd;
    *ec = S().coalesce;
    ec->cmd = cmd;
    *kec = S().kcoalesce;
    return 0;
}
int f_set_coalesce(net_device*, ethtool_coalesce* ec, kernel_ethtool_coalesce* kec, netlink_ext_ack*)
{
    ENTER(set_coalesce);
    // Has to be worked out before the new record is stored, since afterwards old and new mode
    // would compare equal.
    bool mode_changed = ec->use_adaptive_rx_coalesce != S().coalesce.use_adaptive_rx_coalesce;
    S().coalesce = *ec;
    S().kcoalesce = *kec;
    // Runs after the store so that it overrides the value just set. If the caller switches
    // adaptive mode on and asks for 50 microseconds in one call, the state ends up with 0.
    if (S().coalesce_mode_resets && mode_changed)
        S().coalesce.rx_coalesce_usecs = 0;
    return 0;
}
void f_get_ringparam(net_device*, ethtool_ringparam* r, kernel_ethtool_ringparam* kr, netlink_ext_ack*)
{
    ENTER_VOID(get_ringparam);
    u32 cmd = r->cmd;
    *r = S().ring;
    r->cmd = cmd;
    *kr = S().kring;
}
int f_set_ringparam(net_device*, ethtool_ringparam* r, kernel_ethtool_ringparam* kr, netlink_ext_ack*)
{
    ENTER(set_ringparam);
    // The complete request is kept apart from the ring state, so a test can also check fields that
    // the driver does not apply.
    S().last_ring = *r;
    S().last_kring = *kr;
    // The four pending counts are copied one by one, which leaves the maximum sizes in the state
    // as the test set them.
    S().ring.rx_pending = r->rx_pending;
    S().ring.rx_mini_pending = r->rx_mini_pending;
    S().ring.rx_jumbo_pending = r->rx_jumbo_pending;
    S().ring.tx_pending = r->tx_pending;
    S().kring = *kr;
    return 0;
}
void f_get_pauseparam(net_device*, ethtool_pauseparam* p)
{
    ENTER_VOID(get_pauseparam);
    u32 cmd = p->cmd;
    *p = S().pause;
    p->cmd = cmd;
}
int f_set_pauseparam(net_device*, ethtool_pauseparam* p)
{
    ENTER(set_pauseparam);
    // The caller's command number is stored along with the rest. That does no harm, as
    // get_pauseparam replaces it with the number of its own caller.
    S().pause = *p;
    return 0;
}
void f_self_test(net_device*, ethtool_test* t, u64* data)
{
    ENTER_VOID(self_test);
    // Gives each result a distinct value that depends on its position: two tests yield 100 and
    // 101. The caller chooses len, and data must hold that many values.
    for (u32 i = 0; i < t->len; i++)
        data[i] = i + 100;
    // Set by OR, so the flags the caller passed in are kept. Every run that gets here reports a
    // failed test.
    t->flags |= ETH_TEST_FL_FAILED;
}
void f_get_strings(net_device*, u32 set, u8* data)
{
    ENTER_VOID(get_strings);
    // The sets handled here are the same as in get_sset_count, which gives the number of cells the
    // buffer needs. For another set nothing is written.
    switch (set) {
    case ETH_SS_TEST: put_names(S().test_names, data); break;
    case ETH_SS_STATS: put_names(S().stats_names, data); break;
    case ETH_SS_PRIV_FLAGS: put_names(S().priv_names, data); break;
    case ETH_SS_PHY_STATS: put_names(S().phy_stats_names, data); break;
    default: break;
    }
}
int f_set_phys_id(net_device*, ethtool_phys_id_state state)
{
    ENTER(set_phys_id);
    // Goes to false at the first call made without the lock and stays there until the state is
    // reset, so one check at the end of a test covers the whole blink sequence.
    if (!rtnl_is_locked())
        S().rtnl_held_in_phys_id = false;
    // The time is stored with each state, so a test can check the intervals between calls as well
    // as their order.
    S().phys_id_calls.push_back({u32(state), jiffies});
    // Only the ACTIVE call gives the configured answer; the later state changes succeed unless a
    // failure is planned for the slot.
    return state == ETHTOOL_ID_ACTIVE ? S().phys_id_answer : 0;
}
void f_get_ethtool_stats(net_device*, ethtool_stats*, u64* data)
{
    ENTER_VOID(get_ethtool_stats);
    // Writes as many values as stats holds, while get_sset_count reports the size of stats_names.
    // A test that changes one vector must change the other to match, or the caller's buffer size
    // will not fit.
    for (size_t i = 0; i < S().stats.size(); i++)
        data[i] = S().stats[i];
}
int f_begin(net_device*)
{
    ENTER(begin);
    // Counted after ENTER, so a begin that fails is in the call log but not in begins. This lets a
    // test compare begins with completes directly.
    fake().begins++;
    return 0;
}
void f_complete(net_device*)
{
    ENTER_VOID(complete);
    fake().completes++;
}
u32 f_get_priv_flags(net_device*)
{
    ENTER_VOID(get_priv_flags);
    return S().priv_flags;
}
int f_set_priv_flags(net_device*, u32 flags)
{
    ENTER(set_priv_flags);
    S().priv_flags = flags;
    return 0;
}
int f_get_sset_count(net_device*, int set)
{
    ENTER(get_sset_count);
    switch (set) {
    case ETH_SS_TEST: return int(S().test_names.size());
    case ETH_SS_STATS: return int(S().stats_names.size());
    case ETH_SS_PRIV_FLAGS: return int(S().priv_names.size());
    case ETH_SS_PHY_STATS: return int(S().phy_stats_names.size());
    // The negative value tells the caller that the set does not exist, which differs from a known
    // set that has 0 entries.
    default: return -EOPNOTSUPP;
    }
}
int f_get_rxnfc(net_device*, ethtool_rxnfc* info, u32* locs)
{
    ENTER(get_rxnfc);
    switch (info->cmd) {
    case ETHTOOL_GRXRINGS: info->data = S().rx_rings; return 0;
    case ETHTOOL_GRXCLSRLCNT: info->rule_cnt = u32(S().rules.size()); return 0;
    case ETHTOOL_GRXCLSRLALL:
        // On entry rule_cnt is the room in locs, on return the number of rules written. With 3
        // rules and room for 2 the call fails before anything is written.
        if (info->rule_cnt < S().rules.size())
            return -EMSGSIZE;
        for (size_t i = 0; i < S().rules.size(); i++)
            locs[i] = S().rules[i].location;
        info->rule_cnt = u32(S().rules.size());
        return 0;
    case ETHTOOL_GRXCLSRULE:
        // Searches by location and fills in only the flow type and the cookie; the other fields of
        // fs stay as the caller sent them.
        for (const fake_rule& r : S().rules) {
            if (r.location == info->fs.location) {
                info->fs.flow_type = r.flow_type;
                info->fs.ring_cookie = r.ring_cookie;
                return 0;
            }
        }
        return -ENOENT;
    case ETHTOOL_GRXFH: info->data = 0xf0; return 0;
    default: return -EOPNOTSUPP;
    }
}
int f_set_rxnfc(net_device*, ethtool_rxnfc* info)
{
    ENTER(set_rxnfc);
    if (info->cmd == ETHTOOL_SRXCLSRLINS) {
        // The driver picks the location itself and overwrites the requested one, so the caller can
        // see that the answer came back. It is computed before the rule is added: the first rule
        // gets 900, the second 901.
        info->fs.location = 900 + u32(S().rules.size());
        S().rules.push_back({info->fs.location, info->fs.flow_type, info->fs.ring_cookie});
    }
    return 0;
}
int f_flash_device(net_device*, ethtool_flash*)
{
    ENTER(flash_device);
    return 0;
}
int f_reset(net_device*, u32* flags)
{
    ENTER(reset);
    *flags = S().reset_flags_left;
    return 0;
}
u32 f_get_rxfh_key_size(net_device*)
{
    ENTER_VOID(get_rxfh_key_size);
    return u32(S().key.size());
}
u32 f_get_rxfh_indir_size(net_device*)
{
    ENTER_VOID(get_rxfh_indir_size);
    return u32(S().indir.size());
}
int f_get_rxfh(net_device*, u32* indir, u8* key, u8* hfunc)
{
    ENTER(get_rxfh);
    // Each output is optional, and a null pointer means the caller does not want that part. The
    // table holds u32 entries, hence the 4 bytes per entry.
    if (indir)
        std::memcpy(indir, S().indir.data(), S().indir.size() * 4);
    if (key)
        std::memcpy(key, S().key.data(), S().key.size());
    if (hfunc)
        *hfunc = S().hfunc;
    return 0;
}
int f_set_rxfh(net_device*, const u32* indir, const u8* key, const u8 hfunc)
{
    ENTER(set_rxfh);
    if (indir)
        std::memcpy(S().indir.data(), indir, S().indir.size() * 4);
    if (key)
        std::memcpy(S().key.data(), key, S().key.size());
    // A hash function of 0 means no change, just as a null table or key does. The vectors keep
    // their sizes, so the caller must pass as many entries as the size slots report.
    if (hfunc)
        S().hfunc = hfunc;
    return 0;
}
int f_get_rxfh_context(net_device* dev, u32* indir, u8* key, u8* hfunc, u32)
{
    ENTER(get_rxfh_context);
    // Passes through the plain slot, so one call logs both get_rxfh_context and get_rxfh, and a
    // failure planned for get_rxfh shows up here too. The context number is ignored.
    return f_get_rxfh(dev, indir, key, hfunc);
}
int f_set_rxfh_context(net_device*, const u32*, const u8*, const u8, u32* ctx, bool)
{
    ENTER(set_rxfh_context);
    // This value asks for a new context, and the answer is always number 5. Any other number is
    // accepted unchanged, and nothing is stored.
    if (*ctx == ETH_RXFH_INDIR_NO_CHANGE)
        *ctx = 5;
    return 0;
}
void f_get_channels(net_device*, ethtool_channels* ch)
{
    ENTER_VOID(get_channels);
    u32 cmd = ch->cmd;
    *ch = S().channels;
    ch->cmd = cmd;
}
int f_set_channels(net_device*, ethtool_channels* ch)
{
    ENTER(set_channels);
    // Only the current counts are taken; the maximum counts in the state stay as the test prepared
    // them.
    S().channels.rx_count = ch->rx_count;
    S().channels.tx_count = ch->tx_count;
    S().channels.combined_count = ch->combined_count;
    S().channels.other_count = ch->other_count;
    return 0;
}
int f_get_dump_flag(net_device*, ethtool_dump* d)
{
    ENTER(get_dump_flag);
    d->flag = S().dump_flag;
    // Tells the caller how large a buffer get_dump_data will fill, 40 bytes by default. That
    // function copies the whole dump without looking at d->len.
    d->len = u32(S().dump.size());
    d->version = 3;
    return 0;
}
int f_get_dump_data(net_device*, ethtool_dump* d, void* buf)
{
    ENTER(get_dump_data);
    std::memcpy(buf, S().dump.data(), S().dump.size());
    return 0;
}
int f_set_dump(net_device*, ethtool_dump* d)
{
    ENTER(set_dump);
    S().dump_flag = d->flag;
    return 0;
}
int f_get_ts_info(net_device*, ethtool_ts_info* info)
{
    ENTER(get_ts_info);
    u32 cmd = info->cmd;
    *info = S().ts;
    info->cmd = cmd;
    return 0;
}
int f_get_module_info(net_device*, ethtool_modinfo* m)
{
    ENTER(get_module_info);
    *m = S().modinfo;
    return 0;
}
int f_get_module_eeprom(net_device* dev, ethtool_eeprom* ee, u8* data)
{
    ENTER(get_module_eeprom);
    // Serves module reads from the same bytes as get_eeprom, but without the read cap, the zero
    // read or the log of lengths.
    std::memcpy(data, S().eeprom.data() + ee->offset, ee->len);
    return 0;
}
int f_get_eee(net_device*, ethtool_eee* e)
{
    ENTER(get_eee);
    u32 cmd = e->cmd;
    *e = S().eee;
    e->cmd = cmd;
    return 0;
}
int f_set_eee(net_device*, ethtool_eee* e)
{
    ENTER(set_eee);
    S().eee = *e;
    return 0;
}
int f_get_tunable(net_device*, const ethtool_tunable*, void* data)
{
    ENTER(get_tunable);
    // The tunable is one u32 whatever id is asked for, so the caller's buffer must hold 4 bytes.
    // The PHY variant further down works the same way with a 2-byte value.
    std::memcpy(data, &S().tunable, 4);
    return 0;
}
int f_set_tunable(net_device*, const ethtool_tunable*, const void* data)
{
    ENTER(set_tunable);
    std::memcpy(&S().tunable, data, 4);
    return 0;
}
int f_get_per_queue_coalesce(net_device*, u32 q, ethtool_coalesce* ec)
{
    ENTER(get_per_queue_coalesce);
    u32 cmd = ec->cmd;
    *ec = S().queue_coalesce[q];
    ec->cmd = cmd;
    return 0;
}
int f_set_per_queue_coalesce(net_device*, u32 q, ethtool_coalesce* ec)
{
    // Does the work of ENTER by hand, because the log entry carries the queue number, as in
    // "set_per_queue_coalesce 2", and the failure can depend on the queue.
    fake().calls.push_back("set_per_queue_coalesce " + std::to_string(q));
    auto it = fake().fail.find(slot::set_per_queue_coalesce);
    // The failure may name one queue: fail[...] = -(1000 + queue) fails only that queue.
    if (it != fake().fail.end()) {
        int f = it->second;
        // A value above -1000 is an ordinary error and hits every queue. With -1002 the sum -f -
        // 1000 gives 2, so queue 2 gets -EIO while the other queues go on to the store below.
        if (f > -1000 || u32(-f - 1000) == q)
            return f > -1000 ? f : -EIO;
    }
    S().queue_coalesce[q] = *ec;
    return 0;
}
int f_get_link_ksettings(net_device*, ethtool_link_ksettings* ks)
{
    ENTER(get_link_ksettings);
    *ks = S().ks;
    return 0;
}
int f_set_link_ksettings(net_device*, const ethtool_link_ksettings* ks)
{
    ENTER(set_link_ksettings);
    S().ks = *ks;
    return 0;
}
int f_get_fecparam(net_device*, ethtool_fecparam* f)
{
    ENTER(get_fecparam);
    u32 cmd = f->cmd;
    *f = S().fec;
    f->cmd = cmd;
    return 0;
}
int f_set_fecparam(net_device*, ethtool_fecparam* f)
{
    ENTER(set_fecparam);
    S().fec = *f;
    return 0;
}
void f_get_ethtool_phy_stats(net_device*, ethtool_stats*, u64* data)
{
    ENTER_VOID(get_ethtool_phy_stats);
    // One fixed value, matching the single PHY statistics name in the default state.
    data[0] = 77;
}
int f_get_phy_tunable(net_device*, const ethtool_tunable*, void* data)
{
    ENTER(get_phy_tunable);
    std::memcpy(data, &S().phy_tunable, 2);
    return 0;
}
int f_set_phy_tunable(net_device*, const ethtool_tunable*, const void* data)
{
    ENTER(set_phy_tunable);
    std::memcpy(&S().phy_tunable, data, 2);
    return 0;
}

// Indexed by the number of the slot, so the order must be exactly that of the enum in the header.
// A new slot needs its name at the same position in both.
constexpr const char* slot_names[] = {
    "get_drvinfo", "get_regs_len", "get_regs", "get_wol", "set_wol", "get_msglevel", "set_msglevel", "nway_reset",
    "get_link", "get_link_ext_state", "get_link_ext_stats", "get_eeprom_len", "get_eeprom", "set_eeprom",
    "get_coalesce", "set_coalesce", "get_ringparam", "set_ringparam", "get_pauseparam", "set_pauseparam",
    "self_test", "get_strings", "set_phys_id", "get_ethtool_stats", "begin", "complete", "get_priv_flags",
    "set_priv_flags", "get_sset_count", "get_rxnfc", "set_rxnfc", "flash_device", "reset", "get_rxfh_key_size",
    "get_rxfh_indir_size", "get_rxfh", "set_rxfh", "get_rxfh_context", "set_rxfh_context", "get_channels",
    "set_channels", "get_dump_flag", "get_dump_data", "set_dump", "get_ts_info", "get_module_info",
    "get_module_eeprom", "get_eee", "set_eee", "get_tunable", "set_tunable", "get_per_queue_coalesce",
    "set_per_queue_coalesce", "get_link_ksettings", "set_link_ksettings", "get_fecparam", "set_fecparam",
    "get_ethtool_phy_stats", "get_phy_tunable", "set_phy_tunable",
};

}  // namespace

const char* slot_name(slot s) { return slot_names[int(s)]; }

int fake_driver::enter(slot s)
{
    // Logged before the failure lookup, so failing calls appear in the log as well.
    calls.push_back(slot_name(s));
    auto it = fail.find(s);
    return it == fail.end() ? 0 : it->second;
}

// Rebuilds the table from empty, which brings back slots that remove() cleared. State, planned
// failures and the call log are not touched.
void fake_driver::fill()
{
    ops = {};
    ops.supported_coalesce_params = ETHTOOL_COALESCE_RX_USECS | ETHTOOL_COALESCE_TX_USECS;
    ops.get_drvinfo = f_get_drvinfo;
    ops.get_regs_len = f_get_regs_len;
    ops.get_regs = f_get_regs;
    ops.get_wol = f_get_wol;
    ops.set_wol = f_set_wol;
    ops.get_msglevel = f_get_msglevel;
    ops.set_msglevel = f_set_msglevel;
    ops.nway_reset = f_nway_reset;
    ops.get_link = f_get_link;
    ops.get_link_ext_state = f_get_link_ext_state;
    ops.get_link_ext_stats = f_get_link_ext_stats;
    ops.get_eeprom_len = f_get_eeprom_len;
    ops.get_eeprom = f_get_eeprom;
    ops.set_eeprom = f_set_eeprom;
    ops.get_coalesce = f_get_coalesce;
    ops.set_coalesce = f_set_coalesce;
    ops.get_ringparam = f_get_ringparam;
    ops.set_ringparam = f_set_ringparam;
    ops.get_pauseparam = f_get_pauseparam;
    ops.set_pauseparam = f_set_pauseparam;
    ops.self_test = f_self_test;
    ops.get_strings = f_get_strings;
    ops.set_phys_id = f_set_phys_id;
    ops.get_ethtool_stats = f_get_ethtool_stats;
    ops.begin = f_begin;
    ops.complete = f_complete;
    ops.get_priv_flags = f_get_priv_flags;
    ops.set_priv_flags = f_set_priv_flags;
    ops.get_sset_count = f_get_sset_count;
    ops.get_rxnfc = f_get_rxnfc;
    ops.set_rxnfc = f_set_rxnfc;
    ops.flash_device = f_flash_device;
    ops.reset = f_reset;
    ops.get_rxfh_key_size = f_get_rxfh_key_size;
    ops.get_rxfh_indir_size = f_get_rxfh_indir_size;
    ops.get_rxfh = f_get_rxfh;
    ops.set_rxfh = f_set_rxfh;
    ops.get_rxfh_context = f_get_rxfh_context;
    ops.set_rxfh_context = f_set_rxfh_context;
    ops.get_channels = f_get_channels;
    ops.set_channels = f_set_channels;
    ops.get_dump_flag = f_get_dump_flag;
    ops.get_dump_data = f_get_dump_data;
    ops.set_dump = f_set_dump;
    ops.get_ts_info = f_get_ts_info;
    ops.get_module_info = f_get_module_info;
    ops.get_module_eeprom = f_get_module_eeprom;
    ops.get_eee = f_get_eee;
    ops.set_eee = f_set_eee;
    ops.get_tunable = f_get_tunable;
    ops.set_tunable = f_set_tunable;
    ops.get_per_queue_coalesce = f_get_per_queue_coalesce;
    ops.set_per_queue_coalesce = f_set_per_queue_coalesce;
    ops.get_link_ksettings = f_get_link_ksettings;
    ops.set_link_ksettings = f_set_link_ksettings;
    ops.get_fecparam = f_get_fecparam;
    ops.set_fecparam = f_set_fecparam;
    ops.get_ethtool_phy_stats = f_get_ethtool_phy_stats;
    ops.get_phy_tunable = f_get_phy_tunable;
    ops.set_phy_tunable = f_set_phy_tunable;
}

void fake_driver::remove(slot s)
{
    // Each slot is one pointer of the table; the order of the enum is not
    // the table's, so the slots are cleared by name.
    switch (s) {
// Builds one case per slot from a single name, which works because enum values and table members
// are spelled alike.
#define CASE(n) \
    case slot::n: ops.n = nullptr; break;
        CASE(get_drvinfo) CASE(get_regs_len) CASE(get_regs) CASE(get_wol) CASE(set_wol) CASE(get_msglevel)
        CASE(set_msglevel) CASE(nway_reset) CASE(get_link) CASE(get_link_ext_state) CASE(get_link_ext_stats)
        CASE(get_eeprom_len) CASE(get_eeprom) CASE(set_eeprom) CASE(get_coalesce) CASE(set_coalesce)
        CASE(get_ringparam) CASE(set_ringparam) CASE(get_pauseparam) CASE(set_pauseparam) CASE(self_test)
        CASE(get_strings) CASE(set_phys_id) CASE(get_ethtool_stats) CASE(begin) CASE(complete)
        CASE(get_priv_flags) CASE(set_priv_flags) CASE(get_sset_count) CASE(get_rxnfc) CASE(set_rxnfc)
        CASE(flash_device) CASE(reset) CASE(get_rxfh_key_size) CASE(get_rxfh_indir_size) CASE(get_rxfh)
        CASE(set_rxfh) CASE(get_rxfh_context) CASE(set_rxfh_context) CASE(get_channels) CASE(set_channels)
        CASE(get_dump_flag) CASE(get_dump_data) CASE(set_dump) CASE(get_ts_info) CASE(get_module_info)
        CASE(get_module_eeprom) CASE(get_eee) CASE(set_eee) CASE(get_tunable) CASE(set_tunable)
        CASE(get_per_queue_coalesce) CASE(set_per_queue_coalesce) CASE(get_link_ksettings)
        CASE(set_link_ksettings) CASE(get_fecparam) CASE(set_fecparam) CASE(get_ethtool_phy_stats)
        CASE(get_phy_tunable) CASE(set_phy_tunable)
#undef CASE
    }
}

// Created on first use and kept for the rest of the process, so references to it and to its table
// stay valid between tests.
fake_driver& fake()
{
    if (!the_fake)
        the_fake = new fake_driver;
    return *the_fake;
}

void reset_fake()
{
    fake_driver& f = fake();
    // Assigns into the existing object instead of making a new one, so a device that points at ops
    // keeps a valid pointer across resets.
    f.st = fake_state{};
    f.fail.clear();
    f.calls.clear();
    f.begins = f.completes = 0;
    f.fill();
}

}  // namespace ethtest
