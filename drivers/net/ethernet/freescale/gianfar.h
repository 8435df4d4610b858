// The eTSEC controller record as far as the receive classification and the
// coalescing conversions use it, the receive queue filer format, and the
// classification entry points of the ethtool side.
#pragma once

#include <orvek/atomic64.h>
#include <orvek/compiler.h>
#include <orvek/ethtool_abi.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct net_device;

// Register offsets in group 0's block.
constexpr u32 GFAR_ECNTRL = 0x020, GFAR_RCTRL = 0x300, GFAR_RBIFX = 0x330, GFAR_RQFAR = 0x334,
              GFAR_RQFCR = 0x338, GFAR_RQFPR = 0x33c;
constexpr u32 ECNTRL_FIFM = 0x8000;
constexpr u32 RCTRL_PRSDEP_INIT = 0x000000c0, RCTRL_PRSFM = 0x00000020;
constexpr u32 RBIFX_L4_FIRST_FOUR = 0xc0c1c2c3;

// Filer: 256 entries of a control and a property word.
constexpr unsigned MAX_FILER_IDX = 0xff;
constexpr unsigned MAX_FILER_CACHE_IDX = 2 * MAX_FILER_IDX;
constexpr u32 FPR_FILER_MASK = 0xffffffff;
// Control word.
constexpr u32 RQFCR_PID_MASK = 0x0, RQFCR_PID_PARSE = 0x1, RQFCR_PID_ARB = 0x2, RQFCR_PID_DAH = 0x3,
              RQFCR_PID_DAL = 0x4, RQFCR_PID_SAH = 0x5, RQFCR_PID_SAL = 0x6, RQFCR_PID_ETY = 0x7,
              RQFCR_PID_VID = 0x8, RQFCR_PID_PRI = 0x9, RQFCR_PID_TOS = 0xa, RQFCR_PID_L4P = 0xb,
              RQFCR_PID_DIA = 0xc, RQFCR_PID_SIA = 0xd, RQFCR_PID_DPT = 0xe, RQFCR_PID_SPT = 0xf;
constexpr u32 RQFCR_CMP_EXACT = 0x00, RQFCR_CMP_MATCH = 0x20, RQFCR_CMP_NOMATCH = 0x60;
constexpr u32 RQFCR_AND = 0x80, RQFCR_RJE = 0x100, RQFCR_CLE = 0x200, RQFCR_HASH = 0x10000,
              RQFCR_HASHTBL_0 = 0x20000;
constexpr unsigned RQFCR_QUEUE_SHIFT = 10;
// Parse-result bits.
constexpr u32 RQFPR_EBC = 0x8000, RQFPR_VLN = 0x4000, RQFPR_CFI = 0x2000, RQFPR_IPV4 = 0x0200,
              RQFPR_IPV6 = 0x0100, RQFPR_TCP = 0x0020, RQFPR_UDP = 0x0010;

// Device flags used here.
constexpr u32 FSL_GIANFAR_DEV_HAS_RMON = 0x0004;
// The statistics counter registers: 44 words from 0x680.
constexpr u32 GFAR_RMON_BASE = 0x680;
constexpr unsigned GFAR_RMON_LEN = 44;
constexpr unsigned GFAR_EXTRA_STATS_LEN = 13;
constexpr unsigned GFAR_STATS_LEN = GFAR_RMON_LEN + GFAR_EXTRA_STATS_LEN;

// Controller state bits.
constexpr unsigned GFAR_DOWN = 1, GFAR_RESETTING = 2;

// One classification rule: the flow the user asked to match, with its masks
// inverted (a set bit is a bit to ignore), kept in a list by location.
struct gfar_nfc_rule {
    ethtool_rx_flow_spec fs;
    list_head list;
};

struct gfar_ctrl {
    device* dev;
    net_device* ndev;
    u8 __iomem* regs;  // group 0's register block
    u32 device_flags;
    unsigned long state;
    u32 num_rx_queues;
    // Error counters, in the order of the first 13 statistics names.
    atomic64_t extra_stats[GFAR_EXTRA_STATS_LEN];
    u32 msg_enable;
    u32 cur_filer_idx;
    list_head rx_list;  // gfar_nfc_rule, ascending location
    u32 rx_list_count;
    struct mutex rx_queue_access;
    // The last values written to each filer entry by the default table and
    // the hash rules.
    u32 ftp_rqfpr[MAX_FILER_IDX + 1];
    u32 ftp_rqfcr[MAX_FILER_IDX + 1];
};

ORVEK_C_BEGIN
// Prepares the record's classification state (empty rule list, its mutex).
void gfar_init_classification(gfar_ctrl* priv);
// The default filer table: an accept-all last entry, one cluster per IPv4
// and IPv6 class below it, masked entries under those.
void gfar_init_filer_table(gfar_ctrl* priv);
void gfar_write_filer(gfar_ctrl* priv, u32 far, u32 fcr, u32 fpr);
int gfar_get_nfc(net_device* dev, ethtool_rxnfc* cmd, u32* rule_locs);
int gfar_set_nfc(net_device* dev, ethtool_rxnfc* cmd);
// Frees every rule (when the controller goes away).
void gfar_free_classification(gfar_ctrl* priv);
// The statistics string set: 57 names with the statistics counters, else
// the first 13; -EOPNOTSUPP for other sets.
int gfar_sset_count(net_device* dev, int sset);
void gfar_gstrings(net_device* dev, u32 stringset, u8* buf);
void gfar_fill_stats(net_device* dev, ethtool_stats* dummy, u64* buf);
// Interrupt-coalescing time in controller ticks at a link speed, capped at
// the 16-bit field, and back in microseconds.
u32 gfar_usecs2ticks(int speed, unsigned int usecs);
unsigned int gfar_ticks2usecs(int speed, u32 ticks);
ORVEK_C_END

}  // namespace orvek
