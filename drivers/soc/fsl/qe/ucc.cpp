// The QUICC Engine's UCC multiplexer: the UCC's speed, the MII management
// selection, grant, breakpoint and TSA, and the routing of clocks and syncs
// to UCCs and TDM ports.
#include "qe_private.h"

#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/spinlock.h>
#include <orvek/ucc_fast.h>

namespace orvek {

namespace {

spinlock_t cmxgcr_lock;

u32 __iomem* qe_reg32(u32 offset) { return reinterpret_cast<u32 __iomem*>(qe_space() + offset); }

constexpr int BRG(int n) { return QE_BRG1 + n - 1; }
constexpr int CLK(int n) { return QE_CLK1 + n - 1; }

// The clock codes of one CMXUCR register, by code - 1.
constexpr int ucc_clock_codes[4][11] = {
    {BRG(1), BRG(2), BRG(7), BRG(8), CLK(9), CLK(10), CLK(11), CLK(12), CLK(15), CLK(16), 0},
    {BRG(5), BRG(6), BRG(7), BRG(8), CLK(13), CLK(14), CLK(19), CLK(20), CLK(15), CLK(16), 0},
    {BRG(9), BRG(10), BRG(15), BRG(16), CLK(3), CLK(4), CLK(17), CLK(18), CLK(7), CLK(8), CLK(16)},
    {BRG(13), BRG(14), BRG(15), BRG(16), CLK(5), CLK(6), CLK(21), CLK(22), CLK(7), CLK(8), CLK(16)},
};

// CMXUCR1 serves UCCs 0 and 2, CMXUCR2 4 and 6, CMXUCR3 1 and 3, CMXUCR4 5
// and 7; the even-pair UCC of each takes the upper half.
unsigned ucc_cmxucr_index(unsigned ucc_num) { return 2 * (ucc_num % 2) + (ucc_num > 3 ? 1 : 0); }

unsigned ucc_cmxucr_shift(unsigned ucc_num) { return (ucc_num & 2) ? 0 : 16; }

u32 __iomem* ucc_cmxucr(unsigned ucc_num) { return qe_reg32(QE_CMXUCR1 + 4 * ucc_cmxucr_index(ucc_num)); }

int ucc_clock_code(unsigned ucc_num, int clock)
{
    const int* codes = ucc_clock_codes[ucc_cmxucr_index(ucc_num)];
    for (int i = 0; i < 11; ++i)
        if (codes[i] && codes[i] == clock)
            return i + 1;
    return -1;
}

// Codes 6 and 7 of each TDM port: receive pair, then transmit pair.
constexpr int tdm_port_codes[8][2][2] = {
    {{CLK(3), CLK(8)}, {CLK(4), CLK(9)}},     {{CLK(5), CLK(10)}, {CLK(6), CLK(11)}},
    {{CLK(7), CLK(12)}, {CLK(8), CLK(13)}},   {{CLK(9), CLK(14)}, {CLK(10), CLK(15)}},
    {{CLK(11), CLK(16)}, {CLK(12), CLK(17)}}, {{CLK(13), CLK(18)}, {CLK(14), CLK(19)}},
    {{CLK(15), CLK(20)}, {CLK(16), CLK(21)}}, {{CLK(17), CLK(22)}, {CLK(18), CLK(3)}},
};

int tdm_clock_code(unsigned tdm_num, int clock, comm_dir mode)
{
    bool low = tdm_num < 4;
    if (clock == (low ? BRG(3) : BRG(12)))
        return 1;
    if (clock == (low ? BRG(4) : BRG(13)))
        return 2;
    if (clock == (low ? CLK(1) : CLK(23)))
        return 4;
    if (clock == (low ? CLK(2) : CLK(24)))
        return 5;
    const int* own = tdm_port_codes[tdm_num][mode == COMM_DIR_RX ? 0 : 1];
    if (clock == own[0])
        return 6;
    if (clock == own[1])
        return 7;
    return -1;
}

int tdm_sync_source(unsigned tdm_num, int clock, comm_dir mode)
{
    if (clock == (mode == COMM_DIR_RX ? QE_RSYNC_PIN : QE_TSYNC_PIN))
        return 0;
    static constexpr int brgs[4][2] = {{BRG(9), BRG(10)}, {BRG(9), BRG(11)}, {BRG(13), BRG(14)}, {BRG(13), BRG(15)}};
    const int* pair = brgs[tdm_num / 2];
    if (clock == pair[0])
        return 1;
    if (clock == pair[1])
        return 2;
    return -1;
}

bool valid_dir(comm_dir mode) { return mode == COMM_DIR_RX || mode == COMM_DIR_TX; }

}  // namespace

int ucc_set_qe_mux_mii_mng(unsigned int ucc_num)
{
    if (ucc_num > UCC_MAX_NUM - 1)
        return -EINVAL;
    // Asked by the MDIO driver, which may probe on a board whose QE was
    // never set up.
    if (!qe_space())
        return -ENODEV;
    spin_irqsave_guard guard(&cmxgcr_lock);
    qe_clrsetbits32(qe_reg32(QE_CMXGCR), QE_CMXGCR_MII_ENET_MNG, ucc_num << QE_CMXGCR_MII_ENET_MNG_SHIFT);
    return 0;
}

int ucc_set_type(unsigned int ucc_num, enum ucc_speed_type speed)
{
    if (ucc_num > UCC_MAX_NUM - 1)
        return -EINVAL;
    u8 __iomem* guemr = qe_space() + ucc_block_offset(ucc_num) + 0x90;
    out_8(guemr, u8((in_8(guemr) & ~UCC_GUEMR_MODE_MASK) | u32(speed) | UCC_GUEMR_SET_RESERVED3));
    return 0;
}

int ucc_mux_set_grant_tsa_bkpt(unsigned int ucc_num, int set, u32 mask)
{
    if (ucc_num > UCC_MAX_NUM - 1)
        return -EINVAL;
    u32 bits = mask << ucc_cmxucr_shift(ucc_num);
    u32 __iomem* cmxucr = ucc_cmxucr(ucc_num);
    qe_clrsetbits32(cmxucr, set ? 0 : bits, set ? bits : 0);
    return 0;
}

int ucc_set_qe_mux_rxtx(unsigned int ucc_num, enum qe_clock clock, enum comm_dir mode)
{
    if (ucc_num > UCC_MAX_NUM - 1 || !valid_dir(mode))
        return -EINVAL;
    int code = ucc_clock_code(ucc_num, clock);
    if (code < 0)
        return -ENOENT;
    unsigned shift = ucc_cmxucr_shift(ucc_num) + (mode == COMM_DIR_RX ? 4 : 0);
    qe_clrsetbits32(ucc_cmxucr(ucc_num), 0xfu << shift, u32(code) << shift);
    return 0;
}

int ucc_set_tdm_rxtx_clk(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode)
{
    if (tdm_num > 7 || !valid_dir(mode))
        return -EINVAL;
    int code = tdm_clock_code(tdm_num, clock, mode);
    if (code < 0)
        return -EINVAL;
    unsigned shift = (mode == COMM_DIR_RX ? 28 : 12) - 4 * (tdm_num % 4);
    u32 __iomem* reg = qe_reg32(tdm_num < 4 ? QE_CMXSI1CR_L : QE_CMXSI1CR_H);
    qe_clrsetbits32(reg, 0xfu << shift, u32(code) << shift);
    return 0;
}

int ucc_set_tdm_rxtx_sync(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode)
{
    if (tdm_num > 7 || !valid_dir(mode))
        return -EINVAL;
    int source = tdm_sync_source(tdm_num, clock, mode);
    if (source < 0)
        return -EINVAL;
    unsigned shift = (mode == COMM_DIR_RX ? 30 : 14) - 2 * tdm_num;
    qe_clrsetbits32(qe_reg32(QE_CMXSI1SYR), 0x3u << shift, u32(source) << shift);
    return 0;
}

}  // namespace orvek
