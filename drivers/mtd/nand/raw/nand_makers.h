// The makers' operation records of the manufacturer table and the helpers
// their decoders share.
#pragma once

#include <orvek/bug.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/string.h>

namespace orvek {

extern const nand_manufacturer_ops amd_nand_manuf_ops;
extern const nand_manufacturer_ops esmt_nand_manuf_ops;
extern const nand_manufacturer_ops hynix_nand_manuf_ops;
extern const nand_manufacturer_ops macronix_nand_manuf_ops;
extern const nand_manufacturer_ops micron_nand_manuf_ops;
extern const nand_manufacturer_ops samsung_nand_manuf_ops;
extern const nand_manufacturer_ops sandisk_nand_manuf_ops;
extern const nand_manufacturer_ops toshiba_nand_manuf_ops;

// Single-level cells; an unset cell count is reported and counts as not.
inline bool nand_is_slc(nand_chip* chip)
{
    WARN(!chip->base.memorg.bits_per_cell, "chip->bits_per_cell is used uninitialized");
    return chip->base.memorg.bits_per_cell == 1;
}

// Replaces the chip's ECC requirement whole.
inline void nand_set_ecc_requirement(nand_chip* chip, u32 strength, u32 step)
{
    nand_ecc_props& r = chip->base.ecc.requirements;
    r = {};
    r.strength = strength;
    r.step_size = step;
}

inline void nand_set_pagesize(nand_chip* chip, u32 v)
{
    chip->base.memorg.pagesize = v;
    nand_to_mtd(chip)->writesize = v;
}
inline void nand_set_oobsize(nand_chip* chip, u32 v)
{
    chip->base.memorg.oobsize = v;
    nand_to_mtd(chip)->oobsize = v;
}
inline void nand_set_blocksize(nand_chip* chip, u32 v)
{
    nand_to_mtd(chip)->erasesize = v;
    u32 page = chip->base.memorg.pagesize;
    chip->base.memorg.pages_per_eraseblock = page ? v / page : 0;
}

// The interface-configuration hooks that take one SDR mode.
int nand_choose_sdr_mode(nand_chip* chip, nand_interface_config* iface, unsigned mode);

// Marks a feature address as one the chip sets and gets.
inline void add_feature(nand_chip* chip, int f)
{
    set_bit(unsigned(f), chip->parameters.set_feature_list);
    set_bit(unsigned(f), chip->parameters.get_feature_list);
}

}  // namespace orvek
