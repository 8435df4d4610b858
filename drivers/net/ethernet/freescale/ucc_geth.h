// The QUICC Engine's UCC Ethernet controller: its configuration, the MAC
// registers, the parameter RAM the microcode reads and the driver record
// (shared by the driver's files and read by its tests).
#pragma once

#include <orvek/list.h>
#include <orvek/netdevice.h>
#include <orvek/phy.h>
#include <orvek/spinlock.h>
#include <orvek/ucc_fast.h>
#include <orvek/workqueue.h>

#include "fsl_mac.h"

namespace orvek {

// MAC registers, as offsets in the UCC's 512-byte block.
constexpr u32 UGETH_MACCFG1 = 0x100;
constexpr u32 UGETH_MACCFG2 = 0x104;
constexpr u32 UGETH_IPGIFG = 0x108;
constexpr u32 UGETH_HAFDUP = 0x10c;
constexpr u32 UGETH_IFSTAT = 0x13c;
constexpr u32 UGETH_MACSTNADDR1 = 0x140;
constexpr u32 UGETH_MACSTNADDR2 = 0x144;
constexpr u32 UGETH_UEMPR = 0x150;
constexpr u32 UGETH_UESCR = 0x158;
constexpr u32 UGETH_HW_COUNTERS = 0x180;
constexpr u32 UGETH_REGS_SIZE = 0x200;

// MACCFG2 (MACCFG1's bits are the MAC's, fsl_mac.h).
constexpr u32 MACCFG2_FDX = 0x1, MACCFG2_LC = 0x10, MACCFG2_INTERFACE_MASK = 0x300;
constexpr u32 MACCFG2_INTERFACE_NIBBLE = 0x100, MACCFG2_INTERFACE_BYTE = 0x200;
constexpr u32 MACCFG2_PREL_SHIFT = 12, MACCFG2_PREL_MASK = 0xf000;
constexpr u32 MACCFG2_INIT = 0x20;

// Protocol-specific mode register (the fast UCC's upsmr).
constexpr u32 UPSMR_INIT = 0x2000;
constexpr u32 UPSMR_SGMM = 0x20, UPSMR_B = 0x200, UPSMR_RMM = 0x1000, UPSMR_TBIM = 0x10000;
constexpr u32 UPSMR_R10M = 0x40000, UPSMR_RPM = 0x80000, UPSMR_S = 0x100000, UPSMR_PRO = 0x400000;
constexpr u32 UPSMR_HSE = 0x2000000;

// Events (ucce/uccm).
constexpr u32 UCCE_RX_TX_EVENTS = 0x09ff00ff;
constexpr u32 UCCE_OTHER = 0x7f000000;
constexpr u32 UCCE_GRA = 0x20000000;
constexpr u32 UCCE_BSY = 0x08000000;
constexpr u32 UCCE_TXE = 0x01000000;
constexpr u32 UCCE_RXF0 = 0x00010000;
constexpr u32 UCCE_TXB0 = 0x00000001;

// Buffer descriptors: status in bits 31:16 of word 0, length in 15:0
// (BD_LENGTH_MASK, fsl_mac.h).
constexpr u32 BD_READY_EMPTY = 0x80000000;
constexpr u32 BD_WRAP = 0x20000000;
constexpr u32 BD_INTERRUPT = 0x10000000;
constexpr u32 BD_LAST = 0x08000000;
constexpr u32 BD_FIRST = 0x04000000;
constexpr u32 BD_RX_ERRORS = 0x003f0000;
constexpr unsigned UCC_GETH_SIZEOFBD = 8;
constexpr unsigned UCC_GETH_RX_DATA_BUF_ALIGNMENT = 64;

// QE commands of the Ethernet microcode.
constexpr u32 QE_INIT_TX_RX = 0, QE_GRACEFUL_STOP_TX = 5, QE_RESTART_TX = 6, QE_SET_GROUP_ADDRESS = 8;
constexpr u32 QE_GRACEFUL_STOP_RX = 26, QE_RESTART_RX = 27;
constexpr u8 QE_CR_PROTOCOL_ETHERNET = 12;

// Parameter RAM: transmit globals.
constexpr u32 TXG_TEMODER = 0x00, TXG_SQPTR = 0x38, TXG_TXRMONBASEPTR = 0x40, TXG_TSTATE = 0x44;
constexpr u32 TXG_IPHOFFSET = 0x48, TXG_VTAGTABLE = 0x50, TXG_TQPTR = 0x70;
// Receive globals.
constexpr u32 RXG_REMODER = 0x00, RXG_RQPTR = 0x04, RXG_TYPEORLEN = 0x20, RXG_RXGSTPACK = 0x23;
constexpr u32 RXG_RXRMONBASEPTR = 0x24, RXG_INTCOALESCINGPTR = 0x30, RXG_RSTATE = 0x36, RXG_MRBLR = 0x46;
constexpr u32 RXG_RBDQPTR = 0x48, RXG_MFLR = 0x4c, RXG_MINFLR = 0x4e, RXG_MAXD1 = 0x50, RXG_MAXD2 = 0x52;
constexpr u32 RXG_ECAMPTR = 0x54, RXG_L2QT = 0x58, RXG_L3QT = 0x5c, RXG_VLANTYPE = 0x7c, RXG_VLANTCI = 0x7e;
constexpr u32 RXG_IADDR_H = 0x80, RXG_IADDR_L = 0x84, RXG_GADDR_H = 0x88, RXG_GADDR_L = 0x8c;
constexpr u32 RXG_TADDR_H = 0x92, RXG_TADDR_M = 0x94, RXG_TADDR_L = 0x96, RXG_STATION0 = 0x9a;
constexpr u32 RXG_EXFGLOBALPARAM = 0xc0;

// The init record the QE command 0 reads.
constexpr unsigned ENET_INIT_SIZE = 93;
constexpr unsigned ENET_INIT_RX_ENTRIES = 9, ENET_INIT_TX_ENTRIES = 8;
constexpr unsigned ENET_INIT_RGFTGFRX = 8, ENET_INIT_RX_THREADS = 12, ENET_INIT_TXGLOBAL = 56;
constexpr unsigned ENET_INIT_TX_THREADS = 60;
constexpr u32 ENET_INIT_PARAM_RISC_MASK = 0x0000003f, ENET_INIT_PARAM_PTR_MASK = 0x00ffffc0;

// Statistics mode bits.
constexpr u32 UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE = 0x1;
constexpr u32 UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX = 0x4;
constexpr u32 UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX = 0x8;
constexpr unsigned UEC_HW_STATS_LEN = 18, UEC_TX_FW_STATS_LEN = 12, UEC_RX_FW_STATS_LEN = 24;

// Message classes of the message-enable bits.
constexpr u32 UGETH_MSG_PROBE = 0x2, UGETH_MSG_LINK = 0x4, UGETH_MSG_IFDOWN = 0x20, UGETH_MSG_RX_ERR = 0x40;

struct ucc_geth_config {
    ucc_fast_config uf_info;
    int rx_extended_filtering;
    u32 ext_filtering_chain_ptr;
    u16 typeorlen;
    u8 ipg_part1, ipg_part2, min_ifg_enforcement, b2b_ipg;
    u8 alt_beb_truncation;
    int alt_beb, back_pressure_no_backoff, no_backoff, excess_defer;
    u8 max_retransmission, collision_window;
    int promiscuous, flag_s, cam_mode, flag_b;
    int receive_flow_control, transmit_flow_control;
    u32 aufc;
    u16 pause_period, extension_field;
    u8 prel;
    u16 max_frame_length, min_frame_length, max_d1_length, max_d2_length;
    u16 vlantype, vlantci;
    u32 ecamptr;
    u32 event_reg_mask;
    u8 rx_int_coalescing_max;
    u8 l2qt[8];
    u8 l3qt[64];
    u32 weightfactor[8];  // transmit table T1
    u8 iphoffset[8];      // transmit table T2
    u16 bd_ring_len_tx, bd_ring_len_rx;
    int num_station_addresses;
    int largest_external_lookup_key_size;
    u32 statistics_mode;
    int r1, r2, r3, r4, length_check_rx, tx_option;
    u8 m1, m2, m3;
    u32 mac_cfg2_option;
    int num_threads_tx, num_threads_rx;  // codes
    u32 risc_tx, risc_rx;
    device_node* phy_node;
    device_node* tbi_node;
};

// A MURAM region: its offset (-1: none) and address.
struct ugeth_muram {
    s32 offset;
    u8 __iomem* addr;
};

struct ucc_geth_priv {
    ucc_geth_config* ug_info;
    ucc_fast_channel* uccf;
    device* dev;
    net_device* ndev;
    napi_struct napi;
    work_struct timeout_work;
    u8 __iomem* ug_regs;
    u8 init_enet_shadow[ENET_INIT_SIZE];
    bool init_enet_valid;
    ugeth_muram tx_glbl, thread_data_tx, send_q, tx_fw_stats, rx_glbl, thread_data_rx, rx_fw_stats;
    ugeth_muram irq_coalescing, rx_bd_qs, exf_glbl;
    u8* tx_ring;  // BD rings in ordinary memory
    u8* rx_ring;
    size_t tx_ring_size, rx_ring_size;
    unsigned cur_tx, conf_tx, cur_rx;  // BD indexes
    sk_buff** tx_skbuff;
    sk_buff** rx_skbuff;
    unsigned skb_curtx, skb_dirtytx, skb_currx;
    bool ind_hash_q_used[4];
    list_head group_hash_q, ind_hash_q;  // address entries hashed by the driver
    unsigned num_group_hash, num_ind_hash;
    unsigned num_threads_tx, num_threads_rx;
    bool extended_rx_features, extended_filtering;
    spinlock_t lock;  // interrupts off: the transmit completion walk and the station address
    phy_interface_t phy_interface;
    int max_speed;
    u32 msg_enable;
    int oldspeed, oldduplex, oldlink;
    bool wol_en;
    device_node* node;
};

// Message-enable bits from the "debug" value (-1 or above 31: the default).
u32 ucc_geth_msg_bits(int debug);
// Programs the MAC, builds the rings and parameter RAM and starts the
// controller: 0, or the error after stopping it again.
int ucc_geth_init_mac(ucc_geth_priv* ug);
// Installs the controller's ethtool operations on its device.
void uec_set_ethtool_ops(net_device* netdev);

// Writes the configured flow control into the MAC.
void ucc_geth_init_flow_control(ucc_geth_priv* ug);

inline ucc_geth_priv* priv_of(net_device* dev) { return static_cast<ucc_geth_priv*>(netdev_priv(dev)); }

}  // namespace orvek
