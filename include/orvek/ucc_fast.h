// The QUICC Engine's unified communication controllers (UCCs 0-7): their
// clock multiplexer and the fast-UCC channel a protocol driver sets up.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fsl_qe.h>
#include <orvek/types.h>

namespace orvek {

constexpr int UCC_MAX_NUM = 8;

// UCC speed (guemr bits 1-0).
enum ucc_speed_type : int {
    UCC_SPEED_TYPE_SLOW = 0,
    UCC_SPEED_TYPE_FAST = 3,
};

// Directions of the clock routing and of enable/disable.
enum comm_dir : int {
    COMM_DIR_NONE = 0,
    COMM_DIR_RX = 1,
    COMM_DIR_TX = 2,
    COMM_DIR_RX_AND_TX = 3,
};

// Multiplexer masks of the CMXUCR registers.
constexpr u32 UCC_GUEMR_SET_RESERVED3 = 0x10;
constexpr u32 UCC_GUEMR_MODE_MASK = 0x03;
constexpr u32 UCC_GRANT_MASK = 0x8000;
constexpr u32 UCC_BKPT_MASK = 0x0100;
constexpr u32 UCC_TSA_MASK = 0x4000;

// QE space offsets of the multiplexer and the UCC blocks.
constexpr u32 QE_CMXSI1CR_L = 0x0404;
constexpr u32 QE_CMXSI1CR_H = 0x0408;
constexpr u32 QE_CMXSI1SYR = 0x040c;
constexpr u32 QE_CMXUCR1 = 0x0410;  // CMXUCRk at 0x410 + 4 x (k - 1)
constexpr u32 QE_CMXGCR_MII_ENET_MNG = 0x00007000;
constexpr u32 QE_CMXGCR_MII_ENET_MNG_SHIFT = 12;

// Offset of UCC n's register block in the QE space.
constexpr u32 ucc_block_offset(unsigned n) { return 0x2000 + 0x1000 * (n % 2) + 0x200 * (n / 2); }

// The fast UCC register block (big-endian).
struct ucc_fast {
    u32 gumr;
    u32 upsmr;
    u16 utodr;
    u8 res0[2];
    u16 udsr;
    u8 res1[2];
    u32 ucce;
    u32 uccm;
    u8 uccs;
    u8 res2[7];
    u32 urfb;
    u16 urfs;
    u8 res3[2];
    u16 urfet;
    u16 urfset;
    u32 utfb;
    u16 utfs;
    u8 res4[2];
    u16 utfet;
    u8 res5[2];
    u16 utftt;
    u8 res6[2];
    u16 utpt;
    u8 res7[2];
    u32 urtry;
    u8 res8[0x4c];
    u8 guemr;
};
static_assert(__builtin_offsetof(ucc_fast, urtry) == 0x40 && __builtin_offsetof(ucc_fast, guemr) == 0x90,
              "fast UCC block layout");
constexpr size_t UCC_FAST_REGS_SIZE = 0x91;  // the mapped part, up to guemr

// gumr bits.
constexpr u32 UCC_FAST_GUMR_TCI = 0x20000000;
constexpr u32 UCC_FAST_GUMR_CDP = 0x04000000;
constexpr u32 UCC_FAST_GUMR_CTSP = 0x02000000;
constexpr u32 UCC_FAST_GUMR_CDS = 0x01000000;
constexpr u32 UCC_FAST_GUMR_CTSS = 0x00800000;
constexpr u32 UCC_FAST_GUMR_TXSY = 0x00020000;
constexpr u32 UCC_FAST_GUMR_RSYN = 0x00010000;
constexpr u32 UCC_FAST_GUMR_RTSM = 0x00002000;
constexpr u32 UCC_FAST_GUMR_REVD = 0x00000400;
constexpr u32 UCC_FAST_GUMR_ENR = 0x00000020;
constexpr u32 UCC_FAST_GUMR_ENT = 0x00000010;
constexpr u32 UCC_FAST_GUMR_MODE_ETHERNET = 0x0000000c;
constexpr u16 UCC_FAST_TOD = 0x8000;
constexpr unsigned UCC_FAST_URFS_MIN_VAL = 136;
constexpr unsigned UCC_FAST_RECEIVE_VIRTUAL_FIFO_SIZE_FUDGE_FACTOR = 8;
constexpr unsigned UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT = 8;
constexpr u16 UCC_FAST_MRBLR_ALIGNMENT = 4;

// Set up by the protocol driver before ucc_fast_init.
struct ucc_fast_config {
    int ucc_num;
    int tdm_num;
    int rx_clock, tx_clock, rx_sync, tx_sync;  // qe_clock values, 0 = none
    u32 regs;                                  // physical address
    int irq;
    u32 uccm_mask;
    int brkpt_support, grant_support, tsa;
    int cdp, cds, ctsp, ctss, tci, txsy, rtsm, revd, rsyn;
    u16 max_rx_buf_length;
    u16 urfs, urfet, urfset;
    u16 utfs, utfet, utftt;
    u16 ufpt;
    u32 mode;       // channel protocol mode
    u32 ttx_trx;    // transparent receive/transmit
    u32 tenc, renc; // transmit and receive encoding
    u32 tcrc;       // transparent CRC
    u32 synl;       // sync length
};

struct ucc_fast_channel {
    ucc_fast_config* uf_info;
    ucc_fast __iomem* uf_regs;
    u32 __iomem* p_ucce;
    u32 __iomem* p_uccm;
    int enabled_tx, enabled_rx;
    int stopped_tx, stopped_rx;
    s32 ucc_fast_tx_virtual_fifo_base_offset;  // -1: none
    s32 ucc_fast_rx_virtual_fifo_base_offset;
    u32 tx_frames, rx_frames;
    u32 tx_discarded, rx_discarded;
    u16 mrblr;
};

ORVEK_C_BEGIN
int ucc_set_type(unsigned int ucc_num, enum ucc_speed_type speed);
int ucc_mux_set_grant_tsa_bkpt(unsigned int ucc_num, int set, u32 mask);
// 0, -EINVAL (UCC number or direction) or -ENOENT (clock not routable).
int ucc_set_qe_mux_rxtx(unsigned int ucc_num, enum qe_clock clock, enum comm_dir mode);
int ucc_set_tdm_rxtx_clk(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode);
int ucc_set_tdm_rxtx_sync(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode);

int ucc_fast_init(ucc_fast_config* uf_info, ucc_fast_channel** uccf_ret);
void ucc_fast_free(ucc_fast_channel* uccf);
void ucc_fast_enable(ucc_fast_channel* uccf, enum comm_dir mode);
void ucc_fast_disable(ucc_fast_channel* uccf, enum comm_dir mode);
void ucc_fast_dump_regs(ucc_fast_channel* uccf);
void ucc_fast_transmit_on_demand(ucc_fast_channel* uccf);
u32 ucc_fast_get_qe_cr_subblock(int uccf_num);
ORVEK_C_END

}  // namespace orvek
