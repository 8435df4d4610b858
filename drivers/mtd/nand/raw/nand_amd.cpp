// AMD/Spansion and ESMT chips: geometry from the ID bytes and where their
// factory bad-block markers are.
#include "nand_makers.h"

namespace orvek {

namespace {

void amd_nand_decode_id(nand_chip* chip)
{
    nand_decode_ext_id(chip);
    const u8* id = chip->id.data;
    // Older 512-byte-page chips give the block size in byte 3 when byte 4
    // is set and the ID ends there.
    if (id[4] && !id[5] && !id[6] && !id[7] && chip->base.memorg.pagesize == 512) {
        u32 ppb = 256u << ((id[3] & 3) * 2);
        chip->base.memorg.pages_per_eraseblock = ppb;
        nand_to_mtd(chip)->erasesize = ppb * 512;
    }
}

int amd_nand_init(nand_chip* chip)
{
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1 | NAND_OPT_BBM_LASTPAGE;
    return 0;
}

void esmt_nand_decode_id(nand_chip* chip)
{
    nand_decode_ext_id(chip);
    if (chip->id.len > 4 && nand_is_slc(chip)) {
        static const u8 strength[] = {4, 2, 1};
        u8 code = chip->id.data[4] & 3;
        if (code == 3) {
            WARN(1, "Could not get ECC info");
            nand_set_ecc_requirement(chip, 0, 0);
        } else {
            nand_set_ecc_requirement(chip, strength[code], 512);
        }
        return;
    }
    nand_set_ecc_requirement(chip, 0, 0);
}

// ESMT chips keep their bad-block markers as AMD's do.
int esmt_nand_init(nand_chip* chip) { return amd_nand_init(chip); }

}  // namespace

const nand_manufacturer_ops amd_nand_manuf_ops = {
    .detect = amd_nand_decode_id,
    .init = amd_nand_init,
};

const nand_manufacturer_ops esmt_nand_manuf_ops = {
    .detect = esmt_nand_decode_id,
    .init = esmt_nand_init,
};

}  // namespace orvek
