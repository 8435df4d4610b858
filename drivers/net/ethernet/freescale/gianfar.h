// The eTSEC controller: its private record (interrupt groups, queues,
// buffer descriptors and frame control blocks), its register block, the
// receive queue filer format, and the entry points of the control side,
// the data path and the ethtool side.
#pragma once

#include <orvek/atomic64.h>
#include <orvek/compiler.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/ethtool_abi.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/phy.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

#include "fsl_mac.h"

namespace orvek {

struct device;
struct device_node;
struct ethtool_ops;
struct net_device;
struct page;
struct platform_device;
struct sk_buff;

// Register offsets (every MAC-level register in group 0's block).
constexpr u32 GFAR_IEVENT = 0x010, GFAR_IMASK = 0x014, GFAR_ECNTRL = 0x020, GFAR_MINFLR = 0x024,
              GFAR_PTV = 0x028, GFAR_DMACTRL = 0x02c, GFAR_FIFO_TX_THR = 0x08c, GFAR_FIFO_TX_STARVE = 0x098,
              GFAR_FIFO_TX_STARVE_SHUTOFF = 0x09c, GFAR_TCTRL = 0x100, GFAR_TSTAT = 0x104, GFAR_TXIC = 0x110,
              GFAR_TQUEUE = 0x114, GFAR_TR03WT = 0x140, GFAR_TR47WT = 0x144, GFAR_TBASE0 = 0x204,
              GFAR_RCTRL = 0x300, GFAR_RSTAT = 0x304, GFAR_RXIC = 0x310, GFAR_RQUEUE = 0x314, GFAR_RIR0 = 0x318,
              GFAR_RBIFX = 0x330, GFAR_RQFAR = 0x334, GFAR_RQFCR = 0x338, GFAR_RQFPR = 0x33c, GFAR_MRBLR = 0x340,
              GFAR_RBASE0 = 0x404, GFAR_MACCFG1 = 0x500, GFAR_MACCFG2 = 0x504, GFAR_MAXFRM = 0x510,
              GFAR_MAC0ADDR1 = 0x540, GFAR_RDRP = 0x6dc, GFAR_CAR1 = 0x730, GFAR_CAR2 = 0x734,
              GFAR_CAM1 = 0x738, GFAR_CAM2 = 0x73c, GFAR_IGADDR0 = 0x800, GFAR_GADDR0 = 0x880,
              GFAR_ATTR = 0xbf8, GFAR_ATTRELI = 0xbfc, GFAR_RQPRM0 = 0xc00, GFAR_RFBPTR0 = 0xc44,
              GFAR_INTSTAT = 0xd1c, GFAR_ISRG0 = 0xeb0, GFAR_RXIC0 = 0xed0, GFAR_TXIC0 = 0xf10;
constexpr u32 GFAR_STATS_BYTES = 176;  // the counters from 0x680

// ECNTRL.
constexpr u32 ECNTRL_INIT_SETTINGS = 0x1000, ECNTRL_SGMII_MODE = 0x0002, ECNTRL_TBI_MODE = 0x0020,
              ECNTRL_REDUCED_MODE = 0x0010, ECNTRL_REDUCED_MII_MODE = 0x0004, ECNTRL_R100 = 0x0008;
// DMACTRL.
constexpr u32 DMACTRL_GRS = 0x10, DMACTRL_GTS = 0x08, DMACTRL_INIT_SETTINGS = 0xc3;
// MACCFG2 (MACCFG1's bits are the MAC's, fsl_mac.h).
constexpr u32 MACCFG2_INIT_SETTINGS = 0x7205, MACCFG2_HUGEFRAME_LENGTHCHECK = 0x30, MACCFG2_IF = 0x300,
              MACCFG2_NIBBLE = 0x100, MACCFG2_BYTE = 0x200, MACCFG2_FULL_DUPLEX = 0x1;
// RCTRL and TCTRL.
constexpr u32 RCTRL_FILREN = 0x1000, RCTRL_PROM = 0x8, RCTRL_CHECKSUMMING = 0x300, RCTRL_EMEN = 0x400,
              RCTRL_GHTX = 0x2, RCTRL_PAL_MASK = 0x1f0000, RCTRL_TS_ENABLE = 0x01000000, RCTRL_VLEX = 0x2000,
              RCTRL_LFC = 0x4000;
constexpr u32 TCTRL_INIT_CSUM = 0x6000, TCTRL_TXSCHED_PRIO = 0x2, TCTRL_TXSCHED_WRRS = 0x4,
              TCTRL_VLINS = 0x1000, DEFAULT_WRRS_WEIGHT = 0x18181818;
constexpr u32 RIR0_DEFAULT = 0x04104100;
constexpr u32 ATTR_SNOOPING = 0xc0, ATTR_BDSTASH = 0x800, ATTR_BUFSTASH = 0x4000;
constexpr u32 DEFAULT_MAXFRM = 9600, DEFAULT_RX_BUFFER_SIZE = 1728, DEFAULT_MINFLR = 64;
constexpr u32 RQPRM_DEFAULT_THRESHOLD = 0x10000000;
constexpr u32 TSTAT_CLEAR_THALT = 0x80000000, RSTAT_CLEAR_RHALT = 0x00800000;
constexpr u32 TQUEUE_EN0 = 0x8000, RQUEUE_EN0_EX0 = 0x00800080;
constexpr u32 IMASK_CARRY = 0x04000000;

// Interrupt events.
constexpr u32 IEVENT_GTSC = 0x02000000, IEVENT_GRSC = 0x00000100, IEVENT_RX_MASK = 0x20008080,
              IEVENT_TX_MASK = 0x00300000, IEVENT_ERR_MASK = 0xf5c70803, IEVENT_FGPI = 0x00000010,
              IEVENT_TXE = 0x00400000, IEVENT_LC = 0x00040000, IEVENT_CRL = 0x00020000,
              IEVENT_XFUN = 0x00010000, IEVENT_CARRY = 0x04000000, IEVENT_BSY = 0x20000000,
              IEVENT_BABR = 0x80000000, IEVENT_EBERR = 0x10000000, IEVENT_BABT = 0x01000000;
constexpr u32 IMASK_DEFAULT = 0xf1710083, IMASK_RX_DISABLED = 0xd1710003, IMASK_TX_DISABLED = 0xf1410083,
              IMASK_RX_DEFAULT = 0x20000080;

// Coalescing defaults.
constexpr u32 DEFAULT_TXIC = 0x82000015, DEFAULT_RXIC = 0x80000015;

// Buffer descriptor status bits.
constexpr u16 TXBD_READY = 0x8000, TXBD_WRAP = 0x2000, TXBD_INTERRUPT = 0x1000, TXBD_LAST = 0x0800,
              TXBD_CRC = 0x0400, TXBD_TOE = 0x0002;
constexpr u16 RXBD_EMPTY = 0x8000, RXBD_WRAP = 0x2000, RXBD_INTERRUPT = 0x1000, RXBD_LAST = 0x0800,
              RXBD_FIRST = 0x0400, RXBD_LARGE = 0x0020, RXBD_NONOCTET = 0x0010, RXBD_SHORT = 0x0008,
              RXBD_CRCERR = 0x0004, RXBD_OVERRUN = 0x0002, RXBD_TRUNCATED = 0x0001, RXBD_ERR = 0x003f;
constexpr u32 BD_LFLAG(u16 flags) { return u32(flags) << 16; }

// Frame control block flags.
constexpr u8 TXFCB_VLN = 0x80, TXFCB_IP = 0x40, TXFCB_TUP = 0x10, TXFCB_UDP = 0x08, TXFCB_TCPUDP_CSUM = 0x02,
             TXFCB_PHCS = 0x01;
constexpr u8 TXFCB_DEFAULT = TXFCB_IP | TXFCB_TUP | TXFCB_TCPUDP_CSUM | TXFCB_PHCS;  // 0x53
constexpr u16 RXFCB_VLN = 0x8000, RXFCB_CSUM_MASK = 0x0f00, RXFCB_CIP = 0x0800, RXFCB_CTU = 0x0400;
constexpr unsigned GMAC_FCB_LEN = 8, GMAC_TXPAL_LEN = 16, GMAC_TXTS_LEN = GMAC_FCB_LEN + GMAC_TXPAL_LEN;
constexpr unsigned RXBUF_ALIGNMENT = 64, GFAR_RXB_SIZE = 1728, GFAR_RXB_TRUESIZE = 2048;
constexpr unsigned GFAR_RX_BUFF_ALLOC = 16;
constexpr unsigned DEFAULT_RING_SIZE = 256, GFAR_MAX_QUEUES = 8, MAXGROUPS = 2;
constexpr unsigned GFAR_DEV_WEIGHT = 64;

// Device flags.
constexpr u32 FSL_GIANFAR_DEV_HAS_GIGABIT = 0x0001, FSL_GIANFAR_DEV_HAS_COALESCE = 0x0002,
              FSL_GIANFAR_DEV_HAS_MULTI_INTR = 0x0008, FSL_GIANFAR_DEV_HAS_CSUM = 0x0010,
              FSL_GIANFAR_DEV_HAS_VLAN = 0x0020, FSL_GIANFAR_DEV_HAS_EXTENDED_HASH = 0x0040,
              FSL_GIANFAR_DEV_HAS_MAGIC_PACKET = 0x0100, FSL_GIANFAR_DEV_HAS_BD_STASHING = 0x0200,
              FSL_GIANFAR_DEV_HAS_BUF_STASHING = 0x0400, FSL_GIANFAR_DEV_HAS_TIMER = 0x0800,
              FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER = 0x1000, FSL_GIANFAR_DEV_HAS_RX_FILER = 0x2000;
// Erratum flags.
constexpr u32 GFAR_ERRATA_74 = 0x1, GFAR_ERRATA_76 = 0x2, GFAR_ERRATA_A002 = 0x4, GFAR_ERRATA_12 = 0x8;
// Option bits.
constexpr u8 GFAR_OPT_EXTENDED_HASH = 0x80, GFAR_OPT_BD_STASH = 0x40, GFAR_OPT_RX_FILER = 0x20,
             GFAR_OPT_PRIO_SCHED = 0x10, GFAR_OPT_PAUSE_AUTONEG = 0x08, GFAR_OPT_TX_PAUSE = 0x04,
             GFAR_OPT_RX_PAUSE = 0x02;
// Modes and wake-up support.
constexpr u16 SQ_SG_MODE = 0, MQ_MG_MODE = 1;
constexpr u16 GFAR_WOL_MAGIC = 0x1, GFAR_WOL_FILER_UCAST = 0x2;
constexpr u32 GFAR_MSG_DEFAULT = 63;
constexpr u32 NETIF_MSG_LINK = 0x4, NETIF_MSG_INTR = 0x200;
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

// A buffer descriptor as the controller reads it: big-endian, the status
// and length one 32-bit word so that ownership and length change together.
struct gfar_bd {
    be32 lstatus;  // status << 16 | length
    be32 bufPtr;
};
static_assert(sizeof(gfar_bd) == 8);

struct gfar_tx_fcb {
    u8 flags;
    u8 ptp;
    u8 l4os;
    u8 l3os;
    be16 phcs;
    be16 vlctl;
};
static_assert(sizeof(gfar_tx_fcb) == GMAC_FCB_LEN);

struct gfar_rx_fcb {
    be16 flags;
    u8 rq;
    u8 pro;
    u16 reserved;
    be16 vlctl;
};
static_assert(sizeof(gfar_rx_fcb) == GMAC_FCB_LEN);

struct gfar_ctrl;
struct gfar_group;

struct gfar_txq {
    gfar_bd* tx_bd_base;
    gfar_bd* cur_tx;
    u32 num_txbdfree;  // changed with bottom halves disabled
    u16 skb_curtx;
    u16 tx_ring_size;
    u64 tx_packets, tx_bytes;
    gfar_group* grp;
    net_device* dev;
    sk_buff** tx_skbuff;
    gfar_bd* dirty_tx;
    u16 skb_dirtytx;
    u16 qindex;
    u32 txcoalescing;
    u32 txic;
    dma_addr_t tx_bd_dma_base;
};

struct gfar_rx_slot {
    dma_addr_t dma;
    page* pg;
    u32 page_offset;
};

struct gfar_rxq {
    gfar_rx_slot* rx_buff;
    gfar_bd* rx_bd_base;
    net_device* ndev;
    device* dev;
    u16 rx_ring_size;
    u16 qindex;
    gfar_group* grp;
    u16 next_to_clean, next_to_use, next_to_alloc;
    sk_buff* skb;  // a frame still being gathered
    u64 rx_packets, rx_bytes, rx_dropped;
    u32 __iomem* rfbptr;
    u8 rxcoalescing;
    u32 rxic;
    dma_addr_t rx_bd_dma_base;
};

constexpr unsigned GFAR_INT_NAME_MAX = 22;
struct gfar_irq_line {
    unsigned int irq;
    char name[GFAR_INT_NAME_MAX];
};
enum { GFAR_TX = 0, GFAR_RX = 1, GFAR_ER = 2, GFAR_NUM_IRQS = 3 };

struct gfar_group {
    napi_struct napi_rx;
    napi_struct napi_tx;
    u8 __iomem* regs;
    gfar_txq* tx_queue;
    gfar_rxq* rx_queue;
    u32 tstat;
    u32 rstat;
    gfar_ctrl* priv;
    unsigned num_tx_queues;
    unsigned long tx_bit_map;
    unsigned num_rx_queues;
    unsigned long rx_bit_map;
    gfar_irq_line* irqinfo[GFAR_NUM_IRQS];
};

struct gfar_ctrl {
    device* dev;
    net_device* ndev;
    u32 errata;
    u16 uses_rxfcb;
    u16 padding;  // receive pad length
    u32 device_flags;
    u32 hwts_rx_en, hwts_tx_en;
    gfar_txq* tx_queue[GFAR_MAX_QUEUES];
    gfar_rxq* rx_queue[GFAR_MAX_QUEUES];
    gfar_group gfargrp[MAXGROUPS];
    unsigned long state;
    u16 mode;
    u32 num_tx_queues, num_rx_queues, num_grps;
    u32 tx_actual_en;  // transmit pause on: RFBPTRn kept up to date
    // Error counters, in the order of the first 13 statistics names.
    atomic64_t extra_stats[GFAR_EXTRA_STATS_LEN];
    u32 rmon_overflow_imask;  // carry interrupt mask
    u64 rdrp_carries;         // read with local interrupts disabled
    phy_interface_t interface;
    device_node* phy_node;
    device_node* tbi_node;
    int oldspeed, oldduplex, oldlink;
    u32 msg_enable;
    work_struct reset_task;
    platform_device* ofdev;
    u8 options;
    u32 total_tx_ring_size, total_rx_ring_size;
    u32 rqueue, tqueue;
    u32 rx_stash_size, rx_stash_index;
    u32 cur_filer_idx;
    list_head rx_list;  // rx_queue_access: gfar_nfc_rule, ascending location
    u32 rx_list_count;  // rx_queue_access
    struct mutex rx_queue_access;  // the classification rules and the filer table
    u32 __iomem* hash_regs[16];
    int hash_width;
    u16 wol_opts, wol_supported;
    // The last values written to each filer entry by the default table and
    // the hash rules.
    u32 ftp_rqfpr[MAX_FILER_IDX + 1];  // rx_queue_access once probed
    u32 ftp_rqfcr[MAX_FILER_IDX + 1];  // rx_queue_access once probed
    // Group 0's register block (the MAC-level registers).
    u8 __iomem* regs;
};

// Register access in a block: 32-bit big-endian with a barrier before each.
inline u32 gfar_read(const u8 __iomem* base, u32 off)
{
    return in_be32(reinterpret_cast<const volatile u32 __iomem*>(base + off));
}
inline void gfar_write(u8 __iomem* base, u32 off, u32 v)
{
    out_be32(reinterpret_cast<volatile u32 __iomem*>(base + off), v);
}

ORVEK_C_BEGIN
// Control side: probe and removal of the platform driver "fsl-gianfar",
// start and stop of a controller, its halt and MAC reset, the station
// address, receive filtering and the link handler.
int gfar_probe(platform_device* ofdev);
// Erratum flags of this chip, from its processor and system versions.
u32 gfar_detect_errata();
int gfar_parse_group(device_node* np, gfar_ctrl* priv, const char* model);
int gfar_remove(platform_device* ofdev);
int gfar_enet_open(net_device* dev);
int gfar_close(net_device* dev);
int startup_gfar(net_device* ndev);
void stop_gfar(net_device* dev);
void reset_gfar(net_device* ndev);
void gfar_halt(gfar_ctrl* priv);
void gfar_mac_reset(gfar_ctrl* priv);
void gfar_set_mac_for_addr(net_device* dev, int num, const u8* addr);
int gfar_set_mac_addr(net_device* dev, void* p);
void gfar_set_multi(net_device* dev);
void adjust_link(net_device* dev);
int gfar_ioctl(net_device* dev, ifreq* rq, int cmd);
int gfar_change_mtu(net_device* dev, int new_mtu);
void gfar_timeout(net_device* dev, unsigned int txqueue);
void gfar_get_stats64(net_device* dev, rtnl_link_stats64* stats);
int gfar_set_features(net_device* dev, netdev_features_t features);
// The bit of the multicast hash an address selects: register index and bit
// (0 the most significant) for the given width.
void gfar_hash_position(const u8* addr, int width, unsigned* reg, unsigned* bit);

// Data path.
int gfar_start_xmit(sk_buff* skb, net_device* dev);
int gfar_poll_rx_sq(napi_struct* napi, int budget);
int gfar_poll_tx_sq(napi_struct* napi, int budget);
irqreturn_t gfar_receive(int irq, void* grp_id);
irqreturn_t gfar_transmit(int irq, void* grp_id);
irqreturn_t gfar_error(int irq, void* grp_id);
irqreturn_t gfar_interrupt(int irq, void* grp_id);
void gfar_netpoll(net_device* dev);
void gfar_alloc_rx_buffs(gfar_rxq* rx_queue, int alloc_cnt);
void gfar_rx_alloc_err(gfar_rxq* rx_queue);
void free_skb_resources(gfar_ctrl* priv);
// The rings of every queue in one coherent block, their slot arrays, the
// receive buffers; 0 or -ENOMEM with nothing left allocated.
int gfar_alloc_skb_resources(net_device* ndev);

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
// Takes the controller's resetting bit, spinning while another
// reconfiguration holds it, and gives it back.
void gfar_lock_resetting(gfar_ctrl* priv);
void gfar_unlock_resetting(gfar_ctrl* priv);
// Writes every queue's coalescing value (0 where a queue has coalescing
// off) to the controller.
void gfar_configure_coalescing(gfar_ctrl* priv);
ORVEK_C_END

// The ethtool operations of every eTSEC device.
extern const ethtool_ops gfar_ethtool_ops;

}  // namespace orvek
