// Samsung and SanDisk chips: Samsung's geometry and ECC needs from the ID
// bytes and marker pages; SanDisk's timing hook.
#include "nand_makers.h"

namespace orvek {

namespace {

void samsung_nand_decode_id(nand_chip* chip)
{
    const u8* id = chip->id.data;
    u8 e = id[3];
    // Only a multi-level chip with a six-byte ID and a non-zero sixth byte uses this layout.
    // nand_manufacturer_detect sets bits_per_cell before the call, so the cell test has a value to
    // work on.
    if (chip->id.len == 6 && !nand_is_slc(chip) && id[5]) {
        nand_set_pagesize(chip, 2048u << (e & 3));
        static const u16 oob[8] = {0, 128, 218, 400, 436, 512, 640, 0};
        // Bits 2, 3 and 6 form the OOB code. With e = 0x72 the page is 2048 << 2 = 8192 bytes,
        // code 4 gives 436 OOB bytes, and the block below is 128 KiB << 3 = 1 MiB.
        unsigned code = ((e >> 2) & 3) | ((e >> 4) & 4);
        if (!oob[code])
            WARN(1, "Invalid OOB size value");
        else
            nand_set_oobsize(chip, oob[code]);
        nand_to_mtd(chip)->oobsize = chip->base.memorg.oobsize;
        nand_set_blocksize(chip, (128u * 1024) << (((e >> 5) & 4) | ((e >> 4) & 3)));
        // Levels 0 to 4 double the strength per 512 bytes, so level 3 needs 8 bits; levels 5 to 7
        // count per 1024 bytes.
        unsigned level = (id[4] >> 4) & 7;
        if (level <= 4)
            nand_set_ecc_requirement(chip, 1u << level, 512);
        else
            nand_set_ecc_requirement(chip, level == 5 ? 24 : level == 6 ? 40 : 60, 1024);
        return;
    }
    nand_decode_ext_id(chip);
    if (nand_is_slc(chip)) {
        if (id[1] == 0xdc) {
            nand_set_ecc_requirement(chip, 1, 512);
            return;
        }
        if (id[1] == 0xf1 && chip->id.len > 4 && (id[4] & 3) == 1)
            chip->options |= NAND_OPT_NO_SUBPAGE_PROG;
    }
    nand_set_ecc_requirement(chip, 0, 0);
}

int samsung_nand_init(nand_chip* chip)
{
    if (nand_to_mtd(chip)->writesize > 512)
        chip->options |= NAND_OPT_CACHE_PROG;
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1;
    else
        chip->options |= NAND_OPT_BBM_LASTPAGE;
    return 0;
}

int sdtnqgama_choose_interface_config(nand_chip* chip, nand_interface_config* iface)
{
    return nand_choose_sdr_mode(chip, iface, 0);
}

int sandisk_nand_init(nand_chip* chip)
{
    const char* model = chip->parameters.model;
    // Compares nine characters, so longer names with this prefix match too.
    if (model && !strncmp(model, "SDTNQGAMA", 9))
        chip->ops.choose_interface_config = sdtnqgama_choose_interface_config;
    return 0;
}

}  // namespace

int nand_choose_sdr_mode(nand_chip* chip, nand_interface_config* iface, unsigned mode)
{
    onfi_fill_interface_config(chip, iface, NAND_SDR_IFACE, mode);
    return nand_choose_best_sdr_timings(chip, iface, nullptr);
}

const nand_manufacturer_ops samsung_nand_manuf_ops = {
    .detect = samsung_nand_decode_id,
    .init = samsung_nand_init,
};

// With no detect hook, nand_manufacturer_detect falls back to nand_decode_ext_id for these chips.
const nand_manufacturer_ops sandisk_nand_manuf_ops = {
    .init = sandisk_nand_init,
};

}  // namespace orvek
