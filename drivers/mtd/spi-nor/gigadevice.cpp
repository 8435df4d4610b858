// GigaDevice, ISSI, PMC and Macronix fix-ups: quad-enable methods, address
// widths and erase opcodes their tables or SFDP get wrong.
#include "core.h"

namespace orvek {

namespace {

// GigaDevice

int gd25q256_post_bfpt(spi_nor* nor, const sfdp_parameter_header* header, const u32*)
{
    // Tables of revision 1.0 lack the quad-enable field that later revisions have, so the method
    // is set by hand for them. Other revisions keep the method already in params.
    if (header->major == 1 && header->minor == 0)
        nor->params->quad_enable = spi_nor_sr1_bit6_quad_enable;
    return 0;
}

// ISSI and PMC

void issi_nor_default_init(spi_nor* nor) { nor->params->quad_enable = spi_nor_sr1_bit6_quad_enable; }

int is25lp256_post_bfpt_fixups(spi_nor* nor, const sfdp_parameter_header*, const u32* bfpt)
{
    // Bits 17-18 of the first DWORD give the address widths, zero meaning three bytes only. For
    // 0xfff120e5 they are 0, and the width is forced to 4; for 0xfff320e5 they are 1, and it
    // stays.
    if (((bfpt[0] >> 17) & 0x3) == 0)
        nor->params->addr_nbytes = 4;
    return 0;
}

int pm25lv_nor_late_init(spi_nor* nor)
{
    // Matches by size because a type's slot is not fixed. The reference is needed to change the
    // map itself.
    for (spi_nor_erase_type& t : nor->params->erase_map.erase_type)
        if (t.size == 4096)
            t.opcode = SPINOR_OP_BE_4K_PMC;
    return 0;
}

// Macronix

void macronix_nor_default_init(spi_nor* nor) { nor->params->quad_enable = spi_nor_sr1_bit6_quad_enable; }

int macronix_nor_late_init(spi_nor* nor)
{
    // Fills the slot only when it is empty, so a method chosen earlier wins.
    if (!nor->params->set_4byte_addr_mode)
        nor->params->set_4byte_addr_mode = spi_nor_set_4byte_addr_mode_en4b_ex4b;
    nor->flags &= ~SNOR_F_HAS_16BIT_SR;
    nor->flags |= SNOR_F_HAS_LOCK;
    return 0;
}

int mx25l25635_post_bfpt_fixups(spi_nor* nor, const sfdp_parameter_header*, const u32* bfpt)
{
    // Bit 4 of the fifth DWORD reports 4-4-4 read support; here it serves as the sign that the
    // part has 4-byte opcodes.
    if (bfpt[4] & (1u << 4))
        nor->flags |= SNOR_F_4B_OPCODES;
    return 0;
}

}  // namespace

const spi_nor_fixups gd25q256_fixups = {.post_bfpt = gd25q256_post_bfpt};
const spi_nor_fixups issi_fixups = {.default_init = issi_nor_default_init};
const spi_nor_fixups is25lp256_fixups = {.post_bfpt = is25lp256_post_bfpt_fixups};
const spi_nor_fixups pm25lv_nor_fixups = {.late_init = pm25lv_nor_late_init};
const spi_nor_fixups macronix_nor_fixups = {.default_init = macronix_nor_default_init,
                                            .late_init = macronix_nor_late_init};
const spi_nor_fixups mx25l25635_fixups = {.post_bfpt = mx25l25635_post_bfpt_fixups};

}  // namespace orvek
