// A fake ethtool driver for the test NIC: every slot of the operation table
// works on one state record, every slot can be removed from the table and
// every slot that returns an error can be made to fail. Calls are recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <orvek/ethtool.h>
#include <orvek/netdevice.h>

namespace ethtest {

using namespace orvek;

// The slots, by name as recorded.
enum class slot {
    get_drvinfo, get_regs_len, get_regs, get_wol, set_wol, get_msglevel, set_msglevel, nway_reset, get_link,
    get_link_ext_state, get_link_ext_stats, get_eeprom_len, get_eeprom, set_eeprom, get_coalesce, set_coalesce,
    get_ringparam, set_ringparam, get_pauseparam, set_pauseparam, self_test, get_strings, set_phys_id,
    get_ethtool_stats, begin, complete, get_priv_flags, set_priv_flags, get_sset_count, get_rxnfc, set_rxnfc,
    flash_device, reset, get_rxfh_key_size, get_rxfh_indir_size, get_rxfh, set_rxfh, get_rxfh_context,
    set_rxfh_context, get_channels, set_channels, get_dump_flag, get_dump_data, set_dump, get_ts_info,
    get_module_info, get_module_eeprom, get_eee, set_eee, get_tunable, set_tunable, get_per_queue_coalesce,
    set_per_queue_coalesce, get_link_ksettings, set_link_ksettings, get_fecparam, set_fecparam,
    get_ethtool_phy_stats, get_phy_tunable, set_phy_tunable,
};
const char* slot_name(slot s);

// One classification rule the fake driver holds.
struct fake_rule {
    u32 location;
    u32 flow_type;
    u64 ring_cookie;
};

// Everything the driver reports and stores.
struct fake_state {
    u32 msglevel = 0x7;
    u32 link = 1;
    u32 priv_flags = 0;
    ethtool_link_ksettings ks = {};
    ethtool_wolinfo wol = {};
    std::vector<u8> eeprom = std::vector<u8>(512);
    // Bytes each EEPROM read returns at most (0: what was asked); the
    // n-th read (from 1) that returns 0 bytes (0: none).
    u32 eeprom_read_cap = 0;
    int eeprom_zero_read = 0;
    std::vector<u32> eeprom_reads;  // lengths asked, in order
    ethtool_coalesce coalesce = {};
    kernel_ethtool_coalesce kcoalesce = {};
    // A driver that sets its receive microseconds to 0 when the adaptive
    // receive mode changes.
    bool coalesce_mode_resets = false;
    std::map<u32, ethtool_coalesce> queue_coalesce;
    ethtool_ringparam ring = {};
    kernel_ethtool_ringparam kring = {};
    // The records of the last set_ringparam call, as the driver got them.
    ethtool_ringparam last_ring = {};
    kernel_ethtool_ringparam last_kring = {};
    ethtool_pauseparam pause = {};
    ethtool_channels channels = {};
    ethtool_eee eee = {};
    ethtool_fecparam fec = {};
    u32 tunable = 0;
    u16 phy_tunable = 0;
    u32 reset_flags_left = 0;
    std::vector<std::string> stats_names = {"rx_frames", "tx_frames", "rx_errors"};
    std::vector<std::string> test_names = {"loopback", "link"};
    std::vector<std::string> priv_names = {"fast-path", "debug-dump"};
    std::vector<std::string> phy_stats_names = {"phy_crc"};
    std::vector<unsigned long long> stats = {11, 22, 33};
    std::vector<u8> regs = std::vector<u8>(64, 0xab);
    std::vector<u8> dump = std::vector<u8>(40, 0xcd);
    u32 dump_flag = 0;
    std::vector<fake_rule> rules;
    u32 rx_rings = 4;
    std::vector<u32> indir = std::vector<u32>(128);
    std::vector<u8> key = std::vector<u8>(40);
    u8 hfunc = 1;
    int phys_id_answer = 0;  // what set_phys_id returns for ACTIVE
    std::vector<std::pair<u32, unsigned long>> phys_id_calls;  // state, jiffies
    bool rtnl_held_in_phys_id = true;
    ethtool_ts_info ts = {};
    ethtool_modinfo modinfo = {};
    ethtool_link_ext_state_info ext_state = {};
    bool has_ext_state = false;
    u64 link_down_events = ~0ull;
};

struct fake_driver {
    fake_state st;
    ethtool_ops ops = {};  // the table the device points at
    std::map<slot, int> fail;  // slot -> error it returns instead
    std::vector<std::string> calls;
    int begins = 0, completes = 0;

    // The full table (every slot filled); remove() empties one.
    void fill();
    void remove(slot s);
    // Records the call; the error it is told to return, or 0.
    int enter(slot s);
};

// The one fake driver of the test (state reset by reset_fake()).
fake_driver& fake();
void reset_fake();

}  // namespace ethtest
